// Raw loopback HTTP client for tests.
#include "fakes/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace palisor::testing {

// A blocking HTTP client that shows tests the bytes and the closes a real client library would
// hide. RawConnection owns one socket and a buffer: fill() adds what arrives, and read() and
// readChunked() take one response off the front, leaving any further bytes for the next call. Each
// public wait turns its timeout into a single deadline at the start, which all its fills share.
// exchange() wraps connect, send and read for a single request.
std::string RawResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

bool RawResponse::hasHeader(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalFold(h.first, name)) return true;
    }
    return false;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. A
// non-empty `from` becomes the source address; its port stays 0, so the kernel picks one.
int connectLoopback(uint16_t port, int receiveBuffer, std::string_view from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        std::string text(from);
        if (::inet_pton(AF_INET, text.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Before connecting: the window offered to the server is fixed at the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

RawConnection::RawConnection(uint16_t port, int receiveBuffer, std::string_view from)
    : fd(connectLoopback(port, receiveBuffer, from)) {}

RawConnection::~RawConnection() { close(); }

// The source gives up its descriptor, since its destructor would otherwise close the socket under
// the new owner.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd(other.fd), buffered(std::move(other.buffered)) {
    other.fd = -1;
}

void RawConnection::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Loops because the kernel may take only part of the bytes. MSG_NOSIGNAL turns a peer that has
// closed into a false result instead of a SIGPIPE that would end the test program.
bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Waits for one batch of at most 16 KiB. A timeout, a close and an error all give false, so
// callers learn only that no more bytes came.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<RawResponse> RawConnection::read(bool headRequest, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    RawResponse response;
    std::string_view head(buffered.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11.
    if (statusLine.size() < 12) return std::nullopt;
    response.status = std::stoi(std::string(statusLine.substr(9, 3)));
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The views of the head point into the buffer, so this must come after the parsing. The 4 is
    // the blank line's "\r\n\r\n".
    buffered.erase(0, end + 4);
    // These answers end with their head, even if it gives a Content-Length; waiting for that body
    // would only run into the deadline.
    bool noBody = headRequest || response.status == 304 || response.status == 204 || response.status / 100 == 1;
    if (!noBody) {
        if (response.header("Transfer-Encoding") == "chunked") {
            if (!readChunked(response, deadline)) return std::nullopt;
        } else if (response.hasHeader("Content-Length")) {
            size_t length = std::stoul(response.header("Content-Length"));
            while (buffered.size() < length) {
                if (!fill(deadline)) return std::nullopt;
            }
            response.body = buffered.substr(0, length);
            buffered.erase(0, length);
        } else {
            // Delimited by the end of the connection.
            while (fill(deadline)) {
            }
            response.body = std::move(buffered);
            buffered.clear();
        }
    }
    return response;
}

bool RawConnection::readChunked(RawResponse& response, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        size_t lineEnd;
        while ((lineEnd = buffered.find("\r\n")) == std::string::npos) {
            if (!fill(deadline)) return false;
        }
        // The size is hexadecimal, and stoul stops at the first other character, such as the ";"
        // of an extension.
        size_t size = std::stoul(buffered.substr(0, lineEnd), nullptr, 16);
        buffered.erase(0, lineEnd + 2);
        if (size == 0) break;
        // The 2 is the line end after the data: "4\r\n[1,2\r\n" needs 6 bytes past its size line,
        // of which 4 join the body.
        while (buffered.size() < size + 2) {
            if (!fill(deadline)) return false;
        }
        response.body.append(buffered, 0, size);
        buffered.erase(0, size + 2);
        ++response.chunks;
    }
    // The trailer (none from the server under test) ends with an empty line.
    size_t end;
    while ((end = buffered.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return false;
    }
    buffered.erase(0, end + 2);
    return true;
}

bool RawConnection::receiveAtLeast(size_t bytes, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffered.size() < bytes) {
        if (!fill(deadline)) return false;
    }
    return true;
}

// Reads while it waits, because a close shows only after the bytes sent before it have been taken.
// They are kept in the buffer, and a reset counts as closed too.
bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        if (n > 0) buffered.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// The same test without waiting: it takes what has already arrived and returns false once nothing
// is ready.
bool RawConnection::closedNow() {
    while (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        if (n > 0) buffered.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// No value means that the connection, the sending or the reading failed. The connection is closed
// on return, so each call uses a new one.
std::optional<RawResponse> exchange(uint16_t port, std::string_view request, bool headRequest) {
    RawConnection c(port);
    if (!c.connected() || !c.send(request)) return std::nullopt;
    return c.read(headRequest);
}

}  // namespace palisor::testing
