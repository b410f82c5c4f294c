// The server start-up: the allocator's arena cap, the TLS files checked (when set), one sign-in to
// the Local API under a 15-second deadline (no server without it), the cscli presence line, the
// front (app::NewFront) and the first read of the engine snapshot, then HTTP or HTTPS on the
// configured address, with as many workers as the engine gate leaves room for, until the server
// fails or, for the program, SIGTERM or SIGINT stops it gracefully (SIGHUP re-reads the TLS files).
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "config/config.h"
#include "http/embedded_fs.h"
#include "http/server.h"

namespace palisor::app {

// How long the start-up sign-in may take.
inline constexpr std::chrono::seconds StartupLoginTimeout{15};
// How long the start-up's check of the owner's cscli commands may take.
inline constexpr std::chrono::seconds OwnerRightsCheckTimeout{20};
// After SIGTERM or SIGINT, how long requests in flight may take to finish.
inline constexpr std::chrono::seconds ShutdownGrace{10};

struct StartupOptions {
    std::chrono::milliseconds loginTimeout = StartupLoginTimeout;
    http::ServerOptions server;
    // Called once the socket listens; tests learn the port here and may stop the server.
    std::function<void(http::Server&)> onServing;
    // The program's own run: the descriptor limit is raised (and logged), and SIGTERM, SIGINT and
    // SIGHUP are handled. Tests leave the process as it is.
    bool ownsProcess = false;
};

// Runs every start-up step and serves. Returns the fatal message of the step that failed (the
// TLS file error, the sign-in failure with its hint, "failed to initialise router: %v", "server
// error: %v"), or Ok when the server was stopped (from `onServing`, or by a signal).
Status Serve(const config::Config& config, const http::EmbeddedFS& fsys, const StartupOptions& options = {});

// What the operator can do about a refused or failed start-up sign-in, in words that tell apart a
// Local API that does not answer (refused, timed out), a TLS failure, a machine the engine does not
// know, one not validated and a wrong password. A command it names never writes over the
// engine's own credentials file (cscli machines add always with "-f -").
std::string signInHint(const Error& error, const config::Config& config, const std::string& configFile);

// The program's start-up: Serve on the embedded tree; a failure is fatal (logged, exit status 1).
int startServer(const config::Config& config);

}  // namespace palisor::app
