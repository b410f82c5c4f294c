// Cookies: the record a handler sets and its Set-Cookie text, and the lookup of one cookie in a
// Cookie request header.
//
//   http::Cookie c{.name = "cs_session", .value = v, .path = "/", .maxAge = 28800, .httpOnly = true,
//                  .sameSite = http::SameSite::Strict};
//   http::setCookie(w, c);   // Set-Cookie: cs_session=v; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palisor::http {

class ResponseWriter;

enum class SameSite { Unset, Lax, Strict, None };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;    // "" = not sent
    std::string domain;  // "" = not sent
    // nullopt = not sent; 0 or less = "Max-Age=0", delete at once.
    std::optional<long long> maxAge;
    bool httpOnly = false;
    bool secure = false;
    SameSite sameSite = SameSite::Unset;
};

// The Set-Cookie text, attributes in the standard order: name=value, Path, Domain, Max-Age,
// HttpOnly, Secure, SameSite. Bytes a cookie value cannot hold are dropped, and a value with a
// space or a comma is written between double quotes.
std::string cookieString(const Cookie& cookie);

// Adds the cookie's Set-Cookie header to the response.
void setCookie(ResponseWriter& w, const Cookie& cookie);

// The value of the first well-formed cookie called `name` in one Cookie header line, with
// surrounding double quotes removed.
std::optional<std::string> findCookie(std::string_view headerLine, std::string_view name);

// True for the bytes a cookie value may hold unquoted (the cookie-octet set: printable ASCII
// except space, double quote, comma, semicolon and backslash).
bool isCookieOctet(unsigned char c);

}  // namespace palisor::http
