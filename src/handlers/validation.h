// Whole-text checks of posted page fields: the name, machine-id, scenario and duration patterns,
// textual IP addresses and CIDR ranges, and the decision input check built on them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "crowdsec/names.h"

namespace palisor::handlers {

using crowdsec::NamePattern;

// "^\d+[smhdw]$": one or more ASCII digits, then one unit letter.
struct DurationPattern {
    bool matches(std::string_view text) const;
};

inline constexpr DurationPattern durationRE{};
// The page checks of names are the cscli operations' own rules.
inline constexpr const NamePattern& validNameRE = crowdsec::BouncerName;   // bouncer names
inline constexpr const NamePattern& validMachineID = crowdsec::MachineID;  // machine ids
inline constexpr NamePattern scenarioPattern{"_./-", 128};                 // the reason of a manual decision

// IPv4 in dotted-decimal form (four parts 0-255, no leading zeros) or IPv6 in its standard text
// forms ("::" compression, an embedded dotted IPv4 tail); no zone, no prefix.
bool isIPAddress(std::string_view text);

// An address, "/" and a prefix length (0-32 for IPv4, 0-128 for IPv6); host bits may be set.
bool isCIDR(std::string_view text);

// The checks of the decision add form, in order; the first failure is returned.
Status validateDecisionInput(std::string_view value, std::string_view scope, std::string_view decType,
                             std::string_view duration);

}  // namespace palisor::handlers
