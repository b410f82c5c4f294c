// Sign-in and sign-out.
#include "handlers/auth.h"

#include "base/text.h"
#include "handlers/pages.h"
#include "middleware/session.h"

namespace palisor::handlers {

AuthHandler::AuthHandler(std::shared_ptr<const Renderer> r, std::string s, std::string user, PasswordCheck check)
    : renderer(std::move(r)), secret(std::move(s)), uiUsername(std::move(user)), verifyPassword(std::move(check)) {}

AuthHandler NewAuthHandler(std::shared_ptr<const Renderer> renderer, std::string secret, std::string uiUsername,
                           AuthHandler::PasswordCheck verifyPassword) {
    return AuthHandler(std::move(renderer), std::move(secret), std::move(uiUsername), std::move(verifyPassword));
}

void AuthHandler::Login(http::ResponseWriter& w, http::Request& r) const {
    if (r.method() == "GET") {
        // Only the presence of a cookie is tested: a stale one is cleared by the guard on "/",
        // which sends the browser back here without it.
        if (r.cookie(middleware::SessionCookieName)) {
            http::Redirect(w, r, "/", 303);
            return;
        }
        renderer->Render(w, "login", LoginData{});
        return;
    }
    if (r.method() != "POST") {
        http::Error(w, "method not allowed", 405);
        return;
    }
    auto form = r.parseForm(LoginBodyLimit);
    if (!form) {
        renderer->Render(w, "login", LoginData{"Login", "Invalid request."});
        return;
    }
    std::string user(trimSpace(form->get("username")));
    std::string password = form->get("password");
    // The password is checked only for the right user name.
    if (user == uiUsername && verifyPassword(password)) {
        http::setCookie(w, middleware::NewSessionCookie(secret, user));
        http::Redirect(w, r, "/", 303);
        return;
    }
    renderer->Render(w, "login", LoginData{"Login", "Invalid credentials."});
}

void AuthHandler::Logout(http::ResponseWriter& w, http::Request& r) const {
    middleware::ClearSessionCookie(w);
    http::Redirect(w, r, "/login", 303);
}

}  // namespace palisor::handlers
