// The numbers behind the dashboard's charts, kept from one index version to the next: the start
// times of every alert in order (the time charts' buckets are then a few binary searches at any
// moment), the week's alerts by scenario, country, AS and source, and the active decisions by type
// and origin. A version made by an update of the one counted last is counted by its change (a few
// alerts); any other (a full read, a skipped version, the first) is counted whole. Each tally
// keeps its top ten from one update to the next, ranking again only what the update moved.
//
//   ChartCounts counts;
//   counts.update(*index, now);
//   int64_t day = counts.startedSince(now - crowdsec::AlertsDayWindow);
//   auto byScenario = counts.scenarios();  // {text number, alerts} of the week at `now`
//   const auto& top = counts.scenarioTally().top();  // its ten largest, ranked
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crowdsec/snapshot.h"

namespace palisor::handlers {

// How many items a top chart shows.
inline constexpr size_t TopChartItems = 10;

namespace detail {

// One item of a ranking: a text number and its count.
struct Ranked {
    uint32_t number = 0;
    int64_t count = 0;
    bool operator==(const Ranked&) const = default;
};

// Counts by index text number, with their top TopChartItems kept from one ranking to the next.
// Between rankings the tally notes the numbers it counted; while every member of the last ranking
// still has at least the count it had, no other number can have passed them but those noted, so
// the next ranking is of the members and the noted numbers alone. A member that fell (alerts left
// the week, an alert read again lost a decision), too many numbers noted, or a tally cleared
// ranks every number again.
class NumberTally {
public:
    // Kept short: a count in full adds every alert of the week to four tallies.
    void add(uint32_t number, int64_t by = 1) {
        if (number >= counts.size()) grow(number);
        counts[number] += by;
        if (ranked) moved(number, by);  // else the next ranking goes over every number
    }
    // The numbers counted more than zero times, in order.
    std::vector<std::pair<uint32_t, int64_t>> items() const;
    // How many numbers are counted more than zero times (after clear(), from the next rank() on).
    size_t distinct() const { return nonZero; }
    // Ranks the numbers counted more than zero times: the largest count first, then by their
    // text (`textOf(number)`, a string_view) ascending; the first TopChartItems are top().
    // Defined with ChartCounts, which ranks its tallies at each update.
    template <class TextOf>
    void rank(const TextOf& textOf);
    // The ranking at the last rank().
    const std::vector<Ranked>& top() const { return ranking; }
    // How many rankings went over every number.
    uint64_t wholeRankings() const { return rankedWhole; }
    void clear();

private:
    void grow(uint32_t number);
    void moved(uint32_t number, int64_t by);

    std::vector<int64_t> counts;
    size_t nonZero = 0;
    std::vector<Ranked> ranking;
    bool ranked = false;  // `ranking` is of these counts, as they were when it was made
    // The numbers counted since the last ranking (each once), unless there were too many.
    std::vector<uint32_t> touched;
    std::vector<uint8_t> noted;  // by number: in `touched`
    bool overflowed = false;
    uint64_t rankedWhole = 0;
    std::vector<Ranked> candidates;  // kept for their capacity
    std::vector<std::pair<Ranked, std::string_view>> named;
};

// The sources' table hashes an address in a few instructions: an IPv4 address fits in 16 bytes,
// read as two words; longer texts (IPv6, ranges) go to the standard hash. The table mixes the
// result further (it is not marked as avalanching).
struct AddressHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept;
};

}  // namespace detail

class ChartCounts {
public:
    // Brings the counts to `index` at `now`: by the index's change when it was made from the
    // version counted last, else by counting every alert. `index` is then the version the
    // counts describe until the next update.
    void update(const crowdsec::AlertIndex& index, crowdsec::EngineTime now);
    // How many times update counted a version whole.
    uint64_t fullCounts() const { return wholeCounts; }

    // Of the version counted, at any moment:
    // The alerts started at or after `since`.
    int64_t startedSince(crowdsec::EngineTime since) const;
    // The alerts started in each of `buckets` periods of `step` from `start`; the last one has no
    // end (an alert started after now, by a clock ahead of ours, counts in it).
    std::vector<int64_t> startedPer(crowdsec::EngineTime start, std::chrono::nanoseconds step, size_t buckets) const;
    // The time until one of the edges `first` + k * `spacing` (k < `edges`), as they move on with
    // the clock, reaches an alert's start (an alert on the first edge is reached now, one on a
    // later edge by the edge before it); none when no alert starts at or after `first`.
    std::optional<std::chrono::nanoseconds> untilEdgeReachesStart(crowdsec::EngineTime first,
                                                                  std::chrono::nanoseconds spacing, size_t edges) const;

    // At the moment of the last update: the week's alerts (started at or after it minus the week)
    // and the decisions not expired at it.
    int64_t weekAlerts() const { return week; }
    int64_t activeDecisions() const { return active; }
    // The week's tallies and the active decisions', each ranked at the last update (top(), by
    // index text number; sources by sourceText()) and with its number of distinct values.
    const detail::NumberTally& scenarioTally() const { return byScenario; }
    const detail::NumberTally& countryTally() const { return byCountry; }
    const detail::NumberTally& systemTally() const { return bySystem; }
    const detail::NumberTally& sourceTally() const { return bySource; }
    const detail::NumberTally& typeTally() const { return byType; }
    const detail::NumberTally& originTally() const { return byOrigin; }
    // The address of a source number of the tallies (valid until the next update).
    std::string_view sourceText(uint32_t number) const { return sourceTexts[number]; }
    // How many rankings of the tallies went over every value.
    uint64_t wholeRankings() const;
    // By text number, in order of the number.
    std::vector<std::pair<uint32_t, int64_t>> scenarios() const { return byScenario.items(); }
    std::vector<std::pair<uint32_t, int64_t>> countries() const { return byCountry.items(); }
    std::vector<std::pair<uint32_t, int64_t>> systems() const { return bySystem.items(); }
    std::vector<std::pair<uint32_t, int64_t>> types() const { return byType.items(); }
    std::vector<std::pair<uint32_t, int64_t>> origins() const { return byOrigin.items(); }
    // The week's source addresses (views valid until the next update), in no order.
    std::vector<std::pair<std::string_view, int64_t>> sources() const;
    // The name (a text number) of an AS of the week: the first one its alerts give in the
    // listing order of `index`, the version counted.
    uint32_t systemName(uint32_t asNumber, const crowdsec::AlertIndex& index) const;
    // The first moment after the last update at which an alert leaves the week or a decision
    // expires; EngineTime::max() when none will.
    crowdsec::EngineTime rankedChangesAt() const;

private:
    // What the charts count of one alert and of one decision.
    struct Start {
        crowdsec::EngineTime started;
        uint32_t scenario = 0, country = 0, asNumber = 0, asName = 0;
        uint32_t source = 0;  // a number of `sourceTexts`
        bool operator==(const Start&) const = default;
    };
    struct Expiry {
        crowdsec::EngineTime until;
        uint32_t type = 0, origin = 0;
        bool operator==(const Expiry&) const = default;
    };

    void countWhole(const crowdsec::AlertIndex& index, crowdsec::EngineTime now);
    bool applyChange(const crowdsec::AlertIndex& index, const crowdsec::IndexChange& change);
    bool remove(const crowdsec::IndexedAlert& alert);
    void insert(const crowdsec::IndexedAlert& alert);
    void moveTo(crowdsec::EngineTime now);
    void rankTallies();
    void tallyWeek(const Start& start, int64_t by);
    uint32_t sourceNumber(std::string_view source);
    void tallyActive(const Expiry& expiry, int64_t by) {
        active += by;
        byType.add(expiry.type, by);
        byOrigin.add(expiry.origin, by);
    }
    crowdsec::EngineTime weekStart() const { return at - crowdsec::AlertsWeekWindow; }

    // The version counted: its serial (0: none) and its text table.
    uint64_t serial = 0;
    std::shared_ptr<crowdsec::TextTable> texts;
    crowdsec::EngineTime at;  // the moment of the last update
    uint64_t wholeCounts = 0;

    std::vector<Start> starts;     // every alert, by start
    std::vector<Expiry> expiries;  // every decision read active, by expiry
    int64_t week = 0, active = 0;  // at `at`
    detail::NumberTally byScenario, byCountry, bySystem, bySource, byType, byOrigin;
    // AS number -> {name, the week's alerts giving it}: nearly always one name.
    std::vector<std::vector<std::pair<uint32_t, int64_t>>> systemNames;
    // Source addresses numbered as the index numbers its texts, between counts in full (the index
    // keeps addresses as strings: thousands of them come and go).
    boost::unordered_flat_map<std::string, uint32_t, detail::AddressHash, std::equal_to<>> sourceNumbers;
    std::deque<std::string> sourceTexts;  // a deque: the views sources() hands out stay valid
};

}  // namespace palisor::handlers
