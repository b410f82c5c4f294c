// app::New: the static tree, the guard in front of everything else, and the router's own
// answers for paths whose pages are not registered.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/front.h"
#include "base/log.h"
#include "fakes/fake_lapi.h"
#include "http/recorder.h"
#include "middleware/session.h"
#include "web/fs.h"

namespace palisor::app {
namespace {

class NewTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setSink([this](std::string_view entry) {
            std::lock_guard lock(mutex);
            messages.emplace_back(entry.substr(log::timePrefix().size()));
        });
        config.UISessionSecret = "0123456789abcdef0123456789abcdef";
        config.UIUsername = "admin";
        config.CscliPath = "/nonexistent/cscli";
        auto built = NewFront(config, crowdsec::NewLAPIClient("http://127.0.0.1:1", "m", "p"), web::FS());
        ASSERT_TRUE(built.ok()) << built.error().text();
        root = built->handler;
        sessions = built->sessions;
        // The renderer's registration lines are not what these tests look at.
        std::lock_guard lock(mutex);
        messages.clear();
    }
    void TearDown() override { log::setSink(nullptr); }

    http::ResponseRecorder send(std::string method, std::string target, bool cookie) {
        auto r = http::Request::make(std::move(method), target);
        if (cookie) {
            r->headers().set("Cookie", "cs_session=" + sessions->Begin(config.UIUsername).value);
        }
        http::ResponseRecorder w;
        root(w, *r);
        return w;
    }

    config::Config config;
    http::Handler root;
    std::shared_ptr<middleware::SessionStore> sessions;
    std::mutex mutex;
    std::vector<std::string> messages;
};

TEST_F(NewTest, StyleSheetWithoutCookieIsServedWithHeadersAndLogged) {
    http::ResponseRecorder w = send("GET", "/static/css/app.css", false);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body(), *web::FS().read("static/css/app.css"));
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].rfind("GET /static/css/app.css 200 ", 0), 0U) << messages[0];
}

TEST_F(NewTest, WrongMethodListsTheAllowedOnes) {
    http::ResponseRecorder logout = send("GET", "/logout", true);
    EXPECT_EQ(logout.status(), 405);
    EXPECT_EQ(logout.headers().get("Allow"), "POST");
    // "/login" is exempt from the guard, so the router answers even without a cookie.
    http::ResponseRecorder login = send("PUT", "/login", false);
    EXPECT_EQ(login.status(), 405);
    EXPECT_EQ(login.headers().get("Allow"), "GET, HEAD, POST");
    // The error page, in the frame that shows nothing of a session (there is none).
    EXPECT_EQ(login.headers().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(login.body().find("<h1 class=\"page-title\">Method not allowed</h1>"), std::string::npos);
    EXPECT_EQ(login.body().find("sidebar"), std::string::npos);
    // Signed in, the page has the whole frame.
    EXPECT_NE(logout.body().find("<aside class=\"sidebar\" id=\"sidebar\">"), std::string::npos);
}

// The styled error page answers the pages' 404 and 405; the JSON API and the static files keep
// their plain answers.
TEST_F(NewTest, ErrorPagesForPagesPlainTextElsewhere) {
    struct ErrorCase {
        const char* method;
        const char* target;
        int status;
        bool page;
    };
    for (const ErrorCase& c :
         {ErrorCase{"GET", "/nothing", 404, true}, ErrorCase{"GET", "/decisions/", 404, true},
          ErrorCase{"DELETE", "/alerts", 405, true}, ErrorCase{"GET", "/api/v2/x", 404, false},
          ErrorCase{"POST", "/api/v1/stats", 405, false}, ErrorCase{"GET", "/static/css/missing.css", 404, false}}) {
        http::ResponseRecorder w = send(c.method, c.target, true);
        EXPECT_EQ(w.status(), c.status) << c.target;
        EXPECT_EQ(w.headers().get("Content-Type"), c.page ? "text/html; charset=utf-8" : "text/plain; charset=utf-8")
            << c.target;
        if (c.page) {
            EXPECT_NE(w.body().find(std::to_string(c.status) + "</div>"), std::string::npos) << c.target;
            EXPECT_NE(w.body().find("Something went wrong. Try going back or returning to the dashboard."),
                      std::string::npos);
        }
    }
}

struct Case {
    std::string method, target;
    bool cookie;
    int status;
    std::string location;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.method << " " << c.target << (c.cookie ? " +cookie" : ""); }

class NewTable : public NewTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NewTable, Answers) {
    const Case& c = GetParam();
    http::ResponseRecorder w = send(c.method, c.target, c.cookie);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().get("Location"), c.location);
    // Every answer carries the security headers, the guard's included; all but the static
    // files are kept out of caches.
    EXPECT_TRUE(w.headers().has("Content-Security-Policy"));
    EXPECT_EQ(w.headers().get("X-Frame-Options"), "DENY");
    EXPECT_FALSE(w.headers().has("Strict-Transport-Security"));  // plain HTTP
    bool staticFile = c.target.rfind("/static/", 0) == 0;
    EXPECT_EQ(w.headers().get("Cache-Control"), staticFile ? "" : "no-store");
}

INSTANTIATE_TEST_SUITE_P(Routes, NewTable,
                         ::testing::Values(Case{"GET", "/decisions", false, 303, "/login?next=%2Fdecisions"},
                                           Case{"GET", "/api/v1/stats", false, 303, "/login"},
                                           Case{"GET", "/static", false, 303, "/login?next=%2Fstatic"},
                                           Case{"GET", "/static", true, 301, "/static/"},
                                           Case{"GET", "/static/", false, 404, ""},
                                           Case{"GET", "/static/js/", false, 404, ""},
                                           Case{"GET", "/static/css/missing.css", false, 404, ""},
                                           Case{"GET", "/static/../decisions", false, 301, "/decisions"},
                                           Case{"POST", "/static/css/app.css", false, 405, ""},
                                           Case{"GET", "/decisions/", true, 404, ""},
                                           Case{"HEAD", "/static/css/app.css", false, 200, ""}));

// The monitors' probe: anyone, no session, no engine, never blocking; with access_log = errors it
// writes no line.
TEST_F(NewTest, HealthProbeAnswersOkToAnyone) {
    for (const char* method : {"GET", "HEAD"}) {
        http::ResponseRecorder w = send(method, "/healthz", false);
        EXPECT_EQ(w.status(), 200) << method;
        EXPECT_EQ(w.body(), "ok") << method;
        EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    }
    auto probe = http::Request::make("GET", "/healthz");
    ASSERT_TRUE(probe.ok());
    config.AccessLog = log::AccessLogMode::Errors;
    auto quiet = NewFront(config, crowdsec::NewLAPIClient("http://127.0.0.1:1", "m", "p"), web::FS());
    ASSERT_TRUE(quiet.ok());
    EXPECT_TRUE(quiet->runsInline(*probe));
    {
        std::lock_guard lock(mutex);
        messages.clear();
    }
    http::ResponseRecorder w;
    quiet->handler(w, *probe);
    EXPECT_EQ(w.status(), 200);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

// Every GET route answers HEAD as it answers GET (the server then sends no body); the one-time key
// page, which a HEAD must not use up, answers it 200 without looking (registrations_test).
TEST_F(NewTest, HeadAnswersAsGetOnEveryPage) {
    for (const char* target :
         {"/", "/login", "/healthz", "/dashboard/charts", "/decisions", "/alerts", "/alerts/1", "/ip/192.0.2.1",
          "/search?q=192.0.2.1", "/bouncers", "/machines", "/hub", "/hub/item?kind=parsers&name=a/b", "/metrics-ui",
          "/activity", "/api/v1/stats", "/api/v1/health", "/static/css/app.css"}) {
        http::ResponseRecorder get = send("GET", target, true);
        http::ResponseRecorder head = send("HEAD", target, true);
        EXPECT_NE(head.status(), 405) << target;
        EXPECT_EQ(head.status(), get.status()) << target;
        EXPECT_EQ(head.headers().get("Content-Type"), get.headers().get("Content-Type")) << target;
    }
}

// Which requests the server may answer on its I/O threads: those whose whole answer comes from
// memory. Every page (and the sign-in, which checks a password) goes to the workers.
TEST(NewFront, RunsInlineOnlyWhatNeverBlocks) {
    config::Config config;
    config.UISessionSecret = "0123456789abcdef0123456789abcdef";
    config.CscliPath = "/nonexistent/cscli";
    auto front = NewFront(config, crowdsec::NewLAPIClient("http://127.0.0.1:1", "m", "p"), web::FS());
    ASSERT_TRUE(front.ok()) << front.error().text();
    ASSERT_TRUE(front->handler && front->runsInline);
    std::string valid = "cs_session=" + middleware::NewSessionCookie(config.UISessionSecret, "admin").value;
    struct InlineCase {
        const char* method;
        const char* target;
        std::string cookie;
        bool runsInline;
    } cases[] = {
        {"GET", "/static/css/app.css", "", true},  // the file server
        {"HEAD", "/static/css/app.css", valid, true},
        {"GET", "/static/nothing.css", "", true},
        {"GET", "/static", valid, true},               // the router's 301
        {"GET", "/decisions/../alerts", valid, true},  // the router's 301
        {"GET", "/nothing", valid, true},              // the router's 404
        {"DELETE", "/decisions", valid, true},         // the router's 405
        {"GET", "/decisions", "", true},               // the guard's 303
        {"POST", "/alerts/delete", "", true},
        {"GET", "/decisions", valid, false},  // pages
        {"GET", "/", valid, false},
        {"GET", "/api/v1/stats", valid, false},
        {"POST", "/decisions/add", valid, false},
        {"GET", "/decisions", "cs_session=forged", false},  // its signature is checked on a worker
        {"GET", "/login", "", false},                       // sign-in
        {"POST", "/login", "", false},
        {"GET", "/healthz", "", true},  // the probe
        {"HEAD", "/healthz", "", true},
    };
    for (const auto& c : cases) {
        auto r = http::Request::make(c.method, c.target);
        ASSERT_TRUE(r.ok());
        if (!c.cookie.empty()) r->headers().set("Cookie", c.cookie);
        EXPECT_EQ(front->runsInline(*r), c.runsInline) << c.method << " " << c.target << " " << c.cookie;
    }
}

}  // namespace
}  // namespace palisor::app

namespace palisor::app {
namespace {

// Served over HTTPS, every answer (the guard's and the server's own too) tells the browser to
// keep to HTTPS.
TEST(NewFront, HttpsAddsStrictTransportSecurity) {
    config::Config config;
    config.UISessionSecret = "0123456789abcdef0123456789abcdef";
    config.CscliPath = "/nonexistent/cscli";
    config.TLSCertFile = "/etc/palisor/cert.pem";
    config.TLSKeyFile = "/etc/palisor/key.pem";
    auto front = NewFront(config, crowdsec::NewLAPIClient("http://127.0.0.1:1", "m", "p"), web::FS());
    ASSERT_TRUE(front.ok()) << front.error().text();
    for (const char* target : {"/decisions", "/static/css/app.css", "/nothing"}) {
        auto r = http::Request::make("GET", target);
        http::ResponseRecorder w;
        front->handler(w, *r);
        EXPECT_EQ(w.headers().get("Strict-Transport-Security"), "max-age=31536000") << target;
    }
    EXPECT_EQ(front->ownAnswerHeaders.get("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(front->ownAnswerHeaders.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(front->ownAnswerHeaders.get("Cache-Control"), "no-store");
}

// The address page's update of the index is asked for as its request is handed to a worker, and
// only for it and for a session that checks out: no other request, and no one signed out or with
// a forged cookie, sets off an engine request.
TEST(NewFront, HandOffAsksForTheIndexOnlyForASignedInAddressPage) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin("tok-1");
    lapi.on("GET", "/v1/alerts", fakes::FakeResponse::json(200, "[]"));
    config::Config config;
    config.UISessionSecret = "0123456789abcdef0123456789abcdef";
    config.CscliPath = "/nonexistent/cscli";
    auto front = NewFront(config, crowdsec::NewLAPIClient(lapi.url(), "m", "p"), web::FS());
    ASSERT_TRUE(front.ok()) << front.error().text();
    ASSERT_TRUE(front->onHandOff);
    std::string valid = "cs_session=" + front->sessions->Begin("admin").value;
    std::string unknown = "cs_session=" + middleware::NewSessionCookie(config.UISessionSecret, "admin").value;
    auto handOff = [&](const char* method, const char* target, const std::string& cookie) {
        auto r = http::Request::make(method, target);
        ASSERT_TRUE(r.ok());
        if (!cookie.empty()) r->headers().set("Cookie", cookie);
        front->onHandOff(*r);
    };
    handOff("GET", "/ip/1.2.3.4", "");
    handOff("GET", "/ip/1.2.3.4", "cs_session=forged");
    handOff("GET", "/ip/1.2.3.4", unknown);  // well signed, but no session of this server
    handOff("POST", "/ip/unban", valid);
    handOff("GET", "/decisions", valid);
    handOff("GET", "/alerts/1", valid);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lapi.count("GET", "/v1/alerts"), 0);

    auto arrived = http::Request::make("GET", "/ip/1.2.3.4");
    ASSERT_TRUE(arrived.ok());
    arrived->headers().set("Cookie", valid);
    arrived->setArrivedAt(Context::Clock::now());
    front->onHandOff(*arrived);
    // The handler's own ask, from the same arrival, waits for that read rather than starting one.
    auto index = front->engine->alerts(Context::withTimeout(Context::background(), std::chrono::seconds(10)),
                                       front->engine->askAlertsSince(arrived->arrivedAt()));
    ASSERT_TRUE(index.ok()) << index.error().text();
    EXPECT_EQ(lapi.count("GET", "/v1/alerts"), 1);
}

}  // namespace
}  // namespace palisor::app
