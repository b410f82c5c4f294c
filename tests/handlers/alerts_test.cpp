// The alerts page through the whole chain over the fake Local API: the requests it sends, the
// filters, sorting and paging over the snapshot's index, the update rows, the listing failures,
// and the bulk delete with its way back to the list.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/form.h"
#include "crowdsec/engine_time.h"
#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using fakes::FakeResponse;
using Fields = std::vector<std::pair<std::string, std::string>>;

// `count` alerts with ids from 1.
std::string alertsJSON(int count) {
    // Builds the array by hand, so a test can script the exact answer; a count of 0 gives "[]".
    // The objects carry no created time, and the list then goes by id, highest first: the reverse
    // of the order addAlerts sets up.
    std::string json = "[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1) json += ",";
        // Doubled braces are fmt's way to write a single one. {0} is used twice, for the id and
        // for the last byte of the address, so a count above 255 would no longer give valid IPv4
        // sources.
        json += fmt::format(
            R"({{"id":{0},"scenario":"crowdsecurity/ssh-bf","source":{{"value":"203.0.113.{0}","cn":"FR"}},)"
            R"("events_count":6,"decisions":[{{"id":1}},{{"id":2}}],"start_at":"2026-12-20T04:48:42.123Z"}})",
            i);
    }
    return json + "]";
}

// `count` alerts of `scenario` with ids from 1, the alert of id 1 the newest, a minute apart, each
// holding one decision of the same scenario.
void addAlerts(PageHarness& h, int count, const std::string& scenario = "crowdsecurity/ssh-bf",
               std::chrono::seconds spacing = std::chrono::seconds(60)) {
    // Filled from the oldest alert (id `count`) to the newest (id 1). Since the list shows the
    // newest first, ids rise down the page: with the default spacing, page n begins at id 50 * (n
    // - 1) + 1, so page 2 of 60 alerts holds 51 to 60. A spacing of zero gives all alerts one
    // created time, and the list falls back to the highest id first.
    std::vector<fakes::FakeAlert> alerts;
    auto now = std::chrono::system_clock::now();
    for (int i = count; i >= 1; --i) {
        fakes::FakeAlert a;
        a.id = i;
        a.created = now - i * spacing;
        a.started = a.created - std::chrono::seconds(30);
        // The modulo keeps the last byte within 0 to 249 for large counts, so sources repeat: ids
        // 1 and 251 share 203.0.113.1. Tests that need one address per alert must stay below 250.
        a.source = "203.0.113." + std::to_string(i % 250);
        a.scenario = scenario;
        // The decision's value is left at the fake's default, so the decisions of all these alerts
        // stand on one address. DeletedAlertsLeaveTheIndexAtOnce counts on that.
        a.decisions = {fakes::FakeDecision{.scenario = scenario}};
        alerts.push_back(a);
    }
    h.engine.addAll(std::move(alerts));
}

// The alert ids of a page's rows, in order.
std::vector<int64_t> rowIds(const std::string& page) {
    std::vector<int64_t> ids;
    // The class is part of the marker so that only the row's checkbox matches, not another input
    // of the page that is also named "id".
    const std::string marker = "class=\"row-check\" name=\"id\" value=\"";
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
        // stoll reads the digits and stops at the closing quote, so the end of the value need not
        // be looked for. A value that does not begin with a number throws and fails the test.
        ids.push_back(std::stoll(page.substr(at + marker.size())));
    }
    return ids;
}

// Both ends are included: range(1, 50) is the fifty ids of a full first page. A `first` above
// `last` gives an empty list.
std::vector<int64_t> range(int64_t first, int64_t last) {
    std::vector<int64_t> ids;
    for (int64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// Counts the opening tags that carry data-scenario, which the alert rows have; the table's header
// and the "No alerts found" message add nothing, so an empty list gives 0.
int rowCount(const std::string& page) {
    int rows = 0;
    for (size_t at = page.find("<tr data-scenario="); at != std::string::npos;
         at = page.find("<tr data-scenario=", at + 1)) {
        ++rows;
    }
    return rows;
}

// One query of the alerts page, and the query string that the single Local API request behind it
// must have.
struct QueryCase {
    std::string query;
    std::string sent;  // the query of the Local API request
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QueryCase. A failing case is then reported as its URL, not as a dump of the struct's bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << "/alerts" << c.query; }

// Holds no state: the test body makes its own PageHarness, so the index read for one parameter
// cannot answer the next.
class AlertsQuery : public ::testing::TestWithParam<QueryCase> {};

// Also covers page values that are no usable number: text, a negative one and the largest int64
// all answer 200 and lead to the same request as a plain first page, so working out the offset
// must not overflow.
TEST_P(AlertsQuery, FilterAndPageNeverReachTheLocalAPIQuery) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, "[]"));
    auto w = h.get("/alerts" + GetParam().query);
    EXPECT_EQ(w.status(), 200);
    auto requests = h.lapi.requests("GET", "/v1/alerts");
    // ASSERT, not EXPECT: the next line reads requests[0], which must not run on an empty list.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].query, GetParam().sent);
}

// The Local API has no offset and loops on large limits. Every page, filtered or not, is cut from
// the snapshot's index, read with pages of 100 (here the engine holds nothing, so one request ends
// it); the filters run over the index.
INSTANTIATE_TEST_SUITE_P(
    Queries, AlertsQuery,
    ::testing::Values(QueryCase{"", "limit=100"}, QueryCase{"?page=abc", "limit=100"},
                      QueryCase{"?page=-1", "limit=100"}, QueryCase{"?page=2&scenario=x", "limit=100"},
                      QueryCase{"?page=9223372036854775807", "limit=100"},
                      QueryCase{"?scenario=a+b&ip=1.2.3.4&since=24h&show_updates=1", "limit=100"}));

// 60 alerts at 50 a page leave 10 for the second. The scenario filter matches them all, so it
// changes no count but has to show up in the link.
TEST(AlertsList, SecondPageLinksToTheFirstWithTheFilter) {
    PageHarness h;
    addAlerts(h, 60, "x");
    auto w = h.get("/alerts?page=2&scenario=x");
    std::string b = content(w);
    EXPECT_EQ(rowCount(b), 10);
    // The rows are cut exactly between 50 and 51: id 50 is the last row of page 1. The closing
    // quote in the text keeps "51" from matching a longer id.
    EXPECT_TRUE(Contains(b, "name=\"id\" value=\"51\""));
    EXPECT_TRUE(Lacks(b, "name=\"id\" value=\"50\""));
    // '/alerts?page=1&scenario=x', its "&" written as an HTML entity inside the attribute.
    EXPECT_TRUE(
        Contains(b, "<a href=\"/alerts?page=1&amp;scenario=x\" class=\"btn-ghost-sm\" rel=\"prev\">Previous</a>"));
    EXPECT_TRUE(Contains(b, "<span>Page 2 of 2 · 51\u201360 of 60</span>"));
    EXPECT_TRUE(Lacks(b, ">Next</a>"));
}

// The edge of the page size: with 50 alerts the first page is also the last, and one alert more
// must bring the link, the second page and the new total.
TEST(AlertsList, FiftyAlertsHaveNoNextFiftyOneDo) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, alertsJSON(50)));
    std::string fifty = content(h.get("/alerts"));
    EXPECT_EQ(rowCount(fifty), 50);
    EXPECT_TRUE(Lacks(fifty, ">Next</a>"));
    EXPECT_TRUE(Lacks(fifty, ">Previous</a>"));
    EXPECT_TRUE(Contains(fifty, "<span>Page 1 of 1 · 1\u201350 of 50</span>"));

    // A second harness, because the first one's index already holds the 50 alerts of its own
    // scripted answer.
    PageHarness more;
    more.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, alertsJSON(51)));
    // Lower-case "fr" matches the "FR" of the alerts, so all 51 pass the filter and the total
    // stays 51.
    std::string b = content(more.get("/alerts?country=fr"));
    EXPECT_EQ(rowCount(b), 50);
    // Alerts without a created time are listed by id, highest first: the lowest one starts page 2.
    EXPECT_TRUE(Lacks(b, "name=\"id\" value=\"1\""));
    // The link's parameters are in order of name, whatever order the request had them in; the
    // expected links in these tests are written that way.
    EXPECT_TRUE(Contains(b, "<a href=\"/alerts?country=fr&amp;page=2\" class=\"btn-ghost-sm\" rel=\"next\">Next</a>"));
    EXPECT_TRUE(Contains(b, "<span>Page 1 of 2 · 1\u201350 of 51</span>"));
    EXPECT_TRUE(Contains(
        b, "<span id=\"visible-count\" style=\"color:var(--muted);font-weight:500\">(1\u201350 of 51)</span>"));
    EXPECT_TRUE(Contains(b, "value=\"fr\""));
}

// Uses a scripted answer instead of the fake engine, so that the values behind the cells are fixed
// to the character.
TEST(AlertsList, RowsShowEveryColumn) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts",
              FakeResponse::json(200, R"([{"id":7,"scenario":"crowdsecurity/http-sensitive-files-long-scenario-name",)"
                                      R"("source":{"value":"203.0.113.50","cn":"FR"},"events_count":6,)"
                                      R"("decisions":[{"id":1},{"id":2}],"start_at":"2026-12-20T04:48:42.123Z"}])"));
    std::string b = content(h.get("/alerts"));
    EXPECT_TRUE(Contains(b, "<tr data-scenario=\"crowdsecurity/http-sensitive-files-long-scenario-name\">"));
    // The cell shows the first 40 characters, up to and including "long-", then an ellipsis
    // (U+2026, given here as its three UTF-8 bytes). The full name stays readable in the title and
    // in data-scenario.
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

// Only the exact value "1" turns the choice on. Anything else behaves as if the parameter were
// absent and is not carried into the links or the filter form.
TEST(AlertsList, ShowUpdatesIsOnOnlyForOne) {
    PageHarness h;
    addAlerts(h, 60, "x");
    // In a query "+" stands for a space, so the last case is the value "1 ", which is close to "1"
    // but must not count.
    for (const char* off : {"", "&show_updates=true", "&show_updates=0", "&show_updates=1+"}) {
        std::string b = content(h.get(std::string("/alerts?page=2&scenario=x") + off));
        EXPECT_TRUE(Lacks(b, "<input type=\"hidden\" name=\"show_updates\"")) << off;
        EXPECT_TRUE(Lacks(b, "id=\"toggle-updates\"")) << off;  // no update row to show
        EXPECT_TRUE(Contains(b, "<a href=\"/alerts\" class=\"btn-ghost\">Clear</a>")) << off;
        EXPECT_TRUE(Lacks(b, "show_updates=1")) << off;
    }
    std::string on = content(h.get("/alerts?page=2&scenario=x&show_updates=1"));
    // With the choice on, the toggle is there even though no row is an update, as otherwise it
    // could not be turned off again. Its link keeps the filter and drops the page, because the
    // page numbers change with the number of rows listed.
    EXPECT_TRUE(
        Contains(on, "<a href=\"/alerts?scenario=x\" class=\"btn-ghost-sm\" id=\"toggle-updates\">Hide updates</a>"));
    EXPECT_TRUE(Contains(on, "<input type=\"hidden\" name=\"show_updates\" value=\"1\">"));
    // "Clear" empties the filter but keeps the choice to show updates, which is not part of the
    // filter.
    EXPECT_TRUE(Contains(on, "<a href=\"/alerts?show_updates=1\" class=\"btn-ghost\">Clear</a>"));
    EXPECT_TRUE(Contains(on, "href=\"/alerts?page=1&amp;scenario=x&amp;show_updates=1\""));
    EXPECT_EQ(rowCount(on), 10);
}

// One rule for the alerts page and the dashboard: a scenario beginning "update :" or "update:"
// (the community blocklist's pulls) is an update row, hidden unless asked for and counted.
TEST(AlertsList, UpdateRowsAreHiddenCountedAndShownOnRequest) {
    PageHarness h;
    // "Update: x" with a capital letter is there as the counter-example: the prefix is matched
    // with its letter case, so this one is an ordinary alert. With no created times the list order
    // is 3, 2, 1.
    h.lapi.on("GET", "/v1/alerts",
              FakeResponse::json(200, R"([{"id":3,"scenario":"update : +15000/-0 IPs"},{"id":2,"scenario":"update:x"},)"
                                      R"({"id":1,"scenario":"Update: x"}])"));
    std::string hidden = content(h.get("/alerts"));
    EXPECT_EQ(rowIds(hidden), std::vector<int64_t>{1});
    EXPECT_TRUE(Contains(hidden,
                         "<a href=\"/alerts?show_updates=1\" class=\"btn-ghost-sm\" id=\"toggle-updates\">"
                         "2 update rows hidden \u2014 show</a>"));
    EXPECT_TRUE(Contains(hidden, "1\u20131 of 1"));
    // Select-all and the bulk delete see only the rows shown: the hidden ones are not in the page.
    EXPECT_TRUE(Lacks(hidden, "value=\"3\""));

    std::string shown = content(h.get("/alerts?show_updates=1"));
    EXPECT_EQ(rowIds(shown), (std::vector<int64_t>{3, 2, 1}));
    EXPECT_TRUE(Contains(shown, "<a href=\"/alerts\" class=\"btn-ghost-sm\" id=\"toggle-updates\">Hide updates</a>"));
    EXPECT_TRUE(Lacks(shown, "rows hidden"));

    // The dashboard is asked through the same harness and must reach the same count of 2 from the
    // same alerts, and its toggle text links to the alerts page with the choice on.
    std::string dashboard = h.get("/").body();
    EXPECT_TRUE(Contains(dashboard, "2 update rows hidden \u2014 <a href=\"/alerts?show_updates=1\">show</a>"));
    EXPECT_TRUE(Lacks(dashboard, "update : +15000/-0 IPs"));
    EXPECT_TRUE(Contains(dashboard, "Update: x"));
}

// Differs from a page past the end of a list that has rows, which still offers "Previous": with no
// alerts at all there is no page to go back to, so the whole paging block is left out.
TEST(AlertsList, EmptyPageHasNoPagingLinksEvenAfterPageOne) {
    PageHarness h;
    // A JSON null in place of an array is an empty list, not a failed reading.
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, "null"));
    // The flash goes through signedFlash; its kind and its text must both appear beside the empty
    // list.
    std::string b = content(h.get(h.signedFlash("/alerts?page=3&flash=info&msg=hello")));
    EXPECT_TRUE(Contains(b, "No alerts found"));
    EXPECT_TRUE(Contains(b, "No security events match the current filters"));
    EXPECT_TRUE(Lacks(b, "class=\"pagination\""));
    EXPECT_TRUE(Lacks(b, ">Previous</a>"));
    EXPECT_TRUE(Contains(b, "flash flash--info"));
    EXPECT_TRUE(Contains(b, "hello"));
}

// 5230 alerts make 105 pages, the last with 30 rows (5201 to 5230). Page 100 ends at exactly 5000,
// and pages 106 and 100000 lie past the end and must come back empty, not as an error or as the
// last page again.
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
    // Checked once after the loop, so it covers the first reading of the index and the six pages
    // together.
    EXPECT_EQ(h.engine.loops(), 0);
}

// The listing requests a page made, and the small updates of the index it asked for (alerts
// started in the last minute or so: "since" in milliseconds).
std::pair<int, int> pageAndUpdateRequests(PageHarness& h) {
    // Sorts the recorded requests into two kinds and returns {page, update}. "since=...ms" without
    // created_before is an update; with created_before, or with a plain "limit=100", it is a
    // listing page. Counts run from the last clearRequests(), so callers clear before the request
    // they measure.
    int page = 0, update = 0;
    for (const auto& r : h.lapi.requests("GET", "/v1/alerts")) {
        auto q = parseQuery(r.query);
        std::string since = q ? q->get("since") : "";
        // When the query does not parse, `since` is "", ends_with is false and the right side is
        // not evaluated, so the empty `q` is not dereferenced.
        bool isUpdate = since.ends_with("ms") && !q->has("created_before");
        // Both operands are int variables, so the conditional names one of them and the increment
        // changes that one.
        ++(isUpdate ? update : page);
    }
    return {page, update};
}

// Warms the index with one request, then measures the later ones. What is checked is the number of
// requests, not the time taken, so the test does not depend on the machine's speed.
TEST(AlertsPaging, ADeepPageCostsWhatTheFirstOneCostsAndAPagePastTheEndNothing) {
    PageHarness h;
    addAlerts(h, 5230);
    // ASSERT, because the counts below mean nothing unless the index has been read.
    ASSERT_EQ(h.get("/alerts?page=3").status(), 200);  // the index is read whole once, with this page
    // Every page, the first included: one small update of the index, no listing request.
    for (const char* query : {"?page=1", "?page=100", "?page=60&since=7d"}) {
        // Cleared inside the loop so that each query is judged by its own requests. "since=7d"
        // drops nothing here: the oldest alert is 5230 minutes old, under four days, so page 60 is
        // full like the others.
        h.lapi.clearRequests();
        std::string b = content(h.get(std::string("/alerts") + query));
        EXPECT_EQ(rowCount(b), 50) << query;
        EXPECT_EQ(pageAndUpdateRequests(h), std::make_pair(0, 1)) << query;
    }
    h.lapi.clearRequests();
    // Page 300 would start after row 14950. It shows no rows and still costs one update, as the
    // index must be current before the page can be known to lie past the end.
    EXPECT_EQ(rowCount(content(h.get("/alerts?page=300"))), 0);
    EXPECT_EQ(pageAndUpdateRequests(h), std::make_pair(0, 1));
}

// 700 alerts fill exactly 14 pages. The filter matches all of them, so the expected ids can be
// worked out as for the plain list.
TEST(AlertsPaging, AFilteredDeepPageCostsWhatTheFirstOneCosts) {
    PageHarness h;
    addAlerts(h, 700, "x");
    // Doubles as the reading that fills the index; the loop below then expects no further listing
    // request.
    EXPECT_EQ(rowIds(content(h.get("/alerts?scenario=x&page=9"))), range(401, 450));
    for (const char* query : {"?scenario=x&page=10", "?scenario=x&page=4", "?scenario=x&page=14&sort=id&dir=asc"}) {
        h.lapi.clearRequests();
        EXPECT_EQ(rowCount(content(h.get(std::string("/alerts") + query))), 50) << query;
        EXPECT_EQ(pageAndUpdateRequests(h), std::make_pair(0, 1)) << query;
    }
    // Id 1 is the newest, so sorting by id upwards gives the same order as the list itself, and
    // page 14 is 651 to 700.
    EXPECT_EQ(rowIds(content(h.get("/alerts?scenario=x&page=14&sort=id&dir=asc"))), range(651, 700));
    EXPECT_EQ(rowIds(content(h.get("/alerts?scenario=x&page=30"))), std::vector<int64_t>{});
    EXPECT_EQ(h.engine.loops(), 0);
}

TEST(AlertsPaging, ABurstTooLargeForOneRequestIsPagedLikeAnyListing) {
    PageHarness h;
    // 300 alerts stored at one moment: no cursor bound splits them. Listed by id, highest first,
    // with a scenario filter (the engine's road) and without (the index's).
    addAlerts(h, 300, "x", std::chrono::seconds(0));
    // With the highest id first, page 1 is 300 to 251, page 2 is 250 to 201 and page 3 is 200 to
    // 151: the range 151 to 200 turned round.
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
    // The second decision ended an hour ago and yet the expected cell is 2: the column counts the
    // decisions the alert holds, not the ones still in force.
    a.decisions = {fakes::FakeDecision{},
                   fakes::FakeDecision{.until = std::chrono::system_clock::now() - std::chrono::hours(1)}};
    h.engine.add(a);
    std::string b = content(h.get("/alerts"));
    for (const char* cell :
         {">crowdsecurity/http-probing</td>", ">198.51.100.7</td>", ">NL</td>", ">11</td>", ">2</td>"}) {
        EXPECT_TRUE(Contains(b, cell)) << cell;
    }
}

// After ids 1 and 2 are gone the list moves up by two rows: page 3 starts at id 103 instead of 101
// and holds 18 rows, on the very next request.
TEST(AlertsPaging, DeletedAlertsLeaveTheIndexAtOnce) {
    PageHarness h;
    addAlerts(h, 120);
    EXPECT_EQ(rowIds(content(h.get("/alerts?page=3"))), range(101, 120));
    auto w = h.post("/alerts/delete", {{"id", "1"}, {"id", "2"}});
    // Named by id and source; the bans of the other alerts on the same address still stand.
    std::string flash = PageHarness::flashOf(w);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // decision ids that follow are left out of the check. The kind is a warning, not a success,
    // because the address stays banned.
    EXPECT_EQ(flash.rfind("warning: Deleted 2 alerts: #1 203.0.113.1, #2 203.0.113.2. 192.0.2.1 is still banned by "
                          "decisions ",
                          0),
              0U)
        << flash;
    // Each alert held one decision on the shared address, so 118 of the 120 are left: three are
    // named and 115 counted.
    EXPECT_TRUE(Contains(flash, " and 115 more."));
    EXPECT_EQ(rowIds(content(h.get("/alerts?page=3"))), range(103, 120));
}

// Four alerts of different scenarios, sources, countries and ages, id 1 the newest.
void addMixedAlerts(PageHarness& h) {
    using namespace std::chrono_literals;
    // Read once, so that the four ages are measured from the same moment.
    auto now = std::chrono::system_clock::now();
    auto alert = [&](int64_t id, std::chrono::system_clock::duration age, std::string scenario, std::string source,
                     std::string country, int events) {
        fakes::FakeAlert a;
        a.id = id;
        a.created = now - age;
        // Created and started are the same moment, so no expected result depends on which of the
        // two a filter or a sort reads.
        a.started = now - age;
        a.scenario = std::move(scenario);
        a.source = std::move(source);
        a.country = std::move(country);
        a.eventsCount = events;
        return a;
    };
    // Oldest first, so the position in the vector is 4 minus the id: alerts[1] is id 3 and
    // alerts[3] is id 1. The numbers in the lines below are positions, not ids.
    std::vector<fakes::FakeAlert> alerts = {
        alert(4, 240h, "crowdsecurity/ssh-bf", "2001:db8::7", "FR", 1),
        alert(3, 72h, "custom/ssh-slow", "203.0.113.5", "US", 9),
        alert(2, 2h, "crowdsecurity/http-probing", "198.51.100.0/24", "DE", 9),
        alert(1, 10min, "crowdsecurity/ssh-bf", "192.0.2.10", "FR", 5),
    };
    // Alert 3's decision bans the range its source came from.
    alerts[1].decisions = {fakes::FakeDecision{.scope = "Range", .value = "10.20.0.0/16"}};
    // Alerts 1 and 3 come from one autonomous system, 2 from another, 4 from none known.
    for (auto [at, number, name] : {std::tuple{3, "64500", "Example Net"}, std::tuple{1, "64500", "Example Net"},
                                    std::tuple{2, "64501", "Other Hosting SAS"}}) {
        alerts[at].asNumber = number;
        alerts[at].asName = name;
    }
    h.engine.addAll(std::move(alerts));
}

// A moment `ago` before now as a browser's date-time field sends it (UTC, to the minute).
std::string typedTime(std::chrono::system_clock::duration ago) {
    // Sixteen characters are "2026-12-20T04:48": the seconds and the zone are cut off. The moment
    // can so fall up to a minute early, which changes no result here, as the alerts lie hours away
    // from the bounds used.
    return crowdsec::formatEngineTime(crowdsec::engineNow() - ago).substr(0, 16);
}

// The harness and its index are shared by all the cases; a case differs by its query alone.
// Expected ids are in list order, so the order is checked along with the choice.
TEST(AlertsFilter, EachFilterRunsOverTheIndex) {
    using namespace std::chrono_literals;
    PageHarness h;
    addMixedAlerts(h);
    struct Case {
        std::string query;
        std::vector<int64_t> ids;
    };
    // Each case separates the alerts by a single trait. "from" 120 hours ago falls between alert 3
    // (72 hours) and alert 4 (240 hours), "until" 24 hours ago between alert 2 (2 hours) and alert
    // 3, so together they leave alert 3. In "+as064500+" the spaces, the letter case of the prefix
    // and the leading zero do not count. A lone "AS" has no number, so it is compared as a name
    // and finds nothing.
    const std::vector<Case> cases = {
        {"", {1, 2, 3, 4}},
        {"?scenario=ssh&match=contains", {1, 3, 4}},
        {"?scenario=SSH-BF&match=contains", {1, 4}},  // letter case does not count
        // Without "match" (the older links, the dashboard's) the whole scenario is matched.
        {"?scenario=crowdsecurity%2Fssh-bf", {1, 4}},
        {"?scenario=ssh", {}},
        {"?scenario=crowdsecurity%2Fssh&match=prefix", {1, 4}},
        {"?scenario=ssh&match=prefix", {}},
        {"?ip=198.51.100.77", {2}},   // the range it came from holds the address
        {"?ip=10.20.3.4", {3}},       // the range of its decision holds it
        {"?ip=192.0.2.0%2F24", {1}},  // a range finds the addresses inside it
        {"?ip=192.0.2.1", {}},        // an address is not a text: 192.0.2.10 is another one
        {"?ip=203.0&match=prefix", {3}},
        {"?ip=113&match=contains", {3}},
        {"?ip=113", {}},
        {"?ip=2001:db8::7", {4}},
        {"?country=fr", {1, 4}},
        {"?since=1h", {1}},
        {"?since=24h", {1, 2}},
        {"?since=7d", {1, 2, 3}},
        {"?from=" + typedTime(120h), {1, 2, 3}},
        {"?until=" + typedTime(24h), {3, 4}},
        {"?from=" + typedTime(120h) + "&until=" + typedTime(24h), {3}},
        {"?scenario=ssh&match=contains&country=us", {3}},
        {"?as=64500", {1, 3}},
        {"?as=AS64500", {1, 3}},
        {"?as=+as064500+", {1, 3}},
        {"?as=645", {}},  // a number is the whole number
        {"?as=6450&match=contains", {}},
        {"?as=hosting&match=contains", {2}},  // any other text is the AS's name
        {"?as=example+net", {1, 3}},
        {"?as=example", {}},
        {"?as=AS", {}},
        {"?as=64500&country=fr", {1}},
    };
    for (const Case& c : cases) {
        std::string b = content(h.get("/alerts" + c.query));
        EXPECT_EQ(rowIds(b), c.ids) << c.query;
        // Tells a filter that ran and matched nothing, such as "?scenario=ssh", from one that was
        // refused: both show no rows, but only the second shows this notice.
        EXPECT_TRUE(Lacks(b, "id=\"filter-problem\"")) << c.query;
    }
    EXPECT_EQ(h.engine.loops(), 0);
}

// The select must show the mode the list really used. If an older link without "match" came back
// as "contains", sending the form again would widen the result without the user having changed
// anything.
TEST(AlertsFilter, TheMatchSelectShowsHowTheTextMatched) {
    PageHarness h;
    for (const auto& [query, choice] : std::vector<std::pair<std::string, std::string>>{
             {"", "contains"},                          // a fresh form: typed text is looked for anywhere
             {"?scenario=crowdsecurity%2Fssh-bf", ""},  // an older link: the whole value
             {"?scenario=ssh&match=contains", "contains"},
             {"?ip=10.&match=prefix", "prefix"},
         }) {
        EXPECT_TRUE(Contains(content(h.get("/alerts" + query)), "<option value=\"" + choice + "\" selected>")) << query;
    }
}

TEST(AlertsFilter, AFilterThatCannotRunSaysWhyAndKeepsWhatWasTyped) {
    PageHarness h;
    addMixedAlerts(h);
    struct Case {
        std::string query;
        std::string why;
        std::string kept;  // the field as the page gives it back
    };
    // The expected texts are in HTML-escaped form, where &#34; is a double quote.
    // "2026-13-01T00:00" has the right shape but a month that does not exist; in the last case
    // both times are valid and only their order is refused. The unknown age gets an option of its
    // own, so that the select can still show it.
    for (const Case& c : {
             Case{"?since=fortnight", "the age &#34;fortnight&#34; is not a duration like 1h, 24h or 7d",
                  "<option value=\"fortnight\" selected>Last fortnight</option>"},
             Case{"?from=yesterday&scenario=ssh", "&#34;from&#34; &#34;yesterday&#34; is not a date and time",
                  "name=\"from\" class=\"filter-input filter-input--time\" value=\"yesterday\""},
             Case{"?until=2026-13-01T00:00", "&#34;until&#34; &#34;2026-13-01T00:00&#34; is not a date and time",
                  "value=\"2026-13-01T00:00\""},
             Case{"?from=2026-12-02T00:00&until=2026-12-01T00:00", "&#34;from&#34; lies after &#34;until&#34;",
                  "value=\"2026-12-01T00:00\""},
         }) {
        std::string b = content(h.get("/alerts" + c.query));
        EXPECT_TRUE(Contains(b, "id=\"filter-problem\"")) << c.query;
        EXPECT_TRUE(Contains(b, "The filter cannot run: " + c.why)) << c.query << "\n" << b;
        EXPECT_TRUE(Contains(b, c.kept)) << c.query;
        EXPECT_TRUE(Contains(b, "Filter not applied")) << c.query;
        // The index holds four alerts, so zero rows means that a filter which cannot run does not
        // fall back to the unfiltered list.
        EXPECT_EQ(rowCount(b), 0) << c.query;
    }
    // The other fields stay too.
    EXPECT_TRUE(Contains(content(h.get("/alerts?from=yesterday&scenario=ssh")), "value=\"ssh\""));
}

TEST(AlertsSort, AnyColumnSortsTheWholeListStably) {
    PageHarness h;
    addMixedAlerts(h);
    struct Case {
        std::string query;
        std::vector<int64_t> ids;
    };
    for (const Case& c : {
             Case{"?sort=events&dir=desc", {2, 3, 1, 4}},  // 2 and 3 tie: the listing's order
             Case{"?sort=events&dir=asc", {4, 1, 2, 3}},
             Case{"?sort=events", {2, 3, 1, 4}},          // a count sorts largest first unless told
             Case{"?sort=source&dir=asc", {1, 2, 3, 4}},  // by address, IPv4 before IPv6
             Case{"?sort=source&dir=desc", {4, 3, 2, 1}}, Case{"?sort=country&dir=asc", {2, 1, 4, 3}},
             Case{"?sort=scenario&dir=asc", {2, 1, 4, 3}}, Case{"?sort=date&dir=asc", {4, 3, 2, 1}},
             Case{"?sort=id&dir=asc", {1, 2, 3, 4}},
             Case{"?sort=bogus&dir=asc", {1, 2, 3, 4}},  // an unknown column: the listing's order
         }) {
        EXPECT_EQ(rowIds(content(h.get("/alerts" + c.query))), c.ids) << c.query;
    }
    // Sent with page=1 to show where the page is kept: the header links drop it, since another
    // order makes the old page meaningless, while the "back" field keeps it, since an action
    // returns to the same rows.
    std::string b = content(h.get("/alerts?scenario=ssh&match=contains&sort=events&dir=desc&page=1"));
    // The sorted header links the other direction; the others sort afresh and keep the filter.
    EXPECT_TRUE(Contains(
        b,
        "<th aria-sort=\"descending\"><a href=\"/alerts?dir=asc&amp;match=contains&amp;scenario=ssh&amp;sort=events\" "
        "class=\"sort-link\">Events</a></th>"));
    EXPECT_TRUE(Contains(
        b,
        "<th aria-sort=\"none\"><a href=\"/alerts?dir=asc&amp;match=contains&amp;scenario=ssh&amp;sort=country\" "
        "class=\"sort-link\">Country</a></th>"));
    // The forms carry the sort back with the filter and the page.
    EXPECT_TRUE(Contains(
        b, "name=\"back\" value=\"/alerts?dir=desc&amp;match=contains&amp;page=1&amp;scenario=ssh&amp;sort=events\""));
}

TEST(AlertsFilter, AnASFilterStaysThroughPagingSortingExportAndActions) {
    PageHarness h;
    std::vector<fakes::FakeAlert> alerts;
    auto now = std::chrono::system_clock::now();
    for (int i = 1; i <= 70; ++i) {
        fakes::FakeAlert a;
        a.created = a.started = now - std::chrono::minutes(i);
        a.source = "192.0.2." + std::to_string(i);
        a.asNumber = i <= 60 ? "64500" : "64501";
        a.asName = "Example Net";
        alerts.push_back(a);
    }
    h.engine.addAll(std::move(alerts));
    std::string b = content(h.get("/alerts?as=64500&sort=id&dir=asc"));
    EXPECT_EQ(rowCount(b), 50);
    EXPECT_TRUE(Contains(b, "<span>Page 1 of 2 · 1\u201350 of 60</span>")) << b;
    EXPECT_TRUE(Contains(b, "href=\"/alerts?as=64500&amp;dir=asc&amp;page=2&amp;sort=id\"")) << b;
    EXPECT_TRUE(Contains(b, "<a href=\"/alerts?as=64500&amp;dir=asc&amp;sort=scenario\" class=\"sort-link\">"));
    EXPECT_TRUE(
        Contains(b, "name=\"as\" class=\"filter-input filter-input--short\" placeholder=\"AS...\" value=\"64500\""));
    EXPECT_TRUE(Contains(b, "href=\"/alerts?as=64500&amp;dir=asc&amp;format=csv&amp;sort=id\""));
    EXPECT_TRUE(Contains(b, "name=\"back\" value=\"/alerts?as=64500&amp;dir=asc&amp;page=1&amp;sort=id\""));
    EXPECT_EQ(rowCount(content(h.get("/alerts?as=64500&page=2"))), 10);

    std::string csv = h.get("/alerts?as=64500&format=csv").body();
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 61) << csv.substr(0, 200);  // the header and 60 rows
    std::string json = h.get("/alerts?as=AS64500&format=json").body();
    EXPECT_TRUE(Contains(json, R"("as":"AS64500")")) << json.substr(0, 300);

    // The delete's redirect goes back to the same filtered page.
    h.lapi.on("DELETE", "/v1/alerts/7", FakeResponse::json(200, R"({"nbDeleted":"1"})"));
    auto w = h.post("/alerts/delete", {{"id", "7"}, {"back", "/alerts?as=64500&page=2"}});
    EXPECT_EQ(w.headers().get("Location").rfind("/alerts?as=64500&page=2&flash=success", 0), 0U)
        << w.headers().get("Location");
}

TEST(AlertsPaging, EveryEdgeHasTheRightLinksAndTotals) {
    struct Case {
        int alerts;
        std::string query;
        int rows;
        std::string summary;  // the paging line, or "" when there is none
        bool prev, next;
        std::string prevHref;
    };
    // The edges of 50 rows a page: nothing at all, exactly one full page, a page in the middle, a
    // last page of 20 and a page past the end. 120 alerts make three pages, so page 9 leads back
    // to page 3 and not to page 8, which would be empty too.
    for (const Case& c : {
             Case{0, "", 0, "", false, false, ""},
             Case{0, "?page=4", 0, "", false, false, ""},
             Case{50, "", 50, "Page 1 of 1 · 1\u201350 of 50", false, false, ""},
             Case{120, "?page=2", 50, "Page 2 of 3 · 51\u2013100 of 120", true, true, "/alerts?page=1"},
             Case{120, "?page=3", 20, "Page 3 of 3 · 101\u2013120 of 120", true, false, "/alerts?page=2"},
             // Past the end: "Previous" goes back to the last page that holds rows.
             Case{120, "?page=9", 0, "Page 9 is past the end of 120", true, false, "/alerts?page=3"},
         }) {
        // A fresh harness for each case, since the totals differ and alerts added for one case
        // would count in the next.
        PageHarness h;
        if (c.alerts > 0) addAlerts(h, c.alerts);
        std::string b = content(h.get("/alerts" + c.query));
        std::string at = std::to_string(c.alerts) + c.query;
        EXPECT_EQ(rowCount(b), c.rows) << at;
        if (c.summary.empty()) {
            EXPECT_TRUE(Lacks(b, "class=\"pagination\"")) << at;
        } else {
            EXPECT_TRUE(Contains(b, "<span>" + c.summary + "</span>")) << at;
        }
        // Compared with the expected value, so a link that appears where there should be none
        // fails as well.
        EXPECT_EQ(Contains(b, ">Previous</a>"), c.prev) << at;
        EXPECT_EQ(Contains(b, ">Next</a>"), c.next) << at;
        if (c.prev) {
            EXPECT_TRUE(Contains(b, "<a href=\"" + c.prevHref + "\" class=\"btn-ghost-sm\" rel=\"prev\">")) << at;
        }
    }
}

TEST(AlertsDelete, TheRedirectReturnsToTheListItCameFrom) {
    PageHarness h;
    h.lapi.on("DELETE", "/v1/alerts/7", FakeResponse::json(200, R"({"nbDeleted":"1"})"));
    struct Case {
        std::string back;
        std::string to;
    };
    for (const Case& c : {
             Case{"/alerts?scenario=ssh&page=2&sort=id&dir=asc", "/alerts?dir=asc&page=2&scenario=ssh&sort=id&"},
             Case{"/alerts?page=2&flash=error&msg=forged&next=%2F%2Fevil.example", "/alerts?page=2&"},
             Case{"//evil.example/alerts", "/alerts?"},
             Case{"https://evil.example/alerts?page=2", "/alerts?"},
             Case{"/decisions?page=2", "/alerts?"},
             Case{"/alerts/../login?page=2", "/alerts?"},
             Case{"", "/alerts?"},
         }) {
        auto w = h.post("/alerts/delete", {{"id", "7"}, {"back", c.back}});
        EXPECT_EQ(w.headers().get("Location"), h.signedFlash(c.to + "flash=success&msg=Deleted+1+alert%3A+alert+7."))
            << c.back;
    }
    // A refused token goes back to the same list.
    auto refused = h.post("/alerts/delete", {{"id", "7"}, {"back", "/alerts?page=3"}}, false);
    EXPECT_EQ(refused.headers().get("Location").rfind("/alerts?page=3&flash=error&", 0), 0U)
        << refused.headers().get("Location");
}

// One answer of the Local API to the listing, and the text the page must show for it, already
// HTML-escaped.
struct FailureCase {
    FakeResponse answer;
    std::string message;
};

// Without state, like AlertsQuery: the harness is made in the test, so no earlier good reading can
// soften the failure.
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
    // No count of rows that could not be read.
    EXPECT_TRUE(Lacks(b, "0 of 0"));
    EXPECT_TRUE(Contains(b, "<span class=\"panel-title\">Alerts</span>"));
    EXPECT_TRUE(Lacks(b, "hello"));
    // The filter stays in its fields (the operator can send it again), and the show-updates choice.
    EXPECT_TRUE(
        Contains(b, "name=\"scenario\" class=\"filter-input\" placeholder=\"Scenario filter...\" value=\"bad\""));
    EXPECT_TRUE(Contains(b, "<option value=\"7d\" selected>Last 7d</option>"));
    EXPECT_TRUE(Contains(b, ">Hide updates</a>"));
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
                    "cscli machines add palisor --auto -f - (put the password it prints in crowdsec_api_password)"},
        FailureCase{FakeResponse::json(500, R"({"message":"boom"})"), "the Local API answered 500: boom"},
        FailureCase{FakeResponse::json(400, R"({"message":"bad since"})"), "the Local API answered 400: bad since"},
        FailureCase{FakeResponse::json(200, "{not json"), "lapi decode response: The JSON document has an improper"}));

TEST(AlertsDelete, InvalidIdsAreReportedAndTheOthersStand) {
    PageHarness h;
    h.lapi.on("DELETE", "/v1/alerts/7", FakeResponse::json(200, R"({"nbDeleted":"1"})"));
    auto w = h.post("/alerts/delete", {{"id", "7"}, {"id", "abc"}});
    EXPECT_EQ(w.status(), 303);
    // What went is said beside what did not.
    EXPECT_EQ(PageHarness::flashOf(w), "error: Deleted 1 alert: alert 7. Not deleted: invalid id: \"abc\"");
    EXPECT_EQ(h.lapi.count("DELETE", "/v1/alerts/7"), 1);
}

TEST(AlertsDelete, FailuresJoinedInIdOrder) {
    PageHarness h;
    h.lapi.on("DELETE", "/v1/alerts/8", FakeResponse::json(404, R"({"message":"not found"})"));
    h.lapi.on("DELETE", "/v1/alerts/9", FakeResponse::json(200, R"({"nbDeleted":"1"})"));
    auto w = h.post("/alerts/delete", {{"id", "8"}, {"id", "-1"}, {"id", "9"}});
    std::string flash = PageHarness::flashOf(w);
    EXPECT_EQ(flash.rfind("error: Deleted 1 alert: alert 9. Not deleted: id 8: ", 0), 0U) << flash;
    EXPECT_TRUE(Contains(flash, "; invalid id: \"-1\""));
    EXPECT_EQ(h.lapi.count("DELETE", "/v1/alerts/9"), 1);
}

TEST(AlertsDelete, SuccessCountsTheDeletedAlerts) {
    PageHarness h;
    h.lapi.on("DELETE", "/v1/alerts/1", FakeResponse::json(200, R"({"nbDeleted":"1"})"));
    h.lapi.on("DELETE", "/v1/alerts/2", FakeResponse::json(200, R"({"nbDeleted":"1"})"));
    auto w = h.post("/alerts/delete", {{"id", "1"}, {"id", "2"}});
    EXPECT_EQ(PageHarness::flashOf(w), "success: Deleted 2 alerts: alert 1, alert 2.");
    // Repeated ids are deleted once.
    h.lapi.clearRequests();
    auto again = h.post("/alerts/delete", {{"id", "1"}, {"id", "1"}});
    EXPECT_EQ(PageHarness::flashOf(again), "success: Deleted 1 alert: alert 1.");
    EXPECT_EQ(h.lapi.count("DELETE", "/v1/alerts/1"), 1);
}

// An alert without a source value is named by its scenario; an alert whose decisions were the
// only ones on an address leaves no note.
TEST(AlertsDelete, NamesFromTheIndex) {
    PageHarness h;
    // Its single decision is on an address that no other alert holds, so deleting it leaves
    // nothing banned and the message stays a plain success.
    h.engine.add(fakes::FakeAlert{.id = 4,
                                  .scenario = "update : +15000/-0 IPs",
                                  .source = "",
                                  .decisions = {fakes::FakeDecision{.value = "198.51.100.9", .origin = "lists"}}});
    h.engine.add(
        fakes::FakeAlert{.id = 5, .source = "203.0.113.5", .decisions = {fakes::FakeDecision{.value = "203.0.113.5"}}});
    // Loads the index before the delete, which is where the names come from; alerts that it does
    // not hold are named "alert 5", as in the tests above.
    ASSERT_EQ(h.get("/alerts").status(), 200);
    // Sent as 5, then 4: the message keeps the order of the form and does not sort.
    auto w = h.post("/alerts/delete", {{"id", "5"}, {"id", "4"}});
    EXPECT_EQ(PageHarness::flashOf(w), "success: Deleted 2 alerts: #5 203.0.113.5, #4 update : +15000/-0 IPs.");
}

// The token is in place, so it is the empty selection that is refused, and with the plain list as
// the target because no "back" was sent.
TEST(AlertsDelete, NoIdSelected) {
    PageHarness h;
    auto w = h.post("/alerts/delete", {});
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/alerts?flash=error&msg=no+alert+selected"));
}

// Three forms that must fail before the ids are acted on: one too large, one without a token and
// one with a wrong token. Each names alert 1, so the count at the end covers all three.
TEST(AlertsDelete, PreambleComesBeforeAnyLocalAPIRequest) {
    PageHarness h;
    h.lapi.clearRequests();
    // The padding alone is 4096 bytes, so the names and the other fields take the body above that
    // size. The form is refused as a whole, although its id and token are fine.
    auto big = h.post("/alerts/delete", {{"id", "1"}, {"pad", std::string(4096, 'a')}});
    EXPECT_EQ(big.headers().get("Location"), h.signedFlash("/alerts?flash=error&msg=invalid+form+data"));
    auto missing = h.post("/alerts/delete", {{"id", "1"}}, false);
    EXPECT_EQ(PageHarness::flashOf(missing), "error: " + std::string(handlers::CSRFRefusal));
    // The real token without its first character: nearly right, which must be refused just like a
    // missing one. The final false keeps the harness from adding the good token beside it.
    auto wrong = h.post("/alerts/delete", {{"_csrf", h.csrf.substr(1)}, {"id", "1"}}, false);
    EXPECT_EQ(PageHarness::flashOf(wrong), "error: " + std::string(handlers::CSRFRefusal));
    EXPECT_EQ(h.lapi.count("DELETE", "/v1/alerts/1"), 0);
}

TEST(AlertsHostile, EngineValuesRenderInert) {
    PageHarness h;
    // The raw strings use the delimiter j because the value "javascript:alert(1)" ends in a
    // parenthesis followed by a quote, which would end a plain R"(...)" string early.
    h.lapi.on("GET", "/v1/alerts",
              FakeResponse::json(200, R"j([{"id":5,"scenario":"x\"'><script>alert(1)</script>",)j"
                                      R"j("source":{"value":"javascript:alert(1)","cn":"<b>"},)j"
                                      R"j("start_at":"<img src=x onerror=alert(1)>"}])j"));
    // The filter is itself markup and also a part of the alert's scenario, so the row passes it
    // and one page shows both the engine's value and the user's.
    std::string b = content(h.get("/alerts?scenario=%22%27%3E%3Cscript%3E&match=contains"));
    // Texts that would appear only if a value were written unescaped. "'>" serves for this because
    // the page's own attributes are in double quotes.
    for (const char* raw : {"<script>alert(1)", "<b>", "<img src", "\"><script>", "'>"}) {
        EXPECT_TRUE(Lacks(b, raw)) << raw;
    }
    EXPECT_TRUE(Contains(b, "data-scenario=\"x&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""));
    // Shown as plain text in a cell, so it needs no change: the value is not used as the target of
    // a link.
    EXPECT_TRUE(Contains(b, ">javascript:alert(1)</td>"));
    EXPECT_TRUE(Contains(b, "value=\"&#34;&#39;&gt;&lt;script&gt;\""));
    // The links carry the filter escaped.
    EXPECT_TRUE(Contains(b, "scenario=%22%27%3E%3Cscript%3E"));
    // Not an address, yet the field gives it back as typed. Each field writes its own value, so
    // "ip" and "as" are checked apart from the scenario.
    std::string ip = content(h.get("/alerts?ip=%27%3E"));
    EXPECT_TRUE(Contains(ip, "value=\"&#39;&gt;\""));
    EXPECT_TRUE(Lacks(ip, "'>"));
    std::string as = content(h.get("/alerts?as=%22%3E%3Cscript%3E"));
    EXPECT_TRUE(Contains(as, "value=\"&#34;&gt;&lt;script&gt;\""));
    EXPECT_TRUE(Contains(as, "as=%22%3E%3Cscript%3E"));
    EXPECT_TRUE(Lacks(as, "\"><script>"));
}

}  // namespace
}  // namespace palisor::testing
