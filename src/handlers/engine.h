// The engine status page (/engine): the engine's versions, its Local and Central APIs, each
// acquisition source over the last readings of its metrics (a source that stopped growing or
// parses nothing flagged), the parsers and scenarios in error, each machine's heartbeat and each
// bouncer's pull against the staleness setting, the notification plugins, and simulation mode.
// Every figure says when it was read; a read that failed is unknown, never zero. Its forms set
// simulation mode (also from the hub's scenario rows and pages) and reload the engine.
#pragma once

#include <string>
#include <string_view>

#include "handlers/engine_pages.h"
#include "handlers/helpers.h"

namespace palisor::handlers {

// How long Palisor waits for the engine's Local API to answer again after a reload.
inline constexpr std::chrono::seconds ReloadAnswerWait{30};

class EngineHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
    // POST /engine/reload: the engine's configuration tested, the engine reloaded, its Local API
    // waited for.
    void Reload(http::ResponseWriter& w, http::Request& r) const;
    // POST /simulation: scenario (empty: global), state "on" or "off", back.
    void Simulation(http::ResponseWriter& w, http::Request& r) const;
};

EngineHandler NewEngineHandler(Deps deps);

// The reload panel of a page at `back`.
ReloadPanel reloadPanel(const Deps& deps, std::string back);
// The simulation panel, read (briefly cached) within `ctx`.
SimulationPanel simulationPanel(const Deps& deps, const Context& ctx, std::string back);

// What a change of the engine's configuration says after it went through: the reload it needs,
// and whether Palisor offers it.
std::string reloadNote(const Deps& deps);

// The page a control's form returns to: one of Palisor's own pages (the engine, allowlist and
// hub pages, the dashboard, an address page), else `fallback`.
std::string controlBack(std::string_view back, std::string_view fallback);

}  // namespace palisor::handlers
