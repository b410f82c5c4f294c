// The metrics page through the whole chain over the fake cscli: tables as panels, the raw
// fallback, the empty state, failures, and the page without cscli.
#include <fstream>
#include <iterator>

#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using Args = std::vector<std::string>;

// Drives the metrics page with scripted cscli answers and reads the HTML that comes back. A test
// builds its own PageHarness, sets what the metrics command prints and how it exits, requests
// /metrics-ui and searches the page for exact markup. The answer has to be in place before the
// request, and a later answer for the same command replaces the earlier one, which is how a test
// moves from failure to success and back. The expected strings include attributes and escapes, so
// a change to the page's markup shows up here as well.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after a hit, so overlapping hits are counted too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Each table is a title line ending in a colon, then a frame with a header row and data rows; a
// blank line parts the two. The colon is not part of the panel title. The second table lists the
// smaller count first, which lets a test see that the page reorders rows.
const char* const TwoTables =
    "Acquisition Metrics:\n"
    "+--------+------------+\n"
    "| Source | Lines read |\n"
    "+--------+------------+\n"
    "| file:/var/log/auth.log | 12 |\n"
    "+--------+------------+\n"
    "\n"
    "Local Api Decisions:\n"
    "+--------+--------+\n"
    "| Reason | Count  |\n"
    "+--------+--------+\n"
    "| manual | 1      |\n"
    "| team   | 2      |\n"
    "+--------+--------+\n";

TEST(MetricsPage, TwoTablesGiveTwoPanelsInOrderAndNoRawText) {
    PageHarness h;
    h.cscli.answer({"metrics"}, {.Stdout = TwoTables});
    auto w = h.get("/metrics-ui");
    EXPECT_EQ(w.status(), 200);
    std::string b = content(w);
    EXPECT_EQ(h.cscli.calls(), std::vector<Args>{{"metrics"}});
    EXPECT_EQ(countOf(b, "<div class=\"panel\" style=\"margin-bottom:16px\">"), 2U);
    size_t first = b.find("<span class=\"panel-title\">Acquisition Metrics</span>");
    size_t second = b.find("<span class=\"panel-title\">Local Api Decisions</span>");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // Each table has counts: a last column holds their bars.
    EXPECT_TRUE(Contains(b,
                         "<tr><th>Source</th><th>Lines read</th><th class=\"metric-bar-cell\">"
                         "<span class=\"visually-hidden\">Lines read as a bar</span></th></tr>"));
    EXPECT_TRUE(Contains(b,
                         "<tr><th>Reason</th><th>Count</th><th class=\"metric-bar-cell\">"
                         "<span class=\"visually-hidden\">Count as a bar</span></th></tr>"));
    EXPECT_TRUE(Contains(b, ">file:/var/log/auth.log</td>"));
    // One row of two cells in the first table and two rows of two in the second make 2 + 4 = 6.
    // The cells with the bars do not carry this style and stay out of the count.
    EXPECT_EQ(countOf(b, "<td style=\"font-family:var(--font-mono);font-size:12px\">"), 6U);
    EXPECT_TRUE(Lacks(b, "Raw cscli metrics output"));
    EXPECT_TRUE(Lacks(b, "No metrics available"));
    EXPECT_TRUE(Contains(b, "<a href=\"/metrics-ui\" class=\"btn-secondary\">Refresh</a>"));
    // The sidebar marks this page.
    EXPECT_TRUE(Contains(w.body(), "<a href=\"/metrics-ui\" class=\"nav-item nav-item--active\">"));
}

TEST(MetricsPage, RealEngineOutputGivesOnePanelPerTable) {
    std::ifstream in(PALISOR_FIXTURES_DIR "/crowdsec/metrics.txt");
    ASSERT_TRUE(in) << "metrics fixture";
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PageHarness h;
    h.cscli.answer({"metrics"}, {.Stdout = output});
    std::string b = content(h.get("/metrics-ui"));
    // The exact count catches a table that is split in two or a stray panel, which the title
    // checks below would not notice.
    EXPECT_EQ(countOf(b, "<div class=\"panel\" style=\"margin-bottom:16px\">"), 4U);
    for (const char* title :
         {"Local Api Metrics", "Local Api Machines Metrics", "Local Api Decisions", "Local Api Alerts"}) {
        EXPECT_TRUE(Contains(b, std::string("<span class=\"panel-title\">") + title + "</span>"));
    }
}

TEST(MetricsPage, OutputWithoutTablesFallsBackToTheRawText) {
    PageHarness h;
    std::string raw = "no table here\n<b>markup</b> & more\n";
    for (int i = 0; i < 3000; ++i) raw += "line " + std::to_string(i) + "\n";
    h.cscli.answer({"metrics"}, {.Stdout = raw});
    std::string b = content(h.get("/metrics-ui"));
    EXPECT_TRUE(Contains(b, "<span class=\"panel-title\">Raw cscli metrics output</span>"));
    EXPECT_TRUE(Contains(b, "<div style=\"padding:12px 18px\">"));
    EXPECT_TRUE(
        Contains(b, "max-height:600px;overflow-y:auto\">no table here\n&lt;b&gt;markup&lt;/b&gt; &amp; more\n"));
    EXPECT_TRUE(Contains(b, "line 2999\n</pre>"));
    EXPECT_TRUE(Lacks(b, "<b>markup"));
    EXPECT_TRUE(Lacks(b, "No metrics available"));
}

TEST(MetricsPage, EmptyOutputIsTheEmptyStateWithoutFlash) {
    PageHarness h;
    // The command succeeds and prints nothing while the engine answers. That is a real answer with
    // no data, so the page must not report a failure. The same empty output with an unreachable
    // engine is treated as no answer at all.
    h.cscli.answer({"metrics"}, {.Stdout = ""});
    std::string b = content(h.get("/metrics-ui"));
    EXPECT_TRUE(Contains(b, "<div class=\"empty-state\" style=\"padding:48px\">"));
    EXPECT_TRUE(Contains(b, "No metrics available"));
    EXPECT_TRUE(Contains(b, "CrowdSec may not have processed any data yet"));
    EXPECT_TRUE(Lacks(b, "flash flash--"));
    EXPECT_TRUE(Lacks(b, "Raw cscli metrics output"));
}

TEST(MetricsPage, RowsByCountAndTheTimeOfTheSnapshot) {
    PageHarness h;
    h.cscli.answer({"metrics"}, {.Stdout = TwoTables});
    std::string b = content(h.get("/metrics-ui"));
    // "team" (2) before "manual" (1).
    size_t team = b.find(">team</td>");
    // The input has manual before team, so this order can only come from sorting by count, largest
    // first.
    size_t manual = b.find(">manual</td>");
    ASSERT_NE(team, std::string::npos);
    EXPECT_LT(team, manual);
    EXPECT_TRUE(Lacks(b, "Real-time"));
    // "snapshot at " is 12 characters long and the clock time takes 8, so the zone is expected 20
    // characters after the hit.
    size_t at = b.find("snapshot at ");
    ASSERT_NE(at, std::string::npos);
    // "HH:MM:SS UTC"
    EXPECT_EQ(b.substr(at + 12 + 8, 4), " UTC") << b.substr(at, 40);
}

TEST(MetricsPage, FailureSaysEngineUnreachableNeverTheEmptyState) {
    PageHarness h;
    // The failed run also prints the start of a normal report. The exit code has to outweigh that
    // output, or half a report would pass for an answer. From the log line on stderr the page
    // takes just the msg value, without the time and level around it.
    h.cscli.answer({"metrics"},
                   {.Stdout = "Acquisition Metrics:\n",
                    .Stderr = "time=\"2026-12-20T04:48:44Z\" level=fatal msg=\"failed to fetch prometheus metrics: "
                              "connection refused\"\n",
                    .Exit = 1});
    std::string b = content(h.get("/metrics-ui"));
    EXPECT_TRUE(Contains(b, "<div class=\"engine-down-title\">Engine unreachable</div>"));
    EXPECT_TRUE(Contains(b, "Metrics could not be read: failed to fetch prometheus metrics: connection refused"));
    EXPECT_TRUE(Contains(b, "No good answer since Palisor started"));
    for (const char* hidden : {"No metrics available", "may not have processed", "level=fatal", "snapshot at"}) {
        EXPECT_TRUE(Lacks(b, hidden)) << hidden;
    }

    // After a good answer the page says when it was.
    h.cscli.answer({"metrics"}, {.Stdout = TwoTables});
    EXPECT_TRUE(Lacks(content(h.get("/metrics-ui")), "Engine unreachable"));
    h.cscli.answer({"metrics"}, {.Stderr = "boom", .Exit = 1});
    b = content(h.get("/metrics-ui"));
    EXPECT_TRUE(Contains(b, "Last good answer: "));
    EXPECT_TRUE(std::regex_search(b, LastGoodAnswer)) << b;
}

TEST(MetricsPage, NothingPrintedWhileTheEngineIsDownIsNoAnswer) {
    PageHarness h;
    // The client is swapped for one whose connection is refused, and the rebuild has to follow
    // before the first request so that the pages use it. cscli itself still succeeds here; the
    // missing Local API alone turns its silence into a failure.
    h.client = crowdsec::NewLAPIClient(fakes::refusedURL(), "palisor", "pw");
    ASSERT_TRUE(h.rebuild());
    h.cscli.answer({"metrics"}, {.Stdout = ""});
    std::string b = content(h.get("/metrics-ui"));
    EXPECT_TRUE(Contains(b, "<div class=\"engine-down-title\">Engine unreachable</div>"));
    EXPECT_TRUE(Contains(b,
                         "Metrics could not be read: cscli metrics printed nothing, and the engine&#39;s Local API "
                         "does not answer"));
    EXPECT_TRUE(Lacks(b, "No metrics available"));
}

TEST(MetricsPage, FlashQueryParametersAreIgnored) {
    PageHarness h;
    h.cscli.answer({"metrics"}, {.Stdout = TwoTables});
    // The flash is signed, so a bad signature cannot be the reason it is missing: this page shows
    // no flash even when the signature is good.
    auto w = h.get(h.signedFlash("/metrics-ui?flash=success&msg=hello+there"));
    EXPECT_TRUE(Lacks(w.body(), "flash flash--"));
    EXPECT_TRUE(Lacks(w.body(), "hello there"));
}

TEST(MetricsPage, WithoutCscliOnlyTheBanner) {
    PageHarness h({.cscliPresent = false});
    std::string b = content(h.get("/metrics-ui"));
    EXPECT_TRUE(Contains(b, "<strong>cscli unavailable</strong>"));
    EXPECT_TRUE(Contains(b,
                         "Metrics require the cscli binary. Mount it at the CSCLI_PATH configured in your "
                         "environment."));
    EXPECT_TRUE(Lacks(b, "Refresh"));
    EXPECT_TRUE(Lacks(b, "No metrics available"));
    EXPECT_TRUE(Lacks(b, "class=\"panel\""));
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(MetricsPage, CellsAreEscaped) {
    PageHarness h;
    h.cscli.answer({"metrics"}, {.Stdout = "Evil <script>:\n"
                                           "+-----+-----+\n"
                                           "| <b>h | \"'x |\n"
                                           "+-----+-----+\n"
                                           "| <img src=x onerror=alert(1)> | javascript:alert(1) |\n"
                                           "+-----+-----+\n"});
    std::string b = content(h.get("/metrics-ui"));
    for (const char* raw : {"<script>:", "<b>h", "<img src"}) EXPECT_TRUE(Lacks(b, raw)) << raw;
    // Title, headers and cells are three separate places where engine text enters the page, so
    // each one is checked for its escaped form. The javascript: text needs no change because it
    // stands as cell text and not in a link.
    EXPECT_TRUE(Contains(b, "<span class=\"panel-title\">Evil &lt;script&gt;</span>"));
    EXPECT_TRUE(Contains(b, "<th>&lt;b&gt;h</th><th>&#34;&#39;x</th>"));
    EXPECT_TRUE(Contains(b, ">&lt;img src=x onerror=alert(1)&gt;</td>"));
    EXPECT_TRUE(Contains(b, ">javascript:alert(1)</td>"));
}

}  // namespace
}  // namespace palisor::testing
