// The name rules of what the pages ask cscli to change: bouncer names, machine ids and hub item
// names, and the guard's safe alphabet they are drawn from. Each rule is defined once, here, and
// both the pages' field checks and the cscli operations' own guard use it, so that a name a page
// accepts is a name the tool is given.
//
//   if (!MachineID.matches(id)) return flash("invalid machine id");
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

namespace palisor::crowdsec {

// ASCII letters, digits and the given extra characters, from 1 to maxLength of them, matched
// against the whole text: the shape of "^[a-zA-Z0-9<extra>]{1,max}$". A rule for a name that
// becomes a positional cscli argument also refuses a leading "-", which the tool would take for
// the start of an option.
class NamePattern {
public:
    constexpr NamePattern(std::string_view extraCharacters, size_t maxLength, bool leadingDashAllowed = true)
        : extra(extraCharacters), max(maxLength), leadingDash(leadingDashAllowed) {}
    bool matches(std::string_view text) const;
    size_t maxLength() const { return max; }

private:
    std::string_view extra;
    size_t max;
    bool leadingDash;
};

// Besides letters and digits, the characters of a plain cscli argument.
inline constexpr std::string_view SafeArgCharacters = "_./:@-";
// Any plain cscli argument: one or more characters of the safe alphabet ("^[a-zA-Z0-9_./:@\-]+$").
inline constexpr NamePattern SafeArg{SafeArgCharacters, std::numeric_limits<size_t>::max()};

// A bouncer name: 1-64 of [a-zA-Z0-9_-].
inline constexpr NamePattern BouncerName{"_-", 64, false};
// A machine id: what the engine registers within the safe alphabet. Agents are often named after
// their host ("web-01.example.com"); the engine's own generated ids are 48 characters, and 255
// holds the longest DNS name (253).
inline constexpr size_t MaxMachineIDLength = 255;
inline constexpr NamePattern MachineID{SafeArgCharacters, MaxMachineIDLength, false};
// A hub item name ("crowdsecurity/ssh-bf"): the safe alphabet, at most 255 characters.
inline constexpr NamePattern HubItemName{SafeArgCharacters, 255, false};

}  // namespace palisor::crowdsec
