// The keys of newly registered bouncers, held between the POST that registers one and the page
// that shows it. The POST answers with a redirect, so reloading the page never posts the form
// again; the key itself never travels in a URL: the redirect names a random ticket, and the
// record it names lives here, in memory only, bound to the session that registered the bouncer,
// shown once and dropped after KeyRevealLifetime.
//
//   std::string ticket = *reveals.keep(csrfToken, "b1", key);   // POST /bouncers/add
//   auto taken = reveals.take(csrfToken, ticket);               // GET /bouncers/new?ticket=...
//   taken->key        // the key the first time; nullopt on every later look (reload, back)
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palisor::handlers {

// How long the page that shows a new key can be opened after the registration; after it has been
// shown, how long a reload still says that it was (and for which bouncer).
inline constexpr std::chrono::minutes KeyRevealLifetime{5};
// Records held at most; a registration beyond it first drops expired records, then the oldest.
inline constexpr size_t MaxKeyReveals = 64;

class KeyReveals {
public:
    using Clock = std::chrono::steady_clock;

    KeyReveals() = default;
    KeyReveals(const KeyReveals&) = delete;
    KeyReveals& operator=(const KeyReveals&) = delete;
    ~KeyReveals();

    // Holds `key` of bouncer `name` for the session whose CSRF token is `sessionToken`; returns the
    // ticket (32 hex characters from the system's random source), or an error when the random
    // source fails.
    Result<std::string> keep(std::string_view sessionToken, std::string name, std::string key,
                             Clock::time_point now = Clock::now());

    struct Taken {
        std::string name;
        std::optional<std::string> key;  // only the first time
    };
    // The record of `ticket` when it belongs to this session and has not expired: with the key the
    // first time (the key is wiped from memory then), without it afterwards. nullopt otherwise.
    std::optional<Taken> take(std::string_view sessionToken, std::string_view ticket,
                              Clock::time_point now = Clock::now());

    size_t size() const;

private:
    struct Record {
        std::string sessionToken;
        std::string name;
        std::string key;  // empty once shown
        Clock::time_point expiry;
        bool shown = false;
    };
    void dropExpired(Clock::time_point now);
    static void wipe(Record& record);

    mutable std::mutex mutex;
    std::map<std::string, Record, std::less<>> records;  // by ticket
};

}  // namespace palisor::handlers
