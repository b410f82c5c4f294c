// LoginThrottle: failed sign-ins counted per client address and per block of addresses, and the
// password checks shared fairly, so that guessing passwords from one address soon slows to a few
// tries an hour, guessing from many addresses at once is held to a small global rate, and the
// operator signs in at once throughout.
//
//   auto admission = throttle.admit(address, hasValidSession, now);
//   if (!admission.admitted) return admission.busy ? answer503() : answer429(admission.retryAfter);
//   bool right = checkPassword(admission.reserved);     // the expensive part, in its lane
//   right ? throttle.succeeded(address, now) : throttle.failed(address, now);
//
// Rules:
//   - An address (IPv4, or an IPv6 address and its /64, which one host usually holds) has its
//     first FreeFailures failures free; each further failure shuts it out for a time that
//     doubles from FirstLockout up to MaxLockout, during which every attempt is refused without
//     a password check. At most MaxChecksPerAddress checks of one address run at once, and only
//     one once its free failures are used up.
//   - Failures are counted for the address's block too (IPv4 /24, IPv6 /48). A block past its
//     BlockFreeFailures, an address that has failed, and an address the table has no room to
//     remember are "general": their checks share GeneralChecksPerSecond (a burst of
//     GeneralChecksBurst) and a part of the check pool (see AuthHandler), however many addresses
//     they come from.
//   - A client with a valid session, an address that signed in before (the last
//     RememberedSuccesses of them), and the first sign-in from an address that has not failed
//     (in a block that has not failed, one such first try of a block at a time) are "reserved":
//     no global rate, and a share of the check pool the general ones cannot take.
//   - A success forgets the address's failures, and so does a quiet spell: FailureMemory
//     without a failure after the last one and the end of its lockout.
//   - At most MaxTrackedAddresses addresses and as many blocks are held. To make room the
//     forgettable ones go first, then those that have not used up their free failures; one that
//     is shut out or has used them up is never dropped to make room, so that cycling through
//     addresses cannot flush the table: an address that finds no room is general.
// Safe to share between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
// Failures of a block (IPv4 /24, IPv6 /48) before its addresses' checks are general.
inline constexpr int BlockFreeFailures = 20;
// The rate of general password checks for the whole server, and the burst it allows.
inline constexpr double GeneralChecksPerSecond = 4;
inline constexpr double GeneralChecksBurst = 8;
// Addresses remembered for having signed in (their sign-ins stay reserved), and for how long.
inline constexpr size_t RememberedSuccesses = 64;
inline constexpr std::chrono::hours SuccessMemory{24 * 30};
// How long a full table is taken to stay full once a look for room found none.
inline constexpr std::chrono::seconds NoRoomRetry{1};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Admission {
        bool admitted = false;
        // When refused: whole seconds to wait, at least 1; `busy` when the refusal is the global
        // rate's (503), not the address's own (429).
        std::chrono::seconds retryAfter{0};
        bool busy = false;
        // When admitted: the check may use the reserved share of the pool.
        bool reserved = false;
    };

    // Admits one password check for `address` (counted as running until succeeded, failed or
    // abandoned is called) or says how long to wait. `signedIn`: the client holds a valid session.
    Admission admit(std::string_view address, bool signedIn, Clock::time_point now);
    Admission admit(std::string_view address, Clock::time_point now) { return admit(address, false, now); }
    // The admitted check found the right password.
    void succeeded(std::string_view address, Clock::time_point now = Clock::now());
    // The admitted check failed; returns the lockout that this failure started (0 for none).
    std::chrono::seconds failed(std::string_view address, Clock::time_point now);
    // The admitted check did not run (the server was too busy); it counts for nothing, and a
    // general one gives its share of the rate back.
    void abandoned(std::string_view address, const Admission& admission);
    void abandoned(std::string_view address);

    // Addresses held (blocks not counted).
    size_t size() const;

private:
    // An address or a block, by kind and bytes.
    struct Key {
        uint8_t kind = 0;  // 0: an address (IPv4, or an IPv6 /64), 1: a block (/24, /48)
        std::array<uint8_t, 16> bytes{};
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept;
    };
    struct Keys {
        Key address;
        Key block;
        bool parsed = false;  // false: an address that is no IP address, counted on its own
    };
    struct Record {
        int failures = 0;
        int running = 0;
        // An address's running first try holds its block's one place for first tries; a block
        // counts those places here.
        bool holdsBlockPlace = false;
        Clock::time_point lastFailure{};
        Clock::time_point lockedUntil{};
    };
    using Table = std::unordered_map<Key, Record, KeyHash>;

    static Keys keysOf(std::string_view address);
    // The record of `key`, made when there is room (nullptr when there is none).
    Record* recordOf(Table& table, Clock::time_point& noRoomUntil, const Key& key, Clock::time_point now);
    Record* find(Table& table, const Key& key, Clock::time_point now);
    static bool makeRoom(Table& table, Clock::time_point now);
    bool rememberedSuccess(const Key& address, Clock::time_point now) const;
    // The admitted check of `record` ended: its running count, and its block's place.
    void release(Record& record, const Keys& keys);
    bool takeGeneralToken(Clock::time_point now);

    mutable std::mutex mutex;
    Table addresses;
    Table blocks;
    // After a look for room found none, none is looked for until then: a full table is not
    // searched again for each new address of a flood.
    Clock::time_point addressesFullUntil{};
    Clock::time_point blocksFullUntil{};
    std::map<std::array<uint8_t, 16>, Clock::time_point> successes;  // by address bytes
    double tokens = GeneralChecksBurst;
    Clock::time_point tokensAt{};
};

}  // namespace palisor::handlers
