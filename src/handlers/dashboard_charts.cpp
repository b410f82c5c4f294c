// The dashboard's charts: their numbers and the moments those change read from the running
// counts of ChartCounts (by the index's text numbers), then the few shown items turned into SVG
// and the rows of the text alternative, with formats compiled ahead, and each chart's panel
// written straight into the section's markup. The time charts' texts are all made here (edge
// times, counts, fixed words): the section writes their panels straight from the numbers, with
// each edge's texts made once, rather than through views. The ranked charts' panels are written
// straight from the tallies' tops too, each label escaped once and each link made once for both
// the figure and the table; their views (for BuildDashboardCharts) go through ChartBars.
#include "handlers/dashboard_charts.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "base/form.h"
#include "handlers/format.h"
#include "handlers/helpers.h"
#include "handlers/svg_charts.h"
#include "tmpl/template.h"

namespace palisor::handlers {
namespace {

using crowdsec::EngineTime;
using std::chrono::hours;
using namespace std::string_view_literals;

// Every sixth hour column is labelled (the window's start, 18, 12 and 6 hours ago).
constexpr size_t HourLabelEvery = 6;
// The alerts list over the charts' week, as its filter reads it (the query's last pair).
constexpr std::string_view WeekPair = "since=168h";
constexpr std::string_view Unknown = "unknown";
// What a chart's panel reserves ahead: its frame around the figure, and each row of its table
// (bytes).
constexpr size_t ChartFrameBytes = 1024;
constexpr size_t ChartRowBytes = 192;
// And a time chart's column in its figure, written with its panel.
constexpr size_t TimeColumnBytes = 384;

std::string plural(int64_t n, std::string_view one, std::string_view many) {
    return fmt::format(FMT_COMPILE("{} {}"), n, n == 1 ? one : many);
}

// The texts of one edge of a time chart's buckets, in UTC (by the calendar of <chrono>: no
// locale, no time zone database): "20 Dec 13:30", "13:30", and the second as the alerts list's
// from/until filter reads it, escaped as a query value ("2026-12-20T13%3A30%3A05"). Each edge is
// written once, into buffers of its own: it ends one bucket and begins the next.
constexpr int LastFourDigitYear = 9999;
// The longest year the calendar writes ("-32767"), then "-12-20T13%3A30%3A05".
constexpr size_t YearBytes = 6;
constexpr size_t QueryEdgeBytes = YearBytes + 19;
class EdgeTexts {
public:
    explicit EdgeTexts(EngineTime t);
    std::string_view withDate() const { return {date.data(), date.size()}; }
    std::string_view clock() const { return withDate().substr(ClockAt); }
    std::string_view query() const { return {queryText.data(), queryLength}; }

private:
    static constexpr size_t ClockAt = 7;  // "20 Dec " before it
    std::array<char, 12> date{};          // "20 Dec 13:30"
    std::array<char, QueryEdgeBytes> queryText{};
    size_t queryLength = 0;
};

EdgeTexts::EdgeTexts(EngineTime t) {
    static constexpr std::array<std::string_view, 12> Months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    auto day = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss time{seconds - day};
    auto hour = static_cast<unsigned>(time.hours().count());
    auto minute = static_cast<unsigned>(time.minutes().count());
    auto second = static_cast<unsigned>(time.seconds().count());
    auto month = static_cast<unsigned>(ymd.month());
    auto dayOfMonth = static_cast<unsigned>(ymd.day());
    int year = static_cast<int>(ymd.year());
    // 33 edges a drawing: the two-digit fields are written by hand, not formatted.
    auto two = [](char* at, unsigned value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
        return at + 2;
    };
    char* at = two(date.data(), dayOfMonth);
    *at++ = ' ';
    at = std::copy(Months[month - 1].begin(), Months[month - 1].end(), at);
    *at++ = ' ';
    at = two(at, hour);
    *at++ = ':';
    two(at, minute);

    char* q = queryText.data();
    if (year >= 0 && year <= LastFourDigitYear) {
        q = two(two(q, static_cast<unsigned>(year) / 100), static_cast<unsigned>(year) % 100);
    } else {
        q = fmt::format_to_n(q, YearBytes, FMT_COMPILE("{:04}"), year).out;
    }
    auto field = [&](std::string_view before, unsigned value) {
        q = std::copy(before.begin(), before.end(), q);
        q = two(q, value);
    };
    field("-", month);
    field("-", dayOfMonth);
    field("T", hour);
    field("%3A", minute);
    field("%3A", second);
    queryLength = static_cast<size_t>(q - queryText.data());
}

// The edges of `buckets` buckets of `step` from `start`.
std::vector<EdgeTexts> edgesOf(EngineTime start, std::chrono::nanoseconds step, size_t buckets) {
    std::vector<EdgeTexts> edges;
    edges.reserve(buckets + 1);
    for (size_t k = 0; k <= buckets; ++k) edges.emplace_back(start + step * static_cast<int64_t>(k));
    return edges;
}

// A bucket's period as its row and tooltip read it: "20 Dec 13:30 – 14:30 UTC", or with the date
// of both edges for a day.
void appendPeriod(std::string& out, const EdgeTexts& from, const EdgeTexts& to, bool days) {
    out += from.withDate();
    out += " – "sv;
    out += days ? to.withDate() : to.clock();
    out += " UTC"sv;
}

// The alerts list of the alerts started from one edge until the next, as its from/until filter
// reads them; `amp` joins the two (in an attribute, its entity).
void appendPeriodLink(std::string& out, const EdgeTexts& from, const EdgeTexts& to, std::string_view amp) {
    out += "/alerts?from="sv;
    out += from.query();
    out += amp;
    out += "until="sv;
    out += to.query();
}

// A bucket's period (as appendPeriod writes it) and its link in an attribute (as appendPeriodLink
// writes it with the join's entity), each made once into a buffer of its own: the figure and the
// table write both.
constexpr std::string_view PeriodDash = " – ";
constexpr std::string_view PeriodZone = " UTC";
constexpr std::string_view PeriodFrom = "/alerts?from=";
constexpr std::string_view PeriodUntil = "&amp;until=";
constexpr size_t EdgeDateBytes = 12;  // "20 Dec 13:30"
constexpr size_t PeriodBytes = 2 * EdgeDateBytes + PeriodDash.size() + PeriodZone.size();
constexpr size_t PeriodLinkBytes = PeriodFrom.size() + PeriodUntil.size() + 2 * QueryEdgeBytes;
class BucketTexts {
public:
    BucketTexts(const EdgeTexts& from, const EdgeTexts& to, bool days);
    std::string_view period() const { return {periodText.data(), periodLength}; }
    std::string_view link() const { return {linkText.data(), linkLength}; }

private:
    std::array<char, PeriodBytes> periodText{};
    size_t periodLength = 0;
    std::array<char, PeriodLinkBytes> linkText{};
    size_t linkLength = 0;
};

BucketTexts::BucketTexts(const EdgeTexts& from, const EdgeTexts& to, bool days) {
    auto put = [](char* at, std::string_view text) { return std::copy(text.begin(), text.end(), at); };
    char* at = periodText.data();
    at = put(at, from.withDate());
    at = put(at, PeriodDash);
    at = put(at, days ? to.withDate() : to.clock());
    at = put(at, PeriodZone);
    periodLength = static_cast<size_t>(at - periodText.data());
    at = linkText.data();
    at = put(at, PeriodFrom);
    at = put(at, from.query());
    at = put(at, PeriodUntil);
    at = put(at, to.query());
    linkLength = static_cast<size_t>(at - linkText.data());
}

// How a panel's words are written: escaped as the page's templates escape them (a view's), or as
// they are, for this file's own (ids, titles, headers, and summaries of numbers and words: none
// holds a byte that HTML escapes).
using WriteText = void (*)(std::string&, std::string_view);
void appendOwnText(std::string& out, std::string_view text) { out += text; }

// The pieces of a chart's panel (AppendChart), its texts written by `write`: the header up to the
// figure, after it, the table's head up to its rows, a row's cells, and the ends.
void appendPanelHead(std::string& out, std::string_view id, std::string_view title, std::string_view summary,
                     WriteText write = tmpl::appendHtmlText) {
    out += "\n<div class=\"panel\">\n  <div class=\"panel-header chart-header\" id=\"";
    write(out, id);
    out += "\">\n    <h3 class=\"panel-title\">";
    write(out, title);
    out += "</h3>\n    <span class=\"chart-summary\">";
    write(out, summary);
    out += "</span>\n  </div>\n  <div class=\"panel-body\">\n    ";
}
constexpr std::string_view AfterFigure = "\n    ";
void appendTableHead(std::string& out, std::string_view id, std::string_view labelHeader, std::string_view countHeader,
                     WriteText write = tmpl::appendHtmlText) {
    out += "\n    <details class=\"chart-table\" data-chart=\"";
    write(out, id);
    out +=
        "\">\n      <summary>Table</summary>\n      <div class=\"table-scroll\">\n        <table "
        "class=\"data-table\">\n          <thead><tr><th scope=\"col\">";
    write(out, labelHeader);
    out += "</th><th scope=\"col\">";
    write(out, countHeader);
    out += "</th></tr></thead>\n          <tbody>\n            ";
}
constexpr std::string_view RowStart = "\n            <tr><td>";
constexpr std::string_view LinkStart = "<a class=\"item-link\" href=\"";
// A row that starts with its link: RowStart and LinkStart.
constexpr std::string_view LinkedRowStart = "\n            <tr><td><a class=\"item-link\" href=\"";
void appendRowEnd(std::string& out, int64_t count) {
    out += "</td><td class=\"mono\">";
    tmpl::appendInt(out, count);
    out += "</td></tr>\n            ";
}
constexpr std::string_view TableEnd = "\n          </tbody>\n        </table>\n      </div>\n    </details>\n    ";
constexpr std::string_view PanelEnd = "\n  </div>\n</div>\n";

// How a ranked item links: to a list, `path` filtered by `key` (a plain word, sorted before
// "since") equal to the item's value, as FormValues would encode the query, over the week when
// `week`; or with no key, to the page at `path` followed by the value as a path segment.
constexpr std::string_view AddressPagePrefix = "/ip/";

struct ItemLink {
    std::string_view path;
    std::string_view key;
    bool week = false;
};

// A query value as queryEscape writes it: letters, digits and "-_.~" kept, a space as "+", every
// other byte %XX.
constexpr PercentEncoding QueryValue{UnreservedChars, true};
// A path segment: letters, digits and "-._~" kept, every other byte %XX (a space is %20, and a
// "+" is %2B, never read back as a space).
constexpr PercentEncoding PathSegment{UnreservedChars};

// The link to `value` appended to `out`, `amp` joining the query's pairs (in an attribute, its
// entity). Made only of letters, digits, "-._~/:?=+", "%XX" escapes and the join: a URL
// normaliser keeps every one of those bytes, and HTML escapes none but the "&" of the join. An
// address page's link names the value's canonical text (addressURL).
void appendItemLink(std::string& out, const ItemLink& link, std::string_view value, std::string_view amp) {
    if (link.key.empty()) {
        std::string canonical = link.path == AddressPagePrefix ? addressURL(value) : std::string();
        if (!canonical.empty()) {
            out += canonical;
            return;
        }
        out += link.path;
        appendPercentEncoded(out, value, PathSegment);
        return;
    }
    out += link.path;
    out += '?';
    out += link.key;
    out += '=';
    appendPercentEncoded(out, value, QueryValue);
    if (link.week) {
        out += amp;
        out += WeekPair;
    }
}

// One counted value before it is ranked: a view into the index (or "" for none) and, for the
// texts of the index, its number. Labels and links are made for the shown items only.
struct Item {
    std::string_view value;
    int64_t count = 0;
    uint32_t number = 0;
};

// What a ranked chart counts: its table's column ("Alerts") and the words of a tooltip ("1 alert",
// "2 alerts").
struct Counted {
    std::string_view header;
    std::string_view one;
    std::string_view many;
};
constexpr Counted AlertsCounted{"Alerts", "alert", "alerts"};
constexpr Counted DecisionsCounted{"Decisions", "decision", "decisions"};

// One ranked chart: its panel's words, its ranked items, how each reads (`systems`: an AS, its
// number and name) and where it leads.
struct RankedChart {
    std::string_view id;
    std::string_view title;
    std::string summary;
    std::string_view labelHeader;
    Counted counted;
    std::vector<Item> items;
    ItemLink link;
    bool systems = false;
};

// The item's label appended to `out`: its value ("AS64500 Example" for an AS with a name).
// Values that are empty (an alert without a country, an AS, a source) show as "unknown" without a
// link: no list filters "none".
void appendItemLabel(std::string& out, const RankedChart& chart, const Item& item, const crowdsec::AlertIndex& index,
                     const ChartCounts& counts) {
    if (item.value.empty()) {
        out += Unknown;
        return;
    }
    if (!chart.systems) {
        out += item.value;
        return;
    }
    out += "AS"sv;
    out += item.value;
    const std::string& name = index.text(counts.systemName(item.number, index));
    if (!name.empty()) {
        out += ' ';
        out += name;
    }
}

// The chart as a view, for AppendChart: its rows drawn as ChartBars by RowChartSVG.
ChartView rankedView(const RankedChart& chart, const crowdsec::AlertIndex& index, const ChartCounts& counts) {
    ChartView view;
    view.ID = std::string(chart.id);
    view.Title = std::string(chart.title);
    view.Summary = chart.summary;
    view.LabelHeader = std::string(chart.labelHeader);
    view.CountHeader = std::string(chart.counted.header);
    std::vector<ChartBar> bars;
    bars.reserve(chart.items.size());
    for (const Item& item : chart.items) {
        ChartBar bar;
        bar.value = item.count;
        appendItemLabel(bar.label, chart, item, index, counts);
        if (!item.value.empty()) appendItemLink(bar.href, chart.link, item.value, "&");
        bar.tooltip = fmt::format(FMT_COMPILE("{}: {} {}"), bar.label, item.count,
                                  item.count == 1 ? chart.counted.one : chart.counted.many);
        bars.push_back(std::move(bar));
        view.Empty = view.Empty && item.count == 0;
    }
    view.Svg = tmpl::Value::html(RowChartSVG(view.Title, bars));
    view.Rows.reserve(bars.size());
    for (ChartBar& bar : bars) view.Rows.push_back({std::move(bar.label), bar.value, std::move(bar.href)});
    return view;
}

// A ranked chart's rows as its panel writes them, each row's texts made once into one buffer,
// for the rows drawn again only: the label escaped once (the figure shows it cut, the tooltip and
// the table whole), the link once, in its attribute form, for both the figure and the table.
class RankedRows final : public RowTexts {
public:
    explicit RankedRows(const RankedChart& of);
    // The title is this file's own words.
    void appendTitle(std::string& out) const override { out += chart.title; }
    size_t size() const override { return rows.size(); }
    int64_t value(size_t row) const override { return rows[row].count; }
    bool linked(size_t row) const override { return rows[row].href.bytes > 0; }
    void appendHref(std::string& out, size_t row) const override { append(out, rows[row].href); }
    void appendTooltip(std::string& out, size_t row) const override {
        append(out, rows[row].label);
        out += ": "sv;
        tmpl::appendInt(out, rows[row].count);
        out += ' ';
        out += rows[row].count == 1 ? chart.counted.one : chart.counted.many;
    }
    void appendLabel(std::string& out, size_t row) const override {
        append(out, {rows[row].label.at, rows[row].shownBytes});
        if (rows[row].cut) out += LabelEllipsis;
    }
    // The label as the table writes it, whole.
    void appendTableLabel(std::string& out, size_t row) const { append(out, rows[row].label); }
    bool empty() const {
        return std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.count == 0; });
    }
    // Makes the texts of `row`, whose label (as appendItemLabel writes it) is `label`: until then
    // the row has only its count.
    void make(size_t row, std::string_view label);

private:
    struct Piece {
        size_t at = 0;
        size_t bytes = 0;
    };
    struct Row {
        int64_t count = 0;
        Piece label;            // escaped for HTML
        size_t shownBytes = 0;  // of `label`, what the figure shows before "…"
        bool cut = false;
        Piece href;  // none for an item without a page
    };
    void append(std::string& out, Piece piece) const { out.append(text, piece.at, piece.bytes); }

    const RankedChart& chart;
    std::string text;
    std::vector<Row> rows;
};

RankedRows::RankedRows(const RankedChart& of) : chart(of) {
    rows.reserve(chart.items.size());
    for (const Item& item : chart.items) {
        Row row;
        row.count = item.count;
        rows.push_back(row);
    }
}

void RankedRows::make(size_t at, std::string_view label) {
    Row& row = rows[at];
    size_t shown = keptBytes(label, RowLabelCharacters);
    row.label.at = text.size();
    http::appendHtmlEscaped(text, label.substr(0, shown));
    row.shownBytes = text.size() - row.label.at;
    http::appendHtmlEscaped(text, label.substr(shown));
    row.label.bytes = text.size() - row.label.at;
    row.cut = shown < label.size();
    const Item& item = chart.items[at];
    if (!item.value.empty()) {
        row.href.at = text.size();
        appendItemLink(text, chart.link, item.value, "&amp;");
        row.href.bytes = text.size() - row.href.at;
    }
}

// One row of a ranked chart's table.
void appendTableRow(std::string& out, const RankedRows& rows, size_t row) {
    out += RowStart;
    if (rows.linked(row)) {
        out += LinkStart;
        rows.appendHref(out, row);
        out += "\">"sv;
        rows.appendTableLabel(out, row);
        out += "</a>"sv;
    } else {
        rows.appendTableLabel(out, row);
    }
    appendRowEnd(out, rows.value(row));
}

// The chart's panel written straight into `out`, as AppendChart writes rankedView's view. A row
// whose item, label, count and position are those of `kept`'s row at its position is the markup
// kept there, its bar too while the largest count stays; any other is drawn and kept in its place.
void appendRankedChart(std::string& out, const RankedChart& chart, const crowdsec::AlertIndex& index,
                       const ChartCounts& counts, std::vector<detail::DrawnRow>& kept) {
    RankedRows rows(chart);
    appendPanelHead(out, chart.id, chart.title, chart.summary, appendOwnText);
    int64_t max = OpenRowChart(out, rows);
    kept.resize(rows.size());
    std::string label;
    for (size_t k = 0; k < rows.size(); ++k) {
        const Item& item = chart.items[k];
        label.clear();
        appendItemLabel(label, chart, item, index, counts);
        detail::DrawnRow& row = kept[k];
        if (row.table.empty() || row.count != item.count || row.value != item.value || row.label != label) {
            rows.make(k, label);
            row.value = item.value;
            row.label = label;
            row.count = item.count;
            row.linked = rows.linked(k);
            row.figure.clear();
            AppendChartRowStart(row.figure, rows, k);
            row.table.clear();
            appendTableRow(row.table, rows, k);
            row.max = 0;
        }
        if (max <= 0) continue;
        if (row.max != max) {
            row.max = max;
            row.bar.clear();
            AppendChartRowEnd(row.bar, row.count, max, row.linked);
        }
        out += row.figure;
        out += row.bar;
    }
    if (max > 0) out += RowChartEnd;
    out += AfterFigure;
    if (rows.empty()) {
        out += PanelEnd;
        return;
    }
    appendTableHead(out, chart.id, chart.labelHeader, chart.counted.header, appendOwnText);
    for (const detail::DrawnRow& row : kept) out += row.table;
    out += TableEnd;
    out += PanelEnd;
}

// A time chart: `counts` over equal buckets of `step` from `start`, labelled every `labelEvery`
// columns.
struct TimeChart {
    std::string_view id;
    std::string_view title;
    std::string summary;
    std::vector<int64_t> counts;
    EngineTime start;
    std::chrono::nanoseconds step;
    std::string_view unitLetter;
    size_t labelEvery = 1;

    bool days() const { return step >= hours(24); }
    bool empty() const {
        return std::all_of(counts.begin(), counts.end(), [](int64_t n) { return n == 0; });
    }
};

// A time chart's columns over its buckets' edges. Every text is written from the edges' texts, the
// counts and fixed words (digits, month names, ":", "-", "%3A", spaces, "UTC", the dash and the
// minus sign), none of which HTML escapes: they are written as they are, the link's "&" as its
// entity. The title and the summary are this file's own, of the same bytes.
class TimeColumns final : public ColumnTexts {
public:
    TimeColumns(const TimeChart& of, const std::vector<BucketTexts>& at) : chart(of), buckets(at) {}
    void appendTitle(std::string& out) const override {
        out += chart.title;
        out += ": "sv;
        out += chart.summary;
    }
    size_t size() const override { return chart.counts.size(); }
    int64_t value(size_t column) const override { return chart.counts[column]; }
    bool linked(size_t /*column*/) const override { return true; }
    void appendHref(std::string& out, size_t column) const override { out += buckets[column].link(); }
    void appendTooltip(std::string& out, size_t column) const override {
        out += buckets[column].period();
        out += ": "sv;
        tmpl::appendInt(out, chart.counts[column]);
        out += chart.counts[column] == 1 ? " alert"sv : " alerts"sv;
    }
    bool labelled(size_t /*column*/) const override { return true; }
    // How many steps ago the column begins, after a minus sign: "−6 h".
    void appendLabel(std::string& out, size_t column) const override {
        out += "\u2212"sv;
        tmpl::appendInt(out, static_cast<int64_t>(chart.counts.size() - column));
        out += ' ';
        out += chart.unitLetter;
    }

private:
    const TimeChart& chart;
    const std::vector<BucketTexts>& buckets;
};

constexpr std::string_view PeriodHeader = "Period (UTC)";
constexpr std::string_view AlertsHeader = "Alerts";

// The chart's figure. "now" marks the right end unless every column is labelled: the last label
// would run into it on a phone.
void appendFigure(std::string& out, const TimeChart& chart, const std::vector<BucketTexts>& buckets) {
    AppendColumnChart(out, TimeColumns(chart, buckets), chart.labelEvery, chart.labelEvery > 1 ? "now" : "");
}

// The texts of the chart's buckets.
std::vector<BucketTexts> bucketsOf(const TimeChart& chart) {
    std::vector<EdgeTexts> edges = edgesOf(chart.start, chart.step, chart.counts.size());
    std::vector<BucketTexts> buckets;
    buckets.reserve(chart.counts.size());
    for (size_t k = 0; k < chart.counts.size(); ++k) buckets.emplace_back(edges[k], edges[k + 1], chart.days());
    return buckets;
}

// The chart as a view, for AppendChart.
ChartView timeChart(const TimeChart& chart) {
    ChartView view;
    view.ID = std::string(chart.id);
    view.Title = std::string(chart.title);
    view.Summary = chart.summary;
    view.LabelHeader = std::string(PeriodHeader);
    view.CountHeader = std::string(AlertsHeader);
    std::vector<EdgeTexts> edges = edgesOf(chart.start, chart.step, chart.counts.size());
    view.Rows.reserve(chart.counts.size());
    for (size_t k = 0; k < chart.counts.size(); ++k) {
        ChartRow row{.Label = {}, .Count = chart.counts[k], .Href = {}};
        appendPeriod(row.Label, edges[k], edges[k + 1], chart.days());
        appendPeriodLink(row.Href, edges[k], edges[k + 1], "&");
        view.Rows.push_back(std::move(row));
    }
    view.Empty = chart.empty();
    std::string svg;
    appendFigure(svg, chart, bucketsOf(chart));
    view.Svg = tmpl::Value::html(std::move(svg));
    return view;
}

// The chart's panel written straight into `out`, as AppendChart writes timeChart's view: its rows'
// periods and links need neither escaping nor normalising (their bytes are kept as they are).
void appendTimeChart(std::string& out, const TimeChart& chart) {
    std::vector<BucketTexts> buckets = bucketsOf(chart);
    appendPanelHead(out, chart.id, chart.title, chart.summary, appendOwnText);
    appendFigure(out, chart, buckets);
    out += AfterFigure;
    if (chart.empty()) {
        out += PanelEnd;
        return;
    }
    appendTableHead(out, chart.id, PeriodHeader, AlertsHeader, appendOwnText);
    for (size_t k = 0; k < chart.counts.size(); ++k) {
        out += LinkedRowStart;
        out += buckets[k].link();
        out += "\">"sv;
        out += buckets[k].period();
        out += "</a>"sv;
        appendRowEnd(out, chart.counts[k]);
    }
    out += TableEnd;
    out += PanelEnd;
}

// The time charts at `now` from the counts of the version (with the alert totals), and when they
// change: an alert's start crosses the edge of an hour of the day or of a day of the week, or the
// minute turns. A few binary searches over the sorted starts.
struct TimeCharts {
    std::array<TimeChart, 2> charts;
    int64_t alerts24h = 0;
    int64_t alerts7d = 0;
    EngineTime changesAt;
};

TimeCharts timeCharts(const ChartCounts& counts, EngineTime now) {
    const EngineTime dayStart = now - crowdsec::AlertsDayWindow;
    const EngineTime weekStart = now - crowdsec::AlertsWeekWindow;
    std::chrono::nanoseconds soonest = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1) - now;
    for (auto in : {counts.untilEdgeReachesStart(dayStart, hours(1), HourBuckets),
                    counts.untilEdgeReachesStart(weekStart, hours(24), DayBuckets)}) {
        if (in) soonest = std::min(soonest, *in);
    }
    TimeCharts out;
    out.alerts24h = counts.startedSince(dayStart);
    out.alerts7d = counts.startedSince(weekStart);
    out.changesAt = now + soonest;
    // An alert that starts after now (a clock ahead of ours) is counted, as the counter counts it:
    // in the last bucket.
    // `within` names the window in words; each bucket is one `step`.
    auto chart = [&](std::string_view id, std::string_view title, int64_t total, std::string_view within,
                     EngineTime start, hours step, size_t buckets, std::string_view unitLetter, size_t labelEvery) {
        return TimeChart{
            .id = id,
            .title = title,
            .summary = fmt::format(FMT_COMPILE("{} in the last {}"), plural(total, "alert", "alerts"), within),
            .counts = counts.startedPer(start, step, buckets),
            .start = start,
            .step = step,
            .unitLetter = unitLetter,
            .labelEvery = labelEvery};
    };
    out.charts = {chart("chart-alerts-hourly", "Alerts per hour", out.alerts24h, "24 hours", dayStart, hours(1),
                        HourBuckets, "h", HourLabelEvery),
                  chart("chart-alerts-daily", "Alerts per day", out.alerts7d, "7 days", weekStart, hours(24),
                        DayBuckets, "d", 1)};
    return out;
}

// Both charts' panels, and the room they take (bytes, ahead).
void appendTimeCharts(std::string& out, const TimeCharts& time) {
    for (const TimeChart& chart : time.charts) appendTimeChart(out, chart);
}
constexpr size_t TimeChartsBytes = 2 * ChartFrameBytes + (HourBuckets + DayBuckets) * (TimeColumnBytes + ChartRowBytes);

// The time charts as views.
DashboardCharts timeChartViews(const ChartCounts& counts, EngineTime now, EngineTime& changesAt) {
    TimeCharts time = timeCharts(counts, now);
    DashboardCharts charts;
    charts.Alerts24h = time.alerts24h;
    charts.Alerts7d = time.alerts7d;
    changesAt = time.changesAt;
    for (const TimeChart& chart : time.charts) charts.Time.push_back(timeChart(chart));
    return charts;
}

// The ranked charts of `index` from its counts at the moment they were brought to (the top charts
// of the week first, then the decisions), and when they change: an alert leaves the week or a
// decision expires.
constexpr size_t TopCharts = 4;
// What the ranked charts' panels reserve ahead for each row of a figure (bytes), with the frame
// and the table.
constexpr size_t RankedRowBytes = 640;
constexpr size_t RankedChartsBytes =
    (TopCharts + 2) * (ChartFrameBytes + TopChartItems * (RankedRowBytes + ChartRowBytes));
struct RankedCharts {
    std::array<RankedChart, TopCharts + 2> charts;
    int64_t alerts7d = 0;
    int64_t activeDecisions = 0;
    EngineTime changesAt;
};

RankedCharts rankedCharts(const crowdsec::AlertIndex& index, const ChartCounts& counts) {
    RankedCharts out;
    out.alerts7d = counts.weekAlerts();
    out.activeDecisions = counts.activeDecisions();
    out.changesAt = counts.rankedChangesAt();

    // The tallies' tops, ranked as the counts moved: the shown items only.
    auto items = [&](const detail::NumberTally& tally, bool sources) {
        std::vector<Item> shown;
        shown.reserve(tally.top().size());
        for (const detail::Ranked& r : tally.top()) {
            shown.push_back(
                {sources ? counts.sourceText(r.number) : std::string_view(index.text(r.number)), r.count, r.number});
        }
        return shown;
    };
    auto chart = [&](std::string_view id, std::string_view title, std::string summary, std::string_view labelHeader,
                     const Counted& counted, const detail::NumberTally& tally, ItemLink link, bool sources = false) {
        return RankedChart{.id = id,
                           .title = title,
                           .summary = std::move(summary),
                           .labelHeader = labelHeader,
                           .counted = counted,
                           .items = items(tally, sources),
                           .link = link};
    };
    // A top chart's summary says how many distinct values there were.
    auto top = [&](std::string_view id, std::string_view title, std::string_view what, std::string_view labelHeader,
                   const detail::NumberTally& tally, ItemLink link, bool sources = false) {
        std::string summary = fmt::format(FMT_COMPILE("{} in the last 7 days, {} {}"),
                                          plural(out.alerts7d, "alert", "alerts"), tally.distinct(), what);
        if (tally.distinct() > TopChartItems) {
            summary += fmt::format(FMT_COMPILE(" (the top {} shown)"), TopChartItems);
        }
        return chart(id, title, std::move(summary), labelHeader, AlertsCounted, tally, link, sources);
    };
    std::string decisionSummary = plural(out.activeDecisions, "active decision", "active decisions");
    auto decisions = [&](std::string_view id, std::string_view title, std::string_view labelHeader,
                         const detail::NumberTally& tally, ItemLink link) {
        return chart(id, title, decisionSummary, labelHeader, DecisionsCounted, tally, link);
    };
    out.charts = {
        top("chart-top-scenarios", "Top scenarios", "scenarios", "Scenario", counts.scenarioTally(),
            {"/alerts", "scenario", true}),
        // Each country opens its address page, as an address does.
        top("chart-top-countries", "Top source countries", "countries", "Country", counts.countryTally(),
            {AddressPagePrefix, {}, false}),
        // Each AS opens the week's alerts of its number.
        top("chart-top-as", "Top source AS", "autonomous systems", "AS", counts.systemTally(), {"/alerts", "as", true}),
        top("chart-top-sources", "Top source addresses", "sources", "Source", counts.sourceTally(),
            {AddressPagePrefix, {}, false}, true),
        decisions("chart-decisions-type", "Active decisions by type", "Type", counts.typeTally(),
                  {"/decisions", "type", false}),
        decisions("chart-decisions-origin", "Active decisions by origin", "Origin", counts.originTally(),
                  {"/decisions", "origin", false}),
    };
    out.charts[2].systems = true;
    return out;
}

// The ranked charts as views.
DashboardCharts rankedChartViews(const crowdsec::AlertIndex& index, const ChartCounts& counts, EngineTime& changesAt) {
    RankedCharts ranked = rankedCharts(index, counts);
    DashboardCharts charts;
    charts.Alerts7d = ranked.alerts7d;
    charts.ActiveDecisions = ranked.activeDecisions;
    changesAt = ranked.changesAt;
    for (size_t k = 0; k < ranked.charts.size(); ++k) {
        (k < TopCharts ? charts.Top : charts.Decisions).push_back(rankedView(ranked.charts[k], index, counts));
    }
    return charts;
}

// Each view drawn by `draw`, in order.
Status drawViews(std::string& out, const DashboardCharts& charts, const ChartsSection::Draw& draw) {
    for (const auto* group : {&charts.Time, &charts.Top, &charts.Decisions}) {
        for (const ChartView& view : *group) {
            PALISOR_ASSIGN_OR_RETURN(std::string one, draw(view));
            out += one;
        }
    }
    return {};
}

}  // namespace

DashboardCharts BuildTimeCharts(const crowdsec::AlertIndex& index, EngineTime now) {
    ChartCounts counts;
    counts.update(index, now);
    EngineTime changesAt;
    return timeChartViews(counts, now, changesAt);
}

DashboardCharts BuildRankedCharts(const crowdsec::AlertIndex& index, EngineTime now) {
    ChartCounts counts;
    counts.update(index, now);
    EngineTime changesAt;
    return rankedChartViews(index, counts, changesAt);
}

DashboardCharts BuildDashboardCharts(const crowdsec::AlertIndex& index, EngineTime now) {
    ChartCounts counts;
    counts.update(index, now);
    EngineTime changesAt;
    DashboardCharts charts = timeChartViews(counts, now, changesAt);
    DashboardCharts ranked = rankedChartViews(index, counts, changesAt);
    charts.Top = std::move(ranked.Top);
    charts.Decisions = std::move(ranked.Decisions);
    charts.ActiveDecisions = ranked.ActiveDecisions;
    return charts;
}

Result<std::string> ChartsSection::get(const std::shared_ptr<const crowdsec::AlertIndex>& index, EngineTime now,
                                       const Draw& draw) {
    PALISOR_ASSIGN_OR_RETURN(tmpl::Value drawn, drawing(index, now, draw));
    return drawn.asString();
}

Result<tmpl::Value> ChartsSection::drawing(const std::shared_ptr<const crowdsec::AlertIndex>& index, EngineTime now,
                                           const Draw& draw) {
    std::lock_guard lock(mu);
    if (version.lock() != index) {
        version = index;
        time.drawn = false;
        ranked.drawn = false;
    }
    // A clock set back redraws too.
    auto stale = [&](const Part& part) { return !part.drawn || now < part.drawnAt || now >= part.changesAt; };
    const bool redrawTime = stale(time);
    const bool redrawRanked = stale(ranked);
    if (!redrawTime && !redrawRanked) return markup;
    // Each build notes, from the counts, when what it drew changes. The counts are brought to the
    // version and the moment once, by the version's change when they last counted the one before.
    counts.update(*index, now);
    // The parts drawn again are written straight into the new drawing, the other copied from the
    // last one.
    const std::string& last = markup.asString();
    std::string out;
    out.reserve((redrawTime ? TimeChartsBytes : time.bytes) + (redrawRanked ? RankedChartsBytes : ranked.bytes));
    Part nextTime = time;
    Part nextRanked = ranked;
    if (redrawTime) {
        EngineTime changesAt;
        if (!draw) {
            TimeCharts charts = timeCharts(counts, now);
            appendTimeCharts(out, charts);
            changesAt = charts.changesAt;
        } else {
            PALISOR_TRY(drawViews(out, timeChartViews(counts, now, changesAt), draw));
        }
        nextTime = Part{true, now, changesAt, 0};
    } else {
        out.append(last, 0, time.bytes);
    }
    nextTime.bytes = out.size();
    if (redrawRanked) {
        EngineTime changesAt;
        if (!draw) {
            RankedCharts charts = rankedCharts(*index, counts);
            rankedRows.resize(charts.charts.size());
            for (size_t k = 0; k < charts.charts.size(); ++k) {
                appendRankedChart(out, charts.charts[k], *index, counts, rankedRows[k]);
            }
            changesAt = charts.changesAt;
        } else {
            PALISOR_TRY(drawViews(out, rankedChartViews(*index, counts, changesAt), draw));
        }
        nextRanked = Part{true, now, changesAt, 0};
    } else {
        out.append(last, time.bytes);
    }
    nextRanked.bytes = out.size() - nextTime.bytes;
    time = nextTime;
    ranked = nextRanked;
    markup = tmpl::Value::html(std::move(out));
    return markup;
}

void AppendChart(std::string& out, const ChartView& view) {
    out.reserve(out.size() + ChartFrameBytes + view.Svg.asString().size() + view.Rows.size() * ChartRowBytes);
    appendPanelHead(out, view.ID, view.Title, view.Summary);
    out += view.Svg.asString();
    out += AfterFigure;
    if (!view.Empty) {
        appendTableHead(out, view.ID, view.LabelHeader, view.CountHeader);
        for (const ChartRow& row : view.Rows) {
            out += RowStart;
            if (!row.Href.empty()) {
                out += LinkStart;
                tmpl::appendUrlAttribute(out, row.Href);
                out += "\">";
                tmpl::appendHtmlText(out, row.Label);
                out += "</a>";
            } else {
                tmpl::appendHtmlText(out, row.Label);
            }
            appendRowEnd(out, row.Count);
        }
        out += TableEnd;
    }
    out += PanelEnd;
}

Result<ChartsSectionData> ChartsSectionOf(ChartsSection& charts,
                                          const Result<std::shared_ptr<const crowdsec::AlertIndex>>& index,
                                          EngineTime now) {
    ChartsSectionData section;
    if (index) {
        PALISOR_ASSIGN_OR_RETURN(section.Charts, charts.drawing(*index, now));
        section.Available = true;
    } else {
        section.Error = failureWords(index.error());
    }
    return section;
}

Result<std::string> DrawChartsSection(const Renderer& renderer, ChartsSection& charts,
                                      const Result<std::shared_ptr<const crowdsec::AlertIndex>>& index,
                                      EngineTime now) {
    // What the section's template writes around the charts (bytes).
    constexpr size_t SectionFrameBytes = 512;
    PALISOR_ASSIGN_OR_RETURN(ChartsSectionData section, ChartsSectionOf(charts, index, now));
    std::string out;
    // The section is written into room made once for the charts and what surrounds them.
    out.reserve((section.Available ? section.Charts.asString().size() : 0) + SectionFrameBytes);
    PALISOR_TRY(renderer.executeFragment(out, "dashboard", ChartsTemplate, tmpl::toValue(section)));
    return out;
}

}  // namespace palisor::handlers
