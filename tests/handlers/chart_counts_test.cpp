// The charts' running counts against a count of every alert made here the plain way: over a seeded
// sequence of index versions built by AlertIndexBuilder (alerts added, read again, dropped, full
// reads, versions skipped) and clock moves (across hour and day edges, out of the week, decisions
// expiring, a clock set back), each tally's top ten and distinct values included, in a world of a
// few values and in one of hundreds tied at the cut; then over the snapshot's own versions
// (updates and Palisor's deletions), where the drawn section also equals the charts built from
// scratch.
#include "handlers/chart_counts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes/fake_engine.h"
#include "handlers/dashboard_charts.h"

namespace palisor::handlers {
namespace {

using crowdsec::AlertIndex;
using crowdsec::AlertIndexBuilder;
using crowdsec::AlertSummary;
using crowdsec::EngineTime;
using std::chrono::hours;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

const EngineTime Start = *crowdsec::parseEngineTime("2026-12-20T14:30:00Z");

// What the charts show, counted the plain way (or read from ChartCounts), by text.
struct Numbers {
    std::vector<int64_t> perHour, perDay;
    int64_t day = 0, week = 0, active = 0;
    std::optional<nanoseconds> hourEdge, dayEdge;
    std::map<std::string, int64_t> scenarios, countries, systems, sources, types, origins;
    std::map<std::string, std::string> systemNames;
    // Each tally's top (scenarios, countries, AS, sources, types, origins) and distinct values.
    std::array<std::vector<std::pair<std::string, int64_t>>, 6> tops;
    std::array<size_t, 6> distinct{};
    EngineTime rankedChangesAt = EngineTime::max();
    bool operator==(const Numbers&) const = default;
};

void PrintTo(const Numbers& n, std::ostream* out) {
    *out << fmt::format(
        "hours {} days {} day {} week {} active {} scenarios {} sources {} types {} tops {} distinct {}", n.perHour,
        n.perDay, n.day, n.week, n.active, n.scenarios, n.sources, n.types, n.tops, n.distinct);
}

// The soonest an edge first + k * spacing, moving with the clock, reaches `start`, the edge
// behind it taking it (one right on the first edge is reached now).
std::optional<nanoseconds> untilReached(EngineTime start, EngineTime first, hours spacing, size_t edges) {
    nanoseconds ahead = start - first;
    if (ahead < 0ns) return std::nullopt;
    auto k = std::min<int64_t>(static_cast<int64_t>(edges) - 1, (ahead - 1ns) / spacing);
    return ahead - spacing * k;
}

void soonest(std::optional<nanoseconds>& into, std::optional<nanoseconds> in) {
    if (in && (!into || *in < *into)) into = in;
}

Numbers countPlainly(const AlertIndex& index, EngineTime now) {
    Numbers n;
    n.perHour.assign(HourBuckets, 0);
    n.perDay.assign(DayBuckets, 0);
    EngineTime dayStart = now - crowdsec::AlertsDayWindow, weekStart = now - crowdsec::AlertsWeekWindow;
    for (const crowdsec::IndexedAlert& a : index.alerts) {
        soonest(n.hourEdge, untilReached(a.started, dayStart, 1h, HourBuckets));
        soonest(n.dayEdge, untilReached(a.started, weekStart, 24h, DayBuckets));
        for (const crowdsec::IndexedDecision& d : *a.decisions) {
            if (d.until <= now) continue;
            ++n.active;
            ++n.types[index.text(d.type)];
            ++n.origins[index.text(d.origin)];
            n.rankedChangesAt = std::min(n.rankedChangesAt, d.until);
        }
        if (a.started < weekStart) continue;
        n.rankedChangesAt = std::min(n.rankedChangesAt, a.started + crowdsec::AlertsWeekWindow);
        ++n.week;
        ++n.perDay[std::min<size_t>((a.started - weekStart) / 24h, DayBuckets - 1)];
        if (a.started >= dayStart) {
            ++n.day;
            ++n.perHour[std::min<size_t>((a.started - dayStart) / 1h, HourBuckets - 1)];
        }
        ++n.scenarios[index.text(a.scenario)];
        ++n.countries[index.text(a.country)];
        ++n.systems[index.text(a.asNumber)];
        n.systemNames.try_emplace(index.text(a.asNumber), index.text(a.asName));
        ++n.sources[a.source];
    }
    // Ranked the plain way: every value by count, the larger first, then by text; the first ten.
    size_t k = 0;
    for (const auto* tally : {&n.scenarios, &n.countries, &n.systems, &n.sources, &n.types, &n.origins}) {
        std::vector<std::pair<std::string, int64_t>> all(tally->begin(), tally->end());  // by text
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        all.resize(std::min(all.size(), TopChartItems));
        n.distinct[k] = tally->size();
        n.tops[k++] = std::move(all);
    }
    return n;
}

// What `counts`, brought to `index` at `now`, say.
Numbers readCounts(const ChartCounts& counts, const AlertIndex& index, EngineTime now) {
    Numbers n;
    EngineTime dayStart = now - crowdsec::AlertsDayWindow, weekStart = now - crowdsec::AlertsWeekWindow;
    n.perHour = counts.startedPer(dayStart, 1h, HourBuckets);
    n.perDay = counts.startedPer(weekStart, 24h, DayBuckets);
    n.day = counts.startedSince(dayStart);
    n.week = counts.weekAlerts();
    EXPECT_EQ(counts.startedSince(weekStart), n.week);
    n.active = counts.activeDecisions();
    n.hourEdge = counts.untilEdgeReachesStart(dayStart, 1h, HourBuckets);
    n.dayEdge = counts.untilEdgeReachesStart(weekStart, 24h, DayBuckets);
    auto byText = [&](const std::vector<std::pair<uint32_t, int64_t>>& tally) {
        std::map<std::string, int64_t> out;
        for (auto [number, count] : tally) out[index.text(number)] = count;
        return out;
    };
    n.scenarios = byText(counts.scenarios());
    n.countries = byText(counts.countries());
    n.systems = byText(counts.systems());
    n.types = byText(counts.types());
    n.origins = byText(counts.origins());
    for (auto [number, count] : counts.systems()) {
        n.systemNames[index.text(number)] = index.text(counts.systemName(number, index));
    }
    for (auto [value, count] : counts.sources()) n.sources[std::string(value)] = count;
    size_t k = 0;
    for (const detail::NumberTally* tally : {&counts.scenarioTally(), &counts.countryTally(), &counts.systemTally(),
                                             &counts.sourceTally(), &counts.typeTally(), &counts.originTally()}) {
        bool sources = tally == &counts.sourceTally();
        for (const detail::Ranked& r : tally->top()) {
            n.tops[k].emplace_back(sources ? std::string(counts.sourceText(r.number)) : index.text(r.number), r.count);
        }
        n.distinct[k++] = tally->distinct();
    }
    n.rankedChangesAt = counts.rankedChangesAt();
    return n;
}

// How many scenarios, countries, sources and AS the alerts of a world take.
struct Variety {
    uint64_t scenarios = 5, countries = 4, sources = 8, systems = 4;
};

// A small world of alerts, so that values repeat: a few scenarios, countries, sources, and an AS
// whose alerts give two names.
class Alerts {
public:
    explicit Alerts(uint32_t seed, Variety kinds = {}) : random(seed), variety(kinds) {}

    AlertSummary fresh(EngineTime now) {
        AlertSummary a;
        a.ID = ++lastId;
        // Mostly anywhere in the last 8 days, some right on an hour's edge, a few ahead of the clock.
        auto pick = below(10);
        EngineTime started = pick < 2   ? now - hours(below(24 * 8))
                             : pick < 3 ? now + std::chrono::seconds(below(600))
                                        : now - std::chrono::seconds(below(8 * 24 * 3600));
        a.StartAt = crowdsec::formatEngineTime(started);
        a.CreatedAt = crowdsec::formatEngineTime(started + std::chrono::seconds(below(30)));
        a.Scenario = fmt::format("crowdsecurity/scenario-{}", below(variety.scenarios));
        a.Source.CN = below(6) == 0 ? "" : std::string{static_cast<char>('A' + below(variety.countries)), 'X'};
        if (below(10) == 0) {
            a.Source.Value = "";
        } else {
            auto source = below(variety.sources);
            a.Source.Value = fmt::format("192.0.{}.{}", 2 + source / 256, source % 256);
        }
        auto system = below(variety.systems);
        a.Source.AsNumber = system == 0 ? "" : fmt::format("6449{}", system);
        a.Source.AsName = system == 3 ? fmt::format("Name {}", below(2)) : fmt::format("Net {}", system);
        for (int d = 0, n = static_cast<int>(below(3)); d < n; ++d) {
            crowdsec::Decision decision;
            decision.ID = ++lastDecision;
            decision.Type = below(3) == 0 ? "captcha" : "ban";
            decision.Origin = below(2) == 0 ? "crowdsec" : "cscli";
            decision.Scope = "Ip";
            decision.Value = a.Source.Value;
            // Some already expired when read (left out of the index), most within a few hours.
            until[decision.ID] = now + std::chrono::seconds(static_cast<int64_t>(below(6 * 3600)) - 600);
            a.Decisions.push_back(decision);
        }
        a.DecisionCount = static_cast<int64_t>(a.Decisions.size());
        known[a.ID] = a;
        return read(a.ID, now);
    }

    // An alert as the engine answers at `now`: its decisions with the time they have left.
    AlertSummary read(int64_t id, EngineTime now) const {
        AlertSummary a = known.at(id);
        for (crowdsec::Decision& d : a.Decisions) {
            d.Duration =
                fmt::format("{}ms", std::chrono::floor<std::chrono::milliseconds>(until.at(d.ID) - now).count());
        }
        return a;
    }

    uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); }

    std::map<int64_t, AlertSummary> known;  // every alert made, as last made
    std::map<int64_t, EngineTime> until;    // each decision's expiry

private:
    std::mt19937_64 random;
    Variety variety;
    int64_t lastId = 0;
    int64_t lastDecision = 0;
};

// A seeded sequence of versions and clock moves from `initial` alerts of `world`, the counts
// checked against a plain count at every step; returns at how many steps some tally was ranked
// from its last top and the values counted since rather than whole.
int RunSequence(Alerts& world, int initial, int steps) {
    int rankedFromTop = 0;
    auto texts = std::make_shared<crowdsec::TextTable>();
    EngineTime now = Start;
    std::shared_ptr<const AlertIndex> index;
    {
        AlertIndexBuilder full(texts);
        // Enough alerts and decisions out of order for a count in full to sort them by radix.
        for (int i = 0; i < initial; ++i) EXPECT_TRUE(full.add(world.fresh(now), now).ok());
        index = full.finish(now);
    }
    ChartCounts counts;
    counts.update(*index, now);
    EXPECT_EQ(counts.fullCounts(), 1U);
    // An update of `from`: new alerts, recent ones read again (one of them without a decision now),
    // and the recent ones not read again dropped.
    auto update = [&](const AlertIndex& from) {
        AlertIndexBuilder builder(texts);
        builder.startFrom(from);
        for (auto n = world.below(4); n > 0; --n) EXPECT_TRUE(builder.add(world.fresh(now), now).ok());
        EngineTime windowFrom = now - std::chrono::minutes(world.below(90));
        for (const crowdsec::IndexedAlert& a : from.alerts) {
            if (a.started < windowFrom || world.below(3) == 0) continue;  // gone from the engine
            AlertSummary again = world.read(a.key.id, now);
            if (!again.Decisions.empty() && world.below(4) == 0) again.Decisions.pop_back();
            EXPECT_TRUE(builder.add(again, now).ok());
        }
        builder.dropUnseenWithin(windowFrom, std::nullopt);
        return builder.finish(now);
    };
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(fmt::format("step {}", step));
        uint64_t fullBefore = counts.fullCounts();
        uint64_t wholeBefore = counts.wholeRankings();
        bool whole = false;
        switch (world.below(8)) {
            case 0: {  // a full read, nearly always compared with the version before
                AlertIndexBuilder full(texts);
                whole = world.below(4) == 0;
                if (!whole) full.compareWith(index);
                for (const crowdsec::IndexedAlert& a : index->alerts) {
                    // Behind Palisor's back: the alert deleted, a decision of it deleted, more
                    // decisions counted.
                    auto what = world.below(40);
                    if (what == 0) continue;
                    AlertSummary& known = world.known.at(a.key.id);
                    if (what == 1 && !known.Decisions.empty()) known.Decisions.pop_back();
                    if (what == 2) ++known.DecisionCount;
                    // Each answer read a little after the engine wrote it.
                    EngineTime readAt = now + std::chrono::milliseconds(world.below(1500));
                    EXPECT_TRUE(full.add(world.read(a.key.id, now), readAt).ok());
                }
                if (world.below(2) == 0) {
                    EXPECT_TRUE(full.add(world.fresh(now), now).ok());
                }
                index = full.finish(now);
                break;
            }
            case 1:  // a version the charts never saw in between
                index = update(*update(*index));
                whole = true;
                break;
            case 2:
            case 3:
            case 4:
                index = update(*index);
                break;
            default: {  // the clock moves, mostly on, across edges, now and then back
                static constexpr std::array<nanoseconds, 9> Moves{20s, 1min, 37min, 1h,          1h + 1s,
                                                                  5h,  24h,  -3min, 1min + 500ms};
                now += Moves[world.below(Moves.size())];
                break;
            }
        }
        counts.update(*index, now);
        EXPECT_EQ(counts.fullCounts(), fullBefore + (whole ? 1 : 0));
        EXPECT_EQ(readCounts(counts, *index, now), countPlainly(*index, now));
        if (counts.wholeRankings() - wholeBefore < 6) ++rankedFromTop;
    }
    return rankedFromTop;
}

TEST(ChartCounts, RunningCountsEqualAPlainCountThroughVersionsAndClockMoves) {
    Alerts world(20261221);
    RunSequence(world, 400, 400);
}

// Hundreds of sources of an alert or two each, dozens of scenarios, countries and AS: the tops are
// cut among many ties, and their members fall as alerts leave the week, are dropped or lose a
// decision. Each top is the plain ranking at every step, ranked from the last one most times.
TEST(ChartCounts, TopsKeptBetweenUpdatesEqualAPlainRankingAtEveryStep) {
    constexpr int Steps = 300;
    Alerts world(42, Variety{.scenarios = 40, .countries = 26, .sources = 600, .systems = 30});
    int rankedFromTop = RunSequence(world, 500, Steps);
    EXPECT_GT(rankedFromTop, Steps / 2);
}

// A full read after the engine lost most of its alerts carries a change of thousands: counted
// whole, to the same numbers, rather than applied alert by alert.
TEST(ChartCounts, AChangeOfMostAlertsIsCountedWhole) {
    Alerts world(7);
    auto texts = std::make_shared<crowdsec::TextTable>();
    AlertIndexBuilder first(texts);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(first.add(world.fresh(Start), Start).ok());
    std::shared_ptr<const AlertIndex> index = first.finish(Start);
    ChartCounts counts;
    counts.update(*index, Start);
    AlertIndexBuilder full(texts);
    full.compareWith(index);
    for (const auto& [id, alert] : world.known) {
        if (id % 4 != 0) continue;  // lost by the engine
        ASSERT_TRUE(full.add(world.read(id, Start), Start).ok());
    }
    auto after = full.finish(Start);
    ASSERT_TRUE(after->change.has_value());
    EXPECT_EQ(after->change->removed.size(), 1500U);
    counts.update(*after, Start);
    EXPECT_EQ(counts.fullCounts(), 2U);
    EXPECT_EQ(readCounts(counts, *after, Start), countPlainly(*after, Start));
}

// ---- Over the snapshot's versions ---------------------------------------------------------------

using Clock = std::chrono::system_clock;
using fakes::FakeAlert;
using fakes::FakeDecision;

Context timed() { return Context::withTimeout(Context::background(), 20s); }

// The section's charts as text: what they say and link to, the time charts' links left out (they
// are written to the second of the drawing).
std::string shown(const ChartView& view) {
    bool time = view.ID.starts_with("chart-alerts-");
    std::string out = fmt::format("[{}: {}", view.ID, view.Summary);
    for (const ChartRow& row : view.Rows) out += fmt::format(" {}={}{}", row.Label, row.Count, time ? "" : row.Href);
    return out + "]";
}

std::string shownFromScratch(const AlertIndex& index, EngineTime now) {
    DashboardCharts charts = BuildDashboardCharts(index, now);
    std::string out;
    for (const auto* group : {&charts.Time, &charts.Top, &charts.Decisions}) {
        for (const ChartView& view : *group) out += shown(view);
    }
    return out;
}

TEST(ChartCounts, TheSnapshotsUpdatesAndDeletionsAreCountedByTheirChange) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    fakes::FakeEngine engine{lapi};
    auto at = [](Clock::duration age, std::string country, std::vector<FakeDecision> decisions) {
        FakeAlert a;
        a.started = Clock::now() - age;
        a.created = a.started + 5s;
        a.country = std::move(country);
        a.source = fmt::format("198.51.100.{}", age / 1h % 7);
        a.decisions = std::move(decisions);
        return a;
    };
    int64_t oldest = 0;
    for (int i = 39; i >= 0; --i) {
        oldest = engine.add(
            at(hours(i * 4) + 30s, i % 3 == 0 ? "DE" : "FR",
               {FakeDecision{.type = i % 2 == 0 ? "ban" : "captcha", .until = Clock::now() + hours(i % 5 + 1)}}));
    }
    crowdsec::SnapshotOptions options;
    options.reconcileEvery = 1h;
    auto client = crowdsec::NewLAPIClient(lapi.url(), "machine", "secret");
    crowdsec::EngineSnapshot snapshot(client, crowdsec::NewCLIClient("/nonexistent/cscli"), false, options);
    ChartCounts counts;
    ChartsSection section;
    auto draw = [](const ChartView& view) -> Result<std::string> { return shown(view); };
    std::shared_ptr<const AlertIndex> last;
    // `whole`: the version is not the direct successor of the one counted before.
    auto check = [&](const std::string& what, bool whole) {
        SCOPED_TRACE(what);
        uint64_t fullBefore = counts.fullCounts();
        snapshot.invalidate();  // as a page asks for an index no older than its request
        auto index = snapshot.alerts(timed());
        ASSERT_TRUE(index.ok()) << index.error().text();
        ASSERT_NE(index->get(), last.get()) << "a new version";
        if (last && !whole) {
            ASSERT_TRUE((*index)->change.has_value());
            EXPECT_EQ((*index)->change->from, last->serial);
        }
        last = *index;
        EngineTime now = crowdsec::engineNow();
        counts.update(**index, now);
        EXPECT_EQ(counts.fullCounts(), fullBefore + (whole ? 1 : 0));
        EXPECT_EQ(readCounts(counts, **index, now), countPlainly(**index, now));
        auto drawn = section.get(*index, now, draw);
        ASSERT_TRUE(drawn.ok());
        EXPECT_EQ(*drawn, shownFromScratch(**index, now));
    };
    check("the first full read", true);
    int64_t recent = engine.add(at(10s, "NL", {FakeDecision{.origin = "cscli", .until = Clock::now() + 2h}}));
    check("an update with a new alert", false);
    FakeAlert two = at(5s, "FR",
                       {FakeDecision{.id = 9001, .until = Clock::now() + 3h},
                        FakeDecision{.id = 9002, .type = "captcha", .until = Clock::now() + 1h}});
    two.id = engine.add(two);
    check("an update with an alert of two decisions", false);
    // Palisor's deletions, which the engine takes in.
    snapshot.forgetDecision(9001);
    engine.remove(two.id);
    two.decisions.erase(two.decisions.begin());
    engine.add(two);
    check("a decision deleted", false);
    snapshot.forgetAlert(oldest);
    engine.remove(oldest);
    check("the oldest alert deleted", false);
    // Two deletions before the charts look again: the version between them is never counted.
    snapshot.forgetDecision(9002);
    snapshot.forgetAlert(recent);
    check("two deletions at once", true);
    // An engine slow to take a deletion in: the update reads the alert again and the deletion is
    // applied to the version it builds.
    snapshot.forgetAlert(two.id);
    engine.add(at(2s, "BE", {}));
    check("an alert deleted while another came", true);
    check("the next update, which reads the alerts the engine still holds", false);
}

// Full reads compared with the version before: an engine unchanged keeps the version (the charts
// count nothing), and what changed behind Palisor's back is all the change holds.
TEST(ChartCounts, AFullReadCarriesWhatChangedBehindPalisorsBack) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    fakes::FakeEngine engine{lapi};
    std::vector<FakeAlert> alerts;
    for (int i = 0; i < 12; ++i) {
        FakeAlert a;
        a.started = Clock::now() - hours(i * 7) - 30s;
        a.created = a.started + 5s;
        a.source = fmt::format("198.51.100.{}", i);
        a.decisions = {FakeDecision{.value = a.source, .until = Clock::now() + hours(i % 5 + 1)},
                       FakeDecision{.type = "captcha", .value = a.source, .until = Clock::now() + 3h}};
        a.id = engine.add(a);
        alerts.push_back(a);
    }
    crowdsec::SnapshotOptions options;
    options.reconcileEvery = 0s;  // every read a full one
    options.fullReadSpacing = 0;
    auto client = crowdsec::NewLAPIClient(lapi.url(), "machine", "secret");
    crowdsec::EngineSnapshot snapshot(client, crowdsec::NewCLIClient("/nonexistent/cscli"), false, options);
    ChartCounts counts;
    auto read = [&]() -> std::shared_ptr<const AlertIndex> {
        snapshot.invalidate();
        auto index = snapshot.alerts(timed());
        EXPECT_TRUE(index.ok()) << index.error().text();
        if (!index.ok()) return nullptr;
        EngineTime now = crowdsec::engineNow();
        counts.update(**index, now);
        EXPECT_EQ(readCounts(counts, **index, now), countPlainly(**index, now));
        return *index;
    };
    auto first = read();
    ASSERT_TRUE(first);
    EXPECT_EQ(counts.fullCounts(), 1U);
    auto again = read();
    EXPECT_EQ(again, first) << "the engine as the index knew it: the version stays";
    EXPECT_EQ(counts.fullCounts(), 1U);

    // Behind Palisor's back: an alert deleted, a decision of another deleted, a third given one
    // more decision.
    FakeAlert &gone = alerts[2], &fewer = alerts[5], &more = alerts[9];
    engine.remove(gone.id);
    engine.remove(fewer.id);
    fewer.decisions.pop_back();
    engine.add(fewer);
    engine.remove(more.id);
    more.decisions.push_back(FakeDecision{.value = more.source, .until = Clock::now() + 2h});
    engine.add(more);
    auto changed = read();
    ASSERT_TRUE(changed);
    EXPECT_EQ(counts.fullCounts(), 1U) << "counted by its change";
    ASSERT_TRUE(changed->change.has_value());
    EXPECT_EQ(changed->change->from, first->serial);
    std::map<int64_t, size_t> removed;  // id -> decisions as they were
    for (const crowdsec::IndexedAlert& a : changed->change->removed) removed[a.key.id] = a.decisions->size();
    EXPECT_EQ(removed, (std::map<int64_t, size_t>{{gone.id, 2}, {fewer.id, 2}, {more.id, 2}}));
    std::vector<int64_t> added;
    for (const crowdsec::ListingKey& key : changed->change->added) added.push_back(key.id);
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<int64_t>{fewer.id, more.id}));
    // The alerts read as they were share their decisions with the version before.
    ASSERT_EQ(changed->alerts.size(), first->alerts.size() - 1);
    for (const crowdsec::IndexedAlert& a : changed->alerts) {
        if (a.key.id == fewer.id || a.key.id == more.id) continue;
        auto earlier = std::find_if(first->alerts.begin(), first->alerts.end(),
                                    [&](const crowdsec::IndexedAlert& e) { return e.key == a.key; });
        ASSERT_NE(earlier, first->alerts.end());
        EXPECT_EQ(a.decisions, earlier->decisions) << "alert " << a.key.id;
    }
}

}  // namespace
}  // namespace palisor::handlers
