// The Beast/Asio server. This is the only translation unit that includes Beast's streams (the
// request parser includes Beast's parser, server/tls.h the TLS stream): sockets, parsing,
// time-outs, the descriptor and memory budgets and the worker hand-off live here.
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
// Each I/O context keeps lists of its connections, oldest first, touched only by its own thread:
// those waiting for the first byte of a request (silent since the accept, served and not signed
// in, signed in), and those reading a request that are not signed in. A periodic sweep cuts the
// waiting ones whose time is up and the unfinished requests of addresses beyond their share;
// when the memory budget or the connection cap is exceeded, a round of cutting takes the oldest
// connections not signed in from the context that holds the oldest of all, unfinished requests
// first; shutdown closes the waiting ones.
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
#include "base/log_summary.h"
#include "base/memory.h"
#include "base/text.h"
#include "http/address.h"
#include "http/content_type.h"
#include "http/request_parser.h"
#include "http/server/limits.h"
#include "http/server/tls.h"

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
// How many bytes a closing connection reads at once while it discards what the client still sends.
constexpr size_t DrainReadBytes = 1024;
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
// Connections not signed in cut each time accepting fails for want of descriptors.
constexpr size_t IdleClosedOnShortage = 16;
// What a connection costs before any buffer (the session, its socket's and timers' state), as
// the memory budget counts it: measured with bench/http/connection_memory.py.
constexpr size_t FixedConnectionBytes = 2048;
// Connections a round of cutting takes from one I/O context before it looks again for the oldest.
constexpr size_t ReliefBatch = 8;
// The per-address bounds look at no more connections than this on each context for the oldest of
// an address.
constexpr size_t AddressScanLimit = 4096;
// How long a request must have been under way before the bound on an address's unfinished
// requests may cut it: requests that arrive together from one client (a page's, a proxy's) are
// no slow client's.
constexpr auto UnfinishedGrace = std::chrono::seconds(1);
// The least share of the connection cap each client address may hold (when the options set none).
constexpr size_t MinConnectionsPerAddress = 64;
// Sockets whose reactor state is made before the first connection (see prewarmSocketStates).
constexpr size_t PrewarmedSocketStates = 4096;
// The heap is trimmed once connections gone have given back this much, at most once per interval.
constexpr size_t TrimAfterReleasedBytes = size_t{2} << 20;
constexpr auto TrimInterval = std::chrono::seconds(1);

// How often the waiting connections are looked at for their time-outs: a tenth of the shorter
// one, within bounds, so that a connection outlives its time by that much at most.
std::chrono::milliseconds sweepInterval(const ServerOptions& options) {
    auto shorter = std::min(options.readTimeout, options.idleTimeout);
    return std::clamp<std::chrono::milliseconds>(shorter / 10, std::chrono::milliseconds(5),
                                                 std::chrono::milliseconds(200));
}
// How often shutdown looks at the connections still open.
constexpr auto ShutdownPollInterval = std::chrono::milliseconds(10);
// After the grace period of shutdown, how long the handlers whose Context was cancelled are
// given to return before the threads are joined.
constexpr auto CancelledHandlersTime = std::chrono::seconds(2);
// At most one log line a minute about new connections waiting at the cap, and how often accepting
// looks again whether there is room.
constexpr auto RefusalLogInterval = std::chrono::seconds(60);
constexpr auto AcceptPausePoll = std::chrono::milliseconds(5);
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
    // The memory of the kept block (none before the first answer); the extra blocks are the
    // answer's, given back with it.
    size_t heldBytes() const { return kept ? KeptBlocks * sizeof(Block) : 0; }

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

using SteadyClock = std::chrono::steady_clock;

class ConnectionList;

// A connection as the lists of its I/O context see it: linked in at most one of them (waiting
// for a request, or reading one) while it is not in a handler's hands. cut() ends it: it timed
// out, is cut to make room, or the server shuts down; its pending wait or read then fails and
// the connection goes away.
class ListedConnection {
public:
    virtual ~ListedConnection() = default;
    virtual void cut() = 0;
    // An unfinished request of an address that has begun more of them than its share.
    virtual bool overAddressShare() const = 0;
    // The client address the per-address bounds count it under.
    const detail::AddressKey& key() const { return addressKey; }

protected:
    detail::AddressKey addressKey{};

private:
    friend class ConnectionList;
    ListedConnection* previous = nullptr;
    ListedConnection* next = nullptr;
    ConnectionList* on = nullptr;
    SteadyClock::time_point since{};
    SteadyClock::time_point until{};
};

// Connections of one I/O context in the order they were listed, oldest first; intrusive, so
// joining and leaving allocate nothing. Used by that context's thread only, but for the time the
// oldest was listed, which the other threads read to find the oldest of all.
class ConnectionList {
public:
    // Lists `c` as the newest (off any list it was on), due to be cut at `deadline`: the lists
    // with deadlines have one time-out for all, so that deadlines follow the order.
    void pushBack(ListedConnection& c, SteadyClock::time_point at, SteadyClock::time_point deadline) {
        remove(c);
        c.previous = tail;
        c.next = nullptr;
        (tail != nullptr ? tail->next : head) = &c;
        tail = &c;
        c.on = this;
        c.since = at;
        c.until = deadline;
        if (head == &c) published();
    }
    static void remove(ListedConnection& c) {
        ConnectionList* list = c.on;
        if (list == nullptr) return;
        (c.previous != nullptr ? c.previous->next : list->head) = c.next;
        (c.next != nullptr ? c.next->previous : list->tail) = c.previous;
        bool wasFirst = c.previous == nullptr;
        c.previous = c.next = nullptr;
        c.on = nullptr;
        if (wasFirst) list->published();
    }
    ListedConnection* first() const { return head; }
    // When the oldest was listed, in steady-clock ticks; the largest value when none is.
    int64_t oldestSince() const { return oldest.load(std::memory_order_relaxed); }

    // Cuts up to `count` of the oldest; returns how many it cut.
    size_t cutOldest(size_t count) {
        size_t cut = 0;
        while (cut < count && head != nullptr) {
            ListedConnection& c = *head;
            remove(c);
            c.cut();
            ++cut;
        }
        return cut;
    }
    // Cuts those whose deadline has passed.
    void cutDue(SteadyClock::time_point now) {
        while (head != nullptr && head->until <= now) {
            ListedConnection& c = *head;
            remove(c);
            c.cut();
        }
    }
    // Cuts, oldest first, the unfinished requests of addresses over their share, among those
    // listed for `grace` at least (a burst of requests arriving at once is no slow client).
    void cutOverShare(SteadyClock::time_point now, SteadyClock::duration grace, size_t scanned) {
        for (ListedConnection* c = head; c != nullptr && now - c->since >= grace && scanned > 0; --scanned) {
            ListedConnection* following = c->next;
            if (c->overAddressShare()) {
                remove(*c);
                c->cut();
            }
            c = following;
        }
    }
    // The oldest of `key` but `except`, looking at no more than `scanned` of them.
    ListedConnection* oldestOf(const detail::AddressKey& key, const ListedConnection* except, size_t scanned) const {
        for (ListedConnection* c = head; c != nullptr && scanned > 0; c = c->next, --scanned) {
            if (c != except && c->key() == key) return c;
        }
        return nullptr;
    }
    static SteadyClock::time_point sinceOf(const ListedConnection& c) { return c.since; }

private:
    void published() {
        oldest.store(head != nullptr ? head->since.time_since_epoch().count() : INT64_MAX, std::memory_order_relaxed);
    }
    ListedConnection* head = nullptr;
    ListedConnection* tail = nullptr;
    std::atomic<int64_t> oldest{INT64_MAX};
};

// Of two connections, the one listed first (either may be null).
ListedConnection* olderOf(ListedConnection* a, ListedConnection* b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return ConnectionList::sinceOf(*a) <= ConnectionList::sinceOf(*b) ? a : b;
}

// One I/O context and what lives with it.
struct Home {
    Home(asio::io_context& c, size_t i) : context(c), index(i) {}
    asio::io_context& context;
    size_t index;  // in Server::Impl::homes
    // The connections waiting for the first byte of a request, by what they are: accepted and
    // silent so far, served and not signed in, served and signed in (never cut to make room).
    ConnectionList fresh;
    ConnectionList idle;
    ConnectionList keptIdle;
    // The connections reading a request (or a TLS handshake) that are not signed in.
    ConnectionList unfinished;
    // Cuts the waiting connections whose time is up, now and then: one timer for all of them
    // instead of one armed per connection and request. Made by start() and gone at stop(), before
    // the context it waits on.
    std::optional<asio::steady_timer> sweep;
    // The parent of the Context of every request read here; shutdown cancels it when the grace
    // ends. One per context rather than one for the server, so that the requests of different
    // threads never share the reference count of a common parent.
    Context requests = Context::withCancel(Context::background());

    // The oldest connection not signed in: an unfinished request first.
    ListedConnection* oldestUnfinished() const { return unfinished.first(); }
    ListedConnection* oldestWaiting() const { return olderOf(fresh.first(), idle.first()); }
    int64_t oldestWaitingSince() const { return std::min(fresh.oldestSince(), idle.oldestSince()); }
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
        : options(std::move(o)),
          root(std::move(h)),
          address(std::move(a)),
          budget(std::max<size_t>(options.maxUnauthenticatedBytes, 1)) {}

    ServerOptions options;
    Handler root;
    std::string address;
    // Declared before the contexts so that the connections, destroyed with the contexts' pending
    // work, still find them: the open count, the bounds on clients and the lists of the homes.
    std::atomic<size_t> openConnections{0};
    // Connections cut and not yet gone: they no longer count against the cap.
    std::atomic<size_t> cutConnections{0};
    detail::MemoryBudget budget;
    detail::AddressLoads addressLoads;
    // The server's own refusals (400, 431, 501): a line for the first of each client address in
    // an interval, then a count.
    LogSummary refusals{"requests refused by the server"};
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
    asio::steady_timer trimTimer{ioc};                        // the listener's thread only
    std::chrono::milliseconds retryDelay = AcceptRetryDelay;  // the accept handler's only
    bool shortageLogged = false;                              // the accept handler's only
    std::chrono::steady_clock::time_point lastRefusalLog{};   // the accept handler's only

    // The connection budget, fixed at start().
    size_t connectionCap = 0;
    size_t connectionHeadroom = 0;
    size_t connectionsPerAddress = 0;
    size_t unfinishedPerAddress = 0;

    // Cutting to make room: one round at a time (relieving), until the memory of the connections
    // not signed in is back below its mark, the connections below their cap, and the cuts asked
    // for by a shortage of descriptors are made.
    std::atomic<bool> relieving{false};
    std::atomic<bool> memoryRelief{false};
    std::atomic<size_t> shortageCuts{0};

    // The memory given back by connections gone since the heap was last trimmed, when that was,
    // and whether a trim is on its way.
    std::atomic<size_t> releasedSinceTrim{0};
    std::atomic<int64_t> lastTrim{0};
    std::atomic<bool> trimming{false};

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
    // Accepting waits while the connections are past the cap and its headroom.
    void waitForRoom();
    void onDescriptorShortage(const boost::system::error_code& ec);

    // Starts a round of cutting when none runs (any thread).
    void relieve();
    bool needsRelief();
    void continueRelief();
    // Cuts a few of home `index`'s oldest connections not signed in. Runs on its thread.
    void reliefStep(size_t index);
    // Cuts the oldest connection of `key` but `except` that is not signed in, an unfinished
    // request first, on home `index` or, finding none there, on the next homes. Runs on home
    // `index`'s thread.
    void cutOfAddress(size_t index, detail::AddressKey key, const ListedConnection* except, size_t visited);
    // A connection gone had held `bytes`: the heap is trimmed once enough has come back.
    void released(size_t bytes);
    // Cuts the waiting connections of `home` whose time is up, then again after a moment.
    void doSweep(Home& home);
    // Has each I/O context make the reactor state of many sockets at once, before any connection.
    void prewarmSocketStates();
    void finish(std::optional<palisor::Error> error);
    void cancelRequests() {
        for (auto& home : homes) home->requests.cancel();
    }
};

namespace {

template <class Stream>
class Session : public ListedConnection, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool Secure = std::is_same_v<Stream, detail::TlsStream>;

    Session(tcp::socket socket, Server::Impl& owner, Home& where) requires(!Secure)
        : stream(std::move(socket)), server(owner), home(where), buffer(readBufferCap(owner.options)) {
        recharge();
    }
    Session(tcp::socket socket, Server::Impl& owner, Home& where, std::shared_ptr<ssl::context> context) requires Secure
        : stream(std::move(socket), std::move(context)),
          server(owner),
          home(where),
          buffer(readBufferCap(owner.options)) {
        recharge();
    }

    ~Session() override {
        ConnectionList::remove(*this);
        leaveUnfinished();
        releaseCharge();
        if (addressLoad != nullptr) server.addressLoads.leave(addressKey, addressLoad);
        if (wasCut) server.cutConnections.fetch_sub(1);
        server.openConnections.fetch_sub(1);
        server.released(std::max(heldPeak, heldBytes()));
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
                countAddress();
            }
            // The first request's read time starts at the accept (the TLS handshake included).
            readDeadline = SteadyClock::now() + server.options.readTimeout;
            doWaitForRequest(readDeadline);
        });
    }

    void cut() override {
        ConnectionList::remove(*this);
        leaveUnfinished();
        // Its memory counts as given back at once, so that one round of cutting takes no more
        // connections than it must.
        releaseCharge();
        if (!wasCut) {
            wasCut = true;
            server.cutConnections.fetch_add(1);
        }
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

    // --- The bounds on clients not signed in ---

    // What this connection holds now, as the memory budget counts it.
    size_t heldBytes() const {
        size_t held = FixedConnectionBytes + buffer.capacity() + headBytes.capacity() + arena.heldBytes();
        if (parser) held += parser->heldBytes();
        if constexpr (Secure) held += stream.heldBytes();
        return held;
    }
    // Brings the connection's charge up to date; a connection signed in is charged nothing.
    void recharge() {
        size_t held = heldBytes();
        heldPeak = std::max(heldPeak, held);
        if (signedIn) return releaseCharge();
        server.budget.charge(charged, held);
        if (server.budget.over()) server.relieve();
    }
    void releaseCharge() { server.budget.charge(charged, 0); }

    // Counts the connection under its client address (a trusted proxy's connections count for no
    // one: every client behind it shares its address), and cuts the address's oldest connection
    // that is not signed in when it holds more than its share.
    void countAddress() {
        if (containsAddress(server.options.trustedProxies, peerIp)) return;
        addressKey = detail::addressKey(peerIp);
        uint32_t connections = 0;
        addressLoad = server.addressLoads.join(addressKey, connections);
        if (connections > server.connectionsPerAddress) {
            server.cutOfAddress(home.index, addressKey, this, 0);
        }
    }

    // A request (or the TLS handshake before it) that did not arrive whole at once is under
    // way on a connection not signed in; its address's share is kept by the sweep (doSweep).
    void enterUnfinished() {
        if (signedIn || countedUnfinished) return;
        auto now = SteadyClock::now();
        home.unfinished.pushBack(*this, now, SteadyClock::time_point::max());
        if (addressLoad == nullptr) return;
        countedUnfinished = true;
        unfinishedSince = now.time_since_epoch().count();
        addressLoad->begin(unfinishedSince);
    }

public:
    // Whether it is one of the oldest unfinished requests of an address beyond its share (the
    // sweep cuts those).
    bool overAddressShare() const override {
        return countedUnfinished && addressLoad->beyondShare(unfinishedSince, server.unfinishedPerAddress);
    }

private:
    void leaveUnfinished() {
        ConnectionList::remove(*this);
        if (!countedUnfinished) return;
        countedUnfinished = false;
        addressLoad->end(unfinishedSince);
    }

    // --- Reading a request ---

    // Waits, without a buffer, for the first byte of the next request until `deadline`.
    void doWaitForRequest(SteadyClock::time_point deadline) {
        if (server.draining.load(std::memory_order_relaxed)) return doClose();
        bool buffered = buffer.size() > 0;
        if constexpr (Secure) buffered = buffered || stream.hasPendingInput();
        if (buffered) return beginRequest();
        buffer.shrink_to_fit();
        if constexpr (Secure) stream.trim();
        ConnectionList& list = signedIn ? home.keptIdle : (neverRead ? home.fresh : home.idle);
        list.pushBack(*this, SteadyClock::now(), deadline);
        recharge();
        lowest().expires_never();
        lowest().socket().async_wait(tcp::socket::wait_read,
                                     [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                         self->safely([&] { self->onReadable(ec); });
                                     });
    }

    void onReadable(const boost::system::error_code& ec) {
        ConnectionList::remove(*this);
        if (ec) return doClose();
        beginRequest();
    }

    // A kept-alive connection's read time starts with the first byte of the request; the first
    // request's kept running from the accept.
    void beginRequest() {
        bool first = neverRead;
        neverRead = false;
        lowest().expires_at(first ? readDeadline : SteadyClock::now() + server.options.readTimeout);
        if constexpr (Secure) {
            if (!stream.handshakeBegun()) {
                // A client that only closes its connection costs no TLS engine.
                char byte = 0;
                if (::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                    return doClose();
                }
                enterUnfinished();
                stream.async_handshake([self = this->shared_from_this()](const boost::system::error_code& hec, size_t) {
                    self->safely([&] {
                        if (hec) return self->doClose();
                        self->recharge();
                        self->startParsing();
                    });
                });
                return;
            }
        }
        startParsing();
    }

    void startParsing() {
        parser.emplace(detail::RequestParser::Limits{server.options.maxHeaderBytes, server.options.maxHeaderFields},
                       buffer);
        // The body cap is applied once the header is in (see onHeader), so that an announced
        // length above it still lets the header through to the handler.
        parser->body_limit(boost::none);
        headerSeen = false;
        if (buffer.size() > 0) return parse();
        // What has arrived is read at once: a request that came whole is answered without
        // waiting on the socket again, and never counts as unfinished.
        boost::system::error_code ec;
        size_t n = readNow(ec);
        if (ec == asio::error::would_block) {
            enterUnfinished();
            return doReadSome();
        }
        onReadSome(ec, n);
    }

    // Reads what the socket holds now, without waiting (would_block when it holds nothing).
    size_t readNow(boost::system::error_code& ec) {
        size_t size = beast::read_size(buffer, 65536);
        if constexpr (Secure) {
            size_t n = stream.readAvailable(buffer.prepare(size), ec);
            return n;
        } else {
            tcp::socket& socket = lowest().socket();
            socket.non_blocking(true, ec);
            if (ec) return 0;
            return socket.read_some(buffer.prepare(size), ec);
        }
    }

    // Reads more of the request: into a buffer that starts small and grows with what arrives.
    void doReadSome() {
        size_t size = beast::read_size(buffer, 65536);
        if (size == 0) return onReadFailed(bhttp::error::buffer_overflow);
        stream.async_read_some(buffer.prepare(size),
                               [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                   self->safely([&] { self->onReadSome(ec, n); });
                               });
    }

    void onReadSome(boost::system::error_code ec, size_t n) {
        if (ec == asio::error::eof) {
            // The client ended the connection: what it sent so far is the whole request, if it
            // is one at all.
            if (!parser->got_some()) return onReadFailed(bhttp::error::end_of_stream);
            ec = {};
            parser->put_eof(ec);
            if (ec) return onReadFailed(ec);
            return parse();
        }
        if (ec) return onReadFailed(ec);
        buffer.commit(n);
        recharge();
        parse();
    }

    // Feeds the parser what the buffer holds, then reads more, answers for the header, or hands
    // the whole request on.
    void parse() {
        if (buffer.size() > 0 && !parser->is_done()) {
            boost::system::error_code ec;
            size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) return onReadFailed(ec);
        }
        if (parser->is_header_done() && !headerSeen) {
            headerSeen = true;
            if (!onHeader()) return;
            // put() stopped at the end of the header; body bytes already read are parsed now.
            if (buffer.size() > 0 && !parser->is_done()) return parse();
        }
        if (parser->is_done()) return dispatch(false);
        enterUnfinished();
        doReadSome();
    }

    // The header is in: false when the request was answered or handed on here.
    bool onHeader() {
        auto announced = parser->content_length();
        if (announced && *announced > server.options.maxBodyBytes) {
            dispatch(true);
            return false;
        }
        parser->body_limit(server.options.maxBodyBytes);
        // The body is parsed as it arrives, everything that is in at once.
        parser->eager(true);
        bool expectsContinue = equalFold(parser->headers.get("Expect"), "100-continue");
        if (expectsContinue && !parser->is_done() && parser->version >= 11 && buffer.size() == 0) {
            // The client waits for leave to send its body: the interim answer, a bare status line.
            newReply().result(bhttp::status::continue_);
            bhttp::async_write(stream, *reply,
                               [self = this->shared_from_this()](const boost::system::error_code& wec, size_t) {
                                   self->safely([&] {
                                       self->releaseReply();
                                       if (wec) return self->doClose();
                                       self->doReadSome();
                                   });
                               });
            return false;
        }
        return true;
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
        if (server.refusals.note(clientIp, code(status), SteadyClock::now())) {
            log::print(fmt::format("http: {} refused: {}", peer, statusText));
        }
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
        leaveUnfinished();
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
            if (request.signedIn()) handlerSignedIn.store(true, std::memory_order_relaxed);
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
                // Read on the connection's thread once the answer is written, after the post
                // below (or the last piece's) that hands the answer over.
                if (request.signedIn()) self->handlerSignedIn.store(true, std::memory_order_relaxed);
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
        if (piece.kind == Piece::Kind::Abort || (piece.kind != Piece::Kind::Head && !streaming)) {
            // A client that stops reading has the rest of its answer cut off here.
            return doClose();
        }
        pieceBytes = std::move(piece.bytes);
        bool last = piece.kind == Piece::Kind::Last;
        if (last) stopWatching();
        lowest().expires_at(std::max(writeDeadline, std::chrono::steady_clock::now()));
        if (piece.kind != Piece::Kind::Head) return doWriteBytes(last);

        streaming = std::make_unique<Streaming>();
        fillHead(streaming->head, piece.status, piece.headers, pieceBytes);
        chunked = httpVersion >= 11;
        streaming->head.chunked(chunked);
        keepOrClose(streaming->head, !chunked || closeAfterWrite || closesAfter(piece.headers, keepAlive, draining()));
        streaming->serializer.emplace(streaming->head);
        bhttp::async_write_header(stream, *streaming->serializer,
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
        streaming.reset();
        onWrite(ec);
    }

    void onWrite(const boost::system::error_code& ec) {
        // A kept-alive connection keeps a small head buffer for its next answer, never a body.
        releaseReply();
        if (headBytes.capacity() > KeptHeadBytes) headBytes = std::string();
        requestLine.clear();
        // A request that carried a valid session makes the connection the operator's: no
        // longer counted against the memory of clients not signed in, never cut to make room.
        if (!signedIn && handlerSignedIn.load(std::memory_order_relaxed)) {
            signedIn = true;
            releaseCharge();
        }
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
            stream.async_shutdown([self = this->shared_from_this()](const boost::system::error_code&, size_t) {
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
        lowest().async_read_some(buffer.prepare(DrainReadBytes),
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
        ConnectionList::remove(*this);
        leaveUnfinished();
        boost::system::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
    }

    // The head of an answer that goes out as its handler writes it, and its serializer: made for
    // such an answer only.
    struct Streaming {
        bhttp::response<bhttp::empty_body> head;
        std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer;
    };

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
    std::unique_ptr<Streaming> streaming;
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
    bool neverRead = true;    // no byte has come yet
    bool headerSeen = false;  // the request's header was dealt with (onHeader)
    bool keepAlive = true;
    bool closeAfterWrite = false;
    bool isHead = false;
    bool handling = false;
    bool clientGone = false;
    unsigned httpVersion = 11;
    // The bounds on clients not signed in.
    bool signedIn = false;                       // a request of this connection carried a session
    std::atomic<bool> handlerSignedIn{false};    // set by the handler's thread (Request::signedIn)
    size_t charged = 0;                          // what the memory budget counts for it
    size_t heldPeak = 0;                         // the most it held, given back when it goes
    detail::AddressLoad* addressLoad = nullptr;  // null: not counted (a trusted proxy)
    bool countedUnfinished = false;
    int64_t unfinishedSince = 0;  // when the unfinished request began (steady-clock ticks)
    bool wasCut = false;
};

using PlainSession = Session<beast::tcp_stream>;
using SecureSession = Session<detail::TlsStream>;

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
    size_t open = openConnections.fetch_add(1) + 1 - cutConnections.load();
    if (open > connectionCap) {
        // Past the headroom the cutting done on the other threads has fallen behind: the
        // listener's own thread cuts its oldest connection not signed in for this one at once.
        if (open > connectionCap + connectionHeadroom) {
            ListedConnection* victim = homes[0]->oldestUnfinished();
            if (victim == nullptr) victim = homes[0]->oldestWaiting();
            if (victim != nullptr) {
                victim->cut();
                open = openConnections.load() - cutConnections.load();
            }
        }
        // Make room: the oldest connection not signed in goes, an unfinished request first.
        relieve();
        if (open > connectionCap + connectionHeadroom) {
            // Every connection is busy (being answered, signed in, or not yet started on its
            // thread): this one is served, and the next wait in the system's backlog until some
            // have gone, rather than be refused.
            auto now = std::chrono::steady_clock::now();
            if (now - lastRefusalLog >= RefusalLogInterval) {
                log::print(fmt::format("http: {} open connections, none that may be cut: new connections wait", open));
                lastRefusalLog = now;
            }
            startSession(std::move(socket), home);
            return waitForRoom();
        }
    }
    startSession(std::move(socket), home);
    doAccept();
}

void Server::Impl::waitForRoom() {
    retryTimer.expires_after(AcceptPausePoll);
    retryTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        if (openConnections.load() - cutConnections.load() > connectionCap + connectionHeadroom) {
            relieve();
            return waitForRoom();
        }
        doAccept();
    });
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
    shortageCuts.fetch_add(IdleClosedOnShortage);
    relieve();
    retryTimer.expires_after(retryDelay);
    retryDelay = std::min<std::chrono::milliseconds>(retryDelay * 2, AcceptRetryDelayMax);
    retryTimer.async_wait([this](const boost::system::error_code& tec) {
        if (!tec) doAccept();
    });
}

bool Server::Impl::needsRelief() {
    bool memory = budget.over() || (memoryRelief.load() && !budget.relieved());
    memoryRelief.store(memory);
    return memory || openConnections.load() - cutConnections.load() > connectionCap || shortageCuts.load() > 0;
}

void Server::Impl::relieve() {
    if (relieving.exchange(true)) return;
    continueRelief();
}

void Server::Impl::continueRelief() {
    // The home holding the oldest unfinished request of all, else the oldest waiting connection:
    // the others' lists are read through the time each publishes of its oldest.
    auto pick = [this]() -> std::optional<size_t> {
        std::optional<size_t> chosen;
        int64_t oldest = INT64_MAX;
        for (size_t i = 0; i < homes.size(); ++i) {
            int64_t since = homes[i]->unfinished.oldestSince();
            if (since < oldest) oldest = since, chosen = i;
        }
        if (chosen) return chosen;
        for (size_t i = 0; i < homes.size(); ++i) {
            int64_t since = homes[i]->oldestWaitingSince();
            if (since < oldest) oldest = since, chosen = i;
        }
        return chosen;
    };
    for (;;) {
        std::optional<size_t> home = needsRelief() ? pick() : std::nullopt;
        if (home) {
            asio::post(homes[*home]->context, [this, index = *home] { reliefStep(index); });
            return;
        }
        relieving.store(false);
        // Nothing more to cut, or nothing to cut from: the need ends with this round (shortage
        // cuts that found no connection to take are dropped). A need that came up meanwhile
        // starts another round.
        if (!home) shortageCuts.store(0);
        if (!needsRelief() || !pick() || relieving.exchange(true)) return;
    }
}

void Server::Impl::reliefStep(size_t index) {
    Home& home = *homes[index];
    for (size_t i = 0; i < ReliefBatch && needsRelief(); ++i) {
        ListedConnection* victim = home.oldestUnfinished();
        if (victim == nullptr) victim = home.oldestWaiting();
        if (victim == nullptr) break;
        victim->cut();
        size_t shortage = shortageCuts.load();
        while (shortage > 0 && !shortageCuts.compare_exchange_weak(shortage, shortage - 1)) {
        }
    }
    continueRelief();
}

void Server::Impl::cutOfAddress(size_t index, detail::AddressKey key, const ListedConnection* except, size_t visited) {
    Home& home = *homes[index];
    ListedConnection* victim = home.unfinished.oldestOf(key, except, AddressScanLimit);
    if (victim == nullptr) {
        victim = olderOf(home.fresh.oldestOf(key, except, AddressScanLimit),
                         home.idle.oldestOf(key, except, AddressScanLimit));
    }
    if (victim != nullptr) {
        victim->cut();
        return;
    }
    if (visited + 1 < homes.size()) {
        size_t next = (index + 1) % homes.size();
        asio::post(homes[next]->context,
                   [this, next, key, except, visited] { cutOfAddress(next, key, except, visited + 1); });
    }
}

void Server::Impl::released(size_t bytes) {
    // Freed blocks stay in the heap of the process until it is trimmed. Once connections gone
    // have given back enough, the worker pool trims it: at once, or, when the last trim is less
    // than an interval ago, at the end of that interval (so that the last of a wave of closes
    // is given back too).
    if (releasedSinceTrim.fetch_add(bytes) + bytes < TrimAfterReleasedBytes || !workers) return;
    if (trimming.exchange(true)) return;
    asio::post(ioc, [this] {
        auto due = SteadyClock::time_point(SteadyClock::duration(lastTrim.load())) + TrimInterval;
        trimTimer.expires_at(due);
        trimTimer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            releasedSinceTrim.store(0);
            lastTrim.store(SteadyClock::now().time_since_epoch().count());
            asio::post(*workers, [this] {
                memory::Trim();
                trimming.store(false);
            });
        });
    });
}

void Server::Impl::prewarmSocketStates() {
    // Asio keeps each socket's reactor state (168 bytes) for reuse once the socket closes. Made one
    // at a time as connections arrive, those states lie between the connections' own memory and
    // keep its pages from going back to the system after a wave of connections has gone: made
    // together first, they lie apart, and later connections reuse them.
    size_t perContext = std::min(PrewarmedSocketStates, connectionCap) / homes.size() + 1;
    for (auto& home : homes) {
        std::vector<tcp::socket> sockets;
        sockets.reserve(perContext);
        for (size_t i = 0; i < perContext; ++i) {
            boost::system::error_code ec;
            tcp::socket socket(home->context);
            socket.open(tcp::v4(), ec);
            if (ec) break;
            sockets.push_back(std::move(socket));
        }
    }
}

void Server::Impl::doSweep(Home& home) {
    home.sweep->expires_after(sweepInterval(options));
    home.sweep->async_wait([this, &home](const boost::system::error_code& ec) {
        if (ec) return;
        try {
            auto now = SteadyClock::now();
            home.fresh.cutDue(now);
            home.idle.cutDue(now);
            home.keptIdle.cutDue(now);
            home.unfinished.cutOverShare(now, UnfinishedGrace, AddressScanLimit);
        } catch (const std::exception& e) {
            log::print(fmt::format("http: sweep of waiting connections: {}", e.what()));
        }
        doSweep(home);
    });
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
        PALISOR_ASSIGN_OR_RETURN(impl->tlsContext,
                                 detail::loadTlsContext(impl->options.tlsCertFile, impl->options.tlsKeyFile));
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

Server::Load Server::load() const {
    return Load{impl->openConnections.load() - impl->cutConnections.load(), impl->budget.bytes(),
                impl->budget.limitBytes()};
}

Status Server::reloadTls() {
    if (!tls()) return palisor::Error("tls: not serving HTTPS");
    PALISOR_ASSIGN_OR_RETURN(auto context, detail::loadTlsContext(impl->options.tlsCertFile, impl->options.tlsKeyFile));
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
    impl->connectionsPerAddress = impl->options.maxConnectionsPerAddress != 0
                                      ? impl->options.maxConnectionsPerAddress
                                      : std::max(MinConnectionsPerAddress, impl->connectionCap / 8);
    impl->unfinishedPerAddress = std::max<size_t>(1, impl->options.maxUnfinishedPerAddress);
    for (auto& home : impl->homes) {
        home->sweep.emplace(home->context);
        asio::post(home->context, [impl = impl.get(), home = home.get()] { impl->doSweep(*home); });
    }

    impl->prewarmSocketStates();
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
        asio::post(home->context, [home = home.get()] {
            home->fresh.cutOldest(SIZE_MAX);
            home->idle.cutOldest(SIZE_MAX);
            home->keptIdle.cutOldest(SIZE_MAX);
        });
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
    // No I/O thread runs any more: the sweeps' timers go now, before their contexts.
    for (auto& home : impl->homes) home->sweep.reset();
    // No I/O thread runs any more, so the acceptor may be closed from here.
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    // Handlers still running end with their Context.
    impl->cancelRequests();
    if (impl->workers) impl->workers->join();
    impl->finish(std::nullopt);
}

Status ValidateTlsFiles(const std::string& certFile, const std::string& keyFile) {
    PALISOR_ASSIGN_OR_RETURN(auto context, detail::loadTlsContext(certFile, keyFile));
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
