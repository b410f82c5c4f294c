// Request: target splitting, cookies and form parsing.
#include "http/request.h"

#include "base/text.h"
#include "http/cookie.h"

namespace palisor::http {

// Builds a request from its raw target and answers the handlers' questions about it: cookies,
// client address, attributes and form values. make() fills in method, path, query and body;
// headers and addresses are set on the object afterwards. parseForm() reads those headers to
// decide whether the body is a form and stores its outcome in the request, while query() decodes
// the raw query afresh on every call.
Result<Request> Request::make(std::string method, std::string_view target, std::string body) {
    Request r;
    r.requestMethod = std::move(method);
    r.requestTarget = std::string(target);
    std::string_view rest = target;
    // Absolute form: drop the scheme and authority.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (rest.size() >= scheme.size() && equalFold(rest.substr(0, scheme.size()), scheme)) {
            rest.remove_prefix(scheme.size());
            size_t slash = rest.find_first_of("/?");
            rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            break;
        }
    }
    // Split before decoding, so an escaped question mark stays in the path: "/a%3Fb?c=1" gives
    // path "/a?b" and query "c=1".
    size_t question = rest.find('?');
    std::string_view rawPath = rest.substr(0, question);
    if (question != std::string_view::npos) r.urlQuery = std::string(rest.substr(question + 1));
    auto decoded = unescapeURL(rawPath, false);
    if (!decoded) return palisor::Error::wrap("parse request path", decoded.error());
    r.urlPath = std::move(*decoded);
    if (r.urlPath.empty() && r.requestTarget != "*") r.urlPath.push_back('/');
    r.requestBody = std::move(body);
    return r;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const auto& line : requestHeaders.values("Cookie")) {
        if (auto value = findCookie(line, name)) return value;
    }
    return std::nullopt;
}

std::string Request::clientAddress() const {
    // An address set by the server wins over the one derived from the peer.
    if (!client.empty() || peer.empty()) return client;
    // "ip:port" or "[ip]:port".
    std::string_view address = peer;
    // The last colon is the one before the port, since an IPv6 address has colons of its own:
    // "[::1]:80" is cut to "[::1]", then to "::1".
    size_t colon = address.rfind(':');
    if (colon != std::string_view::npos) address = address.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    return std::string(address);
}

std::string resolveClientAddress(const IPAddress& peer, const Headers& headers, const std::vector<IPNetwork>& trusted) {
    if (trusted.empty() || !containsAddress(trusted, peer)) return peer.text();
    // The entries of every X-Forwarded-For field, in order.
    std::vector<std::string_view> hops;
    // Walked by reference because hops holds views into these values; the copies from
    // Headers::values() would have to be kept alive as well.
    const auto& fields = headers.fields();
    for (const auto& [name, value] : fields) {
        if (!equalFold(name, "X-Forwarded-For")) continue;
        std::string_view rest = value;
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view entry = trimSpace(rest.substr(0, comma));
            if (!entry.empty()) hops.push_back(entry);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // With hops A, B, C where B and C are trusted, the walk takes C, then B, then stops at A and
    // returns it. If B does not parse, C is the answer; with no hops at all, the peer is.
    IPAddress client = peer;
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        auto address = parseIPAddress(*hop);
        if (!address) break;
        client = *address;
        if (!containsAddress(trusted, client)) break;
    }
    return client.text();
}

std::string Request::attribute(std::string_view key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
}

namespace {

bool isFormContentType(std::string_view contentType) {
    // The media type ends at the first ";" (parameters such as charset are ignored).
    std::string_view media = trimSpace(contentType.substr(0, contentType.find(';')));
    return equalFold(media, "application/x-www-form-urlencoded");
}

}  // namespace

Result<FormValues> Request::parseForm(size_t limit) {
    // A failure is kept too, and the first call's limit decides: a 5000-byte form refused under
    // 4096 stays refused when asked again with 10000.
    if (formResult) return *formResult;
    FormValues posted;
    auto parse = [&]() -> Result<FormValues> {
        if (requestMethod == "POST" || requestMethod == "PUT" || requestMethod == "PATCH") {
            if (truncated) return palisor::Error("http: request body too large");
            if (isFormContentType(requestHeaders.get("Content-Type"))) {
                if (requestBody.size() > limit) return palisor::Error("http: request body too large");
                PALISOR_ASSIGN_OR_RETURN(posted, parseQuery(requestBody));
            }
        }
        PALISOR_ASSIGN_OR_RETURN(FormValues fromQuery, parseQuery(urlQuery));
        // Copied, not moved, because posted is still needed alone for postForm(). The body's
        // values come before the query's.
        FormValues values = posted;
        values.append(fromQuery);
        return values;
    };
    formResult = parse();
    // Both stored forms change only on success, so a bad query leaves postForm() empty even when
    // the body parsed.
    if (*formResult) {
        parsedForm = formResult->value();
        parsedPostForm = std::move(posted);
    }
    return *formResult;
}

FormValues Request::query() const {
    FormValues values;
    std::string_view rest = urlQuery;
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        // Each pair is parsed alone so that a bad escape costs only its own pair: "a=1&b=%zz&c=3"
        // yields a and c.
        auto parsed = parseQuery(pair);
        if (parsed) values.append(*parsed);
    }
    return values;
}

}  // namespace palisor::http
