// The route table and the chain.
#include "app/front.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "app/engine_gate.h"
#include "crowdsec/alert_listing.h"
#include "crowdsec/cli.h"
#include "crowdsec/engine_control.h"
#include "crowdsec/snapshot.h"
#include "handlers/activity.h"
#include "handlers/alerts.h"
#include "handlers/allowlist.h"
#include "handlers/auth.h"
#include "handlers/dashboard.h"
#include "handlers/decisions.h"
#include "handlers/engine.h"
#include "handlers/error_pages.h"
#include "handlers/hub.h"
#include "handlers/investigate.h"
#include "handlers/metrics.h"
#include "handlers/registrations.h"
#include "http/file_server.h"
#include "http/router.h"
#include "middleware/host_check.h"
#include "middleware/logger.h"
#include "middleware/session.h"

namespace palisor::app {
namespace {

// The longest the dashboard's counters are reused, whatever the poll period.
constexpr int64_t MaxCounterReuseSeconds = 60;
// The address pages' prefix (their route and the hand-off that asks for their index update).
constexpr std::string_view AddressPages = "/ip/";

// An HTTP handler calling `method` on a handler object shared by all of its routes.
template <class H>
http::Handler bind(std::shared_ptr<H> handler, void (H::*method)(http::ResponseWriter&, http::Request&) const) {
    return [handler = std::move(handler), method](http::ResponseWriter& w, http::Request& r) {
        ((*handler).*method)(w, r);
    };
}

}  // namespace

http::Handler HealthProbe() {
    return [](http::ResponseWriter& w, http::Request&) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(http::StatusCode::Ok);
        w.write("ok");
    };
}

Result<http::Handler> New(const config::Config& config, std::shared_ptr<crowdsec::LAPIClient> lapi,
                          const http::EmbeddedFS& fsys) {
    PALISOR_ASSIGN_OR_RETURN(Front front, NewFront(config, std::move(lapi), fsys));
    return std::move(front.handler);
}

Result<Front> NewFront(const config::Config& config, std::shared_ptr<crowdsec::LAPIClient> lapi,
                       const http::EmbeddedFS& fsys) {
    // 1. The page renderer; a template that does not parse stops start-up.
    PALISOR_ASSIGN_OR_RETURN(std::shared_ptr<handlers::Renderer> renderer, handlers::NewRenderer(fsys));

    // 2-3. The cscli runner and the shared dependencies of the page handlers. cscli's presence is
    //      tested once, now; a later install or removal is noticed only after a restart.
    handlers::Deps deps;
    deps.Renderer = renderer;
    deps.LAPI = std::move(lapi);
    deps.CLI = crowdsec::NewCLIClient(config.CscliPath);
    deps.CLI->setMaxOutputBytes(static_cast<size_t>(config.MaxEngineAnswerMB) << 20);
    deps.CLI->setOwnerRoad(crowdsec::FindOwnerRoad());
    deps.CLIAvailable = config.CscliAvailable();
    deps.PollInterval = config.PollIntervalSec;
    deps.Audit = std::make_shared<handlers::AuditTrail>(config.AuditLog);
    deps.StaleAfter = std::chrono::minutes(config.StaleAfterMinutes);
    //    One engine snapshot and one memory of listing pages, shared by every page and poll. The
    //    counters are reused for one poll period, so that more open tabs do not mean more work
    //    for the engine; the pages bring the snapshot up to date for their own request.
    crowdsec::SnapshotOptions snapshotOptions;
    auto pollPeriod = std::chrono::seconds(std::clamp<int64_t>(config.PollIntervalSec, 1, MaxCounterReuseSeconds));
    snapshotOptions.alertsFreshFor = pollPeriod;
    snapshotOptions.countersFreshFor =
        std::max<std::chrono::milliseconds>(snapshotOptions.countersFreshFor, pollPeriod);
    deps.Engine = std::make_shared<crowdsec::EngineSnapshot>(deps.LAPI, deps.CLI, deps.CLIAvailable, snapshotOptions);
    //    The engine's own controls take the owner's road, as the owner's cscli commands do.
    crowdsec::ControlSettings controlSettings;
    controlSettings.crowdsecPath = config.CrowdsecPath;
    PALISOR_ASSIGN_OR_RETURN(controlSettings.reload, crowdsec::parseReloadMethod(config.EngineReload));
    deps.Control = std::make_shared<crowdsec::EngineControl>(deps.CLI, std::move(controlSettings));
    deps.State = std::make_shared<handlers::EngineState>(deps.CLI, deps.StaleAfter);
    //    Pages that wait on the engine pass the gate; sign-in, static files and health do not.
    auto gate = std::make_shared<EngineGate>(EngineBoundRequests, EngineBoundQueue);
    auto engineBound = [&gate](http::Handler handler) { return Guarded(gate, std::move(handler)); };

    // 4. The router. Every POST route changes the engine or a session, so each goes through the
    //    one recording path (handlers::Recorded): `change` registers one, and no page can change
    //    anything without a line in the audit trail.
    http::Router mux;
    auto change = [&mux, audit = deps.Audit](std::string path, http::Handler handler) {
        mux.handle("POST", std::move(path), handlers::Recorded(audit, std::move(handler)));
    };

    // 5. The static tree: "/static/css/app.css" opens "css/app.css" in the "static" sub-tree.
    PALISOR_ASSIGN_OR_RETURN(http::EmbeddedFS statics, fsys.sub("static"));
    //    The file server answers from memory, so it never blocks.
    mux.handlePrefix("GET", "/static/", http::StripPrefix("/static/", http::FileServer(std::move(statics))),
                     http::Blocking::Never);
    //    The monitors' probe: no session, no engine, never blocks. It says the process serves.
    mux.handle("GET", std::string(middleware::HealthProbePath), HealthProbe(), http::Blocking::Never);

    // 6-7. Sign-in, then one handler per page type, each holding its own copy of the Deps, in the
    //      order of the route table. The sessions live in memory: a restart signs everyone out.
    auto sessions = std::make_shared<middleware::SessionStore>(config.UISessionSecret, config.UIUsername,
                                                               config.SessionCookieSecure());
    PALISOR_ASSIGN_OR_RETURN(std::string decoy, config::DecoyHash(config.UIPassword));
    auto auth = std::make_shared<handlers::AuthHandler>(handlers::NewAuthHandler(
        renderer, sessions, config.UIUsername,
        [config](std::string_view password) { return config.VerifyUIPassword(password); },
        [decoy](std::string_view password) { return config::VerifyPasswordHash(password, decoy); }));
    mux.handle("GET", "/login", bind(auth, &handlers::AuthHandler::Login));
    change("/login", bind(auth, &handlers::AuthHandler::Login));
    change("/logout", bind(auth, &handlers::AuthHandler::Logout));
    auth->recordTo(deps.Audit);

    auto dashboard = std::make_shared<handlers::DashboardHandler>(handlers::NewDashboardHandler(deps));
    mux.handle("GET", "/", engineBound(bind(dashboard, &handlers::DashboardHandler::ServeHTTP)));
    mux.handle("GET", "/dashboard/charts", engineBound(bind(dashboard, &handlers::DashboardHandler::Charts)));

    auto decisions = std::make_shared<handlers::DecisionsHandler>(handlers::NewDecisionsHandler(deps));
    mux.handle("GET", "/decisions", engineBound(bind(decisions, &handlers::DecisionsHandler::List)));
    change("/decisions/add", engineBound(bind(decisions, &handlers::DecisionsHandler::Add)));
    change("/decisions/delete", engineBound(bind(decisions, &handlers::DecisionsHandler::Delete)));

    auto alerts = std::make_shared<handlers::AlertsHandler>(handlers::NewAlertsHandler(deps));
    mux.handle("GET", "/alerts", engineBound(bind(alerts, &handlers::AlertsHandler::List)));
    change("/alerts/delete", engineBound(bind(alerts, &handlers::AlertsHandler::Delete)));

    auto inspect = std::make_shared<handlers::InspectHandler>(handlers::NewInspectHandler(deps));
    mux.handlePrefix("GET", "/alerts/", engineBound(bind(inspect, &handlers::InspectHandler::Alert)));
    mux.handlePrefix("GET", std::string(AddressPages), engineBound(bind(inspect, &handlers::InspectHandler::Address)));
    change("/ip/unban", engineBound(bind(inspect, &handlers::InspectHandler::Unban)));
    change("/ip/retime", engineBound(bind(inspect, &handlers::InspectHandler::Retime)));
    mux.handle("GET", "/search", bind(inspect, &handlers::InspectHandler::Search));

    auto bouncers = std::make_shared<handlers::BouncersHandler>(handlers::NewBouncersHandler(deps));
    mux.handle("GET", "/bouncers", engineBound(bind(bouncers, &handlers::BouncersHandler::List)));
    change("/bouncers/add", engineBound(bind(bouncers, &handlers::BouncersHandler::Add)));
    mux.handle("GET", "/bouncers/new", bind(bouncers, &handlers::BouncersHandler::NewKey));
    change("/bouncers/delete", engineBound(bind(bouncers, &handlers::BouncersHandler::Delete)));

    auto machines =
        std::make_shared<handlers::MachinesHandler>(handlers::NewMachinesHandler(deps, config.CrowdSecAPILogin));
    mux.handle("GET", "/machines", engineBound(bind(machines, &handlers::MachinesHandler::List)));
    change("/machines/delete", engineBound(bind(machines, &handlers::MachinesHandler::Delete)));
    change("/machines/validate", engineBound(bind(machines, &handlers::MachinesHandler::Validate)));

    auto hub = std::make_shared<handlers::HubHandler>(handlers::NewHubHandler(deps));
    mux.handle("GET", "/hub", engineBound(bind(hub, &handlers::HubHandler::List)));
    mux.handle("GET", "/hub/item", engineBound(bind(hub, &handlers::HubHandler::Item)));
    change("/hub/install", engineBound(bind(hub, &handlers::HubHandler::Install)));
    change("/hub/remove", engineBound(bind(hub, &handlers::HubHandler::Remove)));
    change("/hub/upgrade", engineBound(bind(hub, &handlers::HubHandler::Upgrade)));
    change("/hub/update", engineBound(bind(hub, &handlers::HubHandler::Update)));

    auto allowlist = std::make_shared<handlers::AllowlistHandler>(handlers::NewAllowlistHandler(deps));
    mux.handle("GET", "/allowlist", engineBound(bind(allowlist, &handlers::AllowlistHandler::List)));
    change("/allowlist/add", engineBound(bind(allowlist, &handlers::AllowlistHandler::Add)));
    change("/allowlist/remove", engineBound(bind(allowlist, &handlers::AllowlistHandler::Remove)));
    change("/allowlist/unban", engineBound(bind(allowlist, &handlers::AllowlistHandler::Unban)));

    auto engine = std::make_shared<handlers::EngineHandler>(handlers::NewEngineHandler(deps));
    mux.handle("GET", "/engine", engineBound(bind(engine, &handlers::EngineHandler::ServeHTTP)));
    change("/engine/reload", engineBound(bind(engine, &handlers::EngineHandler::Reload)));
    change("/simulation", engineBound(bind(engine, &handlers::EngineHandler::Simulation)));

    auto metrics = std::make_shared<handlers::MetricsHandler>(handlers::NewMetricsHandler(deps));
    mux.handle("GET", "/metrics-ui", engineBound(bind(metrics, &handlers::MetricsHandler::ServeHTTP)));

    auto activity = std::make_shared<handlers::ActivityHandler>(handlers::NewActivityHandler(deps));
    mux.handle("GET", "/activity", bind(activity, &handlers::ActivityHandler::ServeHTTP));

    auto api = std::make_shared<handlers::APIHandler>(handlers::NewAPIHandler(deps));
    mux.handle("GET", "/api/v1/stats", engineBound(bind(api, &handlers::APIHandler::Stats)));
    mux.handle("GET", "/api/v1/health", bind(api, &handlers::APIHandler::Health));

    // 8. The access log and the security headers outermost, so that every answer, the guard's
    //    included, is logged and carries the headers; then the failure catcher, the styled error
    //    pages, the guard, and the router. None of the middlewares blocks (the access-log line is one write to
    //    standard error), so a request runs without blocking when the router answers it so, or
    //    the guard answers it alone.
    //    The Host check comes before anything that counts or answers for a page: a request for
    //    another host (DNS rebinding) never reaches the sign-in or its throttle.
    bool https = !config.TLSCertFile.empty();
    auto hosts = std::make_shared<const middleware::PublicHosts>(middleware::PublicHosts{
        config.PublicHosts.empty() ? middleware::DefaultPublicHosts(config.Port) : config.PublicHosts,
        config.TrustedProxies});
    Front front;
    front.engine = deps.Engine;
    front.audit = deps.Audit;
    front.routes = mux.routes();
    front.state = deps.State;
    front.cli = deps.CLI;
    front.handler = http::Chain(mux.handler(), {middleware::Logger(config.AccessLog), middleware::SecureHeaders(https),
                                                middleware::HostCheck(hosts), middleware::Recovery(),
                                                handlers::ErrorPages(deps), middleware::SessionAuth(sessions)});
    front.sessions = std::move(sessions);
    front.publicHosts = hosts;
    front.runsInline = [mux, hosts](const http::Request& r) {
        return mux.answersWithoutBlocking(r) || middleware::SessionAuthAnswersAlone(r) ||
               middleware::judgeHost(*hosts, r) != middleware::HostVerdict::Listed;
    };
    // The address page is brought up to date for its request: the update is asked for as the
    // request is handed to a worker (asking never waits), so that the engine answers while the
    // request crosses to its worker and passes the chain. Only for a session that checks out, so
    // that no one signed out sets off engine requests.
    front.onHandOff = [engine = deps.Engine, sessions = front.sessions](const http::Request& r) {
        if (r.method() != "GET" || !r.path().starts_with(AddressPages)) return;
        auto value = r.cookie(middleware::SessionCookieName);
        if (value && sessions->Check(*value)) engine->askAlertsSince(r.arrivedAt());
    };
    front.ownAnswerHeaders = middleware::SecurityHeaders(https);
    front.ownAnswerHeaders.set("Cache-Control", "no-store");
    return front;
}

}  // namespace palisor::app
