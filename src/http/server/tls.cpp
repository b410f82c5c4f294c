// The server's TLS: the context, and the engine that feeds OpenSSL whole records through a BIO
// of its own.
#include "http/server/tls.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <climits>

namespace palisor::http::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// A TLS record: a 5-byte header (type, version, length) and at most 2^14 + 2048 bytes after it.
constexpr size_t RecordHeaderBytes = 5;
constexpr size_t MaxRecordBody = 16384 + 2048;
// The content types of TLS records (change_cipher_spec, alert, handshake, application_data,
// heartbeat); any other first byte is no TLS record.
constexpr unsigned char FirstRecordType = 20;
constexpr unsigned char LastRecordType = 24;
// The most read at once while a record's length is not known yet, and the least asked for.
constexpr size_t SmallRead = 512;
// Buffers larger than this are given back once empty.
constexpr size_t KeptBufferBytes = 2048;

}  // namespace

// The BIO between OpenSSL and the engine: reads take whole records from the engine's input,
// writes append to its output and never block.
struct TlsBio {
    static BIO_METHOD* method() {
        static BIO_METHOD* made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "palisor connection");
            BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) {
                return static_cast<TlsEngine*>(BIO_get_data(bio))->bioWrite(data, size);
            });
            BIO_meth_set_read(m, [](BIO* bio, char* data, int size) {
                return static_cast<TlsEngine*>(BIO_get_data(bio))->bioRead(data, size);
            });
            BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long {
                // OpenSSL flushes after each flight; the bytes are already in the output.
                return command == BIO_CTRL_FLUSH ? 1 : 0;
            });
            BIO_meth_set_create(m, [](BIO* bio) {
                BIO_set_init(bio, 1);
                return 1;
            });
            return m;
        }();
        return made;
    }
};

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
    // Each cached session would stay in memory after its connection; tickets resume without it.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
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

TlsEngine::TlsEngine(std::shared_ptr<ssl::context> c) : context(std::move(c)) {}

TlsEngine::~TlsEngine() {
    if (ssl != nullptr) SSL_free(ssl);
}

bool TlsEngine::makeSsl() {
    if (ssl != nullptr) return true;
    ssl = SSL_new(context->native_handle());
    if (ssl == nullptr) return false;
    BIO* bio = BIO_new(TlsBio::method());
    if (bio == nullptr) return false;
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl);
    return true;
}

TlsEngine::Step TlsEngine::outcome(int result) {
    if (result > 0) return {Want::Done, static_cast<size_t>(result), {}};
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:  // the BIO never blocks a write: only more input can help
            return {Want::Input, 0, {}};
        case SSL_ERROR_ZERO_RETURN:
            return {Want::Failed, 0, asio::error::make_error_code(asio::error::eof)};
        default:
            break;
    }
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return {Want::Failed, 0, ssl::error::make_error_code(ssl::error::stream_truncated)};
    return {Want::Failed, 0, boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category())};
}

TlsEngine::Step TlsEngine::handshake() {
    if (!makeSsl()) return {Want::Failed, 0, asio::error::make_error_code(asio::error::no_memory)};
    ERR_clear_error();
    Step step = outcome(SSL_do_handshake(ssl));
    // The handshake's record buffers are not needed until the next record arrives.
    if (step.want == Want::Done) SSL_free_buffers(ssl);
    return step;
}

TlsEngine::Step TlsEngine::read(void* data, size_t size) {
    if (size == 0) return {};
    // Asked for a record it does not have, OpenSSL takes its record buffer (17 KiB) and keeps it
    // while it waits: it is asked only once a whole record is here.
    if (complete == start && SSL_pending(ssl) == 0 && framed) return {Want::Input, 0, {}};
    ERR_clear_error();
    return outcome(SSL_read(ssl, data, static_cast<int>(std::min<size_t>(size, INT_MAX))));
}

TlsEngine::Step TlsEngine::write(const void* data, size_t size) {
    if (size == 0) return {};
    ERR_clear_error();
    return outcome(SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, INT_MAX))));
}

TlsEngine::Step TlsEngine::shutdown() {
    if (ssl == nullptr) return {};
    ERR_clear_error();
    int result = SSL_shutdown(ssl);
    if (result == 1) return {};
    // Our close_notify is sent; the peer's is awaited (within the caller's time limit).
    if (result == 0) return {Want::Input, 0, {}};
    return outcome(result);
}

void TlsEngine::sent() {
    outgoing.clear();
    if (outgoing.capacity() > KeptBufferBytes) outgoing = std::string();
}

asio::mutable_buffer TlsEngine::inputSpace() {
    // What OpenSSL has read goes: the buffer holds what is yet to be read, and no more.
    if (start > 0) {
        incoming.erase(0, start);
        complete -= start;
        start = 0;
    }
    // What the record being received still lacks, or a small read while its header is not in.
    size_t pending = incoming.size() - complete;
    size_t wanted = SmallRead;
    if (framed && pending >= RecordHeaderBytes) {
        auto header = reinterpret_cast<const unsigned char*>(incoming.data() + complete);
        size_t length = (size_t{header[3]} << 8) | header[4];
        wanted = std::max(RecordHeaderBytes + length - pending, SmallRead);
    }
    lastAsked = wanted;
    size_t at = incoming.size();
    incoming.resize(at + wanted);
    return {incoming.data() + at, wanted};
}

void TlsEngine::received(size_t n) {
    incoming.resize(incoming.size() - lastAsked + std::min(n, lastAsked));
    lastAsked = 0;
    scanRecords();
}

void TlsEngine::scanRecords() {
    if (!framed) {
        complete = incoming.size();
        return;
    }
    while (incoming.size() - complete >= RecordHeaderBytes) {
        auto header = reinterpret_cast<const unsigned char*>(incoming.data() + complete);
        size_t length = (size_t{header[3]} << 8) | header[4];
        if (header[0] < FirstRecordType || header[0] > LastRecordType || length > MaxRecordBody) {
            // No TLS record (an SSLv2 hello, plain HTTP, garbage): OpenSSL reads it as it comes
            // and refuses it in its own words.
            framed = false;
            complete = incoming.size();
            return;
        }
        if (incoming.size() - complete < RecordHeaderBytes + length) return;
        complete += RecordHeaderBytes + length;
    }
}

int TlsEngine::bioRead(char* data, int size) {
    BIO* bio = SSL_get_rbio(ssl);
    BIO_clear_retry_flags(bio);
    size_t available = complete - start;
    if (available == 0 || size <= 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    size_t n = std::min(available, static_cast<size_t>(size));
    std::copy_n(incoming.data() + start, n, data);
    start += n;
    if (start == incoming.size()) {
        incoming.clear();
        start = complete = 0;
        if (incoming.capacity() > KeptBufferBytes) incoming = std::string();
    }
    return static_cast<int>(n);
}

int TlsEngine::bioWrite(const char* data, int size) {
    BIO_clear_retry_flags(SSL_get_wbio(ssl));
    if (size <= 0) return 0;
    outgoing.append(data, static_cast<size_t>(size));
    return size;
}

bool TlsEngine::hasPendingInput() const { return (ssl != nullptr && SSL_pending(ssl) > 0) || start < incoming.size(); }

size_t TlsEngine::heldBytes() const {
    return incoming.capacity() + outgoing.capacity() + (ssl != nullptr ? TlsSessionBytes : 0);
}

void TlsEngine::trim() {
    if (ssl != nullptr) SSL_free_buffers(ssl);
    if (start == incoming.size()) {
        incoming = std::string();
        start = complete = 0;
    }
    if (outgoing.empty()) outgoing = std::string();
}

}  // namespace palisor::http::detail
