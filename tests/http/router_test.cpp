// The router's own answers (301, 404, 405) and its matching, as one table.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "http/recorder.h"
#include "http/router.h"

namespace palisor::http {
namespace {

// Routes are registered with handlers that write their own name, so the reply shows which one ran,
// or that the router answered by itself. Each test builds requests with Request::make, passes them
// through serve() into a fresh ResponseRecorder and compares what was recorded. The table runs
// against the small site in tableRouter(), while the later precedence and blocking tests register
// routes of their own. The last test also asks answersWithoutBlocking() before serve() and checks
// the prediction against the handler that was then called.
Handler named(std::string name) {
    return [name](ResponseWriter& w, Request& r) { w.write(name + " " + r.path()); };
}

// The mix is deliberate input for the table: one prefix route, exact routes, and a path with two
// methods. No HEAD route is registered, so the HEAD answers and the HEAD entries in Allow come
// from the GET routes. Changing a route here changes the expected rows below.
Router tableRouter() {
    Router router;
    router.handlePrefix("GET", "/static/", named("static"));
    router.handle("GET", "/login", named("login-page"));
    router.handle("POST", "/login", named("login-post"));
    router.handle("POST", "/logout", named("logout"));
    router.handle("GET", "/", named("dashboard"));
    router.handle("GET", "/decisions", named("decisions"));
    router.handle("POST", "/decisions/add", named("decisions-add"));
    return router;
}

struct Case {
    std::string method;
    std::string target;
    int status;
    // A missing header reads as "", so the comparison cannot tell an absent Location or Allow from
    // an empty one.
    std::string location;  // expected Location, "" for none
    std::string allow;     // expected Allow, "" for none
    std::string body;      // expected body
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter. The suite has no name generator, so this text is what identifies a failing row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.method << " " << c.target; }

class RouterTable : public ::testing::TestWithParam<Case> {};

TEST_P(RouterTable, Answers) {
    const Case& c = GetParam();
    auto request = Request::make(c.method, c.target);
    ASSERT_TRUE(request.ok());
    ResponseRecorder w;
    // A new router is built for every row, so no row depends on another.
    tableRouter().serve(w, *request);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().get("Location"), c.location);
    EXPECT_EQ(w.headers().get("Allow"), c.allow);
    EXPECT_EQ(w.body(), c.body);
}

const std::string NotFoundBody = "404 page not found\n";
const std::string MethodBody = "Method Not Allowed\n";

// HEAD expects the full body because the recorder keeps what the handler wrote. Allow is gathered
// from the routes covering the path: /login has GET and POST, which gives "GET, HEAD, POST". The
// redirect from /static to /static/ applies to GET only, as the prefix has no POST route, so POST
// /static is a 405. Dot segments are resolved after decoding: %2e%2e acts like "..", and
// /static/%2e%2e/decisions leads to /decisions. The clean path is escaped again for Location, so
// the decoded space in "/x//a%20b" returns as %20.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterTable,
    ::testing::Values(
        Case{"GET", "/", 200, "", "", "dashboard /"}, Case{"HEAD", "/", 200, "", "", "dashboard /"},
        Case{"GET", "/login", 200, "", "", "login-page /login"},
        Case{"POST", "/login", 200, "", "", "login-post /login"},
        Case{"GET", "/static/css/app.css", 200, "", "", "static /static/css/app.css"},
        Case{"GET", "/static/", 200, "", "", "static /static/"},
        // The root pattern covers "/" only.
        Case{"GET", "/nothing", 404, "", "", NotFoundBody}, Case{"GET", "/decisions/", 404, "", "", NotFoundBody},
        Case{"GET", "/login/", 404, "", "", NotFoundBody}, Case{"GET", "/loginx", 404, "", "", NotFoundBody},
        // Wrong method on a covered path.
        Case{"PUT", "/login", 405, "", "GET, HEAD, POST", MethodBody},
        Case{"GET", "/logout", 405, "", "POST", MethodBody}, Case{"DELETE", "/", 405, "", "GET, HEAD", MethodBody},
        Case{"POST", "/static/css/app.css", 405, "", "GET, HEAD", MethodBody},
        Case{"POST", "/static", 405, "", "GET, HEAD", MethodBody},
        // Unclean paths are redirected, the query kept, never served under the clean path.
        Case{"GET", "/static", 301, "/static/", "", "<a href=\"/static/\">Moved Permanently</a>.\n\n"},
        Case{"GET", "/static?v=1", 301, "/static/?v=1", "", "<a href=\"/static/?v=1\">Moved Permanently</a>.\n\n"},
        Case{"GET", "/static/../decisions", 301, "/decisions", "", "<a href=\"/decisions\">Moved Permanently</a>.\n\n"},
        Case{"GET", "/static/%2e%2e/decisions", 301, "/decisions", "",
             "<a href=\"/decisions\">Moved Permanently</a>.\n\n"},
        Case{"GET", "//decisions?a=b", 301, "/decisions?a=b", "",
             "<a href=\"/decisions?a=b\">Moved Permanently</a>.\n\n"},
        Case{"GET", "/./login", 301, "/login", "", "<a href=\"/login\">Moved Permanently</a>.\n\n"},
        Case{"GET", "/static/css//app.css", 301, "/static/css/app.css", "",
             "<a href=\"/static/css/app.css\">Moved Permanently</a>.\n\n"},
        Case{"GET", "/static/a/../", 301, "/static/", "", "<a href=\"/static/\">Moved Permanently</a>.\n\n"},
        // A POST redirect has no body.
        Case{"POST", "/decisions/./add", 301, "/decisions/add", "", ""},
        // An unclean path that no route covers still gets the redirect first.
        Case{"GET", "/a/../b", 301, "/b", "", "<a href=\"/b\">Moved Permanently</a>.\n\n"},
        // Characters that need escaping in the Location.
        Case{"GET", "/x//a%20b", 301, "/x/a%20b", "", "<a href=\"/x/a%20b\">Moved Permanently</a>.\n\n"}));

TEST(Router, ErrorRepliesArePlainText) {
    // One target for each kind of error: /nothing has no route and gives 404, while /logout is
    // registered for POST only and gives 405.
    for (std::string target : {"/nothing", "/logout"}) {
        auto request = Request::make("GET", target);
        ASSERT_TRUE(request.ok());
        ResponseRecorder w;
        tableRouter().serve(w, *request);
        EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8") << target;
        EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff") << target;
    }
}

TEST(Router, ExactRouteBeatsPrefixAndLongestPrefixWins) {
    Router router;
    // The routes are added from least to most specific, so a router that took the first match
    // would answer all three targets with "a". For /a/b/x both prefixes match and the longer /a/b/
    // wins; for /a/b/c the exact route beats both.
    router.handlePrefix("GET", "/a/", named("a"));
    router.handlePrefix("GET", "/a/b/", named("ab"));
    router.handle("GET", "/a/b/c", named("abc"));
    for (auto [target, expected] : std::vector<std::pair<std::string, std::string>>{
             {"/a/x", "a /a/x"}, {"/a/b/x", "ab /a/b/x"}, {"/a/b/c", "abc /a/b/c"}}) {
        auto request = Request::make("GET", target);
        ASSERT_TRUE(request.ok());
        ResponseRecorder w;
        router.serve(w, *request);
        EXPECT_EQ(w.body(), expected);
    }
}

// answersWithoutBlocking follows serve(): true exactly when serve() answers itself or calls a
// route marked Blocking::Never.
TEST(Router, AnswersWithoutBlockingFollowsServe) {
    // Holds the name of the handler that ran; it stays empty when the router gives the reply
    // itself.
    std::string called;
    auto record = [&called](std::string name) {
        return [&called, name](ResponseWriter& w, Request&) {
            called = name;
            w.write(name);
        };
    };
    Router router;
    router.handlePrefix("GET", "/static/", record("static"), Blocking::Never);
    // This exact route lies under the never-blocking prefix but is not marked itself. The
    // prediction must therefore pick the same route as serve(), not merely find some matching
    // prefix that is marked.
    router.handle("GET", "/static/special", record("special"));
    router.handle("GET", "/page", record("page"));
    router.handle("POST", "/page", record("post"));
    router.handle("GET", "/fast", record("fast"), Blocking::Never);
    router.handlePrefix("GET", "/tree/", record("tree"));
    // The targets cover marked and unmarked routes as well as the router's own replies. PUT /page
    // and POST /fast are 405, /nothing and /fast/ are 404, and //page, /static/../page, /static
    // and /tree are redirects. These replies count as non-blocking even where the path belongs to
    // a blocking route: GET /tree is only redirected, while GET /tree/x runs the unmarked handler.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{{"GET", "/static/a.css"},
                                                                                  {"HEAD", "/static/a.css"},
                                                                                  {"GET", "/static/special"},
                                                                                  {"GET", "/page"},
                                                                                  {"POST", "/page"},
                                                                                  {"PUT", "/page"},
                                                                                  {"GET", "/fast"},
                                                                                  {"POST", "/fast"},
                                                                                  {"GET", "/tree"},
                                                                                  {"GET", "/tree/x"},
                                                                                  {"GET", "/nothing"},
                                                                                  {"GET", "//page"},
                                                                                  {"GET", "/static/../page"},
                                                                                  {"GET", "/static"},
                                                                                  {"GET", "/fast/"}}) {
        auto request = Request::make(method, target);
        ASSERT_TRUE(request.ok());
        bool predicted = router.answersWithoutBlocking(*request);
        // The name left by the previous target must go first, or a reply from the router itself
        // would be credited to that handler.
        called.clear();
        ResponseRecorder w;
        router.serve(w, *request);
        // The expectation comes from what really ran: "static" and "fast" are the names registered
        // with Blocking::Never, so another route marked that way must be added here too. GET
        // /static/special sets "special", which makes this false, and HEAD /static/a.css sets
        // "static", which makes it true.
        bool neverBlocked = called.empty() || called == "static" || called == "fast";
        EXPECT_EQ(predicted, neverBlocked) << method << " " << target << " served by " << called;
    }
}

}  // namespace
}  // namespace palisor::http
