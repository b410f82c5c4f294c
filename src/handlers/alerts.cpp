// Alerts page. Without a scenario or address filter, every page is cut from the engine snapshot's
// index, brought up to date for the request by one small request: page N costs what page 1 costs
// and a page past the end answers at once. With one (the engine matches them through decisions,
// which the index does not hold), page 1 is one listing request and a later page starts after the
// last row of the page before it, remembered from the pages shown before or reached by walking
// from the nearest remembered one. Rows are listing rows: decisions counted, not built.
#include "handlers/alerts.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/log.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/decode.h"
#include "crowdsec/engine_time.h"
#include "handlers/export.h"
#include "handlers/deletions.h"
#include "handlers/format.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;
using crowdsec::AlertRow;
using crowdsec::ListingKey;

constexpr auto ListTimeout = 15s;
// A download reads the whole list; the server's write time-out bounds it too.
constexpr auto ExportTimeout = 60s;
constexpr auto DeleteTimeout = 30s;  // shared by every id of one request
constexpr std::string_view PagePath = "/alerts";
// Rows a walk asks for at a time: two pages' worth, each page's end remembered.
constexpr size_t WalkStep = 2 * PageSize;

using Listing = crowdsec::AlertListing<AlertRow>;

// A download's columns: the page's.
const std::vector<ExportColumn> ExportColumns = {
    {"ID", "id", CellKind::Number},
    {"Scenario", "scenario"},
    {"Source", "source"},
    {"Country", "country"},
    {"Events", "events", CellKind::Number},
    {"Decisions", "decisions", CellKind::Number},
    {"Date", "start_at"},
};

std::vector<std::string> exportCells(const AlertRow& a) {
    return {std::to_string(a.ID),
            a.Scenario,
            a.Source.Value,
            a.Source.CN,
            std::to_string(a.EventsCount),
            std::to_string(a.DecisionCount),
            a.StartAt};
}

// The alerts of the index that the age filter keeps, in listing order; nullopt when the age does
// not read as the engine's duration (the engine then judges it).
std::optional<std::vector<const crowdsec::IndexedAlert*>> indexRows(const crowdsec::AlertIndex& index,
                                                                    const std::string& since) {
    std::optional<crowdsec::EngineTime> from;
    if (!since.empty()) {
        auto age = crowdsec::parseEngineDuration(since);
        if (!age) return std::nullopt;
        from = crowdsec::engineNow() - *age;
    }
    std::vector<const crowdsec::IndexedAlert*> rows;
    rows.reserve(index.alerts.size());
    for (const auto& a : index.alerts) {
        if (!from || a.started >= *from) rows.push_back(&a);
    }
    return rows;
}

}  // namespace

AlertsHandler NewAlertsHandler(Deps deps) { return AlertsHandler(std::move(deps)); }

Result<std::vector<AlertRow>> AlertsHandler::pageRows(const Context& ctx, const crowdsec::AlertFilter& filter,
                                                      int64_t page) const {
    crowdsec::AlertQuery query;
    query.Scenario = filter.Scenario;
    query.IP = filter.IP;
    query.Since = filter.Since;
    Listing listing(*deps.LAPI, query, crowdsec::decodeAlertRows);
    std::string listingName = fmt::format("{}\n{}\n{}", filter.Scenario, filter.IP, filter.Since);
    auto remembered = [&](const crowdsec::ListingPage<AlertRow>& rows, int64_t number) {
        if (rows.keys.size() > static_cast<size_t>(PageSize)) {
            deps.Cursors->remember(listingName, number, rows.keys[PageSize - 1]);
        }
    };
    if (filter.Scenario.empty() && filter.IP.empty()) {
        // An index brought up to date for this request.
        PALISOR_ASSIGN_OR_RETURN(auto index, deps.Engine->alerts(ctx, std::chrono::seconds(0)));
        if (auto rows = indexRows(*index, filter.Since)) {
            std::vector<AlertRow> out;
            auto offset = static_cast<size_t>(pageOffset(page));
            for (size_t i = offset; i < rows->size() && out.size() < static_cast<size_t>(PageFetch); ++i) {
                out.push_back(index->row(*(*rows)[i]));
            }
            return out;
        }
    }
    if (page == 1) {
        PALISOR_ASSIGN_OR_RETURN(auto rows, listing.after(ctx, std::nullopt, PageFetch));
        remembered(rows, 1);
        return std::move(rows.rows);
    }

    // The end of the page before: remembered, or walked to from the nearest remembered page.
    std::optional<ListingKey> cursor = deps.Cursors->lastOf(listingName, page - 1);
    if (!cursor) {
        int64_t at = 0;
        if (auto nearest = deps.Cursors->nearestBelow(listingName, page - 1)) {
            at = nearest->first;
            cursor = nearest->second;
        }
        while (at < page - 1) {
            PALISOR_ASSIGN_OR_RETURN(auto step, listing.after(ctx, cursor, WalkStep));
            auto full = static_cast<int64_t>(step.keys.size() / PageSize);
            for (int64_t k = 1; k <= full; ++k) {
                deps.Cursors->remember(listingName, at + k, step.keys[static_cast<size_t>(k * PageSize - 1)]);
            }
            if (at + full >= page - 1) {
                cursor = step.keys[static_cast<size_t>((page - 1 - at) * PageSize - 1)];
                break;
            }
            if (step.end || full == 0) return std::vector<AlertRow>{};  // the listing ends before this page
            at += full;
            cursor = step.keys.back();
        }
    }
    PALISOR_ASSIGN_OR_RETURN(auto rows, listing.after(ctx, cursor, PageFetch));
    remembered(rows, page);
    return std::move(rows.rows);
}

void AlertsHandler::List(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), ListTimeout);
    CancelGuard cancel(ctx);
    FormValues query = r.query();

    int64_t pageNo = pageNumber(query.get("page"));
    bool showUpdates = query.get("show_updates") == "1";
    crowdsec::AlertFilter filter;
    filter.Limit = PageFetch;
    filter.Offset = pageOffset(pageNo);
    filter.Scenario = query.get("scenario");
    filter.IP = query.get("ip");
    filter.Since = query.get("since");
    if (query.has("format")) return exportList(w, r, query.get("format"), filter);

    AlertsData data;
    data.ExportCSV = exportLink(r, "csv");
    data.ExportJSON = exportLink(r, "json");
    PageData page = NewPageData(r, "Alerts", deps.CLIAvailable, deps.PollInterval);
    auto alerts = pageRows(ctx, filter, pageNo);
    if (!alerts) {
        log::print(fmt::format("alerts: LAPI error: {}", alerts.error().text()));
        std::string_view message = crowdsec::IsForbidden(alerts.error())
                                       ? ForbiddenMessage
                                       : std::string_view("Failed to fetch alerts from LAPI.");
        static_cast<PageData&>(data) = page.WithFlash("error", message);
        deps.Renderer->Render(w, "alerts", data);
        return;
    }

    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) page.Flash = std::move(flash);
    static_cast<PageData&>(data) = std::move(page);
    data.HasNext = static_cast<int64_t>(alerts->size()) > PageSize;
    if (data.HasNext) alerts->resize(PageSize);
    data.Alerts = std::move(*alerts);
    data.Filter = std::move(filter);
    data.Page = pageNo;
    data.ShowUpdates = showUpdates;
    deps.Renderer->Render(w, "alerts", data);
}

void AlertsHandler::exportList(http::ResponseWriter& w, http::Request& r, std::string_view formatName,
                               const crowdsec::AlertFilter& filter) const {
    auto format = exportFormat(formatName);
    if (!format) return http::Error(w, "unknown export format: use csv or json", 400);
    auto ctx = Context::withTimeout(r.context(), ExportTimeout);
    CancelGuard cancel(ctx);
    std::vector<AuditValue> stated = {{"scenario", filter.Scenario}, {"ip", filter.IP}, {"since", filter.Since}};
    if (filter.Scenario.empty() && filter.IP.empty()) {
        // The index, brought up to date for this request, as the page reads it.
        auto index = deps.Engine->alerts(ctx, std::chrono::seconds(0));
        if (!index) {
            log::print(fmt::format("alerts: LAPI error: {}", index.error().text()));
            return http::Error(w, "Failed to fetch alerts from LAPI.", 502);
        }
        if (auto rows = indexRows(**index, filter.Since)) {
            TableExport out(w, *format, "alerts", ExportColumns, deps.ExportRowLimit, stated);
            for (const crowdsec::IndexedAlert* a : *rows) {
                if (!out.row(exportCells((*index)->row(*a)))) break;
            }
            return out.finish();
        }
    }
    // The listing road, a page of rows at a time; the first page is read before the answer
    // begins, so that an engine that does not answer gets an error reply rather than a file.
    crowdsec::AlertQuery query;
    query.Scenario = filter.Scenario;
    query.IP = filter.IP;
    query.Since = filter.Since;
    Listing listing(*deps.LAPI, query, crowdsec::decodeAlertRows);
    std::optional<TableExport> out;
    Status walked = listing.forEach(ctx, crowdsec::AlertPageLimit, [&](AlertRow&& row) {
        if (!out) out.emplace(w, *format, "alerts", ExportColumns, deps.ExportRowLimit, stated);
        return out->row(exportCells(row));
    });
    if (!walked) {
        log::print(fmt::format("alerts: LAPI error: {}", walked.error().text()));
        if (!out) return http::Error(w, "Failed to fetch alerts from LAPI.", 502);
        return out->fail(fmt::format("the engine's listing failed: {}", crowdsec::operatorMessage(walked.error())));
    }
    if (!out) out.emplace(w, *format, "alerts", ExportColumns, deps.ExportRowLimit, stated);
    out->finish();
}

void AlertsHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    std::vector<std::string> ids = uniqueIDs(r.form().getAll("id"));
    if (ids.empty()) {
        flashRedirect(w, r, PagePath, "error", "no alert selected");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), DeleteTimeout);
    CancelGuard cancel(ctx);
    // What the alerts are, and the values of the decisions that go with them, from the snapshot.
    std::map<int64_t, DeletionTarget> targets;
    if (auto index = deps.Engine->alerts(Context::withTimeout(ctx, SnapshotLookupWait))) {
        targets = nameAlerts(**index, parsedIDs(ids));
    }
    DeletionLedger ledger("alert", std::move(targets));
    DeleteOutcome outcome = deleteEach(ids, [&](int64_t id) -> Status {
        PALISOR_TRY(deps.LAPI->DeleteAlert(ctx, id));
        deps.Engine->forgetAlert(id);
        ledger.deleted(id);
        return Ok();
    });
    recordDeletions(*deps.Audit, r, ids, outcome);
    reportDeletion(w, r, *deps.Engine, ctx, PagePath, ledger, outcome);
}

}  // namespace palisor::handlers
