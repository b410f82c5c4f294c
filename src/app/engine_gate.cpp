// The engine gate: a counter of the engine-bound requests in progress.
#include "app/engine_gate.h"

#include <string>

#include "base/memory.h"

namespace palisor::app {

// Counts admitted and queued requests under one mutex, refusing a request when the queue is full
// or its wait runs out. Guarded pairs each successful enter() with one leave(), which frees a
// place and wakes one waiter. A newcomer may take that place first; the waiter then waits out its
// remaining time.
bool EngineGate::enter(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    if (admitted < limit) {
        ++admitted;
        return true;
    }
    if (queued >= queueLimit) return false;
    ++queued;
    bool placed = freed.wait_for(lock, wait, [this] { return admitted < limit; });
    --queued;
    if (!placed) return false;
    ++admitted;
    return true;
}

void EngineGate::leave() {
    {
        std::lock_guard lock(mu);
        --admitted;
    }
    freed.notify_one();
}

http::Handler Guarded(std::shared_ptr<EngineGate> gate, http::Handler handler) {
    return [gate = std::move(gate), handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
        if (!gate->enter()) {
            w.header().set("Retry-After", std::to_string(RetryAfterSeconds));
            http::PlainError(w, "The CrowdSec engine is busy with earlier requests; try again in a few seconds.",
                             http::StatusCode::ServiceUnavailable);
            return;
        }
        // A destructor returns the place even when the handler throws. It is set up only after
        // enter() succeeded, so a refusal never lowers the count.
        struct Leave {
            EngineGate& gate;
            ~Leave() {
                gate.leave();
                memory::TrimAfterLargeWork();
            }
        } leave{*gate};
        handler(w, r);
    };
}

}  // namespace palisor::app
