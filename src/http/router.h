// Method-and-path request routing with the router's own answers:
//   - a path not in canonical form ("." or ".." segments, repeated slashes): 301 to the cleaned
//     path, query kept; the request is never served under the cleaned path directly;
//   - "/tree" when only the prefix route "/tree/" exists: 301 to "/tree/";
//   - a path no route covers: 404 "404 page not found";
//   - a covered path with another method: 405 "Method Not Allowed" with Allow listing the
//     accepted methods sorted and joined by ", " (a GET route also answers HEAD).
//
//   http::Router router;
//   router.handlePrefix("GET", "/static/", files);
//   router.handle("GET", "/login", login);
//   router.handle("GET", "/", dashboard);     // the root path only
//   http::Handler root = router.handler();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/response.h"

namespace palisor::http {

// Whether a route's handler may block (on cscli, the Local API, a password check): Never marks
// a handler that only computes from memory (the static file server), so that the server may run
// it on an I/O thread (see answersWithoutBlocking).
enum class Blocking { May, Never };

class Router {
public:
    Router();

    // Serves exactly `path` for `method`.
    void handle(std::string method, std::string path, Handler handler, Blocking blocking = Blocking::May);
    // Serves `prefix` (which ends with "/") and every path below it for `method`.
    void handlePrefix(std::string method, std::string prefix, Handler handler, Blocking blocking = Blocking::May);

    void serve(ResponseWriter& w, Request& r) const;

    // True when serve() answers `r` without blocking: with one of its own answers (301, 404, 405)
    // or through a route marked Blocking::Never.
    bool answersWithoutBlocking(const Request& r) const;

    // The routes of the table, in the order they were added: each method and its path (a prefix
    // route's ends with "/").
    struct RouteName {
        std::string method;
        std::string path;
        bool prefix = false;
    };
    std::vector<RouteName> routes() const;

    // A handler sharing this router's table; routes added later are seen by it.
    Handler handler() const;

private:
    struct Route {
        std::string method;
        std::string pattern;
        bool prefix;
        Handler handler;
        Blocking blocking;
    };
    struct Table {
        std::vector<Route> routes;
    };
    const Route* match(const std::string& method, const std::string& path) const;
    // The route serve() hands `r` to, nullptr when it answers itself; `clean` gets the cleaned path.
    const Route* routeFor(const Request& r, std::string& clean) const;
    void allowedMethods(const std::string& path, std::vector<std::string>& out) const;
    std::shared_ptr<Table> table;
};

}  // namespace palisor::http
