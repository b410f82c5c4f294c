// posix_spawn-based child runner: two pipes read with poll() so that a child writing a lot to
// both streams never blocks on a full pipe, a short poll tick so that the end of the context is
// noticed promptly, and a kill of the child's process group at that end.
#include "crowdsec/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace palisor::crowdsec {
namespace {

// How often the loop looks at the context while the child's pipes are quiet; bounds how late a
// deadline or a cancellation is noticed.
constexpr int PollTickMilliseconds = 50;
// The tick while only the child's exit is awaited (its pipes already closed).
constexpr auto ExitTick = std::chrono::milliseconds(2);
constexpr size_t ReadChunk = 64 * 1024;

std::string errnoText(int error) { return std::strerror(error); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd; }
    bool open() const { return fd >= 0; }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int* address() { return &fd; }

private:
    int fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Status makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(fmt::format("pipe: {}", errnoText(errno)));
    *pipe.read.address() = fds[0];
    *pipe.write.address() = fds[1];
    return Ok();
}

// Builds argv for the child; the strings must outlive the spawn call.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The failure of a child that ended with `status`; `code` is why it ended when this program
// stopped it (the context's code), Unknown when it ended by itself.
Error statusError(int status, ErrorCode code = ErrorCode::Unknown) {
    if (WIFEXITED(status)) {
        return Error::withPayload(code, fmt::format("exit status {}", WEXITSTATUS(status)),
                                  ExitError{WEXITSTATUS(status), 0});
    }
    int signal = WTERMSIG(status);
    std::string text = "signal: " + signalName(signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::withPayload(code, std::move(text), ExitError{0, signal});
}

// Reads what one pipe has ready; closes it at end of file or on an error.
void readReady(Fd& fd, std::string& into) {
    char buffer[ReadChunk];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

// After a kill: takes what is already in the pipes without waiting for more.
void drainAvailable(Fd& fd, std::string& into) {
    if (!fd.open()) return;
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    char buffer[ReadChunk];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        into.append(buffer, static_cast<size_t>(n));
    }
    fd.reset();
}

// True once the child has ended. WNOWAIT leaves it a zombie so that its pid, and with it its
// process group id, cannot be reused before the group is killed and the child reaped.
bool childExited(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;  // not ours to wait for any more; the reap reports it
    }
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);  // the child and any grandchild that stayed in its group
    ::kill(pid, SIGKILL);
}

}  // namespace

Error outputTooLarge(size_t limitBytes) {
    return Error::withPayload(ErrorCode::TooLarge,
                              fmt::format("output larger than {} MB (setting max_engine_answer_mb)", limitBytes >> 20),
                              OutputTooLarge{limitBytes});
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGHUP:
            return "hangup";
        case SIGINT:
            return "interrupt";
        case SIGQUIT:
            return "quit";
        case SIGILL:
            return "illegal instruction";
        case SIGTRAP:
            return "trace/breakpoint trap";
        case SIGABRT:
            return "aborted";
        case SIGBUS:
            return "bus error";
        case SIGFPE:
            return "floating point exception";
        case SIGKILL:
            return "killed";
        case SIGUSR1:
            return "user defined signal 1";
        case SIGSEGV:
            return "segmentation fault";
        case SIGUSR2:
            return "user defined signal 2";
        case SIGPIPE:
            return "broken pipe";
        case SIGALRM:
            return "alarm clock";
        case SIGTERM:
            return "terminated";
        default:
            return fmt::format("signal {}", signal);
    }
}

Result<ChildOutcome> runChild(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                              size_t maxOutputBytes) {
    PALISOR_TRY(ctx.err());

    Pipe out, err;
    PALISOR_TRY(makePipe(out));
    PALISOR_TRY(makePipe(err));
    Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.open()) return Error(fmt::format("open /dev/null: {}", errnoText(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 0-2 clears close-on-exec on the copies; everything else closes at exec.
    posix_spawn_file_actions_adddup2(&actions, devNull.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    // And every other descriptor closes too, even one some library opened without close-on-exec
    // (or one the server itself inherited that way).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a kill reaches grandchildren too; default dispositions for
    // the signals a server commonly ignores or blocks (SIGPIPE above all), and an empty mask.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv = argumentVector(program, args);
    pid_t pid = 0;
    int spawnError = program.find('/') == std::string::npos
                         ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                         : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        return Error(ErrorCode::Unavailable, fmt::format("start {}: {}", program, errnoText(spawnError)));
    }

    // The child holds its copies; ours must go, or the pipes never report end of file.
    out.write.reset();
    err.write.reset();
    devNull.reset();

    ChildOutcome outcome;
    bool exited = false;
    for (;;) {
        if (!exited) exited = childExited(pid);
        if (exited && !out.read.open() && !err.read.open()) break;
        if (ctx.done()) {
            if (!exited) {
                killGroup(pid);
                drainAvailable(out.read, outcome.Stdout);
                drainAvailable(err.read, outcome.Stderr);
                outcome.Failure = statusError(reap(pid), ctx.err().error().code());
                return outcome;
            }
            // The child ended but something it started still holds the pipes: stop here.
            killGroup(pid);
            drainAvailable(out.read, outcome.Stdout);
            drainAvailable(err.read, outcome.Stderr);
            int status = reap(pid);
            outcome.Failure = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? ctx.err().error() : statusError(status);
            return outcome;
        }
        if (!out.read.open() && !err.read.open()) {
            std::this_thread::sleep_for(ExitTick);
            continue;
        }
        pollfd fds[2];
        nfds_t count = 0;
        Fd* owners[2];
        std::string* sinks[2];
        if (out.read.open()) {
            fds[count] = {out.read.get(), POLLIN, 0};
            owners[count] = &out.read;
            sinks[count++] = &outcome.Stdout;
        }
        if (err.read.open()) {
            fds[count] = {err.read.get(), POLLIN, 0};
            owners[count] = &err.read;
            sinks[count++] = &outcome.Stderr;
        }
        int timeout = PollTickMilliseconds;
        if (auto left = ctx.remaining()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
            if (ms < timeout) timeout = static_cast<int>(ms);
        }
        int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) {
            killGroup(pid);
            reap(pid);
            return Error(fmt::format("poll: {}", errnoText(errno)));
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents != 0) readReady(*owners[i], *sinks[i]);
        }
        if (maxOutputBytes > 0 && (outcome.Stdout.size() > maxOutputBytes || outcome.Stderr.size() > maxOutputBytes)) {
            killGroup(pid);
            reap(pid);
            outcome.Stdout.clear();
            outcome.Stderr.resize(std::min(outcome.Stderr.size(), maxOutputBytes));
            outcome.Failure = outputTooLarge(maxOutputBytes);
            return outcome;
        }
    }
    int status = reap(pid);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) outcome.Failure = statusError(status);
    return outcome;
}

}  // namespace palisor::crowdsec
