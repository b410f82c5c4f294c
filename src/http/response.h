// The handler model: a ResponseWriter to answer through, Handler and Middleware, Chain, and the
// standard answers every layer shares (the plain-text error reply and the redirect).
//
//   http::Handler h = http::Chain(router, {guard, logger, headers, recovery});  // guard outermost
//   http::PlainError(w, "forbidden", http::StatusCode::Forbidden);   // "forbidden\n", text/plain
//   http::Redirect(w, r, "/login", http::StatusCode::SeeOther);      // Location: /login
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "http/request.h"
#include "http/status.h"

namespace palisor::http {

// Where a handler writes its answer. Header changes made after the status (or the first body
// bytes) went out are not sent. A body write without a status sends 200 first. Only the first
// status counts. write() returns false once the answer can no longer reach the client (it went
// away, or stopped reading for longer than the write time-out): what follows is dropped, and a
// handler that writes a long answer stops there.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    virtual void writeHeader(StatusCode status) = 0;
    virtual bool write(std::string_view bytes) = 0;
    // As write(), for bytes the caller no longer needs: a writer that keeps the answer takes
    // them as they are when they are its first body bytes (a whole page), without a copy.
    virtual bool writeOwned(std::string&& bytes) { return write(bytes); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps `handler` in `middlewares`, the first in the list outermost.
Handler Chain(Handler handler, const std::vector<Middleware>& middlewares);

// The plain-text error reply: removes Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", sends `status`, then the
// message and a line feed.
void PlainError(ResponseWriter& w, std::string_view message, StatusCode status);

// The plain-text "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// The standard redirect: a relative `location` is made absolute against the request path and
// cleaned (a trailing slash kept), non-ASCII bytes are %-escaped, Location is set, and for GET
// and HEAD (when the handler set no Content-Type) the type is "text/html; charset=utf-8"; a GET
// also gets the body `<a href="LOCATION">Status Text</a>.` and two line feeds.
void Redirect(ResponseWriter& w, Request& r, std::string location, StatusCode status);

// Escapes & < > " ' for HTML text and attributes, and writes control characters as the templates
// do (tmpl::appendHtmlText): NUL as U+FFFD, the others but tab, line feed and carriage return as
// their pictures.
std::string htmlEscape(std::string_view text);
// The same, appended to `out`.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace palisor::http
