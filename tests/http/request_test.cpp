// Request: target splitting, cookies, form parsing with limits; the plain-text error reply, the
// redirect and the Set-Cookie text.
#include <gtest/gtest.h>

#include "http/cookie.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/response.h"

namespace palisor::http {
namespace {

// Requests are built in memory and replies are captured by a ResponseRecorder, so no socket or
// server takes part. The form tests share this helper, which sets Content-Type after construction
// because parseForm() goes by that header when it decides whether the body holds form values. They
// call parseForm() before reading form() or postForm(). The reply tests pass a recorder to
// PlainError, Redirect, setCookie or a chained handler and then inspect what it kept.
Request post(std::string target, std::string body, std::string type = "application/x-www-form-urlencoded") {
    auto r = Request::make("POST", target, std::move(body));
    EXPECT_TRUE(r.ok());
    r->headers().set("Content-Type", std::move(type));
    return std::move(*r);
}

TEST(Request, SplitsAndDecodesTarget) {
    auto r = Request::make("GET", "/a%20b/c?x=1&y=%41");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->path(), "/a b/c");
    // rawQuery() keeps its escapes while query() decodes them: y=%41 stays as sent in one and
    // reads "A" in the other.
    EXPECT_EQ(r->rawQuery(), "x=1&y=%41");
    EXPECT_EQ(r->query().get("y"), "A");
    // An absolute-form target loses its scheme, host and port, so routing sees the same path as
    // for "/p?q=1".
    auto absolute = Request::make("GET", "http://host:8080/p?q=1");
    ASSERT_TRUE(absolute.ok());
    EXPECT_EQ(absolute->path(), "/p");
    EXPECT_EQ(absolute->rawQuery(), "q=1");
    // A malformed escape in the path already fails in make(); one in the query passes make() and
    // surfaces in parseForm(), as FormFailures shows.
    EXPECT_FALSE(Request::make("GET", "/bad%zz").ok());
}

TEST(Request, FormBodyValuesComeBeforeQueryValues) {
    Request r = post("/x?a=query&b=2", "a=body+one&c=%263");
    auto form = r.parseForm(4096);
    ASSERT_TRUE(form.ok()) << form.error().text();
    // Both values of "a" survive, the body's first, so a single-value lookup prefers what was
    // posted. The "+" decodes to a space.
    EXPECT_EQ(form->getAll("a"), (std::vector<std::string>{"body one", "query"}));
    // The body is split at "&" before it is decoded: %263 is an escaped "&" followed by 3, and
    // decoding first would have broken the pair in two.
    EXPECT_EQ(form->get("c"), "&3");
    EXPECT_EQ(r.form().get("b"), "2");
}

TEST(Request, PostFormHoldsOnlyTheBody) {
    Request r = post("/x?a=query&token=from-link", "a=body");
    ASSERT_TRUE(r.parseForm(4096).ok());
    EXPECT_EQ(r.postForm().getAll("a"), std::vector<std::string>{"body"});
    // form() merges in the query, so a caller that must know a value was really posted has to read
    // postForm().
    EXPECT_FALSE(r.postForm().has("token"));
    EXPECT_EQ(r.form().get("token"), "from-link");
    // A body of another type gives no posted values.
    Request text = post("/x?a=1", "a=2", "text/plain");
    ASSERT_TRUE(text.parseForm(4096).ok());
    EXPECT_TRUE(text.postForm().empty());
}

TEST(Request, ClientAddressIsThePeerWithoutItsPort) {
    struct Case {
        const char* peer;
        const char* want;
    };
    // The brackets around an IPv6 peer go together with the port, and an empty peer gives an empty
    // address instead of an error.
    for (Case c : {Case{"192.0.2.1:5000", "192.0.2.1"}, Case{"[2001:db8::1]:443", "2001:db8::1"},
                   Case{"[::1]:8080", "::1"}, Case{"", ""}}) {
        Request r;
        r.setRemoteAddress(c.peer);
        EXPECT_EQ(r.clientAddress(), c.want) << c.peer;
    }
}

TEST(Request, FormFailures) {
    Request tooBig = post("/x", "a=" + std::string(5000, 'x'));
    EXPECT_FALSE(tooBig.parseForm(4096).ok());
    // "a=" and 4094 characters make exactly 4096 bytes, so the limit is inclusive.
    Request atLimit = post("/x", "a=" + std::string(4094, 'x'));
    EXPECT_TRUE(atLimit.parseForm(4096).ok());
    Request badEscape = post("/x", "a=%zz");
    EXPECT_FALSE(badEscape.parseForm(4096).ok());
    // "%2" lacks its second hex digit. The body is well formed, yet the whole parse fails because
    // the query is merged into the form.
    Request badQuery = post("/x?a=%2", "b=1");
    EXPECT_FALSE(badQuery.parseForm(4096).ok());
    // A body the server cut at its cap fails whatever its type.
    Request truncated = post("/x", "");
    // The true flag marks the body as cut. The body is empty and far below the 1 MiB limit, so
    // only the flag can cause the failure.
    truncated.setBody("", true);
    EXPECT_FALSE(truncated.parseForm(1 << 20).ok());
    Request other = post("/x", "a=1", "text/plain");
    auto form = other.parseForm(4096);
    ASSERT_TRUE(form.ok());
    EXPECT_FALSE(form->has("a"));
}

TEST(Request, FormTypeWithParametersAndGetIgnoresBody) {
    Request r = post("/x", "a=1", "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(r.parseForm(4096)->get("a"), "1");
    // For GET the body is ignored even with the form content type, which leaves only the query's
    // 2.
    auto get = Request::make("GET", "/x?a=2", "a=1");
    get->headers().set("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(get->parseForm(4096)->getAll("a"), std::vector<std::string>{"2"});
}

TEST(Request, FirstCookieByName) {
    auto r = Request::make("GET", "/");
    // The first match wins, within one Cookie header and across several, and the surrounding
    // quotes are stripped from its value.
    r->headers().add("Cookie", "a=1; cs_session=\"first\"; cs_session=second");
    r->headers().add("Cookie", "cs_session=third");
    EXPECT_EQ(r->cookie("cs_session"), "first");
    EXPECT_EQ(r->cookie("a"), "1");
    EXPECT_FALSE(r->cookie("missing").has_value());
    // "cs" is a prefix of cs_session; names must match in full.
    EXPECT_FALSE(r->cookie("cs").has_value());
}

TEST(Response, ErrorReplyIsPlainTextWithoutLength) {
    ResponseRecorder w;
    // A length set earlier by a handler would contradict the 10 bytes of "forbidden\n", so the
    // error reply has to drop it.
    w.header().set("Content-Length", "99");
    PlainError(w, "forbidden", StatusCode::Forbidden);
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(), "forbidden\n");
    EXPECT_FALSE(w.headers().has("Content-Length"));
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
}

TEST(Response, RedirectBodyOnlyForGet) {
    auto get = Request::make("GET", "/decisions");
    ResponseRecorder w;
    Redirect(w, *get, "/login", StatusCode::SeeOther);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headers().get("Location"), "/login");
    EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body(), "<a href=\"/login\">See Other</a>.\n\n");

    // HEAD gets the Content-Type a GET would get, but no body; the POST below gets neither.
    auto head = Request::make("HEAD", "/decisions");
    ResponseRecorder h;
    Redirect(h, *head, "/login", StatusCode::SeeOther);
    EXPECT_EQ(h.headers().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(h.body(), "");

    auto postRequest = Request::make("POST", "/decisions/add");
    ResponseRecorder p;
    Redirect(p, *postRequest, "/decisions?flash=success&msg=a+b", StatusCode::SeeOther);
    EXPECT_EQ(p.headers().get("Location"), "/decisions?flash=success&msg=a+b");
    EXPECT_FALSE(p.headers().has("Content-Type"));
    EXPECT_EQ(p.body(), "");
}

TEST(Response, RedirectResolvesRelativeAndEscapes) {
    auto r = Request::make("GET", "/a/b");
    ResponseRecorder w;
    // The relative target resolves against the directory of /a/b: /a/c/../d/ becomes /a/d/, with
    // the trailing slash kept.
    Redirect(w, *r, "c/../d/", StatusCode::Found);
    EXPECT_EQ(w.headers().get("Location"), "/a/d/");
    ResponseRecorder x;
    // The two non-ASCII bytes are percent-encoded for both places, while the quote stays as it is
    // in Location and is escaped only in the HTML, where it would end the href attribute.
    Redirect(x, *r, "/caf\xc3\xa9?q=\"", StatusCode::Found);
    EXPECT_EQ(x.headers().get("Location"), "/caf%c3%a9?q=\"");
    EXPECT_EQ(x.body(), "<a href=\"/caf%c3%a9?q=&#34;\">Found</a>.\n\n");
}

TEST(Response, HeadersAfterStatusAreNotSent) {
    ResponseRecorder w;
    w.header().set("A", "1");
    w.writeHeader(StatusCode::Found);
    w.header().set("B", "2");
    // The first writeHeader() fixes both status and headers, so this 500 and the header B set
    // before it have no effect.
    w.writeHeader(StatusCode::InternalServerError);
    w.write("x");
    EXPECT_EQ(w.status(), 302);
    EXPECT_TRUE(w.headers().has("A"));
    EXPECT_FALSE(w.headers().has("B"));
}

TEST(Cookie, SetCookieAttributeOrder) {
    Cookie c{.name = "cs_session",
             .value = "v",
             .path = "/",
             .domain = {},
             .maxAge = 28800,
             .httpOnly = true,
             .secure = false,
             .sameSite = SameSite::Strict};
    EXPECT_EQ(cookieString(c), "cs_session=v; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");
    c.value.clear();
    c.maxAge = 0;
    c.sameSite = SameSite::Unset;
    EXPECT_EQ(cookieString(c), "cs_session=; Path=/; Max-Age=0; HttpOnly");
    // A negative age is written as 0, the same as an explicit zero; only an unset maxAge leaves
    // the attribute out, as the last case shows.
    c.maxAge = -1;
    EXPECT_EQ(cookieString(c), "cs_session=; Path=/; Max-Age=0; HttpOnly");
    c.value = "a b";
    c.maxAge.reset();
    EXPECT_EQ(cookieString(c), "cs_session=\"a b\"; Path=/; HttpOnly");
    ResponseRecorder w;
    setCookie(w, c);
    setCookie(w, c);
    // setCookie() adds a header instead of replacing one, so two calls give two Set-Cookie lines
    // even for the same name.
    EXPECT_EQ(w.headers().values("Set-Cookie").size(), 2U);
}

TEST(Chain, FirstIsOutermost) {
    std::string order;
    // Each layer records its lower-case letter on the way in and the upper-case one after next()
    // returns, so the final string shows the nesting on both sides of the handler's ".".
    auto layer = [&order](char name) -> Middleware {
        return [&order, name](Handler next) -> Handler {
            return [&order, name, next](ResponseWriter& w, Request& r) {
                order.push_back(name);
                next(w, r);
                order.push_back(static_cast<char>(name - 'a' + 'A'));
            };
        };
    };
    Handler h =
        Chain([&order](ResponseWriter&, Request&) { order.push_back('.'); }, {layer('a'), layer('b'), layer('c')});
    auto r = Request::make("GET", "/");
    ResponseRecorder w;
    h(w, *r);
    EXPECT_EQ(order, "abc.CBA");
}

}  // namespace
}  // namespace palisor::http
