// Dashboard page and status API. The counters come from the shared engine snapshot, and so do the
// recent decisions (every origin) and the recent alerts: no answer holding an alert's ten thousand
// decisions is fetched for a panel that shows none of them. Without the snapshot the recent alerts
// come from one listing request whose decisions are counted, not built. A panel whose data could
// not be read says "engine unreachable", never "no decisions".
#include "handlers/dashboard.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "crowdsec/decode.h"
#include "handlers/allowlisted.h"
#include "handlers/dashboard_charts.h"
#include "handlers/format.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto PageTimeout = 15s;
constexpr auto StatsTimeout = 15s;
constexpr auto ChartsTimeout = 15s;
constexpr auto HealthTimeout = 5s;
constexpr size_t RecentLimit = 10;
// Decisions on allowlisted values the dashboard names (the panel says how many there are).
constexpr size_t FlaggedRows = 5;

const char* jsonBool(bool b) { return b ? "true" : "false"; }

void writeJSON(http::ResponseWriter& w, const std::string& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(http::StatusCode::Ok);
    w.write(body);
}

std::string jsonCount(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "null"; }

// "1 bouncer and 2 machines stale", "No stale bouncer or machine", an unknown count with its reason.
std::string staleWords(const StaleCount& stale) {
    auto part = [](const std::optional<int64_t>& count, std::string_view noun) {
        if (!count) return fmt::format("{}s unknown", noun);
        return fmt::format("{} {}{}", *count, noun, *count == 1 ? "" : "s");
    };
    std::string words;
    if (stale.bouncers == 0 && stale.machines == 0) {
        words = "No stale bouncer or machine";
    } else {
        words = fmt::format("Stale: {} and {} not heard from in time", part(stale.bouncers, "bouncer"),
                            part(stale.machines, "machine"));
    }
    if (!stale.problem.empty()) words += fmt::format(" ({})", stale.problem);
    return fmt::format("{}; read at {}.", words, utcClock(stale.readAt));
}

}  // namespace

DashboardHandler::DashboardHandler(Deps d, bool withCharts) : PageHandler(std::move(d)) {
    if (!withCharts) return;
    charts = std::make_shared<ChartsSection>();
    // Each new index version is drawn on the snapshot's thread as soon as its readers have it:
    // the view that waited for it, and the next poll, find the charts drawn (or being drawn)
    // rather than drawing them after the page's other work.
    if (deps.Engine) {
        deps.Engine->onNewAlerts(
            [section = std::weak_ptr(charts)](const std::shared_ptr<const crowdsec::AlertIndex>& index) {
                if (auto kept = section.lock()) {
                    if (auto drawn = kept->drawing(index, crowdsec::engineNow()); !drawn) {
                        log::print(fmt::format("dashboard: charts: {}", drawn.error().text()));
                    }
                }
            });
    }
}

DashboardHandler NewDashboardHandler(Deps deps, bool withCharts) {
    return DashboardHandler(std::move(deps), withCharts);
}
APIHandler NewAPIHandler(Deps deps) { return APIHandler(std::move(deps)); }

void DashboardHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), PageTimeout);
    CancelGuard cancel(ctx);

    DashboardPageData data;
    static_cast<PageData&>(data) = NewPageData(r, "Dashboard", deps);
    // Brought up to date for this page view (one small request for what started since the last).
    auto index = deps.Engine->alerts(ctx, std::chrono::seconds(0));
    if (index) {
        data.RecentDecisions = (*index)->decisions({}, crowdsec::engineNow(), 0, RecentLimit).rows;
        // The alerts page's rule: update rows are left out, and counted, as far as the panel reaches.
        for (const crowdsec::IndexedAlert& a : (*index)->alerts) {
            if (data.RecentAlerts.size() == RecentLimit) break;
            if (isUpdateScenario((*index)->text(a.scenario))) {
                ++data.HiddenUpdates;
                continue;
            }
            data.RecentAlerts.push_back((*index)->row(a));
        }
    } else {
        data.DecisionsDown = engineDown(deps, crowdsec::EngineSnapshot::IndexSource, "Decisions", index.error());
        crowdsec::AlertListing<crowdsec::AlertRow> listing(*deps.LAPI, {}, crowdsec::decodeAlertRows);
        if (auto recent = listing.after(ctx, std::nullopt, RecentLimit)) {
            for (crowdsec::AlertRow& row : recent->rows) {
                if (isUpdateScenario(row.Scenario)) {
                    ++data.HiddenUpdates;
                } else {
                    data.RecentAlerts.push_back(std::move(row));
                }
            }
        } else {
            data.AlertsDown = engineDown(deps, crowdsec::EngineSnapshot::IndexSource, "Alerts", recent.error());
        }
    }

    crowdsec::EngineTime now = crowdsec::engineNow();
    if (index) {
        crowdsec::EngineTime weekAgo = now - crowdsec::AlertsWeekWindow;
        for (const crowdsec::IndexedAlert& a : (*index)->alerts) {
            if (a.simulated && a.started >= weekAgo) ++data.SimulatedWeek;
        }
    }
    if (deps.State) {
        if (auto lists = deps.State->knownWhitelists(ctx); lists && index) {
            AllowlistedDecisions flagged = allowlistedDecisions(**index, lists->Matcher, now, FlaggedRows);
            data.Allowlisted = std::move(flagged.shown);
            data.AllowlistedCount = flagged.total;
        }
        if (deps.CLIAvailable) {
            StaleCount stale = deps.State->stale(ctx);
            data.StaleShown = true;
            data.StaleFlagged = !stale.bouncers || !stale.machines || *stale.bouncers > 0 || *stale.machines > 0;
            data.StaleWords = staleWords(stale);
        }
    }

    // Last: a new version's charts are drawn meanwhile on the snapshot's thread.
    if (charts) {
        if (auto section = ChartsSectionOf(*charts, index, crowdsec::engineNow())) {
            data.ChartsShown = true;
            data.Charts = std::move(*section);
        } else {
            log::print(fmt::format("dashboard: charts: {}", section.error().text()));
        }
    }

    deps.Renderer->Render(w, "dashboard", data);
}

void DashboardHandler::Charts(http::ResponseWriter& w, http::Request& r) const {
    if (!charts) {
        w.writeHeader(http::StatusCode::NoContent);
        return;
    }
    auto ctx = Context::withTimeout(r.context(), ChartsTimeout);
    CancelGuard cancel(ctx);
    // The index the status API's counters read, as fresh as they are: the poll asks the engine
    // nothing more for the charts.
    auto drawn = DrawChartsSection(*deps.Renderer, *charts, deps.Engine->alerts(ctx), crowdsec::engineNow());
    if (!drawn) {
        log::print(fmt::format("dashboard: charts: {}", drawn.error().text()));
        http::PlainError(w, "internal server error", http::StatusCode::InternalServerError);
        return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(http::StatusCode::Ok);
    w.write(*drawn);
}

void APIHandler::Stats(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), StatsTimeout);
    CancelGuard cancel(ctx);
    crowdsec::Counters c = deps.Engine->counters(ctx);

    // Counters keep their keys; one that is not known is null, its reason under "unknown".
    std::string unknown;
    for (const auto& [key, reason] : c.reasons) {
        if (!unknown.empty()) unknown.push_back(',');
        appendJsonString(unknown, key);
        unknown.push_back(':');
        appendJsonString(unknown, failureWords(reason));
    }
    std::string engine;
    appendJsonString(engine, crowdsec::healthName(c.health));
    writeJSON(w,
              fmt::format(R"({{"decisions":{},"alerts_24h":{},"alerts_7d":{},"bouncers":{},"machines":{},)"
                          R"("healthy":{},"engine":{},"alert_ceiling":{},"unknown":{{{}}}}})"
                          "\n",
                          jsonCount(c.decisions), jsonCount(c.alerts24h), jsonCount(c.alerts7d), jsonCount(c.bouncers),
                          jsonCount(c.machines), jsonBool(c.healthy && cliNoRights(deps).empty()), engine,
                          crowdsec::EngineDefaultMaxAlerts, unknown));
}

void APIHandler::Health(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), HealthTimeout);
    CancelGuard cancel(ctx);
    crowdsec::EngineHealth health = deps.Engine->engineHealth(ctx);
    // A cscli that may not do its work is no healthy state either, though the engine answers.
    std::string noRights = cliNoRights(deps);
    std::string cscli = !deps.CLIAvailable ? "unavailable" : noRights.empty() ? "available" : "no rights";
    std::string reason;
    if (!noRights.empty()) {
        reason = R"(,"cscli_reason":)";
        appendJsonString(reason, noRights);
    }
    // The engine's state by name, and for a refused sign-in what to do about it.
    std::string engine;
    appendJsonString(engine, crowdsec::healthName(health));
    std::string message;
    appendJsonString(message, health == crowdsec::EngineHealth::SignInRefused ? SignInRefusedMessage : "");
    writeJSON(w, fmt::format(R"({{"healthy":{},"cli_available":{},"cscli":"{}"{},"engine":{},"message":{}}})"
                             "\n",
                             jsonBool(health == crowdsec::EngineHealth::Healthy && noRights.empty()),
                             jsonBool(deps.CLIAvailable), cscli, reason, engine, message));
}

}  // namespace palisor::handlers
