// Field checks of the decisions, bouncers and machines pages.
#include "handlers/validation.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace palisor::handlers {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isIPv4(std::string_view text) {
    int parts = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        while (digits < text.size() && isAsciiDigit(text[digits])) {
            value = value * 10 + (text[digits] - '0');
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
    if (text.empty()) return false;
    int groups = 0;
    bool compressed = false;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        text.remove_prefix(2);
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
        if (length == 0) return false;
        ++groups;
        text.remove_prefix(length);
        if (text.empty()) break;
        if (text[0] != ':') return false;
        text.remove_prefix(1);
        if (!text.empty() && text[0] == ':') {
            if (compressed) return false;
            compressed = true;
            text.remove_prefix(1);
            if (text.empty()) break;
        } else if (text.empty()) {
            return false;  // a trailing single ":"
        }
        if (groups > 8) return false;
    }
    return compressed ? groups < 8 : groups == 8;
}

}  // namespace

bool DurationPattern::matches(std::string_view text) const {
    if (text.size() < 2) return false;
    char unit = text.back();
    if (unit != 's' && unit != 'm' && unit != 'h' && unit != 'd' && unit != 'w') return false;
    for (char c : text.substr(0, text.size() - 1)) {
        if (!isAsciiDigit(c)) return false;
    }
    return true;
}

bool isIPAddress(std::string_view text) {
    return text.find(':') == std::string_view::npos ? isIPv4(text) : isIPv6(text);
}

bool isCIDR(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view address = text.substr(0, slash);
    std::string_view bits = text.substr(slash + 1);
    bool v6 = address.find(':') != std::string_view::npos;
    if (!(v6 ? isIPv6(address) : isIPv4(address))) return false;
    if (bits.empty() || bits.size() > 3) return false;
    int prefix = 0;
    for (char c : bits) {
        if (!isAsciiDigit(c)) return false;
        prefix = prefix * 10 + (c - '0');
    }
    return prefix <= (v6 ? 128 : 32);
}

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
        if (value.size() != 2) return Error("invalid country code: must be exactly 2 uppercase letters");
        for (char c : value) {
            if (c < 'A' || c > 'Z') return Error("invalid country code: must be uppercase letters");
        }
    }
    if (!durationRE.matches(duration)) {
        return Error(fmt::format("invalid duration {}: use format like 24h, 7d, 30m, 3600s", quote(duration)));
    }
    return Ok();
}

}  // namespace palisor::handlers
