// The engine gate: a counter of the engine-bound requests in progress.
#include "app/engine_gate.h"

#include <string>

#include "base/memory.h"

namespace palisor::app {

bool EngineGate::enter(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    // A newcomer takes a free place even while others queue, so admission is not first come, first
    // served.
    if (admitted < limit) {
        ++admitted;
        return true;
    }
    // With a limit of 16 and a queue of 8, a 25th simultaneous request is refused here without
    // waiting.
    if (queued >= queueLimit) return false;
    ++queued;
    // Sleeping releases mu; it is held again on return, and the condition is rechecked because a
    // newcomer may have taken the freed place.
    bool placed = freed.wait_for(lock, wait, [this] { return admitted < limit; });
    --queued;
    if (!placed) return false;
    ++admitted;
    return true;
}

void EngineGate::leave() {
    {
        std::lock_guard lock(mu);
        // Must pair with an enter() that returned true: the count is unsigned, so an extra
        // decrement at zero would wrap and block admission.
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
        // The place goes back when the handler returns, or earlier when it gives it back itself.
        struct Leave {
            EngineGate& gate;
            http::Request& request;
            // Makes an early return and the destructor release the place once between them.
            bool held = true;
            void giveBack() {
                if (!held) return;
                held = false;
                gate.leave();
            }
            ~Leave() {
                // Runs even if the handler throws; the callback refers to this local, so it is
                // cleared before the object ends.
                request.holdPlace(nullptr);
                giveBack();
                memory::TrimAfterLargeWork();
            }
        } leave{*gate, r};
        r.holdPlace([&leave] { leave.giveBack(); });
        handler(w, r);
    };
}

}  // namespace palisor::app
