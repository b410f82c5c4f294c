// LogSummary on a clock of the test's own: the first line of each client address in an interval
// is written, the rest counted and summed up once the interval ends, and cycling addresses cannot
// grow what it holds.
#include "base/log_summary.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace palisor {
namespace {

using namespace std::chrono_literals;
using Clock = LogSummary::Clock;

class LogSummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setSink([this](std::string_view entry) {
            std::lock_guard lock(mutex);
            std::string text(entry.substr(log::timePrefix().size()));
            if (!text.empty() && text.back() == '\n') text.pop_back();
            lines.push_back(std::move(text));
        });
    }
    void TearDown() override { log::setSink(nullptr); }
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(LogSummaryTest, TheFirstOfEachAddressThenOneSummaryPerAddressAndInterval) {
    Clock::time_point start = Clock::now();
    LogSummary summary("requests without a session", 60s, start);
    EXPECT_TRUE(summary.note("192.0.2.1", 303, start));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(summary.note("192.0.2.1", 303, start + 1s));
    EXPECT_FALSE(summary.note("192.0.2.1", 404, start + 2s));
    EXPECT_TRUE(summary.note("192.0.2.2", 200, start + 3s));
    summary.tick(start + 59s);
    EXPECT_TRUE(logged().empty());
    // The interval's end: one line for the address that had more, none for the other.
    summary.tick(start + 61s);
    EXPECT_EQ(
        logged(),
        (std::vector<std::string>{"192.0.2.1: 5 more requests without a session in the last 61s (303 x4, 404 x1)"}));
    // A new interval: the first of each is written again.
    EXPECT_TRUE(summary.note("192.0.2.1", 303, start + 62s));
}

TEST_F(LogSummaryTest, CyclingAddressesAreSummedAsOthers) {
    Clock::time_point start = Clock::now();
    {
        LogSummary summary("refused requests", 60s, start);
        size_t firsts = 0;
        for (size_t i = 0; i < MaxSummarisedClients + 100; ++i) {
            firsts += summary.note("198.51.100." + std::to_string(i), 400, start) ? 1 : 0;
        }
        EXPECT_EQ(firsts, MaxSummarisedClients);
        summary.flush(start + 5s);
        auto written = logged();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0], "other addresses: 100 more refused requests in the last 5s (400 x100)");
    }
    // What the end finds is written too.
    LogSummary last("requests without a session", 60s, start);
    last.note("192.0.2.9", 303, start);
    last.note("192.0.2.9", 303, start);
    EXPECT_EQ(logged().size(), 1u);
}

}  // namespace
}  // namespace palisor
