// The dashboard's charts: one pass over the index's alerts of the week and one over the active
// decisions, counted by the index's text numbers (no text is compared or copied per alert), then
// the few shown items turned into SVG and the rows of the text alternative.
#include "handlers/dashboard_charts.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/form.h"
#include "handlers/svg_charts.h"

namespace palisor::handlers {
namespace {

using crowdsec::EngineTime;
using std::chrono::hours;

// Every sixth hour column is labelled (the window's start, 18, 12 and 6 hours ago).
constexpr size_t HourLabelEvery = 6;
// The alerts list over the charts' week, as its filter reads it.
constexpr std::string_view WeekFilter = "168h";
constexpr std::string_view Unknown = "unknown";

std::string plural(int64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "20 Dec 13:30" in UTC.
std::string clockText(EngineTime t, bool withDate) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return withDate ? fmt::format("{:%d %b %H:%M}", utc) : fmt::format("{:%H:%M}", utc);
}

// A path segment: the query escape with a space as %20 (a "+" there is a plus).
std::string pathSegment(std::string_view value) {
    std::string escaped = queryEscape(value);
    std::string out;
    out.reserve(escaped.size());
    for (char c : escaped) {
        if (c == '+') {
            out += "%20";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string listLink(std::string_view path, std::string_view key, std::string_view value, bool week) {
    FormValues query;
    query.add(std::string(key), std::string(value));
    if (week) query.add("since", std::string(WeekFilter));
    return fmt::format("{}?{}", path, query.encode());
}

// Counts by index text number.
class NumberTally {
public:
    void add(uint32_t number) {
        if (number >= counts.size()) counts.resize(number + 1, 0);
        ++counts[number];
    }
    std::vector<std::pair<uint32_t, int64_t>> items() const {
        std::vector<std::pair<uint32_t, int64_t>> out;
        for (uint32_t n = 0; n < counts.size(); ++n) {
            if (counts[n] > 0) out.emplace_back(n, counts[n]);
        }
        return out;
    }

private:
    std::vector<int64_t> counts;
};

// One counted item before it is drawn.
struct Item {
    std::string label;
    int64_t count = 0;
    std::string href;  // "" for none
};

Item item(std::string label, std::string href = {}, int64_t count = 0) {
    return Item{std::move(label), count, std::move(href)};
}

// The largest first, then by label; cut to `limit`.
void rank(std::vector<Item>& items, size_t limit) {
    auto order = [](const Item& a, const Item& b) {
        return a.count != b.count ? a.count > b.count : a.label < b.label;
    };
    if (items.size() > limit) {
        std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(limit), items.end(), order);
        items.resize(limit);
    } else {
        std::sort(items.begin(), items.end(), order);
    }
}

// `one` and `many` name what is counted ("alert", "alerts").
ChartView rowChart(std::string id, std::string title, std::string summary, std::string labelHeader,
                   std::string_view one, std::string_view many, const std::vector<Item>& items) {
    ChartView view;
    view.ID = std::move(id);
    view.Title = std::move(title);
    view.Summary = std::move(summary);
    view.LabelHeader = std::move(labelHeader);
    view.CountHeader = std::string(many);
    if (!view.CountHeader.empty()) view.CountHeader[0] = static_cast<char>(std::toupper(view.CountHeader[0]));
    std::vector<ChartBar> bars;
    for (const Item& item : items) {
        bars.push_back({.label = item.label,
                        .value = item.count,
                        .href = item.href,
                        .tooltip = fmt::format("{}: {}", item.label, plural(item.count, one, many))});
        view.Rows.push_back({item.label, item.count, item.href});
        view.Empty = view.Empty && item.count == 0;
    }
    view.Svg = tmpl::Value::html(RowChartSVG(view.Title, bars));
    return view;
}

// A top chart of the week's alerts: the summary says how many distinct values there were.
ChartView topChart(std::string id, std::string title, std::string_view what, std::string labelHeader,
                   std::vector<Item> items, int64_t week) {
    size_t distinct = items.size();
    rank(items, TopChartItems);
    std::string summary = fmt::format("{} in the last 7 days, {} {}", plural(week, "alert", "alerts"), distinct, what);
    if (distinct > TopChartItems) summary += fmt::format(" (the top {} shown)", TopChartItems);
    return rowChart(std::move(id), std::move(title), std::move(summary), std::move(labelHeader), "alert", "alerts",
                    items);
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
    bool days = step >= hours(24);
    for (size_t k = 0; k < counts.size(); ++k) {
        EngineTime from = start + step * static_cast<int64_t>(k);
        EngineTime to = from + step;
        std::string period = days ? fmt::format("{} – {} UTC", clockText(from, true), clockText(to, true))
                                  : fmt::format("{} – {} UTC", clockText(from, true), clockText(to, false));
        auto stepsAgo = static_cast<int64_t>(counts.size() - k);
        bars.push_back({.label = fmt::format("\u2212{} {}", stepsAgo, unitLetter),
                        .value = counts[k],
                        .href = {},
                        .tooltip = fmt::format("{}: {}", period, plural(counts[k], "alert", "alerts"))});
        view.Rows.push_back({period, counts[k], ""});
        view.Empty = view.Empty && counts[k] == 0;
    }
    view.Svg = tmpl::Value::html(ColumnChartSVG(view.Title + ": " + view.Summary, bars, labelEvery, "now"));
    return view;
}

}  // namespace

DashboardCharts BuildDashboardCharts(const crowdsec::AlertIndex& index, EngineTime now) {
    DashboardCharts charts;
    charts.Available = true;
    const EngineTime dayStart = now - crowdsec::AlertsDayWindow;
    const EngineTime weekStart = now - crowdsec::AlertsWeekWindow;

    std::vector<int64_t> perHour(HourBuckets, 0);
    std::vector<int64_t> perDay(DayBuckets, 0);
    NumberTally scenarios, countries, systems;
    std::unordered_map<uint32_t, uint32_t> systemNames;  // AS number text -> the first name seen
    std::unordered_map<std::string_view, int64_t> sources;
    for (const crowdsec::IndexedAlert& a : index.alerts) {
        if (a.started < weekStart) continue;
        ++charts.Alerts7d;
        // An alert that starts after now (a clock ahead of ours) is counted, as the counter counts
        // it: in the last bucket.
        auto day = static_cast<size_t>((a.started - weekStart) / hours(24));
        ++perDay[std::min(day, DayBuckets - 1)];
        if (a.started >= dayStart) {
            ++charts.Alerts24h;
            auto hour = static_cast<size_t>((a.started - dayStart) / hours(1));
            ++perHour[std::min(hour, HourBuckets - 1)];
        }
        scenarios.add(a.scenario);
        countries.add(a.country);
        systems.add(a.asNumber);
        systemNames.emplace(a.asNumber, a.asName);
        ++sources[a.source];
    }
    NumberTally types, origins;
    for (const crowdsec::IndexedAlert& a : index.alerts) {
        for (const crowdsec::IndexedDecision& d : *a.decisions) {
            if (d.until <= now) continue;
            ++charts.ActiveDecisions;
            types.add(d.type);
            origins.add(d.origin);
        }
    }

    charts.Time.push_back(timeChart("chart-alerts-hourly", "Alerts per hour",
                                    fmt::format("{} in the last 24 hours", plural(charts.Alerts24h, "alert", "alerts")),
                                    perHour, dayStart, hours(1), "h", HourLabelEvery));
    charts.Time.push_back(timeChart("chart-alerts-daily", "Alerts per day",
                                    fmt::format("{} in the last 7 days", plural(charts.Alerts7d, "alert", "alerts")),
                                    perDay, weekStart, hours(24), "d", 1));

    // Texts that are empty (an alert without a scenario, a country or an AS) show as "unknown",
    // without a link: the lists have no filter for "none".
    auto items = [&](const NumberTally& tally, auto describe) {
        std::vector<Item> out;
        for (auto [number, count] : tally.items()) {
            Item described = describe(index.text(number), number);
            described.count = count;
            out.push_back(std::move(described));
        }
        return out;
    };
    charts.Top.push_back(topChart("chart-top-scenarios", "Top scenarios", "scenarios", "Scenario",
                                  items(scenarios,
                                        [](const std::string& text, uint32_t) {
                                            if (text.empty()) return item(std::string(Unknown));
                                            return item(text, listLink("/alerts", "scenario", text, true));
                                        }),
                                  charts.Alerts7d));
    charts.Top.push_back(topChart("chart-top-countries", "Top source countries", "countries", "Country",
                                  items(countries,
                                        [](const std::string& text, uint32_t) {
                                            if (text.empty()) return item(std::string(Unknown));
                                            return item(text, listLink("/alerts", "country", text, true));
                                        }),
                                  charts.Alerts7d));
    // No list filters alerts by AS: the items are not links.
    charts.Top.push_back(topChart("chart-top-as", "Top source AS", "autonomous systems", "AS",
                                  items(systems,
                                        [&](const std::string& text, uint32_t number) {
                                            if (text.empty()) return item(std::string(Unknown));
                                            const std::string& name = index.text(systemNames[number]);
                                            return item(name.empty() ? "AS" + text
                                                                     : fmt::format("AS{} {}", text, name));
                                        }),
                                  charts.Alerts7d));
    std::vector<Item> addresses;
    addresses.reserve(sources.size());
    for (auto [value, count] : sources) {
        if (value.empty()) {
            addresses.push_back(item(std::string(Unknown), {}, count));
        } else {
            addresses.push_back(item(std::string(value), "/ip/" + pathSegment(value), count));
        }
    }
    charts.Top.push_back(topChart("chart-top-sources", "Top source addresses", "sources", "Source",
                                  std::move(addresses), charts.Alerts7d));

    auto decisionItems = [&](const NumberTally& tally, std::string_view key) {
        std::vector<Item> out;
        for (auto [number, count] : tally.items()) {
            const std::string& text = index.text(number);
            if (text.empty()) {
                out.push_back(item(std::string(Unknown), {}, count));
            } else {
                out.push_back(item(text, listLink("/decisions", key, text, false), count));
            }
        }
        rank(out, TopChartItems);
        return out;
    };
    std::string decisionSummary = plural(charts.ActiveDecisions, "active decision", "active decisions");
    charts.Decisions.push_back(rowChart("chart-decisions-type", "Active decisions by type", decisionSummary, "Type",
                                        "decision", "decisions", decisionItems(types, "type")));
    charts.Decisions.push_back(rowChart("chart-decisions-origin", "Active decisions by origin", decisionSummary,
                                        "Origin", "decision", "decisions", decisionItems(origins, "origin")));
    return charts;
}

DashboardCharts UnavailableCharts(std::string reason) {
    DashboardCharts charts;
    charts.Error = std::move(reason);
    return charts;
}

}  // namespace palisor::handlers
