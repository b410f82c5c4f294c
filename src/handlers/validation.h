// Whole-text checks of posted page fields: the name, machine-id, scenario and duration patterns,
// textual IP addresses and CIDR ranges, and the decision input check built on them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace palisor::handlers {

// ASCII letters, digits and the given extra characters, from 1 to maxLength characters: the
// shape of "^[a-zA-Z0-9<extra>]{1,max}$" matched against the whole text.
class NamePattern {
public:
    constexpr NamePattern(std::string_view extraCharacters, size_t maxLength)
        : extra(extraCharacters), max(maxLength) {}
    bool matches(std::string_view text) const;

private:
    std::string_view extra;
    size_t max;
};

// "^\d+[smhdw]$": one or more ASCII digits, then one unit letter.
struct DurationPattern {
    bool matches(std::string_view text) const;
};

inline constexpr DurationPattern durationRE{};
inline constexpr NamePattern validNameRE{"_-", 64};         // bouncer names
inline constexpr NamePattern validMachineID{"_.-", 128};    // machine ids
inline constexpr NamePattern scenarioPattern{"_./-", 128};  // the reason of a manual decision

// IPv4 in dotted-decimal form (four parts 0-255, no leading zeros) or IPv6 in its standard text
// forms ("::" compression, an embedded dotted IPv4 tail); no zone, no prefix.
bool isIPAddress(std::string_view text);

// An address, "/" and a prefix length (0-32 for IPv4, 0-128 for IPv6); host bits may be set.
bool isCIDR(std::string_view text);

// The checks of the decision add form, in order; the first failure is returned.
Status validateDecisionInput(std::string_view value, std::string_view scope, std::string_view decType,
                             std::string_view duration);

}  // namespace palisor::handlers
