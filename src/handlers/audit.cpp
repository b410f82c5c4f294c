// The audit trail: the entries' lines, the bounded memory and the file they are appended to.
#include "handlers/audit.h"

#include <fcntl.h>
#include <fmt/format.h>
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
    // The mode counts only when this call creates the file; an existing one keeps its permissions.
    // O_CLOEXEC keeps the descriptor out of programs the process starts.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, AuditFileMode);
    if (fd < 0) return Error(fmt::format("open {}: {}", file, std::strerror(errno)));
    // The line feed joins the text before writing, so that line and ending go out in the same call
    // unless the write is short.
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    Status written = Ok();
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        // An interrupted call wrote nothing, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, else the loop could spin without progress.
        if (n <= 0) {
            written = Error(fmt::format("write {}: {}", file, n < 0 ? std::strerror(errno) : "nothing written"));
            break;
        }
        // After a short write only the tail is left: 60 of 100 bytes written leaves 40 for the
        // next round.
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // The descriptor is closed on every path past the open, and a close error is reported only if
    // no write error came first.
    if (::close(fd) != 0 && written) written = Error(fmt::format("close {}: {}", file, std::strerror(errno)));
    return written;
}

// A capacity of 0 becomes 1, so add() never evicts the entry it has just stored.
AuditTrail::AuditTrail(std::string file, size_t maxEntries)
    : path(std::move(file)), capacity(std::max<size_t>(maxEntries, 1)) {}

void AuditTrail::record(const http::Request& r, std::vector<AuditValue> values, const Status& outcome) {
    add(entryOf(middleware::UserFromContext(r), r, std::move(values), outcomeText(outcome), outcome.ok()));
}

void AuditTrail::record(const http::Request& r, std::vector<AuditValue> values, std::string outcome, bool ok) {
    add(entryOf(middleware::UserFromContext(r), r, std::move(values), std::move(outcome), ok));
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
    // The line is built before the entry is moved into memory.
    std::string line = auditLine(entry);
    log::print("audit: " + line);
    // The file lock is taken first, so that the file's lines follow the memory's order.
    std::lock_guard fileLock(fileMu);
    {
        // This lock ends before the file is written, so recent() does not wait for the disk.
        std::lock_guard lock(mu);
        entries.push_back(std::move(entry));
        while (entries.size() > capacity) entries.pop_front();
    }
    if (!path.empty()) append(line);
}

// Called with fileMu held.
void AuditTrail::append(const std::string& line) {
    if (Status s = appendAuditLine(path, line); !s) {
        log::warn(
            fmt::format("audit_log: the change went through, but its line was not written: {}", s.error().text()));
    }
}

}  // namespace palisor::handlers
