// EngineSnapshot: what the dashboard's counters and the listing pages know of the engine, shared
// by every request. It holds an index of every alert (id, created and start times, scenario,
// country, AS, number of decisions) with the active decisions of every origin, and the cscli counters
// (bouncers, machines) and the health answer, each a SharedSource: fetched by one computation at a
// time whatever the number of open tabs, reused while younger than a few seconds, fetched
// concurrently under deadlines of their own, and unknown (with the reason) when its fetch failed.
//
//   auto snapshot = std::make_shared<EngineSnapshot>(lapi, cli, cliAvailable);
//   Counters c = snapshot->counters(ctx);     // the status API
//   auto index = snapshot->alerts(ctx);       // the listing pages: a shared, immutable index
//   auto asked = snapshot->askAlerts(0s);     // or: the update started, the held version worked
//   auto held = snapshot->heldAlerts();       // from, the update waited for after
//   auto now = snapshot->alerts(ctx, asked);
//
// The index is read in full once (every alert through the listing road, in pages of 100), then
// kept up to date by small requests for the alerts that started since the last one (with a
// look-back for alerts posted late; recent alerts missing from such an answer were deleted; the
// start second of an alert holding thousands of decisions, an import, is left out of them), and
// read in full again now and then, so that older alerts and decisions deleted behind its back drop
// out too (an alert read as the index held it keeps its entry: a full read of an engine unchanged
// leaves the version as it was). Deletions made through Palisor are applied at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/alert_listing.h"
#include "crowdsec/cli.h"
#include "crowdsec/engine_time.h"
#include "crowdsec/lapi.h"
#include "crowdsec/shared_source.h"

namespace palisor::crowdsec {

// The windows of the alert counters (alerts started at or after now minus the window); the charts
// of the dashboard cut the same windows.
inline constexpr std::chrono::hours AlertsDayWindow{24};
inline constexpr std::chrono::hours AlertsWeekWindow{168};

// The engine's default ceiling on the alerts it keeps (db_config.flush.max_items).
inline constexpr int64_t EngineDefaultMaxAlerts = 5000;

// Texts that many index entries share (scenarios, countries, origins, types, scopes), stored once.
// Append-only: an entry's number and its text stay valid for the table's lifetime.
class TextTable {
public:
    uint32_t intern(std::string_view text);
    const std::string& text(uint32_t number) const;

private:
    mutable std::mutex mu;
    std::deque<std::string> texts;
    std::unordered_map<std::string_view, uint32_t> numbers;  // views into `texts`
};

// One active decision as the index keeps it.
struct IndexedDecision {
    int64_t id = 0;
    EngineTime until;  // when it expires: the answer's time plus the duration it had left
    uint32_t type = 0, scope = 0, origin = 0, scenario = 0;  // TextTable numbers
    std::string value;
    bool simulated = false;
};

struct IndexedAlert {
    ListingKey key;         // created second and id: its place in the listing
    EngineTime started;     // start_at
    uint32_t scenario = 0;  // TextTable numbers
    uint32_t country = 0;
    uint32_t asNumber = 0;  // the source's autonomous system: its number and name, as texts
    uint32_t asName = 0;
    int64_t decisionCount = 0;  // every decision it holds, expired ones included
    // What the listing rows show besides: the source's value, the events, the texts of the times.
    std::string source;
    int32_t eventsCount = 0;
    bool simulated = false;  // raised by a scenario in simulation mode: its decisions are not enforced
    std::string startAt;
    std::string createdAt;
    // Its decisions that had not expired when it was read, in the engine's order; shared between
    // index versions.
    std::shared_ptr<const std::vector<IndexedDecision>> decisions;
};

// How the alerts of a window spread (for charts): by scenario, by country, by hour of start.
struct Tallies {
    std::map<std::string, int64_t> byScenario;
    std::map<std::string, int64_t> byCountry;  // "" for alerts without a country
    std::map<int64_t, int64_t> byHour;         // start of the hour (seconds since 1970) -> alerts
};

// A page of the active decisions that match a filter.
struct DecisionPage {
    std::vector<Decision> rows;
    bool more = false;  // more decisions match after these
};

// How a version was made from an earlier one (by an update, a full read or Palisor's deletions),
// for those that keep numbers over the index and would rather apply a few alerts than count them
// all again. A replaced alert is both removed (as it was) and added (as it is). The earlier version
// is named by its serial, so that no version keeps another alive.
struct IndexChange {
    uint64_t from = 0;                  // the earlier version's serial
    std::vector<IndexedAlert> removed;  // alerts of the earlier version this one lacks, as they were
    std::vector<ListingKey> added;      // alerts of this version the earlier one lacked, as they are
};

// One immutable version of the index.
class AlertIndex {
public:
    // In listing order (newest created first, then highest id).
    std::vector<IndexedAlert> alerts;
    std::shared_ptr<TextTable> texts;
    EngineTime syncedAt;  // when the requests that built this version began (an update that changes
                          // nothing keeps the version it read against)
    uint64_t serial = 0;  // unique to this version among those made by AlertIndexBuilder and its edits
    // How it was made from an earlier version; none for the first read.
    std::optional<IndexChange> change;

    // The alerts whose start is at or after `since` (the engine's "since" filter).
    int64_t countStartedSince(EngineTime since) const;
    // The decisions still active at `now` and enforced (not simulated), over every alert.
    int64_t countActiveDecisions(EngineTime now) const;
    Tallies tallies(EngineTime since) const;
    const std::string& text(uint32_t number) const { return texts->text(number); }

    // The decisions active at `now` that match `filter` (its Type, Scope, Value and Origin, each
    // when not empty; the scope without regard to letter case), in listing order (the alerts'
    // order, then the engine's order within an alert): `count` of them after the first `skip`.
    // The limit and offset of the filter are not used.
    DecisionPage decisions(const DecisionFilter& filter, EngineTime now, int64_t skip, size_t count) const;

    // The record of one decision as the pages show it: the time left and the expiry from `now`.
    Decision record(const IndexedDecision& decision, EngineTime now) const;

    // The listing row of one alert, as the engine's answer gave it when it was read.
    AlertRow row(const IndexedAlert& alert) const;
};

// The counters of the status API; an empty optional is unknown, with the failure behind it in
// `reasons` (the status API puts it in words).
struct Counters {
    std::optional<int64_t> decisions;
    std::optional<int64_t> alerts24h;
    std::optional<int64_t> alerts7d;
    std::optional<int64_t> bouncers;
    std::optional<int64_t> machines;
    bool healthy = false;
    EngineHealth health = EngineHealth::Unreachable;
    std::map<std::string, Error> reasons;  // JSON key -> why its value is unknown
};

struct SnapshotOptions {
    // A result younger than this is handed out again without asking the engine (app::NewFront sets
    // the counters' reuse to the dashboard's poll period).
    std::chrono::milliseconds alertsFreshFor{5000};
    // Bouncers and machines change rarely (and Palisor's own changes invalidate them): as long as
    // the dashboard's default poll, so that more open tabs do not mean more cscli runs.
    std::chrono::milliseconds countersFreshFor{15000};
    // A probe is cheap and the badge should turn as soon as the engine stops: probes are shared
    // only by callers of the same second.
    std::chrono::milliseconds healthFreshFor{1000};
    // Each fetch's own deadline.
    std::chrono::milliseconds alertsDeadline{60000};
    std::chrono::milliseconds cscliDeadline{20000};
    std::chrono::milliseconds healthDeadline{5000};
    // How long the status API waits for a source before showing it as unknown (the fetch goes on).
    std::chrono::milliseconds alertsWait{10000};
    std::chrono::milliseconds countersWait{5000};
    std::chrono::milliseconds healthWait{1000};
    // An update asks for the alerts that started since the last one and this much before.
    std::chrono::seconds lookBack{60};
    // The index is read in full again after this long, or after `fullReadSpacing` times as long
    // as the last full read took, whichever is longer: a costly engine is read whole less often.
    std::chrono::seconds reconcileEvery{60};
    int fullReadSpacing = 20;
};

class EngineSnapshot {
public:
    EngineSnapshot(std::shared_ptr<LAPIClient> lapi, std::shared_ptr<CLIClient> cli, bool cliAvailable,
                   SnapshotOptions options = {});
    ~EngineSnapshot();
    EngineSnapshot(const EngineSnapshot&) = delete;
    EngineSnapshot& operator=(const EngineSnapshot&) = delete;

    // The counters, every source fetched (or reused) concurrently; each waited for within its
    // own wait and `ctx`.
    Counters counters(const Context& ctx);

    // The current index version, refreshed when older than alertsFreshFor (or than `maxAge`: the
    // listing pages ask for one no older than their request), or why there is none.
    Result<std::shared_ptr<const AlertIndex>> alerts(const Context& ctx,
                                                     std::optional<Context::Clock::duration> maxAge = std::nullopt);

    // The same read in two steps, so that a page can work from the version it holds while the
    // engine answers: askAlerts starts the refresh alerts() would wait for (when one is needed)
    // and returns at once; alerts(ctx, asked) waits for it as alerts(ctx, maxAge) does.
    struct AlertsAsked {
        Context::Clock::time_point need;  // the refresh waited for began no earlier
    };
    AlertsAsked askAlerts(std::optional<Context::Clock::duration> maxAge = std::nullopt);
    // As askAlerts, for a refresh begun at or after `since` (a request's arrival: an update asked
    // for when the request was handed over counts for its handler too).
    AlertsAsked askAlertsSince(Context::Clock::time_point since);
    Result<std::shared_ptr<const AlertIndex>> alerts(const Context& ctx, AlertsAsked asked);
    // The version the last good read left (Palisor's deletions applied), without asking the
    // engine; nullptr before the first. An update that finds the engine unchanged hands this very
    // version out again.
    std::shared_ptr<const AlertIndex> heldAlerts();

    // `listener` is called with each index version a read hands out that differs from the last
    // one handed out, on the read's own thread, once the callers waiting for that read have it:
    // what a new version shows can be made ready before anyone asks (the dashboard draws its
    // charts). A version Palisor's own deletions make between reads is heard of with the next read
    // that hands it on. It must not wait for the index.
    using AlertsListener = std::function<void(const std::shared_ptr<const AlertIndex>&)>;
    void onNewAlerts(AlertsListener listener);

    // The engine's health, shared: a probe runs at most once per healthFreshFor; a caller waits for
    // it up to healthWait, then takes the last answer (Unreachable before any).
    EngineHealth engineHealth(const Context& ctx);
    bool healthy(const Context& ctx) { return engineHealth(ctx) == EngineHealth::Healthy; }

    // Starts the first full read of the index without waiting for it (at start-up).
    void warmUp();

    // Palisor deleted this alert or decision: it leaves the index now.
    void forgetAlert(int64_t id);
    void forgetDecision(int64_t id);
    // Palisor changed the engine (a decision added): the next read asks the engine again.
    void invalidate();
    // Palisor changed the bouncers or machines: their counters are asked for again.
    void invalidateCounters();

    // When the engine last answered a read of `source`, for the pages that then cannot read it
    // and say since when. The index records IndexSource at every good read; the pages record the
    // cscli reads they make ("bouncers", "metrics", ...).
    static constexpr std::string_view IndexSource = "alerts";
    void answered(std::string_view source);
    std::optional<EngineTime> lastAnswer(std::string_view source) const;

private:
    Result<std::shared_ptr<const AlertIndex>> refresh(const Context& ctx);
    // `published`: `index` was handed out (the change runs from it), else it replaces the version
    // it was made from.
    std::shared_ptr<const AlertIndex> applyForgotten(std::shared_ptr<const AlertIndex> index, bool published);

    std::shared_ptr<LAPIClient> lapi;
    std::shared_ptr<CLIClient> cli;
    const bool cliAvailable;
    const SnapshotOptions options;
    std::shared_ptr<TextTable> texts = std::make_shared<TextTable>();

    std::mutex mu;                              // guards the fields below
    std::shared_ptr<const AlertIndex> current;  // the last good version, for the next update
    EngineTime syncedAt;                        // when the requests of the last good read began
    Context::Clock::time_point lastFullRead{};
    Context::Clock::duration lastFullReadTook{};
    // What Palisor deleted, kept out of every version until a read that began after the deletion.
    struct Forgotten {
        bool alert = false;  // else a decision
        int64_t id = 0;
        EngineTime at;
    };
    std::vector<Forgotten> forgotten;

    // Called on the index's thread, which ends (with `index`) before these go.
    std::mutex listenersMu;  // guards `listeners`
    std::vector<AlertsListener> listeners;
    std::optional<uint64_t> lastHanded;  // the serial of the last version handed out (the index's thread's own)

    mutable std::mutex answersMu;  // guards `answers`
    std::map<std::string, EngineTime, std::less<>> answers;

    SharedSource<std::shared_ptr<const AlertIndex>> index;
    SharedSource<int64_t> bouncers;
    SharedSource<int64_t> machines;
    SharedSource<EngineHealth> health;
};

// Builds an index version from alerts read at `readAt`: used for full reads and, through
// `update`, for the alerts of a small request. Exposed for the tests.
class AlertIndexBuilder {
public:
    explicit AlertIndexBuilder(std::shared_ptr<TextTable> texts);
    // Starts from an earlier version: its alerts are kept unless `add` replaces them, and the
    // version made notes how it differs from it. `earlier` is read until finish(); its alerts are
    // copied once, straight into the version made, in the order they already have.
    void startFrom(const AlertIndex& earlier);
    // Starts a full read that has an earlier version: an alert read as `earlier` holds it keeps its
    // entry there (the versions then share its decisions), and the version made notes how the two
    // differ (an alert that differs in anything is removed as it was and added as it is).
    void compareWith(std::shared_ptr<const AlertIndex> earlier);
    // Adds (or replaces, by id) one alert read at `readAt`.
    Status add(const AlertSummary& alert, EngineTime readAt);
    // Drops the alerts of the earlier version that started within [from, to] (no end without
    // `to`) and were not added since startFrom: an answer for every alert started then did not
    // hold them.
    void dropUnseenWithin(EngineTime from, std::optional<EngineTime> to);
    std::shared_ptr<const AlertIndex> finish(EngineTime syncedAt);

private:
    static IndexChange changeFrom(const AlertIndex& earlier, AlertIndex& read);
    // The position in base->alerts of the alert with `id`, if it has one.
    std::optional<size_t> basePosition(int64_t id) const;

    std::shared_ptr<TextTable> texts;
    // The alerts added: by a full read, every one; after startFrom, those read since.
    std::unordered_map<int64_t, IndexedAlert> byId;
    // Since startFrom: the earlier version, its positions by id, which of its alerts were read
    // again or dropped, its serial and those alerts as they were.
    const AlertIndex* base = nullptr;
    std::vector<uint32_t> baseById;
    std::vector<char> baseGone;
    std::optional<uint64_t> earlierSerial;
    std::vector<IndexedAlert> removed;
    // Since compareWith: the version a full read is compared with.
    std::shared_ptr<const AlertIndex> compared;
};

// A serial for a new index version.
uint64_t NextIndexSerial();

}  // namespace palisor::crowdsec
