// The engine gate: a counter of the engine-bound requests in progress.
#include "router/engine_gate.h"

#include <string>

#include "base/memory.h"

namespace palisor::router {

bool EngineGate::enter() {
    // fetch_add returns the count before this request: with a limit of 16, the caller that sees 15
    // enters and the one that sees 16 takes its own count back.
    if (admitted.fetch_add(1) < limit) return true;
    admitted.fetch_sub(1);
    return false;
}

http::Handler Guarded(std::shared_ptr<EngineGate> gate, http::Handler handler) {
    return [gate = std::move(gate), handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
        if (!gate->enter()) {
            w.header().set("Retry-After", std::to_string(RetryAfterSeconds));
            http::Error(w, "The CrowdSec engine is busy with earlier requests; try again in a few seconds.", 503);
            return;
        }
        // The destructor gives the place back even when the handler throws. A refused request
        // never gets here, since enter() has already undone its count.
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

}  // namespace palisor::router
