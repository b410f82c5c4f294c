// LoginThrottle on a clock of the test's own: free failures, lockouts that double up to the
// ceiling, the bound on checks in flight per address, forgetting, the blocks and the global rate
// of general checks, the reserved ones, and bounded memory that cycling addresses cannot flush.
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
    Clock::time_point now = Start;
    for (int i = 0; i < FreeFailures; ++i) failOnce(throttle, "a", now += 1s);
    ASSERT_TRUE(throttle.admit("a", now).admitted);
    throttle.succeeded("a", now);
    EXPECT_EQ(throttle.size(), 0u);
    for (int i = 0; i < FreeFailures; ++i) EXPECT_EQ(failOnce(throttle, "a", now += 1s), 0s);
}

TEST(LoginThrottle, OtherAddressesAreNotHeldBack) {
    LoginThrottle throttle;
    for (int i = 0; i < FreeFailures + 3; ++i) throttle.failed("attacker", Start);
    EXPECT_FALSE(throttle.admit("attacker", Start).admitted);
    EXPECT_TRUE(throttle.admit("operator", Start).admitted);
}

TEST(LoginThrottle, FewChecksOfOneAddressAtOnce) {
    LoginThrottle throttle;
    Clock::time_point now = Start;
    for (int i = 0; i < MaxChecksPerAddress; ++i) EXPECT_TRUE(throttle.admit("a", now).admitted) << i;
    auto busy = throttle.admit("a", now);
    EXPECT_FALSE(busy.admitted);
    EXPECT_FALSE(busy.busy);
    EXPECT_EQ(busy.retryAfter, 1s);
    EXPECT_TRUE(throttle.admit("b", now).admitted);
    // A check that did not run frees its place and counts for nothing.
    throttle.abandoned("a");
    EXPECT_TRUE(throttle.admit("a", now).admitted);
    for (int i = 0; i < MaxChecksPerAddress; ++i) throttle.abandoned("a");
    for (int i = 0; i < FreeFailures; ++i) EXPECT_EQ(failOnce(throttle, "a", now += 1s), 0s);
    // With the free failures used up, one check at a time.
    EXPECT_TRUE(throttle.admit("a", now += 1s).admitted);
    EXPECT_FALSE(throttle.admit("a", now).admitted);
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

// The table is bounded, but an address shut out (or one failure from it) is never dropped to
// make room: cycling through new addresses cannot flush it. New addresses that find no room are
// general, under the global rate.
TEST(LoginThrottle, MemoryIsBoundedAndCyclingAddressesCannotFlushIt) {
    LoginThrottle throttle;
    auto address = [](size_t i) { return "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
    Clock::time_point now = Start;
    for (size_t i = 0; i < MaxTrackedAddresses + 50; ++i) {
        for (int f = 0; f <= FreeFailures; ++f) throttle.failed(address(i), now);
    }
    EXPECT_EQ(throttle.size(), MaxTrackedAddresses);
    // The first address is still shut out.
    EXPECT_FALSE(throttle.admit(address(0), now).admitted);
    EXPECT_FALSE(throttle.admit(address(0), now).busy);
    // A new one finds no room: admitted as general, within the global rate only.
    int admitted = 0;
    for (size_t i = 0; i < 50; ++i) {
        auto admission = throttle.admit("203.0.113." + std::to_string(i), now);
        EXPECT_FALSE(admission.reserved);
        if (admission.admitted) {
            ++admitted;
            throttle.abandoned("203.0.113." + std::to_string(i));
        }
    }
    EXPECT_LE(admitted, static_cast<int>(GeneralChecksBurst));
    // Once forgettable, they make room again.
    EXPECT_TRUE(throttle.admit("203.0.113.99", now + MaxLockout + FailureMemory + 1s).reserved);
}

TEST(LoginThrottle, AddressesCountForTheirBlocks) {
    // An IPv6 host holds its /64: two of its addresses are one address.
    LoginThrottle v6;
    Clock::time_point now = Start;
    for (int i = 0; i < FreeFailures; ++i) failOnce(v6, "2001:db8:1:2::" + std::to_string(i + 1), now += 1s);
    EXPECT_EQ(failOnce(v6, "2001:db8:1:2:ffff::1", now += 1s), 1s);
    EXPECT_FALSE(v6.admit("2001:db8:1:2::77", now).admitted);
    EXPECT_TRUE(v6.admit("2001:db8:1:3::1", now).admitted);  // another /64

    // Past its free failures a block's addresses are general, even on their first try; other
    // blocks are not.
    LoginThrottle v4;
    for (int i = 0; i <= BlockFreeFailures; ++i) v4.failed("192.0.2." + std::to_string(i), now);
    auto inBlock = v4.admit("192.0.2.200", now);
    EXPECT_TRUE(inBlock.admitted);
    EXPECT_FALSE(inBlock.reserved);
    EXPECT_TRUE(v4.admit("192.0.3.200", now).reserved);
    // One first try of a block at a time is reserved: a flood from one block takes one place.
    LoginThrottle places;
    EXPECT_TRUE(places.admit("192.0.4.1", now).reserved);
    auto second = places.admit("192.0.4.2", now);
    EXPECT_TRUE(second.admitted);
    EXPECT_FALSE(second.reserved);
    places.abandoned("192.0.4.2", second);
    EXPECT_TRUE(places.admit("192.0.5.1", now).reserved);  // another block
    places.failed("192.0.4.1", now);
    EXPECT_TRUE(places.admit("192.0.4.3", now).reserved);
    LoginThrottle v6block;
    for (int i = 0; i <= BlockFreeFailures; ++i) v6block.failed("2001:db8:7:" + std::to_string(i) + "::1", now);
    EXPECT_FALSE(v6block.admit("2001:db8:7:ffff::1", now).reserved);
    EXPECT_TRUE(v6block.admit("2001:db8:8::1", now).reserved);
}

// General checks share one rate; reserved ones (a first try, a client with a session, an address
// that signed in before) are not held by it.
TEST(LoginThrottle, GeneralChecksShareAGlobalRateAndReservedOnesDoNot) {
    LoginThrottle throttle;
    Clock::time_point now = Start;
    // Addresses that failed once each: general.
    for (int i = 0; i < 40; ++i) throttle.failed("198.51.100." + std::to_string(i), now);
    int admitted = 0;
    for (int i = 0; i < 40; ++i) {
        auto admission = throttle.admit("198.51.100." + std::to_string(i), now);
        if (admission.admitted) {
            EXPECT_FALSE(admission.reserved);
            ++admitted;
            throttle.failed("198.51.100." + std::to_string(i), now);
        } else {
            EXPECT_TRUE(admission.busy);
            EXPECT_EQ(admission.retryAfter, 1s);
        }
    }
    EXPECT_EQ(admitted, static_cast<int>(GeneralChecksBurst));
    // Meanwhile: a first try, a session, an address that signed in before.
    EXPECT_TRUE(throttle.admit("192.0.2.1", now).reserved);
    throttle.succeeded("192.0.2.1", now);
    throttle.failed("192.0.2.1", now);  // a typo: it stays remembered
    EXPECT_TRUE(throttle.admit("192.0.2.1", now).reserved);
    throttle.failed("192.0.2.1", now);
    EXPECT_TRUE(throttle.admit("198.51.100.0", true, now).reserved);
    throttle.abandoned("198.51.100.0");
    // The rate comes back with time.
    EXPECT_TRUE(throttle.admit("198.51.100.39", now + 1s).admitted);
}

}  // namespace
}  // namespace palisor::handlers
