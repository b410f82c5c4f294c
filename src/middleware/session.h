// The signed session cookie `cs_session`, the CSRF token derived from it, and the session guard.
//
// A cookie value reads "EXPIRY.USER.SIGNATURE": the expiry in Unix seconds, the user name, and
// the 64-hex HMAC-SHA256 (keyed with the session secret) of "EXPIRY.USER". A signed value is not
// enough to pass the guard: its session must also be live in the SessionStore, the record of the
// sign-ins since start-up, which signing out ends.
//
// User names and the cookie value: a name made only of bytes a cookie value may hold unquoted
// (printable ASCII except space, double quote, comma, semicolon and backslash) travels as it is.
// Every other byte, and "%" itself, travels %-escaped (upper-case hex), and the reading side
// undoes the escapes before checking the signature. The signature always covers the name byte for
// byte as it was signed in, so a name with spaces, commas, quotes or non-ASCII letters comes back
// unchanged; a value whose escapes are malformed is refused. Surrounding double quotes on a
// received value are stripped when the cookie is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The clearing cookie: empty value, Path "/", Max-Age=0, HttpOnly (and Secure when asked).
http::Cookie expiredCookie(bool secure = false);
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
// The signed-in user the guard attached to the request, or "".
std::string UserFromContext(const http::Request& r);

// How many sessions the store keeps at most (live ones and recently ended ones).
inline constexpr size_t MaxSessions = 1024;

// The sessions signed in since the process started. A cookie passes only while its session is
// live here: signing out ends it at once, a restart ends every session (the record is in memory
// only), and so does a change of ui_username or ui_password, which takes a restart. Only the
// configured user's cookies pass.
//
//   SessionStore sessions(config.UISessionSecret, config.UIUsername, config.SessionCookieSecure());
//   http::setCookie(w, sessions.Begin("admin"));            // sign-in
//   if (auto user = sessions.Check(cookieValue)) ...        // the guard
//   sessions.End(cookieValue);                               // sign-out
//
// Memory is bounded: each record is a signature and an expiry, dropped once the expiry passes;
// when MaxSessions records are held, a new sign-in first drops ended sessions, then the live one
// that expires first. A session is identified by its cookie value; a sign-in never reuses the
// value of a session it still holds (it gives an expiry one second earlier instead), so a copy of
// an ended session's cookie never comes back to life. Safe to share between threads.
class SessionStore {
public:
    SessionStore(std::string secret, std::string configuredUser, bool secureCookies = false,
                 size_t capacity = MaxSessions);

    // Starts a session for `user` and returns its cookie (valid 8 hours from `now`).
    http::Cookie Begin(std::string_view user);
    http::Cookie Begin(std::string_view user, int64_t now);

    // The user of `value` when it is the cookie of a live session: it validates (signature,
    // expiry, user name), names the configured user, and its session has not ended.
    std::optional<std::string> Check(std::string_view value) const;
    std::optional<std::string> Check(std::string_view value, int64_t now) const;

    // Ends the session whose cookie is `value`; nothing happens when there is none.
    void End(std::string_view value);

    // The CSRF token of a session's cookie value.
    std::string CSRF(std::string_view value) const { return deriveCSRF(secret, value); }

    // The clearing cookie, Secure when the session cookies are.
    http::Cookie ClearingCookie() const { return expiredCookie(secure); }

    // Records held (live and ended).
    size_t Size() const;

private:
    struct Record {
        int64_t expiry;
        bool ended;
    };
    void makeRoom(int64_t now);

    std::string secret;
    std::string user;
    bool secure;
    size_t capacity;
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Record> records;  // by the cookie value's signature
};

// The probe a monitor calls without signing in (app::NewFront answers it "ok").
inline constexpr std::string_view HealthProbePath = "/healthz";

// The session guard: "/login" and HealthProbePath exactly and every path beginning with
// "/static/" pass untouched;
// any other request needs the cookie of a live session, whose CSRF token is then attached to the
// request. No cookie: 303 to the sign-in page (loginLocation). A bad or ended one: the clearing
// cookie and the same 303.
http::Middleware SessionAuth(std::shared_ptr<const SessionStore> sessions);

// Where the guard sends a request without a session: "/login", with "next" carrying the page it
// asked for when that is a page a sign-in can land on (a GET or HEAD, outside "/" and "/api/"):
// "/login?next=%2Falerts%3Fpage%3D2".
std::string loginLocation(const http::Request& r);

// The longest "next" a sign-in follows.
inline constexpr size_t MaxNextLength = 2048;

// True when `target` is a page of this server that a sign-in may send the browser to: it starts
// with a single "/" (neither "//" nor "/\", which browsers read as another host), holds no
// backslash, no control character and no space, is at most MaxNextLength bytes, and is not the
// sign-in page itself.
bool isLocalTarget(std::string_view target);

// True when SessionAuth answers `r` on its own before any signature check: a guarded path and no
// session cookie at all (the 303 to "/login").
bool SessionAuthAnswersAlone(const http::Request& r);

}  // namespace palisor::middleware
