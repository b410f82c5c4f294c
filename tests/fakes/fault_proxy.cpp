// The fault proxy: blocking sockets, one thread per client connection, each with its own
// upstream connection; requests and answers are framed just enough to relay them whole.
#include "fakes/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace palisor::fakes {
namespace {

// A head larger than this (request or answer) ends the connection.
constexpr size_t MaxHeadBytes = 1 << 20;

[[noreturn]] void die(const char* what) {
    // Prints errno, so it has to be called straight after the failing call, before anything else
    // can change it.
    std::fprintf(stderr, "fault proxy: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so the loop drops what went out and carries on.
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
        // the test program.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends what one recv returns, at most 64 KiB. That may run past the message being read, so
// callers erase only what they used and keep the rest for the next one. A close by the peer and an
// error both give false.
bool readMore(int fd, std::string& buffer) {
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

// Reads until `buffer` holds a whole head ("\r\n\r\n"); its length with the blank line, or 0.
size_t readHead(int fd, std::string& buffer) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // The size is checked before reading, so the buffer can exceed the limit by up to one
        // chunk. The search restarts from the front each time and therefore finds a blank line
        // split across two reads.
        if (buffer.size() > MaxHeadBytes || !readMore(fd, buffer)) return 0;
    }
    // The length includes the four bytes of the terminator, so a real head never yields the 0 that
    // stands for failure.
    return end + 4;
}

// Reads until `buffer` holds at least `size` bytes.
bool readUntil(int fd, std::string& buffer, size_t size) {
    while (buffer.size() < size) {
        if (!readMore(fd, buffer)) return false;
    }
    return true;
}

// The value of header `name` in `head` (case-insensitive), "" when absent.
std::string headerOf(std::string_view head, std::string_view name) {
    // Starting at the first line end skips the request or status line. In "GET / HTTP/1.1\r\nHost:
    // a\r\n\r\n" that is offset 14, so the first field begins at 16. The first matching header
    // wins, and the empty last line has no colon and matches nothing.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        size_t start = at + 2;
        size_t end = head.find("\r\n", start);
        std::string_view field = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
        size_t colon = field.find(':');
        if (colon != std::string_view::npos && asciiLower(field.substr(0, colon)) == asciiLower(name)) {
            std::string_view value = field.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return std::string(value);
        }
        at = end;
    }
    return {};
}

// Where the bytes of one chunked body end in `buffer` from `from`, reading more as needed; 0
// when the connection ends first.
size_t readChunked(int fd, std::string& buffer, size_t from) {
    // Positions are kept as offsets because readMore can reallocate the buffer. For
    // "5\r\nhello\r\n0\r\n\r\n" from 0, at goes to 3 after the size line, 10 after the data, 13
    // after the zero chunk and 15 after the blank line, which is returned.
    size_t at = from;
    for (;;) {
        size_t lineEnd;
        while ((lineEnd = buffer.find("\r\n", at)) == std::string::npos) {
            if (!readMore(fd, buffer)) return 0;
        }
        // The size is hexadecimal ("1a" is 26), and parsing stops at the line end or at the ";" of
        // a chunk extension.
        size_t size = std::strtoull(buffer.c_str() + at, nullptr, 16);
        at = lineEnd + 2;
        if (size == 0) {
            // Trailers, then the blank line.
            for (;;) {
                while ((lineEnd = buffer.find("\r\n", at)) == std::string::npos) {
                    if (!readMore(fd, buffer)) return 0;
                }
                bool blank = lineEnd == at;
                at = lineEnd + 2;
                if (blank) return at;
            }
        }
        // The extra 2 bytes are the line end that follows the data of each chunk.
        if (!readUntil(fd, buffer, at + size + 2)) return 0;
        at += size + 2;
    }
}

// One answer of the upstream, relayed as it came.
struct Answer {
    std::string bytes;
    int status = 0;
    bool keepAlive = true;  // the upstream connection may carry another request
};

// Reads one whole answer (interim 1xx answers included in its bytes) from `fd`; nullopt when
// the connection ends before it is whole.
std::optional<Answer> readAnswer(int fd, std::string& buffer, bool headRequest) {
    Answer answer;
    for (;;) {
        size_t headLength = readHead(fd, buffer);
        if (headLength == 0) return std::nullopt;
        std::string head = buffer.substr(0, headLength);
        size_t space = head.find(' ');
        answer.status = space == std::string::npos ? 0 : std::atoi(head.c_str() + space + 1);
        // An interim answer has no body and is followed by another head, so its bytes are kept and
        // the loop goes on to the final answer.
        if (answer.status >= 100 && answer.status < 200) {
            answer.bytes += head;
            buffer.erase(0, headLength);
            continue;
        }
        if (asciiLower(headerOf(head, "Connection")) == "close") answer.keepAlive = false;
        size_t end = headLength;
        // An answer to HEAD may carry the Content-Length that a GET would have had. Waiting for
        // those bytes would block, as they never come.
        bool bodiless = headRequest || answer.status == 204 || answer.status == 304;
        if (bodiless) {
            // No body whatever the head says.
        } else if (asciiLower(headerOf(head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
            // Chunked framing is tested before Content-Length because HTTP gives it precedence
            // when both are present.
            end = readChunked(fd, buffer, headLength);
            if (end == 0) return std::nullopt;
        } else if (std::string length = headerOf(head, "Content-Length"); !length.empty()) {
            end = headLength + std::strtoull(length.c_str(), nullptr, 10);
            if (!readUntil(fd, buffer, end)) return std::nullopt;
        } else {
            // The body runs to the close.
            while (readMore(fd, buffer)) {
            }
            end = buffer.size();
            // Only the close marks the end of this body, so serve() must close the client's
            // connection too, or the client would keep waiting for more.
            answer.keepAlive = false;
        }
        answer.bytes += buffer.substr(0, end);
        // Bytes after this answer stay in the buffer for the next call on the same connection.
        buffer.erase(0, end);
        return answer;
    }
}

int parseLoopbackPort(const std::string& url) {
    constexpr std::string_view Prefix = "http://127.0.0.1:";
    if (url.rfind(Prefix, 0) != 0) {
        std::fprintf(stderr, "fault proxy: upstream %s is not http://127.0.0.1:PORT\n", url.c_str());
        std::abort();
    }
    // atoi stops at the first character that is not a digit, so a path after the port is ignored.
    // The range check below is what lets connectUpstream narrow the port to 16 bits.
    int port = std::atoi(url.c_str() + Prefix.size());
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "fault proxy: upstream %s has no port\n", url.c_str());
        std::abort();
    }
    return port;
}

}  // namespace

FaultProxy::FaultProxy(const std::string& upstreamURL) : upstreamPort(parseLoopbackPort(upstreamURL)) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) die("socket");
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which asks the kernel for a free one; getsockname then tells which
    // it chose.
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listenFd, 128) != 0) die("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    listenPort = ntohs(address.sin_port);
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) die("pipe");
    // Started last, because acceptLoop uses the listening socket and the wake pipe as soon as it
    // runs.
    acceptor = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
    {
        std::lock_guard lock(mu);
        // Set under the same lock that guards openFds: a connection is either listed and shut down
        // here, or its thread sees stopping when it tries to register and closes it.
        stopping = true;
        // Wakes every thread blocked in recv on either side; each closes its own descriptors.
        for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(wakeFds[1], &byte, 1);
    // The acceptor ends first, so no worker can be added after the list is taken below.
    acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu);
        // The threads are joined without holding mu, since each one needs it to close its
        // descriptors and to report its end. A picker still running is waited for as well.
        threads.swap(workers);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

std::string FaultProxy::url() const { return "http://127.0.0.1:" + std::to_string(listenPort); }

void FaultProxy::setRule(FaultRule rule) {
    std::lock_guard lock(mu);
    standing = std::move(rule);
}

void FaultProxy::queue(std::vector<FaultRule> rules) {
    std::lock_guard lock(mu);
    for (auto& rule : rules) queued.push_back(std::move(rule));
}

void FaultProxy::onRequest(Picker chooser) {
    std::lock_guard lock(mu);
    picker = std::move(chooser);
}

// Leaves a hold in place; only release() or the destructor lets held requests go on.
void FaultProxy::clearRules() {
    std::lock_guard lock(mu);
    standing.reset();
    queued.clear();
    picker = nullptr;
}

// Stops requests at the gate in serve(), after they are recorded and before they are forwarded.
// Those already past it are not affected.
void FaultProxy::hold() {
    std::lock_guard lock(mu);
    held = true;
}

void FaultProxy::release() {
    {
        std::lock_guard lock(mu);
        held = false;
    }
    changed.notify_all();
}

std::vector<ProxiedRequest> FaultProxy::requests() const {
    std::lock_guard lock(mu);
    return received;
}

int FaultProxy::forwarded() const {
    std::lock_guard lock(mu);
    // Counted from the recorded requests, so clearRequests() brings it back to 0, unlike
    // connections().
    return static_cast<int>(std::count_if(received.begin(), received.end(), [](const auto& r) { return r.forwarded; }));
}

int FaultProxy::connections() const {
    std::lock_guard lock(mu);
    return accepted;
}

void FaultProxy::clearRequests() {
    std::lock_guard lock(mu);
    received.clear();
}

// A queued rule comes first and is used up by one request, on whichever connection asks first.
// Then the picker decides, then the standing rule, and with none of them a default FaultRule
// applies.
FaultRule FaultProxy::ruleFor(const ProxiedRequest& request) {
    Picker chosen;
    {
        std::lock_guard lock(mu);
        if (!queued.empty()) {
            FaultRule next = std::move(queued.front());
            queued.erase(queued.begin());
            return next;
        }
        if (!picker) return standing.value_or(FaultRule{});
        // The picker is copied and called after the lock is released, so it may call the proxy's
        // own methods, and a slow one does not stall other connections.
        chosen = picker;
    }
    return chosen(request);
}

size_t FaultProxy::record(const ProxiedRequest& request) {
    std::lock_guard lock(mu);
    received.push_back(request);
    // The index lets serve() fill in the outcome later. It has to be checked against the size
    // then, because clearRequests() may have emptied the list.
    return received.size() - 1;
}

bool FaultProxy::pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return true;
    std::unique_lock lock(mu);
    // A notification from release() only rechecks the condition, so the delay runs its full length
    // unless the proxy is stopping.
    changed.wait_for(lock, delay, [this] { return stopping; });
    return !stopping;
}

bool FaultProxy::waitWhileHeld() {
    std::unique_lock lock(mu);
    // Stopping ends the wait even while held; otherwise the destructor could never join this
    // thread.
    changed.wait(lock, [this] { return stopping || !held; });
    return !stopping;
}

int FaultProxy::connectUpstream() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(upstreamPort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    std::lock_guard lock(mu);
    // The connection is made without the lock, so the destructor may have shut down the listed
    // sockets meanwhile. Registering this one now would leave a thread in recv that nobody wakes.
    if (stopping) {
        ::close(fd);
        return -1;
    }
    openFds.push_back(fd);
    return fd;
}

void FaultProxy::forget(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(mu);
    // Removal and close share one lock. Otherwise the destructor could shut down a descriptor
    // number that had already been closed and reused. An upstream of -1, never connected, returns
    // above.
    openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
    ::close(fd);
}

void FaultProxy::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is looked at first, so shutdown wins over a waiting client.
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu);
        if (stopping) {
            ::close(fd);
            return;
        }
        openFds.push_back(fd);
        ++accepted;
        // Threads of closed connections are joined as new ones come, so that a long test does not
        // keep every ended thread's stack.
        for (std::thread::id id : finishedWorkers) {
            auto it =
                std::find_if(workers.begin(), workers.end(), [id](const std::thread& t) { return t.get_id() == id; });
            if (it == workers.end()) continue;
            // A worker lists its id as its last step under mu, so once the id is visible here the
            // thread needs the lock no more, and joining while holding it cannot deadlock.
            it->join();
            workers.erase(it);
        }
        finishedWorkers.clear();
        workers.emplace_back([this, fd] {
            serve(fd);
            std::lock_guard done(mu);
            finishedWorkers.push_back(std::this_thread::get_id());
        });
    }
}

void FaultProxy::serve(int client) {
    // Both buffers live as long as the connection, so bytes read beyond one message begin the
    // next.
    std::string fromClient, fromUpstream;
    int upstream = -1;
    for (;;) {
        size_t headLength = readHead(client, fromClient);
        if (headLength == 0) break;
        std::string head = fromClient.substr(0, headLength);
        size_t length = 0;
        if (std::string value = headerOf(head, "Content-Length"); !value.empty()) {
            length = std::strtoull(value.c_str(), nullptr, 10);
        }
        if (!readUntil(client, fromClient, headLength + length)) break;
        std::string request = fromClient.substr(0, headLength + length);
        fromClient.erase(0, headLength + length);

        ProxiedRequest seen;
        // For "GET /v1/alerts?limit=5 HTTP/1.1" the spaces are at 3 and 22 and the "?" is at 10 in
        // the target, giving the path "/v1/alerts" and the query "limit=5". Without two spaces
        // these fields stay empty, but the request is still recorded and given a rule.
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
            seen.method = head.substr(0, sp1);
            seen.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        size_t q = seen.target.find('?');
        seen.path = seen.target.substr(0, q);
        if (q != std::string::npos) seen.query = seen.target.substr(q + 1);
        seen.received = std::chrono::steady_clock::now();
        bool clientKeepAlive = asciiLower(headerOf(head, "Connection")) != "close";

        FaultRule rule = ruleFor(seen);
        seen.action = rule.action;
        // Recorded before any delay or hold, so a test can see a request that is still waiting.
        size_t slot = record(seen);
        if (!pause(rule.delayRequest) || !waitWhileHeld()) break;
        if (rule.action == FaultAction::CutBeforeForwarding) break;
        if (rule.action == FaultAction::Garbage) {
            sendAll(client, rule.garbage);
            break;
        }

        // Connected at the first request that is forwarded and reused for later ones, so a client
        // whose requests are all cut before this point never reaches the upstream.
        if (upstream < 0) upstream = connectUpstream();
        if (upstream < 0 || !sendAll(upstream, request)) break;
        {
            std::lock_guard lock(mu);
            // Set once the request is fully sent and before the answer is read, so it can be true
            // while status is still unset.
            if (slot < received.size()) received[slot].forwarded = true;
        }
        std::optional<Answer> answer = readAnswer(upstream, fromUpstream, seen.method == "HEAD");
        if (!answer) break;
        {
            std::lock_guard lock(mu);
            if (slot < received.size()) {
                received[slot].status = answer->status;
                received[slot].answerBytes = answer->bytes.size();
            }
        }
        // The cut comes after the whole answer has been read, so the upstream has done its work
        // and only the client misses the result.
        if (rule.action == FaultAction::CutAfterForwarding) break;
        if (!pause(rule.delayAnswer)) break;
        if (!sendAll(client, answer->bytes)) break;
        // An upstream that closes (said so, or its body ran to the close) closes the client's too.
        if (!answer->keepAlive || !clientKeepAlive) break;
    }
    // Every way out of the loop ends here, so both sockets are closed exactly once.
    forget(upstream);
    forget(client);
}

}  // namespace palisor::fakes
