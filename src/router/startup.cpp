// Start-up: sign in, report cscli, build the router, serve.
#include "router/startup.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/context.h"
#include "base/log.h"
#include "base/memory.h"
#include "crowdsec/lapi.h"
#include "router/engine_gate.h"
#include "router/router.h"
#include "web/fs.h"

namespace palisor::router {

Status Serve(const config::Config& config, const http::EmbeddedFS& fsys, const StartupOptions& options) {
    // Before any thread starts: the arenas are fixed per process. An allocator other than glibc's
    // (a sanitizer's) has no arenas to limit.
    memory::LimitArenas(memory::DefaultArenas);
    std::shared_ptr<crowdsec::LAPIClient> lapi =
        crowdsec::NewLAPIClient(config.CrowdSecAPIURL, config.CrowdSecAPILogin, config.CrowdSecAPIPassword);
    lapi->setMaxAnswerBytes(static_cast<size_t>(config.MaxEngineAnswerMB) << 20);
    log::print(fmt::format("connecting to CrowdSec LAPI at {} ...", config.CrowdSecAPIURL));
    {
        Context ctx = Context::withTimeout(Context::background(), options.loginTimeout);
        CancelGuard cancel(ctx);
        if (auto s = lapi->Login(ctx); !s) {
            return Error(
                fmt::format("failed to authenticate with CrowdSec LAPI: {}\n"
                            "Check crowdsec_api_login / crowdsec_api_password in {}\n"
                            "Register the machine first: cscli machines add {} -a",
                            s.error().text(), config::ConfigFile(), config.CrowdSecAPILogin));
        }
    }
    log::print("authenticated with CrowdSec LAPI");

    if (!config.CscliAvailable()) {
        log::warn(fmt::format("cscli not found at {} \u2014 bouncer/machine/hub/metrics features disabled",
                              config.CscliPath));
    } else {
        log::print(fmt::format("cscli available at {}", config.CscliPath));
    }

    auto front = NewFront(config, lapi, fsys);
    if (!front) return Error::wrap("failed to initialise router", front.error());

    log::print(fmt::format("Palisor listening on {}", config.Port));
    log::print(fmt::format("UI credentials: {} / [redacted]", config.UIUsername));

    http::ServerOptions serverOptions = options.server;
    if (!serverOptions.runsInline) serverOptions.runsInline = front->runsInline;
    // The workers: the engine-bound requests the gate admits and room for the others.
    serverOptions.workerThreads = std::min(serverOptions.workerThreads, WorkerThreads);
    // The alert index is read while the server starts, so that the first counters are ready.
    front->engine->warmUp();
    auto server = http::Server::Listen(config.Port, std::move(front->handler), serverOptions);
    if (!server) return Error::wrap("server error", server.error());
    (*server)->start();
    if (options.onServing) options.onServing(**server);
    if (auto s = (*server)->wait(); !s) return Error::wrap("server error", s.error());
    return Ok();
}

int startServer(const config::Config& config) {
    Status s = Serve(config, web::FS());
    if (!s) log::fatal(s.error().text());
    return 0;
}

}  // namespace palisor::router
