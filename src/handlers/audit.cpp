// The audit trail: the entries' lines, the bounded memory and the file they are appended to.
#include "handlers/audit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "base/form.h"
#include "base/log.h"
#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/engine_time.h"
#include "handlers/format.h"
#include "middleware/session.h"

namespace palisor::handlers {
namespace {

// The mode of a file the trail creates: its lines name who changed what, for the owner only.
constexpr mode_t AuditFileMode = 0600;

// The request attributes through which a handler's answer reaches the recording wrapper.
constexpr std::string_view RecordedAttribute = "audit.recorded";
constexpr std::string_view FlashTypeAttribute = "audit.flash.type";
constexpr std::string_view FlashMessageAttribute = "audit.flash.message";

AuditEntry entryOf(std::string user, const http::Request& r, std::vector<AuditValue> values, std::string outcome,
                   bool ok) {
    AuditEntry entry;
    entry.Time = crowdsec::formatEngineTime(crowdsec::engineNow());
    entry.User = std::move(user);
    entry.Client = r.clientAddress();
    std::string_view path = r.path();
    if (path.starts_with('/')) path.remove_prefix(1);
    entry.Action = std::string(path);
    entry.Values = std::move(values);
    entry.Outcome = std::move(outcome);
    entry.OK = ok;
    return entry;
}

std::string outcomeText(const Status& outcome) {
    return outcome ? std::string(AuditOk) : crowdsec::operatorMessage(outcome.error());
}

}  // namespace

std::string auditLine(const AuditEntry& entry) {
    std::string line = "{\"time\":";
    appendJsonString(line, entry.Time);
    line += ",\"user\":";
    appendJsonString(line, entry.User);
    line += ",\"client\":";
    appendJsonString(line, entry.Client);
    line += ",\"action\":";
    appendJsonString(line, entry.Action);
    line += ",\"values\":{";
    for (size_t i = 0; i < entry.Values.size(); ++i) {
        if (i > 0) line += ',';
        appendJsonString(line, entry.Values[i].Key);
        line += ':';
        appendJsonString(line, entry.Values[i].Value);
    }
    line += "},\"outcome\":";
    appendJsonString(line, entry.Outcome);
    line += '}';
    return line;
}

Status appendAuditLine(const std::string& file, std::string_view line) {
    // O_RDWR: the last byte is read to learn whether an earlier line was left torn.
    int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, AuditFileMode);
    if (fd < 0) return Error(fmt::format("open {}: {}", file, std::strerror(errno)));
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        Status failed = Error(fmt::format("stat {}: {}", file, std::strerror(errno)));
        ::close(fd);
        return failed;
    }
    // Where this line begins. The trail is the file's only writer (its lines are serialised), so
    // nothing else lands between here and the write.
    const off_t start = status.st_size;
    std::string text;
    text.reserve(line.size() + 2);
    char last = '\n';
    if (start > 0 && ::pread(fd, &last, 1, start - 1) == 1 && last != '\n') {
        text.push_back('\n');  // a line torn by an earlier failure that could not be cut away
    }
    text.append(line);
    text.push_back('\n');
    std::string_view rest = text;
    Status written = Ok();
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = Error(fmt::format("write {}: {}", file, n < 0 ? std::strerror(errno) : "nothing written"));
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (!written && rest.size() < text.size() && ::ftruncate(fd, start) != 0) {
        // The torn line stays; the next line written will end it first.
        written = Error(fmt::format("{} (and the part written could not be cut away: {})", written.error().text(),
                                    std::strerror(errno)));
    }
    if (::close(fd) != 0 && written) written = Error(fmt::format("close {}: {}", file, std::strerror(errno)));
    return written;
}

std::optional<AuditFileTrouble> AuditTrail::fileTrouble() const {
    std::lock_guard lock(mu);
    if (trouble.Unwritten == 0) return std::nullopt;
    return trouble;
}

AuditTrail::AuditTrail(std::string file, size_t maxEntries)
    : path(std::move(file)), capacity(std::max<size_t>(maxEntries, 1)) {
    if (!path.empty()) {
        for (AuditEntry& entry : readAuditTail(path, 2 * capacity)) {
            auto& held = isSignIn(entry) ? signIns : entries;
            held.push_back(std::move(entry));
            if (held.size() > capacity) held.pop_front();
        }
    }
}

std::optional<AuditEntry> parseAuditLine(std::string_view line) {
    simdjson::dom::parser parser;
    simdjson::dom::element record;
    if (parser.parse(line.data(), line.size()).get(record) != simdjson::SUCCESS || !record.is_object()) {
        return std::nullopt;
    }
    AuditEntry entry;
    std::string_view text;
    auto field = [&](const char* key, std::string& into) {
        if (record[key].get(text) != simdjson::SUCCESS) return false;
        into = std::string(text);
        return true;
    };
    if (!field("time", entry.Time) || !field("action", entry.Action) || !field("outcome", entry.Outcome)) {
        return std::nullopt;
    }
    field("user", entry.User);
    field("client", entry.Client);
    simdjson::dom::object values;
    if (record["values"].get(values) == simdjson::SUCCESS) {
        for (auto [key, value] : values) {
            if (value.get(text) == simdjson::SUCCESS) entry.Values.push_back({std::string(key), std::string(text)});
        }
    }
    entry.OK = entry.Outcome == AuditOk || entry.Outcome.starts_with("done");
    entry.Unknown = entry.Outcome.starts_with("unknown");
    return entry;
}

std::vector<AuditEntry> readAuditTail(const std::string& file, size_t count) {
    std::vector<AuditEntry> read;
    std::ifstream in(file, std::ios::binary);
    if (!in) return read;
    in.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
    size_t from = size > AuditTailBytes ? size - AuditTailBytes : 0;
    std::string tail(size - from, '\0');
    in.seekg(static_cast<std::streamoff>(from));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return read;
    std::string_view text = tail;
    if (from > 0) text.remove_prefix(std::min(text.size(), text.find('\n') + 1));  // a line begun before the tail
    // From the end back, so that only the last `count` lines are parsed.
    while (!text.empty() && read.size() < count) {
        if (text.back() == '\n') text.remove_suffix(1);
        size_t start = text.rfind('\n');
        std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
        text.remove_suffix(line.size());
        if (line.empty()) continue;
        if (auto entry = parseAuditLine(line)) read.push_back(std::move(*entry));
    }
    std::reverse(read.begin(), read.end());
    if (!read.empty()) {
        log::print(fmt::format("audit_log {}: the last {} line(s) read back for the Activity page", file, read.size()));
    }
    return read;
}

void AuditTrail::record(http::Request& r, std::vector<AuditValue> values, const Status& outcome) {
    r.setAttribute(std::string(RecordedAttribute), "1");
    add(entryOf(middleware::UserFromContext(r), r, std::move(values), outcomeText(outcome), outcome.ok()));
}

void AuditTrail::record(http::Request& r, std::vector<AuditValue> values, std::string outcome, bool ok, bool unknown) {
    r.setAttribute(std::string(RecordedAttribute), "1");
    AuditEntry entry = entryOf(middleware::UserFromContext(r), r, std::move(values), std::move(outcome), ok);
    entry.Unknown = unknown;
    add(std::move(entry));
}

void AuditTrail::recordFor(std::string user, http::Request& r, std::vector<AuditValue> values, const Status& outcome) {
    r.setAttribute(std::string(RecordedAttribute), "1");
    add(entryOf(std::move(user), r, std::move(values), outcomeText(outcome), outcome.ok()));
}

void AuditTrail::recordFor(std::string user, http::Request& r, std::vector<AuditValue> values, std::string outcome,
                           bool ok) {
    r.setAttribute(std::string(RecordedAttribute), "1");
    add(entryOf(std::move(user), r, std::move(values), std::move(outcome), ok));
}

void AuditTrail::leaveOut(http::Request& r) const { r.setAttribute(std::string(RecordedAttribute), "0"); }

std::vector<AuditEntry> AuditTrail::recent() const {
    std::lock_guard lock(mu);
    return {entries.rbegin(), entries.rend()};
}

std::vector<AuditEntry> AuditTrail::recentSignIns() const {
    std::lock_guard lock(mu);
    return {signIns.rbegin(), signIns.rend()};
}

bool isSignIn(const AuditEntry& entry) { return entry.Action == "login" || entry.Action == "logout"; }

void AuditTrail::add(AuditEntry entry) {
    std::string line = auditLine(entry);
    std::string at = entry.Time;
    log::print("audit: " + line);
    // The file lock is taken first, so that the file's lines follow the memory's order.
    std::lock_guard fileLock(fileMu);
    {
        std::lock_guard lock(mu);
        auto& held = isSignIn(entry) ? signIns : entries;
        held.push_back(std::move(entry));
        while (held.size() > capacity) held.pop_front();
    }
    if (!path.empty()) append(line, at);
}

void AuditTrail::append(const std::string& line, const std::string& at) {
    Status written = Ok();
    if (unsaid > 0) {
        // The file says first which of its lines are missing, then goes on.
        AuditEntry gap;
        gap.Time = at;
        gap.Action = std::string(AuditGapAction);
        gap.Values = {{"missing", std::to_string(unsaid)}, {"since", unsaidSince}};
        std::string lastError;
        {
            std::lock_guard lock(mu);
            lastError = trouble.LastError;
        }
        gap.Outcome =
            fmt::format("{} line{} could not be written to this file from {} to {} ({}); the service's log holds them",
                        unsaid, unsaid == 1 ? "" : "s", unsaidSince, at, lastError);
        written = appendAuditLine(path, auditLine(gap));
        if (written) unsaid = 0;
    }
    if (written) written = appendAuditLine(path, line);
    std::lock_guard lock(mu);
    if (written) {
        if (trouble.Unwritten > 0) trouble.WritingAgain = true;
        return;
    }
    log::warn(
        fmt::format("audit_log: the change went through, but its line was not written: {}", written.error().text()));
    if (trouble.Unwritten++ == 0) trouble.FirstAt = at;
    trouble.LastAt = at;
    trouble.LastError = written.error().text();
    trouble.WritingAgain = false;
    if (unsaid++ == 0) unsaidSince = at;
}

void noteFlash(http::Request& r, std::string_view flashType, std::string_view message) {
    r.setAttribute(std::string(FlashTypeAttribute), std::string(flashType));
    r.setAttribute(std::string(FlashMessageAttribute), std::string(message));
}

namespace {

// The posted fields a line of the wrapper may name: values of changes, never a secret (a
// password, a bouncer's key, the CSRF token).
constexpr std::array<std::string_view, 10> ShownFields = {"value",  "scope", "type", "duration", "scenario",
                                                          "reason", "id",    "name", "kind",     "username"};

// The status a handler answered with.
class StatusWriter : public http::ResponseWriter {
public:
    explicit StatusWriter(http::ResponseWriter& inner) : w(inner) {}
    http::Headers& header() override { return w.header(); }
    void writeHeader(http::StatusCode code) override {
        if (!status) status = code;
        w.writeHeader(code);
    }
    bool write(std::string_view bytes) override {
        if (!status) status = http::StatusCode::Ok;
        return w.write(bytes);
    }
    bool writeOwned(std::string&& bytes) override {
        if (!status) status = http::StatusCode::Ok;
        return w.writeOwned(std::move(bytes));
    }
    std::optional<http::StatusCode> status;

private:
    http::ResponseWriter& w;
};

std::vector<AuditValue> shownFields(const http::Request& r) {
    // The parsed form holds the query's values too; before a parse, the query alone.
    FormValues fields = r.form().empty() ? r.query() : r.form();
    std::vector<AuditValue> values;
    for (std::string_view name : ShownFields) {
        std::vector<std::string> all = fields.getAll(name);
        if (all.empty()) continue;
        values.push_back({std::string(name), join(all, ",")});
    }
    return values;
}

}  // namespace

http::Handler Recorded(std::shared_ptr<AuditTrail> trail, http::Handler handler) {
    return [trail = std::move(trail), handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
        StatusWriter watched(w);
        // A handler that throws is answered by the recovery further out; its line is written all
        // the same, its outcome unknown.
        bool threw = true;
        struct Finally {
            std::function<void()> run;
            ~Finally() { run(); }
        } finally{[&] {
            if (!r.attribute(RecordedAttribute).empty()) return;
            std::string type = r.attribute(FlashTypeAttribute);
            std::string message = r.attribute(FlashMessageAttribute);
            int status = watched.status ? http::code(*watched.status) : 0;
            bool refused = type == "error" || (type.empty() && status >= 400);
            std::string outcome;
            if (threw) {
                outcome = "unknown \u2014 check: the request failed while it was handled";
            } else if (!message.empty()) {
                outcome = refused ? "not done: " + message : message;
            } else {
                outcome = refused ? fmt::format("not done: answered {}", status) : fmt::format("answered {}", status);
            }
            if (!refused) log::warn(fmt::format("{} ({})", UnrecordedWarning, r.path()));
            AuditEntry entry = entryOf(middleware::UserFromContext(r), r, shownFields(r), std::move(outcome),
                                       !refused && !threw && type != "warning");
            entry.Unknown = threw || type == "warning";
            trail->add(std::move(entry));
        }};
        handler(watched, r);
        threw = false;
    };
}

}  // namespace palisor::handlers
