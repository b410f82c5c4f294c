// Start-up: check the TLS files, sign in, report cscli, build the front (routes and chain), serve;
// for the program, the descriptor limit and the signals too.
#include "app/startup.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <algorithm>

#include "app/engine_gate.h"
#include "app/front.h"
#include "base/context.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "crowdsec/cli.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/lapi.h"
#include "web/fs.h"

namespace palisor::app {
namespace {

// How often the signal thread looks whether the server ended by itself.
constexpr long SignalPollNanoseconds = 200'000'000;

// Both the blocking and the receiving side build their set here. A signal that was waited for but
// not blocked would still take its default action and end the process.
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Takes SIGTERM, SIGINT and SIGHUP for the server until stop() (or a stopping signal): the
// signals are blocked in every thread (they inherit the mask of the thread that blocks them
// first, before any other exists) and received here with sigtimedwait.
class SignalHandling {
public:
    // Affects the calling thread and the threads it creates afterwards, so it has to run while the
    // process still has one thread.
    static void blockInThisThread() {
        sigset_t set = handledSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    // The thread starts inside the constructor and keeps a reference to the server, so the server
    // must outlive this object.
    explicit SignalHandling(http::Server& server) : thread([this, &server] { run(server); }) {}
    ~SignalHandling() {
        // The flag is seen after at most one poll tick of 200 ms, unless the thread is inside a
        // reload or a shutdown; then the join waits for that call to return.
        done = true;
        thread.join();
    }
    SignalHandling(const SignalHandling&) = delete;
    SignalHandling& operator=(const SignalHandling&) = delete;

private:
    void run(http::Server& server) {
        sigset_t set = handledSignals();
        while (!done) {
            timespec tick{0, SignalPollNanoseconds};
            // Returns the signal number, or -1 when the tick passes without one. A -1 matches no
            // branch below, so the loop just looks at the flag again.
            int received = sigtimedwait(&set, nullptr, &tick);
            if (received == SIGHUP) {
                // The loop goes on after a reload, successful or not, so SIGHUP can be sent again;
                // SIGTERM and SIGINT end the thread.
                reload(server);
            } else if (received == SIGTERM || received == SIGINT) {
                log::print(fmt::format("received {}: no new connections; requests in flight get up to {}s",
                                       received == SIGTERM ? "SIGTERM" : "SIGINT", ShutdownGrace.count()));
                server.shutdown(ShutdownGrace);
                log::print("stopped");
                return;
            }
        }
    }

    static void reload(http::Server& server) {
        if (!server.tls()) {
            log::print("received SIGHUP: nothing to reload (no TLS)");
            return;
        }
        if (Status s = server.reloadTls(); !s) {
            log::warn(fmt::format("received SIGHUP: the TLS files stay as they were: {}", s.error().text()));
            return;
        }
        log::print("received SIGHUP: TLS certificate and key reloaded");
    }

    // Declared before the thread on purpose: members are initialised in this order, and run()
    // reads the flag as soon as the thread exists.
    std::atomic<bool> done{false};
    std::thread thread;
};

// Whether the bouncer, machine and hub commands will work, said once at the start; the pages and
// the health answer keep saying it while it lasts.
void reportOwnerRights(const crowdsec::CLIClient& cli) {
    // A fresh background context, so the sign-in's deadline has no bearing on this check. The
    // guard cancels it on every way out.
    Context ctx = Context::withTimeout(Context::background(), OwnerRightsCheckTimeout);
    CancelGuard cancel(ctx);
    Status s = cli.CheckOwnerRights(ctx);
    // There are three outcomes: the check passed, it failed with a known rights problem whose
    // words are logged as they are, or it failed for another reason. None of them stops the
    // start-up.
    if (s) {
        log::print("cscli may run the bouncer, machine and hub commands (as the engine's owner)");
    } else if (std::optional<std::string> words = cli.rightsProblem()) {
        log::warn(*words);
    } else {
        log::warn(fmt::format("cscli: the bouncer list failed: {}", crowdsec::operatorMessage(s.error())));
    }
}

}  // namespace

std::string signInHint(const Error& error, const config::Config& config, const std::string& configFile) {
    const std::string& login = config.CrowdSecAPILogin;
    // Lower-cased once so that the searches below match whatever the capitals: "SSL certificate
    // problem" is found by "ssl".
    std::string text = asciiLower(error.text());
    // The code decides first and the text only refines it. This branch always returns, so a
    // refused sign-in whose text happens to mention a certificate never gets the TLS hint.
    if (error.code() == ErrorCode::Unauthenticated) {
        if (text.find("machine not found") != std::string::npos) {
            return fmt::format(
                "The engine knows no machine {} (crowdsec_api_login in {}). Register it without touching the "
                "engine's own credentials: cscli machines add {} --auto -f - prints the password to put in "
                "crowdsec_api_password",
                quote(login), configFile, login);
        }
        if (text.find("not validated") != std::string::npos) {
            return fmt::format("The machine {} is registered but not validated: cscli machines validate {}",
                               quote(login), login);
        }
        if (text.find("incorrect username or password") != std::string::npos) {
            return fmt::format(
                "The engine refused the password of machine {}: crowdsec_api_password in {} is not that "
                "machine's. Put in the password cscli printed when it registered the machine, or register it "
                "again: cscli machines delete {}, then cscli machines add {} --auto -f -",
                quote(login), configFile, login, login);
        }
        // A refusal in none of the known wordings still names the two settings to look at.
        return fmt::format("Check crowdsec_api_login / crowdsec_api_password in {}", configFile);
    }
    if (text.find("ssl") != std::string::npos || text.find("tls") != std::string::npos ||
        text.find("certificate") != std::string::npos) {
        return fmt::format(
            "The TLS handshake with the Local API at {} failed: check the scheme of crowdsec_api_url in {} (http or "
            "https, as the engine's api.server.tls says) and the engine's certificate",
            config.CrowdSecAPIURL, configFile);
    }
    // Everything left, such as a refused connection or a passed deadline, is treated as an engine
    // that did not answer.
    return fmt::format(
        "The Local API at {} did not answer. Is the engine running (systemctl status crowdsec)? Is "
        "crowdsec_api_url in {} its api.server.listen_uri (cscli config show --key Config.API.Server.ListenURI)?",
        config.CrowdSecAPIURL, configFile);
}

Status Serve(const config::Config& config, const http::EmbeddedFS& fsys, const StartupOptions& options) {
    // Before any thread starts: the arenas are fixed per process. An allocator other than glibc's
    // (a sanitizer's) has no arenas to limit.
    memory::LimitArenas(memory::DefaultArenas);
    // Process-wide changes are made only for the program itself; another caller of Serve keeps its
    // signal mask and descriptor limit.
    if (options.ownsProcess) {
        SignalHandling::blockInThisThread();
        // A limit that cannot be raised is only a warning; the server starts with the one it has.
        if (auto limit = http::RaiseDescriptorLimit(); limit) {
            log::print(fmt::format("file descriptors: up to {}", *limit));
        } else {
            log::warn(fmt::format("file descriptors: the limit stays as it was: {}", limit.error().text()));
        }
    }
    // A certificate that cannot serve is reported before anything else is tried.
    if (!config.TLSCertFile.empty()) {
        // Returns the error unchanged, with no prefix added. An empty certificate setting skips
        // both checks.
        PALISOR_TRY(http::ValidateTlsFiles(config.TLSCertFile, config.TLSKeyFile));
        if (auto warning = config::TLSKeyFileWarning(config.TLSKeyFile)) log::warn(*warning);
    }

    std::shared_ptr<crowdsec::LAPIClient> lapi =
        crowdsec::NewLAPIClient(config.CrowdSecAPIURL, config.CrowdSecAPILogin, config.CrowdSecAPIPassword);
    // Megabytes to bytes: 16 becomes 16 × 1,048,576 = 16,777,216. The cast comes first so that the
    // shift is done in size_t.
    lapi->setMaxAnswerBytes(static_cast<size_t>(config.MaxEngineAnswerMB) << 20);
    log::print(fmt::format("connecting to CrowdSec LAPI at {} ...", config.CrowdSecAPIURL));
    {
        // The braces end this context as soon as the sign-in is over; the client lives on and is
        // handed to the front.
        Context ctx = Context::withTimeout(Context::background(), options.loginTimeout);
        CancelGuard cancel(ctx);
        if (auto s = lapi->Login(ctx); !s) {
            // The engine's text is escaped before the line feed is added, so the only line break
            // in front of the hint is this one.
            return Error(fmt::format("failed to authenticate with CrowdSec LAPI: {}\n{}",
                                     escapeControls(s.error().text()),
                                     signInHint(s.error(), config, config::ConfigFile())));
        }
    }
    log::print("authenticated with CrowdSec LAPI");

    // A missing cscli is no reason to stop; the same test below skips the two steps that would run
    // it.
    if (!config.CscliAvailable()) {
        log::warn(fmt::format("cscli not found at {} \u2014 bouncer/machine/hub/metrics features disabled",
                              config.CscliPath));
    } else {
        log::print(fmt::format("cscli available at {}", config.CscliPath));
    }

    auto front = NewFront(config, lapi, fsys);
    if (!front) return Error::wrap("failed to initialise router", front.error());
    if (config.CscliAvailable()) {
        reportOwnerRights(*front->cli);
        // The engine's paths, so that the pages can tell an allowlisted value from its files.
        auto paths = front->state->paths(Context::withTimeout(Context::background(), crowdsec::CscliRunLimit));
        // Only failure matters here: the paths themselves are not used, the call is made so that
        // the front's state reads them early.
        if (!paths) {
            log::warn(
                fmt::format("the engine's configuration paths could not be read ({}): the pages mention "
                            "allowlisted values once the Allowlist page has read them",
                            paths.error().text()));
        }
    }

    log::print(fmt::format("Palisor listening on {}", config.Port));
    log::print(fmt::format("UI credentials: {} / [redacted]", config.UIUsername));

    // A copy, because the caller's options are const and several fields are filled in from the
    // front and the configuration.
    http::ServerOptions serverOptions = options.server;
    // A hook set by the caller wins; the front's own is used only where none was given.
    if (!serverOptions.runsInline) serverOptions.runsInline = front->runsInline;
    if (!serverOptions.onHandOff) serverOptions.onHandOff = front->onHandOff;
    // The workers: the engine-bound requests the gate admits and room for the others.
    serverOptions.workerThreads = std::min(serverOptions.workerThreads, WorkerThreads);
    // The alert index is read while the server starts, so that the first counters are ready.
    front->engine->warmUp();
    serverOptions.ownAnswerHeaders = front->ownAnswerHeaders;
    serverOptions.trustedProxies = config.TrustedProxies;
    serverOptions.maxUnauthenticatedBytes = static_cast<size_t>(config.MaxUnauthenticatedMemoryMB) << 20;
    serverOptions.tlsCertFile = config.TLSCertFile;
    serverOptions.tlsKeyFile = config.TLSKeyFile;
    // The handler is moved out of the front, so the front must not be asked for it after this
    // line. A failure here, such as a port in use, comes back as "server error: ...".
    auto server = http::Server::Listen(config.Port, std::move(front->handler), serverOptions);
    if (!server) return Error::wrap("server error", server.error());
    if (!(*server)->tls() && !(*server)->loopbackOnly()) {
        log::warn(fmt::format(
            "listening on {} beyond loopback without TLS: passwords and session cookies cross the network in clear "
            "text; set tls_cert_file and tls_key_file, or listen on 127.0.0.1 behind a TLS proxy",
            config.Port));
    }
    (*server)->start();
    std::optional<SignalHandling> signals;
    // Created once the server has started, and declared after it, so that on any exit the signal
    // thread is joined before the server is destroyed.
    if (options.ownsProcess) signals.emplace(**server);
    // Runs on this thread before the wait, so serving is not waited on until the callback returns.
    if (options.onServing) options.onServing(**server);
    Status served = (*server)->wait();
    // Joins the signal thread while the server still exists; it may still be finishing shutdown()
    // and logging "stopped".
    signals.reset();
    if (!served) return Error::wrap("server error", served.error());
    return Ok();
}

int startServer(const config::Config& config) {
    StartupOptions options;
    options.ownsProcess = true;
    Status s = Serve(config, web::FS(), options);
    // fatal() exits the process, so the return below is reached only after an orderly stop.
    if (!s) log::fatal(s.error().text());
    return 0;
}

}  // namespace palisor::app
