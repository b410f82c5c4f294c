// Operator words for failed cscli runs: the tool's own log lines read back (logrus's text and
// JSON formats), and what to say when it left none.
#include "crowdsec/cli_errors.h"

#include <fmt/format.h>
#include <signal.h>
#include <simdjson.h>

#include <vector>

#include "base/text.h"
#include "crowdsec/owner_commands.h"
#include "crowdsec/owner_socket.h"
#include "crowdsec/process.h"

namespace palisor::crowdsec {
namespace {

// Reads a value that logrus quoted (Go's strconv.Quote) starting at its opening quote text[at];
// `at` ends past the closing quote. False when the value does not close or does not decode.
bool readQuoted(std::string_view text, size_t& at, std::string& out) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            if (!unquoteGo(text.substr(at + 1, i - at - 1), '"', out)) return false;
            at = i + 1;
            return true;
        }
    }
    return false;
}

// logrus's text format: key=value pairs split by spaces, a value quoted when it holds spaces,
// quotes or other special characters.
bool parseTextLine(std::string_view line, ToolLogLine& out) {
    bool sawLevel = false;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        size_t eq = line.find('=', at);
        if (eq == std::string_view::npos) break;
        std::string_view key = line.substr(at, eq - at);
        if (key.empty() || key.find(' ') != std::string_view::npos) return false;
        at = eq + 1;
        std::string value;
        if (at < line.size() && line[at] == '"') {
            if (!readQuoted(line, at, value)) return false;
        } else {
            size_t end = line.find(' ', at);
            if (end == std::string_view::npos) end = line.size();
            value.assign(line.substr(at, end - at));
            at = end;
        }
        if (key == "level") {
            out.level = std::move(value);
            sawLevel = true;
        } else if (key == "msg") {
            out.message = std::move(value);
        }
    }
    return sawLevel;
}

bool parseJSONLine(std::string_view line, ToolLogLine& out) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS) return false;
    std::string_view level;
    if (root["level"].get(level) != simdjson::SUCCESS) return false;
    std::string_view message;
    if (root["msg"].get(message) != simdjson::SUCCESS) message = {};
    out.level = std::string(level);
    out.message = std::string(message);
    return true;
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimSpace(text.substr(start, end - start));
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// `text` cut to at most `limit` bytes on a character boundary (never inside a UTF-8 sequence),
// with "\u2026" when cut.
std::string cut(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026";
}

std::string bounded(std::string_view text) { return cut(text, MaxOperatorMessage); }

// The longest part of an answer that the words of an unexpected answer quote.
constexpr size_t MaxQuotedAnswer = 120;

// What a failed run says: what was wrong with its answer, its own fatal (or error) message, or
// else what became of it.
std::string runWords(const Error& run, const CliFailure& failure) {
    if (!failure.Unexpected.empty()) return failure.Unexpected;
    if (std::optional<std::string> complaint = toolComplaint(failure.Stderr)) return std::move(*complaint);
    if (failure.End == RunEnd::NotStarted) {
        if (run.code() == ErrorCode::Timeout) return "cscli was not started: the time for this request had run out";
        if (run.code() == ErrorCode::Canceled) return "cscli was not started: the request was called off";
        const Error* cause = run.cause();
        return fmt::format("cscli could not be started: {}", cause != nullptr ? cause->text() : run.text());
    }
    if (const OutputTooLarge* large = run.as<OutputTooLarge>()) {
        return fmt::format("cscli's output was larger than {} MB (setting max_engine_answer_mb) and it was stopped",
                           large->limitBytes >> 20);
    }
    if (const ExitError* exit = run.as<ExitError>()) {
        if (exit->Signal == SIGKILL) return "cscli did not finish in time and was stopped";
        if (exit->Signal != 0) return fmt::format("cscli was ended by signal: {}", signalName(exit->Signal));
        // Not a log line of the tool (a usage error, say): its first line of text.
        for (std::string_view line : linesOf(failure.Stderr)) {
            ToolLogLine parsed;
            if (!parseToolLogLine(line, parsed)) return std::string(line);
        }
        return fmt::format("cscli {} failed with exit status {} and gave no reason", failure.Command, exit->ExitStatus);
    }
    // Stopped at the context's end, or it ended well while something it started held its output
    // open past the deadline.
    return "cscli did not finish in time and was stopped";
}

// The tool's messages that mean a refusal of the system, not of the engine.
constexpr std::string_view RefusalWords[] = {"operation not permitted", "permission denied", "read-only file system",
                                             "readonly database"};

bool refusedBySystem(std::string_view message) {
    std::string lower = asciiLower(message);
    for (std::string_view words : RefusalWords) {
        if (lower.find(words) != std::string::npos) return true;
    }
    return false;
}

// cscli's "unable to create new database client: unable to set perms on DB: chmod DB: operation
// not permitted" as "unable to set perms on DB: operation not permitted".
std::string databaseRefusal(std::string_view message) {
    constexpr std::string_view Start = "unable to set perms on ";
    std::string_view rest = message.substr(message.find(Start));
    size_t chmod = rest.find(": chmod ");
    if (chmod == std::string_view::npos) return std::string(rest);
    size_t after = rest.find(": ", chmod + 2);
    if (after == std::string_view::npos) return std::string(rest);
    return std::string(rest.substr(0, chmod)) + std::string(rest.substr(after));
}

std::string withHint(std::string_view words) { return fmt::format("{}; run `{}` to allow it", words, AllowCommand); }

}  // namespace

std::optional<std::string> rightsWords(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        const CliFailure* failure = e->payload<CliFailure>();
        if (failure == nullptr) continue;
        if (!failure->Owner) return std::nullopt;
        if (const Error* cause = e->cause(); cause != nullptr && cause->is<DoorRefused>()) {
            return withHint(
                fmt::format("cscli may not run as the engine's owner: {} (the service's user must be in "
                            "the socket's group palisor)",
                            cause->text()));
        }
        std::string fatal;
        for (std::string_view line : linesOf(failure->Stderr)) {
            if (line.starts_with("palisor-cscli: refused: ")) {
                return withHint("cscli may not run as the engine's owner: " +
                                std::string(line.substr(std::string_view("palisor-cscli: ").size())));
            }
            ToolLogLine parsed;
            if (parseToolLogLine(line, parsed) && (parsed.level == "fatal" || parsed.level == "error")) {
                fatal = parsed.message;
            }
        }
        if (fatal.empty() || !refusedBySystem(fatal)) return std::nullopt;
        if (fatal.find("unable to set perms on ") != std::string::npos) {
            return withHint("cscli may not open the engine's database: " + databaseRefusal(fatal));
        }
        if (fatal.find(".db") != std::string::npos || asciiLower(fatal).find("database") != std::string::npos) {
            return withHint("cscli may not open the engine's database: " + fatal);
        }
        return withHint("cscli may not change the engine's files: " + fatal);
    }
    return std::nullopt;
}

bool parseToolLogLine(std::string_view line, ToolLogLine& out) {
    line = trimSpace(line);
    if (line.empty()) return false;
    ToolLogLine parsed;
    bool known = line.front() == '{' ? parseJSONLine(line, parsed) : parseTextLine(line, parsed);
    if (known) out = std::move(parsed);
    return known;
}

std::optional<RunEnd> runEnd(const Error& error) {
    const CliFailure* failure = error.as<CliFailure>();
    if (failure == nullptr) return std::nullopt;
    return failure->End;
}

std::optional<std::string> toolComplaint(std::string_view stderrText) {
    std::string fatal;
    std::string error;
    for (std::string_view line : linesOf(stderrText)) {
        ToolLogLine parsed;
        if (!parseToolLogLine(line, parsed)) continue;
        std::string message(trimSpace(parsed.message));
        if (message.empty()) continue;
        std::string level = asciiLower(parsed.level);
        if (level == "fatal" || level == "panic") {
            fatal = std::move(message);
        } else if (level == "error") {
            error = std::move(message);
        }
    }
    if (!fatal.empty()) return fatal;
    if (!error.empty()) return error;
    return std::nullopt;
}

std::string unexpectedAnswer(std::string_view expected, std::string_view output, std::string_view stderrText) {
    std::string_view first;
    for (std::string_view line : linesOf(output)) {
        first = line;
        break;
    }
    std::string shown;
    if (!first.empty()) {
        shown = std::string(first);
    } else {
        for (std::string_view line : linesOf(stderrText)) {
            ToolLogLine parsed;
            shown = parseToolLogLine(line, parsed) ? std::string(trimSpace(parsed.message)) : std::string(line);
            if (!shown.empty()) break;
        }
    }
    if (shown.empty()) return fmt::format("cscli's answer was not {}: it printed nothing", expected);
    return fmt::format("cscli's answer was not {}: it printed {}", expected, quote(cut(shown, MaxQuotedAnswer)));
}

std::string operatorMessage(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        const CliFailure* failure = e->payload<CliFailure>();
        if (failure == nullptr) continue;
        std::string words = rightsWords(*e).value_or(runWords(*e, *failure));
        // Wrappers put their prefix in front of the run's text ("hub update: cscli hub ...").
        std::string_view outer = error.text();
        std::string_view inner = e->text();
        if (e != &error && outer.size() > inner.size() && outer.ends_with(inner)) {
            words.insert(0, outer.substr(0, outer.size() - inner.size()));
        }
        return bounded(std::move(words));
    }
    return pageLine(error.text());
}

std::string pageLine(std::string_view text) { return bounded(std::string(text.substr(0, text.find('\n')))); }

}  // namespace palisor::crowdsec
