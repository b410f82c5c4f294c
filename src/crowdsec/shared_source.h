// SharedSource: one value fetched from the engine for many callers. At most one fetch runs at a
// time, on the source's own worker thread under a deadline of its own; callers that arrive
// meanwhile wait for that fetch instead of starting another, and a result younger than `freshFor`
// is handed out again without fetching. A caller that leaves early (its own deadline) does not
// stop the fetch, which completes for the next caller.
//
//   SharedSource<size_t> bouncers([cli](const Context& ctx) -> Result<size_t> { ... },
//                                 std::chrono::seconds(30), std::chrono::seconds(20));
//   auto count = bouncers.get(ctx);       // the shared result, or why there is none
//   auto asked = bouncers.ask();          // or: the fetch started now, its answer waited for later
//   auto later = bouncers.wait(ctx, asked);
//   auto since = bouncers.askSince(arrived);  // begun at or after `arrived`, however long ago
//   bouncers.afterEachFetch([](const Result<size_t>& r) { ... });  // on the worker, callers released
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace palisor::crowdsec {

template <class T>
class SharedSource {
public:
    using Clock = std::chrono::steady_clock;
    using Fetch = std::function<Result<T>(const Context& ctx)>;

    SharedSource(std::string name, Fetch fetch, Clock::duration freshFor, Clock::duration deadline)
        : sourceName(std::move(name)),
          fetcher(std::move(fetch)),
          fresh(freshFor),
          limit(deadline),
          stopping(Context::withCancel(Context::background())) {}

    ~SharedSource() {
        stopping.cancel();
        std::thread running;
        {
            std::lock_guard lock(mu);
            quitting = true;
            running = std::move(worker);
        }
        wake.notify_one();
        if (running.joinable()) running.join();
    }

    SharedSource(const SharedSource&) = delete;
    SharedSource& operator=(const SharedSource&) = delete;

    // Starts a fetch unless the last result is fresh or one is running; does not wait.
    void prefetch() {
        std::lock_guard lock(mu);
        if (!usable(invalidatedAt) && !fetching) startLocked();
    }

    // A fresh result: one younger than freshFor, from a fetch begun after the last invalidate()
    // and, when `maxAge` is given, no earlier than `maxAge` before this call. It is the last
    // result, or the one being fetched, or one started now, waited for until `ctx` ends. When the
    // wait ends first: the last result if `staleOk`, else an error saying that the fetch is still
    // running.
    Result<T> get(const Context& ctx, bool staleOk = false, std::optional<Clock::duration> maxAge = std::nullopt) {
        return wait(ctx, ask(maxAge), staleOk);
    }

    // What get() asks for, asked now without waiting: the fetch it would wait for is started
    // unless the last result is fresh enough or one is running. The answer is waited for later by
    // wait(), with the time this call returns; meanwhile the caller can work from last().
    Clock::time_point ask(std::optional<Clock::duration> maxAge = std::nullopt) {
        return askSince(maxAge ? std::optional(Clock::now() - *maxAge) : std::nullopt);
    }

    // As ask(), for a result from a fetch begun at or after `since` (and after the last
    // invalidate()), when given, however long ago that was.
    Clock::time_point askSince(std::optional<Clock::time_point> since) {
        std::lock_guard lock(mu);
        Clock::time_point need = invalidatedAt;
        if (since) need = std::max(need, *since);
        if (!usable(need) && !fetching) startLocked();
        return need;
    }

    // The result of a fetch begun at or after `need` (from ask()), waited for as get() waits.
    Result<T> wait(const Context& ctx, Clock::time_point need, bool staleOk = false) {
        std::unique_lock lock(mu);
        while (!usable(need)) {
            // A fetch begun too early is let finish first; then another one starts.
            if (!fetching) startLocked();
            uint64_t seen = generation;
            // The condition is polled: a Context is not signalled when it ends.
            while (generation == seen) {
                if (ctx.done()) {
                    if (staleOk && latest) return *latest;
                    // The wait ended with the context: its code (Timeout, Canceled) says why.
                    return Error(ctx.err().error().code(), fmt::format("{}: no answer yet", sourceName));
                }
                auto pause = std::chrono::milliseconds(50);
                if (auto left = ctx.remaining()) {
                    pause = std::min(
                        pause, std::chrono::ceil<std::chrono::milliseconds>(*left) + std::chrono::milliseconds(1));
                }
                done.wait_for(lock, pause);
            }
        }
        return *latest;
    }

    // Results of fetches begun before now are no longer fresh.
    void invalidate() {
        std::lock_guard lock(mu);
        invalidatedAt = Clock::now();
    }

    // `then` is called with each fetch's result on the worker thread once the callers waiting for
    // it have been released and before the next fetch starts: work that follows a new result
    // (drawing what it shows) without holding up anyone who asked for it. It must not call back
    // into this source's waits. An exception it throws is logged; the worker stays.
    void afterEachFetch(std::function<void(const Result<T>&)> then) {
        std::lock_guard lock(mu);
        after = std::move(then);
    }

    // The last result, whatever its age; nullopt before the first fetch has ended.
    std::optional<Result<T>> last() const {
        std::lock_guard lock(mu);
        return latest;
    }

private:
    bool usable(Clock::time_point need) const {
        return latest && latestBegan >= need && Clock::now() - latestAt < fresh;
    }

    // Hands a fetch to the worker, which is started by the first one and then waits for the next:
    // a thread started per fetch costs its creation and, at its end, the release of its stack,
    // more than a small engine request itself takes. The worker is started before `fetching` is
    // set: a thread that cannot be started fails this call, not every later one waiting for a
    // fetch that nobody runs.
    void startLocked() {
        if (!worker.joinable()) worker = std::thread([this] { serve(); });
        fetching = true;
        requestedAt = Clock::now();
        wake.notify_one();
    }

    // The worker: one fetch per request of startLocked, until the destructor says to stop.
    void serve() {
        std::unique_lock lock(mu);
        for (;;) {
            wake.wait(lock, [this] { return quitting || fetching; });
            if (quitting) return;
            Clock::time_point began = requestedAt;
            lock.unlock();
            Context ctx = Context::withTimeout(stopping, limit);
            Result<T> result = fetchOnce(ctx);
            ctx.cancel();
            lock.lock();
            latest = std::move(result);
            latestBegan = began;
            latestAt = Clock::now();
            fetching = false;
            ++generation;
            done.notify_all();
            if (after) {
                auto then = after;
                Result<T> handed = *latest;
                lock.unlock();
                runAfter(then, handed);
                lock.lock();
            }
        }
    }

    void runAfter(const std::function<void(const Result<T>&)>& then, const Result<T>& handed) const {
        try {
            then(handed);
        } catch (const std::exception& e) {
            log::print(fmt::format("{}: after a fetch: {}", sourceName, e.what()));
        } catch (...) {
            log::print(fmt::format("{}: after a fetch: unknown exception", sourceName));
        }
    }

    // A fetch that throws fails its callers like one that returns an error, instead of ending the
    // process from the worker thread; the worker stays for the next fetch.
    Result<T> fetchOnce(const Context& ctx) {
        try {
            return fetcher(ctx);
        } catch (const std::exception& e) {
            return Error(fmt::format("{}: {}", sourceName, e.what()));
        } catch (...) {
            return Error(fmt::format("{}: unknown exception", sourceName));
        }
    }

    const std::string sourceName;
    const Fetch fetcher;
    const Clock::duration fresh;
    const Clock::duration limit;
    const Context stopping;  // cancelled by the destructor, ending the fetch in flight

    mutable std::mutex mu;
    std::condition_variable done;  // a fetch has ended (callers wait on it)
    std::condition_variable wake;  // a fetch is wanted, or the source is going away (the worker)
    std::optional<Result<T>> latest;
    Clock::time_point latestBegan;  // when the fetch of `latest` began
    Clock::time_point latestAt;     // when it ended
    Clock::time_point invalidatedAt{};
    Clock::time_point requestedAt;  // when the fetch wanted or running was asked for
    bool fetching = false;          // a fetch is wanted or running
    bool quitting = false;
    uint64_t generation = 0;
    std::function<void(const Result<T>&)> after;  // called after each fetch (afterEachFetch)
    std::thread worker;                           // started by the first fetch; ends with the source
};

}  // namespace palisor::crowdsec
