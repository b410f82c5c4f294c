// A fake CrowdSec Local API for tests: an HTTP/1.1 server on a loopback port, in this process,
// that records every request and answers from a script the test sets up.
//
//   palisor::fakes::FakeLAPI lapi;                       // listens on 127.0.0.1:<free port>
//   lapi.acceptLogin("tok-1");                           // POST /v1/watchers/login -> 200 {"token":"tok-1",...}
//   lapi.on("GET", "/v1/alerts", {{.status = 401, .body = "{\"message\":\"expired\"}"},
//                                 {.status = 200, .body = "[]"}});   // a 401, then success for good
//   auto client = crowdsec::NewLAPIClient(lapi.url(), "machine", "secret");
//   ...
//   EXPECT_EQ(lapi.count("GET", "/v1/alerts"), 2);
//   EXPECT_EQ(lapi.requests("GET", "/v1/alerts")[1].header("authorization"), "Bearer tok-1");
//
// Routes are matched on the method and the path without its query. A route holds a script: its
// answers are used one per request, in order, and the last one repeats once the others are used
// up. A route may instead hold a handler that builds the answer from the request. A request that
// matches no route gets 404 with the body "404 page not found". Setting up a route again replaces
// its script.
//
// An answer (`FakeResponse`) is a status, a body and extra headers, sent after an optional delay;
// or one of the faults of `FakeResponse::Action`: hang (read the request and never answer until
// the fake is destroyed), close the connection without answering, send raw bytes (garbage, a
// truncated answer) and close, or send raw bytes and hang. Bodies of any size are sent (tests use bodies of many
// megabytes).
//
// Connections are kept alive (HTTP/1.1), unless the client asks "Connection: close" or the answer
// sets it; `connections()` counts accepted TCP connections, which shows connection reuse. Each
// connection is served by its own thread; the destructor stops the listener, ends every hang and
// delay, closes every connection and joins the threads, so it returns promptly.
//
// All members are safe to call from any thread while clients are talking to the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace palisor::fakes {

// One request as the fake received it.
struct RecordedRequest {
    std::string method;
    std::string target;     // the request target exactly as sent: path, then "?" and the query if any
    std::string path;       // the target before the first "?"
    std::string query;      // the raw query after the first "?" ("" when absent or empty)
    bool hasQuery = false;  // the target holds a "?" (even with nothing after it)
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    int connection = 0;  // serial number (from 1) of the TCP connection the request came on

    // The first value of the header `name` (case-insensitive), or "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // How many times the header `name` occurs.
    int headerCount(std::string_view name) const;
};

// One scripted answer.
struct FakeResponse {
    enum class Action {
        Answer,       // send status, headers and body
        Hang,         // never answer; the connection stays open until the fake is destroyed
        Close,        // close the connection without answering
        Raw,          // send `body` as the raw bytes of the answer (no status line added), then close
        RawThenHang,  // send `body` as raw bytes, then hang (an answer that stops midway)
    };

    int status = 200;
    std::string body;
    // Extra headers. "Content-Type: application/json" is sent unless set here; "Content-Length"
    // is always computed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // wait before answering (or before the fault)
    Action action = Action::Answer;

    static FakeResponse json(int status, std::string body) { return FakeResponse{status, std::move(body), {}, {}, {}}; }
    static FakeResponse hang() { return FakeResponse{0, {}, {}, {}, Action::Hang}; }
    static FakeResponse close() { return FakeResponse{0, {}, {}, {}, Action::Close}; }
    static FakeResponse raw(std::string bytes) { return FakeResponse{0, std::move(bytes), {}, {}, Action::Raw}; }
    static FakeResponse rawThenHang(std::string bytes) {
        return FakeResponse{0, std::move(bytes), {}, {}, Action::RawThenHang};
    }
};

// A loopback port with nothing listening on it (bound, read and closed again).
int closedLoopbackPort();

class FakeLAPI {
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    // Starts listening on 127.0.0.1 on a free port. Aborts the test program if it cannot.
    FakeLAPI();
    ~FakeLAPI();
    FakeLAPI(const FakeLAPI&) = delete;
    FakeLAPI& operator=(const FakeLAPI&) = delete;

    // "http://127.0.0.1:PORT" (no trailing slash).
    std::string url() const;
    int port() const { return listenPort; }

    // Scripts the route `method` + `path` (path without query).
    void on(std::string method, std::string path, std::vector<FakeResponse> script);
    void on(std::string method, std::string path, FakeResponse response);
    // Lets `handler` answer the route; it runs on the connection's thread, may be called
    // concurrently, and may block (the destructor does not wait for it to return on its own).
    void handle(std::string method, std::string path, Handler handler);
    // The same for every path that begins with `prefix` and has no route of its own (the longest
    // prefix wins): "/v1/alerts/" answers "/v1/alerts/7".
    void handlePrefix(std::string method, std::string prefix, Handler handler);

    // The engine's answer to a good sign-in: POST /v1/watchers/login answers 200 with
    // {"code":200,"expire":"2030-01-01T00:00:00Z","token":TOKEN}.
    void acceptLogin(std::string token = "fake-token");
    // The JSON answer body of a good sign-in for `token`.
    static std::string loginBody(std::string_view token);

    // Every request received so far, in arrival order (a request is recorded once its body has
    // been read, before it is answered).
    std::vector<RecordedRequest> requests() const;
    // Those of one route.
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    int count(std::string_view method, std::string_view path) const;
    void clearRequests();

    // Accepted TCP connections so far.
    int connections() const;

private:
    struct Route {
        std::vector<FakeResponse> script;
        size_t next = 0;
        Handler handler;
    };

    void acceptLoop();
    void serve(int fd, int serial);
    FakeResponse answerFor(const RecordedRequest& request);
    // Waits up to `delay`, or forever when `delay` is negative; false once the fake is stopping.
    bool waitUnlessStopping(std::chrono::milliseconds delay);

    int listenFd = -1;
    int wakeFds[2] = {-1, -1};  // a pipe that wakes the accept loop at shutdown
    int listenPort = 0;

    mutable std::mutex mu;
    std::condition_variable stopSignal;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::map<std::pair<std::string, std::string>, Handler> prefixRoutes;
    std::vector<RecordedRequest> received;
    std::vector<int> openFds;
    std::vector<std::thread> workers;
    std::vector<std::thread::id> finishedWorkers;  // ended, not yet joined
    int accepted = 0;

    std::thread acceptor;
};

// A loopback URL where nothing listens ("http://127.0.0.1:PORT"), for refused connections.
std::string refusedURL();

}  // namespace palisor::fakes
