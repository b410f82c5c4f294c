// EngineGate: a cap on the requests that wait on the engine (its Local API or cscli) at once.
// When the engine hangs, its requests hold their workers until their deadlines; the gate keeps
// that from taking every worker, so that sign-in, static files and the health badge are still
// answered. Past its share a request waits a moment in a short queue; past the queue too, or when
// the moment passes, it is answered at once with 503 and "Retry-After".
//
//   auto gate = std::make_shared<EngineGate>(EngineBoundRequests, EngineBoundQueue);
//   mux.handle("GET", "/alerts", Guarded(gate, alertsList));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "http/response.h"

namespace palisor::app {

// Threads that run the handlers: the engine-bound requests the gate admits, its queue, and room
// for the rest (sign-in with its password hashing, the health badge).
inline constexpr unsigned WorkerThreads = 32;
inline constexpr size_t EngineBoundRequests = 16;
inline constexpr size_t EngineBoundQueue = 8;
// How long a queued request waits for a place.
inline constexpr std::chrono::milliseconds EngineQueueWait{2000};
// What a refused request is told to wait before trying again.
inline constexpr int RetryAfterSeconds = 5;

class EngineGate {
public:
    EngineGate(size_t capacity, size_t queue) : limit(capacity), queueLimit(queue) {}

    // Admits one more request, at once while fewer than `capacity` are in progress, else after
    // a wait of at most `wait` in a queue of at most `queue`; false when it may not go on.
    bool enter(std::chrono::milliseconds wait = EngineQueueWait);
    void leave();

    size_t capacity() const { return limit; }

private:
    const size_t limit;
    const size_t queueLimit;
    std::mutex mu;
    std::condition_variable freed;
    size_t admitted = 0;
    size_t queued = 0;
};

// `handler` behind `gate`. The place goes back when the handler returns, or when it gives it back
// itself (http::Request::givePlaceBack: a download whose rows are read). After it ran, memory that
// a large engine answer used is handed back to the system.
http::Handler Guarded(std::shared_ptr<EngineGate> gate, http::Handler handler);

}  // namespace palisor::app
