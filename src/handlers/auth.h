// Sign-in and sign-out: the sign-in page (bare layout), the check of the posted credentials, the
// session cookie on success and the clearing cookie on sign-out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "handlers/renderer.h"
#include "http/request.h"
#include "http/response.h"

namespace palisor::handlers {

// The sign-in form's body limit.
inline constexpr size_t LoginBodyLimit = 2048;

class AuthHandler {
public:
    using PasswordCheck = std::function<bool(std::string_view)>;
    AuthHandler(std::shared_ptr<const Renderer> renderer, std::string secret, std::string uiUsername,
                PasswordCheck verifyPassword);

    // GET and POST /login.
    void Login(http::ResponseWriter& w, http::Request& r) const;
    // POST /logout.
    void Logout(http::ResponseWriter& w, http::Request& r) const;

private:
    std::shared_ptr<const Renderer> renderer;
    std::string secret;
    std::string uiUsername;
    PasswordCheck verifyPassword;
};

AuthHandler NewAuthHandler(std::shared_ptr<const Renderer> renderer, std::string secret, std::string uiUsername,
                           AuthHandler::PasswordCheck verifyPassword);

}  // namespace palisor::handlers
