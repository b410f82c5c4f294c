// palisor-cscli: the helper behind the owner's door (crowdsec/owner_socket.h). systemd starts one
// per connection to palisor-cscli.socket, as root, with the connection as standard input and
// output. It reads one request, refuses any command that is not a form of
// crowdsec/owner_commands.h, and runs the cscli that root's configuration file names (cscli_path
// of /etc/palisor/palisor.conf, or of -config PATH), from a clean state: a program only root can
// change, a fixed environment, the working directory "/", umask 022 (files cscli writes keep the
// engine's modes and stay readable for the dashboard's own reads), no descriptor past the standard
// three, a time limit, and death with the connection: a client that closes it ends the run.
//
//   systemd-socket-activate --accept --inetd -l /run/palisor-cscli.sock /usr/lib/palisor/palisor-cscli
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "config/detail.h"
#include "crowdsec/engine_control.h"
#include "crowdsec/owner_commands.h"
#include "crowdsec/owner_socket.h"

namespace {

namespace config = palisor::config;
namespace crowdsec = palisor::crowdsec;
using crowdsec::FrameType;

constexpr int RefusedStatus = 2;
constexpr int TimedOutStatus = 124;
constexpr int FailedStatus = 125;
// How long the client may take to send its request.
constexpr std::chrono::seconds RequestTimeout{5};
constexpr int PollTickMilliseconds = 200;
// How often the end of a cscli whose streams are closed is looked for.
constexpr std::chrono::milliseconds ExitTick{5};
constexpr int Connection = STDIN_FILENO;
constexpr int Answer = STDOUT_FILENO;

// Writes all of `bytes` to the connection; false once the client is gone.
bool writeAnswer(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(Answer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Not a socket (a pipe, in a test): a plain write, SIGPIPE being ignored.
        if (n < 0 && errno == ENOTSOCK) n = ::write(Answer, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes `payload` as frames of `type` (at least one, at most MaxOwnerFrameBytes each).
bool send(FrameType type, std::string_view payload) {
    do {
        std::string_view piece = payload.substr(0, crowdsec::MaxOwnerFrameBytes);
        if (!writeAnswer(crowdsec::encodeFrame(type, piece))) return false;
        payload.remove_prefix(piece.size());
    } while (!payload.empty());
    return true;
}

// Ends the exchange with standard error's `message` and an exit status.
int finish(const std::string& message, int status) {
    send(FrameType::Stderr, "palisor-cscli: " + message + "\n");
    send(FrameType::End, fmt::format("exit {}", status));
    // The journal keeps the reason too.
    palisor::log::writeAll(STDERR_FILENO, "palisor-cscli: " + message + "\n");
    return status;
}

int refuse(const std::string& why) { return finish("refused: " + why, RefusedStatus); }

// The request, read until the client shuts its side, within RequestTimeout and its size limit.
std::optional<std::vector<std::string>> readRequest() {
    std::string bytes;
    auto deadline = std::chrono::steady_clock::now() + RequestTimeout;
    char buffer[1024];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{Connection, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(Connection, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return crowdsec::decodeOwnerRequest(bytes);
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > crowdsec::MaxOwnerRequestBytes) return std::nullopt;
    }
}

// The uid of the client, for the journal.
std::string peer() {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(Connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return "an unknown peer";
    return fmt::format("uid {} (pid {})", credentials.uid, credentials.pid);
}

// Ends a cscli that outlived HelperRunLimit, and says so.
int stopLate(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return finish(fmt::format("cscli did not finish within {} s and was stopped", crowdsec::HelperRunLimit.count()),
                  TimedOutStatus);
}

struct Pipe {
    int read = -1;
    int write = -1;
};

// Runs `argv` with its output in frames until it ends, the client leaves or the limit passes. The
// helper's own status is 0 once the answer, cscli's status included, went out: a failing cscli
// command is no failure of the helper's unit.
int run(std::vector<char*>& argv) {
    Pipe out, err;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return finish(fmt::format("pipe: {}", std::strerror(errno)), FailedStatus);
    out = {fds[0], fds[1]};
    if (::pipe2(fds, O_CLOEXEC) != 0) return finish(fmt::format("pipe: {}", std::strerror(errno)), FailedStatus);
    err = {fds[0], fds[1]};
    pid_t child = ::fork();
    if (child < 0) return finish(fmt::format("fork: {}", std::strerror(errno)), FailedStatus);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out.write, STDOUT_FILENO) < 0 ||
            ::dup2(err.write, STDERR_FILENO) < 0) {
            ::_exit(FailedStatus);
        }
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        palisor::log::writeAll(STDERR_FILENO,
                               fmt::format("palisor-cscli: run {}: {}\n", argv[0], std::strerror(errno)));
        ::_exit(FailedStatus);
    }
    ::close(out.write);
    ::close(err.write);

    auto deadline = std::chrono::steady_clock::now() + crowdsec::HelperRunLimit;
    bool clientGone = false;
    int open = 2;
    char buffer[crowdsec::MaxOwnerFrameBytes];
    while (open > 0 && !clientGone) {
        if (std::chrono::steady_clock::now() >= deadline) return stopLate(child);
        pollfd watched[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {Answer, 0, 0}};
        if (::poll(watched, 3, PollTickMilliseconds) < 0 && errno != EINTR) break;
        // A connection closed by the client: nobody waits for the answer any more.
        if ((watched[2].revents & (POLLHUP | POLLERR)) != 0) clientGone = true;
        for (int i = 0; i < 2; ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0) continue;
            ssize_t n = ::read(watched[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(watched[i].fd);
                (i == 0 ? out.read : err.read) = -1;
                --open;
                continue;
            }
            if (!send(i == 0 ? FrameType::Stdout : FrameType::Stderr,
                      std::string_view(buffer, static_cast<size_t>(n)))) {
                clientGone = true;
            }
        }
    }
    if (clientGone) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return FailedStatus;
    }
    // The streams are closed; the end comes within the same limit.
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return stopLate(child);
        std::this_thread::sleep_for(ExitTick);
    }
    // How cscli ended travels in the answer; the helper itself did its work.
    return send(FrameType::End, crowdsec::endPayload(status)) ? 0 : FailedStatus;
}

// Runs one of the engine's controls here, with the programs and the reload method of root's
// configuration file, and sends its outcome as a command's.
int runControl(const std::vector<std::string>& args, const std::string& cscli, const config::detail::Values& values) {
    crowdsec::ControlSettings settings;
    settings.crowdsecPath = config::detail::strVal(values, "crowdsec_path", crowdsec::DefaultCrowdsecPath);
    if (auto why = crowdsec::ReplaceableBy(settings.crowdsecPath)) return refuse(*why);
    auto reload = crowdsec::parseReloadMethod(config::detail::strVal(values, "engine_reload", ""));
    if (!reload) return refuse(reload.error().text());
    settings.reload = *reload;
    auto client = crowdsec::NewCLIClient(cscli);
    auto ctx = palisor::Context::withTimeout(palisor::Context::background(), crowdsec::HelperRunLimit);
    auto outcome = crowdsec::RunControl(ctx, args, *client, settings);
    // How the request ended travels in the answer; the helper itself did its work.
    if (!outcome) {
        std::string line = "palisor-cscli: " + outcome.error().text() + "\n";
        palisor::log::writeAll(STDERR_FILENO, line);
        return send(FrameType::Stderr, line) && send(FrameType::End, "exit 1") ? 0 : FailedStatus;
    }
    bool sent = (outcome->Stdout.empty() || send(FrameType::Stdout, outcome->Stdout)) && send(FrameType::End, "exit 0");
    return sent ? 0 : FailedStatus;
}

// Reads the login of cscli's own machine here, as root, and sends that one line: the credentials
// file's password never leaves this process.
int runClientLogin(const std::string& cscli) {
    auto client = crowdsec::NewCLIClient(cscli);
    auto ctx = palisor::Context::withTimeout(palisor::Context::background(), crowdsec::HelperRunLimit);
    auto login = client->ClientLogin(ctx);
    if (!login) {
        std::string line = "palisor-cscli: " + login.error().text() + "\n";
        palisor::log::writeAll(STDERR_FILENO, line);
        return send(FrameType::Stderr, line) && send(FrameType::End, "exit 1") ? 0 : FailedStatus;
    }
    return send(FrameType::Stdout, *login + "\n") && send(FrameType::End, "exit 0") ? 0 : FailedStatus;
}

}  // namespace

int main(int argc, char** argv) {
    std::string configPath(config::InstalledConfigFile);
    if (argc == 3 && std::string_view(argv[1]) == "-config") {
        configPath = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: palisor-cscli [-config PATH] (started by palisor-cscli.socket)\n");
        return RefusedStatus;
    }
    ::signal(SIGPIPE, SIG_IGN);

    auto args = readRequest();
    if (!args) return refuse("not a request of the dashboard");
    const crowdsec::OwnerCommand* command = crowdsec::MatchOwnerCommand(*args);
    // The engine's controls (its allowlist file, its reload) and the read of cscli's own login are
    // run by this helper itself.
    bool control = command == nullptr && crowdsec::validateControlRequest(*args).ok();
    bool clientLogin = command == nullptr && crowdsec::IsClientLoginRequest(*args);
    std::string shown;
    for (const std::string& arg : *args) shown += (shown.empty() ? "" : " ") + arg;
    if (command == nullptr && !control && !clientLogin) {
        return refuse("\"" + shown + "\" is not a command the dashboard may run as root");
    }

    // The cscli of root's configuration file, never one the client names.
    auto values = config::detail::parseFile(configPath);
    if (!values) return refuse(fmt::format("read {}: {}", configPath, values.error().text()));
    std::string cscli = config::detail::strVal(*values, "cscli_path", config::DefaultCscliPath);
    if (auto why = crowdsec::ReplaceableBy(cscli)) return refuse(*why);
    if (control || (command != nullptr && !command->Read)) {
        palisor::log::writeAll(STDERR_FILENO,
                               fmt::format("palisor-cscli: {}{} for {}\n", control ? "" : "cscli ", shown, peer()));
    }

    ::umask(022);
    if (::chdir("/") != 0) return finish(fmt::format("chdir /: {}", std::strerror(errno)), FailedStatus);
    ::clearenv();
    ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("LOGNAME", "root", 1);
    ::setenv("USER", "root", 1);
    ::close_range(3, ~0U, 0);

    if (control) return runControl(*args, cscli, *values);
    if (clientLogin) return runClientLogin(cscli);

    std::vector<char*> childArgv;
    childArgv.push_back(cscli.data());
    for (std::string& arg : *args) childArgv.push_back(arg.data());
    childArgv.push_back(nullptr);
    return run(childArgv);
}
