// The access log, the security headers and the failure catcher: the middlewares around the session
// guard (the log and the headers outside it, so that its answers are logged and carry the headers
// too; the catcher just outside it, so that nothing inside escapes unanswered).
#pragma once

#include <string_view>

#include "base/log.h"
#include "http/response.h"

namespace palisor::middleware {

// Wraps the server's writer to learn the status of an answer: the first status is recorded and
// passed on, later ones are dropped; body bytes pass through. Nothing else is offered.
class responseWriter final : public http::ResponseWriter {
public:
    explicit responseWriter(http::ResponseWriter& wrapped) : inner(wrapped) {}
    http::Headers& header() override { return inner.header(); }
    void writeHeader(http::StatusCode code) override;
    bool write(std::string_view bytes) override;
    bool writeOwned(std::string&& bytes) override;

    http::StatusCode status() const { return recorded; }
    bool written() const { return wrote; }
    // A write did not reach the client (it went away, or stopped reading).
    bool failed() const { return lost; }

private:
    http::ResponseWriter& inner;
    http::StatusCode recorded = http::StatusCode::Ok;
    bool wrote = false;
    bool lost = false;
};

// The request attribute by which a handler says its answer stops short of what it meant to send
// (a download cut midway), and why; the access log carries it.
inline constexpr std::string_view AnswerCutAttribute = "palisor.answer-cut";

// Logs "METHOD PATH STATUS ELAPSED CLIENT" for each request once its handler returns (CLIENT:
// Request::clientAddress()), followed by " cut: WHY" for an answer that did not go out whole: one
// its handler says it cut (AnswerCutAttribute), or one a write of which did not reach the client;
// as `mode` says: every request, those answered with 400 or above or cut, or none. The log escapes
// control characters in the path. A request without a valid session (Request::signedIn) that the
// mode logs is logged so only when it is the first of its client address in the interval
// (LogSummary); the others are counted, and the count goes out as one line per address when the
// interval ends.
http::Middleware Logger(log::AccessLogMode mode = log::AccessLogMode::All);

// The CSP of every answer: scripts, styles, images and requests from this origin only. No inline
// script and no event-handler attribute runs ('unsafe-inline' is not given for scripts; every
// page script is a file under /static/js/). Inline style attributes stay allowed, since the
// templates use them; no style element or sheet from elsewhere loads. Fonts fall under
// default-src: the style sheet names system fonts only. No plugin, no <base> and no form target
// outside this origin, and no framing.
inline constexpr std::string_view ContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// How long a browser keeps to HTTPS once it has seen Strict-Transport-Security: a year.
inline constexpr std::string_view StrictTransportSecurity = "max-age=31536000";

// The headers every answer carries: X-Content-Type-Options, X-Frame-Options, X-XSS-Protection,
// Referrer-Policy, Content-Security-Policy, and Strict-Transport-Security when served over HTTPS.
// The server adds them to its own answers as well (http::ServerOptions::ownAnswerHeaders).
http::Headers SecurityHeaders(bool https);

// Sets SecurityHeaders (replacing earlier values) and, on every path outside "/static/" (pages,
// the JSON API, redirects), Cache-Control "no-store", then calls the next handler.
http::Middleware SecureHeaders(bool https = false);

// Catches any exception escaping the next handler: logs "panic: VALUE\nSTACK" and answers 500
// "internal server error" (dropped when a status already went out; the text is then appended).
http::Middleware Recovery();

}  // namespace palisor::middleware
