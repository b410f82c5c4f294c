// TLS for the server's connections: the context loaded from PEM files, and a stream that holds
// only the memory the bytes received so far need. Asio's own TLS stream keeps four buffers of
// 17 KiB per connection from the start (its engine's two and its BIO pair's two), which made an
// idle HTTPS connection cost about 90 KiB; this one keeps the ciphertext received in a buffer
// that grows with it, hands OpenSSL whole records only (so that OpenSSL's record buffer is taken
// and given back within one step: SSL_MODE_RELEASE_BUFFERS), and makes the SSL object only when
// the first bytes of a handshake arrive.
//
// Internal to the server. The stream meets Asio's AsyncReadStream and AsyncWriteStream (for
// asio::async_write and the server's own read loop); one operation at a time, on the
// connection's own thread.
//
//   TlsStream stream(std::move(socket), context);
//   stream.async_handshake([](error_code ec, size_t) {...});   // after the first byte arrived
//   stream.async_read_some(buffer, handler);
//   asio::async_write(stream, buffers, handler);
//   stream.async_shutdown([](error_code ec, size_t) {...});
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace palisor::http::detail {

// A TLS context for a server: TLS 1.2 and later, forward-secret AEAD suites for TLS 1.2, no
// renegotiation or compression, no session cache (resumption by tickets only, so that no memory
// stays behind after a connection), the certificate chain and key from their PEM files.
Result<std::shared_ptr<boost::asio::ssl::context>> loadTlsContext(const std::string& certFile,
                                                                  const std::string& keyFile);

// What an established TLS connection costs in OpenSSL's own memory once its record buffers are
// given back (the SSL object, its session, its cipher and digest contexts; TLS 1.3, 20 KiB
// measured on OpenSSL 3.0), for the memory budget.
inline constexpr size_t TlsSessionBytes = 20 * 1024;

// The TLS side of one connection, without the socket: OpenSSL over a BIO of our own that reads
// whole records from `incoming` and writes into `outgoing`.
class TlsEngine {
public:
    enum class Want {
        Done,    // the step finished (`bytes` moved, for a read or a write)
        Input,   // more ciphertext is needed (after `outgoing` is sent, when it holds any)
        Failed,  // `error` says why; after it, the connection is not usable
    };
    struct Step {
        Want want = Want::Done;
        size_t bytes = 0;
        boost::system::error_code error;
    };

    explicit TlsEngine(std::shared_ptr<boost::asio::ssl::context> context);
    ~TlsEngine();
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;

    Step handshake();
    Step read(void* data, size_t size);
    Step write(const void* data, size_t size);
    Step shutdown();

    // Ciphertext for the peer; sent() once it is written.
    bool hasOutput() const { return !outgoing.empty(); }
    const std::string& output() const { return outgoing; }
    void sent();
    // Room for ciphertext from the peer, sized to what the record being received still lacks
    // (small first); received(n) once n bytes are in it.
    boost::asio::mutable_buffer inputSpace();
    void received(size_t n);

    // Plaintext or ciphertext already received and not yet read: a read needs no socket wait.
    bool hasPendingInput() const;
    // The memory held for this connection (buffers and, once the handshake began, the SSL object).
    size_t heldBytes() const;
    // Gives back buffers that hold nothing.
    void trim();

private:
    friend struct TlsBio;
    int bioRead(char* data, int size);
    int bioWrite(const char* data, int size);
    bool makeSsl();
    Step outcome(int result);
    void scanRecords();

    std::shared_ptr<boost::asio::ssl::context> context;
    SSL* ssl = nullptr;
    // Ciphertext received: [start, complete) whole records OpenSSL may read, [complete, size) the
    // record still arriving.
    std::string incoming;
    size_t start = 0;
    size_t complete = 0;
    bool framed = true;  // false: the bytes are no TLS records, OpenSSL sees them all (and fails)
    size_t lastAsked = 0;
    std::string outgoing;
};

// A TLS connection over a beast::tcp_stream (whose time limits apply to every operation).
class TlsStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    TlsStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> context)
        : next(std::move(socket)), tlsContext(std::move(context)) {}

    executor_type get_executor() noexcept { return next.get_executor(); }
    boost::beast::tcp_stream& next_layer() noexcept { return next; }

    // Handlers are void(error_code, size_t) for all four operations. The handshake makes the
    // TLS engine; the others need it.
    template <class Handler>
    void async_handshake(Handler&& handler) {
        if (!engine) engine = std::make_unique<TlsEngine>(tlsContext);
        start(std::forward<Handler>(handler), [](TlsEngine& e) { return e.handshake(); });
    }
    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        auto first = firstOf<boost::asio::mutable_buffer>(buffers);
        start(std::forward<Handler>(handler), [first](TlsEngine& e) { return e.read(first.data(), first.size()); });
    }
    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        auto first = firstOf<boost::asio::const_buffer>(buffers);
        // One record's worth at a time: the ciphertext waiting to be sent stays about that size.
        size_t size = std::min(first.size(), MaxPlaintextPerWrite);
        start(std::forward<Handler>(handler), [first, size](TlsEngine& e) { return e.write(first.data(), size); });
    }
    template <class Handler>
    void async_shutdown(Handler&& handler) {
        start(std::forward<Handler>(handler), [](TlsEngine& e) { return e.shutdown(); });
    }

    // Reads what plaintext the bytes already received give, without waiting: the bytes read, or
    // would_block when more must arrive (or the engine has something to send first: the
    // asynchronous read does it).
    size_t readAvailable(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
        ec = {};
        if (!engine) {
            ec = boost::asio::error::not_connected;
            return 0;
        }
        boost::asio::ip::tcp::socket& socket = next.socket();
        for (;;) {
            TlsEngine::Step step = engine->read(buffer.data(), buffer.size());
            if (step.want == TlsEngine::Want::Done) return step.bytes;
            if (step.want == TlsEngine::Want::Failed || engine->hasOutput()) {
                ec = step.want == TlsEngine::Want::Failed ? step.error : boost::asio::error::would_block;
                return 0;
            }
            socket.non_blocking(true, ec);
            if (ec) return 0;
            size_t n = socket.read_some(engine->inputSpace(), ec);
            engine->received(ec ? 0 : n);
            if (ec) return 0;
        }
    }

    bool handshakeBegun() const { return engine != nullptr; }
    bool hasPendingInput() const { return engine && engine->hasPendingInput(); }
    size_t heldBytes() const { return engine ? engine->heldBytes() : 0; }
    void trim() {
        if (engine) engine->trim();
    }

private:
    static constexpr size_t MaxPlaintextPerWrite = 16 * 1024;

    // The first buffer of a sequence that is not empty (an empty one when none is).
    template <class Buffer, class Buffers>
    static Buffer firstOf(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            Buffer buffer = *it;
            if (buffer.size() > 0) return buffer;
        }
        return Buffer();
    }

    // One operation: steps of the engine, with the socket written to and read from between them
    // as the engine asks.
    template <class Handler, class Action>
    class Operation : public boost::beast::async_base<Handler, executor_type> {
    public:
        Operation(Handler&& handler, TlsStream& s, Action a)
            : boost::beast::async_base<Handler, executor_type>(std::move(handler), s.get_executor()),
              stream(s),
              action(std::move(a)) {
            (*this)({}, 0, false);
        }

        void operator()(boost::system::error_code ec, size_t n, bool continuation = true) {
            TlsEngine& engine = *stream.engine;
            if (state == State::Writing) {
                engine.sent();
                if (ec) return this->complete(continuation, ec, size_t{0});
                if (result) return this->complete(continuation, result->error, result->bytes);
            } else if (state == State::Reading) {
                if (ec) return this->complete(continuation, ec, size_t{0});
                engine.received(n);
            }
            TlsEngine::Step step = action(engine);
            if (step.want != TlsEngine::Want::Input) result = step;
            if (engine.hasOutput()) {
                // What the step wrote (a handshake flight, a record, an alert) goes out first.
                state = State::Writing;
                boost::asio::async_write(stream.next, boost::asio::buffer(engine.output()), std::move(*this));
                return;
            }
            if (result) return this->complete(continuation, result->error, result->bytes);
            state = State::Reading;
            stream.next.async_read_some(engine.inputSpace(), std::move(*this));
        }

    private:
        enum class State { Starting, Writing, Reading };
        TlsStream& stream;
        Action action;
        State state = State::Starting;
        std::optional<TlsEngine::Step> result;
    };

    template <class Handler, class Action>
    void start(Handler&& handler, Action action) {
        if (!engine) {
            // No handshake yet: nothing can be read or written.
            auto executor = get_executor();
            boost::asio::post(executor, [h = std::forward<Handler>(handler)]() mutable {
                h(boost::asio::error::make_error_code(boost::asio::error::not_connected), size_t{0});
            });
            return;
        }
        Operation<std::decay_t<Handler>, Action>(std::forward<Handler>(handler), *this, std::move(action));
    }

    boost::beast::tcp_stream next;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    std::unique_ptr<TlsEngine> engine;
};

}  // namespace palisor::http::detail
