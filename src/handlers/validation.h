// Whole-text checks of posted page fields: decision durations, textual IP addresses and CIDR
// ranges, the decision input check built on them, and the targets a decision should not hit
// unasked. Bouncer names and machine ids are checked by the cscli operations' own rules
// (crowdsec/names.h), so that a name a page accepts is one the tool is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crowdsec/names.h"

namespace palisor::handlers {

using crowdsec::NamePattern;

// The longest decision the form adds: ten years (an engine keeps times in nanoseconds since 1970,
// which end in 2262; and no ban is meant to outlive the machine).
inline constexpr std::chrono::seconds MaxDecisionDuration = std::chrono::hours(24 * 3650);

// A duration of the decision form ("1d12h", see crowdsec::parseDurationParts) in seconds; an
// error in words for any other text, for 0s, and for more than MaxDecisionDuration.
Result<std::chrono::seconds> parseDecisionDuration(std::string_view text);
// IPv4 in dotted-decimal form (four parts 0-255, no leading zeros) or IPv6 in its standard text
// forms ("::" compression, an embedded dotted IPv4 tail); no zone, no prefix.
bool isIPAddress(std::string_view text);

// An address, "/" and a prefix length (0-32 for IPv4, 0-128 for IPv6); host bits may be set.
bool isCIDR(std::string_view text);

// The checks of the decision add form, in order; the first failure is returned. A country code
// may come in either case (the form stores it upper-case).
Status validateDecisionInput(std::string_view value, std::string_view scope, std::string_view decType,
                             std::string_view duration);

// The value a decision of `scope` is stored with, once validateDecisionInput has passed it: the
// canonical text of an address ("Ip") or of a range ("Range", host bits cleared), a country code
// in capitals; so that the engine, the bouncers and the pages see one text per target.
std::string canonicalDecisionValue(std::string_view scope, std::string_view value);

// Why a decision on `value` (of scope "Ip" or "Range", already checked) may lock out what should
// not be: a loopback, private or link-local address, or `clientAddress`, the address the operator's
// own request came from. Every reason that applies, in words; none for a public address.
std::vector<std::string> riskyTargets(std::string_view scope, std::string_view value, std::string_view clientAddress);

}  // namespace palisor::handlers
