// Fuzz entries of the HTTP front: the session cookie validator, the path helpers the router
// cleans with, whole requests (target, Cookie header, form body) through the router and the
// session guard, and the server's request parser on raw bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "base/form.h"
#include "entries/check.h"
#include "entries/entries.h"
#include "http/cookie.h"
#include "http/path.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "http/router.h"
#include "middleware/logger.h"
#include "middleware/session.h"

namespace palisor::fuzz {

namespace {

constexpr std::string_view Secret = "fuzz-session-secret-0123456789abcdef";
constexpr int64_t Now = 1700000000;

std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The value a browser sends back for a Set-Cookie text: what follows "name=" up to the first ";".
std::string browserValue(const http::Cookie& cookie) {
    std::string line = http::cookieString(cookie);
    std::string_view rest(line);
    rest.remove_prefix(cookie.name.size() + 1);
    return std::string(rest.substr(0, rest.find(';')));
}

bool isRedirectLocal(std::string_view location) {
    return location.starts_with("/") && !location.starts_with("//") && !location.starts_with("/\\");
}

}  // namespace

int fuzzSession(const uint8_t* data, size_t size) {
    std::string_view text = asText(data, size);
    (void)middleware::validateSessionValue(Secret, text, Now);
    PALISOR_FUZZ_CHECK(middleware::deriveCSRF(Secret, text).size() == 32);

    // The input as a payload signed with the right secret: the checks behind the signature run.
    if (auto decoded = unescapeURL(text, false)) {
        std::string signedValue = std::string(text) + "." + middleware::computeHMAC(Secret, *decoded);
        if (auto user = middleware::validateSessionValue(Secret, signedValue, Now)) {
            PALISOR_FUZZ_CHECK(!user->empty());
            PALISOR_FUZZ_CHECK(decoded->ends_with("." + *user));
        }
    }

    // Any non-empty user name survives the way through Set-Cookie, the browser and the guard.
    if (text.empty()) return 0;
    http::Cookie cookie = middleware::NewSessionCookie(Secret, text, Now);
    std::string sent = browserValue(cookie);
    auto found = http::findCookie("other=1; " + std::string(middleware::SessionCookieName) + "=" + sent,
                                  middleware::SessionCookieName);
    PALISOR_FUZZ_CHECK(found && *found == cookie.value);
    auto user = middleware::validateSessionValue(Secret, *found, Now + middleware::SessionLifetimeSeconds);
    PALISOR_FUZZ_CHECK(user && *user == text);
    PALISOR_FUZZ_CHECK(!middleware::validateSessionValue(Secret, *found, Now + middleware::SessionLifetimeSeconds + 1));
    PALISOR_FUZZ_CHECK(!middleware::validateSessionValue("another-secret-0123456789abcdef0123", *found, Now));
    return 0;
}

int fuzzPath(const uint8_t* data, size_t size) {
    std::string_view path = asText(data, size);
    std::string clean = http::cleanPath(path);
    PALISOR_FUZZ_CHECK(!clean.empty());
    PALISOR_FUZZ_CHECK(http::cleanPath(clean) == clean);
    PALISOR_FUZZ_CHECK(clean.find("//") == std::string::npos);
    PALISOR_FUZZ_CHECK(clean.find("/./") == std::string::npos && !clean.ends_with("/."));
    // A relative path keeps the ".." segments that climb above its start; a rooted one has none.
    if (!path.empty() && path.front() == '/') {
        PALISOR_FUZZ_CHECK(clean.front() == '/');
        PALISOR_FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
    }

    std::string canonical = http::canonicalPath(path);
    PALISOR_FUZZ_CHECK(!canonical.empty() && canonical.front() == '/');
    PALISOR_FUZZ_CHECK(http::canonicalPath(canonical) == canonical);
    PALISOR_FUZZ_CHECK(canonical.find("//") == std::string::npos);

    // Escaping for a Location header and decoding it again gives the path back.
    std::string escaped = http::escapePath(canonical);
    PALISOR_FUZZ_CHECK(escaped.find_first_of("?#\\ \"<>") == std::string::npos);
    auto back = unescapeURL(escaped, false);
    PALISOR_FUZZ_CHECK(back && *back == canonical);
    return 0;
}

int fuzzRequest(const uint8_t* data, size_t size) {
    static constexpr std::array<std::string_view, 6> Methods{"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
    if (size == 0) return 0;
    std::string_view method = Methods[data[0] % Methods.size()];
    std::string_view rest = asText(data + 1, size - 1);
    size_t firstBreak = rest.find('\n');
    std::string_view target = rest.substr(0, firstBreak);
    std::string_view cookieLine;
    std::string_view body;
    if (firstBreak != std::string_view::npos) {
        rest.remove_prefix(firstBreak + 1);
        size_t secondBreak = rest.find('\n');
        cookieLine = rest.substr(0, secondBreak);
        if (secondBreak != std::string_view::npos) body = rest.substr(secondBreak + 1);
    }

    http::Handler page = [](http::ResponseWriter& w, http::Request& r) {
        (void)r.query();
        (void)r.cookie(middleware::SessionCookieName);
        auto form = r.parseForm(4096);
        w.write(form ? form->get("value") : std::string("invalid form data"));
        (void)middleware::CSRFFromContext(r);
    };
    static const http::Router router = [&] {
        http::Router table;
        table.handle("GET", "/", page);
        table.handle("GET", "/login", page);
        table.handle("POST", "/login", page);
        table.handle("GET", "/decisions", page);
        table.handle("POST", "/decisions/add", page);
        table.handlePrefix("GET", "/static/", page);
        return table;
    }();
    static const http::Handler plain = router.handler();
    static const http::Handler guarded =
        http::Chain(router.handler(),
                    {middleware::SessionAuth(std::make_shared<middleware::SessionStore>(std::string(Secret), "admin")),
                     middleware::SecureHeaders(), middleware::Recovery()});

    auto request = http::Request::make(std::string(method), target, std::string(body));
    if (!request) return 0;
    request->headers().add("Cookie", std::string(cookieLine));
    request->headers().add("Content-Type", "application/x-www-form-urlencoded");

    for (const http::Handler* handler : {&plain, &guarded}) {
        http::Request copy = *request;
        http::ResponseRecorder recorder;
        (*handler)(recorder, copy);
        int status = http::code(recorder.status());
        PALISOR_FUZZ_CHECK(status == 200 || status == 301 || status == 303 || status == 404 || status == 405);
        if (status == 405) PALISOR_FUZZ_CHECK(!recorder.headers().get("Allow").empty());
        if (status == 301 || status == 303) {
            std::string location = recorder.headers().get("Location");
            PALISOR_FUZZ_CHECK(isRedirectLocal(location));
            // The cleaned path is served as it stands: no second redirect.
            if (status == 301 && handler == &plain) {
                auto next = http::Request::make(std::string(method), location);
                PALISOR_FUZZ_CHECK(next);
                http::ResponseRecorder second;
                router.serve(second, *next);
                PALISOR_FUZZ_CHECK(second.status() != 301);
            }
        }
    }
    return 0;
}

// The bytes a client sends, as the server reads them: fed to the parser in pieces whose sizes
// come from the first byte (so that splits inside every token are tried), over a read buffer
// capped as the server caps it. Nothing may throw; a refusal names a status the server answers
// with; a parsed request has a method, a target and, for HTTP/1.1, exactly one Host field.
int fuzzWire(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = data[0] % 64 + 1;
    std::string_view rest = asText(data + 1, size - 1);
    constexpr size_t HeaderBytes = 4096;
    boost::beast::flat_buffer buffer(HeaderBytes + 1024);
    http::detail::RequestParser parser({HeaderBytes, 32}, buffer);
    parser.eager(true);
    parser.body_limit(64 * 1024);
    boost::system::error_code ec;
    while (!parser.is_done()) {
        if (buffer.size() == 0 || ec == boost::beast::http::error::need_more) {
            size_t take = std::min({piece, rest.size(), buffer.max_size() - buffer.size()});
            if (take == 0) break;
            auto room = buffer.prepare(take);
            std::memcpy(room.data(), rest.data(), take);
            buffer.commit(take);
            rest.remove_prefix(take);
        }
        ec = {};
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec && ec != boost::beast::http::error::need_more) break;
    }
    PALISOR_FUZZ_CHECK(parser.failure().empty());
    int refused = parser.refusal().status ? http::code(*parser.refusal().status) : 0;
    PALISOR_FUZZ_CHECK(refused == 0 || refused == 400 || refused == 431 || refused == 501);
    // (A refusal in the last callback can leave the parser done, with the error.)
    if (parser.is_done() && !ec) {
        PALISOR_FUZZ_CHECK(refused == 0 && !parser.method.empty() && !parser.target.empty());
        size_t hosts = parser.headers.values("Host").size();
        PALISOR_FUZZ_CHECK(hosts <= 1 && (parser.version < 11 || hosts == 1));
        PALISOR_FUZZ_CHECK(parser.body.size() <= 64 * 1024);
    }
    return 0;
}

}  // namespace palisor::fuzz
