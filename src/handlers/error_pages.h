// The styled error page in place of the plain-text refusals 403, 404 and 405, whoever gives them
// (the router for an unknown path or method, a handler through http::PlainError): the status and the
// headers stay (Allow among them), the page replaces the text. The JSON API ("/api/...") and the
// static files ("/static/...") keep their plain answers, which scripts and browsers read as they
// are. A signed-in request gets the page in the full layout; any other request, and every 403,
// gets it in the bare layout, which shows nothing of a session.
//
//   http::Chain(mux, {Logger(), SecureHeaders(), Recovery(), ErrorPages(deps), SessionAuth(sessions)});
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

http::Middleware ErrorPages(Deps deps);

// The page's heading for a status: "Forbidden", "Page not found", "Method not allowed".
std::string errorPageMessage(http::StatusCode status);

}  // namespace palisor::handlers
