// The engine status page, the reload and simulation forms, and the panels other pages share.
// The page's reads run at once, each under the page's deadline; one that fails leaves its section
// unknown with the reason.
#include "handlers/engine.h"

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "crowdsec/engine_status.h"
#include "crowdsec/write_outcome.h"
#include "handlers/format.h"
#include "handlers/hub.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

// One deadline for the page's reads together. As they run side by side, it bounds the slowest one,
// not their sum.
constexpr auto PageTimeout = 30s;
constexpr auto SimulationTimeout = 60s;
// The engine stops its agent, then its Local API, and starts both again: a few seconds, after
// which its Local API is asked whether it answers. The stop is too short to be seen by probing.
constexpr auto ReloadSettle = 3s;
// The step of both waiting loops in answeredAfterReload: the 3 s of ReloadSettle take about 12
// steps, and a finished context is noticed after one step at most, apart from a probe under way.
constexpr auto HealthPollStep = 250ms;
// The reload: the engine's configuration test, the signal, then the Local API waited for.
constexpr auto ReloadTimeout = crowdsec::ConfigTestLimit + ReloadSettle + ReloadAnswerWait + 10s;
// Also the fallback of controlBack, for forms posted without a usable return path.
constexpr std::string_view PagePath = "/engine";
// The intervals a source's row shows, newest first.
constexpr size_t ShownIntervals = 6;

// A Reading holds either the time of the read or the problem that stopped it. This builds the
// first kind, `unknown` below the second.
Reading readAt(crowdsec::EngineTime at) { return Reading{utcClock(at), ""}; }
// A section that could not be read: the reason in words (the whole error logged).
Reading unknown(const Error& error) {
    log::warn(fmt::format("engine page: a read failed: {}", error.text()));
    return Reading{"", failureWords(error)};
}

// On a failure the false for "connected" means nothing by itself; the problem in the Reading tells
// an unread status from a disconnected one.
APIRow apiRow(const Result<crowdsec::APIStatus>& status, crowdsec::EngineTime now) {
    if (!status) return APIRow{false, "", unknown(status.error())};
    return APIRow{status->connected, status->words, readAt(now)};
}

// launch::async starts the work at once on a thread of its own; the default policy could put it
// off until get(). The future's destructor waits for the task, so locals captured by reference
// stay valid if they are declared before the future.
template <class F>
auto inParallel(F f) {
    return std::async(std::launch::async, std::move(f));
}

// Adds to `stale` without resetting it, so the caller supplies the starting count. For a bouncer,
// seenTime is also told whether it has an address and when it was created.
std::vector<AgentRow> agentRows(const std::vector<crowdsec::Bouncer>& bouncers, crowdsec::EngineTime now,
                                std::chrono::minutes staleAfter, int64_t& stale) {
    std::vector<AgentRow> rows;
    for (const crowdsec::Bouncer& b : bouncers) {
        AgentRow row{b.Name, b.IPAddress, b.Version,
                     seenTime(b.LastPull, !b.IPAddress.empty(), b.CreatedAt, now, staleAfter)};
        // Read before the row is moved into the list on the next line.
        stale += row.Seen.Stale ? 1 : 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The same for machines, whose heartbeat is passed with a fixed true and no creation time.
std::vector<AgentRow> agentRows(const std::vector<crowdsec::Machine>& machines, crowdsec::EngineTime now,
                                std::chrono::minutes staleAfter, int64_t& stale) {
    std::vector<AgentRow> rows;
    for (const crowdsec::Machine& m : machines) {
        AgentRow row{m.MachineID, m.IPAddress, m.Version, seenTime(m.LastHeartbeat, true, "", now, staleAfter)};
        stale += row.Seen.Stale ? 1 : 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The installed items of `kind` that the engine does not run as the hub published them.
void hubProblems(const std::vector<crowdsec::HubItem>& items, crowdsec::HubKind kind, std::vector<HubProblemRow>& out) {
    // Any kind other than Parsers is called a scenario, so a further kind would need its own noun
    // here.
    std::string_view noun = kind == crowdsec::HubKind::Parsers ? "parser" : "scenario";
    for (const crowdsec::HubItem& item : items) {
        if (!item.Installed) continue;
        std::string state;
        std::error_code missing;
        // A changed item is reported as tainted without a look at its file, so each item gives one
        // row at most. In the other branch exists() follows links, so a link whose target went
        // counts as missing; the error_code form does not throw on file system errors.
        if (item.Tainted) {
            state = "changed locally (tainted): it matches no version the hub published";
        } else if (!item.Path.empty() && !std::filesystem::exists(item.Path, missing)) {
            // A link into the hub whose file went: the engine does not start with it.
            state = fmt::format("its file {} is missing", item.Path);
        }
        if (state.empty()) continue;
        out.push_back(HubProblemRow{std::string(noun), item.Name, std::move(state),
                                    hubItemURL(crowdsec::hubKindName(kind), item.Name)});
    }
}

// Turns each source's trend into a row with totals, recent intervals and flags. `flagged` is added
// to, not reset, and grows by one per flagged source however many flags it has.
std::vector<SourceRow> sourceRows(const std::vector<crowdsec::SourceTrend>& trends, int64_t& flagged) {
    std::vector<SourceRow> rows;
    for (const crowdsec::SourceTrend& t : trends) {
        SourceRow row;
        row.Name = t.name;
        row.Read = t.total.read;
        row.Parsed = t.total.parsed;
        row.Unparsed = t.total.unparsed;
        row.Poured = t.total.poured;
        // Intervals are stored oldest first, so the walk goes backwards: of ten, the last six are
        // shown, the latest at the front.
        for (auto it = t.intervals.rbegin(); it != t.intervals.rend() && row.Intervals.size() < ShownIntervals; ++it) {
            row.Intervals.push_back(IntervalCell{fmt::format("{}–{}", utcClock(it->from), utcClock(it->to)),
                                                 durationWords(it->to - it->from), it->added.read, it->added.parsed,
                                                 it->added.unparsed, it->added.poured});
        }
        if (t.gone) row.Flags.push_back("no longer in the engine's metrics: the engine restarted, or reads it no more");
        // The check for intervals guards the back() below, which must not be called on an empty
        // vector. The duration runs from the last new line to the end of the latest interval, not
        // to the present: still since 10:00 with an interval ending 10:15 is 15 minutes.
        if (t.stalled && t.stillSince && !t.intervals.empty()) {
            row.Flags.push_back(fmt::format("no new line since {} ({})", utcClock(*t.stillSince),
                                            durationWords(t.intervals.back().to - *t.stillSince)));
        }
        if (t.parsesNothing) {
            // Prefers the fresh count when there is one. With 500 lines read in total and 40 in
            // the latest interval, the flag speaks of 40; if that interval read none, it speaks of
            // the 500 since the engine started.
            const bool lately = !t.intervals.empty() && t.intervals.back().added.read > 0;
            int64_t read = lately ? t.intervals.back().added.read : t.total.read;
            row.Flags.push_back(fmt::format("parses nothing: {} line{} read {}, none parsed", read,
                                            read == 1 ? "" : "s",
                                            lately ? "in the latest interval" : "since the engine started"));
        }
        row.Flagged = !row.Flags.empty();
        flagged += row.Flagged ? 1 : 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Waits, within `ctx`, for the Local API to answer once the engine has had the time to stop and
// load its configuration again; the moment it answered, or nullopt when it did not in time.
std::optional<crowdsec::EngineTime> answeredAfterReload(const Deps& deps, const Context& ctx) {
    // A steady clock, so a change of the system time neither shortens nor lengthens the waits. The
    // moment returned is taken from engineNow instead, as it is shown to the operator.
    auto now = [] { return std::chrono::steady_clock::now(); };
    // No probe is made during this wait, because an answer could still come from the Local API
    // that is about to stop.
    auto settled = now() + ReloadSettle;
    while (!ctx.done() && now() < settled) std::this_thread::sleep_for(HealthPollStep);
    // Counted from the end of the settling time, so the answer gets the whole of ReloadAnswerWait
    // unless `ctx` ends first.
    auto upBy = now() + ReloadAnswerWait;
    while (!ctx.done() && now() < upBy) {
        if (deps.LAPI->IsHealthy(ctx)) return crowdsec::engineNow();
        std::this_thread::sleep_for(HealthPollStep);
    }
    return std::nullopt;
}

}  // namespace

EngineHandler NewEngineHandler(Deps deps) { return EngineHandler(std::move(deps)); }

// Turns a posted return path into one of the pages known here, or the fallback. The path is never
// used as posted: it is rebuilt from an accepted path and the query keys that page reads.
std::string controlBack(std::string_view back, std::string_view fallback) {
    // Only a local path passes. Browsers read "//host" as another host and a backslash like a
    // slash, and a line break must not get into a redirect header.
    if (back.empty() || back.front() != '/' || back.starts_with("//") || back.size() > 1024 ||
        back.find_first_of("\\\r\n\t") != std::string_view::npos) {
        return std::string(fallback);
    }
    size_t q = back.find('?');
    // Without a "?", q is npos and substr takes the whole text as the path.
    std::string_view path = back.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : back.substr(q + 1);
    // Each page keeps only the query keys it reads.
    bool address = path.starts_with("/ip/") && path.size() > 4 && path.find('/', 4) == std::string_view::npos;
    // For "/hub?tab=parsers&x=1" only tab is kept. The paths "/", "/engine" and "/ip/<address>"
    // leave this list empty, so they lose their whole query.
    std::vector<std::string_view> keys;
    if (path == "/hub") {
        keys = {"tab"};
    } else if (path == "/hub/item") {
        keys = {"kind", "name"};
    } else if (path == "/allowlist") {
        keys = {"added"};
    } else if (path != "/" && path != "/engine" && !address) {
        return std::string(fallback);
    }
    auto values = parseQuery(query);
    // A query that does not parse sends the user to the fallback, even on a page that keeps no
    // keys.
    if (!values) return std::string(fallback);
    FormValues kept;
    for (std::string_view key : keys) {
        if (values->has(key)) kept.add(std::string(key), values->get(key));
    }
    return listURL(path, kept);
}

// The sentence added to messages about a change that waits for a reload. It names the button if a
// reload is offered, else the configured command, else a systemd default when there is no Control
// to ask.
std::string reloadNote(const Deps& deps) {
    if (deps.Control && deps.Control->reloadOffered()) {
        return "The engine uses the change after a reload: press \"Reload the engine\".";
    }
    std::string command = deps.Control ? deps.Control->reloadCommand() : "sudo systemctl reload crowdsec";
    return fmt::format("The engine uses the change after a reload: run {}.", command);
}

ReloadPanel reloadPanel(const Deps& deps, std::string back) {
    ReloadPanel panel;
    panel.Back = std::move(back);
    // Without Control or State only the return path is set, and the other fields keep their
    // defaults.
    if (!deps.Control || !deps.State) return panel;
    // The button also needs cscli, because the Reload handler turns the form away without it.
    panel.Offered = deps.Control->reloadOffered() && deps.CLIAvailable;
    panel.Command = deps.Control->reloadCommand();
    panel.Pending = deps.State->pendingChanges();
    if (auto at = deps.State->lastReload()) {
        panel.LastReload = fmt::format("{} ({})", utcTime(*at), relativeTime(*at, crowdsec::engineNow()));
    }
    return panel;
}

// Reads the simulation state within the caller's deadline. On each early return Known stays unset
// and Read carries the reason, so a Global of false is not taken for "off" when nothing was read.
SimulationPanel simulationPanel(const Deps& deps, const Context& ctx, std::string back) {
    SimulationPanel panel;
    panel.Back = std::move(back);
    if (!deps.State || !deps.CLIAvailable) {
        panel.Read.Problem = "cscli is not available";
        return panel;
    }
    auto state = deps.State->simulation(ctx);
    if (!state) {
        panel.Read = unknown(state.error());
        return panel;
    }
    panel.Known = true;
    panel.Global = state->global;
    panel.Exceptions = state->exceptions;
    panel.Read = readAt(crowdsec::engineNow());
    return panel;
}

// Renders the page even when reads fail: each section gets its own time or problem. The reads
// start together, and their results are then collected one after another on this thread.
void EngineHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    EngineData data;
    // Assigns just the PageData base of `data`; the page's own fields are left as they are.
    static_cast<PageData&>(data) = NewPageData(r, "Engine", deps);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) data.Flash = std::move(flash);
    data.StaleAfter = durationWords(deps.StaleAfter);
    data.Reload = reloadPanel(deps, std::string(PagePath));
    if (!deps.CLIAvailable || !deps.State) {
        Error absent(ErrorCode::Unavailable, "cscli is not available");
        // Each section gets the reason, so none shows up blank. The reload panel was filled above
        // and stays as it is.
        for (Reading* section :
             {&data.VersionsRead, &data.RunningRead, &data.LocalAPI.Read, &data.CentralAPI.Read, &data.SourcesRead,
              &data.HubRead, &data.MachinesRead, &data.BouncersRead, &data.PluginsRead}) {
            section->Problem = absent.text();
        }
        data.Simulation.Read.Problem = absent.text();
        deps.Renderer->Render(w, "engine", data);
        return;
    }
    auto ctx = Context::withTimeout(r.context(), PageTimeout);
    // Declared before the futures, as is `ctx`: locals are destroyed in reverse order, so the
    // tasks end before what they refer to goes away.
    CancelGuard cancel(ctx);
    const crowdsec::CLIClient& cli = *deps.CLI;
    crowdsec::MetricsHistory& history = deps.State->metrics();

    auto version = inParallel([&] { return crowdsec::readEngineVersion(cli, ctx); });
    // Two steps in one task: the metrics address comes from the engine's paths, and a failure to
    // get those becomes the failure of this section.
    auto running = inParallel([&]() -> Result<std::string> {
        PALISOR_ASSIGN_OR_RETURN(crowdsec::EnginePaths paths, deps.State->paths(ctx));
        return crowdsec::readRunningVersion(ctx, paths.MetricsURL);
    });
    auto local = inParallel([&] { return crowdsec::readLocalAPIStatus(cli, ctx); });
    auto central = inParallel([&] { return crowdsec::readCentralAPIStatus(cli, ctx); });
    auto plugins = inParallel([&] { return crowdsec::readNotifications(cli, ctx); });
    auto parsers = inParallel([&] { return cli.ListHubItems(ctx, crowdsec::HubKind::Parsers); });
    auto scenarios = inParallel([&] { return cli.ListHubItems(ctx, crowdsec::HubKind::Scenarios); });
    auto machines = inParallel([&] { return cli.ListMachines(ctx); });
    auto bouncers = inParallel([&] { return cli.ListBouncers(ctx); });
    // A page loaded again within moments reuses the last reading.
    auto metrics = inParallel([&]() -> Result<crowdsec::MetricsReading> {
        if (auto recent = history.recent(crowdsec::engineNow())) return *recent;
        PALISOR_ASSIGN_OR_RETURN(crowdsec::MetricsReading reading, crowdsec::readMetricsCounters(cli, ctx));
        // Added inside the task, so the history already holds this reading once metrics.get()
        // returns.
        history.add(reading);
        return reading;
    });
    // Runs on this thread while the tasks work, so it does not hold them up.
    data.Simulation = simulationPanel(deps, ctx, std::string(PagePath));

    // One moment for the whole page: it stamps the sections read now, and staleness of machines
    // and bouncers is measured against it.
    crowdsec::EngineTime now = crowdsec::engineNow();
    // get() waits for its task and may be called once per future, hence the local for each result.
    if (auto v = version.get()) {
        for (auto& [key, value] : *v) data.Versions.push_back(VersionRow{std::move(key), std::move(value)});
        data.VersionsRead = readAt(now);
    } else {
        data.VersionsRead = unknown(v.error());
    }
    if (auto v = running.get()) {
        data.RunningVersion = std::move(*v);
        data.RunningRead = readAt(now);
    } else {
        data.RunningRead = unknown(v.error());
    }
    data.LocalAPI = apiRow(local.get(), now);
    data.CentralAPI = apiRow(central.get(), now);
    if (auto p = plugins.get()) {
        for (const crowdsec::NotificationPlugin& plugin : *p) {
            data.Plugins.push_back(PluginRow{plugin.Name, plugin.Type, join(plugin.Profiles, ", ")});
        }
        data.PluginsRead = readAt(now);
    } else {
        data.PluginsRead = unknown(p.error());
    }
    auto parserItems = parsers.get();
    auto scenarioItems = scenarios.get();
    // Both lists are needed: with only one read, an empty problem list would look like a sound
    // hub.
    if (parserItems && scenarioItems) {
        hubProblems(*parserItems, crowdsec::HubKind::Parsers, data.HubProblems);
        hubProblems(*scenarioItems, crowdsec::HubKind::Scenarios, data.HubProblems);
        data.HubRead = readAt(now);
    } else {
        // If both failed, the parsers' error is the one shown.
        data.HubRead = unknown(parserItems ? scenarioItems.error() : parserItems.error());
    }
    if (auto m = machines.get()) {
        data.Machines = agentRows(*m, now, deps.StaleAfter, data.StaleMachines);
        data.MachinesRead = readAt(now);
    } else {
        data.MachinesRead = unknown(m.error());
    }
    if (auto b = bouncers.get()) {
        data.Bouncers = agentRows(*b, now, deps.StaleAfter, data.StaleBouncers);
        data.BouncersRead = readAt(now);
    } else {
        data.BouncersRead = unknown(b.error());
    }
    if (auto reading = metrics.get()) {
        // The rows come from the history, since trends need more than one reading. That is why
        // they are built only after metrics.get().
        data.Sources = sourceRows(history.sources(), data.FlaggedSources);
        data.Readings = static_cast<int64_t>(history.size());
        // Stamped with the reading's own time, not `now`, because it may be an earlier one used
        // again.
        data.SourcesRead = readAt(reading->at);
    } else {
        data.SourcesRead = unknown(reading.error());
    }
    deps.Renderer->Render(w, "engine", data);
}

// Goes in a fixed order: checks, the reload itself, telling State and the snapshot, waiting for
// the Local API, then audit and flash. Each way out after the preamble redirects to `back`.
void EngineHandler::Reload(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    std::string back = controlBack(r.form().get("back"), PagePath);
    if (!deps.CLIAvailable || !deps.Control || !deps.State) {
        flashRedirect(w, r, back, "error", "cscli not available");
        return;
    }
    // Checked here too, as a post can arrive without the button having been shown.
    if (!deps.Control->reloadOffered()) {
        flashRedirect(w, r, back, "error",
                      fmt::format("Palisor does not reload the engine (engine_reload = off): run {}",
                                  deps.Control->reloadCommand()));
        return;
    }
    auto ctx = Context::withTimeout(r.context(), ReloadTimeout);
    CancelGuard cancel(ctx);
    Status reloaded = deps.Control->Reload(ctx);
    if (!reloaded) {
        // Whether a reload that failed midway was made cannot be read back from the engine.
        recordOutcome(*deps.Audit, r, {},
                      crowdsec::settle(reloaded,
                                       [](const Context&) -> Result<crowdsec::Finding> {
                                           return Error("a reload leaves nothing to read back");
                                       }),
                      "the engine's log");
        // State was not told of a reload on this path, so it is not marked as made.
        flashRedirect(w, r, back, "error", failureMessage("The engine was not reloaded", reloaded.error()));
        return;
    }
    crowdsec::EngineTime at = crowdsec::engineNow();
    // Taken before State is told of the reload, so the message lists the changes as they stood
    // when the engine was signalled.
    std::vector<std::string> applied = deps.State->pendingChanges();
    // Done before the wait below: the signal has gone out by now, whether or not the Local API
    // answers in time.
    deps.State->reloaded(at);
    deps.State->whitelistsChanged();
    deps.State->simulationChanged();
    // The engine's Local API starts again with the reload.
    deps.Engine->invalidate();
    std::optional<crowdsec::EngineTime> answered = answeredAfterReload(deps, ctx);
    // The reload was signalled but not confirmed, so the operator gets a warning rather than an
    // error. The seconds named are the sum of both waits.
    if (!answered) {
        deps.Audit->record(r, {}, "signalled; the Local API did not answer again in time", false);
        flashRedirect(w, r, back, "warning",
                      fmt::format("The engine was asked to reload at {}, but its Local API did not answer within {} s "
                                  "after: see the engine's log.",
                                  utcClock(at), (ReloadSettle + ReloadAnswerWait).count()));
        return;
    }
    deps.Audit->record(r, {}, Ok());
    std::string what = applied.empty() ? std::string() : fmt::format(" It loads: {}.", join(applied, "; "));
    flashRedirect(w, r, back, "success",
                  fmt::format("The engine passed its configuration test and was asked to reload at {}; its Local API "
                              "answered at {}.{}",
                              utcClock(at), utcClock(*answered), what));
}

// Switches simulation for one scenario, or globally when the scenario field is empty or blank.
void EngineHandler::Simulation(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    const FormValues& form = r.form();
    std::string back = controlBack(form.get("back"), PagePath);
    std::string scenario(trimSpace(form.get("scenario")));
    std::string state = form.get("state");
    if (!deps.CLIAvailable || !deps.Control || !deps.State) {
        flashRedirect(w, r, back, "error", "cscli not available");
        return;
    }
    // Only the exact words pass, so the comparison with "on" below can take everything else as
    // off.
    if (state != "on" && state != "off") {
        flashRedirect(w, r, back, "error", "invalid simulation state: it is on or off");
        return;
    }
    // An empty name is valid here and means global, so it skips the name check.
    if (!scenario.empty()) {
        if (Status s = crowdsec::validateHubItemName(scenario); !s) {
            flashRedirect(w, r, back, "error", s.error().text());
            return;
        }
    }
    bool on = state == "on";
    std::string target = scenario.empty() ? std::string("every scenario (global)") : scenario;
    std::vector<AuditValue> values{{"scenario", scenario.empty() ? std::string("global") : scenario}, {"state", state}};
    auto ctx = Context::withTimeout(r.context(), SimulationTimeout);
    CancelGuard cancel(ctx);
    Status changed = deps.Control->SetSimulation(ctx, scenario, on);
    // Told before the result is looked at, because a command that reported failure may still have
    // changed the state.
    deps.State->simulationChanged();
    if (!changed) {
        auto check = [&](const Context& within) -> Result<crowdsec::Finding> {
            // Told again, so that the check reads the state afresh and not one kept since the
            // first call.
            deps.State->simulationChanged();
            PALISOR_ASSIGN_OR_RETURN(crowdsec::SimulationState now, deps.State->simulation(within));
            // Compares what is in force with what was asked: if "on" was posted globally and the
            // state reads off, the finding is false with "simulation is off for every scenario
            // (global)".
            bool simulated = scenario.empty() ? now.global : now.simulated(scenario);
            return crowdsec::Finding{simulated == on,
                                     fmt::format("simulation is {} for {}", simulated ? "on" : "off", target)};
        };
        recordOutcome(*deps.Audit, r, std::move(values), crowdsec::settle(changed, check), "cscli simulation status");
        flashRedirect(w, r, back, "error", failureMessage("Simulation mode was not changed", changed.error()));
        return;
    }
    deps.Audit->record(r, std::move(values), Ok());
    // Reached only after a change that succeeded, so failed attempts are not noted.
    deps.State->noteChange(fmt::format("simulation {} for {}", state, target));
    // Only the global switch gets this sentence; a change to one scenario leaves it empty.
    std::string cleared = scenario.empty() ? " cscli clears the list of per-scenario exceptions with it." : "";
    flashRedirect(w, r, back, "success",
                  fmt::format("Simulation mode is {} for {}: {}.{} {}", state, target,
                              on ? "its alerts raise no enforced decision" : "its alerts raise decisions again",
                              cleared, reloadNote(deps)));
}

}  // namespace palisor::handlers
