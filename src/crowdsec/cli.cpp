// The cscli operations: fixed argument vectors, the guard in front of every run, and the turning
// of the tool's output into records.
#include "crowdsec/cli.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/decode.h"
#include "crowdsec/metrics.h"
#include "crowdsec/names.h"
#include "crowdsec/owner_commands.h"
#include "crowdsec/owner_socket.h"
#include "crowdsec/process.h"

namespace palisor::crowdsec {
namespace {

constexpr std::array<std::string_view, 15> AllowedSubcommands{
    "bouncers", "machines",  "collections", "parsers",    "scenarios", "postoverflows", "hub",          "metrics",
    "version",  "decisions", "config",      "simulation", "lapi",      "capi",          "notifications"};
constexpr std::array<std::string_view, 12> AllowedActions{"list",    "add",    "delete",  "install",
                                                          "remove",  "update", "upgrade", "validate",
                                                          "inspect", "status", "enable",  "disable"};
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

// True when the text holds a C0 control character or DEL.
bool hasControlByte(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

Error decodeFailure(std::string_view what, const Error& cause, std::string_view output) {
    return Error::wrapText(fmt::format("parse {}: {}\noutput: {}", what, cause.text(), output), cause);
}

// A decoder's answer; when the tool's output did not parse, the error quotes that output.
template <typename T>
Result<T> decoded(std::string_view what, Result<T> value, std::string_view output) {
    if (!value) return decodeFailure(what, value.error(), output);
    return value;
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
        // A flag may carry free text after "=" (the reason of a decision), but never a control
        // character: the tool would write it into its logs and the engine's records as it stands.
        bool accepted = (!arg.empty() && arg[0] == '-' && !hasControlByte(arg)) || contains(AllowedActions, arg) ||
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
    PALISOR_ASSIGN_OR_RETURN(CommandOutput output, runOutputs(ctx, args));
    return std::move(output.Stdout);
}

Result<CommandOutput> CLIClient::runOutputs(const Context& ctx, const std::vector<std::string>& args) const {
    PALISOR_TRY(validateArgs(args));
    Context limited = Context::withTimeout(ctx, CscliRunLimit);
    const OwnerCommand* form = MatchOwnerCommand(args);
    const bool ownerCommand = form != nullptr;
    Result<ChildOutcome> outcome = Error("not run");
    bool ran = false;
    if (ownerCommand && !owner.Socket.empty()) {
        outcome = runThroughSocket(limited, owner.Socket, args, maxOutput);
        // No helper listens: the command runs as this process, and says so if it may not.
        ran = outcome || outcome.error().payload<DoorClosed>() == nullptr;
    }
    if (!ran) outcome = runChild(limited, cscliPath, args, maxOutput);
    if (!outcome) {
        // Not started (which includes a context that had already ended): nothing on stderr.
        std::string command = joinArgs(args);
        std::string text = fmt::format("cscli {}: {} — ", command, outcome.error().text());
        Error failed =
            Error::wrapText(std::move(text), outcome.error(), CliFailure{std::move(command), {}, ownerCommand});
        noteRights(form, &failed);
        return failed;
    }
    if (outcome->Failure) {
        const Error& cause = *outcome->Failure;
        std::string command = joinArgs(args);
        std::string text = fmt::format("cscli {}: {} — {}", command, cause.text(), outcome->Stderr);
        Error failed = Error::wrapText(std::move(text), cause,
                                       CliFailure{std::move(command), std::move(outcome->Stderr), ownerCommand});
        noteRights(form, &failed);
        return failed;
    }
    noteRights(form, nullptr);
    return CommandOutput{std::move(outcome->Stdout), std::move(outcome->Stderr)};
}

void CLIClient::noteRights(const OwnerCommand* form, const Error* failed) const {
    if (form == nullptr) return;
    std::optional<std::string> words;
    if (failed != nullptr) {
        words = rightsWords(*failed);
        // A failure of another kind (a time-out, the engine's answer) teaches nothing of the rights.
        if (!words) return;
    }
    std::lock_guard lock(rights->mu);
    std::erase_if(rights->refused, [form](const auto& entry) { return entry.first == form->Form; });
    if (words) rights->refused.emplace_back(form->Form, std::move(*words));
}

std::optional<std::string> CLIClient::rightsProblem() const {
    std::lock_guard lock(rights->mu);
    if (rights->refused.empty()) return std::nullopt;
    return rights->refused.back().second;
}

Status CLIClient::CheckOwnerRights(const Context& ctx) const {
    PALISOR_TRY(run(ctx, {"bouncers", "list", "-o", "json"}));
    return Ok();
}

OwnerRoad FindOwnerRoad() {
    if (::geteuid() == 0) return {};
    return OwnerRoad{std::string(OwnerSocket)};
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
    PALISOR_ASSIGN_OR_RETURN(auto decisions, decoded("decisions", decodeDecisions(output), output));
    if (filter.Offset > 0) {
        if (static_cast<uint64_t>(filter.Offset) >= decisions.size()) return std::vector<Decision>{};
        decisions.erase(decisions.begin(), decisions.begin() + filter.Offset);
    }
    return decisions;
}

std::optional<DurationParts> parseDurationParts(std::string_view text) {
    // The units in the order they must come, each with its place in the record.
    constexpr std::array<std::pair<char, uint64_t DurationParts::*>, 5> Units{{{'w', &DurationParts::weeks},
                                                                               {'d', &DurationParts::days},
                                                                               {'h', &DurationParts::hours},
                                                                               {'m', &DurationParts::minutes},
                                                                               {'s', &DurationParts::seconds}}};
    if (text.empty()) return std::nullopt;
    DurationParts parts;
    size_t nextUnit = 0;  // units before this one have been used or passed
    while (!text.empty()) {
        size_t digits = 0;
        uint64_t count = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            if (++digits > MaxDurationDigits) return std::nullopt;
            count = count * 10 + static_cast<uint64_t>(text[digits - 1] - '0');  // 15 digits: no overflow
        }
        if (digits == 0 || digits == text.size()) return std::nullopt;
        char unit = text[digits];
        size_t at = nextUnit;
        while (at < Units.size() && Units[at].first != unit) ++at;
        if (at == Units.size()) return std::nullopt;  // unknown, repeated or out of order
        parts.*(Units[at].second) = count;
        nextUnit = at + 1;
        text.remove_prefix(digits + 1);
    }
    return parts;
}

std::string engineDuration(std::string_view duration) {
    // The engine reads durations with Go's time.ParseDuration, which knows no days or weeks:
    // "7d" would be refused. Whole days and weeks are written in hours instead.
    auto parts = parseDurationParts(duration);
    if (!parts || duration.find_first_of("dw") == std::string_view::npos) {
        return std::string(duration);
    }
    // Counts of at most 15 digits: 168 times one still fits, and so does the sum.
    uint64_t hours = parts->weeks * 168 + parts->days * 24 + parts->hours;
    std::string out = std::to_string(hours) + "h";
    if (parts->minutes > 0) out += std::to_string(parts->minutes) + "m";
    if (parts->seconds > 0) out += std::to_string(parts->seconds) + "s";
    return out;
}

Status validateReason(std::string_view reason) {
    size_t characters = 0;
    for (std::string_view rest = reason; !rest.empty(); ++characters) {
        DecodedRune r = decodeRune(rest);
        if (!r.valid) return Error("invalid reason: it is not valid UTF-8 text");
        // C0 and C1 controls and DEL: a line break or a terminal control in the engine's records.
        if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) {
            return Error("invalid reason: control characters (line breaks, tabs) are not allowed");
        }
        rest.remove_prefix(r.width);
    }
    if (characters > MaxReasonLength) {
        return Error(fmt::format("reason too long: at most {} characters ({} given)", MaxReasonLength, characters));
    }
    return Ok();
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
    if (!input.Scenario.empty()) {
        PALISOR_TRY(validateReason(input.Scenario));
        // One argument with "=": free text, even one beginning with "-", is the flag's value.
        args.push_back("--reason=" + input.Scenario);
    }
    PALISOR_TRY(run(ctx, args));
    return Ok();
}

Status CLIClient::DeleteDecision(const Context& ctx, int64_t id) const {
    PALISOR_TRY(run(ctx, {"decisions", "delete", "--id", std::to_string(id)}));
    return Ok();
}

Result<std::vector<Bouncer>> CLIClient::ListBouncers(const Context& ctx) const {
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {"bouncers", "list", "-o", "json"}));
    return decoded("bouncers", decodeBouncers(output), output);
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
    return decoded("machines", decodeMachines(output), output);
}

Result<std::string> CLIClient::ClientLogin(const Context& ctx) const {
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {"config", "show", "-o", "json"}));
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    std::string_view path;
    if (parser.parse(output).get(root) != simdjson::SUCCESS ||
        root.at_pointer("/API/Client/CredentialsFilePath").get_string().get(path) != simdjson::SUCCESS ||
        path.empty()) {
        return Error("the engine's configuration names no Local API credentials file");
    }
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) return Error(fmt::format("read {}: cannot open it", quote(path)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::string> login = flatYamlValue(text, "login");
    // The file holds the machine's password too: nothing of it stays in memory.
    explicit_bzero(text.data(), text.size());
    if (!login || login->empty()) return Error(fmt::format("{} names no login", quote(path)));
    return std::move(*login);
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

Result<std::vector<HubItem>> CLIClient::ListHubItems(const Context& ctx, HubKind kind) const {
    std::string command(hubKindName(kind));
    // Without "-a" the tool lists installed items only, and nothing could be installed.
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {command, "list", "-a", "-o", "json"}));
    return decoded(command, decodeHubItems(output), output);
}

Result<HubItemDetail> CLIClient::InspectHubItem(const Context& ctx, HubKind kind, const std::string& name) const {
    PALISOR_TRY(validateHubItemName(name));
    std::string command(hubKindName(kind));
    PALISOR_ASSIGN_OR_RETURN(std::string output, run(ctx, {command, "inspect", name, "-o", "json"}));
    return decoded(command, decodeHubItemDetail(output), output);
}

Status CLIClient::ChangeHubItem(const Context& ctx, HubKind kind, HubAction action, const std::string& name) const {
    PALISOR_TRY(validateHubItemName(name));
    if (kind == HubKind::Postoverflows && action != HubAction::Upgrade) {
        return Error("unsupported hub type: postoverflows are not installed or removed");
    }
    std::string_view verb = action == HubAction::Install  ? "install"
                            : action == HubAction::Remove ? "remove"
                                                          : "upgrade";
    PALISOR_TRY(run(ctx, {std::string(hubKindName(kind)), std::string(verb), name}));
    return Ok();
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
