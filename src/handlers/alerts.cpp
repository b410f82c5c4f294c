// Alerts page.
#include "handlers/alerts.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "handlers/format.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto ListTimeout = 15s;
constexpr auto DeleteTimeout = 30s;  // shared by every id of one request
constexpr std::string_view PagePath = "/alerts";
// The hint names the machine the documentation registers, whatever login is configured.
constexpr std::string_view ForbiddenMessage =
    "Access denied: re-register machine with admin rights: cscli machines delete palisor && cscli machines add "
    "palisor -a";

}  // namespace

AlertsHandler NewAlertsHandler(Deps deps) { return AlertsHandler(std::move(deps)); }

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
    auto alerts = deps.LAPI->ListAlerts(ctx, filter);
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

void AlertsHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    std::vector<std::string> ids = r.form().getAll("id");
    if (ids.empty()) {
        flashRedirect(w, r, PagePath, "error", "no alert selected");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), DeleteTimeout);
    CancelGuard cancel(ctx);
    DeleteOutcome outcome = deleteEach(ids, [&](int64_t id) { return deps.LAPI->DeleteAlert(ctx, id); });
    if (!outcome.errors.empty()) {
        flashRedirect(w, r, PagePath, "error", join(outcome.errors, "; "));
        return;
    }
    flashRedirect(w, r, PagePath, "success", fmt::format("{} alert(s) deleted", outcome.deleted));
}

}  // namespace palisor::handlers
