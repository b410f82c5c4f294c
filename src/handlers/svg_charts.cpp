// Inline SVG bar charts: geometry in percentages of the chart's width and pixels of its height,
// every text escaped as htmlEscape does it, straight into the drawing, links limited to this
// site's paths (a column chart's texts come escaped from the columns it reads).
#include "handlers/svg_charts.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.h"
#include "http/response.h"
#include "tmpl/value.h"

namespace palisor::handlers {
namespace {

using namespace std::string_view_literals;

// Column charts: a line for the scale's top, the plot, a line for the labels under it (pixels).
constexpr int ColumnTop = 16;
constexpr int ColumnPlot = 96;
constexpr int ColumnLabels = 16;
// The share of a column's slot its bar fills.
constexpr double ColumnFill = 0.8;
// Row charts: each row is a text line and a bar (pixels).
constexpr int RowHeight = 30;
constexpr int RowTextBaseline = 12;
constexpr int RowBarTop = 17;
constexpr int RowBarHeight = 8;
constexpr int MeterHeight = 8;
// A non-zero value never draws thinner than this (pixels of height, percent of width), so that
// one alert among thousands stays visible.
constexpr int MinimumColumnHeight = 1;
constexpr double MinimumRowPercent = 0.5;

// How near to a half a percentage's thousandths must be for appendPercent to leave it to fmt:
// far more than the rounding of value * 1000 (below 1e-11 for values up to 100).
constexpr double PercentTieMargin = 1e-6;

// Inline in HTML, an svg element needs no namespace declaration.
constexpr std::string_view SvgOpen = R"(<svg width="100%")";
constexpr std::string_view NoData = "No data";
// What a drawing reserves ahead: its frame and each bar (bytes), so that it grows once or never.
constexpr size_t ColumnChartReserve = 384;
constexpr size_t ColumnBarReserve = 320;
constexpr size_t RowChartReserve = 256;
constexpr size_t RowBarReserve = 640;

std::string percent(double value) { return fmt::format(FMT_COMPILE("{:.3f}%"), std::clamp(value, 0.0, 100.0)); }

// The drawings are written straight into their output: no text of a bar is made on its own.
using Out = std::back_insert_iterator<std::string>;

// As percent() writes it. Thousandths are counted in integers unless the value lies so close to
// halfway between two of them that the product's rounding could tip it: those (and exact halves,
// which "{:.3f}" rounds to even) go to fmt, so that every value reads as percent() writes it.
void appendPercent(std::string& out, double value) {
    value = std::clamp(value, 0.0, 100.0);
    double thousandths = value * 1000.0;
    double whole = std::floor(thousandths);
    if (!std::isfinite(thousandths) || std::abs(thousandths - whole - 0.5) < PercentTieMargin) {
        fmt::format_to(Out(out), FMT_COMPILE("{:.3f}%"), value);
        return;
    }
    auto n = static_cast<int64_t>(whole) + (thousandths - whole > 0.5 ? 1 : 0);
    // Written from the right: "%", three decimals, the point, the whole percent (at most "100").
    std::array<char, 8> text{};
    char* at = text.data() + text.size();
    *--at = '%';
    for (int k = 0; k < 3; ++k, n /= 10) *--at = static_cast<char>('0' + n % 10);
    *--at = '.';
    do {
        *--at = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    out.append(at, text.data() + text.size());
}

// Only a path of this site: "/..." but not "//host" nor "/\host", which browsers read as another
// host. The charts' links are built from escaped parts; this keeps a fault there from becoming a
// script or a foreign link.
bool sitePath(std::string_view href) {
    return href.size() >= 1 && href[0] == '/' && (href.size() == 1 || (href[1] != '/' && href[1] != '\\'));
}

// The bar's tooltip, escaped: its own, or "label: value".
void appendTooltip(std::string& out, const ChartBar& bar) {
    if (!bar.tooltip.empty()) {
        http::appendHtmlEscaped(out, bar.tooltip);
        return;
    }
    http::appendHtmlEscaped(out, bar.label);
    fmt::format_to(Out(out), FMT_COMPILE(": {}"), std::max<int64_t>(bar.value, 0));
}

// Whether a bar is a link: it has a target that is a path of this site.
bool linkable(const ChartBar& bar) { return !bar.href.empty() && sitePath(bar.href); }

void closeLink(std::string& out, bool opened) {
    if (opened) out += "</a>"sv;
}

// How much of `text` cutCharacters keeps, and whether it adds "…".
std::pair<std::string_view, bool> cutAt(std::string_view text, size_t characters) {
    size_t kept = keptBytes(text, characters);
    return {text.substr(0, kept), kept < text.size()};
}

// ChartBars as a chart reads them: every text of a bar escaped, only a link that is a path of this
// site kept, each label cut at `labelCharacters` (the rows') or kept whole.
class Bars final : public ColumnTexts {
public:
    Bars(std::string_view named, const std::vector<ChartBar>& of, size_t characters)
        : title(named), bars(of), labelCharacters(characters) {}
    void appendTitle(std::string& out) const override { http::appendHtmlEscaped(out, title); }
    size_t size() const override { return bars.size(); }
    int64_t value(size_t bar) const override { return bars[bar].value; }
    bool linked(size_t bar) const override { return linkable(bars[bar]); }
    void appendHref(std::string& out, size_t bar) const override { http::appendHtmlEscaped(out, bars[bar].href); }
    void appendTooltip(std::string& out, size_t bar) const override { handlers::appendTooltip(out, bars[bar]); }
    bool labelled(size_t column) const override { return !bars[column].label.empty(); }
    void appendLabel(std::string& out, size_t bar) const override {
        auto [label, cut] = cutAt(bars[bar].label, labelCharacters);
        http::appendHtmlEscaped(out, label);
        if (cut) out += LabelEllipsis;
    }

private:
    std::string_view title;
    const std::vector<ChartBar>& bars;
    size_t labelCharacters;
};

// Opens the link around a bar's drawing when it has one, its name the bar's tooltip; says where
// that tooltip lies in `out` (for a copy) and whether it opened the link (for closeLink).
struct Opened {
    bool link = false;
    size_t tooltipAt = 0;
    size_t tooltipBytes = 0;
};
Opened openLink(std::string& out, const RowTexts& bars, size_t bar) {
    if (!bars.linked(bar)) return {};
    out += R"(<a href=")"sv;
    bars.appendHref(out, bar);
    out += R"(" aria-label=")"sv;
    Opened opened{.link = true, .tooltipAt = out.size()};
    bars.appendTooltip(out, bar);
    opened.tooltipBytes = out.size() - opened.tooltipAt;
    out += R"(">)"sv;
    return opened;
}

// The bar's tooltip again: a linked bar's is copied from its link's name, written once.
void appendTooltipAgain(std::string& out, const RowTexts& bars, size_t bar, const Opened& opened) {
    if (opened.link) {
        out.append(out, opened.tooltipAt, opened.tooltipBytes);
    } else {
        bars.appendTooltip(out, bar);
    }
}

// A chart's opening: the svg element of `height` pixels with `attributes`, named by its title
// (the accessible name and the tooltip). Gives the largest value, the scale's top.
int64_t openChart(std::string& out, const RowTexts& bars, int height, std::string_view attributes) {
    fmt::format_to(Out(out), FMT_COMPILE(R"({} height="{}" {} aria-label=")"), SvgOpen, height, attributes);
    bars.appendTitle(out);
    out += R"("><title>)";
    bars.appendTitle(out);
    out += "</title>";
    int64_t max = 0;
    for (size_t i = 0; i < bars.size(); ++i) max = std::max(max, bars.value(i));
    return max;
}

}  // namespace

size_t keptBytes(std::string_view text, size_t characters) {
    size_t at = 0;
    for (size_t count = 0; at < text.size(); ++count) {
        if (count == characters) return at;
        at += decodeRune(text.substr(at)).width;
    }
    return text.size();
}

std::string cutCharacters(std::string_view text, size_t characters) {
    auto [kept, cut] = cutAt(text, characters);
    std::string out(kept);
    if (cut) out += LabelEllipsis;
    return out;
}

void AppendColumnChart(std::string& out, const ColumnTexts& columns, size_t labelEvery, std::string_view endLabel) {
    constexpr int height = ColumnTop + ColumnPlot + ColumnLabels;
    constexpr int baseline = ColumnTop + ColumnPlot;
    const size_t count = columns.size();
    int64_t max = openChart(out, columns, height, R"(class="chart chart--columns" role="img")");
    if (max > 0) {
        fmt::format_to(Out(out), FMT_COMPILE(R"(<text class="chart-scale" x="0" y="{}">{}</text>)"), ColumnTop - 4,
                       max);
    } else {
        fmt::format_to(Out(out), FMT_COMPILE(R"(<text class="chart-scale" x="0" y="{}">{}</text>)"), ColumnTop - 4,
                       NoData);
    }
    fmt::format_to(Out(out), FMT_COMPILE(R"(<line class="chart-axis" x1="0" y1="{0}" x2="100%" y2="{0}"/>)"), baseline);
    double slot = count == 0 ? 100.0 : 100.0 / static_cast<double>(count);
    // Every bar has the same width: written once.
    std::string width;
    appendPercent(width, slot * ColumnFill);
    for (size_t i = 0; i < count; ++i) {
        int64_t value = columns.value(i);
        double x = slot * static_cast<double>(i);
        if (max > 0 && value > 0) {
            int h = static_cast<int>(std::lround(static_cast<double>(value) * ColumnPlot / static_cast<double>(max)));
            h = std::max(h, MinimumColumnHeight);
            Opened opened = openLink(out, columns, i);
            out += R"(<rect class="chart-bar" x=")"sv;
            appendPercent(out, x + slot * (1 - ColumnFill) / 2);
            out += R"(" y=")"sv;
            tmpl::appendInt(out, baseline - h);
            out += R"(" width=")"sv;
            out += width;
            out += R"(" height=")"sv;
            tmpl::appendInt(out, h);
            out += R"("><title>)"sv;
            appendTooltipAgain(out, columns, i, opened);
            out += "</title></rect>"sv;
            closeLink(out, opened.link);
        }
        if (labelEvery > 0 && i % labelEvery == 0 && columns.labelled(i)) {
            out += R"(<text class="chart-label" x=")"sv;
            appendPercent(out, x);
            out += R"(" y=")"sv;
            tmpl::appendInt(out, height - 3);
            out += R"(">)"sv;
            columns.appendLabel(out, i);
            out += "</text>"sv;
        }
    }
    if (!endLabel.empty()) {
        fmt::format_to(Out(out), FMT_COMPILE(R"(<text class="chart-label" x="100%" y="{}" text-anchor="end">)"),
                       height - 3);
        http::appendHtmlEscaped(out, endLabel);
        out += "</text>";
    }
    out += "</svg>";
}

std::string ColumnChartSVG(std::string_view title, const std::vector<ChartBar>& bars, size_t labelEvery,
                           std::string_view endLabel) {
    std::string out;
    out.reserve(ColumnChartReserve + bars.size() * ColumnBarReserve);
    AppendColumnChart(out, Bars(title, bars, std::string_view::npos), labelEvery, endLabel);
    return out;
}

std::string RowChartSVG(std::string_view title, const std::vector<ChartBar>& bars) {
    std::string out;
    out.reserve(RowChartReserve + bars.size() * RowBarReserve);
    AppendRowChart(out, Bars(title, bars, RowLabelCharacters));
    return out;
}

int64_t OpenRowChart(std::string& out, const RowTexts& rows) {
    int height = RowHeight * static_cast<int>(std::max<size_t>(rows.size(), 1));
    int64_t max = openChart(out, rows, height, R"(class="chart chart--rows")");
    if (max <= 0) {
        fmt::format_to(Out(out), FMT_COMPILE(R"(<text class="chart-scale" x="0" y="{}">{}</text>)"), RowTextBaseline,
                       NoData);
        out += RowChartEnd;
    }
    return max;
}

void AppendChartRowStart(std::string& out, const RowTexts& rows, size_t row) {
    int top = RowHeight * static_cast<int>(row);
    Opened opened = openLink(out, rows, row);
    // The first rectangle covers the whole row, unseen, so that a pointer anywhere on it reaches
    // the link and the tooltip (an SVG takes pointers only where it paints).
    out += "<g><title>"sv;
    appendTooltipAgain(out, rows, row, opened);
    fmt::format_to(Out(out),
                   FMT_COMPILE(R"(</title><rect x="0" y="{}" width="100%" height="{}" fill="transparent"/>)"
                               R"(<text class="chart-label" x="0" y="{}">)"),
                   top, RowHeight, top + RowTextBaseline);
    rows.appendLabel(out, row);
    fmt::format_to(Out(out),
                   FMT_COMPILE(R"(</text><text class="chart-value" x="100%" y="{0}" text-anchor="end">{1}</text>)"
                               R"(<rect class="chart-track" x="0" y="{2}" width="100%" height="{3}"/>)"
                               R"(<rect class="chart-bar" x="0" y="{2}" width=")"),
                   top + RowTextBaseline, std::max<int64_t>(rows.value(row), 0), top + RowBarTop, RowBarHeight);
}

void AppendChartRowEnd(std::string& out, int64_t value, int64_t max, bool linked) {
    value = std::max<int64_t>(value, 0);
    double width = static_cast<double>(value) * 100.0 / static_cast<double>(max);
    if (value > 0) width = std::max(width, MinimumRowPercent);
    appendPercent(out, width);
    fmt::format_to(Out(out), FMT_COMPILE(R"(" height="{}"/></g>)"), RowBarHeight);
    closeLink(out, linked);
}

void AppendRowChart(std::string& out, const RowTexts& rows) {
    int64_t max = OpenRowChart(out, rows);
    if (max <= 0) return;
    for (size_t i = 0; i < rows.size(); ++i) {
        AppendChartRowStart(out, rows, i);
        AppendChartRowEnd(out, rows.value(i), max, rows.linked(i));
    }
    out += RowChartEnd;
}

std::string MeterSVG(int64_t value, int64_t max, std::string_view label) {
    double width = max > 0 ? static_cast<double>(std::max<int64_t>(value, 0)) * 100.0 / static_cast<double>(max) : 0;
    if (value > 0) width = std::max(width, MinimumRowPercent);
    return fmt::format(FMT_COMPILE(R"({} height="{}" class="meter" role="img" aria-label="{}">)"
                                   R"(<rect class="chart-track" width="100%" height="{}"/>)"
                                   R"(<rect class="chart-bar" width="{}" height="{}"/></svg>)"),
                       SvgOpen, MeterHeight, http::htmlEscape(label), MeterHeight, percent(width), MeterHeight);
}

}  // namespace palisor::handlers
