// HostCheck: answers only requests that name one of the hosts the dashboard is published under.
// A page of another site that makes its name resolve to this server (DNS rebinding) reaches it
// from the operator's own browser with that name in Host: such a request is answered 421 before
// the sign-in, its throttle or any page sees it, and a Host that is no host at all gets 400.
//
//   auto hosts = std::make_shared<const middleware::PublicHosts>(
//       middleware::PublicHosts{{"localhost", "127.0.0.1", "[::1]"}, trustedProxies});
//   http::Chain(handler, {middleware::HostCheck(hosts), ...});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/network.h"
#include "http/request.h"
#include "http/response.h"

namespace palisor::middleware {

// The hosts the dashboard answers for, each in the form of hostName (base/network.h) ("example.org",
// "192.0.2.7", "[2001:db8::1]"), and the proxies whose X-Forwarded-Host names the host the
// client asked for.
struct PublicHosts {
    std::vector<std::string> names;
    std::vector<IPNetwork> trustedProxies;
};

enum class HostVerdict {
    Listed,     // the request may go on
    Malformed,  // 400: the Host (or the forwarded host) is no host
    NotListed,  // 421: a host this server does not answer for
};

// The host a request names: from a trusted proxy the last X-Forwarded-Host entry when there is
// one, else the Host field and, for an absolute target, the target's authority as well. A
// request without Host (HTTP/1.0) names none and is Listed.
HostVerdict judgeHost(const PublicHosts& hosts, const http::Request& r);

// Refuses what judgeHost does not list (400 or 421, plain text), else calls the next handler.
http::Middleware HostCheck(std::shared_ptr<const PublicHosts> hosts);

// The public_hosts of a listener on `listenAddress` (":8080", "127.0.0.1:8080", "[::1]:8080")
// when none are configured: "localhost", "127.0.0.1", "[::1]", the listener's own host, the
// machine's name (and its first label), and when the listener takes every interface, the
// addresses of the machine's interfaces.
std::vector<std::string> DefaultPublicHosts(std::string_view listenAddress);

}  // namespace palisor::middleware
