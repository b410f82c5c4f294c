// The sign-in throttle.
#include "handlers/login_throttle.h"

#include <algorithm>

namespace palisor::handlers {
namespace {

// Quiet for FailureMemory since its last failure and the end of its lockout.
bool forgettable(const auto& record, LoginThrottle::Clock::time_point now) {
    // A record with a check still running is never forgettable, so resetting or erasing on this
    // test can't lose its running count.
    return record.running == 0 && now - std::max(record.lastFailure, record.lockedUntil) >= FailureMemory;
}

// Whole seconds until `until`, rounded up, at least one.
std::chrono::seconds secondsUntil(LoginThrottle::Clock::time_point until, LoginThrottle::Clock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    return std::max(left, std::chrono::seconds(1));
}

}  // namespace

// The caller must hold the mutex. Room is made before the insertion, so the new record can't be
// the one evicted, and the reference stays good until its entry is erased.
LoginThrottle::Record& LoginThrottle::recordOf(std::string_view address, Clock::time_point now) {
    auto found = records.find(std::string(address));
    if (found == records.end()) {
        makeRoom(now);
        found = records.emplace(std::string(address), Record{}).first;
    }
    return found->second;
}

LoginThrottle::Admission LoginThrottle::admit(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex);
    Record& record = recordOf(address, now);
    if (forgettable(record, now)) record = Record{};
    if (now < record.lockedUntil) return {false, secondsUntil(record.lockedUntil, now)};
    // Once the free failures are used up, one check at a time: each lockout lets one guess through.
    int mostRunning = record.failures >= FreeFailures ? 1 : MaxChecksPerAddress;
    // How long a running check will take isn't known here, so the wait is a nominal second. With
    // five failures on record, a second attempt is refused until the first reports its result.
    if (record.running >= mostRunning) return {false, std::chrono::seconds(1)};
    ++record.running;
    return {true, std::chrono::seconds(0)};
}

// Stops at zero because failed() may be handed a record just created, whose count never included
// the check.
void LoginThrottle::release(Record& record) { record.running = std::max(record.running - 1, 0); }

void LoginThrottle::succeeded(std::string_view address) {
    std::lock_guard lock(mutex);
    auto found = records.find(std::string(address));
    if (found == records.end()) return;
    release(found->second);
    found->second.failures = 0;
    found->second.lockedUntil = {};
    // While another check of this address runs, the record stays so that its slot remains counted.
    if (found->second.running == 0) records.erase(found);
}

std::chrono::seconds LoginThrottle::failed(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex);
    Record& record = recordOf(address, now);
    // Must precede the forgettable test, which requires that no check is running.
    release(record);
    if (forgettable(record, now)) record = Record{};
    ++record.failures;
    record.lastFailure = now;
    if (record.failures <= FreeFailures) return std::chrono::seconds(0);
    // 1 s for the first failure beyond the free ones, then twice as long each time.
    int doublings = std::min(record.failures - FreeFailures - 1, 30);
    // The 6th failure gives 1 s, the 10th 16 s, the 15th 512 s; the 16th would give 1024 s and is
    // held to 900. Capping the doublings at 30 keeps the shift in range however many failures pile
    // up.
    std::chrono::seconds lockout = std::min<std::chrono::seconds>(FirstLockout * (int64_t{1} << doublings), MaxLockout);
    record.lockedUntil = std::max(record.lockedUntil, now + lockout);
    return lockout;
}

void LoginThrottle::abandoned(std::string_view address) {
    std::lock_guard lock(mutex);
    auto found = records.find(std::string(address));
    if (found == records.end()) return;
    release(found->second);
    // Past failures outlive an abandoned check, along with any lockout.
    if (found->second.failures == 0 && found->second.running == 0) records.erase(found);
}

size_t LoginThrottle::size() const {
    std::lock_guard lock(mutex);
    return records.size();
}

void LoginThrottle::makeRoom(Clock::time_point now) {
    if (records.size() < MaxTrackedAddresses) return;
    std::erase_if(records, [now](const auto& entry) { return forgettable(entry.second, now); });
    // Entries are added one at a time, so a single pass, a scan of the whole map, normally
    // suffices.
    while (records.size() >= MaxTrackedAddresses) {
        auto oldest = std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        records.erase(oldest);
    }
}

}  // namespace palisor::handlers
