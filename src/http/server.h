// The HTTP/1.1 server: plain HTTP on one address, keep-alive and pipelining, handlers run on a
// bounded worker pool (I/O threads never block), each answer buffered and written back on the
// connection's own I/O thread. Requests that ServerOptions::runsInline names as answered without
// blocking are handled on the I/O thread itself, sparing the hand-off to a worker and back.
//
//   auto server = http::Server::Listen("127.0.0.1:0", root);   // port 0: any free port
//   if (!server) ...;
//   (*server)->start();                  // background threads; port() tells where
//   ...
//   (*server)->stop();
//
// ListenAndServe() is the blocking form the program uses; it returns only on failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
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
    size_t maxHeaderBytes = 1 << 20;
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
};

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

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

// Listens on `address` and serves `root` until accepting fails; returns that failure (or the
// listening failure).
Status ListenAndServe(const std::string& address, Handler root, ServerOptions options = {});

}  // namespace palisor::http
