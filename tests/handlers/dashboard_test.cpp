// The dashboard page and the status API over the fake Local API and fake cscli: the cards, the two
// panels and their empty states, the 10-row cap, the counters with cscli present and absent, the
// caps of the counters, a Local API that is down, the bodies byte for byte, hostile engine values.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/form.h"
#include "harness.h"

namespace palisor::handlers {
namespace {

using fakes::FakeAnswer;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using testing::Contains;
using testing::HarnessOptions;
using testing::Lacks;
using testing::PageHarness;

const std::vector<std::string> RecentDecisionsArgs{"decisions", "list", "-o", "json", "--limit", "10"};
const std::vector<std::string> StatsDecisionsArgs{"decisions", "list", "-o", "json", "--limit", "500"};
const std::vector<std::string> BouncersArgs{"bouncers", "list", "-o", "json"};
const std::vector<std::string> MachinesArgs{"machines", "list", "-o", "json"};

std::string jsonText(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

struct DecisionSpec {
    std::string value = "203.0.113.1";
    std::string type = "ban";
    std::string origin = "crowdsec";
    std::string until = "2026-12-20T08:48:44.123Z";
};

// cscli's answer: alerts, each holding its decisions. Here one decision per alert.
std::string cscliDecisions(const std::vector<DecisionSpec>& decisions) {
    std::string out = "[";
    for (size_t i = 0; i < decisions.size(); ++i) {
        const DecisionSpec& d = decisions[i];
        if (i > 0) out += ",";
        out += fmt::format(
            R"({{"id":{0},"decisions":[{{"id":{0},"origin":{1},"type":{2},"scope":"Ip","value":{3},"duration":"3h","until":{4},"scenario":"s"}}]}})",
            i + 1, jsonText(d.origin), jsonText(d.type), jsonText(d.value), jsonText(d.until));
    }
    return out + "]";
}

std::string cscliDecisions(size_t n) { return cscliDecisions(std::vector<DecisionSpec>(n)); }

struct AlertSpec {
    std::string scenario = "crowdsecurity/ssh-bf";
    std::string source = "203.0.113.50";
    int events = 6;
    std::string startAt = "2026-12-20 04:48:44 +0000 UTC";
};

std::string lapiAlerts(const std::vector<AlertSpec>& alerts) {
    std::string out = "[";
    for (size_t i = 0; i < alerts.size(); ++i) {
        const AlertSpec& a = alerts[i];
        if (i > 0) out += ",";
        out += fmt::format(
            R"({{"id":{},"scenario":{},"source":{{"scope":"Ip","value":{}}},"events_count":{},"start_at":{}}})", i + 1,
            jsonText(a.scenario), jsonText(a.source), a.events, jsonText(a.startAt));
    }
    return out + "]";
}

std::string lapiAlerts(size_t n) { return lapiAlerts(std::vector<AlertSpec>(n)); }

// The query value `key` of a recorded request.
std::string queryValue(const RecordedRequest& r, const std::string& key) {
    auto q = parseQuery(r.query);
    return q ? q->get(key) : "";
}

// Answers GET /v1/alerts by its "since": the 24-hour and 168-hour windows and the plain listing.
void alertsBySince(PageHarness& h, std::string day, std::string week, std::string plain = "[]") {
    h.lapi.handle("GET", "/v1/alerts", [day, week, plain](const RecordedRequest& r) {
        std::string since = queryValue(r, "since");
        if (since == "24h") return FakeResponse::json(200, day);
        if (since == "168h") return FakeResponse::json(200, week);
        return FakeResponse::json(200, plain);
    });
}

void healthy(PageHarness& h) { h.lapi.on("GET", "/v1/decisions", FakeResponse::json(200, "null")); }

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The markup of the panel titled `title`, up to the next panel or the end of the content.
std::string panel(const std::string& page, const std::string& title) {
    size_t start = page.find(R"(<span class="panel-title">)" + title + "</span>");
    if (start == std::string::npos) return "";
    size_t end = page.find(R"(<div class="panel">)", start);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// ---- Dashboard page ------------------------------------------------------------------------

TEST(Dashboard, CardsWithTheirIdsAndPlaceholders) {
    struct Case {
        bool cscli;
        const char* agents;
    };
    for (Case c : {Case{true, "—"}, Case{false, "n/a"}}) {
        PageHarness h(HarnessOptions{.cscliPresent = c.cscli});
        h.cscli.answer(RecentDecisionsArgs, {.Stdout = "[]"});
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
        if (!c.cscli) {
            EXPECT_TRUE(h.cscli.calls().empty());
        }
    }
}

TEST(Dashboard, EmptyStatesWhenTheEngineHasNothingOrFails) {
    struct Case {
        const char* name;
        bool cscli;
        FakeAnswer decisions;
        FakeResponse alerts;
    };
    for (const Case& c :
         {Case{"Empty", true, {.Stdout = "[]"}, FakeResponse::json(200, "[]")},
          Case{"Null", true, {.Stdout = "null"}, FakeResponse::json(200, "null")},
          Case{"Failing", true, {.Stderr = "boom", .Exit = 1}, FakeResponse::json(500, R"({"message":"x"})")},
          Case{"Garbage", true, {.Stdout = "{not json"}, FakeResponse::json(200, "{not json")},
          Case{"NoCscli", false, {.Stdout = cscliDecisions(3)}, FakeResponse::close()}}) {
        PageHarness h(HarnessOptions{.cscliPresent = c.cscli});
        h.cscli.answer(RecentDecisionsArgs, c.decisions);
        h.lapi.on("GET", "/v1/alerts", c.alerts);
        auto w = h.get("/");
        ASSERT_EQ(w.status(), 200) << c.name;
        std::string decisions = panel(w.body(), "Recent Decisions");
        std::string alerts = panel(w.body(), "Recent Alerts");
        EXPECT_TRUE(Contains(decisions, R"(<a href="/decisions" class="panel-link">View all</a>)")) << c.name;
        EXPECT_TRUE(Contains(decisions, R"(<div class="empty-text">No active decisions</div>)")) << c.name;
        EXPECT_TRUE(Contains(decisions, R"(<div class="empty-sub">CrowdSec has not issued any bans</div>)")) << c.name;
        EXPECT_TRUE(Contains(alerts, R"(<a href="/alerts" class="panel-link">View all</a>)")) << c.name;
        EXPECT_TRUE(Contains(alerts, R"(<div class="empty-text">No recent alerts</div>)")) << c.name;
        EXPECT_TRUE(Contains(alerts, R"(<div class="empty-sub">No threat activity detected</div>)")) << c.name;
        EXPECT_TRUE(Lacks(w.body(), "<table")) << c.name;
        // Whatever the engine answered, nothing but the access line is logged.
        EXPECT_EQ(h.logs().size(), 1u) << c.name;
    }
}

TEST(Dashboard, AtMostTenRowsEachAndTheColumns) {
    PageHarness h;
    // The engine may answer more than asked (cscli's limit counts alerts, not decisions).
    h.cscli.answer(RecentDecisionsArgs, {.Stdout = cscliDecisions(12)});
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, lapiAlerts(13)));
    auto w = h.get("/");
    ASSERT_EQ(w.status(), 200);
    std::string decisions = panel(w.body(), "Recent Decisions");
    std::string alerts = panel(w.body(), "Recent Alerts");
    EXPECT_EQ(countOf(decisions, "<tr>"), 11u);  // header + 10
    EXPECT_EQ(countOf(alerts, "<tr>"), 11u);
    EXPECT_TRUE(Contains(decisions, "<th>Value</th><th>Type</th><th>Origin</th><th>Expires</th>"));
    EXPECT_TRUE(Contains(alerts, "<th>Scenario</th><th>Source</th><th>Events</th><th>Date</th>"));
    EXPECT_TRUE(Contains(decisions, R"(<span class="badge badge-red">ban</span>)"));
    EXPECT_TRUE(Contains(decisions, R"(<span class="badge badge-cyan">crowdsec</span>)"));
    EXPECT_TRUE(Contains(decisions, ">2026-12-20T08:48…</td>"));
    EXPECT_TRUE(Contains(alerts, ">crowdsecurity/ssh-bf</td>"));
    EXPECT_TRUE(Contains(alerts, ">203.0.113.50</td>"));
    EXPECT_TRUE(Contains(alerts, ">6</td>"));
    EXPECT_TRUE(Contains(alerts, ">2026-12-20 04:48…</td>"));
    EXPECT_TRUE(Lacks(w.body(), "empty-state"));
    // What was asked of the engine.
    EXPECT_EQ(h.cscli.calls(), std::vector<std::vector<std::string>>{RecentDecisionsArgs});
    auto asked = h.lapi.requests("GET", "/v1/alerts");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "limit=10");
}

TEST(Dashboard, LongScenarioIsCutTo32Bytes) {
    PageHarness h;
    h.cscli.answer(RecentDecisionsArgs,
                   {.Stdout = cscliDecisions({DecisionSpec{.type = "Captcha", .origin = "cscli"}})});
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, lapiAlerts({AlertSpec{.scenario = std::string(40, 'a')}})));
    auto w = h.get("/");
    EXPECT_TRUE(Contains(w.body(), ">" + std::string(32, 'a') + "…</td>"));
    EXPECT_TRUE(Contains(w.body(), R"(<span class="badge badge-amber">Captcha</span>)"));
    EXPECT_TRUE(Contains(w.body(), R"(<span class="badge badge-purple">cscli</span>)"));
}

TEST(Dashboard, HostileEngineValuesRenderInert) {
    PageHarness h;
    h.cscli.answer(RecentDecisionsArgs, {.Stdout = cscliDecisions({DecisionSpec{.value = "<script>alert(1)</script>",
                                                                                .type = R"(ban" onclick="alert(2))",
                                                                                .origin = "'><svg onload=alert(3)>",
                                                                                .until = "javascript:alert(4)"}})});
    h.lapi.on("GET", "/v1/alerts",
              FakeResponse::json(200, lapiAlerts({AlertSpec{.scenario = R"("><img src=x onerror=alert(5)>)",
                                                            .source = "javascript:alert(6)",
                                                            .startAt = "<b>now</b>"}})));
    auto w = h.get("/");
    ASSERT_EQ(w.status(), 200);
    const std::string& p = w.body();
    for (const char* raw : {"<script>alert(1)", R"(onclick="alert(2))", "<svg onload", "<img src=x", "<b>now"}) {
        EXPECT_TRUE(Lacks(p, raw));
    }
    EXPECT_TRUE(Contains(p, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(Contains(p, R"(<span class="badge badge-gray">ban&#34; onclick=&#34;alert(2)</span>)"));
    EXPECT_TRUE(Contains(p, "&#39;&gt;&lt;svg onload=alert(3)&gt;"));
    EXPECT_TRUE(Contains(p, "&#34;&gt;&lt;img src=x onerror=alert(5)&gt;"));
    // As text, not as a link target.
    EXPECT_TRUE(Lacks(p, R"(href="javascript:)"));
    EXPECT_TRUE(Contains(p, ">javascript:alert(6)</td>"));
}

// ---- Status API ----------------------------------------------------------------------------

TEST(Stats, CountersInOrderAsCompactJson) {
    PageHarness h;
    alertsBySince(h, lapiAlerts(2), lapiAlerts(5));
    healthy(h);
    h.cscli.answer(StatsDecisionsArgs, {.Stdout = cscliDecisions(3)});
    h.cscli.answer(BouncersArgs, {.Stdout = R"([{"name":"a"},{"name":"b"}])"});
    h.cscli.answer(MachinesArgs,
                   {.Stdout = R"([{"machineId":"m1"},{"machineId":"m2"},{"machineId":"m3"},{"machineId":"m4"}])"});
    auto w = h.get("/api/v1/stats");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), R"({"decisions":3,"alerts_24h":2,"alerts_7d":5,"bouncers":2,"machines":4,"healthy":true})"
                        "\n");
    // The two windows, then the cscli counters in order.
    auto asked = h.lapi.requests("GET", "/v1/alerts");
    ASSERT_EQ(asked.size(), 2u);
    std::vector<std::string> queries{asked[0].query, asked[1].query};
    std::sort(queries.begin(), queries.end());
    EXPECT_EQ(queries, (std::vector<std::string>{"limit=5000&since=168h", "limit=5000&since=24h"}));
    EXPECT_EQ(h.lapi.count("GET", "/v1/decisions"), 1);
    EXPECT_EQ(h.cscli.calls(), (std::vector<std::vector<std::string>>{StatsDecisionsArgs, BouncersArgs, MachinesArgs}));
}

TEST(Stats, WithoutCscliItsCountersAreZeroAndItIsNotRun) {
    PageHarness h(HarnessOptions{.cscliPresent = false});
    alertsBySince(h, lapiAlerts(1), lapiAlerts(2));
    healthy(h);
    h.cscli.answerDefault({.Stdout = cscliDecisions(3)});
    auto w = h.get("/api/v1/stats");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), R"({"decisions":0,"alerts_24h":1,"alerts_7d":2,"bouncers":0,"machines":0,"healthy":true})"
                        "\n");
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(Stats, CountersAreCappedAtTheLimits) {
    PageHarness h;
    alertsBySince(h, lapiAlerts(6000), lapiAlerts(6000));
    healthy(h);
    h.cscli.answer(StatsDecisionsArgs, {.Stdout = cscliDecisions(700)});
    h.cscli.answer(BouncersArgs, {.Stdout = "[]"});
    h.cscli.answer(MachinesArgs, {.Stdout = "null"});
    auto w = h.get("/api/v1/stats");
    EXPECT_EQ(w.body(),
              R"({"decisions":500,"alerts_24h":5000,"alerts_7d":5000,"bouncers":0,"machines":0,"healthy":true})"
              "\n");
}

TEST(Stats, FailuresCountAsZero) {
    struct Case {
        const char* name;
        FakeResponse alerts;
        FakeResponse health;
        FakeAnswer cscli;
        std::string want;
    };
    for (const Case& c : {
             Case{"LapiDown",
                  FakeResponse::close(),
                  FakeResponse::close(),
                  {.Stdout = "[]"},
                  R"({"decisions":0,"alerts_24h":0,"alerts_7d":0,"bouncers":0,"machines":0,"healthy":false})"},
             Case{"LapiServerError",
                  FakeResponse::json(500, "{}"),
                  FakeResponse::json(503, "{}"),
                  {.Stdout = "[]"},
                  R"({"decisions":0,"alerts_24h":0,"alerts_7d":0,"bouncers":0,"machines":0,"healthy":false})"},
             // A 403 is an answer below 500: the engine is up, the machine lacks the right.
             Case{"LapiForbidden",
                  FakeResponse::json(403, R"({"message":"denied"})"),
                  FakeResponse::json(403, "{}"),
                  {.Stdout = "[]"},
                  R"({"decisions":0,"alerts_24h":0,"alerts_7d":0,"bouncers":0,"machines":0,"healthy":true})"},
             Case{"CscliFails",
                  FakeResponse::json(200, lapiAlerts(1)),
                  FakeResponse::json(200, "null"),
                  {.Stderr = "boom", .Exit = 1},
                  R"({"decisions":0,"alerts_24h":1,"alerts_7d":1,"bouncers":0,"machines":0,"healthy":true})"},
         }) {
        PageHarness h;
        h.lapi.on("GET", "/v1/alerts", c.alerts);
        h.lapi.on("GET", "/v1/decisions", c.health);
        h.cscli.answerDefault(c.cscli);
        auto w = h.get("/api/v1/stats");
        EXPECT_EQ(w.status(), 200) << c.name;
        EXPECT_EQ(w.body(), c.want + "\n") << c.name;
    }
}

TEST(Health, Bodies) {
    struct Case {
        const char* name;
        bool cscli;
        FakeResponse health;
        std::string want;
    };
    for (const Case& c :
         {Case{"HealthyWithCscli", true, FakeResponse::json(200, "null"), R"({"healthy":true,"cli_available":true})"},
          Case{"HealthyWithoutCscli", false, FakeResponse::json(200, "null"),
               R"({"healthy":true,"cli_available":false})"},
          Case{"Down", true, FakeResponse::close(), R"({"healthy":false,"cli_available":true})"},
          Case{"ServerError", true, FakeResponse::json(500, "{}"), R"({"healthy":false,"cli_available":true})"},
          Case{"Unauthorized", true, FakeResponse::json(401, "{}"), R"({"healthy":true,"cli_available":true})"}}) {
        PageHarness h(HarnessOptions{.cscliPresent = c.cscli});
        h.lapi.on("GET", "/v1/decisions", c.health);
        auto w = h.get("/api/v1/health");
        EXPECT_EQ(w.status(), 200) << c.name;
        EXPECT_EQ(w.headers().get("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(w.body(), c.want + "\n") << c.name;
        EXPECT_TRUE(h.cscli.calls().empty()) << c.name;
    }
}

TEST(StatusAPI, NeedsASession) {
    PageHarness h;
    for (const char* path : {"/api/v1/stats", "/api/v1/health", "/"}) {
        auto w = h.send("GET", path, {}, /*withCookie=*/false);
        EXPECT_EQ(w.status(), 303) << path;
        EXPECT_EQ(w.headers().get("Location"), "/login") << path;
    }
    EXPECT_TRUE(h.cscli.calls().empty());
    EXPECT_EQ(h.lapi.count("GET", "/v1/alerts"), 0);
}

}  // namespace
}  // namespace palisor::handlers
