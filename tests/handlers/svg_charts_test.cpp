// The inline SVG charts: hostile text escaped in text and attributes, links kept to this site's
// paths, no data, one bar, scaling (the smallest value still drawn), labels, and the metrics
// tables' count column and bars.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "crowdsec/records.h"
#include "handlers/metrics_bars.h"
#include "handlers/svg_charts.h"
#include "tmpl/convert.h"

namespace palisor::handlers {
namespace {

// Checks the charts by their output alone: each test builds bars or a metrics section, takes the
// returned SVG as a string and searches it with find or regular expressions. The helpers pull out
// attribute values in document order, so a test can compare a whole chart's geometry with one
// expected vector. They match text rather than parsed XML, so they lean on how the tags are
// written, such as class coming first on a bar.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search resumes after the whole match, so overlaps count once: "aa" in "aaa" gives 1. The
    // needle must not be empty, as that would be found at the same place forever.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The values of attribute `name` on the elements `tag` (in order).
std::vector<std::string> attributes(const std::string& svg, const std::string& tag, const std::string& name) {
    std::vector<std::string> out;
    // The word boundary keeps tag "a" from matching longer names that begin with it. The element
    // ends at the first ">", so this relies on ">" being escaped inside attribute values.
    std::regex element("<" + tag + "\\b[^>]*>");
    // The leading space keeps a short name from matching the end of a longer one, as "x" would in
    // rx="2".
    std::regex attribute("\\s" + name + "=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator(); ++it) {
        std::smatch m;
        // The match holds iterators into this string, so it needs a named copy that outlives the
        // search.
        std::string text = it->str();
        // An element without the attribute adds nothing, so positions in the result need not be
        // element positions.
        if (std::regex_search(text, m, attribute)) out.push_back(m[1]);
    }
    return out;
}

// The values of attribute `name` on the bars (class "chart-bar"), in order.
std::vector<std::string> barAttribute(const std::string& svg, const std::string& name) {
    std::vector<std::string> out;
    std::regex bar("<rect class=\"chart-bar\"[^>]*\\s" + name + "=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

std::vector<std::string> barWidths(const std::string& svg) { return barAttribute(svg, "width"); }
// Only columns carry their value in the height, where 96 is the full scale; their width is just a
// share of the slot.
std::vector<std::string> barHeights(const std::string& svg) { return barAttribute(svg, "height"); }

// The closing entity is already escaped on purpose: it must come out as &amp;amp; so that the
// reader sees the text as it was given.
const std::string Hostile = R"(<script>alert(1)</script>"' onload="x" &amp;)";

TEST(SvgCharts, HostileTextIsEscapedInTextAndAttributes) {
    // The first bar has no tooltip, so the default one is built from its hostile label; the second
    // brings a hostile tooltip of its own. Both ways into the title are covered.
    std::vector<ChartBar> bars{{.label = Hostile, .value = 3, .href = "/alerts?scenario=" + Hostile, .tooltip = ""},
                               {.label = "b", .value = 1, .href = {}, .tooltip = Hostile}};
    for (const std::string& svg :
         {RowChartSVG(Hostile, bars), ColumnChartSVG(Hostile, bars, 1, Hostile), MeterSVG(1, 2, Hostile)}) {
        EXPECT_EQ(svg.find("<script"), std::string::npos) << svg;
        // The word onload stays in the output as text, so the search includes the quote, which
        // reads &#34; once escaped.
        EXPECT_EQ(svg.find("onload=\""), std::string::npos) << svg;
        EXPECT_EQ(svg.find("\"'"), std::string::npos) << svg;
        // This also catches escaping twice, which would turn &lt; into &amp;lt; and break the
        // match.
        EXPECT_NE(svg.find("&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39; onload=&#34;x&#34; &amp;amp;"),
                  std::string::npos)
            << svg;
        // Every tag is one of the chart's own.
        std::regex tag("<([a-z]+)");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tag); it != std::sregex_iterator(); ++it) {
            EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex("svg|title|text|rect|line|g|a"))) << it->str();
        }
    }
    std::string rows = RowChartSVG("t", bars);
    // The second bar has no href, so exactly one link is expected. The query is escaped for the
    // attribute but not percent-encoded.
    EXPECT_EQ(attributes(rows, "a", "href"),
              std::vector<std::string>{
                  "/alerts?scenario=&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39; onload=&#34;x&#34; &amp;amp;"});
}

// An SVG is XML, which a raw control character breaks: each shows as its picture.
TEST(SvgCharts, ControlCharactersShowAsTheirPictures) {
    // The length is given because the text holds a NUL: without it the string would end after 8
    // characters, before the NUL and the x.
    const std::string controls("ssh\x1b[2J\x07\0x", 10);
    std::vector<ChartBar> bars{{.label = controls, .value = 3, .href = {}, .tooltip = ""},
                               {.label = "b", .value = 1, .href = {}, .tooltip = controls}};
    for (const std::string& svg :
         {RowChartSVG(controls, bars), ColumnChartSVG(controls, bars, 1, controls), MeterSVG(1, 2, controls)}) {
        // The cast matters where char is signed: the bytes of the UTF-8 pictures would be negative
        // and count as control characters.
        EXPECT_EQ(
            std::count_if(svg.begin(), svg.end(),
                          [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F; }),
            0)
            << svg;
        // A control character maps to U+2400 plus its code, so 0x1B gives U+241B, while NUL
        // becomes the replacement character U+FFFD.
        EXPECT_NE(svg.find("ssh\u241b[2J\u2407\uFFFDx"), std::string::npos) << svg;
    }
}

TEST(SvgCharts, OnlyLinksToThisSiteArePutOnBars) {
    struct Case {
        std::string href;
        bool kept;
    };
    // A kept link starts with one slash that no second slash or backslash follows, since browsers
    // read both "//host" and "/\host" as another host. The slash must be the very first character,
    // so " /alerts" is refused too.
    for (const Case& c :
         {Case{"/alerts?scenario=a", true}, Case{"/", true}, Case{"/ip/1.2.3.0%2F24", true},
          Case{"javascript:alert(1)", false}, Case{"//evil.example/", false}, Case{"/\\evil.example/", false},
          Case{"https://evil.example/", false}, Case{" /alerts", false}, Case{"", false}}) {
        std::vector<ChartBar> bars{{.label = "x", .value = 1, .href = c.href, .tooltip = ""}};
        for (const std::string& svg : {RowChartSVG("t", bars), ColumnChartSVG("t", bars, 0)}) {
            // A refused href drops the whole link element rather than leaving an empty one, and
            // the next checks make sure its text does not turn up elsewhere.
            EXPECT_EQ(countOf(svg, "<a "), c.kept ? 1U : 0U) << c.href << "\n" << svg;
            EXPECT_EQ(svg.find("javascript"), std::string::npos);
            EXPECT_EQ(svg.find("evil"), std::string::npos);
        }
    }
}

TEST(SvgCharts, NoDataDrawsNoBars) {
    // An empty list and a list with nothing above zero must give the same result; a negative value
    // counts as nothing to draw.
    std::vector<std::vector<ChartBar>> empties{{},
                                               {{.label = "a", .value = 0, .href = {}, .tooltip = ""},
                                                {.label = "b", .value = -4, .href = {}, .tooltip = ""}}};
    for (const auto& bars : empties) {
        std::string columns = ColumnChartSVG("Alerts per hour", bars, 1, "now");
        std::string rows = RowChartSVG("Top", bars);
        for (const std::string& svg : {columns, rows}) {
            EXPECT_EQ(countOf(svg, "class=\"chart-bar\""), 0U) << svg;
            EXPECT_NE(svg.find(">No data</text>"), std::string::npos) << svg;
            // The closing tag must be the last 6 characters, with not even a newline after it.
            EXPECT_EQ(svg.rfind("</svg>"), svg.size() - 6);
        }
        EXPECT_NE(columns.find(R"(role="img" aria-label="Alerts per hour")"), std::string::npos);
    }
    // A total of 0 must not be divided by. Unlike the charts, the meter still draws its bar, at
    // zero width.
    EXPECT_EQ(barWidths(MeterSVG(0, 0, "Hits: 0 of 0")), std::vector<std::string>{"0.000%"});
}

TEST(SvgCharts, OneBarFillsTheScale) {
    std::vector<ChartBar> one{{.label = "ssh-bf", .value = 7, .href = {}, .tooltip = ""}};
    std::string rows = RowChartSVG("Top", one);
    EXPECT_EQ(barWidths(rows), std::vector<std::string>{"100.000%"});
    EXPECT_NE(rows.find(R"(text-anchor="end">7</text>)"), std::string::npos);
    EXPECT_NE(rows.find("<title>ssh-bf: 7</title>"), std::string::npos);  // the default tooltip
    std::string columns = ColumnChartSVG("Per day", one, 1);
    EXPECT_EQ(barHeights(columns), std::vector<std::string>{"96"});
    EXPECT_EQ(barWidths(columns), std::vector<std::string>{"80.000%"});
    EXPECT_NE(columns.find(R"(<text class="chart-scale" x="0" y="12">7</text>)"), std::string::npos);
}

TEST(SvgCharts, BarsScaleToTheLargestAndTheSmallestStaysVisible) {
    std::vector<ChartBar> bars;
    for (int64_t v : {100000, 50000, 1, 0, 25000})
        bars.push_back({.label = "x", .value = v, .href = {}, .tooltip = ""});
    // 1 of 100000 is 0.001%, which is raised to the 0.5% minimum; a real zero is not raised.
    EXPECT_EQ(barWidths(RowChartSVG("t", bars)),
              (std::vector<std::string>{"100.000%", "50.000%", "0.500%", "0.000%", "25.000%"}));
    // A zero draws no column; the one alert among 100000 draws one pixel.
    EXPECT_EQ(barHeights(ColumnChartSVG("t", bars, 0)), (std::vector<std::string>{"96", "48", "1", "24"}));
    EXPECT_EQ(barWidths(MeterSVG(3, 4, "Hits: 3 of 4")), std::vector<std::string>{"75.000%"});
    // A value above its total is held at full width: 9 of 4 would otherwise be 225%.
    EXPECT_EQ(barWidths(MeterSVG(9, 4, "over")), std::vector<std::string>{"100.000%"});
}

// Widths are written to the thousandth of a percent as "{:.3f}" rounds them, halves to even
// (1 of 64 is exactly 1.5625%), for every share a bar of a small chart can have.
TEST(SvgCharts, WidthsReadAsThreeDecimalsRoundedToEven) {
    for (int64_t max = 1; max <= 256; ++max) {
        std::vector<ChartBar> bars{{.label = "top", .value = max, .href = {}, .tooltip = ""}};
        std::vector<std::string> expected{"100.000%"};
        for (int64_t v = 0; v < max; ++v) {
            bars.push_back({.label = "x", .value = v, .href = {}, .tooltip = ""});
            // Multiplying first keeps the product exact, so only the division can round and exact
            // halves stay exact.
            double width = static_cast<double>(v) * 100.0 / static_cast<double>(max);
            // The minimum applies before formatting and to non-zero values only: 1 of 256 is
            // 0.390625 and becomes 0.500%, while 2 of 256 is 0.78125 and reads 0.781%.
            expected.push_back(fmt::format("{:.3f}%", v > 0 ? std::max(width, 0.5) : width));
        }
        // ASSERT ends the test at the first bad maximum instead of printing long vectors for each
        // one after it.
        ASSERT_EQ(barWidths(RowChartSVG("t", bars)), expected) << max;
    }
    std::vector<ChartBar> one{{.label = "x", .value = 64, .href = {}, .tooltip = ""},
                              {.label = "y", .value = 1, .href = {}, .tooltip = ""}};
    // 1.5625 lies halfway between two thousandths, and the even one is 1.562; rounding halves up
    // would give 1.563.
    EXPECT_EQ(barWidths(RowChartSVG("t", one)), (std::vector<std::string>{"100.000%", "1.562%"}));
    // The columns' slots for every count of columns a chart can have.
    for (size_t count = 1; count <= 64; ++count) {
        std::vector<ChartBar> columns(count, ChartBar{.label = "c", .value = 1, .href = {}, .tooltip = ""});
        std::string svg = ColumnChartSVG("t", columns, 1);
        double slot = 100.0 / static_cast<double>(count);
        std::vector<std::string> x, labels{"0"};  // the scale's, then each column's
        for (size_t i = 0; i < count; ++i) {
            // A bar fills 80% of its slot and is centred, leaving a tenth on each side: with 4
            // columns the slots are 25 wide and the bars start at 2.5, 27.5, 52.5 and 77.5. In
            // doubles (1 - 0.8) / 2 is not exactly 0.1, so simplifying it could change a rounded
            // digit.
            x.push_back(fmt::format("{:.3f}%", slot * static_cast<double>(i) + slot * (1 - 0.8) / 2));
            labels.push_back(fmt::format("{:.3f}%", slot * static_cast<double>(i)));
        }
        EXPECT_EQ(barAttribute(svg, "x"), x) << count;
        EXPECT_EQ(barWidths(svg), std::vector<std::string>(count, fmt::format("{:.3f}%", slot * 0.8))) << count;
        // This holds because each column is labelled and no end label is passed; an end label
        // would add one more text at 100%.
        EXPECT_EQ(attributes(svg, "text", "x"), labels) << count;
    }
}

TEST(SvgCharts, ColumnsSitInEqualSlotsWithLabelsAtTheirStart) {
    std::vector<ChartBar> bars;
    for (int i = 0; i < 24; ++i) {
        bars.push_back({.label = fmt::format("-{} h", 24 - i), .value = i + 1, .href = {}, .tooltip = ""});
    }
    std::string svg = ColumnChartSVG("Alerts per hour", bars, 6, "now");
    EXPECT_EQ(attributes(svg, "rect", "x").front(), "0.417%");
    // The slot is 100/24, so the last bar starts at 23 slots (95.833) plus a tenth of one (0.417),
    // which is 96.250.
    EXPECT_EQ(attributes(svg, "rect", "x").back(), "96.250%");
    std::vector<std::string> labels;
    // The raw string needs its own delimiter because the pattern itself contains a parenthesis
    // followed by a quote. The class leaves out the scale's text.
    std::regex label(R"re(<text class="chart-label" x="([^"]*)"[^>]*>([^<]*)</text>)re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it) {
        labels.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    // With a label every 6 columns, columns 0, 6, 12 and 18 are named, each 6 slots or 25% apart.
    // The end label sits at the right edge, written without decimals.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"0.000% -24 h", "25.000% -18 h", "50.000% -12 h", "75.000% -6 h", "100% now"}));
}

TEST(SvgCharts, LongRowLabelsAreCutOnCharacters) {
    std::string label(34, 'a');
    label += "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte characters: 37 in all
    std::vector<ChartBar> bars{{.label = label, .value = 1, .href = {}, .tooltip = ""}};
    std::string svg = RowChartSVG("t", bars);
    // The cut keeps 36 characters, 34 letters and two accented ones, then adds the ellipsis.
    // Counting bytes would keep only one accented character in 36.
    EXPECT_NE(svg.find(fmt::format(">{}\xC3\xA9\xC3\xA9\xE2\x80\xA6</text>", std::string(34, 'a'))), std::string::npos)
        << svg;
    EXPECT_NE(svg.find(fmt::format("<title>{}: 1</title>", label)), std::string::npos);  // whole in the tooltip
    // Text exactly at the limit is left whole, and the ellipsis comes on top of the limit rather
    // than within it.
    EXPECT_EQ(cutCharacters("abc", 3), "abc");
    EXPECT_EQ(cutCharacters("abcd", 3), "abc\xE2\x80\xA6");
    // A byte that is not valid UTF-8 counts as one character and is passed on unchanged.
    EXPECT_EQ(cutCharacters("\xFF\xFFx", 2), "\xFF\xFF\xE2\x80\xA6");
    EXPECT_EQ(cutCharacters("", 0), "");
}

// ---- Metrics bars --------------------------------------------------------------------------

TEST(MetricsBars, TheCountColumnIsANamedCountOrTheFirstNumericColumn) {
    using Rows = std::vector<std::vector<std::string>>;
    struct Case {
        std::vector<std::string> headers;
        Rows rows;
        std::optional<size_t> column;
    };
    // A known name wins over position: Current Count is numeric and comes first, yet Overflows is
    // chosen. An empty or missing cell does not rule a column out, but other text such as "1.2" or
    // "n/a" does. The first column is not considered, so a lone "7" gives none.
    for (const Case& c : {
             Case{{"Route", "Method", "Hits"}, {{"/v1/alerts", "GET", "4"}, {"/v1/x", "POST", "5"}}, 2},
             Case{{"Bucket", "Current Count", "Overflows", "Poured"}, {{"ssh-bf", "0", "2", "-"}}, 2},
             Case{{"Source", "Lines read", "Lines parsed"}, {{"file:/a", "12", "-"}}, 1},
             Case{{"Name", "Size", "Other"}, {{"a", "3", "x"}, {"b", "", "y"}}, 1},
             Case{{"Name", "Version"}, {{"a", "1.2"}}, std::nullopt},
             Case{{"Name", "Hits"}, {{"a", "-"}, {"b", ""}}, std::nullopt},  // no number at all
             Case{{"Name", "Hits"}, {{"a", "12"}, {"b", "n/a"}}, std::nullopt},
             Case{{"Name", "Hits"}, {{"a"}, {"b", "3"}}, 1},  // a short row counts 0
             Case{{"Only"}, {{"7"}}, std::nullopt},
         }) {
        EXPECT_EQ(MetricsCountColumn(c.headers, c.rows), c.column) << c.headers.front() << " " << c.headers.back();
    }
}

TEST(MetricsBars, EachRowGetsItsShareOfTheLargest) {
    crowdsec::MetricsSection section{"Local Api Decisions:", {"Reason", "Count"}, {{"manual", "1"}, {"team", "4"}}};
    tmpl::Value value = tmpl::toValue(section);
    EXPECT_EQ(MetricsBarHeader(value), "Count");
    // The bar needs the whole section as well as the row, because the largest count, 4, is in
    // another row: 1 of 4 is 25%.
    tmpl::Value first = MetricsBar(value, value.field("Rows").items()[0]);
    ASSERT_TRUE(first.isHtml());
    EXPECT_EQ(barWidths(first.asString()), std::vector<std::string>{"25.000%"});
    EXPECT_NE(first.asString().find(R"(aria-label="Count: 1 of 4")"), std::string::npos);
    crowdsec::MetricsSection text{"Versions", {"Name", "Version"}, {{"a", "v1"}}};
    // With no count column, the header and the bar are both empty strings, so the two agree.
    EXPECT_EQ(MetricsBarHeader(tmpl::toValue(text)), "");
    EXPECT_EQ(MetricsBar(tmpl::toValue(text), tmpl::toValue(text.Rows[0])).asString(), "");
}

}  // namespace
}  // namespace palisor::handlers
