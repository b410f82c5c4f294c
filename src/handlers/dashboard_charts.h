// The dashboard's charts, computed from one version of the shared alert index at one moment:
// alerts per hour over the last 24 hours and per day over the last 7 days, the top scenarios,
// source countries, autonomous systems and source addresses of the 7 days, and the active
// decisions by type and by origin. The windows are the counters' own (started at or after now
// minus 24 hours, or 7 days; decisions not expired at now), so that each chart adds up to its
// counter. The buckets of a time chart are the window cut into equal hours (days) ending now.
//
//   auto index = snapshot->alerts(ctx);
//   DashboardCharts charts = BuildDashboardCharts(**index, crowdsec::engineNow());
//   data.Charts = charts;   // rendered by the "dashboard-charts" template of the dashboard page
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crowdsec/snapshot.h"
#include "handlers/pages.h"
#include "tmpl/value.h"

namespace palisor::handlers {

// How many items a top chart shows.
inline constexpr size_t TopChartItems = 10;
inline constexpr size_t HourBuckets = 24;
inline constexpr size_t DayBuckets = 7;

// One item of a chart's text alternative: what it counts, how many, and where it leads.
struct ChartRow {
    std::string Label;
    int64_t Count = 0;
    std::string Href;  // "" when the item has no page
};
BOOST_DESCRIBE_STRUCT(ChartRow, (), (Label, Count, Href))

struct ChartView {
    std::string ID;           // the chart's element id, stable across refreshes
    std::string Title;        // "Alerts per hour"
    std::string Summary;      // the totals in words, the same numbers as the counters
    tmpl::Value Svg;          // the chart, trusted markup
    std::string LabelHeader;  // the text alternative's columns
    std::string CountHeader;
    std::vector<ChartRow> Rows;
    bool Empty = true;  // nothing counted: the chart says "No data" and has no table
};
BOOST_DESCRIBE_STRUCT(ChartView, (), (ID, Title, Summary, Svg, LabelHeader, CountHeader, Rows, Empty))

struct DashboardCharts {
    bool Available = false;
    std::string Error;  // why the charts could not be computed (the engine's snapshot failed)
    std::vector<ChartView> Time;
    std::vector<ChartView> Top;
    std::vector<ChartView> Decisions;
    // The totals the charts add up to: the status API's alerts_24h, alerts_7d and decisions.
    int64_t Alerts24h = 0;
    int64_t Alerts7d = 0;
    int64_t ActiveDecisions = 0;
};
BOOST_DESCRIBE_STRUCT(DashboardCharts, (),
                      (Available, Error, Time, Top, Decisions, Alerts24h, Alerts7d, ActiveDecisions))

// The dashboard page's record: the panels' data and the charts.
struct DashboardPageData : DashboardData {
    DashboardCharts Charts;
};
BOOST_DESCRIBE_STRUCT(DashboardPageData, (DashboardData), (Charts))

// The template of the dashboard page that draws the charts, alone the fragment its script fetches.
inline constexpr std::string_view ChartsTemplate = "dashboard-charts";

DashboardCharts BuildDashboardCharts(const crowdsec::AlertIndex& index, crowdsec::EngineTime now);

// The charts' place when the index could not be read: the reason, no numbers.
DashboardCharts UnavailableCharts(std::string reason);

}  // namespace palisor::handlers
