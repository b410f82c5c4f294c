// The decisions page through the whole chain: the listing's paging and the cscli argument vectors
// it causes, the add form's checks and commands, the bulk delete, and the form-post preamble.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using Args = std::vector<std::string>;

// The flash banner, the page's own content and its scripts, without the layout's head and sidebar.
std::string content(const http::ResponseRecorder& w) {
    size_t start = w.body().find("<div id=\"flash-msg\"");
    if (start == std::string::npos) start = w.body().find("<main");
    return start == std::string::npos ? w.body() : w.body().substr(start);
}

// `count` flat decision records with ids from 1.
std::string decisionsJSON(int count) {
    std::string json = "[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1) json += ",";
        json += fmt::format(
            R"({{"id":{0},"origin":"cscli","type":"ban","scope":"Ip","value":"10.0.0.{0}","duration":"3h59m",)"
            R"("scenario":"manual","until":"2030-01-02T03:04:05Z"}})",
            i);
    }
    return json + "]";
}

int rowCount(const std::string& page) {
    int rows = 0;
    for (size_t at = page.find("class=\"row-check\""); at != std::string::npos;
         at = page.find("class=\"row-check\"", at + 1)) {
        ++rows;
    }
    return rows;
}

struct PageCase {
    std::string query;
    Args argv;          // what cscli is asked
    std::string title;  // the result panel's title
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << "/decisions" << c.query; }

class DecisionsPaging : public ::testing::TestWithParam<PageCase> {};

TEST_P(DecisionsPaging, PageNumberAndFetch) {
    const PageCase& c = GetParam();
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    auto w = h.get("/decisions" + c.query);
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(Contains(w.body(), "<span class=\"panel-title\">" + c.title + "</span>"));
    ASSERT_EQ(h.cscli.calls().size(), 1U);
    EXPECT_EQ(h.cscli.calls()[0], c.argv);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, DecisionsPaging,
    ::testing::Values(
        PageCase{"", {"decisions", "list", "-o", "json", "--limit", "51"}, "Page 1"},
        PageCase{"?page=abc", {"decisions", "list", "-o", "json", "--limit", "51"}, "Page 1"},
        PageCase{"?page=-2", {"decisions", "list", "-o", "json", "--limit", "51"}, "Page 1"},
        PageCase{"?page=0", {"decisions", "list", "-o", "json", "--limit", "51"}, "Page 1"},
        // Offset 100 and 51 rows: cscli has no offset, so the first 151 are fetched.
        PageCase{"?page=3", {"decisions", "list", "-o", "json", "--limit", "151"}, "Page 3"},
        PageCase{"?type=ban&scope=Ip&value=1.2.3.4&origin=cscli",
                 {"decisions", "list", "-o", "json", "--limit", "51", "--type", "ban", "--scope", "Ip", "--value",
                  "1.2.3.4", "--origin", "cscli"},
                 "Page 1"},
        // A number too large for 64 bits does not read as one; a page whose offset would overflow
        // is held at the last page that fits.
        PageCase{"?page=99999999999999999999", {"decisions", "list", "-o", "json", "--limit", "51"}, "Page 1"},
        PageCase{"?page=9223372036854775807",
                 {"decisions", "list", "-o", "json", "--limit", "9223372036854775751"},
                 "Page 184467440737095515"},
        // A filter value the argument guard refuses is left out of the command.
        PageCase{"?value=a+b&type=ban%3Bx", {"decisions", "list", "-o", "json", "--limit", "51"}, "Page 1"}));

TEST(DecisionsList, FiftyRecordsHaveNoNextPage) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = decisionsJSON(50)});
    auto w = h.get("/decisions");
    EXPECT_EQ(rowCount(w.body()), 50);
    EXPECT_TRUE(Lacks(w.body(), "(more available)"));
    EXPECT_TRUE(Lacks(w.body(), ">Next</a>"));
    EXPECT_TRUE(Lacks(w.body(), "class=\"pagination\""));  // page 1 without a next page
}

TEST(DecisionsList, FiftyOneRecordsShowFiftyAndLinkTheNextPageWithTheFilter) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = decisionsJSON(51)});
    auto w = h.get("/decisions?type=ban&scope=Ip&value=a+b%26c&origin=cscli");
    EXPECT_EQ(rowCount(w.body()), 50);
    EXPECT_TRUE(Lacks(w.body(), "value=\"51\""));
    EXPECT_TRUE(Contains(w.body(), "Page 1 (more available)"));
    // The filter travels escaped; the origin is not carried.
    EXPECT_TRUE(Contains(w.body(), "<a href=\"/decisions?page=2&type=ban&scope=Ip&value=a%20b%26c\""));
    EXPECT_TRUE(Lacks(w.body(), ">Prev</a>"));
    // The filter bar shows the filter and offers "Clear".
    EXPECT_TRUE(Contains(w.body(), "<option value=\"ban\" selected>ban</option>"));
    EXPECT_TRUE(Contains(w.body(), "<option value=\"Ip\" selected>IP</option>"));
    EXPECT_TRUE(Contains(w.body(), "value=\"a b&amp;c\""));
    EXPECT_TRUE(Contains(w.body(), "<a href=\"/decisions\" class=\"btn-ghost\">Clear</a>"));
}

TEST(DecisionsList, PagingLinksEscapeHostileFilters) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = decisionsJSON(51)});
    std::string b = content(h.get("/decisions?type=javascript%3Aalert(1)&scope=%27%3E&value=%22%3E%3Cscript%3E"));
    EXPECT_TRUE(Contains(
        b, "<a href=\"/decisions?page=2&type=javascript%3aalert%281%29&scope=%27%3e&value=%22%3e%3cscript%3e\""));
    EXPECT_TRUE(Lacks(b, "\"><script>"));
}

TEST(DecisionsList, SecondPageLinksBackAndDropsTheFirstFiftyRecords) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = decisionsJSON(60)});
    auto w = h.get("/decisions?page=2&type=captcha");
    EXPECT_EQ(rowCount(w.body()), 10);
    EXPECT_TRUE(Contains(w.body(), "value=\"51\""));
    EXPECT_TRUE(Lacks(w.body(), "value=\"50\""));
    EXPECT_TRUE(Contains(w.body(), "<a href=\"/decisions?page=1&type=captcha&scope=&value=\""));
    EXPECT_TRUE(Lacks(w.body(), ">Next</a>"));
    EXPECT_TRUE(Contains(w.body(), ">Clear</a>"));
}

TEST(DecisionsList, RowsShowEveryColumn) {
    PageHarness h;
    h.cscli.answerDefault(
        {.Stdout =
             R"([{"id":9,"origin":"crowdsec","type":"captcha","scope":"Range","value":"10.0.0.0/8",)"
             R"("duration":"1h","scenario":"crowdsecurity/http-probing-long-name","until":"2030-01-02T03:04:05Z"}])"});
    auto w = h.get("/decisions");
    std::string b = content(w);
    EXPECT_TRUE(Contains(b, "name=\"id\" value=\"9\""));
    EXPECT_TRUE(Contains(b, ">10.0.0.0/8</td>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-amber\">captcha</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-gray\">Range</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-cyan\">crowdsec</span>"));
    EXPECT_TRUE(Contains(b, ">crowdsecurity/http-probi\xE2\x80\xA6</td>"));
    EXPECT_TRUE(Contains(b, ">2030-01-02T03:04\xE2\x80\xA6</td>"));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Delete this decision?\""));
    // The row's own delete form posts only that id.
    EXPECT_TRUE(Contains(b, "<form method=\"POST\" action=\"/decisions/delete\" id=\"delete-decision-9\""));
    EXPECT_TRUE(Contains(b, "form=\"delete-decision-9\""));
}

TEST(DecisionsList, RealEngineShapeIsFlattened) {
    PageHarness h;
    h.cscli.answerDefault(
        {.Stdout =
             R"([{"id":6,"scenario":"crowdsecurity/ssh-bf","decisions":[{"id":6,"origin":"crowdsec",)"
             R"("type":"ban","scope":"Ip","value":"203.0.113.50","duration":"3h","scenario":"crowdsecurity/ssh-bf"}]}])"});
    auto w = h.get("/decisions");
    EXPECT_EQ(rowCount(w.body()), 1);
    EXPECT_TRUE(Contains(w.body(), ">203.0.113.50</td>"));
}

TEST(DecisionsList, RealEngineListingShowsEveryDecision) {
    std::ifstream in(PALISOR_FIXTURES_DIR "/crowdsec/decisions-list.json");
    ASSERT_TRUE(in) << "decisions fixture";
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PageHarness h;
    h.cscli.answerDefault({.Stdout = output});
    std::string b = content(h.get("/decisions"));
    EXPECT_EQ(rowCount(b), 5);
    for (const char* value :
         {">203.0.113.50</td>", ">DE</td>", ">198.51.100.0/24</td>", ">192.0.2.10</td>", ">10.0.0.0/24</td>"}) {
        EXPECT_TRUE(Contains(b, value));
    }
}

TEST(DecisionsList, EmptyListShowsTheEmptyStateAndTheQueryFlash) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "null\n"});
    auto w = h.get(h.signedFlash("/decisions?flash=success&msg=2+decision%28s%29+deleted"));
    EXPECT_TRUE(Contains(w.body(), "No decisions found"));
    EXPECT_TRUE(Contains(w.body(), "No active decisions match the current filters"));
    EXPECT_TRUE(Contains(w.body(), "flash flash--success"));
    EXPECT_TRUE(Contains(w.body(), "2 decision(s) deleted"));
    EXPECT_TRUE(Lacks(w.body(), ">Clear</a>"));
}

TEST(DecisionsList, WithoutCscliEveryRequestShowsTheUnavailabilityError) {
    PageHarness h({.cscliPresent = false});
    for (const char* query : {"", "?page=3", "?page=abc&type=ban", "?flash=success&msg=hello"}) {
        auto w = h.get(std::string("/decisions") + query);
        EXPECT_EQ(w.status(), 200);
        EXPECT_TRUE(Contains(w.body(), "flash flash--error"));
        EXPECT_TRUE(Contains(w.body(), "cscli is required for decisions management but is not available."));
        EXPECT_TRUE(Contains(w.body(), "<span class=\"panel-title\">Page 0</span>"));
        EXPECT_TRUE(Lacks(w.body(), "hello"));  // the query's flash is not read
        EXPECT_TRUE(Lacks(w.body(), "class=\"pagination\""));
    }
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(DecisionsList, CscliFailureIsLoggedAndFlashed) {
    PageHarness h;
    h.cscli.answerDefault({.Stderr = "boom", .Exit = 1});
    auto w = h.get(h.signedFlash("/decisions?page=2&type=ban&flash=success&msg=hello"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(Contains(w.body(), "Failed to fetch decisions via cscli."));
    EXPECT_TRUE(Contains(w.body(), "<span class=\"panel-title\">Page 0</span>"));
    EXPECT_TRUE(Lacks(w.body(), "hello"));
    // The filter is dropped with the rows.
    EXPECT_TRUE(Contains(w.body(), "<option value=\"\" selected>All types</option>"));
    bool logged = false;
    for (const std::string& line : h.logs()) {
        if (line.rfind("decisions: CLI error: cscli decisions list -o json --limit 101 --type ban: ", 0) == 0 &&
            line.find("boom") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged) << ::testing::PrintToString(h.logs());
}

struct AddCase {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string flash;  // the redirect's flash, "type: message"
    Args argv;          // the one cscli run, or none
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.flash; }

class DecisionsAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(DecisionsAdd, ChecksRunsAndReports) {
    const AddCase& c = GetParam();
    PageHarness h;
    auto w = h.post("/decisions/add", c.fields);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headers().get("Location").rfind("/decisions?flash=", 0), 0U);
    EXPECT_EQ(PageHarness::flashOf(w), c.flash);
    if (c.argv.empty()) {
        EXPECT_TRUE(h.cscli.calls().empty());
    } else {
        ASSERT_EQ(h.cscli.calls().size(), 1U);
        EXPECT_EQ(h.cscli.calls()[0], c.argv);
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields addFields(std::string value, std::string scope, std::string type, std::string duration,
                 std::string scenario = "") {
    return {{"value", std::move(value)},
            {"scope", std::move(scope)},
            {"type", std::move(type)},
            {"duration", std::move(duration)},
            {"scenario", std::move(scenario)}};
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DecisionsAdd,
    ::testing::Values(
        AddCase{addFields("1.2.3.4", "Ip", "ban", "24h"),
                "success: Decision added: ban 1.2.3.4 (Ip) for 24h",
                {"decisions", "add", "--duration", "24h", "--type", "ban", "--ip", "1.2.3.4", "--reason", "manual"}},
        AddCase{addFields("  1.2.3.0/24 ", "Range", "captcha", " 7d ", "team/my-scenario.v2"),
                "success: Decision added: captcha 1.2.3.0/24 (Range) for 7d",
                {"decisions", "add", "--duration", "168h", "--type", "captcha", "--range", "1.2.3.0/24", "--reason",
                 "team/my-scenario.v2"}},
        AddCase{addFields("DE", "Country", "throttle", "30m", "my scenario"),
                "success: Decision added: throttle DE (Country) for 30m",
                {"decisions", "add", "--duration", "30m", "--type", "throttle", "--scope", "Country", "--value", "DE",
                 "--reason", "manual"}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "24h", std::string(129, 'a')),
                "success: Decision added: ban 1.2.3.4 (Ip) for 24h",
                {"decisions", "add", "--duration", "24h", "--type", "ban", "--ip", "1.2.3.4", "--reason", "manual"}},
        AddCase{addFields("1.2.3.4", "ip", "ban", "24h"), "error: invalid scope: must be Ip, Range, or Country", {}},
        AddCase{addFields("1.2.3.4", "Ip", "Ban", "24h"), "error: invalid type: must be ban, captcha, or throttle", {}},
        AddCase{addFields("   ", "Ip", "ban", "24h"), "error: value is required", {}},
        AddCase{addFields("1.2.3.0/24", "Ip", "ban", "24h"), "error: invalid IP address: \"1.2.3.0/24\"", {}},
        AddCase{addFields("10.0.0.1/33", "Range", "ban", "24h"), "error: invalid CIDR range: \"10.0.0.1/33\"", {}},
        AddCase{addFields("us", "Country", "ban", "24h"), "error: invalid country code: must be uppercase letters", {}},
        AddCase{addFields("USA", "Country", "ban", "24h"),
                "error: invalid country code: must be exactly 2 uppercase letters",
                {}},
        AddCase{addFields("1.2.3.4", "Ip", "ban", "1h30m"),
                "error: invalid duration \"1h30m\": use format like 24h, 7d, 30m, 3600s",
                {}},
        // The scope is taken as sent, not trimmed.
        AddCase{addFields("1.2.3.4", " Ip", "ban", "24h"), "error: invalid scope: must be Ip, Range, or Country", {}}));

TEST(DecisionsAddFailure, CscliErrorIsFlashed) {
    PageHarness h;
    h.cscli.answerDefault({.Stderr = "level=fatal msg=\"bad ip\"", .Exit = 1});
    auto w = h.post("/decisions/add", addFields("1.2.3.4", "Ip", "ban", "24h"));
    // The flash has the tool's message; the log has the command and all it wrote.
    EXPECT_EQ(PageHarness::flashOf(w), "error: failed to add decision: bad ip");
    auto logs = h.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_TRUE(Contains(logs.front(),
                         "[WARN] failed to add decision: cscli decisions add --duration 24h --type ban "
                         "--ip 1.2.3.4 --reason manual: exit status 1"));
}

TEST(DecisionsAddFailure, WithoutCscliTheAddFails) {
    PageHarness h({.cscliPresent = false});
    auto w = h.post("/decisions/add", addFields("1.2.3.4", "Ip", "ban", "24h"));
    EXPECT_EQ(PageHarness::flashOf(w).rfind("error: failed to add decision: ", 0), 0U) << PageHarness::flashOf(w);
}

TEST(DecisionsDelete, EachIdOnItsOwnAndAllErrorsJoined) {
    PageHarness h;
    h.cscli.answer({"decisions", "delete", "--id", "13"}, {.Stderr = "no such decision", .Exit = 1});
    auto w = h.post("/decisions/delete", {{"id", "12"}, {"id", "x"}, {"id", "0"}, {"id", "13"}});
    EXPECT_EQ(w.status(), 303);
    std::string flash = PageHarness::flashOf(w);
    EXPECT_EQ(flash, "error: invalid id: \"x\"; invalid id: \"0\"; id 13: no such decision");
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Args>{{"decisions", "delete", "--id", "12"}, {"decisions", "delete", "--id", "13"}}));
}

TEST(DecisionsDelete, SuccessCountsRepeatedIds) {
    PageHarness h;
    auto w = h.post("/decisions/delete", {{"id", "4"}, {"id", "4"}, {"id", "5"}});
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/decisions?flash=success&msg=3+decision%28s%29+deleted"));
    EXPECT_EQ(h.cscli.calls().size(), 3U);
}

TEST(DecisionsDelete, IdsAreDecimalDigitsOnly) {
    PageHarness h;
    auto w = h.post("/decisions/delete",
                    {{"id", "9223372036854775808"}, {"id", "+5"}, {"id", " 6"}, {"id", "0x7"}, {"id", "8"}});
    EXPECT_EQ(PageHarness::flashOf(w),
              "error: invalid id: \"9223372036854775808\"; invalid id: \"+5\"; invalid id: \" 6\"; invalid id: "
              "\"0x7\"");
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"decisions", "delete", "--id", "8"}}));
}

TEST(DecisionsDelete, NoIdSelected) {
    PageHarness h;
    auto w = h.post("/decisions/delete", {});
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/decisions?flash=error&msg=no+decision+selected"));
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(DecisionsDelete, IdsInTheQueryCountAfterTheBody) {
    PageHarness h;
    h.cscli.answer({"decisions", "delete", "--id", "2"}, {.Stderr = "gone", .Exit = 1});
    auto w = h.post("/decisions/delete?id=2", {{"id", "y"}});
    std::string flash = PageHarness::flashOf(w);
    EXPECT_EQ(flash.rfind("error: invalid id: \"y\"; id 2: ", 0), 0U) << flash;
}

// The preamble of both posting routes: body limit first, then the token, before any cscli run.
class DecisionsPreamble : public ::testing::TestWithParam<std::string> {};

TEST_P(DecisionsPreamble, OversizedBodyIsInvalidFormDataEvenWithTheRightToken) {
    PageHarness h;
    auto w = h.post(GetParam(), {{"id", "1"}, {"value", "1.2.3.4"}, {"pad", std::string(4096, 'a')}});
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash("/decisions?flash=error&msg=invalid+form+data"));
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST_P(DecisionsPreamble, MissingOrWrongTokenChangesNothing) {
    PageHarness h;
    Fields fields = {{"id", "1"}, {"value", "1.2.3.4"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "1h"}};
    auto missing = h.post(GetParam(), fields, false);
    Fields wrongFields = fields;
    std::string wrong = h.csrf;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    wrongFields.insert(wrongFields.begin(), {"_csrf", wrong});
    auto bad = h.post(GetParam(), wrongFields, false);
    // Back to the page with the refusal; the add form gets back what was typed.
    std::string typed = GetParam() == std::string("/decisions/add")
                            ? "?typed.value=1.2.3.4&typed.scope=Ip&typed.type=ban&typed.duration=1h"
                            : "";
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
    EXPECT_TRUE(Contains(page.body(), R"(<option value="ban">ban</option>)"));
    EXPECT_TRUE(Contains(page.body(), R"(placeholder="24h" value="1h" required>)"));
}

INSTANTIATE_TEST_SUITE_P(Routes, DecisionsPreamble, ::testing::Values("/decisions/add", "/decisions/delete"));

TEST(DecisionsHostile, EngineValuesRenderInert) {
    PageHarness h;
    h.cscli.answerDefault(
        {.Stdout = R"j([{"id":3,"origin":"javascript:alert(1)","type":"<b>ban","scope":"\"'><i>",)j"
                   R"j("value":"<script>alert(1)</script>","duration":"1h","scenario":"x')\"><img src=x>",)j"
                   R"j("until":"<u>"}])j"});
    auto w = h.get("/decisions?value=%22%3E%3Cscript%3E&type=%27%3Balert(1)%2F%2F");
    std::string b = content(w);
    EXPECT_EQ(w.status(), 200);
    for (const char* raw : {"<script>alert(1)", "<b>ban", "<i>", "<img src=x>", "<u>", "\"><script>"}) {
        EXPECT_TRUE(Lacks(b, raw));
    }
    EXPECT_TRUE(Contains(b, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(Contains(b, "title=\"x&#39;)&#34;&gt;&lt;img src=x&gt;\""));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-gray\">javascript:alert(1)</span>"));
    EXPECT_TRUE(Contains(b, "value=\"&#34;&gt;&lt;script&gt;\""));
}

}  // namespace
}  // namespace palisor::testing
