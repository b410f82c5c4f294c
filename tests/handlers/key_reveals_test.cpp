// The one-time records of new bouncer keys: once per ticket and session, gone when they expire,
// bounded in number.
#include "handlers/key_reveals.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace palisor::handlers {
namespace {

using Clock = KeyReveals::Clock;

TEST(KeyReveals, ShownOnceToItsSessionThenNamedUntilItExpires) {
    KeyReveals reveals;
    Clock::time_point start = Clock::now();
    // The ticket is 32 lowercase hex digits, and the message of a failed keep is printed because
    // nothing below can run without a ticket.
    auto ticket = reveals.keep("session-a", "fw-1", "KEY", start);
    ASSERT_TRUE(ticket) << ticket.error().text();
    EXPECT_EQ(ticket->size(), 32U);
    EXPECT_EQ(ticket->find_first_not_of("0123456789abcdef"), std::string::npos);

    // These refusals come before the first good take on purpose: the key must still be there
    // afterwards, so a wrong session or ticket may not use it up.
    EXPECT_FALSE(reveals.take("session-b", *ticket, start));
    EXPECT_FALSE(reveals.take("", *ticket, start));
    // Swaps only the first digit, '0' for '1' and anything else for '0', so the ticket surely
    // differs but keeps its length and alphabet.
    EXPECT_FALSE(
        reveals.take("session-a", std::string(ticket->front() == '0' ? "1" : "0").append(ticket->substr(1)), start));

    auto first = reveals.take("session-a", *ticket, start);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "fw-1");
    EXPECT_EQ(first->key, "KEY");
    // A repeated take within the lifetime still finds the record and its name, but the key went
    // out with the first take.
    auto again = reveals.take("session-a", *ticket, start + std::chrono::minutes(1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "fw-1");
    EXPECT_FALSE(again->key.has_value());

    // The lifetime's end is exclusive: at exactly start + KeyRevealLifetime the record is refused,
    // and it is also removed, not just hidden.
    EXPECT_FALSE(reveals.take("session-a", *ticket, start + KeyRevealLifetime));
    EXPECT_EQ(reveals.size(), 0U);
}

TEST(KeyReveals, AnUnshownKeyExpiresToo) {
    KeyReveals reveals;
    Clock::time_point start = Clock::now();
    auto ticket = reveals.keep("s", "fw", "KEY", start);
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(reveals.take("s", *ticket, start + KeyRevealLifetime + std::chrono::seconds(1)));
}

TEST(KeyReveals, HoldsAtMostTheLimitDroppingTheOldest) {
    KeyReveals reveals;
    Clock::time_point start = Clock::now();
    std::vector<std::string> tickets;
    std::set<std::string> distinct;
    for (size_t i = 0; i < MaxKeyReveals + 3; ++i) {
        // Each record is a millisecond younger than the one before, so the three over the limit
        // must push out b0, b1 and b2.
        auto ticket = reveals.keep("s", fmt::format("b{}", i), "K", start + std::chrono::milliseconds(i));
        ASSERT_TRUE(ticket);
        tickets.push_back(*ticket);
        distinct.insert(*ticket);
    }
    EXPECT_EQ(distinct.size(), tickets.size());
    EXPECT_EQ(reveals.size(), MaxKeyReveals);
    Clock::time_point later = start + std::chrono::seconds(1);
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(reveals.take("s", tickets[i], later)) << i;
    auto newest = reveals.take("s", tickets.back(), later);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->name, fmt::format("b{}", MaxKeyReveals + 2));
}

}  // namespace
}  // namespace palisor::handlers
