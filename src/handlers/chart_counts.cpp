// The charts' running counts: two sorted vectors (alert starts, decision expiries) and the week's
// tallies. The week and the active decisions are the ranges of those vectors from a moment on, so
// moving the clock adds or takes away only the alerts and decisions between the two moments; a
// change of the index removes and inserts its few alerts, nearly always at the vectors' ends.
#include "handlers/chart_counts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace palisor::handlers {

using crowdsec::EngineTime;
using crowdsec::IndexedAlert;

namespace detail {
namespace {

// A tally notes up to this many numbers, and an eighth of its numbers more, between rankings.
constexpr size_t TouchedAlwaysRanked = 64;
constexpr size_t TouchedShareLimit = 8;

}  // namespace

std::vector<std::pair<uint32_t, int64_t>> NumberTally::items() const {
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (uint32_t n = 0; n < counts.size(); ++n) {
        if (counts[n] > 0) out.emplace_back(n, counts[n]);
    }
    return out;
}

void NumberTally::clear() {
    counts.clear();
    noted.clear();
    touched.clear();
    ranking.clear();
    nonZero = 0;
    ranked = overflowed = false;
}

void NumberTally::grow(uint32_t number) {
    counts.resize(number + 1, 0);
    noted.resize(number + 1, 0);
}

void NumberTally::moved(uint32_t number, int64_t by) {
    int64_t now = counts[number], before = now - by;
    nonZero += static_cast<size_t>(now > 0) - static_cast<size_t>(before > 0);
    if (overflowed || noted[number] != 0) return;
    // More numbers than an eighth of the tally's (and a few) are ranked as every number would be.
    if (touched.size() >= TouchedAlwaysRanked + counts.size() / TouchedShareLimit) {
        overflowed = true;
        return;
    }
    noted[number] = 1;
    touched.push_back(number);
}

template <class TextOf>
void NumberTally::rank(const TextOf& textOf) {
    bool whole = !ranked || overflowed;
    for (size_t k = 0; k < ranking.size() && !whole; ++k) whole = counts[ranking[k].number] < ranking[k].count;
    if (!whole && touched.empty()) return;  // nothing counted since: the ranking stands
    candidates.clear();
    if (whole) {
        ++rankedWhole;
        for (uint32_t n = 0; n < counts.size(); ++n) {
            if (counts[n] > 0) candidates.push_back({n, counts[n]});
        }
        nonZero = candidates.size();
    } else {
        // The members with the counts they have now, then the numbers counted since that are not.
        for (const Ranked& member : ranking) candidates.push_back({member.number, counts[member.number]});
        for (uint32_t n : touched) {
            bool member = std::any_of(ranking.begin(), ranking.end(), [n](const Ranked& r) { return r.number == n; });
            if (!member && counts[n] > 0) candidates.push_back({n, counts[n]});
        }
    }
    for (uint32_t n : touched) noted[n] = 0;
    touched.clear();
    overflowed = false;
    ranked = true;
    // By count alone first: only the candidates at or above the cut's count have their texts read
    // and compared (the ties at the cut, hundreds when most sources gave one alert each).
    if (candidates.size() > TopChartItems) {
        auto cut = candidates.begin() + static_cast<std::ptrdiff_t>(TopChartItems - 1);
        std::nth_element(candidates.begin(), cut, candidates.end(),
                         [](const Ranked& a, const Ranked& b) { return a.count > b.count; });
        int64_t least = cut->count;
        candidates.erase(
            std::partition(cut + 1, candidates.end(), [least](const Ranked& r) { return r.count >= least; }),
            candidates.end());
    }
    named.clear();
    for (const Ranked& r : candidates) named.emplace_back(r, std::string_view(textOf(r.number)));
    auto order = [](const auto& a, const auto& b) {
        return a.first.count != b.first.count ? a.first.count > b.first.count : a.second < b.second;
    };
    // The first ten found by selection among the ties, then sorted.
    if (named.size() > TopChartItems) {
        auto last = named.begin() + static_cast<std::ptrdiff_t>(TopChartItems);
        std::nth_element(named.begin(), last, named.end(), order);
        named.erase(last, named.end());
    }
    std::sort(named.begin(), named.end(), order);
    ranking.clear();
    for (const auto& [r, text] : named) ranking.push_back(r);
}

size_t AddressHash::operator()(std::string_view text) const noexcept {
    constexpr size_t Short = 16;
    if (text.size() > Short) return std::hash<std::string_view>{}(text);
    std::array<uint64_t, 2> words{};
    std::memcpy(words.data(), text.data(), text.size());
    return static_cast<size_t>((words[0] * 0x9E3779B97F4A7C15ULL) ^ (words[1] * 0xC2B2AE3D27D4EB4FULL) ^ text.size());
}

}  // namespace detail

namespace {

// How many source numbers beyond twice the alerts counted the table may hold before a count anew.
constexpr size_t SourceNumbersSlack = 1024;

constexpr auto EarlierStart = [](const auto& a, const auto& b) { return a.started < b.started; };
constexpr auto EarlierExpiry = [](const auto& a, const auto& b) { return a.until < b.until; };

// A change of more alerts than an eighth of the version's (and a few) is counted whole: each alert
// applied moves the sorted vectors' tails, a count in full sorts them once (a full read after the
// engine lost or replaced many alerts).
constexpr size_t ChangeShareLimit = 8;
constexpr size_t ChangeAlwaysApplied = 64;

// From this many entries on, a count in full sorts by a radix sort.
constexpr size_t RadixSortFrom = 256;

// Sorts `entries` by `field`, stably. Thousands of expiries come nearly but not quite in order
// (each alert's read time shifts its decisions' by a little): a comparison sort mispredicts most
// of its branches on them, so a larger set is sorted by the bytes of the time past the earliest,
// as many passes as the span needs (five or six for days in nanoseconds).
template <class Entry>
void sortBy(std::vector<Entry>& entries, EngineTime Entry::*field) {
    auto earlier = [field](const Entry& a, const Entry& b) { return a.*field < b.*field; };
    if (std::is_sorted(entries.begin(), entries.end(), earlier)) return;
    if (entries.size() < RadixSortFrom) {
        std::stable_sort(entries.begin(), entries.end(), earlier);
        return;
    }
    auto [first, last] = std::minmax_element(entries.begin(), entries.end(), earlier);
    auto base = static_cast<uint64_t>(((*first).*field).time_since_epoch().count());
    auto past = [&](const Entry& e) { return static_cast<uint64_t>((e.*field).time_since_epoch().count()) - base; };
    const uint64_t span = past(*last);
    constexpr int DigitBits = 8;
    constexpr size_t Digits = size_t{1} << DigitBits;
    std::vector<Entry> sorted(entries.size());
    for (int shift = 0; shift < 64 && (span >> shift) != 0; shift += DigitBits) {
        std::array<size_t, Digits + 1> offsets{};
        for (const Entry& e : entries) ++offsets[((past(e) >> shift) & (Digits - 1)) + 1];
        for (size_t d = 1; d <= Digits; ++d) offsets[d] += offsets[d - 1];
        for (const Entry& e : entries) sorted[offsets[(past(e) >> shift) & (Digits - 1)]++] = e;
        entries.swap(sorted);
    }
}

// The first of `entries` (in order of `field`) whose `field` is at or after `t`, or with `after`
// strictly after it.
template <class Entry>
auto firstFrom(const std::vector<Entry>& entries, EngineTime Entry::*field, EngineTime t, bool after = false) {
    return std::partition_point(entries.begin(), entries.end(),
                                [&](const Entry& e) { return after ? e.*field <= t : e.*field < t; });
}

}  // namespace

void ChartCounts::update(const crowdsec::AlertIndex& index, EngineTime now) {
    // Serial 0 is a version made by hand: never taken for the one counted.
    bool same = index.serial != 0 && index.serial == serial && index.texts == texts;
    // The sources' numbers are never given back: a count in full starts them again once the
    // addresses that came and went outnumber those counted by far.
    bool next = !same && serial != 0 && index.change && index.change->from == serial && index.texts == texts &&
                sourceTexts.size() <= SourceNumbersSlack + 2 * index.alerts.size() &&
                index.change->removed.size() + index.change->added.size() <=
                    ChangeAlwaysApplied + index.alerts.size() / ChangeShareLimit;
    if (same || (next && applyChange(index, *index.change))) {
        serial = index.serial;
        moveTo(now);
    } else {
        countWhole(index, now);
    }
    rankTallies();
}

void ChartCounts::rankTallies() {
    auto indexText = [this](uint32_t number) -> const std::string& { return texts->text(number); };
    for (detail::NumberTally* tally : {&byScenario, &byCountry, &bySystem, &byType, &byOrigin}) tally->rank(indexText);
    bySource.rank([this](uint32_t number) -> const std::string& { return sourceTexts[number]; });
}

uint64_t ChartCounts::wholeRankings() const {
    uint64_t total = 0;
    for (const detail::NumberTally* tally : {&byScenario, &byCountry, &bySystem, &bySource, &byType, &byOrigin}) {
        total += tally->wholeRankings();
    }
    return total;
}

void ChartCounts::countWhole(const crowdsec::AlertIndex& index, EngineTime now) {
    ++wholeCounts;
    serial = index.serial;
    texts = index.texts;
    at = now;
    starts.clear();
    expiries.clear();
    week = active = 0;
    for (detail::NumberTally* tally : {&byScenario, &byCountry, &bySystem, &bySource, &byType, &byOrigin}) {
        tally->clear();
    }
    systemNames.clear();
    // The sources' numbers outlive a count in full (the next one looks the same addresses up
    // rather than numbering them again), until too many of them are of alerts gone.
    if (sourceTexts.size() > SourceNumbersSlack + 2 * index.alerts.size()) {
        sourceNumbers.clear();
        sourceTexts.clear();
    }
    // The index is in listing order, newest first: backwards it is nearly in order of start.
    starts.reserve(index.alerts.size());
    expiries.reserve(index.alerts.size());
    for (auto it = index.alerts.rbegin(); it != index.alerts.rend(); ++it) {
        starts.push_back({it->started, it->scenario, it->country, it->asNumber, it->asName, sourceNumber(it->source)});
        for (const crowdsec::IndexedDecision& d : *it->decisions) expiries.push_back({d.until, d.type, d.origin});
    }
    sortBy(starts, &Start::started);
    sortBy(expiries, &Expiry::until);
    for (auto it = firstFrom(starts, &Start::started, weekStart()); it != starts.end(); ++it) tallyWeek(*it, 1);
    for (auto it = firstFrom(expiries, &Expiry::until, at, true); it != expiries.end(); ++it) tallyActive(*it, 1);
}

bool ChartCounts::applyChange(const crowdsec::AlertIndex& index, const crowdsec::IndexChange& change) {
    for (const IndexedAlert& gone : change.removed) {
        if (!remove(gone)) return false;  // not what was counted: counted again in full
    }
    for (const crowdsec::ListingKey& key : change.added) {
        auto it =
            std::lower_bound(index.alerts.begin(), index.alerts.end(), key,
                             [](const IndexedAlert& a, const crowdsec::ListingKey& k) { return a.key.before(k); });
        if (it == index.alerts.end() || !(it->key == key)) return false;
        insert(*it);
    }
    return true;
}

bool ChartCounts::remove(const IndexedAlert& alert) {
    auto number = sourceNumbers.find(std::string_view(alert.source));
    if (number == sourceNumbers.end()) return false;
    Start start{alert.started, alert.scenario, alert.country, alert.asNumber, alert.asName, number->second};
    auto [from, to] = std::equal_range(starts.begin(), starts.end(), start, EarlierStart);
    auto found = std::find(from, to, start);
    if (found == to) return false;
    for (const crowdsec::IndexedDecision& d : *alert.decisions) {
        Expiry expiry{d.until, d.type, d.origin};
        auto [first, last] = std::equal_range(expiries.begin(), expiries.end(), expiry, EarlierExpiry);
        auto match = std::find(first, last, expiry);
        if (match == last) return false;
        if (match->until > at) tallyActive(*match, -1);
        expiries.erase(match);
    }
    if (found->started >= weekStart()) tallyWeek(*found, -1);
    starts.erase(found);
    return true;
}

void ChartCounts::insert(const IndexedAlert& alert) {
    Start start{alert.started, alert.scenario, alert.country, alert.asNumber, alert.asName, sourceNumber(alert.source)};
    if (start.started >= weekStart()) tallyWeek(start, 1);
    starts.insert(std::upper_bound(starts.begin(), starts.end(), start, EarlierStart), start);
    for (const crowdsec::IndexedDecision& d : *alert.decisions) {
        Expiry expiry{d.until, d.type, d.origin};
        if (expiry.until > at) tallyActive(expiry, 1);
        expiries.insert(std::upper_bound(expiries.begin(), expiries.end(), expiry, EarlierExpiry), expiry);
    }
}

void ChartCounts::moveTo(EngineTime now) {
    if (now == at) return;
    // The alerts between the two week starts leave the week (the clock went on) or come back into
    // it (the clock was set back); likewise the decisions between the two moments.
    int64_t sign = now > at ? -1 : 1;
    EngineTime earlier = std::min(at, now), later = std::max(at, now);
    auto weekFrom = firstFrom(starts, &Start::started, earlier - crowdsec::AlertsWeekWindow);
    auto weekTo = firstFrom(starts, &Start::started, later - crowdsec::AlertsWeekWindow);
    for (auto it = weekFrom; it != weekTo; ++it) tallyWeek(*it, sign);
    auto expiredFrom = firstFrom(expiries, &Expiry::until, earlier, true);
    auto expiredTo = firstFrom(expiries, &Expiry::until, later, true);
    for (auto it = expiredFrom; it != expiredTo; ++it) tallyActive(*it, sign);
    at = now;
}

void ChartCounts::tallyWeek(const Start& start, int64_t by) {
    week += by;
    byScenario.add(start.scenario, by);
    byCountry.add(start.country, by);
    bySystem.add(start.asNumber, by);
    if (start.asNumber >= systemNames.size()) systemNames.resize(start.asNumber + 1);
    auto& names = systemNames[start.asNumber];
    auto name = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == start.asName; });
    if (name == names.end()) name = names.emplace(names.end(), start.asName, 0);
    name->second += by;
    if (name->second == 0) names.erase(name);
    bySource.add(start.source, by);
}

int64_t ChartCounts::startedSince(EngineTime since) const {
    return starts.end() - firstFrom(starts, &Start::started, since);
}

std::vector<int64_t> ChartCounts::startedPer(EngineTime start, std::chrono::nanoseconds step, size_t buckets) const {
    std::vector<int64_t> out(buckets, 0);
    auto from = firstFrom(starts, &Start::started, start);
    for (size_t k = 0; k < buckets; ++k) {
        auto to = k + 1 == buckets ? starts.end()
                                   : firstFrom(starts, &Start::started, start + step * static_cast<int64_t>(k + 1));
        out[k] = to - from;
        from = to;
    }
    return out;
}

std::optional<std::chrono::nanoseconds> ChartCounts::untilEdgeReachesStart(EngineTime first,
                                                                           std::chrono::nanoseconds spacing,
                                                                           size_t edges) const {
    // Each edge reaches the first start ahead of it (the first edge also one right on it): the
    // soonest of those, one binary search per edge.
    std::optional<std::chrono::nanoseconds> soonest;
    for (size_t k = 0; k < edges; ++k) {
        EngineTime edge = first + spacing * static_cast<int64_t>(k);
        auto next = firstFrom(starts, &Start::started, edge, k > 0);
        if (next == starts.end()) break;  // no start ahead of this edge, nor of the later ones
        std::chrono::nanoseconds in = next->started - edge;
        if (!soonest || in < *soonest) soonest = in;
    }
    return soonest;
}

std::vector<std::pair<std::string_view, int64_t>> ChartCounts::sources() const {
    std::vector<std::pair<std::string_view, int64_t>> out;
    for (auto [number, count] : bySource.items()) out.emplace_back(sourceTexts[number], count);
    return out;
}

uint32_t ChartCounts::sourceNumber(std::string_view source) {
    if (auto it = sourceNumbers.find(source); it != sourceNumbers.end()) return it->second;
    auto number = static_cast<uint32_t>(sourceTexts.size());
    sourceTexts.emplace_back(source);
    sourceNumbers.emplace(std::string(source), number);
    return number;
}

uint32_t ChartCounts::systemName(uint32_t asNumber, const crowdsec::AlertIndex& index) const {
    if (asNumber < systemNames.size() && systemNames[asNumber].size() == 1) return systemNames[asNumber][0].first;
    // Names that differ between the alerts of one AS: the first in listing order, as a count in
    // that order would have taken it.
    EngineTime from = weekStart();
    for (const IndexedAlert& a : index.alerts) {
        if (a.asNumber == asNumber && a.started >= from) return a.asName;
    }
    return asNumber < systemNames.size() && !systemNames[asNumber].empty() ? systemNames[asNumber][0].first : 0;
}

EngineTime ChartCounts::rankedChangesAt() const {
    EngineTime soonest = EngineTime::max();
    if (auto next = firstFrom(expiries, &Expiry::until, at, true); next != expiries.end()) soonest = next->until;
    if (auto oldest = firstFrom(starts, &Start::started, weekStart()); oldest != starts.end()) {
        soonest = std::min(soonest, oldest->started + crowdsec::AlertsWeekWindow);
    }
    return soonest;
}

}  // namespace palisor::handlers
