// The engine's controls: their requests, the one road they take, and the code that runs them as
// the engine's owner.
#include "crowdsec/engine_control.h"

#include <fmt/format.h>
#include <signal.h>
#include <simdjson.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/owner_socket.h"
#include "crowdsec/process.h"

namespace palisor::crowdsec {
namespace {

// 4 << 20 is 4194304. The same cap is handed to the configuration test, to systemctl and to the
// helper behind the socket.
constexpr size_t MaxControlOutput = size_t{4} << 20;
// The engine's program as /proc names it: a pid file naming another program is not signalled.
constexpr std::string_view EngineProgramName = "crowdsec";

// Used for the wording of a refusal. The space is added only once there is text before it.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// The last message at level fatal or error of an engine's output, else its last line.
std::string engineComplaint(std::string_view output) {
    // Fatal messages overwrite one another, so the last readable one wins. A fatal line that
    // logMessage cannot read leaves the earlier find in place, and with no find at all the last
    // non-blank line is returned, trimmed. Blank output gives an empty string.
    std::string found;
    std::string lastLine;
    while (!output.empty()) {
        size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // Without a newline, end is npos and end + 1 wraps to 0. Nothing would be removed and the
        // loop would not finish, so the whole remainder is dropped instead. The other line loops
        // here cut their text the same way.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (trimSpace(line).empty()) continue;
        lastLine = std::string(trimSpace(line));
        bool serious = line.find("level=fatal") != std::string_view::npos ||
                       line.find("\"level\":\"fatal\"") != std::string_view::npos;
        if (serious) {
            if (auto message = logMessage(line)) found = *message;
        }
    }
    return found.empty() ? lastLine : found;
}

// A missing path and a value that is not a string both come back as an empty string, so callers
// test for empty rather than for an error. The text is copied because the view points into memory
// owned by the parser.
std::string stringAt(const simdjson::dom::element& root, std::string_view pointer) {
    std::string_view value;
    if (root.at_pointer(pointer).get_string().get(value) != simdjson::SUCCESS) return {};
    return std::string(value);
}

// The pid of a pid file, when the process it names is the engine.
Result<pid_t> enginePid(const std::string& pidFile) {
    std::ifstream in(pidFile);
    if (!in) return Error(fmt::format("read {}: {}", pidFile, std::strerror(errno)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pid = parseInt64(trimSpace(text));
    // Accepted ids run from 2 to 4194304. The lower bound matters for kill(): 0 and negative
    // numbers address process groups or every reachable process, and 1 is init.
    if (!pid || *pid <= 1 || *pid > 4194304) return Error(fmt::format("{} holds no process id", pidFile));
    // A pid file can outlive its process and the number can be given to another program, so the
    // name the kernel reports for the pid is compared before runReload signals it.
    std::ifstream comm(fmt::format("/proc/{}/comm", *pid));
    std::string name;
    if (!comm || !std::getline(comm, name)) return Error(fmt::format("process {} of {} does not run", *pid, pidFile));
    if (name != EngineProgramName) {
        return Error(fmt::format("process {} of {} is {}, not the engine", *pid, pidFile, quote(name)));
    }
    return static_cast<pid_t>(*pid);
}

// The outcome lines of an allowlist edit.
std::string outcomeLines(const AllowlistOutcome& outcome) {
    // This text is the Stdout of an allowlist request, whether it ran here or behind the socket,
    // and readOutcomeLines turns it back into the struct. Three entries with a passed test give
    // "entries=3" and "checked=yes" on two lines. Both functions must change together.
    std::string text = fmt::format("entries={}\n", outcome.entries);
    text += outcome.checked ? std::string("checked=yes\n") : fmt::format("unchecked={}\n", outcome.unchecked);
    return text;
}

// The reverse of outcomeLines. Unknown lines are skipped, and a field whose line is absent keeps
// its default. The offsets 8 and 10 are the lengths of "entries=" and "unchecked=". A count that
// is not a number reads as 0.
AllowlistOutcome readOutcomeLines(std::string_view text) {
    AllowlistOutcome outcome;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with("entries=")) {
            outcome.entries = static_cast<size_t>(parseInt64(line.substr(8)).value_or(0));
        } else if (line == "checked=yes") {
            outcome.checked = true;
        } else if (line.starts_with("unchecked=")) {
            outcome.unchecked = std::string(line.substr(10));
        }
    }
    return outcome;
}

// Edits the allowlist, then checks the engine's configuration with the new file; when the engine
// refuses it, the old file is put back, so that the engine's next start does not fail on it.
Result<ToolOutput> runAllowlistEdit(const Context& ctx, const AllowlistChange& change, const CLIClient& cli,
                                    const ControlSettings& settings) {
    PALISOR_ASSIGN_OR_RETURN(EnginePaths paths, readEnginePaths(cli, ctx));
    std::string path = allowlistPath(paths.ConfigDir);
    // The file is written before the test because the engine tests what is on disk. edit.previous
    // holds what the restore below needs.
    PALISOR_ASSIGN_OR_RETURN(AllowlistEdit edit, editAllowlistFile(path, change, engineNow()));
    AllowlistOutcome outcome;
    outcome.entries = edit.entries;
    Status tested = testEngineConfiguration(ctx, settings.crowdsecPath, paths.ConfigFile);
    if (tested) {
        outcome.checked = true;
        return ToolOutput{outcomeLines(outcome), {}};
    }
    // Without a ConfigTestFailed payload the engine gave no verdict: the test did not start, timed
    // out or was cancelled. That is no reason to undo the edit, so it stands and the reason is
    // reported as unchecked.
    if (tested.error().as<ConfigTestFailed>() == nullptr) {
        outcome.unchecked = tested.error().text();
        return ToolOutput{outcomeLines(outcome), {}};
    }
    Status restored = restoreAllowlistFile(path, edit.previous);
    // Here the refused file may still be in place, so the message carries both errors: why the
    // engine refused it and why the old content could not be put back.
    if (!restored) {
        return Error(fmt::format("{}; putting the old allowlist back failed too: {}", tested.error().text(),
                                 restored.error().text()));
    }
    // A configuration the engine refused before the change too: the fault lies elsewhere, and the
    // change stands, unchecked.
    Status before = testEngineConfiguration(ctx, settings.crowdsecPath, paths.ConfigFile);
    // With the old file back, a passing test shows that the change caused the refusal, so the edit
    // is reported as failed. A second test that reaches no verdict is treated alike, since the
    // change is then not cleared of blame.
    if (before || before.error().as<ConfigTestFailed>() == nullptr) {
        return Error::wrap("the allowlist was left as it was", tested.error());
    }
    // The restore undid the edit, so it is made again, and the entry count is taken from this
    // second edit.
    PALISOR_ASSIGN_OR_RETURN(AllowlistEdit again, editAllowlistFile(path, change, engineNow()));
    outcome.entries = again.entries;
    outcome.unchecked =
        fmt::format("the engine refuses its configuration without this change too: {}", before.error().text());
    return ToolOutput{outcomeLines(outcome), {}};
}

// Checks come before any effect: the setting, then the paths, then the configuration test. Unlike
// an allowlist edit, a reload is refused on every test failure, including a test that could not
// run or timed out.
Result<ToolOutput> runReload(const Context& ctx, const CLIClient& cli, const ControlSettings& settings) {
    const ReloadMethod& method = settings.reload;
    if (method.kind == ReloadMethod::Kind::Off) {
        return Error("Palisor does not reload the engine (engine_reload = off)");
    }
    PALISOR_ASSIGN_OR_RETURN(EnginePaths paths, readEnginePaths(cli, ctx));
    // A reload of a configuration the engine refuses stops the engine: test it first.
    if (Status tested = testEngineConfiguration(ctx, settings.crowdsecPath, paths.ConfigFile); !tested) {
        return Error::wrap("not reloaded", tested.error());
    }
    if (method.kind == ReloadMethod::Kind::PidFile) {
        PALISOR_ASSIGN_OR_RETURN(pid_t pid, enginePid(method.pidFile));
        // Success means the signal was accepted, not that the engine has finished reloading.
        if (::kill(pid, SIGHUP) != 0) return Error(fmt::format("signal process {}: {}", pid, std::strerror(errno)));
        return ToolOutput{fmt::format("signalled={}\n", pid), {}};
    }
    // The limit is set after the configuration test, so the time that test took does not count
    // against ReloadCommandLimit.
    Context limited = Context::withTimeout(ctx, ReloadCommandLimit);
    PALISOR_ASSIGN_OR_RETURN(ChildOutcome outcome,
                             runChild(limited, "systemctl", {"reload", std::string(EngineService)}, MaxControlOutput));
    // runChild reports on two levels: its own error, returned by the macro above, and a Failure
    // inside the outcome for the command itself. The latter is worded with systemctl's standard
    // error but still wraps the original failure.
    if (outcome.Failure) {
        return Error::wrapText(fmt::format("systemctl reload {}: {} — {}", EngineService, outcome.Failure->text(),
                                           trimSpace(outcome.Stderr)),
                               *outcome.Failure);
    }
    return ToolOutput{"reloaded=systemd\n", {}};
}

}  // namespace

// An empty setting and "systemd" return a default ReloadMethod, so that type's default has to be
// the kind runReload passes on to systemctl.
Result<ReloadMethod> parseReloadMethod(std::string_view setting) {
    ReloadMethod method;
    if (setting.empty() || setting == "systemd") return method;
    if (setting == "off") {
        method.kind = ReloadMethod::Kind::Off;
        return method;
    }
    // front() needs a non-empty setting, which the first test ensures. A NUL is refused because
    // the path would end there when the file is opened, and another file than the one set would be
    // read.
    if (setting.front() != '/' || setting.find('\0') != std::string_view::npos) {
        return Error("engine_reload must be systemd, off or the absolute path of the engine's pid file");
    }
    method.kind = ReloadMethod::Kind::PidFile;
    method.pidFile = std::string(setting);
    return method;
}

// Only ConfigDir is required. Any other path that is missing stays empty, and its user must cope:
// testEngineConfiguration, for one, answers Unavailable when ConfigFile is empty.
Result<EnginePaths> readEnginePaths(const CLIClient& cli, const Context& ctx) {
    PALISOR_ASSIGN_OR_RETURN(ToolOutput output, cli.run(ctx, {"config", "show", "-o", "json"}));
    // The parser owns the document that root points into, so it has to live until the last lookup
    // below.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(output.Stdout).get(root) != simdjson::SUCCESS) {
        return Error("cscli config show: its answer is not JSON");
    }
    EnginePaths paths;
    paths.ConfigFile = stringAt(root, "/FilePath");
    paths.ConfigDir = stringAt(root, "/ConfigPaths/ConfigDir");
    paths.SimulationFile = stringAt(root, "/ConfigPaths/SimulationFilePath");
    paths.NotificationDir = stringAt(root, "/ConfigPaths/NotificationDir");
    paths.HubDir = stringAt(root, "/ConfigPaths/HubDir");
    bool served = false;
    int64_t port = 0;
    std::string listen = stringAt(root, "/Prometheus/ListenAddr");
    // MetricsURL is set only when the endpoint is enabled, its port lies in 1 to 65535 and it has
    // a listen address. Otherwise the field is left alone and the paths are still returned.
    if (root.at_pointer("/Prometheus/Enabled").get_bool().get(served) == simdjson::SUCCESS && served &&
        root.at_pointer("/Prometheus/ListenPort").get_int64().get(port) == simdjson::SUCCESS && port > 0 &&
        port < 65536 && !listen.empty()) {
        // An endpoint on every interface answers on loopback too.
        if (listen == "0.0.0.0") listen = "127.0.0.1";
        if (listen == "::" || listen == "[::]") listen = "[::1]";
        // An IPv6 address needs brackets in a URL, or its colons would run into the port's. The
        // loopback form set on the line above already starts with a bracket and passes unchanged.
        if (listen.find(':') != std::string::npos && listen.front() != '[') listen = "[" + listen + "]";
        paths.MetricsURL = fmt::format("http://{}:{}/metrics", listen, port);
    }
    // The allowlist path is built from this directory. A relative one would be resolved against
    // this process's working directory, not the engine's.
    if (paths.ConfigDir.empty() || paths.ConfigDir.front() != '/') {
        return Error("the engine's configuration names no configuration directory (ConfigPaths.ConfigDir)");
    }
    return paths;
}

// Accepts exactly three shapes: "allowlist add VALUE REASON AUTHOR", "allowlist remove VALUE" and
// "engine reload". The exact argument counts are what let RunControl index args without checks of
// its own, so a new request must be added in both places.
Status validateControlRequest(const std::vector<std::string>& args) {
    auto canonical = [](const std::string& value) -> Status {
        PALISOR_ASSIGN_OR_RETURN(AllowlistValue checked, checkAllowlistValue(value));
        // A value in another spelling is refused, not rewritten, so the text that was checked is
        // the text that reaches the file edit.
        if (checked.Value != value) return Error(fmt::format("{} is not written canonically", quote(value)));
        return Ok();
    };
    if (args.size() == 5 && args[0] == "allowlist" && args[1] == "add") {
        PALISOR_TRY(canonical(args[2]));
        if (trimSpace(args[3]).empty()) return Error("an allowlist entry needs a reason");
        PALISOR_TRY(checkAllowlistText("reason", args[3]));
        PALISOR_TRY(checkAllowlistText("author", args[4]));
        return Ok();
    }
    if (args.size() == 3 && args[0] == "allowlist" && args[1] == "remove") return canonical(args[2]);
    if (args.size() == 2 && args[0] == "engine" && args[1] == "reload") return Ok();
    return Error(fmt::format("{} is no control request", quote(joined(args))));
}

Result<ToolOutput> RunControl(const Context& ctx, const std::vector<std::string>& args, const CLIClient& cli,
                              const ControlSettings& settings) {
    // send checks too, but this function can be called without it, and the indexing below depends
    // on the check.
    PALISOR_TRY(validateControlRequest(args));
    if (args[0] == "allowlist") {
        AllowlistChange change;
        change.add = args[1] == "add";
        change.entry.Value = args[2];
        if (change.add) {
            change.entry.Reason = args[3];
            change.entry.By = args[4];
        }
        return runAllowlistEdit(ctx, change, cli, settings);
    }
    return runReload(ctx, cli, settings);
}

// Failures come in three kinds that callers tell apart. Unavailable means the test could not run,
// a wrapped Timeout or Canceled means it was cut short, and a ConfigTestFailed payload means the
// test ran and failed. Only the last makes runAllowlistEdit put the old file back.
Status testEngineConfiguration(const Context& ctx, const std::string& crowdsecPath, const std::string& configFile) {
    if (configFile.empty()) return Error(ErrorCode::Unavailable, "the engine's configuration names no file (FilePath)");
    Context limited = Context::withTimeout(ctx, ConfigTestLimit);
    auto outcome = runChild(limited, crowdsecPath, {"-c", configFile, "-t"}, MaxControlOutput);
    if (!outcome) {
        return Error(ErrorCode::Unavailable,
                     fmt::format("the engine's configuration test did not run: {}", outcome.error().text()));
    }
    if (outcome->Failure) {
        std::string output = outcome->Stdout + outcome->Stderr;
        if (outcome->Failure->code() == ErrorCode::Timeout || outcome->Failure->code() == ErrorCode::Canceled) {
            return Error::wrap("the engine's configuration test", *outcome->Failure);
        }
        // The complaint has to be taken before output is moved into the payload on the next
        // statement.
        std::string complaint = engineComplaint(output);
        return Error::withPayload(fmt::format("the engine's configuration test failed: {}", complaint),
                                  ConfigTestFailed{std::move(output)});
    }
    return Ok();
}

EngineControl::EngineControl(std::shared_ptr<CLIClient> cli, ControlSettings controlSettings)
    : client(std::move(cli)), settings(std::move(controlSettings)) {}

// Checks the request, then tries the owner's socket if one is set. Only a DoorClosed error, or no
// socket at all, leads to running it in this process. Other socket errors are returned, so a
// request whose fate at the helper is unknown is not carried out a second time here.
Result<ToolOutput> EngineControl::send(const Context& ctx, const std::vector<std::string>& args) const {
    PALISOR_TRY(validateControlRequest(args));
    const std::string& socket = client->ownerRoad().Socket;
    if (!socket.empty()) {
        auto outcome = runThroughSocket(ctx, socket, args, MaxControlOutput);
        if (outcome) {
            if (!outcome->Failure) return ToolOutput{std::move(outcome->Stdout), std::move(outcome->Stderr)};
            // The helper writes its refusal, or what went wrong, on standard error.
            std::string words(trimSpace(outcome->Stderr));
            // 15 is the length of the prefix "palisor-cscli: ". If nothing was written on standard
            // error, the failure's own text is used.
            if (words.starts_with("palisor-cscli: ")) words = words.substr(15);
            return Error::wrapText(words.empty() ? outcome->Failure->text() : words, *outcome->Failure);
        }
        // No helper listens: the request runs here, and fails in words if this process may not.
        if (outcome.error().payload<DoorClosed>() == nullptr) return outcome.error();
    }
    return RunControl(ctx, args, *client, settings);
}

Result<AllowlistOutcome> EngineControl::AddAllowlistEntry(const Context& ctx, const AllowlistEntry& entry) const {
    // The order of the arguments is the one validateControlRequest and RunControl read by
    // position: value, reason, author.
    PALISOR_ASSIGN_OR_RETURN(ToolOutput output, send(ctx, {"allowlist", "add", entry.Value, entry.Reason, entry.By}));
    return readOutcomeLines(output.Stdout);
}

Result<AllowlistOutcome> EngineControl::RemoveAllowlistEntry(const Context& ctx, const std::string& value) const {
    PALISOR_ASSIGN_OR_RETURN(ToolOutput output, send(ctx, {"allowlist", "remove", value}));
    return readOutcomeLines(output.Stdout);
}

Status EngineControl::Reload(const Context& ctx) const {
    PALISOR_TRY(send(ctx, {"engine", "reload"}));
    return Ok();
}

// Builds text only; nothing is run here. The service name is cut at its first dot, and a name
// without one is kept whole, since find then gives npos.
std::string EngineControl::reloadCommand() const {
    if (settings.reload.kind == ReloadMethod::Kind::PidFile) {
        return fmt::format("kill -HUP $(cat {})", settings.reload.pidFile);
    }
    return fmt::format("sudo systemctl reload {}", EngineService.substr(0, EngineService.find('.')));
}

// An empty scenario means the global switch. Success is judged by the state read back after the
// command, so asking for a state that already holds succeeds as well.
Status EngineControl::SetSimulation(const Context& ctx, const std::string& scenario, bool on) const {
    if (!scenario.empty()) PALISOR_TRY(validateHubItemName(scenario));
    std::vector<std::string> args{"simulation", on ? "enable" : "disable", scenario.empty() ? "--global" : scenario};
    // cscli exits 0 also when it changed nothing ("... doesn't exist or is not a scenario", logged
    // as an error): the state read back says whether it did, with the tool's complaint beside it.
    auto ran = client->run(ctx, args);
    std::string stderrText;
    if (ran) {
        stderrText = std::move(ran->Stderr);
    } else {
        const auto* failure = ran.error().as<CliFailure>();
        // A run that ended as Refused goes on to the state check with its standard error kept as
        // the possible explanation. Any other failure is returned at once.
        if (failure == nullptr || failure->End != RunEnd::Refused) return ran.error();
        stderrText = failure->Stderr;
    }
    PALISOR_ASSIGN_OR_RETURN(SimulationState state, readSimulation(*client, ctx));
    bool now = scenario.empty() ? state.global : state.simulated(scenario);
    if (now == on) return Ok();
    std::string said;
    std::string_view text = stderrText;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        bool complaint = line.find("level=error") != std::string_view::npos ||
                         line.find("level=warning") != std::string_view::npos ||
                         line.find("level=fatal") != std::string_view::npos;
        // Later complaints replace earlier ones, so the last error, warning or fatal message is
        // quoted.
        if (auto message = logMessage(line); message && complaint) said = *message;
    }
    std::string target = scenario.empty() ? std::string("global simulation") : scenario;
    // At this point now is the opposite of what was asked. Enabling global simulation without
    // effect reads "global simulation is still off", followed by cscli's complaint if there was
    // one.
    return Error(fmt::format(
        "{} is still {}{}", target,
        now ? (scenario.empty() ? "on" : "in simulation") : (scenario.empty() ? "off" : "not in simulation"),
        said.empty() ? std::string() : ": cscli says " + quote(said)));
}

// The list holds exceptions to the global switch, so its meaning flips with it. With global off, a
// listed scenario is simulated and the others are not; with global on, a listed scenario is the
// one not simulated.
bool SimulationState::simulated(std::string_view scenario) const {
    bool listed = false;
    for (const std::string& name : exceptions) listed = listed || name == scenario;
    return global != listed;
}

Result<SimulationState> readSimulation(const CLIClient& cli, const Context& ctx) {
    PALISOR_ASSIGN_OR_RETURN(ToolOutput output, cli.run(ctx, {"simulation", "status"}));
    // Both streams are parsed, so it does not matter on which of them cscli logs the status.
    return parseSimulationStatus(output.Stderr + output.Stdout);
}

// Walks the log messages with two flags: sawGlobal records that the global line was seen, inList
// that a heading was the last thing before the current entries. Lines without a readable message
// are skipped and do not end a list.
Result<SimulationState> parseSimulationStatus(std::string_view text) {
    SimulationState state;
    bool sawGlobal = false;
    bool inList = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto message = logMessage(line);
        if (!message) continue;
        std::string_view words = *message;
        if (words == "global simulation: enabled" || words == "global simulation: disabled") {
            state.global = words.ends_with("enabled");
            sawGlobal = true;
            inList = false;
        } else if (words.starts_with("Scenarios in simulation mode") ||
                   words.starts_with("Scenarios not in simulation mode")) {
            // Which of the two headings it was is not kept, because state.global already tells how
            // the exceptions are to be read.
            inList = true;
        } else if (inList && trimSpace(words).starts_with("- ")) {
            // The inner trim removes the indent before the dash, the outer one the spaces around
            // the name: "  -  a/b " gives "a/b". A dash with no name after it is trimmed to "-",
            // fails the test and ends the list.
            state.exceptions.emplace_back(trimSpace(trimSpace(words).substr(2)));
        } else {
            inList = false;
        }
    }
    // Without this check, output in an unknown form would pass for global simulation being off.
    if (!sawGlobal) return Error("cscli simulation status did not say whether global simulation is on");
    return state;
}

// Reads the quoted message of a log line in key=value form or, failing that, in JSON form. The
// skips 5 and 7 are the lengths of the two openings, up to and including the quote. A message
// without quotes gives no result.
std::optional<std::string> logMessage(std::string_view line) {
    size_t at = line.find("msg=\"");
    size_t skip = 5;
    if (at == std::string_view::npos) {
        at = line.find("\"msg\":\"");
        skip = 7;
        if (at == std::string_view::npos) return std::nullopt;
    }
    std::string message;
    for (size_t i = at + skip; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') return message;
        if (c == '\\' && i + 1 < line.size()) {
            // The character after a backslash is consumed here, so an escaped quote does not end
            // the message: msg="say \"hi\"" yields say "hi".
            char next = line[++i];
            message += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            continue;
        }
        message += c;
    }
    // The line ended before the closing quote, so a message cut short is reported as none rather
    // than returned in part.
    return std::nullopt;
}

}  // namespace palisor::crowdsec
