// FaultProxy: an HTTP-aware TCP proxy on a loopback port, in this process, in front of any
// HTTP/1.1 upstream (a FakeLAPI, a real engine's Local API). It forwards each request whole and
// relays the upstream's answer whole, and can instead, per request or by a rule the test sets:
// delay the request before forwarding it (the engine acts late, its clock then later), delay the
// answer after the upstream gave it (the engine acted on time, the answer comes late), cut the
// connection before or after forwarding, or answer garbage without forwarding. `hold()` keeps
// every request from reaching the upstream until `release()`, as an engine stopped with SIGSTOP
// would: on release, the held requests go on in order of arrival.
//
//   fakes::FakeLAPI lapi;                                   // or the real engine's URL
//   fakes::FaultProxy proxy(lapi.url());
//   auto client = crowdsec::NewLAPIClient(proxy.url(), "machine", "secret");
//   proxy.setRule({.delayRequest = 8s});                    // every request from now on
//   proxy.queue({{.action = FaultAction::CutBeforeForwarding}});   // only the next one
//   proxy.onRequest([](const ProxiedRequest& r) {           // or chosen per request
//       return r.path == "/v1/alerts" ? FaultRule{.delayAnswer = 2s} : FaultRule{};
//   });
//   proxy.hold(); ... proxy.release();
//   EXPECT_EQ(proxy.forwarded(), 3);
//
// The rule for a request is, first, the next one queued; else the picker's, when set; else the
// standing rule (plain forwarding unless set). Requests are read by Content-Length (no chunked
// request bodies); answers by Content-Length, chunked framing or the upstream's close, and
// relayed byte for byte (chunked answers stay chunked). Each client connection is served by its
// own thread with its own upstream connection, kept alive while both sides keep theirs. The
// destructor ends every delay and hold, closes every connection and joins every thread, so that
// nothing it started outlives it or touches what the test destroys after it.
//
// All members are safe to call from any thread while clients are talking through the proxy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace palisor::fakes {

enum class FaultAction {
    Forward,              // forward the request and relay the answer
    CutBeforeForwarding,  // close the client's connection; the upstream never sees the request
    CutAfterForwarding,   // forward the request, let the upstream answer, close without relaying
    Garbage,              // answer `garbage` without forwarding, then close
};

struct FaultRule {
    FaultAction action = FaultAction::Forward;
    std::chrono::milliseconds delayRequest{0};  // before forwarding (or before the cut or garbage)
    std::chrono::milliseconds delayAnswer{0};   // after the upstream answered, before relaying
    // What Garbage sends: by default a whole answer whose body is not JSON.
    std::string garbage = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{garbage!";
};

// One request as the proxy received it, and what became of it.
struct ProxiedRequest {
    std::string method;
    std::string target;  // as sent: the path, then "?" and the query if any
    std::string path;    // the target before "?"
    std::string query;   // after "?"
    std::chrono::steady_clock::time_point received;
    FaultAction action = FaultAction::Forward;
    bool forwarded = false;  // the upstream got it
    int status = 0;          // the upstream's status, once it answered (0 before or without one)
    size_t answerBytes = 0;  // of the upstream's answer, head and body
};

class FaultProxy {
public:
    using Picker = std::function<FaultRule(const ProxiedRequest&)>;

    // Listens on 127.0.0.1 on a free port, in front of `upstreamURL` ("http://127.0.0.1:PORT",
    // loopback only). Aborts the test program if it cannot listen or the URL is not of that form.
    explicit FaultProxy(const std::string& upstreamURL);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // "http://127.0.0.1:PORT" of the proxy itself.
    std::string url() const;
    int port() const { return listenPort; }

    // The rule for every request that has no queued rule and no picker.
    void setRule(FaultRule rule);
    // Rules for the next requests, one each, in order of arrival, before any picker or standing rule.
    void queue(std::vector<FaultRule> rules);
    // Chooses the rule of each request that has no queued rule; an empty function removes it.
    // It runs on the connection's thread and may be called concurrently.
    void onRequest(Picker picker);
    // Back to plain forwarding: no standing rule, no queue, no picker (a hold stays).
    void clearRules();

    // Requests wait before forwarding until release() (those already forwarded go on).
    void hold();
    void release();

    // Every request received so far, in arrival order, with what became of it.
    std::vector<ProxiedRequest> requests() const;
    // How many requests reached the upstream.
    int forwarded() const;
    // Accepted client connections so far.
    int connections() const;
    void clearRequests();

private:
    void acceptLoop();
    void serve(int client);
    FaultRule ruleFor(const ProxiedRequest& request);
    size_t record(const ProxiedRequest& request);
    // Waits `delay` (or while held, when `whileHeld`); false once the proxy is stopping.
    bool pause(std::chrono::milliseconds delay);
    bool waitWhileHeld();
    // A new connection to the upstream, registered for shutdown; -1 when it cannot be made.
    int connectUpstream();
    void forget(int fd);

    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    int listenPort = 0;
    int upstreamPort = 0;

    mutable std::mutex mu;
    std::condition_variable changed;  // stopping or a release
    bool stopping = false;
    bool held = false;
    std::optional<FaultRule> standing;
    std::vector<FaultRule> queued;
    Picker picker;
    std::vector<ProxiedRequest> received;
    std::vector<int> openFds;
    std::vector<std::thread> workers;
    std::vector<std::thread::id> finishedWorkers;
    int accepted = 0;
    std::thread acceptor;
};

}  // namespace palisor::fakes
