// The writes of decisions and alerts the pages share, each settled when its answer did not (see
// crowdsec/write_outcome.h), and what a deletion of alerts or decisions tells the operator: the names of what went
// ("Deleted 2 decisions: 61.177.172.140, 10.0.0.1") and, since bouncers enforce every active decision, each address
// that another decision still holds ("61.177.172.140 is still banned by decision 812"). Both read the engine snapshot's
// index, so they cost no request of their own.
//
//   auto named = nameDecisions(*index, ids);              // before deleting: id -> "61.177.172.140"
//   ... delete ...
//   auto notes = stillActive(*after, deletedValues, crowdsec::engineNow());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crowdsec/snapshot.h"
#include "handlers/helpers.h"

namespace palisor::handlers {

// How long a page action waits for the snapshot to name or check what it changes; past it (a first
// read of a large engine, say) the action goes on without the names and says so.
inline constexpr std::chrono::seconds SnapshotLookupWait{3};

// Names of the deleted items a summary lists before it says "and N more".
inline constexpr size_t MaxNamedItems = 5;
// Addresses that still hold decisions a flash names, and decision ids it names for each.
inline constexpr size_t MaxStillActiveNotes = 5;
inline constexpr size_t MaxNamedDecisionIDs = 3;

// What the index knows of one item about to be deleted: the name a flash gives it and the values
// of the decisions that go with it (the decision's own value; an alert's active decisions).
struct DeletionTarget {
    std::string name;
    std::vector<std::string> values;
    std::optional<int64_t> holder;  // for a decision: the alert that holds it
};

// The targets of the decision ids that the index holds, named by their values; ids it does not
// hold are left out.
std::map<int64_t, DeletionTarget> nameDecisions(const crowdsec::AlertIndex& index, const std::vector<int64_t>& ids);
// The same for alert ids: an alert is named by its id and its source's value, else its scenario
// ("#5 61.177.172.140").
std::map<int64_t, DeletionTarget> nameAlerts(const crowdsec::AlertIndex& index, const std::vector<int64_t>& ids);

// What the deletions of one request took away, in order: the names for the summary and the
// values whose other decisions are looked for afterwards.
class DeletionLedger {
public:
    // `noun` names an id the targets do not hold ("decision 12").
    DeletionLedger(std::string_view itemNoun, std::map<int64_t, DeletionTarget> known)
        : noun(itemNoun), targets(std::move(known)) {}
    void deleted(int64_t id);
    // What the index knew of `id`, or nullptr.
    const DeletionTarget* target(int64_t id) const;

    std::string_view noun;
    std::vector<std::string> names;
    std::vector<std::string> values;

private:
    std::map<int64_t, DeletionTarget> targets;
};

// "Deleted 1 alert: 61.177.172.140" or "Deleted 17 alerts: a, b, c, d, e and 12 more"; `names`
// in the order deleted.
std::string deletedSummary(std::string_view noun, const std::vector<std::string>& names);

// For each of `values` (in order, once each) that a decision active at `now` still holds, one
// sentence: "61.177.172.140 is still banned by decision 812", "... by decisions 812, 813",
// "10.0.0.1 still has a captcha decision (9)". A decision on a range holds the addresses inside
// it ("... by decision 812 on 61.177.172.0/24").
std::vector<std::string> stillActive(const crowdsec::AlertIndex& index, const std::vector<std::string>& values,
                                     crowdsec::EngineTime now);

// The posted ids without repeats, in the order first posted: each is deleted once.
std::vector<std::string> uniqueIDs(const std::vector<std::string>& ids);
// The ids among them that parseRecordID reads.
std::vector<int64_t> parsedIDs(const std::vector<std::string>& ids);

// The redirect to `pagePath` after deleting: the summary of the ledger's names (what went, in
// order), what still holds any of its values (read from the snapshot, which has forgotten what was
// deleted; when it cannot be read within SnapshotLookupWait, the flash says that this was not
// checked), the ids whose deletion was known only by a check of the engine, those that were not
// deleted and those of which it is not known. An error flash when any id was not deleted, a warning
// when one is unknown or an address is still held or could not be checked, else a success.
void reportDeletion(http::ResponseWriter& w, http::Request& r, crowdsec::EngineSnapshot& engine, const Context& ctx,
                    std::string_view pagePath, const DeletionLedger& ledger, const DeleteOutcome& outcome);

// How the items of a kind are named from the index (nameDecisions, nameAlerts).
using NameTargets = std::map<int64_t, DeletionTarget> (*)(const crowdsec::AlertIndex&, const std::vector<int64_t>&);

// Removes one item: the engine call and what became of it (see crowdsec/write_outcome.h), the
// snapshot told; `known` is what the index knew of it (nullptr when nothing).
using Remove = std::function<crowdsec::WriteOutcome(const Context&, int64_t id, const DeletionTarget* known)>;

// The whole deletion of a page's posted `ids` (without repeats): named from the snapshot first
// (waiting at most SnapshotLookupWait), each removed by `remove`, recorded in the audit trail, and
// answered with reportDeletion's redirect to `back`. `noun` names the kind ("decision", "alert").
void deleteAndReport(http::ResponseWriter& w, http::Request& r, const Deps& deps, const Context& ctx,
                     std::string_view back, std::string_view noun, const std::vector<std::string>& ids,
                     NameTargets name, const Remove& remove);

// Deletes one decision through cscli; when its answer does not settle it, a look at the alert that
// holds it (`holder`, when known) does. The snapshot forgets a decision that went and reads the
// engine again after one whose fate is unknown.
crowdsec::WriteOutcome deleteDecision(const Deps& deps, const Context& ctx, int64_t id, std::optional<int64_t> holder);

// Adds one decision through cscli; when its answer does not settle it, the index read again does
// (a decision like `input` in force in an alert that `before` did not hold). The snapshot reads the
// engine again after it, whatever became of it.
crowdsec::WriteOutcome addDecision(const Deps& deps, const Context& ctx, const crowdsec::DecisionInput& input,
                                   const std::set<int64_t>& before);

// Deletes one alert through the Local API, settled the same way by a look at the alert.
crowdsec::WriteOutcome deleteAlert(const Deps& deps, const Context& ctx, int64_t id);

// A list page's post that deletes the rows ticked on it: back to the list it came from (a local
// `pagePath` query of `queryKeys` only, its filter and page kept), an error flash when no id was
// posted, else deleteAndReport of the posted ids within `timeout`, each removed by `remove`.
void deleteSelected(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view pagePath,
                    std::span<const std::string_view> queryKeys, std::string_view noun, NameTargets name,
                    std::chrono::seconds timeout, const Remove& remove);

}  // namespace palisor::handlers
