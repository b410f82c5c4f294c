// The Beast/Asio server. This is the only translation unit that includes Beast: sockets,
// parsing, time-outs and the worker hand-off all live here.
//
// One Session per connection. A connection lives on one I/O thread: each I/O thread runs its own
// io_context (no scheduler lock shared between threads), and a connection's context is its
// strand. Every step of a session runs there, as a do_/on_ pair; the handler itself runs on the
// worker pool and its buffered answer is posted back to the connection's context, unless
// ServerOptions::runsInline says the request is answered without blocking: then the handler runs
// right there and the answer is written at once. Requests on one connection are answered in
// order (pipelined requests wait in the read buffer until the answer before them is written).
#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "http/address.h"
#include "http/recorder.h"

namespace palisor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The most head buffer a kept-alive connection holds on to between answers.
constexpr size_t KeptHeadBytes = 2048;
// How many bytes an idle connection reads at once when its next request begins.
constexpr size_t IdleReadBytes = 1024;
// After the last answer of a connection, how long unread input is drained before closing, so
// the client sees the answer instead of a reset.
constexpr auto LingerTime = std::chrono::milliseconds(500);
// Pause before accepting again when the process is out of descriptors.
constexpr auto AcceptRetryDelay = std::chrono::milliseconds(50);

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

// The content type of a body whose handler set none.
std::string_view detectContentType(std::string_view body) {
    std::string_view head = body.substr(0, 512);
    size_t start = head.find_first_not_of(" \t\r\n\f");
    if (start != std::string_view::npos) {
        std::string lower = asciiLower(head.substr(start, 16));
        for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<title", "<div", "<a ", "<p>"}) {
            if (lower.rfind(tag, 0) == 0) return "text/html; charset=utf-8";
        }
    }
    for (size_t i = 0; i < head.size();) {
        auto c = static_cast<unsigned char>(head[i]);
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
        DecodedRune r = decodeRune(head.substr(i));
        if (!r.valid && i + 4 < head.size()) return "application/octet-stream";
        i += r.width;
    }
    return "text/plain; charset=utf-8";
}

void appendHeaderValue(std::string& out, std::string_view value) {
    // Line breaks in a value would split the answer; they become spaces.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool isHttpParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

struct Server::Impl {
    Impl(ServerOptions o, Handler h, std::string a) : options(o), root(std::move(h)), address(std::move(a)) {}

    ServerOptions options;
    Handler root;
    std::string address;
    // One I/O context per I/O thread beyond the first. A connection lives on one context, run by
    // one thread, so its handlers never run concurrently (an implicit strand) and the threads
    // share no scheduler lock. Declared before the listener's context, so that they outlive it: a
    // pending accept holds a socket of one of them.
    std::vector<std::unique_ptr<asio::io_context>> moreContexts;
    // The listener's I/O context, also the first of the per-thread contexts.
    asio::io_context ioc{1};
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    size_t nextContext = 0;  // round-robin over the contexts; touched by the accept handler only
    tcp::acceptor acceptor{ioc};
    std::optional<asio::thread_pool> workers;
    std::vector<std::thread> ioThreads;
    asio::steady_timer retryTimer{ioc};

    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool started = false;
    bool stopped = false;
    bool finished = false;
    std::optional<palisor::Error> failure;

    void doAccept();
    void onAccept(const boost::system::error_code& ec, tcp::socket socket);
    void finish(std::optional<palisor::Error> error);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server::Impl& owner) : stream(std::move(socket)), server(owner) {}

    void start() {
        boost::system::error_code ignored;
        stream.socket().set_option(tcp::no_delay(true), ignored);
        auto endpoint = stream.socket().remote_endpoint(ignored);
        if (!ignored) {
            peer = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                              : endpoint.address().to_string();
            peer += ":" + std::to_string(endpoint.port());
        }
        // The first request's read time starts at the accept.
        doReadHeader();
    }

private:
    using Parser = bhttp::request_parser<bhttp::string_body>;

    // Waits for the first byte of the next request, at most the idle time-out.
    void doIdle() {
        if (buffer.size() > 0) {
            doReadHeader();
            return;
        }
        buffer.shrink_to_fit();
        stream.expires_after(server.options.idleTimeout);
        stream.async_read_some(
            buffer.prepare(IdleReadBytes),
            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) { self->onIdle(ec, n); });
    }

    void onIdle(const boost::system::error_code& ec, size_t n) {
        if (ec) return doClose();
        buffer.commit(n);
        doReadHeader();
    }

    void doReadHeader() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(server.options.maxHeaderBytes, UINT32_MAX)));
        // The body cap is applied once the header is in (see onReadHeader), so that an announced
        // length above it still lets the header through to the handler.
        parser->body_limit(boost::none);
        // One deadline for the whole request, headers and body.
        stream.expires_after(server.options.readTimeout);
        bhttp::async_read_header(
            stream, buffer, *parser,
            [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->onReadHeader(ec); });
    }

    void onReadHeader(const boost::system::error_code& ec) {
        if (ec) return onReadFailed(ec);
        auto& message = parser->get();
        auto announced = parser->content_length();
        if (announced && *announced > server.options.maxBodyBytes) return dispatch(true);
        parser->body_limit(server.options.maxBodyBytes);
        bool expectsContinue = equalFoldText(message[bhttp::field::expect], "100-continue");
        if (expectsContinue && !parser->is_done() && message.version() >= 11) {
            // The client waits for leave to send its body.
            static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream, asio::buffer(Continue.data(), Continue.size()),
                              [self = shared_from_this()](const boost::system::error_code& wec, size_t) {
                                  if (wec) return self->doClose();
                                  self->doReadBody();
                              });
            return;
        }
        doReadBody();
    }

    void doReadBody() {
        if (parser->is_done()) return dispatch(false);
        bhttp::async_read(
            stream, buffer, *parser,
            [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->onReadBody(ec); });
    }

    void onReadBody(const boost::system::error_code& ec) {
        if (ec) return onReadFailed(ec);
        dispatch(false);
    }

    void onReadFailed(const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec == bhttp::error::body_limit && parser->is_header_done()) return dispatch(true);
        if (ec == bhttp::error::header_limit) {
            return writeFixed("431 Request Header Fields Too Large");
        }
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || !isHttpParseError(ec)) {
            // The client went away or the read time-out passed: close without an answer.
            return doClose();
        }
        writeFixed("400 Bad Request");
    }

    static bool equalFoldText(beast::string_view a, std::string_view b) {
        return equalFold(std::string_view(a.data(), a.size()), b);
    }

    // A fixed answer of the server itself, then the connection closes.
    void doWriteFixedThenClose(std::string text) {
        out = std::move(text);
        closeAfterWrite = true;
        stream.expires_after(server.options.writeTimeout);
        asio::async_write(
            stream, asio::buffer(out),
            [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->onWrite(ec); });
    }

    void writeFixed(std::string_view statusLine) {
        std::string text = "HTTP/1.1 ";
        text += statusLine;
        text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
        text += statusLine;
        doWriteFixedThenClose(std::move(text));
    }

    void dispatch(bool overCap) {
        auto& message = parser->get();
        std::string method(message.method_string());
        beast::string_view target = message.target();
        auto made = Request::make(std::move(method), std::string_view(target.data(), target.size()));
        if (!made) return writeFixed("400 Bad Request");
        Request request = std::move(*made);
        for (const auto& field : message) {
            beast::string_view name = field.name_string();
            beast::string_view value = field.value();
            request.headers().add(std::string_view(name.data(), name.size()), std::string(value));
        }
        request.setBody(overCap ? std::string() : std::move(message.body()), overCap);
        request.setRemoteAddress(peer);
        keepAlive = message.keep_alive();
        httpVersion = message.version();
        isHead = request.method() == "HEAD";
        closeAfterWrite = overCap;
        parser.reset();

        writeDeadline = std::chrono::steady_clock::now() + server.options.writeTimeout;
        requestContext = Context::withTimeout(Context::background(), server.options.writeTimeout);
        request.setContext(requestContext);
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
            auto answer = std::make_unique<ResponseRecorder>();
            bool failed = runHandler(server.root, *answer, request);
            request.context().cancel();
            onHandled(std::move(answer), failed);
            return;
        }

        handling = true;
        stream.expires_never();
        doWatchDisconnect();

        asio::post(*server.workers, [self = shared_from_this(), request = std::move(request)]() mutable {
            auto answer = std::make_unique<ResponseRecorder>();
            bool failed = runHandler(self->server.root, *answer, request);
            request.context().cancel();
            auto executor = self->stream.get_executor();
            asio::post(executor, [self = std::move(self), answer = std::move(answer), failed]() mutable {
                self->onHandled(std::move(answer), failed);
            });
        });
    }

    // Runs the root handler; true when it threw (logged here: the connection is then closed).
    static bool runHandler(const Handler& root, ResponseRecorder& answer, Request& request) {
        try {
            root(answer, request);
            return false;
        } catch (const std::exception& e) {
            log::print("http: panic serving " + request.remoteAddress() + ": " + e.what());
        } catch (...) {
            log::print("http: panic serving " + request.remoteAddress() + ": unknown exception");
        }
        return true;
    }

    // While a handler runs, notice a client that closes its connection and end the request's
    // Context. Pipelined bytes end the watch (nothing more can be learned until they are read).
    void doWatchDisconnect() {
        stream.socket().async_wait(
            tcp::socket::wait_read,
            [self = shared_from_this()](const boost::system::error_code& ec) { self->onWatch(ec); });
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
        ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return doWatchDisconnect();
        clientGone = true;
        requestContext.cancel();
    }

    void onHandled(std::unique_ptr<ResponseRecorder> answer, bool failed) {
        if (handling) {  // the disconnect watch is pending
            handling = false;
            boost::system::error_code ignored;
            stream.socket().cancel(ignored);
        }
        if (failed || clientGone) return doClose();

        const Headers& headers = answer->headers();
        int status = answer->status();
        bool closeConnection = !keepAlive || closeAfterWrite || equalFold(headers.get("Connection"), "close");
        bool bodyAllowed = !(status / 100 == 1 || status == 204 || status == 304);

        out.clear();
        out.reserve(512);
        out += "HTTP/1.1 ";
        out += std::to_string(status);
        out += ' ';
        std::string_view reason = StatusText(status);
        if (reason.empty()) {
            out += "status code " + std::to_string(status);
        } else {
            out += reason;
        }
        out += "\r\n";
        bool hasDate = false, hasType = false;
        std::string declaredLength;
        for (const auto& [name, value] : headers.fields()) {
            if (equalFold(name, "Content-Length")) {
                declaredLength = value;
                continue;
            }
            if (equalFold(name, "Connection")) continue;
            if (equalFold(name, "Date")) hasDate = true;
            if (equalFold(name, "Content-Type")) hasType = true;
            out += name;
            out += ": ";
            appendHeaderValue(out, value);
            out += "\r\n";
        }
        if (bodyAllowed && !hasType && !answer->body().empty()) {
            out += "Content-Type: ";
            out += detectContentType(answer->body());
            out += "\r\n";
        }
        if (!hasDate) {
            out += "Date: ";
            out += dateHeader();
            out += "\r\n";
        }
        if (bodyAllowed) {
            out += "Content-Length: ";
            // HEAD answers may announce the length of the GET body they stand for.
            out += isHead && !declaredLength.empty() && answer->body().empty() ? declaredLength
                                                                               : std::to_string(answer->body().size());
            out += "\r\n";
        }
        if (closeConnection) {
            out += "Connection: close\r\n";
        } else if (httpVersion < 11) {
            out += "Connection: keep-alive\r\n";
        }
        out += "\r\n";
        // The body goes out from the handler's own buffer, next to the head: no copy of it.
        if (bodyAllowed && !isHead) outBody = std::move(answer->mutableBody());
        answer.reset();
        closeAfterWrite = closeConnection;

        stream.expires_at(std::max(writeDeadline, std::chrono::steady_clock::now()));
        std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::buffer(outBody)};
        asio::async_write(stream, buffers, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
            self->onWrite(ec);
        });
    }

    void onWrite(const boost::system::error_code& ec) {
        // A kept-alive connection keeps a small head buffer for its next answer, never a body.
        out.clear();
        if (out.capacity() > KeptHeadBytes) out = std::string();
        outBody = std::string();
        if (ec) return doClose();
        if (closeAfterWrite) return doLingeringClose();
        doIdle();
    }

    // Half-closes, then discards what the client still sends for a moment before closing.
    void doLingeringClose() {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        buffer.clear();
        stream.expires_after(LingerTime);
        doDrain();
    }

    void doDrain() {
        stream.async_read_some(buffer.prepare(IdleReadBytes),
                               [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                   if (ec) return self->doClose();
                                   self->buffer.clear();
                                   self->doDrain();
                               });
    }

    void doClose() {
        handling = false;
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    }

    beast::tcp_stream stream;
    Server::Impl& server;
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    std::string out;      // the answer's head (or a whole fixed answer)
    std::string outBody;  // the answer's body
    std::string peer;
    Context requestContext = Context::background();
    std::chrono::steady_clock::time_point writeDeadline;
    bool keepAlive = true;
    bool closeAfterWrite = false;
    bool isHead = false;
    bool handling = false;
    bool clientGone = false;
    unsigned httpVersion = 11;
};

}  // namespace

void Server::Impl::doAccept() {
    size_t index = nextContext++ % (moreContexts.size() + 1);
    asio::io_context& home = index == 0 ? ioc : *moreContexts[index - 1];
    acceptor.async_accept(home.get_executor(), [this](const boost::system::error_code& ec, tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
}

void Server::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors or memory, or a connection reset before it was taken: try again.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec == asio::error::connection_aborted || ec.value() == ENFILE) {
            retryTimer.expires_after(AcceptRetryDelay);
            retryTimer.async_wait([this](const boost::system::error_code& tec) {
                if (!tec) doAccept();
            });
            return;
        }
        finish(palisor::Error("accept tcp " + address + ": " + errorText(ec)));
        return;
    }
    // The session starts on its own context's thread.
    auto executor = socket.get_executor();
    asio::post(executor, [session = std::make_shared<Session>(std::move(socket), *this)] { session->start(); });
    doAccept();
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

    auto impl = std::make_unique<Impl>(options, std::move(root), address);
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

void Server::start() {
    {
        std::lock_guard lock(impl->mutex);
        if (impl->started) return;
        impl->started = true;
    }
    impl->workers.emplace(std::max(1u, impl->options.workerThreads));
    unsigned ioCount = impl->options.ioThreads;
    if (ioCount == 0) ioCount = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 1; i < ioCount; ++i) {
        impl->moreContexts.push_back(std::make_unique<asio::io_context>(1));
        impl->keepRunning.push_back(asio::make_work_guard(*impl->moreContexts.back()));
    }
    impl->doAccept();
    impl->ioThreads.emplace_back([this] { impl->ioc.run(); });
    for (auto& context : impl->moreContexts) {
        impl->ioThreads.emplace_back([context = context.get()] { context->run(); });
    }
}

Status Server::wait() {
    std::unique_lock lock(impl->mutex);
    impl->finishedChanged.wait(lock, [&] { return impl->finished; });
    if (impl->failure) return *impl->failure;
    return Ok();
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
    if (impl->workers) impl->workers->join();
    impl->finish(std::nullopt);
}

Status ListenAndServe(const std::string& address, Handler root, ServerOptions options) {
    auto server = Server::Listen(address, std::move(root), options);
    if (!server) return server.error();
    (*server)->start();
    auto result = (*server)->wait();
    // wait() returns only on an accept failure here; the server is stopped on the way out.
    return result;
}

}  // namespace palisor::http
