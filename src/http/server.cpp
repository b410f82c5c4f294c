// The Beast/Asio server. This is the only translation unit that includes Beast's streams (the
// request parser includes Beast's parser): sockets, TLS, parsing, time-outs, the descriptor
// budget and the worker hand-off all live here.
//
// One Session per connection. A connection lives on one I/O thread: each I/O thread runs its own
// io_context (no scheduler lock shared between threads), and a connection's context is its
// strand. Every step of a session runs there, as a do_/on_ pair; the handler itself runs on the
// worker pool and its answer is posted back to the connection's context, whole, or in pieces
// as the handler writes them when it is long (see Answer); unless ServerOptions::runsInline says
// the request is answered without blocking: then the handler runs right there and the answer is
// written at once. Requests on one connection are answered in order (pipelined requests wait in
// the read buffer until the answer before them is written). Answers are Beast messages written
// as Beast would serialize them; the reason phrases are Beast's.
//
// Each I/O context keeps the list of its idle connections (waiting for the first byte of a
// request), oldest first, touched only by its own thread: the acceptor asks a context to close
// its oldest idle ones when the connections reach their cap, and shutdown closes them all.
#include "http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "http/address.h"
#include "http/content_type.h"
#include "http/request_parser.h"

namespace palisor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The most head buffer a kept-alive connection holds on to between answers.
constexpr size_t KeptHeadBytes = 2048;
// The block of field memory a connection keeps for its answers: room for the fields of the
// dashboard's answers (a dozen, the security policy the longest).
constexpr size_t KeptFieldBytes = 2048;
// How many bytes an idle connection reads at once when its next request begins.
constexpr size_t IdleReadBytes = 1024;
// The read buffer holds at most the header limit and this much more: room for the bytes that
// follow a header, and the bound of a chunk-size line or a trailer.
constexpr size_t ReadBufferSlack = 4096;
// After the last answer of a connection, how long unread input is drained (or, over TLS, the
// client's close_notify awaited) before closing, so the client sees the answer, not a reset.
constexpr auto LingerTime = std::chrono::milliseconds(500);
// Pauses before accepting again when the process is out of descriptors: the first, and the
// longest the pause grows to (doubling) while the shortage lasts, short enough that a client
// waiting in the backlog is still taken within a second once idle connections are gone.
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(10);
constexpr auto AcceptRetryDelayMax = std::chrono::milliseconds(250);
// Idle connections closed each time accepting fails for want of descriptors.
constexpr size_t IdleClosedOnShortage = 16;
// How often shutdown looks at the connections still open.
constexpr auto ShutdownPollInterval = std::chrono::milliseconds(10);
// After the grace period of shutdown, how long the handlers whose Context was cancelled are
// given to return before the threads are joined.
constexpr auto CancelledHandlersTime = std::chrono::seconds(2);
// At most one log line a minute about connections refused at the cap.
constexpr auto RefusalLogInterval = std::chrono::seconds(60);
// How long a worker waits at most between two looks at its request's Context while its
// connection writes the piece before (the write itself ends at the write time-out).
constexpr auto DrainPollInterval = std::chrono::milliseconds(50);
// How long a streamed answer whose context has ended may still write (see Outflow::claim).
constexpr auto LateWritesWindow = std::chrono::seconds(1);
// The bytes of a HEAD answer's body kept for sniffing its type; the rest is only counted.
constexpr size_t SniffedBytes = 512;

std::string errorText(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", recomputed at most once a second per thread.
const std::string& dateHeader() {
    thread_local std::time_t cachedSecond = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond || cached.empty()) {
        static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        gmtime_r(&now, &tm);
        char text[64];
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[tm.tm_wday], tm.tm_mday,
                      Months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached = text;
        cachedSecond = now;
    }
    return cached;
}

// A field value as it goes out: line breaks would split the answer, so they become spaces.
std::string_view outgoingValue(std::string_view value, std::string& scratch) {
    // Two finds of one byte each: each is a memchr, many bytes at a step, where a loop over the
    // bytes (or find_first_of, a call per byte) costs several instructions a byte on values as
    // long as the security policy.
    if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) return value;
    scratch.assign(value);
    for (char& c : scratch) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return scratch;
}

// The head of an answer: the status line (Beast's reason phrase, or "status code N"), the
// handler's fields in their order but Content-Length and Connection (the server's to set), a
// Content-Type sniffed from `body` when the handler set none and the status allows a body, and
// Date when the handler set none. Returns the handler's Content-Length ("" when none): a HEAD
// answer may announce the length of the GET body it stands for.
template <class Body, class Fields>
std::string fillHead(bhttp::response<Body, Fields>& answer, StatusCode status, const Headers& headers,
                     std::string_view body) {
    answer.version(11);
    answer.result(static_cast<unsigned>(code(status)));
    if (StatusText(status).empty()) answer.reason("status code " + std::to_string(code(status)));
    bool hasDate = false;
    bool hasType = false;
    std::string declaredLength;
    std::string scratch;
    // Names compared by length first: every answer passes here, with a dozen fields.
    auto is = [](std::string_view name, std::string_view known) {
        return name.size() == known.size() && equalFold(name, known);
    };
    for (const auto& [name, value] : headers.fields()) {
        if (is(name, "Content-Length")) {
            declaredLength = value;
            continue;
        }
        if (is(name, "Connection")) continue;
        if (is(name, "Date")) hasDate = true;
        if (is(name, "Content-Type")) hasType = true;
        // As a field Beast does not name: it finds fields by their text alone, and naming each
        // would cost a look-up in its table of names.
        answer.insert(bhttp::field::unknown, name, outgoingValue(value, scratch));
    }
    if (BodyAllowed(status) && !hasType && !body.empty()) {
        answer.insert(bhttp::field::content_type, detectContentType(body));
    }
    if (!hasDate) answer.insert(bhttp::field::date, dateHeader());
    return declaredLength;
}

// Whether the connection closes after this answer: the client or the handler asked for it, or
// the server is draining.
bool closesAfter(const Headers& headers, bool keepAlive, bool draining) {
    return !keepAlive || draining || equalFold(headers.get("Connection"), "close");
}

// The head of `answer` appended to `out`, the bytes Beast's serializer would write: the status
// line and the message's fields in their order. A whole answer then goes out as this copy and its
// body side by side, in one gather write. (Through Beast's serializer the same head costs about
// 2 us more per answer, measured, which the small answers of a loaded server feel; streamed
// answers, whose head is written once for many pieces, go through it.)
//
// The head is sized first and then copied in place, two copies a field: appending each name,
// separator, value and line end in turn costs a capacity check and a call apiece, about four
// times as much on a dozen fields.
template <class Body, class Fields>
void appendHead(const bhttp::response<Body, Fields>& answer, std::string& out) {
    constexpr std::string_view Version = "HTTP/1.1 ";
    beast::string_view reason = answer.reason();
    char status[8];  // Beast keeps the code below 1000
    size_t statusSize =
        static_cast<size_t>(std::to_chars(status, status + sizeof status, answer.result_int()).ptr - status);
    size_t size = Version.size() + statusSize + 1 + reason.size() + 2 + 2;
    for (const auto& field : answer) size += field.name_string().size() + 2 + field.value().size() + 2;
    size_t at = out.size();
    out.resize(at + size);
    char* cursor = out.data() + at;
    auto put = [&cursor](const char* bytes, size_t n) {
        std::memcpy(cursor, bytes, n);
        cursor += n;
    };
    auto putPair = [&cursor](char a, char b) {
        cursor[0] = a;
        cursor[1] = b;
        cursor += 2;
    };
    put(Version.data(), Version.size());
    put(status, statusSize);
    *cursor++ = ' ';
    put(reason.data(), reason.size());
    putPair('\r', '\n');
    for (const auto& field : answer) {
        beast::string_view name = field.name_string();
        beast::string_view value = field.value();
        put(name.data(), name.size());
        putPair(':', ' ');
        put(value.data(), value.size());
        putPair('\r', '\n');
    }
    putPair('\r', '\n');
}

// The memory of the fields of the answers a connection writes. Beast's field container takes one
// node per field from its allocator; through FieldsAllocator the nodes are carved one after
// another from a block the connection keeps, never freed one by one, and the whole block is
// taken back at once when the answer is written (release). The block is allocated with the
// first answer and kept as long as the connection; fields beyond it get blocks of their own,
// freed at the release.
class FieldArena {
public:
    void* allocate(size_t bytes, size_t alignment) {
        if (!kept) kept = std::make_unique<Block[]>(KeptBlocks);
        size_t at = (used + alignment - 1) & ~(alignment - 1);
        if (alignment <= alignof(Block) && at + bytes <= KeptBlocks * sizeof(Block)) {
            used = at + bytes;
            return reinterpret_cast<std::byte*>(kept.get()) + at;
        }
        size_t blocks = (bytes + sizeof(Block) - 1) / sizeof(Block);
        return extra.emplace_back(std::make_unique<Block[]>(blocks)).get();
    }
    // Every node handed out is given back: the fields that held them are gone.
    void release() {
        used = 0;
        extra.clear();
    }

private:
    using Block = std::max_align_t;
    static constexpr size_t KeptBlocks = KeptFieldBytes / sizeof(Block);
    std::unique_ptr<Block[]> kept;
    size_t used = 0;
    std::vector<std::unique_ptr<Block[]>> extra;
};

// The allocator of the answers' fields: nodes from a FieldArena; giving one back is a no-op.
template <class T>
class FieldsAllocator {
public:
    using value_type = T;
    explicit FieldsAllocator(FieldArena& from) noexcept : arena(&from) {}
    template <class U>
    FieldsAllocator(const FieldsAllocator<U>& other) noexcept : arena(other.arena) {}  // rebound: the same arena
    T* allocate(size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T*, size_t) noexcept {}
    friend bool operator==(const FieldsAllocator& a, const FieldsAllocator& b) { return a.arena == b.arena; }

private:
    template <class U>
    friend class FieldsAllocator;
    FieldArena* arena;
};

// A whole answer, its fields in the connection's arena.
using Reply = bhttp::response<bhttp::string_body, bhttp::basic_fields<FieldsAllocator<char>>>;

// One piece of an answer that goes out as its handler writes it, from the worker to the
// connection's thread.
struct Piece {
    enum class Kind {
        Head,    // the status, the fields and the first bytes
        Middle,  // more bytes
        Last,    // the last bytes: the answer is complete
        Abort,   // the answer cannot be completed: the connection closes
    };
    Kind kind = Kind::Middle;
    StatusCode status = StatusCode::Ok;
    Headers headers;
    std::string bytes;
};

// What a worker and its connection share while an answer streams: one piece in flight at most.
// The worker fills the next piece while the socket takes the one before, then waits for it, so
// that a client that reads slowly holds the handler back instead of filling memory.
class Outflow {
public:
    // Worker: waits until the piece before is written, then claims the connection for the next
    // one. False when the answer can no longer reach the client: a write failed, or `context`
    // ended more than LateWritesWindow ago; nothing is then claimed. Within that moment after its
    // end the answer still goes out while the client takes it, so that the last words of one cut
    // short (a download's error record) reach a client that reads.
    bool claim(const Context& context) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (broken) return false;
            if (context.done()) {
                auto now = std::chrono::steady_clock::now();
                if (!endedAt) endedAt = now;
                if (now - *endedAt > LateWritesWindow) return false;
            }
            if (!busy) break;
            drained.wait_for(lock, DrainPollInterval);
        }
        busy = true;
        return true;
    }
    // I/O thread: the claimed piece is written (`ok`) or failed; also called when the
    // connection closes, which breaks the flow.
    void written(bool ok) {
        {
            std::lock_guard lock(mutex);
            busy = false;
            if (!ok) broken = true;
        }
        drained.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable drained;
    bool busy = false;
    bool broken = false;
    std::optional<std::chrono::steady_clock::time_point> endedAt;  // when a claim first saw the context ended
};

// The writer a handler gets from the server. It keeps the answer whole (the status, the fields
// as they were when the status went out, the body) while the body stays within
// BufferedAnswerBytes, or the handler set Content-Length, or the answer runs on an I/O thread;
// past that, on a worker, the answer goes out as it is written, in pieces of about
// BufferedAnswerBytes handed to the connection's thread through `deliver`. A HEAD answer keeps
// the first bytes of its body (for the type) and counts the rest.
class Answer final : public ResponseWriter {
public:
    using Deliver = std::function<void(Piece)>;

    // Without `flow` the answer is always kept whole.
    Answer(bool headRequest, Context requestContext, std::shared_ptr<Outflow> flow = nullptr, Deliver deliver = nullptr)
        : head(headRequest), context(std::move(requestContext)), outflow(std::move(flow)), send(std::move(deliver)) {}

    Headers& header() override { return liveHeaders; }
    void writeHeader(StatusCode status) override {
        if (wroteHeader) return;
        wroteHeader = true;
        sentStatus = status;
        sentHeaders = liveHeaders;
    }
    bool write(std::string_view bytes) override {
        if (!wroteHeader) writeHeader(StatusCode::Ok);
        if (broken) return false;
        if (head) {
            size_t kept = std::min(bytes.size(), SniffedBytes - std::min(SniffedBytes, bodyBytes.size()));
            bodyBytes.append(bytes.substr(0, kept));
            droppedBytes += bytes.size() - kept;
            return true;
        }
        bodyBytes.append(bytes);
        return passIfDue();
    }
    bool writeOwned(std::string&& bytes) override {
        if (head || !bodyBytes.empty()) return write(bytes);
        if (!wroteHeader) writeHeader(StatusCode::Ok);
        if (broken) return false;
        bodyBytes = std::move(bytes);
        return passIfDue();
    }

    bool streaming() const { return streamingStarted; }
    // Ends a streamed answer once its handler returned (`failed`: it threw).
    void finish(bool failed) {
        if (failed || broken || !pass(Piece::Kind::Last)) send(Piece{Piece::Kind::Abort, {}, {}, {}});
    }

    StatusCode status() const { return wroteHeader ? sentStatus : StatusCode::Ok; }
    const Headers& headers() const { return wroteHeader ? sentHeaders : liveHeaders; }
    std::string& body() { return bodyBytes; }
    // HEAD: the body's length, kept and counted bytes together.
    uint64_t bodyLength() const { return bodyBytes.size() + droppedBytes; }

private:
    // The body kept so far goes out when it has grown past BufferedAnswerBytes and the answer
    // streams.
    bool passIfDue() {
        if (bodyBytes.size() < BufferedAnswerBytes) return true;
        if (!streamingStarted) {
            bool streams = outflow != nullptr && bodyBytes.size() > BufferedAnswerBytes && BodyAllowed(sentStatus) &&
                           !sentHeaders.has("Content-Length");
            if (!streams) return true;
            streamingStarted = true;
            return pass(Piece::Kind::Head);
        }
        return pass(Piece::Kind::Middle);
    }

    bool pass(Piece::Kind kind) {
        if (!outflow->claim(context)) {
            broken = true;
            return false;
        }
        Piece piece{kind, sentStatus, {}, std::move(bodyBytes)};
        if (kind == Piece::Kind::Head) piece.headers = sentHeaders;
        bodyBytes = std::string();
        send(std::move(piece));
        return true;
    }

    const bool head;
    Context context;
    std::shared_ptr<Outflow> outflow;
    Deliver send;
    Headers liveHeaders;
    Headers sentHeaders;
    StatusCode sentStatus = StatusCode::Ok;
    bool wroteHeader = false;
    bool streamingStarted = false;
    bool broken = false;
    std::string bodyBytes;
    uint64_t droppedBytes = 0;
};

bool isHttpParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

bool isDescriptorShortage(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec.value() == ENFILE;
}

// A TLS context for a server: TLS 1.2 and later, forward-secret AEAD suites for TLS 1.2, no
// renegotiation or compression, the certificate chain and key from their PEM files.
Result<std::shared_ptr<ssl::context>> loadTlsContext(const std::string& certFile, const std::string& keyFile) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                             ssl::context::single_dh_use,
                         ec);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    static constexpr const char* Tls12Ciphers =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    SSL_CTX_set_cipher_list(native, Tls12Ciphers);
    auto reason = [](const boost::system::error_code& e) {
        std::string text = e.message();
        return text.empty() ? std::string("unreadable") : text;
    };
    // The key first: a certificate set after a key that does not match it drops the key, so a
    // mismatch gets the message below rather than OpenSSL's.
    context->use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) return palisor::Error(fmt::format("tls: private key {}: {}", keyFile, reason(ec)));
    context->use_certificate_chain_file(certFile, ec);
    if (ec) return palisor::Error(fmt::format("tls: certificate {}: {}", certFile, reason(ec)));
    if (SSL_CTX_check_private_key(native) != 1) {
        return palisor::Error(fmt::format("tls: private key {} does not match the certificate {}", keyFile, certFile));
    }
    return context;
}

// A connection as its I/O context's idle list sees it: while idle it is linked in the list, and
// close() ends it (its pending read then fails and the connection goes away).
class IdleConnection {
public:
    virtual ~IdleConnection() = default;
    virtual void closeIdle() = 0;

private:
    friend class IdleList;
    IdleConnection* previous = nullptr;
    IdleConnection* next = nullptr;
    bool linked = false;
};

// The idle connections of one I/O context, oldest first; intrusive, so joining and leaving
// allocate nothing. Used by that context's thread only.
class IdleList {
public:
    void pushBack(IdleConnection& c) {
        if (c.linked) return;
        c.previous = last;
        c.next = nullptr;
        (last != nullptr ? last->next : first) = &c;
        last = &c;
        c.linked = true;
    }
    void remove(IdleConnection& c) {
        if (!c.linked) return;
        (c.previous != nullptr ? c.previous->next : first) = c.next;
        (c.next != nullptr ? c.next->previous : last) = c.previous;
        c.previous = c.next = nullptr;
        c.linked = false;
    }
    // Closes up to `count` of the oldest; returns how many it closed.
    size_t closeOldest(size_t count) {
        size_t closed = 0;
        while (closed < count && first != nullptr) {
            IdleConnection& c = *first;
            remove(c);
            c.closeIdle();
            ++closed;
        }
        return closed;
    }

private:
    IdleConnection* first = nullptr;
    IdleConnection* last = nullptr;
};

// One I/O context and what lives with it.
struct Home {
    Home(asio::io_context& c, size_t i) : context(c), index(i) {}
    asio::io_context& context;
    size_t index;  // in Server::Impl::homes
    IdleList idle;
    // The parent of the Context of every request read here; shutdown cancels it when the grace
    // ends. One per context rather than one for the server, so that the requests of different
    // threads never share the reference count of a common parent.
    Context requests = Context::withCancel(Context::background());
};

// Runs an I/O context until it is stopped. An exception that escapes a step is logged and the
// context runs on (Asio lets run() be called again after one): one connection's fault never ends
// the thread that serves the others.
void runContext(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            log::print(fmt::format("http: exception on an I/O thread: {}", e.what()));
        } catch (...) {
            log::print("http: unknown exception on an I/O thread");
        }
    }
}

}  // namespace

struct Server::Impl {
    Impl(ServerOptions o, Handler h, std::string a)
        : options(std::move(o)), root(std::move(h)), address(std::move(a)) {}

    ServerOptions options;
    Handler root;
    std::string address;
    // Declared before the contexts so that the connections, destroyed with the contexts' pending
    // work, still find them: the open count and the idle lists of the homes.
    std::atomic<size_t> openConnections{0};
    std::vector<std::unique_ptr<Home>> homes;
    // One I/O context per I/O thread beyond the first. A connection lives on one context, run by
    // one thread, so its handlers never run concurrently (an implicit strand) and the threads
    // share no scheduler lock. Declared before the listener's context, so that they outlive it: a
    // pending accept holds a socket of one of them.
    std::vector<std::unique_ptr<asio::io_context>> moreContexts;
    // The listener's I/O context, also the first of the per-thread contexts.
    asio::io_context ioc{1};
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    size_t nextHome = 0;  // round-robin over the homes; touched by the accept handler only
    tcp::acceptor acceptor{ioc};
    std::optional<asio::thread_pool> workers;
    std::vector<std::thread> ioThreads;
    asio::steady_timer retryTimer{ioc};
    std::chrono::milliseconds retryDelay = AcceptRetryDelay;  // the accept handler's only
    bool shortageLogged = false;                              // the accept handler's only
    std::chrono::steady_clock::time_point lastRefusalLog{};   // the accept handler's only
    size_t refusedSinceLog = 0;                               // the accept handler's only

    // The connection budget, fixed at start().
    size_t connectionCap = 0;
    size_t connectionHeadroom = 0;

    // Set by shutdown: connections close after their answer instead of waiting for another.
    std::atomic<bool> draining{false};

    std::mutex tlsMutex;
    std::shared_ptr<ssl::context> tlsContext;  // null: plain HTTP

    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool started = false;
    bool stopped = false;
    bool finished = false;
    std::optional<palisor::Error> failure;

    std::shared_ptr<ssl::context> currentTls() {
        std::lock_guard lock(tlsMutex);
        return tlsContext;
    }

    void doAccept();
    void onAccept(const boost::system::error_code& ec, tcp::socket socket, Home& home);
    void startSession(tcp::socket socket, Home& home);
    void onDescriptorShortage(const boost::system::error_code& ec);
    // Closes up to `count` idle connections, starting with home `index` and moving on to the next
    // homes while it finds too few. Runs on home `index`'s thread.
    void closeIdle(size_t index, size_t count, size_t visited);
    void finish(std::optional<palisor::Error> error);
    void cancelRequests() {
        for (auto& home : homes) home->requests.cancel();
    }
};

namespace {

template <class Stream>
class Session : public IdleConnection, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool Secure = !std::is_same_v<Stream, beast::tcp_stream>;

    Session(tcp::socket socket, Server::Impl& owner, Home& where) requires(!Secure)
        : stream(std::move(socket)), server(owner), home(where), buffer(readBufferCap(owner.options)) {}
    Session(tcp::socket socket, Server::Impl& owner, Home& where, std::shared_ptr<ssl::context> context) requires Secure
        : tlsContext(std::move(context)),
          stream(std::move(socket), *tlsContext),
          server(owner),
          home(where),
          buffer(readBufferCap(owner.options)) {}

    ~Session() override {
        home.idle.remove(*this);
        server.openConnections.fetch_sub(1);
    }

    void start() {
        safely([&] {
            boost::system::error_code ignored;
            lowest().socket().set_option(tcp::no_delay(true), ignored);
            auto endpoint = lowest().socket().remote_endpoint(ignored);
            if (!ignored) {
                auto peerAddress = parseIPAddress(endpoint.address().to_string());
                if (peerAddress) peerIp = *peerAddress;
                std::string ip = peerIp.text();
                peer = peerIp.v4 ? ip : "[" + ip + "]";
                peer += ":" + std::to_string(endpoint.port());
                clientIp = ip;
            }
            // The first request's read time starts at the accept (the TLS handshake included).
            readDeadline = std::chrono::steady_clock::now() + server.options.readTimeout;
            if constexpr (Secure) {
                lowest().expires_at(readDeadline);
                stream.async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                           self->safely([&] {
                                               if (ec) return self->doClose();
                                               self->doWaitForRequest(self->readDeadline);
                                           });
                                       });
            } else {
                doWaitForRequest(readDeadline);
            }
        });
    }

    void closeIdle() override {
        boost::system::error_code ignored;
        lowest().socket().close(ignored);
    }

private:
    static size_t readBufferCap(const ServerOptions& options) { return options.maxHeaderBytes + ReadBufferSlack; }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }

    // Runs one step; an exception that escapes it is logged with the request line and closes
    // the connection.
    template <class Step>
    void safely(Step&& step) noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            failed(e.what());
        } catch (...) {
            failed("unknown exception");
        }
    }

    void failed(std::string_view what) noexcept {
        try {
            log::print(fmt::format("http: {} while serving {} {}", what, peer,
                                   requestLine.empty() ? std::string("(no request yet)") : quote(requestLine)));
        } catch (...) {
        }
        doClose();
    }

    // Waits, as an idle connection, for the first byte of the next request until `deadline`.
    void doWaitForRequest(std::chrono::steady_clock::time_point deadline) {
        if (server.draining.load(std::memory_order_relaxed)) return doClose();
        if (buffer.size() > 0) return doReadHeader(std::chrono::steady_clock::now() + server.options.readTimeout);
        buffer.shrink_to_fit();
        home.idle.pushBack(*this);
        lowest().expires_at(deadline);
        stream.async_read_some(buffer.prepare(IdleReadBytes),
                               [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                   self->safely([&] { self->onRequestBegins(ec, n); });
                               });
    }

    void onRequestBegins(const boost::system::error_code& ec, size_t n) {
        home.idle.remove(*this);
        if (ec) return doClose();
        buffer.commit(n);
        // A kept-alive connection's read time starts with the first byte of the request; the
        // first request's kept running from the accept.
        doReadHeader(firstRequest ? readDeadline : std::chrono::steady_clock::now() + server.options.readTimeout);
    }

    void doReadHeader(std::chrono::steady_clock::time_point deadline) {
        firstRequest = false;
        parser.emplace(detail::RequestParser::Limits{server.options.maxHeaderBytes, server.options.maxHeaderFields},
                       buffer);
        // The body cap is applied once the header is in (see onReadHeader), so that an announced
        // length above it still lets the header through to the handler.
        parser->body_limit(boost::none);
        // One deadline for the whole request, headers and body.
        lowest().expires_at(deadline);
        bhttp::async_read_header(stream, buffer, *parser,
                                 [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                                     self->safely([&] { self->onReadHeader(ec); });
                                 });
    }

    void onReadHeader(const boost::system::error_code& ec) {
        if (ec) return onReadFailed(ec);
        auto announced = parser->content_length();
        if (announced && *announced > server.options.maxBodyBytes) return dispatch(true);
        parser->body_limit(server.options.maxBodyBytes);
        bool expectsContinue = equalFold(parser->headers.get("Expect"), "100-continue");
        if (expectsContinue && !parser->is_done() && parser->version >= 11) {
            // The client waits for leave to send its body: the interim answer, a bare status line.
            newReply().result(bhttp::status::continue_);
            bhttp::async_write(stream, *reply,
                               [self = this->shared_from_this()](const boost::system::error_code& wec, size_t) {
                                   self->safely([&] {
                                       self->releaseReply();
                                       if (wec) return self->doClose();
                                       self->doReadBody();
                                   });
                               });
            return;
        }
        doReadBody();
    }

    void doReadBody() {
        if (parser->is_done()) return dispatch(false);
        bhttp::async_read(stream, buffer, *parser,
                          [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                              self->safely([&] { self->onReadBody(ec); });
                          });
    }

    void onReadBody(const boost::system::error_code& ec) {
        if (ec) return onReadFailed(ec);
        dispatch(false);
    }

    void onReadFailed(const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (!parser->failure().empty()) {
            requestLine = parser->method + " " + parser->target;
            return failed(parser->failure());
        }
        if (const detail::Refusal& refusal = parser->refusal(); refusal.status) {
            return writeFixed(*refusal.status);
        }
        if (ec == bhttp::error::body_limit && parser->is_header_done()) return dispatch(true);
        if (ec == bhttp::error::header_limit) return writeFixed(StatusCode::RequestHeaderFieldsTooLarge);
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || !isHttpParseError(ec)) {
            // The client went away or the read time-out passed: close without an answer.
            return doClose();
        }
        writeFixed(StatusCode::BadRequest);
    }

    // An answer of the server itself, then the connection closes. No handler sees the request,
    // so it is logged here.
    void writeFixed(StatusCode status) {
        std::string statusText = fmt::format("{} {}", code(status), StatusText(status));
        log::print(fmt::format("http: {} refused: {}", peer, statusText));
        newReply();
        fillHead(*reply, status, server.options.ownAnswerHeaders, "");
        reply->set(bhttp::field::content_type, "text/plain; charset=utf-8");
        reply->body() = std::move(statusText);
        reply->prepare_payload();
        reply->keep_alive(false);
        closeAfterWrite = true;
        lowest().expires_after(server.options.writeTimeout);
        doWriteReply();
    }

    // An empty HTTP/1.1 answer in `reply`, its fields in the arena.
    Reply& newReply() {
        return reply.emplace(std::piecewise_construct, std::make_tuple(),
                             std::make_tuple(FieldsAllocator<char>(arena)));
    }
    // The answer is written (or dropped): its fields' memory goes back to the arena at once.
    void releaseReply() {
        reply.reset();
        arena.release();
    }

    // Writes the whole answer in `reply`: its head, then its body.
    void doWriteReply() {
        headBytes.clear();
        appendHead(*reply, headBytes);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(headBytes), asio::buffer(reply->body())};
        asio::async_write(stream, buffers,
                          [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                              self->safely([&] { self->onWrite(ec); });
                          });
    }

    void dispatch(bool overCap) {
        detail::RequestParser& message = *parser;
        auto made = Request::make(std::move(message.method), message.target);
        if (!made) return writeFixed(StatusCode::BadRequest);
        Request request = std::move(*made);
        // Kept for the log should a later step fail; the connection's buffer is reused.
        requestLine.assign(request.method()).append(" ").append(request.target());
        request.headers() = std::move(message.headers);
        request.setBody(overCap ? std::string() : std::move(message.body), overCap);
        request.setRemoteAddress(peer);
        if (!server.options.trustedProxies.empty()) {
            request.setClientAddress(resolveClientAddress(peerIp, request.headers(), server.options.trustedProxies));
        } else {
            request.setClientAddress(clientIp);
        }
        keepAlive = message.keep_alive();
        httpVersion = message.version;
        isHead = request.method() == "HEAD";
        closeAfterWrite = overCap;
        parser.reset();

        writeDeadline = std::chrono::steady_clock::now() + server.options.writeTimeout;
        requestContext = Context::withTimeout(home.requests, server.options.writeTimeout);
        request.setContext(requestContext);
        request.setArrivedAt(std::chrono::steady_clock::now());
        clientGone = false;

        bool inlineSafe = false;
        if (server.options.runsInline) {
            try {
                inlineSafe = server.options.runsInline(request);
            } catch (...) {
                inlineSafe = false;  // a worker will do
            }
        }
        if (inlineSafe) {
            auto answer = std::make_unique<Answer>(isHead, requestContext);
            bool failedHandler = runHandler(server.root, *answer, request);
            request.context().cancel();
            onHandled(std::move(answer), failedHandler);
            return;
        }

        if (server.options.onHandOff) {
            try {
                server.options.onHandOff(request);
            } catch (const std::exception& e) {
                log::print(fmt::format("http: hand-off of {} failed: {}", quote(requestLine), e.what()));
            } catch (...) {
                log::print(fmt::format("http: hand-off of {} failed", quote(requestLine)));
            }
        }
        handling = true;
        lowest().expires_never();
        doWatchDisconnect();

        outflow = std::make_shared<Outflow>();
        Answer::Deliver deliver = [self = this->shared_from_this()](Piece piece) {
            asio::post(self->lowest().get_executor(), [self, piece = std::move(piece)]() mutable {
                self->safely([&] { self->onPiece(std::move(piece)); });
            });
        };
        auto answer = std::make_unique<Answer>(isHead, requestContext, outflow, std::move(deliver));
        asio::post(*server.workers, [self = this->shared_from_this(), request = std::move(request),
                                     answer = std::move(answer)]() mutable {
            // Nothing may escape a worker's task: the pool's thread would end the process.
            try {
                bool failedHandler = runHandler(self->server.root, *answer, request);
                if (answer->streaming()) {
                    answer->finish(failedHandler);
                    request.context().cancel();
                    return;
                }
                request.context().cancel();
                auto executor = self->lowest().get_executor();
                asio::post(executor, [self, answer = std::move(answer), failedHandler]() mutable {
                    self->safely([&] { self->onHandled(std::move(answer), failedHandler); });
                });
            } catch (const std::exception& e) {
                self->closeFromWorker(e.what());
            } catch (...) {
                self->closeFromWorker("unknown exception");
            }
        });
    }

    void closeFromWorker(std::string_view what) noexcept {
        try {
            std::string text(what);
            asio::post(lowest().get_executor(), [self = this->shared_from_this(), text] { self->failed(text); });
        } catch (...) {
        }
    }

    // Runs the root handler; true when it threw (logged here: the connection is then closed).
    static bool runHandler(const Handler& root, ResponseWriter& answer, Request& request) {
        try {
            root(answer, request);
            return false;
        } catch (const std::exception& e) {
            log::print("http: panic serving " + request.remoteAddress() + " " +
                       quote(request.method() + " " + request.target()) + ": " + e.what());
        } catch (...) {
            log::print("http: panic serving " + request.remoteAddress() + " " +
                       quote(request.method() + " " + request.target()) + ": unknown exception");
        }
        return true;
    }

    // While a handler runs, notice a client that closes its connection and end the request's
    // Context. Pipelined bytes end the watch (nothing more can be learned until they are read).
    void doWatchDisconnect() {
        lowest().socket().async_wait(tcp::socket::wait_read,
                                     [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                         self->safely([&] { self->onWatch(ec); });
                                     });
    }

    void onWatch(const boost::system::error_code& ec) {
        if (!handling) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            clientGone = true;
            requestContext.cancel();
            return;
        }
        char byte;
        ssize_t n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return doWatchDisconnect();
        clientGone = true;
        requestContext.cancel();
    }

    // Ends the disconnect watch of a handler that is done.
    void stopWatching() {
        if (!handling) return;
        handling = false;
        boost::system::error_code ignored;
        lowest().socket().cancel(ignored);
    }

    // A whole answer: written with its length in one go.
    void onHandled(std::unique_ptr<Answer> answer, bool failedHandler) {
        stopWatching();
        outflow.reset();
        if (failedHandler || clientGone) return doClose();

        StatusCode status = answer->status();
        const Headers& headers = answer->headers();
        bool bodyAllowed = BodyAllowed(status);
        newReply();
        std::string declaredLength =
            fillHead(*reply, status, headers, bodyAllowed ? std::string_view(answer->body()) : std::string_view());
        if (bodyAllowed && isHead) {
            // HEAD answers may announce the length of the GET body they stand for.
            if (!declaredLength.empty() && answer->bodyLength() == 0) {
                reply->set(bhttp::field::content_length, declaredLength);
            } else {
                reply->content_length(answer->bodyLength());
            }
        } else if (bodyAllowed) {
            // The body goes out from the handler's own buffer: no copy of it.
            reply->body() = std::move(answer->body());
            reply->prepare_payload();
        }
        keepOrClose(*reply, closesAfter(headers, keepAlive, draining()) || closeAfterWrite);
        answer.reset();

        lowest().expires_at(std::max(writeDeadline, std::chrono::steady_clock::now()));
        doWriteReply();
    }

    bool draining() const { return server.draining.load(std::memory_order_relaxed); }

    // Connection: close, or keep-alive for an HTTP/1.0 client that asked for it; whether the
    // connection closes after the answer follows from the head as Beast reads it.
    template <class Body, class Fields>
    void keepOrClose(bhttp::response<Body, Fields>& answer, bool close) {
        // The head has no Connection field yet (fillHead leaves the handler's out), so an
        // HTTP/1.1 answer that keeps the connection needs none.
        if (close) {
            answer.keep_alive(false);
        } else if (httpVersion < 11) {
            answer.insert(bhttp::field::connection, "keep-alive");
        }
        closeAfterWrite = answer.need_eof();
    }

    // A piece of an answer that goes out as its handler writes it: with the chunked coding, or
    // for an HTTP/1.0 client as the bare bytes up to the end of the connection.
    void onPiece(Piece piece) {
        if (piece.kind == Piece::Kind::Abort || (piece.kind != Piece::Kind::Head && !streamHead)) {
            // A client that stops reading has the rest of its answer cut off here.
            return doClose();
        }
        pieceBytes = std::move(piece.bytes);
        bool last = piece.kind == Piece::Kind::Last;
        if (last) stopWatching();
        lowest().expires_at(std::max(writeDeadline, std::chrono::steady_clock::now()));
        if (piece.kind != Piece::Kind::Head) return doWriteBytes(last);

        streamHead.emplace();
        fillHead(*streamHead, piece.status, piece.headers, pieceBytes);
        chunked = httpVersion >= 11;
        streamHead->chunked(chunked);
        keepOrClose(*streamHead, !chunked || closeAfterWrite || closesAfter(piece.headers, keepAlive, draining()));
        headSerializer.emplace(*streamHead);
        bhttp::async_write_header(stream, *headSerializer,
                                  [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                                      self->safely([&] {
                                          if (ec) return self->onPieceWritten(ec, false);
                                          self->doWriteBytes(false);
                                      });
                                  });
    }

    void doWriteBytes(bool last) {
        auto done = [self = this->shared_from_this(), last](const boost::system::error_code& ec, size_t) {
            self->safely([&] { self->onPieceWritten(ec, last); });
        };
        asio::const_buffer bytes = asio::buffer(pieceBytes);
        if (!chunked) {
            asio::async_write(stream, bytes, std::move(done));
        } else if (last && bytes.size() > 0) {
            asio::async_write(stream, beast::buffers_cat(bhttp::make_chunk(bytes), bhttp::make_chunk_last()),
                              std::move(done));
        } else if (last) {
            asio::async_write(stream, bhttp::make_chunk_last(), std::move(done));
        } else if (bytes.size() > 0) {
            asio::async_write(stream, bhttp::make_chunk(bytes), std::move(done));
        } else {
            // An empty chunk would end the body.
            onPieceWritten({}, false);
        }
    }

    void onPieceWritten(const boost::system::error_code& ec, bool last) {
        pieceBytes = std::string();
        if (!last) {
            if (outflow) outflow->written(!ec);
            if (ec) {
                requestContext.cancel();
                doClose();
            }
            return;
        }
        outflow.reset();
        headSerializer.reset();
        streamHead.reset();
        onWrite(ec);
    }

    void onWrite(const boost::system::error_code& ec) {
        // A kept-alive connection keeps a small head buffer for its next answer, never a body.
        releaseReply();
        if (headBytes.capacity() > KeptHeadBytes) headBytes = std::string();
        requestLine.clear();
        if (ec) return doClose();
        if (closeAfterWrite) return doLingeringClose();
        doWaitForRequest(std::chrono::steady_clock::now() + server.options.idleTimeout);
    }

    // Lets the client read the answer before the connection ends: over TCP, half-closes, then
    // discards what the client still sends for a moment; over TLS, sends close_notify and waits
    // a moment for the client's.
    void doLingeringClose() {
        lowest().expires_after(LingerTime);
        if constexpr (Secure) {
            stream.async_shutdown([self = this->shared_from_this()](const boost::system::error_code&) {
                self->safely([&] { self->doClose(); });
            });
        } else {
            boost::system::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            buffer.clear();
            doDrain();
        }
    }

    void doDrain() {
        lowest().async_read_some(buffer.prepare(IdleReadBytes),
                                 [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                                     self->safely([&] {
                                         if (ec) return self->doClose();
                                         self->buffer.clear();
                                         self->doDrain();
                                     });
                                 });
    }

    void doClose() noexcept {
        handling = false;
        // A worker waiting to hand over its next piece learns that none will be written.
        if (outflow) outflow->written(false);
        home.idle.remove(*this);
        boost::system::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
    }

    std::shared_ptr<ssl::context> tlsContext;  // held for the stream's lifetime (TLS only)
    Stream stream;
    Server::Impl& server;
    Home& home;
    beast::flat_buffer buffer;
    std::optional<detail::RequestParser> parser;
    // The whole answer being written and its head as bytes, or the head of a streamed answer
    // and its serializer.
    FieldArena arena;  // before `reply`, whose fields live in it
    std::optional<Reply> reply;
    std::string headBytes;
    std::optional<bhttp::response<bhttp::empty_body>> streamHead;
    std::optional<bhttp::response_serializer<bhttp::empty_body>> headSerializer;
    std::string pieceBytes;            // the bytes of the piece being written
    std::shared_ptr<Outflow> outflow;  // while a worker runs the handler
    bool chunked = false;              // the streamed answer has the chunked coding
    std::string peer;                  // "ip:port"
    std::string clientIp;              // the peer's address alone
    IPAddress peerIp;                  // the same, for the trusted-proxy test
    std::string requestLine;           // "METHOD TARGET" of the request being served, for the log
    Context requestContext = Context::background();
    std::chrono::steady_clock::time_point readDeadline;
    std::chrono::steady_clock::time_point writeDeadline;
    bool firstRequest = true;
    bool keepAlive = true;
    bool closeAfterWrite = false;
    bool isHead = false;
    bool handling = false;
    bool clientGone = false;
    unsigned httpVersion = 11;
};

using PlainSession = Session<beast::tcp_stream>;
using SecureSession = Session<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

void Server::Impl::doAccept() {
    Home& home = *homes[nextHome++ % homes.size()];
    acceptor.async_accept(home.context.get_executor(),
                          [this, &home](const boost::system::error_code& ec, tcp::socket socket) {
                              try {
                                  onAccept(ec, std::move(socket), home);
                              } catch (const std::exception& e) {
                                  // The connection is lost (its socket closes with it); accepting
                                  // goes on after a pause.
                                  log::print(fmt::format("http: accept: {}", e.what()));
                                  retryTimer.expires_after(retryDelay);
                                  retryTimer.async_wait([this](const boost::system::error_code& tec) {
                                      if (!tec) doAccept();
                                  });
                              }
                          });
}

void Server::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket, Home& home) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        if (isDescriptorShortage(ec)) return onDescriptorShortage(ec);
        // A connection reset before it was taken: the next one.
        if (ec == asio::error::connection_aborted) return doAccept();
        finish(palisor::Error("accept tcp " + address + ": " + errorText(ec)));
        return;
    }
    retryDelay = AcceptRetryDelay;
    shortageLogged = false;
    size_t open = openConnections.fetch_add(1) + 1;
    if (open > connectionCap) {
        if (open > connectionCap + connectionHeadroom) {
            // Every connection is busy: this one cannot be served without eating the reserve.
            openConnections.fetch_sub(1);
            boost::system::error_code ignored;
            socket.close(ignored);
            ++refusedSinceLog;
            auto now = std::chrono::steady_clock::now();
            if (now - lastRefusalLog >= RefusalLogInterval) {
                log::print(fmt::format("http: {} open connections, none idle: {} new connection(s) refused", open - 1,
                                       refusedSinceLog));
                lastRefusalLog = now;
                refusedSinceLog = 0;
            }
            return doAccept();
        }
        // Make room: the longest idle connection goes, on this connection's home first.
        asio::post(home.context, [this, index = home.index] { closeIdle(index, 1, 0); });
    }
    startSession(std::move(socket), home);
    doAccept();
}

void Server::Impl::startSession(tcp::socket socket, Home& home) {
    // The count went up at the accept; the session takes it over, and gives it back when it ends.
    try {
        if (auto context = currentTls()) {
            auto s = std::make_shared<SecureSession>(std::move(socket), *this, home, std::move(context));
            asio::post(home.context, [s] { s->start(); });
        } else {
            auto s = std::make_shared<PlainSession>(std::move(socket), *this, home);
            asio::post(home.context, [s] { s->start(); });
        }
    } catch (...) {
        // The session was not built, so nothing will give the count back.
        openConnections.fetch_sub(1);
        throw;
    }
}

void Server::Impl::onDescriptorShortage(const boost::system::error_code& ec) {
    if (!shortageLogged) {
        log::print(
            fmt::format("http: accept tcp {}: {}; closing idle connections and retrying", address, errorText(ec)));
        shortageLogged = true;
    }
    for (size_t i = 0; i < homes.size(); ++i) {
        asio::post(homes[i]->context,
                   [this, i] { closeIdle(i, IdleClosedOnShortage / homes.size() + 1, homes.size()); });
    }
    retryTimer.expires_after(retryDelay);
    retryDelay = std::min<std::chrono::milliseconds>(retryDelay * 2, AcceptRetryDelayMax);
    retryTimer.async_wait([this](const boost::system::error_code& tec) {
        if (!tec) doAccept();
    });
}

void Server::Impl::closeIdle(size_t index, size_t count, size_t visited) {
    size_t closed = homes[index]->idle.closeOldest(count);
    if (closed < count && visited + 1 < homes.size()) {
        size_t next = (index + 1) % homes.size();
        asio::post(homes[next]->context,
                   [this, next, left = count - closed, visited] { closeIdle(next, left, visited + 1); });
    }
}

void Server::Impl::finish(std::optional<palisor::Error> error) {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    failure = std::move(error);
    finishedChanged.notify_all();
}

Server::Server(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::Listen(const std::string& address, Handler root, ServerOptions options) {
    auto wrapListen = [&](const palisor::Error& e) { return palisor::Error::wrap("listen tcp", e); };
    auto hostPort = splitHostPort(address);
    if (!hostPort) return wrapListen(hostPort.error());
    const std::string& portText = hostPort->port;
    auto port = parsePort(portText);
    if (!port) return wrapListen(port.error());

    auto impl = std::make_unique<Impl>(std::move(options), std::move(root), address);
    if (!impl->options.tlsCertFile.empty() || !impl->options.tlsKeyFile.empty()) {
        PALISOR_ASSIGN_OR_RETURN(impl->tlsContext, loadTlsContext(impl->options.tlsCertFile, impl->options.tlsKeyFile));
    }
    std::vector<tcp::endpoint> candidates;
    const std::string& host = hostPort->host;
    auto portNumber = static_cast<unsigned short>(*port);
    if (host.empty()) {
        candidates.emplace_back(asio::ip::address_v6::any(), portNumber);
        candidates.emplace_back(asio::ip::address_v4::any(), portNumber);
    } else {
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(host, ec);
        if (!ec) {
            candidates.emplace_back(literal, portNumber);
        } else {
            tcp::resolver resolver(impl->ioc);
            auto results = resolver.resolve(host, portText, ec);
            if (ec) return palisor::Error("listen tcp " + address + ": lookup " + host + ": " + errorText(ec));
            // The first IPv4 address when there is one, as a host name usually means.
            for (const auto& entry : results) {
                if (entry.endpoint().address().is_v4()) {
                    candidates.push_back(entry.endpoint());
                    break;
                }
            }
            if (candidates.empty() && !results.empty()) candidates.push_back(results.begin()->endpoint());
        }
    }

    boost::system::error_code ec;
    std::string failedStep = "socket";
    for (const tcp::endpoint& endpoint : candidates) {
        tcp::acceptor& acceptor = impl->acceptor;
        if (acceptor.is_open()) acceptor.close(ec);
        failedStep = "socket";
        acceptor.open(endpoint.protocol(), ec);
        if (ec) continue;
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
        failedStep = "bind";
        acceptor.bind(endpoint, ec);
        if (ec) {
            // An address in use is the answer; another address family would only hide it.
            if (ec == asio::error::address_in_use) break;
            continue;
        }
        failedStep = "listen";
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) break;
    }
    if (ec || candidates.empty()) {
        if (impl->acceptor.is_open()) {
            boost::system::error_code ignored;
            impl->acceptor.close(ignored);
        }
        return palisor::Error("listen tcp " + address + ": " + failedStep + ": " + errorText(ec));
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
    boost::system::error_code ec;
    auto endpoint = impl->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

bool Server::loopbackOnly() const {
    boost::system::error_code ec;
    auto endpoint = impl->acceptor.local_endpoint(ec);
    if (ec) return false;
    asio::ip::address bound = endpoint.address();
    if (bound.is_v6() && bound.to_v6().is_v4_mapped()) {
        bound = asio::ip::make_address_v4(asio::ip::v4_mapped, bound.to_v6());
    }
    return bound.is_loopback();
}

bool Server::tls() const { return impl->currentTls() != nullptr; }

Status Server::reloadTls() {
    if (!tls()) return palisor::Error("tls: not serving HTTPS");
    PALISOR_ASSIGN_OR_RETURN(auto context, loadTlsContext(impl->options.tlsCertFile, impl->options.tlsKeyFile));
    std::lock_guard lock(impl->tlsMutex);
    impl->tlsContext = std::move(context);
    return Ok();
}

void Server::start() {
    {
        std::lock_guard lock(impl->mutex);
        if (impl->started) return;
        impl->started = true;
    }
    unsigned workerCount = std::max(1u, impl->options.workerThreads);
    impl->workers.emplace(workerCount);
    unsigned ioCount = impl->options.ioThreads;
    if (ioCount == 0) ioCount = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    impl->homes.push_back(std::make_unique<Home>(impl->ioc, 0));
    for (unsigned i = 1; i < ioCount; ++i) {
        impl->moreContexts.push_back(std::make_unique<asio::io_context>(1));
        impl->keepRunning.push_back(asio::make_work_guard(*impl->moreContexts.back()));
        impl->homes.push_back(std::make_unique<Home>(*impl->moreContexts.back(), impl->homes.size()));
    }

    // The connection budget: the descriptor limit less the reserve, unless the options fix it.
    rlimit limit{};
    size_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<size_t>(limit.rlim_cur)
                             : size_t{1} << 20;
    size_t reserve = impl->options.descriptorReserve;
    if (reserve == 0) reserve = std::min(descriptors / 2, workerCount * DescriptorsPerWorker + BaseDescriptorReserve);
    reserve = std::min(reserve, descriptors - 1);
    impl->connectionCap = impl->options.maxConnections != 0 ? impl->options.maxConnections : descriptors - reserve;
    // Beyond the cap a new connection is let in while an idle one is closed for it; half the
    // reserve may go to connections waiting for that.
    impl->connectionHeadroom = std::max<size_t>(1, reserve / 2);

    impl->doAccept();
    impl->ioThreads.emplace_back([this] { runContext(impl->ioc); });
    for (auto& context : impl->moreContexts) {
        impl->ioThreads.emplace_back([context = context.get()] { runContext(*context); });
    }
}

Status Server::wait() {
    std::unique_lock lock(impl->mutex);
    impl->finishedChanged.wait(lock, [&] { return impl->finished; });
    if (impl->failure) return *impl->failure;
    return Ok();
}

void Server::shutdown(std::chrono::milliseconds grace) {
    if (!impl) return;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->stopped) return;
    }
    impl->draining = true;
    asio::post(impl->ioc, [impl = impl.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->retryTimer.cancel();
    });
    for (auto& home : impl->homes) {
        asio::post(home->context, [home = home.get()] { home->idle.closeOldest(SIZE_MAX); });
    }
    auto waitForConnections = [&](std::chrono::steady_clock::time_point until) {
        while (impl->openConnections.load() > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(ShutdownPollInterval);
        }
    };
    waitForConnections(std::chrono::steady_clock::now() + grace);
    if (impl->openConnections.load() > 0) {
        // The requests still running are told to end; their connections close after the answer.
        impl->cancelRequests();
        waitForConnections(std::chrono::steady_clock::now() + CancelledHandlersTime);
    }
    stop();
}

void Server::stop() {
    if (!impl) return;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->stopped) return;
        impl->stopped = true;
        threads = std::move(impl->ioThreads);
    }
    impl->ioc.stop();
    for (auto& context : impl->moreContexts) context->stop();
    for (auto& t : threads) t.join();
    // No I/O thread runs any more, so the acceptor may be closed from here.
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    // Handlers still running end with their Context.
    impl->cancelRequests();
    if (impl->workers) impl->workers->join();
    impl->finish(std::nullopt);
}

Status ValidateTlsFiles(const std::string& certFile, const std::string& keyFile) {
    PALISOR_ASSIGN_OR_RETURN(auto context, loadTlsContext(certFile, keyFile));
    (void)context;
    return Ok();
}

Result<uint64_t> RaiseDescriptorLimit() {
    auto systemError = [](std::string_view call) {
        return palisor::Error(
            fmt::format("{}: {}", call, errorText(boost::system::error_code(errno, boost::system::system_category()))));
    };
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return systemError("getrlimit");
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return systemError("setrlimit");
        limit = raised;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

Status ListenAndServe(const std::string& address, Handler root, ServerOptions options) {
    auto server = Server::Listen(address, std::move(root), std::move(options));
    if (!server) return server.error();
    (*server)->start();
    auto result = (*server)->wait();
    // wait() returns only on an accept failure here; the server is stopped on the way out.
    return result;
}

}  // namespace palisor::http
