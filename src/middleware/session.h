// The signed session cookie `cs_session`, the CSRF token derived from it, and the session guard.
//
// A cookie value reads "EXPIRY.USER.SIGNATURE": the expiry in Unix seconds, the user name, and
// the 64-hex HMAC-SHA256 (keyed with the session secret) of "EXPIRY.USER". The server keeps no
// session state.
//
// User names and the cookie value: a name made only of bytes a cookie value may hold unquoted
// (printable ASCII except space, double quote, comma, semicolon and backslash) travels as it is.
// Every other byte, and "%" itself, travels %-escaped (upper-case hex), and the reading side
// undoes the escapes before checking the signature. The signature always covers the name byte for
// byte as it was signed in, so a name with spaces, commas, quotes or non-ASCII letters comes back
// unchanged; a value whose escapes are malformed is refused. Surrounding double quotes on a
// received value are stripped when the cookie is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/cookie.h"
#include "http/request.h"
#include "http/response.h"

namespace palisor::middleware {

inline constexpr std::string_view SessionCookieName = "cs_session";
// How long a sign-in lasts: 8 hours, no sliding renewal.
inline constexpr int64_t SessionLifetimeSeconds = 28800;

// HMAC-SHA256 of `text` keyed with `secret`, as 64 lower-case hex characters.
std::string computeHMAC(std::string_view secret, std::string_view text);

// The cookie issued at sign-in for `user`, valid for 8 hours from `now` (Unix seconds).
http::Cookie NewSessionCookie(std::string_view secret, std::string_view user);
http::Cookie NewSessionCookie(std::string_view secret, std::string_view user, int64_t now);

// The clearing cookie: empty value, Path "/", Max-Age=0, HttpOnly.
http::Cookie expiredCookie();
// Adds the clearing cookie to the response.
void ClearSessionCookie(http::ResponseWriter& w);

// The user name of a valid cookie value (as the browser sent it), or nullopt when the value is
// malformed, tampered with, signed with another secret, expired before `now`, or has an empty
// user name. A cookie is still valid during the second its expiry names.
std::optional<std::string> validateSessionValue(std::string_view secret, std::string_view value);
std::optional<std::string> validateSessionValue(std::string_view secret, std::string_view value, int64_t now);

// The CSRF token of a cookie value: the first 32 hex characters of the HMAC over
// "csrf:" + the value as the browser sent it.
std::string deriveCSRF(std::string_view secret, std::string_view value);

// The token the guard attached to the request, or "" (exempt paths, requests not guarded).
std::string CSRFFromContext(const http::Request& r);

// The session guard: "/login" exactly and every path beginning with "/static/" pass untouched;
// any other request needs a valid cookie, whose CSRF token is then attached to the request. No
// cookie: 303 to "/login". A bad cookie: the clearing cookie and 303 to "/login".
http::Middleware SessionAuth(std::string secret);

// True when SessionAuth answers `r` on its own before any signature check: a guarded path and no
// session cookie at all (the 303 to "/login").
bool SessionAuthAnswersAlone(const http::Request& r);

}  // namespace palisor::middleware
