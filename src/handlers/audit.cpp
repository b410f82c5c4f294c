// The audit trail: the entries' lines, the bounded memory and the file they are appended to.
#include "handlers/audit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/engine_time.h"
#include "middleware/session.h"

namespace palisor::handlers {
namespace {

// The mode of a file the trail creates: its lines name who changed what, for the owner only.
constexpr mode_t AuditFileMode = 0600;

// The time is read here, so an entry carries the moment it was recorded, not the moment the
// request arrived.
AuditEntry entryOf(std::string user, const http::Request& r, std::vector<AuditValue> values, std::string outcome,
                   bool ok) {
    AuditEntry entry;
    entry.Time = crowdsec::formatEngineTime(crowdsec::engineNow());
    entry.User = std::move(user);
    entry.Client = r.clientAddress();
    std::string_view path = r.path();
    // Exactly one slash is dropped: "/alerts/delete" becomes "alerts/delete", and an empty path
    // stays empty.
    if (path.starts_with('/')) path.remove_prefix(1);
    entry.Action = std::string(path);
    entry.Values = std::move(values);
    entry.Outcome = std::move(outcome);
    entry.OK = ok;
    return entry;
}

// error() is read only on a failed status; a success takes the fixed text.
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

// A capacity of 0 becomes 1, so add() never evicts the entry it has just stored.
AuditTrail::AuditTrail(std::string file, size_t maxEntries)
    : path(std::move(file)), capacity(std::max<size_t>(maxEntries, 1)) {}

void AuditTrail::record(const http::Request& r, std::vector<AuditValue> values, const Status& outcome) {
    add(entryOf(middleware::UserFromContext(r), r, std::move(values), outcomeText(outcome), outcome.ok()));
}

void AuditTrail::record(const http::Request& r, std::vector<AuditValue> values, std::string outcome, bool ok,
                        bool unknown) {
    AuditEntry entry = entryOf(middleware::UserFromContext(r), r, std::move(values), std::move(outcome), ok);
    entry.Unknown = unknown;
    add(std::move(entry));
}

void AuditTrail::recordFor(std::string user, const http::Request& r, std::vector<AuditValue> values,
                           const Status& outcome) {
    add(entryOf(std::move(user), r, std::move(values), outcomeText(outcome), outcome.ok()));
}

// Returns a copy made under the lock, so callers can read it while add() goes on.
std::vector<AuditEntry> AuditTrail::recent() const {
    std::lock_guard lock(mu);
    return {entries.rbegin(), entries.rend()};
}

void AuditTrail::add(AuditEntry entry) {
    std::string line = auditLine(entry);
    std::string at = entry.Time;
    log::print("audit: " + line);
    // The file lock is taken first, so that the file's lines follow the memory's order.
    std::lock_guard fileLock(fileMu);
    {
        std::lock_guard lock(mu);
        entries.push_back(std::move(entry));
        while (entries.size() > capacity) entries.pop_front();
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

}  // namespace palisor::handlers
