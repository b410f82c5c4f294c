// The dashboard's HTTP front as load.sh measures it: app::New (static tree, guard, access
// log, security headers, recovery) served on 127.0.0.1 with the default server options.
// An optional second argument sets the number of I/O threads; a third, "workers", sends every
// request to the worker pool (as before requests could run on the I/O threads), for comparison.
// Prints "PORT COOKIE" on one line once listening (COOKIE: a valid cs_session value), then
// serves until killed. The access log goes to standard error.
// For the memory figures (connection_memory.py): BENCH_TLS_CERT and BENCH_TLS_KEY serve HTTPS
// with those PEM files, BENCH_READ_TIMEOUT_SECONDS lengthens the read time-out so that slow
// heads stay open while they are counted, BENCH_MAX_UNAUTHENTICATED_MB sets the memory budget of
// connections not signed in.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/front.h"
#include "base/memory.h"
#include "http/server.h"
#include "middleware/session.h"
#include "web/fs.h"

int main(int argc, char** argv) {
    using namespace palisor;
    // BENCH_ARENAS bounds the heap's arenas as the program does at start-up (app::Serve bounds
    // them to memory::DefaultArenas); unset, glibc's default, as the load figures were taken.
    if (const char* arenas = std::getenv("BENCH_ARENAS"); arenas != nullptr && *arenas != '\0') {
        memory::LimitArenas(std::atoi(arenas));
    }
    std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
    config::Config config;
    config.UISessionSecret = "bench-secret-0123456789abcdef0123456789";
    config.UIUsername = "admin";
    config.CscliPath = "/nonexistent/cscli";
    auto lapi = crowdsec::NewLAPIClient("http://127.0.0.1:1", "bench", "bench");
    auto front = app::NewFront(config, lapi, web::FS());
    if (!front) {
        std::fprintf(stderr, "front: %s\n", front.error().text().c_str());
        return 1;
    }
    http::ServerOptions options;
    options.runsInline = front->runsInline;                                           // as the program serves
    if (argc > 2) options.ioThreads = static_cast<unsigned>(std::stoul(argv[2]));     // for experiments
    if (argc > 3 && std::string(argv[3]) == "workers") options.runsInline = nullptr;  // every request on a worker
    auto environment = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    options.tlsCertFile = environment("BENCH_TLS_CERT");
    options.tlsKeyFile = environment("BENCH_TLS_KEY");
    if (std::string seconds = environment("BENCH_READ_TIMEOUT_SECONDS"); !seconds.empty()) {
        options.readTimeout = std::chrono::seconds(std::stol(seconds));
    }
    if (std::string megabytes = environment("BENCH_MAX_UNAUTHENTICATED_MB"); !megabytes.empty()) {
        options.maxUnauthenticatedBytes = static_cast<size_t>(std::stoul(megabytes)) << 20;
    }
    auto server = http::Server::Listen(address, front->handler, options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().text().c_str());
        return 1;
    }
    (*server)->start();
    std::string cookie = front->sessions->Begin("admin").value;
    std::printf("%u %s\n", static_cast<unsigned>((*server)->port()), cookie.c_str());
    std::fflush(stdout);
    auto status = (*server)->wait();
    return status ? 0 : 1;
}
