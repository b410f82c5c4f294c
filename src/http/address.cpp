// Splitting and checking listen addresses.
#include "http/address.h"

#include <optional>
#include <string_view>

#include "base/text.h"

namespace palisor::http {

// Cuts a listen address into host and port text, then turns port text into a number. The two steps
// are separate: splitHostPort leaves the port unchecked, even when empty, and parsePort refuses it
// later. Neither looks up the host.
Result<HostPort> splitHostPort(const std::string& address) {
    auto fail = [&](std::string_view why) { return palisor::Error("address " + address + ": " + std::string(why)); };
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    HostPort hp;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string::npos) return fail("missing ']' in address");
        // The last colon must directly follow the bracket. In "[::1]" it lies inside the brackets,
        // so the port is missing; in "[::1]:80:90" it lies too far right.
        if (close + 1 != colon) {
            return fail(close + 1 == address.size() ? "missing port in address" : "too many colons in address");
        }
        hp.host = address.substr(1, close - 1);
    } else {
        hp.host = address.substr(0, colon);
        if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
        if (hp.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
    }
    hp.port = address.substr(colon + 1);
    return hp;
}

Result<uint16_t> parsePort(const std::string& portText) {
    std::optional<int64_t> port = parseInt64(portText);
    // The signs are tested on the text because "-0" would pass the range check as a number.
    if (portText.empty() || !port || *port < 0 || *port > 65535 || portText[0] == '+' || portText[0] == '-') {
        return palisor::Error("address " + portText + ": invalid port");
    }
    return static_cast<uint16_t>(*port);
}

}  // namespace palisor::http
