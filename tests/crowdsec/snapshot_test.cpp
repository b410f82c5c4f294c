// The engine snapshot over the fake engine and fake cscli: one computation shared by concurrent
// callers and reused while fresh, every source fetched at once with a wait of its own, a source
// that fails or lags unknown (with why) while the others are known, the index kept up to date by
// small requests and read whole again so that alerts deleted behind its back drop out, Palisor's
// own deletions applied at once, and the tallies for charts.
#include "crowdsec/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_cscli.h"
#include "fakes/fake_engine.h"

namespace palisor::crowdsec {
namespace {

using fakes::FakeAlert;
using fakes::FakeDecision;
using fakes::FakeEngine;
using fakes::FakeLAPI;
using fakes::FakeResponse;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::vector<std::string> BouncersArgs{"bouncers", "list", "-o", "json"};
const std::vector<std::string> MachinesArgs{"machines", "list", "-o", "json"};

Context timed(std::chrono::milliseconds timeout = 20s) { return Context::withTimeout(Context::background(), timeout); }

FakeAlert startedAgo(Clock::duration age, std::string scenario = "crowdsecurity/ssh-bf", std::string country = "FR") {
    FakeAlert a;
    a.started = Clock::now() - age;
    a.created = a.started + 5s;
    a.scenario = std::move(scenario);
    a.country = std::move(country);
    a.decisions = {FakeDecision{.until = Clock::now() + 4h}};
    return a;
}

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        lapi.acceptLogin();
        ASSERT_TRUE(client->Login(timed()).ok());
        cscli.answer(BouncersArgs, {.Stdout = R"([{"name":"a"}])"});
        cscli.answer(MachinesArgs, {.Stdout = R"([{"machineId":"m"},{"machineId":"n"}])"});
    }

    std::unique_ptr<EngineSnapshot> snapshot(SnapshotOptions options = {}) {
        return std::make_unique<EngineSnapshot>(client, NewCLIClient(fakes::FakeCscli::path()), true, options);
    }

    int listings() { return lapi.count("GET", "/v1/alerts"); }

    FakeLAPI lapi;
    FakeEngine engine{lapi};
    fakes::FakeCscli cscli;
    std::shared_ptr<LAPIClient> client = NewLAPIClient(lapi.url(), "machine", "secret");
};

TEST_F(Snapshot, ConcurrentCallersShareOneComputationAndAFreshResultIsReused) {
    for (int i = 0; i < 250; ++i) engine.add(startedAgo(std::chrono::minutes(i)));
    cscli.answer(BouncersArgs, {.Stdout = "[]", .SleepMilliseconds = 200});
    auto s = snapshot();
    std::vector<std::future<Counters>> callers;
    for (int i = 0; i < 20; ++i) {
        callers.push_back(std::async(std::launch::async, [&] { return s->counters(timed()); }));
    }
    for (auto& c : callers) {
        Counters counters = c.get();
        EXPECT_EQ(counters.alerts7d, 250);
        EXPECT_EQ(counters.bouncers, 0);
        EXPECT_EQ(counters.machines, 2);
        EXPECT_TRUE(counters.healthy);
    }
    // One full read (pages of at most 100), one run of each cscli counter, one probe.
    int read = listings();
    EXPECT_GE(read, 3);
    EXPECT_LE(read, 4);
    EXPECT_EQ(cscli.calls().size(), 2u);
    EXPECT_EQ(lapi.count("GET", "/v1/alerts/0"), 1);
    s->counters(timed());
    EXPECT_EQ(listings(), read);
    EXPECT_EQ(cscli.calls().size(), 2u);
}

TEST_F(Snapshot, ALaggingSourceIsUnknownWhileTheOthersAreKnown) {
    engine.add(startedAgo(1h));
    cscli.answer(BouncersArgs, {.Stdout = "[]", .SleepMilliseconds = 1500});
    SnapshotOptions options;
    options.countersWait = 200ms;
    auto s = snapshot(options);
    auto began = std::chrono::steady_clock::now();
    Counters first = s->counters(timed());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1200ms);
    EXPECT_FALSE(first.bouncers.has_value());
    EXPECT_EQ(first.reasons.at("bouncers").text(), "bouncers: no answer yet");
    EXPECT_EQ(first.machines, 2);
    EXPECT_EQ(first.alerts24h, 1);
    // The fetch went on; once it ends the next caller has it.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(s->counters(timed()).bouncers, 0);
}

TEST_F(Snapshot, FailingSourcesGiveTheirReasons) {
    lapi.on("GET", "/v1/alerts", FakeResponse::json(500, R"({"message":"database locked"})"));
    cscli.answer(MachinesArgs, {.Stderr = "boom", .Exit = 1});
    auto s = snapshot();
    Counters c = s->counters(timed());
    for (const char* key : {"decisions", "alerts_24h", "alerts_7d"}) {
        EXPECT_EQ(c.reasons.at(key).text(), R"(lapi status 500: {"message":"database locked"})") << key;
    }
    EXPECT_FALSE(c.alerts24h || c.alerts7d || c.decisions || c.machines);
    EXPECT_NE(c.reasons.at("machines").text().find("boom"), std::string::npos);
    EXPECT_EQ(c.bouncers, 1);
    EXPECT_TRUE(c.healthy);
}

TEST_F(Snapshot, CountsFollowTheEngineSinceRules) {
    for (Clock::duration age :
         {Clock::duration(1min), Clock::duration(23h), Clock::duration(25h), Clock::duration(167h)}) {
        engine.add(startedAgo(age));
    }
    engine.add(startedAgo(169h));
    FakeAlert expired = startedAgo(2h);
    expired.decisions = {FakeDecision{.until = Clock::now() - 1s}, FakeDecision{.until = Clock::now() + 1h}};
    engine.add(expired);
    Counters c = snapshot()->counters(timed());
    EXPECT_EQ(c.alerts24h, 3);
    EXPECT_EQ(c.alerts7d, 5);
    EXPECT_EQ(c.decisions, 6);  // one per alert, and the one of two not yet expired
}

TEST_F(Snapshot, SmallRequestsAddNewAlertsAndAFullReadDropsDeletedOnes) {
    SnapshotOptions options;
    options.reconcileEvery = 1h;
    auto s = snapshot(options);
    int64_t kept = engine.add(startedAgo(2h));
    int64_t gone = engine.add(startedAgo(3h));
    ASSERT_EQ((*s->alerts(timed()))->alerts.size(), 2u);
    // An update asks only for the alerts that started since the last read (and a minute before).
    engine.add(startedAgo(10s));
    s->invalidate();
    auto updated = s->alerts(timed());
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ((*updated)->alerts.size(), 3u);
    auto asked = lapi.requests("GET", "/v1/alerts").back().query;
    EXPECT_NE(asked.find("since="), std::string::npos) << asked;
    // Deleted behind Palisor's back: only a full read sees it go.
    engine.remove(gone);
    SnapshotOptions everyTime;
    everyTime.reconcileEvery = 0s;
    everyTime.fullReadSpacing = 0;
    auto reconciling = snapshot(everyTime);
    ASSERT_EQ((*reconciling->alerts(timed()))->alerts.size(), 2u);
    engine.remove(kept);
    reconciling->invalidate();
    auto after = reconciling->alerts(timed());
    ASSERT_TRUE(after.ok());
    EXPECT_EQ((*after)->alerts.size(), 1u);
    EXPECT_EQ(lapi.requests("GET", "/v1/alerts").back().query, "limit=100");
}

TEST_F(Snapshot, AnUpdateThatFindsNothingNewKeepsTheVersion) {
    // Alerts of one created second too: each one read is found among them by its id.
    FakeAlert same = startedAgo(10s);
    for (int i = 0; i < 4; ++i) engine.add(same);
    engine.add(startedAgo(2h));
    auto s = snapshot();
    auto first = s->alerts(timed());
    ASSERT_TRUE(first.ok());
    s->invalidate();
    auto again = s->alerts(timed());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(first->get(), again->get());
    engine.add(startedAgo(1s));
    s->invalidate();
    auto grown = s->alerts(timed());
    ASSERT_TRUE(grown.ok());
    EXPECT_NE(first->get(), grown->get());
    EXPECT_EQ((*grown)->alerts.size(), 6u);
    // A new alert of a second the index already holds is new all the same.
    engine.add(same);
    s->invalidate();
    auto sameSecond = s->alerts(timed());
    ASSERT_TRUE(sameSecond.ok());
    EXPECT_EQ((*sameSecond)->alerts.size(), 7u);
}

// A listener hears of each version a read hands out once, with that version: the first, one with
// a new alert; not a read that keeps the version, nor one that fails.
TEST_F(Snapshot, ItsListenersHearOfEachNewVersionOnce) {
    engine.add(startedAgo(2h));
    auto s = snapshot();
    std::mutex mu;
    std::vector<std::shared_ptr<const AlertIndex>> heard;
    s->onNewAlerts([&](const std::shared_ptr<const AlertIndex>& index) {
        std::lock_guard lock(mu);
        heard.push_back(index);
    });
    // The listener runs after the read's callers have the version: each step waits for it.
    auto heardSoFar = [&](size_t count) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(mu);
                if (heard.size() >= count) return heard;
            }
            std::this_thread::sleep_for(1ms);
        }
        std::lock_guard lock(mu);
        return heard;
    };
    auto first = s->alerts(timed());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(heardSoFar(1), (std::vector{*first}));
    s->invalidate();
    auto kept = s->alerts(timed());
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->get(), first->get());
    engine.add(startedAgo(1s));
    s->invalidate();
    auto grown = s->alerts(timed());
    ASSERT_TRUE(grown.ok());
    EXPECT_EQ(heardSoFar(2), (std::vector{*first, *grown}));
    lapi.on("GET", "/v1/alerts", FakeResponse::json(500, R"({"message":"down"})"));
    s->invalidate();
    EXPECT_FALSE(s->alerts(timed()).ok());
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(heard.size(), 2u);
}

// Asked for first and waited for later: the version held meanwhile is the last one read, and the
// wait gives a version read after the ask (never the held one when the engine changed before it).
TEST_F(Snapshot, AnUpdateAskedForNowIsWaitedForLater) {
    engine.add(startedAgo(2h));
    auto s = snapshot();
    EXPECT_EQ(s->heldAlerts(), nullptr);
    auto first = s->alerts(timed());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(s->heldAlerts(), *first);
    engine.add(startedAgo(1s));
    auto asked = s->askAlerts(0s);
    std::shared_ptr<const AlertIndex> held = s->heldAlerts();
    auto updated = s->alerts(timed(), asked);
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ((*updated)->alerts.size(), 2u);
    EXPECT_NE(*updated, *first);
    // Nothing new: the update hands the held version back.
    auto again = s->alerts(timed(), s->askAlerts(0s));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *updated);
    // held is the first version or, had the update already ended, the second: never another.
    EXPECT_TRUE(held == *first || held == *updated);
}

TEST_F(Snapshot, AnUpdateDropsRecentAlertsDeletedBehindItsBack) {
    SnapshotOptions options;
    options.reconcileEvery = 1h;
    auto s = snapshot(options);
    int64_t recent = engine.add(startedAgo(20s));
    int64_t old = engine.add(startedAgo(2h));
    ASSERT_EQ((*s->alerts(timed()))->alerts.size(), 2u);
    engine.remove(recent);
    engine.remove(old);
    s->invalidate();
    auto updated = s->alerts(timed());
    ASSERT_TRUE(updated.ok());
    // The recent one lay inside the update's window; the old one waits for the next full read.
    ASSERT_EQ((*updated)->alerts.size(), 1u);
    EXPECT_EQ((*updated)->alerts.front().key.id, old);
}

TEST_F(Snapshot, UpdatesLeaveOutTheSecondOfAnAlertHoldingThousandsOfDecisions) {
    SnapshotOptions options;
    options.reconcileEvery = 1h;
    auto s = snapshot(options);
    FakeAlert imported = startedAgo(20s);
    imported.decisions.assign(1200, FakeDecision{.origin = "cscli-import", .until = Clock::now() + 4h});
    int64_t heavy = engine.add(imported);
    ASSERT_EQ((*s->alerts(timed()))->alerts.size(), 1u);
    ASSERT_EQ(engine.served(heavy), 1);
    // Alerts before and after its second still come in; it is neither read again nor dropped.
    int64_t before = engine.add(startedAgo(30s));
    int64_t after = engine.add(startedAgo(5s));
    s->invalidate();
    auto updated = s->alerts(timed());
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ((*updated)->alerts.size(), 3u);
    EXPECT_EQ(engine.served(heavy), 1);
    EXPECT_EQ(engine.served(before), 1);
    EXPECT_EQ(engine.served(after), 1);
    EXPECT_EQ((*updated)->countActiveDecisions(engineNow()), 1202);
}

TEST_F(Snapshot, AChangeDuringAFetchIsSeenByTheNextCaller) {
    // A count whose fetch began before a bouncer was added must not answer a caller that came
    // after: that caller waits for a run of its own.
    cscli.answer(BouncersArgs, {.Stdout = "[]", .SleepMilliseconds = 300});
    auto s = snapshot();
    auto early = std::async(std::launch::async, [&] { return s->counters(timed()); });
    std::this_thread::sleep_for(100ms);  // its cscli run is under way
    cscli.answer(BouncersArgs, {.Stdout = R"([{"name":"new"}])"});
    s->invalidateCounters();
    EXPECT_EQ(s->counters(timed()).bouncers, 1);
    early.get();
    auto calls = cscli.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), BouncersArgs), 2);
}

TEST_F(Snapshot, PalisorsOwnDeletionsLeaveAtOnceAndStayGone) {
    int64_t alert = engine.add(startedAgo(1h));
    FakeAlert two = startedAgo(2h);
    two.decisions = {FakeDecision{.id = 501, .until = Clock::now() + 1h},
                     FakeDecision{.id = 502, .until = Clock::now() + 1h}};
    engine.add(two);
    auto s = snapshot();
    ASSERT_EQ((*s->alerts(timed()))->countActiveDecisions(engineNow()), 3);
    s->forgetAlert(alert);
    s->forgetDecision(501);
    auto now = s->alerts(timed());
    ASSERT_TRUE(now.ok());
    EXPECT_EQ((*now)->alerts.size(), 1u);
    EXPECT_EQ((*now)->countActiveDecisions(engineNow()), 1);
    EXPECT_EQ((*now)->alerts.front().decisionCount, 1);
    // An update read before the engine took the deletion in would bring them back: it does not.
    s->invalidate();
    EXPECT_EQ((*s->alerts(timed()))->alerts.size(), 1u);
}

TEST_F(Snapshot, HealthIsOneProbeSharedByEveryCaller) {
    lapi.on("GET", "/v1/alerts/0", FakeResponse{200, "null", {}, 200ms, FakeResponse::Action::Answer});
    auto s = snapshot();
    std::vector<std::future<bool>> callers;
    for (int i = 0; i < 10; ++i) callers.push_back(std::async(std::launch::async, [&] { return s->healthy(timed()); }));
    for (auto& c : callers) EXPECT_TRUE(c.get());
    EXPECT_EQ(lapi.count("GET", "/v1/alerts/0"), 1);
}

TEST(AlertIndex, TalliesByScenarioCountryAndHour) {
    auto texts = std::make_shared<TextTable>();
    AlertIndexBuilder builder(texts);
    EngineTime hour = std::chrono::floor<std::chrono::hours>(engineNow()) - std::chrono::hours(3);
    auto add = [&](int64_t id, EngineTime start, std::string scenario, std::string country) {
        AlertSummary a;
        a.ID = id;
        a.CreatedAt = formatEngineTime(start + std::chrono::seconds(5));
        a.StartAt = formatEngineTime(start);
        a.Scenario = std::move(scenario);
        a.Source.CN = std::move(country);
        ASSERT_TRUE(builder.add(a, engineNow()).ok());
    };
    add(1, hour + 10min, "ssh-bf", "FR");
    add(2, hour + 50min, "ssh-bf", "DE");
    add(3, hour + 70min, "http-probing", "FR");
    add(4, hour - 30h, "ssh-bf", "FR");  // outside the window
    add(5, hour + 80min, "http-probing", "");
    auto index = builder.finish(engineNow());
    Tallies t = index->tallies(hour - 1h);
    EXPECT_EQ(t.byScenario, (std::map<std::string, int64_t>{{"http-probing", 2}, {"ssh-bf", 2}}));
    EXPECT_EQ(t.byCountry, (std::map<std::string, int64_t>{{"", 1}, {"DE", 1}, {"FR", 2}}));
    auto start = std::chrono::duration_cast<std::chrono::seconds>(hour.time_since_epoch()).count();
    EXPECT_EQ(t.byHour, (std::map<int64_t, int64_t>{{start, 2}, {start + 3600, 2}}));
    // In listing order: newest created first.
    std::vector<int64_t> ids;
    for (const auto& a : index->alerts) ids.push_back(a.key.id);
    EXPECT_EQ(ids, (std::vector<int64_t>{5, 3, 2, 1, 4}));
}

}  // namespace
}  // namespace palisor::crowdsec
