// Set-Cookie text and Cookie header lookup.
#include "http/cookie.h"

#include "base/text.h"
#include "http/response.h"

namespace palisor::http {

// Writes cookies for responses and reads them back from a request's Cookie line. Writing drops the
// value bytes that do not fit, while reading skips a whole cookie that is malformed. Reading also
// allows space and comma, with or without quotes, so a value that sanitizeValue had to quote comes
// back unchanged.
bool isCookieOctet(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\'; }

namespace {

// What a request's cookie value may carry once read: the octets plus space and comma.
bool isReadableValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool isTokenByte(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    constexpr std::string_view Separators = "()<>@,;:\\\"/[]?={} \t";
    return Separators.find(static_cast<char>(c)) == std::string_view::npos;
}

// Filters byte by byte, and quotes only when a space or comma was kept: the value a b;c becomes "a
// bc" with its quotes.
std::string sanitizeValue(std::string_view value) {
    std::string out;
    bool needsQuotes = false;
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (isCookieOctet(c)) {
            out.push_back(ch);
        } else if (c == ' ' || c == ',') {
            out.push_back(ch);
            needsQuotes = true;
        }
    }
    if (needsQuotes) return "\"" + out + "\"";
    return out;
}

}  // namespace

std::string cookieString(const Cookie& cookie) {
    std::string out = cookie.name;
    out += '=';
    out += sanitizeValue(cookie.value);
    if (!cookie.path.empty()) out += "; Path=" + cookie.path;
    if (!cookie.domain.empty()) out += "; Domain=" + cookie.domain;
    // An unset maxAge writes nothing, which leaves a session cookie, while -1 is written as 0 and
    // deletes the cookie.
    if (cookie.maxAge) out += "; Max-Age=" + std::to_string(*cookie.maxAge > 0 ? *cookie.maxAge : 0);
    if (cookie.httpOnly) out += "; HttpOnly";
    if (cookie.secure) out += "; Secure";
    switch (cookie.sameSite) {
        case SameSite::Unset:
            break;
        case SameSite::Lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::Strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::None:
            out += "; SameSite=None";
            break;
    }
    return out;
}

// The header is added, not replaced, since each cookie of a response needs its own Set-Cookie
// line.
void setCookie(ResponseWriter& w, const Cookie& cookie) { w.header().add("Set-Cookie", cookieString(cookie)); }

std::optional<std::string> findCookie(std::string_view line, std::string_view name) {
    while (!line.empty()) {
        size_t semicolon = line.find(';');
        std::string_view part = trimSpace(line.substr(0, semicolon));
        // Moving on before any check lets each continue below go straight to the next cookie;
        // without a semicolon the line becomes empty and the loop ends.
        line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
        // The first '=' splits, so a value may hold more of them, like the padding of base64.
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = part.substr(0, eq);
        std::string_view value = part.substr(eq + 1);
        if (key != name || key.empty()) continue;
        bool tokenOk = true;
        for (char c : key) tokenOk = tokenOk && isTokenByte(static_cast<unsigned char>(c));
        if (!tokenOk) continue;
        // The size test keeps a lone quote from serving as both ends; it stays in the value and is
        // refused below.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        bool valueOk = true;
        for (char c : value) valueOk = valueOk && isReadableValueByte(static_cast<unsigned char>(c));
        // A bad value does not end the search, so a later cookie of the same name can still be
        // found.
        if (!valueOk) continue;
        return std::string(value);
    }
    // No match is nullopt, whereas "name=" gives an empty string.
    return std::nullopt;
}

}  // namespace palisor::http
