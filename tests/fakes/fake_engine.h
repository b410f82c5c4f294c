// FakeEngine: the engine's alert store behind a FakeLAPI, answering the Local API's alert routes
// the way Debian's crowdsec 1.4.6 does, its endless listing included:
//
//   - GET /v1/alerts: the filters limit (100 when absent, 0 for all), since and until (start_at
//     at or after / at or before now minus the duration), created_before (created_at), scenario
//     and ip (through the alert's decisions), has_active_decision, sort=ASC; any other parameter is
//     refused with a 500. Newest created first, then highest id; created_at is written in whole
//     seconds (RFC 3339) and start_at in Go's form. A limit L with M matching alerts where
//     M >= 100 and L - M >= 100 never answers (the request hangs and is counted in loops()).
//   - GET /v1/alerts/ID, DELETE /v1/alerts/ID, and GET /v1/decisions (the health probe).
//
//   fakes::FakeLAPI lapi;
//   fakes::FakeEngine engine(lapi);               // installs its routes; sign-in stays the test's
//   lapi.acceptLogin();
//   engine.add({.created = now - 10s, .started = now - 20s, .decisions = {{.value = "1.2.3.4"}}});
//   ...
//   EXPECT_EQ(engine.loops(), 0);                  // no request could have looped
//
// Times are absolute; "now" is the wall clock when a request arrives. Start times are kept in whole
// seconds, as agents send them. Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_lapi.h"

namespace palisor::fakes {

struct FakeDecision {
    int64_t id = 0;  // 0: the next free id
    std::string type = "ban";
    std::string scope = "Ip";
    std::string value = "192.0.2.1";
    std::string origin = "crowdsec";
    std::string scenario = "crowdsecurity/ssh-bf";
    std::chrono::system_clock::time_point until = std::chrono::system_clock::now() + std::chrono::hours(4);
    bool simulated = false;
};

struct FakeAlert {
    int64_t id = 0;  // 0: the next free id
    std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    std::string scenario = "crowdsecurity/ssh-bf";
    std::string source = "192.0.2.1";
    std::string country = "FR";
    std::string asNumber = {};  // the source's autonomous system, written only when set
    std::string asName = {};
    int eventsCount = 5;
    int events = 1;  // event objects written into the answer (each with a little meta)
    std::vector<FakeDecision> decisions = {};
    bool simulated = false;  // raised by a scenario in simulation mode
};

class FakeEngine {
public:
    explicit FakeEngine(FakeLAPI& lapi);

    // Stores alerts; ids given as 0 are the next free ones (above every id stored so far).
    // Returns the ids.
    int64_t add(FakeAlert alert);
    std::vector<int64_t> addAll(std::vector<FakeAlert> alerts);
    void remove(int64_t alertId);
    size_t size() const;

    // Listing requests that never answered (the engine's loop).
    int loops() const { return loopCount.load(); }
    // The limits of every listing request, in order (-1 when absent).
    std::vector<int64_t> limits() const;
    // How many listing answers held the alert.
    int served(int64_t alertId) const;

    // The JSON the engine writes for one alert at `now`.
    static std::string alertJSON(const FakeAlert& alert, std::chrono::system_clock::time_point now);

private:
    FakeResponse list(const RecordedRequest& request);

    mutable std::mutex mu;
    std::vector<FakeAlert> alerts;
    int64_t nextAlert = 1;
    int64_t nextDecision = 1;
    std::atomic<int> loopCount{0};
    std::vector<int64_t> askedLimits;
    std::map<int64_t, int> servedCount;
};

}  // namespace palisor::fakes
