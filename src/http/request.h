// One HTTP request as the handlers see it: method, decoded path, raw query, headers, cookies,
// the buffered body, form parsing under a per-handler byte limit, a Context that ends when the
// client goes away or the write deadline passes, and a few string attributes that middleware
// attaches on the way in (the CSRF token).
//
//   auto form = request.parseForm(4096);
//   if (!form) return flashRedirect(..., "invalid form data");
//   std::string value = form->get("value");
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/form.h"
#include "base/network.h"
#include "http/headers.h"

namespace palisor::http {

class Request {
public:
    Request() = default;

    // A request for `target` in origin form ("/path?query") or absolute form
    // ("http://host/path?query"). Fails when the path holds a malformed %-escape.
    static Result<Request> make(std::string method, std::string_view target, std::string body = {});

    const std::string& method() const { return requestMethod; }
    // The %-decoded URL path ("/decisions").
    const std::string& path() const { return urlPath; }
    // The query as received, without the "?" ("flash=success&msg=a+b").
    const std::string& rawQuery() const { return urlQuery; }
    // The request target as received ("/decisions?flash=success").
    const std::string& target() const { return requestTarget; }

    Headers& headers() { return requestHeaders; }
    const Headers& headers() const { return requestHeaders; }

    // The value of the first cookie called `name` in the Cookie headers, surrounding double quotes
    // removed; nullopt when there is none.
    std::optional<std::string> cookie(std::string_view name) const;

    const std::string& body() const { return requestBody; }
    // True when the client sent more than the server's body cap; the body is then incomplete and
    // every form read fails.
    bool bodyTruncated() const { return truncated; }

    // Parses the form once: for POST, PUT and PATCH with Content-Type
    // application/x-www-form-urlencoded the body's values (failing when the body exceeds `limit`
    // bytes or the server's cap), then the query's values. A malformed escape fails the parse.
    // Later calls return the first result.
    Result<FormValues> parseForm(size_t limit);
    // The values of the last successful parseForm (empty before one).
    const FormValues& form() const { return parsedForm; }
    // Only the posted body's values of the last successful parseForm, without the query's: what a
    // page of this server posted, never what a link carried.
    const FormValues& postForm() const { return parsedPostForm; }

    // The query's values; pairs that do not decode are skipped.
    FormValues query() const;

    // Ends when the client disconnects or the server's write deadline passes.
    const Context& context() const { return requestContext; }

    // Set by the session guard (and the sign-in) when the request carries a valid session: the
    // server then keeps its connection out of the bounds on clients not signed in, and the access
    // log writes it on a line of its own.
    void markSignedIn() { signedInSession = true; }
    bool signedIn() const { return signedInSession; }

    // A place the request holds in a shared limit (the engine gate) that its handler may give back
    // before it ends: a download gives it back once its rows are read, before it waits on a slow
    // reader. Only the first givePlaceBack() calls `giveBack`; holdPlace(nullptr) forgets it.
    void holdPlace(std::function<void()> giveBack) { placeGiveBack = std::move(giveBack); }
    void givePlaceBack() {
        if (auto giveBack = std::exchange(placeGiveBack, nullptr)) giveBack();
    }

    // Small string attributes attached by middleware; "" when absent.
    void setAttribute(std::string key, std::string value) { attributes[std::move(key)] = std::move(value); }
    std::string attribute(std::string_view key) const;

    // The peer as "ip:port" ("" for requests built in tests).
    const std::string& remoteAddress() const { return peer; }
    // The client's IP address without port: the peer's, or, when the peer is a trusted proxy, the
    // address X-Forwarded-For gives (see resolveClientAddress). Without one set by the server, the
    // address part of remoteAddress() ("" for requests built in tests).
    std::string clientAddress() const;

    // When the server had read the whole request, before handing it to a handler; for a request
    // built without one (tests), the time of the call. A page brought up to date "for this
    // request" takes what the engine said from then on.
    Context::Clock::time_point arrivedAt() const { return arrival ? *arrival : Context::Clock::now(); }

    // Used by the server and by tests.
    void setPath(std::string path) { urlPath = std::move(path); }
    void setBody(std::string body, bool overCap) {
        requestBody = std::move(body);
        truncated = overCap;
    }
    void setContext(Context context) { requestContext = std::move(context); }
    void setRemoteAddress(std::string address) { peer = std::move(address); }
    void setClientAddress(std::string address) { client = std::move(address); }
    void setArrivedAt(Context::Clock::time_point at) { arrival = at; }

private:
    std::string requestMethod = "GET";
    std::string requestTarget = "/";
    std::string urlPath = "/";
    std::string urlQuery;
    Headers requestHeaders;
    std::string requestBody;
    bool truncated = false;
    std::optional<Result<FormValues>> formResult;
    FormValues parsedForm;
    FormValues parsedPostForm;
    Context requestContext = Context::background();
    std::map<std::string, std::string, std::less<>> attributes;
    std::string peer;
    std::string client;
    std::optional<Context::Clock::time_point> arrival;
    bool signedInSession = false;
    std::function<void()> placeGiveBack;
};

// The client address of a request that `peer` sent with `headers`. A peer that is not in `trusted`
// is the client. A trusted peer (a proxy) speaks for the client in X-Forwarded-For: its fields,
// joined in order, list the addresses the request passed, the client first; walking them from the
// right, the first that is not itself a trusted proxy is the client. An entry that is no IP
// address ends the walk there, and the address to its right (the proxy that added it) is the
// client; when every entry is trusted, the left-most is. Nothing is believed beyond the first
// proxy that is not trusted, so a client cannot name itself by sending the header.
std::string resolveClientAddress(const IPAddress& peer, const Headers& headers, const std::vector<IPNetwork>& trusted);

}  // namespace palisor::http
