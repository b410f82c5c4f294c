// The engine's own controls that Palisor changes: its allowlist file, simulation mode and its
// reload. Each changes what only the engine's owner (root on Debian) may change, so each is one
// request, an argument vector, that takes the owner's road: the palisor-cscli helper's socket when
// Palisor is not root and a helper listens there, else this process itself (root, the engine's
// owner, or the tests' private engines).
//
//   EngineControl control(cli, settings);
//   auto added = control.AddAllowlistEntry(ctx, {.Value = "192.0.2.7", .Reason = "office", .By = "admin"});
//   if (added && !added->checked) ...   // written, but the engine's configuration test could not run
//   control.SetSimulation(ctx, "crowdsecurity/ssh-bf", true);
//   control.Reload(ctx);                 // after the engine's configuration test passed
//
// The requests, as the helper receives them (ControlForms; simulation mode is a cscli command of
// crowdsec/owner_commands.h):
//   allowlist add <value> <reason> <author>     the value canonical (checkAllowlistValue)
//   allowlist remove <value>
//   engine reload
// The helper runs them with RunControl, the same code as the direct road, so both check the
// engine's configuration after an allowlist edit (and put the old file back when it fails) and
// before a reload.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/allowlist.h"
#include "crowdsec/cli.h"

namespace palisor::crowdsec {

// The engine's configuration test (crowdsec -t) loads every parser and scenario: about a second.
inline constexpr std::chrono::seconds ConfigTestLimit{60};
inline constexpr std::chrono::seconds ReloadCommandLimit{30};
// The engine's own program, and the system service whose reload systemd runs.
inline constexpr std::string_view DefaultCrowdsecPath = "/usr/bin/crowdsec";
inline constexpr std::string_view EngineService = "crowdsec.service";

// How the engine is reloaded: not by Palisor (the pages name the command), by systemd, or by a
// SIGHUP to the process whose id a file holds (a private engine).
struct ReloadMethod {
    enum class Kind { Off, Systemd, PidFile };
    Kind kind = Kind::Systemd;
    std::string pidFile;
};
// The setting engine_reload: "off", "systemd" (also an empty text) or the absolute path of a pid file.
Result<ReloadMethod> parseReloadMethod(std::string_view setting);

struct ControlSettings {
    std::string crowdsecPath = std::string(DefaultCrowdsecPath);
    ReloadMethod reload;
};

// Where the engine keeps its configuration (`cscli config show -o json`).
struct EnginePaths {
    std::string ConfigFile;  // the engine's config.yaml
    std::string ConfigDir;
    std::string SimulationFile;
    std::string NotificationDir;
    std::string HubDir;
    std::string MetricsURL;  // the engine's Prometheus endpoint, "" when it serves none
};
Result<EnginePaths> readEnginePaths(const CLIClient& cli, const Context& ctx);

// What an allowlist edit gave.
struct AllowlistOutcome {
    size_t entries = 0;     // in the allowlist after the edit
    bool checked = false;   // the engine's configuration test passed on the new file
    std::string unchecked;  // why the test could not run, when it did not
};

// True when `args` is one of the control requests above, each argument as its rule requires.
Status validateControlRequest(const std::vector<std::string>& args);

// Runs a control request in this process, as the engine's owner: the code behind both roads.
// Standard output carries the outcome as "key=value" lines.
Result<ToolOutput> RunControl(const Context& ctx, const std::vector<std::string>& args, const CLIClient& cli,
                              const ControlSettings& settings);

// The engine's configuration test: `crowdsec -c CONFIG -t`. Its failure says what the engine
// found wrong (its fatal line) and carries ConfigTestFailed; a program that cannot be started
// fails with the code Unavailable.
struct ConfigTestFailed {
    std::string output;
};
Status testEngineConfiguration(const Context& ctx, const std::string& crowdsecPath, const std::string& configFile);

class EngineControl {
public:
    EngineControl(std::shared_ptr<CLIClient> cli, ControlSettings settings);

    Result<AllowlistOutcome> AddAllowlistEntry(const Context& ctx, const AllowlistEntry& entry) const;
    Result<AllowlistOutcome> RemoveAllowlistEntry(const Context& ctx, const std::string& value) const;

    // Global simulation when `scenario` is empty, else the scenario's; the state is read back,
    // since cscli says "exit status 0" also when it changed nothing.
    Status SetSimulation(const Context& ctx, const std::string& scenario, bool on) const;

    // Tests the engine's configuration, then reloads the engine by the configured method.
    Status Reload(const Context& ctx) const;

    // Whether Palisor reloads the engine itself, and the command an operator runs otherwise.
    bool reloadOffered() const { return settings.reload.kind != ReloadMethod::Kind::Off; }
    std::string reloadCommand() const;

    const CLIClient& cli() const { return *client; }

    // The request's road, public for the tests: through the owner's door when it is set and a
    // helper listens, else RunControl here.
    Result<ToolOutput> send(const Context& ctx, const std::vector<std::string>& args) const;

private:
    std::shared_ptr<CLIClient> client;
    ControlSettings settings;
};

// The simulation state (`cscli simulation status`, which answers through its log).
struct SimulationState {
    bool global = false;
    // Without global simulation, the scenarios in simulation; with it, those that are not.
    std::vector<std::string> exceptions;

    bool simulated(std::string_view scenario) const;
};
Result<SimulationState> readSimulation(const CLIClient& cli, const Context& ctx);
// The state in the text the command writes.
Result<SimulationState> parseSimulationStatus(std::string_view text);

// The message of an engine log line (`time=... level=... msg="..."`, or a JSON line), or nullopt.
std::optional<std::string> logMessage(std::string_view line);

}  // namespace palisor::crowdsec
