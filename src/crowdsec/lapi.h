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
// exactly one new sign-in and one retry. The client is safe for concurrent use; it keeps its
// connections open for reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/records.h"

namespace palisor::crowdsec {

// The payload of the error for an answer with status 400 or above; its text is
// "lapi status %d: %s" (the body untrimmed).
struct LapiError {
    int status = 0;
    std::string body;
};

// True when `error` itself (not a cause below it) is a LapiError with status 403.
bool IsForbidden(const Error& error);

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

    // True when GET /v1/decisions?limit=1 gets any answer with a status below 500.
    bool IsHealthy(const Context& ctx);

    // GET /v1/alerts with the filter; the offset is applied here, after asking for limit + offset.
    Result<std::vector<Alert>> ListAlerts(const Context& ctx, const AlertFilter& filter);

    // How many alerts ListAlerts would return for the filter: the same request and the same
    // acceptance of the answer (failing exactly when ListAlerts fails), but no records are built.
    Result<size_t> CountAlerts(const Context& ctx, const AlertFilter& filter);

    // DELETE /v1/alerts/ID.
    Status DeleteAlert(const Context& ctx, int64_t id);

    // The inner steps, reachable from tests. `path` is appended to the base URL as it stands.
    // doJSON signs in again and retries once when doJSONOnce fails with a 401 LapiError.
    Status doJSON(const Context& ctx, std::string_view method, std::string_view path, const Encoder* request,
                  const Decoder* destination);
    Status doJSONOnce(const Context& ctx, std::string_view method, std::string_view path, const Encoder* request,
                      const Decoder* destination);
    // The "Authorization" header line for the current token, or "" when the token is empty.
    std::string setAuth();
    static bool isUnauthorized(const Error& error);

    // The current token (tests).
    std::string currentToken() const;

    const std::string baseURL;
    const std::string login;
    const std::string password;

private:
    mutable std::shared_mutex mu;  // guards token, held only while copying or storing it
    std::string token;
    std::unique_ptr<detail::ConnectionPool> pool;
};

std::shared_ptr<LAPIClient> NewLAPIClient(std::string baseURL, std::string login, std::string password);

}  // namespace palisor::crowdsec
