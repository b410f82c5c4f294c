// The route table and the chain.
#include "router/router.h"

#include "crowdsec/cli.h"
#include "http/file_server.h"
#include "http/router.h"
#include "middleware/logger.h"
#include "middleware/session.h"

namespace palisor::router {

Result<http::Handler> New(const config::Config& config, std::shared_ptr<crowdsec::LAPIClient> lapi,
                          const http::EmbeddedFS& fsys) {
    // 1. The page renderer is built here from `fsys` once the rendering layer exists; its error
    //    is returned unchanged.

    // 2-3. The cscli runner and the shared dependencies of the page handlers. cscli's presence is
    //      tested once, now; a later install or removal is noticed only after a restart.
    std::shared_ptr<crowdsec::CLIClient> cli = crowdsec::NewCLIClient(config.CscliPath);
    bool cliAvailable = config.CscliAvailable();
    int64_t pollInterval = config.PollIntervalSec;

    // 4. The router.
    http::Router mux;

    // 5. The static tree: "/static/css/app.css" opens "css/app.css" in the "static" sub-tree.
    PALISOR_ASSIGN_OR_RETURN(http::EmbeddedFS statics, fsys.sub("static"));
    mux.handlePrefix("GET", "/static/", http::StripPrefix("/static/", http::FileServer(std::move(statics))));

    // 6-7. The sign-in routes and one handler per page type join here, in the order of the route
    //      table, as each handler is built:
    //        GET/POST /login, POST /logout                      AuthHandler
    //        GET /                                              DashboardHandler
    //        GET /decisions, POST /decisions/add|delete         DecisionsHandler
    //        GET /alerts, POST /alerts/delete                   AlertsHandler
    //        GET /bouncers, POST /bouncers/add|delete           BouncersHandler
    //        GET /machines, POST /machines/delete|validate      MachinesHandler
    //        GET /hub, POST /hub/install|remove|update          HubHandler
    //        GET /metrics-ui                                    MetricsHandler
    //        GET /api/v1/stats, GET /api/v1/health              APIHandler
    //      Until then their paths get the router's own 404.
    (void)lapi;
    (void)cli;
    (void)cliAvailable;
    (void)pollInterval;

    // 8. SessionAuth outermost, then Logger, SecureHeaders, Recovery, then the router.
    return http::Chain(mux.handler(), {middleware::SessionAuth(config.UISessionSecret), middleware::Logger(),
                                       middleware::SecureHeaders(), middleware::Recovery()});
}

}  // namespace palisor::router
