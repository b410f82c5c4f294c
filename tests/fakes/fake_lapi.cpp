// The fake Local API: a blocking HTTP/1.1 server, one thread per connection, on plain sockets.
#include "fakes/fake_lapi.h"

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

#include "base/text.h"
#include "http/status.h"

namespace palisor::fakes {
namespace {

// A request head larger than this is refused by closing the connection.
constexpr size_t MaxHeadBytes = 1 << 20;

// Prints the text of errno, so it must be called straight after the failing call, before another
// one can change errno.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fake lapi: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

bool equalFold(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// send may take only part of the data, so this loops until the view is empty; empty data succeeds
// at once. MSG_NOSIGNAL turns a write to a connection the client has closed into an error, where
// SIGPIPE would end the whole test program.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads more bytes into `buffer`; false on end of stream or error.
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

// The result is a view into the argument's characters, so it must be copied before those go away,
// as parseHead does.
std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Parses the head (request line and headers, without the blank line) into `request`.
bool parseHead(std::string_view head, RecordedRequest& request) {
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    // The target is what lies between the first and the last space, so spaces inside it survive:
    // in "GET /a b HTTP/1.1" they are at 3 and 8, and the target is the 4 characters from 4, "/a
    // b". A line with fewer than two spaces is refused.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.hasQuery = q != std::string::npos;
    if (request.hasQuery) request.query = request.target.substr(q + 1);
    // The head comes without its closing blank line, so the last header has no line end after it:
    // find then gives npos, the field runs to the end of the head and the loop stops. A request
    // line alone has no headers and skips the loop.
    while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view field = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        if (field.empty()) continue;
        size_t colon = field.find(':');
        if (colon == std::string_view::npos) return false;
        request.headers.emplace_back(std::string(field.substr(0, colon)),
                                     std::string(trimOWS(field.substr(colon + 1))));
    }
    return true;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const { return headerCount(name) > 0; }

int RecordedRequest::headerCount(std::string_view name) const {
    return static_cast<int>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); }));
}

// The acceptor thread starts last because it uses listenFd and wakeFds at once. Clients may
// connect as soon as the constructor returns: the socket is already listening, and the kernel
// queues connections until they are accepted.
FakeLAPI::FakeLAPI() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) die("socket");
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so tests can run side by side; getsockname below
    // reads back the choice.
    address.sin_port = 0;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listenFd, 128) != 0) die("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    listenPort = ntohs(address.sin_port);
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) die("pipe");
    acceptor = std::thread([this] { acceptLoop(); });
}

// The order matters: stop the waits and reads, join the acceptor, then join the workers. Only the
// acceptor adds workers, so once it has ended the list is final.
FakeLAPI::~FakeLAPI() {
    {
        // Setting the flag and shutting the sockets down under one lock leaves no gap: acceptLoop
        // either put its new connection in openFds before this, or sees `stopping` afterwards and
        // closes it itself.
        std::lock_guard lock(mu);
        stopping = true;
        // Wakes every reader blocked in recv; the threads close their own descriptors.
        for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    }
    stopSignal.notify_all();
    // The byte is never read, so the pipe stays readable and the accept loop sees it even if it
    // was not in poll when the byte was written.
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(wakeFds[1], &byte, 1);
    acceptor.join();
    // The threads are joined with mu free, since each still needs it to remove its descriptor and
    // to report its end; joining under the lock would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu);
        threads.swap(workers);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

std::string FakeLAPI::url() const { return "http://127.0.0.1:" + std::to_string(listenPort); }

void FakeLAPI::on(std::string method, std::string path, std::vector<FakeResponse> script) {
    std::lock_guard lock(mu);
    // The null handler marks the route as scripted, which is what answerFor tests. Replacing the
    // whole Route also restarts the script at its first answer and drops a handler set earlier.
    routes[{std::move(method), std::move(path)}] = Route{std::move(script), 0, nullptr};
}

void FakeLAPI::on(std::string method, std::string path, FakeResponse response) {
    on(std::move(method), std::move(path), std::vector<FakeResponse>{std::move(response)});
}

void FakeLAPI::handle(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mu);
    routes[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(handler)};
}

void FakeLAPI::handlePrefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lock(mu);
    prefixRoutes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

std::string FakeLAPI::loginBody(std::string_view token) {
    return R"({"code":200,"expire":"2030-01-01T00:00:00Z","token":")" + std::string(token) + "\"}";
}

void FakeLAPI::acceptLogin(std::string token) {
    on("POST", "/v1/watchers/login", FakeResponse::json(200, loginBody(token)));
}

std::vector<RecordedRequest> FakeLAPI::requests() const {
    std::lock_guard lock(mu);
    return received;
}

std::vector<RecordedRequest> FakeLAPI::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : received) {
        if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
}

int FakeLAPI::count(std::string_view method, std::string_view path) const {
    // requests() takes mu, which is not recursive, so this must not be called with the lock held.
    return static_cast<int>(requests(method, path).size());
}

void FakeLAPI::clearRequests() {
    std::lock_guard lock(mu);
    received.clear();
}

int FakeLAPI::connections() const {
    std::lock_guard lock(mu);
    return accepted;
}

void FakeLAPI::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is checked before the listener, so a shutdown wins over connections still
        // waiting to be accepted.
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // serve sends the head and the body separately; without TCP_NODELAY the kernel could hold
        // back a small body until the client has acknowledged the head.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu);
        if (stopping) {
            ::close(fd);
            return;
        }
        openFds.push_back(fd);
        int serial = ++accepted;
        // Threads of closed connections are joined here, not only at the end: under a long load
        // each unjoined thread would keep its stack, until thread creation fails.
        for (std::thread::id id : finishedWorkers) {
            auto it =
                std::find_if(workers.begin(), workers.end(), [id](const std::thread& t) { return t.get_id() == id; });
            if (it == workers.end()) continue;
            // Joining under mu cannot deadlock: a thread reports its id in its last locked step,
            // and needs the lock for nothing after that.
            it->join();
            workers.erase(it);
        }
        finishedWorkers.clear();
        // mu is held until the end of this iteration, so even a connection that ends at once
        // reports its id only after its thread is in `workers`, where the search above can find
        // it.
        workers.emplace_back([this, fd, serial] {
            serve(fd, serial);
            std::lock_guard done(mu);
            finishedWorkers.push_back(std::this_thread::get_id());
        });
    }
}

// The predicate is tested before sleeping and after each wake-up, so a stop signalled earlier is
// not missed and a spurious wake-up does not cut the delay short. True means the delay ran its
// full length.
bool FakeLAPI::waitUnlessStopping(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    if (delay.count() < 0) {
        stopSignal.wait(lock, [this] { return stopping; });
    } else {
        stopSignal.wait_for(lock, delay, [this] { return stopping; });
    }
    return !stopping;
}

// Recording the request and taking the next scripted answer happen under one lock, so concurrent
// connections never take the same step of a script by accident. A handler is only copied there and
// runs after the lock is released, so it may block or call the fake's own methods.
FakeResponse FakeLAPI::answerFor(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mu);
        received.push_back(request);
        auto it = routes.find({request.method, request.path});
        if (it != routes.end() && !it->second.handler) {
            Route& route = it->second;
            // An empty script answers 200 with an empty body; the return also keeps size() - 1
            // below from wrapping around.
            if (route.script.empty()) return FakeResponse::json(200, "");
            // With two answers, `next` goes 0, 1, 2 and stays at 2, while the index is 0, 1, 1:
            // the last answer repeats.
            FakeResponse answer = route.script[std::min(route.next, route.script.size() - 1)];
            if (route.next < route.script.size()) ++route.next;
            return answer;
        }
        if (it != routes.end()) {
            handler = it->second.handler;
        } else {
            size_t longest = 0;
            for (const auto& [key, prefixHandler] : prefixRoutes) {
                // rfind from position 0 matches only at the start of the path. For "/v1/alerts/7",
                // "/v1/" sets `longest` to 4 and "/v1/alerts/" then raises it to 11 and wins. The
                // >= lets an empty prefix match too, while `longest` is still 0.
                if (key.first == request.method && request.path.rfind(key.second, 0) == 0 &&
                    key.second.size() >= longest) {
                    longest = key.second.size();
                    handler = prefixHandler;
                }
            }
        }
    }
    if (!handler) return FakeResponse{404, "404 page not found", {{"Content-Type", "text/plain"}}, {}, {}};
    return handler(request);
}

void FakeLAPI::serve(int fd, int serial) {
    // Lives as long as the connection: bytes read beyond one request are the start of the next, so
    // pipelined requests are not lost.
    std::string buffer;
    bool keepAlive = true;
    while (keepAlive) {
        size_t headEnd;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            // The size is checked before each read, so a head may exceed the limit by up to one
            // chunk. Clearing keepAlive carries the failure out of this inner loop, where break
            // alone would not end the connection.
            if (buffer.size() > MaxHeadBytes || !readMore(fd, buffer)) {
                keepAlive = false;
                break;
            }
        }
        if (!keepAlive) break;
        RecordedRequest request;
        request.connection = serial;
        if (!parseHead(std::string_view(buffer).substr(0, headEnd), request)) break;
        buffer.erase(0, headEnd + 4);

        // A client that sends this header may hold its body back until it sees the interim answer,
        // so it must go out before the body is read.
        if (equalFold(request.header("Expect"), "100-continue") && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
        size_t length = 0;
        // A missing or non-numeric length counts as 0, and the request is taken to have no body.
        if (std::string value = request.header("Content-Length"); !value.empty()) {
            length = std::strtoull(value.c_str(), nullptr, 10);
        }
        while (buffer.size() < length) {
            if (!readMore(fd, buffer)) {
                keepAlive = false;
                break;
            }
        }
        if (!keepAlive) break;
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        if (equalFold(request.header("Connection"), "close")) keepAlive = false;

        FakeResponse answer = answerFor(request);
        // The delay comes before the action is looked at, so it applies to faults as well. If the
        // fake stops meanwhile, the connection ends unanswered.
        if (answer.delay.count() > 0 && !waitUnlessStopping(answer.delay)) break;
        if (answer.action == FakeResponse::Action::Hang) {
            // The socket shutdown in the destructor does not wake this wait; stopSignal does.
            waitUnlessStopping(std::chrono::milliseconds(-1));
            break;
        }
        if (answer.action == FakeResponse::Action::Close) break;
        if (answer.action == FakeResponse::Action::Raw) {
            sendAll(fd, answer.body);
            break;
        }
        if (answer.action == FakeResponse::Action::RawThenHang) {
            if (sendAll(fd, answer.body)) waitUnlessStopping(std::chrono::milliseconds(-1));
            break;
        }

        std::string_view reason = http::StatusText(static_cast<http::StatusCode>(answer.status));
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                           std::string(reason.empty() ? std::string_view("Status") : reason) + "\r\n";
        bool hasType = false;
        for (const auto& [name, value] : answer.headers) {
            if (equalFold(name, "Content-Type")) hasType = true;
            if (equalFold(name, "Connection") && equalFold(value, "close")) keepAlive = false;
            head += name + ": " + value + "\r\n";
        }
        if (!hasType) head += "Content-Type: application/json\r\n";
        // For HEAD this is still the size of the body, though the body itself is not sent below.
        head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        if (!keepAlive) head += "Connection: close\r\n";
        head += "\r\n";
        if (!sendAll(fd, head)) break;
        if (request.method != "HEAD" && !sendAll(fd, answer.body)) break;
    }
    // Removal and close share one lock. Were the descriptor closed first, its number could be
    // reused for another socket while still listed, and the destructor would shut down the wrong
    // one.
    std::lock_guard lock(mu);
    openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
    ::close(fd);
}

std::string refusedURL() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port. The socket never listens, and closing
    // it gives the port back, so connections are refused as long as nothing else takes that port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

int closedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace palisor::fakes
