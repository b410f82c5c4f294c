// The bounds of the server on clients that are not signed in: the memory their connections hold
// together (MemoryBudget), and the connections and unfinished requests of each client address
// (AddressLoads, an IPv6 client counted by its /64, which one host usually holds whole).
//
// Internal to the server. The counts are shared by every I/O thread: atomics, and a lock only
// when a connection arrives or goes.
//
//   MemoryBudget budget(64 << 20);
//   budget.charge(held, 4096);          // this connection now holds 4 KiB
//   if (budget.over()) relieve();       // cut the oldest until budget.relieved()
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/network.h"

namespace palisor::http::detail {

class MemoryBudget {
public:
    explicit MemoryBudget(size_t limitBytes) : limit(limitBytes) {}

    // Moves a connection's charge from `held` to `now` (and `held` with it).
    void charge(size_t& held, size_t now) {
        if (now > held) {
            used.fetch_add(now - held, std::memory_order_relaxed);
        } else if (held > now) {
            used.fetch_sub(held - now, std::memory_order_relaxed);
        }
        held = now;
    }
    // Beyond the limit: the oldest connections not signed in are to be cut...
    bool over() const { return used.load(std::memory_order_relaxed) > limit; }
    // ...until they hold an eighth less than it, so that each new arrival does not cut one more.
    bool relieved() const { return used.load(std::memory_order_relaxed) <= limit - limit / 8; }
    size_t bytes() const { return used.load(std::memory_order_relaxed); }
    size_t limitBytes() const { return limit; }

private:
    const size_t limit;
    std::atomic<size_t> used{0};
};

// The key the per-address bounds count a client under: its IPv4 address, or its IPv6 /64.
struct AddressKey {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const AddressKey&) const = default;
};
AddressKey addressKey(const IPAddress& address);

struct AddressKeyHash {
    size_t operator()(const AddressKey& key) const noexcept;
};

// What one client address holds: its connections, and the requests it has begun and not ended
// (by the time each began, so that the oldest beyond its share are known whichever I/O thread
// holds them).
class AddressLoad {
public:
    std::atomic<uint32_t> connections{0};

    void begin(int64_t since);
    void end(int64_t since);
    size_t unfinished() const;
    // Whether the request begun at `since` is one of the oldest beyond the first `share`: cut
    // those, and the address holds its share.
    bool beyondShare(int64_t since, size_t share) const;

private:
    mutable std::mutex mutex;
    std::multiset<int64_t> begun;
};

class AddressLoads {
public:
    // The load of `key` with one more connection, and how many it holds with it; the record
    // lives until its last leave().
    AddressLoad* join(const AddressKey& key, uint32_t& connections);
    void leave(const AddressKey& key, AddressLoad* load);
    size_t addresses() const;

private:
    mutable std::mutex mutex;
    std::unordered_map<AddressKey, std::unique_ptr<AddressLoad>, AddressKeyHash> loads;
};

}  // namespace palisor::http::detail
