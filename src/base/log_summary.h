// LogSummary: log lines of a kind that a flood could write thousands of times a second (the
// access line of a request without a session, a request the server refuses) are written for the
// first of each client address in an interval, then counted, and the count goes out as one
// summary line per address when the interval ends. Lines that must never be dropped (the audit
// trail's, a signed-in operator's requests) do not pass here.
//
//   LogSummary summary("requests without a session");
//   if (summary.note(client, 303, now)) log::print(line);    // the first of `client`: as it is
//   ...                                                     // later: "127.0.0.1: 52311 more
//                                                           // requests without a session in the
//                                                           // last 60s (303 x52300, 404 x11)"
// Safe to share between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace palisor {

// The interval of a summary, and how many client addresses one interval tells apart (the rest
// are summed as "other addresses", so that cycling addresses cannot grow it).
inline constexpr std::chrono::seconds LogSummaryInterval{60};
inline constexpr size_t MaxSummarisedClients = 1024;

class LogSummary {
public:
    using Clock = std::chrono::steady_clock;

    // `what` names the lines counted, in the plural ("requests without a session"); the first
    // interval begins at `start`.
    explicit LogSummary(std::string what, std::chrono::seconds interval = LogSummaryInterval,
                        Clock::time_point start = Clock::now());
    ~LogSummary();
    LogSummary(const LogSummary&) = delete;
    LogSummary& operator=(const LogSummary&) = delete;

    // Whether the line of `client` (with its `status`) is to be written as it is: the first of the
    // client in this interval. Otherwise it is counted. The summaries of an interval that has
    // ended go out first.
    bool note(std::string_view client, int status, Clock::time_point now);
    // Writes the summaries of an interval that has ended (cheap when none has): lines that are
    // not counted call it, so that a summary does not wait for the next counted line.
    void tick(Clock::time_point now);
    // Writes the summaries of the interval so far and starts a new one.
    void flush(Clock::time_point now);

private:
    struct Counts {
        uint64_t more = 0;                               // after the first, written on its own
        std::vector<std::pair<int, uint64_t>> statuses;  // in the order first met
    };
    void add(Counts& counts, int status);
    void flushLocked(Clock::time_point now);

    const std::string what;
    const std::chrono::seconds interval;
    std::mutex mutex;
    std::unordered_map<std::string, Counts> clients;
    Counts others;
    std::atomic<int64_t> intervalEnd;
};

}  // namespace palisor
