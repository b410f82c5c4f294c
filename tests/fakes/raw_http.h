// A minimal HTTP/1.1 client over raw loopback sockets, for tests that need to control exactly
// which bytes go out and when (pipelining, dribbled headers, idle connections). Every read has a
// time-out so a failing test cannot hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::testing {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    size_t chunks = 0;  // of a chunked body, the final empty one not counted
    // The first value of a header (case-insensitive), "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

class RawConnection {
public:
    // Connects to 127.0.0.1:port; check connected(). A `receiveBuffer` (bytes) makes the
    // socket's receive buffer that small, so that a client that does not read holds the server
    // back at once. `from`, when given, is the loopback address it connects from ("127.5.0.9"):
    // one process plays many clients.
    explicit RawConnection(uint16_t port, int receiveBuffer = 0, std::string_view from = {});
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd >= 0; }
    bool send(std::string_view bytes);
    // Reads one answer. `headRequest`: the answer has no body whatever its Content-Length. A
    // chunked body is decoded (RawResponse::chunks counts its chunks). nullopt when the
    // connection closed or nothing complete arrived within `timeout`.
    std::optional<RawResponse> read(bool headRequest = false,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closed the connection (EOF or reset) within `timeout`.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server has closed the connection already (nothing is waited for).
    bool closedNow();
    // Receives until at least `bytes` are pending; false when the connection closed or they did
    // not arrive within `timeout`.
    bool receiveAtLeast(size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Bytes received but not yet consumed by read().
    const std::string& pending() const { return buffered; }
    void close();

private:
    // Receives more bytes; false on EOF, error or time-out.
    bool fill(std::chrono::steady_clock::time_point deadline);
    bool readChunked(RawResponse& response, std::chrono::steady_clock::time_point deadline);
    int fd = -1;
    std::string buffered;
};

// A TCP connection to 127.0.0.1:port with TCP_NODELAY set (and SO_RCVBUF when `receiveBuffer`
// is not 0, bound to the address `from` when given), as a descriptor the caller closes; -1 when
// it cannot be made.
int connectLoopback(uint16_t port, int receiveBuffer = 0, std::string_view from = {});

// One request on a fresh connection: send `request` whole, read one answer.
std::optional<RawResponse> exchange(uint16_t port, std::string_view request, bool headRequest = false);

}  // namespace palisor::testing
