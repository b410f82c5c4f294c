// The fault proxy relays whole requests and answers, and applies each fault at its moment: before
// the upstream sees the request, after it answered, or instead of it.
#include "fakes/fault_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/fake_lapi.h"
#include "fakes/raw_http.h"

namespace palisor::fakes {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Drives a FaultProxy with raw client connections and checks both ends: what the client receives,
// and what the FakeLAPI behind the proxy counted. Tests first script the upstream's answers, then
// set a rule, a queue, a picker or a hold, then send. A request is only sent here, so its effect
// on the proxy or the upstream is awaited by polling their records, before a test asserts that
// something has not happened yet. The last test builds its own proxy in order to destroy it while
// requests are still pending.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Waits (bounded) until `condition` holds.
template <class Condition>
bool eventually(Condition condition) {
    // 500 rounds of 10 ms bound the wait at about five seconds, so a condition that never holds
    // fails the test rather than hanging it.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look, for a condition that came true during the last sleep.
    return condition();
}

// The order of the members matters: the proxy is built from the upstream's URL, and, being
// declared last, is destroyed first, while its upstream still exists.
class FaultProxyTest : public ::testing::Test {
protected:
    FakeLAPI upstream;
    FaultProxy proxy{upstream.url()};
};

TEST_F(FaultProxyTest, RelaysRequestsAndAnswersWholeOnOneKeptConnection) {
    // 3 MiB takes the client many receives of at most 16 KiB, so a relay that stopped after one
    // read would show in the body's size.
    std::string big(3 << 20, 'x');
    upstream.on("GET", "/big", FakeResponse::json(200, big));
    upstream.on("POST", "/v1/alerts", FakeResponse::json(201, R"(["7"])"));
    RawConnection conn(static_cast<uint16_t>(proxy.port()));
    ASSERT_TRUE(conn.send(get("/big?limit=0")));
    auto first = conn.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body.size(), big.size());
    // Sent on the same connection: a byte of the first answer left over or missing would spoil the
    // parsing of the second.
    ASSERT_TRUE(conn.send("POST /v1/alerts HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n[{}]"));
    auto second = conn.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 201);
    EXPECT_EQ(second->body, R"(["7"])");

    auto posted = upstream.requests("POST", "/v1/alerts");
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].body, "[{}]");
    EXPECT_EQ(upstream.connections(), 1);  // the upstream connection is kept, too
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].path, "/big");
    EXPECT_EQ(seen[0].query, "limit=0");
    EXPECT_TRUE(seen[0].forwarded);
    EXPECT_EQ(seen[0].status, 200);
    EXPECT_EQ(proxy.forwarded(), 2);
}

TEST_F(FaultProxyTest, RelaysAChunkedAnswerAsItCame) {
    upstream.on(
        "GET", "/chunked",
        FakeResponse::raw(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n[1,2\r\n2\r\n,3\r\n1\r\n]\r\n0\r\n\r\n"));
    auto answer = testing::exchange(static_cast<uint16_t>(proxy.port()), get("/chunked"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[1,2,3]");
    // Sizes 4, 2 and 1 make the 7 bytes of the body. The count of 3 shows that the proxy kept the
    // framing and did not merge the chunks.
    EXPECT_EQ(answer->chunks, 3U);
}

TEST_F(FaultProxyTest, ADelayedRequestReachesTheUpstreamOnlyAfterItsDelay) {
    upstream.on("GET", "/v1/alerts", FakeResponse::json(200, "[]"));
    proxy.setRule({.delayRequest = 1500ms});
    RawConnection conn(static_cast<uint16_t>(proxy.port()));
    ASSERT_TRUE(conn.send(get("/v1/alerts")));
    // The proxy records a request on receipt, before its delay, so this proves that it arrived and
    // that the zero below is not just a slow client.
    ASSERT_TRUE(eventually([&] { return proxy.requests().size() == 1; }));
    EXPECT_EQ(upstream.count("GET", "/v1/alerts"), 0);  // the engine has not acted yet
    auto answer = conn.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(upstream.count("GET", "/v1/alerts"), 1);
}

TEST_F(FaultProxyTest, ADelayedAnswerComesAfterTheUpstreamActed) {
    upstream.on("DELETE", "/v1/alerts/3", FakeResponse::json(200, "{}"));
    proxy.queue({{.delayAnswer = 1500ms}});
    RawConnection conn(static_cast<uint16_t>(proxy.port()));
    ASSERT_TRUE(conn.send("DELETE /v1/alerts/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return upstream.count("DELETE", "/v1/alerts/3") == 1; }));
    // The upstream has counted the request, yet no byte comes within 100 ms, well inside the 1500
    // ms delay.
    EXPECT_FALSE(conn.receiveAtLeast(1, 100ms));  // acted, not yet answered
    auto answer = conn.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(FaultProxyTest, CutsAndGarbageHappenAtTheirMoment) {
    upstream.on("GET", "/v1/alerts", FakeResponse::json(200, "[]"));
    struct Case {
        const char* name;
        FaultAction action;
        int upstreamSaw;
    };
    for (const Case& c : {Case{"cut before", FaultAction::CutBeforeForwarding, 0},
                          Case{"cut after", FaultAction::CutAfterForwarding, 1}}) {
        SCOPED_TRACE(c.name);
        // Starts the count afresh, so that the expected 0 or 1 belongs to this case alone.
        upstream.clearRequests();
        proxy.queue({{.action = c.action}});
        RawConnection conn(static_cast<uint16_t>(proxy.port()));
        ASSERT_TRUE(conn.send(get("/v1/alerts")));
        EXPECT_TRUE(conn.waitClosed());
        // waitClosed keeps whatever arrives before the close, so an empty buffer means that no
        // part of an answer was relayed.
        EXPECT_TRUE(conn.pending().empty());
        EXPECT_EQ(upstream.count("GET", "/v1/alerts"), c.upstreamSaw);
    }
    upstream.clearRequests();
    proxy.queue({{.action = FaultAction::Garbage}});
    auto answer = testing::exchange(static_cast<uint16_t>(proxy.port()), get("/v1/alerts"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "{garbage!");
    EXPECT_EQ(upstream.count("GET", "/v1/alerts"), 0);
}

TEST_F(FaultProxyTest, QueuedRulesComeFirstThenThePickerThenTheStandingRule) {
    upstream.on("GET", "/a", FakeResponse::json(200, "a"));
    upstream.on("GET", "/b", FakeResponse::json(200, "b"));
    // The status 502 tells the standing rule apart from the upstream, which answers 200 to both
    // paths.
    proxy.setRule({.action = FaultAction::Garbage, .garbage = "HTTP/1.1 502 Bad\r\nContent-Length: 0\r\n\r\n"});
    // A queue of one default rule, not an empty queue: it is used up by the first request, and the
    // second falls to the standing rule.
    proxy.queue({{}});  // the first request goes through
    auto port = static_cast<uint16_t>(proxy.port());
    EXPECT_EQ(testing::exchange(port, get("/a"))->status, 200);
    EXPECT_EQ(testing::exchange(port, get("/a"))->status, 502);
    proxy.onRequest([](const ProxiedRequest& r) {
        // "/b" gets through although the standing rule still says 502, which shows that the picker
        // wins; "/a" is cut and yields no answer.
        return r.path == "/b" ? FaultRule{} : FaultRule{.action = FaultAction::CutBeforeForwarding};
    });
    EXPECT_EQ(testing::exchange(port, get("/b"))->body, "b");
    EXPECT_FALSE(testing::exchange(port, get("/a")));
    proxy.clearRules();
    EXPECT_EQ(testing::exchange(port, get("/a"))->body, "a");
}

TEST_F(FaultProxyTest, AHoldKeepsRequestsFromTheUpstreamUntilReleased) {
    upstream.on("GET", "/v1/alerts", FakeResponse::json(200, "[]"));
    proxy.hold();
    RawConnection first(static_cast<uint16_t>(proxy.port()));
    // Two connections, because a held request blocks the thread that serves its connection.
    RawConnection second(static_cast<uint16_t>(proxy.port()));
    ASSERT_TRUE(first.send(get("/v1/alerts?n=1")));
    ASSERT_TRUE(second.send(get("/v1/alerts?n=2")));
    ASSERT_TRUE(eventually([&] { return proxy.requests().size() == 2; }));
    EXPECT_EQ(upstream.count("GET", "/v1/alerts"), 0);
    proxy.release();
    EXPECT_EQ(first.read()->status, 200);
    EXPECT_EQ(second.read()->status, 200);
    EXPECT_EQ(upstream.count("GET", "/v1/alerts"), 2);
}

TEST(FaultProxyLifetime, EndsHeldAndDelayedRequestsWhenDestroyed) {
    FakeLAPI upstream;
    upstream.on("GET", "/slow", FakeResponse::json(200, "{}"));
    auto proxy = std::make_unique<FaultProxy>(upstream.url());
    proxy->onRequest([](const ProxiedRequest& r) {
        // Only the query "held" gets the plain rule, so nothing but the hold can stop that
        // request; the other one waits an hour after the upstream's answer.
        return r.query == "held" ? FaultRule{} : FaultRule{.delayAnswer = std::chrono::hours(1)};
    });
    RawConnection delayed(static_cast<uint16_t>(proxy->port()));
    ASSERT_TRUE(delayed.send(get("/slow?late")));
    ASSERT_TRUE(eventually([&] { return upstream.count("GET", "/slow") == 1; }));
    // Set only once the first request has reached the upstream, so that one thread waits in an
    // answer delay and the other in the hold.
    proxy->hold();
    RawConnection held(static_cast<uint16_t>(proxy->port()));
    ASSERT_TRUE(held.send(get("/slow?held")));
    ASSERT_TRUE(eventually([&] { return proxy->requests().size() == 2; }));
    proxy.reset();  // returns: every thread has ended
    EXPECT_TRUE(delayed.waitClosed());
    EXPECT_TRUE(held.waitClosed());
}

}  // namespace
}  // namespace palisor::fakes
