// The Host allow-list.
#include "middleware/host_check.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "http/address.h"

namespace palisor::middleware {
namespace {

// The peer of a request ("ip:port" or "[ip]:port") as an address.
std::optional<IPAddress> peerAddress(std::string_view peer) {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:5000"
    // gives "[::1]", and without its brackets "::1". A peer that does not parse yields nullopt,
    // which judgeHost treats as not a trusted proxy.
    size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view address = peer.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    auto parsed = parseIPAddress(address);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// The last entry of the last X-Forwarded-Host field: what the nearest proxy set.
std::optional<std::string_view> forwardedHost(const http::Request& r) {
    // Each matching field overwrites the one before, so the last field wins, and within it the
    // text after the last comma: "a.example,b.example" leaves b.example. Earlier entries may come
    // from the client itself. The view points into the request's headers and must not outlive
    // them.
    std::optional<std::string_view> last;
    for (const auto& [name, value] : r.headers().fields()) {
        if (!equalFold(name, "X-Forwarded-Host")) continue;
        std::string_view entry = value;
        size_t comma = entry.rfind(',');
        if (comma != std::string_view::npos) entry = entry.substr(comma + 1);
        last = entry;
    }
    return last;
}

// The authority of an absolute request target ("http://host:port/path"), if it is one.
std::optional<std::string_view> targetAuthority(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (startsWithFold(target, scheme)) {
            std::string_view rest = target.substr(scheme.size());
            return rest.substr(0, rest.find_first_of("/?#"));
        }
    }
    return std::nullopt;
}

// The comparison is exact, so it relies on hosts.names holding the same form that hostName gives
// for the request's value.
HostVerdict judgeOne(const PublicHosts& hosts, std::string_view value) {
    auto name = hostName(value);
    if (!name) return HostVerdict::Malformed;
    bool listed = std::find(hosts.names.begin(), hosts.names.end(), *name) != hosts.names.end();
    return listed ? HostVerdict::Listed : HostVerdict::NotListed;
}

// Stores the form of hostName, the one judgeOne compares with. A name that hostName refuses is
// kept as given, and empty names and duplicates are dropped, so callers may add the same host
// twice.
void addUnique(std::vector<std::string>& names, std::string name) {
    if (auto host = hostName(name)) name = *host;
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// An address as the list writes it: IPv6 in brackets.
std::string listed(const IPAddress& address) {
    std::string text = address.text();
    if (!address.v4) {
        text.insert(text.begin(), '[');
        text.push_back(']');
    }
    return text;
}

}  // namespace

HostVerdict judgeHost(const PublicHosts& hosts, const http::Request& r) {
    // The forwarded host counts only if the connection itself comes from a listed proxy, since any
    // client can send the field. When it counts, its verdict is final: target and Host are not
    // looked at. A proxy that sends no such field falls through to the ordinary checks.
    if (!hosts.trustedProxies.empty()) {
        auto peer = peerAddress(r.remoteAddress());
        if (peer && containsAddress(hosts.trustedProxies, *peer)) {
            if (auto forwarded = forwardedHost(r)) return judgeOne(hosts, *forwarded);
        }
    }
    // A listed authority is not enough by itself: the Host field is still judged afterwards, so
    // both must be listed when both are present.
    if (auto authority = targetAuthority(r.target())) {
        if (HostVerdict verdict = judgeOne(hosts, *authority); verdict != HostVerdict::Listed) return verdict;
    }
    // Tests for presence, not for content: a Host field that is there but empty still goes to
    // judgeOne.
    if (!r.headers().has("Host")) return HostVerdict::Listed;
    return judgeOne(hosts, r.headers().get("Host"));
}

http::Middleware HostCheck(std::shared_ptr<const PublicHosts> hosts) {
    // The list is shared and const, so each handler built here holds the same copy and requests
    // only read it. On a refusal next is never called.
    return [hosts = std::move(hosts)](http::Handler next) -> http::Handler {
        return [hosts, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
            switch (judgeHost(*hosts, r)) {
                case HostVerdict::Listed:
                    next(w, r);
                    return;
                case HostVerdict::Malformed:
                    http::PlainError(w, "400 Bad Request: malformed Host header", http::StatusCode::BadRequest);
                    return;
                case HostVerdict::NotListed:
                    // The name is not repeated: it is the other site's.
                    http::PlainError(w,
                                     "421 Misdirected Request: this server does not answer for that host name "
                                     "(see public_hosts)",
                                     http::StatusCode::MisdirectedRequest);
                    return;
            }
        };
    };
}

std::vector<std::string> DefaultPublicHosts(std::string_view listenAddress) {
    std::vector<std::string> names;
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) addUnique(names, name);
    // Stays true for ":8080", whose host is empty, and for an address that cannot be split; a
    // named host or a specific address turns it off.
    bool everyInterface = true;
    if (auto hostPort = http::splitHostPort(std::string(listenAddress))) {
        const std::string& host = hostPort->host;
        if (auto address = parseIPAddress(host)) {
            IPAddress any{};
            IPAddress anyV4 = *parseIPAddress("0.0.0.0");
            everyInterface = *address == any || *address == anyV4;
            if (!everyInterface) addUnique(names, listed(*address));
        } else if (!host.empty()) {
            everyInterface = false;
            addUnique(names, host);
        }
    }
    char machine[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the last one stays zero: gethostname need not
    // terminate a name it had to cut.
    if (::gethostname(machine, sizeof machine - 1) == 0 && machine[0] != '\0') {
        std::string name = asciiLower(machine);
        addUnique(names, name);
        // "box.example.org" also adds "box". A dot in first place would give an empty label and is
        // skipped.
        if (size_t dot = name.find('.'); dot != std::string::npos && dot > 0) addUnique(names, name.substr(0, dot));
    }
    if (everyInterface) {
        ifaddrs* interfaces = nullptr;
        // If the interfaces cannot be read, the list just goes without their addresses; the names
        // added so far stand.
        if (::getifaddrs(&interfaces) == 0) {
            for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
                if (i->ifa_addr == nullptr) continue;
                IPAddress address{};
                if (i->ifa_addr->sa_family == AF_INET) {
                    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
                    address.bytes[10] = address.bytes[11] = 0xFF;
                    std::memcpy(address.bytes.data() + 12, &in->sin_addr, 4);
                    address.v4 = true;
                } else if (i->ifa_addr->sa_family == AF_INET6) {
                    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
                    // A link-local address needs its zone, which no Host carries.
                    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
                    std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
                } else {
                    continue;
                }
                addUnique(names, listed(address));
            }
            ::freeifaddrs(interfaces);
        }
    }
    return names;
}

}  // namespace palisor::middleware
