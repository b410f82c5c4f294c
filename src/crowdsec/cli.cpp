// The cscli operations: fixed argument vectors, the guard in front of every run, and the turning
// of the tool's output into records.
#include "crowdsec/cli.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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

// Compares whole words, case included: "List" does not match "list". The size is a template
// parameter so that tables of different lengths share one function.
template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
    for (std::string_view entry : set) {
        if (entry == word) return true;
    }
    return false;
}

// Used for error texts and CliFailure only. Nothing is quoted, so an argument with spaces can't be
// told from several arguments, and the result must not be split back into a vector.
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
        // Without the cast, a signed char would make every byte from 0x80 up negative and so below
        // 0x20, and a reason holding "é" (0xC3 0xA9) would be refused as a control character.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// The most of an unexpected answer that its failure's text (for the log) keeps.
constexpr size_t MaxLoggedAnswer = 4096;

// The failure of a run whose answer is not what its command gives: `expected` names what was
// (with `reason`, when given, what was wrong); the words quote the answer's first line.
Error unexpected(const std::vector<std::string>& args, const ToolOutput& out, std::string_view expected,
                 std::string_view reason = {}) {
    std::string what = reason.empty() ? std::string(expected) : fmt::format("{} ({})", expected, reason);
    std::string words = unexpectedAnswer(what, out.Stdout, out.Stderr);
    std::string command = joinArgs(args);
    std::string_view shown = std::string_view(out.Stdout).substr(0, MaxLoggedAnswer);
    std::string text = fmt::format("cscli {}: {}; output {} — {}", command, words, quote(shown), out.Stderr);
    bool owner = MatchOwnerCommand(args) != nullptr;
    return Error::withPayload(std::move(text),
                              CliFailure{std::move(command), out.Stderr, owner, RunEnd::Unsettled, words});
}

// A run that ended well but said it did nothing: a refusal in the tool's own words.
Error refusedBy(const std::vector<std::string>& args, const ToolOutput& out, std::string words) {
    std::string command = joinArgs(args);
    std::string text = fmt::format("cscli {}: {} — {}", command, words, out.Stderr);
    return Error::withPayload(
        std::move(text), CliFailure{std::move(command), out.Stderr, MatchOwnerCommand(args) != nullptr, RunEnd::Refused,
                                    std::move(words)});
}

// The messages of the tool's log lines on standard error, in order.
std::vector<ToolLogLine> loggedLines(std::string_view stderrText) {
    std::vector<ToolLogLine> lines;
    size_t start = 0;
    while (start < stderrText.size()) {
        size_t end = stderrText.find('\n', start);
        if (end == std::string_view::npos) end = stderrText.size();
        ToolLogLine parsed;
        if (parseToolLogLine(stderrText.substr(start, end - start), parsed)) {
            parsed.message = std::string(trimSpace(parsed.message));
            lines.push_back(std::move(parsed));
        }
        start = end + 1;
    }
    return lines;
}

// True when the tool logged a line whose message is `message`.
bool logged(std::string_view stderrText, std::string_view message) {
    for (const ToolLogLine& line : loggedLines(stderrText)) {
        if (line.message == message) return true;
    }
    return false;
}

// The message of the first warning the tool logged, if any.
std::optional<std::string> firstWarning(std::string_view stderrText) {
    for (ToolLogLine& line : loggedLines(stderrText)) {
        std::string level = asciiLower(line.level);
        if ((level == "warning" || level == "warn") && !line.message.empty()) return std::move(line.message);
    }
    return std::nullopt;
}

// A listing's records decoded from the answer, each with the field that names it: an answer that
// does not decode, or a record without that name, is not the listing.
template <class Record>
Result<std::vector<Record>> decodedList(const std::vector<std::string>& args, const ToolOutput& out,
                                        std::string_view expected, Result<std::vector<Record>> records,
                                        std::string Record::*name) {
    if (trimSpace(out.Stdout).empty()) return unexpected(args, out, expected);
    if (!records) return unexpected(args, out, expected, records.error().text());
    for (const Record& record : *records) {
        if ((record.*name).empty()) return unexpected(args, out, expected, "a record without a name");
    }
    return records;
}

// An API key as the engine's cscli makes it: lower-case hexadecimal, of an even length between 16
// and 128 characters (16 random bytes unless "--length" says otherwise).
constexpr size_t MinKeyLength = 16;
constexpr size_t MaxKeyLength = 128;
bool isEngineKey(std::string_view key) {
    if (key.size() < MinKeyLength || key.size() > MaxKeyLength || key.size() % 2 != 0) return false;
    for (char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// True for valid UTF-8 without control characters other than tab and line ends: what the tool's
// human output is made of.
bool isText(std::string_view text) {
    while (!text.empty()) {
        DecodedRune r = decodeRune(text);
        if (!r.valid || ((r.rune < 0x20 && r.rune != '\t' && r.rune != '\n' && r.rune != '\r') || r.rune == 0x7F)) {
            return false;
        }
        text.remove_prefix(r.width);
    }
    return true;
}

// The number N of the tool's "N decision(s) deleted" line, if it logged one.
std::optional<int64_t> deletedCount(std::string_view stderrText) {
    constexpr std::string_view Suffix = " decision(s) deleted";
    for (const ToolLogLine& line : loggedLines(stderrText)) {
        std::string_view message = line.message;
        if (!message.ends_with(Suffix)) continue;
        if (auto count = parseInt64(message.substr(0, message.size() - Suffix.size())); count && *count >= 0) {
            return count;
        }
    }
    return std::nullopt;
}

}  // namespace

// Shared by the guard and by the filters of ListDecisions, so both judge a word by the same
// pattern. Empty text does not match.
bool isSafeArg(std::string_view arg) { return SafeArg.matches(arg); }

Status validateArgs(const std::vector<std::string>& args) {
    if (args.empty()) return Error("no subcommand provided");
    // Hub operations pass the word of hubKindName as args[0], so a new hub kind needs an entry in
    // AllowedSubcommands, or its runs are refused here.
    if (!contains(AllowedSubcommands, args[0])) {
        return Error(fmt::format("disallowed cscli subcommand: {}", quote(args[0])));
    }
    // The first refused argument ends the check. For example "-o" passes as a flag, "json" as an
    // output word and "--reason=two words" as a flag with free text, while a bare "two words" or
    // an empty argument is refused.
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

// Callers check names before run because the guard accepts any argument beginning with "-" as a
// flag; a name of that form has to be stopped here.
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

Result<ToolOutput> CLIClient::run(const Context& ctx, const std::vector<std::string>& args) const {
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
        Error failed = Error::wrapText(std::move(text), outcome.error(),
                                       CliFailure{std::move(command), {}, ownerCommand, RunEnd::NotStarted, {}});
        noteRights(form, &failed);
        return failed;
    }
    std::optional<std::string> complaint = toolComplaint(outcome->Stderr);
    if (outcome->Failure) {
        const Error& cause = *outcome->Failure;
        // A run stopped from here (its time, a cancel, the output cap) has not said how far it got,
        // whatever it logged before.
        bool stopped = cause.code() != ErrorCode::Unknown;
        std::string command = joinArgs(args);
        std::string text = fmt::format("cscli {}: {} — {}", command, cause.text(), outcome->Stderr);
        RunEnd end = complaint && !stopped ? RunEnd::Refused : RunEnd::Unsettled;
        Error failed = Error::wrapText(
            std::move(text), cause, CliFailure{std::move(command), std::move(outcome->Stderr), ownerCommand, end, {}});
        noteRights(form, &failed);
        return failed;
    }
    if (complaint) {
        // Exit status 0 after an error line ("unable to delete machine 'x': machine doesn't exist").
        std::string command = joinArgs(args);
        std::string text = fmt::format("cscli {}: exit status 0 after an error — {}", command, outcome->Stderr);
        Error failed = Error::withPayload(
            std::move(text),
            CliFailure{std::move(command), std::move(outcome->Stderr), ownerCommand, RunEnd::Refused, {}});
        noteRights(form, &failed);
        return failed;
    }
    noteRights(form, nullptr);
    return ToolOutput{std::move(outcome->Stdout), std::move(outcome->Stderr)};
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
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    // The engine prints "null" when nothing matches.
    if (trimSpace(out.Stdout) == "null") return std::vector<Decision>{};
    constexpr std::string_view Expected = "a JSON list of decisions";
    if (trimSpace(out.Stdout).empty()) return unexpected(args, out, Expected);
    auto read = decodeDecisions(out.Stdout);
    if (!read) return unexpected(args, out, Expected, read.error().text());
    std::vector<Decision> decisions = std::move(*read);
    for (const Decision& d : decisions) {
        if (d.ID <= 0 || d.Value.empty()) return unexpected(args, out, Expected, "a decision without an id or value");
    }
    if (filter.Offset > 0) {
        if (static_cast<uint64_t>(filter.Offset) >= decisions.size()) return std::vector<Decision>{};
        decisions.erase(decisions.begin(), decisions.begin() + filter.Offset);
    }
    return decisions;
}

// Each turn of the loop takes one count and its unit off the front. For "1d12h" it stores days = 1
// and moves nextUnit to 2, then stores hours = 12. For "2h1d" the search for 'd' starts after 'h',
// reaches the end of Units and gives nullopt.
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
            // The limit is tested before the digit is added, so a sixteenth digit is refused
            // before count can grow.
            if (++digits > MaxDurationDigits) return std::nullopt;
            count = count * 10 + static_cast<uint64_t>(text[digits - 1] - '0');  // 15 digits: no overflow
        }
        // Refuses a unit without a count ("h") and a count without a unit ("12"); it also keeps
        // the read of text[digits] below in bounds.
        if (digits == 0 || digits == text.size()) return std::nullopt;
        char unit = text[digits];
        size_t at = nextUnit;
        while (at < Units.size() && Units[at].first != unit) ++at;
        if (at == Units.size()) return std::nullopt;  // unknown, repeated or out of order
        parts.*(Units[at].second) = count;
        // Moving past the unit just used enforces both rules at once: larger units first, and none
        // twice.
        nextUnit = at + 1;
        text.remove_prefix(digits + 1);
    }
    return parts;
}

std::string engineDuration(std::string_view duration) {
    // The engine reads durations with Go's time.ParseDuration, which knows no days or weeks:
    // "7d" would be refused. Whole days and weeks are written in hours instead.
    auto parts = parseDurationParts(duration);
    // Text without days or weeks is returned as written, so "3600s" does not become "0h3600s".
    // Text that does not parse is also passed on, leaving the refusal to the tool.
    if (!parts || duration.find_first_of("dw") == std::string_view::npos) {
        return std::string(duration);
    }
    // Counts of at most 15 digits: 168 times one still fits, and so does the sum.
    uint64_t hours = parts->weeks * 168 + parts->days * 24 + parts->hours;
    // The hours are written even when zero, so the result is never empty: "0d" becomes "0h". For
    // "1w2d3h" the sum is 168 + 48 + 3, giving "219h".
    std::string out = std::to_string(hours) + "h";
    if (parts->minutes > 0) out += std::to_string(parts->minutes) + "m";
    if (parts->seconds > 0) out += std::to_string(parts->seconds) + "s";
    return out;
}

// Stricter than the guard, which looks only at C0 controls and DEL in a flag: this also refuses
// broken UTF-8, C1 controls and overlong text.
Status validateReason(std::string_view reason) {
    size_t characters = 0;
    // Counts decoded characters, not bytes, so "é" counts once although it takes two bytes.
    for (std::string_view rest = reason; !rest.empty(); ++characters) {
        DecodedRune r = decodeRune(rest);
        if (!r.valid) return Error("invalid reason: it is not valid UTF-8 text");
        // C0 and C1 controls and DEL: a line break or a terminal control in the engine's records.
        if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) {
            return Error("invalid reason: control characters (line breaks, tabs) are not allowed");
        }
        rest.remove_prefix(r.width);
    }
    // Checked after the loop so that the message can give the full count; a bad character in an
    // overlong reason is therefore reported first.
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
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    constexpr std::string_view Added = "Decision successfully added";
    if (!trimSpace(out.Stdout).empty() || !logged(out.Stderr, Added)) {
        return unexpected(args, out, fmt::format("the line {}", quote(Added)));
    }
    return Ok();
}

Status CLIClient::DeleteDecision(const Context& ctx, int64_t id) const {
    const std::vector<std::string> args{"decisions", "delete", "--id", std::to_string(id)};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    std::optional<int64_t> count = deletedCount(out.Stderr);
    if (!trimSpace(out.Stdout).empty() || !count) return unexpected(args, out, "the line \"1 decision(s) deleted\"");
    if (*count == 0) {
        return refusedBy(args, out, fmt::format("cscli deleted no decision: decision {} was not found", id));
    }
    return Ok();
}

Result<std::vector<Bouncer>> CLIClient::ListBouncers(const Context& ctx) const {
    const std::vector<std::string> args{"bouncers", "list", "-o", "json"};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    return decodedList(args, out, "a JSON list of bouncers", decodeBouncers(out.Stdout), &Bouncer::Name);
}

Result<AddBouncerResult> CLIClient::AddBouncer(const Context& ctx, const std::string& name) const {
    PALISOR_TRY(validateName(name));
    const std::vector<std::string> args{"bouncers", "add", name, "-o", "raw"};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    std::string key(trimSpace(out.Stdout));
    if (isEngineKey(key)) return AddBouncerResult{name, std::move(key)};
    constexpr std::string_view Expected = "an API key (16 to 128 hexadecimal digits)";
    // One word of a key's alphabet (hexadecimal, base64 and its URL form) could be the key in a
    // form this client does not know: it is described, never quoted, so that it reaches neither
    // the page nor the log; other text is quoted as usual.
    bool word = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/' ||
               c == '=' || c == '-' || c == '_';
    });
    if (!word) {
        explicit_bzero(key.data(), key.size());
        return unexpected(args, {out.Stdout, out.Stderr}, Expected);
    }
    std::string words = fmt::format("cscli's answer was not {}: it printed one word of {} characters (not shown)",
                                    Expected, key.size());
    explicit_bzero(key.data(), key.size());
    explicit_bzero(out.Stdout.data(), out.Stdout.size());
    std::string command = joinArgs(args);
    std::string text = fmt::format("cscli {}: {} — {}", command, words, out.Stderr);
    return Error::withPayload(std::move(text),
                              CliFailure{std::move(command), out.Stderr, MatchOwnerCommand(args) != nullptr,
                                         RunEnd::Unsettled, std::move(words)});
}

Status CLIClient::DeleteBouncer(const Context& ctx, const std::string& name) const {
    PALISOR_TRY(validateName(name));
    const std::vector<std::string> args{"bouncers", "delete", name};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    std::string done = fmt::format("bouncer '{}' deleted successfully", name);
    if (!logged(out.Stderr, done)) return unexpected(args, out, fmt::format("the line {}", quote(done)));
    return Ok();
}

Result<std::vector<Machine>> CLIClient::ListMachines(const Context& ctx) const {
    const std::vector<std::string> args{"machines", "list", "-o", "json"};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    return decodedList(args, out, "a JSON list of machines", decodeMachines(out.Stdout), &Machine::MachineID);
}

namespace {

// The payload of a credentials file that this process may not open (root's alone, mode 0600):
// the engine's owner may still read it.
struct CredentialsUnreadable {};

// The longest login the helper's answer may hold: a machine id is far shorter.
constexpr size_t MaxLoginAnswerBytes = 4096;

// The login of the credentials file that the engine's configuration names, read by this process.
Result<std::string> loginFromCredentials(const CLIClient& cli, const Context& ctx) {
    const std::vector<std::string> args{"config", "show", "-o", "json"};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, cli.run(ctx, args));
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    std::string_view path;
    simdjson::dom::element api;
    if (parser.parse(out.Stdout).get(root) != simdjson::SUCCESS || root["API"].get(api) != simdjson::SUCCESS) {
        return unexpected(args, out, "the engine's configuration as a JSON object with its \"API\" section");
    }
    if (root.at_pointer("/API/Client/CredentialsFilePath").get_string().get(path) != simdjson::SUCCESS ||
        path.empty()) {
        return Error("the engine's configuration names no Local API credentials file");
    }
    std::string file(path);
    errno = 0;
    std::ifstream in{file, std::ios::binary};
    if (!in) {
        int error = errno;
        std::string text =
            fmt::format("read {}: {}", quote(file), error != 0 ? std::strerror(error) : "cannot open it");
        if (error == EACCES || error == EPERM) return Error::withPayload(std::move(text), CredentialsUnreadable{});
        return Error(std::move(text));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::string> login = flatYamlValue(text, "login");
    // The file holds the machine's password too: nothing of it stays in memory.
    explicit_bzero(text.data(), text.size());
    if (!login || login->empty()) return Error(fmt::format("{} names no login", quote(file)));
    return std::move(*login);
}

// The login as the owner's helper read it: its answer must be that one line and nothing else.
Result<std::string> loginThroughHelper(const Context& ctx, const std::string& socket) {
    const std::vector<std::string> request(std::begin(ClientLoginRequest), std::end(ClientLoginRequest));
    PALISOR_ASSIGN_OR_RETURN(ChildOutcome outcome, runThroughSocket(ctx, socket, request, MaxLoginAnswerBytes));
    if (outcome.Failure) {
        // The helper writes its refusal, or what went wrong, on standard error.
        std::string words(trimSpace(outcome.Stderr));
        if (words.starts_with("palisor-cscli: ")) words = words.substr(std::string_view("palisor-cscli: ").size());
        return Error::wrapText(words.empty() ? outcome.Failure->text() : words, *outcome.Failure);
    }
    std::string_view login = outcome.Stdout;
    if (login.ends_with('\n')) login.remove_suffix(1);
    bool oneLine = !login.empty() && std::none_of(login.begin(), login.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!oneLine) return Error("the helper's answer is not one line holding a login");
    return std::string(login);
}

}  // namespace

Result<std::string> CLIClient::ClientLogin(const Context& ctx) const {
    auto login = loginFromCredentials(*this, ctx);
    if (login || owner.Socket.empty() || login.error().payload<CredentialsUnreadable>() == nullptr) return login;
    // The file is the engine owner's alone (an unprivileged service): the owner's helper reads it.
    Context limited = Context::withTimeout(ctx, CscliRunLimit);
    auto helped = loginThroughHelper(limited, owner.Socket);
    if (helped) return helped;
    if (helped.error().payload<DoorClosed>() != nullptr) {
        return Error(fmt::format("{}; the owner's helper, which may read it, is not listening (run `{}` to allow it)",
                                 login.error().text(), AllowCommand));
    }
    return Error(fmt::format("{}; the owner's helper could not read it either: {}", login.error().text(),
                             helped.error().text()));
}

Status CLIClient::DeleteMachine(const Context& ctx, const std::string& machineID) const {
    PALISOR_TRY(validateMachineID(machineID));
    // The engine's cscli takes the machine as a positional argument; it has no "--machine-id"
    // flag. validateMachineID has already refused a leading "-", so the id cannot pass for an
    // option.
    const std::vector<std::string> args{"machines", "delete", machineID};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    std::string done = fmt::format("machine '{}' deleted successfully", machineID);
    if (!logged(out.Stderr, done)) return unexpected(args, out, fmt::format("the line {}", quote(done)));
    return Ok();
}

Status CLIClient::ValidateMachine(const Context& ctx, const std::string& machineID) const {
    PALISOR_TRY(validateMachineID(machineID));
    const std::vector<std::string> args{"machines", "validate", machineID};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    std::string done = fmt::format("machine '{}' validated successfully", machineID);
    if (!logged(out.Stderr, done)) return unexpected(args, out, fmt::format("the line {}", quote(done)));
    return Ok();
}

Result<std::vector<HubItem>> CLIClient::ListHubItems(const Context& ctx, HubKind kind) const {
    std::string command(hubKindName(kind));
    // Without "-a" the tool lists installed items only, and nothing could be installed.
    const std::vector<std::string> args{command, "list", "-a", "-o", "json"};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    std::string expected = fmt::format("a JSON list of {}", command);
    // The engine's answer is an object whose member, named after the kind, holds the list.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::object object;
    if (parser.parse(out.Stdout).get(root) == simdjson::SUCCESS && root.get_object().get(object) == simdjson::SUCCESS) {
        simdjson::dom::element member;
        if (object[command].get(member) != simdjson::SUCCESS) {
            return unexpected(args, out, expected, fmt::format("no member {}", quote(command)));
        }
    }
    return decodedList(args, out, expected, decodeHubItems(out.Stdout), &HubItem::Name);
}

Result<HubItemDetail> CLIClient::InspectHubItem(const Context& ctx, HubKind kind, const std::string& name) const {
    PALISOR_TRY(validateHubItemName(name));
    std::string command(hubKindName(kind));
    const std::vector<std::string> args{command, "inspect", name, "-o", "json"};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    std::string expected = fmt::format("the JSON description of {}", name);
    auto detail = decodeHubItemDetail(out.Stdout);
    if (trimSpace(out.Stdout).empty()) return unexpected(args, out, expected);
    if (!detail) return unexpected(args, out, expected, detail.error().text());
    if (detail->Name != name) return unexpected(args, out, expected, fmt::format("it names {}", quote(detail->Name)));
    return detail;
}

Status CLIClient::ChangeHubItem(const Context& ctx, HubKind kind, HubAction action, const std::string& name) const {
    PALISOR_TRY(validateHubItemName(name));
    if (kind == HubKind::Postoverflows && action != HubAction::Upgrade) {
        return Error("unsupported hub type: postoverflows are not installed or removed");
    }
    std::string_view verb = action == HubAction::Install  ? "install"
                            : action == HubAction::Remove ? "remove"
                                                          : "upgrade";
    const std::vector<std::string> args{std::string(hubKindName(kind)), std::string(verb), name};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(ctx, args));
    // The tool's line of success for each action: "Enabled NAME", "Removed symlink [NAME] : PATH",
    // and for an upgrade a line naming the item ("NAME : up-to-date", "NAME : updated", "Item 'NAME'
    // is up-to-date").
    bool done = false;
    for (const ToolLogLine& line : loggedLines(out.Stderr)) {
        std::string_view message = line.message;
        switch (action) {
            case HubAction::Install:
                done = done || message == "Enabled " + name;
                break;
            case HubAction::Remove:
                done = done || message.starts_with("Removed symlink [" + name + "]");
                break;
            case HubAction::Upgrade:
                done = done || message.starts_with(name + " : ") || message.starts_with("Item '" + name + "'");
                break;
        }
    }
    if (done) return Ok();
    // What it did instead, when it said ("crowdsecurity/sshd belongs to other collections : ...").
    if (std::optional<std::string> warning = firstWarning(out.Stderr)) {
        return refusedBy(args, out, fmt::format("cscli did not {} {}: {}", verb, name, *warning));
    }
    std::string_view success = action == HubAction::Install  ? "the line \"Enabled {}\""
                               : action == HubAction::Remove ? "the line \"Removed symlink [{}] ...\""
                                                             : "a line naming {}";
    return unexpected(args, out, fmt::format(fmt::runtime(success), name));
}

Status CLIClient::HubUpdate(const Context& ctx) const {
    const std::vector<std::string> update{"hub", "update"};
    auto updated = run(ctx, update);
    if (!updated) return Error::wrap("hub update", updated.error());
    bool indexRead = false;
    for (const ToolLogLine& line : loggedLines(updated->Stderr)) {
        std::string_view message = line.message;
        indexRead = indexRead ||
                    (message.starts_with("Wrote new ") && message.find(" bytes index to ") != std::string_view::npos) ||
                    message == "hub index is up to date";
    }
    if (!indexRead) {
        return Error::wrap("hub update", unexpected(update, *updated, "the line \"Wrote new N bytes index to ...\""));
    }
    const std::vector<std::string> upgrade{"hub", "upgrade"};
    auto upgraded = run(ctx, upgrade);
    if (!upgraded) return Error::wrap("hub upgrade", upgraded.error());
    bool upgrading = false;
    for (const ToolLogLine& line : loggedLines(upgraded->Stderr)) {
        upgrading = upgrading || line.message.starts_with("Upgrading ");
    }
    if (!upgrading) return Error::wrap("hub upgrade", unexpected(upgrade, *upgraded, "the lines \"Upgrading ...\""));
    return Ok();
}

Result<MetricsOutput> CLIClient::GetMetrics(const Context& ctx) const {
    Context limited = Context::withTimeout(ctx, MetricsTimeout);
    const std::vector<std::string> args{"metrics"};
    PALISOR_ASSIGN_OR_RETURN(ToolOutput out, run(limited, args));
    MetricsOutput metrics;
    metrics.Sections = parseMetricsOutput(out.Stdout);
    // Nothing at all is an engine with nothing to count yet (or stopped: the page asks the Local
    // API), and text without tables is shown as it stands; bytes that are no text are no answer.
    if (!isText(out.Stdout)) return unexpected(args, out, "the metrics tables as text");
    metrics.Raw = std::move(out.Stdout);
    return metrics;
}

}  // namespace palisor::crowdsec
