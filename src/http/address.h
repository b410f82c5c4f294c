// Listen addresses as the server takes them: ":8080" (every interface), "host:8080",
// "[::1]:8080". Split here so that a configuration check can judge an address without opening
// a socket.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace palisor::http {

struct HostPort {
    std::string host;  // empty for every interface; an IPv6 literal without its brackets
    std::string port;  // as written
};

// Splits `address` at its last colon. Errors name the address: "address x: missing port in
// address", "... too many colons in address", "... missing ']' in address", "... unexpected '['
// in address".
Result<HostPort> splitHostPort(const std::string& address);

// The port number of `portText`, 0 to 65535 in plain decimal digits; "address PORT: invalid port"
// otherwise.
Result<uint16_t> parsePort(const std::string& portText);

}  // namespace palisor::http
