// The cscli operations: fixed argument vectors, the guard in front of every run, and the turning
// of the tool's output into records.
#include "crowdsec/cli.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/decode.h"
#include "crowdsec/metrics.h"
#include "crowdsec/names.h"
#include "crowdsec/process.h"

namespace palisor::crowdsec {
namespace {

constexpr std::array<std::string_view, 10> AllowedSubcommands{"bouncers",  "machines",      "collections", "parsers",
                                                              "scenarios", "postoverflows", "hub",         "metrics",
                                                              "version",   "decisions"};
constexpr std::array<std::string_view, 9> AllowedActions{"list",   "add",     "delete",   "install", "remove",
                                                         "update", "upgrade", "validate", "inspect"};
constexpr std::array<std::string_view, 3> OutputWords{"raw", "json", "human"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
    for (std::string_view entry : set) {
        if (entry == word) return true;
    }
    return false;
}

std::string joinArgs(const std::vector<std::string>& args) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined.append(args[i]);
    }
    return joined;
}

Error decodeFailure(std::string_view what, const Error& cause, std::string_view output) {
    return Error::wrapText(fmt::format("parse {}: {}\noutput: {}", what, cause.text(), output), cause);
}

}  // namespace

bool isSafeArg(std::string_view arg) { return SafeArg.matches(arg); }

Status validateArgs(const std::vector<std::string>& args) {
    if (args.empty()) return Error("no subcommand provided");
    if (!contains(AllowedSubcommands, args[0])) {
        return Error(fmt::format("disallowed cscli subcommand: {}", quote(args[0])));
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool accepted = (!arg.empty() && arg[0] == '-') || contains(AllowedActions, arg) ||
                        contains(OutputWords, arg) || isSafeArg(arg);
        if (!accepted) return Error(fmt::format("unsafe cscli argument: {}", quote(arg)));
    }
    return Ok();
}

Status validateName(std::string_view name) {
    if (!BouncerName.matches(name)) {
        return Error(fmt::format("invalid name {}: must be 1-64 alphanumeric/dash/underscore characters", quote(name)));
    }
    return Ok();
}

Status validateMachineID(std::string_view machineID) {
    if (!MachineID.matches(machineID)) {
        return Error(
            fmt::format("invalid machine id {}: must be 1-{} characters of [a-zA-Z0-9_./:@-], not beginning "
                        "with \"-\"",
                        quote(machineID), MaxMachineIDLength));
    }
    return Ok();
}

Status validateHubItemName(std::string_view name) {
    if (!HubItemName.matches(name)) return Error(fmt::format("invalid hub item name: {}", quote(name)));
    return Ok();
}

std::shared_ptr<CLIClient> NewCLIClient(std::string cscliPath) {
    return std::make_shared<CLIClient>(std::move(cscliPath));
}

Result<std::string> CLIClient::run(const Context& ctx, const std::vector<std::string>& args) const {
    PALISOR_TRY(validateArgs(args));
    Context limited = Context::withTimeout(ctx, CscliRunLimit);
    auto outcome = runChild(limited, cscliPath, args, maxOutput);
    if (!outcome) {
        // Not started (which includes a context that had already ended): nothing on stderr.
        std::string command = joinArgs(args);
        std::string text = fmt::format("cscli {}: {} — ", command, outcome.error().text());
        return Error::wrapText(std::move(text), outcome.error(), CliFailure{std::move(command), {}});
    }
    if (outcome->Failure) {
        const Error& cause = *outcome->Failure;
        std::string command = joinArgs(args);
        std::string text = fmt::format("cscli {}: {} — {}", command, cause.text(), outcome->Stderr);
        return Error::wrapText(std::move(text), cause, CliFailure{std::move(command), std::move(outcome->Stderr)});
    }
    return std::move(outcome->Stdout);
}

Result<std::vector<Decision>> CLIClient::ListDecisions(const Context& ctx, const DecisionFilter& filter) const {
    std::vector<std::string> args{"decisions", "list", "-o", "json"};
    int64_t fetchLimit = filter.Offset > 0 ? filter.Limit + filter.Offset : filter.Limit;
    if (fetchLimit > 0) {
        args.emplace_back("--limit");
        args.push_back(std::to_string(fetchLimit));
    }
    const std::pair<const char*, const std::string*> optional[] = {
        {"--type", &filter.Type}, {"--scope", &filter.Scope}, {"--value", &filter.Value}, {"--origin", &filter.Origin}};
    for (const auto& [flag, value] : optional) {
        // A value the guard would refuse is left out: the listing runs without that filter.
        if (!value->empty() && isSafeArg(*value)) {
            args.emplace_back(flag);
            args.push_back(*value);
        }
    }
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, args));
    if (output.empty() || output == "null" || output == "null\n") return std::vector<Decision>{};
    auto decisions = decodeDecisions(output);
    if (!decisions) return decodeFailure("decisions", decisions.error(), output);
    if (filter.Offset > 0) {
        if (static_cast<uint64_t>(filter.Offset) >= decisions->size()) return std::vector<Decision>{};
        decisions->erase(decisions->begin(), decisions->begin() + filter.Offset);
    }
    return decisions;
}

std::string engineDuration(std::string_view duration) {
    // The engine reads durations with Go's time.ParseDuration, which knows no days or weeks:
    // "7d" would be refused. Whole days and weeks are written in hours instead.
    if (duration.size() < 2 || duration.size() > 16) return std::string(duration);
    char unit = duration.back();
    if (unit != 'd' && unit != 'w') return std::string(duration);
    uint64_t count = 0;
    for (char c : duration.substr(0, duration.size() - 1)) {
        if (c < '0' || c > '9') return std::string(duration);
        count = count * 10 + static_cast<uint64_t>(c - '0');  // at most 15 digits: no overflow
    }
    return std::to_string(count * (unit == 'd' ? 24 : 168)) + "h";
}

Status CLIClient::AddDecision(const Context& ctx, const DecisionInput& input) const {
    std::vector<std::string> args{"decisions", "add",     "--duration", engineDuration(input.Duration),
                                  "--type",    input.Type};
    if (input.Scope == "Ip") {
        args.insert(args.end(), {"--ip", input.Value});
    } else if (input.Scope == "Range") {
        args.insert(args.end(), {"--range", input.Value});
    } else {
        args.insert(args.end(), {"--scope", input.Scope, "--value", input.Value});
    }
    if (!input.Scenario.empty() && isSafeArg(input.Scenario)) args.insert(args.end(), {"--reason", input.Scenario});
    PALISOR_TRY(run(ctx, args));
    return Ok();
}

Status CLIClient::DeleteDecision(const Context& ctx, int64_t id) const {
    PALISOR_TRY(run(ctx, {"decisions", "delete", "--id", std::to_string(id)}));
    return Ok();
}

Result<std::vector<Bouncer>> CLIClient::ListBouncers(const Context& ctx) const {
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {"bouncers", "list", "-o", "json"}));
    auto bouncers = decodeBouncers(output);
    if (!bouncers) return decodeFailure("bouncers", bouncers.error(), output);
    return bouncers;
}

Result<AddBouncerResult> CLIClient::AddBouncer(const Context& ctx, const std::string& name) const {
    PALISOR_TRY(validateName(name));
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {"bouncers", "add", name, "-o", "raw"}));
    std::string key(trimSpace(output));
    if (key.empty()) return Error(fmt::format("no API key returned for bouncer {}", quote(name)));
    return AddBouncerResult{name, std::move(key)};
}

Status CLIClient::DeleteBouncer(const Context& ctx, const std::string& name) const {
    PALISOR_TRY(validateName(name));
    PALISOR_TRY(run(ctx, {"bouncers", "delete", name}));
    return Ok();
}

Result<std::vector<Machine>> CLIClient::ListMachines(const Context& ctx) const {
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {"machines", "list", "-o", "json"}));
    auto machines = decodeMachines(output);
    if (!machines) return decodeFailure("machines", machines.error(), output);
    return machines;
}

Status CLIClient::DeleteMachine(const Context& ctx, const std::string& machineID) const {
    PALISOR_TRY(validateMachineID(machineID));
    // The engine's cscli takes the machine as a positional argument; it has no "--machine-id"
    // flag. validateMachineID has already refused a leading "-", so the id cannot pass for an
    // option.
    PALISOR_TRY(run(ctx, {"machines", "delete", machineID}));
    return Ok();
}

Status CLIClient::ValidateMachine(const Context& ctx, const std::string& machineID) const {
    PALISOR_TRY(validateMachineID(machineID));
    PALISOR_TRY(run(ctx, {"machines", "validate", machineID}));
    return Ok();
}

Result<std::vector<HubItem>> CLIClient::listHubItems(const Context& ctx, std::string_view kind) const {
    // Without "-a" the tool lists installed items only, and nothing could be installed.
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {std::string(kind), "list", "-a", "-o", "json"}));
    auto items = decodeHubItems(output);
    if (!items) return decodeFailure(kind, items.error(), output);
    return items;
}

Result<HubItemDetail> CLIClient::InspectHubItem(const Context& ctx, std::string_view kind,
                                                const std::string& name) const {
    PALISOR_TRY(validateHubItemName(name));
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {std::string(kind), "inspect", name, "-o", "json"}));
    auto detail = decodeHubItemDetail(output);
    if (!detail) return decodeFailure(kind, detail.error(), output);
    return detail;
}

Status CLIClient::UpgradeHubItem(const Context& ctx, std::string_view kind, const std::string& name) const {
    return hubAction(ctx, kind, "upgrade", name);
}

Status CLIClient::hubAction(const Context& ctx, std::string_view kind, std::string_view action,
                            const std::string& name) const {
    PALISOR_TRY(validateHubItemName(name));
    PALISOR_TRY(run(ctx, {std::string(kind), std::string(action), name}));
    return Ok();
}

Result<std::vector<HubItem>> CLIClient::ListCollections(const Context& ctx) const {
    return listHubItems(ctx, "collections");
}
Result<std::vector<HubItem>> CLIClient::ListParsers(const Context& ctx) const { return listHubItems(ctx, "parsers"); }
Result<std::vector<HubItem>> CLIClient::ListScenarios(const Context& ctx) const {
    return listHubItems(ctx, "scenarios");
}
Result<std::vector<HubItem>> CLIClient::ListPostoverflows(const Context& ctx) const {
    return listHubItems(ctx, "postoverflows");
}

Status CLIClient::InstallCollection(const Context& ctx, const std::string& name) const {
    return hubAction(ctx, "collections", "install", name);
}
Status CLIClient::InstallParser(const Context& ctx, const std::string& name) const {
    return hubAction(ctx, "parsers", "install", name);
}
Status CLIClient::InstallScenario(const Context& ctx, const std::string& name) const {
    return hubAction(ctx, "scenarios", "install", name);
}
Status CLIClient::RemoveCollection(const Context& ctx, const std::string& name) const {
    return hubAction(ctx, "collections", "remove", name);
}
Status CLIClient::RemoveParser(const Context& ctx, const std::string& name) const {
    return hubAction(ctx, "parsers", "remove", name);
}
Status CLIClient::RemoveScenario(const Context& ctx, const std::string& name) const {
    return hubAction(ctx, "scenarios", "remove", name);
}

Status CLIClient::HubUpdate(const Context& ctx) const {
    if (auto update = run(ctx, {"hub", "update"}); !update) return Error::wrap("hub update", update.error());
    if (auto upgrade = run(ctx, {"hub", "upgrade"}); !upgrade) return Error::wrap("hub upgrade", upgrade.error());
    return Ok();
}

Result<MetricsOutput> CLIClient::GetMetrics(const Context& ctx) const {
    Context limited = Context::withTimeout(ctx, MetricsTimeout);
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(limited, {"metrics"}));
    MetricsOutput metrics;
    metrics.Sections = parseMetricsOutput(output);
    metrics.Raw = std::move(output);
    return metrics;
}

}  // namespace palisor::crowdsec
