// The client side of the owner's door, and the framing both sides share.
#include "crowdsec/owner_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace palisor::crowdsec {
namespace {

// How often the loop looks at the context while the helper is quiet.
constexpr int PollTickMilliseconds = 50;
// One type byte and four length bytes; encodeFrame and FrameReader::feed both rely on this size,
// so it changes only together with the wire format.
constexpr size_t HeaderBytes = 5;
constexpr size_t ReadChunk = size_t{64} * 1024;

// Owns one descriptor, so that each return path of runThroughSocket closes the connection. Copying
// is deleted because two owners would close the same number twice.
class Socket {
public:
    explicit Socket(int value) : fd(value) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }

private:
    int fd;
};

// The whole text must be a decimal number from 0 up to what an int holds: "12" gives 12, while "",
// "-1", "12x" and an overflowing value give nullopt.
std::optional<int> parseNumber(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// send() may take only part of the bytes, so the view shrinks until nothing is left. MSG_NOSIGNAL
// makes a closed peer show up as an EPIPE error here instead of a SIGPIPE that could end the
// process.
Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(fmt::format("write to the cscli helper: {}", std::strerror(errno)));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
}

}  // namespace

std::string encodeOwnerRequest(const std::vector<std::string>& args) {
    std::string bytes(OwnerProtocolGreeting);
    for (const std::string& arg : args) {
        bytes += arg;
        bytes.push_back('\0');
    }
    return bytes;
}

// Each argument must be closed by its own NUL, so a request cut off in the middle of one is
// refused rather than shortened. The greeting alone gives an empty list, and two NULs in a row
// give an empty argument.
std::optional<std::vector<std::string>> decodeOwnerRequest(std::string_view bytes) {
    if (bytes.size() > MaxOwnerRequestBytes || !bytes.starts_with(OwnerProtocolGreeting)) return std::nullopt;
    bytes.remove_prefix(OwnerProtocolGreeting.size());
    std::vector<std::string> args;
    while (!bytes.empty()) {
        size_t end = bytes.find('\0');
        // The count is checked before adding: a 16th argument is accepted, a 17th refuses the
        // request.
        if (end == std::string_view::npos || args.size() == MaxOwnerRequestArgs) return std::nullopt;
        args.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    return args;
}

std::string encodeFrame(FrameType type, std::string_view payload) {
    std::string bytes;
    bytes.reserve(HeaderBytes + payload.size());
    bytes.push_back(static_cast<char>(type));
    auto size = static_cast<uint32_t>(payload.size());
    // Most significant byte first: a payload of 300 bytes (0x012C) has the length bytes 00 00 01
    // 2C.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((size >> shift) & 0xFF));
    bytes.append(payload);
    return bytes;
}

// Bytes collect in `pending` across calls, since a read may end anywhere in a frame or hold
// several. On an error nothing is erased and the frames already parsed in this call are not
// returned.
Result<std::vector<FrameReader::Frame>> FrameReader::feed(std::string_view bytes) {
    pending.append(bytes);
    std::vector<Frame> frames;
    size_t at = 0;
    while (pending.size() - at >= HeaderBytes) {
        char type = pending[at];
        if (type != static_cast<char>(FrameType::Stdout) && type != static_cast<char>(FrameType::Stderr) &&
            type != static_cast<char>(FrameType::End)) {
            return Error("the cscli helper answered with an unknown frame");
        }
        uint32_t size = 0;
        // The cast to unsigned char matters: a byte of 0x80 or above in a signed char would
        // sign-extend and set the higher bits of the length.
        for (size_t i = 1; i < HeaderBytes; ++i) size = (size << 8) | static_cast<unsigned char>(pending[at + i]);
        // Judged from the header alone, before waiting for the payload, so an excessive length
        // never makes `pending` grow towards it.
        if (size > MaxOwnerFrameBytes) return Error("the cscli helper answered with an oversized frame");
        if (pending.size() - at - HeaderBytes < size) break;
        frames.push_back(Frame{static_cast<FrameType>(type), pending.substr(at + HeaderBytes, size)});
        at += HeaderBytes + size;
    }
    pending.erase(0, at);
    return frames;
}

std::string endPayload(int waitStatus) {
    if (WIFEXITED(waitStatus)) return fmt::format("exit {}", WEXITSTATUS(waitStatus));
    return fmt::format("signal {}", WTERMSIG(waitStatus));
}

// Three results: an outer error for text that cannot be read, an empty optional for "exit 0", and
// a filled one for a failed run. "exit 2" reads as "exit status 2" with ExitError{2, 0}, "signal
// 9" as "signal: killed" with ExitError{0, 9}.
Result<std::optional<Error>> endFailure(std::string_view payload) {
    size_t space = payload.find(' ');
    std::optional<int> number = space == std::string_view::npos ? std::nullopt : parseNumber(payload.substr(space + 1));
    if (!number) return Error(fmt::format("the cscli helper ended with {}", payload));
    std::string_view kind = payload.substr(0, space);
    if (kind == "exit") {
        if (*number == 0) return std::optional<Error>();
        return std::optional<Error>(Error::withPayload(fmt::format("exit status {}", *number), ExitError{*number, 0}));
    }
    if (kind == "signal") {
        return std::optional<Error>(
            Error::withPayload(fmt::format("signal: {}", signalName(*number)), ExitError{0, *number}));
    }
    return Error(fmt::format("the cscli helper ended with {}", payload));
}

Result<ChildOutcome> runThroughSocket(const Context& ctx, const std::string& socketPath,
                                      const std::vector<std::string>& args, size_t maxOutputBytes) {
    PALISOR_TRY(ctx.err());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the copy below includes the
    // closing NUL.
    if (socketPath.size() >= sizeof address.sun_path) return Error(fmt::format("socket path too long: {}", socketPath));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return Error(fmt::format("socket: {}", std::strerror(errno)));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, as the formatting calls may change errno before it is compared.
        int error = errno;
        std::string text = fmt::format("connect {}: {}", socketPath, std::strerror(error));
        if (error == ENOENT || error == ECONNREFUSED) {
            return Error::withPayload(ErrorCode::Unavailable, std::move(text), DoorClosed{});
        }
        if (error == EACCES || error == EPERM) {
            return Error::withPayload(ErrorCode::Unavailable, std::move(text), DoorRefused{});
        }
        return Error(ErrorCode::Unavailable, std::move(text));
    }
    // The request carries no length or count; shutting down the write side after it is what marks
    // its end, while the answer can still be read.
    PALISOR_TRY(writeAll(socket.get(), encodeOwnerRequest(args)));
    ::shutdown(socket.get(), SHUT_WR);

    ChildOutcome outcome;
    FrameReader reader;
    // Held apart from the outcome until the stream has ended properly.
    std::optional<Error> failure;
    bool ended = false;
    char buffer[ReadChunk];
    for (;;) {
        if (ctx.done()) {
            // Closing the connection stops the run at the helper's end.
            outcome.Failure = Error::withPayload(ctx.err().error().code(), "signal: killed", ExitError{0, SIGKILL});
            return outcome;
        }
        int timeout = PollTickMilliseconds;
        if (auto left = ctx.remaining()) {
            // The cast rounds down, so 0.4 ms left would become a timeout of 0 and the loop would
            // spin; adding 1 waits 1 ms instead.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
            if (ms < timeout) timeout = static_cast<int>(ms);
        }
        pollfd ready{socket.get(), POLLIN, 0};
        int count = ::poll(&ready, 1, timeout);
        if (count < 0 && errno != EINTR) return Error(fmt::format("poll: {}", std::strerror(errno)));
        // A timeout or an interrupted poll goes back to the top, where the context is looked at
        // again.
        if (count <= 0) continue;
        ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Error(fmt::format("read from the cscli helper: {}", std::strerror(errno)));
        }
        if (n == 0) break;
        PALISOR_ASSIGN_OR_RETURN(auto frames, reader.feed(std::string_view(buffer, static_cast<size_t>(n))));
        for (auto& frame : frames) {
            // The end frame must be the last one, whether the extra frame came in the same read or
            // a later one.
            if (ended) return Error("the cscli helper wrote past the end of its answer");
            switch (frame.type) {
                case FrameType::Stdout:
                    outcome.Stdout += frame.payload;
                    break;
                case FrameType::Stderr:
                    outcome.Stderr += frame.payload;
                    break;
                case FrameType::End: {
                    PALISOR_ASSIGN_OR_RETURN(failure, endFailure(frame.payload));
                    ended = true;
                    break;
                }
            }
        }
        // Checked after a whole batch of frames, so a stream can pass the cap for a moment; a size
        // equal to the cap is allowed.
        if (maxOutputBytes > 0 && (outcome.Stdout.size() > maxOutputBytes || outcome.Stderr.size() > maxOutputBytes)) {
            outcome.Stdout.clear();
            outcome.Stderr.resize(std::min(outcome.Stderr.size(), maxOutputBytes));
            outcome.Failure = outputTooLarge(maxOutputBytes);
            return outcome;
        }
    }
    // Both checks are needed: without an end frame the result of the run is unknown, and a few
    // stray bytes after it, too short to form a frame, are noticed only by atBoundary().
    if (!ended || !reader.atBoundary()) {
        return Error("the cscli helper closed the connection before the end of its answer");
    }
    outcome.Failure = std::move(failure);
    return outcome;
}

}  // namespace palisor::crowdsec
