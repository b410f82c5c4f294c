// Long answers over loopback: past BufferedAnswerBytes an answer without Content-Length goes out
// as its handler writes it (chunked; bare up to the close for HTTP/1.0), HEAD and short answers
// stay whole, and a client that stops reading or goes away holds the handler back, then makes
// its writes fail. Every wait is bounded; nothing asserts how fast anything happened.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "fakes/raw_http.h"
#include "http/server.h"

namespace palisor::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr size_t PieceBytes = 16 * 1024;

// Piece i of a long body: PieceBytes of one letter, so that a lost or reordered piece shows.
std::string piece(size_t i) { return std::string(PieceBytes, static_cast<char>('a' + i % 26)); }

std::string longBody(size_t pieces) {
    std::string body;
    for (size_t i = 0; i < pieces; ++i) body += piece(i);
    return body;
}

struct Probe {
    std::atomic<bool> release{false};    // lets a held handler finish
    std::atomic<bool> finished{false};   // the handler returned
    std::atomic<bool> floodDone{false};  // the /flood handler returned
    std::atomic<bool> writeFailed{false};
    std::atomic<size_t> accepted{0};  // body bytes whose write returned true
};

// /long?n=N writes N pieces, then, with hold=1, waits (bounded) for release before a last
// "end"; length=1 sets Content-Length first; throw=1 throws after the pieces; owned=1 hands the
// whole body over at once (writeOwned), owned=2 writes the first piece, then hands the rest over.
// /flood writes pieces until a write fails (at most FloodPieces).
constexpr size_t FloodPieces = 16 * 1024;  // 256 MiB

Handler longHandler(std::shared_ptr<Probe> probe) {
    return [probe](ResponseWriter& w, Request& r) {
        if (r.path() == "/flood") {
            for (size_t i = 0; i < FloodPieces; ++i) {
                if (!w.write(piece(i))) {
                    probe->writeFailed = true;
                    break;
                }
                probe->accepted += PieceBytes;
            }
            probe->floodDone = true;
            return;
        }
        size_t pieces = std::stoul(r.query().get("n"));
        if (r.query().get("length") == "1") {
            w.header().set("Content-Length", std::to_string(pieces * PieceBytes));
        }
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        if (std::string owned = r.query().get("owned"); !owned.empty()) {
            std::string body = longBody(pieces);
            if (owned == "2") {
                w.write(piece(0));
                body.erase(0, PieceBytes);
            }
            w.writeOwned(std::move(body));
            probe->finished = true;
            return;
        }
        for (size_t i = 0; i < pieces; ++i) w.write(piece(i));
        if (r.query().get("throw") == "1") throw std::runtime_error("handler failed midway");
        if (r.query().get("hold") == "1") {
            auto until = std::chrono::steady_clock::now() + 10s;
            while (!probe->release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
            w.write("end");
        }
        probe->finished = true;
    };
}

class Streaming : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        auto listening = Server::Listen("127.0.0.1:0", longHandler(probe), options);
        ASSERT_TRUE(listening.ok()) << listening.error().text();
        server = std::move(*listening);
        server->start();
        port = server->port();
    }
    void TearDown() override {
        probe->release = true;
        if (server) server->stop();
    }
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

// The first bytes reach the client while the handler still runs; the body arrives whole and in
// order, in several chunks, and the connection stays open for the next request.
TEST_F(Streaming, LongAnswerGoesOutWhileTheHandlerRuns) {
    start();
    RawConnection c(port);
    ASSERT_TRUE(c.send("GET /long?n=16&hold=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.receiveAtLeast(8 * PieceBytes));
    EXPECT_FALSE(probe->finished);
    probe->release = true;
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(answer->hasHeader("Content-Length"));
    EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(answer->hasHeader("Date"));
    EXPECT_GT(answer->chunks, 1u);
    EXPECT_TRUE(answer->body == longBody(16) + "end") << answer->body.size();

    ASSERT_TRUE(c.send("GET /long?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header("Content-Length"), std::to_string(PieceBytes));
    EXPECT_TRUE(next->body == piece(0));
}

// A handler that fails midway: the body ends without its last chunk and the connection closes,
// so that the client sees a broken download, never a complete-looking one.
TEST_F(Streaming, HandlerFailingMidwayLeavesTheBodyUnfinished) {
    start();
    RawConnection c(port);
    ASSERT_TRUE(c.send("GET /long?n=8&throw=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(c.read());
    EXPECT_TRUE(c.waitClosed());
}

struct ShapeCase {
    const char* name;
    std::string request;
    bool head;
    const char* contentLength;     // expected, "" for none
    const char* transferEncoding;  // expected, "" for none
    bool closes;
    size_t bodyBytes;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class StreamingShapes : public Streaming, public ::testing::WithParamInterface<ShapeCase> {};

// How a long answer is framed for each kind of request.
TEST_P(StreamingShapes, Framing) {
    const ShapeCase& c = GetParam();
    start();
    RawConnection conn(port);
    ASSERT_TRUE(conn.send(c.request));
    auto answer = conn.read(c.head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Length"), c.contentLength);
    EXPECT_EQ(answer->header("Transfer-Encoding"), c.transferEncoding);
    EXPECT_EQ(answer->header("Connection"), c.closes ? "close" : "");
    EXPECT_EQ(answer->body.size(), c.bodyBytes);
    if (c.bodyBytes > 0) {
        EXPECT_TRUE(answer->body == longBody(c.bodyBytes / PieceBytes));
    }
    if (c.closes) {
        EXPECT_TRUE(conn.waitClosed());
    } else {
        // The next request on the connection is read cleanly after it.
        ASSERT_TRUE(conn.send("GET /long?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto next = conn.read();
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->body == piece(0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingShapes,
    ::testing::Values(
        // HTTP/1.0 has no chunked coding: the body ends with the connection.
        ShapeCase{"http10", "GET /long?n=8 HTTP/1.0\r\n\r\n", false, "", "", true, 8 * PieceBytes},
        ShapeCase{"http10KeepAlive", "GET /long?n=8 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "", "", true,
                  8 * PieceBytes},
        // HEAD: the length of the body it stands for, counted, never sent.
        ShapeCase{"head", "HEAD /long?n=8 HTTP/1.1\r\nHost: x\r\n\r\n", true, "131072", "", false, 0},
        // The handler's own length: the answer stays whole.
        ShapeCase{"declaredLength", "GET /long?n=8&length=1 HTTP/1.1\r\nHost: x\r\n\r\n", false, "131072", "", false,
                  8 * PieceBytes},
        // Within the threshold: whole, with its length.
        ShapeCase{"short", "GET /long?n=4 HTTP/1.1\r\nHost: x\r\n\r\n", false, "65536", "", false, 4 * PieceBytes},
        // A body handed over at once frames as one written piece by piece: long, short, HEAD,
        // and the rest of a body after its first piece.
        ShapeCase{"ownedLong", "GET /long?n=8&owned=1 HTTP/1.1\r\nHost: x\r\n\r\n", false, "", "chunked", false,
                  8 * PieceBytes},
        ShapeCase{"ownedShort", "GET /long?n=2&owned=1 HTTP/1.1\r\nHost: x\r\n\r\n", false, "32768", "", false,
                  2 * PieceBytes},
        ShapeCase{"ownedHead", "HEAD /long?n=8&owned=1 HTTP/1.1\r\nHost: x\r\n\r\n", true, "131072", "", false, 0},
        ShapeCase{"ownedAfterAPiece", "GET /long?n=8&owned=2 HTTP/1.1\r\nHost: x\r\n\r\n", false, "", "chunked", false,
                  8 * PieceBytes},
        // A client that closes after this answer gets the chunked body, then the close.
        ShapeCase{"closeAfter", "GET /long?n=8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "", "chunked",
                  true, 8 * PieceBytes}),
    [](const auto& p) { return std::string(p.param.name); });

// A client that never reads holds the handler back (its writes wait while the socket is full),
// then is cut off at the write time-out, and the handler's writes fail; so does a client that
// goes away mid-answer. Either way the handler stops far short of the whole body, and the server
// answers others meanwhile.
TEST_F(Streaming, StalledOrGoneClientFailsTheHandlersWrites) {
    ServerOptions options;
    options.writeTimeout = 300ms;
    start(options);
    for (bool goesAway : {false, true}) {
        SCOPED_TRACE(goesAway ? "goes away" : "stops reading");
        probe = std::make_shared<Probe>();
        server->stop();
        start(options);
        RawConnection c(port);
        ASSERT_TRUE(c.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(c.receiveAtLeast(PieceBytes));
        if (goesAway) c.close();

        auto other = testing::exchange(port, "GET /long?n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->body == piece(0));

        auto until = std::chrono::steady_clock::now() + 10s;
        while (!probe->floodDone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(probe->floodDone);
        EXPECT_TRUE(probe->writeFailed);
        // What the kernel's socket buffers hold on loopback, and two pieces: nowhere near the
        // 256 MiB the handler would write.
        EXPECT_LT(probe->accepted.load(), size_t{64} << 20);
        if (!goesAway) {
            EXPECT_TRUE(c.waitClosed());
        }
    }
}

}  // namespace
}  // namespace palisor::http
