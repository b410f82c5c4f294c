// Summarised log lines.
#include "base/log_summary.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace palisor {
namespace {

// Interval ends are kept as a plain tick count because intervalEnd is an atomic integer, which
// tick() can read before it takes the mutex.
int64_t ticksOf(LogSummary::Clock::time_point at) { return at.time_since_epoch().count(); }

std::string statusList(const std::vector<std::pair<int, uint64_t>>& statuses) {
    std::string list;
    for (const auto& [status, count] : statuses) {
        if (!list.empty()) list += ", ";
        list += fmt::format("{} x{}", status, count);
    }
    return list;
}

}  // namespace

LogSummary::LogSummary(std::string counted, std::chrono::seconds every, Clock::time_point start)
    : what(std::move(counted)), interval(every), intervalEnd(ticksOf(start + every)) {}

LogSummary::~LogSummary() {
    // A destructor that lets an exception out ends the process, so a failure while building or
    // writing the last summaries is swallowed.
    try {
        flush(Clock::now());
    } catch (...) {
    }
}

// Called with the mutex held. A client answered 303, 303, 404 and 303 has its first line written
// by itself; the other three arrive here and give more = 3 and "303 x2, 404 x1".
void LogSummary::add(Counts& counts, int status) {
    ++counts.more;
    for (auto& [known, count] : counts.statuses) {
        if (known == status) {
            ++count;
            return;
        }
    }
    counts.statuses.emplace_back(status, 1);
}

bool LogSummary::note(std::string_view client, int status, Clock::time_point now) {
    std::lock_guard lock(mutex);
    // An ended interval is flushed before the lookup: the flush empties `clients`, so this line
    // then counts as the first of its client in the new interval.
    if (ticksOf(now) >= intervalEnd.load(std::memory_order_relaxed)) flushLocked(now);
    auto found = clients.find(std::string(client));
    if (found == clients.end()) {
        // A full table turns away new addresses only; clients already in it are still counted
        // under their own name. For an address turned away even the first line is counted, not
        // written.
        if (clients.size() >= MaxSummarisedClients) {
            add(others, status);
            return false;
        }
        clients.emplace(std::string(client), Counts{});
        return true;
    }
    add(found->second, status);
    return false;
}

void LogSummary::tick(Clock::time_point now) {
    if (ticksOf(now) < intervalEnd.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex);
    // Checked again under the lock, since another thread may have flushed and moved the end
    // forward while this one waited.
    if (ticksOf(now) >= intervalEnd.load(std::memory_order_relaxed)) flushLocked(now);
}

void LogSummary::flush(Clock::time_point now) {
    std::lock_guard lock(mutex);
    flushLocked(now);
}

void LogSummary::flushLocked(Clock::time_point now) {
    // The end less the interval is the start, so this is the time really elapsed: a 60s interval
    // flushed 15s late reports 75s. An early flush can give 0, which the line shows as 1.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        now - (Clock::time_point(Clock::duration(intervalEnd.load())) - interval));
    auto line = [&](std::string_view client, const Counts& counts) {
        log::print(fmt::format("{}: {} more {} in the last {}s ({})", escapeControls(client), counts.more, what,
                               std::max<int64_t>(seconds.count(), 1), statusList(counts.statuses)));
    };
    for (const auto& [client, counts] : clients) {
        if (counts.more > 0) line(client, counts);
    }
    if (others.more > 0) line("other addresses", others);
    clients.clear();
    others = Counts{};
    intervalEnd.store(ticksOf(now + interval), std::memory_order_relaxed);
}

}  // namespace palisor
