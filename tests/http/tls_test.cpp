// HTTPS: the server over TLS on loopback with certificates made for the test (a fresh P-256 key
// and a self-signed certificate each), a client on OpenSSL: requests served as over plain HTTP,
// old protocol versions and plain HTTP refused, the files validated at start with clear errors,
// and reloadTls() taking new files for new connections while a broken file changes nothing.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fakes/certificates.h"
#include "fakes/raw_http.h"
#include "http/server.h"

namespace palisor::http {
namespace {

using fakes::makeCertificate;

// Runs a real server on a loopback port and talks to it as a client would, so that handshake,
// request parsing and streaming are checked together. The fixture writes a certificate and key
// into a temporary directory, start() listens with them, and tlsExchange() makes one connection
// and returns what the client saw. The two files are shared state: the reload test overwrites them
// in place and then has the server read them again. start() must run before a test connects,
// because the port is known only once the server listens.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "palisor-tls-XXXXXX").string();
        // mkdtemp fills in the six X characters in place, so it needs a writable string, and root
        // is set only on success. Otherwise root stays empty and path() gives names relative to
        // the working directory.
        if (::mkdtemp(pattern.data()) != nullptr) root = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        std::filesystem::remove_all(root, ignored);
    }
    std::string path(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

struct TlsAnswer {
    std::string peerName;  // the certificate's common name
    std::string protocol;  // "TLSv1.3"
    std::string response;  // everything the server sent
};

// One request over a new TLS connection, the client offering at most `maxVersion`. nullopt when
// the handshake fails.
std::optional<TlsAnswer> tlsExchange(uint16_t port, std::string_view request, int maxVersion = 0) {
    // An OpenSSL client does not verify the peer unless told to, so the self-signed certificate is
    // accepted.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (maxVersion != 0) {
        // Let the client offer old versions at all (Debian's default level refuses them).
        SSL_CTX_set_security_level(context.get(), 0);
        SSL_CTX_set_cipher_list(context.get(), "ALL:@SECLEVEL=0");
        // The client's floor goes down to TLS 1.0, so that a refusal of 1.1 or 1.0 comes from the
        // server and not from a client with nothing to offer.
        SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(context.get(), maxVersion);
    }
    int fd = testing::connectLoopback(port);
    if (fd < 0) return std::nullopt;
    // Bounds each wait for data at ten seconds, in the handshake too, so a silent server cannot
    // hang the test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    // The descriptor stays with the caller: freeing ssl does not close it, hence the close()
    // below.
    SSL_set_fd(ssl.get(), fd);
    std::optional<TlsAnswer> answer;
    if (SSL_connect(ssl.get()) == 1) {
        answer.emplace();
        answer->protocol = SSL_get_version(ssl.get());
        if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
            char name[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
            answer->peerName = name;
            X509_free(peer);
        }
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        char chunk[16384];
        // Close, error and timeout all give n <= 0 and look the same here, so a request should ask
        // for Connection: close, and the tests judge by the content whether an answer is complete.
        for (;;) {
            int n = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            answer->response.append(chunk, static_cast<size_t>(n));
        }
    }
    // The error queue belongs to the thread, not the connection; what a refused handshake leaves
    // there could be taken for an error of the next one.
    ERR_clear_error();
    ::close(fd);
    return answer;
}

// SetUp only writes the files. Tests call start() themselves, which lets FilesAreValidatedAtStart
// try bad files with no server running.
class TlsServer : public ::testing::Test {
protected:
    void SetUp() override { makeCertificate("palisor-first", cert, key); }
    void start() {
        ServerOptions options;
        options.tlsCertFile = cert;
        options.tlsKeyFile = key;
        auto listening = Server::Listen("127.0.0.1:0", handler, options);
        ASSERT_TRUE(listening.ok()) << listening.error().text();
        server = std::move(*listening);
        server->start();
        port = server->port();
    }
    void TearDown() override {
        if (server) server->stop();
    }
    Handler handler = [](ResponseWriter& w, Request& r) {
        if (r.path() == "/long") {
            // Past the server's buffered size: streamed.
            for (int i = 0; i < 8; ++i) w.write(std::string(16 * 1024, static_cast<char>('a' + i)));
            return;
        }
        w.write("secure " + r.path());
    };
    // Must stay before cert and key: members are initialised in order of declaration, and both
    // call dir.path().
    TempDir dir;
    std::string cert = dir.path("cert.pem");
    std::string key = dir.path("key.pem");
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

constexpr std::string_view Closing = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(TlsServer, ServesHttpsWithModernVersionsOnly) {
    start();
    EXPECT_TRUE(server->tls());
    auto answer = tlsExchange(port, Closing);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->peerName, "palisor-first");
    EXPECT_EQ(answer->protocol, "TLSv1.3");
    EXPECT_EQ(answer->response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer->response;
    EXPECT_TRUE(answer->response.ends_with("secure /hello")) << answer->response;

    auto tls12 = tlsExchange(port, Closing, TLS1_2_VERSION);
    ASSERT_TRUE(tls12);
    EXPECT_EQ(tls12->protocol, "TLSv1.2");
    EXPECT_FALSE(tlsExchange(port, Closing, TLS1_1_VERSION));
    EXPECT_FALSE(tlsExchange(port, Closing, TLS1_VERSION));

    // The parser's rules hold over TLS as well.
    auto big = tlsExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->response.rfind("HTTP/1.1 431 ", 0), 0u) << big->response.substr(0, 80);

    // Plain HTTP to the HTTPS port gets nothing, and the server goes on.
    EXPECT_FALSE(testing::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(tlsExchange(port, Closing));
}

// A long answer streams over TLS as over plain TCP: chunked, complete, its last chunk at the end.
TEST_F(TlsServer, StreamsLongAnswers) {
    start();
    auto answer = tlsExchange(port, "GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer);
    const std::string& text = answer->response;
    size_t bodyStart = text.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    std::string head = text.substr(0, bodyStart);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    // The first CRLF ends the data of the last full chunk, then the zero-sized chunk ends the
    // body, so an answer cut short would not pass.
    EXPECT_TRUE(text.ends_with("\r\n0\r\n\r\n"));
    // The handler writes eight runs of 16384 equal letters, a to h, 131072 bytes in all. Finding
    // each run whole means that no chunk boundary falls inside one.
    for (char c = 'a'; c < 'a' + 8; ++c) EXPECT_NE(text.find(std::string(16 * 1024, c)), std::string::npos) << c;
}

TEST_F(TlsServer, ReloadTakesNewFilesAndKeepsTheOldOnFailure) {
    start();
    makeCertificate("palisor-second", cert, key);
    ASSERT_TRUE(server->reloadTls().ok());
    auto second = tlsExchange(port, Closing);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->peerName, "palisor-second");

    // The temporary stream is flushed and closed at the end of this statement, before the reload.
    // The certificate stays intact, so only the key can cause the failure.
    std::ofstream(key, std::ios::trunc) << "not a key\n";
    Status broken = server->reloadTls();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text().rfind("tls: private key " + key + ": ", 0), 0u) << broken.error().text();
    auto still = tlsExchange(port, Closing);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->peerName, "palisor-second");
}

TEST_F(TlsServer, FilesAreValidatedAtStart) {
    TempDir other;
    std::string otherCert = other.path("cert.pem"), otherKey = other.path("key.pem");
    makeCertificate("palisor-other", otherCert, otherKey);
    struct Case {
        std::string certFile, keyFile, error;
    };
    // The rows go from a missing file, to a readable file with the wrong content (the key given as
    // certificate), to two good files that do not belong together.
    for (const Case& c : {
             Case{dir.path("missing.pem"), key, "tls: certificate " + dir.path("missing.pem") + ": "},
             Case{cert, dir.path("missing.pem"), "tls: private key " + dir.path("missing.pem") + ": "},
             Case{key, key, "tls: certificate " + key + ": "},
             Case{cert, otherKey, "tls: private key " + otherKey + " does not match the certificate " + cert},
         }) {
        Status checked = ValidateTlsFiles(c.certFile, c.keyFile);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error().text().rfind(c.error, 0), 0u) << checked.error().text();
        ServerOptions options;
        options.tlsCertFile = c.certFile;
        options.tlsKeyFile = c.keyFile;
        auto listening = Server::Listen("127.0.0.1:0", handler, options);
        ASSERT_FALSE(listening.ok());
        // Listen must fail with the very text ValidateTlsFiles gives, so checking the files
        // beforehand predicts how a start would fail.
        EXPECT_EQ(listening.error().text(), checked.error().text());
    }
    EXPECT_TRUE(ValidateTlsFiles(cert, key).ok());
}

}  // namespace
}  // namespace palisor::http
