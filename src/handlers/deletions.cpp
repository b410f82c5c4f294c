// Deletion summaries and the decisions that still hold an address after a deletion.
#include "handlers/deletions.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "base/network.h"
#include "base/text.h"
#include "handlers/format.h"
#include "handlers/list_query.h"

namespace palisor::handlers {
namespace {

// The ids as a flash lists them: "812", "812, 813", "812, 813, 814 and 2 more".
std::string idList(const std::vector<std::string>& ids) {
    // The end iterator is clamped, since begin() + 3 would run past a shorter list. An empty list
    // gives an empty string; four ids give the first three "and 1 more".
    std::vector<std::string> shown(ids.begin(),
                                   ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), MaxNamedDecisionIDs)));
    std::string text = join(shown, ", ");
    if (ids.size() > shown.size()) text += fmt::format(" and {} more", ids.size() - shown.size());
    return text;
}

// Pairs a decision in force with its parsed range. The pointer leads into the AlertIndex, so an
// entry must not outlive that index. `range` is empty for other scopes and also for a range value
// that does not parse; such an entry can match by text only.
struct ActiveDecision {
    const crowdsec::IndexedDecision* decision;
    std::optional<IPNetwork> range;  // for a decision on a range
};

}  // namespace

// One pass over the whole index, testing each decision against a set of the wanted ids. The
// alert's id is stored as holder, which is what deleteDecision's check needs to look a decision up
// again.
std::map<int64_t, DeletionTarget> nameDecisions(const crowdsec::AlertIndex& index, const std::vector<int64_t>& ids) {
    std::set<int64_t> wanted(ids.begin(), ids.end());
    std::map<int64_t, DeletionTarget> named;
    for (const crowdsec::IndexedAlert& a : index.alerts) {
        for (const crowdsec::IndexedDecision& d : *a.decisions) {
            if (wanted.contains(d.id)) {
                named[d.id] = DeletionTarget{d.value, {d.value}, a.key.id, index.text(d.scenario), {}};
            }
        }
    }
    return named;
}

std::map<int64_t, DeletionTarget> nameAlerts(const crowdsec::AlertIndex& index, const std::vector<int64_t>& ids) {
    std::set<int64_t> wanted(ids.begin(), ids.end());
    std::map<int64_t, DeletionTarget> named;
    for (const crowdsec::IndexedAlert& a : index.alerts) {
        if (!wanted.contains(a.key.id)) continue;
        DeletionTarget target;
        // An alert without a source falls back to its scenario: id 5 with scenario "ssh-bf"
        // becomes "#5 ssh-bf".
        target.name = fmt::format("#{} {}", a.key.id, a.source.empty() ? index.text(a.scenario) : a.source);
        target.scenario = index.text(a.scenario);
        target.source = a.source;
        for (const crowdsec::IndexedDecision& d : *a.decisions) {
            // Several decisions of one alert can share a value; it is kept once, in the order
            // first met.
            if (std::find(target.values.begin(), target.values.end(), d.value) == target.values.end()) {
                target.values.push_back(d.value);
            }
        }
        named[a.key.id] = std::move(target);
    }
    return named;
}

// Builds the audit entry's values. It walks the posted ids, not the map, so the text follows the
// order of the request rather than of the ids' numbers.
std::vector<AuditValue> deletionValues(const std::map<int64_t, DeletionTarget>& targets,
                                       const std::vector<std::string>& ids) {
    std::vector<std::string> values;
    std::vector<std::string> scenarios;
    // Drops empty items too, such as the source that nameDecisions leaves blank.
    auto once = [](std::vector<std::string>& list, const std::string& item) {
        if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    };
    for (int64_t id : parsedIDs(ids)) {
        auto target = targets.find(id);
        if (target == targets.end()) continue;
        once(values, target->second.source);
        for (const std::string& value : target->second.values) once(values, value);
        once(scenarios, target->second.scenario);
    }
    std::vector<AuditValue> named;
    // A list that stayed empty adds no entry, so with no known target the result is empty.
    if (!values.empty()) named.push_back({"values", join(values, ",")});
    if (!scenarios.empty()) named.push_back({"scenarios", join(scenarios, ",")});
    return named;
}

// The count is that of all names, while the list stops at MaxNamedItems: seven names read "Deleted
// 7 decisions: ", five of them, then " and 2 more".
std::string deletedSummary(std::string_view noun, const std::vector<std::string>& names) {
    std::vector<std::string> shown(names.begin(),
                                   names.begin() + static_cast<ptrdiff_t>(std::min(names.size(), MaxNamedItems)));
    std::string text =
        fmt::format("Deleted {} {}{}: {}", names.size(), noun, names.size() == 1 ? "" : "s", join(shown, ", "));
    if (names.size() > shown.size()) text += fmt::format(" and {} more", names.size() - shown.size());
    return text;
}

// Works in two steps: first the decisions in force are gathered from the index, then each value is
// matched against them. The index should be one that already forgot the deleted decisions, or they
// would be reported as still holding their own values.
std::vector<std::string> stillActive(const crowdsec::AlertIndex& index, const std::vector<std::string>& values,
                                     crowdsec::EngineTime now) {
    std::vector<std::string> notes;
    if (values.empty()) return notes;
    // One pass over the index; each range parsed once.
    std::vector<ActiveDecision> active;
    for (const crowdsec::IndexedAlert& a : index.alerts) {
        for (const crowdsec::IndexedDecision& d : *a.decisions) {
            // A decision that ends exactly at `now` counts as over.
            if (d.until <= now) continue;
            ActiveDecision entry{&d, std::nullopt};
            // The scope is compared without regard to case. A range that does not parse stays in
            // the list without a network, so it contains no address.
            if (equalFold(index.text(d.scope), "range")) {
                if (auto network = parseIPNetwork(d.value)) entry.range = *network;
            }
            active.push_back(entry);
        }
    }
    std::set<std::string> seen;
    for (const std::string& value : values) {
        // The limit counts notes, not values: values that nothing holds do not use it up.
        if (notes.size() == MaxStillActiveNotes) break;
        if (!seen.insert(value).second) continue;
        // Empty when the value is itself a range; it then matches decisions by text alone, never
        // by containment.
        auto address = parseIPAddress(value);
        // The decisions on the value in whatever form the engine holds it.
        std::string canonical = canonicalAddress(value).value_or(canonicalNetwork(value).value_or(value));
        // By type, in the order first met, "ban" first whatever its place; in each, the decisions
        // on the value itself before those on ranges, each kind by id.
        struct Holder {
            bool range;
            int64_t id;
            std::string text;
            // false sorts before true, so decision 900 on the value itself comes before decision
            // 812 on a range around it.
            bool operator<(const Holder& o) const { return std::tie(range, id) < std::tie(o.range, o.id); }
        };
        // A vector of pairs rather than a map, which would order the types by name.
        std::vector<std::pair<std::string, std::vector<Holder>>> byType;
        for (const ActiveDecision& entry : active) {
            const crowdsec::IndexedDecision& d = *entry.decision;
            // A match on the value itself wins over containment, so a decision is listed once and
            // without its " on ..." part.
            bool onValue = sameAddressText(d.value, canonical);
            bool holds = onValue || (address && entry.range && entry.range->contains(*address));
            if (!holds) continue;
            const std::string& type = index.text(d.type);
            auto group = std::find_if(byType.begin(), byType.end(), [&](const auto& g) { return g.first == type; });
            // The iterator is taken anew from insert, because growing the vector invalidates the
            // old one and the push_back below uses it.
            if (group == byType.end()) group = byType.insert(type == "ban" ? byType.begin() : byType.end(), {type, {}});
            bool onRange = !onValue;
            group->second.push_back(
                {onRange, d.id, onRange ? fmt::format("{} on {}", d.id, d.value) : std::to_string(d.id)});
        }
        if (byType.empty()) continue;
        std::vector<std::string> parts;
        for (auto& [type, holders] : byType) {
            std::sort(holders.begin(), holders.end());
            std::vector<std::string> ids;
            for (const Holder& holder : holders) ids.push_back(holder.text);
            std::string_view still = parts.empty() ? "still " : "";
            if (type == "ban") {
                parts.push_back(
                    fmt::format("is {}banned by decision{} {}", still, ids.size() == 1 ? "" : "s", idList(ids)));
            } else {
                parts.push_back(fmt::format("{}has {}{} decision{} ({})", still, ids.size() == 1 ? "a " : "", type,
                                            ids.size() == 1 ? "" : "s", idList(ids)));
            }
        }
        notes.push_back(fmt::format("{} {}", value, join(parts, " and ")));
    }
    return notes;
}

// Repeats are judged by their text, before any parsing. The views in `seen` point into `ids`,
// which does not change here, and not into `unique`, whose strings can move as it grows.
std::vector<std::string> uniqueIDs(const std::vector<std::string>& ids) {
    std::vector<std::string> unique;
    std::set<std::string_view> seen;
    for (const std::string& id : ids) {
        if (seen.insert(id).second) unique.push_back(id);
    }
    return unique;
}

// Ids that do not parse are skipped, so the result can be shorter than the input and positions in
// the two need not agree.
std::vector<int64_t> parsedIDs(const std::vector<std::string>& ids) {
    std::vector<int64_t> parsed;
    for (const std::string& text : ids) {
        if (auto id = parseRecordID(text)) parsed.push_back(*id);
    }
    return parsed;
}

// The pointer leads into the ledger's own map, which no method changes after construction, so it
// holds as long as the ledger does.
const DeletionTarget* DeletionLedger::target(int64_t id) const {
    auto found = targets.find(id);
    return found == targets.end() ? nullptr : &found->second;
}

// To be called once for each removal that is known to be done. An id without a target still gets a
// name, so the summary's count stays right, but it adds no value, and stillActive is then not
// asked about it.
void DeletionLedger::deleted(int64_t id) {
    auto target = targets.find(id);
    if (target == targets.end()) {
        names.push_back(fmt::format("{} {}", noun, id));
        return;
    }
    names.push_back(target->second.name);
    values.insert(values.end(), target->second.values.begin(), target->second.values.end());
}

// Composes one flash from up to four parts: what went, what was known by a check, what was not
// deleted and what is not known. It must run after the removals, as it reads both the ledger and
// the snapshot they changed.
void reportDeletion(http::ResponseWriter& w, http::Request& r, crowdsec::EngineSnapshot& engine, const Context& ctx,
                    std::string_view pagePath, const DeletionLedger& ledger, const DeleteOutcome& outcome) {
    std::vector<std::string> parts;
    std::vector<std::string> notes;
    // With nothing deleted the snapshot is not asked, and no note about other decisions appears.
    if (outcome.deleted > 0) {
        parts.push_back(deletedSummary(ledger.noun, ledger.names) + ".");
        // The request's time may have gone in the deletions: the look then takes a moment of its own.
        auto lookup = Context::withTimeout(ctx.done() ? Context::background() : ctx, SnapshotLookupWait);
        if (auto index = engine.alerts(lookup)) {
            notes = stillActive(**index, ledger.values, crowdsec::engineNow());
        } else {
            // A failed lookup becomes a note as well, which also turns a would-be success into the
            // warning chosen below.
            notes.push_back(
                fmt::format("Whether other decisions still hold the same addresses could not be checked ({})",
                            failureWords(index.error())));
        }
        if (!notes.empty()) parts.push_back(fmt::format("{}.", join(notes, "; ")));
    }
    if (!outcome.checked.empty()) parts.push_back(fmt::format("Known by a check: {}.", join(outcome.checked, "; ")));
    if (!outcome.errors.empty()) {
        // When errors are all there is to tell, they stand alone; next to other parts they need
        // the "Not deleted:" label.
        parts.push_back(outcome.deleted == 0 && outcome.unknown.empty() && outcome.checked.empty()
                            ? join(outcome.errors, "; ")
                            : fmt::format("Not deleted: {}", join(outcome.errors, "; ")));
    }
    if (!outcome.unknown.empty()) parts.push_back(fmt::format("Not known: {}", join(outcome.unknown, "; ")));
    // The gravest result decides: two deleted and one failed is an error, two deleted with an
    // address still held is a warning.
    std::string_view type = !outcome.errors.empty()                      ? "error"
                            : !outcome.unknown.empty() || !notes.empty() ? "warning"
                                                                         : "success";
    flashRedirect(w, r, pagePath, type, join(parts, " "));
}

void deleteAndReport(http::ResponseWriter& w, http::Request& r, const Deps& deps, const Context& ctx,
                     std::string_view back, std::string_view noun, const std::vector<std::string>& ids,
                     NameTargets name, const Remove& remove) {
    // What the ids are, from the snapshot (no request when it is fresh); an id it does not know
    // is named by its number.
    std::map<int64_t, DeletionTarget> targets;
    // A lookup that fails only leaves `targets` empty: the deletion goes ahead, with ids named by
    // number and no values for the audit trail.
    if (auto index = deps.Engine->alerts(Context::withTimeout(ctx, SnapshotLookupWait))) {
        targets = name(**index, parsedIDs(ids));
    }
    // Must come before the next line, which moves `targets` into the ledger.
    std::vector<AuditValue> named = deletionValues(targets, ids);
    DeletionLedger ledger(noun, std::move(targets));
    DeleteOutcome outcome = deleteEach(
        ids,
        [&](int64_t id) {
            crowdsec::WriteOutcome removed = remove(ctx, id, ledger.target(id));
            // Only a removal known to be done enters the ledger; failed and unknown ones reach the
            // flash through `outcome`.
            if (removed.done()) ledger.deleted(id);
            return removed;
        },
        noun);
    recordDeletions(*deps.Audit, r, ids, outcome, std::move(named));
    reportDeletion(w, r, *deps.Engine, ctx, back, ledger, outcome);
}

namespace {

// The snapshot after an outcome: what went leaves it at once; after an unknown one the engine is
// read again.
void tellSnapshot(crowdsec::EngineSnapshot& engine, const crowdsec::WriteOutcome& outcome,
                  const std::function<void()>& forget) {
    // Forgetting is limited to what is known to be gone, so an item whose removal failed stays in
    // the index.
    if (outcome.done()) forget();
    if (outcome.state == crowdsec::WriteState::Unknown) engine.invalidate();
}

}  // namespace

// The command's answer goes through settle together with a check, and the snapshot is told of the
// settled outcome, not of the raw answer.
crowdsec::WriteOutcome deleteDecision(const Deps& deps, const Context& ctx, int64_t id, std::optional<int64_t> holder) {
    crowdsec::WriteOutcome outcome =
        crowdsec::settle(deps.CLI->DeleteDecision(ctx, id), [&](const Context& check) -> Result<crowdsec::Finding> {
            // Without the alert's id there is nothing to look up, so the check itself fails with a
            // reason rather than reporting a finding.
            if (!holder) {
                return Error(
                    fmt::format("the alert that holds decision {} is not in the index, so it cannot be read", id));
            }
            return crowdsec::checkDecisionGone(*deps.LAPI, check, *holder, id);
        });
    tellSnapshot(*deps.Engine, outcome, [&] { deps.Engine->forgetDecision(id); });
    return outcome;
}

// `before` has to be collected before the call: it is what lets the check tell a new alert from
// one that already held a like decision.
crowdsec::WriteOutcome addDecision(const Deps& deps, const Context& ctx, const crowdsec::DecisionInput& input,
                                   const std::set<int64_t>& before) {
    crowdsec::WriteOutcome outcome = crowdsec::settle(deps.CLI->AddDecision(ctx, input), [&](const Context& check) {
        return crowdsec::checkDecisionAdded(*deps.Engine, check, input, before);
    });
    // Unlike a deletion, an addition cannot be applied to the index by forgetting an entry, so the
    // engine is read again.
    deps.Engine->invalidate();
    return outcome;
}

// Follows deleteDecision, but the alert's own id is enough for the check, so no holder is needed.
crowdsec::WriteOutcome deleteAlert(const Deps& deps, const Context& ctx, int64_t id) {
    crowdsec::WriteOutcome outcome = crowdsec::settle(deps.LAPI->DeleteAlert(ctx, id), [&](const Context& check) {
        return crowdsec::checkAlertGone(*deps.LAPI, check, id);
    });
    tellSnapshot(*deps.Engine, outcome, [&] { deps.Engine->forgetAlert(id); });
    return outcome;
}

void deleteSelected(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view pagePath,
                    std::span<const std::string_view> queryKeys, std::string_view noun, NameTargets name,
                    std::chrono::seconds timeout, const Remove& remove) {
    // Worked out first, because the preamble and each redirect below need a place to return to.
    const std::string back = postedBackTarget(r, FormBodyLimit, pagePath, queryKeys);
    if (!formPostPreamble(w, r, FormBodyLimit, back)) return;
    std::vector<std::string> ids = uniqueIDs(r.form().getAll("id"));
    if (ids.empty()) {
        flashRedirect(w, r, back, "error", fmt::format("no {} selected", noun));
        return;
    }
    // One deadline covers the naming lookup and all the removals together, not each id on its own.
    auto ctx = Context::withTimeout(r.context(), timeout);
    CancelGuard cancel(ctx);
    deleteAndReport(w, r, deps, ctx, back, noun, ids, name, remove);
}

}  // namespace palisor::handlers
