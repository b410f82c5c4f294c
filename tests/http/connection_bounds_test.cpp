// The server's bounds on clients that are not signed in, against hostile clients over loopback:
// idle connections and slow heads hold no more than their bound (the memory budget's count, and
// the resident memory of the process), the oldest are cut first beyond the budget, the bounds
// per client address, a signed-in operator's connection never cut, the operator answered through
// a slow-head flood at a descriptor limit of 1,024, and TLS that costs nothing until bytes come.
// Every wait is bounded; nothing asserts how fast anything happened.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/certificates.h"
#include "fakes/limited_server.h"
#include "fakes/raw_http.h"
#include "http/server.h"
#include "http/server/limits.h"

namespace palisor::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

// The loopback address of client `i` when `perAddress` clients share one: 127.66.X.Y.
std::string clientAddress(size_t i, size_t perAddress) {
    size_t n = i / perAddress;
    return "127.66." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// Waits (bounded) until `condition` holds; false when it never did.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

class ConnectionBounds : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        auto listening = Server::Listen("127.0.0.1:0", handler, std::move(options));
        ASSERT_TRUE(listening.ok()) << listening.error().text();
        server = std::move(*listening);
        server->start();
        port = server->port();
    }
    void startTls(ServerOptions options = {}) {
        dir = std::filesystem::temp_directory_path() / ("palisor-bounds-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        options.tlsCertFile = (dir / "cert.pem").string();
        options.tlsKeyFile = (dir / "key.pem").string();
        fakes::makeCertificate("palisor-bounds", options.tlsCertFile, options.tlsKeyFile);
        start(std::move(options));
    }
    void TearDown() override {
        if (server) server->stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // A request answered on a new connection.
    bool answered(std::string_view from = {}) {
        RawConnection c(port, 0, from);
        if (!c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
        auto answer = c.read();
        return answer && answer->body == "hello";
    }
    bool connectionsAre(size_t count) {
        return eventually([&] { return server->load().connections == count; });
    }

    // "Cookie: operator" stands for a valid session.
    Handler handler = [](ResponseWriter& w, Request& r) {
        if (r.headers().get("Cookie") == "operator") r.markSignedIn();
        w.write("hello");
    };
    std::unique_ptr<Server> server;
    uint16_t port = 0;
    std::filesystem::path dir;
};

// A connection that has sent nothing holds no buffer: its cost is its own (about 2 KiB), plain or
// TLS (whose engine is made only when the handshake's first bytes arrive). The resident memory of
// the process grows by about that much too, and comes back once they close.
TEST_F(ConnectionBounds, IdleConnectionsHoldNoBufferPlainOrTls) {
    constexpr size_t Idle = 2000;
    constexpr size_t BoundPerConnection = 4096;
    for (bool tls : {false, true}) {
        tls ? startTls() : start();
        size_t before = residentBytes();
        std::vector<RawConnection> idle;
        idle.reserve(Idle);
        for (size_t i = 0; i < Idle; ++i) {
            idle.emplace_back(port, 0, clientAddress(i, 16));
            ASSERT_TRUE(idle.back().connected()) << i;
        }
        ASSERT_TRUE(connectionsAre(Idle)) << server->load().connections;
        EXPECT_LE(server->load().unauthenticatedBytes, Idle * BoundPerConnection);
        if (!Sanitized) {
            EXPECT_LE(residentBytes() - std::min(before, residentBytes()), Idle * BoundPerConnection);
        }
        idle.clear();
        ASSERT_TRUE(connectionsAre(0));
        EXPECT_TRUE(eventually([&] { return server->load().unauthenticatedBytes == 0; }));
        server->stop();
        server.reset();
    }
}

// Slow heads beyond the budget: the oldest are cut first, what stays holds no more than the
// budget, and a new client is served.
TEST_F(ConnectionBounds, SlowHeadsBeyondTheBudgetAreCutOldestFirst) {
    ServerOptions options;
    options.maxUnauthenticatedBytes = 1 << 20;
    options.readTimeout = 60s;
    start(options);
    constexpr size_t Heads = 60;
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40000, 'p');
    std::vector<RawConnection> slow;
    for (size_t i = 0; i < Heads; ++i) {
        slow.emplace_back(port, 0, clientAddress(i, 4));
        ASSERT_TRUE(slow.back().send(head)) << i;
        // Each arrives before the next, so that the order of arrival is known.
        ASSERT_TRUE(eventually([&] { return server->load().unauthenticatedBytes > 0; }));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(eventually([&] { return server->load().unauthenticatedBytes <= options.maxUnauthenticatedBytes; }));
    EXPECT_TRUE(slow.front().waitClosed(5s));
    EXPECT_FALSE(slow.back().waitClosed(200ms));
    size_t cut = 0;
    for (auto& c : slow) cut += c.closedNow() ? 1 : 0;
    EXPECT_GE(cut, Heads / 2);
    EXPECT_TRUE(answered());
}

// A connection a request of which carried a valid session is never cut to make room: not by the
// memory budget, not by the connection cap. Others are, oldest first.
TEST_F(ConnectionBounds, ASignedInConnectionIsNeverCut) {
    ServerOptions options;
    options.maxConnections = 20;
    options.descriptorReserve = 40;
    options.maxUnauthenticatedBytes = 256 * 1024;
    options.readTimeout = 60s;
    start(options);
    RawConnection operatorConnection(port);
    ASSERT_TRUE(operatorConnection.send("GET /a HTTP/1.1\r\nHost: x\r\nCookie: operator\r\n\r\n"));
    ASSERT_TRUE(operatorConnection.read());
    std::vector<RawConnection> flood;
    for (size_t i = 0; i < 80; ++i) {
        flood.emplace_back(port, 0, clientAddress(i, 4));
        flood.back().send(i % 2 == 0 ? "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'p')
                                     : std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(flood.front().waitClosed(5s));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(operatorConnection.send("GET /b HTTP/1.1\r\nHost: x\r\nCookie: operator\r\n\r\n")) << round;
        auto answer = operatorConnection.read();
        ASSERT_TRUE(answer) << round;
        EXPECT_EQ(answer->body, "hello");
    }
    // Past the cap by its headroom at most (and the one connection accepted when it waits).
    EXPECT_TRUE(eventually(
        [&] { return server->load().connections <= options.maxConnections + options.descriptorReserve / 2 + 1; }));
}

// One client address holds at most its share of connections and of unfinished requests: beyond
// them its own oldest are cut, and other addresses are left alone. Requests that arrive together
// are not cut for the unfinished bound; slow ones are, after a moment.
TEST_F(ConnectionBounds, EachAddressHoldsItsShare) {
    ServerOptions options;
    options.maxConnectionsPerAddress = 8;
    options.maxUnfinishedPerAddress = 4;
    options.readTimeout = 60s;
    start(options);
    std::vector<RawConnection> many;
    for (int i = 0; i < 12; ++i) many.emplace_back(port, 0, "127.67.0.1");
    std::vector<RawConnection> other;
    for (int i = 0; i < 8; ++i) other.emplace_back(port, 0, "127.67.0.2");
    // Four of the twelve go (the oldest each I/O thread finds); eight stay.
    size_t cut = 0;
    EXPECT_TRUE(eventually([&] {
        cut = 0;
        for (auto& c : many) cut += c.closedNow() ? 1 : 0;
        return cut >= 4;
    }));
    std::this_thread::sleep_for(100ms);
    cut = 0;
    for (auto& c : many) cut += c.closedNow() ? 1 : 0;
    EXPECT_EQ(cut, 4u);
    for (auto& c : other) EXPECT_FALSE(c.waitClosed(20ms));
    many.clear();
    other.clear();
    ASSERT_TRUE(connectionsAre(0));

    std::vector<RawConnection> slow;
    for (int i = 0; i < 7; ++i) {
        slow.emplace_back(port, 0, "127.67.0.3");
        ASSERT_TRUE(slow.back().send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
        std::this_thread::sleep_for(20ms);  // so that their order is the server's too
    }
    RawConnection elsewhere(port, 0, "127.67.0.4");
    ASSERT_TRUE(elsewhere.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(slow[static_cast<size_t>(i)].waitClosed(5s)) << i;
    for (size_t i = 3; i < slow.size(); ++i) EXPECT_FALSE(slow[i].waitClosed(20ms)) << i;
    EXPECT_FALSE(elsewhere.waitClosed(20ms));
    EXPECT_TRUE(answered("127.67.0.3"));
}

// The case: a server at a descriptor limit of 1,024 (a child process of its own) flooded
// with slow heads from many addresses, each reopened as soon as it is cut; the operator's
// requests, each on a new connection, are all answered meanwhile.
TEST(SlowHeadFlood, TheOperatorIsAnsweredAtADescriptorLimitOf1024) {
    testing::LimitedServer server(PALISOR_LIMITED_SERVER, 1024);
    ASSERT_NE(server.port(), 0);
    uint16_t port = server.port();

    constexpr size_t Flood = 1500;
    std::atomic<bool> done{false};
    std::atomic<bool> flooded{false};
    std::atomic<size_t> reopened{0};
    std::thread flooder([&] {
        std::vector<std::optional<RawConnection>> slow(Flood);
        for (size_t i = 0; i < Flood && !done; ++i) {
            slow[i].emplace(port, 0, clientAddress(i, 8));
            slow[i]->send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's'));
        }
        flooded = true;
        // Reopened when cut, for as long as the operator works (bounded).
        auto until = std::chrono::steady_clock::now() + 30s;
        while (!done && std::chrono::steady_clock::now() < until) {
            for (size_t i = 0; i < slow.size() && !done; ++i) {
                if (slow[i] && !slow[i]->closedNow()) continue;
                slow[i].emplace(port, 0, clientAddress(i, 8));
                slow[i]->send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's'));
                ++reopened;
            }
        }
    });
    EXPECT_TRUE(eventually([&] { return flooded.load(); }, 30s));
    int answers = 0;
    for (int i = 0; i < 40; ++i) {
        auto hello = testing::exchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        answers += hello && hello->body == "hello" ? 1 : 0;
        std::this_thread::sleep_for(10ms);
    }
    done = true;
    flooder.join();
    EXPECT_EQ(answers, 40);
    // The flood filled the server: it had to cut slow heads, which came back.
    EXPECT_GT(reopened.load(), 0u);
}

// The bookkeeping under the bounds: an address's share of unfinished requests names its oldest
// beyond the share, IPv6 clients count by their /64, and the budget's charge follows a
// connection's holding both ways.
TEST(BoundsBookkeeping, SharesKeysAndCharges) {
    detail::AddressLoad load;
    for (int64_t since : {30, 10, 20, 40, 50}) load.begin(since);
    EXPECT_EQ(load.unfinished(), 5u);
    EXPECT_TRUE(load.beyondShare(10, 3));
    EXPECT_TRUE(load.beyondShare(20, 3));
    EXPECT_FALSE(load.beyondShare(30, 3));
    EXPECT_FALSE(load.beyondShare(10, 5));
    load.end(10);
    EXPECT_TRUE(load.beyondShare(20, 3));
    EXPECT_FALSE(load.beyondShare(30, 3));

    auto key = [](std::string_view text) { return detail::addressKey(*parseIPAddress(text)); };
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_NE(key("192.0.2.1"), key("192.0.2.2"));
    EXPECT_EQ(key("::ffff:192.0.2.1"), key("192.0.2.1"));

    detail::MemoryBudget budget(1000);
    size_t a = 0;
    size_t b = 0;
    budget.charge(a, 600);
    budget.charge(b, 500);
    EXPECT_TRUE(budget.over());
    budget.charge(b, 300);
    EXPECT_FALSE(budget.over());
    EXPECT_FALSE(budget.relieved());  // cutting goes on to an eighth below the limit
    budget.charge(a, 0);
    EXPECT_TRUE(budget.relieved());
    EXPECT_EQ(budget.bytes(), 300u);
}

// A TLS client over OpenSSL, blocking, with time-outs.
struct TlsClient {
    explicit TlsClient(uint16_t port, std::string_view from = {})
        : context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), fd(testing::connectLoopback(port, 0, from)) {
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ssl.reset(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), fd);
    }
    ~TlsClient() {
        ssl.reset();
        if (fd >= 0) ::close(fd);
        ERR_clear_error();
    }
    bool handshake() { return SSL_connect(ssl.get()) == 1; }
    bool send(std::string_view bytes) { return SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0; }
    // Reads until `marker` has arrived or the connection ends.
    std::string readUntil(std::string_view marker) {
        std::string all;
        char chunk[16384];
        while (all.find(marker) == std::string::npos) {
            int n = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    int fd;
};

// TLS through the server's own stream: its engine costs nothing before the handshake's first
// bytes, about what OpenSSL keeps after it, and requests (pipelined, a body in many records, a
// record sent a byte at a time) are served as over plain HTTP.
TEST_F(ConnectionBounds, TlsCostsNothingUntilItsBytesArriveAndServesAsPlainHttp) {
    ServerOptions options;
    startTls(options);
    RawConnection silent(port);
    ASSERT_TRUE(connectionsAre(1));
    size_t silentCost = server->load().unauthenticatedBytes;
    EXPECT_LE(silentCost, 4096u);

    TlsClient client(port);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string two = client.readUntil("\r\n\r\nhelloHTTP/1.1 200 OK");
    two += client.readUntil("hello");
    EXPECT_EQ(two.find("hello", two.find("hello") + 5) != std::string::npos, true) << two;
    EXPECT_TRUE(eventually([&] { return server->load().unauthenticatedBytes <= silentCost + 48 * 1024; }));

    // A body of 64 KiB less a little, in several records.
    std::string body(60000, 'b');
    ASSERT_TRUE(client.send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + body));
    EXPECT_NE(client.readUntil("hello").find("hello"), std::string::npos);

    // A record of the next request dribbled a byte at a time over the socket itself: the record
    // is only complete at its last byte, and only then does OpenSSL see it.
    TlsClient dribbler(port);
    // The client's TLS runs over memory, its bytes carried to and from the socket by hand.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(dribbler.ssl.get(), in, out);
    SSL_set_connect_state(dribbler.ssl.get());
    auto flush = [&] {
        char bytes[16384];
        for (int n; (n = BIO_read(out, bytes, sizeof bytes)) > 0;) {
            ASSERT_EQ(::send(dribbler.fd, bytes, static_cast<size_t>(n), MSG_NOSIGNAL), n);
        }
    };
    for (int step = 0; step < 50 && SSL_is_init_finished(dribbler.ssl.get()) == 0; ++step) {
        SSL_do_handshake(dribbler.ssl.get());
        flush();
        if (SSL_is_init_finished(dribbler.ssl.get()) == 1) break;
        char bytes[16384];
        ssize_t n = ::recv(dribbler.fd, bytes, sizeof bytes, 0);
        ASSERT_GT(n, 0) << "step " << step << " pending " << BIO_ctrl_pending(out);
        BIO_write(in, bytes, static_cast<int>(n));
    }
    ASSERT_EQ(SSL_is_init_finished(dribbler.ssl.get()), 1);
    std::string request = "GET /d HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(SSL_write(dribbler.ssl.get(), request.data(), static_cast<int>(request.size())), 0);
    char record[4096];
    int length = BIO_read(out, record, sizeof record);
    ASSERT_GT(length, 0);
    for (int i = 0; i < length; ++i) {
        ASSERT_EQ(::send(dribbler.fd, record + i, 1, MSG_NOSIGNAL), 1);
        if (i % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    // The answer, read off the socket into the client's TLS.
    std::string answer;
    for (int reads = 0; reads < 20 && answer.find("hello") == std::string::npos; ++reads) {
        char bytes[16384];
        ssize_t n = ::recv(dribbler.fd, bytes, sizeof bytes, 0);
        if (n <= 0) break;
        BIO_write(in, bytes, static_cast<int>(n));
        for (int got; (got = SSL_read(dribbler.ssl.get(), bytes, sizeof bytes)) > 0;) {
            answer.append(bytes, static_cast<size_t>(got));
        }
    }
    EXPECT_NE(answer.find("hello"), std::string::npos) << answer;
}

}  // namespace
}  // namespace palisor::http
