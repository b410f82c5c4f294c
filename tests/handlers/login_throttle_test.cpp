// LoginThrottle on a clock of the test's own: free failures, lockouts that double up to the
// ceiling, the bound on checks in flight per address, forgetting, and bounded memory.
#include "handlers/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point Start = Clock::time_point() + 1000h;

// One admitted check that fails; the lockout it started.
std::chrono::seconds failOnce(LoginThrottle& throttle, const std::string& address, Clock::time_point now) {
    auto admission = throttle.admit(address, now);
    EXPECT_TRUE(admission.admitted) << address;
    return throttle.failed(address, now);
}

TEST(LoginThrottle, FreeFailuresThenLockoutsThatDoubleUpToTheCeiling) {
    LoginThrottle throttle;
    Clock::time_point now = Start;
    for (int i = 0; i < FreeFailures; ++i) EXPECT_EQ(failOnce(throttle, "a", now), 0s) << i;
    std::vector<std::chrono::seconds> lockouts;
    for (int i = 0; i < 13; ++i) {
        std::chrono::seconds lockout = failOnce(throttle, "a", now);
        lockouts.push_back(lockout);
        // Refused until the lockout ends, with the wait rounded up.
        auto held = throttle.admit("a", now + lockout - 1ms);
        EXPECT_FALSE(held.admitted);
        EXPECT_EQ(held.retryAfter, 1s);
        EXPECT_EQ(throttle.admit("a", now).retryAfter, lockout);
        now += lockout;
    }
    EXPECT_EQ(lockouts,
              (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 900s, 900s, 900s}));
}

TEST(LoginThrottle, ASuccessForgetsTheFailures) {
    LoginThrottle throttle;
    for (int i = 0; i < FreeFailures; ++i) failOnce(throttle, "a", Start);
    ASSERT_TRUE(throttle.admit("a", Start).admitted);
    throttle.succeeded("a");
    EXPECT_EQ(throttle.size(), 0u);
    for (int i = 0; i < FreeFailures; ++i) EXPECT_EQ(failOnce(throttle, "a", Start), 0s);
}

TEST(LoginThrottle, OtherAddressesAreNotHeldBack) {
    LoginThrottle throttle;
    for (int i = 0; i < FreeFailures + 3; ++i) throttle.failed("attacker", Start);
    EXPECT_FALSE(throttle.admit("attacker", Start).admitted);
    EXPECT_TRUE(throttle.admit("operator", Start).admitted);
}

TEST(LoginThrottle, FewChecksOfOneAddressAtOnce) {
    LoginThrottle throttle;
    for (int i = 0; i < MaxChecksPerAddress; ++i) EXPECT_TRUE(throttle.admit("a", Start).admitted) << i;
    auto busy = throttle.admit("a", Start);
    EXPECT_FALSE(busy.admitted);
    EXPECT_EQ(busy.retryAfter, 1s);
    EXPECT_TRUE(throttle.admit("b", Start).admitted);
    // A check that did not run frees its place and counts for nothing.
    throttle.abandoned("a");
    EXPECT_TRUE(throttle.admit("a", Start).admitted);
    for (int i = 0; i < MaxChecksPerAddress; ++i) throttle.abandoned("a");
    for (int i = 0; i < FreeFailures; ++i) EXPECT_EQ(failOnce(throttle, "a", Start), 0s);
    // With the free failures used up, one check at a time.
    EXPECT_TRUE(throttle.admit("a", Start).admitted);
    EXPECT_FALSE(throttle.admit("a", Start).admitted);
}

TEST(LoginThrottle, FailuresAreForgottenAfterAQuietSpell) {
    // Seven failures: the last one shuts the address out for 2 s.
    LoginThrottle a;
    LoginThrottle b;
    for (LoginThrottle* throttle : {&a, &b}) {
        for (int i = 0; i < FreeFailures + 2; ++i) throttle->failed("x", Start);
    }
    // The quiet spell counts from the end of the lockout: just short of it, the count goes on.
    Clock::time_point almost = Start + 2s + FailureMemory - 1ms;
    EXPECT_TRUE(a.admit("x", almost).admitted);
    EXPECT_EQ(a.failed("x", almost), 4s);
    Clock::time_point later = Start + 2s + FailureMemory;
    EXPECT_TRUE(b.admit("x", later).admitted);
    EXPECT_EQ(b.failed("x", later), 0s);  // counted from one again
}

TEST(LoginThrottle, MemoryIsBoundedAndTheOldestAddressesGoFirst) {
    LoginThrottle throttle;
    auto address = [](size_t i) { return "198.51." + std::to_string(i); };
    for (size_t i = 0; i < MaxTrackedAddresses + 50; ++i)
        throttle.failed(address(i), Start + std::chrono::milliseconds(i));
    EXPECT_EQ(throttle.size(), MaxTrackedAddresses);
    // The newest address keeps its count: four more failures use up its free ones.
    Clock::time_point now = Start + 20s;
    const std::string newest = address(MaxTrackedAddresses + 49);
    for (int i = 1; i < FreeFailures; ++i) EXPECT_EQ(failOnce(throttle, newest, now), 0s);
    EXPECT_EQ(failOnce(throttle, newest, now), 1s);
    // The oldest one was dropped and starts again from nothing.
    for (int i = 0; i < FreeFailures; ++i) EXPECT_EQ(failOnce(throttle, address(0), now), 0s);
    EXPECT_LE(throttle.size(), MaxTrackedAddresses);
}

}  // namespace
}  // namespace palisor::handlers
