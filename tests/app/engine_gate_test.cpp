// The engine gate: admission up to its share, a short queue past it, and refusals that come at
// once, through the handler wrapper as the routes use it.
#include "app/engine_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "http/recorder.h"
#include "http/request.h"

namespace palisor::app {
namespace {

using namespace std::chrono_literals;

TEST(EngineGate, AdmitsItsShareQueuesAFewAndRefusesTheRest) {
    EngineGate gate(2, 1);
    ASSERT_TRUE(gate.enter(0ms));
    ASSERT_TRUE(gate.enter(0ms));
    // The third waits in the queue and goes in when a place frees.
    auto queued = std::async(std::launch::async, [&] { return gate.enter(5s); });
    std::this_thread::sleep_for(50ms);
    // The queue is full: refused at once, whatever it would wait.
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.enter(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    gate.leave();
    EXPECT_TRUE(queued.get());
    // Full again, nobody leaves: the queued one gives up after its wait.
    EXPECT_FALSE(gate.enter(100ms));
}

TEST(EngineGate, ARefusedRequestIsA503WithRetryAfter) {
    auto gate = std::make_shared<EngineGate>(1, 0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    http::Handler slow = Guarded(gate, [released](http::ResponseWriter& w, http::Request&) {
        released.wait();
        w.writeHeader(http::StatusCode::Ok);
    });
    auto busy = std::async(std::launch::async, [&] {
        auto r = http::Request::make("GET", "/alerts");
        http::ResponseRecorder w;
        slow(w, *r);
        return w.status();
    });
    std::this_thread::sleep_for(50ms);
    auto r = http::Request::make("GET", "/alerts");
    http::ResponseRecorder refused;
    slow(refused, *r);
    EXPECT_EQ(refused.status(), 503);
    EXPECT_EQ(refused.headers().get("Retry-After"), "5");
    release.set_value();
    EXPECT_EQ(busy.get(), 200);
    // The place is free again.
    http::ResponseRecorder after;
    slow(after, *r);
    EXPECT_EQ(after.status(), 200);
}

}  // namespace
}  // namespace palisor::app
