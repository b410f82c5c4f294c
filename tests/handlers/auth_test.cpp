// Sign-in and sign-out through the whole chain: the cookie test of GET /login, the credential
// check (trimmed user name, untrimmed password, exact case, the posted body only), the body limit,
// the cookie's attributes, HEAD, the throttle of failed sign-ins and their log lines, the decoy
// check of wrong user names, and sign-out (a post with the token that ends the session).
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <utility>

#include "handlers/auth.h"
#include "handlers/login_throttle.h"
#include "handlers/renderer.h"
#include "harness.h"

namespace palisor::handlers {
namespace {

using testing::Contains;
using testing::Lacks;
using testing::PageHarness;

// A request with a Cookie header of our own choosing ("" for none).
http::ResponseRecorder sendWithCookie(PageHarness& h, std::string method, std::string target, std::string cookieHeader,
                                      std::string body = {}) {
    auto r = http::Request::make(std::move(method), target, std::move(body));
    EXPECT_TRUE(r.ok());
    // An empty cookieHeader leaves the header out altogether, which is a different request from
    // "cs_session=", a cookie that is present with an empty value.
    if (!cookieHeader.empty()) r->headers().set("Cookie", cookieHeader);
    if (!r->body().empty()) r->headers().set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder w;
    // The request goes through the whole chain exactly as built here, without the cookie or token
    // that the harness's own helpers can add.
    h.root(w, *r);
    return w;
}

// Posts a sign-in form as a new visitor would: no cookie, no token and no Origin header. With an
// empty peer the request keeps the remote address it was made with; the log and throttle tests
// pass "address:port" to choose the client.
http::ResponseRecorder postLogin(PageHarness& h, std::string body, std::string target = "/login",
                                 std::string peer = "") {
    auto r = http::Request::make("POST", target, std::move(body));
    EXPECT_TRUE(r.ok());
    r->headers().set("Content-Type", "application/x-www-form-urlencoded");
    if (!peer.empty()) r->setRemoteAddress(std::move(peer));
    http::ResponseRecorder w;
    h.root(w, *r);
    return w;
}

// The signed-in user of a Set-Cookie header of a new session, or "" when it does not validate.
std::string userOfSetCookie(const PageHarness& h, const std::string& setCookie) {
    std::smatch m;
    // The capture stops at the first semicolon, so only the value is taken and the attributes are
    // left out. It may be empty, so a header that clears the cookie also matches and is left to
    // the validation below.
    static const std::regex valueRE("^cs_session=([^;]*);");
    if (!std::regex_search(setCookie, m, valueRE)) return "";
    // Validated with the secret of this harness's configuration, so a cookie from a harness with
    // another secret would give "". Only the secret and the value go in: the result does not tell
    // whether the session store still holds the session.
    auto user = middleware::validateSessionValue(h.config.UISessionSecret, m[1].str());
    return user ? *user : "";
}

// The sign-in page looks only at whether the cookie is there, not whether it is valid: a real, a
// forged and an empty value all redirect. It sets no cookie either, because clearing a bad one is
// left to the guard of the other pages.
TEST(LoginGet, AnySessionCookieGoesToTheDashboard) {
    PageHarness h;
    for (std::string cookie :
         {"cs_session=" + h.cookie, std::string("cs_session=forged"), std::string("cs_session=")}) {
        auto w = sendWithCookie(h, "GET", "/login", cookie);
        EXPECT_EQ(w.status(), 303) << cookie;
        EXPECT_EQ(w.headers().get("Location"), "/") << cookie;
        EXPECT_TRUE(w.headers().values("Set-Cookie").empty()) << cookie;
    }
}

// Follows a browser holding a bad cookie: /login sends it to /, the guard there sends it back to
// /login and clears the cookie, and then the form shows. Without the clearing the two redirects
// would go round for ever.
TEST(LoginGet, ForgedCookieIsClearedByTheGuardThenTheFormShows) {
    PageHarness h;
    auto first = sendWithCookie(h, "GET", "/login", "cs_session=forged.value");
    ASSERT_EQ(first.status(), 303);
    ASSERT_EQ(first.headers().get("Location"), "/");

    auto guard = sendWithCookie(h, "GET", "/", "cs_session=forged.value");
    EXPECT_EQ(guard.status(), 303);
    EXPECT_EQ(guard.headers().get("Location"), "/login");
    auto cleared = guard.headers().values("Set-Cookie");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_TRUE(Contains(cleared[0], "cs_session=;"));
    // Max-Age=0 makes the browser drop the cookie at once, which is why the next request is sent
    // without one.
    EXPECT_TRUE(Contains(cleared[0], "Max-Age=0"));

    auto form = sendWithCookie(h, "GET", "/login", "");
    EXPECT_EQ(form.status(), 200);
    EXPECT_EQ(form.headers().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(Contains(form.body(), R"(<form method="POST" action="/login" autocomplete="off" novalidate>)"));
    EXPECT_TRUE(Lacks(form.body(), "Invalid"));
}

TEST(LoginPage, BareLayoutWithTheFormFields) {
    PageHarness h;
    auto w = sendWithCookie(h, "GET", "/login", "");
    ASSERT_EQ(w.status(), 200);
    const std::string& page = w.body();
    EXPECT_TRUE(Contains(page, "<title>Login — Palisor</title>"));
    EXPECT_TRUE(Contains(page, R"(<body style="background:#080b10;min-height:100vh">)"));
    EXPECT_TRUE(Contains(page, "Sign in to continue"));
    // On a first visit the name is empty and has the focus. After a failed sign-in the name is
    // kept and the focus moves to the password, as LandsOnTheLocalPageFirstAskedFor checks.
    EXPECT_TRUE(Contains(page, R"(id="username" name="username" class="login-input" value="" required autofocus )"
                               R"(maxlength="128" autocomplete="username" spellcheck="false")"));
    EXPECT_TRUE(Contains(
        page,
        R"(id="password" name="password" class="login-input" required maxlength="128" autocomplete="current-password")"));
    // The hidden field is written only when there is a page to go on to; a plain /login has none.
    EXPECT_TRUE(Lacks(page, R"(name="next")"));
    EXPECT_TRUE(Contains(page, ">Sign in</button>"));
    // The bare layout has no frame, no CDN script, no fonts and no sign-out form.
    for (const char* absent :
         {"sidebar", "health-badge", "flash-msg", "/logout", "cdn.tailwindcss.com", "fonts.googleapis.com", "_csrf"}) {
        EXPECT_TRUE(Lacks(page, absent));
    }
    EXPECT_TRUE(Contains(page, R"(<script src="/static/js/layout.js"></script>)"));
}

struct LoginCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of
    // characters GoogleTest accepts there: letters, digits and underscores.
    const char* name;
    std::string body;
    std::string error;  // "" for success
};

class LoginPost : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginPost, Answers) {
    // A new harness for each case, so the exact log counts below cover this one post and no
    // failure is carried over from another case.
    PageHarness h;
    const LoginCase& c = GetParam();
    auto w = postLogin(h, c.body);
    if (c.error.empty()) {
        EXPECT_EQ(w.status(), 303);
        EXPECT_EQ(w.headers().get("Location"), "/");
        auto cookies = w.headers().values("Set-Cookie");
        ASSERT_EQ(cookies.size(), 1u);
        EXPECT_EQ(userOfSetCookie(h, cookies[0]), "admin");
    } else {
        // A refused sign-in shows the form again with status 200 instead of redirecting, and must
        // not hand out a cookie.
        EXPECT_EQ(w.status(), 200);
        EXPECT_TRUE(w.headers().values("Set-Cookie").empty());
        EXPECT_TRUE(Contains(w.body(), "border-left:3px solid #ff3b3b;"));
        // Including the closing tag pins the end of the message, so nothing may be added after it,
        // such as a hint about which field was wrong.
        EXPECT_TRUE(Contains(w.body(), c.error + "</div>"));
    }
    // The access-log line, after a failed check the warning before it, after a sign-in its
    // audit line.
    auto lines = h.logs();
    // Only a form that could be read gets as far as the credential check. "Invalid request." is
    // answered before it and so leaves one line, the access log's; the other two outcomes leave
    // two.
    bool checkFailed = c.error == "Invalid credentials.";
    ASSERT_EQ(lines.size(), checkFailed || c.error.empty() ? 2u : 1u);
    if (checkFailed) {
        // rfind with position 0 can match only at the very start, so a result of 0 means "starts
        // with".
        EXPECT_EQ(lines[0].rfind("[WARN] sign-in failed for user ", 0), 0u) << lines[0];
    }
    if (c.error.empty()) {
        EXPECT_EQ(lines[0].rfind(R"(audit: {"time":")", 0), 0u) << lines[0];
        EXPECT_TRUE(Contains(lines[0], R"("user":"admin","client":)")) << lines[0];
    }
    // The access-log line comes last because it holds the status, known only once the handler has
    // answered.
    EXPECT_EQ(lines.back().rfind("POST /login " + std::to_string(http::code(w.status())) + " ", 0), 0u) << lines.back();
}

// Fills a form up to exactly total bytes with a field nobody reads. The 38 bytes of the right
// credentials plus the 5 of "&pad=" make 43, so a total of 2048 adds 2005 x's. The total must not
// be smaller than the body with "&pad=", or the unsigned subtraction wraps round and append
// throws.
std::string padded(std::string body, size_t total) {
    body += "&pad=";
    body.append(total - body.size(), 'x');
    return body;
}

// In a form "+" is a space and %09 a tab, so PaddedUserName posts the name with blanks on both
// sides and still signs in, while one blank around the password fails. The last two cases hold the
// right credentials and differ by one byte: 2048 is accepted, 2049 is refused as a request, not as
// a wrong password.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginPost,
    ::testing::Values(
        LoginCase{"Right", "username=admin&password=right+password", ""},
        LoginCase{"PaddedUserName", "username=+%09admin++&password=right+password", ""},
        LoginCase{"OtherCase", "username=Admin&password=right+password", "Invalid credentials."},
        LoginCase{"TrailingSpaceInPassword", "username=admin&password=right+password+", "Invalid credentials."},
        LoginCase{"LeadingSpaceInPassword", "username=admin&password=+right+password", "Invalid credentials."},
        LoginCase{"WrongPassword", "username=admin&password=wrong", "Invalid credentials."},
        LoginCase{"EmptyFields", "username=&password=", "Invalid credentials."},
        LoginCase{"NoFields", "other=1", "Invalid credentials."},
        LoginCase{"MalformedEscape", "username=admin&password=%zz", "Invalid request."},
        LoginCase{"BodyOfExactlyTheLimit", padded("username=admin&password=right+password", 2048), ""},
        LoginCase{"BodyOneOverTheLimit", padded("username=admin&password=right+password", 2049), "Invalid request."}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(LoginPost, CookieAttributes) {
    PageHarness h;
    auto w = postLogin(h, "username=admin&password=right+password");
    ASSERT_EQ(w.status(), 303);
    auto cookies = w.headers().values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    // regex_match has to cover the whole header, so an attribute that is added, dropped or moved
    // fails the test. 28800 seconds are 8 hours.
    EXPECT_TRUE(
        std::regex_match(cookies[0], std::regex("cs_session=[^;]+; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict")))
        << cookies[0];
}

TEST(LoginPost, PaddedUserNameGivesACookieOfTheTrimmedName) {
    PageHarness h;
    auto w = postLogin(h, "username=%20%20admin%20&password=right+password");
    ASSERT_EQ(w.status(), 303);
    auto cookies = w.headers().values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(userOfSetCookie(h, cookies[0]), "admin");
    // And the new cookie opens the dashboard.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cookies[0], m, std::regex("^cs_session=([^;]*);")));
    // Empty lists stand ready for what the dashboard asks of cscli and of the alerts API, so its
    // status depends on the session and not on missing data.
    h.cscli.answerDefault({.Stdout = "[]"});
    h.lapi.on("GET", "/v1/alerts", fakes::FakeResponse::json(200, "[]"));
    auto dashboard = sendWithCookie(h, "GET", "/", "cs_session=" + m[1].str());
    EXPECT_EQ(dashboard.status(), 200);
}

// The body holds only the user name; the first target adds the password in the query, the second
// both fields. A handler that merged query and body would sign both in, and passwords in a URL end
// up in histories and logs.
TEST(LoginPost, CredentialsInTheQueryCountForNothing) {
    PageHarness h;
    for (std::string target : {"/login?password=right+password", "/login?username=admin&password=right+password"}) {
        auto w = postLogin(h, "username=admin", target);
        EXPECT_EQ(w.status(), 200) << target;
        EXPECT_TRUE(w.headers().values("Set-Cookie").empty()) << target;
        EXPECT_TRUE(Contains(w.body(), "Invalid credentials.")) << target;
    }
}

TEST(LoginPost, PostsFromAnotherOriginAreRefused) {
    PageHarness h;
    auto r = http::Request::make("POST", "/login", "username=admin&password=right+password");
    ASSERT_TRUE(r.ok());
    r->headers().set("Content-Type", "application/x-www-form-urlencoded");
    r->headers().set("Host", "127.0.0.1:8080");
    r->headers().set("Origin", "https://evil.example");
    http::ResponseRecorder w;
    h.root(w, *r);
    EXPECT_EQ(w.status(), 403);
    EXPECT_TRUE(w.headers().values("Set-Cookie").empty());
}

// A page of another site whose name resolves to this server (DNS rebinding) sends its own name in
// Host and a matching Origin: refused before the sign-in, so it neither guesses nor uses up the
// throttle of the operator's address.
TEST(LoginPost, SignInsForAnotherHostAreRefusedBeforeTheThrottle) {
    PageHarness h;
    auto signIn = [&](std::string host, std::string password) {
        auto r = http::Request::make("POST", "/login", "username=admin&password=" + password);
        EXPECT_TRUE(r.ok());
        r->headers().set("Content-Type", "application/x-www-form-urlencoded");
        r->headers().set("Host", host);
        r->headers().set("Origin", "http://" + host);
        r->setRemoteAddress("127.0.0.1:40000");
        http::ResponseRecorder w;
        h.root(w, *r);
        return w;
    };
    for (int i = 0; i < 3 * FreeFailures; ++i) {
        auto w = signIn("rebind.example:8080", i == 0 ? "right+password" : "guess");
        EXPECT_EQ(w.status(), 421) << i;
        EXPECT_TRUE(w.headers().values("Set-Cookie").empty());
    }
    for (const char* host : {"", "a b", "::1", "a@b"}) EXPECT_EQ(signIn(host, "guess").status(), 400) << host;
    for (const std::string& line : h.logs()) EXPECT_TRUE(Lacks(line, "sign-in failed")) << line;
    auto own = signIn("127.0.0.1:8080", "right+password");
    EXPECT_EQ(own.status(), 303);
    EXPECT_EQ(own.headers().values("Set-Cookie").size(), 1u);
}

TEST(LoginPost, FailuresAreLoggedWithTheAddressAndTheEscapedNameNeverThePassword) {
    PageHarness h;
    // The name decodes to "ad", a line break, "min" and a terminal colour sequence. Written raw it
    // could start a forged log line or colour the terminal of whoever reads the log.
    postLogin(h, "username=ad%0Amin%1B%5B31m&password=s3cr3t-guess", "/login", "203.0.113.7:40000");
    postLogin(h, "username=admin&password=another-guess", "/login", "[2001:db8::5]:40000");
    auto lines = h.logs();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"([WARN] sign-in failed for user "ad\nmin\x1b[31m" from 203.0.113.7)"
                        "\n");
    EXPECT_EQ(lines[2], R"([WARN] sign-in failed for user "admin" from 2001:db8::5)"
                        "\n");
    for (const std::string& line : lines) {
        // Both posted passwords contain "guess", so this one word covers them in the warnings and
        // in the access log.
        EXPECT_TRUE(Lacks(line, "guess"));
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line each
    }
}

// Five failures from one address are free; each further one shuts the address out for a time
// that doubles, every attempt meanwhile answered 429 without a password check, the right password
// included. Another address is not held back at all.
TEST(LoginThrottling, AnAddressIsHeldBackAfterItsFreeFailuresWhileOthersSignIn) {
    PageHarness h;
    const std::string attacker = "198.51.100.9:1234";
    for (int i = 0; i < FreeFailures; ++i) {
        EXPECT_EQ(postLogin(h, "username=admin&password=guess", "/login", attacker).status(), 200) << i;
    }
    auto sixth = postLogin(h, "username=admin&password=guess", "/login", attacker);
    EXPECT_EQ(sixth.status(), 200);
    // The warning is the last line: the access lines of requests without a session after the
    // first of the address are counted, not written (LogSummary).
    EXPECT_TRUE(Contains(h.logs().back(), "its sign-ins are refused for 1s"));

    h.clearLog();
    for (std::string body : {"username=admin&password=guess", "username=admin&password=right+password"}) {
        auto held = postLogin(h, body, "/login", attacker);
        EXPECT_EQ(held.status(), 429) << body;
        EXPECT_EQ(held.headers().get("Retry-After"), "1") << body;
        EXPECT_TRUE(Contains(held.body(), "Too many failed sign-ins. Try again in 1 s.")) << body;
        EXPECT_TRUE(held.headers().values("Set-Cookie").empty()) << body;
    }
    // No password was checked: no failure was logged.
    for (const std::string& line : h.logs()) EXPECT_TRUE(Lacks(line, "sign-in failed")) << line;

    auto operatorSignIn = postLogin(h, "username=admin&password=right+password", "/login", "192.0.2.1:5000");
    EXPECT_EQ(operatorSignIn.status(), 303);
    EXPECT_EQ(operatorSignIn.headers().values("Set-Cookie").size(), 1u);
}

// A wrong user name must run a password check too, or the quicker answer would tell which names
// exist. The handler is built directly with two counting checks, so the test can tell which of
// them ran.
TEST(LoginHandler, AWrongUserNameCostsTheSameCheckAgainstTheDecoy) {
    auto renderer = NewRenderer(web::FS());
    ASSERT_TRUE(renderer.ok());
    auto sessions = std::make_shared<middleware::SessionStore>("0123456789abcdef0123456789abcdef", "admin");
    std::atomic<int> checks{0};
    std::atomic<int> decoys{0};
    auto auth = NewAuthHandler(
        *renderer, sessions, "admin",
        [&checks](std::string_view pw) {
            ++checks;
            return pw == "pw";
        },
        [&decoys](std::string_view) {
            ++decoys;
            return true;  // ignored: a decoy never signs anyone in
        });
    // Calls Login itself, without the router and the rest of the chain, so the counters show this
    // handler's work alone.
    auto post = [&auth](const char* body) {
        auto r = http::Request::make("POST", "/login", body);
        EXPECT_TRUE(r.ok());
        r->headers().set("Content-Type", "application/x-www-form-urlencoded");
        http::ResponseRecorder w;
        auth.Login(w, *r);
        return w;
    };
    for (const char* body : {"username=root&password=pw", "username=ADMIN&password=pw", "username=&password=pw"}) {
        auto w = post(body);
        EXPECT_EQ(w.status(), 200) << body;
        EXPECT_TRUE(Contains(w.body(), "Invalid credentials.")) << body;
    }
    // The three names, "ADMIN" among them because case counts, each went to the decoy. Its result
    // is true every time, and still nobody was signed in.
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(decoys, 3);
    auto w = post("username=admin&password=pw");
    EXPECT_EQ(w.status(), 303);
    // The right name runs the real check once and leaves the decoy at 3, so either way one check
    // is paid for.
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(decoys, 3);
}

TEST(LoginPost, HostileUserNameIsNotEchoed) {
    PageHarness h;
    auto w = postLogin(h, "username=%3Cscript%3Ealert(1)%3C%2Fscript%3E&password=x");
    EXPECT_EQ(w.status(), 200);
    // The form gives the posted name back after a failure, so this looks for the raw markup only;
    // an escaped copy in the value attribute would pass.
    EXPECT_TRUE(Lacks(w.body(), "<script>alert"));
}

TEST(LoginMethods, HeadIsAnsweredAsGetAndPutRefusedByTheRouter) {
    PageHarness h;
    // A monitor's HEAD gets the sign-in page's answer (the server drops its body).
    auto head = sendWithCookie(h, "HEAD", "/login", "");
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.headers().get("Content-Type"), "text/html; charset=utf-8");

    auto put = sendWithCookie(h, "PUT", "/login", "");
    EXPECT_EQ(put.status(), 405);
    EXPECT_FALSE(put.headers().get("Allow").empty());
    EXPECT_TRUE(Contains(put.body(), "<title>Method not allowed — Palisor</title>"));
    EXPECT_TRUE(Lacks(put.body(), "sidebar"));
}

// After signing in the operator lands on the page the guard sent to the sign-in page, when it is
// a page of this server; a failed sign-in keeps the user name and where to go.
TEST(LoginNext, LandsOnTheLocalPageFirstAskedFor) {
    PageHarness h;
    // The guard puts path and query, percent-encoded, into one "next" value. Unencoded, an "&" in
    // the page's own query would end the value early.
    auto guarded = h.send("GET", "/alerts?page=2", "", false);
    ASSERT_EQ(guarded.status(), 303);
    std::string location = guarded.headers().get("Location");
    EXPECT_EQ(location, "/login?next=%2Falerts%3Fpage%3D2");

    auto form = h.send("GET", location, "", false);
    EXPECT_TRUE(Contains(form.body(), R"(<input type="hidden" name="next" value="/alerts?page=2">)"));

    auto wrong = postLogin(h, "username=admin&password=wrong&next=%2Falerts%3Fpage%3D2");
    EXPECT_EQ(wrong.status(), 200);
    EXPECT_TRUE(Contains(wrong.body(), R"(<input type="hidden" name="next" value="/alerts?page=2">)"));
    EXPECT_TRUE(Contains(wrong.body(), R"(class="login-input" value="admin" required maxlength)"));
    // With the name kept, the cursor goes to the password.
    EXPECT_TRUE(Contains(wrong.body(), R"(required autofocus maxlength="128" autocomplete="current-password")"));
    // The posted password was the word "wrong", so this checks that it is not put back into the
    // page.
    EXPECT_TRUE(Lacks(wrong.body(), "wrong"));

    // Pairs of the form's encoded "next" and the expected Location. It is decoded just once:
    // a%252Fb becomes a%2Fb, and the slash inside the item's name stays encoded. Browsers read
    // both "//host" and "/\host" as another server, so a leading slash is not enough to be local.
    // /login would only lead back to the sign-in page, so it becomes "/", as an empty value does.
    const std::pair<std::string, std::string> cases[] = {
        {"%2Falerts%3Fpage%3D2", "/alerts?page=2"},
        {"%2Fhub%2Fitem%3Fkind%3Dparsers%26name%3Da%252Fb", "/hub/item?kind=parsers&name=a%2Fb"},
        {"%2F%2Fevil.example", "/"},
        {"%2F%5Cevil.example", "/"},
        {"https%3A%2F%2Fevil.example%2F", "/"},
        {"javascript%3Aalert(1)", "/"},
        {"%2Flogin", "/"},
        {"", "/"},
    };
    for (const auto& [next, landing] : cases) {
        auto signedIn = postLogin(h, "username=admin&password=right+password&next=" + next);
        EXPECT_EQ(signedIn.status(), 303) << next;
        EXPECT_EQ(signedIn.headers().get("Location"), landing) << next;
    }
    // A foreign "next" is not put into the form either.
    auto foreign = h.send("GET", "/login?next=%2F%2Fevil.example", "", false);
    EXPECT_TRUE(Lacks(foreign.body(), "evil.example"));
    // Signed in already: the sign-in page sends on to the page asked for.
    auto already = sendWithCookie(h, "GET", "/login?next=%2Fhub", "cs_session=" + h.cookie);
    EXPECT_EQ(already.headers().get("Location"), "/hub");
}

TEST(Logout, NeedsTheTokenFromTheBody) {
    PageHarness h;
    // No token at all, the right token in the query only, and a wrong one in the body. The second
    // shows that the query is not read for it, so a link that holds the token cannot sign anyone
    // out.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"/logout", "other=1"}, {"/logout?_csrf=" + h.csrf, "other=1"}, {"/logout", "_csrf=wrong"}};
    for (const auto& [target, body] : refused) {
        // Nothing changes: back to the dashboard with the refusal.
        auto w = h.send("POST", target, body);
        EXPECT_EQ(w.status(), 303) << target << " " << body;
        EXPECT_EQ(PageHarness::flashOf(w), "error: " + std::string(handlers::CSRFRefusal));
        EXPECT_TRUE(w.headers().values("Set-Cookie").empty());
    }
    // The session is still there.
    h.cscli.answerDefault({.Stdout = "[]"});
    // A page behind the guard still answers 200 with the same cookie, so none of the refused posts
    // ended the session.
    EXPECT_EQ(h.get("/bouncers").status(), 200);
}

// Clearing the cookie reaches only the browser that signed out. The harness goes on sending the
// old one, so the second post shows that the session has ended on the server as well.
TEST(Logout, EndsTheSessionSoItsCookieNoLongerPasses) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    auto w = h.post("/logout", {});
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headers().get("Location"), "/login");
    auto cookies = w.headers().values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].rfind("cs_session=; Path=/; Max-Age=0", 0), 0u) << cookies[0];
    // A copy of the old cookie, with its token, changes nothing any more.
    auto again =
        h.post("/decisions/add", {{"value", "192.0.2.1"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "1h"}});
    EXPECT_EQ(again.status(), 303);
    EXPECT_EQ(again.headers().get("Location"), "/login");
    // No cscli command ran, so the guard turned the post away before the decision handler acted on
    // it.
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(Logout, WithoutCookieTheGuardRedirectsAndClearsNothing) {
    PageHarness h;
    // The token is right but the cookie is missing, so the answer is the guard's redirect to
    // /login and not the token check's refusal with its message. Unlike with a forged cookie,
    // there is nothing to clear.
    auto w = h.send("POST", "/logout", "_csrf=" + h.csrf, /*withCookie=*/false);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headers().get("Location"), "/login");
    EXPECT_TRUE(w.headers().values("Set-Cookie").empty());
    // Rejected by the guard, and logged as every answer is.
    ASSERT_EQ(h.logs().size(), 1u);
    EXPECT_EQ(h.logs()[0].rfind("POST /logout 303 ", 0), 0u) << h.logs()[0];
}

}  // namespace
}  // namespace palisor::handlers
