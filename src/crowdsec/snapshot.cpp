// The engine snapshot: the alert index with its full reads and small updates, and the shared
// counters.
#include "crowdsec/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "base/memory.h"
#include "base/text.h"
#include "crowdsec/decode.h"

namespace palisor::crowdsec {
namespace {

using namespace std::chrono_literals;

// How far inside an update's window an alert must have started to count as deleted when the
// answer lacks it (request latency and the engine's clock).
constexpr auto WindowEdgeMargin = std::chrono::seconds(2);
// An alert holding this many decisions (an import, a blocklist) is too costly to read again on
// every update: the second it started in is left out of the update windows.
constexpr int64_t HeavyAlertDecisions = 1000;
// Half a second: the engine writes start_at in whole seconds, so a window edge half a second off
// one separates two seconds cleanly.
constexpr auto HalfSecond = std::chrono::milliseconds(500);

// How far apart two reads of one decision may put its expiry and still be the same record: the
// engine gives the time left, which each read adds to its own clock after the answer came.
constexpr auto SameExpiryTolerance = std::chrono::seconds(2);

// A window of start_at: from and to, each when given.
struct StartWindow {
    std::optional<EngineTime> from;
    std::optional<EngineTime> to;
};

// The end of a window less the margin, or no end.
std::optional<EngineTime> inner(const std::optional<EngineTime>& to) {
    return to ? std::optional(*to - WindowEdgeMargin) : std::nullopt;
}

// The alert of `key` in a version (its alerts are in listing order), or null.
const IndexedAlert* findAlert(const AlertIndex& version, const ListingKey& key) {
    auto it = std::lower_bound(version.alerts.begin(), version.alerts.end(), key,
                               [](const IndexedAlert& a, const ListingKey& k) { return a.key.before(k); });
    return it != version.alerts.end() && it->key == key ? &*it : nullptr;
}

// True when the alerts an update read (in `windows`) change the earlier version: an alert it
// did not hold, one whose number of decisions moved, or one well inside the windows that the
// answers no longer hold. Every page of the listing pages runs this against the whole index, so
// the read alerts (a few) are looked up in its order rather than the index hashed each time.
bool updateChanges(const AlertIndex& earlier, const std::vector<StartWindow>& windows,
                   const std::vector<std::pair<AlertSummary, EngineTime>>& read) {
    std::unordered_set<int64_t> seen;
    for (const auto& [alert, readAt] : read) {
        const IndexedAlert* known = findAlert(earlier, listingKey(alert.ID, alert.CreatedAt));
        if (known == nullptr || known->decisionCount != alert.DecisionCount) return true;
        seen.insert(alert.ID);
    }
    for (const IndexedAlert& a : earlier.alerts) {
        for (const StartWindow& window : windows) {
            auto to = inner(window.to);
            if (a.started >= *window.from + WindowEdgeMargin && (!to || a.started <= *to) && !seen.contains(a.key.id)) {
                return true;
            }
        }
    }
    return false;
}

// The windows of an update: every start from `from` on, except the seconds in which heavy alerts
// already read started (their decisions come again at the next full read).
std::vector<StartWindow> updateWindows(const AlertIndex& earlier, EngineTime from) {
    std::vector<EngineTime> cuts;
    for (const IndexedAlert& a : earlier.alerts) {
        if (a.decisionCount >= HeavyAlertDecisions && a.started >= from) {
            cuts.push_back(std::chrono::floor<std::chrono::seconds>(a.started));
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<StartWindow> windows;
    EngineTime lower = from;
    for (EngineTime cut : cuts) {
        if (cut - HalfSecond > lower) windows.push_back({lower, cut - HalfSecond});
        lower = std::max(lower, cut + std::chrono::seconds(1) - HalfSecond);
    }
    windows.push_back({lower, std::nullopt});
    return windows;
}
Context withWait(const Context& ctx, std::chrono::milliseconds wait) { return Context::withTimeout(ctx, wait); }

// The change from `first.from` to the version `then` made from the one `first` made: an alert
// `then` removed that `first` had added was never in the earliest version as it was.
IndexChange compose(IndexChange first, IndexChange then) {
    for (IndexedAlert& gone : then.removed) {
        auto it = std::find(first.added.begin(), first.added.end(), gone.key);
        if (it != first.added.end()) {
            first.added.erase(it);
        } else {
            first.removed.push_back(std::move(gone));
        }
    }
    first.added.insert(first.added.end(), then.added.begin(), then.added.end());
    return first;
}

// A fetch of how many records a cscli listing gives.
template <class Record>
SharedSource<int64_t>::Fetch countOf(std::shared_ptr<CLIClient> cli,
                                     Result<std::vector<Record>> (CLIClient::*list)(const Context&) const) {
    return [cli = std::move(cli), list](const Context& ctx) -> Result<int64_t> {
        PALISOR_ASSIGN_OR_RETURN(auto records, ((*cli).*list)(ctx));
        return static_cast<int64_t>(records.size());
    };
}

}  // namespace

uint32_t TextTable::intern(std::string_view text) {
    std::lock_guard lock(mu);
    if (auto it = numbers.find(text); it != numbers.end()) return it->second;
    auto number = static_cast<uint32_t>(texts.size());
    texts.emplace_back(text);
    numbers.emplace(texts.back(), number);
    return number;
}

const std::string& TextTable::text(uint32_t number) const {
    std::lock_guard lock(mu);
    return texts.at(number);
}

int64_t AlertIndex::countStartedSince(EngineTime since) const {
    return std::count_if(alerts.begin(), alerts.end(), [&](const IndexedAlert& a) { return a.started >= since; });
}

int64_t AlertIndex::countActiveDecisions(EngineTime now) const {
    int64_t count = 0;
    for (const IndexedAlert& a : alerts) {
        // A simulated decision is stored but never enforced (bouncers do not receive it).
        for (const IndexedDecision& d : *a.decisions) count += d.until > now && !d.simulated ? 1 : 0;
    }
    return count;
}

Tallies AlertIndex::tallies(EngineTime since) const {
    Tallies tallies;
    for (const IndexedAlert& a : alerts) {
        if (a.started < since) continue;
        ++tallies.byScenario[text(a.scenario)];
        ++tallies.byCountry[text(a.country)];
        auto hour = std::chrono::floor<std::chrono::hours>(a.started).time_since_epoch();
        ++tallies.byHour[std::chrono::duration_cast<std::chrono::seconds>(hour).count()];
    }
    return tallies;
}

DecisionPage AlertIndex::decisions(const DecisionFilter& filter, EngineTime now, int64_t skip, size_t count) const {
    DecisionPage page;
    auto wanted = [&](const IndexedDecision& d) {
        return d.until > now && (filter.Type.empty() || text(d.type) == filter.Type) &&
               (filter.Scope.empty() || asciiLower(text(d.scope)) == asciiLower(filter.Scope)) &&
               (filter.Value.empty() || d.value == filter.Value) &&
               (filter.Origin.empty() || text(d.origin) == filter.Origin);
    };
    for (const IndexedAlert& a : alerts) {
        for (const IndexedDecision& d : *a.decisions) {
            if (!wanted(d)) continue;
            if (skip > 0) {
                --skip;
                continue;
            }
            if (page.rows.size() == count) {
                page.more = true;
                return page;
            }
            page.rows.push_back(record(d, now));
        }
    }
    return page;
}

Decision AlertIndex::record(const IndexedDecision& d, EngineTime now) const {
    Decision out;
    out.ID = d.id;
    out.Origin = text(d.origin);
    out.Type = text(d.type);
    out.Scope = text(d.scope);
    out.Value = d.value;
    out.Duration = durationText(d.until - now);
    out.Scenario = text(d.scenario);
    out.Simulated = d.simulated;
    out.Until = formatEngineTime(d.until);
    return out;
}

AlertRow AlertIndex::row(const IndexedAlert& a) const {
    AlertRow out;
    out.ID = a.key.id;
    out.CreatedAt = a.createdAt;
    out.Scenario = text(a.scenario);
    out.Source.Value = a.source;
    out.Source.CN = text(a.country);
    out.EventsCount = a.eventsCount;
    out.DecisionCount = a.decisionCount;
    out.Simulated = a.simulated;
    out.StartAt = a.startAt;
    return out;
}

// True when two reads of an alert give the same record, but for the expiries of its decisions,
// each within SameExpiryTolerance (`a` and `b` use one text table).
bool sameRead(const IndexedAlert& a, const IndexedAlert& b) {
    if (!(a.key == b.key) || a.started != b.started || a.scenario != b.scenario || a.country != b.country ||
        a.asNumber != b.asNumber || a.asName != b.asName || a.decisionCount != b.decisionCount ||
        a.eventsCount != b.eventsCount || a.simulated != b.simulated || a.source != b.source ||
        a.startAt != b.startAt || a.createdAt != b.createdAt || a.decisions->size() != b.decisions->size()) {
        return false;
    }
    return std::equal(a.decisions->begin(), a.decisions->end(), b.decisions->begin(),
                      [](const IndexedDecision& x, const IndexedDecision& y) {
                          auto apart = x.until > y.until ? x.until - y.until : y.until - x.until;
                          return x.id == y.id && x.type == y.type && x.scope == y.scope && x.origin == y.origin &&
                                 x.scenario == y.scenario && x.simulated == y.simulated && x.value == y.value &&
                                 apart <= SameExpiryTolerance;
                      });
}

uint64_t NextIndexSerial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

AlertIndexBuilder::AlertIndexBuilder(std::shared_ptr<TextTable> table) : texts(std::move(table)) {}

void AlertIndexBuilder::startFrom(const AlertIndex& earlier) {
    earlierSerial = earlier.serial;
    base = &earlier;
    baseById.resize(earlier.alerts.size());
    std::iota(baseById.begin(), baseById.end(), 0U);
    std::sort(baseById.begin(), baseById.end(),
              [&](uint32_t x, uint32_t y) { return earlier.alerts[x].key.id < earlier.alerts[y].key.id; });
    baseGone.assign(earlier.alerts.size(), 0);
}

std::optional<size_t> AlertIndexBuilder::basePosition(int64_t id) const {
    if (!base) return std::nullopt;
    auto it = std::lower_bound(baseById.begin(), baseById.end(), id,
                               [&](uint32_t at, int64_t wanted) { return base->alerts[at].key.id < wanted; });
    if (it == baseById.end() || base->alerts[*it].key.id != id) return std::nullopt;
    return *it;
}

void AlertIndexBuilder::compareWith(std::shared_ptr<const AlertIndex> earlier) {
    // Texts are compared by their numbers: a version of another table is not compared.
    if (earlier && earlier->texts == texts) compared = std::move(earlier);
}

Status AlertIndexBuilder::add(const AlertSummary& alert, EngineTime readAt) {
    ListingKey key = listingKey(alert.ID, alert.CreatedAt);
    IndexedAlert entry;
    entry.key = key;
    // The engine always writes a start; an alert without a readable one counts from its creation.
    auto started = parseEngineTime(alert.StartAt);
    entry.started = started ? *started : EngineTime(std::chrono::seconds(std::max<int64_t>(key.created, 0)));
    entry.scenario = texts->intern(alert.Scenario);
    entry.country = texts->intern(alert.Source.CN);
    entry.asNumber = texts->intern(alert.Source.AsNumber);
    entry.asName = texts->intern(alert.Source.AsName);
    entry.decisionCount = alert.DecisionCount;
    entry.source = alert.Source.Value;
    entry.eventsCount = alert.EventsCount;
    entry.simulated = alert.Simulated;
    entry.startAt = alert.StartAt;
    entry.createdAt = alert.CreatedAt;
    auto decisions = std::make_shared<std::vector<IndexedDecision>>();
    for (const Decision& d : alert.Decisions) {
        // The engine writes the time a decision has left, negative once it has expired.
        auto left = parseEngineDuration(d.Duration);
        if (!left || left->count() <= 0) continue;
        IndexedDecision kept;
        kept.id = d.ID;
        kept.until = readAt + *left;
        kept.type = texts->intern(d.Type);
        kept.scope = texts->intern(d.Scope);
        kept.origin = texts->intern(d.Origin);
        kept.scenario = texts->intern(d.Scenario);
        kept.value = d.Value;
        kept.simulated = d.Simulated;
        decisions->push_back(std::move(kept));
    }
    decisions->shrink_to_fit();
    entry.decisions = std::move(decisions);
    // An alert of the earlier version read again (the look-back reads each recent one on every
    // update): it changes as a whole, its decisions' expiries counted from a later answer.
    if (auto at = basePosition(alert.ID); at && !baseGone[*at]) {
        removed.push_back(base->alerts[*at]);
        baseGone[*at] = 1;
    }
    byId.insert_or_assign(alert.ID, std::move(entry));
    return Ok();
}

void AlertIndexBuilder::dropUnseenWithin(EngineTime from, std::optional<EngineTime> to) {
    if (!base) return;  // a full read keeps every alert it read
    for (size_t at = 0; at < base->alerts.size(); ++at) {
        const IndexedAlert& a = base->alerts[at];
        if (baseGone[at] || a.started < from || (to && a.started > *to)) continue;
        removed.push_back(a);
        baseGone[at] = 1;
    }
}

std::shared_ptr<const AlertIndex> AlertIndexBuilder::finish(EngineTime syncedAt) {
    auto index = std::make_shared<AlertIndex>();
    index->texts = texts;
    index->syncedAt = syncedAt;
    index->serial = NextIndexSerial();
    auto listed = [](const IndexedAlert& a, const IndexedAlert& b) { return a.key.before(b.key); };
    std::vector<IndexedAlert> read;
    read.reserve(byId.size());
    for (auto& [id, entry] : byId) read.push_back(std::move(entry));
    byId.clear();
    std::sort(read.begin(), read.end(), listed);
    if (base) {
        IndexChange change{.from = *earlierSerial, .removed = std::move(removed), .added = {}};
        change.added.reserve(read.size());
        for (const IndexedAlert& a : read) change.added.push_back(a.key);
        index->change = std::move(change);
        // The earlier alerts kept are in listing order already: merged with those read.
        index->alerts.reserve(base->alerts.size() -
                              static_cast<size_t>(std::count(baseGone.begin(), baseGone.end(), 1)) + read.size());
        auto next = read.begin();
        for (size_t at = 0; at < base->alerts.size(); ++at) {
            if (baseGone[at]) continue;
            const IndexedAlert& kept = base->alerts[at];
            for (; next != read.end() && listed(*next, kept); ++next) index->alerts.push_back(std::move(*next));
            index->alerts.push_back(kept);
        }
        for (; next != read.end(); ++next) index->alerts.push_back(std::move(*next));
    } else {
        index->alerts = std::move(read);
    }
    removed.clear();
    earlierSerial.reset();
    base = nullptr;
    baseById.clear();
    baseGone.clear();
    if (compared) {
        index->change = changeFrom(*compared, *index);
        compared.reset();
    }
    return index;
}

// The two versions walked together in listing order: an alert read as the earlier one holds it
// takes the earlier decisions (the rest is equal), any other is a change.
IndexChange AlertIndexBuilder::changeFrom(const AlertIndex& earlier, AlertIndex& read) {
    IndexChange change{.from = earlier.serial, .removed = {}, .added = {}};
    auto old = earlier.alerts.begin();
    for (IndexedAlert& a : read.alerts) {
        for (; old != earlier.alerts.end() && old->key.before(a.key); ++old) change.removed.push_back(*old);
        if (old != earlier.alerts.end() && old->key == a.key) {
            if (sameRead(*old, a)) {
                a.decisions = (old++)->decisions;
                continue;
            }
            change.removed.push_back(*old++);
        }
        change.added.push_back(a.key);
    }
    change.removed.insert(change.removed.end(), old, earlier.alerts.end());
    return change;
}

EngineSnapshot::EngineSnapshot(std::shared_ptr<LAPIClient> lapiClient, std::shared_ptr<CLIClient> cliClient,
                               bool cscliAvailable, SnapshotOptions snapshotOptions)
    : lapi(std::move(lapiClient)),
      cli(std::move(cliClient)),
      cliAvailable(cscliAvailable),
      options(snapshotOptions),
      index(
          "alerts", [this](const Context& ctx) { return refresh(ctx); }, options.alertsFreshFor,
          options.alertsDeadline),
      bouncers("bouncers", countOf(cli, &CLIClient::ListBouncers), options.countersFreshFor, options.cscliDeadline),
      machines("machines", countOf(cli, &CLIClient::ListMachines), options.countersFreshFor, options.cscliDeadline),
      health(
          "health", [this](const Context& ctx) -> Result<EngineHealth> { return lapi->CheckHealth(ctx); },
          options.healthFreshFor, options.healthDeadline) {
    index.afterEachFetch([this](const Result<std::shared_ptr<const AlertIndex>>& read) {
        if (!read || !*read || (*read)->serial == lastHanded) return;
        lastHanded = (*read)->serial;
        std::vector<AlertsListener> called;
        {
            std::lock_guard lock(listenersMu);
            called = listeners;
        }
        for (const AlertsListener& listener : called) listener(*read);
    });
}

void EngineSnapshot::onNewAlerts(AlertsListener listener) {
    std::lock_guard lock(listenersMu);
    listeners.push_back(std::move(listener));
}

// The sources' threads call back into this object: they end with the sources, which are
// destroyed (in reverse order) before the fields they use.
EngineSnapshot::~EngineSnapshot() = default;

Result<std::shared_ptr<const AlertIndex>> EngineSnapshot::refresh(const Context& ctx) {
    EngineTime began = engineNow();
    auto steadyBegan = Context::Clock::now();
    std::shared_ptr<const AlertIndex> earlier;
    EngineTime since;
    bool full = false;
    {
        std::lock_guard lock(mu);
        earlier = current;
        since = syncedAt - options.lookBack;
        auto spacing =
            std::max<Context::Clock::duration>(options.reconcileEvery, options.fullReadSpacing * lastFullReadTook);
        full = !earlier || steadyBegan - lastFullRead >= spacing;
    }

    // A full read walks every alert; an update the windows of updateWindows. The alerts are kept
    // with the time each was read at (the time left on its decisions counts from then).
    std::vector<StartWindow> windows{StartWindow{}};
    if (!full) windows = updateWindows(*earlier, since);
    std::vector<std::pair<AlertSummary, EngineTime>> read;
    for (const StartWindow& window : windows) {
        AlertQuery query;
        query.StartedAfter = window.from;
        query.StartedBefore = window.to;
        AlertListing<AlertSummary> listing(*lapi, query, decodeAlertSummaries);
        PALISOR_TRY(listing.forEach(ctx, AlertPageLimit, [&](AlertSummary&& alert) {
            read.emplace_back(std::move(alert), engineNow());
            return true;
        }));
    }

    std::shared_ptr<const AlertIndex> fresh;
    if (!full && !updateChanges(*earlier, windows, read)) {
        fresh = earlier;  // the usual update: nothing new, nothing gone
    } else {
        AlertIndexBuilder builder(texts);
        if (!full) {
            builder.startFrom(*earlier);
        } else {
            builder.compareWith(earlier);
        }
        for (const auto& [alert, readAt] : read) PALISOR_TRY(builder.add(alert, readAt));
        if (!full) {
            for (const StartWindow& window : windows) {
                builder.dropUnseenWithin(*window.from + WindowEdgeMargin, inner(window.to));
            }
        }
        fresh = builder.finish(began);
        // A full read that found the engine as the index knew it: the version stays, as after
        // an update that changes nothing.
        if (full && fresh->change && fresh->change->removed.empty() && fresh->change->added.empty()) fresh = earlier;
    }
    read.clear();

    std::lock_guard lock(mu);
    // What Palisor deleted before this read began is gone from the engine's answers.
    std::vector<Forgotten> pending;
    for (const Forgotten& f : forgotten) {
        if (f.at >= began) pending.push_back(f);
    }
    bool seen = fresh == earlier;
    current = applyForgotten(std::move(fresh), seen);
    forgotten = std::move(pending);
    syncedAt = began;
    answered(IndexSource);
    if (full) {
        lastFullRead = steadyBegan;
        lastFullReadTook = Context::Clock::now() - steadyBegan;
        memory::Trim();
    }
    return current;
}

std::shared_ptr<const AlertIndex> EngineSnapshot::applyForgotten(std::shared_ptr<const AlertIndex> version,
                                                                 bool published) {
    if (!version || forgotten.empty()) return version;
    // Most refreshes while deletions are pending find them gone from the engine's answers
    // already: the version is then handed on as it is, without a copy.
    std::unordered_set<int64_t> alertIds, decisionIds;
    for (const Forgotten& f : forgotten) (f.alert ? alertIds : decisionIds).insert(f.id);
    bool holdsAny = std::any_of(version->alerts.begin(), version->alerts.end(), [&](const IndexedAlert& a) {
        return alertIds.contains(a.key.id) ||
               std::any_of(a.decisions->begin(), a.decisions->end(),
                           [&](const IndexedDecision& d) { return decisionIds.contains(d.id); });
    });
    if (!holdsAny) return version;
    auto edited = std::make_shared<AlertIndex>(*version);
    edited->serial = NextIndexSerial();
    // Each alert edited is noted as it was in `version` once, however many of its decisions go.
    IndexChange edits{.from = version->serial, .removed = {}, .added = {}};
    auto editedBefore = [&](const ListingKey& key) { return std::find(edits.added.begin(), edits.added.end(), key); };
    for (const Forgotten& f : forgotten) {
        if (f.alert) {
            std::erase_if(edited->alerts, [&](IndexedAlert& a) {
                if (a.key.id != f.id) return false;
                if (auto it = editedBefore(a.key); it != edits.added.end()) {
                    edits.added.erase(it);
                } else {
                    edits.removed.push_back(std::move(a));
                }
                return true;
            });
            continue;
        }
        for (IndexedAlert& a : edited->alerts) {
            auto it = std::find_if(a.decisions->begin(), a.decisions->end(),
                                   [&](const IndexedDecision& d) { return d.id == f.id; });
            if (it == a.decisions->end()) continue;
            if (editedBefore(a.key) == edits.added.end()) {
                edits.removed.push_back(a);
                edits.added.push_back(a.key);
            }
            auto kept = std::make_shared<std::vector<IndexedDecision>>(*a.decisions);
            kept->erase(kept->begin() + (it - a.decisions->begin()));
            a.decisions = std::move(kept);
            a.decisionCount = std::max<int64_t>(0, a.decisionCount - 1);
        }
    }
    // A version no one has seen is replaced whole: the change runs from the one it was made from.
    if (published) {
        edited->change = std::move(edits);
    } else if (version->change) {
        edited->change = compose(*version->change, std::move(edits));
    } else {
        edited->change.reset();
    }
    return edited;
}

Result<std::shared_ptr<const AlertIndex>> EngineSnapshot::alerts(const Context& ctx,
                                                                 std::optional<Context::Clock::duration> maxAge) {
    return alerts(ctx, askAlerts(maxAge));
}

EngineSnapshot::AlertsAsked EngineSnapshot::askAlerts(std::optional<Context::Clock::duration> maxAge) {
    return AlertsAsked{.need = index.ask(maxAge)};
}

EngineSnapshot::AlertsAsked EngineSnapshot::askAlertsSince(Context::Clock::time_point since) {
    return AlertsAsked{.need = index.askSince(since)};
}

Result<std::shared_ptr<const AlertIndex>> EngineSnapshot::alerts(const Context& ctx, AlertsAsked asked) {
    PALISOR_TRY(index.wait(ctx, asked.need));
    return heldAlerts();
}

std::shared_ptr<const AlertIndex> EngineSnapshot::heldAlerts() {
    std::lock_guard lock(mu);
    return current;
}

EngineHealth EngineSnapshot::engineHealth(const Context& ctx) {
    auto answer = health.get(withWait(ctx, options.healthWait), /*staleOk=*/true);
    return answer ? *answer : EngineHealth::Unreachable;
}

void EngineSnapshot::warmUp() { index.prefetch(); }

void EngineSnapshot::forgetAlert(int64_t id) {
    std::lock_guard lock(mu);
    forgotten.push_back({true, id, engineNow()});
    current = applyForgotten(current, true);
}

void EngineSnapshot::forgetDecision(int64_t id) {
    std::lock_guard lock(mu);
    forgotten.push_back({false, id, engineNow()});
    current = applyForgotten(current, true);
}

void EngineSnapshot::invalidate() { index.invalidate(); }

void EngineSnapshot::invalidateCounters() {
    bouncers.invalidate();
    machines.invalidate();
}

void EngineSnapshot::answered(std::string_view source) {
    EngineTime now = engineNow();
    std::lock_guard lock(answersMu);
    if (auto it = answers.find(source); it != answers.end()) {
        it->second = now;
    } else {
        answers.emplace(std::string(source), now);
    }
}

std::optional<EngineTime> EngineSnapshot::lastAnswer(std::string_view source) const {
    std::lock_guard lock(answersMu);
    auto it = answers.find(source);
    if (it == answers.end()) return std::nullopt;
    return it->second;
}

Counters EngineSnapshot::counters(const Context& ctx) {
    index.prefetch();
    health.prefetch();
    if (cliAvailable) {
        bouncers.prefetch();
        machines.prefetch();
    }
    Counters counters;
    auto version = alerts(withWait(ctx, options.alertsWait));
    if (version) {
        EngineTime now = engineNow();
        counters.alerts24h = (*version)->countStartedSince(now - AlertsDayWindow);
        counters.alerts7d = (*version)->countStartedSince(now - AlertsWeekWindow);
        counters.decisions = (*version)->countActiveDecisions(now);
    } else {
        for (const char* key : {"decisions", "alerts_24h", "alerts_7d"}) counters.reasons.emplace(key, version.error());
    }
    if (!cliAvailable) {
        for (const char* key : {"bouncers", "machines"}) {
            counters.reasons.emplace(key, Error(ErrorCode::Unavailable, "cscli is not available"));
        }
    } else {
        for (auto [key, source, slot] : {std::tuple{"bouncers", &bouncers, &counters.bouncers},
                                         std::tuple{"machines", &machines, &counters.machines}}) {
            auto count = source->get(withWait(ctx, options.countersWait));
            if (count) {
                *slot = *count;
            } else {
                counters.reasons.emplace(key, count.error());
            }
        }
    }
    counters.health = engineHealth(ctx);
    counters.healthy = counters.health == EngineHealth::Healthy;
    return counters;
}

}  // namespace palisor::crowdsec
