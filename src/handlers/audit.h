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
// never stops the change it records. A line reaches the file whole or not at all: a write cut
// short (a full disk) is truncated back, and when even that fails the next line first ends the
// torn one, so that no record runs into another. Lines that could not be written are counted: the
// Activity page says so, and the first line written after them is preceded by a record of the
// trail itself (action "audit_log") saying how many are missing and why, which -check-config reads.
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
    bool Unknown = false;  // whether the change was made is not known (the page marks it so)
};
BOOST_DESCRIBE_STRUCT(AuditEntry, (), (Time, User, Client, Action, Values, Outcome, OK, Unknown))

// The line of an entry: one JSON object, without a line feed.
std::string auditLine(const AuditEntry& entry);

// The action of the record the trail writes into its file after lines that it could not write.
inline constexpr std::string_view AuditGapAction = "audit_log";

// What became of the file's lines since the start: how many could not be written, the first and
// the last of those moments and the last failure; whether the last line was written.
struct AuditFileTrouble {
    size_t Unwritten = 0;
    std::string FirstAt;
    std::string LastAt;
    std::string LastError;
    bool WritingAgain = false;  // a line was written after the last failure
};
BOOST_DESCRIBE_STRUCT(AuditFileTrouble, (), (Unwritten, FirstAt, LastAt, LastError, WritingAgain))

class AuditTrail {
public:
    // `file`: where lines are appended too ("" for none).
    explicit AuditTrail(std::string file = {}, size_t capacity = MaxAuditEntries);

    // Records a change made by the request's signed-in user: its outcome is AuditOk for a
    // success, else the failure's message as an operator reads it (crowdsec::operatorMessage).
    void record(const http::Request& r, std::vector<AuditValue> values, const Status& outcome);
    // The same with the outcome in words (a change that went partly through, say); `unknown`
    // when whether it was made is not known.
    void record(const http::Request& r, std::vector<AuditValue> values, std::string outcome, bool ok,
                bool unknown = false);
    // The same for a user the request does not carry yet (a sign-in).
    void recordFor(std::string user, const http::Request& r, std::vector<AuditValue> values, const Status& outcome);

    // The entries held, newest first.
    std::vector<AuditEntry> recent() const;
    const std::string& file() const { return path; }
    // The lines that could not be written to the file since the start; nullopt while every one
    // was (or when there is no file).
    std::optional<AuditFileTrouble> fileTrouble() const;

private:
    void add(AuditEntry entry);
    void append(const std::string& line, const std::string& at);

    const std::string path;
    const size_t capacity;
    mutable std::mutex mu;  // guards `entries` and `trouble`
    std::deque<AuditEntry> entries;
    AuditFileTrouble trouble;
    size_t unsaid = 0;  // unwritten lines the file does not say yet are missing (under fileMu)
    std::string unsaidSince;
    std::mutex fileMu;  // keeps the file's lines in the order of the memory's
};

// Appends `line` and a line feed to `file`, creating it with mode 0600: whole or not at all (a
// write cut short is truncated back to where the line began; a file whose last line was left
// torn by an earlier failure gets its line feed first).
Status appendAuditLine(const std::string& file, std::string_view line);

}  // namespace palisor::handlers
