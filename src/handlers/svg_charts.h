// Bar charts as inline SVG, drawn on the server: columns over time (alerts per hour, per day),
// ranked rows (top scenarios, countries, addresses) and the one-bar meter of a table row. Every
// text and attribute is escaped here; a link that is not a path of this site is dropped. The
// charts carry no style or script of their own (the classes are styled by app.css), so they pass
// a Content-Security-Policy of 'self'.
//
//   std::vector<ChartBar> bars{{.label = "ssh-bf", .value = 12, .href = "/alerts?scenario=ssh-bf"}};
//   std::string svg = RowChartSVG("Top scenarios", bars);
//
// Widths are percentages of the chart's box and text keeps its size in pixels, so a chart fills a
// phone's screen as it fills a wide panel, and its labels stay readable at either width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::handlers {

struct ChartBar {
    std::string label;    // shown beside (rows) or under (columns) the bar
    int64_t value = 0;    // negative values are drawn as 0
    std::string href;     // where the bar leads ("" for none); only a path of this site ("/...") is kept
    std::string tooltip;  // the bar's full description ("" for "label: value")
};

// The longest label a row shows, in characters; a longer one is cut with "…" (the tooltip and the
// accessible name keep it whole).
inline constexpr size_t RowLabelCharacters = 36;

// Vertical columns in the given order, the scale's top (the largest value) written at the top
// left. A column's label marks where it begins and is written from its left edge, for every
// `labelEvery`-th column from the first (0: none); `endLabel` marks the right end. `title` names
// the chart for assistive technology (role "img"). No data or only zeros draws the axis and
// "No data".
std::string ColumnChartSVG(std::string_view title, const std::vector<ChartBar>& bars, size_t labelEvery,
                           std::string_view endLabel = {});

// The bars of a chart as its drawing reads them: the title, each bar's value, and its texts
// appended already escaped for HTML. ColumnChartSVG and RowChartSVG read ChartBars through one
// (escaping every text, keeping only links that are paths of this site); a chart whose texts are
// made once for it (its own words and numbers, or labels it escaped itself) writes them straight.
class RowTexts {
public:
    virtual ~RowTexts() = default;
    virtual void appendTitle(std::string& out) const = 0;
    virtual size_t size() const = 0;
    virtual int64_t value(size_t bar) const = 0;
    // Whether the bar is a link, then its target (a path of this site).
    virtual bool linked(size_t bar) const = 0;
    virtual void appendHref(std::string& out, size_t bar) const = 0;
    virtual void appendTooltip(std::string& out, size_t bar) const = 0;
    // The label as the chart shows it (a row's cut at RowLabelCharacters).
    virtual void appendLabel(std::string& out, size_t bar) const = 0;
};

// A column chart's columns: a column may go without its label.
class ColumnTexts : public RowTexts {
public:
    // Whether the column has a label to write when its turn comes.
    virtual bool labelled(size_t column) const = 0;
};

// The column chart ColumnChartSVG draws, of `columns`, appended to `out`.
void AppendColumnChart(std::string& out, const ColumnTexts& columns, size_t labelEvery, std::string_view endLabel = {});

// Horizontal rows in the given order: label and value on one line, the bar under it, each row a
// link when it has one. `title` names the chart.
std::string RowChartSVG(std::string_view title, const std::vector<ChartBar>& bars);

// The row chart RowChartSVG draws, of `rows`, appended to `out`.
void AppendRowChart(std::string& out, const RowTexts& rows);

// AppendRowChart in its pieces, for a chart that keeps each row's markup while what it is drawn
// from stays the same: the opening, which gives the largest value (at most 0: it wrote "No data"
// and closed the chart, no row follows); each row in two parts, the first drawn from the row and
// its position alone (up to its bar's width), the second from its value against that largest
// value and whether the row is a link; then the end.
int64_t OpenRowChart(std::string& out, const RowTexts& rows);
void AppendChartRowStart(std::string& out, const RowTexts& rows, size_t row);
void AppendChartRowEnd(std::string& out, int64_t value, int64_t max, bool linked);
inline constexpr std::string_view RowChartEnd = "</svg>";

// One thin bar for `value` against `max` (the largest of its table), named by `label`.
std::string MeterSVG(int64_t value, int64_t max, std::string_view label);

// `text` cut to at most `characters` UTF-8 characters, "…" in place of the rest; an invalid byte
// counts as one character and is kept as it was (the page's decoder shows it as U+FFFD).
std::string cutCharacters(std::string_view text, size_t characters);
// How many bytes of `text` cutCharacters keeps (all of them when it cuts nothing).
size_t keptBytes(std::string_view text, size_t characters);
// What cutCharacters writes in place of the rest.
inline constexpr std::string_view LabelEllipsis = "\xE2\x80\xA6";

}  // namespace palisor::handlers
