// Sign-in and sign-out: the sign-in page (bare layout), the check of the posted credentials, the
// session on success and its end on sign-out.
//
// A password check is bcrypt, tens of milliseconds of CPU, so sign-in guards it: failures are
// throttled per client address and block (LoginThrottle), the checks run on a small pool of their
// own (never on the threads that serve pages) that holds at most MaxPendingChecks of them, of
// which general checks (addresses that failed, blocks that failed, under the throttle's global
// rate) may take GeneralPendingChecks: the rest is kept for a client with a valid session, an
// address that signed in before and a first try, whose checks also go first. A wrong user name
// is checked against a decoy hash of the same cost, so that it takes as long as a wrong password.
// Each failure is logged with the client address and the user name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/task_pool.h"
#include "handlers/audit.h"
#include "handlers/login_throttle.h"
#include "handlers/renderer.h"
#include "http/request.h"
#include "http/response.h"
#include "middleware/session.h"

namespace palisor::handlers {

// The sign-in form's body limit.
inline constexpr size_t LoginBodyLimit = 2048;
// The sign-out form's body limit (it posts only the CSRF token).
inline constexpr size_t LogoutBodyLimit = 1024;
// Password checks running or waiting at once; beyond it a sign-in is answered 503 at once.
inline constexpr size_t MaxPendingChecks = 8;
// Of them, what general checks may take (see LoginThrottle): the rest is the reserved share.
inline constexpr size_t GeneralPendingChecks = 5;
// The threads of the password checks: half the processors, at least 1, at most 2, so that a flood
// of sign-ins leaves processors to the pages.
unsigned passwordCheckThreads();

class AuthHandler {
public:
    using PasswordCheck = std::function<bool(std::string_view)>;
    // `verifyPassword` checks the configured password; `verifyDecoy` runs the same work against
    // the decoy hash (its answer is ignored).
    AuthHandler(std::shared_ptr<const Renderer> renderer, std::shared_ptr<middleware::SessionStore> sessions,
                std::string uiUsername, PasswordCheck verifyPassword, PasswordCheck verifyDecoy);

    // GET and POST /login.
    void Login(http::ResponseWriter& w, http::Request& r) const;
    // POST /logout: needs the CSRF token; ends the session and clears the cookie.
    void Logout(http::ResponseWriter& w, http::Request& r) const;

    // Sign-ins and sign-outs are recorded in `trail` (failed sign-ins only in the log: anyone can
    // make them, and they would push the operators' changes out of the trail's memory).
    void recordTo(std::shared_ptr<AuditTrail> trail) { audit = std::move(trail); }

private:
    void signIn(http::ResponseWriter& w, http::Request& r) const;

    std::shared_ptr<const Renderer> renderer;
    std::shared_ptr<middleware::SessionStore> sessions;
    std::string uiUsername;
    PasswordCheck verifyPassword;
    PasswordCheck verifyDecoy;
    std::shared_ptr<LoginThrottle> throttle;
    std::shared_ptr<TaskPool> checks;
    std::shared_ptr<AuditTrail> audit;
};

AuthHandler NewAuthHandler(std::shared_ptr<const Renderer> renderer, std::shared_ptr<middleware::SessionStore> sessions,
                           std::string uiUsername, AuthHandler::PasswordCheck verifyPassword,
                           AuthHandler::PasswordCheck verifyDecoy);

}  // namespace palisor::handlers
