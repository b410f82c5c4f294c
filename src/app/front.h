// New: the route table of the dashboard and the middleware chain around it, built once at
// start-up into the one handler the server runs.
//
//   auto root = app::New(config, lapi, web::FS());
//   if (!root) log::fatal("failed to initialise router: " + root.error().text());
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "crowdsec/cli.h"
#include "crowdsec/lapi.h"
#include "crowdsec/snapshot.h"
#include "handlers/audit.h"
#include "handlers/engine_state.h"
#include "http/embedded_fs.h"
#include "http/response.h"
#include "http/router.h"
#include "middleware/host_check.h"
#include "middleware/session.h"

namespace palisor::app {

// Registers every route whose handler exists (the static tree under "/static/" first; the pages
// in the order of the route table) and wraps the router in Logger -> SecureHeaders (with
// Strict-Transport-Security when TLSCertFile is set) -> HostCheck (PublicHosts, or the defaults
// of the listen address) -> Recovery -> ErrorPages -> SessionAuth (over a
// SessionStore keyed with UISessionSecret for UIUsername). Fails with the error of the static
// sub-tree look-up (or of the renderer) unchanged.
Result<http::Handler> New(const config::Config& config, std::shared_ptr<crowdsec::LAPIClient> lapi,
                          const http::EmbeddedFS& fsys);

// The handler of New and which requests it answers without blocking (for
// http::ServerOptions::runsInline): the static tree, the router's own 301/404/405 answers, and
// the guard's 303 to a request without a session cookie. Every page may block and runs on the
// server's workers; those that wait on the engine pass the engine gate first (engine_gate.h), so
// that a hanging engine never holds every worker. And the headers of the server's own answers
// (http::ServerOptions::ownAnswerHeaders): the same security headers. And what starts as a
// request is handed to a worker (http::ServerOptions::onHandOff): the address page's update of
// the alert index, for a signed-in session.
// The answer of GET /healthz: 200 "ok" (text/plain), for anyone, without a session, the engine
// or a log line at access_log = errors.
http::Handler HealthProbe();

struct Front {
    http::Handler handler;
    std::function<bool(const http::Request&)> runsInline;
    std::function<void(const http::Request&)> onHandOff;
    std::shared_ptr<crowdsec::EngineSnapshot> engine;  // the pages' shared view of the engine
    std::shared_ptr<crowdsec::CLIClient> cli;          // the pages' cscli
    std::shared_ptr<handlers::EngineState> state;      // what the engine's control pages share
    // The sessions signed in through this handler (tests start sessions here directly).
    std::shared_ptr<middleware::SessionStore> sessions;
    http::Headers ownAnswerHeaders;
    // Where every change is recorded, and the route table (the audit's route walk reads both).
    std::shared_ptr<handlers::AuditTrail> audit;
    std::vector<http::Router::RouteName> routes;
    // The hosts the handler answers for (public_hosts, or the listener's defaults).
    std::shared_ptr<const middleware::PublicHosts> publicHosts;
};
Result<Front> NewFront(const config::Config& config, std::shared_ptr<crowdsec::LAPIClient> lapi,
                       const http::EmbeddedFS& fsys);

}  // namespace palisor::app
