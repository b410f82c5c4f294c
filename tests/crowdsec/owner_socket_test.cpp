// The door of the engine owner's commands: the exchange's framing, and the palisor-cscli helper
// itself behind a socket, started once per connection as systemd's Accept=yes does, running the
// fake cscli through a wrapper that root alone could change.
#include "crowdsec/owner_socket.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crowdsec/cli.h"
#include "crowdsec/cli_errors.h"
#include "fakes/fake_cscli.h"

namespace palisor::crowdsec {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Encoding and decoding are checked against each other, so a change to one side alone fails here.
// A refused request decodes to nullopt.
TEST(OwnerRequest, RoundTripsAndRefusesWhatIsNotOne) {
    std::vector<std::string> args{"bouncers", "add", "b1", "-o", "raw"};
    EXPECT_EQ(decodeOwnerRequest(encodeOwnerRequest(args)), args);
    // An empty command is a readable request: it comes back as an empty list, which is not the
    // nullopt of a refusal.
    EXPECT_EQ(decodeOwnerRequest(encodeOwnerRequest({})), std::vector<std::string>{});
    // The length is spelled out because the text holds zero bytes: 8 + 1 + 4 + 1 = 14. Built from
    // the bare literal, the string would stop after "bouncers".
    EXPECT_EQ(decodeOwnerRequest(std::string("bouncers\0list\0", 14)), std::nullopt);              // no greeting
    EXPECT_EQ(decodeOwnerRequest(std::string(OwnerProtocolGreeting) + "bouncers"), std::nullopt);  // unended
    // Seventeen words of one letter each are refused, so the number of words is bounded as well as
    // the bytes.
    EXPECT_EQ(decodeOwnerRequest(encodeOwnerRequest(std::vector<std::string>(17, "x"))), std::nullopt);
    // This single word already takes up the whole byte limit, so the greeting and the word's end
    // push the request past it.
    EXPECT_EQ(decodeOwnerRequest(encodeOwnerRequest({std::string(MaxOwnerRequestBytes, 'x')})), std::nullopt);
}

TEST(OwnerFrames, ReadAcrossPiecesAndRefuseWhatIsNoFrame) {
    std::string stream = encodeFrame(FrameType::Stdout, "out") + encodeFrame(FrameType::Stderr, "") +
                         encodeFrame(FrameType::End, endPayload(0));
    FrameReader reader;
    std::vector<FrameReader::Frame> frames;
    // Feeding one byte at a time splits the stream at every possible place, inside headers and
    // payloads alike. A call to feed may therefore give no frame at all, and the reader has to
    // keep the unfinished part between calls.
    for (char c : stream) {
        auto got = reader.feed(std::string_view(&c, 1));
        ASSERT_TRUE(got) << got.error().text();
        for (auto& frame : *got) frames.push_back(std::move(frame));
    }
    // The Stderr frame with an empty payload still counts as a frame, hence three and not two.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, "out");
    EXPECT_EQ(frames[2].type, FrameType::End);
    // At a boundary no half-read frame is left over, which tells a complete stream from one that
    // was cut off.
    EXPECT_TRUE(reader.atBoundary());

    // Five bytes make a header: a type letter and a four-byte length. Here the length is zero, so
    // only the unknown letter can be the reason for the refusal.
    EXPECT_FALSE(FrameReader().feed(std::string("z\0\0\0\0", 5)));
    // A length with all bits set is refused from the header alone, before any payload has arrived.
    EXPECT_FALSE(FrameReader().feed(std::string("o\xff\xff\xff\xff", 5)));

    // The result has two layers: the outer one says whether the payload could be read, the inner
    // one holds the failure, if any. "exit 0" is readable and holds none, while "exit" without a
    // number fails the outer layer.
    EXPECT_FALSE(endFailure("exit 0")->has_value());
    auto failed = endFailure("exit 3");
    ASSERT_TRUE(failed && failed->has_value());
    EXPECT_EQ((*failed)->text(), "exit status 3");
    EXPECT_EQ((*failed)->payload<ExitError>()->ExitStatus, 3);
    EXPECT_EQ((**endFailure("signal 9")).text(), "signal: killed");
    EXPECT_FALSE(endFailure("exit"));
    EXPECT_FALSE(endFailure("stopped 1"));
}

// A listening socket in a folder of the build tree, and the helper started for each connection
// with the connection as its standard input and output (systemd's Accept=yes, StandardInput=
// socket). Its configuration names a wrapper that runs the fake cscli (whose answers the wrapper
// points it at: the helper passes on no environment).
class TestDoor {
public:
    TestDoor() {
        dir = std::filesystem::path(PALISOR_BINARY_DIR) / "owner-door-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
        socketPath = dir + "/door.sock";
        wrapper = dir + "/cscli";
        {
            std::ofstream out(wrapper);
            // The variable is set inside the script because the helper hands on no environment.
            // With exec the fake takes over the shell's process, so a kill aimed at the wrapper
            // reaches the fake itself, and the quoted "$@" keeps each argument whole.
            out << "#!/bin/sh\nFAKE_CSCLI_DIR='" << cscli.directory() << "' exec '" << fakes::FakeCscli::path()
                << "' \"$@\"\n";
        }
        ::chmod(wrapper.c_str(), 0755);
        writeConfig(wrapper);
    }
    // The helpers are stopped and reaped before their folder goes, since they use the
    // configuration and the log in it. The error code keeps remove_all from throwing out of a
    // destructor.
    ~TestDoor() {
        close();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void writeConfig(const std::string& cscliPath) {
        std::ofstream(dir + "/palisor.conf") << "cscli_path = " << cscliPath << "\n";
    }

    // Kept apart from the constructor so that a test can write files, or fork children, before the
    // accepting thread exists.
    void open() {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy leaves out the last byte, so the path always ends in
        // a zero.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener, 8), 0);
        acceptor = std::thread([this] { serve(); });
    }

    // The shutdown wakes the thread blocked in accept4, whose failure ends serve(). The thread is
    // joined before the descriptor is closed, so it never accepts on a number that has been
    // reused. A second call finds the listener at -1 and no helpers, and does nothing.
    void close() {
        if (listener >= 0) {
            ::shutdown(listener, SHUT_RDWR);
            if (acceptor.joinable()) acceptor.join();
            ::close(listener);
            listener = -1;
        }
        std::lock_guard lock(mutex);
        // This wait has no time limit: it lasts until each remaining helper has ended.
        for (pid_t pid : helpers) ::waitpid(pid, nullptr, 0);
        helpers.clear();
    }

    // True once every helper started so far has ended, within `limit`.
    bool helpersEnd(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                // With WNOHANG, waitpid gives 0 for a helper still running and its pid once it has
                // ended. An ended helper is reaped and forgotten here, so close() does not wait
                // for it again.
                std::erase_if(helpers, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
                if (helpers.empty()) return true;
            }
            // The clock is read after the helpers, so even a limit of zero looks at them once. The
            // lock is released before the sleep, which lets serve() add helpers meanwhile.
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Before the first connection there is no log file, and the result is an empty string.
    std::string log() const {
        std::ifstream in(dir + "/helper.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fakes::FakeCscli cscli;
    std::string dir;
    std::string socketPath;
    std::string wrapper;

private:
    void serve() {
        std::string program = PALISOR_CSCLI_HELPER;
        std::string flag = "-config";
        std::string config = dir + "/palisor.conf";
        std::string logPath = dir + "/helper.log";
        // The arguments are prepared before any fork. The process has several threads, so the
        // child should only make plain system calls such as dup2 and execv, and not allocate.
        char* argv[] = {program.data(), flag.data(), config.data(), nullptr};
        for (;;) {
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            // Append mode lets helpers of successive connections share one log. Close-on-exec
            // drops the original descriptors in the helper, while the copies made by dup2 stay
            // open as 0, 1 and 2.
            int logFile = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            pid_t pid = ::fork();
            if (pid == 0) {
                ::dup2(connection, 0);
                ::dup2(connection, 1);
                ::dup2(logFile, 2);
                ::execv(argv[0], argv);
                ::_exit(127);
            }
            ::close(connection);
            ::close(logFile);
            std::lock_guard lock(mutex);
            helpers.push_back(pid);
        }
    }

    int listener = -1;
    std::thread acceptor;
    // Guards helpers, which the accepting thread fills while the test's thread reaps.
    std::mutex mutex;
    std::vector<pid_t> helpers;
};

// The client's own cscli path does not exist, so a command that succeeds can only have gone
// through the door.
std::shared_ptr<CLIClient> clientThrough(const TestDoor& door) {
    auto cli = NewCLIClient("/nonexistent/cscli");
    cli->setOwnerRoad({door.socketPath});
    return cli;
}

TEST(OwnerDoor, RunsTheFormsAndHandsBackTheOutputAndTheStatus) {
    TestDoor door;
    door.open();
    door.cscli.answer({"bouncers", "list", "-o", "json"}, {.Stdout = "[]"});
    door.cscli.answer({"bouncers", "add", "b1", "-o", "raw"}, {.Stdout = "6bf8048573d4db9465c764541ef4421c"});
    door.cscli.answer(
        {"bouncers", "delete", "b2"},
        {.Stderr = "time=\"x\" level=fatal msg=\"unable to delete bouncer b2: bouncer doesn't exist\"\n", .Exit = 1});
    auto cli = clientThrough(door);
    Context ctx = Context::withTimeout(Context::background(), 20s);

    auto listed = cli->ListBouncers(ctx);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
    auto added = cli->AddBouncer(ctx, "b1");
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->APIKey, "6bf8048573d4db9465c764541ef4421c");
    Status deleted = cli->DeleteBouncer(ctx, "b2");
    ASSERT_FALSE(deleted);
    // The error joins the command, its exit status and its whole stderr, whereas operatorMessage
    // takes just the text inside msg="...".
    EXPECT_EQ(deleted.error().text(),
              "cscli bouncers delete b2: exit status 1 — time=\"x\" level=fatal msg=\"unable to delete bouncer b2: "
              "bouncer doesn't exist\"\n");
    EXPECT_EQ(operatorMessage(deleted.error()), "unable to delete bouncer b2: bouncer doesn't exist");
    // A command that cscli itself turned down is not a problem of rights.
    EXPECT_EQ(cli->rightsProblem(), std::nullopt);
    // Every command reached cscli through the helper (the client's own path does not exist).
    EXPECT_THAT(door.cscli.calls(), ElementsAre(std::vector<std::string>{"bouncers", "list", "-o", "json"},
                                                std::vector<std::string>{"bouncers", "add", "b1", "-o", "raw"},
                                                std::vector<std::string>{"bouncers", "delete", "b2"}));
    // Adding a bouncer is a change and is logged with the caller's uid; listing them is a read and
    // leaves no line.
    EXPECT_THAT(door.log(), HasSubstr("palisor-cscli: cscli bouncers add b1 -o raw for uid "));
    EXPECT_THAT(door.log(), ::testing::Not(HasSubstr("bouncers list")));
}

TEST(OwnerDoor, RefusesEveryOtherCommandAndAReplaceableCscli) {
    TestDoor door;
    door.open();
    Context ctx = Context::withTimeout(Context::background(), 20s);
    // Calling the socket directly shows the raw outcome. The exchange itself succeeds, and the
    // refusal arrives as a failed command with status 2 and a line on stderr.
    auto refused = runThroughSocket(ctx, door.socketPath, {"decisions", "list", "-o", "json"});
    ASSERT_TRUE(refused) << refused.error().text();
    ASSERT_TRUE(refused->Failure);
    EXPECT_EQ(refused->Failure->text(), "exit status 2");
    EXPECT_EQ(refused->Stderr,
              "palisor-cscli: refused: \"decisions list -o json\" is not a command the dashboard may run as root\n");

    // A cscli that another user could swap is never run as root; the client says why.
    ASSERT_EQ(::chmod(door.dir.c_str(), 0777), 0);
    auto cli = clientThrough(door);
    auto listed = cli->ListBouncers(ctx);
    // The mode is restored before the assertions, as a failing ASSERT would leave the test at
    // once.
    ASSERT_EQ(::chmod(door.dir.c_str(), 0700), 0);
    ASSERT_FALSE(listed);
    EXPECT_EQ(cli->rightsProblem(),
              "cscli may not run as the engine's owner: refused: " + door.dir +
                  " may be changed by another user than root; run `systemctl enable --now palisor-cscli.socket` to "
                  "allow it");
    // Both refusals came before anything was run.
    EXPECT_TRUE(door.cscli.calls().empty());
}

// No helper listens (no socket file, or one nobody accepts on): the command runs as this process.
TEST(OwnerDoor, ClosedDoorRunsTheCommandDirectly) {
    fakes::FakeCscli cscli;
    cscli.answer({"machines", "list", "-o", "json"}, {.Stdout = "[]"});
    std::string dir = std::filesystem::path(PALISOR_BINARY_DIR) / "owner-closed-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::string stale = dir + "/stale.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    // Bound but never listened on, then closed: the socket file stays behind, and connecting to it
    // is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    for (const std::string& socketPath : {dir + "/none.sock", stale}) {
        auto cli = NewCLIClient(fakes::FakeCscli::path());
        cli->setOwnerRoad({socketPath});
        auto listed = cli->ListMachines(Context::background());
        EXPECT_TRUE(listed) << socketPath << ": " << listed.error().text();
    }
    // One direct run for each of the two paths.
    EXPECT_EQ(cscli.calls().size(), 2u);
    std::filesystem::remove_all(dir);
}

// A caller that gives up closes the connection: the helper kills cscli and ends at once.
TEST(OwnerDoor, DeadlineEndsTheRunAtTheHelpersEnd) {
    TestDoor door;
    door.open();
    // The times are far apart on purpose: the caller gives up after 300 ms, the checks allow 5 s,
    // and cscli would sleep for 20 s. Passing within 5 s means nobody waited for the sleep to
    // finish.
    door.cscli.answer({"hub", "update"}, {.Stdout = "late", .SleepMilliseconds = 20000});
    auto started = std::chrono::steady_clock::now();
    Context ctx = Context::withTimeout(Context::background(), 300ms);
    auto outcome = runThroughSocket(ctx, door.socketPath, {"hub", "update"});
    // Running out of time is not a failed exchange: the outcome is there, with the timeout in its
    // Failure.
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_TRUE(outcome->Failure);
    EXPECT_EQ(outcome->Failure->code(), ErrorCode::Timeout);
    EXPECT_TRUE(outcome->Stdout.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(door.helpersEnd(5s)) << "the helper outlived its connection";
}

// What ClientLogin gave in a child that runs as `user`, once `ready` says the door may be used:
// "login: LOGIN" or "error: TEXT". The child is forked before the door's thread starts.
class UnprivilegedLogin {
public:
    UnprivilegedLogin(const passwd& user, const std::string& cscliPath, const std::string& socketPath) {
        int go[2], answer[2];
        if (::pipe(go) != 0 || ::pipe(answer) != 0) ADD_FAILURE() << "pipe";
        child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            ::close(answer[0]);
            char byte = 0;
            // The child waits here for the byte that run() sends. If the parent goes away without
            // sending it, read gives 0 and the child exits with 1.
            if (::read(go[0], &byte, 1) != 1) ::_exit(1);
            // The order matters: groups and gid can only be changed while still root, so the uid
            // goes last.
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(2);
            auto cli = NewCLIClient(cscliPath);
            cli->setOwnerRoad({socketPath});
            auto login = cli->ClientLogin(Context::withTimeout(Context::background(), 20s));
            std::string text = login ? "login: " + *login : "error: " + login.error().text();
            ssize_t written = ::write(answer[1], text.data(), text.size());
            ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
        }
        ::close(go[0]);
        ::close(answer[1]);
        start = go[1];
        result = answer[0];
    }

    // May be called once: it closes both pipe ends and reaps the child.
    std::string run() {
        char byte = 1;
        if (::write(start, &byte, 1) != 1) ADD_FAILURE() << "write";
        ::close(start);
        std::string text;
        char buffer[1024];
        // Reading ends when the child exits, which closes the last write end of the pipe.
        for (ssize_t n; (n = ::read(result, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(result);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return text;
    }

private:
    pid_t child = -1;
    int start = -1;
    int result = -1;
};

// An unprivileged service cannot read a credentials file that is root's alone: the helper reads it
// and hands back the login line, never the password; with no helper, the failure says what to run.
TEST(OwnerDoor, TheLoginOfAFileOnlyRootReadsComesThroughTheHelper) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    TestDoor door;
    std::string credentials = door.dir + "/local_api_credentials.yaml";
    std::ofstream(credentials) << "url: http://127.0.0.1:8080/\nlogin: cscli-machine\npassword: s3cret-password\n";
    ASSERT_EQ(::chmod(credentials.c_str(), 0600), 0);
    std::string shown = R"({"API":{"Client":{"CredentialsFilePath":")" + credentials + R"("}}})";
    // The helper asks its own cscli where the credentials are, so the fake names the same file as
    // the client's script below.
    door.cscli.answer({"config", "show", "-o", "json"}, {.Stdout = shown});
    // The service's own cscli reads the engine's configuration, which names the file.
    std::string clientCscli = door.dir + "/client-cscli";
    std::ofstream(clientCscli) << "#!/bin/sh\nprintf '%s' '" << shown << "'\n";
    ASSERT_EQ(::chmod(clientCscli.c_str(), 0755), 0);
    // mkdtemp made the folder 0700, which would keep nobody from the script and the socket. 0755
    // lets that user in, yet still gives write access to root alone, as the helper demands of the
    // place cscli lies in.
    ASSERT_EQ(::chmod(door.dir.c_str(), 0755), 0);

    // Both children are forked before open() starts the accepting thread, and wait until run() is
    // called.
    UnprivilegedLogin helped(*nobody, clientCscli, door.socketPath);
    UnprivilegedLogin alone(*nobody, clientCscli, door.dir + "/none.sock");
    door.open();
    // Connecting to a Unix socket needs write permission on its file.
    ASSERT_EQ(::chmod(door.socketPath.c_str(), 0666), 0);
    std::string login = helped.run();
    EXPECT_EQ(login, "login: cscli-machine");
    std::string closed = alone.run();
    EXPECT_THAT(closed, HasSubstr("error: read \"" + credentials + "\": Permission denied"));
    EXPECT_THAT(closed, HasSubstr("is not listening (run `systemctl enable --now palisor-cscli.socket`"));
    // The password must show up in neither child's answer nor in the helper's log.
    for (const std::string& text : {login, closed, door.log()}) EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    // A read, not a change: the helper's journal does not record it.
    EXPECT_THAT(door.log(), Not(HasSubstr("client login")));
}

TEST(OwnerDoor, AMalformedRequestIsRefused) {
    TestDoor door;
    door.open();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, door.socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Plain text without the greeting. Closing only the sending side afterwards tells the helper
    // the request is over, while the answer can still be read.
    std::string garbage = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    FrameReader reader;
    auto frames = reader.feed(answer);
    ASSERT_TRUE(frames);
    // Even a refusal is a complete answer: the message in one frame, then the end frame with
    // status 2, as for a command that is not allowed.
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[0].payload, "palisor-cscli: refused: not a request of the dashboard\n");
    EXPECT_EQ((*frames)[1].payload, "exit 2");
    EXPECT_TRUE(door.cscli.calls().empty());
}

}  // namespace
}  // namespace palisor::crowdsec
