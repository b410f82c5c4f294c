// The audit trail: one structured line for every change an operator makes through Palisor (a
// decision added or deleted, an alert deleted, a bouncer or machine changed, a hub action, a
// sign-in or sign-out): when, who, from which client address, what, on which values, and how it
// ended. Each line goes to the log, into a bounded memory that the Activity page shows newest
// first, and, when the `audit_log` setting names a file, is appended to that file.
//
//   auto trail = std::make_shared<AuditTrail>(config.AuditLog);
//   trail->record(r, {{"value", value}, {"type", type}}, status);    // Ok() or the failure
//   for (const AuditEntry& e : trail->recent()) ...                   // newest first
//
// The action is the request's path without its leading "/" ("decisions/add", "login"). Callers
// pass only names, ids and the values of the change: never a bouncer key nor a password.
//
// A line is one JSON object ({"time":...,"user":...,"client":...,"action":...,"values":{...},
// "outcome":...}), so that outside values cannot forge a line of their own; the log carries it
// after "audit: ". The file is opened for each line (O_APPEND, created 0600), so a rotation that
// moves it away is followed at the next line; a failure to write it is logged as a warning and
// never stops the change it records.
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace palisor::handlers {

// How many lines the Activity page can show: the most recent ones are kept in memory.
inline constexpr size_t MaxAuditEntries = 1000;

// The outcome text of a change that went through.
inline constexpr std::string_view AuditOk = "ok";

struct AuditValue {
    std::string Key;
    std::string Value;
};
BOOST_DESCRIBE_STRUCT(AuditValue, (), (Key, Value))

struct AuditEntry {
    std::string Time;  // UTC, RFC 3339 ("2026-12-20T17:05:03Z")
    std::string User;
    std::string Client;  // the client address, through the trusted proxies
    std::string Action;
    std::vector<AuditValue> Values;
    std::string Outcome;  // AuditOk, or what went wrong in words
    bool OK = false;
};
BOOST_DESCRIBE_STRUCT(AuditEntry, (), (Time, User, Client, Action, Values, Outcome, OK))

// The line of an entry: one JSON object, without a line feed.
std::string auditLine(const AuditEntry& entry);

class AuditTrail {
public:
    // `file`: where lines are appended too ("" for none).
    explicit AuditTrail(std::string file = {}, size_t capacity = MaxAuditEntries);

    // Records a change made by the request's signed-in user: its outcome is AuditOk for a
    // success, else the failure's message as an operator reads it (crowdsec::operatorMessage).
    void record(const http::Request& r, std::vector<AuditValue> values, const Status& outcome);
    // The same with the outcome in words (a change that went partly through, say).
    void record(const http::Request& r, std::vector<AuditValue> values, std::string outcome, bool ok);
    // The same for a user the request does not carry yet (a sign-in).
    void recordFor(std::string user, const http::Request& r, std::vector<AuditValue> values, const Status& outcome);

    // The entries held, newest first.
    std::vector<AuditEntry> recent() const;
    const std::string& file() const { return path; }

private:
    void add(AuditEntry entry);
    void append(const std::string& line);

    const std::string path;
    const size_t capacity;
    mutable std::mutex mu;  // guards `entries`
    std::deque<AuditEntry> entries;
    std::mutex fileMu;  // keeps the file's lines in the order of the memory's
};

// Appends `line` and a line feed to `file` in one write, creating it with mode 0600.
Status appendAuditLine(const std::string& file, std::string_view line);

}  // namespace palisor::handlers
