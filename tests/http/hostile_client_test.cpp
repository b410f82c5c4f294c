// The server against hostile clients: the request parser's rules fed byte for byte, then over
// loopback every oversized or ambiguous request shape answered by the server itself (and the
// next client still served), the security headers on those answers, the client address behind
// trusted proxies, the connection budget under a descriptor limit, and the graceful shutdown.
// Every wait is bounded; nothing asserts how fast anything happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "fakes/limited_server.h"
#include "fakes/raw_http.h"
#include "http/request_parser.h"
#include "http/server.h"

namespace palisor::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// ---- The parser, fed directly ----

struct Parsed {
    int refusal = 0;  // the parser's own refusal status, 0 for none
    bool failed = false;
    bool headerLimit = false;
    std::string method, target, body;
    Headers headers;
};

Parsed parse(std::string_view bytes, detail::RequestParser::Limits limits = {4096, 16}) {
    boost::beast::flat_buffer buffer;
    auto room = buffer.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
    detail::RequestParser parser(limits, buffer);
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done() && buffer.size() > 0) {
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec) break;
    }
    Parsed out;
    out.refusal = parser.refusal().status ? code(*parser.refusal().status) : 0;
    out.headerLimit = ec == boost::beast::http::error::header_limit;
    out.failed = static_cast<bool>(ec) || !parser.is_done();
    out.method = parser.method;
    out.target = parser.target;
    out.body = parser.body;
    out.headers = parser.headers;
    return out;
}

struct ParserCase {
    std::string name;
    std::string bytes;
    int refusal;  // 0: accepted, or refused by Beast's own checks when `failed`
    bool failed;
};

void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name; }

class ParserRules : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ParserRules, Outcome) {
    const ParserCase& c = GetParam();
    Parsed p = parse(c.bytes);
    EXPECT_EQ(p.refusal, c.refusal);
    EXPECT_EQ(p.failed, c.failed);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ParserRules,
    ::testing::Values(
        ParserCase{"plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, false},
        ParserCase{"http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", 0, false},
        ParserCase{"lowerCaseChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n", 0,
                   false},
        ParserCase{"http11WithoutHost", "GET / HTTP/1.1\r\nX: y\r\n\r\n", 400, true},
        ParserCase{"twoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
        ParserCase{"twoHostsHttp10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
        ParserCase{"foldedValue", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400, true},
        ParserCase{"foldedWithTab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n", 400, true},
        ParserCase{"foldedAfterEmpty", "GET / HTTP/1.1\r\nHost: x\r\nX-A:\r\n two\r\n\r\n", 400, true},
        ParserCase{"gzipCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, true},
        ParserCase{"gzipThenChunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
                   true},
        ParserCase{"chunkedTwiceInOneField",
                   "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 501, true},
        ParserCase{"identityThenChunkedFields",
                   "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n",
                   501, true},
        ParserCase{"chunkedInHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
        ParserCase{"lengthAndChunked",
                   "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 0, true},
        ParserCase{"twoLengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", 0,
                   true},
        // Beast itself takes HTTP/1.0 and HTTP/1.1 only.
        ParserCase{"http2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 0, true},
        ParserCase{"http12", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 0, true},
        ParserCase{"http09Style", "GET /\r\n\r\n", 0, true},
        ParserCase{"spaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 0, true},
        ParserCase{"tooManyFields",
                   "GET / HTTP/1.1\r\nHost: x\r\n" +
                       [] {
                           std::string fields;
                           for (int i = 0; i < 16; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
                           return fields;
                       }() +
                       "\r\n",
                   431, true},
        ParserCase{"tooManyTrailerFields",
                   "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
                       [] {
                           std::string fields;
                           for (int i = 0; i < 16; ++i) fields += "T-" + std::to_string(i) + ": v\r\n";
                           return fields;
                       }() +
                       "\r\n",
                   431, true}),
    [](const ::testing::TestParamInfo<ParserCase>& param) { return param.param.name; });

TEST(RequestParser, KeepsTheMessageInOurTypes) {
    Parsed p = parse(
        "POST /a?b=c HTTP/1.1\r\nHost: x\r\nX-Twice: 1\r\nx-twice: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer-Field: dropped\r\n\r\n");
    ASSERT_FALSE(p.failed);
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.target, "/a?b=c");
    EXPECT_EQ(p.body, "abcde");
    EXPECT_EQ(p.headers.values("X-Twice"), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(p.headers.has("Trailer-Field"));
    // Beast's field container holds at most 64 KiB a name or value; ours has no such ceiling, so
    // only the header limit decides.
    std::string big(70000, 'v');
    Parsed large = parse("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", {1 << 20, 16});
    ASSERT_FALSE(large.failed);
    EXPECT_EQ(large.headers.get("X-Big"), big);
    EXPECT_TRUE(parse("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", {65536, 16}).headerLimit);
}

// ---- Over loopback ----

Handler helloHandler() {
    return [](ResponseWriter& w, Request& r) {
        if (r.path() == "/client") {
            w.write(r.clientAddress());
            return;
        }
        if (r.path() == "/slow") {
            // Bounded: ends with its Context or after a second.
            auto until = std::chrono::steady_clock::now() + 1s;
            while (!r.context().done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            w.write(r.context().done() ? "cancelled" : "finished");
            return;
        }
        w.write("hello " + std::to_string(r.body().size()));
    };
}

class HostileClients : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        options.ownAnswerHeaders.set("X-Frame-Options", "DENY");
        auto listening = Server::Listen("127.0.0.1:0", helloHandler(), std::move(options));
        ASSERT_TRUE(listening.ok()) << listening.error().text();
        server = std::move(*listening);
        server->start();
        port = server->port();
    }
    void TearDown() override {
        if (server) server->stop();
    }
    // The next client, on a new connection, is served as usual.
    void expectServed() {
        auto answer = testing::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "hello 0");
    }
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

std::string manyFields(int count, std::string_view prefix) {
    std::string fields;
    for (int i = 0; i < count; ++i) fields += std::string(prefix) + std::to_string(i) + ": v\r\n";
    return fields;
}

std::string chunked(std::string_view afterBody) {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + std::string(afterBody);
}

struct ShapeCase {
    std::string name;
    std::string request;
    int status;  // 0: the connection closes without an answer
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class RequestShapes : public HostileClients, public ::testing::WithParamInterface<ShapeCase> {};

// Each shape is answered by the server itself (or, for what the limits allow, by the handler);
// the connection then closes and the server serves the next client.
TEST_P(RequestShapes, AnsweredAndTheServerGoesOn) {
    start();
    const ShapeCase& c = GetParam();
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected());
    connection.send(c.request);
    auto answer = connection.read();
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->status, c.status);
    if (c.status != 200) {
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_EQ(answer->header("X-Frame-Options"), "DENY");  // the server's own answers carry the headers
        EXPECT_TRUE(connection.waitClosed());
    }
    expectServed();
}

const std::string Big(70000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Oversized, RequestShapes,
    ::testing::Values(
        ShapeCase{"value65534", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(65534, 'a') + "\r\n\r\n", 431},
        ShapeCase{"value70000", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + Big + "\r\n\r\n", 431},
        ShapeCase{"name70000", "GET / HTTP/1.1\r\nHost: x\r\n" + Big + ": v\r\n\r\n", 431},
        ShapeCase{"manyFields", "GET / HTTP/1.1\r\nHost: x\r\n" + manyFields(200, "X-") + "\r\n", 431},
        ShapeCase{"requestLine", "GET /" + Big + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        // Trailers fit the read buffer (header limit and a little) or are refused whole.
        ShapeCase{"trailerWithinLimit", chunked("0\r\nX-T: " + std::string(60000, 't') + "\r\n\r\n"), 200},
        ShapeCase{"trailer70000", chunked("0\r\nX-T: " + Big + "\r\n\r\n"), 400},
        ShapeCase{"manyTrailerFields", chunked("0\r\n" + manyFields(200, "T-") + "\r\n"), 431},
        ShapeCase{"chunkSizeLine", chunked("5;" + Big + "\r\nhello\r\n0\r\n\r\n"), 400},
        ShapeCase{"chunkSizeOverflow", chunked("fffffffffffffffffffff\r\n"), 400}),
    [](const ::testing::TestParamInfo<ShapeCase>& param) { return param.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Strict, RequestShapes,
    ::testing::Values(
        ShapeCase{"obsFold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
        ShapeCase{"gzipCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
        ShapeCase{"codingList", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        ShapeCase{"chunkedInHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        ShapeCase{"lengthAndChunked",
                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                  400},
        ShapeCase{"noHost", "GET / HTTP/1.1\r\n\r\n", 400},
        ShapeCase{"twoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        ShapeCase{"http2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
        ShapeCase{"http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", 200}),
    [](const ::testing::TestParamInfo<ShapeCase>& param) { return param.param.name; });

// Behind trusted proxies the client is the right-most X-Forwarded-For address that is not itself a
// proxy; any other peer is the client, whatever it sends.
TEST_F(HostileClients, ClientAddressThroughTrustedProxies) {
    {
        start();
        auto direct =
            testing::exchange(port, "GET /client HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n");
        ASSERT_TRUE(direct);
        EXPECT_EQ(direct->body, "127.0.0.1");  // no proxy trusted: the header is not believed
        server->stop();
    }
    ServerOptions options;
    options.trustedProxies = *parseNetworkList("127.0.0.0/8, 10.0.0.0/8");
    start(options);
    auto through = testing::exchange(port,
                                     "GET /client HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n"
                                     "X-Forwarded-For: 10.1.1.1\r\n\r\n");
    ASSERT_TRUE(through);
    EXPECT_EQ(through->body, "203.0.113.9");
}

TEST(ResolveClientAddress, RightMostUntrusted) {
    auto trusted = *parseNetworkList("10.0.0.0/8 2001:db8::/32");
    auto resolve = [&](std::string_view peer, std::vector<std::string> forwarded) {
        Headers h;
        for (auto& f : forwarded) h.add("X-Forwarded-For", f);
        return resolveClientAddress(*parseIPAddress(peer), h, trusted);
    };
    EXPECT_EQ(resolve("192.0.2.1", {"203.0.113.9"}), "192.0.2.1");  // the peer is no proxy
    EXPECT_EQ(resolve("10.0.0.1", {}), "10.0.0.1");
    EXPECT_EQ(resolve("10.0.0.1", {"203.0.113.9"}), "203.0.113.9");
    EXPECT_EQ(resolve("10.0.0.1", {"1.1.1.1, 203.0.113.9, 10.2.2.2"}), "203.0.113.9");
    EXPECT_EQ(resolve("::ffff:10.0.0.1", {" 203.0.113.9 "}), "203.0.113.9");
    EXPECT_EQ(resolve("2001:db8::5", {"2001:DB8::7", "2001:db9::1"}), "2001:db9::1");
    EXPECT_EQ(resolve("10.0.0.1", {"10.3.3.3, 10.4.4.4"}), "10.3.3.3");              // every hop trusted
    EXPECT_EQ(resolve("10.0.0.1", {"203.0.113.9, unknown, 10.5.5.5"}), "10.5.5.5");  // no address: stop
    EXPECT_EQ(resolve("10.0.0.1", {"203.0.113.9:4711"}), "10.0.0.1");

    Request bare;
    bare.setRemoteAddress("[2001:db8::1]:443");
    EXPECT_EQ(bare.clientAddress(), "2001:db8::1");
    bare.setClientAddress("192.0.2.44");
    EXPECT_EQ(bare.clientAddress(), "192.0.2.44");
}

TEST(NetworkList, ParsesAndMatches) {
    auto list = parseNetworkList(" 192.0.2.0/24,\t2001:db8::/32 ,127.0.0.1,,::ffff:10.0.0.0/104 ");
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_TRUE(containsAddress(*list, *parseIPAddress("192.0.2.200")));
    EXPECT_FALSE(containsAddress(*list, *parseIPAddress("192.0.3.1")));
    EXPECT_TRUE(containsAddress(*list, *parseIPAddress("2001:db8:ffff::1")));
    EXPECT_TRUE(containsAddress(*list, *parseIPAddress("::ffff:127.0.0.1")));
    EXPECT_TRUE(containsAddress(*list, *parseIPAddress("10.255.0.1")));
    EXPECT_FALSE(containsAddress(*list, *parseIPAddress("127.0.0.2")));
    EXPECT_TRUE(parseNetworkList("")->empty());
    EXPECT_EQ(parseIPNetwork("10.9.8.7/8")->base.text(), "10.0.0.0");
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/+8", "::/129", "::ffff:1.2.3.4/95", "300.1.1.1",
                            "[::1]", "host.example", "1.2.3.4:80"}) {
        EXPECT_FALSE(parseIPNetwork(bad)) << bad;
    }
}

// Past the connection cap, a new client is let in and the longest idle connection closed for it.
TEST_F(HostileClients, IdleConnectionsMakeRoomForANewClient) {
    ServerOptions options;
    options.maxConnections = 20;
    options.descriptorReserve = 40;
    start(options);
    std::vector<RawConnection> idle;
    for (int i = 0; i < 60; ++i) {
        idle.emplace_back(port);
        ASSERT_TRUE(idle.back().connected());
        ASSERT_TRUE(idle.back().send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(idle.back().read()) << i;
    }
    expectServed();
    // The oldest were closed to make room; the server holds no more than its cap.
    int closed = 0;
    for (auto& c : idle) closed += c.waitClosed(closed < 40 ? 2s : 10ms) ? 1 : 0;
    EXPECT_GE(closed, 40);
}

// The case, scaled down: the hard limit at 256 descriptors and 300 kept-alive idle
// connections. A new client is still answered, and a child process can still be started (the
// pipes come from the reserve).
TEST(DescriptorLimit, NewClientAnsweredUnderALowHardLimit) {
    testing::LimitedServer server(PALISOR_LIMITED_SERVER, 256);
    ASSERT_NE(server.port(), 0);
    uint16_t port = server.port();

    std::vector<RawConnection> idle;
    for (int i = 0; i < 300; ++i) {
        idle.emplace_back(port);
        if (!idle.back().connected()) break;
        idle.back().send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        idle.back().read(false, 2s);
    }
    auto hello = testing::exchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->body, "hello");
    auto spawn = testing::exchange(port, "GET /spawn HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(spawn);
    EXPECT_EQ(spawn->body, "spawned");
}

TEST(RaiseDescriptorLimit, ReachesTheHardLimit) {
    auto limit = RaiseDescriptorLimit();
    ASSERT_TRUE(limit) << limit.error().text();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
    EXPECT_EQ(*limit, now.rlim_cur);
}

// Shutdown: accepting ends, an idle connection is closed, a request in flight finishes and is
// answered (with Connection: close), and the server then stops.
TEST_F(HostileClients, ShutdownLetsRequestsInFlightFinish) {
    start();
    RawConnection idle(port);
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.read());
    RawConnection busy(port);
    ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the request is in its handler

    auto stopped = std::async(std::launch::async, [&] { server->shutdown(10s); });
    EXPECT_TRUE(idle.waitClosed());
    auto answer = busy.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "finished");
    EXPECT_EQ(answer->header("Connection"), "close");
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(server->wait().ok());
    EXPECT_FALSE(RawConnection(port).connected());
}

// A request still running when the grace ends has its Context cancelled, so the stop stays bounded.
TEST_F(HostileClients, ShutdownCancelsWhatOutlastsTheGrace) {
    start();
    RawConnection busy(port);
    ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    server->shutdown(200ms);
    auto answer = busy.read(false, 1s);
    if (answer) {
        EXPECT_EQ(answer->body, "cancelled");
    }
    EXPECT_TRUE(server->wait().ok());
}

}  // namespace
}  // namespace palisor::http
