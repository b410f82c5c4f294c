// The shared state of the engine's control pages: its caches and the changes waiting for a reload.
#include "handlers/engine_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "handlers/format.h"
#include "handlers/helpers.h"

namespace palisor::handlers {

EngineState::EngineState(std::shared_ptr<crowdsec::CLIClient> client, std::chrono::minutes stale)
    : cli(std::move(client)), staleAfter(stale) {}

// Looks under the lock, reads without it, then locks again to store, as the other cached reads
// here do. Two requests that both find nothing cached both run the read, and the last to finish is
// kept. A failed read returns before the store, so the next call tries again; a good one stays for
// the life of this object.
Result<crowdsec::EnginePaths> EngineState::paths(const Context& ctx) {
    {
        std::lock_guard lock(mu);
        if (knownPaths) return *knownPaths;
    }
    PALISOR_ASSIGN_OR_RETURN(crowdsec::EnginePaths read, crowdsec::readEnginePaths(*cli, ctx));
    std::lock_guard lock(mu);
    knownPaths = read;
    return read;
}

Result<std::shared_ptr<const WhitelistView>> EngineState::whitelists(const Context& ctx) {
    // Taken before the read, so the view's age includes the time spent reading: after a read of 3
    // s, it is reused for about 7 s more.
    crowdsec::EngineTime now = crowdsec::engineNow();
    {
        std::lock_guard lock(mu);
        if (lists && now - lists->ReadAt < WhitelistsFreshFor) return lists;
    }
    // Must run with mu released: paths() locks the same mutex, which is not recursive.
    PALISOR_ASSIGN_OR_RETURN(crowdsec::EnginePaths engine, paths(ctx));
    auto view = std::make_shared<WhitelistView>();
    view->ReadAt = now;
    view->OwnPath = crowdsec::allowlistPath(engine.ConfigDir);
    if (auto own = crowdsec::readAllowlistFile(view->OwnPath)) {
        view->Own = std::move(*own);
    } else {
        // An unreadable own file does not fail the call: the view goes out with Own empty and the
        // other whitelists still in the matcher.
        view->OwnProblem = own.error().text();
    }
    view->Others = crowdsec::readWhitelistFiles(engine.ConfigDir);
    std::erase_if(view->Others.Files, [&](const crowdsec::WhitelistFile& file) { return file.Path == view->OwnPath; });
    // The colon marks the end of the path, so a line about a longer path that merely begins with
    // OwnPath stays in the list.
    std::erase_if(view->Others.Unreadable,
                  [&](const std::string& line) { return line.starts_with(view->OwnPath + ":"); });
    view->Matcher = crowdsec::AllowlistMatcher(crowdsec::allowlistRules(view->Own, view->Others, view->OwnPath));
    // The view is complete before it is shared and const afterwards, so readers need no lock. A
    // later refresh swaps the pointer, and requests still holding the old view keep it alive.
    std::lock_guard lock(mu);
    lists = view;
    return std::shared_ptr<const WhitelistView>(view);
}

std::shared_ptr<const WhitelistView> EngineState::knownWhitelists(const Context& ctx) {
    {
        std::lock_guard lock(mu);
        // This gives nullptr: a view is stored only after paths() has succeeded, and known paths
        // are never cleared. Past this check, whitelists() gets its paths from memory.
        if (!knownPaths) return lists;
    }
    auto read = whitelists(ctx);
    return read ? *read : nullptr;
}

void EngineState::whitelistsChanged() {
    std::lock_guard lock(mu);
    lists.reset();
}

Result<crowdsec::SimulationState> EngineState::simulation(const Context& ctx) {
    crowdsec::EngineTime now = crowdsec::engineNow();
    {
        std::lock_guard lock(mu);
        if (simulated && now - simulatedAt < SimulationFreshFor) return *simulated;
    }
    PALISOR_ASSIGN_OR_RETURN(crowdsec::SimulationState state, crowdsec::readSimulation(*cli, ctx));
    std::lock_guard lock(mu);
    simulated = state;
    // Means something only while simulated is set; simulationChanged() clears the state and leaves
    // this time behind.
    simulatedAt = now;
    return state;
}

void EngineState::simulationChanged() {
    std::lock_guard lock(mu);
    simulated.reset();
}

// Returns no error of its own: each list can fail alone, which leaves its count empty and adds its
// words to problem, as in "bouncers: ...; machines: ..." when both fail. Such a result is cached
// like a full one.
StaleCount EngineState::stale(const Context& ctx) {
    crowdsec::EngineTime now = crowdsec::engineNow();
    {
        std::lock_guard lock(mu);
        if (staleCount && now - staleCount->readAt < StaleFreshFor) return *staleCount;
    }
    StaleCount count;
    count.readAt = now;
    std::vector<std::string> problems;
    if (auto bouncers = cli->ListBouncers(ctx)) {
        // The same rule as the bouncers page: a bouncer that never pulled has no pull to age.
        count.bouncers = std::count_if(bouncers->begin(), bouncers->end(), [&](const crowdsec::Bouncer& b) {
            return seenTime(b.LastPull, !b.IPAddress.empty(), b.CreatedAt, now, staleAfter).Stale;
        });
    } else {
        problems.push_back("bouncers: " + failureWords(bouncers.error()));
    }
    if (auto machines = cli->ListMachines(ctx)) {
        count.machines = std::count_if(machines->begin(), machines->end(), [&](const crowdsec::Machine& m) {
            return seenTime(m.LastHeartbeat, true, "", now, staleAfter).Stale;
        });
    } else {
        problems.push_back("machines: " + failureWords(machines.error()));
    }
    count.problem = join(problems, "; ");
    std::lock_guard lock(mu);
    staleCount = count;
    return count;
}

void EngineState::noteChange(std::string what) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(what));
}

// Returns a copy, since a reference would be read after the lock is released.
std::vector<std::string> EngineState::pendingChanges() const {
    std::lock_guard lock(mu);
    return pending;
}

void EngineState::reloaded(crowdsec::EngineTime at) {
    std::lock_guard lock(mu);
    pending.clear();
    reloadedAt = at;
}

std::optional<crowdsec::EngineTime> EngineState::lastReload() const {
    std::lock_guard lock(mu);
    return reloadedAt;
}

}  // namespace palisor::handlers
