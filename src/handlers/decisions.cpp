// Decisions page. The listing reads the engine snapshot's index of active decisions (every
// origin, kept through the Local API with the machine's token), so it works without cscli and
// costs no process per view; adding and deleting run cscli.
#include "handlers/decisions.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "handlers/export.h"
#include "handlers/deletions.h"
#include "handlers/format.h"
#include "handlers/validation.h"
#include "middleware/session.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto ListTimeout = 15s;
// A download reads the whole list; the server's write time-out bounds it too.
constexpr auto ExportTimeout = 60s;
constexpr auto AddTimeout = 15s;
constexpr auto DeleteTimeout = 30s;  // shared by every id of one request
constexpr std::string_view PagePath = "/decisions";
// Decisions taken from the index at a time by a download.
constexpr size_t ExportBatch = 1000;

// A download's columns: the page's, the id first.
const std::vector<ExportColumn> ExportColumns = {
    {"ID", "id", CellKind::Number}, {"Value", "value"},       {"Type", "type"},         {"Scope", "scope"},
    {"Origin", "origin"},           {"Scenario", "scenario"}, {"Duration", "duration"}, {"Expires", "expires"},
};

// The reason of a decision added without one.
constexpr std::string_view DefaultReason = "manual";

}  // namespace

DecisionsHandler NewDecisionsHandler(Deps deps) { return DecisionsHandler(std::move(deps)); }

void DecisionsHandler::List(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), ListTimeout);
    CancelGuard cancel(ctx);
    FormValues query = r.query();

    DecisionsData data;
    data.ExportCSV = exportLink(r, "csv");
    data.ExportJSON = exportLink(r, "json");
    PageData page = NewPageData(r, "Decisions", deps.CLIAvailable, deps.PollInterval);
    int64_t pageNo = pageNumber(query.get("page"));
    crowdsec::DecisionFilter filter;
    filter.Limit = PageFetch;
    filter.Offset = pageOffset(pageNo);
    filter.Type = query.get("type");
    filter.Scope = query.get("scope");
    filter.Value = query.get("value");
    filter.Origin = query.get("origin");
    if (query.has("format")) return exportList(w, r, query.get("format"), filter);

    // Brought up to date for this request (one small request for what started since the last).
    auto index = deps.Engine->alerts(ctx, std::chrono::seconds(0));
    if (!index) {
        log::print(fmt::format("decisions: LAPI error: {}", index.error().text()));
        std::string_view message = crowdsec::IsForbidden(index.error())
                                       ? ForbiddenMessage
                                       : std::string_view("Failed to fetch decisions from LAPI.");
        static_cast<PageData&>(data) = page.WithFlash("error", message);
        deps.Renderer->Render(w, "decisions", data);
        return;
    }

    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) {
        page.Flash = std::move(flash);
    } else if (!deps.CLIAvailable) {
        // The list stands; adding and deleting need the tool.
        page = page.WithFlash("error", "cscli is required for decisions management but is not available.");
    }
    crowdsec::DecisionPage rows =
        (*index)->decisions(filter, crowdsec::engineNow(), filter.Offset, static_cast<size_t>(PageSize));
    static_cast<PageData&>(data) = std::move(page);
    data.Decisions = std::move(rows.rows);
    data.HasNext = rows.more;
    data.Filter = std::move(filter);
    data.Page = pageNo;
    deps.Renderer->Render(w, "decisions", data);
}

void DecisionsHandler::exportList(http::ResponseWriter& w, http::Request& r, std::string_view formatName,
                                  const crowdsec::DecisionFilter& filter) const {
    auto format = exportFormat(formatName);
    if (!format) return http::Error(w, "unknown export format: use csv or json", 400);
    auto ctx = Context::withTimeout(r.context(), ExportTimeout);
    CancelGuard cancel(ctx);
    auto index = deps.Engine->alerts(ctx, std::chrono::seconds(0));
    if (!index) {
        log::print(fmt::format("decisions: LAPI error: {}", index.error().text()));
        return http::Error(w, "Failed to fetch decisions from LAPI.", 502);
    }
    TableExport out(
        w, *format, "decisions", ExportColumns, deps.ExportRowLimit,
        {{"type", filter.Type}, {"scope", filter.Scope}, {"value", filter.Value}, {"origin", filter.Origin}});
    // One moment for every row, as on the page; one row more than the limit tells of a cut.
    crowdsec::EngineTime now = crowdsec::engineNow();
    for (int64_t skip = 0;;) {
        crowdsec::DecisionPage batch = (*index)->decisions(filter, now, skip, ExportBatch);
        for (const crowdsec::Decision& d : batch.rows) {
            if (!out.row({std::to_string(d.ID), d.Value, d.Type, d.Scope, d.Origin, d.Scenario, d.Duration, d.Until})) {
                return out.finish();
            }
        }
        if (!batch.more) return out.finish();
        skip += static_cast<int64_t>(batch.rows.size());
    }
}

void DecisionsHandler::Add(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath, {"value", "scope", "type", "duration", "scenario"})) return;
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
        return withTyped(PagePath, typed);
    };

    if (scope == "Country") value = asciiUpper(value);  // the engine's country codes are upper-case
    Status valid = validateDecisionInput(value, scope, decType, duration);
    if (valid && !reason.empty()) valid = crowdsec::validateReason(reason);
    if (!valid) {
        flashRedirect(w, r, back(), "error", valid.error().text());
        return;
    }
    if (reason.empty()) reason = std::string(DefaultReason);

    // A decision that could lock out the operator or the machine's own services waits for a
    // second post carrying the token of this warning (bound to the session, scope and value).
    std::vector<std::string> risks = riskyTargets(scope, value, r.clientAddress());
    if (!risks.empty()) {
        std::string token = flashSignature(middleware::CSRFFromContext(r), "confirm", scope + "\n" + value);
        if (form.get("confirm") != token) {
            flashRedirect(w, r, back({{"confirm", token}}), "warning",
                          fmt::format("Not added yet: {}. To add this {} anyway, send the form again.",
                                      join(risks, "; "), decType));
            return;
        }
    }

    auto ctx = Context::withTimeout(r.context(), AddTimeout);
    CancelGuard cancel(ctx);
    // An identical active decision is worth a note, not a refusal (a longer ban may be meant).
    std::string note;
    if (auto index = deps.Engine->alerts(Context::withTimeout(ctx, SnapshotLookupWait))) {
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
    crowdsec::DecisionInput input;
    input.Value = value;
    input.Scope = scope;
    input.Type = decType;
    input.Duration = duration;
    input.Scenario = reason;
    std::vector<AuditValue> acted = {
        {"value", value}, {"scope", scope}, {"type", decType}, {"duration", duration}, {"scenario", reason}};
    if (Status s = deps.CLI->AddDecision(ctx, input); !s) {
        flashRedirect(w, r, back(), "error", failureMessage("failed to add decision", s.error()));
        deps.Audit->record(r, acted, s);
        return;
    }
    deps.Engine->invalidate();
    deps.Audit->record(r, acted, Ok());
    flashRedirect(w, r, PagePath, "success",
                  fmt::format("Decision added: {} {} ({}) for {}, reason {}.{}", decType, value, scope, duration,
                              quote(reason), note));
}

void DecisionsHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    std::vector<std::string> ids = uniqueIDs(r.form().getAll("id"));
    if (ids.empty()) {
        flashRedirect(w, r, PagePath, "error", "no decision selected");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), DeleteTimeout);
    CancelGuard cancel(ctx);
    // What the ids are, from the snapshot (no request when it is fresh); an id it does not know
    // is named by its number.
    std::map<int64_t, DeletionTarget> targets;
    if (auto index = deps.Engine->alerts(Context::withTimeout(ctx, SnapshotLookupWait))) {
        targets = nameDecisions(**index, parsedIDs(ids));
    }
    DeletionLedger ledger("decision", std::move(targets));
    DeleteOutcome outcome = deleteEach(ids, [&](int64_t id) -> Status {
        PALISOR_TRY(deps.CLI->DeleteDecision(ctx, id));
        deps.Engine->forgetDecision(id);
        ledger.deleted(id);
        return Ok();
    });
    recordDeletions(*deps.Audit, r, ids, outcome);
    reportDeletion(w, r, *deps.Engine, ctx, PagePath, ledger, outcome);
}

}  // namespace palisor::handlers
