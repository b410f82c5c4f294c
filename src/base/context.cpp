// Deadline and cancellation chains.
#include "base/context.h"

namespace palisor {

// A deadline is settled when a context is made, a cancellation only when err() asks: children copy
// the earliest deadline but keep a pointer to the parent's state, which also keeps that state
// alive.
Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
    auto s = std::make_shared<State>();
    s->parent = parent.state;
    Clock::time_point own = Clock::now() + timeout;
    auto inherited = parent.deadline();
    // A 15s timeout under a parent with 5s left yields 5s; without a parent deadline it stays 15s.
    s->deadline = inherited && *inherited < own ? *inherited : own;
    return Context(std::move(s));
}

Context Context::withCancel(const Context& parent) {
    auto s = std::make_shared<State>();
    s->parent = parent.state;
    s->deadline = parent.deadline();
    return Context(std::move(s));
}

void Context::cancel() const { state->cancelled.store(true, std::memory_order_release); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state->deadline; }

std::optional<Context::Clock::duration> Context::remaining() const {
    if (!state->deadline) return std::nullopt;
    auto left = *state->deadline - Clock::now();
    // Clamped because poll() takes a negative time-out as waiting forever.
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

Status Context::err() const {
    // cancel() marks one state only, so this walk to the root is what carries it to descendants.
    for (const State* s = state.get(); s != nullptr; s = s->parent.get()) {
        if (s->cancelled.load(std::memory_order_acquire)) return canceled();
    }
    // No walk needed here: the deadline already includes the ancestors'.
    if (state->deadline && Clock::now() >= *state->deadline) return deadlineExceeded();
    return Ok();
}

Error Context::deadlineExceeded() { return Error(ErrorCode::Timeout, "context deadline exceeded"); }

Error Context::canceled() { return Error(ErrorCode::Canceled, "context canceled"); }

}  // namespace palisor
