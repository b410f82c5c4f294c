// The client of the CrowdSec Local API: signs in as a machine, keeps the bearer token, lists and
// deletes alerts and checks that the engine answers. One client is shared by every request.
//
//   auto lapi = NewLAPIClient(config.CrowdSecAPIURL, config.CrowdSecAPILogin, config.CrowdSecAPIPassword);
//   if (auto s = lapi->Login(Context::withTimeout(Context::background(), 15s)); !s) fatal(s.error().text());
//   auto alerts = lapi->ListAlerts(ctx, AlertFilter{.Limit = 10});
//   if (!alerts && IsForbidden(alerts.error())) ...   // the machine lacks the rights
//
// Every request is bound to the caller's Context (it stops within 100 ms of the deadline or a
// cancel, failing with the context's error text) and is capped at 15 seconds. A 401 answer leads to
// exactly one new sign-in and one retry. No answer may exceed maxAnswerBytes (64 MB unless set):
// a larger one fails with an error naming the setting. The client is safe for concurrent use; it
// keeps its connections open for reuse.
//
// The code of a failure: Unavailable when no answer came (a refused connection) or the answer's
// status is 500 or above, Timeout at a deadline, Canceled, TooLarge over the cap; an answer of
// 400 is InvalidInput, 401 Unauthenticated (so is a refused sign-in), 403 PermissionDenied, 404
// NotFound. An answer that does not decode is Unknown.
//
// Every GET /v1/alerts goes out through QueryAlerts, which refuses the limits that make the
// engine's listing loop forever (see AlertQuery); ListAlerts and CountAlerts page through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/engine_time.h"
#include "crowdsec/records.h"

namespace palisor::crowdsec {

// The payload of the error for an answer with status 400 or above; its text is
// "lapi status %d: %s" (the body untrimmed), its code the status's (see above).
struct LapiError {
    int status = 0;
    std::string body;
};

// The payload of the error for a request that got no whole answer: "lapi %s %s: %w" (or "lapi
// read body: %w" when the answer broke off), the cause saying what became of it (a refused
// connection, the deadline).
struct LapiRequestError {
    std::string method;
    std::string path;
    // Bytes of the request went out before it failed: the engine may have acted on it (false for
    // a connection refused, or a context that had ended before anything was sent).
    bool sent = true;
};

// The payload of the error for an answer of a success status whose body is not what the request
// gives: "lapi decode response: %w".
struct UndecodedAnswer {
    int status = 0;
};

// The payload of the error for an answer longer than the client's cap: "lapi %s %s: %w", the
// cause naming the cap and its setting.
struct AnswerTooLarge {
    size_t limitBytes = 0;
};

// True when `error` itself (not a cause below it) is a LapiError with status 403.
bool IsForbidden(const Error& error);

// The engine's own words in a refusal: the "message" of its JSON body ({"message":"database is
// locked"}), else the body's first line, trimmed; "" for an empty body.
std::string refusalMessage(const LapiError& refusal);

// What the health probe finds: the engine answers and takes Palisor's sign-in; it does not answer
// (or fails on its side); it answers but refuses the sign-in (a changed machine password, a deleted
// machine).
enum class EngineHealth { Healthy, Unreachable, SignInRefused };
// "healthy", "unreachable", "sign-in refused": the status API's and the badge's words.
std::string_view healthName(EngineHealth health);

// How often the health probe tries the sign-in itself (an engine bcrypt-hashes the password at each
// sign-in, about 80 ms of its time).
inline constexpr std::chrono::seconds SignInCheckEvery{60};

// The default cap on one answer of the engine (the setting max_engine_answer_mb).
inline constexpr size_t DefaultMaxAnswerBytes = size_t{64} << 20;

// The most alerts one listing request may ask for. The engine pages its listing internally by
// 100 and, asked for L alerts when M match, never stops once M >= 100 and L - M >= 100; a limit of
// at most 100 always ends, and so does 0 (the engine counts first, then returns every match).
inline constexpr int64_t AlertPageLimit = 100;

// One request of the engine's alert listing, GET /v1/alerts. The time bounds are moments; they
// travel as durations back from the moment of sending, which the engine turns back into moments
// against its own clock. The engine compares since/until with an alert's start_at and
// created_before with its created_at, and lists newest created first.
struct AlertQuery {
    int64_t Limit = AlertPageLimit;           // 1 to AlertPageLimit, or 0 for every matching alert
    std::string Scenario;                     // the engine matches it against the alert's decisions
    std::string IP;                           // the engine matches it against the alert's decisions
    std::string Since;                        // the operator's age filter ("24h", "7d"), sent unchanged
    std::optional<EngineTime> StartedAfter;   // "since"; replaces Since when set
    std::optional<EngineTime> StartedBefore;  // "until"
    std::optional<EngineTime> CreatedBefore;  // "created_before"
    bool HasActiveDecision = false;           // only alerts holding a decision not yet expired
};

namespace detail {
class ConnectionPool;
}

class LAPIClient {
public:
    // Produces the JSON body of a request; called again for a retry.
    using Encoder = std::function<Result<std::string>()>;
    // Decodes an answer body into the caller's destination.
    using Decoder = std::function<Status(std::string_view body)>;

    // Use NewLAPIClient.
    LAPIClient(std::string baseURL, std::string login, std::string password);
    ~LAPIClient();
    LAPIClient(const LAPIClient&) = delete;
    LAPIClient& operator=(const LAPIClient&) = delete;

    // Exchanges login and password for a new token (POST /v1/watchers/login).
    Status Login(const Context& ctx);

    // Healthy when the engine takes Palisor's sign-in and answers a request of the machine's own,
    // GET /v1/alerts/0 (an id no alert has: a small answer, and no listing), below 500 and not 401
    // after the one new sign-in of doJSON. The engine goes on taking a token it gave whatever
    // becomes of the machine's password, so the sign-in itself is tried again when the last good
    // one is older than signInCheckEvery(). SignInRefused when a sign-in is refused or a new token
    // is refused too; Unreachable when no answer comes, or one of 500 or above.
    EngineHealth CheckHealth(const Context& ctx);
    // How old the last good sign-in may be before CheckHealth signs in again (tests shorten it).
    void setSignInCheckEvery(std::chrono::milliseconds every) { signInCheckEvery = every; }
    bool IsHealthy(const Context& ctx) { return CheckHealth(ctx) == EngineHealth::Healthy; }

    // The alerts of the filter, newest first: Offset skipped, then at most Limit (0: all). Paged
    // through QueryAlerts with a time cursor, so that no request can start the engine's loop.
    Result<std::vector<Alert>> ListAlerts(const Context& ctx, const AlertFilter& filter);

    // How many alerts ListAlerts would return for the filter: the same requests and the same
    // acceptance of the answers (failing exactly when ListAlerts fails), but no records are built.
    Result<size_t> CountAlerts(const Context& ctx, const AlertFilter& filter);

    // Sends one listing request; `destination` decodes the answer (not called for an empty body
    // or "null"). A limit outside 0 to AlertPageLimit is refused without sending anything.
    Status QueryAlerts(const Context& ctx, const AlertQuery& query, const Decoder& destination);

    // GET /v1/alerts/ID as a listing row; a missing alert is a LapiError with status 404 (NotFound).
    Result<AlertRow> GetAlertRow(const Context& ctx, int64_t id);

    // GET /v1/alerts/ID in full, with at most `maxDecisions` of its decisions built (all counted);
    // a missing alert is a LapiError with status 404.
    Result<AlertDetail> GetAlert(const Context& ctx, int64_t id, size_t maxDecisions);

    // The cap on one answer's body; larger answers fail ("max_engine_answer_mb").
    void setMaxAnswerBytes(size_t bytes) { maxAnswerBytes.store(bytes); }
    size_t maxAnswer() const { return maxAnswerBytes.load(); }

    // DELETE /v1/alerts/ID. The engine answers {"nbDeleted":"1"}; any other answer of success is
    // no answer of a deletion and fails (UndecodedAnswer).
    Status DeleteAlert(const Context& ctx, int64_t id);

    // The inner steps, reachable from tests. `path` is appended to the base URL as it stands.
    // doJSON signs in again and retries once when doJSONOnce fails with a 401 LapiError.
    Status doJSON(const Context& ctx, std::string_view method, std::string_view path, const Encoder* request,
                  const Decoder* destination);
    Status doJSONOnce(const Context& ctx, std::string_view method, std::string_view path, const Encoder* request,
                      const Decoder* destination);
    // Puts the current token on a request about to be sent: its "Authorization" header line joins
    // `headers` (none while there is no token).
    void setAuth(std::vector<std::string>& headers) const;
    static bool isUnauthorized(const Error& error);

    // The current token (tests).
    std::string currentToken() const;

    const std::string baseURL;
    const std::string login;
    const std::string password;

private:
    mutable std::shared_mutex mu;  // guards token, held only while copying or storing it
    std::string token;
    // When the last good sign-in ended (steady clock, nanoseconds; 0 before any).
    std::atomic<int64_t> signedInAt{0};
    std::chrono::milliseconds signInCheckEvery{SignInCheckEvery};
    std::atomic<size_t> maxAnswerBytes{DefaultMaxAnswerBytes};
    std::unique_ptr<detail::ConnectionPool> pool;
};

std::shared_ptr<LAPIClient> NewLAPIClient(std::string baseURL, std::string login, std::string password);

}  // namespace palisor::crowdsec
