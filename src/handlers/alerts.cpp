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
#include "crowdsec/decode.h"
#include "crowdsec/engine_time.h"
#include "handlers/format.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;
using crowdsec::AlertRow;
using crowdsec::ListingKey;

constexpr auto ListTimeout = 15s;
constexpr auto DeleteTimeout = 30s;  // shared by every id of one request
constexpr std::string_view PagePath = "/alerts";
// Rows a walk asks for at a time: two pages' worth, each page's end remembered.
constexpr size_t WalkStep = 2 * PageSize;

using Listing = crowdsec::AlertListing<AlertRow>;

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

    AlertsData data;
    PageData page = NewPageData(r, "Alerts", deps.CLIAvailable, deps.PollInterval);
    auto alerts = pageRows(ctx, filter, pageNo);
    if (!alerts) {
        page.Down = engineDown(deps, crowdsec::EngineSnapshot::IndexSource, "Alerts", alerts.error());
        static_cast<PageData&>(data) = std::move(page);
        data.Filter = std::move(filter);
        data.Page = pageNo;
        data.ShowUpdates = showUpdates;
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

void AlertsHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    std::vector<std::string> ids = r.form().getAll("id");
    if (ids.empty()) {
        flashRedirect(w, r, PagePath, "error", "no alert selected");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), DeleteTimeout);
    CancelGuard cancel(ctx);
    DeleteOutcome outcome = deleteEach(ids, [&](int64_t id) -> Status {
        PALISOR_TRY(deps.LAPI->DeleteAlert(ctx, id));
        deps.Engine->forgetAlert(id);
        return Ok();
    });
    if (!outcome.errors.empty()) {
        flashRedirect(w, r, PagePath, "error", join(outcome.errors, "; "));
        return;
    }
    flashRedirect(w, r, PagePath, "success", fmt::format("{} alert(s) deleted", outcome.deleted));
}

}  // namespace palisor::handlers
