// The alerts page through the whole chain over the fake Local API: the query it sends, paging
// links, the show-updates choice, the two listing failures, and the bulk delete.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/form.h"
#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using fakes::FakeResponse;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The flash banner, the page's own content and its scripts, without the layout's head and sidebar.
std::string content(const http::ResponseRecorder& w) {
    size_t start = w.body().find("<div id=\"flash-msg\"");
    if (start == std::string::npos) start = w.body().find("<main");
    return start == std::string::npos ? w.body() : w.body().substr(start);
}

// `count` alerts with ids from 1.
std::string alertsJSON(int count) {
    std::string json = "[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1) json += ",";
        json += fmt::format(
            R"({{"id":{0},"scenario":"crowdsecurity/ssh-bf","source":{{"value":"203.0.113.{0}","cn":"FR"}},)"
            R"("events_count":6,"decisions":[{{"id":1}},{{"id":2}}],"start_at":"2026-12-20T04:48:42.123Z"}})",
            i);
    }
    return json + "]";
}

// `count` alerts with ids from 1, the alert of id 1 the newest, a minute apart, each holding one
// decision of `scenario` (the engine's scenario filter matches through decisions).
void addAlerts(PageHarness& h, int count, const std::string& scenario = "crowdsecurity/ssh-bf",
               std::chrono::seconds spacing = std::chrono::seconds(60)) {
    std::vector<fakes::FakeAlert> alerts;
    auto now = std::chrono::system_clock::now();
    for (int i = count; i >= 1; --i) {
        fakes::FakeAlert a;
        a.id = i;
        a.created = now - i * spacing;
        a.started = a.created - std::chrono::seconds(30);
        a.source = "203.0.113." + std::to_string(i % 250);
        a.decisions = {fakes::FakeDecision{.scenario = scenario}};
        alerts.push_back(a);
    }
    h.engine.addAll(std::move(alerts));
}

// The alert ids of a page's rows, in order.
std::vector<int64_t> rowIds(const std::string& page) {
    std::vector<int64_t> ids;
    const std::string marker = "class=\"row-check\" name=\"id\" value=\"";
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
        ids.push_back(std::stoll(page.substr(at + marker.size())));
    }
    return ids;
}

std::vector<int64_t> range(int64_t first, int64_t last) {
    std::vector<int64_t> ids;
    for (int64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

int rowCount(const std::string& page) {
    int rows = 0;
    for (size_t at = page.find("<tr data-scenario="); at != std::string::npos;
         at = page.find("<tr data-scenario=", at + 1)) {
        ++rows;
    }
    return rows;
}

struct QueryCase {
    std::string query;
    std::string sent;  // the query of the Local API request
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << "/alerts" << c.query; }

class AlertsQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(AlertsQuery, FilterAndPageBecomeTheLocalAPIQuery) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, "[]"));
    auto w = h.get("/alerts" + GetParam().query);
    EXPECT_EQ(w.status(), 200);
    auto requests = h.lapi.requests("GET", "/v1/alerts");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].query, GetParam().sent);
}

// The Local API has no offset and loops on large limits. Pages of the plain listing are cut from
// the snapshot's index, read with pages of 100 (here the engine holds nothing, so one request ends
// it). With a scenario or address filter page 1 asks for 51, and a later page walks from the top a
// page of 100 at a time.
INSTANTIATE_TEST_SUITE_P(Queries, AlertsQuery,
                         ::testing::Values(QueryCase{"", "limit=100"}, QueryCase{"?page=abc", "limit=100"},
                                           QueryCase{"?page=-1", "limit=100"},
                                           QueryCase{"?page=2&scenario=x", "limit=100&scenario=x"},
                                           QueryCase{"?page=9223372036854775807", "limit=100"},
                                           QueryCase{"?scenario=a+b&ip=1.2.3.4&since=24h&show_updates=1",
                                                     "ip=1.2.3.4&limit=51&scenario=a+b&since=24h"}));

TEST(AlertsList, SecondPageLinksToTheFirstWithTheFilter) {
    PageHarness h;
    addAlerts(h, 60, "x");
    auto w = h.get("/alerts?page=2&scenario=x");
    std::string b = content(w);
    EXPECT_EQ(rowCount(b), 10);
    EXPECT_TRUE(Contains(b, "name=\"id\" value=\"51\""));
    EXPECT_TRUE(Lacks(b, "name=\"id\" value=\"50\""));
    // '/alerts?page=1&scenario=x', its "&" written as an HTML entity inside the attribute.
    EXPECT_TRUE(Contains(b, "<a href=\"/alerts?page=1&amp;scenario=x\" class=\"btn-ghost-sm\">Previous</a>"));
    EXPECT_TRUE(Contains(b, "<span>Page 2 · 10 per page</span>"));
    EXPECT_TRUE(Lacks(b, ">Next</a>"));
}

TEST(AlertsList, FiftyAlertsHaveNoNextFiftyOneDo) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, alertsJSON(50)));
    std::string fifty = content(h.get("/alerts"));
    EXPECT_EQ(rowCount(fifty), 50);
    EXPECT_TRUE(Lacks(fifty, ">Next</a>"));
    EXPECT_TRUE(Lacks(fifty, ">Previous</a>"));

    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, alertsJSON(51)));
    std::string more = content(h.get("/alerts?ip=203.0.113.9&since=1h"));
    EXPECT_EQ(rowCount(more), 50);
    EXPECT_TRUE(Lacks(more, "name=\"id\" value=\"51\""));
    EXPECT_TRUE(
        Contains(more, "<a href=\"/alerts?ip=203.0.113.9&amp;page=2&amp;since=1h\" class=\"btn-ghost-sm\">Next</a>"));
    EXPECT_TRUE(Contains(more, "<span>Page 1 · 50 per page</span>"));
    EXPECT_TRUE(Contains(more, "<option value=\"1h\" selected>Last 1h</option>"));
    EXPECT_TRUE(Contains(more, "value=\"203.0.113.9\""));
}

TEST(AlertsList, RowsShowEveryColumn) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts",
              FakeResponse::json(200, R"([{"id":7,"scenario":"crowdsecurity/http-sensitive-files-long-scenario-name",)"
                                      R"("source":{"value":"203.0.113.50","cn":"FR"},"events_count":6,)"
                                      R"("decisions":[{"id":1},{"id":2}],"start_at":"2026-12-20T04:48:42.123Z"}])"));
    std::string b = content(h.get("/alerts"));
    EXPECT_TRUE(Contains(b, "<tr data-scenario=\"crowdsecurity/http-sensitive-files-long-scenario-name\">"));
    EXPECT_TRUE(Contains(b,
                         "title=\"crowdsecurity/http-sensitive-files-long-scenario-name\">"
                         "crowdsecurity/http-sensitive-files-long-\xE2\x80\xA6</td>"));
    EXPECT_TRUE(Contains(b, ">203.0.113.50</td>"));
    EXPECT_TRUE(Contains(b, ">FR</td>"));
    EXPECT_TRUE(Contains(b, ">6</td>"));
    EXPECT_TRUE(Contains(b, ">2</td>"));  // two decisions
    // The start, relative, with the absolute time and its zone in the tooltip.
    EXPECT_TRUE(Contains(b, "title=\"2026-12-20 04:48:42 UTC\">"));
    EXPECT_TRUE(Contains(b, " ago</td>"));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Delete alert #7?\""));
    EXPECT_TRUE(Contains(b, "<form method=\"POST\" action=\"/alerts/delete\" id=\"delete-alert-7\""));
}

TEST(AlertsList, ShowUpdatesIsOnOnlyForOne) {
    PageHarness h;
    addAlerts(h, 60, "x");
    for (const char* off : {"", "&show_updates=true", "&show_updates=0", "&show_updates=1+"}) {
        std::string b = content(h.get(std::string("/alerts?page=2&scenario=x") + off));
        EXPECT_TRUE(Contains(b, ">Show updates</button>")) << off;
        EXPECT_TRUE(Lacks(b, "<input type=\"hidden\" name=\"show_updates\"")) << off;
        EXPECT_TRUE(Contains(b, "id=\"toggle-updates\" data-show-updates=\"false\"")) << off;
        EXPECT_TRUE(Contains(b, "<a href=\"/alerts\" class=\"btn-ghost\">Clear</a>")) << off;
        EXPECT_TRUE(Lacks(b, "show_updates=1")) << off;
    }
    std::string on = content(h.get("/alerts?page=2&scenario=x&show_updates=1"));
    EXPECT_TRUE(Contains(on, ">Hide updates</button>"));
    EXPECT_TRUE(Contains(on, "<input type=\"hidden\" name=\"show_updates\" value=\"1\">"));
    EXPECT_TRUE(Contains(on, "id=\"toggle-updates\" data-show-updates=\"true\""));
    EXPECT_TRUE(Contains(on, "<a href=\"/alerts?show_updates=1\" class=\"btn-ghost\">Clear</a>"));
    EXPECT_TRUE(Contains(on, "href=\"/alerts?page=1&amp;scenario=x&amp;show_updates=1\""));
    // The server hides nothing: every row of the page is rendered.
    EXPECT_EQ(rowCount(on), 10);
}

TEST(AlertsList, UpdateRowsAreRenderedForTheScriptToHide) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts",
              FakeResponse::json(200, R"([{"id":1,"scenario":"update : x"},{"id":2,"scenario":"update:x"},)"
                                      R"({"id":3,"scenario":"Update: x"}])"));
    std::string b = content(h.get("/alerts"));
    EXPECT_EQ(rowCount(b), 3);
    EXPECT_TRUE(Contains(b, "<tbody id=\"alerts-tbody\">"));
    EXPECT_TRUE(Contains(b, "<span id=\"visible-count\""));
    EXPECT_TRUE(Contains(b, "<script src=\"/static/js/alerts.js\"></script>"));
}

TEST(AlertsList, EmptyPageHasNoPagingLinksEvenAfterPageOne) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, "null"));
    std::string b = content(h.get(h.signedFlash("/alerts?page=3&flash=info&msg=hello")));
    EXPECT_TRUE(Contains(b, "No alerts found"));
    EXPECT_TRUE(Contains(b, "No security events match the current filters"));
    EXPECT_TRUE(Lacks(b, "class=\"pagination\""));
    EXPECT_TRUE(Lacks(b, ">Previous</a>"));
    EXPECT_TRUE(Contains(b, "flash flash--info"));
    EXPECT_TRUE(Contains(b, "hello"));
}

TEST(AlertsPaging, EveryPageStartsAfterTheLastRowOfThePageBefore) {
    PageHarness h;
    addAlerts(h, 5230);
    struct Case {
        std::string query;
        std::vector<int64_t> ids;
    };
    for (const Case& c :
         {Case{"?page=1", range(1, 50)}, Case{"?page=2", range(51, 100)}, Case{"?page=100", range(4951, 5000)},
          Case{"?page=105", range(5201, 5230)}, Case{"?page=106", {}}, Case{"?page=100000", {}}}) {
        EXPECT_EQ(rowIds(content(h.get("/alerts" + c.query))), c.ids) << c.query;
    }
    EXPECT_EQ(h.engine.loops(), 0);
}

// The listing requests a page made, and the small updates of the index it asked for (alerts
// started in the last minute or so: "since" in milliseconds).
std::pair<int, int> pageAndUpdateRequests(PageHarness& h) {
    int page = 0, update = 0;
    for (const auto& r : h.lapi.requests("GET", "/v1/alerts")) {
        auto q = parseQuery(r.query);
        std::string since = q ? q->get("since") : "";
        bool isUpdate = since.ends_with("ms") && !q->has("created_before");
        ++(isUpdate ? update : page);
    }
    return {page, update};
}

TEST(AlertsPaging, ADeepPageCostsWhatTheFirstOneCostsAndAPagePastTheEndNothing) {
    PageHarness h;
    addAlerts(h, 5230);
    ASSERT_EQ(h.get("/alerts?page=3").status(), 200);  // the index is read whole once, with this page
    // Every page, the first included: one small update of the index, no listing request.
    for (const char* query : {"?page=1", "?page=100", "?page=60&since=7d"}) {
        h.lapi.clearRequests();
        std::string b = content(h.get(std::string("/alerts") + query));
        EXPECT_EQ(rowCount(b), 50) << query;
        EXPECT_EQ(pageAndUpdateRequests(h), std::make_pair(0, 1)) << query;
    }
    h.lapi.clearRequests();
    EXPECT_EQ(rowCount(content(h.get("/alerts?page=300"))), 0);
    EXPECT_EQ(pageAndUpdateRequests(h), std::make_pair(0, 1));
}

TEST(AlertsPaging, AFilteredListingRemembersWherePagesBegin) {
    PageHarness h;
    addAlerts(h, 700, "x");
    // A cold deep page walks a page of 100 at a time, then remembers every page it passed.
    EXPECT_EQ(rowIds(content(h.get("/alerts?scenario=x&page=9"))), range(401, 450));
    h.lapi.clearRequests();
    EXPECT_EQ(rowIds(content(h.get("/alerts?scenario=x&page=10"))), range(451, 500));
    EXPECT_EQ(rowIds(content(h.get("/alerts?scenario=x&page=4"))), range(151, 200));
    EXPECT_EQ(h.lapi.count("GET", "/v1/alerts"), 2);
    EXPECT_EQ(rowIds(content(h.get("/alerts?scenario=x&page=30"))), std::vector<int64_t>{});
    EXPECT_EQ(h.engine.loops(), 0);
}

TEST(AlertsPaging, ABurstTooLargeForOneRequestIsPagedLikeAnyListing) {
    PageHarness h;
    // 300 alerts stored at one moment: no cursor bound splits them. Listed by id, highest first,
    // with a scenario filter (the engine's road) and without (the index's).
    addAlerts(h, 300, "x", std::chrono::seconds(0));
    std::vector<int64_t> third = range(151, 200);
    std::reverse(third.begin(), third.end());
    EXPECT_EQ(rowIds(content(h.get("/alerts?page=3"))), third);
    EXPECT_EQ(rowIds(content(h.get("/alerts?page=3&scenario=x"))), third);
    EXPECT_EQ(h.engine.loops(), 0);
}

TEST(AlertsPaging, RowsShowWhatTheEngineGave) {
    PageHarness h;
    fakes::FakeAlert a;
    a.scenario = "crowdsecurity/http-probing";
    a.source = "198.51.100.7";
    a.country = "NL";
    a.eventsCount = 11;
    a.decisions = {fakes::FakeDecision{},
                   fakes::FakeDecision{.until = std::chrono::system_clock::now() - std::chrono::hours(1)}};
    h.engine.add(a);
    std::string b = content(h.get("/alerts"));
    for (const char* cell :
         {">crowdsecurity/http-probing</td>", ">198.51.100.7</td>", ">NL</td>", ">11</td>", ">2</td>"}) {
        EXPECT_TRUE(Contains(b, cell)) << cell;
    }
}

TEST(AlertsPaging, DeletedAlertsLeaveTheIndexAtOnce) {
    PageHarness h;
    addAlerts(h, 120);
    EXPECT_EQ(rowIds(content(h.get("/alerts?page=3"))), range(101, 120));
    auto w = h.post("/alerts/delete", {{"id", "1"}, {"id", "2"}});
    ASSERT_EQ(PageHarness::flashOf(w), "success: 2 alert(s) deleted");
    EXPECT_EQ(rowIds(content(h.get("/alerts?page=3"))), range(103, 120));
}

struct FailureCase {
    FakeResponse answer;
    std::string message;
};

class AlertsFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AlertsFailure, ListingFailureSaysEngineUnreachableAndKeepsTheFilter) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", GetParam().answer);
    auto w =
        h.get(h.signedFlash("/alerts?page=2&scenario=bad&ip=1.2.3.4&since=7d&show_updates=1&flash=success&msg=hello"));
    EXPECT_EQ(w.status(), 200);
    std::string b = content(w);
    EXPECT_TRUE(Contains(b, "<div class=\"engine-down-title\">Engine unreachable</div>"));
    EXPECT_TRUE(Contains(b, "Alerts could not be read: " + GetParam().message));
    EXPECT_TRUE(Contains(b, "No good answer since Palisor started"));
    EXPECT_TRUE(Lacks(b, "hello"));
    // What the operator asked for stays in the form.
    EXPECT_TRUE(Contains(b, "placeholder=\"Scenario filter...\" value=\"bad\""));
    EXPECT_TRUE(Contains(b, "<option value=\"7d\" selected>Last 7d</option>"));
    EXPECT_TRUE(Contains(b, ">Hide updates</button>"));
    EXPECT_TRUE(Lacks(b, "No alerts found"));
    bool logged = false;
    for (const std::string& line : h.logs())
        logged = logged || line.find("Alerts could not be read: ") != std::string::npos;
    EXPECT_TRUE(logged) << ::testing::PrintToString(h.logs());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AlertsFailure,
    ::testing::Values(
        FailureCase{FakeResponse::json(403, R"({"message":"access forbidden"})"),
                    "Access denied: re-register machine with admin rights: cscli machines delete palisor &amp;&amp; "
                    "cscli machines add palisor -a"},
        FailureCase{FakeResponse::json(500, R"({"message":"boom"})"), "the Local API answered 500: boom"},
        FailureCase{FakeResponse::json(400, R"({"message":"bad since"})"), "the Local API answered 400: bad since"},
        FailureCase{FakeResponse::json(200, "{not json"), "lapi decode response: The JSON document has an improper"}));

TEST(AlertsDelete, InvalidIdsAreReportedAndTheOthersStand) {
    PageHarness h;
    h.lapi.on("DELETE", "/v1/alerts/7", FakeResponse::json(200, "{}"));
    auto w = h.post("/alerts/delete", {{"id", "7"}, {"id", "abc"}});
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/alerts?flash=error&msg=invalid+id%3A+%22abc%22"));
    EXPECT_EQ(h.lapi.count("DELETE", "/v1/alerts/7"), 1);
}

TEST(AlertsDelete, FailuresJoinedInIdOrder) {
    PageHarness h;
    h.lapi.on("DELETE", "/v1/alerts/8", FakeResponse::json(404, R"({"message":"not found"})"));
    h.lapi.on("DELETE", "/v1/alerts/9", FakeResponse::json(200, "{}"));
    auto w = h.post("/alerts/delete", {{"id", "8"}, {"id", "-1"}, {"id", "9"}});
    std::string flash = PageHarness::flashOf(w);
    EXPECT_EQ(flash.rfind("error: id 8: ", 0), 0U) << flash;
    EXPECT_TRUE(Contains(flash, "; invalid id: \"-1\""));
    EXPECT_EQ(h.lapi.count("DELETE", "/v1/alerts/9"), 1);
}

TEST(AlertsDelete, SuccessCountsTheDeletedAlerts) {
    PageHarness h;
    h.lapi.on("DELETE", "/v1/alerts/1", FakeResponse::json(200, "{}"));
    h.lapi.on("DELETE", "/v1/alerts/2", FakeResponse::json(200, "{}"));
    auto w = h.post("/alerts/delete", {{"id", "1"}, {"id", "2"}});
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/alerts?flash=success&msg=2+alert%28s%29+deleted"));
}

TEST(AlertsDelete, NoIdSelected) {
    PageHarness h;
    auto w = h.post("/alerts/delete", {});
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/alerts?flash=error&msg=no+alert+selected"));
}

TEST(AlertsDelete, PreambleComesBeforeAnyLocalAPIRequest) {
    PageHarness h;
    h.lapi.clearRequests();
    auto big = h.post("/alerts/delete", {{"id", "1"}, {"pad", std::string(4096, 'a')}});
    EXPECT_EQ(big.headers().get("Location"), h.signedFlash("/alerts?flash=error&msg=invalid+form+data"));
    auto missing = h.post("/alerts/delete", {{"id", "1"}}, false);
    EXPECT_EQ(PageHarness::flashOf(missing), "error: " + std::string(handlers::CSRFRefusal));
    auto wrong = h.post("/alerts/delete", {{"_csrf", h.csrf.substr(1)}, {"id", "1"}}, false);
    EXPECT_EQ(PageHarness::flashOf(wrong), "error: " + std::string(handlers::CSRFRefusal));
    EXPECT_EQ(h.lapi.count("DELETE", "/v1/alerts/1"), 0);
}

TEST(AlertsHostile, EngineValuesRenderInert) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts",
              FakeResponse::json(200, R"j([{"id":5,"scenario":"x\"'><script>alert(1)</script>",)j"
                                      R"j("source":{"value":"javascript:alert(1)","cn":"<b>"},)j"
                                      R"j("start_at":"<img src=x onerror=alert(1)>"}])j"));
    std::string b = content(h.get("/alerts?scenario=%22%3E%3Cscript%3E&ip=%27%3E"));
    for (const char* raw : {"<script>alert(1)", "<b>", "<img src", "\"><script>", "'>"}) {
        EXPECT_TRUE(Lacks(b, raw)) << raw;
    }
    EXPECT_TRUE(Contains(b, "data-scenario=\"x&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
    EXPECT_TRUE(Contains(b, ">javascript:alert(1)</td>"));
    EXPECT_TRUE(Contains(b, "value=\"&#34;&gt;&lt;script&gt;\""));
    // The paging link's query escapes the filter (no rows beyond this page, so only the form shows it).
    EXPECT_TRUE(Contains(b, "value=\"&#39;&gt;\""));
}

}  // namespace
}  // namespace palisor::testing
