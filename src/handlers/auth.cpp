// Sign-in and sign-out.
#include "handlers/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "handlers/helpers.h"
#include "handlers/pages.h"

namespace palisor::handlers {
namespace {

// The client address as logged: an address as it stands, anything else quoted and escaped so that
// it cannot forge a log line.
std::string loggedAddress(std::string_view address) {
    bool plain = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
    return plain ? std::string(address) : quote(address);
}

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The page a sign-in lands on: `next` when it is a page of this server, else the dashboard.
std::string landing(std::string_view next) {
    return middleware::isLocalTarget(next) ? std::string(next) : std::string("/");
}

// The sign-in page again, with an error, the user name as typed and where to go afterwards.
LoginData again(std::string error, std::string username, std::string_view next) {
    return LoginData{"Login", std::move(error), std::move(username),
                     middleware::isLocalTarget(next) ? std::string(next) : std::string()};
}

}  // namespace

unsigned passwordCheckThreads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1U, 2U); }

AuthHandler::AuthHandler(std::shared_ptr<const Renderer> r, std::shared_ptr<middleware::SessionStore> s,
                         std::string user, PasswordCheck check, PasswordCheck decoy)
    : renderer(std::move(r)),
      sessions(std::move(s)),
      uiUsername(std::move(user)),
      verifyPassword(std::move(check)),
      verifyDecoy(std::move(decoy)),
      throttle(std::make_shared<LoginThrottle>()),
      checks(std::make_shared<TaskPool>(passwordCheckThreads(), MaxPendingChecks)) {}

AuthHandler NewAuthHandler(std::shared_ptr<const Renderer> renderer, std::shared_ptr<middleware::SessionStore> sessions,
                           std::string uiUsername, AuthHandler::PasswordCheck verifyPassword,
                           AuthHandler::PasswordCheck verifyDecoy) {
    return AuthHandler(std::move(renderer), std::move(sessions), std::move(uiUsername), std::move(verifyPassword),
                       std::move(verifyDecoy));
}

void AuthHandler::Login(http::ResponseWriter& w, http::Request& r) const {
    // HEAD is answered as GET (the server sends no body): a monitor may probe the sign-in page.
    if (r.method() == "GET" || r.method() == "HEAD") {
        // Only the presence of a cookie is tested: a stale one is cleared by the guard on "/",
        // which sends the browser back here without it.
        std::string next = r.query().get("next");
        if (r.cookie(middleware::SessionCookieName)) {
            http::Redirect(w, r, landing(next), http::StatusCode::SeeOther);
            return;
        }
        renderer->Render(w, "login", again("", "", next));
        return;
    }
    if (r.method() != "POST") {
        http::PlainError(w, "method not allowed", http::StatusCode::MethodNotAllowed);
        return;
    }
    signIn(w, r);
}

void AuthHandler::signIn(http::ResponseWriter& w, http::Request& r) const {
    // Only a sign-in that succeeds is a line of the trail: anyone can post failed ones, which the
    // log holds (with the client's address) and the throttle bounds.
    if (audit) audit->leaveOut(r);
    if (!sameOrigin(r)) {
        http::PlainError(w, "forbidden", http::StatusCode::Forbidden);
        return;
    }
    if (!r.parseForm(LoginBodyLimit)) {
        renderer->Render(w, "login", again("Invalid request.", "", ""));
        return;
    }
    // Credentials come from the posted body only: a password in a URL ends up in logs and history.
    const FormValues& form = r.postForm();
    std::string user(trimSpace(form.get("username")));
    std::string password = form.get("password");
    std::string next = form.get("next");
    std::string address = r.clientAddress();

    // A client already signed in (a second tab, a stale page) keeps its place in the pool.
    auto cookie = r.cookie(middleware::SessionCookieName);
    bool signedIn = cookie && sessions->Check(*cookie);
    auto admission = throttle->admit(address, signedIn, LoginThrottle::Clock::now());
    if (!admission.admitted && admission.busy) {
        w.header().set("Retry-After", std::to_string(admission.retryAfter.count()));
        renderer->Render(w, "login", again("Too many sign-ins at once. Try again in a moment.", user, next),
                         http::StatusCode::ServiceUnavailable);
        return;
    }
    if (!admission.admitted) {
        w.header().set("Retry-After", std::to_string(admission.retryAfter.count()));
        renderer->Render(
            w, "login",
            again(fmt::format("Too many failed sign-ins. Try again in {} s.", admission.retryAfter.count()), user,
                  next),
            http::StatusCode::TooManyRequests);
        return;
    }

    // A wrong user name costs the same bcrypt work as a wrong password, against the decoy hash.
    bool userMatches = sameText(user, uiUsername);
    auto job = std::make_shared<std::packaged_task<bool()>>(
        [check = userMatches ? verifyPassword : verifyDecoy, password = std::move(password), userMatches]() mutable {
            bool right = check(password);
            OPENSSL_cleanse(password.data(), password.size());
            return userMatches && right;
        });
    std::future<bool> outcome = job->get_future();
    size_t share = admission.reserved ? MaxPendingChecks : GeneralPendingChecks;
    if (!checks->trySubmit([job] { (*job)(); }, share, admission.reserved)) {
        throttle->abandoned(address, admission);
        w.header().set("Retry-After", "1");
        renderer->Render(w, "login", again("Too many sign-ins at once. Try again in a moment.", user, next),
                         http::StatusCode::ServiceUnavailable);
        return;
    }
    bool right = false;
    try {
        right = outcome.get();
    } catch (...) {
        throttle->abandoned(address, admission);
        throw;
    }

    if (right) {
        r.markSignedIn();
        throttle->succeeded(address, LoginThrottle::Clock::now());
        if (audit) audit->recordFor(user, r, {}, Ok());
        http::setCookie(w, sessions->Begin(user));
        http::Redirect(w, r, landing(next), http::StatusCode::SeeOther);
        return;
    }
    std::chrono::seconds lockout = throttle->failed(address, LoginThrottle::Clock::now());
    std::string held = lockout.count() > 0 ? fmt::format("; its sign-ins are refused for {}s", lockout.count()) : "";
    log::warn(fmt::format("sign-in failed for user {} from {}{}", quote(user), loggedAddress(address), held));

    renderer->Render(w, "login", again("Invalid credentials.", user, next));
}

void AuthHandler::Logout(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, LogoutBodyLimit, "/")) return;
    if (audit) audit->record(r, {}, Ok());
    if (auto value = r.cookie(middleware::SessionCookieName)) sessions->End(*value);
    http::setCookie(w, sessions->ClearingCookie());
    http::Redirect(w, r, "/login", http::StatusCode::SeeOther);
}

}  // namespace palisor::handlers
