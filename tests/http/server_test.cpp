// The server over loopback: keep-alive, pipelining, HEAD, limits, time-outs, many idle or slow
// clients, and the request Context. Time-outs are shortened through ServerOptions; every wait is
// bounded, and nothing asserts how fast anything happened.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_http.h"
#include "http/server.h"

namespace palisor::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Checks the server from outside: a test starts one on a free loopback port, sends it raw request
// bytes and compares the parsed answers, so that framing and closing are tested as a client sees
// them. One handler serves the ServerTest cases and picks its behaviour by request path. It
// reports through a shared Probe what the answers can't show: how many requests reached it and why
// a waiting request ended. The handler runs on the server's threads while the test reads the
// Probe, hence the atomics and the promise. A ServerTest case calls start() before it connects, as
// port is 0 until then, and TearDown stops the server; the address test calls Server::Listen
// itself.
struct Probe {
    std::atomic<int> handled{0};
    std::promise<std::string> contextEnd;
    // Lets one /wait request fulfil contextEnd: a second set_value on the same promise would throw
    // std::future_error.
    std::atomic<bool> contextEndSet{false};
};

// The lambda holds its own reference to the Probe, so the counters live as long as the handler
// does, even after a test has replaced or dropped its pointer.
Handler testHandler(std::shared_ptr<Probe> probe) {
    return [probe](ResponseWriter& w, Request& r) {
        // Counted before the path is looked at, so a request that throws or isn't found counts
        // too, and a test that sees the count rise knows that a handler has been entered.
        probe->handled++;
        if (r.path() == "/hello") {
            w.header().set("Content-Type", "text/plain; charset=utf-8");
            w.write("hello");
        } else if (r.path() == "/echo") {
            w.write("echo " + r.query().get("n"));
        } else if (r.path() == "/form") {
            // The limit of 4096 bytes is far below the 100 KiB bodies of the over-cap tests. A
            // failed parse is answered as ordinary text, which shows the client that the handler
            // did run.
            auto form = r.parseForm(4096);
            w.write(form ? "form a=" + form->get("a") : std::string("invalid form data"));
        } else if (r.path() == "/wait") {
            // Waits (bounded) for the request's Context to end and reports why it did.
            auto until = std::chrono::steady_clock::now() + 8s;
            while (!r.context().done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            // err() is asked for its error only once done() holds; before that there is no reason
            // to report.
            std::string why = r.context().done() ? r.context().err().error().text() : "still running";
            // The promise is set before the answer is written, since the client may be gone by now
            // and the test then has no other way to learn the reason.
            if (!probe->contextEndSet.exchange(true)) probe->contextEnd.set_value(why);
            w.write(why);
        } else if (r.path() == "/fields") {
            // `n` fields of 100 bytes, one with line breaks, and a Content-Length that is the
            // server's to set.
            int n = std::stoi(r.query().get("n"));
            for (int i = 0; i < n; ++i) {
                // The letter follows from the index, wrapping after 26 (field 27 holds 'b'), so a
                // value that lands under another field's name is noticed unless the two are 26
                // apart.
                w.header().add("X-Field-" + std::to_string(i), std::string(100, static_cast<char>('a' + i % 26)));
            }
            w.header().set("X-Broken", "one\r\ntwo\nthree");
            w.header().set("Content-Length", "999");
            w.write("fields");
        } else if (r.path() == "/framing") {
            // Framing fields of the handler's own, in any case: the server's to set or drop.
            w.header().set("transfer-encoding", "chunked");
            // Contradicts the HTTP/1.0 request of the test, which must still be answered with
            // "close".
            w.header().set("CONNECTION", "keep-alive");
            w.header().add("Set-Cookie", "a=1");
            // Stands between the two Set-Cookie fields, so that both must survive even when they
            // aren't added next to each other.
            w.header().add("X-Between", "x");
            w.header().add("Set-Cookie", "b=2");
            w.header().set("X-Long", std::string(3000, 'l'));
            w.write("framed");
        } else if (r.path() == "/status") {
            w.writeHeader(static_cast<StatusCode>(std::stoi(r.query().get("code"))));
        } else if (r.path() == "/throw") {
            throw std::runtime_error("handler failed");
        } else {
            NotFound(w, r);
        }
    };
}

class ServerTest : public ::testing::Test {
protected:
    // Returns void because gtest's ASSERT macros need it. Port 0 asks the system for a free port,
    // which keeps tests from colliding; the real number is read back from the server. Options must
    // be complete before the call, as they are handed over at Listen.
    void start(ServerOptions options = {}) {
        auto listening = Server::Listen("127.0.0.1:0", testHandler(probe), options);
        ASSERT_TRUE(listening.ok()) << listening.error().text();
        server = std::move(*listening);
        server->start();
        port = server->port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion, and server is null when Listen failed or
        // start() wasn't reached.
        if (server) server->stop();
    }
    // Declared before server, so it is destroyed after it.
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
    start();
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    // Both requests go out in one send, so the second is already waiting while the first is
    // answered; the answers must come back in request order.
    ASSERT_TRUE(c.send("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.read();
    auto second = c.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "echo 1");
    EXPECT_EQ(second->body, "echo 2");
    EXPECT_TRUE(first->hasHeader("Date"));
    // HTTP/1.1 keeps connections open by default, so the server has nothing to announce.
    EXPECT_FALSE(first->hasHeader("Connection"));
    // Still open for a third.
    ASSERT_TRUE(c.send("GET /echo?n=3 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto third = c.read();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, "echo 3");
}

// Answers of few and of many fields (more than a connection keeps room for) one after another
// on one connection: each carries its own fields whole, in the handler's order.
TEST_F(ServerTest, AnswersCarryTheirFieldsWholeOneAfterAnother) {
    start();
    RawConnection c(port);
    // The counts jump up and down on purpose: 80 followed by 0 would show fields left over from
    // the previous answer, and 3 followed by 80 makes the room for fields grow on a used
    // connection.
    for (int n : {1, 40, 3, 80, 0, 12}) {
        SCOPED_TRACE("fields: " + std::to_string(n));
        ASSERT_TRUE(c.send("GET /fields?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto answer = c.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "fields");
        // Six is the length of "fields"; the handler's 999 would leave the client waiting for
        // bytes that don't come.
        EXPECT_EQ(answer->header("Content-Length"), "6");
        // Each CR and each LF turns into one space, so "\r\n" gives two and the lone "\n" one.
        // Sent as they were, they would split the value into further header lines.
        EXPECT_EQ(answer->header("X-Broken"), "one  two three");
        std::vector<std::string> names;
        for (const auto& [name, value] : answer->headers) {
            if (!name.starts_with("X-Field-")) continue;
            // The prefix "X-Field-" is 8 characters long, so "X-Field-12" gives 12.
            int i = std::stoi(name.substr(8));
            EXPECT_EQ(value, std::string(100, static_cast<char>('a' + i % 26))) << name;
            names.push_back(name);
        }
        // Must be fatal: the loop below indexes names up to n.
        ASSERT_EQ(names.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(names[static_cast<size_t>(i)], "X-Field-" + std::to_string(i));
    }
}

// The handler's framing fields, in whatever case, are found and overruled by the server's:
// the body goes out with its length only, the connection stays as the client asked, and fields
// of one name all go out.
TEST_F(ServerTest, HandlerFramingFieldsYieldToTheServers) {
    start();
    RawConnection c(port);
    // The second request is HTTP/1.0 without keep-alive, so the connection has to close after it,
    // whatever the handler's own field says.
    ASSERT_TRUE(c.send("GET /framing HTTP/1.1\r\nHost: x\r\n\r\nGET /framing HTTP/1.0\r\n\r\n"));
    // The expected Connection value of each answer in turn: none for HTTP/1.1, "close" for
    // HTTP/1.0.
    for (std::string_view connection : {"", "close"}) {
        SCOPED_TRACE(connection);
        auto answer = c.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "framed");
        EXPECT_EQ(answer->header("Content-Length"), "6");
        EXPECT_EQ(answer->header("Connection"), connection);
        EXPECT_EQ(answer->header("X-Long"), std::string(3000, 'l'));
        std::vector<std::string> cookies;
        int connections = 0;
        for (const auto& [name, value] : answer->headers) {
            EXPECT_FALSE(equalFold(name, "Transfer-Encoding")) << value;
            // Counts the fields under any spelling, because a lookup by name could hide a second
            // one, such as the handler's "CONNECTION" going out beside the server's.
            connections += equalFold(name, "Connection");
            if (name == "Set-Cookie") cookies.push_back(value);
        }
        EXPECT_EQ(connections, connection.empty() ? 0 : 1);
        EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    }
    EXPECT_TRUE(c.waitClosed());
}

// The status line: Beast's reason phrase, or "status code N" for a code it has none for.
TEST_F(ServerTest, StatusLineNamesTheCode) {
    start();
    RawConnection c(port);
    for (auto [code, line] : std::vector<std::pair<int, std::string>>{{404, "HTTP/1.1 404 Not Found\r\n"},
                                                                      {299, "HTTP/1.1 299 status code 299\r\n"},
                                                                      {204, "HTTP/1.1 204 No Content\r\n"}}) {
        ASSERT_TRUE(c.send("GET /status?code=" + std::to_string(code) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        // The status line is checked in the raw bytes before read() takes the answer off the
        // connection, since the parsed answer is compared by its number alone.
        ASSERT_TRUE(c.receiveAtLeast(line.size()));
        EXPECT_TRUE(c.pending().starts_with(line)) << c.pending();
        auto answer = c.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, code);
    }
}

TEST_F(ServerTest, HeadAnswersGetHeadersWithoutBody) {
    start();
    RawConnection c(port);
    ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The argument says that the answer is to a HEAD request: its Content-Length of 5 describes a
    // body that isn't sent, and the reader must not wait for it.
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "5");
    EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");
    // No body bytes went out: the next answer on the connection starts cleanly.
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto get = c.read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "hello");
}

TEST_F(ServerTest, HttpOneZeroClosesUnlessKeptAlive) {
    start();
    RawConnection c(port);
    // HTTP/1.0 requires no Host field and closes by default, so this request is complete as it
    // stands.
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\n\r\n"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServerTest, FormBodyAndExpectContinue) {
    start();
    RawConnection c(port);
    ASSERT_TRUE(
        c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // The five body bytes are held back until the interim 100 arrives; a server that waited for
    // the body first would leave both sides waiting.
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("a=x+y"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    // In form encoding "+" stands for a space, so "x+y" is read as "x y".
    EXPECT_EQ(answer->body, "form a=x y");
}

TEST_F(ServerTest, BodyOverCapReachesHandlerAsFailedFormThenCloses) {
    start();
    // The two framings reveal the size differently: Content-Length announces it in the header,
    // while a chunked body shows it only as the chunks come in.
    for (bool chunked : {false, true}) {
        RawConnection c(port);
        std::string body = "a=" + std::string(100 * 1024, 'x');
        std::string request = "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
        if (chunked) {
            char size[32];
            // Chunk sizes are written in hexadecimal without a prefix: 2 + 102400 = 102402 bytes
            // gives "19002".
            std::snprintf(size, sizeof size, "%zx", body.size());
            request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
        } else {
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        // The result is left unchecked, because the server may answer and close before it has
        // taken the whole body, which can make the send fail.
        c.send(request);
        auto answer = c.read();
        ASSERT_TRUE(answer) << chunked;
        EXPECT_EQ(answer->body, "invalid form data");
        // The connection can't be reused: what remains of the body would be read as the start of
        // the next request.
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(ServerTest, HeaderLimitAndMalformedRequests) {
    ServerOptions options;
    // The X-Big value of 8000 bytes is past this limit by itself, whatever the other fields add.
    options.maxHeaderBytes = 4096;
    start(options);
    auto big =
        testing::exchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 431);
    EXPECT_EQ(big->body, "431 Request Header Fields Too Large");
    auto bad = testing::exchange(port, "NOT A REQUEST\r\n\r\n");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // "zz" aren't hexadecimal digits, so the path can't be decoded and the request is refused with
    // 400.
    auto badPath = testing::exchange(port, "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(badPath);
    EXPECT_EQ(badPath->status, 400);
}

TEST_F(ServerTest, ReadTimeoutCutsAClientDribblingItsHeaders) {
    ServerOptions options;
    options.readTimeout = 300ms;
    start(options);
    RawConnection c(port);
    // The blank line that ends the header is left out, so the request stays incomplete however
    // many fields follow.
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    // Keep sending header bytes far longer than the read time-out; the server must cut us off.
    bool cut = false;
    // A line goes out about every 50 ms, well within the 300 ms time-out, so a time-out that
    // started afresh with each arriving byte would not fire. 200 rounds of 50 ms bound the loop at
    // about 10 s.
    for (int i = 0; i < 200 && !cut; ++i) {
        // A send can still succeed just after the other end has closed, so a failed send and a
        // seen close both count as being cut off.
        if (!c.send("X-Slow: y\r\n")) cut = true;
        if (c.waitClosed(50ms)) cut = true;
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(probe->handled.load(), 0);
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
    ServerOptions options;
    options.idleTimeout = 300ms;
    start(options);
    RawConnection c(port);
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The answer is read first, so that what follows is an idle connection and not an unfinished
    // request.
    ASSERT_TRUE(c.read());
    EXPECT_TRUE(c.waitClosed(10s));
}

TEST_F(ServerTest, ManyIdleConnectionsDoNotDelayAnotherClient) {
    start();
    constexpr int IdleClients = 2000;
    std::vector<RawConnection> idle;
    idle.reserve(IdleClients);
    for (int i = 0; i < IdleClients; ++i) {
        idle.emplace_back(port);
        ASSERT_TRUE(idle.back().connected()) << i;
        ASSERT_TRUE(idle.back().send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Reading starts after all the requests are sent, and each answer read here shows that its
    // connection has gone from busy to idle.
    for (auto& c : idle) ASSERT_TRUE(c.read());
    // All 2000 are now kept alive and idle.
    auto answer = testing::exchange(port, "GET /echo?n=new HTTP/1.1\r\nHost: y\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "echo new");
}

TEST_F(ServerTest, SlowHeaderClientsDoNotDelayAnotherClient) {
    start();
    constexpr int SlowClients = 300;
    std::vector<RawConnection> slow;
    slow.reserve(SlowClients);
    for (int i = 0; i < SlowClients; ++i) {
        slow.emplace_back(port);
        // Stops in the middle of a field value; the rounds below add one byte at a time without
        // ever finishing the header.
        ASSERT_TRUE(slow.back().send("GET /hello HTTP/1.1\r\nX-Slow: "));
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& c : slow) c.send("z");
        auto answer = testing::exchange(port, "GET /echo?n=fast HTTP/1.1\r\nHost: y\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "echo fast");
    }
    // Just the three fast requests reached the handler; none of the 300 unfinished ones did.
    EXPECT_EQ(probe->handled.load(), 3);
}

TEST_F(ServerTest, ContextEndsWhenTheClientGoesAway) {
    start();
    {
        RawConnection c(port);
        ASSERT_TRUE(c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Gives the request time to reach the handler before the end of this scope closes the
        // connection.
        std::this_thread::sleep_for(50ms);
    }
    // The promise may already be set by now, which the future allows for; get_future may be called
    // once per promise.
    auto future = probe->contextEnd.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "context canceled");
}

TEST_F(ServerTest, ContextEndsAtTheWriteDeadline) {
    ServerOptions options;
    options.writeTimeout = 300ms;
    start(options);
    // The client stays connected throughout, so the write deadline is what has to end the Context,
    // and the reason differs from that of a client going away.
    RawConnection c(port);
    ASSERT_TRUE(c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto future = probe->contextEnd.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "context deadline exceeded");
}

// Requests named by runsInline are answered on the I/O thread: with the only worker held by a
// waiting handler, they are still answered, with keep-alive, pipelining and HEAD as usual.
TEST_F(ServerTest, InlineRequestsAreAnsweredWhileEveryWorkerIsBusy) {
    ServerOptions options;
    options.workerThreads = 1;
    // Just /wait needs a worker, so that one request is enough to occupy the single thread.
    options.runsInline = [](const Request& r) { return r.path() != "/wait"; };
    start(options);
    RawConnection waiting(port);
    ASSERT_TRUE(waiting.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Without this wait the requests below could be answered before the worker is held, and the
    // test would prove nothing. It gives up after about 2 s.
    for (int i = 0; i < 200 && probe->handled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(probe->handled.load(), 1);  // the only worker now waits

    RawConnection c(port);
    // The HEAD request sits between two GETs, so body bytes wrongly sent for it would spoil the
    // answer that follows.
    ASSERT_TRUE(
        c.send("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.read();
    auto head = c.read(true);
    auto second = c.read();
    ASSERT_TRUE(first && head && second);
    EXPECT_EQ(first->body, "echo 1");
    EXPECT_EQ(head->header("Content-Length"), "5");
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(second->body, "echo 2");
    EXPECT_TRUE(first->hasHeader("Date"));

    // A handler that throws on the I/O thread closes its connection, as on a worker, and the
    // server goes on.
    RawConnection failing(port);
    ASSERT_TRUE(failing.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(failing.waitClosed());
    auto after = testing::exchange(port, "GET /echo?n=3 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "echo 3");

    // The waiting handler ends with its client.
    waiting.close();
    auto future = probe->contextEnd.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "context canceled");
}

// onHandOff sees each request that goes to a worker, with its arrival time, before its handler
// runs, and none answered inline; one that throws leaves its request to be answered as usual.
TEST_F(ServerTest, HandOffSeesEachWorkerRequestBeforeItsHandler) {
    struct Seen {
        std::string target;
        Context::Clock::time_point arrivedAt;
        // The handler's count at the moment of the hand-off, which shows whether this request's
        // own handler had already run.
        int handledBefore;
    };
    // The hook runs on the server's threads while the test reads seen from its own.
    std::mutex mu;
    std::vector<Seen> seen;
    ServerOptions options;
    options.runsInline = [](const Request& r) { return r.path() == "/hello"; };
    options.onHandOff = [&](const Request& r) {
        std::lock_guard lock(mu);
        seen.push_back({r.target(), r.arrivedAt(), probe->handled.load()});
        // Thrown after the entry is recorded, so the faulty call is still seen; the lock is
        // released as the exception leaves.
        if (r.query().get("n") == "2") throw std::runtime_error("hand-off fault");
    };
    start(options);
    // Taken before the connection is opened, which makes it a lower bound for each arrival time.
    auto began = Context::Clock::now();
    RawConnection c(port);
    ASSERT_TRUE(
        c.send("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.read();
    auto hello = c.read();
    auto second = c.read();
    ASSERT_TRUE(first && hello && second);
    EXPECT_EQ(first->body, "echo 1");
    EXPECT_EQ(hello->body, "hello");
    EXPECT_EQ(second->body, "echo 2");
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/echo?n=1");
    EXPECT_EQ(seen[0].handledBefore, 0);
    EXPECT_EQ(seen[1].target, "/echo?n=2");
    // The two handled before are "/echo?n=1" and the inline "/hello": pipelined requests are taken
    // one after another, and inline ones count as handled although the hook doesn't see them.
    EXPECT_EQ(seen[1].handledBefore, 2);
    for (const Seen& s : seen) EXPECT_TRUE(s.arrivedAt >= began && s.arrivedAt <= Context::Clock::now());
}

// Over-cap bodies and the write deadline behave alike on the I/O thread.
TEST_F(ServerTest, InlineOverCapBodyFailsTheFormAndCloses) {
    ServerOptions options;
    // Accepts everything, so the form is parsed and refused on the I/O thread as well.
    options.runsInline = [](const Request&) { return true; };
    start(options);
    RawConnection c(port);
    std::string body = "a=" + std::string(100 * 1024, 'x');
    c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "invalid form data");
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed());
}

TEST(ServerListen, AddressForms) {
    Handler h = [](ResponseWriter& w, Request&) { w.write("x"); };
    auto missing = Server::Listen("8080", h);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "listen tcp: address 8080: missing port in address");
    // Ports end at 65535. The error names the port part alone, not the whole address.
    auto badPort = Server::Listen("127.0.0.1:99999", h);
    ASSERT_FALSE(badPort.ok());
    EXPECT_EQ(badPort.error().text(), "listen tcp: address 99999: invalid port");
    // Without brackets it can't be told where an IPv6 address ends and its port begins; the form
    // accepted below is "[::1]:0".
    auto colons = Server::Listen("::1:80", h);
    ASSERT_FALSE(colons.ok());
    EXPECT_EQ(colons.error().text(), "listen tcp: address ::1:80: too many colons in address");

    // With no host given, the server must be reachable over loopback too, which the exchange below
    // shows.
    auto any = Server::Listen(":0", h);
    ASSERT_TRUE(any.ok()) << any.error().text();
    (*any)->start();
    auto viaLoopback = testing::exchange((*any)->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(viaLoopback);
    EXPECT_EQ(viaLoopback->body, "x");

    // The first server still listens on this port, so a second bind has to fail, and the error
    // quotes the address as it was passed in.
    std::string inUse = "127.0.0.1:" + std::to_string((*any)->port());
    auto taken = Server::Listen(inUse, h);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().text(), "listen tcp " + inUse + ": bind: address already in use");

    auto v6 = Server::Listen("[::1]:0", h);
    // A machine without IPv6 can't bind this address, so a failure here isn't counted against the
    // test.
    if (v6.ok()) {
        EXPECT_NE((*v6)->port(), 0);
    }
}

}  // namespace
}  // namespace palisor::http
