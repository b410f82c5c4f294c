// The listing road against the fake engine, which loops forever on the limits the real one loops
// on: limits refused before sending, cursor paging in the engine's order with ties of one second
// broken by id, bursts that fill a cursor's bound, deep pages and pages past the end, the answer
// cap, and the memory of listing pages.
#include "crowdsec/alert_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crowdsec/decode.h"
#include "fakes/fake_engine.h"

namespace palisor::crowdsec {
namespace {

using fakes::FakeAlert;
using fakes::FakeDecision;
using fakes::FakeEngine;
using fakes::FakeLAPI;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

Context timed(std::chrono::milliseconds timeout = 20s) { return Context::withTimeout(Context::background(), timeout); }

AlertFilter filterOf(int64_t limit, int64_t offset = 0, std::string scenario = "") {
    AlertFilter f;
    f.Limit = limit;
    f.Offset = offset;
    f.Scenario = std::move(scenario);
    return f;
}

// `count` alerts created `spacing` apart, the newest `newestAge` ago, started a minute before
// they were created, each with one decision; every other one's for scenario "s/odd".
std::vector<FakeAlert> alertsOverTime(int count, Clock::duration spacing, Clock::duration newestAge = 10s) {
    std::vector<FakeAlert> alerts;
    Clock::time_point newest = Clock::now() - newestAge;
    for (int i = 0; i < count; ++i) {
        FakeAlert a;
        a.created = newest - (count - 1 - i) * spacing;  // ids grow with creation, as in the engine
        a.started = a.created - 1min;
        a.source = "192.0.2." + std::to_string(i % 250);
        a.decisions = {FakeDecision{.value = a.source, .scenario = i % 2 ? "s/odd" : "s/even"}};
        alerts.push_back(a);
    }
    return alerts;
}

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        lapi.acceptLogin();
        ASSERT_TRUE(client->Login(timed()).ok());
    }

    // Every id the listing walks through, in order, taking `step` rows at a time.
    std::vector<int64_t> walk(const AlertQuery& query, size_t step) {
        AlertListing<AlertRow> listing(*client, query, decodeAlertRows);
        std::vector<int64_t> ids;
        std::optional<ListingKey> cursor;
        for (int guard = 0; guard < 10000; ++guard) {
            auto page = listing.after(timed(), cursor, step);
            EXPECT_TRUE(page.ok()) << page.error().text();
            if (!page) break;
            for (const AlertRow& row : page->rows) ids.push_back(row.ID);
            if (page->end || page->rows.empty()) break;
            cursor = page->keys.back();
        }
        return ids;
    }

    static std::vector<int64_t> newestFirst(std::vector<int64_t> ids) {
        std::sort(ids.rbegin(), ids.rend());
        return ids;
    }

    FakeLAPI lapi;
    FakeEngine engine{lapi};
    std::shared_ptr<LAPIClient> client = NewLAPIClient(lapi.url(), "machine", "secret");
};

TEST_F(Listing, LimitsThatCanLoopAreRefusedBeforeSending) {
    for (int64_t limit : {101, 5000, -1}) {
        AlertQuery query;
        query.Limit = limit;
        LAPIClient::Decoder ignore = [](std::string_view) { return Status(Ok()); };
        auto s = client->QueryAlerts(timed(), query, ignore);
        ASSERT_FALSE(s.ok()) << limit;
        EXPECT_NE(s.error().text().find("refused"), std::string::npos) << s.error().text();
    }
    EXPECT_EQ(lapi.count("GET", "/v1/alerts"), 0);
}

TEST_F(Listing, TheFakeLoopsWhereTheEngineDoes) {
    // 150 alerts: 240 answers, 260 never does (the engine's own figures).
    engine.addAll(alertsOverTime(150, 3s));
    for (auto [limit, loops] : {std::pair{"240", 0}, std::pair{"260", 1}}) {
        auto c = Context::withTimeout(Context::background(), 300ms);
        LAPIClient::Decoder ignore = [](std::string_view) { return Status(Ok()); };
        // Sent as a raw request: the client's own road would refuse it.
        [[maybe_unused]] auto s = client->doJSON(c, "GET", std::string("/v1/alerts?limit=") + limit, nullptr, &ignore);
        EXPECT_EQ(engine.loops(), loops) << limit;
    }
}

TEST_F(Listing, EveryCallerWalksInPagesThatCannotLoop) {
    engine.addAll(alertsOverTime(250, 3s));
    struct Case {
        const char* name;
        AlertFilter filter;
        size_t want;
        int64_t firstId;
    };
    for (const Case& c :
         {Case{"All", {}, 250, 250}, Case{"LimitAboveWhatMatches", filterOf(260), 250, 250},
          Case{"LimitAndOffset", filterOf(51, 150), 51, 100}, Case{"OffsetPastTheEnd", filterOf(51, 300), 0, 0},
          Case{"Scenario", filterOf(0, 0, "s/odd"), 125, 250}}) {
        auto alerts = client->ListAlerts(timed(), c.filter);
        ASSERT_TRUE(alerts.ok()) << c.name << ": " << alerts.error().text();
        ASSERT_EQ(alerts->size(), c.want) << c.name;
        if (c.want > 0) {
            EXPECT_EQ(alerts->front().ID, c.firstId) << c.name;
        }
        for (size_t i = 1; i < alerts->size(); ++i) ASSERT_GT((*alerts)[i - 1].ID, (*alerts)[i].ID) << c.name;
        auto count = client->CountAlerts(timed(), c.filter);
        ASSERT_TRUE(count.ok()) << c.name;
        EXPECT_EQ(*count, c.want) << c.name;
    }
    EXPECT_EQ(engine.loops(), 0);
    for (int64_t limit : engine.limits()) {
        EXPECT_GE(limit, 0);
        EXPECT_LE(limit, AlertPageLimit);
    }
}

TEST_F(Listing, AWholeWalkTakesOneRequestPerPage) {
    engine.addAll(alertsOverTime(600, 3s));
    lapi.clearRequests();
    auto all = client->ListAlerts(timed(), {});
    ASSERT_TRUE(all.ok()) << all.error().text();
    EXPECT_EQ(all->size(), 600u);
    // 100, then 99 new ones a page (each page's first row is the cursor's own, again).
    EXPECT_EQ(lapi.count("GET", "/v1/alerts"), 7);
}

TEST_F(Listing, TiesWithinOneSecondAreBrokenByIdWithoutGapsOrRepeats) {
    // Bursts of alerts stored in one second, between quiet seconds, walked in steps that end
    // inside the bursts.
    std::vector<FakeAlert> alerts;
    Clock::time_point at = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 1h;
    for (int burst = 0; burst < 6; ++burst) {
        for (int i = 0; i < 9; ++i) alerts.push_back(FakeAlert{.created = at + std::chrono::milliseconds(100 * i)});
        at += 5s;
    }
    std::vector<int64_t> ids = engine.addAll(alerts);
    for (size_t step : {1u, 4u, 7u, 9u, 100u}) {
        EXPECT_EQ(walk({}, step), newestFirst(ids)) << "step " << step;
    }
    EXPECT_EQ(engine.loops(), 0);
}

TEST_F(Listing, ABurstLargerThanAPageIsReadWhole) {
    // 250 alerts stored in one second: no cursor bound can split them, so the rest under the
    // bound comes in one answer (limit 0), which always ends.
    std::vector<FakeAlert> alerts;
    Clock::time_point second = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 1h;
    for (int i = 0; i < 250; ++i) alerts.push_back(FakeAlert{.created = second + std::chrono::microseconds(i)});
    std::vector<FakeAlert> older = alertsOverTime(30, 10s, 2h);
    std::vector<int64_t> olderIds = engine.addAll(older);
    std::vector<int64_t> ids = engine.addAll(alerts);
    ids.insert(ids.end(), olderIds.begin(), olderIds.end());
    EXPECT_EQ(walk({}, 60), newestFirst(ids));
    EXPECT_EQ(engine.loops(), 0);
    bool wholeWindow = false;
    for (int64_t limit : engine.limits()) wholeWindow |= limit == 0;
    EXPECT_TRUE(wholeWindow);
}

TEST_F(Listing, ADeepPageCostsOneRequestAndAPagePastTheEndIsEmpty) {
    engine.addAll(alertsOverTime(600, 3s));
    AlertListing<AlertRow> listing(*client, {}, decodeAlertRows);
    // The cursor of row 500 (id 100) as an index would give it.
    auto top = client->ListAlerts(timed(), filterOf(1, 499));
    ASSERT_TRUE(top.ok() && top->size() == 1);
    ListingKey cursor = listingKey(top->front().ID, top->front().CreatedAt);
    lapi.clearRequests();
    auto page = listing.after(timed(), cursor, 51, /*overlap=*/1);
    ASSERT_TRUE(page.ok()) << page.error().text();
    ASSERT_EQ(page->rows.size(), 51u);
    EXPECT_EQ(page->rows.front().ID, 100);
    EXPECT_FALSE(page->end);
    EXPECT_EQ(lapi.count("GET", "/v1/alerts"), 1);

    auto oldest = client->ListAlerts(timed(), filterOf(1, 599));
    ASSERT_TRUE(oldest.ok() && oldest->size() == 1);
    ListingKey last = listingKey(oldest->front().ID, oldest->front().CreatedAt);
    lapi.clearRequests();
    auto past = listing.after(timed(), last, 51);
    ASSERT_TRUE(past.ok());
    EXPECT_TRUE(past->rows.empty());
    EXPECT_TRUE(past->end);
    EXPECT_EQ(lapi.count("GET", "/v1/alerts"), 1);
}

TEST_F(Listing, FiltersTravelWithTheCursor) {
    engine.addAll(alertsOverTime(300, 37s, 1min));
    AlertQuery recent;
    recent.Since = "1h";  // started within the hour: 2 min + 37 s * k <= 1 h for k = 0 to 94
    AlertQuery odd;
    odd.Scenario = "s/odd";
    EXPECT_EQ(walk(recent, 50).size(), 95u);
    std::vector<int64_t> oddIds = walk(odd, 30);
    ASSERT_EQ(oddIds.size(), 150u);
    for (int64_t id : oddIds) EXPECT_EQ(id % 2, 0) << id;  // ids from 1: the odd index i is an even id
    for (const auto& r : lapi.requests("GET", "/v1/alerts")) {
        EXPECT_TRUE(r.query.find("scenario=") != std::string::npos || r.query.find("since=") != std::string::npos)
            << r.query;
    }
}

TEST_F(Listing, AnAnswerPastTheCapFailsClearly) {
    client->setMaxAnswerBytes(64 << 10);
    FakeAlert big;
    big.events = 2000;  // some 150 kB of events
    engine.add(big);
    auto alerts = client->ListAlerts(timed(), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_NE(alerts.error().payload<AnswerTooLarge>(), nullptr);
    EXPECT_EQ(alerts.error().code(), ErrorCode::TooLarge);
    EXPECT_EQ(alerts.error().text(),
              "lapi GET /v1/alerts?limit=100: answer larger than 65536 bytes (setting max_engine_answer_mb)");
    client->setMaxAnswerBytes(1 << 20);
    EXPECT_TRUE(client->ListAlerts(timed(), {}).ok());
}

TEST(ListingCursors, RemembersPagesPerListingAndForgetsTheOldestListings) {
    ListingCursors cursors;
    cursors.remember("a", 2, {100, 7});
    cursors.remember("a", 5, {90, 3});
    EXPECT_EQ(cursors.lastOf("a", 2), (ListingKey{100, 7}));
    EXPECT_FALSE(cursors.lastOf("a", 3).has_value());
    EXPECT_FALSE(cursors.lastOf("b", 2).has_value());
    auto nearest = cursors.nearestBelow("a", 5);
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(nearest->first, 2);
    EXPECT_EQ(cursors.nearestBelow("a", 9)->first, 5);
    EXPECT_FALSE(cursors.nearestBelow("a", 2).has_value());
    for (size_t i = 0; i < ListingCursors::MaxListings; ++i) cursors.remember("other" + std::to_string(i), 1, {1, 1});
    EXPECT_FALSE(cursors.lastOf("a", 2).has_value());
}

}  // namespace
}  // namespace palisor::crowdsec
