// The start-up against the fake Local API: success (log lines in order, then serving), a refused
// sign-in, a sign-in that hangs, and a port already taken; and the real program's exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/startup.h"
#include "base/log.h"
#include "config/config.h"
#include "fakes/certificates.h"
#include "fakes/fake_cscli.h"
#include "fakes/fake_lapi.h"
#include "fakes/raw_http.h"
#include "http/server.h"
#include "middleware/session.h"
#include "web/fs.h"

namespace palisor::app {
namespace {

using namespace std::chrono_literals;

// Gives each test its own copy of a configuration that can start: port 0 lets the kernel pick a
// free port, the engine is the fake's URL, and the cscli path names no file, so the start takes
// its "not found" branch unless a test sets CscliPath.
config::Config testConfig(const fakes::FakeLAPI& lapi) {
    config::Config c;
    c.Port = "127.0.0.1:0";
    c.CrowdSecAPIURL = lapi.url();
    c.CrowdSecAPILogin = "dashboard";
    c.CrowdSecAPIPassword = "machine-secret";
    c.CscliPath = "/nonexistent/cscli";
    c.UIUsername = "admin";
    // Has the form of a bcrypt hash; none of the tests built on this configuration signs in to the
    // UI, so no known password has to match it.
    c.UIPassword = "$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
    c.UISessionSecret = "0123456789abcdef0123456789abcdef";
    return c;
}

// Collects the log lines of a start so that tests can compare their text and order. The mutex
// guards the list because the server can log from its own threads while the test reads.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::setSink([this](std::string_view entry) {
            std::lock_guard lock(mutex);
            // Each entry loses its time prefix and its final newline, leaving text that can be
            // compared whole. The prefix is made again just for its length, which relies on that
            // length being the same each time.
            std::string text(entry.substr(log::timePrefix().size()));
            if (!text.empty() && text.back() == '\n') text.pop_back();
            messages.push_back(std::move(text));
        });
    }
    // The sink holds a pointer to this fixture, so it has to be gone before the fixture is
    // destroyed.
    void TearDown() override { log::setSink(nullptr); }
    // Returns a copy taken under the lock, so a test can index it while later lines are still
    // being added.
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<std::string> messages;
};

TEST_F(StartupTest, SignsInReportsAndServes) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    config::Config config = testConfig(lapi);
    std::optional<testing::RawResponse> sheet;
    StartupOptions options;
    // Serve blocks until the server stops, so the request is made from this callback, which also
    // gives the port the kernel chose. The exchange has to come before stop(), and without stop()
    // the test would not end.
    options.onServing = [&](http::Server& server) {
        sheet = testing::exchange(server.port(), "GET /static/css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        server.stop();
    };
    Status s = Serve(config, web::FS(), options);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto lines = logged();
    // Three lines are checked from the front and three from the back; with at least six, the two
    // groups cannot overlap, and lines the start may log in between do not matter.
    ASSERT_GE(lines.size(), 6U);
    EXPECT_EQ(lines[0], "connecting to CrowdSec LAPI at " + lapi.url() + " ...");
    EXPECT_EQ(lines[1], "authenticated with CrowdSec LAPI");
    EXPECT_EQ(lines[2],
              "[WARN] cscli not found at /nonexistent/cscli \u2014 bouncer/machine/hub/metrics features disabled");
    // The line repeats the configured address, port 0 included, not the port that was bound.
    EXPECT_EQ(lines[lines.size() - 3], "Palisor listening on 127.0.0.1:0");
    EXPECT_EQ(lines[lines.size() - 2], "UI credentials: admin / [redacted]");
    // Only the start of the access line is compared, since what follows the status varies from run
    // to run.
    EXPECT_EQ(lines.back().rfind("GET /static/css/app.css 200 ", 0), 0U) << lines.back();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->status, 200);
    EXPECT_EQ(sheet->header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(sheet->header("X-Frame-Options"), "DENY");
    // One sign-in for the whole run: the start makes it, and serving the style sheet adds none.
    EXPECT_EQ(lapi.count("POST", "/v1/watchers/login"), 1);
}

TEST_F(StartupTest, TheMemoryBoundOfTheConfigurationReachesTheServer) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    config::Config config = testConfig(lapi);
    config.MaxUnauthenticatedMemoryMB = 16;
    size_t limit = 0;
    StartupOptions options;
    options.onServing = [&](http::Server& server) {
        limit = server.load().unauthenticatedLimit;
        server.stop();
    };
    ASSERT_TRUE(Serve(config, web::FS(), options).ok());
    // Megabytes become bytes by a shift of 20: 16 gives 16,777,216.
    EXPECT_EQ(limit, size_t{16} << 20);
}

TEST_F(StartupTest, CscliPresentIsReported) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    config::Config config = testConfig(lapi);
    // Any executable that exists will do here, as only the line about its presence is checked.
    config.CscliPath = "/bin/sh";
    StartupOptions options;
    options.onServing = [](http::Server& server) { server.stop(); };
    ASSERT_TRUE(Serve(config, web::FS(), options).ok());
    // Index 2 because the connecting and authenticated lines come first.
    EXPECT_EQ(logged()[2], "cscli available at /bin/sh");
}

// Each refusal of the sign-in gets its own words; a command they name never writes over the
// engine's own credentials (cscli machines add only ever with "-f -").
// The start says once whether the bouncer, machine and hub commands will work, in the words the
// pages use when they do not.
TEST_F(StartupTest, OwnerRightsAreReportedOnce) {
    struct Case {
        fakes::FakeAnswer answer;
        std::string line;
    };
    // The expected warning is a shortened form of the engine's message: the time, the level, the
    // "unable to create new database client" prefix and the repeated "chmod" with its path are
    // gone, leaving "unable to set perms on" the file and "operation not permitted".
    const Case cases[] = {
        {{.Stdout = "[]"}, "cscli may run the bouncer, machine and hub commands (as the engine's owner)"},
        {{.Stderr = "time=\"x\" level=fatal msg=\"unable to create new database client: unable to set perms on "
                    "/var/lib/crowdsec/data/crowdsec.db: chmod /var/lib/crowdsec/data/crowdsec.db: operation not "
                    "permitted\"\n",
          .Exit = 1},
         "[WARN] cscli may not open the engine's database: unable to set perms on /var/lib/crowdsec/data/crowdsec.db: "
         "operation not permitted; run `systemctl enable --now palisor-cscli.socket` to allow it"},
    };
    for (const Case& c : cases) {
        fakes::FakeCscli cscli;
        // The default answers whatever else the start may run with an empty list; the answer after
        // it is for the bouncer listing alone, the command whose result decides the reported line.
        cscli.answerDefault({.Stdout = "[]"});
        cscli.answer({"bouncers", "list", "-o", "json"}, c.answer);
        fakes::FakeLAPI lapi;
        lapi.acceptLogin();
        config::Config config = testConfig(lapi);
        config.CscliPath = fakes::FakeCscli::path();
        {
            // Both cases share one fixture, so the lines of the first start must go or the indexes
            // below would still point at them.
            std::lock_guard lock(mutex);
            messages.clear();
        }
        StartupOptions options;
        options.onServing = [](http::Server& server) { server.stop(); };
        ASSERT_TRUE(Serve(config, web::FS(), options).ok());
        auto lines = logged();
        ASSERT_GE(lines.size(), 4U);
        EXPECT_EQ(lines[2], "cscli available at " + fakes::FakeCscli::path());
        EXPECT_EQ(lines[3], c.line);
    }
}

TEST_F(StartupTest, RefusedSignInSaysWhichRefusalAndWhatToRun) {
    struct Case {
        std::string body;
        std::string hint;  // "%s": the configuration file
    };
    // One machine login, four refusals with the same status 401: only the message in the body
    // decides the hint. The last body matches none of the known messages and gets the general
    // advice.
    const Case cases[] = {
        {R"({"code":401,"message":"ent: machine not found"})",
         "The engine knows no machine \"dashboard\" (crowdsec_api_login in %s). Register it without touching the "
         "engine's own credentials: cscli machines add dashboard --auto -f - prints the password to put in "
         "crowdsec_api_password"},
        {R"({"code":401,"message":"incorrect Username or Password"})",
         "The engine refused the password of machine \"dashboard\": crowdsec_api_password in %s is not that "
         "machine's. Put in the password cscli printed when it registered the machine, or register it again: cscli "
         "machines delete dashboard, then cscli machines add dashboard --auto -f -"},
        {R"({"code":401,"message":"machine dashboard not validated"})",
         "The machine \"dashboard\" is registered but not validated: cscli machines validate dashboard"},
        {R"({"message":"bad"})", "Check crowdsec_api_login / crowdsec_api_password in %s"},
    };
    for (const Case& c : cases) {
        fakes::FakeLAPI lapi;
        lapi.on("POST", "/v1/watchers/login", fakes::FakeResponse::json(401, c.body));
        // Stays false unless the server comes up. The callback also stops the server, so a start
        // that wrongly succeeds fails the test rather than blocking it.
        bool served = false;
        StartupOptions options;
        options.onServing = [&](http::Server& server) {
            served = true;
            server.stop();
        };
        Status s = Serve(testConfig(lapi), web::FS(), options);
        ASSERT_FALSE(s.ok());
        std::string hint = c.hint;
        // The path of the configuration file is known only at run time. Each hint holds at most
        // one "%s", so one replacement is enough; the "not validated" hint has none and stays as
        // it is.
        if (size_t at = hint.find("%s"); at != std::string::npos) hint.replace(at, 2, config::ConfigFile());
        // The error keeps the engine's body word for word and puts the hint on a line of its own,
        // so the bad message gives "status 401: {"message":"bad"}", a newline, then "Check
        // crowdsec_api_login" and the rest.
        EXPECT_EQ(s.error().text(),
                  "failed to authenticate with CrowdSec LAPI: lapi login: status 401: " + c.body + "\n" + hint);
        EXPECT_FALSE(served);
    }
}

// An engine that does not answer: the hint asks whether it runs and where, and names no command
// that registers a machine.
TEST_F(StartupTest, UnreachableEngineHintNamesNoRegistration) {
    fakes::FakeLAPI lapi;
    config::Config config = testConfig(lapi);
    // Replaces the fake's URL with a loopback port where no engine is expected to listen, so the
    // sign-in fails without an HTTP status.
    config.CrowdSecAPIURL = "http://127.0.0.1:1";
    Status s = Serve(config, web::FS(), {});
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), ::testing::HasSubstr("\nThe Local API at http://127.0.0.1:1 did not answer. Is the "
                                                       "engine running (systemctl status crowdsec)?"));
    EXPECT_THAT(s.error().text(), ::testing::Not(::testing::HasSubstr("machines add")));
}

TEST_F(StartupTest, HangingSignInIsCutAtTheDeadline) {
    fakes::FakeLAPI lapi;
    lapi.on("POST", "/v1/watchers/login", fakes::FakeResponse::hang());
    StartupOptions options;
    // Cuts the wait for the sign-in to 300 ms so the test ends quickly; the real program's full
    // deadline is tried in HangingSignInEndsTheProgramWithStatusOne.
    options.loginTimeout = 300ms;
    Status s = Serve(testConfig(lapi), web::FS(), options);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text().rfind("failed to authenticate with CrowdSec LAPI: ", 0), 0U);
    EXPECT_NE(s.error().text().find("context deadline exceeded"), std::string::npos) << s.error().text();
}

TEST_F(StartupTest, TakenPortIsAServerErrorAfterTheListeningLines) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    // Listening is enough to occupy the port until the end of the test; the holder is not started
    // and its handler has nothing to do.
    auto holder = http::Server::Listen("127.0.0.1:0", [](http::ResponseWriter&, http::Request&) {});
    ASSERT_TRUE(holder.ok());
    config::Config config = testConfig(lapi);
    config.Port = "127.0.0.1:" + std::to_string((*holder)->port());
    Status s = Serve(config, web::FS());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "server error: listen tcp " + config.Port + ": bind: address already in use");
    auto lines = logged();
    ASSERT_GE(lines.size(), 2U);
    // The two lines are logged before the bind is tried, so they stand last even though the start
    // then fails.
    EXPECT_EQ(lines[lines.size() - 2], "Palisor listening on " + config.Port);
    EXPECT_EQ(lines.back(), "UI credentials: admin / [redacted]");
}

// Listening on every interface without TLS earns a warning once the socket is bound; loopback
// does not (see SignsInReportsAndServes).
TEST_F(StartupTest, PlainHttpBeyondLoopbackIsAWarning) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    config::Config config = testConfig(lapi);
    config.Port = "0.0.0.0:0";
    StartupOptions options;
    options.onServing = [](http::Server& server) { server.stop(); };  // nothing connects
    ASSERT_TRUE(Serve(config, web::FS(), options).ok());
    auto lines = logged();
    ASSERT_FALSE(lines.empty());
    // The warning can be looked for at the very end because no request is made, and so no access
    // line follows it.
    EXPECT_EQ(lines.back(),
              "[WARN] listening on 0.0.0.0:0 beyond loopback without TLS: passwords and session cookies cross the "
              "network in clear text; set tls_cert_file and tls_key_file, or listen on 127.0.0.1 behind a TLS proxy");
}

TEST_F(StartupTest, UnusableTlsFilesStopTheStartBeforeTheSignIn) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    config::Config config = testConfig(lapi);
    config.TLSCertFile = "/nonexistent/cert.pem";
    config.TLSKeyFile = "/nonexistent/key.pem";
    Status s = Serve(config, web::FS());
    ASSERT_FALSE(s.ok());
    // Both files are missing, and the key is the one reported.
    EXPECT_EQ(s.error().text().rfind("tls: private key /nonexistent/key.pem: ", 0), 0u) << s.error().text();
    // No sign-in and an empty log show that the TLS files are loaded before the start says it is
    // connecting, so a bad path costs no call to the engine.
    EXPECT_EQ(lapi.count("POST", "/v1/watchers/login"), 0);
    EXPECT_TRUE(logged().empty());
}

TEST_F(StartupTest, ATlsKeyReadableByOthersIsAWarning) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/palisor-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    config::Config config = testConfig(lapi);
    config.TLSCertFile = dir + "/cert.pem";
    config.TLSKeyFile = dir + "/key.pem";
    fakes::makeCertificate("palisor-startup", config.TLSCertFile, config.TLSKeyFile);
    // Sets the mode explicitly, so the test does not depend on the one the key was created with.
    ASSERT_EQ(::chmod(config.TLSKeyFile.c_str(), 0644), 0);
    StartupOptions options;
    options.onServing = [](http::Server& server) { server.stop(); };
    Status s = Serve(config, web::FS(), options);
    // Removed before the assertion, which returns from the test on failure and would leave the
    // directory behind.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto lines = logged();
    ASSERT_FALSE(lines.empty());
    // First in the log, ahead of the connecting line, because the key is examined before the
    // sign-in.
    EXPECT_EQ(lines[0].rfind("[WARN] tls_key_file " + config.TLSKeyFile + " may be read by other users (mode 0644)", 0),
              0u)
        << lines[0];
}

// The real program, run in a scratch directory with `configText` as its configuration file (mode
// 0600) and its standard error in a file; killed and reaped at the end unless the test reaped it.
class Program {
public:
    // Writes the configuration, then forks: the child points its standard error at the file and
    // becomes the program, while the parent returns at once without waiting for it to be ready.
    // The alarm set in the child stays pending across exec.
    explicit Program(const std::string& configText) {
        char dirTemplate[] = "/tmp/palisor-program-XXXXXX";
        // ADD_FAILURE rather than an ASSERT macro, which returns from the function and so cannot
        // be used in a constructor.
        if (::mkdtemp(dirTemplate) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        dir = dirTemplate;
        config = dir + "/app_config.conf";
        errPath = dir + "/stderr";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the fork.
        std::ofstream(config) << configText;
        ::chmod(config.c_str(), 0600);
        pid = ::fork();
        if (pid == 0) {
            std::FILE* err = std::freopen(errPath.c_str(), "w", stderr);
            // The child leaves with _exit so that it runs none of the test process's exit
            // handlers. 126 (no error file) and 127 (exec failed) cannot be mistaken for the 0 and
            // 1 the tests expect.
            if (err == nullptr) ::_exit(126);
            ::setenv("CONFIG_FILE", config.c_str(), 1);
            ::alarm(60);  // a stuck program fails the test instead of hanging it
            ::execl(PALISOR_EXECUTABLE, PALISOR_EXECUTABLE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program() {
        // Skipped once wait() has reaped the child, and also when the fork failed: kill with -1
        // would signal every process it may reach.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // The files go first, since rmdir removes only an empty directory.
        std::remove(config.c_str());
        std::remove(errPath.c_str());
        ::rmdir(dir.c_str());
    }
    // A copy would kill and reap the same process and delete the same directory a second time.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The exit status, or -1 when a signal ended it.
    int wait() {
        int status = 0;
        pid_t waited = ::waitpid(pid, &status, 0);
        // Forgets the reaped process, so the destructor cannot signal a number the system may have
        // given to another one.
        pid = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // For use before wait(), which leaves no process to signal.
    bool signal(int number) const { return ::kill(pid, number) == 0; }
    // Reads the whole file as it stands, so it is complete only after wait() has returned.
    std::string errors() const {
        std::ifstream in(errPath);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    const std::string& configPath() const { return config; }

private:
    std::string dir, config, errPath;
    pid_t pid = -1;
};

// Writes the settings as "name = value" lines, with the address and port together in `port`. It
// sets no user name, so the sign-in as admin in the SIGTERM test rests on the program's default.
std::string programConfig(
    const fakes::FakeLAPI& lapi, const std::string& port,
    const std::string& passwordHash = "$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234") {
    return "port = " + port + "\ncrowdsec_api_url = " + lapi.url() +
           "\ncrowdsec_api_login = dashboard\ncrowdsec_api_password = machine-secret\n"
           "cscli_path = /nonexistent/cscli\n"
           "ui_password = " +
           passwordHash + "\nui_session_secret = 0123456789abcdef0123456789abcdef\n";
}

// A port that was free a moment ago, for a program that must be told its port in advance.
uint16_t freePort() {
    // Binds to port 0, reads back the port the kernel chose and closes the socket. It never
    // listens or connects, so no connection state is left to hold the port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The address holds the port in network byte order.
    return ntohs(address.sin_port);
}

// The real program under SIGHUP and SIGTERM: it logs its descriptor limit, takes SIGHUP without
// TLS as nothing to reload, and on SIGTERM closes its idle connection, lets the request in flight
// finish (answered with Connection: close) and exits with status 0.
TEST(StartupProgram, SigtermLetsTheRequestInFlightFinishAndExitsZero) {
    fakes::FakeLAPI lapi;
    lapi.acceptLogin();
    // Slow, yet within the second that health waits for the engine's probe.
    fakes::FakeResponse slow = fakes::FakeResponse::json(200, "null");
    // The delay is what keeps the health request in flight long enough for SIGTERM to arrive in
    // the middle of it.
    slow.delay = 700ms;
    lapi.on("GET", "/v1/alerts/0", slow);
    uint16_t port = freePort();
    // A real hash, unlike the default of programConfig, because this test signs in with the
    // password.
    auto hash = config::HashPassword("operator-password");
    ASSERT_TRUE(hash);
    Program program(programConfig(lapi, "127.0.0.1:" + std::to_string(port), *hash));

    std::optional<testing::RawResponse> sheet;
    // Up to 200 tries with 50 ms between them, about ten seconds of pauses, while the program
    // signs in to the engine and binds its port.
    for (int i = 0; i < 200 && !sheet; ++i) {
        sheet =
            testing::exchange(port, "GET /static/css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        if (!sheet) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(sheet) << "the program never answered";
    // Sent only once the program has answered. The default action of SIGHUP ends a process, so the
    // requests that follow also show that the program took it and went on.
    ASSERT_TRUE(program.signal(SIGHUP));

    // Asks without "Connection: close" and reads the whole answer, so the connection stays open
    // with no request on it when SIGTERM comes.
    testing::RawConnection idle(port);
    ASSERT_TRUE(idle.send("GET /static/css/app.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(idle.read());
    // Sessions live in the program's memory: sign in to get one.
    constexpr std::string_view SignIn = "username=admin&password=operator-password";
    auto signedIn = testing::exchange(port,
                                      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                          std::to_string(SignIn.size()) + "\r\n\r\n" + std::string(SignIn));
    ASSERT_TRUE(signedIn);
    ASSERT_EQ(signedIn->status, 303);
    std::string setCookie = signedIn->header("Set-Cookie");
    // Takes the value out of the header: "cs_session=abc; Path=/" is cut at the first semicolon,
    // then loses the 11 characters of the name and equals sign, leaving "abc".
    std::string cookie = setCookie.substr(0, setCookie.find(';')).substr(std::string_view("cs_session=").size());
    testing::RawConnection busy(port);
    ASSERT_TRUE(
        busy.send("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: cs_session=" + cookie + "\r\n\r\n"));
    // Waits, for up to about two seconds, until the probe has reached the fake. Only then is the
    // health request surely being handled; an earlier SIGTERM could find it unread.
    for (int i = 0; i < 200 && lapi.count("GET", "/v1/alerts/0") == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(program.signal(SIGTERM));

    // Checked before the busy answer is read: the idle connection is closed without waiting for a
    // new request on it.
    EXPECT_TRUE(idle.waitClosed());
    auto answer = busy.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The engine counts as healthy although its delayed answer was a bare null, and the missing
    // cscli does not make the whole unhealthy.
    EXPECT_EQ(answer->body,
              "{\"healthy\":true,\"cli_available\":false,\"cscli\":\"unavailable\",\"engine\":\"healthy\","
              "\"message\":\"\"}\n");
    EXPECT_EQ(answer->header("Connection"), "close");
    // Reaping comes before reading the errors, so the file holds everything the program wrote.
    EXPECT_EQ(program.wait(), 0);
    std::string err = program.errors();
    EXPECT_NE(err.find(" file descriptors: up to "), std::string::npos) << err;
    EXPECT_NE(err.find(" received SIGHUP: nothing to reload (no TLS)\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" received SIGTERM: no new connections; requests in flight get up to 10s\n"), std::string::npos)
        << err;
    // "stopped" is the last line but for the count of requests without a session that the
    // access log summed up (written as the chain goes).
    size_t stopped = err.rfind(" stopped\n");
    ASSERT_NE(stopped, std::string::npos) << err;
    // 9 is the length of " stopped" with its leading space and newline. The loop then takes what
    // remains line by line and passes at once if nothing follows; a last line without a newline is
    // taken up to the end of the text.
    std::string after = err.substr(stopped + 9);
    for (size_t at = 0; at < after.size();) {
        size_t end = after.find('\n', at);
        EXPECT_NE(after.substr(at, end - at).find(" more requests without a session in the last "), std::string::npos)
            << after;
        at = end == std::string::npos ? after.size() : end + 1;
    }
}

// The real program: a sign-in that never answers ends it with status 1 after the 15-second
// deadline, with the three-line message naming the file and the machine login.
TEST(StartupProgram, HangingSignInEndsTheProgramWithStatusOne) {
    fakes::FakeLAPI lapi;
    lapi.on("POST", "/v1/watchers/login", fakes::FakeResponse::hang());
    // Port 0 will do, as the program has to end before it listens and nobody needs to connect.
    Program program(programConfig(lapi, "127.0.0.1:0"));
    // Status 1 has to come from the program's own deadline: the 60-second alarm would show as -1
    // and a failed exec as 127.
    EXPECT_EQ(program.wait(), 1);
    std::string err = program.errors();
    EXPECT_NE(err.find("connecting to CrowdSec LAPI at " + lapi.url() + " ...\n"), std::string::npos) << err;
    EXPECT_NE(err.find("failed to authenticate with CrowdSec LAPI: "), std::string::npos) << err;
    EXPECT_NE(err.find("\nThe Local API at " + lapi.url() +
                       " did not answer. Is the engine running (systemctl status "
                       "crowdsec)? Is crowdsec_api_url in " +
                       program.configPath() + " its api.server.listen_uri"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Palisor listening"), std::string::npos);
}

}  // namespace
}  // namespace palisor::app
