// EngineGate: a cap on the requests that wait on the engine (its Local API or cscli) at once.
// When the engine hangs, its requests hold their workers until their deadlines; the gate keeps
// that from taking every worker, so that sign-in, static files and the health badge are still
// answered. A request over the cap is answered at once with 503 and "Retry-After".
//
//   auto gate = std::make_shared<EngineGate>(EngineBoundRequests);
//   mux.handle("GET", "/alerts", Guarded(gate, alertsList));
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "http/response.h"

namespace palisor::router {

// Threads that run the handlers: the engine-bound requests the gate admits, and room for the
// rest (sign-in with its password hashing, the health badge).
inline constexpr unsigned WorkerThreads = 24;
inline constexpr size_t EngineBoundRequests = 16;
// What a refused request is told to wait before trying again.
inline constexpr int RetryAfterSeconds = 5;

class EngineGate {
public:
    explicit EngineGate(size_t capacity) : limit(capacity) {}

    // Admits one more request unless `capacity` are in progress.
    bool enter();
    void leave() { admitted.fetch_sub(1); }

    size_t capacity() const { return limit; }
    size_t inUse() const { return admitted.load(); }

private:
    const size_t limit;
    std::atomic<size_t> admitted{0};
};

// `handler` behind `gate`. After it ran, memory that a large engine answer used is handed back to
// the system.
http::Handler Guarded(std::shared_ptr<EngineGate> gate, http::Handler handler);

}  // namespace palisor::router
