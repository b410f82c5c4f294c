// The dashboard's chart numbers from an index built by hand: the 24 hour buckets and 7 day buckets
// at their boundaries, totals equal to the counters' own functions, the top 10 with their order,
// links and "unknown", the AS of the source, and the active decisions by type and origin. Then
// through the whole chain over the fake engine: the charts' numbers equal the status API's, the
// poll's fragment asks the engine nothing more, hostile values, and a failing engine.
#include <gtest/gtest.h>
#include <algorithm>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "base/form.h"
#include "crowdsec/snapshot.h"
#include "handlers/dashboard_charts.h"
#include "harness.h"
#include "tmpl/template.h"

namespace palisor::handlers {
namespace {

using crowdsec::AlertIndexBuilder;
using crowdsec::AlertSummary;
using crowdsec::EngineTime;
using crowdsec::TextTable;
using namespace std::chrono_literals;

// A fixed moment half past an hour: the buckets end here, not at a clock hour.
const EngineTime Now = *crowdsec::parseEngineTime("2026-12-20T14:30:00Z");

struct Source {
    std::string scenario = "crowdsecurity/ssh-bf";
    std::string country = "FR";
    std::string value = "192.0.2.1";
    std::string asNumber;
    std::string asName;
};

class IndexOf {
public:
    // An alert started at `start`, holding `decisions` (type, origin, time left at Now).
    void add(EngineTime start, const Source& source = {},
             const std::vector<std::tuple<std::string, std::string, std::string>>& decisions = {}) {
        AlertSummary a;
        a.ID = ++lastId;
        a.CreatedAt = crowdsec::formatEngineTime(start);
        a.StartAt = crowdsec::formatEngineTime(start);
        a.Scenario = source.scenario;
        a.Source.CN = source.country;
        a.Source.Value = source.value;
        a.Source.AsNumber = source.asNumber;
        a.Source.AsName = source.asName;
        for (const auto& [type, origin, left] : decisions) {
            crowdsec::Decision d;
            d.ID = ++lastDecision;
            d.Type = type;
            d.Origin = origin;
            d.Duration = left;
            d.Value = source.value;
            a.Decisions.push_back(d);
        }
        a.DecisionCount = static_cast<int64_t>(a.Decisions.size());
        ASSERT_TRUE(builder.add(a, Now).ok());
    }
    std::shared_ptr<const crowdsec::AlertIndex> finish() { return builder.finish(Now); }

private:
    AlertIndexBuilder builder{std::make_shared<TextTable>()};
    int64_t lastId = 0;
    int64_t lastDecision = 0;
};

const ChartView& chart(const std::vector<ChartView>& views, const std::string& id) {
    for (const ChartView& v : views) {
        if (v.ID == id) return v;
    }
    static ChartView none;
    ADD_FAILURE() << "no chart " << id;
    return none;
}

std::vector<int64_t> counts(const ChartView& view) {
    std::vector<int64_t> out;
    for (const ChartRow& row : view.Rows) out.push_back(row.Count);
    return out;
}

std::map<std::string, std::pair<int64_t, std::string>> items(const ChartView& view) {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    for (const ChartRow& row : view.Rows) out[row.Label] = {row.Count, row.Href};
    return out;
}

int64_t sum(const std::vector<int64_t>& values) { return std::accumulate(values.begin(), values.end(), int64_t{0}); }

TEST(DashboardCharts, HourAndDayBucketsAtTheirBoundaries) {
    IndexOf i;
    i.add(Now - 24h - 1s);  // outside the day, inside the week
    i.add(Now - 24h);       // the first second of the first hour
    i.add(Now - 23h - 1s);  // its last
    i.add(Now - 23h);       // the second hour
    i.add(Now - 1h - 1s);   // hour 23
    i.add(Now - 1h);        // hour 24, the last
    i.add(Now - 1s);
    i.add(Now + 5min);       // a clock ahead of ours: counted, in the last bucket, as the counter counts it
    i.add(Now - 168h - 1s);  // outside the week
    i.add(Now - 168h);       // the week's first second
    i.add(Now - 144h - 1s);  // day 1's last
    i.add(Now - 144h);       // day 2
    auto index = i.finish();
    DashboardCharts c = BuildDashboardCharts(*index, Now);

    // The totals are the counters': the same function over the same windows.
    EXPECT_EQ(c.Alerts24h, index->countStartedSince(Now - crowdsec::AlertsDayWindow));
    EXPECT_EQ(c.Alerts7d, index->countStartedSince(Now - crowdsec::AlertsWeekWindow));
    EXPECT_EQ(c.Alerts24h, 7);
    EXPECT_EQ(c.Alerts7d, 11);

    const ChartView& hourly = chart(c.Time, "chart-alerts-hourly");
    std::vector<int64_t> hours(HourBuckets, 0);
    hours[0] = 2;
    hours[1] = 1;
    hours[22] = 1;
    hours[23] = 3;
    EXPECT_EQ(counts(hourly), hours);
    EXPECT_EQ(sum(counts(hourly)), c.Alerts24h);
    EXPECT_EQ(hourly.Rows.front().Label, "19 Dec 14:30 – 15:30 UTC");
    EXPECT_EQ(hourly.Rows.back().Label, "20 Dec 13:30 – 14:30 UTC");
    // Each period opens the alerts list of its own time span.
    EXPECT_EQ(hourly.Rows.back().Href, "/alerts?from=2026-12-20T13%3A30%3A00&until=2026-12-20T14%3A30%3A00");
    EXPECT_EQ(hourly.Summary, "7 alerts in the last 24 hours");
    EXPECT_FALSE(hourly.Empty);

    const ChartView& daily = chart(c.Time, "chart-alerts-daily");
    EXPECT_EQ(counts(daily), (std::vector<int64_t>{2, 1, 0, 0, 0, 1, 7}));
    EXPECT_EQ(sum(counts(daily)), c.Alerts7d);
    EXPECT_EQ(daily.Rows.front().Label, "13 Dec 14:30 – 14 Dec 14:30 UTC");
    EXPECT_EQ(daily.Summary, "11 alerts in the last 7 days");
    std::string svg = daily.Svg.asString();
    EXPECT_NE(svg.find(R"(aria-label="Alerts per day: 11 alerts in the last 7 days")"), std::string::npos);
    EXPECT_NE(svg.find("<title>13 Dec 14:30 – 14 Dec 14:30 UTC: 2 alerts</title>"), std::string::npos) << svg;
}

TEST(DashboardCharts, TopTenOfTheWeekWithLinksAndUnknowns) {
    IndexOf i;
    // Twelve scenarios, scenario k raised k times; one alert of the week without a country, AS
    // or source; an old alert that counts nowhere.
    for (int k = 1; k <= 12; ++k) {
        for (int n = 0; n < k; ++n) {
            i.add(Now - std::chrono::hours(k * 10 + n),
                  {.scenario = "team/s" + std::to_string(k),
                   .country = k % 2 ? "FR" : "DE",
                   .value = k == 12 ? "2001:db8::/64" : "192.0.2." + std::to_string(k),
                   .asNumber = "64500",
                   .asName = k == 1 ? "First Name" : "Other Name"});
        }
    }
    i.add(Now - 1h, {.scenario = "a&b <x>", .country = "", .value = "", .asNumber = "", .asName = ""});
    i.add(Now - 200h, {.scenario = "old", .country = "US", .value = "192.0.2.1", .asNumber = "", .asName = ""});
    auto index = i.finish();
    DashboardCharts c = BuildDashboardCharts(*index, Now);
    EXPECT_EQ(c.Alerts7d, 79);

    const ChartView& scenarios = chart(c.Top, "chart-top-scenarios");
    ASSERT_EQ(scenarios.Rows.size(), TopChartItems);
    EXPECT_EQ(scenarios.Rows[0].Label, "team/s12");
    EXPECT_EQ(scenarios.Rows[0].Count, 12);
    EXPECT_EQ(scenarios.Rows[0].Href, "/alerts?scenario=team%2Fs12&since=168h");
    EXPECT_EQ(scenarios.Rows[9].Label, "team/s3");
    // Ties in count go by name: "a&b <x>" and team/s1 have one each and are left out.
    EXPECT_EQ(scenarios.Summary, "79 alerts in the last 7 days, 13 scenarios (the top 10 shown)");

    auto countries = items(chart(c.Top, "chart-top-countries"));
    EXPECT_EQ(countries.at("DE"), (std::pair<int64_t, std::string>{2 + 4 + 6 + 8 + 10 + 12, "/ip/DE"}));
    EXPECT_EQ(countries.at("FR").first, 1 + 3 + 5 + 7 + 9 + 11);
    EXPECT_EQ(countries.at("unknown"), (std::pair<int64_t, std::string>{1, ""}));
    EXPECT_EQ(countries.count("US"), 0U);

    auto systems = items(chart(c.Top, "chart-top-as"));
    EXPECT_EQ(systems.size(), 2U);
    EXPECT_EQ(systems.begin()->first.rfind("AS64500 ", 0), 0U);  // with one of its names
    EXPECT_EQ(systems.begin()->second.first, 78);
    EXPECT_EQ(systems.begin()->second.second, "/alerts?as=64500&since=168h");  // the week's alerts of the AS
    EXPECT_EQ(systems.at("unknown"), (std::pair<int64_t, std::string>{1, ""}));

    const ChartView& sources = chart(c.Top, "chart-top-sources");
    EXPECT_EQ(sources.Rows[0].Label, "2001:db8::/64");
    EXPECT_EQ(sources.Rows[0].Href, "/ip/2001:db8::/64");
    EXPECT_EQ(items(sources).at("192.0.2.11").second, "/ip/192.0.2.11");

    // Every top chart of the week covers the same alerts.
    for (const char* id : {"chart-top-countries", "chart-top-as"}) EXPECT_EQ(sum(counts(chart(c.Top, id))), c.Alerts7d);
}

// Hundreds of sources tied in count, read in falling order of address: the top ten are the first
// ten addresses, in order, after the one source with more alerts.
TEST(DashboardCharts, TiesAtTheCutOfATopChartGoByValue) {
    IndexOf i;
    for (int k = 299; k >= 0; --k) {
        i.add(Now - std::chrono::minutes(k + 1), {.scenario = "s",
                                                  .country = "FR",
                                                  .value = fmt::format("10.0.{}.{}", k / 100, k % 100),
                                                  .asNumber = "",
                                                  .asName = ""});
    }
    for (int n = 0; n < 2; ++n) {
        i.add(Now - 2h, {.scenario = "s", .country = "FR", .value = "10.9.9.9", .asNumber = "", .asName = ""});
    }
    DashboardCharts c = BuildDashboardCharts(*i.finish(), Now);
    const ChartView& sources = chart(c.Top, "chart-top-sources");
    std::vector<std::string> labels;
    for (const ChartRow& row : sources.Rows) labels.push_back(row.Label);
    EXPECT_EQ(labels, (std::vector<std::string>{"10.9.9.9", "10.0.0.0", "10.0.0.1", "10.0.0.10", "10.0.0.11",
                                                "10.0.0.12", "10.0.0.13", "10.0.0.14", "10.0.0.15", "10.0.0.16"}));
    EXPECT_EQ(sources.Rows[0].Count, 2);
    EXPECT_EQ(sources.Summary, "302 alerts in the last 7 days, 301 sources (the top 10 shown)");
}

TEST(DashboardCharts, ActiveDecisionsByTypeAndOrigin) {
    IndexOf i;
    i.add(Now - 1h, {}, {{"ban", "crowdsec", "3h"}, {"ban", "crowdsec", "-1s"}, {"captcha", "cscli", "10m"}});
    i.add(Now - 300h, {}, {{"ban", "CAPI", "100h"}, {"ban", "CAPI", "1h"}});  // an old alert, its decisions live
    auto index = i.finish();
    DashboardCharts c = BuildDashboardCharts(*index, Now);
    EXPECT_EQ(c.ActiveDecisions, index->countActiveDecisions(Now));
    EXPECT_EQ(c.ActiveDecisions, 4);
    const ChartView& types = chart(c.Decisions, "chart-decisions-type");
    EXPECT_EQ(items(types), (std::map<std::string, std::pair<int64_t, std::string>>{
                                {"ban", {3, "/decisions?type=ban"}}, {"captcha", {1, "/decisions?type=captcha"}}}));
    EXPECT_EQ(types.Rows[0].Label, "ban");
    const ChartView& origins = chart(c.Decisions, "chart-decisions-origin");
    EXPECT_EQ(origins.Rows[0].Label, "CAPI");
    EXPECT_EQ(items(origins).at("cscli"), (std::pair<int64_t, std::string>{1, "/decisions?origin=cscli"}));
    EXPECT_EQ(origins.Summary, "4 active decisions");
    // An hour later the 1h one has expired.
    EXPECT_EQ(BuildDashboardCharts(*index, Now + 61min).ActiveDecisions, 2);
}

TEST(DashboardCharts, AnEmptyIndexIsEmptyChartsNotMissingOnes) {
    auto index = IndexOf().finish();
    DashboardCharts c = BuildDashboardCharts(*index, Now);
    EXPECT_EQ(c.Time.size(), 2U);
    EXPECT_EQ(c.Top.size(), 4U);
    EXPECT_EQ(c.Decisions.size(), 2U);
    for (const auto* group : {&c.Time, &c.Top, &c.Decisions}) {
        for (const ChartView& v : *group) {
            EXPECT_TRUE(v.Empty) << v.ID;
            EXPECT_NE(v.Svg.asString().find("No data"), std::string::npos) << v.ID;
        }
    }
    EXPECT_EQ(chart(c.Time, "chart-alerts-hourly").Summary, "0 alerts in the last 24 hours");
}

TEST(DashboardCharts, TheSectionIsDrawnAgainOnlyWhenWhatItShowsChanged) {
    IndexOf i;
    i.add(Now - 90min, {}, {{"ban", "crowdsec", "30m"}});
    i.add(Now - 167h);
    auto index = i.finish();
    ChartsSection section;
    std::vector<std::string> drawn;
    auto draw = [&](const ChartView& view) -> Result<std::string> {
        drawn.push_back(view.ID);
        return "[" + view.ID + ":" + view.Summary + "]";
    };
    auto drawsAt = [&](const std::shared_ptr<const crowdsec::AlertIndex>& version, EngineTime at) {
        drawn.clear();
        EXPECT_TRUE(section.get(version, at, draw).ok());
        return drawn.size();
    };
    const size_t all = 8, time = 2, ranked = 6;
    EXPECT_EQ(drawsAt(index, Now), all);
    EXPECT_EQ(drawsAt(index, Now + 20s), 0U);               // the same minute, no edge crossed
    EXPECT_EQ(drawsAt(index, Now + 1min), time);            // the times are written in minutes
    EXPECT_EQ(drawsAt(index, Now + 31min), time + ranked);  // the decision expired, the alert moved an hour
    EXPECT_EQ(drawsAt(index, Now + 31min + 10s), 0U);
    EXPECT_EQ(drawsAt(index, Now + 61min + 10s), time + ranked);  // the old alert left the week
    EXPECT_EQ(drawsAt(i.finish(), Now + 61min + 10s), all);       // another version
    EXPECT_EQ(drawsAt(index, Now + 61min + 20s), all);            // the first version again
    EXPECT_EQ(drawsAt(index, Now + 61min + 10s), time + ranked);  // a clock set back
    EXPECT_EQ(drawsAt(index, Now + 61min + 15s), 0U);
    // What it hands out is the charts in order.
    auto markup = section.get(index, Now, draw);
    ASSERT_TRUE(markup.ok());
    EXPECT_EQ(markup->find("[chart-alerts-hourly:1 alert in the last 24 hours][chart-alerts-daily:"), 0U);
    EXPECT_NE(markup->find("[chart-decisions-origin:1 active decision]"), std::string::npos);
}

// Every chart of `version` at `at` drawn from its view by AppendChart, in order.
std::string viewsAt(const crowdsec::AlertIndex& version, EngineTime at) {
    DashboardCharts charts = BuildDashboardCharts(version, at);
    std::string out;
    for (const auto* group : {&charts.Time, &charts.Top, &charts.Decisions}) {
        for (const ChartView& view : *group) AppendChart(out, view);
    }
    return out;
}

// A section keeps each ranked row's markup while what it is drawn from stays the same. Through
// versions made one from another, as the snapshot makes them, and the clock moving, every drawing
// of one section reads byte for byte as a fresh section's and as the views: a kept row that went
// stale (a count, a rank, the largest count, an AS's name, a label read again) shows here.
TEST(DashboardCharts, AKeptSectionReadsAsAFreshOneThroughSuccessiveVersions) {
    auto texts = std::make_shared<TextTable>();
    EngineTime now = Now;
    int64_t lastId = 0;
    auto alert = [&](EngineTime start, const Source& source, std::string_view left, int64_t id = 0) {
        AlertSummary a;
        a.ID = id != 0 ? id : ++lastId;
        a.CreatedAt = crowdsec::formatEngineTime(start);
        a.StartAt = a.CreatedAt;
        a.Scenario = source.scenario;
        a.Source.CN = source.country;
        a.Source.Value = source.value;
        a.Source.AsNumber = source.asNumber;
        a.Source.AsName = source.asName;
        if (!left.empty()) {
            crowdsec::Decision d;
            d.ID = a.ID;
            d.Type = a.ID % 3 == 0 ? "captcha" : "ban";
            d.Origin = "crowdsec";
            d.Duration = std::string(left);
            d.Value = source.value;
            a.Decisions = {d};
        }
        a.DecisionCount = static_cast<int64_t>(a.Decisions.size());
        return a;
    };
    auto sourceOf = [](int k) {
        return Source{.scenario = fmt::format("crowdsecurity/s{}", k % 12),
                      .country = std::string(1, static_cast<char>('A' + k % 11)) + "X",
                      .value = fmt::format("192.0.2.{}", k % 14),
                      .asNumber = fmt::format("{}", 64500 + k % 13),
                      .asName = fmt::format("Net {}", k % 13)};
    };
    std::shared_ptr<const crowdsec::AlertIndex> index;
    {
        AlertIndexBuilder full(texts);
        for (int k = 0; k < 90; ++k) {
            ASSERT_TRUE(
                full.add(alert(now - std::chrono::minutes(110 * k + 7), sourceOf(k * 5), k % 4 == 0 ? "2h" : "40h"),
                         now)
                    .ok());
        }
        index = full.finish(now);
    }
    auto change = [&](const std::function<void(AlertIndexBuilder&)>& body) {
        AlertIndexBuilder builder(texts);
        builder.startFrom(*index);
        body(builder);
        index = builder.finish(now);
    };
    auto add = [&](AlertIndexBuilder& builder, const Source& source, int times = 1) {
        for (int n = 0; n < times; ++n) ASSERT_TRUE(builder.add(alert(now - 5s, source, "4h"), now).ok());
    };
    // The last `times` alerts read again as from `source`.
    auto readAgain = [&](AlertIndexBuilder& builder, const Source& source, int times) {
        for (int64_t id = lastId - times + 1; id <= lastId; ++id) {
            ASSERT_TRUE(builder.add(alert(now - 5s, source, "4h", id), now).ok());
        }
    };
    Source hostile{.scenario = "<b>\"x\" & 'y'</b> and a label well past the cut é",
                   .country = std::string("N\0L", 3),
                   .value = "2001:db8::1",
                   .asNumber = "1 2",
                   .asName = "<Net> & co"};
    Source named = sourceOf(3);
    named.asNumber = "64999";
    named.asName = "Old name";
    Source nameless = sourceOf(6);
    nameless.country = "";
    const std::vector<std::pair<std::string, std::function<void()>>> steps{
        {"drawn first", [] {}},
        {"one alert more", [&] { change([&](auto& b) { add(b, sourceOf(1)); }); }},
        {"a new leader", [&] { change([&](auto& b) { add(b, sourceOf(5), 12); }); }},
        {"an AS of its own", [&] { change([&](auto& b) { add(b, named, 20); }); }},
        {"its name read again",
         [&] {
             named.asName = "New name";
             change([&](auto& b) { readAgain(b, named, 20); });
         }},
        {"alerts without a country", [&] { change([&](auto& b) { add(b, nameless, 15); }); }},
        {"the same alerts from a country named so",
         [&] {
             nameless.country = "unknown";
             change([&](auto& b) { readAgain(b, nameless, 15); });
         }},
        {"read again without its decision",
         [&] { change([&](auto& b) { ASSERT_TRUE(b.add(alert(now - 5s, sourceOf(2), "", lastId), now).ok()); }); }},
        {"hostile labels", [&] { change([&](auto& b) { add(b, hostile, 30); }); }},
        {"the recent ones dropped", [&] { change([&](auto& b) { b.dropUnseenWithin(now - 30min, std::nullopt); }); }},
        {"a minute on", [&] { now += 61s; }},
        {"an hour on, decisions expired", [&] { now += 2h + 5min; }},
        {"a day on, alerts left the week", [&] { now += 24h; }},
        {"one alert more again", [&] { change([&](auto& b) { add(b, sourceOf(7)); }); }},
        {"every alert gone", [&] { change([&](auto& b) { b.dropUnseenWithin(EngineTime::min(), std::nullopt); }); }},
        {"one alert after none", [&] { change([&](auto& b) { add(b, sourceOf(4), 2); }); }},
    };
    ChartsSection kept;
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        step();
        ChartsSection fresh;
        auto again = kept.get(index, now);
        auto drawn = fresh.get(index, now);
        ASSERT_TRUE(again.ok() && drawn.ok());
        EXPECT_EQ(*again, *drawn);
        EXPECT_EQ(*drawn, viewsAt(*index, now));
    }
}

// The section writes its time charts straight from their numbers, not through views: at every
// moment, drawn afresh or kept between moments, it reads byte for byte as AppendChart over the
// views (the edges of minutes, hours and days, a year's end, a clock set back, nothing counted).
TEST(DashboardCharts, TheSectionReadsAsItsViewsDrawnByAppendChart) {
    const EngineTime yearEnd = *crowdsec::parseEngineTime("2026-12-31T23:59:30Z");
    IndexOf i;
    for (int k = 0; k < 300; ++k) {
        Source source;
        source.scenario = fmt::format("crowdsecurity/s{}", k % 7);
        source.value = fmt::format("192.0.2.{}", k % 50);
        i.add(Now - std::chrono::minutes(37 * k) - std::chrono::seconds(k % 60), source, {{"ban", "crowdsec", "4h"}});
        i.add(yearEnd + 5min - std::chrono::minutes(41 * k), source);
    }
    auto index = i.finish();
    auto none = IndexOf{}.finish();
    const std::vector<std::chrono::nanoseconds> offsets{0s, 1ns, 30s,       60s - 1ns, 60s,  -1min, 31min,
                                                        1h, -1h, 24h - 1ns, 24h,       -24h, 30s,   7 * 24h};
    for (const auto& version : {index, none}) {
        ChartsSection kept;
        std::string before;
        for (EngineTime base : {Now, yearEnd, yearEnd + 30s}) {
            for (auto offset : offsets) {
                EngineTime at = base + offset;
                SCOPED_TRACE(crowdsec::formatEngineTime(at));
                ChartsSection fresh;
                auto drawn = fresh.get(version, at);
                auto again = kept.get(version, at);
                ASSERT_TRUE(drawn.ok() && again.ok());
                EXPECT_EQ(*drawn, viewsAt(*version, at));
                // Within the minute it was drawn in, a kept drawing stays (its links name seconds).
                EXPECT_TRUE(*again == *drawn || *again == before);
                before = *again;
            }
        }
    }
}

// The ranked charts' labels come from the engine: the section writes each one escaped once and
// each link made once for both the figure and the table, where the views go through ChartBars,
// RowChartSVG and AppendChart's escape and URL normaliser. Every byte value in every kind of
// label (ten to an index, as many as a top shows), cut and uncut labels, ties at the cut, an AS
// without a name and "unknown" read the same both ways; a link reads as queryEscape writes it.
TEST(DashboardCharts, TheRankedChartsReadAsTheirViewsWithEveryByteInALabel) {
    auto viewsOf = [](const crowdsec::AlertIndex& version) {
        DashboardCharts charts = BuildRankedCharts(version, Now);
        std::string out;
        for (const auto* group : {&charts.Top, &charts.Decisions}) {
            for (const ChartView& view : *group) AppendChart(out, view);
        }
        return out;
    };
    auto sectionOf = [](const std::shared_ptr<const crowdsec::AlertIndex>& version) {
        // The time charts come first, the same both ways; the ranked ones follow the hourly and
        // the daily panels.
        ChartsSection section;
        auto drawn = section.get(version, Now);
        EXPECT_TRUE(drawn.ok());
        return drawn->substr(drawn->rfind("\n<div class=\"panel\">", drawn->find("id=\"chart-top-scenarios\"")));
    };
    for (int first = 0; first < 256; first += 10) {
        SCOPED_TRACE(first);
        IndexOf i;
        std::vector<std::string> scenarios;
        for (int b = first; b < std::min(first + 10, 256); ++b) {
            std::string byte(1, static_cast<char>(b));
            Source source;
            source.scenario = "s" + byte + "e";
            // Every other label long enough to be cut, with the byte at the cut.
            source.country = b % 2 == 0 ? std::string(35, 'c') + byte + "tail" : byte;
            source.value = "a" + byte;
            source.asNumber = b % 3 == 0 ? "" : std::to_string(64500 + b);
            source.asName = b % 5 == 0 ? "" : "name " + std::string(2, static_cast<char>(b));
            scenarios.push_back(source.scenario);
            // Counts 1-3: ties at the cut among the ten.
            for (int n = 0; n <= b % 3; ++n) {
                i.add(Now - std::chrono::minutes(b + n), source, {{"t" + byte, byte + "o", "4h"}});
            }
        }
        auto index = i.finish();
        std::string section = sectionOf(index);
        EXPECT_EQ(section, viewsOf(*index));
        for (const std::string& scenario : scenarios) {
            EXPECT_NE(section.find("href=\"/alerts?scenario=" + queryEscape(scenario) + "&amp;since=168h\""),
                      std::string::npos)
                << scenario;
        }
    }
    // 300 sources of one alert each and 300 empty ones ("unknown", no link).
    IndexOf i;
    for (int k = 0; k < 300; ++k) {
        Source source;
        source.value = fmt::format("198.51.100.{}", k);
        i.add(Now - std::chrono::minutes(k), source);
        Source none;
        none.country.clear();
        none.value.clear();
        i.add(Now - std::chrono::minutes(k), none);
    }
    auto index = i.finish();
    EXPECT_EQ(sectionOf(index), viewsOf(*index));
}

// The panel as a template writes it (the file's own text draws it): AppendChart must read the
// same, byte for byte, with every text escaped as an action's value is in its place (text,
// attribute, href).
constexpr std::string_view PanelTemplate = R"({{define "panel"}}
<div class="panel">
  <div class="panel-header chart-header" id="{{.ID}}">
    <h3 class="panel-title">{{.Title}}</h3>
    <span class="chart-summary">{{.Summary}}</span>
  </div>
  <div class="panel-body">
    {{.Svg}}
    {{if not .Empty}}
    <details class="chart-table" data-chart="{{.ID}}">
      <summary>Table</summary>
      <div class="table-scroll">
        <table class="data-table">
          <thead><tr><th scope="col">{{.LabelHeader}}</th><th scope="col">{{.CountHeader}}</th></tr></thead>
          <tbody>
            {{range .Rows}}
            <tr><td>{{if .Href}}<a class="item-link" href="{{.Href}}">{{.Label}}</a>{{else}}{{.Label}}{{end}}</td><td class="mono">{{.Count}}</td></tr>
            {{end}}
          </tbody>
        </table>
      </div>
    </details>
    {{end}}
  </div>
</div>
{{end}}{{template "panel" .}})";

TEST(DashboardCharts, APanelReadsAsTheTemplateWithEveryTextEscapedInItsPlace) {
    tmpl::Set set("panels.html");
    ASSERT_TRUE(set.parse("panels.html", PanelTemplate).ok());
    Status finalized = set.finalize();
    ASSERT_TRUE(finalized.ok()) << finalized.error().text();
    const std::string nul("a\0<b", 4);
    ChartView hostile{.ID = R"(chart-"x'&<y>)",
                      .Title = "<script>alert(1)</script>",
                      .Summary = "3 alerts & " + nul,
                      .Svg = tmpl::Value::html(R"(<svg width="100%"><title>&lt;kept&gt;</title></svg>)"),
                      .LabelHeader = "Scenario \"&\"",
                      .CountHeader = "Alerts",
                      .Rows = {{R"(<img src=x onerror=alert(1)>)", 7, "/alerts?scenario=%3Cimg&since=168h"},
                               {nul + "\xFF\xC3 unfinished", -2, ""},
                               {"javascript", 1, "javascript:alert(2)"},
                               {"spaces", 1, "/ip/a b\xC3\xA9\"'<>"},
                               {"bad escape", 0, "/alerts?q=%zz&r=%4"},
                               {"", 3, "/decisions?origin=a%2Fb+c&type=x"}},
                      .Empty = false};
    ChartView empty{.ID = "chart-top-as",
                    .Title = "Top source AS",
                    .Summary = "0 alerts in the last 7 days, 0 autonomous systems",
                    .Svg = tmpl::Value::html("<svg></svg>"),
                    .LabelHeader = "AS",
                    .CountHeader = "Alerts",
                    .Rows = {},
                    .Empty = true};
    ChartView noRows = empty;
    noRows.Empty = false;
    for (const ChartView* view : {&hostile, &empty, &noRows}) {
        std::string want;
        ASSERT_TRUE(set.executeTemplate(want, "panel", tmpl::toValue(*view)).ok());
        std::string got = "before";
        AppendChart(got, *view);
        EXPECT_EQ(got, "before" + want) << view->ID;
    }
    std::string got;
    AppendChart(got, hostile);
    EXPECT_TRUE(got.find("<script>") == std::string::npos && got.find("<img") == std::string::npos);
    EXPECT_NE(got.find(R"(href="#ZgotmplZ")"), std::string::npos);
    EXPECT_NE(got.find(R"(id="chart-&#34;x&#39;&amp;&lt;y&gt;")"), std::string::npos);
}

// ---- Through the chain ----------------------------------------------------------------------

using Clock = std::chrono::system_clock;
using fakes::FakeAlert;
using fakes::FakeDecision;
using fakes::FakeResponse;
using testing::Contains;
using testing::Lacks;
using testing::PageHarness;

// The counter `key` of a status API answer.
int64_t counter(const std::string& stats, const std::string& key) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(stats, m, std::regex("\"" + key + "\":([0-9]+)"))) << stats;
    return m.empty() ? -1 : std::stoll(m[1]);
}

// The counts in the text alternative of chart `id`.
std::vector<int64_t> tableCounts(const std::string& page, const std::string& id) {
    size_t start = page.find("data-chart=\"" + id + "\"");
    size_t end = page.find("</details>", start);
    EXPECT_NE(start, std::string::npos) << id;
    std::vector<int64_t> out;
    if (start == std::string::npos) return out;
    std::string table = page.substr(start, end - start);
    std::regex cell(R"re(<td class="mono">([0-9]+)</td>)re");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), cell); it != std::sregex_iterator(); ++it) {
        out.push_back(std::stoll((*it)[1]));
    }
    return out;
}

// A week of alerts over the fake engine: scenarios, countries, sources and decisions of every kind.
void fillWeek(PageHarness& h) {
    std::vector<FakeAlert> alerts;
    auto now = Clock::now();
    for (int i = 0; i < 300; ++i) {
        FakeAlert a;
        a.created = now - std::chrono::minutes(37 * i + 3);
        a.started = a.created - 30s;
        a.scenario = fmt::format("crowdsecurity/s{}", i % 13);
        a.country = i % 5 == 0 ? "" : (i % 3 ? "FR" : "US");
        a.source = fmt::format("198.51.100.{}", i % 40);
        a.events = 0;
        if (i % 4 == 0) {
            a.decisions = {FakeDecision{.type = i % 8 ? "ban" : "captcha",
                                        .value = a.source,
                                        .origin = i % 3 ? "crowdsec" : "cscli",
                                        .until = now + std::chrono::hours(i % 7 == 0 ? -1 : 5)}};
        }
        alerts.push_back(std::move(a));
    }
    h.engine.addAll(std::move(alerts));
    h.cscli.answerDefault({.Stdout = "[]"});
}

TEST(DashboardChartsPage, TheChartsAddUpToTheCounters) {
    PageHarness h;
    fillWeek(h);
    std::string stats = h.get("/api/v1/stats").body();
    int64_t day = counter(stats, "alerts_24h");
    int64_t week = counter(stats, "alerts_7d");
    int64_t decisions = counter(stats, "decisions");
    ASSERT_GT(day, 0);
    ASSERT_GT(week, day);
    ASSERT_GT(decisions, 0);
    auto fragment = h.get("/dashboard/charts");
    ASSERT_EQ(fragment.status(), 200);
    EXPECT_EQ(fragment.headers().get("Content-Type"), "text/html; charset=utf-8");
    for (const std::string& page : {fragment.body(), h.get("/").body()}) {
        EXPECT_TRUE(Contains(page, fmt::format("{} alerts in the last 24 hours", day)));
        EXPECT_TRUE(Contains(page, fmt::format("{} alerts in the last 7 days", week)));
        EXPECT_TRUE(Contains(page, fmt::format("{} active decisions", decisions)));
        EXPECT_EQ(sum(tableCounts(page, "chart-alerts-hourly")), day);
        EXPECT_EQ(tableCounts(page, "chart-alerts-hourly").size(), HourBuckets);
        EXPECT_EQ(sum(tableCounts(page, "chart-alerts-daily")), week);
        EXPECT_EQ(sum(tableCounts(page, "chart-top-countries")), week);  // FR, US and unknown
        EXPECT_EQ(sum(tableCounts(page, "chart-decisions-type")), decisions);
        EXPECT_EQ(sum(tableCounts(page, "chart-decisions-origin")), decisions);
        EXPECT_EQ(tableCounts(page, "chart-top-scenarios").size(), TopChartItems);
        EXPECT_TRUE(
            Contains(page, R"(<a class="item-link" href="/alerts?scenario=crowdsecurity%2Fs0&amp;since=168h">)"));
        EXPECT_TRUE(Contains(page, R"(<a class="item-link" href="/ip/198.51.100.0">198.51.100.0</a>)"));
        EXPECT_TRUE(Contains(page, R"(<a class="item-link" href="/decisions?origin=cscli">cscli</a>)"));
        EXPECT_TRUE(Contains(page, R"(<svg width="100%" height="128" class="chart chart--columns" role="img")"));
    }
    // The fragment is the section alone, without the layout.
    EXPECT_EQ(fragment.body().find("<html"), std::string::npos);
    EXPECT_EQ(fragment.body().find(R"(<section id="dashboard-charts")"), 1U);
}

TEST(DashboardChartsPage, ThePollsFragmentAsksTheEngineNothingMore) {
    PageHarness h;
    fillWeek(h);
    h.get("/api/v1/stats");
    int listings = h.lapi.count("GET", "/v1/alerts");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.get("/dashboard/charts").status(), 200);
    EXPECT_EQ(h.lapi.count("GET", "/v1/alerts"), listings);
    EXPECT_EQ(h.engine.loops(), 0);
}

TEST(DashboardChartsPage, HostileValuesAreEscapedInTheSvgAndTheTable) {
    PageHarness h;
    FakeAlert a;
    a.scenario = R"(<script>alert(1)</script>"')";
    a.country = R"("><svg onload=alert(2)>)";
    a.source = R"("><img src=x onerror=alert(3)>)";
    a.asNumber = R"(1"><i>)";
    a.asName = "<u>Net</u>";
    a.decisions = {FakeDecision{.type = R"(<b>ban</b>)", .value = a.source, .origin = "javascript:alert(4)"}};
    h.engine.add(a);
    h.cscli.answerDefault({.Stdout = "[]"});
    std::string page = h.get("/dashboard/charts").body();
    for (const char* raw : {"<script>", "<svg onload", "<img src", "<b>ban", R"(href="javascript)", "<i>", "<u>"}) {
        EXPECT_TRUE(Lacks(page, raw));
    }
    EXPECT_TRUE(Contains(page, R"(href="/alerts?as=1%22%3E%3Ci%3E&amp;since=168h")"));
    EXPECT_TRUE(Contains(page, R"(>AS1&#34;&gt;&lt;i&gt; &lt;u&gt;Net&lt;/u&gt;</a></td>)"));
    // In the SVG's text and attributes, and in the table.
    EXPECT_TRUE(Contains(page, R"(aria-label="&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;: 1 alert")"));
    EXPECT_TRUE(Contains(page, R"(>&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;</text>)"));
    EXPECT_TRUE(Contains(page, R"(>&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;</a></td>)"));
    EXPECT_TRUE(Contains(page, R"(href="/ip/%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%283%29%3E")"));
    EXPECT_TRUE(Contains(page, R"(href="/decisions?origin=javascript%3Aalert%284%29")"));
}

// Control characters the engine sends show as their pictures in the SVG and the table alike.
TEST(DashboardChartsPage, ControlCharactersShowAsTheirPictures) {
    PageHarness h;
    FakeAlert a;
    a.scenario = std::string("ssh\x1b[2J\x07\0bf", 11);
    h.engine.add(a);
    h.cscli.answerDefault({.Stdout = "[]"});
    std::string page = h.get("/dashboard/charts").body();
    EXPECT_EQ(std::count_if(page.begin(), page.end(),
                            [](char c) {
                                auto b = static_cast<unsigned char>(c);
                                return (b < 0x20 && c != '\n' && c != '\t' && c != '\r') || b == 0x7F;
                            }),
              0);
    EXPECT_TRUE(Contains(page, ">ssh\u241b[2J\u2407\uFFFDbf</text>")) << page;
    EXPECT_TRUE(Contains(page, ">ssh\u241b[2J\u2407\uFFFDbf</a></td>"));
}

TEST(DashboardChartsPage, AFailingEngineSaysSoInsteadOfEmptyCharts) {
    PageHarness h;
    h.lapi.on("GET", "/v1/alerts", FakeResponse::json(500, R"({"message":"database is locked"})"));
    h.cscli.answerDefault({.Stdout = "[]"});
    for (const std::string& page : {h.get("/dashboard/charts").body(), h.get("/").body()}) {
        EXPECT_TRUE(Contains(page, "Charts unavailable: the engine's alerts could not be read"));
        EXPECT_TRUE(Contains(page, "the Local API answered 500: database is locked"));
        EXPECT_TRUE(Lacks(page, "/v1/alerts"));
        EXPECT_TRUE(Lacks(page, "0 alerts in the last"));
        EXPECT_TRUE(Lacks(page, "chart-alerts-hourly"));
    }
}

TEST(DashboardChartsPage, TheFragmentNeedsASession) {
    PageHarness h;
    auto w = h.send("GET", "/dashboard/charts", {}, /*withCookie=*/false);
    EXPECT_EQ(http::code(w.status()) / 100, 3);
    EXPECT_TRUE(Lacks(w.body(), "dashboard-charts"));
}

}  // namespace
}  // namespace palisor::handlers
