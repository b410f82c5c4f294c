// Route matching and the router's own 301, 404 and 405 answers.
#include "http/router.h"

#include <algorithm>

#include "http/path.h"

namespace palisor::http {

// Copies of a Router share this one table, which is why handler() can capture a copy and still see
// routes added later.
Router::Router() : table(std::make_shared<Table>()) {}

void Router::handle(std::string method, std::string path, Handler handler, Blocking blocking) {
    table->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler), blocking});
}

void Router::handlePrefix(std::string method, std::string prefix, Handler handler, Blocking blocking) {
    table->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler), blocking});
}

namespace {

// The rule is one-way: a GET route takes HEAD, but a HEAD route does not take GET.
bool methodAccepts(const std::string& routeMethod, const std::string& method) {
    return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

// The comparison is by characters, so the trailing "/" of a prefix is what keeps "/static/" from
// covering "/statics". "/static/" itself is covered, "/static" is not.
bool covers(bool prefix, const std::string& pattern, const std::string& path) {
    if (!prefix) return pattern == path;
    return path.size() >= pattern.size() && path.compare(0, pattern.size(), pattern) == 0;
}

}  // namespace

// The result points into table->routes, so it holds only until the next route is added.
const Router::Route* Router::match(const std::string& method, const std::string& path) const {
    // An exact route beats a prefix route; among prefix routes the longest wins.
    const Route* best = nullptr;
    for (const Route& route : table->routes) {
        if (!methodAccepts(route.method, method) || !covers(route.prefix, route.pattern, path)) continue;
        // With duplicate exact routes the first one added wins.
        if (!route.prefix) return &route;
        // The strict comparison keeps the earlier of two equal prefixes.
        if (best == nullptr || route.pattern.size() > best->pattern.size()) best = &route;
    }
    return best;
}

void Router::allowedMethods(const std::string& path, std::vector<std::string>& out) const {
    for (const Route& route : table->routes) {
        if (!covers(route.prefix, route.pattern, path)) continue;
        out.push_back(route.method);
        if (route.method == "GET") out.emplace_back("HEAD");
    }
}

// Repeats the checks of serve() in the same order; change both together, or
// answersWithoutBlocking() will misjudge what serve() does.
const Router::Route* Router::routeFor(const Request& r, std::string& clean) const {
    const std::string& path = r.path();
    clean = canonicalPath(path);
    if (clean.back() != '/' && match(r.method(), clean) == nullptr && match(r.method(), clean + "/") != nullptr) {
        return nullptr;
    }
    if (clean != path) return nullptr;
    return match(r.method(), clean);
}

bool Router::answersWithoutBlocking(const Request& r) const {
    std::string clean;
    const Route* route = routeFor(r, clean);
    return route == nullptr || route->blocking == Blocking::Never;
}

void Router::serve(ResponseWriter& w, Request& r) const {
    const std::string& path = r.path();
    std::string clean = canonicalPath(path);
    std::string query = r.rawQuery().empty() ? std::string() : "?" + r.rawQuery();

    // Tested before the cleaned-path redirect, so "/a/../tree" reaches "/tree/" in one redirect
    // instead of two. A prefix route "/" already matches "/tree" and so rules this redirect out.
    if (clean.back() != '/' && match(r.method(), clean) == nullptr && match(r.method(), clean + "/") != nullptr) {
        Redirect(w, r, escapePath(clean + "/") + query, StatusCode::MovedPermanently);
        return;
    }
    if (clean != path) {
        Redirect(w, r, escapePath(clean) + query, StatusCode::MovedPermanently);
        return;
    }
    if (const Route* route = match(r.method(), clean)) {
        route->handler(w, r);
        return;
    }
    std::vector<std::string> allowed;
    allowedMethods(clean, allowed);
    // POST "/tree" with only a GET prefix route "/tree/" gets no redirect above; this second look
    // finds GET and HEAD, making the answer 405 rather than 404.
    if (clean.back() != '/') allowedMethods(clean + "/", allowed);
    if (allowed.empty()) {
        NotFound(w, r);
        return;
    }
    // unique() drops only adjacent repeats, hence the sort: GET routes "/" and "/static/" both
    // covering a path give GET, HEAD, GET, HEAD, sent as "GET, HEAD".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    w.header().set("Allow", allow);
    PlainError(w, "Method Not Allowed", StatusCode::MethodNotAllowed);
}

Handler Router::handler() const {
    // The captured copy keeps the table alive even after this Router is gone.
    Router copy = *this;
    return [copy](ResponseWriter& w, Request& r) { copy.serve(w, r); };
}

std::vector<Router::RouteName> Router::routes() const {
    std::vector<RouteName> names;
    for (const Route& route : table->routes) names.push_back({route.method, route.pattern, route.prefix});
    return names;
}

}  // namespace palisor::http
