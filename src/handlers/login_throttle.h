// LoginThrottle: failed sign-ins counted per client address, so that guessing passwords from one
// address soon slows to a few tries an hour while the operator, from another address, signs in
// at once.
//
//   auto admission = throttle.admit(address, now);
//   if (!admission.admitted) return answer429(admission.retryAfter);
//   bool right = checkPassword();                       // the expensive part
//   right ? throttle.succeeded(address) : throttle.failed(address, now);
//
// Rules: the first FreeFailures failures of an address cost nothing; each further failure shuts
// the address out for a time that doubles from FirstLockout up to MaxLockout, during which every
// attempt is refused without a password check. At most MaxChecksPerAddress checks of one address
// run at once, and only one once its free failures are used up. A success forgets the address's
// failures, and so does a quiet spell: FailureMemory without a failure after the last one and the
// end of its lockout. At most MaxTrackedAddresses addresses are held; to make room the forgettable
// ones go first, then the one whose last failure is oldest. Safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace palisor::handlers {

inline constexpr int FreeFailures = 5;
inline constexpr std::chrono::seconds FirstLockout{1};
inline constexpr std::chrono::seconds MaxLockout{15 * 60};
inline constexpr std::chrono::seconds FailureMemory{15 * 60};
inline constexpr int MaxChecksPerAddress = 2;
inline constexpr size_t MaxTrackedAddresses = 10000;

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Admission {
        bool admitted = false;
        std::chrono::seconds retryAfter{0};  // when refused: whole seconds, at least 1
    };

    // Admits one password check for `address` (counted as running until succeeded, failed or
    // abandoned is called) or says how long to wait.
    Admission admit(std::string_view address, Clock::time_point now);
    // The admitted check found the right password.
    void succeeded(std::string_view address);
    // The admitted check failed; returns the lockout that this failure started (0 for none).
    std::chrono::seconds failed(std::string_view address, Clock::time_point now);
    // The admitted check did not run (the server was too busy); it counts for nothing.
    void abandoned(std::string_view address);

    // Addresses held.
    size_t size() const;

private:
    struct Record {
        int failures = 0;
        int running = 0;
        Clock::time_point lastFailure{};
        Clock::time_point lockedUntil{};
    };
    // The record of `address`, made (room made first) when there is none.
    Record& recordOf(std::string_view address, Clock::time_point now);
    void makeRoom(Clock::time_point now);
    void release(Record& record);

    mutable std::mutex mutex;
    std::unordered_map<std::string, Record> records;
};

}  // namespace palisor::handlers
