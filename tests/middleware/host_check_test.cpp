// The Host allow-list: which Host values pass, which are refused 400 (no host) or 421 (another
// host, as a DNS rebinding page sends), the forwarded host of a trusted proxy, and the defaults.
#include "middleware/host_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/text.h"
#include "http/recorder.h"

namespace palisor::middleware {
namespace {

PublicHosts hosts(std::vector<IPNetwork> proxies = {}) {
    return PublicHosts{{"localhost", "127.0.0.1", "[::1]", "palisor.example.org"}, std::move(proxies)};
}

// The answer of the check for a request with `host` (none when nullopt) from `peer`.
int answer(const PublicHosts& allowed, std::optional<std::string> host, std::string peer = "192.0.2.9:5000",
           std::vector<std::pair<std::string, std::string>> extra = {}, std::string target = "/login") {
    auto r = http::Request::make("POST", target);
    EXPECT_TRUE(r.ok());
    if (host) r->headers().add("Host", *host);
    for (auto& [name, value] : extra) r->headers().add(name, value);
    r->setRemoteAddress(std::move(peer));
    bool reached = false;
    http::Handler root =
        HostCheck(std::make_shared<const PublicHosts>(allowed))([&](http::ResponseWriter& w, http::Request&) {
            reached = true;
            w.write("page");
        });
    http::ResponseRecorder w;
    root(w, *r);
    EXPECT_EQ(reached, w.status() == 200) << host.value_or("(none)");
    return http::code(w.status());
}

TEST(HostCheck, OnlyListedHostsReachThePages) {
    struct Case {
        std::string host;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1:8080", 200},
             {"localhost", 200},
             {"LOCALHOST:8080", 200},
             {"localhost.:8080", 200},
             {"[::1]:8080", 200},
             {"[0:0:0:0:0:0:0:1]", 200},
             {"Palisor.Example.ORG", 200},
             {" 127.0.0.1:8080 ", 200},
             {"127.0.0.1:", 200},
             // Another site's name, as a rebinding page sends it, and names close to listed ones.
             {"rebind.example:8080", 421},
             {"palisor.example.org.evil.test", 421},
             {"127.0.0.2:8080", 421},
             {"[::2]", 421},
             // No host at all.
             {"", 400},
             {"a b", 400},
             {"a/b", 400},
             {"a@b", 400},
             {"::1", 400},
             {"::1:8080", 400},
             {"[::1", 400},
             {"[::1]x", 400},
             {"[localhost]", 400},
             {"localhost:80:80", 400},
             {"localhost:http", 400},
             {"localhost:123456", 400},
             {"local\thost", 400},
             {"%6cocalhost", 400},
             {std::string(256, 'a'), 400},
         }) {
        EXPECT_EQ(answer(hosts(), c.host), c.status) << quote(c.host);
    }
    // HTTP/1.0 without Host names no host to rebind.
    EXPECT_EQ(answer(hosts(), std::nullopt), 200);
    // An absolute target names its host as well.
    EXPECT_EQ(answer(hosts(), "127.0.0.1", "192.0.2.9:5000", {}, "http://rebind.example/login"), 421);
    EXPECT_EQ(answer(hosts(), "127.0.0.1", "192.0.2.9:5000", {}, "http://LOCALHOST:8080/login"), 200);
}

TEST(HostCheck, ATrustedProxyNamesTheHostInXForwardedHost) {
    PublicHosts behind = hosts(*parseNetworkList("127.0.0.1"));
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The proxy's own Host is its upstream; the host the browser asked for is forwarded.
    EXPECT_EQ(answer(behind, "127.0.0.1:8090", "127.0.0.1:4000", Fields{{"X-Forwarded-Host", "palisor.example.org"}}),
              200);
    EXPECT_EQ(answer(behind, "127.0.0.1:8090", "127.0.0.1:4000", Fields{{"X-Forwarded-Host", "rebind.example"}}), 421);
    // The nearest proxy's entry counts, not what the client put before it.
    EXPECT_EQ(answer(behind, "127.0.0.1:8090", "127.0.0.1:4000",
                     Fields{{"X-Forwarded-Host", "rebind.example, palisor.example.org"}}),
              200);
    EXPECT_EQ(answer(behind, "127.0.0.1:8090", "127.0.0.1:4000",
                     Fields{{"X-Forwarded-Host", "palisor.example.org"}, {"X-Forwarded-Host", "a b"}}),
              400);
    // From anyone else the header is the client's own words, and Host decides.
    EXPECT_EQ(answer(behind, "rebind.example", "192.0.2.9:5000", Fields{{"X-Forwarded-Host", "palisor.example.org"}}),
              421);
    EXPECT_EQ(answer(behind, "127.0.0.1:8090", "[::1]:5000", Fields{{"X-Forwarded-Host", "rebind.example"}}), 200);
}

TEST(DefaultPublicHosts, TheLoopbackNamesTheListenerAndTheMachine) {
    auto has = [](const std::vector<std::string>& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    char machine[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
    auto onLoopback = DefaultPublicHosts("127.0.0.1:8080");
    for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_TRUE(has(onLoopback, name)) << name;
    EXPECT_TRUE(has(onLoopback, asciiLower(machine)));
    EXPECT_TRUE(has(DefaultPublicHosts("[2001:DB8::7]:8080"), "[2001:db8::7]"));
    EXPECT_TRUE(has(DefaultPublicHosts("dash.example.org:8080"), "dash.example.org"));
    // Every interface: its addresses too (loopback's at least), never a wildcard.
    auto everywhere = DefaultPublicHosts(":8080");
    EXPECT_FALSE(has(everywhere, "[::]"));
    EXPECT_FALSE(has(everywhere, "0.0.0.0"));
    EXPECT_GT(everywhere.size(), onLoopback.size() - 1);
}

}  // namespace
}  // namespace palisor::middleware
