// The pages under engine faults, through the whole chain (app::New) and, for the hanging
// cases, through the real server: each fault gives the page or flash its handler prescribes, never
// a crash, and the server keeps answering other requests while one waits on a stuck engine.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/engine_gate.h"
#include "app/front.h"
#include "crowdsec/lapi.h"
#include "fakes/raw_http.h"
#include "fakes/resources.h"
#include "handlers/harness.h"
#include "http/server.h"
#include "web/fs.h"

namespace palisor::testing {
namespace {

using fakes::FakeResponse;

constexpr size_t FiftyMegabytes = 50u << 20;
constexpr std::string_view AlertsFailed = "Alerts could not be read: ";
constexpr std::string_view DecisionsFailed = "Decisions could not be read: ";
constexpr std::string_view Unreachable = "<div class=\"engine-down-title\">Engine unreachable</div>";

FakeResponse answer(int status, std::string body) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

bool logged(PageHarness& h, std::string_view prefix) {
    for (const auto& line : h.logs()) {
        if (line.starts_with(prefix)) return true;
    }
    return false;
}

// Every page that reads the Local API, checked after the fault is scripted.
void expectLapiPagesDegrade(PageHarness& h) {
    auto alerts = h.get("/alerts");
    EXPECT_EQ(alerts.status(), 200);
    EXPECT_TRUE(Contains(alerts.body(), std::string(Unreachable)));
    EXPECT_TRUE(Contains(alerts.body(), std::string(AlertsFailed)));
    EXPECT_TRUE(Lacks(alerts.body(), "No alerts found"));
    EXPECT_TRUE(logged(h, fmt::format("[WARN] {}", AlertsFailed)));
    auto decisions = h.get("/decisions");
    EXPECT_EQ(decisions.status(), 200);
    EXPECT_TRUE(Contains(decisions.body(), std::string(DecisionsFailed)));
    EXPECT_TRUE(Lacks(decisions.body(), "No decisions found"));
    EXPECT_TRUE(logged(h, fmt::format("[WARN] {}", DecisionsFailed)));
    // The dashboard's panels say so too, never "no decisions"; the status API answers 200, the
    // counters it could not learn unknown (null, never 0) with their reasons, "healthy" false or
    // true.
    auto dashboard = h.get("/");
    EXPECT_EQ(dashboard.status(), 200);
    EXPECT_TRUE(Contains(dashboard.body(), std::string(Unreachable)));
    EXPECT_TRUE(Contains(dashboard.body(), std::string(DecisionsFailed)));
    EXPECT_TRUE(Lacks(dashboard.body(), "No active decisions"));
    EXPECT_TRUE(Lacks(dashboard.body(), "CrowdSec has not issued any bans"));
    auto stats = h.get("/api/v1/stats");
    EXPECT_EQ(stats.status(), 200);
    for (const char* key : {"alerts_24h", "alerts_7d", "decisions"}) {
        EXPECT_TRUE(Contains(stats.body(), fmt::format("\"{}\":null", key)));
    }
    EXPECT_TRUE(Contains(stats.body(), "\"unknown\":{\"alerts_24h\":\""));
    EXPECT_EQ(h.get("/api/v1/health").status(), 200);
}

struct LapiPageFault {
    const char* name;
    std::vector<FakeResponse> script;
};

void PrintTo(const LapiPageFault& fault, std::ostream* out) { *out << fault.name; }

class LapiPageFaults : public ::testing::TestWithParam<LapiPageFault> {};

TEST_P(LapiPageFaults, AlertsPageShowsTheErrorFlash) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", GetParam().script);
    h.lapi.on("GET", "/v1/alerts/0", GetParam().script);
    expectLapiPagesDegrade(h);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, LapiPageFaults,
    ::testing::Values(LapiPageFault{"ServerError", {answer(500, "{\"message\":\"boom\"}")}},
                      LapiPageFault{"Unauthorized", {answer(401, "{\"message\":\"expired\"}")}},
                      LapiPageFault{"GarbageJSON", {answer(200, "<html>not json")}},
                      LapiPageFault{"GarbageBytes", {FakeResponse::raw("\x01\x02garbage\r\n\r\n")}},
                      LapiPageFault{"FiftyMegabytes", {answer(200, std::string(FiftyMegabytes, 'x'))}}),
    [](const ::testing::TestParamInfo<LapiPageFault>& param) { return std::string(param.param.name); });

TEST(LapiPageFault, RefusedConnections) {
    PageHarness h;
    h.client =
        crowdsec::NewLAPIClient("http://127.0.0.1:" + std::to_string(fakes::closedLoopbackPort()), "palisor", "pw");
    ASSERT_TRUE(h.rebuild());
    expectLapiPagesDegrade(h);
    // A stopped engine in words, without the request behind them.
    std::string page = h.get("/decisions").body();
    EXPECT_TRUE(Contains(page, "Decisions could not be read: the Local API: "));
    EXPECT_TRUE(Contains(page, "Couldn&#39;t connect to server"));
    EXPECT_TRUE(Lacks(page, "/v1/"));
}

TEST(LapiPageFault, EndlessUnauthorizedSignsInOncePerPageView) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", {answer(401, "{\"message\":\"expired\"}")});
    int before = h.lapi.count("POST", "/v1/watchers/login");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Contains(h.get("/alerts").body(), std::string(AlertsFailed)));
    EXPECT_EQ(h.lapi.count("POST", "/v1/watchers/login") - before, 5);
}

struct CscliPageFault {
    const char* name;
    fakes::FakeAnswer answer;
    // False when the run itself succeeds (exit 0) and only the decoding of the listings fails:
    // the metrics page then shows the raw text and a change goes through.
    bool runFails = true;
};

void PrintTo(const CscliPageFault& fault, std::ostream* out) { *out << fault.name; }

class CscliPageFaults : public ::testing::TestWithParam<CscliPageFault> {};

TEST_P(CscliPageFaults, ListingPagesShowTheErrorFlash) {
    int descriptors = openDescriptorCount();
    {
        PageHarness h;
        h.cscli.answerDefault(GetParam().answer);
        // The decisions listing needs no cscli.
        auto decisions = h.get("/decisions");
        EXPECT_EQ(decisions.status(), 200);
        EXPECT_TRUE(Contains(decisions.body(), "No decisions found"));
        EXPECT_TRUE(Lacks(decisions.body(), "flash flash--error"));
        for (const char* page : {"/bouncers", "/machines", "/hub", "/metrics-ui"}) {
            SCOPED_TRACE(page);
            auto answerPage = h.get(page);
            EXPECT_EQ(answerPage.status(), 200);
            if (GetParam().runFails || std::string_view(page) != "/metrics-ui") {
                EXPECT_TRUE(Contains(answerPage.body(), std::string(Unreachable)));
                EXPECT_TRUE(Contains(answerPage.body(), " could not be read: "));
            }
        }
        EXPECT_EQ(h.get("/").status(), 200);
        if (GetParam().runFails) {
            EXPECT_TRUE(Lacks(h.get("/metrics-ui").body(), "No metrics available"));
            auto add =
                h.post("/decisions/add", {{"value", "1.2.3.4"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}});
            EXPECT_EQ(add.status(), 303);
            // A run that says nothing of its request, or is killed, may have sent it: the engine
            // holds no such decision when checked, but the request may still reach it.
            EXPECT_TRUE(
                Contains(PageHarness::flashOf(add), "warning: Whether the ban on 1.2.3.4 was added is not known: "));
            EXPECT_TRUE(Contains(PageHarness::flashOf(add), "when checked, the engine holds no new ban on 1.2.3.4"));
        }
    }
    EXPECT_TRUE(noChildProcesses());
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, CscliPageFaults,
    ::testing::Values(CscliPageFault{"ExitOneWithLongStderr", {.Stderr = std::string(1 << 20, 'e'), .Exit = 1}},
                      CscliPageFault{"FiftyMegabytesOfOutput", {.Stdout = "[]", .FloodMegabytes = 50}, false},
                      CscliPageFault{"KilledBySignal", {.Signal = 9}}),
    [](const ::testing::TestParamInfo<CscliPageFault>& param) { return std::string(param.param.name); });

TEST(CscliPageFault, MissingProgramSwitchesTheFeaturesOff) {
    PageHarness h(HarnessOptions{.cscliPresent = false});
    auto decisions = h.get("/decisions");
    EXPECT_EQ(decisions.status(), 200);
    EXPECT_TRUE(Contains(decisions.body(), "cscli is required for decisions management but is not available."));
    auto post = h.post("/bouncers/add", {{"name", "b1"}});
    EXPECT_EQ(post.status(), 303);
    EXPECT_EQ(PageHarness::flashOf(post), "error: cscli not available");
}

TEST(CscliPageFault, ProgramNotExecutable) {
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("palisor-noexec-" + std::to_string(::getpid()));
    std::ofstream(file) << "#!/bin/sh\necho '[]'\n";
    ::chmod(file.c_str(), 0644);
    PageHarness h;
    h.config.CscliPath = file.string();
    ASSERT_TRUE(h.rebuild());
    auto bouncers = h.get("/bouncers");
    std::filesystem::remove(file);
    EXPECT_EQ(bouncers.status(), 200);
    EXPECT_TRUE(Contains(bouncers.body(), "Bouncers could not be read: "));
    EXPECT_TRUE(noChildProcesses());
}

// A stuck engine holds only the requests that wait on it: while a Local API that never answers
// and a cscli that leaves a child holding its output hold page views until their 15-second page
// deadline, other requests are served; the engine gate answers 503 at once to an engine-bound
// request beyond its share of the workers; then the stuck pages show their flash.
TEST(StuckEngine, ServerKeepsServingAndThePagesEndAtTheirDeadline) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", {FakeResponse::hang()});
    h.cscli.answer({"metrics"}, {.Stdout = "", .GrandchildMilliseconds = 120'000});
    auto server = http::Server::Listen("127.0.0.1:0", h.root);
    ASSERT_TRUE(server) << server.error().text();
    (*server)->start();
    uint16_t port = (*server)->port();

    // The sign-in page is asked for without the cookie (with one it redirects to the dashboard).
    auto get = [&](std::string path) -> std::optional<RawResponse> {
        RawConnection connection(port);
        if (!connection.connected()) return std::nullopt;
        std::string cookie = path == "/login" ? "" : "Cookie: cs_session=" + h.cookie + "\r\n";
        connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n");
        return connection.read(false, std::chrono::seconds(40));
    };
    std::atomic<int> stuckDone{0};
    auto stuck = [&](std::string path) {
        return std::async(std::launch::async, [&, path] {
            auto response = get(path);
            ++stuckDone;
            return response;
        });
    };
    auto alerts = stuck("/alerts");
    auto decisions = stuck("/decisions");
    auto metrics = stuck("/metrics-ui");
    std::vector<std::future<std::optional<RawResponse>>> more;
    for (size_t i = 3; i < app::EngineBoundRequests; ++i) more.push_back(stuck("/alerts?page=1"));
    // Every admitted request has reached the engine (or cscli) before the gate is tried.
    for (int i = 0; i < 200 && h.lapi.count("GET", "/v1/alerts") < static_cast<int>(app::EngineBoundRequests) - 1;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto refused = get("/");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);

    // Served meanwhile: the sign-in page, a static file, a page that needs no engine.
    for (int i = 0; i < 20; ++i) {
        for (const char* path : {"/login", "/static/css/app.css", "/api/v1/health"}) {
            auto response = get(path);
            ASSERT_TRUE(response) << path;
            EXPECT_EQ(response->status, 200) << path;
        }
    }
    EXPECT_EQ(stuckDone.load(), 0) << "a stuck page ended before the others were served";

    auto alertsPage = alerts.get();
    auto decisionsPage = decisions.get();
    auto metricsPage = metrics.get();
    for (auto& page : more) {
        auto done = page.get();
        ASSERT_TRUE(done);
        EXPECT_TRUE(Contains(done->body, std::string(AlertsFailed)));
    }
    ASSERT_TRUE(alertsPage && decisionsPage && metricsPage);
    EXPECT_TRUE(Contains(alertsPage->body, std::string(AlertsFailed)));
    EXPECT_TRUE(Contains(decisionsPage->body, std::string(DecisionsFailed)));
    EXPECT_TRUE(Contains(metricsPage->body, "Metrics could not be read: "));
    (*server)->stop();
    EXPECT_TRUE(noChildProcesses());
}

}  // namespace
}  // namespace palisor::testing
