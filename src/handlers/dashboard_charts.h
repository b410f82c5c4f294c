// The dashboard's charts, computed from one version of the shared alert index at one moment:
// alerts per hour over the last 24 hours and per day over the last 7 days, the top scenarios,
// source countries, autonomous systems and source addresses of the 7 days, and the active
// decisions by type and by origin. The windows are the counters' own (started at or after now
// minus 24 hours, or 7 days; decisions not expired at now), so that each chart adds up to its
// counter. The buckets of a time chart are the window cut into equal hours (days) ending now.
//
//   auto index = snapshot->alerts(ctx);
//   DashboardCharts charts = BuildDashboardCharts(**index, crowdsec::engineNow());
//   // drawn by the "dashboard-charts" template of the dashboard page; ChartsSection keeps the
//   // drawing while nothing it shows changes
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crowdsec/snapshot.h"
#include "handlers/chart_counts.h"
#include "handlers/pages.h"
#include "handlers/renderer.h"
#include "tmpl/value.h"

namespace palisor::handlers {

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
    std::vector<ChartView> Time;
    std::vector<ChartView> Top;
    std::vector<ChartView> Decisions;
    // The totals the charts add up to: the status API's alerts_24h, alerts_7d and decisions.
    int64_t Alerts24h = 0;
    int64_t Alerts7d = 0;
    int64_t ActiveDecisions = 0;
};
BOOST_DESCRIBE_STRUCT(DashboardCharts, (), (Time, Top, Decisions, Alerts24h, Alerts7d, ActiveDecisions))

// The template of the dashboard page that draws the charts' section (alone, the fragment its
// script fetches).
inline constexpr std::string_view ChartsTemplate = "dashboard-charts";

// One chart's panel appended to `out`: its header, its figure and its rows as a table (the text
// alternative), every text escaped as the page's templates escape it. Written here rather than by
// a template: the section is drawn again whenever an alert comes, and a template's walk over the
// views cost more than the charts' counting.
void AppendChart(std::string& out, const ChartView& view);

DashboardCharts BuildDashboardCharts(const crowdsec::AlertIndex& index, crowdsec::EngineTime now);

// The two halves of BuildDashboardCharts: the time charts (with the alert totals) and the ranked
// ones (the top charts of the week and the decisions, with the decisions' total).
DashboardCharts BuildTimeCharts(const crowdsec::AlertIndex& index, crowdsec::EngineTime now);
DashboardCharts BuildRankedCharts(const crowdsec::AlertIndex& index, crowdsec::EngineTime now);

namespace detail {

// A ranked chart's row as ChartsSection drew it last: what its markup is made of and that markup,
// in the figure and in the table. The figure's row is in two parts: `figure` of the row and its
// position (the row's index), `bar` of its count against the chart's largest count.
struct DrawnRow {
    std::string value;  // the item's, which its link is made of
    std::string label;
    int64_t count = 0;
    bool linked = false;
    std::string figure;
    std::string table;
    int64_t max = 0;  // at most 0: the figure has no rows, `bar` is of none
    std::string bar;
};

}  // namespace detail

// The charts drawn (each chart's markup, in order), shared by the page and its poll and drawn
// again only when what they show changed: the time charts when another index version came, an
// alert crossed the edge of an hour or a day, or the minute their times are written in turned;
// the ranked charts when another version came, an alert left the week or a decision expired.
// Each drawing notes, from the running counts it draws from, the first moment one of those
// happens; between drawings a request compares the time with it. Safe to use from any thread; one
// drawing at a time. A ranked chart's rows keep their markup from one drawing to the next while
// what each is drawn from stays the same: a new alert usually moves one row of each.
class ChartsSection {
public:
    // Draws one chart from its view, in place of AppendChart.
    using Draw = std::function<Result<std::string>(const ChartView&)>;

    // Without `draw`, every chart is written straight from its numbers, as AppendChart draws its
    // view.
    Result<std::string> get(const std::shared_ptr<const crowdsec::AlertIndex>& index, crowdsec::EngineTime now,
                            const Draw& draw = {});
    // The same drawing as trusted markup, shared with the section rather than copied: the one
    // kept while nothing it shows changes.
    Result<tmpl::Value> drawing(const std::shared_ptr<const crowdsec::AlertIndex>& index, crowdsec::EngineTime now,
                                const Draw& draw = {});

private:
    // The time charts, then the ranked ones, in `markup`.
    struct Part {
        bool drawn = false;
        // The part shows the version from `drawnAt` until (not including) `changesAt`.
        crowdsec::EngineTime drawnAt;
        crowdsec::EngineTime changesAt;
        size_t bytes = 0;
    };

    std::mutex mu;
    std::weak_ptr<const crowdsec::AlertIndex> version;
    ChartCounts counts;  // of `version` (or the one before it, until a part is drawn again)
    Part time;
    Part ranked;
    tmpl::Value markup;                                     // both parts' markup
    std::vector<std::vector<detail::DrawnRow>> rankedRows;  // by ranked chart, then by position
};

// What the "dashboard-charts" template draws: the charts' markup, or why there is none.
struct ChartsSectionData {
    bool Available = false;
    std::string Error;
    tmpl::Value Charts;  // trusted markup
};
BOOST_DESCRIBE_STRUCT(ChartsSectionData, (), (Available, Error, Charts))

// The dashboard page's record: the panels' data and, when ChartsShown, the charts' section, which
// the page's template draws with "dashboard-charts".
struct DashboardPageData : DashboardData {
    bool ChartsShown = false;
    ChartsSectionData Charts;
};
BOOST_DESCRIBE_STRUCT(DashboardPageData, (DashboardData), (ChartsShown, Charts))

// What the charts' section shows of `index` through `charts`: the drawing, shared with `charts`,
// or why the index could not be read.
Result<ChartsSectionData> ChartsSectionOf(ChartsSection& charts,
                                          const Result<std::shared_ptr<const crowdsec::AlertIndex>>& index,
                                          crowdsec::EngineTime now);

// The charts' section of the dashboard page drawn by `renderer` from `index` through `charts`, or
// saying why the index could not be read (the fragment the page's poll fetches).
Result<std::string> DrawChartsSection(const Renderer& renderer, ChartsSection& charts,
                                      const Result<std::shared_ptr<const crowdsec::AlertIndex>>& index,
                                      crowdsec::EngineTime now);

}  // namespace palisor::handlers
