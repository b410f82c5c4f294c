// The page helpers: flash messages read from the query (only when signed for the session) and
// sent through a redirect, the CSRF check behind the session guard (the posted body only), the
// origin check of posts, record ids, the common page data, the form-post preamble and the words a
// failed engine call is given.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "crowdsec/lapi.h"
#include "fakes/fake_lapi.h"
#include "handlers/helpers.h"
#include "harness.h"
#include "middleware/session.h"

namespace palisor::handlers {
namespace {

// Drives the page helpers with real requests and compares what comes back with tables of expected
// results. A test begins a session on one shared store, derives that session's CSRF token from the
// cookie value and this secret, and passes a request through the session guard to a small handler
// that calls the helper. The handler writes its result into a local of the test, which is read
// once the guard returns. Helpers that need no session are called directly. The secret given to
// the store and the one given to deriveCSRF must stay the same, or tokens computed here would not
// match those the guard puts in the request.
constexpr std::string_view Secret = "0123456789abcdef0123456789abcdef";

// The sessions of these tests.
std::shared_ptr<middleware::SessionStore> sessions() {
    // Built once, on the first call, so the store that begins a session is also the one the guard
    // checks its cookie against. Sessions stay in it from test to test, so a test begins its own
    // and does not count them.
    static auto store = std::make_shared<middleware::SessionStore>(std::string(Secret), "admin");
    return store;
}

// The target and body are taken as written, so a caller escapes its own values. The result has not
// passed the guard and carries no CSRF token.
http::Request requestFor(std::string method, std::string target, std::string body = {}) {
    auto r = http::Request::make(std::move(method), target, std::move(body));
    EXPECT_TRUE(r.ok()) << target;
    // The form type goes with a body that has content, as a browser posting a form would send it.
    if (!r->body().empty()) r->headers().set("Content-Type", "application/x-www-form-urlencoded");
    return std::move(*r);
}

// Runs `inner` behind the session guard with the given cookie value (none when empty), so that the
// CSRF token reaches the request the way it does in the server.
http::ResponseRecorder guarded(const std::string& cookie, http::Request r,
                               std::function<void(http::ResponseWriter&, http::Request&)> inner) {
    // With no cookie the guard decides by the path whether `inner` runs at all, which is why
    // several callers record their result in an optional.
    if (!cookie.empty()) r.headers().set("Cookie", "cs_session=" + cookie);
    http::Handler handler = middleware::SessionAuth(sessions())(std::move(inner));
    http::ResponseRecorder w;
    // The handler runs to its end within this call, so `inner` may capture the caller's locals by
    // reference.
    handler(w, r);
    return w;
}

// A live session's cookie value and its CSRF token.
struct Session {
    // Must stay above `token`: members are initialized in the order they are declared, and the
    // token is derived from this value.
    std::string cookie = sessions()->Begin("admin").value;
    std::string token = middleware::deriveCSRF(Secret, cookie);
};

TEST(ReadFlash, Cases) {
    Session session;
    // The same user signed in a second time gets another cookie value and so another token; its
    // signatures must not count for the first session.
    Session other;
    struct Case {
        std::string target;
        const char* type;
        const char* message;
    };
    // Signs the decoded words, while the target holds the escaped ones: "msg=a+b" goes with a
    // signature of "a b". Signing the escaped text would make the accepted cases fail.
    auto sig = [](const Session& s, std::string_view type, std::string_view message) {
        return "&sig=" + flashSignature(s.token, type, message);
    };
    for (const Case& c : {
             // The accepted types are warning, success, info and error, in exactly that spelling:
             // "danger" and "Error" are refused although their signatures are right, and so is an
             // empty message. When a name is repeated its first value counts, so
             // "flash=error&msg=first&msg=second&flash=info" reads as error and "first".
             Case{"/?flash=warning&msg=a+b" + sig(session, "warning", "a b"), "warning", "a b"},
             Case{"/?flash=success&msg=ok" + sig(session, "success", "ok"), "success", "ok"},
             Case{"/?flash=info&msg=i" + sig(session, "info", "i"), "info", "i"},
             Case{"/?flash=error&msg=id+7%3A+not+found" + sig(session, "error", "id 7: not found"), "error",
                  "id 7: not found"},
             Case{"/?flash=error&msg=first&msg=second&flash=info" + sig(session, "error", "first"), "error", "first"},
             // Unsigned, signed for another session, for another message or another type: no banner.
             Case{"/?flash=success&msg=ok", "", ""},
             Case{"/?flash=success&msg=ok" + sig(other, "success", "ok"), "", ""},
             Case{"/?flash=success&msg=Your+session+expired" + sig(session, "success", "ok"), "", ""},
             Case{"/?flash=error&msg=ok" + sig(session, "success", "ok"), "", ""},
             Case{"/?flash=success&msg=ok&sig=", "", ""},
             Case{"/?flash=danger&msg=x" + sig(session, "danger", "x"), "", ""},
             Case{"/?flash=error" + sig(session, "error", ""), "", ""},
             Case{"/?msg=x" + sig(session, "", "x"), "", ""},
             Case{"/?flash=Error&msg=x" + sig(session, "Error", "x"), "", ""},
             Case{"/", "", ""},
         }) {
        // Starts empty in each round, so nothing read in an earlier case can pass for this one's
        // result.
        FlashMessage f;
        guarded(session.cookie, requestFor("GET", c.target),
                [&f](http::ResponseWriter&, http::Request& r) { f = readFlash(r); });
        EXPECT_EQ(f.Type, c.type) << c.target;
        EXPECT_EQ(f.Message, c.message) << c.target;
    }
    // Without a session (the sign-in page) no flash is ever shown.
    FlashMessage none = readFlash(requestFor("GET", "/login?flash=success&msg=ok" + sig(session, "success", "ok")));
    // The signature is right for a live session, but this request skipped the guard, so there is
    // no token in it to check the signature against.
    EXPECT_EQ(none.Message, "");
}

// Checks both ends of a flash: the exact Location that is written, then that a request for that
// Location in the same session reads the message back.
TEST(FlashRedirect, LocationsCarryTheSessionsSignature) {
    Session session;
    struct Case {
        const char* to;
        const char* type;
        const char* message;
        // The Location up to the signature, which depends on the session and is appended when
        // comparing.
        const char* want;
    };
    // A path that has a query already is continued with "&", any other gets "?". The message is
    // escaped so that it stays one value: unescaped, "a&b=c/d" would be read as the message "a"
    // and a separate field "b".
    for (Case c : {Case{"/alerts", "error", "id 7: not found", "/alerts?flash=error&msg=id+7%3A+not+found"},
                   Case{"/decisions", "success", "2 decision(s) deleted",
                        "/decisions?flash=success&msg=2+decision%28s%29+deleted"},
                   Case{"/hub?tab=parsers", "success", "ok", "/hub?tab=parsers&flash=success&msg=ok"},
                   Case{"/x", "error", "a&b=c/d", "/x?flash=error&msg=a%26b%3Dc%2Fd"}}) {
        // The posted path has no part in the result; the redirect goes to the path the handler
        // names.
        auto w = guarded(
            session.cookie, requestFor("POST", "/anywhere"),
            [&c](http::ResponseWriter& rw, http::Request& r) { flashRedirect(rw, r, c.to, c.type, c.message); });
        // With 303 the browser fetches the new location with GET, so reloading the page it lands
        // on does not post the form again.
        EXPECT_EQ(w.status(), 303) << c.to;
        EXPECT_EQ(w.headers().get("Location"),
                  std::string(c.want) + "&sig=" + flashSignature(session.token, c.type, c.message));
        // And the page it leads to shows it.
        FlashMessage shown;
        // The same cookie is needed here, as another session's token would not confirm the
        // signature.
        guarded(session.cookie, requestFor("GET", w.headers().get("Location")),
                [&shown](http::ResponseWriter&, http::Request& r) { shown = readFlash(r); });
        EXPECT_EQ(shown.Message, c.message);
    }
}

TEST(FlashSignature, DependsOnTheTokenTheTypeAndTheMessage) {
    std::string base = flashSignature("token-a", "error", "m");
    EXPECT_EQ(base.size(), 32u);
    // Equal input gives an equal signature, so a later request can be checked by computing it
    // again, with nothing stored.
    EXPECT_EQ(flashSignature("token-a", "error", "m"), base);
    // The last pair joins to the same letters as the base, "error" + "m" and "errorm" + "", so the
    // boundary between type and message has to count in what is signed.
    for (std::string other : {flashSignature("token-b", "error", "m"), flashSignature("token-a", "info", "m"),
                              flashSignature("token-a", "error", "n"), flashSignature("token-a", "errorm", "")}) {
        EXPECT_NE(other, base);
    }
}

TEST(CheckCSRF, Cases) {
    Session session;
    const std::string& token = session.token;
    // The cases below rely on this length: cutting at 31 gives a token one character short, and
    // appending "0" gives one of 33. The test stops here if the length changes.
    ASSERT_EQ(token.size(), 32u);
    std::string lastByteDiffers = token;
    // Picks a character that surely differs: a final "a" becomes "b", and anything else becomes
    // "a".
    lastByteDiffers.back() = lastByteDiffers.back() == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        std::string body;
        std::string target;
        bool want;
    };
    for (const Case& c :
         {Case{"Right", "_csrf=" + token, "/p", true}, Case{"LastByteDiffers", "_csrf=" + lastByteDiffers, "/p", false},
          Case{"Prefix", "_csrf=" + token.substr(0, 31), "/p", false},
          Case{"Longer", "_csrf=" + token + "0", "/p", false}, Case{"Missing", "other=1", "/p", false},
          Case{"Empty", "_csrf=", "/p", false}, Case{"BodyBeforeQuery", "_csrf=" + token, "/p?_csrf=wrong", true},
          Case{"WrongBodyRightQuery", "_csrf=wrong", "/p?_csrf=" + token, false},
          // A token in the query counts for nothing: links and logs carry queries.
          Case{"OnlyInQuery", "other=1", "/p?_csrf=" + token, false}}) {
        // Tells a refusal (false) from a handler that never reached the check (empty).
        std::optional<bool> got;
        auto w = guarded(session.cookie, requestFor("POST", c.target, c.body),
                         [&got](http::ResponseWriter&, http::Request& r) {
                             // A failed ASSERT leaves the lambda alone, not the test; `got` then
                             // stays empty and the check after the guard ends the test. The body
                             // is parsed before checkCSRF looks for the posted field.
                             ASSERT_TRUE(r.parseForm(FormBodyLimit).ok());
                             got = checkCSRF(r);
                         });
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// The signals are weighed in order: Sec-Fetch-Site, then Origin, then Referer. A post with none of
// them is accepted, which leaves clients that send no such headers to the CSRF check.
TEST(SameOrigin, Cases) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        bool want;
    };
    using H = std::vector<std::pair<std::string, std::string>>;
    // Hosts are compared with their port and without regard to letter case; both http and https
    // origins pass, since the Host header names no scheme. An Origin that is "null", or one with
    // no Host to compare with, is refused. In a Referer the host alone counts: the right name in
    // the path, or as user info before an "@", does not help.
    for (const Case& c : {
             Case{"NoSignals", H{{"Host", "palisor.example:8443"}}, true},
             Case{"FetchSameOrigin", H{{"Host", "palisor.example"}, {"Sec-Fetch-Site", "same-origin"}}, true},
             Case{"FetchNone", H{{"Sec-Fetch-Site", "none"}}, true},
             Case{"FetchCrossSite", H{{"Host", "palisor.example"}, {"Sec-Fetch-Site", "cross-site"}}, false},
             Case{"FetchSameSite", H{{"Host", "palisor.example"}, {"Sec-Fetch-Site", "same-site"}}, false},
             // Sec-Fetch-Site decides over the others when present.
             Case{"FetchWinsOverOrigin",
                  H{{"Host", "palisor.example"},
                    {"Sec-Fetch-Site", "cross-site"},
                    {"Origin", "https://palisor.example"}},
                  false},
             Case{"OriginSameHost", H{{"Host", "palisor.example:8443"}, {"Origin", "https://palisor.example:8443"}},
                  true},
             Case{"OriginHostCase", H{{"Host", "Palisor.Example"}, {"Origin", "http://palisor.example"}}, true},
             Case{"OriginOtherHost", H{{"Host", "palisor.example"}, {"Origin", "https://evil.example"}}, false},
             Case{"OriginOtherPort", H{{"Host", "palisor.example:8080"}, {"Origin", "http://palisor.example:9090"}},
                  false},
             Case{"OriginNull", H{{"Host", "palisor.example"}, {"Origin", "null"}}, false},
             Case{"OriginWithoutHost", H{{"Origin", "http://palisor.example"}}, false},
             // The Origin decides over the Referer when both are present.
             Case{"OriginWinsOverReferer",
                  H{{"Host", "palisor.example"},
                    {"Origin", "https://evil.example"},
                    {"Referer", "https://palisor.example/decisions"}},
                  false},
             Case{"RefererSameHost",
                  H{{"Host", "palisor.example"}, {"Referer", "https://palisor.example/decisions?x=1"}}, true},
             Case{"RefererOtherHost",
                  H{{"Host", "palisor.example"}, {"Referer", "https://evil.example/palisor.example"}}, false},
             Case{"RefererUserInfo",
                  H{{"Host", "palisor.example"}, {"Referer", "https://palisor.example@evil.example/"}}, false},
             Case{"RefererNotAURL", H{{"Host", "palisor.example"}, {"Referer", "palisor.example"}}, false},
         }) {
        // No guard is needed, as the answer rests on the request's headers and not on a session.
        http::Request r = requestFor("POST", "/decisions/add", "a=1");
        for (const auto& [name, value] : c.headers) r.headers().set(name, value);
        EXPECT_EQ(sameOrigin(r), c.want) << c.name;
    }
}

TEST(ParseRecordID, DigitsOnly) {
    struct Case {
        const char* text;
        std::optional<int64_t> want;
    };
    // The whole text must be ASCII digits with a value from 1 to INT64_MAX. Leading zeros are
    // allowed, so "007" is 7. One above INT64_MAX gives no id instead of wrapping round, and
    // digits of another script are refused too.
    for (Case c : {Case{"1", 1}, Case{"42", 42}, Case{"007", 7}, Case{"9223372036854775807", INT64_MAX},
                   Case{"+5", std::nullopt}, Case{"-5", std::nullopt}, Case{"0", std::nullopt}, Case{"", std::nullopt},
                   Case{" 5", std::nullopt}, Case{"5 ", std::nullopt}, Case{"5e2", std::nullopt},
                   Case{"0x10", std::nullopt}, Case{"9223372036854775808", std::nullopt}, Case{"١٢", std::nullopt}}) {
        EXPECT_EQ(parseRecordID(c.text), c.want) << c.text;
    }
}

// With no session there is no token to expect, and "_csrf=" posts an empty one. A bare comparison
// of the two would find them equal, so the missing token itself has to mean refusal.
TEST(CheckCSRF, NoTokenInTheRequestIsFalseEvenForAnEmptyField) {
    // "/login" passes the guard without a session, so no token reaches the request.
    for (std::string body : {"_csrf=", "other=1"}) {
        std::optional<bool> got;
        guarded("", requestFor("POST", "/login", body), [&got](http::ResponseWriter&, http::Request& r) {
            ASSERT_TRUE(r.parseForm(FormBodyLimit).ok());
            got = checkCSRF(r);
        });
        // Also shows that the guard let the request through, without which the refusal below would
        // prove nothing.
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(*got) << body;
    }
}

TEST(NewPageData, FillsTheCommonFields) {
    std::string cookie = sessions()->Begin("admin").value;
    std::optional<PageData> data;
    guarded(cookie, requestFor("GET", "/decisions?flash=success&msg=x"),
            [&data](http::ResponseWriter&, http::Request& r) { data = NewPageData(r, "Decisions", true, 42); });
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->CurrentPath, "/decisions");
    EXPECT_EQ(data->Title, "Decisions");
    EXPECT_EQ(data->Nav.size(), 10u);
    EXPECT_TRUE(data->CLIAvailable);
    EXPECT_EQ(data->PollInterval, 42);
    // The token on the page is the one the guard derived for this cookie, so a form rendered from
    // this data posts a value that checkCSRF accepts.
    EXPECT_EQ(data->CSRFToken, middleware::deriveCSRF(Secret, cookie));
    // The flash is left to the handler.
    EXPECT_EQ(data->Flash.Message, "");
    // WithFlash returns a changed copy; the checks that follow show that the original still has no
    // flash.
    PageData flashed = data->WithFlash("error", "boom");
    EXPECT_EQ(flashed.Flash.Type, "error");
    EXPECT_EQ(flashed.Flash.Message, "boom");
    EXPECT_EQ(data->Flash.Type, "");
    EXPECT_TRUE(data->Typed.empty());
}

TEST(NewPageData, TakesTheValuesARefusedFormGaveBack) {
    std::string cookie = sessions()->Begin("admin").value;
    std::optional<PageData> data;
    // Of these fields one survives. The first "typed.name" wins over the second, "typed." has no
    // field name after its prefix, "typed.long" is one character over the limit and is dropped
    // whole instead of being cut, and "name" lacks the prefix.
    std::string target =
        "/bouncers?typed.name=b+1&typed.name=second&typed.=x&typed.long=" + std::string(MaxTypedValue + 1, 'l') +
        "&name=plain";
    guarded(cookie, requestFor("GET", target),
            [&data](http::ResponseWriter&, http::Request& r) { data = NewPageData(r, "Bouncers", true, 15); });
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->Typed, (std::map<std::string, std::string>{{"name", "b 1"}}));
}

TEST(SidebarNav, ItemsIconsAndDividers) {
    const auto& nav = SidebarNav();
    struct Want {
        const char* path;
        const char* label;
        bool divider;
    };
    const Want want[] = {{"/", "Dashboard", false},          {"/decisions", "Decisions", false},
                         {"/alerts", "Alerts", false},       {"/bouncers", "Bouncers", true},
                         {"/machines", "Machines", false},   {"/hub", "Hub", true},
                         {"/allowlist", "Allowlist", false}, {"/engine", "Engine", false},
                         {"/metrics-ui", "Metrics", false},  {"/activity", "Activity", false}};
    // Stops the test when the lengths differ, because the loop uses one index for both lists and
    // would otherwise read past the end of `want`.
    ASSERT_EQ(nav.size(), std::size(want));
    for (size_t i = 0; i < nav.size(); ++i) {
        EXPECT_EQ(nav[i].Path, want[i].path);
        EXPECT_EQ(nav[i].Label, want[i].label);
        EXPECT_EQ(nav[i].Divider, want[i].divider) << want[i].label;
        const std::string& icon = nav[i].Icon;
        for (const char* attribute :
             {R"(width="18")", R"(height="18")", R"(viewBox="0 0 24 24")", R"(fill="none")", R"(stroke="currentColor")",
              R"(stroke-width="1.75")", R"(stroke-linecap="round")", R"(stroke-linejoin="round")"}) {
            EXPECT_TRUE(testing::Contains(icon, attribute)) << want[i].label;
        }
        // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
        // with" check.
        EXPECT_EQ(icon.rfind("<svg ", 0), 0u);
        EXPECT_EQ(icon.substr(icon.size() - 6), "</svg>");
    }
    // One shared list.
    EXPECT_EQ(&SidebarNav(), &nav);
}

TEST(FormPostPreamble, OriginThenLimitThenCsrf) {
    std::string cookie = sessions()->Begin("admin").value;
    std::string token = middleware::deriveCSRF(Secret, cookie);
    std::string overLimit = "_csrf=" + token + "&pad=";
    // Pads the body to exactly FormBodyLimit + 1 bytes, whatever the token's length. `atLimit`
    // below drops one "x", so the two bodies differ by a single byte and both hold the right
    // token.
    overLimit.append(FormBodyLimit + 1 - overLimit.size(), 'x');
    std::string atLimit = overLimit.substr(0, FormBodyLimit);
    std::string invalidForm =
        "/decisions?flash=error&msg=invalid+form+data&sig=" + flashSignature(token, "error", "invalid form data");
    // A stale token changes nothing and goes back, with what was typed in the kept fields (never
    // the others), escaped.
    auto refused = [&](std::string typed) {
        // `typed` is either empty or a query that begins with "?", which decides how the flash is
        // joined: "?flash=" in the first case, "&flash=" in the second.
        return "/decisions" + typed + (typed.empty() ? "?" : "&") + "flash=error&msg=" + queryEscape(CSRFRefusal) +
               "&sig=" + flashSignature(token, "error", CSRFRefusal);
    };
    struct Case {
        const char* name;
        std::string body;
        std::string origin;
        // Where this is true the status is 200, because neither the preamble nor the test's
        // handler writes an answer; where it is false the preamble has answered already and a
        // handler must stop.
        bool proceeds;
        int status;
        std::string location;
        std::string text;
    };
    // WrongTokenKeepsTyped posts "a+b%26c", which is "a b&c" once decoded and is escaped again for
    // the redirect. Its password is left out because that name is not among the kept fields passed
    // below.
    for (const Case& c : {
             Case{"Right", "_csrf=" + token + "&id=1", "", true, 200, "", ""},
             Case{"RightFromOwnOrigin", "_csrf=" + token + "&id=1", "http://palisor.example", true, 200, "", ""},
             Case{"AtTheLimit", atLimit, "", true, 200, "", ""},
             Case{"OverTheLimitWithTheRightToken", overLimit, "", false, 303, invalidForm, ""},
             Case{"Malformed", "_csrf=" + token + "&id=%zz", "", false, 303, invalidForm, ""},
             Case{"NoToken", "id=1", "", false, 303, refused(""), ""},
             Case{"WrongToken", "_csrf=x&id=1", "", false, 303, refused(""), ""},
             Case{"WrongTokenKeepsTyped", "_csrf=x&value=1.2.3.4&scenario=a+b%26c&password=secret", "", false, 303,
                  refused("?typed.value=1.2.3.4&typed.scenario=a+b%26c"), ""},
             Case{"LongValuesAreNotKept", "_csrf=x&value=" + std::string(MaxTypedValue + 1, 'v'), "", false, 303,
                  refused(""), ""},
             // Another origin is refused first, whatever the body holds.
             Case{"OtherOriginWithTheRightToken", "_csrf=" + token + "&id=1", "https://evil.example", false, 403, "",
                  "forbidden\n"},
             Case{"OtherOriginOverTheLimit", overLimit, "https://evil.example", false, 403, "", "forbidden\n"},
         }) {
        bool proceeded = false;
        http::Request r = requestFor("POST", "/decisions/delete", c.body);
        // The own-origin case needs a Host to be compared with; without one its Origin would be
        // refused.
        r.headers().set("Host", "palisor.example");
        if (!c.origin.empty()) r.headers().set("Origin", c.origin);
        auto w = guarded(cookie, std::move(r), [&proceeded](http::ResponseWriter& rw, http::Request& req) {
            proceeded = formPostPreamble(rw, req, FormBodyLimit, "/decisions", {"value", "scenario"});
        });
        EXPECT_EQ(proceeded, c.proceeds) << c.name;
        EXPECT_EQ(w.status(), c.status) << c.name;
        EXPECT_EQ(w.headers().get("Location"), c.location) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(w.body(), c.text) << c.name;
            EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8") << c.name;
        }
    }
}

// The words of a failed Local API call come from what the client's error is, whatever its text
// says: each case is a real failure of the client against the fake engine.
TEST(FailureMessage, WordsFollowTheKindOfFailure) {
    using fakes::FakeResponse;
    // `words` is the beginning of the expected message after "Alerts: ", not all of it, since a
    // decoding failure goes on with details of its own.
    struct Case {
        const char* name;
        std::vector<FakeResponse> alerts;
        std::optional<FakeResponse> login;  // the answer to a second sign-in, when one is asked for
        std::string words;
    };
    const std::string expired = R"({"code":401,"message":"token expired"})";
    // A JSON refusal gives its "message" with the quotes unescaped; other text gives its first
    // line, so "Bad Gateway" stays and the markup after it goes; an empty body leaves just the
    // status. After a 401 the outcome depends on the new sign-in: if that is refused too, the
    // sign-in message is given, otherwise the 401 of the alerts call itself.
    for (const Case& c : {
             Case{"Refusal",
                  {FakeResponse::json(500, R"({"message":"database \"main\" is locked"})")},
                  {},
                  "the Local API answered 500: database \"main\" is locked"},
             Case{"RefusalWithoutMessage",
                  {FakeResponse::json(502, "Bad Gateway\n<html>")},
                  {},
                  "the Local API answered 502: Bad Gateway"},
             Case{"EmptyRefusal", {FakeResponse::json(404, "")}, {}, "the Local API answered 404"},
             Case{"Forbidden",
                  {FakeResponse::json(403, R"({"message":"access forbidden"})")},
                  {},
                  std::string(ForbiddenMessage)},
             Case{"SignInRefused",
                  {FakeResponse::json(401, expired)},
                  FakeResponse::json(401, R"({"code":401,"message":"incorrect Username or Password"})"),
                  std::string(SignInRefusedMessage)},
             Case{"StillRefusedAfterSignIn",
                  {FakeResponse::json(401, expired)},
                  {},
                  "the Local API answered 401: token expired"},
             Case{"NoAnswerInTime", {FakeResponse::hang()}, {}, "the Local API did not answer in time"},
             Case{"Undecodable", {FakeResponse::json(200, "{not json")}, {}, "lapi decode response: "},
         }) {
        // A new fake and client for each case, so no scripted answer or sign-in carries over to
        // the next.
        fakes::FakeLAPI lapi;
        lapi.acceptLogin("tok");
        auto client = crowdsec::NewLAPIClient(lapi.url(), "palisor", "pw");
        ASSERT_TRUE(client->Login(Context::withTimeout(Context::background(), std::chrono::seconds(5)))) << c.name;
        // Set after the first sign-in, which has to succeed; the scripted refusal is then met by
        // the sign-in that follows the 401.
        if (c.login) lapi.on("POST", "/v1/watchers/login", *c.login);
        lapi.on("GET", "/v1/alerts", c.alerts);
        // The short limit is what ends the NoAnswerInTime case, whose answer never comes; the
        // other answers are ready at once.
        auto alerts = client->ListAlerts(Context::withTimeout(Context::background(), std::chrono::milliseconds(300)),
                                         crowdsec::AlertFilter{});
        // The error is read next and exists only when the call failed, so the test must not go on
        // otherwise.
        ASSERT_FALSE(alerts) << c.name;
        std::string message = failureMessage("Alerts", alerts.error());
        EXPECT_EQ(message.rfind("Alerts: " + c.words, 0), 0U) << c.name << ": " << message;
        // The request behind the failure is left to the log.
        EXPECT_EQ(message.find("/v1/"), std::string::npos) << c.name << ": " << message;
    }
}

// Here no answer comes at all, so there is no status to report: the error's code is Unavailable
// and the message names the Local API followed by a reason.
TEST(FailureMessage, AStoppedEngineSaysWhatBecameOfTheRequest) {
    auto client = crowdsec::NewLAPIClient(fakes::refusedURL(), "palisor", "pw");
    auto alerts = client->ListAlerts(Context::withTimeout(Context::background(), std::chrono::seconds(5)), {});
    ASSERT_FALSE(alerts);
    EXPECT_EQ(alerts.error().code(), ErrorCode::Unavailable);
    std::string message = failureMessage("Alerts", alerts.error());
    EXPECT_EQ(message.rfind("Alerts: the Local API: ", 0), 0U) << message;
    // The reason's wording is left open; it just has to be there after the prefix.
    EXPECT_GT(message.size(), std::string_view("Alerts: the Local API: ").size());
    EXPECT_EQ(message.find("/v1/"), std::string::npos) << message;
}

}  // namespace
}  // namespace palisor::handlers
