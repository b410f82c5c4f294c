// Context: a deadline and a cancel flag handed to every outward call (curl, child processes).
// A context derived with withTimeout() ends at the earlier of its own deadline and its parent's,
// and is cancelled when its parent is. Contexts are cheap handles to shared state and safe to
// use from several threads.
//
//   auto ctx = Context::withTimeout(request.context(), std::chrono::seconds(15));
//   auto alerts = lapi.ListAlerts(ctx, filter);   // fails with "context deadline exceeded"
//
// The two errors of an ended context are "context deadline exceeded" (code Timeout) and
// "context canceled" (code Canceled).
//
// Waiting code polls done() (or uses remaining() as a poll time-out); nothing is signalled.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace palisor {

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that never ends unless cancelled.
    static Context background();

    // A child ending `timeout` from now, or earlier with its parent.
    static Context withTimeout(const Context& parent, Clock::duration timeout);

    // A child that ends only with its parent or by its own cancel().
    static Context withCancel(const Context& parent);

    // Cancels this context and every context derived from it.
    void cancel() const;

    // The effective deadline (the earliest along the chain), if any.
    std::optional<Clock::time_point> deadline() const;

    // Time left before the deadline (zero once passed); nullopt when there is no deadline.
    std::optional<Clock::duration> remaining() const;

    // True once cancelled or past the deadline.
    bool done() const { return !err().ok(); }

    // Ok while running; otherwise the context error (a cancellation wins over a deadline that
    // passed later).
    Status err() const;

    static Error deadlineExceeded();
    static Error canceled();

private:
    struct State {
        std::shared_ptr<State> parent;
        std::optional<Clock::time_point> deadline;  // own deadline, merged with the parent's
        std::atomic<bool> cancelled{false};
    };
    explicit Context(std::shared_ptr<State> s) : state(std::move(s)) {}
    std::shared_ptr<State> state;
};

// Cancels a context when it goes out of scope (Go's `defer cancel()`).
class CancelGuard {
public:
    explicit CancelGuard(Context ctx) : context(std::move(ctx)) {}
    ~CancelGuard() { context.cancel(); }
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;

private:
    Context context;
};

}  // namespace palisor
