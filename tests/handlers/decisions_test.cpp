// The decisions page through the whole chain: the listing from the engine snapshot (every origin,
// filters per decision, paging, without cscli), the add form's checks and commands, the bulk
// delete, and the form-post preamble.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

#include "fakes/cscli_answers.h"
#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using Args = std::vector<std::string>;

using fakes::FakeAlert;
using fakes::FakeDecision;
using fakes::FakeResponse;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A decision that lasts past the test: its expiry reads 2030-01-02T03:04.
const Clock::time_point Far = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + 3h + 4min + 35s;

// `count` active decisions with ids from 1, each held by an alert of its own, listed in id order
// (the alert of decision 1 newest); `shape` may change each before it is stored.
void addDecisions(PageHarness& h, int count, const std::function<void(FakeDecision&)>& shape = {}) {
    // Alerts are built oldest first. With count 3 the loop pushes ids 3, 2 and 1, created 3, 2 and
    // 1 minutes ago, so a newest-first listing gives 1, 2, 3. Tests that ask which ids fall on
    // which page rely on this order.
    std::vector<FakeAlert> alerts;
    for (int i = count; i >= 1; --i) {
        FakeDecision d{
            .id = i, .value = "10.0.0." + std::to_string(i), .origin = "cscli", .scenario = "manual", .until = Far};
        // `shape` runs after the defaults are set and before the decision is copied into its
        // alert, so it can override any field, the id included. The default argument is an empty
        // std::function, which tests false and is skipped.
        if (shape) shape(d);
        FakeAlert a;
        // A whole minute between neighbours gives each alert a creation time of its own, so the
        // listing order never hangs on a tie.
        a.created = Clock::now() - std::chrono::minutes(i);
        a.decisions = {d};
        alerts.push_back(a);
    }
    h.engine.addAll(std::move(alerts));
}

// Counts table rows by the class of the checkbox in each row. The search resumes one character
// after the last hit, which keeps the loop moving, and a page without a table gives 0.
int rowCount(const std::string& page) {
    int rows = 0;
    for (size_t at = page.find("class=\"row-check\""); at != std::string::npos;
         at = page.find("class=\"row-check\"", at + 1)) {
        ++rows;
    }
    return rows;
}

// The query is appended to "/decisions" as it stands, so it brings its own "?" or is empty.
struct PageCase {
    std::string query;
    std::string summary;  // where the page stands, in the result panel's title
};

// GoogleTest finds this overload by argument-dependent lookup and prints the URL for a failing
// case, where it would otherwise dump the struct's bytes.
void PrintTo(const PageCase& c, std::ostream* os) { *os << "/decisions" << c.query; }

class DecisionsPaging : public ::testing::TestWithParam<PageCase> {};

// Every page reads the snapshot's index through the Local API, in pages that cannot start the
// engine's loop, and runs no cscli.
TEST_P(DecisionsPaging, PageNumberWithoutCscli) {
    const PageCase& c = GetParam();
    PageHarness h;
    addDecisions(h, 3);
    auto w = h.get("/decisions" + c.query);
    EXPECT_EQ(w.status(), 200);
    // The surrounding markup ties the match to the panel's title. The same counts also appear in
    // the pager, where a bare search for the summary could match instead.
    EXPECT_TRUE(Contains(w.body(), "font-weight:500\">(" + c.summary + ")</span></span>")) << w.body();
    EXPECT_TRUE(h.cscli.calls().empty());
    // The whole query is compared, so a further parameter on the request would fail here as well
    // as a different limit.
    for (const auto& r : h.lapi.requests("GET", "/v1/alerts")) EXPECT_EQ(r.query, "limit=100");
}

// Text, zero and negative page numbers fall back to page 1, while page 3 is a valid number past
// the single page that three records fill. For the largest 64-bit number the page is clamped:
// 9223372036854775807 / 50 is 184467440737095516 in whole numbers, and the page shown is one less.
// The last case checks that a plus sign and an escaped semicolon in a filter are plain data that
// match nothing.
INSTANTIATE_TEST_SUITE_P(Queries, DecisionsPaging,
                         ::testing::Values(PageCase{"", "1\u20133 of 3"}, PageCase{"?page=abc", "1\u20133 of 3"},
                                           PageCase{"?page=-2", "1\u20133 of 3"}, PageCase{"?page=0", "1\u20133 of 3"},
                                           PageCase{"?page=3", "Page 3 is past the end of 3"},
                                           PageCase{"?type=ban&scope=Ip&value=1.2.3.4&origin=cscli", "0 of 0"},
                                           // A number too large for 64 bits does not read as one; a page
                                           // whose offset would overflow is held at the last page that fits.
                                           PageCase{"?page=99999999999999999999", "1\u20133 of 3"},
                                           PageCase{"?page=9223372036854775807",
                                                    "Page 184,467,440,737,095,515 is past the end of 3"},
                                           PageCase{"?value=a+b&type=ban%3Bx", "0 of 0"}));

// Fifty is exactly one page. Taking a full page as proof that more rows follow would put a "Next"
// link here that leads to an empty page.
TEST(DecisionsList, FiftyRecordsHaveNoNextPage) {
    PageHarness h;
    addDecisions(h, 50);
    auto w = h.get("/decisions");
    EXPECT_EQ(rowCount(w.body()), 50);
    EXPECT_TRUE(Lacks(w.body(), "(more available)"));
    EXPECT_TRUE(Lacks(w.body(), ">Next</a>"));
    EXPECT_TRUE(Lacks(w.body(), ">Prev</a>"));
    EXPECT_TRUE(Contains(w.body(), "<span>Page 1 of 1 · 1\u201350 of 50</span>"));
}

TEST(DecisionsList, FiftyOneRecordsShowFiftyAndLinkTheNextPageWithTheFilter) {
    PageHarness h;
    // All 51 decisions share one value so that the filter matches every one of them and a second
    // page exists. The space and the ampersand make the value differ between its raw, its URL and
    // its HTML form.
    addDecisions(h, 51, [](FakeDecision& d) { d.value = "a b&c"; });
    auto w = h.get("/decisions?type=ban&scope=Ip&value=a+b%26c&origin=cscli");
    EXPECT_EQ(rowCount(w.body()), 50);
    // Rows come in id order, so ids 1 to 50 fill the first page. Decision 51 is the one record
    // that must wait for page 2.
    EXPECT_TRUE(Lacks(w.body(), "value=\"51\""));
    EXPECT_TRUE(Contains(w.body(), "<span>Page 1 of 2 · 1\u201350 of 51</span>"));
    // The whole filter travels escaped, the origin included.
    EXPECT_TRUE(Contains(w.body(),
                         "<a href=\"/decisions?origin=cscli&amp;page=2&amp;scope=Ip&amp;type=ban&amp;value=a+b%26c\""));
    EXPECT_TRUE(Lacks(w.body(), ">Prev</a>"));
    // The filter bar shows the filter and offers "Clear".
    EXPECT_TRUE(Contains(w.body(), "<option value=\"ban\" selected>ban</option>"));
    EXPECT_TRUE(Contains(w.body(), "<option value=\"Ip\" selected>IP</option>"));
    // The same value needs two escapings on one page: "a b&amp;c" inside the input's attribute,
    // and "a+b%26c" inside the link's query. Mixing them up would change the filter on the next
    // click.
    EXPECT_TRUE(Contains(w.body(), "value=\"a b&amp;c\""));
    EXPECT_TRUE(Contains(w.body(), "<a href=\"/decisions\" class=\"btn-ghost\">Clear</a>"));
}

TEST(DecisionsList, EachFilterKeepsTheMatchingDecisionsOfEveryOrigin) {
    PageHarness h;
    FakeAlert imported;  // one alert holding a blocklist, as `cscli decisions import` makes
    for (int i = 1; i <= 5; ++i) {
        imported.decisions.push_back(FakeDecision{
            .scope = "ip", .value = "198.51.100." + std::to_string(i), .origin = "cscli-import", .until = Far});
    }
    h.engine.add(imported);
    h.engine.add(
        FakeAlert{.decisions = {FakeDecision{.type = "captcha", .value = "192.0.2.9", .until = Far},
                                FakeDecision{.scope = "Country", .value = "DE", .origin = "lists", .until = Far},
                                FakeDecision{.value = "192.0.2.8", .until = Clock::now() - 1min}}});
    struct Case {
        std::string query;
        int rows;
    };
    for (const Case& c : {Case{"", 7}, Case{"?origin=cscli-import", 5}, Case{"?origin=lists", 1},
                          Case{"?type=captcha", 1}, Case{"?scope=Ip", 6}, Case{"?scope=Country&value=DE", 1},
                          Case{"?value=198.51.100.3", 1}, Case{"?value=192.0.2.8", 0}}) {
        // Each case runs against the same harness and differs only in its query, so the streamed
        // query is what tells a failing case apart.
        EXPECT_EQ(rowCount(h.get("/decisions" + c.query).body()), c.rows) << c.query;
    }
}

TEST(DecisionsList, PagingLinksEscapeHostileFilters) {
    PageHarness h;
    // The decisions themselves carry the hostile text. If they did not match the filter there
    // would be no second page, and so no paging link to check.
    addDecisions(h, 51, [](FakeDecision& d) {
        d.type = "javascript:alert(1)";
        d.scope = "'>";
        d.value = "\"><script>";
    });
    std::string b = content(h.get("/decisions?type=javascript%3Aalert(1)&scope=%27%3E&value=%22%3E%3Cscript%3E"));
    EXPECT_TRUE(Contains(
        b,
        "<a "
        "href=\"/decisions?page=2&amp;scope=%27%3E&amp;type=javascript%3Aalert%281%29&amp;value=%22%3E%3Cscript%3E\""));
    // The raw text would close the attribute it stands in and open a script element, so it must
    // not occur anywhere in the content, in the rows as little as in the links.
    EXPECT_TRUE(Lacks(b, "\"><script>"));
}

// Sixty records at fifty a page leave ten for page 2, ids 51 to 60. The two id checks below pin
// both sides of the cut: 51 is in, 50 is out.
TEST(DecisionsList, SecondPageLinksBackAndDropsTheFirstFiftyRecords) {
    PageHarness h;
    addDecisions(h, 60, [](FakeDecision& d) { d.type = "captcha"; });
    auto w = h.get("/decisions?page=2&type=captcha");
    EXPECT_EQ(rowCount(w.body()), 10);
    EXPECT_TRUE(Contains(w.body(), "value=\"51\""));
    EXPECT_TRUE(Lacks(w.body(), "value=\"50\""));
    EXPECT_TRUE(Contains(
        w.body(), "<a href=\"/decisions?page=1&amp;type=captcha\" class=\"btn-ghost-sm\" rel=\"prev\">Prev</a>"));
    EXPECT_TRUE(Lacks(w.body(), ">Next</a>"));
    // The type filter is what brings up "Clear" here. The page number has no such effect, as the
    // filter-free tests show by other means.
    EXPECT_TRUE(Contains(w.body(), ">Clear</a>"));
}

TEST(DecisionsList, APagePastTheEndIsEmpty) {
    PageHarness h;
    addDecisions(h, 60);
    // Sixty records fill two pages, so page 40 is a well-formed request with nothing on it. "Prev"
    // must then jump to page 2, since page 39 would be just as empty.
    auto w = h.get("/decisions?page=40");
    EXPECT_EQ(rowCount(w.body()), 0);
    EXPECT_TRUE(Contains(w.body(), "No decisions on page 40"));
    // "Prev" leads back to the last page that holds rows.
    EXPECT_TRUE(Contains(w.body(), "<a href=\"/decisions?page=2\" class=\"btn-ghost-sm\" rel=\"prev\">Prev</a>"));
    EXPECT_TRUE(Contains(w.body(), "<span>Page 40 is past the end of 60</span>"));
}

// Decisions of every origin on addresses, ranges and a country, held by alerts of two countries.
void addMixedDecisions(PageHarness& h) {
    // The expiry times are staggered an hour apart: decision 5 ends at Far - 1h, 1 at Far, 2 at
    // Far + 1h, 3 at Far + 2h and 4 at Far + 3h. Sorting by expiry therefore has one right answer,
    // and it differs from the listing order.
    FakeAlert fr{
        .country = "FR",
        .decisions = {FakeDecision{.id = 1, .value = "192.0.2.10", .scenario = "crowdsecurity/ssh-bf", .until = Far},
                      FakeDecision{.id = 2,
                                   .scope = "Range",
                                   .value = "198.51.100.0/24",
                                   .origin = "cscli",
                                   .scenario = "manual",
                                   .until = Far + 1h}}};
    // The blocklist alert has no country, so a country filter must not pick up its decisions
    // through an empty match. Decision 4 keeps "firehol" behind the prefix "lists:", which lets a
    // case tell a prefix match from a contains match.
    FakeAlert blocklist{
        .country = "",
        .decisions = {
            FakeDecision{.id = 3,
                         .value = "203.0.113.5",
                         .origin = "CAPI",
                         .scenario = "crowdsecurity/http-probing",
                         .until = Far + 2h},
            FakeDecision{
                .id = 4, .value = "2001:db8::7", .origin = "lists", .scenario = "lists:firehol", .until = Far + 3h}}};
    // The alert comes from DE while its decision is on CN. The two codes differ so that a country
    // filter can be seen to look at both the alert's country and the decision's own value.
    FakeAlert de{.country = "DE",
                 .decisions = {FakeDecision{.id = 5,
                                            .type = "captcha",
                                            .scope = "Country",
                                            .value = "CN",
                                            .origin = "cscli",
                                            .scenario = "manual",
                                            .until = Far - 1h}}};
    // The order of these calls matters. The alerts carry no ids here, and the tests expect them to
    // be 1, 2 and 3 in the order added and the listing to begin with the last: 5, 3, 4, 1, 2.
    h.engine.add(fr);
    h.engine.add(blocklist);
    h.engine.add(de);  // the newest alert: listed first
}

// The decision ids of a page's rows, in order.
std::vector<int64_t> decisionIds(const std::string& page) {
    // Reads the ids out of the rendered rows rather than out of a snapshot, so the tests check
    // what a browser would get. It depends on the checkbox's attributes standing in exactly the
    // order of the marker: a change in the template's order yields an empty list.
    std::vector<int64_t> ids;
    const std::string marker = "class=\"row-check\" name=\"id\" value=\"";
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
        // std::stoll stops at the first character that is no digit, here the closing quote, so no
        // end of the number has to be looked for. An empty value would make it throw and fail the
        // test.
        ids.push_back(std::stoll(page.substr(at + marker.size())));
    }
    return ids;
}

// The expected ids stand in listing order, newest alert first and each alert's decisions in their
// own order, so a filter must keep the order as well as pick the rows.
TEST(DecisionsFilter, EachFilterRunsOverTheIndex) {
    PageHarness h;
    addMixedDecisions(h);
    struct Case {
        std::string query;
        std::vector<int64_t> ids;
    };
    for (const Case& c : std::vector<Case>{
             {"", {5, 3, 4, 1, 2}},
             {"?value=198.51.100.77", {2}},   // an address finds the range that holds it
             {"?value=192.0.2.0%2F24", {1}},  // a range finds the addresses inside it
             {"?value=192.0.2.1", {}},        // an address is no text: 192.0.2.10 is another one
             {"?value=2001:db8::7", {4}},
             {"?value=203.0&match=prefix", {3}},
             {"?value=113.5&match=contains", {3}},
             {"?value=113.5", {}},
             {"?value=cn", {5}},
             {"?scenario=HTTP&match=contains", {3}},
             {"?scenario=crowdsecurity%2Fhttp-probing", {3}},
             {"?scenario=lists&match=prefix", {4}},
             {"?scenario=firehol&match=prefix", {}},
             {"?origin=CAPI", {3}},
             {"?origin=capi", {3}},
             {"?origin=lists", {4}},
             {"?origin=cscli", {5, 2}},
             {"?country=fr", {1, 2}},  // the country of the alert that holds it
             {"?country=CN", {5}},     // a decision on the country itself
             {"?type=captcha", {5}},
             {"?scope=range&origin=cscli", {2}},
         }) {
        EXPECT_EQ(decisionIds(content(h.get("/decisions" + c.query))), c.ids) << c.query;
    }
}

TEST(DecisionsFilter, TheOriginSelectOffersEveryOriginTheCommunityBlocklistIncluded) {
    PageHarness h;
    addMixedDecisions(h);
    // This origin is not one the other decisions use. The request filters on CAPI, so the row
    // itself is not listed, yet its origin must be offered: the choices come from the whole index
    // and not from the filtered rows.
    h.engine.add(FakeAlert{.decisions = {FakeDecision{.id = 6, .origin = "appsec", .until = Far}}});
    std::string b = content(h.get("/decisions?origin=CAPI"));
    EXPECT_TRUE(Contains(b, "<option value=\"CAPI\" selected>CAPI (community blocklist)</option>"));
    EXPECT_TRUE(Contains(b, "<option value=\"lists\">lists (blocklists)</option>"));
    EXPECT_TRUE(Contains(b, "<option value=\"crowdsec\">crowdsec (detections)</option>"));
    EXPECT_TRUE(Contains(b, "<option value=\"appsec\">appsec</option>"));  // found in the index
}

// Equal keys keep the listing order 5, 3, 4, 1, 2. That is why sorting by origin puts 5 before 2,
// both being cscli, and sorting by type gives the bans as 3, 4, 1, 2.
TEST(DecisionsSort, AnyColumnSortsEveryDecisionStably) {
    PageHarness h;
    addMixedDecisions(h);
    struct Case {
        std::string query;
        std::vector<int64_t> ids;
    };
    // Descending is not the ascending list turned round. For the alert column ascending gives 1,
    // 2, 3, 4, 5 and descending gives 5, 3, 4, 1, 2: the alerts swap places while the decisions
    // inside each one stay in order. An unknown column leaves the listing order as it is.
    for (const Case& c : std::vector<Case>{
             {"?sort=value&dir=asc", {1, 2, 3, 4, 5}},  // addresses by number, IPv4 first, then text
             {"?sort=value&dir=desc", {5, 4, 3, 2, 1}},
             {"?sort=expires&dir=asc", {5, 1, 2, 3, 4}},
             {"?sort=duration&dir=desc", {4, 3, 2, 1, 5}},
             {"?sort=origin&dir=asc", {3, 1, 5, 2, 4}},  // CAPI, crowdsec, cscli (listing order), lists
             {"?sort=type&dir=asc", {3, 4, 1, 2, 5}},    // the bans in listing order, then captcha
             {"?sort=alert&dir=asc", {1, 2, 3, 4, 5}},   // alerts 1, 2, 3; each one's in its order
             {"?sort=alert&dir=desc", {5, 3, 4, 1, 2}},
             {"?sort=nothing", {5, 3, 4, 1, 2}},
         }) {
        EXPECT_EQ(decisionIds(content(h.get("/decisions" + c.query))), c.ids) << c.query;
    }
    // The header of the column in use links to the opposite direction, and the other headers link
    // to an ascending sort. Both keep the origin filter, so sorting does not widen the list.
    std::string b = content(h.get("/decisions?origin=cscli&sort=value&dir=asc"));
    EXPECT_TRUE(Contains(b,
                         "<th aria-sort=\"ascending\"><a href=\"/decisions?dir=desc&amp;origin=cscli&amp;sort=value\" "
                         "class=\"sort-link\">Value</a></th>"));
    EXPECT_TRUE(Contains(b, "<th aria-sort=\"none\"><a href=\"/decisions?dir=asc&amp;origin=cscli&amp;sort=scope\""));
}

TEST(DecisionsActions, AddAndDeleteReturnToTheListTheyCameFrom) {
    PageHarness h;
    // The two strings hold the same parameters in a different order. The handler rebuilds the
    // query with its keys sorted, so the redirect cannot be compared with `back` itself.
    const std::string back = "/decisions?origin=cscli&page=2&sort=value&dir=asc";
    const std::string to = "/decisions?dir=asc&origin=cscli&page=2&sort=value&flash=";
    auto added =
        h.post("/decisions/add",
               {{"value", "192.0.2.77"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}, {"back", back}});
    // rfind with position 0 can only match at the very start, which makes this a starts-with test.
    // The rest of the location, the message among it, is left open.
    EXPECT_EQ(added.headers().get("Location").rfind(to + "success&", 0), 0U) << added.headers().get("Location");
    // The false at the end makes the harness send no form token, so the post is refused. The
    // refused add returns to the same list and also carries the typed values.
    auto refused = h.post("/decisions/add", {{"value", "192.0.2.77"}, {"duration", "4h"}, {"back", back}}, false);
    EXPECT_EQ(refused.headers().get("Location").rfind("/decisions?dir=asc&origin=cscli&page=2&sort=value&typed.", 0),
              0U)
        << refused.headers().get("Location");
    // "x" is no valid id, which gives a quick error outcome. What matters here is where the
    // redirect leads, not what was deleted.
    auto deleted = h.post("/decisions/delete", {{"id", "x"}, {"back", back}});
    EXPECT_EQ(deleted.headers().get("Location").rfind(to + "error&", 0), 0U) << deleted.headers().get("Location");
    // Each entry tries another way off the list: a browser reads a leading "//" as another host,
    // the second names a different page, the third climbs out with dot segments and the last has a
    // scheme of its own. All of them must fall back to the bare decisions page.
    for (const char* elsewhere :
         {"//evil.example/decisions", "/alerts?page=2", "/decisions/../logout", "javascript:x"}) {
        auto w = h.post("/decisions/delete", {{"id", "x"}, {"back", elsewhere}});
        EXPECT_EQ(w.headers().get("Location").rfind("/decisions?flash=error&", 0), 0U) << elsewhere;
    }
}

TEST(DecisionsList, RowsShowEveryColumn) {
    PageHarness h;
    // The extra 30 seconds leave room for the time between building the decision and rendering it.
    // At exactly one hour, a moment's delay would already leave less than an hour and the text
    // could read differently.
    h.engine.add(FakeAlert{.id = 71,
                           .decisions = {FakeDecision{.id = 9,
                                                      .type = "captcha",
                                                      .scope = "Range",
                                                      .value = "10.0.0.0/8",
                                                      .scenario = "crowdsecurity/http-probing-long-name",
                                                      .until = Clock::now() + 1h + 30s}}});
    auto w = h.get("/decisions");
    std::string b = content(w);
    EXPECT_TRUE(Contains(b, "name=\"id\" value=\"9\""));
    // The wbr elements let a long address wrap after each dot and around the prefix length, while
    // the link's target keeps the plain text of the range.
    EXPECT_TRUE(
        Contains(b, R"(<a class="item-link addr" href="/ip/10.0.0.0/8">10.<wbr>0.<wbr>0.<wbr>0/<wbr>8</a></td>)"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-amber\">captcha</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-gray\">Range</span>"));
    // The decision above sets no origin, so this is the fake's default showing through.
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-cyan\">crowdsec</span>"));
    // Long scenarios are cut after 24 characters: "crowdsecurity/" is 14 and "http-probi" is 10.
    // The three bytes that follow are the UTF-8 form of the ellipsis, U+2026.
    EXPECT_TRUE(Contains(b, ">crowdsecurity/http-probi\xE2\x80\xA6</td>"));
    // The time left in words.
    EXPECT_TRUE(Contains(b, " data-left>1 h</time></td>"));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Delete this decision?\""));
    // The alert that holds it, opening its page.
    EXPECT_TRUE(Contains(b, R"(<a class="item-link" href="/alerts/71" aria-label="Alert 71">#71</a>)"));
    // The row's own delete form posts only that id.
    EXPECT_TRUE(Contains(b, "<form method=\"POST\" action=\"/decisions/delete\" id=\"delete-decision-9\""));
    // The form attribute ties a control to the form with that id wherever it stands on the page.
    // HTML does not allow one form inside another, so the control and its form may need to be
    // apart.
    EXPECT_TRUE(Contains(b, "form=\"delete-decision-9\""));
}

TEST(DecisionsList, ExpiryIsTheAnswerTimePlusTheTimeLeft) {
    PageHarness h;
    addDecisions(h, 1);
    // Far is 03:04:35, so the page drops the seconds and does not round up to 03:05. The 35
    // seconds also keep a drift of a few seconds, in working out the time left, from changing the
    // minute.
    EXPECT_TRUE(Contains(content(h.get("/decisions")), ">2030-01-02 03:04 UTC</td>"));
}

TEST(DecisionsList, RealEngineListingShowsEveryDecision) {
    // The path is joined from adjacent string literals by the compiler, so the macro has to expand
    // to a string literal.
    std::ifstream in(PALISOR_FIXTURES_DIR "/crowdsec/decisions-list.json");
    // Stops at once if the fixture cannot be opened. Reading on would hand an empty body to the
    // fake Local API and fail later with a less telling message.
    ASSERT_TRUE(in) << "decisions fixture";
    // The extra parentheses around the first iterator are needed. Without them the line would
    // declare a function named `output` instead of reading the file into a string.
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PageHarness h;
    // The Local API answers in the same shape as `cscli decisions list`: alerts holding decisions.
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(200, output));
    std::string b = content(h.get("/decisions"));
    EXPECT_EQ(rowCount(b), 5);
    // The strings start at the end of the link's opening tag and run to the end of the cell, so
    // each value must be the whole text of its cell and not part of a longer one.
    for (const char* value :
         {">203.<wbr>0.<wbr>113.<wbr>50</a></td>", ">DE</a></td>", ">198.<wbr>51.<wbr>100.<wbr>0/<wbr>24</a></td>",
          ">192.<wbr>0.<wbr>2.<wbr>10</a></td>", ">10.<wbr>0.<wbr>0.<wbr>0/<wbr>24</a></td>"}) {
        EXPECT_TRUE(Contains(b, value));
    }
}

TEST(DecisionsList, EmptyListShowsTheEmptyStateAndTheQueryFlash) {
    PageHarness h;
    // signedFlash gives the URL the form in which the handlers redirect, so the test can reach a
    // flash without performing an action first.
    auto w = h.get(h.signedFlash("/decisions?flash=success&msg=2+decision%28s%29+deleted"));
    EXPECT_TRUE(Contains(w.body(), "No decisions found"));
    EXPECT_TRUE(Contains(w.body(), "No active decisions match the current filters"));
    EXPECT_TRUE(Contains(w.body(), "flash flash--success"));
    EXPECT_TRUE(Contains(w.body(), "2 decision(s) deleted"));
    // The flash parameters in the query are not filters, so they must not bring up the link that
    // clears filters.
    EXPECT_TRUE(Lacks(w.body(), ">Clear</a>"));
}

TEST(DecisionsList, WithoutCscliTheListStandsWithTheNotice) {
    PageHarness h({.cscliPresent = false});
    addDecisions(h, 60);
    // The listing is read through the Local API and must work without the tool. The queries cover
    // the full first page, the ten rows of page 2, and an unreadable page number, which falls back
    // to page 1 beside a filter that matches.
    for (const char* query : {"", "?page=2", "?page=abc&type=ban"}) {
        auto w = h.get(std::string("/decisions") + query);
        EXPECT_EQ(w.status(), 200);
        EXPECT_TRUE(Contains(w.body(), "flash flash--error"));
        EXPECT_TRUE(Contains(w.body(), "cscli is required for decisions management but is not available."));
        EXPECT_GT(rowCount(w.body()), 0) << query;
    }
    // A flash that a redirect carries is shown instead.
    EXPECT_TRUE(Contains(h.get(h.signedFlash("/decisions?flash=success&msg=hello")).body(), "hello"));
    // Four page views have been served by now and none of them may have tried to run the tool.
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(DecisionsList, LocalAPIFailureSaysEngineUnreachableAndKeepsTheFilter) {
    struct Case {
        FakeResponse answer;
        std::string message;
    };
    // A general failure is quoted with its status and message. A 403 is answered with the commands
    // that mend the access rights instead, and their "&&" appears escaped because the body is
    // compared as HTML.
    for (const Case& c : {Case{FakeResponse::json(500, R"({"message":"boom"})"),
                               "Decisions could not be read: the Local API answered 500: boom"},
                          Case{FakeResponse::json(403, R"({"message":"denied"})"),
                               "Access denied: re-register machine with admin rights: cscli machines delete palisor "
                               "&amp;&amp; cscli machines add palisor --auto -f - (put the password it prints in "
                               "crowdsec_api_password)"}}) {
        // A new harness for each answer keeps a snapshot or a log line of the first case from
        // satisfying the checks of the second.
        PageHarness h;
        h.lapi.on("GET", "/v1/alerts", c.answer);
        // One URL carries a page number, a filter and a flash together, since the failure page has
        // to deal with all three at once.
        auto w = h.get(h.signedFlash("/decisions?page=2&type=ban&flash=success&msg=hello"));
        EXPECT_EQ(w.status(), 200);
        EXPECT_TRUE(Contains(w.body(), "<div class=\"engine-down-title\">Engine unreachable</div>"));
        EXPECT_TRUE(Contains(w.body(), c.message));
        EXPECT_TRUE(Lacks(w.body(), "No decisions found"));
        // No count of rows that could not be read.
        EXPECT_TRUE(Lacks(w.body(), "0 of 0"));
        // The title closes right after the word, which shows that no count follows it.
        EXPECT_TRUE(Contains(w.body(), "<span class=\"panel-title\">Decisions</span>"));
        // The flash stays: an action's outcome is said whatever the engine's state.
        EXPECT_TRUE(Contains(w.body(), "<span class=\"flash-text\">hello</span>"));
        // The filter stays in its fields.
        EXPECT_TRUE(Contains(w.body(), "<option value=\"ban\" selected>ban</option>"));
        bool logged = false;
        for (const std::string& line : h.logs()) {
            // The log words the failure differently from the page: it names the lapi status where
            // the page says what the Local API answered. All lines are searched because others may
            // come before this one.
            logged |= line.find("Decisions could not be read: lapi status ") != std::string::npos;
        }
        EXPECT_TRUE(logged) << ::testing::PrintToString(h.logs());
    }
}

TEST(DecisionsList, AnAddedDecisionIsListedAtOnceAndADeletedOneGoesAtOnce) {
    PageHarness h;
    addDecisions(h, 2);
    // This first view also fills the snapshot. Without it the view after the add would be the
    // first read and would find the new decision whether or not the add had made the snapshot
    // stale.
    EXPECT_EQ(rowCount(h.get("/decisions").body()), 2);
    // cscli adds it; the engine now holds it. The listing's snapshot is still fresh, yet asks again.
    ASSERT_EQ(h.post("/decisions/add", {{"value", "192.0.2.77"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "1h"}})
                  .status(),
              303);
    // The scripted cscli run does not put the decision into the fake engine, so the test adds it
    // by hand, between the post and the next view.
    h.engine.add(FakeAlert{.decisions = {FakeDecision{.id = 77, .value = "192.0.2.77", .until = Far}}});
    std::string listed = h.get("/decisions").body();
    EXPECT_EQ(rowCount(listed), 3);
    EXPECT_TRUE(Contains(listed, ">192.<wbr>0.<wbr>2.<wbr>77</a></td>"));
    // Deleted through cscli: gone from the listing without waiting for the next read.
    ASSERT_EQ(h.post("/decisions/delete", {{"id", "1"}}).status(), 303);
    listed = h.get("/decisions").body();
    EXPECT_EQ(rowCount(listed), 2);
    EXPECT_TRUE(Lacks(listed, ">10.0.0.1</td>"));
}

// One form post and its whole outcome. An empty argv is a claim in itself: the form must have been
// turned away before cscli was run.
struct AddCase {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string flash;  // the redirect's flash, "type: message"
    Args argv;          // the one cscli run, or none
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.flash; }

class DecisionsAdd : public ::testing::TestWithParam<AddCase> {};

// Accepted, refused and warned posts all answer with a 303 back to the decisions page. Only the
// flash and the recorded cscli runs tell them apart, so both are compared in full.
TEST_P(DecisionsAdd, ChecksRunsAndReports) {
    const AddCase& c = GetParam();
    PageHarness h;
    auto w = h.post("/decisions/add", c.fields);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headers().get("Location").rfind("/decisions?", 0), 0U);
    EXPECT_EQ(PageHarness::flashOf(w), c.flash);
    if (c.argv.empty()) {
        EXPECT_TRUE(h.cscli.calls().empty());
    } else {
        // ASSERT and not EXPECT, because the next line reads the first call and must not be
        // reached when there is none.
        ASSERT_EQ(h.cscli.calls().size(), 1U);
        EXPECT_EQ(h.cscli.calls()[0], c.argv);
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The scenario is sent even when it is left out of the call, as an empty field. The cases below
// show that an empty one becomes the reason "manual".
Fields addFields(std::string value, std::string scope, std::string type, std::string duration,
                 std::string scenario = "") {
    return {{"value", std::move(value)},
            {"scope", std::move(scope)},
            {"type", std::move(type)},
            {"duration", std::move(duration)},
            {"scenario", std::move(scenario)}};
}

// The flash repeats the duration as typed while the command gets weeks and days turned into hours:
// 7d becomes 168h, 1d12h becomes 24 + 12 = 36h, and 1w2d30m becomes 168 + 48 = 216h plus 30m. The
// reason is joined to its option by "=" so that one starting with a dash, like "-rf", cannot be
// read as an option. The limits are tested one step beyond: 129 characters against 128, 3651 days
// against 3650. Value and duration are trimmed, scope and type must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecisionsAdd,
    ::testing::Values(
        AddCase{addFields("1.2.3.4", "Ip", "ban", "24h"),
                "success: Decision added: ban 1.2.3.4 (Ip) for 24h, reason \"manual\".",
                {"decisions", "add", "--duration", "24h", "--type", "ban", "--ip", "1.2.3.4", "--reason=manual"}},
        AddCase{addFields("  1.2.3.0/24 ", "Range", "captcha", " 7d ", "team/my-scenario.v2"),
                "success: Decision added: captcha 1.2.3.0/24 (Range) for 7d, reason \"team/my-scenario.v2\".",
                {"decisions", "add", "--duration", "168h", "--type", "captcha", "--range", "1.2.3.0/24",
                 "--reason=team/my-scenario.v2"}},
        // The reason as typed, words and all; one argument, whatever it holds.
        AddCase{addFields("DE", "Country", "throttle", "30m", " brute force; see $(ticket) #42 "),
                "success: Decision added: throttle DE (Country) for 30m, reason \"brute force; see $(ticket) #42\".",
                {"decisions", "add", "--duration", "30m", "--type", "throttle", "--scope", "Country", "--value", "DE",
                 "--reason=brute force; see $(ticket) #42"}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "24h", "-rf"),
                "success: Decision added: ban 1.2.3.4 (Ip) for 24h, reason \"-rf\".",
                {"decisions", "add", "--duration", "24h", "--type", "ban", "--ip", "1.2.3.4", "--reason=-rf"}},
        // Combined units become what the engine's cscli accepts.
        AddCase{addFields("1.2.3.4", "Ip", "ban", "1d12h"),
                "success: Decision added: ban 1.2.3.4 (Ip) for 1d12h, reason \"manual\".",
                {"decisions", "add", "--duration", "36h", "--type", "ban", "--ip", "1.2.3.4", "--reason=manual"}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "1h30m"),
                "success: Decision added: ban 1.2.3.4 (Ip) for 1h30m, reason \"manual\".",
                {"decisions", "add", "--duration", "1h30m", "--type", "ban", "--ip", "1.2.3.4", "--reason=manual"}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "1w2d30m"),
                "success: Decision added: ban 1.2.3.4 (Ip) for 1w2d30m, reason \"manual\".",
                {"decisions", "add", "--duration", "216h30m", "--type", "ban", "--ip", "1.2.3.4", "--reason=manual"}},
        // Addresses and ranges are stored in their one text: a bouncer given "192.0.2.4/024" or the
        // mapped form of an IPv4 address would refuse it or put it where no packet matches it.
        AddCase{
            addFields("192.0.2.4/024", "Range", "ban", "1h"),
            "success: Decision added: ban 192.0.2.0/24 (Range) for 1h, reason \"manual\".",
            {"decisions", "add", "--duration", "1h", "--type", "ban", "--range", "192.0.2.0/24", "--reason=manual"}},
        AddCase{addFields("::ffff:192.0.2.7", "Ip", "ban", "1h"),
                "success: Decision added: ban 192.0.2.7 (Ip) for 1h, reason \"manual\".",
                {"decisions", "add", "--duration", "1h", "--type", "ban", "--ip", "192.0.2.7", "--reason=manual"}},
        AddCase{addFields("2001:0DB8:0000:0000:0000:0000:0000:0005", "Ip", "ban", "1h"),
                "success: Decision added: ban 2001:db8::5 (Ip) for 1h, reason \"manual\".",
                {"decisions", "add", "--duration", "1h", "--type", "ban", "--ip", "2001:db8::5", "--reason=manual"}},
        AddCase{
            addFields("2001:DB8:1::7/48", "Range", "ban", "1h"),
            "success: Decision added: ban 2001:db8:1::/48 (Range) for 1h, reason \"manual\".",
            {"decisions", "add", "--duration", "1h", "--type", "ban", "--range", "2001:db8:1::/48", "--reason=manual"}},
        // Country codes in either case, stored upper-case.
        AddCase{addFields("us", "Country", "ban", "24h"),
                "success: Decision added: ban US (Country) for 24h, reason \"manual\".",
                {"decisions", "add", "--duration", "24h", "--type", "ban", "--scope", "Country", "--value", "US",
                 "--reason=manual"}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "24h", std::string(129, 'a')),
                "error: reason too long: at most 128 characters (129 given)",
                {}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "24h", "line one\nline two"),
                "error: invalid reason: control characters (line breaks, tabs) are not allowed",
                {}},
        AddCase{addFields("1.2.3.4", "ip", "ban", "24h"), "error: invalid scope: must be Ip, Range, or Country", {}},
        AddCase{addFields("1.2.3.4", "Ip", "Ban", "24h"), "error: invalid type: must be ban, captcha, or throttle", {}},
        AddCase{addFields("   ", "Ip", "ban", "24h"), "error: value is required", {}},
        AddCase{addFields("1.2.3.0/24", "Ip", "ban", "24h"), "error: invalid IP address: \"1.2.3.0/24\"", {}},
        AddCase{addFields("10.0.0.1/33", "Range", "ban", "24h"), "error: invalid CIDR range: \"10.0.0.1/33\"", {}},
        AddCase{addFields("USA", "Country", "ban", "24h"),
                "error: invalid country code \"USA\": use the 2 letters of ISO 3166-1, like DE or US",
                {}},
        AddCase{
            addFields("1.2.3.4", "Ip", "ban", "0s"), "error: duration \"0s\" would end at once: give at least 1s", {}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "30m1h"),
                "error: invalid duration \"30m1h\": use whole numbers with the units w d h m s, largest first, like "
                "24h, 1d12h, 90m",
                {}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "3651d"),
                "error: duration \"3651d\" is too long: at most 3650 days (10 years)",
                {}},
        // A loopback or private target waits for the second post (see DecisionsAddWarning).
        AddCase{addFields("127.0.0.1", "Ip", "ban", "24h"),
                "warning: Not added yet: 127.0.0.1 is a loopback address. To add this ban anyway, send the form "
                "again.",
                {}},
        AddCase{addFields("192.168.0.0/16", "Range", "captcha", "1h"),
                "warning: Not added yet: 192.168.0.0/16 holds private addresses. To add this captcha anyway, send "
                "the form again.",
                {}},
        // The scope is taken as sent, not trimmed.
        AddCase{addFields("1.2.3.4", " Ip", "ban", "24h"), "error: invalid scope: must be Ip, Range, or Country", {}}));

// A refused form goes back with what was typed, for the operator to mend.
TEST(DecisionsAddRefusal, KeepsWhatWasTyped) {
    PageHarness h;
    // Only the duration is wrong. The other fields are valid and differ from the usual ban, so a
    // form that came back with its defaults would be noticed.
    auto w = h.post("/decisions/add", addFields("1.2.3.4", "Ip", "captcha", "0s", "office scan"));
    std::string location = w.headers().get("Location");
    EXPECT_EQ(location.rfind("/decisions?typed.value=1.2.3.4&typed.scope=Ip&typed.type=captcha&typed.duration=0s&"
                             "typed.scenario=office+scan&flash=error&msg=",
                             0),
              0U)
        << location;
    // The redirect's own location is followed, so this checks that the page reads back the very
    // parameters the handler wrote.
    std::string page = h.get(location).body();
    EXPECT_TRUE(Contains(page, R"(id="decision-duration" name="duration" placeholder="24h" value="0s" required>)"));
    // The browser's limit of 128 equals the one the handler enforces on the reason, so a change to
    // one has to be made to the other.
    EXPECT_TRUE(Contains(page, R"(name="scenario" placeholder="manual" maxlength="128" value="office scan">)"));
    EXPECT_TRUE(Contains(page, "Units w d h m s, combined: 1d12h, 90m"));
}

// Banning the operator's own address (or a loopback or private one) takes a second post that
// carries the token of the warning, bound to the session, the scope and the value.
TEST(DecisionsAddWarning, OwnAddressNeedsTheConfirmationOfTheWarning) {
    PageHarness h;
    // The address the requests seem to come from. The ban below targets it, which triggers the
    // warning although the address is neither loopback nor private.
    h.clientAddress = "203.0.113.9";
    auto first = h.post("/decisions/add", addFields("203.0.113.9", "Ip", "ban", "4h", "test"));
    EXPECT_EQ(PageHarness::flashOf(first),
              "warning: Not added yet: 203.0.113.9 is your own address (this request came from it). To add this ban "
              "anyway, send the form again.");
    EXPECT_TRUE(h.cscli.calls().empty());
    std::string location = first.headers().get("Location");
    // The token is taken from the redirect, as a browser would receive it. The query begins one
    // character after the "?".
    auto query = parseQuery(location.substr(location.find('?') + 1));
    // Must hold before the result is dereferenced on the next line.
    ASSERT_TRUE(query.ok());
    std::string token = query->get("typed.confirm");
    ASSERT_EQ(token.size(), 32U) << location;

    // The page shows the form again, open, with the token and "Add anyway".
    std::string page = h.get(location).body();
    // The redirect carries the token as "typed.confirm", but the form must post it as "confirm",
    // the name the handler looks for. The hidden field is where one turns into the other.
    EXPECT_TRUE(Contains(page, "<input type=\"hidden\" name=\"confirm\" value=\"" + token + "\">"));
    EXPECT_TRUE(Contains(page, ">Add anyway</button>"));
    EXPECT_TRUE(Contains(page, "flash flash--warning"));

    // A token for another value, or none, warns again.
    Fields other = addFields("203.0.113.0/24", "Range", "ban", "4h");
    // The token is genuine but was issued for the single address. The range contains that address,
    // yet scope and value differ, so the post is treated as unconfirmed and gets a warning of its
    // own.
    other.emplace_back("confirm", token);
    EXPECT_EQ(PageHarness::flashOf(h.post("/decisions/add", other))
                  .rfind("warning: Not added yet: 203.0.113.0/24 "
                         "holds your own address 203.0.113.9",
                         0),
              0U);
    Fields forged = addFields("203.0.113.9", "Ip", "ban", "4h");
    // This one has the right length of 32 and the right target, so only a check of the token's
    // content can turn it away.
    forged.emplace_back("confirm", std::string(32, 'a'));
    EXPECT_EQ(PageHarness::flashOf(h.post("/decisions/add", forged)).rfind("warning: ", 0), 0U);
    EXPECT_TRUE(h.cscli.calls().empty());

    // The same post as the first one with the token added. Nothing else has to be repeated or
    // proved for it to go through.
    Fields confirmed = addFields("203.0.113.9", "Ip", "ban", "4h", "test");
    confirmed.emplace_back("confirm", token);
    auto added = h.post("/decisions/add", confirmed);
    EXPECT_EQ(PageHarness::flashOf(added), "success: Decision added: ban 203.0.113.9 (Ip) for 4h, reason \"test\".");
    // The whole call list is compared, so this also shows that the three posts before it ran
    // nothing.
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"decisions", "add", "--duration", "4h", "--type", "ban", "--ip",
                                                   "203.0.113.9", "--reason=test"}}));

    // Another session's token does not pass.
    h.cookie = h.sessions->Begin("admin").value;
    // The form token is derived from the session cookie, so it has to be worked out again after
    // the cookie changes. With the old one the post would be refused as a bad form and never reach
    // the check of the confirmation.
    h.csrf = middleware::deriveCSRF(h.config.UISessionSecret, h.cookie);
    // The successful add above is still on record. It is cleared so that the check for no calls
    // below speaks of the new session alone.
    h.cscli.clearCalls();
    // Exactly the fields that succeeded a moment ago now bring the warning back, because only the
    // session has changed.
    std::string flash = PageHarness::flashOf(h.post("/decisions/add", confirmed));
    EXPECT_EQ(flash.rfind("warning: ", 0), 0U) << flash;
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(DecisionsAddNote, AnIdenticalActiveDecisionIsNoted) {
    PageHarness h;
    // Two decisions on two addresses: 812 is of the type the form will ask for, 813 is a captcha
    // where the form will ask for a ban.
    h.engine.add(
        FakeAlert{.decisions = {FakeDecision{.id = 812, .value = "203.0.113.50", .until = Far},
                                FakeDecision{.id = 813, .type = "captcha", .value = "203.0.113.51", .until = Far}}});
    auto same = h.post("/decisions/add", addFields("203.0.113.50", "Ip", "ban", "24h"));
    std::string flash = PageHarness::flashOf(same);
    // Only the beginning is compared, up to the id of the existing decision. What follows the
    // comma is left open.
    EXPECT_EQ(flash.rfind("success: Decision added: ban 203.0.113.50 (Ip) for 24h, reason \"manual\". Note: an "
                          "identical decision was already active (decision 812, ",
                          0),
              0U)
        << flash;
    // Another type on the address is not identical.
    EXPECT_EQ(PageHarness::flashOf(h.post("/decisions/add", addFields("203.0.113.51", "Ip", "ban", "24h"))),
              "success: Decision added: ban 203.0.113.51 (Ip) for 24h, reason \"manual\".");
    // The note informs and does not block: the command ran for the identical decision too.
    EXPECT_EQ(h.cscli.calls().size(), 2U);
}

TEST(DecisionsAddFailure, CscliErrorIsFlashed) {
    PageHarness h;
    // Every cscli run now fails with one logfmt line. The handler has to take the quoted msg out
    // of it, so that the flash says "bad ip" and not the whole line.
    h.cscli.answerDefault({.Stderr = "level=fatal msg=\"bad ip\"", .Exit = 1});
    auto w = h.post("/decisions/add", addFields("1.2.3.4", "Ip", "ban", "24h"));
    // The flash has the tool's message; the log has the command and all it wrote.
    EXPECT_EQ(PageHarness::flashOf(w), "error: failed to add decision: bad ip");
    auto logs = h.logs();
    // Guards the call of front() below, which is undefined on an empty vector.
    ASSERT_FALSE(logs.empty());
    EXPECT_TRUE(Contains(logs.front(),
                         "[WARN] the decisions on 1.2.3.4: cscli decisions add --duration 24h --type ban "
                         "--ip 1.2.3.4 --reason=manual: exit status 1"));
}

TEST(DecisionsAddFailure, WithoutCscliTheAddFails) {
    PageHarness h({.cscliPresent = false});
    auto w = h.post("/decisions/add", addFields("1.2.3.4", "Ip", "ban", "24h"));
    // Only the beginning is fixed. The reason after it comes from the failed start of the tool and
    // is not part of what this test holds on to.
    EXPECT_EQ(PageHarness::flashOf(w).rfind("error: failed to add decision: ", 0), 0U) << PageHarness::flashOf(w);
}

TEST(DecisionsDelete, EachIdOnItsOwnAndAllErrorsJoined) {
    PageHarness h;
    // The engine's answer for an id it does not hold: the Local API's refusal, in cscli's words.
    h.cscli.answer({"decisions", "delete", "--id", "13"},
                   {.Stderr = fakes::toolLog("fatal",
                                             "Unable to delete decision : API error: decision with id '13' "
                                             "doesn't exist: unable to delete"),
                    .Exit = 1});
    // Four ids, four outcomes: 12 is deleted, "x" is no number, "0" is a number but no valid id,
    // and 13 is refused by the tool. A bad id must not stop the ones after it.
    auto w = h.post("/decisions/delete", {{"id", "12"}, {"id", "x"}, {"id", "0"}, {"id", "13"}});
    EXPECT_EQ(w.status(), 303);
    std::string flash = PageHarness::flashOf(w);
    // One failure is enough to make the flash an error, but it still opens with what was deleted.
    // The failures follow in the order posted. With no such decision in the engine's listing, the
    // deleted one is named by its id.
    EXPECT_EQ(flash,
              "error: Deleted 1 decision: decision 12. Not deleted: invalid id: \"x\"; invalid id: \"0\"; id 13: not "
              "done: Unable to delete decision : API error: decision with id '13' doesn't exist: unable to delete");
    // The two invalid ids were turned away before the tool was reached.
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Args>{{"decisions", "delete", "--id", "12"}, {"decisions", "delete", "--id", "13"}}));
}

TEST(DecisionsDelete, RepeatedIdsAreDeletedOnce) {
    PageHarness h;
    // Without the check for repeats, the second delete of 4 would ask for a decision that is
    // already gone and could turn a success into an error.
    auto w = h.post("/decisions/delete", {{"id", "4"}, {"id", "4"}, {"id", "5"}});
    EXPECT_EQ(PageHarness::flashOf(w), "success: Deleted 2 decisions: decision 4, decision 5.");
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Args>{{"decisions", "delete", "--id", "4"}, {"decisions", "delete", "--id", "5"}}));
}

// Exactly the posted ids go, each named by its value; more than five are summed up.
TEST(DecisionsDelete, TheFlashNamesWhatWent) {
    PageHarness h;
    addDecisions(h, 9);
    auto two = h.post("/decisions/delete", {{"id", "2"}, {"id", "1"}});
    // The names follow the order posted and not the order of the ids. They come from the engine's
    // snapshot, which is why these read as addresses where other tests get "decision 4".
    EXPECT_EQ(PageHarness::flashOf(two), "success: Deleted 2 decisions: 10.0.0.2, 10.0.0.1.");
    auto seven = h.post("/decisions/delete",
                        {{"id", "3"}, {"id", "4"}, {"id", "5"}, {"id", "6"}, {"id", "7"}, {"id", "8"}, {"id", "9"}});
    // Seven were deleted and five are named, which leaves 7 - 5 = 2 for the summary at the end.
    EXPECT_EQ(PageHarness::flashOf(seven),
              "success: Deleted 7 decisions: 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.6, 10.0.0.7 and 2 more.");
    // Two and seven deletions make nine runs, one for each id, as the command line takes a single
    // id here.
    EXPECT_EQ(h.cscli.calls().size(), 9U);
}

// An engine that cannot be read leaves the deletion done and says what was not checked.
TEST(DecisionsDelete, AnUnreadableSnapshotIsSaid) {
    PageHarness h;
    // Only the reading of alerts fails. cscli keeps its default answer, so the deletion itself
    // succeeds.
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(500, R"({"message":"boom"})"));
    std::string flash = PageHarness::flashOf(h.post("/decisions/delete", {{"id", "5"}}));
    // The outcome is a warning and not an error, because the deletion was done. Without a snapshot
    // there is no value to show, so the id stands in for it.
    EXPECT_EQ(flash.rfind("warning: Deleted 1 decision: decision 5. Whether other decisions still hold the same "
                          "addresses could not be checked (",
                          0),
              0U)
        << flash;
    EXPECT_TRUE(Contains(flash, "could not be checked (the Local API answered 500: boom)")) << flash;
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"decisions", "delete", "--id", "5"}}));
}

// The ids to delete in one post, and the whole flash expected for them. The name serves only to
// label the case.
struct StillCase {
    std::string name;
    std::vector<std::string> ids;
    std::string flash;
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

class DecisionsStillActive : public ::testing::TestWithParam<StillCase> {};

// Bouncers enforce every active decision: deleting one of several on an address says what still
// holds it, its own value's decisions and the ranges that contain it, of every type.
TEST_P(DecisionsStillActive, TheFlashSaysWhatStillHoldsTheAddress) {
    PageHarness h;
    // Decisions 811 and 812 are two bans on one address in one alert, so deleting either leaves
    // the other in force.
    h.engine.add(FakeAlert{.decisions = {FakeDecision{.id = 811, .value = "61.177.172.140", .until = Far},
                                         FakeDecision{.id = 812, .value = "61.177.172.140", .until = Far}}});
    // A second alert covers the same address in two more ways, by a captcha and by a range that
    // contains it. Decision 902 stands alone, and 903 and 904 share an address on which only 904
    // is active.
    h.engine.add(FakeAlert{.decisions = {
                               FakeDecision{.id = 900, .type = "captcha", .value = "61.177.172.140", .until = Far},
                               FakeDecision{.id = 901, .scope = "Range", .value = "61.177.172.0/24", .until = Far},
                               FakeDecision{.id = 902, .value = "192.0.2.5", .until = Far},
                               FakeDecision{.id = 903, .value = "192.0.2.6", .until = Clock::now() - 1min},
                               FakeDecision{.id = 904, .value = "192.0.2.6", .until = Far},
                           }});
    // Each id becomes a field of the same name, which is how a browser sends several ticked
    // checkboxes.
    Fields fields;
    for (const std::string& id : GetParam().ids) fields.emplace_back("id", id);
    EXPECT_EQ(PageHarness::flashOf(h.post("/decisions/delete", fields)), GetParam().flash);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionsStillActive,
    ::testing::Values(
        StillCase{"OneOfTwo",
                  {"811"},
                  "warning: Deleted 1 decision: 61.177.172.140. 61.177.172.140 is still banned by decisions 812, "
                  "901 on 61.177.172.0/24 and has a captcha decision (900)."},
        StillCase{"AllOnTheAddressLeaveTheRange",
                  {"811", "812", "900"},
                  "warning: Deleted 3 decisions: 61.177.172.140, 61.177.172.140, 61.177.172.140. 61.177.172.140 is "
                  "still banned by decision 901 on 61.177.172.0/24."},
        StillCase{"CaptchaOnly",
                  {"811", "812", "901"},
                  "warning: Deleted 3 decisions: 61.177.172.140, 61.177.172.140, 61.177.172.0/24. 61.177.172.140 "
                  "still has a captcha decision (900)."},
        StillCase{"TheLastOne", {"902"}, "success: Deleted 1 decision: 192.0.2.5."},
        // An expired decision holds nothing; the active one does.
        StillCase{"ExpiredDoesNotCount", {"904"}, "success: Deleted 1 decision: 192.0.2.6."}));

TEST(DecisionsDelete, IdsAreDecimalDigitsOnly) {
    PageHarness h;
    // 9223372036854775808 is 2 to the power of 63, one more than a signed 64-bit number holds.
    // "+5" and " 6" are forms that the C library's number parsers would accept, so the handler has
    // to be stricter than they are.
    auto w = h.post("/decisions/delete",
                    {{"id", "9223372036854775808"}, {"id", "+5"}, {"id", " 6"}, {"id", "0x7"}, {"id", "8"}});
    EXPECT_EQ(PageHarness::flashOf(w),
              "error: Deleted 1 decision: decision 8. Not deleted: invalid id: \"9223372036854775808\"; invalid id: "
              "\"+5\"; invalid id: \" 6\"; invalid id: \"0x7\"");
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"decisions", "delete", "--id", "8"}}));
}

TEST(DecisionsDelete, NoIdSelected) {
    PageHarness h;
    auto w = h.post("/decisions/delete", {});
    // An empty selection is an error of its own and must not be reported as a success with nothing
    // deleted.
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/decisions?flash=error&msg=no+decision+selected"));
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(DecisionsDelete, IdsInTheQueryCountAfterTheBody) {
    PageHarness h;
    // Scripting a failure for id 2 makes its run visible in the flash, which proves that the id in
    // the query was used as well as the one in the body.
    h.cscli.answer({"decisions", "delete", "--id", "2"},
                   {.Stderr = fakes::toolLog("fatal", "Unable to delete decision : API error: gone"), .Exit = 1});
    auto w = h.post("/decisions/delete?id=2", {{"id", "y"}});
    std::string flash = PageHarness::flashOf(w);
    // The body's "y" is reported before the query's 2. Nothing was deleted, so the flash starts
    // with the errors and lacks the "Deleted ..." opening.
    EXPECT_EQ(flash.rfind("error: invalid id: \"y\"; id 2: not done: ", 0), 0U) << flash;
}

// The preamble of both posting routes: body limit first, then the token, before any cscli run.
class DecisionsPreamble : public ::testing::TestWithParam<std::string> {};

TEST_P(DecisionsPreamble, OversizedBodyIsInvalidFormDataEvenWithTheRightToken) {
    PageHarness h;
    // The padding pushes the body over the limit. The harness adds the right token by default, so
    // the size alone is the reason for the refusal.
    auto w = h.post(GetParam(), {{"id", "1"}, {"value", "1.2.3.4"}, {"pad", std::string(4096, 'a')}});
    EXPECT_EQ(w.status(), 303);
    // The exact location is compared: even the add route returns no typed values here.
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/decisions?flash=error&msg=invalid+form+data"));
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST_P(DecisionsPreamble, MissingOrWrongTokenChangesNothing) {
    PageHarness h;
    // The fields serve both routes at once, the id for the delete and the rest for the add. Each
    // post would be valid if the token were, so the token is the only thing that can stop it.
    Fields fields = {{"id", "1"}, {"value", "1.2.3.4"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "1h"}};
    auto missing = h.post(GetParam(), fields, false);
    Fields wrongFields = fields;
    std::string wrong = h.csrf;
    // Changes the last character alone and makes sure that it really differs. The token keeps its
    // length, so a check of length or of the beginning would let it through.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    wrongFields.insert(wrongFields.begin(), {"_csrf", wrong});
    // The false keeps the harness from adding the right token beside the wrong one.
    auto bad = h.post(GetParam(), wrongFields, false);
    // Back to the page with the refusal; the add form gets back what was typed.
    std::string typed = GetParam() == std::string("/decisions/add")
                            ? "?typed.value=1.2.3.4&typed.scope=Ip&typed.type=ban&typed.duration=1h"
                            : "";
    // A missing token and a wrong one must be answered alike. The flash follows "?" on the delete
    // route and "&" on the add route, where the typed values come first.
    for (const auto* w : {&missing, &bad}) {
        EXPECT_EQ(w->status(), 303);
        std::string location = w->headers().get("Location");
        EXPECT_EQ(location.rfind("/decisions" + typed + (typed.empty() ? "?" : "&") + "flash=error&msg=", 0), 0U)
            << location;
        EXPECT_EQ(PageHarness::flashOf(*w), "error: " + std::string(handlers::CSRFRefusal));
    }
    EXPECT_TRUE(h.cscli.calls().empty());
    // The page puts the values back into the open form.
    h.cscli.answerDefault({.Stdout = "[]"});
    auto page = h.get("/decisions?typed.value=1.2.3.4&typed.type=captcha&typed.duration=1h");
    EXPECT_TRUE(Contains(page.body(), R"(style="display:none;margin-bottom:16px" data-open>)"));
    EXPECT_TRUE(Contains(page.body(), R"(name="value" placeholder="1.2.3.4 or 1.2.3.0/24 or US" value="1.2.3.4")"));
    EXPECT_TRUE(Contains(page.body(), R"(<option value="captcha" selected>captcha</option>)"));
    // The other option must have lost its mark: two selected options would leave the choice to the
    // browser.
    EXPECT_TRUE(Contains(page.body(), R"(<option value="ban">ban</option>)"));
    EXPECT_TRUE(Contains(page.body(), R"(placeholder="24h" value="1h" required>)"));
}

INSTANTIATE_TEST_SUITE_P(Routes, DecisionsPreamble, ::testing::Values("/decisions/add", "/decisions/delete"));

TEST(DecisionsHostile, EngineValuesRenderInert) {
    PageHarness h;
    // Each text field tries to break out of a place of its own: elements in the type and the
    // value, quotes in the scope and the scenario, and a script scheme in the origin.
    h.engine.add(FakeAlert{.decisions = {FakeDecision{.type = "<b>ban",
                                                      .scope = "\"'><i>",
                                                      .value = "<script>alert(1)</script>",
                                                      .origin = "javascript:alert(1)",
                                                      .scenario = "x')\"><img src=x>",
                                                      .until = Far}}});
    // These filters match no row. The page is fetched to see the typed filter written back into
    // its input field.
    auto w = h.get("/decisions?value=%22%3E%3Cscript%3E&type=%27%3Balert(1)%2F%2F");
    std::string b = content(w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(Contains(b, "value=\"&#34;&gt;&lt;script&gt;\""));
    // Unfiltered, the hostile row itself renders.
    b = content(h.get("/decisions"));
    for (const char* raw : {"<script>alert(1)", "<b>ban", "<i>", "<img src=x>", "\"><script>"}) {
        EXPECT_TRUE(Lacks(b, raw));
    }
    EXPECT_TRUE(Contains(b, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    // Inside the title attribute both kinds of quote have to be escaped as well as the angle
    // brackets, or the text could end the attribute early.
    EXPECT_TRUE(Contains(b, "title=\"x&#39;)&#34;&gt;&lt;img src=x&gt;\""));
    // The origin holds no character that HTML escapes, so it appears unchanged, but as the text of
    // a badge and not as a link's target.
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-gray\">javascript:alert(1)</span>"));
}

// While the Local API is unreachable, each refused or failed action still says why on the page it
// lands on: the redirect's flash is shown beside the account of the engine.
TEST(DecisionsWhileDown, EveryFailureIsSaidOnThePageItLandsOn) {
    // One failing action. `target` may carry a query of its own, and `cscliFails` decides whether
    // the tool refuses too or would have succeeded.
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields;
        bool cscliFails;
        std::string landing;  // the path the redirect leads to
        std::string message;
    };
    const std::string refused = "time=\"x\" level=fatal msg=\"dial tcp 127.0.0.1:8080: connect: connection refused\"\n";
    // The failures arise at different stages. "5x" is refused by the form's check, the failed add
    // and delete get as far as the tool, and both unbans stop earlier, when the active decisions
    // cannot be read. Their landing page is the address by default and the alert when `back` names
    // it.
    for (const Case& c : std::vector<Case>{
             {"refused add",
              "/decisions/add",
              {{"value", "192.0.2.7"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "5x"}},
              false,
              "/decisions",
              "invalid duration"},
             {"failed add",
              "/decisions/add",
              {{"value", "192.0.2.7"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}},
              true,
              "/decisions",
              "connection refused"},
             {"failed delete", "/decisions/delete", {{"id", "9"}}, true, "/decisions", "id 9"},
             {"unban", "/ip/unban?value=192.0.2.7", {}, false, "/ip/192.0.2.7", "failed to read the active decisions"},
             {"unban from an alert",
              "/ip/unban?value=192.0.2.7&back=/alerts/5",
              {},
              false,
              "/alerts/5",
              "failed to read the active decisions"},
         }) {
        // Adds the case's name to every failure reported below, since all cases share the same
        // lines.
        SCOPED_TRACE(c.name);
        PageHarness h;
        h.lapi.on("GET", "/v1/alerts", FakeResponse::json(500, R"({"message":"down"})"));
        // The alert's own page reads this path. It has to fail as well, so that the unban from an
        // alert also lands on a page without its data.
        h.lapi.on("GET", "/v1/alerts/5", FakeResponse::json(500, R"({"message":"down"})"));
        if (c.cscliFails) h.cscli.answerDefault({.Stderr = refused, .Exit = 1});
        auto post = h.post(c.target, c.fields);
        ASSERT_EQ(post.status(), 303);
        std::string location = post.headers().get("Location");
        // The added "?" makes the path end exactly there, so a longer path that only begins like
        // the expected one does not pass.
        EXPECT_TRUE(location.starts_with(c.landing + "?")) << location;
        EXPECT_TRUE(Contains(PageHarness::flashOf(post), c.message));
        // The handler's own redirect is followed, so the message must survive the whole way:
        // written by the action, carried in the location and shown by a page whose own read fails.
        auto page = h.get(location);
        EXPECT_EQ(page.status(), 200);
        std::string b = content(page);
        EXPECT_TRUE(Contains(b, "<div id=\"flash-msg\" class=\"flash flash--error\""));
        EXPECT_TRUE(Contains(b, c.message));
        // The engine's state is said too.
        EXPECT_TRUE(Contains(b, "engine-down"));
    }
}

}  // namespace
}  // namespace palisor::testing
