// The dashboard's charts: their numbers and the moments those change read from the running
// counts of ChartCounts (by the index's text numbers), then the few shown items turned into SVG
// and the rows of the text alternative, with formats compiled ahead, and each chart's panel
// written straight into the section's markup.
#include "handlers/dashboard_charts.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "base/form.h"
#include "handlers/helpers.h"
#include "handlers/svg_charts.h"
#include "tmpl/template.h"

namespace palisor::handlers {
namespace {

using crowdsec::EngineTime;
using std::chrono::hours;

// Every sixth hour column is labelled (the window's start, 18, 12 and 6 hours ago).
constexpr size_t HourLabelEvery = 6;
// The alerts list over the charts' week, as its filter reads it (the query's last pair).
constexpr std::string_view WeekQuery = "&since=168h";
constexpr std::string_view Unknown = "unknown";
// What a chart's panel reserves ahead: its frame around the figure, and each row of its table
// (bytes).
constexpr size_t ChartFrameBytes = 1024;
constexpr size_t ChartRowBytes = 192;

std::string plural(int64_t n, std::string_view one, std::string_view many) {
    return fmt::format(FMT_COMPILE("{} {}"), n, n == 1 ? one : many);
}

// The texts of one edge of a time chart's buckets, in UTC (by the calendar of <chrono>: no
// locale, no time zone database): "20 Dec 13:30", "13:30", and the second as the alerts list's
// from/until filter reads it, escaped as a query value ("2026-12-20T13%3A30%3A05"). Each edge is
// written once: it ends one bucket and begins the next.
constexpr int LastFourDigitYear = 9999;
constexpr size_t QueryEdgeBytes = 24;  // "2026-12-20T13%3A30%3A05"
struct EdgeTexts {
    std::string withDate;
    std::string clock;
    std::string query;
};

EdgeTexts edgeTexts(EngineTime t) {
    static constexpr std::array<std::string_view, 12> Months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    auto day = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date{day};
    std::chrono::hh_mm_ss clock{seconds - day};
    auto hour = static_cast<unsigned>(clock.hours().count());
    auto minute = static_cast<unsigned>(clock.minutes().count());
    auto second = static_cast<unsigned>(clock.seconds().count());
    auto month = static_cast<unsigned>(date.month());
    auto dayOfMonth = static_cast<unsigned>(date.day());
    int year = static_cast<int>(date.year());
    EdgeTexts out;
    // 33 edges a drawing: the two-digit fields are written by hand, not formatted.
    auto two = [](std::string& text, unsigned value) {
        text.push_back(static_cast<char>('0' + value / 10));
        text.push_back(static_cast<char>('0' + value % 10));
    };
    two(out.clock, hour);
    out.clock += ':';
    two(out.clock, minute);
    two(out.withDate, dayOfMonth);
    out.withDate += ' ';
    out.withDate += Months[month - 1];
    out.withDate += ' ';
    out.withDate += out.clock;
    out.query.reserve(QueryEdgeBytes);
    if (year >= 0 && year <= LastFourDigitYear) {
        two(out.query, static_cast<unsigned>(year) / 100);
        two(out.query, static_cast<unsigned>(year) % 100);
    } else {
        out.query = fmt::format(FMT_COMPILE("{:04}"), year);
    }
    out.query += '-';
    two(out.query, month);
    out.query += '-';
    two(out.query, dayOfMonth);
    out.query += 'T';
    two(out.query, hour);
    out.query += "%3A";
    two(out.query, minute);
    out.query += "%3A";
    two(out.query, second);
    return out;
}

// A path segment: letters, digits and "-._~" kept, every other byte %XX (a space is %20, and a
// "+" is %2B, never read back as a space).
std::string pathSegment(std::string_view value) { return percentEncode(value, PercentEncoding{UnreservedChars}); }

// The list at `path` filtered by `key` (a plain word, sorted before "since") equal to `value`, as
// FormValues would encode the query; written in one string, about fifty of them a drawing.
std::string listLink(std::string_view path, std::string_view key, std::string_view value, bool week) {
    std::string out;
    out.reserve(path.size() + key.size() + value.size() + WeekQuery.size() + 2);
    out += path;
    out += '?';
    out += key;
    out += '=';
    out += queryEscape(value);
    if (week) out += WeekQuery;
    return out;
}

// The alerts list of the alerts started from one edge until the next, as its from/until filter
// reads them.
std::string periodLink(const EdgeTexts& from, const EdgeTexts& to) {
    return fmt::format(FMT_COMPILE("/alerts?from={}&until={}"), from.query, to.query);
}

// One counted value before it is ranked: a view into the index (or "" for none) and, for the
// texts of the index, its number. Labels and links are made for the shown items only.
struct Item {
    std::string_view value;
    int64_t count = 0;
    uint32_t number = 0;
};

// What a shown item reads and where it leads.
struct Shown {
    std::string label;
    std::string href;  // "" for none
};
using Describe = std::function<Shown(const Item&)>;

// `one` and `many` name what is counted ("alert", "alerts"). Values that are empty (an alert
// without a country, an AS, a source) show as "unknown" without a link: no list filters "none".
ChartView rowChart(std::string id, std::string title, std::string summary, std::string labelHeader,
                   std::string_view one, std::string_view many, const std::vector<Item>& items,
                   const Describe& describe) {
    ChartView view;
    view.ID = std::move(id);
    view.Title = std::move(title);
    view.Summary = std::move(summary);
    view.LabelHeader = std::move(labelHeader);
    view.CountHeader = std::string(many);
    if (!view.CountHeader.empty()) view.CountHeader[0] = static_cast<char>(std::toupper(view.CountHeader[0]));
    std::vector<ChartBar> bars;
    bars.reserve(items.size());
    for (const Item& item : items) {
        Shown shown = item.value.empty() ? Shown{std::string(Unknown), {}} : describe(item);
        std::string tooltip =
            fmt::format(FMT_COMPILE("{}: {} {}"), shown.label, item.count, item.count == 1 ? one : many);
        bars.push_back({.label = std::move(shown.label),
                        .value = item.count,
                        .href = std::move(shown.href),
                        .tooltip = std::move(tooltip)});
        view.Empty = view.Empty && item.count == 0;
    }
    view.Svg = tmpl::Value::html(RowChartSVG(view.Title, bars));
    // The rows take the bars' texts once drawn: each label and link made once.
    view.Rows.reserve(bars.size());
    for (ChartBar& bar : bars) view.Rows.push_back({std::move(bar.label), bar.value, std::move(bar.href)});
    return view;
}

// A top chart of the week's alerts, its ranked `items` of `distinct` values: the summary says
// how many distinct values there were.
ChartView topChart(std::string id, std::string title, std::string_view what, std::string labelHeader,
                   const std::vector<Item>& items, size_t distinct, int64_t week, const Describe& describe) {
    std::string summary =
        fmt::format(FMT_COMPILE("{} in the last 7 days, {} {}"), plural(week, "alert", "alerts"), distinct, what);
    if (distinct > TopChartItems) summary += fmt::format(FMT_COMPILE(" (the top {} shown)"), TopChartItems);
    return rowChart(std::move(id), std::move(title), std::move(summary), std::move(labelHeader), "alert", "alerts",
                    items, describe);
}

// A time chart: `counts` over equal buckets of `step` from `start`.
ChartView timeChart(std::string id, std::string title, std::string summary, const std::vector<int64_t>& counts,
                    EngineTime start, std::chrono::nanoseconds step, std::string_view unitLetter, size_t labelEvery) {
    ChartView view;
    view.ID = std::move(id);
    view.Title = std::move(title);
    view.Summary = std::move(summary);
    view.LabelHeader = "Period (UTC)";
    view.CountHeader = "Alerts";
    std::vector<ChartBar> bars;
    bars.reserve(counts.size());
    view.Rows.reserve(counts.size());
    bool days = step >= hours(24);
    std::vector<EdgeTexts> edges;
    edges.reserve(counts.size() + 1);
    for (size_t k = 0; k <= counts.size(); ++k) edges.push_back(edgeTexts(start + step * static_cast<int64_t>(k)));
    for (size_t k = 0; k < counts.size(); ++k) {
        const EdgeTexts& from = edges[k];
        const EdgeTexts& to = edges[k + 1];
        std::string period = fmt::format(FMT_COMPILE("{} – {} UTC"), from.withDate, days ? to.withDate : to.clock);
        auto stepsAgo = static_cast<int64_t>(counts.size() - k);
        std::string href = periodLink(from, to);
        bars.push_back(
            {.label = fmt::format(FMT_COMPILE("\u2212{} {}"), stepsAgo, unitLetter),
             .value = counts[k],
             .href = href,
             .tooltip = fmt::format(FMT_COMPILE("{}: {} {}"), period, counts[k], counts[k] == 1 ? "alert" : "alerts")});
        view.Rows.push_back({std::move(period), counts[k], std::move(href)});
        view.Empty = view.Empty && counts[k] == 0;
    }
    // "now" marks the right end unless every column is labelled: the last label would run into it
    // on a phone.
    view.Svg = tmpl::Value::html(
        ColumnChartSVG(view.Title + ": " + view.Summary, bars, labelEvery, labelEvery > 1 ? "now" : ""));
    return view;
}

// The time charts drawn at `now` from the counts of the version and when they change: an
// alert's start crosses the edge of an hour of the day or of a day of the week, or the minute
// turns. A few binary searches over the sorted starts.
DashboardCharts timeCharts(const ChartCounts& counts, EngineTime now, EngineTime& changesAt) {
    DashboardCharts charts;
    const EngineTime dayStart = now - crowdsec::AlertsDayWindow;
    const EngineTime weekStart = now - crowdsec::AlertsWeekWindow;
    std::chrono::nanoseconds soonest = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1) - now;
    for (auto in : {counts.untilEdgeReachesStart(dayStart, hours(1), HourBuckets),
                    counts.untilEdgeReachesStart(weekStart, hours(24), DayBuckets)}) {
        if (in) soonest = std::min(soonest, *in);
    }
    // An alert that starts after now (a clock ahead of ours) is counted, as the counter counts it:
    // in the last bucket.
    std::vector<int64_t> perHour = counts.startedPer(dayStart, hours(1), HourBuckets);
    std::vector<int64_t> perDay = counts.startedPer(weekStart, hours(24), DayBuckets);
    charts.Alerts24h = counts.startedSince(dayStart);
    charts.Alerts7d = counts.startedSince(weekStart);
    changesAt = now + soonest;
    charts.Time.push_back(
        timeChart("chart-alerts-hourly", "Alerts per hour",
                  fmt::format(FMT_COMPILE("{} in the last 24 hours"), plural(charts.Alerts24h, "alert", "alerts")),
                  perHour, dayStart, hours(1), "h", HourLabelEvery));
    charts.Time.push_back(
        timeChart("chart-alerts-daily", "Alerts per day",
                  fmt::format(FMT_COMPILE("{} in the last 7 days"), plural(charts.Alerts7d, "alert", "alerts")), perDay,
                  weekStart, hours(24), "d", 1));
    return charts;
}

// The ranked charts of `index` drawn from its counts at the moment they were brought to, and when
// they change: an alert leaves the week or a decision expires.
DashboardCharts rankedCharts(const crowdsec::AlertIndex& index, const ChartCounts& counts, EngineTime& changesAt) {
    DashboardCharts charts;
    charts.Alerts7d = counts.weekAlerts();
    charts.ActiveDecisions = counts.activeDecisions();
    changesAt = counts.rankedChangesAt();

    // The tallies' tops, ranked as the counts moved: the shown items only.
    auto indexText = [&](uint32_t number) -> std::string_view { return index.text(number); };
    auto sourceText = [&](uint32_t number) { return counts.sourceText(number); };
    auto items = [](const detail::NumberTally& tally, const auto& textOf) {
        std::vector<Item> out;
        out.reserve(tally.top().size());
        for (const detail::Ranked& r : tally.top()) out.push_back({textOf(r.number), r.count, r.number});
        return out;
    };
    auto linkTo = [](std::string_view path, std::string_view key, bool week) -> Describe {
        return [path, key, week](const Item& item) {
            return Shown{std::string(item.value), listLink(path, key, item.value, week)};
        };
    };
    auto top = [&](std::string id, std::string title, std::string_view what, std::string labelHeader,
                   const detail::NumberTally& tally, const auto& textOf, const Describe& describe) {
        charts.Top.push_back(topChart(std::move(id), std::move(title), what, std::move(labelHeader),
                                      items(tally, textOf), tally.distinct(), charts.Alerts7d, describe));
    };
    top("chart-top-scenarios", "Top scenarios", "scenarios", "Scenario", counts.scenarioTally(), indexText,
        linkTo("/alerts", "scenario", true));
    top("chart-top-countries", "Top source countries", "countries", "Country", counts.countryTally(), indexText,
        linkTo("/alerts", "country", true));
    // Each AS opens the week's alerts of its number.
    top("chart-top-as", "Top source AS", "autonomous systems", "AS", counts.systemTally(), indexText,
        [&](const Item& item) {
            const std::string& name = index.text(counts.systemName(item.number, index));
            return Shown{name.empty() ? fmt::format(FMT_COMPILE("AS{}"), item.value)
                                      : fmt::format(FMT_COMPILE("AS{} {}"), item.value, name),
                         listLink("/alerts", "as", item.value, true)};
        });
    top("chart-top-sources", "Top source addresses", "sources", "Source", counts.sourceTally(), sourceText,
        [](const Item& item) {
            return Shown{std::string(item.value), "/ip/" + pathSegment(item.value)};
        });

    std::string decisionSummary = plural(charts.ActiveDecisions, "active decision", "active decisions");
    charts.Decisions.push_back(rowChart("chart-decisions-type", "Active decisions by type", decisionSummary, "Type",
                                        "decision", "decisions", items(counts.typeTally(), indexText),
                                        linkTo("/decisions", "type", false)));
    charts.Decisions.push_back(rowChart("chart-decisions-origin", "Active decisions by origin", decisionSummary,
                                        "Origin", "decision", "decisions", items(counts.originTally(), indexText),
                                        linkTo("/decisions", "origin", false)));
    return charts;
}

}  // namespace

DashboardCharts BuildTimeCharts(const crowdsec::AlertIndex& index, EngineTime now) {
    ChartCounts counts;
    counts.update(index, now);
    EngineTime changesAt;
    return timeCharts(counts, now, changesAt);
}

DashboardCharts BuildRankedCharts(const crowdsec::AlertIndex& index, EngineTime now) {
    ChartCounts counts;
    counts.update(index, now);
    EngineTime changesAt;
    return rankedCharts(index, counts, changesAt);
}

DashboardCharts BuildDashboardCharts(const crowdsec::AlertIndex& index, EngineTime now) {
    ChartCounts counts;
    counts.update(index, now);
    EngineTime changesAt;
    DashboardCharts charts = timeCharts(counts, now, changesAt);
    DashboardCharts ranked = rankedCharts(index, counts, changesAt);
    charts.Top = std::move(ranked.Top);
    charts.Decisions = std::move(ranked.Decisions);
    charts.ActiveDecisions = ranked.ActiveDecisions;
    return charts;
}

Result<std::string> ChartsSection::get(const std::shared_ptr<const crowdsec::AlertIndex>& index, EngineTime now,
                                       const Draw& draw) {
    std::lock_guard lock(mu);
    if (version.lock() != index) {
        version = index;
        time = {};
        ranked = {};
    }
    // Each build notes, from the counts, when what it drew changes. The counts are brought to the
    // version and the moment once, by the version's change when they last counted the one before.
    bool counted = false;
    for (Part* part : {&time, &ranked}) {
        // A clock set back redraws too.
        if (part->drawn && now >= part->drawnAt && now < part->changesAt) continue;
        if (!counted) counts.update(*index, now);
        counted = true;
        EngineTime changesAt;
        DashboardCharts charts =
            part == &time ? timeCharts(counts, now, changesAt) : rankedCharts(*index, counts, changesAt);
        std::string markup;
        for (const auto* group : {&charts.Time, &charts.Top, &charts.Decisions}) {
            for (const ChartView& view : *group) {
                PALISOR_ASSIGN_OR_RETURN(std::string one, draw(view));
                markup += one;
            }
        }
        *part = Part{true, now, changesAt, std::move(markup)};
    }
    return time.markup + ranked.markup;
}

void AppendChart(std::string& out, const ChartView& view) {
    using tmpl::appendHtmlText;
    // The markup before a text, then the text escaped.
    auto put = [&out](std::string_view markup, std::string_view text) {
        out += markup;
        appendHtmlText(out, text);
    };
    out.reserve(out.size() + ChartFrameBytes + view.Svg.asString().size() + view.Rows.size() * ChartRowBytes);
    put("\n<div class=\"panel\">\n  <div class=\"panel-header chart-header\" id=\"", view.ID);
    put("\">\n    <h3 class=\"panel-title\">", view.Title);
    put("</h3>\n    <span class=\"chart-summary\">", view.Summary);
    out += "</span>\n  </div>\n  <div class=\"panel-body\">\n    ";
    out += view.Svg.asString();
    out += "\n    ";
    if (!view.Empty) {
        put("\n    <details class=\"chart-table\" data-chart=\"", view.ID);
        put("\">\n      <summary>Table</summary>\n      <div class=\"table-scroll\">\n        <table "
            "class=\"data-table\">\n          <thead><tr><th scope=\"col\">",
            view.LabelHeader);
        put("</th><th scope=\"col\">", view.CountHeader);
        out += "</th></tr></thead>\n          <tbody>\n            ";
        for (const ChartRow& row : view.Rows) {
            out += "\n            <tr><td>";
            if (!row.Href.empty()) {
                out += "<a class=\"item-link\" href=\"";
                tmpl::appendUrlAttribute(out, row.Href);
                out += "\">";
                appendHtmlText(out, row.Label);
                out += "</a>";
            } else {
                appendHtmlText(out, row.Label);
            }
            fmt::format_to(std::back_inserter(out), FMT_COMPILE("</td><td class=\"mono\">{}</td></tr>\n            "),
                           row.Count);
        }
        out += "\n          </tbody>\n        </table>\n      </div>\n    </details>\n    ";
    }
    out += "\n  </div>\n</div>\n";
}

Result<std::string> DrawChartsSection(const Renderer& renderer, ChartsSection& charts,
                                      const Result<std::shared_ptr<const crowdsec::AlertIndex>>& index,
                                      EngineTime now) {
    ChartsSectionData section;
    if (index) {
        auto draw = [](const ChartView& view) -> Result<std::string> {
            std::string out;
            AppendChart(out, view);
            return out;
        };
        PALISOR_ASSIGN_OR_RETURN(std::string drawn, charts.get(*index, now, draw));
        section.Available = true;
        section.Charts = tmpl::Value::html(std::move(drawn));
    } else {
        section.Error = failureWords(index.error());
    }
    std::string out;
    PALISOR_TRY(renderer.executeFragment(out, "dashboard", ChartsTemplate, tmpl::toValue(section)));
    return out;
}

}  // namespace palisor::handlers
