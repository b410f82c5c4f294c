// The one-time records of new bouncer keys.
#include "handlers/key_reveals.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace palisor::handlers {
namespace {

// Files each new key under a fresh random ticket, and hands it out again to the same session.
// `keep` draws the ticket, makes room in the map and stores the record; `take` finds the record,
// checks the session and gives the key away on the first look only. Both share the map under one
// mutex and drop expired records before touching it.
constexpr size_t TicketBytes = 16;

// `CRYPTO_memcmp` takes the same time wherever the bytes differ. The sizes are compared first
// because it reads `a.size()` bytes from both sides.
bool sameToken(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

KeyReveals::~KeyReveals() {
    for (auto& [ticket, record] : records) wipe(record);
}

void KeyReveals::wipe(Record& record) {
    // Must come before `clear()`, which sets the size to 0 and would leave nothing to overwrite.
    OPENSSL_cleanse(record.key.data(), record.key.size());
    record.key.clear();
}

// The caller holds the mutex. A record is already gone at the exact moment of its expiry.
void KeyReveals::dropExpired(Clock::time_point now) {
    for (auto it = records.begin(); it != records.end();) {
        if (it->second.expiry <= now) {
            wipe(it->second);
            it = records.erase(it);
        } else {
            ++it;
        }
    }
}

Result<std::string> KeyReveals::keep(std::string_view sessionToken, std::string name, std::string key,
                                     Clock::time_point now) {
    std::array<unsigned char, TicketBytes> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        OPENSSL_cleanse(key.data(), key.size());
        return Error("no random bytes for the key page's ticket");
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string ticket;
    for (unsigned char byte : random) {
        ticket.push_back(Hex[byte >> 4]);
        ticket.push_back(Hex[byte & 0xF]);
    }

    std::lock_guard lock(mutex);
    dropExpired(now);
    // Leaves room for one more, so the map never exceeds `MaxKeyReveals`. Lifetimes are equal, so
    // the earliest expiry marks the oldest record.
    while (records.size() >= MaxKeyReveals) {
        auto oldest = std::min_element(records.begin(), records.end(),
                                       [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
        wipe(oldest->second);
        records.erase(oldest);
    }
    records[ticket] = Record{std::string(sessionToken), std::move(name), std::move(key), now + KeyRevealLifetime};
    return ticket;
}

std::optional<KeyReveals::Taken> KeyReveals::take(std::string_view sessionToken, std::string_view ticket,
                                                  Clock::time_point now) {
    std::lock_guard lock(mutex);
    dropExpired(now);
    auto found = records.find(ticket);
    if (found == records.end()) return std::nullopt;
    Record& record = found->second;
    // An empty token is no session: the guard attaches one to every signed-in request.
    if (sessionToken.empty() || !sameToken(record.sessionToken, sessionToken)) return std::nullopt;
    Taken taken{record.name, std::nullopt};
    if (!record.shown) {
        // Copied out before the wipe below. The record itself stays until it expires, so a reload
        // still gets the name.
        taken.key = record.key;
        record.shown = true;
        wipe(record);
    }
    return taken;
}

size_t KeyReveals::size() const {
    std::lock_guard lock(mutex);
    return records.size();
}

}  // namespace palisor::handlers
