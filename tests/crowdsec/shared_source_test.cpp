// SharedSource on its own: concurrent callers share one fetch and never see two run at once, the
// fetches of a source run one after another on one worker (no thread per fetch), a caller that
// gives up leaves the fetch running for the next one, a fetch asked for now is waited for later,
// a fetch that throws fails its callers without ending the worker, what follows each fetch runs
// after its callers have the result, and the source's end stops the fetch in flight.
#include "crowdsec/shared_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace palisor::crowdsec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Context timed(Clock::duration timeout = 20s) { return Context::withTimeout(Context::background(), timeout); }

// A fetch that counts its runs, how many ran at once and how many ran on the thread of the latest
// one (a thread id may come again for a new thread, a thread_local starts afresh), and takes
// `takes` (or until its context ends).
struct CountingFetch {
    explicit CountingFetch(Clock::duration takes = 0ms) : duration(takes) {}

    SharedSource<int>::Fetch fetch() {
        return [this](const Context& ctx) -> Result<int> {
            int now = ++running;
            int seen = mostAtOnce.load();
            while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
            }
            thread_local int onThisThread = 0;
            sameThread = ++onThisThread;
            auto until = Clock::now() + duration;
            while (Clock::now() < until && !ctx.done()) std::this_thread::sleep_for(1ms);
            int number = ++runs;
            --running;
            if (ctx.done()) {
                stopped = true;
                return ctx.err().error();
            }
            return number;
        };
    }

    const Clock::duration duration;
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> sameThread{0};
    std::atomic<bool> stopped{false};
};

TEST(SharedSource, CallersShareOneFetchAtATimeOnOneWorker) {
    CountingFetch counting(20ms);
    SharedSource<int> source("test", counting.fetch(), 10s, 10s);
    // Rounds of concurrent callers, each round after an invalidate: one fetch per round, and the
    // callers of a round get its result.
    for (int round = 1; round <= 5; ++round) {
        source.invalidate();
        std::vector<std::future<Result<int>>> callers;
        for (int i = 0; i < 8; ++i) {
            callers.push_back(std::async(std::launch::async, [&] { return source.get(timed()); }));
        }
        for (auto& c : callers) {
            Result<int> got = c.get();
            ASSERT_TRUE(got.ok()) << got.error().text();
            EXPECT_EQ(*got, round);
        }
    }
    EXPECT_EQ(counting.runs, 5);
    EXPECT_EQ(counting.mostAtOnce, 1);
    EXPECT_EQ(counting.sameThread, 5);
}

TEST(SharedSource, ACallerThatGivesUpLeavesTheFetchToTheNextCaller) {
    CountingFetch counting(1s);
    SharedSource<int> source("slow", counting.fetch(), 10s, 10s);
    Result<int> early = source.get(timed(50ms));
    // It returned at its own deadline, while the fetch still ran.
    EXPECT_EQ(counting.runs, 0);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().code(), ErrorCode::Timeout);
    EXPECT_EQ(early.error().text(), "slow: no answer yet");
    // The fetch went on: the next caller gets its result, with no second fetch.
    Result<int> next = source.get(timed());
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, 1);
    EXPECT_EQ(counting.runs, 1);
    EXPECT_FALSE(counting.stopped);

    // Once there is a result, a caller that may take a stale one gets it while a new fetch runs.
    source.invalidate();
    Result<int> stale = source.get(timed(50ms), /*staleOk=*/true);
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(*stale, 1);
    EXPECT_EQ(*source.get(timed()), 2);
}

TEST(SharedSource, AResultIsReusedWhileFreshAndWithinTheCallersAge) {
    CountingFetch counting;
    SharedSource<int> source("test", counting.fetch(), 10s, 10s);
    EXPECT_EQ(*source.get(timed()), 1);
    EXPECT_EQ(*source.get(timed()), 1);
    EXPECT_EQ(*source.get(timed(), false, 10s), 1);
    // A caller that wants a result begun no earlier than its call waits for a fetch of its own.
    EXPECT_EQ(*source.get(timed(), false, 0s), 2);
    source.prefetch();  // fresh: nothing to do
    EXPECT_EQ(*source.get(timed()), 2);
    EXPECT_EQ(counting.runs, 2);
}

// ask() starts what get() would wait for and returns; wait() then takes a result of a fetch begun
// no earlier than the ask, letting one begun before it finish first.
TEST(SharedSource, AnAskStartsTheFetchAndItsWaitTakesAResultBegunAfterIt) {
    CountingFetch counting(200ms);
    SharedSource<int> source("test", counting.fetch(), 10s, 10s);
    auto first = source.ask(0s);
    EXPECT_FALSE(source.last().has_value());  // not waited for
    EXPECT_EQ(*source.wait(timed(), first), 1);
    auto second = source.ask(0s);
    while (counting.running == 0) std::this_thread::sleep_for(1ms);
    auto third = source.ask(0s);  // while the fetch of the second runs: too early for this one
    EXPECT_EQ(*source.wait(timed(), second), 2);
    EXPECT_EQ(*source.wait(timed(), third), 3);
    // A fresh result is enough for an ask of the default age: nothing starts.
    EXPECT_EQ(*source.wait(timed(), source.ask()), 3);
    EXPECT_EQ(counting.runs, 3);
}

// askSince() takes a fetch begun at or after its moment, however long ago: the one another caller
// set off after that moment serves it with no fetch of its own, one begun before it does not.
TEST(SharedSource, AnAskSinceAMomentTakesAFetchBegunAfterIt) {
    CountingFetch counting(50ms);
    SharedSource<int> source("test", counting.fetch(), 10s, 10s);
    EXPECT_EQ(*source.get(timed()), 1);
    auto arrived = Clock::now();
    auto early = source.ask(0s);  // begun after `arrived`
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(*source.wait(timed(), source.askSince(arrived)), 2);
    EXPECT_EQ(*source.wait(timed(), early), 2);
    EXPECT_EQ(counting.runs, 2);
    // Nothing ran since this moment: the next fetch is started for it.
    auto later = Clock::now();
    EXPECT_EQ(*source.wait(timed(), source.askSince(later)), 3);
    // Without a moment, as ask(): the fresh result.
    EXPECT_EQ(*source.wait(timed(), source.askSince(std::nullopt)), 3);
    EXPECT_EQ(counting.runs, 3);
}

// A fetch that throws fails like one that returns an error: its callers get the reason, the
// process goes on, and a later fetch runs again on the same source.
TEST(SharedSource, AFetchThatThrowsFailsItsCallersAndTheNextFetchRuns) {
    std::atomic<int> runs{0};
    SharedSource<int> source(
        "thrower",
        [&](const Context&) -> Result<int> {
            if (++runs == 1) throw std::runtime_error("out of luck");
            return 7;
        },
        10s, 10s);
    Result<int> failed = source.get(timed());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "thrower: out of luck");
    source.invalidate();
    Result<int> next = source.get(timed());
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(*next, 7);
    EXPECT_EQ(runs, 2);
}

// What follows a fetch gets every result, errors too, on the worker; the callers have the result
// while it still runs, the next fetch starts after it, and one that throws leaves the source
// working.
TEST(SharedSource, WhatFollowsAFetchRunsAfterItsCallersHaveTheResult) {
    // What the worker uses outlives the source, which ends the worker.
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::vector<std::string> followed;
    std::atomic<int> calls{0};
    SharedSource<int> source(
        "test",
        [&](const Context&) -> Result<int> {
            int run = ++runs;
            if (run == 2) return Error("engine unreachable");
            return run;
        },
        10s, 10s);
    source.afterEachFetch([&](const Result<int>& result) {
        {
            std::lock_guard lock(mu);
            followed.push_back(result ? std::to_string(*result) : result.error().text());
        }
        if (++calls == 1) released.wait();
        if (calls == 3) throw std::runtime_error("drawing failed");
    });

    EXPECT_EQ(*source.get(timed()), 1);  // while what follows it is held
    source.invalidate();
    auto asked = source.ask();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, 1);  // the next fetch waits for what follows the last
    release.set_value();
    EXPECT_EQ(source.wait(timed(), asked).error().text(), "engine unreachable");
    source.invalidate();
    EXPECT_EQ(*source.get(timed()), 3);
    source.invalidate();
    EXPECT_EQ(*source.get(timed()), 4);  // after the one that threw
    for (int i = 0; i < 2000 && calls < 4; ++i) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(followed, (std::vector<std::string>{"1", "engine unreachable", "3", "4"}));
}

TEST(SharedSource, ItsEndStopsTheFetchInFlight) {
    CountingFetch counting(30s);
    auto began = Clock::now();
    {
        SharedSource<int> source("test", counting.fetch(), 10s, 60s);
        source.prefetch();
        while (counting.running == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_TRUE(counting.stopped);

    // A source that never fetched, and one whose fetch was asked for just before its end.
    { SharedSource<int> idle("idle", counting.fetch(), 10s, 60s); }
    {
        SharedSource<int> asked("asked", counting.fetch(), 10s, 60s);
        asked.prefetch();
    }
}

}  // namespace
}  // namespace palisor::crowdsec
