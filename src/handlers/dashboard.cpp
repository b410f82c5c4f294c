// Dashboard page and status API.
#include "handlers/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto PageTimeout = 15s;
constexpr auto StatsTimeout = 15s;
constexpr auto HealthTimeout = 5s;
constexpr int64_t RecentLimit = 10;
constexpr int64_t StatsDecisionLimit = 500;
constexpr int64_t StatsAlertLimit = 5000;

template <class T>
void keepFirst(std::vector<T>& items, size_t n) {
    if (items.size() > n) items.resize(n);
}

const char* jsonBool(bool b) { return b ? "true" : "false"; }

void writeJSON(http::ResponseWriter& w, const std::string& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(body);
}

}  // namespace

DashboardHandler NewDashboardHandler(Deps deps) { return DashboardHandler(std::move(deps)); }
APIHandler NewAPIHandler(Deps deps) { return APIHandler(std::move(deps)); }

void DashboardHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), PageTimeout);
    CancelGuard cancel(ctx);

    DashboardData data;
    if (deps.CLIAvailable) {
        crowdsec::DecisionFilter filter;
        filter.Limit = RecentLimit;
        if (auto decisions = deps.CLI->ListDecisions(ctx, filter)) data.RecentDecisions = std::move(*decisions);
    }
    crowdsec::AlertFilter filter;
    filter.Limit = RecentLimit;
    if (auto alerts = deps.LAPI->ListAlerts(ctx, filter)) data.RecentAlerts = std::move(*alerts);
    // The engine may hand back more than asked for (its limit counts alerts, not decisions).
    keepFirst(data.RecentDecisions, RecentLimit);
    keepFirst(data.RecentAlerts, RecentLimit);

    static_cast<PageData&>(data) = NewPageData(r, "Dashboard", deps.CLIAvailable, deps.PollInterval);
    deps.Renderer->Render(w, "dashboard", data);
}

void APIHandler::Stats(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), StatsTimeout);
    CancelGuard cancel(ctx);

    // The two alert windows are fetched at the same time; each task fills its own slot.
    auto countAlerts = [this, &ctx](const char* since) -> size_t {
        crowdsec::AlertFilter filter;
        filter.Limit = StatsAlertLimit;
        filter.Since = since;
        auto count = deps.LAPI->CountAlerts(ctx, filter);
        return count ? *count : 0;
    };
    auto day = std::async(std::launch::async, countAlerts, "24h");
    auto week = std::async(std::launch::async, countAlerts, "168h");
    size_t alerts24h = std::min<size_t>(day.get(), StatsAlertLimit);
    size_t alerts7d = std::min<size_t>(week.get(), StatsAlertLimit);

    bool healthy = deps.LAPI->IsHealthy(ctx);

    size_t decisions = 0, bouncers = 0, machines = 0;
    if (deps.CLIAvailable) {
        crowdsec::DecisionFilter filter;
        filter.Limit = StatsDecisionLimit;
        if (auto list = deps.CLI->ListDecisions(ctx, filter))
            decisions = std::min<size_t>(list->size(), StatsDecisionLimit);
        if (auto list = deps.CLI->ListBouncers(ctx)) bouncers = list->size();
        if (auto list = deps.CLI->ListMachines(ctx)) machines = list->size();
    }

    writeJSON(
        w, fmt::format(R"({{"decisions":{},"alerts_24h":{},"alerts_7d":{},"bouncers":{},"machines":{},"healthy":{}}})"
                       "\n",
                       decisions, alerts24h, alerts7d, bouncers, machines, jsonBool(healthy)));
}

void APIHandler::Health(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), HealthTimeout);
    CancelGuard cancel(ctx);
    bool healthy = deps.LAPI->IsHealthy(ctx);
    writeJSON(w, fmt::format(R"({{"healthy":{},"cli_available":{}}})"
                             "\n",
                             jsonBool(healthy), jsonBool(deps.CLIAvailable)));
}

}  // namespace palisor::handlers
