// Decisions page. The listing reads the engine snapshot's index of active decisions (every
// origin, kept through the Local API with the machine's token), so it works without cscli and
// costs no process per view; filters and sorting run over the index in memory, and records are
// built for the rows of the page only. Adding and deleting run cscli.
#include "handlers/decisions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "handlers/allowlisted.h"
#include "handlers/deletions.h"
#include "handlers/export.h"
#include "handlers/format.h"
#include "handlers/list_request.h"
#include "handlers/validation.h"
#include "middleware/session.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;
using crowdsec::IndexedAlert;
using crowdsec::IndexedDecision;

constexpr auto AddTimeout = 15s;
constexpr auto DeleteTimeout = 30s;  // shared by every id of one request
constexpr std::string_view PagePath = "/decisions";

// A download's columns: the page's, the id first.
constexpr ExportColumn ExportColumns[] = {
    {"ID", "id", CellKind::Number},
    {"Value", "value"},
    {"Type", "type"},
    {"Scope", "scope"},
    {"Origin", "origin"},
    {"Scenario", "scenario"},
    {"Duration (s)", "duration", CellKind::Number},
    {"Expires", "expires"},
    {"Alert", "alert", CellKind::Number},
};

// The reason of a decision added without one.
constexpr std::string_view DefaultReason = "manual";

constexpr SortColumn Columns[] = {{"Value", "value"},     {"Type", "type"},         {"Scope", "scope"},
                                  {"Origin", "origin"},   {"Scenario", "scenario"}, {"Time left", "duration"},
                                  {"Expires", "expires"}, {"Alert", "alert"}};

constexpr ListKind DecisionsList{"decisions", "Decisions", PagePath, Columns, ExportColumns};

// The filter's fields as the query names them.
constexpr FilterField<DecisionsFilter> FilterFields[] = {
    {"type", &DecisionsFilter::Type},         {"scope", &DecisionsFilter::Scope},
    {"value", &DecisionsFilter::Value, true}, {"scenario", &DecisionsFilter::Scenario, true},
    {"origin", &DecisionsFilter::Origin},     {"country", &DecisionsFilter::Country},
};

// A spreadsheet reads the cells as numbers and dates: the time left in whole seconds (rounded
// down, as the pages count it) and the expiry in RFC 3339, UTC.
std::vector<std::string> exportCells(const crowdsec::Decision& d) {
    std::string seconds;
    if (auto left = crowdsec::parseEngineDuration(d.Duration)) {
        seconds = std::to_string(std::chrono::floor<std::chrono::seconds>(*left).count());
    }
    return {std::to_string(d.ID),
            d.Value,
            d.Type,
            d.Scope,
            d.Origin,
            d.Scenario,
            seconds,
            exportTimeText(d.Until),
            d.AlertID ? std::to_string(d.AlertID) : std::string()};
}

// The origins the engine writes, offered whether or not a decision of theirs is active now;
// others found in the index are added after them.
struct KnownOrigin {
    std::string_view value;
    std::string_view label;
};
constexpr KnownOrigin KnownOrigins[] = {{"crowdsec", "crowdsec (detections)"},      {"cscli", "cscli (manual)"},
                                        {"CAPI", "CAPI (community blocklist)"},     {"lists", "lists (blocklists)"},
                                        {"cscli-import", "cscli-import (imports)"}, {"console", "console"}};

// One active decision of the index and the alert that holds it.
struct Row {
    const IndexedAlert* alert;
    const IndexedDecision* decision;
};

void sortRows(std::vector<Row>& rows, const crowdsec::AlertIndex& index, const SortOrder& order) {
    auto key = [&](auto project) { sortByKey(rows, order.descending, project); };
    auto text = [&](uint32_t IndexedDecision::*field) {
        key([&, field](const Row& r) { return asciiLower(index.text(r.decision->*field)); });
    };
    const std::string& c = order.column;
    if (c == "value") key([](const Row& r) { return addressOrder(r.decision->value); });
    if (c == "type") text(&IndexedDecision::type);
    if (c == "scope") text(&IndexedDecision::scope);
    if (c == "origin") text(&IndexedDecision::origin);
    if (c == "scenario") text(&IndexedDecision::scenario);
    if (c == "duration" || c == "expires") key([](const Row& r) { return r.decision->until; });
    if (c == "alert") key([](const Row& r) { return r.alert->key.id; });
}

}  // namespace

DecisionsHandler NewDecisionsHandler(Deps deps) { return DecisionsHandler(std::move(deps)); }

void DecisionsHandler::List(http::ResponseWriter& w, http::Request& r) const {
    ListRequest list(w, r, deps, DecisionsList);
    if (list.answered()) return;

    DecisionsData data;
    MatchMode match = readFilter(data.Filter, list.query(), FilterFields);
    list.begin(data, filterQuery(data.Filter, FilterFields));
    for (const KnownOrigin& o : KnownOrigins) data.Origins.push_back({std::string(o.value), std::string(o.label)});

    // The flash first: it is shown whatever the engine's state.
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) {
        list.page().Flash = std::move(flash);
    } else if (!deps.CLIAvailable) {
        // The list stands; adding and deleting need the tool.
        list.page() =
            list.page().WithFlash("error", "cscli is required for decisions management but is not available.");
    }
    auto index = list.index(data);
    if (!index) return;

    const crowdsec::AlertIndex& idx = *index;
    crowdsec::EngineTime now = crowdsec::engineNow();
    TextFilter value = TextFilter::parse(data.Filter.Value, match);
    std::string scenario(trimSpace(data.Filter.Scenario));
    std::string country = asciiUpper(trimSpace(data.Filter.Country));
    std::set<uint32_t> origins;
    std::vector<Row> rows;
    for (const IndexedAlert& a : idx.alerts) {
        for (const IndexedDecision& d : *a.decisions) {
            if (d.until <= now) continue;
            origins.insert(d.origin);
            if (!data.Filter.Type.empty() && idx.text(d.type) != data.Filter.Type) continue;
            if (!data.Filter.Scope.empty() && !equalFold(idx.text(d.scope), data.Filter.Scope)) continue;
            if (!data.Filter.Origin.empty() && !equalFold(idx.text(d.origin), data.Filter.Origin)) {
                continue;
            }
            if (!value.matches(d.value)) continue;
            if (!scenario.empty() && !textMatches(idx.text(d.scenario), scenario, match)) continue;
            if (!country.empty() && asciiUpper(idx.text(a.country)) != country &&
                !(equalFold(idx.text(d.scope), "country") && asciiUpper(d.value) == country)) {
                continue;
            }
            rows.push_back({&a, &d});
        }
    }
    for (uint32_t o : origins) {
        const std::string& name = idx.text(o);
        bool known = std::any_of(data.Origins.begin(), data.Origins.end(),
                                 [&](const OriginOption& option) { return option.Value == name; });
        if (!known && !name.empty()) data.Origins.push_back({name, name});
    }
    sortRows(rows, idx, list.order());
    list.answer(
        data, rows,
        [&](const Row& row) {
            crowdsec::Decision d = idx.record(*row.decision, now);
            d.AlertID = row.alert->key.id;
            return d;
        },
        exportCells, data.Decisions);
}

void DecisionsHandler::Add(http::ResponseWriter& w, http::Request& r) const {
    // The list the form was posted from, its filter and page kept (a local /decisions query only).
    const std::string listBack = postedBackTarget(r, FormBodyLimit, PagePath, DecisionsQueryKeys);
    if (!formPostPreamble(w, r, FormBodyLimit, listBack, {"value", "scope", "type", "duration", "scenario"})) return;
    const FormValues& form = r.form();
    std::string value(trimSpace(form.get("value")));
    std::string scope = form.get("scope");
    std::string decType = form.get("type");
    std::string duration(trimSpace(form.get("duration")));
    std::string reason(trimSpace(form.get("scenario")));
    // A refused form comes back with what was typed, for the operator to mend.
    auto back = [&](std::vector<std::pair<std::string_view, std::string>> extra = {}) {
        std::vector<std::pair<std::string_view, std::string>> typed{
            {"value", value}, {"scope", scope}, {"type", decType}, {"duration", duration}, {"scenario", reason}};
        typed.insert(typed.end(), extra.begin(), extra.end());
        return withTyped(listBack, typed);
    };

    if (scope == "Country") value = asciiUpper(value);  // the engine's country codes are upper-case
    Status valid = validateDecisionInput(value, scope, decType, duration);
    if (valid && !reason.empty()) valid = crowdsec::validateReason(reason);
    if (!valid) {
        flashRedirect(w, r, back(), "error", valid.error().text());
        return;
    }
    if (reason.empty()) reason = std::string(DefaultReason);
    // Stored in its one text: "192.0.2.4/024" as 192.0.2.0/24, "::ffff:192.0.2.7" as 192.0.2.7 (a
    // bouncer would put the mapped form in its IPv6 set, where no IPv4 packet ever matches it).
    value = canonicalDecisionValue(scope, value);

    // A decision that could lock out the operator or the machine's own services waits for a
    // second post carrying the token of this warning (bound to the session, scope and value).
    std::vector<std::string> risks = riskyTargets(scope, value, r.clientAddress());
    // An allowlisted value: the engine raises no alert on it, yet a ban made here applies to it.
    if (deps.State && (scope == "Ip" || scope == "Range")) {
        AllowlistNote allowed = allowlistNote(
            deps.State->knownWhitelists(Context::withTimeout(r.context(), SnapshotLookupWait)).get(), value);
        if (allowed.Allowlisted || allowed.Overlaps) {
            std::string words = allowed.Words;
            if (words.ends_with('.')) words.pop_back();
            risks.push_back(std::move(words));
        }
    }
    if (!risks.empty()) {
        std::string token = flashSignature(middleware::CSRFFromContext(r), "confirm", scope + "\n" + value);
        if (form.get("confirm") != token) {
            std::string asked = fmt::format("Not added yet: {}. To add this {} anyway, send the form again.",
                                            join(risks, "; "), decType);
            deps.Audit->record(r, {{"value", value}, {"scope", scope}, {"type", decType}, {"duration", duration}},
                               "not done: waits for a confirmation: " + join(risks, "; "), false);
            flashRedirect(w, r, back({{"confirm", token}}), "warning", asked);
            return;
        }
    }

    auto ctx = Context::withTimeout(r.context(), AddTimeout);
    CancelGuard cancel(ctx);
    // An identical active decision is worth a note, not a refusal (a longer ban may be meant). The
    // alerts that hold one already are those a check after a lost answer tells the new one from.
    std::string note;
    std::set<int64_t> holding;
    crowdsec::DecisionInput input;
    input.Value = value;
    input.Scope = scope;
    input.Type = decType;
    input.Duration = duration;
    input.Scenario = reason;
    if (auto index = deps.Engine->alerts(Context::withTimeout(ctx, SnapshotLookupWait))) {
        holding = crowdsec::alertsHolding(**index, input);
        crowdsec::DecisionFilter same;
        same.Type = decType;
        same.Scope = scope;
        same.Value = value;
        crowdsec::DecisionPage existing = (*index)->decisions(same, crowdsec::engineNow(), 0, 1);
        if (!existing.rows.empty()) {
            note = fmt::format(" Note: an identical decision was already active (decision {}, {} left).",
                               existing.rows[0].ID, existing.rows[0].Duration);
        }
    }
    std::vector<AuditValue> acted = {
        {"value", value}, {"scope", scope}, {"type", decType}, {"duration", duration}, {"scenario", reason}};
    crowdsec::WriteOutcome added = addDecision(deps, ctx, input, holding);
    std::string subject = fmt::format("the decisions on {}", value);
    recordOutcome(*deps.Audit, r, acted, added, subject);
    switch (added.state) {
        case crowdsec::WriteState::Done:
            break;
        case crowdsec::WriteState::NotDone:
            flashRedirect(w, r, back(), "error",
                          "failed to add decision: " +
                              (added.checked() ? outcomeWords(added, subject) : failureWords(*added.failure)));
            return;
        case crowdsec::WriteState::Unknown:
            flashRedirect(w, r, listBack, "warning",
                          fmt::format("Whether the {} on {} was added is not known: {}", decType, value,
                                      outcomeWords(added, subject)));
            return;
    }
    std::string checked = added.failure ? fmt::format(" Known by a check: {}.", outcomeWords(added, subject)) : "";
    flashRedirect(w, r, listBack, "success",
                  fmt::format("Decision added: {} {} ({}) for {}, reason {}.{}{}", decType, value, scope, duration,
                              quote(reason), note, checked));
}

void DecisionsHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    deleteSelected(w, r, deps, PagePath, DecisionsQueryKeys, "decision", nameDecisions, DeleteTimeout,
                   [&](const Context& ctx, int64_t id, const DeletionTarget* known) {
                       return deleteDecision(deps, ctx, id, known != nullptr ? known->holder : std::nullopt);
                   });
}

}  // namespace palisor::handlers
