// What the pages of the engine's own controls share between requests: the whitelists the engine
// holds (Palisor's allowlist and the other whitelist parsers, with the matcher that names the
// entry holding a value), the simulation state, the memory of the metrics readings, the stale
// bouncers and machines, and the changes Palisor made that wait for the engine's reload.
//
//   auto lists = state->whitelists(ctx);                  // briefly cached; read again after a change
//   if (lists && (*lists)->Matcher.covering(value)) ...   // the value is allowlisted
//   state->noteChange("allowlist: added 192.0.2.7");      // shown until Palisor reloads the engine
//
// Every cache is guarded by the state's mutex; the reads themselves run outside it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/allowlist.h"
#include "crowdsec/cli.h"
#include "crowdsec/engine_control.h"
#include "crowdsec/engine_status.h"
#include "crowdsec/whitelists.h"

namespace palisor::handlers {

// The whitelists as one read found them.
struct WhitelistView {
    std::string OwnPath;  // Palisor's allowlist file
    std::vector<crowdsec::AllowlistEntry> Own;
    std::string OwnProblem;          // why that file could not be read ("" when it was, or is absent)
    crowdsec::WhitelistScan Others;  // Palisor's own file left out
    crowdsec::AllowlistMatcher Matcher;
    crowdsec::EngineTime ReadAt;
};

// Bouncers and machines whose last pull or heartbeat is older than the stale_after_minutes
// setting.
struct StaleCount {
    std::optional<int64_t> bouncers;  // unknown when the list could not be read
    std::optional<int64_t> machines;
    std::string problem;  // why a count is unknown
    crowdsec::EngineTime readAt;
};

class EngineState {
public:
    // A whitelist read, a simulation state and a stale count are reused for this long.
    static constexpr std::chrono::seconds WhitelistsFreshFor{10};
    static constexpr std::chrono::seconds SimulationFreshFor{5};
    static constexpr std::chrono::seconds StaleFreshFor{60};

    EngineState(std::shared_ptr<crowdsec::CLIClient> cli, std::chrono::minutes staleAfter);

    Result<std::shared_ptr<const WhitelistView>> whitelists(const Context& ctx);
    // The whitelists for the pages that only mention them (the ban form, the dashboard, the
    // address and alert pages): read from the engine's files once its paths are known (at
    // start-up, or by the Allowlist and engine pages), never through a cscli run of their own;
    // nullptr while they are unknown or unreadable.
    std::shared_ptr<const WhitelistView> knownWhitelists(const Context& ctx);
    Result<crowdsec::SimulationState> simulation(const Context& ctx);
    StaleCount stale(const Context& ctx);
    // Palisor changed them: the next read asks the engine again.
    void whitelistsChanged();
    void simulationChanged();

    crowdsec::MetricsHistory& metrics() { return history; }

    // The engine's paths, read once they read well.
    Result<crowdsec::EnginePaths> paths(const Context& ctx);

    // The changes Palisor made since it last reloaded the engine (as far as Palisor knows: changes
    // made elsewhere, and reloads made elsewhere, are not seen).
    void noteChange(std::string what);
    std::vector<std::string> pendingChanges() const;
    void reloaded(crowdsec::EngineTime at);
    std::optional<crowdsec::EngineTime> lastReload() const;

private:
    std::shared_ptr<crowdsec::CLIClient> cli;
    const std::chrono::minutes staleAfter;
    crowdsec::MetricsHistory history;

    mutable std::mutex mu;  // guards the fields below
    std::optional<crowdsec::EnginePaths> knownPaths;
    std::shared_ptr<const WhitelistView> lists;
    std::optional<crowdsec::SimulationState> simulated;
    crowdsec::EngineTime simulatedAt;
    std::optional<StaleCount> staleCount;
    std::vector<std::string> pending;
    std::optional<crowdsec::EngineTime> reloadedAt;
};

}  // namespace palisor::handlers
