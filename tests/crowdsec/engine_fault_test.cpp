// The two roads to the engine under faults: a Local API that refuses, hangs, keeps answering 401,
// 500, garbage or 50 MB, and a cscli that is missing, not executable, fails loudly, hangs, floods
// its output or leaves a child behind. Each case must end within its deadline with an error (or
// the whole answer), and leave no descriptor open and no child unreaped.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "crowdsec/cli.h"
#include "crowdsec/lapi.h"
#include "fakes/fake_cscli.h"
#include "fakes/fake_lapi.h"
#include "fakes/resources.h"

namespace palisor::crowdsec {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeLAPI;
using fakes::FakeResponse;
using testing::noChildProcesses;
using testing::openDescriptorCount;

constexpr size_t FiftyMegabytes = 50u << 20;

FakeResponse answer(int status, std::string body) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

AlertFilter limit(int count) {
    AlertFilter filter{};
    filter.Limit = count;
    return filter;
}

// libcurl and the resolver open a few descriptors once per process; a first call pays for them
// so that the counts around each case compare like with like.
void warmUp() {
    static bool done = [] {
        FakeLAPI lapi;
        lapi.acceptLogin("t");
        auto client = NewLAPIClient(lapi.url(), "m", "p");
        (void)client->Login(Context::withTimeout(Context::background(), 5s));
        return true;
    }();
    (void)done;
}

struct LapiFault {
    const char* name;
    std::vector<FakeResponse> alerts;  // the script of GET /v1/alerts
    const char* errorContains;         // "" when the call succeeds
};

void PrintTo(const LapiFault& fault, std::ostream* out) { *out << fault.name; }

class LapiFaults : public ::testing::TestWithParam<LapiFault> {};

TEST_P(LapiFaults, EndWithAnErrorAndLeaveNothingOpen) {
    warmUp();
    const LapiFault& fault = GetParam();
    int descriptors = openDescriptorCount();
    {
        FakeLAPI lapi;
        lapi.acceptLogin("tok");
        lapi.on("GET", "/v1/alerts", fault.alerts);
        auto client = NewLAPIClient(lapi.url(), "palisor", "pw");
        ASSERT_TRUE(client->Login(Context::withTimeout(Context::background(), 5s)));
        auto alerts = client->ListAlerts(Context::withTimeout(Context::background(), 2s), limit(10));
        ASSERT_FALSE(alerts) << "the fault passed as success";
        EXPECT_NE(alerts.error().text().find(fault.errorContains), std::string::npos) << alerts.error().text();
        // One login at start and at most one more for the call: never a storm.
        EXPECT_LE(lapi.count("POST", "/v1/watchers/login"), 2);
        // The client still works once the engine is well again.
        lapi.on("GET", "/v1/alerts", {answer(200, "[]")});
        auto after = client->ListAlerts(Context::withTimeout(Context::background(), 5s), limit(10));
        EXPECT_TRUE(after) << after.error().text();
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, LapiFaults,
    ::testing::Values(LapiFault{"Hang", {FakeResponse::hang()}, "context deadline exceeded"},
                      LapiFault{"HangMidBody",
                                {FakeResponse::rawThenHang("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"id\":1")},
                                "context deadline exceeded"},
                      LapiFault{"Unauthorized", {answer(401, "{\"message\":\"expired\"}")}, "lapi status 401"},
                      LapiFault{"ServerError", {answer(500, "{\"message\":\"boom\"}")}, "lapi status 500"},
                      LapiFault{"GarbageJSON", {answer(200, "{{{{not json")}, ""},
                      LapiFault{"GarbageBytes", {FakeResponse::raw("\x01\x02garbage\r\n\r\n")}, ""},
                      LapiFault{"ClosedWithoutAnswer", {FakeResponse::close()}, ""},
                      LapiFault{"FiftyMegabytesOfGarbage", {answer(200, std::string(FiftyMegabytes, 'x'))}, ""},
                      LapiFault{
                          "FiftyMegabyteError", {answer(502, std::string(FiftyMegabytes, 'e'))}, "lapi status 502"}),
    [](const ::testing::TestParamInfo<LapiFault>& param) { return std::string(param.param.name); });

TEST(LapiFault, RefusedConnectionsEndAtOnceWithoutLeaks) {
    warmUp();
    int descriptors = openDescriptorCount();
    {
        auto client = NewLAPIClient("http://127.0.0.1:" + std::to_string(fakes::closedLoopbackPort()), "palisor", "pw");
        EXPECT_FALSE(client->Login(Context::withTimeout(Context::background(), 5s)));
        for (int i = 0; i < 20; ++i) {
            auto alerts = client->ListAlerts(Context::withTimeout(Context::background(), 5s), limit(1));
            ASSERT_FALSE(alerts);
        }
        EXPECT_FALSE(client->IsHealthy(Context::withTimeout(Context::background(), 5s)));
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST(LapiFault, EndlessUnauthorizedSignsInOncePerCall) {
    FakeLAPI lapi;
    lapi.acceptLogin("tok");
    lapi.on("GET", "/v1/alerts", {answer(401, "{\"message\":\"no\"}")});
    lapi.on("DELETE", "/v1/alerts/7", {answer(401, "{\"message\":\"no\"}")});
    auto client = NewLAPIClient(lapi.url(), "palisor", "pw");
    ASSERT_TRUE(client->Login(Context::withTimeout(Context::background(), 5s)));
    constexpr int Calls = 10;
    for (int i = 0; i < Calls; ++i) {
        EXPECT_FALSE(client->ListAlerts(Context::withTimeout(Context::background(), 5s), limit(1)));
        EXPECT_FALSE(client->DeleteAlert(Context::withTimeout(Context::background(), 5s), 7));
    }
    EXPECT_EQ(lapi.count("POST", "/v1/watchers/login"), 1 + 2 * Calls);
    EXPECT_EQ(lapi.count("GET", "/v1/alerts"), 2 * Calls);
    EXPECT_EQ(lapi.count("DELETE", "/v1/alerts/7"), 2 * Calls);
}

TEST(LapiFault, FiftyMegabyteAnswerArrivesWhole) {
    // 50 MB of white space around an empty list: valid JSON, decoded in full.
    std::string body = std::string(FiftyMegabytes, ' ') + "[]";
    FakeLAPI lapi;
    lapi.acceptLogin("tok");
    lapi.on("GET", "/v1/alerts", {answer(200, body)});
    auto client = NewLAPIClient(lapi.url(), "palisor", "pw");
    ASSERT_TRUE(client->Login(Context::withTimeout(Context::background(), 5s)));
    auto alerts = client->ListAlerts(Context::withTimeout(Context::background(), 30s), limit(1));
    ASSERT_TRUE(alerts) << alerts.error().text();
    EXPECT_TRUE(alerts->empty());
}

// cscli faults. Each case runs `cscli decisions list` through CLIClient::run.
class CscliFault : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(noChildProcesses());
        descriptors = openDescriptorCount();
    }
    void TearDown() override {
        EXPECT_TRUE(noChildProcesses()) << "a child was left unreaped";
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
    static Result<ToolOutput> list(const std::string& program, std::chrono::milliseconds deadline) {
        return NewCLIClient(program)->run(Context::withTimeout(Context::background(), deadline),
                                          {"decisions", "list", "-o", "json"});
    }
    int descriptors = 0;
};

TEST_F(CscliFault, MissingProgram) {
    auto out = list("/nonexistent/cscli", 5s);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("cscli decisions"), std::string::npos) << out.error().text();
}

TEST_F(CscliFault, ProgramNotExecutable) {
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("palisor-noexec-" + std::to_string(::getpid()));
    std::ofstream(file) << "#!/bin/sh\necho '[]'\n";
    ::chmod(file.c_str(), 0644);
    auto out = list(file.string(), 5s);
    std::filesystem::remove(file);
    ASSERT_FALSE(out);
}

TEST_F(CscliFault, ExitOneWithALongStandardError) {
    fakes::FakeCscli cscli;
    std::string stderrText(1 << 20, 'e');
    cscli.answerDefault({.Stderr = stderrText + "\n", .Exit = 1});
    auto out = list(cscli.path(), 10s);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("exit status 1"), std::string::npos);
}

TEST_F(CscliFault, HangIsKilledAtTheCallersDeadline) {
    fakes::FakeCscli cscli;
    cscli.answerDefault({.SleepMilliseconds = 120'000});
    auto out = list(cscli.path(), 500ms);
    ASSERT_FALSE(out);
}

TEST_F(CscliFault, HangIsKilledAtTheRunLimitWhenTheCallerWaitsLonger) {
    // Takes the run limit (20 s) itself; bounded by the fake's 120 s sleep and the ctest time-out.
    fakes::FakeCscli cscli;
    cscli.answerDefault({.SleepMilliseconds = 120'000});
    auto started = std::chrono::steady_clock::now();
    auto out = list(cscli.path(), 100s);
    ASSERT_FALSE(out);
    // Not a timing assertion: only that the run limit, not the caller's 100 s, ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    EXPECT_NE(out.error().text().find("killed"), std::string::npos) << out.error().text();
}

TEST_F(CscliFault, FiftyMegabytesOfOutputArriveWhole) {
    fakes::FakeCscli cscli;
    cscli.answerDefault({.Stdout = "[]", .FloodMegabytes = 50});
    auto out = list(cscli.path(), 60s);
    ASSERT_TRUE(out) << out.error().text().substr(0, 200);
    EXPECT_GE(out->Stdout.size(), FiftyMegabytes);
}

TEST_F(CscliFault, ChildThatOutlivesItIsCutAtTheDeadline) {
    fakes::FakeCscli cscli;
    cscli.answerDefault({.Stdout = "[]", .GrandchildMilliseconds = 120'000});
    auto out = list(cscli.path(), 1s);
    // Either outcome is sound (the output may be complete); what matters is that the call ended
    // and nothing is left behind.
    (void)out;
}

TEST_F(CscliFault, PageOperationsReportTheFailure) {
    fakes::FakeCscli cscli;
    cscli.answerDefault({.Stderr = "boom\n", .Exit = 1});
    auto cli = NewCLIClient(cscli.path());
    auto ctx = Context::withTimeout(Context::background(), 10s);
    EXPECT_FALSE(cli->ListDecisions(ctx, DecisionFilter{}));
    EXPECT_FALSE(cli->ListBouncers(ctx));
    EXPECT_FALSE(cli->ListMachines(ctx));
    EXPECT_FALSE(cli->GetMetrics(ctx));
}

}  // namespace
}  // namespace palisor::crowdsec
