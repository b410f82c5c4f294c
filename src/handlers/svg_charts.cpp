// Inline SVG bar charts: geometry in percentages of the chart's width and pixels of its height,
// every text through htmlEscape, links limited to this site's paths.
#include "handlers/svg_charts.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "http/response.h"

namespace palisor::handlers {
namespace {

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

// Inline in HTML, an svg element needs no namespace declaration.
constexpr std::string_view SvgOpen = R"(<svg width="100%")";
constexpr std::string_view NoData = "No data";

std::string percent(double value) { return fmt::format(FMT_COMPILE("{:.3f}%"), std::clamp(value, 0.0, 100.0)); }

int64_t largest(const std::vector<ChartBar>& bars) {
    int64_t max = 0;
    for (const ChartBar& bar : bars) max = std::max(max, bar.value);
    return max;
}

// Only a path of this site: "/..." but not "//host" nor "/\host", which browsers read as another
// host. The charts' links are built from escaped parts; this keeps a fault there from becoming a
// script or a foreign link.
bool sitePath(std::string_view href) {
    return href.size() >= 1 && href[0] == '/' && (href.size() == 1 || (href[1] != '/' && href[1] != '\\'));
}

std::string tooltipOf(const ChartBar& bar) {
    return bar.tooltip.empty() ? fmt::format(FMT_COMPILE("{}: {}"), bar.label, std::max<int64_t>(bar.value, 0))
                               : bar.tooltip;
}

// Wraps `body` in a link to the bar's target when it has one that is a path of this site.
std::string linked(const ChartBar& bar, std::string body) {
    if (bar.href.empty() || !sitePath(bar.href)) return body;
    return fmt::format(FMT_COMPILE(R"(<a href="{}" aria-label="{}">{}</a>)"), http::htmlEscape(bar.href),
                       http::htmlEscape(tooltipOf(bar)), body);
}

}  // namespace

std::string cutCharacters(std::string_view text, size_t characters) {
    size_t at = 0;
    for (size_t count = 0; at < text.size(); ++count) {
        if (count == characters) return std::string(text.substr(0, at)) + "\xE2\x80\xA6";
        at += decodeRune(text.substr(at)).width;
    }
    return std::string(text);
}

std::string ColumnChartSVG(std::string_view title, const std::vector<ChartBar>& bars, size_t labelEvery,
                           std::string_view endLabel) {
    constexpr int height = ColumnTop + ColumnPlot + ColumnLabels;
    constexpr int baseline = ColumnTop + ColumnPlot;
    std::string out =
        fmt::format(FMT_COMPILE(R"({} height="{}" class="chart chart--columns" role="img" aria-label="{}">)"), SvgOpen,
                    height, http::htmlEscape(title));
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("<title>{}</title>"), http::htmlEscape(title));
    int64_t max = largest(bars);
    fmt::format_to(std::back_inserter(out), FMT_COMPILE(R"(<text class="chart-scale" x="0" y="{}">{}</text>)"),
                   ColumnTop - 4, max > 0 ? std::to_string(max) : std::string(NoData));
    fmt::format_to(std::back_inserter(out),
                   FMT_COMPILE(R"(<line class="chart-axis" x1="0" y1="{0}" x2="100%" y2="{0}"/>)"), baseline);
    double slot = bars.empty() ? 100.0 : 100.0 / static_cast<double>(bars.size());
    for (size_t i = 0; i < bars.size(); ++i) {
        const ChartBar& bar = bars[i];
        double x = slot * static_cast<double>(i);
        if (max > 0 && bar.value > 0) {
            int h =
                static_cast<int>(std::lround(static_cast<double>(bar.value) * ColumnPlot / static_cast<double>(max)));
            h = std::max(h, MinimumColumnHeight);
            out +=
                linked(bar, fmt::format(FMT_COMPILE(R"(<rect class="chart-bar" x="{}" y="{}" width="{}" height="{}">)"
                                                    "<title>{}</title></rect>"),
                                        percent(x + slot * (1 - ColumnFill) / 2), baseline - h,
                                        percent(slot * ColumnFill), h, http::htmlEscape(tooltipOf(bar))));
        }
        if (labelEvery > 0 && i % labelEvery == 0 && !bar.label.empty()) {
            fmt::format_to(std::back_inserter(out), FMT_COMPILE(R"(<text class="chart-label" x="{}" y="{}">{}</text>)"),
                           percent(x), height - 3, http::htmlEscape(bar.label));
        }
    }
    if (!endLabel.empty()) {
        fmt::format_to(std::back_inserter(out),
                       R"(<text class="chart-label" x="100%" y="{}" text-anchor="end">{}</text>)", height - 3,
                       http::htmlEscape(endLabel));
    }
    out += "</svg>";
    return out;
}

std::string RowChartSVG(std::string_view title, const std::vector<ChartBar>& bars) {
    int height = RowHeight * static_cast<int>(std::max<size_t>(bars.size(), 1));
    std::string out =
        fmt::format(FMT_COMPILE(R"({} height="{}" class="chart chart--rows" aria-label="{}"><title>{}</title>)"),
                    SvgOpen, height, http::htmlEscape(title), http::htmlEscape(title));
    int64_t max = largest(bars);
    if (max <= 0) {
        fmt::format_to(std::back_inserter(out),
                       FMT_COMPILE(R"(<text class="chart-scale" x="0" y="{}">{}</text></svg>)"), RowTextBaseline,
                       NoData);
        return out;
    }
    for (size_t i = 0; i < bars.size(); ++i) {
        const ChartBar& bar = bars[i];
        int top = RowHeight * static_cast<int>(i);
        int64_t value = std::max<int64_t>(bar.value, 0);
        double width = static_cast<double>(value) * 100.0 / static_cast<double>(max);
        if (value > 0) width = std::max(width, MinimumRowPercent);
        // The first rectangle covers the whole row, unseen, so that a pointer anywhere on it
        // reaches the link and the tooltip (an SVG takes pointers only where it paints).
        std::string row = fmt::format(
            FMT_COMPILE(R"(<g><title>{0}</title><rect x="0" y="{7}" width="100%" height="{8}" fill="transparent"/>)"
                        R"(<text class="chart-label" x="0" y="{1}">{2}</text>)"
                        R"(<text class="chart-value" x="100%" y="{1}" text-anchor="end">{3}</text>)"
                        R"(<rect class="chart-track" x="0" y="{4}" width="100%" height="{5}"/>)"
                        R"(<rect class="chart-bar" x="0" y="{4}" width="{6}" height="{5}"/></g>)"),
            http::htmlEscape(tooltipOf(bar)), top + RowTextBaseline,
            http::htmlEscape(cutCharacters(bar.label, RowLabelCharacters)), value, top + RowBarTop, RowBarHeight,
            percent(width), top, RowHeight);
        out += linked(bar, std::move(row));
    }
    out += "</svg>";
    return out;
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
