// Session cookie signing and checking, CSRF derivation and the guard.
#include "middleware/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/form.h"
#include "base/text.h"
#include "http/path.h"

namespace palisor::middleware {
namespace {

// The request attribute under which the guard leaves the CSRF token; private to this module.
constexpr std::string_view CsrfAttribute = "palisor.middleware.csrf";
// Set by the guard only after Check accepts the cookie, and read back through UserFromContext.
constexpr std::string_view UserAttribute = "palisor.middleware.user";

// Lower case is part of the signature format: validateSessionValue compares the digits byte for
// byte.
constexpr char Hex[] = "0123456789abcdef";

// Wall-clock time, because the expiry in a cookie is in Unix seconds and a steady clock has no
// fixed relation to those.
int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A cookie value carries the payload's cookie octets as they are and escapes the rest ('%' too, so
// that decoding is exact).
const PercentEncoding CookiePayloadEncoding{boost::urls::grammar::lut_chars(
    [](char c) { return c != '%' && http::isCookieOctet(static_cast<unsigned char>(c)); })};

std::string encodeCookiePayload(std::string_view raw) { return percentEncode(raw, CookiePayloadEncoding); }

// Takes the whole cookie value, since the signature and the dots hold nothing to unescape. Several
// spellings can decode to one text ("%41" and "A"), so validateSessionValue encodes the payload
// again and compares.
std::optional<std::string> decodeCookiePayload(std::string_view value) {
    auto decoded = unescapeURL(value, false);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

}  // namespace

namespace {

// A keyed HMAC-SHA256 context kept per thread for the last secret used: OpenSSL's one-shot HMAC()
// looks the algorithms up by name on every call, under locks every thread shares; re-initialising
// a keyed context with no key restarts it with the same key and looks nothing up.
class KeyedHmac {
public:
    KeyedHmac() = default;
    // The object owns a raw OpenSSL context, so a copy would free it a second time.
    KeyedHmac(const KeyedHmac&) = delete;
    KeyedHmac& operator=(const KeyedHmac&) = delete;
    ~KeyedHmac() { reset(); }

    // The context restarted for `secret`; nullptr when OpenSSL fails to set one up.
    EVP_MAC_CTX* start(std::string_view secret) {
        // The null test matters for an empty secret: a fresh object's key is empty too and would
        // otherwise match with no context behind it.
        if (ctx != nullptr && secret == key) {
            if (EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1) return ctx;
            reset();
        }
        reset();
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac == nullptr) return nullptr;
        ctx = EVP_MAC_CTX_new(mac);
        EVP_MAC_free(mac);  // the context holds its own reference
        if (ctx == nullptr) return nullptr;
        // A writable array, because the parameter constructor takes a non-const pointer; its size
        // argument of 0 makes OpenSSL measure the string itself.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        // A zero-length key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
        static const unsigned char Empty = 0;
        const auto* bytes = secret.empty() ? &Empty : reinterpret_cast<const unsigned char*>(secret.data());
        if (EVP_MAC_init(ctx, bytes, secret.size(), params) != 1) {
            reset();
            return nullptr;
        }
        // Remembered only once the context is keyed, so a failed start leaves nothing for a later
        // call to match.
        key.assign(secret.data(), secret.size());
        return ctx;
    }

private:
    void reset() {
        if (ctx != nullptr) EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
        // Wiped before clear(), which only sets the length to zero and may leave the secret's
        // bytes in the buffer.
        OPENSSL_cleanse(key.data(), key.size());
        key.clear();
    }
    EVP_MAC_CTX* ctx = nullptr;
    std::string key;
};

}  // namespace

std::string computeHMAC(std::string_view secret, std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    // One context per thread needs no lock. A thread that alternates between two secrets rebuilds
    // the context at each change.
    thread_local KeyedHmac keyed;
    EVP_MAC_CTX* ctx = keyed.start(secret);
    bool done = ctx != nullptr &&
                EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                EVP_MAC_final(ctx, digest, &length, sizeof digest) == 1;
    if (!done) {
        // The one-shot form, as a fallback.
        unsigned int oneShot = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &oneShot);
        length = oneShot;
    }
    std::string out;
    out.reserve(length * 2);
    // High half first: the byte 0xA3 becomes "a3", and the 32 bytes of a SHA-256 digest become 64
    // characters.
    for (size_t i = 0; i < length; ++i) {
        out.push_back(Hex[digest[i] >> 4]);
        out.push_back(Hex[digest[i] & 0xF]);
    }
    return out;
}

http::Cookie NewSessionCookie(std::string_view secret, std::string_view user) {
    return NewSessionCookie(secret, user, unixNow());
}

namespace {

// The cookie of a session that ends at `expiry`.
http::Cookie sessionCookie(std::string_view secret, std::string_view user, int64_t expiry, bool secure) {
    // The signature covers this unescaped text. With expiry 29800 and user "a b" the payload is
    // "29800.a b", and the cookie value is "29800.a%20b." followed by the signature.
    std::string payload = std::to_string(expiry) + "." + std::string(user);
    return http::Cookie{.name = std::string(SessionCookieName),
                        .value = encodeCookiePayload(payload) + "." + computeHMAC(secret, payload),
                        .path = std::string("/"),
                        .domain = {},
                        .maxAge = SessionLifetimeSeconds,
                        .httpOnly = true,
                        .secure = secure,
                        .sameSite = http::SameSite::Strict};
}

// The signature part of a cookie value (after its last "."); the signature is hex, so it is never
// escaped.
std::string_view signatureOf(std::string_view value) { return value.substr(value.rfind('.') + 1); }

}  // namespace

// Only builds a signed value and records no session, so SessionStore::Check does not pass it
// merely because it validates. Cookies that must pass the guard come from SessionStore::Begin.
http::Cookie NewSessionCookie(std::string_view secret, std::string_view user, int64_t now) {
    return sessionCookie(secret, user, now + SessionLifetimeSeconds, false);
}

http::Cookie expiredCookie(bool secure) {
    return http::Cookie{.name = std::string(SessionCookieName),
                        .value = {},
                        .path = std::string("/"),
                        .domain = {},
                        .maxAge = 0,
                        .httpOnly = true,
                        .secure = secure,
                        .sameSite = http::SameSite::Unset};
}

void ClearSessionCookie(http::ResponseWriter& w) { http::setCookie(w, expiredCookie()); }

std::optional<std::string> validateSessionValue(std::string_view secret, std::string_view value) {
    return validateSessionValue(secret, value, unixNow());
}

std::optional<std::string> validateSessionValue(std::string_view secret, std::string_view value, int64_t now) {
    auto decoded = decodeCookiePayload(value);
    if (!decoded) return std::nullopt;
    std::string_view raw = *decoded;
    // A user name may contain dots, so the signature is cut at the last dot and the expiry,
    // further down, at the first: "29800.j.doe.SIG" gives the user "j.doe".
    size_t lastDot = raw.rfind('.');
    if (lastDot == std::string_view::npos) return std::nullopt;
    std::string_view payload = raw.substr(0, lastDot);
    std::string_view signature = raw.substr(lastDot + 1);
    std::string expected = computeHMAC(secret, payload);
    // The comparison below reads expected.size() bytes from both sides, so the lengths must agree
    // first. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (signature.size() != expected.size()) return std::nullopt;
    if (CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) return std::nullopt;
    // Only the one escaped form we issue is accepted, so no other spelling of a value passes.
    if (encodeCookiePayload(payload).size() + 1 + signature.size() != value.size() ||
        value.substr(0, value.size() - signature.size() - 1) != encodeCookiePayload(payload)) {
        // Payload "29800.A" sent as "29800.%41" decodes to the signed text but is two bytes too
        // long, so it ends here. SessionStore relies on this when it takes the signature from the
        // undecoded value.
        return std::nullopt;
    }
    size_t firstDot = payload.find('.');
    if (firstDot == std::string_view::npos) return std::nullopt;
    auto expiry = parseInt64(payload.substr(0, firstDot));
    if (!expiry) return std::nullopt;
    if (*expiry < now) return std::nullopt;
    std::string_view user = payload.substr(firstDot + 1);
    if (user.empty()) return std::nullopt;
    return std::string(user);
}

// The prefix keeps tokens apart from session signatures: a signed payload starts with a number,
// never with "csrf:". The value goes in undecoded, so the token belongs to the exact cookie
// string.
std::string deriveCSRF(std::string_view secret, std::string_view value) {
    std::string text = "csrf:";
    text.append(value);
    return computeHMAC(secret, text).substr(0, 32);
}

std::string CSRFFromContext(const http::Request& r) { return r.attribute(CsrfAttribute); }

std::string UserFromContext(const http::Request& r) { return r.attribute(UserAttribute); }

namespace {

// Shared by SessionAuth and SessionAuthAnswersAlone so that both agree on what is guarded. The
// rfind from position 0 is a prefix test; "/static" without the final slash stays guarded.
bool exemptFromGuard(const std::string& path) {
    return path == "/login" || path == HealthProbePath || path.rfind("/static/", 0) == 0;
}

}  // namespace

std::string loginLocation(const http::Request& r) {
    bool page = (r.method() == "GET" || r.method() == "HEAD") && r.path() != "/" && !r.path().starts_with("/api/");
    if (!page) return "/login";
    std::string target = http::escapePath(r.path());
    if (!r.rawQuery().empty()) target.append("?").append(r.rawQuery());
    // Catches what the method and path tests let through, such as a path starting with "//" or a
    // target over MaxNextLength. The length is measured before queryEscape lengthens the text.
    if (!isLocalTarget(target)) return "/login";
    return "/login?next=" + queryEscape(target);
}

bool isLocalTarget(std::string_view target) {
    if (target.empty() || target.size() > MaxNextLength || target.front() != '/') return false;
    // The size test lets a lone "/" pass without reading beyond it.
    if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
    for (char c : target) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the
        // control-character test; as unsigned values they pass.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '\\') return false;
    }
    // The query and fragment are cut off first, so "/login?next=/alerts" is refused as well as
    // "/login".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    return path != "/login";
}

bool SessionAuthAnswersAlone(const http::Request& r) {
    return !exemptFromGuard(r.path()) && !r.cookie(SessionCookieName);
}

// Capacity is at least 1: with 0, the eviction loop in makeRoom would go on with an empty map and
// erase its end iterator.
SessionStore::SessionStore(std::string sessionSecret, std::string configuredUser, bool secureCookies, size_t maxRecords)
    : secret(std::move(sessionSecret)),
      user(std::move(configuredUser)),
      secure(secureCookies),
      capacity(std::max<size_t>(maxRecords, 1)) {}

http::Cookie SessionStore::Begin(std::string_view name) { return Begin(name, unixNow()); }

http::Cookie SessionStore::Begin(std::string_view name, int64_t now) {
    // Held from the search for an unused value to the insertion, so two simultaneous sign-ins
    // cannot settle on the same one.
    std::unique_lock lock(mutex);
    int64_t expiry = now + SessionLifetimeSeconds;
    http::Cookie cookie = sessionCookie(secret, name, expiry, secure);
    // Two sign-ins in one second would get one value; the later one ends a second earlier.
    while (records.contains(std::string(signatureOf(cookie.value)))) {
        // The expiry is part of the signed text, so 29799 in place of 29800 yields another
        // signature. Ended records still held count as taken too.
        cookie = sessionCookie(secret, name, --expiry, secure);
    }
    makeRoom(now);
    records.emplace(std::string(signatureOf(cookie.value)), Record{expiry, false});
    return cookie;
}

// The caller must hold the mutex exclusively. Below capacity nothing is removed, so expired and
// ended records can linger until the store fills up.
void SessionStore::makeRoom(int64_t now) {
    if (records.size() < capacity) return;
    std::erase_if(records, [now](const auto& entry) { return entry.second.expiry < now; });
    if (records.size() < capacity) return;
    // Dropping an ended record does not revive its cookie, because Check refuses a missing record
    // just as it does an ended one.
    std::erase_if(records, [](const auto& entry) { return entry.second.ended; });
    // Reached with a full store only when live sessions must go. With 1024 held, one is erased and
    // the new sign-in brings the count back to 1024.
    while (records.size() >= capacity) {
        auto first = std::min_element(records.begin(), records.end(),
                                      [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
        records.erase(first);
    }
}

std::optional<std::string> SessionStore::Check(std::string_view value) const { return Check(value, unixNow()); }

std::optional<std::string> SessionStore::Check(std::string_view value, int64_t now) const {
    auto name = validateSessionValue(secret, value, now);
    if (!name || *name != user) return std::nullopt;
    // Taken after the HMAC work, which reads only members left unchanged after construction; the
    // shared mode lets checks run side by side.
    std::shared_lock lock(mutex);
    auto found = records.find(std::string(signatureOf(value)));
    if (found == records.end() || found->second.ended) return std::nullopt;
    return name;
}

// No signature check is needed, since a value that matches no record changes nothing. The record
// is marked, not erased, so that Begin still sees its value as taken.
void SessionStore::End(std::string_view value) {
    std::unique_lock lock(mutex);
    auto found = records.find(std::string(signatureOf(value)));
    if (found != records.end()) found->second.ended = true;
}

size_t SessionStore::Size() const {
    std::shared_lock lock(mutex);
    return records.size();
}

// Each handler holds its own shared pointer, which keeps the store alive as long as the handler.
http::Middleware SessionAuth(std::shared_ptr<const SessionStore> sessions) {
    return [sessions = std::move(sessions)](http::Handler next) -> http::Handler {
        return [sessions, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
            if (exemptFromGuard(r.path())) {
                next(w, r);
                return;
            }
            auto value = r.cookie(SessionCookieName);
            if (!value) {
                http::Redirect(w, r, loginLocation(r), http::StatusCode::SeeOther);
                return;
            }
            auto user = sessions->Check(*value);
            if (!user) {
                // Added before the redirect so that the clearing cookie goes out with the 303.
                http::setCookie(w, sessions->ClearingCookie());
                http::Redirect(w, r, loginLocation(r), http::StatusCode::SeeOther);
                return;
            }
            // The attributes and the signed-in mark are set only past every refusal, and before
            // `next`, so that inner handlers can read them.
            r.setAttribute(std::string(CsrfAttribute), sessions->CSRF(*value));
            r.setAttribute(std::string(UserAttribute), std::move(*user));
            r.markSignedIn();
            next(w, r);
        };
    };
}

}  // namespace palisor::middleware
