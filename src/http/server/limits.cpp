// Per-address loads of the server's connections.
#include "http/server/limits.h"

#include <cstring>
#include <iterator>

namespace palisor::http::detail {
namespace {

// The bytes of an IPv6 address that name its /64.
constexpr size_t Ipv6PrefixBytes = 8;

}  // namespace

AddressKey addressKey(const IPAddress& address) {
    AddressKey key;
    key.bytes = address.bytes;
    if (!address.v4) std::memset(key.bytes.data() + Ipv6PrefixBytes, 0, key.bytes.size() - Ipv6PrefixBytes);
    return key;
}

size_t AddressKeyHash::operator()(const AddressKey& key) const noexcept {
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, key.bytes.data(), sizeof high);
    std::memcpy(&low, key.bytes.data() + sizeof high, sizeof low);
    // A multiplicative mix of both halves (an IPv4 key differs in the low half only).
    return static_cast<size_t>((high * 0x9E3779B97F4A7C15ULL) ^ (low * 0xC2B2AE3D27D4EB4FULL) ^ (low >> 29));
}

void AddressLoad::begin(int64_t since) {
    std::lock_guard lock(mutex);
    begun.insert(since);
}

void AddressLoad::end(int64_t since) {
    std::lock_guard lock(mutex);
    if (auto found = begun.find(since); found != begun.end()) begun.erase(found);
}

size_t AddressLoad::unfinished() const {
    std::lock_guard lock(mutex);
    return begun.size();
}

bool AddressLoad::beyondShare(int64_t since, size_t share) const {
    std::lock_guard lock(mutex);
    if (begun.size() <= share) return false;
    // The newest of the excess: every request begun no later is beyond the share.
    auto last = begun.begin();
    std::advance(last, static_cast<ptrdiff_t>(begun.size() - share - 1));
    return since <= *last;
}

AddressLoad* AddressLoads::join(const AddressKey& key, uint32_t& connections) {
    std::lock_guard lock(mutex);
    auto& load = loads[key];
    if (!load) load = std::make_unique<AddressLoad>();
    connections = load->connections.fetch_add(1, std::memory_order_relaxed) + 1;
    return load.get();
}

void AddressLoads::leave(const AddressKey& key, AddressLoad* load) {
    std::lock_guard lock(mutex);
    if (load->connections.fetch_sub(1, std::memory_order_relaxed) == 1) loads.erase(key);
}

size_t AddressLoads::addresses() const {
    std::lock_guard lock(mutex);
    return loads.size();
}

}  // namespace palisor::http::detail
