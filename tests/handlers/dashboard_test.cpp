// The dashboard page and the status API over the fake engine and fake cscli: the cards, the two
// panels and their empty states, the 10-row cap, recent decisions of every origin read through the
// Local API, the counters with cscli present and absent, exact counts past the old caps, failing
// sources shown as unknown (null) with their reasons, the bodies byte for byte, hostile values.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/form.h"
#include "harness.h"

namespace palisor::handlers {
namespace {

using fakes::FakeAlert;
using fakes::FakeAnswer;
using fakes::FakeDecision;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using testing::Contains;
using testing::HarnessOptions;
using testing::Lacks;
using testing::PageHarness;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// These vectors serve twice: they pick which command line a fake answer belongs to, and they are
// compared with the recorded calls. Both sides match whole vectors, so a change to the arguments
// the handlers pass has to be made here too.
const std::vector<std::string> BouncersArgs{"bouncers", "list", "-o", "json"};
const std::vector<std::string> MachinesArgs{"machines", "list", "-o", "json"};

// A decision that expires at half past a minute, so that its expiry reads the same however long
// the request takes.
Clock::time_point expiry(Clock::duration from = 4h) {
    // Flooring drops the seconds and 30 are put back: at 08:49:10 the default gives 12:49:30. The
    // result lies within 30 seconds of the exact time, so "4h" leaves between 3 h 59 min 30 s and
    // 4 h 0 min 30 s.
    return std::chrono::floor<std::chrono::minutes>(Clock::now() + from) + 30s;
}

// An alert stored `age` ago (and started a minute before), holding `decisions`.
FakeAlert alertAged(Clock::duration age, std::vector<FakeDecision> decisions = {},
                    std::string scenario = "crowdsecurity/ssh-bf") {
    // Each call reads the clock again, so the age counts from the moment the alert is built, not
    // from a common start. Ages placed well away from 24 and 168 hours keep an alert on its side
    // of a counting window while the test runs.
    FakeAlert a;
    a.created = Clock::now() - age;
    a.started = a.created - 1min;
    a.scenario = std::move(scenario);
    a.source = "203.0.113.50";
    a.eventsCount = 6;
    a.decisions = std::move(decisions);
    return a;
}

// The expiry as the pages show it: "2026-12-20 08:53:30 UTC".
std::string shownExpiry(Clock::time_point until) {
    // The time is split in two: whole days give the calendar date, and what remains after midnight
    // gives the clock. For the example above, the day is 2026-12-20 and the remainder 8 h 53 min
    // 30 s. The system clock counts in UTC, so no time zone conversion is needed.
    auto seconds = std::chrono::floor<std::chrono::seconds>(until);
    auto day = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date{day};
    std::chrono::hh_mm_ss clock{seconds - day};
    // A year converts explicitly to int, and months and days to unsigned; the casts give fmt plain
    // numbers that the zero-padded widths apply to.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

// Counts matches that do not overlap, as each search resumes behind the whole previous match: "aa"
// is found twice in "aaaa". The needle must not be empty, or the search would never move forward.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The markup of the panel titled `title`, up to the next panel or the end of the content.
std::string panel(const std::string& page, const std::string& title) {
    // The closing tag is part of the search, so a title matches whole and not as the start of a
    // longer one.
    size_t start = page.find(R"(<span class="panel-title">)" + title + "</span>");
    // A missing panel gives an empty string, on which every Lacks check passes. A test that relies
    // on Lacks therefore also needs a Contains check on the same panel.
    if (start == std::string::npos) return "";
    // The search begins at the title, behind the panel's own opening tag, so it finds the
    // following panel. The last panel has none after it and runs to the end of the page.
    size_t end = page.find(R"(<div class="panel">)", start);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// ---- Dashboard page ------------------------------------------------------------------------

TEST(Dashboard, CardsWithTheirIdsAndPlaceholders) {
    struct Case {
        bool cscli;
        const char* agents;
    };
    // Only the two agent cards depend on cscli: with it they start as a dash to be filled in
    // later, without it they say "n/a" at once. The other three cards expect the dash in both
    // runs.
    for (Case c : {Case{true, "—"}, Case{false, "n/a"}}) {
        PageHarness h(HarnessOptions{.cscliPresent = c.cscli});
        // The engine answers with an empty list, and the cards still have to show the dash: the
        // page must not present a zero of its own before the counters are fetched.
        h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, "[]"));
        auto w = h.get("/");
        ASSERT_EQ(w.status(), 200);
        const std::string& p = w.body();
        struct Card {
            const char* style;
            const char* label;
            const char* id;
            std::string value;
            const char* sub;
        };
        for (const Card& card : {Card{"stat-card--threat", "Active Bans", "stat-decisions", "—", "decisions in effect"},
                                 Card{"stat-card--warn", "Alerts (24h)", "stat-alerts-24h", "—", "last 24 hours"},
                                 Card{"stat-card--warn", "Alerts (7d)", "stat-alerts-7d", "—", "last 7 days"},
                                 Card{"stat-card--accent", "Bouncers", "stat-bouncers", c.agents, "registered agents"},
                                 Card{"stat-card--safe", "Machines", "stat-machines", c.agents, "registered agents"}}) {
            // The raw string spans several lines, so line breaks and indentation are compared as
            // well. Reindenting the card template breaks this check even when the browser would
            // show the same page.
            std::string markup = fmt::format(R"(<div class="stat-card {}">
      <div class="stat-label">{}</div>
      <div class="stat-value" id="{}">{}</div>
      <div class="stat-sub">{}</div>)",
                                             card.style, card.label, card.id, card.value, card.sub);
            EXPECT_TRUE(Contains(p, markup)) << "cscli " << c.cscli;
        }
        // The script reads its settings from the page: no inline script sets them.
        EXPECT_TRUE(Contains(p, fmt::format(R"(id="dashboard" data-poll-interval="15" data-cli-available="{}">)",
                                            c.cscli ? "true" : "false")));
        EXPECT_TRUE(Contains(p, R"(<script src="/static/js/dashboard.js"></script>)"));
        // Without cscli the page may not even try to start it. With cscli present this test makes
        // no statement about the calls.
        if (!c.cscli) {
            EXPECT_TRUE(h.cscli.calls().empty());
        }
    }
}

// Both panels draw on the one alerts answer, so a single fake response decides the state of both.
// An empty list and a JSON null count as a good answer with nothing in it; an error status, a 200
// with an unreadable body and a closed connection count as failures.
TEST(Dashboard, EmptyStatesOnlyWhenTheEngineAnsweredNothing) {
    struct Case {
        const char* name;
        bool cscli;
        FakeResponse alerts;
        const char* failure;  // the words of the failure, nullptr when the engine answered
    };
    for (const Case& c :
         {Case{"Empty", true, FakeResponse::json(200, "[]"), nullptr},
          Case{"Null", true, FakeResponse::json(200, "null"), nullptr},
          Case{"Failing", true, FakeResponse::json(500, R"({"message":"x"})"), "the Local API answered 500: x"},
          Case{"Garbage", true, FakeResponse::json(200, "{not json"), "lapi decode response"},
          Case{"NoCscli", false, FakeResponse::close(), "the Local API: "}}) {
        PageHarness h(HarnessOptions{.cscliPresent = c.cscli});
        // cscli answers well by default, so the failures expected below can come only from the
        // Local API.
        h.cscli.answerDefault({.Stdout = "[]"});
        h.lapi.on("GET", "/v1/alerts", c.alerts);
        auto w = h.get("/");
        ASSERT_EQ(w.status(), 200) << c.name;
        std::string decisions = panel(w.body(), "Recent Decisions");
        std::string alerts = panel(w.body(), "Recent Alerts");
        EXPECT_TRUE(Contains(decisions, R"(<a href="/decisions" class="panel-link">View all</a>)")) << c.name;
        EXPECT_TRUE(Contains(alerts, R"(<a href="/alerts" class="panel-link">View all</a>)")) << c.name;
        // Holds in both branches: neither an empty nor a failed panel may draw a table, not even
        // its header row.
        EXPECT_TRUE(Lacks(w.body(), "<table")) << c.name;
        if (c.failure == nullptr) {
            EXPECT_TRUE(Contains(decisions, R"(<div class="empty-text">No active decisions</div>)")) << c.name;
            EXPECT_TRUE(Contains(decisions, R"(<div class="empty-sub">CrowdSec has not issued any bans</div>)"))
                << c.name;
            EXPECT_TRUE(Contains(alerts, R"(<div class="empty-text">No recent alerts</div>)")) << c.name;
            EXPECT_TRUE(Contains(alerts, R"(<div class="empty-sub">No threat activity detected</div>)")) << c.name;
            // Nothing but the access line is logged.
            EXPECT_EQ(h.logs().size(), 1u) << c.name;
            // The checks below are for failed reads only; a case without failure words ends here.
            continue;
        }
        // Data that could not be read is never shown as "nothing".
        EXPECT_TRUE(Lacks(w.body(), "empty-state")) << c.name;
        // The failure text differs between the panels only in its first word, so each panel is
        // paired with the word it must use, as in "Alerts could not be read: the Local API
        // answered 500: x".
        for (const auto& [text, what] : {std::pair{decisions, "Decisions"}, std::pair{alerts, "Alerts"}}) {
            EXPECT_TRUE(Contains(text, R"(<div class="engine-down" role="alert">)")) << c.name;
            EXPECT_TRUE(Contains(text, R"(<div class="engine-down-title">Engine unreachable</div>)")) << c.name;
            // The expected words may be just the beginning of the reason. For the closed
            // connection they stop after "the Local API: ", leaving the transport's own wording
            // open.
            EXPECT_TRUE(Contains(text, fmt::format("{} could not be read: {}", what, c.failure))) << c.name;
            // Each case has a new harness and this is its first page load, so there is no earlier
            // good read whose time could be given.
            EXPECT_TRUE(Contains(text, "No good answer since Palisor started")) << c.name;
        }
    }
}

TEST(Dashboard, AFailureAfterAGoodReadSaysWhenItWas) {
    PageHarness h;
    h.engine.add(alertAged(10min, {FakeDecision{.value = "192.0.2.9", .until = expiry()}}));
    // This first load is a precondition, hence the assert: it records a good read and proves that
    // the row was there, without which its absence later would mean nothing.
    ASSERT_TRUE(Contains(panel(h.get("/").body(), "Recent Decisions"), "192.0.2.9"));
    // From here on the route gives this fixed error instead of the alerts held by the fake engine.
    // The next page load must notice it at once, so loading the dashboard has to read the engine
    // again rather than reuse the snapshot.
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(500, R"({"message":"database is locked"})"));
    std::string decisions = panel(h.get("/").body(), "Recent Decisions");
    EXPECT_TRUE(Contains(decisions, "Decisions could not be read: the Local API answered 500: database is locked"));
    EXPECT_TRUE(std::regex_search(decisions, testing::LastGoodAnswer)) << decisions;
    // The rows of the last good read are not shown as if they were current.
    EXPECT_TRUE(Lacks(decisions, "192.0.2.9"));
}

TEST(Dashboard, AtMostTenRowsEachAndTheColumns) {
    PageHarness h;
    // Thirteen alerts, the newest holding three decisions: the panels keep ten rows each.
    for (int i = 12; i >= 0; --i) {
        // Ages run from 22 minutes down to 10, so the alerts go in oldest first and the one with i
        // = 0 is the newest.
        std::vector<FakeDecision> decisions{FakeDecision{.value = "192.0.2." + std::to_string(i), .until = expiry()}};
        // Grows the newest alert from one decision to three by copying the first. That makes 12 +
        // 3 = 15 decisions and 13 alerts, so both panels have more than the ten rows they may
        // show.
        if (i == 0) decisions.resize(3, decisions.front());
        h.engine.add(alertAged(std::chrono::minutes(10 + i), decisions));
    }
    auto w = h.get("/");
    ASSERT_EQ(w.status(), 200);
    std::string decisions = panel(w.body(), "Recent Decisions");
    std::string alerts = panel(w.body(), "Recent Alerts");
    EXPECT_EQ(countOf(decisions, "<tr>"), 11u);  // header + 10
    EXPECT_EQ(countOf(alerts, "<tr>"), 11u);
    EXPECT_TRUE(Contains(decisions, "<th>Value</th><th>Type</th><th>Origin</th><th>Time left</th>"));
    EXPECT_TRUE(Contains(alerts, "<th>Scenario</th><th>Source</th><th>Events</th><th>Date</th>"));
    EXPECT_TRUE(Contains(decisions, R"(<span class="badge badge-red">ban</span>)"));
    EXPECT_TRUE(Contains(decisions, R"(<span class="badge badge-cyan">crowdsec</span>)"));
    // The engine gives the time left; the expiry shown is the time of the answer plus that, in UTC,
    // and the cell says what is left in words.
    EXPECT_TRUE(Contains(decisions, "title=\"expires " + shownExpiry(expiry()) + "\">"));
    // The expiry is rounded to half past a minute, so the time left is a little under or over four
    // hours depending on the second at which the test runs. Both wordings are correct.
    EXPECT_TRUE(decisions.find(">3 h 59 min</td>") != std::string::npos ||
                decisions.find(">4 h</td>") != std::string::npos)
        << decisions;
    EXPECT_TRUE(Contains(alerts, ">crowdsecurity/ssh-bf</a></td>"));  // linked to the alert's page
    EXPECT_TRUE(Contains(alerts, ">203.0.113.50</td>"));
    EXPECT_TRUE(Contains(alerts, ">6</td>"));
    EXPECT_TRUE(Lacks(w.body(), "empty-state"));
    // Both panels come from the snapshot, read through the Local API, pages of 100: cscli runs only
    // for the count of stale bouncers and machines (kept for a minute).
    EXPECT_EQ(h.cscli.calls(), (std::vector<std::vector<std::string>>{{"bouncers", "list", "-o", "json"},
                                                                      {"machines", "list", "-o", "json"}}));
    for (const RecordedRequest& r : h.lapi.requests("GET", "/v1/alerts")) EXPECT_EQ(r.query, "limit=100");
    EXPECT_EQ(h.engine.loops(), 0);
}

TEST(Dashboard, RecentDecisionsOfEveryOriginAndOnlyActiveOnes) {
    PageHarness h;
    // The older alert is added first and holds an expired decision next to two active ones. The
    // panel must filter by each decision's own expiry, and must put the later alert on top
    // although it was added second.
    h.engine.add(alertAged(1h, {FakeDecision{.value = "198.51.100.1", .origin = "lists", .until = expiry()},
                                FakeDecision{.value = "198.51.100.2", .origin = "cscli-import", .until = expiry()},
                                FakeDecision{.value = "198.51.100.3", .until = Clock::now() - 1min}}));
    h.engine.add(alertAged(10min, {FakeDecision{.value = "198.51.100.4", .origin = "CAPI", .until = expiry()}}));
    auto w = h.get("/");
    std::string decisions = panel(w.body(), "Recent Decisions");
    // These checks also carry the order checks below: find returns the largest size_t for a
    // missing value, which would make some "less than" comparisons pass by accident.
    for (const char* value : {"198.51.100.1", "198.51.100.2", "198.51.100.4"}) {
        EXPECT_TRUE(Contains(decisions, value));
    }
    EXPECT_TRUE(Lacks(decisions, "198.51.100.3"));  // expired
    // Newest alert first, then its decisions in the engine's order.
    EXPECT_LT(decisions.find("198.51.100.4"), decisions.find("198.51.100.1"));
    EXPECT_LT(decisions.find("198.51.100.1"), decisions.find("198.51.100.2"));
}

TEST(Dashboard, LongScenarioIsCutTo32Bytes) {
    PageHarness h;
    // The scenario has 40 one-byte letters, of which 32 stay, followed by the ellipsis. The
    // expected text is bounded by ">" in front and the ellipsis behind, so 31 or 33 letters would
    // fail.
    h.engine.add(
        alertAged(5min, {FakeDecision{.type = "Captcha", .origin = "cscli", .until = expiry()}}, std::string(40, 'a')));
    auto w = h.get("/");
    EXPECT_TRUE(Contains(w.body(), ">" + std::string(32, 'a') + "…</a></td>"));
    // The type keeps its capital letter in the text while still getting the amber badge, so the
    // choice of colour must not depend on a lower-case spelling.
    EXPECT_TRUE(Contains(w.body(), R"(<span class="badge badge-amber">Captcha</span>)"));
    EXPECT_TRUE(Contains(w.body(), R"(<span class="badge badge-purple">cscli</span>)"));
}

TEST(Dashboard, HostileEngineValuesRenderInert) {
    PageHarness h;
    // Each field tries another way out of its place in the markup: the type closes a double-quoted
    // attribute, the origin a single-quoted one, the value opens a tag, and the scenario does
    // both.
    FakeAlert a = alertAged(5min,
                            {FakeDecision{.type = R"(ban" onclick="alert(2))",
                                          .value = "<script>alert(1)</script>",
                                          .origin = "'><svg onload=alert(3)>",
                                          .until = expiry()}},
                            R"("><img src=x onerror=alert(5)>)");
    a.source = "javascript:alert(6)";
    h.engine.add(a);
    auto w = h.get("/");
    ASSERT_EQ(w.status(), 200);
    const std::string& p = w.body();
    // The fragments include the raw "<" or quote that would make them active. Words such as
    // "onload=" on their own may stay in the page, as they are harmless inside escaped text.
    for (const char* raw : {"<script>alert(1)", R"(onclick="alert(2))", "<svg onload", "<img src=x"}) {
        EXPECT_TRUE(Lacks(p, raw));
    }
    EXPECT_TRUE(Contains(p, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    // A type the page does not know gets the gray badge, so the engine's value never becomes part
    // of a class name here. Its double quotes must arrive as &#34;.
    EXPECT_TRUE(Contains(p, R"(<span class="badge badge-gray">ban&#34; onclick=&#34;alert(2)</span>)"));
    EXPECT_TRUE(Contains(p, "&#39;&gt;&lt;svg onload=alert(3)&gt;"));
    EXPECT_TRUE(Contains(p, "&#34;&gt;&lt;img src=x onerror=alert(5)&gt;"));
    // As text, not as a link target.
    EXPECT_TRUE(Lacks(p, R"(href="javascript:)"));
    // The source has no character that needs escaping, so what matters is where it stands:
    // directly in a table cell.
    EXPECT_TRUE(Contains(p, ">javascript:alert(6)</td>"));
}

// ---- Status API ----------------------------------------------------------------------------

TEST(Stats, CountersInOrderAsCompactJson) {
    PageHarness h;
    // Two alerts of the last day, three more of the week; three active decisions and an expired one.
    h.engine.add(alertAged(2h, {FakeDecision{.until = expiry()}, FakeDecision{.until = Clock::now() - 1h}}));
    // Active decisions are one each from the alerts aged 2, 20 and 150 hours, which gives 3; the
    // expired one beside the first is not counted.
    h.engine.add(alertAged(20h, {FakeDecision{.until = expiry()}}));
    // The week is 168 hours, so the ages 2, 20, 30, 50, 100 and 150 count towards the 7 days,
    // which gives 6, and only 2 and 20 towards the 24 hours.
    for (auto age : {30h, 50h, 100h}) h.engine.add(alertAged(age));
    h.engine.add(alertAged(150h, {FakeDecision{.until = expiry(300h)}}));
    h.engine.add(alertAged(200h));  // started before the week
    h.cscli.answer(BouncersArgs, {.Stdout = R"([{"name":"a"},{"name":"b"}])"});
    h.cscli.answer(MachinesArgs,
                   {.Stdout = R"([{"machineId":"m1"},{"machineId":"m2"},{"machineId":"m3"},{"machineId":"m4"}])"});
    auto w = h.get("/api/v1/stats");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    // The whole body is compared, so the order of the keys, the lack of spaces and the final line
    // break are part of what clients get. A new counter has to be added here too.
    EXPECT_EQ(w.body(), R"({"decisions":3,"alerts_24h":2,"alerts_7d":6,"bouncers":2,"machines":4,"healthy":true,)"
                        R"("engine":"healthy",)"
                        R"("alert_ceiling":5000,"unknown":{}})"
                        "\n");
    // The cscli counters ran concurrently (either order), decisions came from the Local API.
    auto calls = h.cscli.calls();
    // Sorting removes the chance order of the two concurrent runs; "bouncers" sorts before
    // "machines", which matches the expected list.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{BouncersArgs, MachinesArgs}));
    // The health state comes from asking for alert 0, a request apart from the alerts list, made
    // once for this answer.
    EXPECT_EQ(h.lapi.count("GET", "/v1/alerts/0"), 1);
}

TEST(Stats, WithoutCscliItsCountersAreUnknownAndItIsNotRun) {
    PageHarness h(HarnessOptions{.cscliPresent = false});
    h.engine.add(alertAged(1h, {FakeDecision{.until = expiry()}}));
    // If cscli were run after all, this answer would turn the counters into 0. The null in the
    // body thus shows that a missing cscli is not mistaken for an empty list.
    h.cscli.answerDefault({.Stdout = "[]"});
    auto w = h.get("/api/v1/stats");
    EXPECT_EQ(w.status(), 200);
    // Missing cscli makes two counters unknown but leaves "healthy" true: absence is a matter of
    // setup, unlike a cscli that is refused its rights.
    EXPECT_EQ(w.body(), R"({"decisions":1,"alerts_24h":1,"alerts_7d":1,"bouncers":null,"machines":null,)"
                        R"("healthy":true,"engine":"healthy","alert_ceiling":5000,)"
                        R"("unknown":{"bouncers":"cscli is not available","machines":"cscli is not available"}})"
                        "\n");
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(Stats, CountsAreExactPastTheOldCaps) {
    PageHarness h;
    // 6000 alerts of the last day and 700 decisions: counted whole, read in pages of 100.
    std::vector<FakeAlert> alerts;
    for (int i = 0; i < 6000; ++i) {
        // The alerts are 12 seconds apart, so the oldest is 60 + 12 * 5999 = 72048 seconds old,
        // about 20 hours. All 6000 fall within both windows, and the two alert counters must
        // agree.
        FakeAlert a = alertAged(std::chrono::seconds(60 + 12 * i));
        a.events = 0;
        if (i < 700) a.decisions = {FakeDecision{.until = expiry()}};
        alerts.push_back(std::move(a));
    }
    h.engine.addAll(std::move(alerts));
    h.cscli.answerDefault({.Stdout = "[]"});
    auto w = h.get("/api/v1/stats");
    // The count of 6000 stands next to an "alert_ceiling" of 5000: the ceiling is reported to the
    // client but must not cut the counters.
    EXPECT_EQ(w.body(),
              R"({"decisions":700,"alerts_24h":6000,"alerts_7d":6000,"bouncers":0,"machines":0,"healthy":true,)"
              R"("engine":"healthy","alert_ceiling":5000,"unknown":{}})"
              "\n");
    EXPECT_EQ(h.engine.loops(), 0);
    // The request size stays at 100 or less, so an exact count has to come from reading more
    // pages, not from asking for a larger one.
    for (int64_t limit : h.engine.limits()) EXPECT_LE(limit, 100);
}

// Alerts, health probe and cscli are set separately for each case, so a failure in one can be seen
// to leave the others' results alone. In "CscliFails" the alert counters are real zeros while the
// cscli counters are null.
TEST(Stats, AFailingSourceIsUnknownWithItsReasonNeverZero) {
    struct Case {
        const char* name;
        FakeResponse alerts;
        FakeResponse health;
        FakeAnswer cscli;
        std::string counts;                // the body up to "unknown"
        std::vector<std::string> unknown;  // the keys with a reason
        std::string reason;                // the words of their reason, as a page shows them
    };
    // Decisions are read out of the alerts, so a failed alerts request makes three counters
    // unknown together.
    const std::vector<std::string> alertKeys{"alerts_24h", "alerts_7d", "decisions"};
    for (const Case& c : {
             Case{"LapiDown",
                  FakeResponse::close(),
                  FakeResponse::close(),
                  {.Stdout = "[]"},
                  R"({"decisions":null,"alerts_24h":null,"alerts_7d":null,"bouncers":0,"machines":0,"healthy":false)",
                  alertKeys,
                  "the Local API: "},
             Case{"LapiServerError",
                  FakeResponse::json(500, "{}"),
                  FakeResponse::json(503, "{}"),
                  {.Stdout = "[]"},
                  R"({"decisions":null,"alerts_24h":null,"alerts_7d":null,"bouncers":0,"machines":0,"healthy":false)",
                  alertKeys,
                  "the Local API answered 500: {}"},
             // A 403 is an answer below 500: the engine is up, the machine lacks the right.
             Case{"LapiForbidden",
                  FakeResponse::json(403, R"({"message":"denied"})"),
                  FakeResponse::json(403, "{}"),
                  {.Stdout = "[]"},
                  R"({"decisions":null,"alerts_24h":null,"alerts_7d":null,"bouncers":0,"machines":0,"healthy":true)",
                  alertKeys,
                  "Access denied: re-register machine with admin rights"},
             Case{"CscliFails",
                  FakeResponse::json(200, "null"),
                  FakeResponse::json(200, "null"),
                  {.Stderr = "boom", .Exit = 1},
                  R"({"decisions":0,"alerts_24h":0,"alerts_7d":0,"bouncers":null,"machines":null,"healthy":true)",
                  {"bouncers", "machines"},
                  "boom"},
         }) {
        // A new harness for each case keeps an earlier snapshot or cscli result from filling in
        // for the failing source.
        PageHarness h;
        h.lapi.on("GET", "/v1/alerts", c.alerts);
        h.lapi.on("GET", "/v1/alerts/0", c.health);
        h.cscli.answerDefault(c.cscli);
        auto w = h.get("/api/v1/stats");
        EXPECT_EQ(w.status(), 200) << c.name;
        // Only the start of the body is fixed, up to "healthy"; the engine's wording and the
        // reasons after it are left to other checks.
        EXPECT_TRUE(w.body().starts_with(c.counts + R"(,"engine":)")) << c.name << ": " << w.body();
        for (const std::string& key : c.unknown) {
            // No closing quote is searched for, so the reason is compared by its beginning. This
            // allows "the Local API: " to stand for whatever connection error follows.
            EXPECT_TRUE(Contains(w.body(), "\"" + key + "\":\"" + c.reason)) << c.name << ": " << w.body();
        }
        // The request behind a reason is left to the log.
        EXPECT_TRUE(Lacks(w.body(), "/v1/")) << c.name << ": " << w.body();
    }
}

TEST(Health, Bodies) {
    struct Case {
        const char* name;
        bool cscli;
        FakeResponse health;
        std::string want;
    };
    // These endings are shared by several cases. The message stays empty for a healthy and for an
    // unreachable engine; of the states used here, only a refused sign-in explains itself.
    const std::string healthy = R"("engine":"healthy","message":"")";
    const std::string unreachable = R"("engine":"unreachable","message":"")";
    // A new machine password: the engine answers, and refuses Palisor's sign-in; the badge says so,
    // and what to do.
    const std::string refused =
        R"("engine":"sign-in refused","message":"The Local API refused Palisor's sign-in: check )"
        R"x(crowdsec_api_login and crowdsec_api_password (cscli machines list shows the machines the engine knows)")x";
    // A 404 counts as healthy: alert 0 need not exist, it is enough that the engine answered. A
    // closed connection and a 500 both read as "unreachable". A 401 becomes "sign-in refused" when
    // the login is turned down as well, and is not healthy either.
    for (const Case& c : {
             Case{"HealthyWithCscli", true, FakeResponse::json(404, "{}"),
                  R"({"healthy":true,"cli_available":true,"cscli":"available",)" + healthy + "}"},
             Case{"HealthyWithoutCscli", false, FakeResponse::json(404, "{}"),
                  R"({"healthy":true,"cli_available":false,"cscli":"unavailable",)" + healthy + "}"},
             Case{"Down", true, FakeResponse::close(),
                  R"({"healthy":false,"cli_available":true,"cscli":"available",)" + unreachable + "}"},
             Case{"ServerError", true, FakeResponse::json(500, "{}"),
                  R"({"healthy":false,"cli_available":true,"cscli":"available",)" + unreachable + "}"},
             Case{"SignInRefused", true, FakeResponse::json(401, "{}"),
                  R"({"healthy":false,"cli_available":true,"cscli":"available",)" + refused + "}"},
         }) {
        PageHarness h(HarnessOptions{.cscliPresent = c.cscli});
        h.lapi.on("GET", "/v1/alerts/0", c.health);
        // The harness's engine takes any sign-in; this one refuses them.
        if (std::string(c.name) == "SignInRefused")
            h.lapi.on("POST", "/v1/watchers/login", FakeResponse::json(401, "{}"));
        auto w = h.get("/api/v1/health");
        EXPECT_EQ(w.status(), 200) << c.name;
        EXPECT_EQ(w.headers().get("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(w.body(), c.want + "\n") << c.name;
        // The health answer reports whether cscli is available without starting it, so frequent
        // polling costs no process.
        EXPECT_TRUE(h.cscli.calls().empty()) << c.name;
    }
}

// cscli refused the engine's database: the health answer and the status API say so, and neither
// calls the state healthy, though the engine answers.
TEST(Health, CscliWithoutRightsIsNoHealthyState) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    // Only the bouncers listing is refused; any other cscli command gets the default empty list.
    // One refusal must be enough to change the overall state.
    h.cscli.answer({"bouncers", "list", "-o", "json"},
                   {.Stderr = R"(time="x" level=fatal msg="unable to create new database client: unable to set perms )"
                              R"(on /var/lib/crowdsec/data/crowdsec.db: chmod /var/lib/crowdsec/data/crowdsec.db: )"
                              R"(operation not permitted")"
                              "\n",
                    .Exit = 1});
    // The engine itself answers, so the unhealthy state below can come only from cscli.
    h.lapi.on("GET", "/v1/alerts/0", FakeResponse::json(404, "{}"));
    // This page has to come first: it runs cscli and meets the refusal. The health request does
    // not run cscli itself and can only report what an earlier run found.
    auto bouncers = h.get("/bouncers");
    EXPECT_TRUE(Contains(bouncers.body(), "engine-down-title\">cscli: no rights<")) << bouncers.body();
    // The reason is condensed from the log line: the time, the level, the "unable to create new
    // database client" part and the repeated "chmod" with its path are dropped. What is left is
    // the file, the cause and the command that helps.
    const std::string words =
        "cscli may not open the engine's database: unable to set perms on /var/lib/crowdsec/data/crowdsec.db: "
        "operation not permitted; run `systemctl enable --now palisor-cscli.socket` to allow it";
    auto health = h.get("/api/v1/health");
    EXPECT_EQ(health.body(), R"({"healthy":false,"cli_available":true,"cscli":"no rights","cscli_reason":")" + words +
                                 R"(","engine":"healthy","message":""})" + "\n");
    // The same words must appear as the reason for the unknown bouncers counter, so the badge and
    // the counters give the reader one explanation.
    auto stats = h.get("/api/v1/stats");
    EXPECT_TRUE(Contains(stats.body(), R"("healthy":false)")) << stats.body();
    EXPECT_TRUE(Contains(stats.body(), R"("bouncers":")" + words + "\"")) << stats.body();
}

TEST(StatusAPI, APollWithinTheFreshnessWindowAsksTheEngineNothing) {
    PageHarness h;
    h.engine.add(alertAged(1h));
    h.cscli.answerDefault({.Stdout = "[]"});
    ASSERT_EQ(h.get("/api/v1/stats").status(), 200);
    // The counts are taken after the first poll, which is allowed to read everything. Requests are
    // counted without a filter, so a repeated health probe or sign-in would fail the test as well
    // as a repeated alerts read.
    size_t asked = h.lapi.requests().size();
    size_t ran = h.cscli.calls().size();
    // Each poll must still answer 200, so an unchanged count cannot come from polls that failed
    // before reaching the data.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(h.get("/api/v1/stats").status(), 200);
    EXPECT_EQ(h.lapi.requests().size(), asked);
    EXPECT_EQ(h.cscli.calls().size(), ran);
}

TEST(StatusAPI, NeedsASession) {
    PageHarness h;
    for (const char* path : {"/api/v1/stats", "/api/v1/health", "/"}) {
        // API paths are redirected to the login page just like the dashboard; a client without a
        // session gets a 303, not a JSON error.
        auto w = h.send("GET", path, {}, /*withCookie=*/false);
        EXPECT_EQ(w.status(), 303) << path;
        EXPECT_EQ(w.headers().get("Location"), "/login") << path;
    }
    // The session check has to come before the handler's work: a request without a session must
    // neither start cscli nor cause a read of the alerts.
    EXPECT_TRUE(h.cscli.calls().empty());
    EXPECT_EQ(h.lapi.count("GET", "/v1/alerts"), 0);
}

}  // namespace
}  // namespace palisor::handlers
