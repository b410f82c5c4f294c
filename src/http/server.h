// The HTTP/1.1 server: plain HTTP or HTTPS on one address, keep-alive and pipelining, handlers
// run on a bounded worker pool (I/O threads never block), each answer written back on the
// connection's own I/O thread: whole, or, past BufferedAnswerBytes, as the handler writes it. Requests that
// ServerOptions::runsInline names as answered without blocking are handled on the I/O thread itself, sparing the
// hand-off to a worker and back.
//
// Hostile clients: requests are parsed strictly (see request_parser.h) within fixed limits, a
// request the parser refuses is answered by the server itself (400, 431, 501) and its
// connection closed, and no exception ends an I/O thread: one that escapes a step of a connection
// is logged with the request line and closes that connection.
//
// Bounds on clients that are not signed in (a request of whose connection carried a valid
// session: Request::markSignedIn): a connection holds no buffer while it waits for a request,
// reads small first and grows with what arrives, and over TLS makes its TLS state only when the
// handshake's first bytes come; what they hold together is counted against
// maxUnauthenticatedBytes, each client address (an IPv6 client by its /64) has a share of the
// connections and of the unfinished requests, and beyond any bound the oldest connections not
// signed in are cut, unfinished requests first. A signed-in connection is never cut to make
// room. Descriptors: the server keeps its connections below the process's descriptor limit less
// a reserve (for child processes' pipes and the engine's connections); at the cap the oldest
// connection not signed in is cut for each new one, past its headroom new connections wait in
// the system's backlog, and when accepting fails for want of descriptors some are cut and
// accepting tries again after a pause that grows while the shortage lasts.
//
//   auto server = http::Server::Listen("127.0.0.1:0", root);   // port 0: any free port
//   if (!server) ...;
//   (*server)->start();                  // background threads; port() tells where
//   ...
//   (*server)->shutdown(std::chrono::seconds(10));   // or stop() at once
//
// ListenAndServe() is the blocking form; it returns only on failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/network.h"
#include "http/headers.h"
#include "http/response.h"

namespace palisor::http {

struct ServerOptions {
    // From the first byte of a request to the end of its body, headers included: a client that
    // dribbles its headers is cut off when this passes.
    std::chrono::milliseconds readTimeout = std::chrono::seconds(10);
    // From the end of reading a request to the end of writing its answer; the request's Context
    // ends at the same moment.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
    // Request line plus header fields; beyond it the answer is 431 and the connection closes.
    // A chunk-size line or a trailer may be as long (400 beyond it).
    size_t maxHeaderBytes = 64 * 1024;
    // Header fields of one request, trailer fields included; beyond it the answer is 431.
    size_t maxHeaderFields = 100;
    // Bodies are buffered up to this many bytes (above every handler's own form limit). A larger
    // body reaches the handler marked truncated, so its form read fails, and the connection is
    // closed after the answer.
    size_t maxBodyBytes = 64 * 1024;
    // Threads that run handlers (they block on cscli and the Local API).
    unsigned workerThreads = 64;
    // Threads that run the sockets; 0 picks from the number of processors (at most 8).
    unsigned ioThreads = 0;
    // When set and true for a request, its handler runs on the I/O thread that read it instead of
    // on a worker. Only for requests whose whole handling is known never to block (answers
    // computed from memory); it is called on the I/O thread and must be quick itself. The
    // request's Context and the write time-out apply as on a worker, and so does the catching of
    // the handler's exceptions.
    std::function<bool(const Request&)> runsInline;
    // When set, called on the I/O thread with each request just before it is handed to a worker
    // (not for those run inline), to start what its handler will wait for without waiting for it
    // (asking for an engine read), so that it runs while the request crosses to its worker. It
    // must not block and must be quick; an exception it throws is logged and otherwise ignored.
    std::function<void(const Request&)> onHandOff;
    // Fields added to the answers the server writes itself, which no handler sees (400, 431,
    // 501): the security headers.
    Headers ownAnswerHeaders;
    // Peers whose X-Forwarded-For names the client (see resolveClientAddress).
    std::vector<IPNetwork> trustedProxies;
    // HTTPS instead of HTTP when both are set: the PEM certificate chain (the server's certificate
    // first) and its PEM private key. TLS 1.2 and 1.3 only.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // The memory that connections not signed in may hold together (their read buffers, their
    // requests so far, their TLS state, and each one's own cost); beyond it their oldest are cut,
    // unfinished requests first, then waiting connections, until they hold an eighth less. A
    // connection one of whose requests carried a valid session (Request::markSignedIn) is not
    // counted and never cut to make room.
    size_t maxUnauthenticatedBytes = size_t{64} << 20;
    // Per client address (an IPv6 client by its /64), trusted proxies not counted: connections at
    // most (0: an eighth of the connection cap, at least 64) and requests begun and not ended at
    // most. Beyond either, the address's oldest connection not signed in is cut, an unfinished
    // request first.
    size_t maxConnectionsPerAddress = 0;
    size_t maxUnfinishedPerAddress = 32;
    // Open connections at most; 0: the descriptor limit (RLIMIT_NOFILE) at start() less
    // descriptorReserve. Beyond it the oldest connection not signed in is cut for the new one.
    size_t maxConnections = 0;
    // Descriptors kept free for everything but connections; 0: DescriptorsPerWorker for each
    // worker plus BaseDescriptorReserve, at most half the limit.
    size_t descriptorReserve = 0;
};

// An answer whose handler writes more body bytes than this without setting Content-Length goes
// out as it is written instead of whole: with the chunked coding (to an HTTP/1.0 client, bare
// up to the end of the connection). The worker then waits while the connection writes the
// piece before, so a download holds about twice this in memory whatever its length; a client
// that stops reading is cut off at the write time-out, and the handler's writes then fail. Once the
// request's Context has ended (the write time-out, a shutdown past its grace), the answer still
// goes out for one second while the client takes it, so that its last words reach a client that
// reads (a download's error record); then its writes fail.
// Answers run on an I/O thread (ServerOptions::runsInline), and HEAD answers, are always whole.
inline constexpr size_t BufferedAnswerBytes = 64 * 1024;

// What a worker may hold open beside the connections: a child's pipes and /dev/null, an engine
// connection and its resolver.
inline constexpr size_t DescriptorsPerWorker = 8;
// The rest of the process: standard streams, the listener, each I/O context's own descriptors,
// files read now and then.
inline constexpr size_t BaseDescriptorReserve = 64;

// Loads the certificate and key files as the server would, to report a fault before start-up
// goes further: "tls: certificate FILE: REASON", "tls: private key FILE: REASON", "tls: private
// key FILE does not match the certificate".
Status ValidateTlsFiles(const std::string& certFile, const std::string& keyFile);

// Raises the soft limit of open descriptors to the hard one (as Go's runtime does at start-up)
// and returns the limit now in force.
Result<uint64_t> RaiseDescriptorLimit();

class Server {
public:
    // Opens the listening socket on `address` (":8080" for every interface, "host:port",
    // "[::1]:port"). A malformed address or a port in use fails with text such as
    // "listen tcp :8080: bind: address already in use".
    static Result<std::unique_ptr<Server>> Listen(const std::string& address, Handler root, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound port (useful after listening on port 0).
    uint16_t port() const;

    // Starts the I/O and worker threads and returns.
    void start();
    // Blocks until stop() is called or accepting fails; returns that failure.
    Status wait();
    // Closes the listener and every connection and joins the threads.
    void stop();
    // Graceful stop: accepting ends, idle connections close, requests in flight finish and their
    // connections close after the answer; after `grace` the requests still running have their
    // Context cancelled. Then stop(); wait() returns Ok.
    void shutdown(std::chrono::milliseconds grace);

    // What the server holds now: its open connections (those cut and not yet gone left out), and
    // the memory the connections not signed in hold as the budget counts it, and its limit.
    struct Load {
        size_t connections = 0;
        size_t unauthenticatedBytes = 0;
        size_t unauthenticatedLimit = 0;
    };
    Load load() const;

    // Whether the listener is bound to a loopback address only.
    bool loopbackOnly() const;
    bool tls() const;
    // Reads the certificate and key files again; new connections use them. On failure the ones
    // in use stay.
    Status reloadTls();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

// Listens on `address` and serves `root` until accepting fails; returns that failure (or the
// listening failure).
Status ListenAndServe(const std::string& address, Handler root, ServerOptions options = {});

}  // namespace palisor::http
