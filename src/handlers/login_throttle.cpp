// The sign-in throttle.
#include "handlers/login_throttle.h"

#include <algorithm>
#include <cstring>

#include "base/network.h"

namespace palisor::handlers {
namespace {

// The bytes of an IPv6 address that name its /64 and its /48; of a mapped IPv4 address, the /24.
constexpr size_t Ipv6HostBytes = 8;
constexpr size_t Ipv6BlockBytes = 6;
constexpr size_t Ipv4BlockBytes = 15;

template <class Record>
bool forgettable(const Record& record, LoginThrottle::Clock::time_point now) {
    return record.running == 0 && now - std::max(record.lastFailure, record.lockedUntil) >= FailureMemory;
}

// Whole seconds until `until`, rounded up, at least one.
std::chrono::seconds secondsUntil(LoginThrottle::Clock::time_point until, LoginThrottle::Clock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    return std::max(left, std::chrono::seconds(1));
}

// The lockout that the failure count `failures` of an address starts: none while free, then 1 s
// doubling up to the ceiling.
std::chrono::seconds lockoutAfter(int failures) {
    if (failures <= FreeFailures) return std::chrono::seconds(0);
    int doublings = std::min(failures - FreeFailures - 1, 30);
    return std::min<std::chrono::seconds>(FirstLockout * (int64_t{1} << doublings), MaxLockout);
}

}  // namespace

size_t LoginThrottle::KeyHash::operator()(const Key& key) const noexcept {
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, key.bytes.data(), sizeof high);
    std::memcpy(&low, key.bytes.data() + sizeof high, sizeof low);
    return static_cast<size_t>((high * 0x9E3779B97F4A7C15ULL) ^ (low * 0xC2B2AE3D27D4EB4FULL) ^ (low >> 31) ^ key.kind);
}

LoginThrottle::Keys LoginThrottle::keysOf(std::string_view address) {
    Keys keys;
    keys.address.kind = 0;
    keys.block.kind = 1;
    auto parsed = parseIPAddress(address);
    if (!parsed) {
        // No IP address (a test's name, a proxy's odd entry): a key of its own text, no block.
        std::memcpy(keys.address.bytes.data(), address.data(), std::min(address.size(), keys.address.bytes.size()));
        keys.address.kind = 2;
        return keys;
    }
    keys.parsed = true;
    keys.address.bytes = parsed->bytes;
    keys.block.bytes = parsed->bytes;
    if (parsed->v4) {
        std::memset(keys.block.bytes.data() + Ipv4BlockBytes, 0, keys.block.bytes.size() - Ipv4BlockBytes);
    } else {
        std::memset(keys.address.bytes.data() + Ipv6HostBytes, 0, keys.address.bytes.size() - Ipv6HostBytes);
        std::memset(keys.block.bytes.data() + Ipv6BlockBytes, 0, keys.block.bytes.size() - Ipv6BlockBytes);
    }
    return keys;
}

LoginThrottle::Record* LoginThrottle::find(Table& table, const Key& key, Clock::time_point now) {
    auto found = table.find(key);
    if (found == table.end()) return nullptr;
    if (forgettable(found->second, now)) found->second = Record{};
    return &found->second;
}

LoginThrottle::Record* LoginThrottle::recordOf(Table& table, Clock::time_point& noRoomUntil, const Key& key,
                                               Clock::time_point now) {
    if (Record* record = find(table, key, now)) return record;
    if (table.size() >= MaxTrackedAddresses) {
        if (now < noRoomUntil) return nullptr;
        if (!makeRoom(table, now)) {
            noRoomUntil = now + NoRoomRetry;
            return nullptr;
        }
    }
    return &table.emplace(key, Record{}).first->second;
}

bool LoginThrottle::makeRoom(Table& table, Clock::time_point now) {
    std::erase_if(table, [now](const auto& entry) { return forgettable(entry.second, now); });
    if (table.size() < MaxTrackedAddresses) return true;
    // Those that have not used up their free failures may go, the oldest first; one shut out, or
    // whose next failure would shut it out, stays.
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
        const Record& r = it->second;
        if (r.running > 0 || r.failures >= FreeFailures || now < r.lockedUntil) continue;
        if (oldest == table.end() || r.lastFailure < oldest->second.lastFailure) oldest = it;
    }
    if (oldest == table.end()) return false;
    table.erase(oldest);
    return true;
}

bool LoginThrottle::rememberedSuccess(const Key& address, Clock::time_point now) const {
    auto found = successes.find(address.bytes);
    return found != successes.end() && now - found->second < SuccessMemory;
}

bool LoginThrottle::takeGeneralToken(Clock::time_point now) {
    if (tokensAt == Clock::time_point{}) tokensAt = now;
    double elapsed = std::chrono::duration<double>(now - tokensAt).count();
    tokens = std::min(GeneralChecksBurst, tokens + std::max(elapsed, 0.0) * GeneralChecksPerSecond);
    tokensAt = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

LoginThrottle::Admission LoginThrottle::admit(std::string_view address, bool signedIn, Clock::time_point now) {
    std::lock_guard lock(mutex);
    Keys keys = keysOf(address);
    Record* record = recordOf(addresses, addressesFullUntil, keys.address, now);
    if (record != nullptr) {
        if (now < record->lockedUntil) return {false, secondsUntil(record->lockedUntil, now), false, false};
        // Once the free failures are used up, one check at a time: each lockout lets one guess through.
        int mostRunning = record->failures >= FreeFailures ? 1 : MaxChecksPerAddress;
        if (record->running >= mostRunning) return {false, std::chrono::seconds(1), false, false};
    }
    bool known = signedIn || rememberedSuccess(keys.address, now);
    // A first try is reserved while its block has not failed and holds no other first try.
    Record* block = nullptr;
    bool firstTry = false;
    if (!known && record != nullptr && record->failures == 0 && keys.parsed) {
        block = recordOf(blocks, blocksFullUntil, keys.block, now);
        firstTry = block != nullptr && block->failures <= BlockFreeFailures && block->running == 0;
    }
    bool reserved = known || firstTry;
    if (!reserved && !takeGeneralToken(now)) return {false, std::chrono::seconds(1), true, false};
    if (record != nullptr) ++record->running;
    if (firstTry) {
        ++block->running;
        record->holdsBlockPlace = true;
    }
    return {true, std::chrono::seconds(0), false, reserved};
}

void LoginThrottle::release(Record& record, const Keys& keys) {
    record.running = std::max(record.running - 1, 0);
    if (!record.holdsBlockPlace) return;
    record.holdsBlockPlace = false;
    if (auto block = blocks.find(keys.block); block != blocks.end()) {
        block->second.running = std::max(block->second.running - 1, 0);
    }
}

void LoginThrottle::succeeded(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex);
    Keys keys = keysOf(address);
    if (auto found = addresses.find(keys.address); found != addresses.end()) {
        Record& record = found->second;
        release(record, keys);
        record.failures = 0;
        record.lockedUntil = {};
        if (record.running == 0) addresses.erase(found);
    }
    successes[keys.address.bytes] = now;
    while (successes.size() > RememberedSuccesses) {
        auto oldest = std::min_element(successes.begin(), successes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        successes.erase(oldest);
    }
}

std::chrono::seconds LoginThrottle::failed(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex);
    Keys keys = keysOf(address);
    if (keys.parsed) {
        if (Record* block = recordOf(blocks, blocksFullUntil, keys.block, now)) {
            ++block->failures;
            block->lastFailure = now;
        }
    }
    Record* record = recordOf(addresses, addressesFullUntil, keys.address, now);
    if (record == nullptr) return std::chrono::seconds(0);
    release(*record, keys);
    ++record->failures;
    record->lastFailure = now;
    std::chrono::seconds lockout = lockoutAfter(record->failures);
    if (lockout.count() > 0) {
        record->lockedUntil = std::max(record->lockedUntil, now + lockout);
        // An address shut out is no longer remembered for having signed in: a typo keeps it,
        // guessing does not.
        successes.erase(keys.address.bytes);
    }
    return lockout;
}

void LoginThrottle::abandoned(std::string_view address, const Admission& admission) {
    std::lock_guard lock(mutex);
    // A general check that did not run gives its share of the rate back.
    if (admission.admitted && !admission.reserved) tokens = std::min(GeneralChecksBurst, tokens + 1);
    Keys keys = keysOf(address);
    auto found = addresses.find(keys.address);
    if (found == addresses.end()) return;
    release(found->second, keys);
    if (found->second.failures == 0 && found->second.running == 0) addresses.erase(found);
}

void LoginThrottle::abandoned(std::string_view address) { abandoned(address, Admission{}); }

size_t LoginThrottle::size() const {
    std::lock_guard lock(mutex);
    return addresses.size();
}

}  // namespace palisor::handlers
