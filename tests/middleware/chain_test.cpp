// The chain Logger -> SecureHeaders -> Recovery -> SessionAuth -> router: what each kind of answer
// carries (the guard's too), what is logged, and how failures in handlers are caught.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "http/recorder.h"
#include "http/router.h"
#include "middleware/logger.h"
#include "middleware/session.h"

namespace palisor::middleware {
namespace {

// Sends requests made in memory through the middleware chain and checks both the recorded answer
// and the entries that reach the log. The fixture builds the chain around a small router and
// points the log at its own list; a test calls get(), or builds a request by hand where it needs a
// forged cookie or an address, and then reads lines(). Entries pile up in order within a test, so
// an expected count covers its earlier requests too. Two tests put a shorter chain in root to try
// the logger's modes, while the sink stays in place.
constexpr std::string_view Secret = "chain-secret";

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink holds `this`, so it must be taken away before the fixture dies, as TearDown
        // does. An entry logged later would otherwise go into a destroyed vector.
        log::setSink([this](std::string_view entry) {
            std::lock_guard lock(mutex);
            entries.emplace_back(entry);
        });
        router.handlePrefix("GET", "/static/", [](http::ResponseWriter& w, http::Request&) { w.write("file"); });
        router.handle("GET", "/login", [](http::ResponseWriter& w, http::Request&) { w.write("login"); });
        router.handle("GET", "/decisions", [](http::ResponseWriter& w, http::Request&) { w.write("list"); });
        router.handle("GET", "/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
        router.handle("GET", "/late", [](http::ResponseWriter& w, http::Request&) {
            w.writeHeader(http::StatusCode::Found);
            w.write("partial");
            throw std::runtime_error("late failure");
        });
        router.handle("GET", "/twice", [](http::ResponseWriter& w, http::Request&) {
            w.writeHeader(http::StatusCode::Found);
            w.writeHeader(http::StatusCode::InternalServerError);
        });
        // The first layer is the outermost. Logger has to enclose the rest to see the status that
        // the guard or Recovery settles on, and SecureHeaders has to enclose SessionAuth, or the
        // guard's redirects would go out without the headers.
        root = http::Chain(router.handler(), {Logger(), SecureHeaders(), Recovery(), SessionAuth(sessions)});
    }
    void TearDown() override { log::setSink(nullptr); }

    // Each call with a cookie begins a session of its own. The target must be one that
    // Request::make accepts, since the result is used without a check.
    http::ResponseRecorder get(std::string target, bool withCookie) {
        auto r = http::Request::make("GET", target);
        if (withCookie) r->headers().set("Cookie", "cs_session=" + sessions->Begin("admin").value);
        http::ResponseRecorder w;
        root(w, *r);
        return w;
    }

    // Entries without their time prefix.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        // The prefix asked for here serves as a measure: what is cut is its length, so this holds
        // while time prefixes are equally long.
        for (const auto& e : entries) out.push_back(e.substr(log::timePrefix().size()));
        return out;
    }

    std::shared_ptr<SessionStore> sessions = std::make_shared<SessionStore>(std::string(Secret), "admin");
    http::Router router;
    http::Handler root;
    std::mutex mutex;
    std::vector<std::string> entries;
};

void expectSecurityHeaders(const http::Headers& h) {
    EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(h.get("X-XSS-Protection"), "1; mode=block");
    EXPECT_EQ(h.get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(h.get("Content-Security-Policy"), ContentSecurityPolicy);
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(ChainTest, GuardRedirectIsLoggedWithHeaders) {
    http::ResponseRecorder w = get("/decisions", false);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headers().get("Location"), "/login?next=%2Fdecisions");
    expectSecurityHeaders(w.headers());
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    // "/static" without the slash is guarded too; a bad cookie is cleared, with the headers.
    EXPECT_EQ(get("/static", false).status(), 303);
    auto r = http::Request::make("GET", "/alerts");
    r->headers().set("Cookie", "cs_session=1.admin.forged");
    http::ResponseRecorder cleared;
    root(cleared, *r);
    EXPECT_EQ(cleared.status(), 303);
    EXPECT_EQ(cleared.headers().values("Set-Cookie").size(), 1u);
    expectSecurityHeaders(cleared.headers());
    // Requests without a session: the first of the client address is written, the others are
    // counted for the summary (see NoiseIsSummarisedPerClientAddress).
    auto logged = lines();
    // Three requests were refused, for /decisions, /static and /alerts, and none had an address
    // set, so they count as one client and leave one line.
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_TRUE(startsWith(logged[0], "GET /decisions 303 ")) << logged[0];
}

// Without a session, a line for the first request of each client address; with one, a line for
// every request.
TEST_F(ChainTest, NoiseIsSummarisedPerClientAddress) {
    auto from = [&](std::string address, bool cookie) {
        auto r = http::Request::make("GET", "/decisions");
        if (cookie) r->headers().set("Cookie", "cs_session=" + sessions->Begin("admin").value);
        r->setClientAddress(std::move(address));
        http::ResponseRecorder w;
        root(w, *r);
        return w.status();
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(from("192.0.2.1", false), 303);
    EXPECT_EQ(from("192.0.2.2", false), 303);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(from("192.0.2.1", true), 200);
    auto logged = lines();
    ASSERT_EQ(logged.size(), 5U);
    EXPECT_TRUE(startsWith(logged[0], "GET /decisions 303 ")) << logged[0];
    EXPECT_TRUE(logged[0].ends_with(" 192.0.2.1\n")) << logged[0];
    EXPECT_TRUE(logged[1].ends_with(" 192.0.2.2\n")) << logged[1];
    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(startsWith(logged[i], "GET /decisions 200 ")) << logged[i];
}

// A path carrying line breaks or terminal controls cannot forge a log line: the access log
// escapes them, and each line ends with the client address.
TEST_F(ChainTest, AccessLineEscapesThePathAndNamesTheClient) {
    auto r = http::Request::make("GET", "/login%0a2026/01/01%2000:00:00%20GET%20/admin%20200%0d%1b[2J%c2%85");
    ASSERT_TRUE(r);
    r->setRemoteAddress("192.0.2.7:40000");
    http::ResponseRecorder w;
    root(w, *r);
    auto logged = lines();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].find('\n'), logged[0].size() - 1) << logged[0];  // one line
    EXPECT_TRUE(startsWith(logged[0], "GET /login\\n2026/01/01 00:00:00 GET /admin 200\\r\\x1b[2J\\u0085 303 "))
        << logged[0];
    EXPECT_TRUE(logged[0].ends_with(" 192.0.2.7\n")) << logged[0];
}

TEST_F(ChainTest, RouterAnswersPassTheInnerLayers) {
    http::ResponseRecorder notFound = get("/decisions/", true);
    EXPECT_EQ(notFound.status(), 404);
    EXPECT_EQ(notFound.body(), "404 page not found\n");
    expectSecurityHeaders(notFound.headers());
    // With a session the request gets past the guard and the router points it to the prefix route;
    // without one the same path gets 303.
    http::ResponseRecorder slash = get("/static", true);
    EXPECT_EQ(slash.status(), 301);
    EXPECT_EQ(slash.headers().get("Location"), "/static/");
    auto logged = lines();
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_TRUE(startsWith(logged[0], "GET /decisions/ 404 ")) << logged[0];
    EXPECT_TRUE(startsWith(logged[1], "GET /static 301 ")) << logged[1];
}

TEST_F(ChainTest, ExemptPageIsLoggedWithHeaders) {
    http::ResponseRecorder w = get("/login", false);
    EXPECT_EQ(w.status(), 200);
    expectSecurityHeaders(w.headers());
    auto logged = lines();
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_TRUE(startsWith(logged[0], "GET /login 200 ")) << logged[0];
}

TEST_F(ChainTest, FailureBeforeWritingAnswers500AndIsLogged) {
    http::ResponseRecorder w = get("/boom", true);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "internal server error\n");
    EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    auto logged = lines();
    // Recovery logs the exception while the request is still inside Logger, whose access line
    // follows once the answer is complete, so the panic comes first.
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_TRUE(startsWith(logged[0], "panic: boom\n")) << logged[0];
    EXPECT_GT(logged[0].size(), std::string("panic: boom\n").size());  // a stack trace follows
    EXPECT_TRUE(startsWith(logged[1], "GET /boom 500 ")) << logged[1];
}

TEST_F(ChainTest, FirstStatusWins) {
    http::ResponseRecorder late = get("/late", true);
    EXPECT_EQ(late.status(), 302);
    // The status 302 and "partial" had been given before the exception, so Recovery can't turn the
    // answer into a 500; its text is added to the body all the same.
    EXPECT_EQ(late.body(), "partialinternal server error\n");
    http::ResponseRecorder twice = get("/twice", true);
    EXPECT_EQ(twice.status(), 302);
    auto logged = lines();
    ASSERT_EQ(logged.size(), 3U);
    EXPECT_TRUE(startsWith(logged[1], "GET /late 302 ")) << logged[1];
    EXPECT_TRUE(startsWith(logged[2], "GET /twice 302 ")) << logged[2];
}

// access_log = errors keeps the lines of answers of 400 and above; off keeps none.
TEST_F(ChainTest, AccessLogModes) {
    struct Case {
        log::AccessLogMode mode;
        std::vector<std::string> logged;  // the paths of the access lines
    };
    for (const Case& c : {Case{log::AccessLogMode::All, {"/decisions", "/nowhere"}},
                          Case{log::AccessLogMode::Errors, {"/nowhere"}}, Case{log::AccessLogMode::Off, {}}}) {
        root = http::Chain(router.handler(), {Logger(c.mode), SessionAuth(sessions)});
        {
            // The block releases the lock before get() runs: the request's log entry goes through
            // the sink, which takes the same non-recursive mutex and would otherwise deadlock.
            std::lock_guard lock(mutex);
            entries.clear();
        }
        EXPECT_EQ(get("/decisions", true).status(), 200);
        EXPECT_EQ(get("/nowhere", true).status(), 404);
        std::vector<std::string> paths;
        // The path starts after "GET ", at 4, and ends before the next space: in "GET /nowhere 404
        // ..." that space is at 12, so 8 characters are taken.
        for (const std::string& line : lines()) paths.push_back(line.substr(4, line.find(' ', 4) - 4));
        EXPECT_EQ(paths, c.logged) << static_cast<int>(c.mode);
    }
}

// access_log = errors still sums up the failures without a session: the first of an address is
// written, the rest counted; what the mode leaves out is neither written nor counted, and a
// signed-in operator's failures are written one by one.
TEST_F(ChainTest, ErrorsModeSummarisesFailuresWithoutASession) {
    // The status is the path's: "/303", "/429".
    root = http::Chain(
        [](http::ResponseWriter& w, http::Request& r) {
            // "/429" gives "429" and so the status 429. A path without a number would throw, and
            // this chain has no Recovery.
            w.writeHeader(static_cast<http::StatusCode>(std::stoi(r.path().substr(1))));
        },
        {Logger(log::AccessLogMode::Errors)});
    auto from = [&](const std::string& path, bool signedIn) {
        auto r = http::Request::make("GET", path);
        if (signedIn) r->markSignedIn();
        r->setClientAddress("192.0.2.9");
        http::ResponseRecorder w;
        root(w, *r);
    };
    for (int i = 0; i < 4; ++i) from("/303", false);
    for (int i = 0; i < 4; ++i) from("/429", false);
    for (int i = 0; i < 2; ++i) from("/404", true);
    std::vector<std::string> heads;
    // Keeps the line up to the second space and four characters more, the space and a three-digit
    // status: in "GET /429 429 ..." the second space is at 8, so 12 characters remain.
    for (const std::string& line : lines()) heads.push_back(line.substr(0, line.find(' ', line.find(' ') + 1) + 4));
    // The four 303s leave no line and don't use up the address's first line, which goes to the
    // first 429.
    EXPECT_EQ(heads, (std::vector<std::string>{"GET /429 429", "GET /404 404", "GET /404 404"}));
}

// A body written without a status settles it at 200, and a later writeHeader() changes neither the
// wrapper's status nor the inner writer's.
TEST(ResponseWriterWrapper, RecordsFirstStatusOrDefault) {
    http::ResponseRecorder inner;
    responseWriter w(inner);
    EXPECT_EQ(w.status(), 200);
    w.write("x");
    EXPECT_TRUE(w.written());
    EXPECT_EQ(w.status(), 200);
    w.writeHeader(http::StatusCode::NotFound);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(inner.status(), 200);
}

}  // namespace
}  // namespace palisor::middleware
