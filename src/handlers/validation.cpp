// Field checks of the decisions, bouncers and machines pages, and the decision form's warnings.
#include "handlers/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/network.h"
#include "crowdsec/cli.h"

#include "base/text.h"

namespace palisor::handlers {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15 for a hex digit of either case and -1 for any other byte. isIPv6 reads only the
// sign, to find where a group ends.
int hexValue(char c) {
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Eats `text` from the front, one part and its dot per round, so text[0] is the next unread byte.
// isIPv6 also calls it for a dotted tail.
bool isIPv4(std::string_view text) {
    int parts = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        while (digits < text.size() && isAsciiDigit(text[digits])) {
            value = value * 10 + (text[digits] - '0');
            // Stopping at the fourth digit also keeps `value` small, so a long run of digits
            // cannot overflow the int.
            if (++digits > 3) return false;
        }
        if (digits == 0 || value > 255) return false;
        if (digits > 1 && text[0] == '0') return false;  // leading zeros are ambiguous (octal)
        text.remove_prefix(digits);
        if (++parts == 4) return text.empty();
        if (text.empty() || text[0] != '.') return false;
        text.remove_prefix(1);
    }
}

// Eight 16-bit groups, "::" standing for one or more zero groups, the last 32 bits optionally
// written as dotted IPv4.
bool isIPv6(std::string_view text) {
    // Must come before the read of text[0] below.
    if (text.empty()) return false;
    int groups = 0;
    bool compressed = false;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        text.remove_prefix(2);
        // "::" alone is the address of all zeros.
        if (text.empty()) return true;
    } else if (text[0] == ':') {
        return false;
    }
    while (!text.empty()) {
        size_t length = 0;
        while (length < text.size() && hexValue(text[length]) >= 0) {
            if (++length > 4) return false;
        }
        if (length < text.size() && text[length] == '.') {
            // A dotted IPv4 tail takes the place of the last two groups.
            if (groups > 6 || !isIPv4(text)) return false;
            groups += 2;
            text = {};
            break;
        }
        // An empty group is refused, such as the third colon of ":::".
        if (length == 0) return false;
        ++groups;
        text.remove_prefix(length);
        if (text.empty()) break;
        if (text[0] != ':') return false;
        text.remove_prefix(1);
        if (!text.empty() && text[0] == ':') {
            // With a second "::", as in "1::2::3", nobody could tell how many zero groups each one
            // stands for.
            if (compressed) return false;
            compressed = true;
            text.remove_prefix(1);
            // A closing "::" is complete, as in "1::", unlike the single colon refused below.
            if (text.empty()) break;
        } else if (text.empty()) {
            return false;  // a trailing single ":"
        }
        if (groups > 8) return false;
    }
    // "::" stands for at least one group, so at most 7 may be written beside it; without it there
    // must be exactly 8.
    return compressed ? groups < 8 : groups == 8;
}

}  // namespace

Result<std::chrono::seconds> parseDecisionDuration(std::string_view text) {
    auto parts = crowdsec::parseDurationParts(text);
    if (!parts) {
        return Error(fmt::format(
            "invalid duration {}: use whole numbers with the units w d h m s, largest first, like 24h, 1d12h, 90m",
            quote(text)));
    }
    // Each count against the limit first, so that the sum cannot overflow.
    constexpr uint64_t Limit = static_cast<uint64_t>(MaxDecisionDuration.count());
    // Seconds per unit, so "1d12h" becomes 86400 + 12 * 3600 = 129600.
    const std::pair<uint64_t, uint64_t> counted[] = {{parts->weeks, 7 * 86400},
                                                     {parts->days, 86400},
                                                     {parts->hours, 3600},
                                                     {parts->minutes, 60},
                                                     {parts->seconds, 1}};
    uint64_t total = 0;
    for (const auto& [count, unit] : counted) {
        // The division comes first, so the product is at most Limit; `total` was at most Limit
        // before, and the sum stays far inside 64 bits. The addition happens within the condition,
        // only once the first test has passed. For weeks Limit / unit is 521: "521w3d" is exactly
        // the 3650 days and passes, "521w4d" fails on the sum, "522w" on the count.
        if (count > Limit / unit || (total += count * unit) > Limit) {
            return Error(fmt::format("duration {} is too long: at most {} days (10 years)", quote(text),
                                     MaxDecisionDuration.count() / 86400));
        }
    }
    if (total == 0) return Error(fmt::format("duration {} would end at once: give at least 1s", quote(text)));
    return std::chrono::seconds(static_cast<int64_t>(total));
}

// A colon alone picks the family, so an IPv6 text with a dotted tail goes to isIPv6.
bool isIPAddress(std::string_view text) {
    return text.find(':') == std::string_view::npos ? isIPv4(text) : isIPv6(text);
}

// Splits at the first slash; a second one lands in `bits` and fails there as a non-digit.
bool isCIDR(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view address = text.substr(0, slash);
    std::string_view bits = text.substr(slash + 1);
    bool v6 = address.find(':') != std::string_view::npos;
    if (!(v6 ? isIPv6(address) : isIPv4(address))) return false;
    // At most three characters keep `prefix` below 1000, so the loop cannot overflow.
    if (bits.empty() || bits.size() > 3) return false;
    int prefix = 0;
    for (char c : bits) {
        if (!isAsciiDigit(c)) return false;
        prefix = prefix * 10 + (c - '0');
    }
    return prefix <= (v6 ? 128 : 32);
}

// Scope and type are compared exactly, case included. The scope is settled first because it
// decides which check `value` gets.
Status validateDecisionInput(std::string_view value, std::string_view scope, std::string_view decType,
                             std::string_view duration) {
    if (scope != "Ip" && scope != "Range" && scope != "Country") {
        return Error("invalid scope: must be Ip, Range, or Country");
    }
    if (decType != "ban" && decType != "captcha" && decType != "throttle") {
        return Error("invalid type: must be ban, captcha, or throttle");
    }
    if (value.empty()) return Error("value is required");
    if (scope == "Ip" && !isIPAddress(value)) return Error(fmt::format("invalid IP address: {}", quote(value)));
    if (scope == "Range" && !isCIDR(value)) return Error(fmt::format("invalid CIDR range: {}", quote(value)));
    if (scope == "Country") {
        bool letters = value.size() == 2;
        // Tests the form only, two ASCII letters; no list of countries is consulted.
        for (char c : value) letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        if (!letters) {
            return Error(
                fmt::format("invalid country code {}: use the 2 letters of ISO 3166-1, like DE or US", quote(value)));
        }
    }
    // Called for its checks alone; the seconds are not used here.
    PALISOR_TRY(parseDecisionDuration(duration));
    return Ok();
}

// Where no canonical form can be made, the text comes back as it was given, so a caller gets no
// sign of failure.
std::string canonicalDecisionValue(std::string_view scope, std::string_view value) {
    if (scope == "Ip") return canonicalAddress(value).value_or(std::string(value));
    if (scope == "Range") return canonicalNetwork(value).value_or(std::string(value));
    if (scope == "Country") return asciiUpper(value);
    return std::string(value);
}

namespace {

struct SpecialNetwork {
    std::string_view network;
    std::string_view kind;
};
// The order here is the order of the reasons in riskyTargets. `kind` is put into its sentences, so
// rows of one kind yield one identical text.
constexpr SpecialNetwork SpecialNetworks[] = {
    {"127.0.0.0/8", "loopback"},      {"::1/128", "loopback"},       {"10.0.0.0/8", "private"},
    {"172.16.0.0/12", "private"},     {"192.168.0.0/16", "private"}, {"fc00::/7", "private"},
    {"169.254.0.0/16", "link-local"}, {"fe80::/10", "link-local"},
};

// True when the two networks share an address: one of them holds the other's first address.
bool overlap(const IPNetwork& a, const IPNetwork& b) {
    // Prefix lengths compare only within one family.
    if (a.base.v4 != b.base.v4) return false;
    return a.prefixLength <= b.prefixLength ? a.contains(b.base) : b.contains(a.base);
}

}  // namespace

std::vector<std::string> riskyTargets(std::string_view scope, std::string_view value, std::string_view clientAddress) {
    std::vector<std::string> reasons;
    if (scope != "Ip" && scope != "Range") return reasons;
    auto target = parseIPNetwork(value);
    // A value that does not parse gives the same empty list as a harmless one, so check it before
    // calling.
    if (!target) return reasons;
    bool range = scope == "Range";
    for (const SpecialNetwork& special : SpecialNetworks) {
        auto network = parseIPNetwork(special.network);
        if (!network || !overlap(*target, *network)) continue;
        std::string reason = range ? fmt::format("{} holds {} addresses", value, special.kind)
                                   : fmt::format("{} is a {} address", value, special.kind);
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(std::move(reason));
    }
    // A client address that does not parse only leaves out this reason; those found above stay.
    if (auto client = parseIPAddress(clientAddress); client && target->contains(*client)) {
        reasons.push_back(
            range ? fmt::format("{} holds your own address {} (this request came from it)", value, client->text())
                  : fmt::format("{} is your own address (this request came from it)", value));
    }
    return reasons;
}

}  // namespace palisor::handlers
