// The engine's controls over the fake cscli and stand-ins for the engine's program: the requests
// they take, the allowlist edit checked by the engine's configuration test (and undone when the
// engine refuses it), simulation mode read back after cscli's answer, the reload by pid file, and
// what cscli prints of the simulation state, its version, its APIs, its notifications and metrics.
#include "crowdsec/engine_control.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crowdsec/engine_status.h"
#include "crowdsec/owner_socket.h"
#include "fakes/fake_cscli.h"
#include "fakes/fixtures.h"

// POSIX leaves it to the program to declare this. Both posix_spawn calls below pass it on, so the
// children run with the test's own environment.
extern char** environ;

namespace palisor::crowdsec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using palisor::testing::readFixture;

// A file that cannot be opened reads as an empty string, because the stream's state is not looked
// at. The wait on /proc in the reload test leans on this, but a missing file and an empty one look
// the same here; where that matters the tests ask fs::exists.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A private configuration directory that the fake cscli's "config show" names, and a stand-in
// for the engine's program whose configuration test passes or fails as the test says.
struct Engine {
    Engine() {
        char name[] = "/tmp/palisor-control-XXXXXX";
        dir = ::mkdtemp(name);
        fs::create_directories(dir + "/etc/parsers/s02-enrich");
        cscli.answer({"config", "show", "-o", "json"},
                     {.Stdout = R"({"FilePath":")" + dir + R"(/config.yaml","ConfigPaths":{"ConfigDir":")" + dir +
                                R"(/etc/","SimulationFilePath":")" + dir + R"(/etc/simulation.yaml"}})"});
        testPasses(true);
    }
    ~Engine() { fs::remove_all(dir); }

    // The stand-in records its arguments and passes, or fails when the allowlist holds `refused`
    // (every time, for "*").
    void testPasses(bool passes, const std::string& refused = "*") {
        // Opening the stream truncates the old script, so each call replaces the engine's
        // behaviour from the next run on, even for an EngineControl made earlier. The record in
        // `tests` is appended to and outlives the change; it is written before the verdict, so
        // refused runs are recorded too.
        std::ofstream script(program());
        script << "#!/bin/sh\necho \"$@\" >> " << dir << "/tests\n";
        if (!passes) {
            if (refused != "*") script << "grep -qF '" << refused << "' " << allowlist() << " 2>/dev/null || exit 0\n";
            script
                << "echo 'time=\"x\" level=info msg=\"Loading parsers\"'\n"
                << "echo 'time=\"x\" level=fatal msg=\"crowdsec init: failed to compile node palisor/allowlist\"' >&2\n"
                << "exit 1\n";
        }
        // The script must be flushed and no longer open for writing before it is run: Linux
        // refuses to execute a file that someone holds open for writing.
        script.close();
        // A stream creates its file without execute permission, so the right to run it is added
        // here.
        fs::permissions(program(), fs::perms::owner_all);
    }
    std::string program() const { return dir + "/crowdsec"; }
    std::string allowlist() const { return dir + "/etc/parsers/s02-enrich/palisor-allowlist.yaml"; }
    std::string tests() const { return readText(dir + "/tests"); }

    // Each call makes a new client and a new control over the same directory. Only the program's
    // path is stored, so a test can swap or delete the script afterwards and the control meets the
    // new state.
    EngineControl control(ReloadMethod reload = {}) {
        ControlSettings settings;
        settings.crowdsecPath = program();
        settings.reload = std::move(reload);
        return EngineControl(NewCLIClient(fakes::FakeCscli::path()), settings);
    }

    fakes::FakeCscli cscli;
    std::string dir;
};

TEST(ControlRequests, OnlyTheirFormsWithCheckedArguments) {
    struct Case {
        std::vector<std::string> args;
        bool valid;
    } cases[] = {
        {{"allowlist", "add", "192.0.2.7", "office", "admin"}, true},
        {{"allowlist", "add", "198.51.100.0/24", "a reason — with words", "admin"}, true},
        {{"allowlist", "add", "192.0.2.7/32", "office", "admin"}, false},  // not canonical
        {{"allowlist", "add", "0.0.0.0/0", "all", "admin"}, false},
        {{"allowlist", "add", "192.0.2.7", "", "admin"}, false},
        {{"allowlist", "add", "192.0.2.7", "two\nlines", "admin"}, false},
        {{"allowlist", "add", "192.0.2.7", "office"}, false},
        {{"allowlist", "remove", "2001:db8::5"}, true},
        {{"allowlist", "remove", "2001:DB8::5"}, false},
        {{"allowlist", "remove", "--help"}, false},
        {{"engine", "reload"}, true},
        {{"engine", "reload", "now"}, false},
        {{"engine", "stop"}, false},
        {{"bouncers", "list"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Joined only for the failure message, since the rows have no names of their own.
        for (const std::string& arg : c.args) shown += arg + " ";
        EXPECT_EQ(validateControlRequest(c.args).ok(), c.valid) << shown;
    }
}

// An empty setting falls back to systemd. Other than the two keywords only an absolute path is
// taken, as a pid file, so neither a command line nor a relative path gets through.
TEST(ReloadMethodSetting, Forms) {
    EXPECT_EQ(parseReloadMethod("")->kind, ReloadMethod::Kind::Systemd);
    EXPECT_EQ(parseReloadMethod("systemd")->kind, ReloadMethod::Kind::Systemd);
    EXPECT_EQ(parseReloadMethod("off")->kind, ReloadMethod::Kind::Off);
    auto pidFile = parseReloadMethod("/run/crowdsec.pid");
    ASSERT_TRUE(pidFile.ok());
    EXPECT_EQ(pidFile->kind, ReloadMethod::Kind::PidFile);
    EXPECT_EQ(pidFile->pidFile, "/run/crowdsec.pid");
    EXPECT_FALSE(parseReloadMethod("kill -HUP 1").ok());
    EXPECT_FALSE(parseReloadMethod("relative.pid").ok());
}

// The steps build on one another through the allowlist file. It holds one entry after the first
// add, still one after the refused add, two after the add that stands, one after the first
// removal, and is gone after the second. Moving a step changes the counts expected after it.
TEST(AllowlistControl, EditsCheckedByTheEngineAndUndoneWhenItRefuses) {
    Engine engine;
    EngineControl control = engine.control();
    auto added = control.AddAllowlistEntry(Context::background(), {"192.0.2.7", "office", "admin", ""});
    ASSERT_TRUE(added.ok()) << added.error().text();
    EXPECT_TRUE(added->checked);
    EXPECT_EQ(added->entries, 1u);
    // The match stops after the first two digits of the year, so it holds whatever the clock says.
    EXPECT_THAT(readText(engine.allowlist()), HasSubstr("- \"192.0.2.7\" # reason=\"office\" by=\"admin\" at=\"20"));
    // Equality rather than a substring shows that one successful edit runs the configuration test
    // exactly once, with the path that cscli gave as FilePath.
    EXPECT_EQ(engine.tests(), "-c " + engine.dir + "/config.yaml -t\n");

    // The engine refuses the new file: the old one is back, and the page hears the engine's words.
    std::string before = readText(engine.allowlist());
    // Only a file with the new range is refused, so the engine accepts the old file again. That is
    // what separates this case from the next one, where both files fail and the change cannot be
    // blamed.
    engine.testPasses(false, "198.51.100.0/24");
    auto refused = control.AddAllowlistEntry(Context::background(), {"198.51.100.0/24", "lab", "admin", ""});
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text(), HasSubstr("the allowlist was left as it was"));
    EXPECT_THAT(refused.error().text(), HasSubstr("failed to compile node palisor/allowlist"));
    // The whole text is compared, comments and time stamps included: the old file has to come back
    // as it was, not merely with the same entries.
    EXPECT_EQ(readText(engine.allowlist()), before);

    // An engine that refuses its configuration with the old file too: the fault lies elsewhere,
    // the change stands and says it could not be checked.
    engine.testPasses(false);
    // The same range can be added again only because the refused attempt left nothing behind; an
    // address already in the list is turned down.
    auto standing = control.AddAllowlistEntry(Context::background(), {"198.51.100.0/24", "lab", "admin", ""});
    ASSERT_TRUE(standing.ok()) << standing.error().text();
    EXPECT_FALSE(standing->checked);
    EXPECT_EQ(standing->entries, 2u);
    EXPECT_THAT(standing->unchecked, HasSubstr("refuses its configuration without this change too"));
    EXPECT_THAT(readText(engine.allowlist()), HasSubstr("198.51.100.0/24"));
    ASSERT_TRUE(control.RemoveAllowlistEntry(Context::background(), "198.51.100.0/24").ok());

    // Without the engine's program the edit stands, and says it was not checked.
    fs::remove(engine.program());
    auto unchecked = control.RemoveAllowlistEntry(Context::background(), "192.0.2.7");
    ASSERT_TRUE(unchecked.ok()) << unchecked.error().text();
    EXPECT_FALSE(unchecked->checked);
    EXPECT_THAT(unchecked->unchecked, HasSubstr("did not run"));
    // Taking out the last entry deletes the file instead of leaving an empty list in it.
    EXPECT_FALSE(fs::exists(engine.allowlist()));

    // Requests refused before anything runs.
    engine.cscli.clearCalls();
    EXPECT_FALSE(control.AddAllowlistEntry(Context::background(), {"::/0", "all", "admin", ""}).ok());
    // The calls of the earlier steps were cleared just before, so an empty record means that not
    // even `config show` was asked for this entry.
    EXPECT_TRUE(engine.cscli.calls().empty());
}

TEST(AllowlistControl, AnEngineWithoutAConfigurationDirectory) {
    fakes::FakeCscli cscli;
    // The answer is well-formed JSON and names a configuration file; only ConfigDir is absent. The
    // failure therefore comes from having no place for the allowlist, not from an unreadable
    // answer.
    cscli.answer({"config", "show", "-o", "json"}, {.Stdout = R"({"FilePath":"/x/config.yaml","ConfigPaths":{}})"});
    EngineControl control(NewCLIClient(fakes::FakeCscli::path()), ControlSettings{});
    auto added = control.AddAllowlistEntry(Context::background(), {"192.0.2.7", "office", "admin", ""});
    ASSERT_FALSE(added.ok());
    EXPECT_THAT(added.error().text(), HasSubstr("no configuration directory"));
}

TEST(ReloadControl, TestsFirstThenSignalsTheEngineOfThePidFile) {
    Engine engine;
    // A process named like the engine: it dies of the SIGHUP it is sent.
    std::string sleeper = engine.dir + "/bin/crowdsec";
    fs::create_directories(engine.dir + "/bin");
    // Linux names a process after the file it executes, so a copy of sleep called crowdsec appears
    // under the engine's name, and sleep's default handling of SIGHUP makes the signal visible as
    // its death.
    fs::copy_file("/bin/sleep", sleeper);
    pid_t pid = 0;
    // The 30 seconds are also a limit: if no signal arrives, sleep ends by itself and the waitpid
    // below returns with a normal exit, so the test fails instead of hanging.
    char* argv[] = {sleeper.data(), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, sleeper.c_str(), nullptr, nullptr, argv, environ), 0);
    // The temporary stream is closed at the end of the statement, so the pid is on disk before a
    // control reads the file.
    std::ofstream(engine.dir + "/crowdsec.pid") << pid << "\n";
    // The process shows its name once it runs the program.
    for (int i = 0; i < 100 && readText(fmt::format("/proc/{}/comm", pid)) != "crowdsec\n"; ++i) ::usleep(10000);

    EngineControl control = engine.control(*parseReloadMethod(engine.dir + "/crowdsec.pid"));
    EXPECT_EQ(control.reloadCommand(), "kill -HUP $(cat " + engine.dir + "/crowdsec.pid)");
    // The process is running and rightly named at this point, so the configuration test is the one
    // thing that can hold the reload back.
    engine.testPasses(false);
    Status refused = control.Reload(Context::background());
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text(), HasSubstr("not reloaded: the engine's configuration test failed"));
    engine.testPasses(true);
    Status reloaded = control.Reload(Context::background());
    EXPECT_TRUE(reloaded.ok()) << reloaded.error().text();
    int status = 0;
    // Besides giving the cause of death, this reaps the child. Until then the dead process would
    // keep its pid and its /proc entry, and the later check that it does not run needs both to be
    // gone.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);

    // A pid file naming another program, or nothing that runs, is never signalled.
    std::ofstream(engine.dir + "/other.pid") << ::getpid() << "\n";
    // The pid is that of the test itself: a live process under another name. Were it signalled,
    // the SIGHUP would end the test run.
    Status other = engine.control(*parseReloadMethod(engine.dir + "/other.pid")).Reload(Context::background());
    ASSERT_FALSE(other.ok());
    EXPECT_THAT(other.error().text(), HasSubstr("not the engine"));
    // The first pid file still holds the sleeper's number, which no longer belongs to a process.
    Status gone = control.Reload(Context::background());
    ASSERT_FALSE(gone.ok());
    EXPECT_THAT(gone.error().text(), HasSubstr("does not run"));
    ReloadMethod off;
    off.kind = ReloadMethod::Kind::Off;
    EXPECT_FALSE(engine.control(off).reloadOffered());
    // Not offering the reload is not enough: a direct call has to fail as well.
    EXPECT_FALSE(engine.control(off).Reload(Context::background()).ok());
}

TEST(SimulationControl, TheStateIsReadBack) {
    fakes::FakeCscli cscli;
    // This state never changes, whatever is enabled or disabled below: ssh-bf and http-probing are
    // simulated and the global switch is off. A request succeeds when this state agrees with what
    // it asked for, so enabling ssh-bf passes and enabling nosuch does not.
    cscli.answer({"simulation", "status"}, {.Stderr = readFixture("simulation-status-scenarios.stderr")});
    cscli.answer({"simulation", "enable", "crowdsecurity/nosuch"},
                 {.Stderr = readFixture("simulation-enable-unknown.stderr")});
    EngineControl control(NewCLIClient(fakes::FakeCscli::path()), ControlSettings{});
    EXPECT_TRUE(control.SetSimulation(Context::background(), "crowdsecurity/ssh-bf", true).ok());
    Status unknown = control.SetSimulation(Context::background(), "crowdsecurity/nosuch", true);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().text(),
              "crowdsecurity/nosuch is still not in simulation: cscli says \"'crowdsecurity/nosuch' doesn't exist or "
              "is not a scenario\"");
    // An empty name stands for the global switch. The state read back says it is off, so switching
    // it on fails and switching it off, on the next line, succeeds.
    EXPECT_FALSE(control.SetSimulation(Context::background(), "", true).ok());
    EXPECT_TRUE(control.SetSimulation(Context::background(), "", false).ok());
    EXPECT_THAT(cscli.calls(), ::testing::Contains(std::vector<std::string>{"simulation", "disable", "--global"}));
    // A name with a leading dash would reach cscli as an option, so it is refused.
    EXPECT_FALSE(control.SetSimulation(Context::background(), "-x", true).ok());
}

// The list of exceptions changes its meaning with the global switch. With the switch off, the
// listed scenarios are the simulated ones; with it on, they are the ones left out. So ssh-bf is
// simulated in the second fixture and not in the third, while ssh-slow-bf is the reverse.
TEST(SimulationStatus, WhatCscliPrints) {
    auto off = parseSimulationStatus(readFixture("simulation-status-off.stderr"));
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(off->global);
    EXPECT_TRUE(off->exceptions.empty());
    EXPECT_FALSE(off->simulated("crowdsecurity/ssh-bf"));

    auto some = parseSimulationStatus(readFixture("simulation-status-scenarios.stderr"));
    ASSERT_TRUE(some.ok());
    EXPECT_THAT(some->exceptions, ElementsAre("crowdsecurity/ssh-bf", "crowdsecurity/http-probing"));
    EXPECT_TRUE(some->simulated("crowdsecurity/ssh-bf"));
    EXPECT_FALSE(some->simulated("crowdsecurity/ssh-slow-bf"));

    auto global = parseSimulationStatus(readFixture("simulation-status-global.stderr"));
    ASSERT_TRUE(global.ok());
    EXPECT_TRUE(global->global);
    EXPECT_FALSE(global->simulated("crowdsecurity/ssh-bf"));
    EXPECT_TRUE(global->simulated("crowdsecurity/ssh-slow-bf"));

    // Output without a recognisable state is an error and not "off", so a failed reading cannot
    // pass for an engine that simulates nothing.
    EXPECT_FALSE(parseSimulationStatus("").ok());
    EXPECT_FALSE(parseSimulationStatus("time=\"x\" level=fatal msg=\"no simulation file\"\n").ok());
}

TEST(RunningVersion, FromTheMetricsEndpoint) {
    // Both metrics carry a version label, so the metric's name decides which one counts. The value
    // after the label, 0 here, plays no part.
    EXPECT_EQ(
        runningVersionIn("# HELP cs_info Information about Crowdsec.\n# TYPE cs_info gauge\n"
                         "cs_info{version=\"v1.4.6-6~deb12u1+b1-linux-debian\"} 0\ngo_info{version=\"go1.19.8\"} 1\n"),
        "v1.4.6-6~deb12u1+b1-linux-debian");
    EXPECT_EQ(runningVersionIn("go_info{version=\"go1.19.8\"} 1\n"), std::nullopt);
    // An empty address is a failure in its own right; readEnginePaths gives one when the metrics
    // endpoint is switched off, as the end of this test shows.
    EXPECT_FALSE(readRunningVersion(Context::background(), "").ok());
    // Nothing listens on the discard port of loopback.
    auto refused = readRunningVersion(Context::background(), "http://127.0.0.1:9/metrics");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::Unavailable);

    fakes::FakeCscli cscli;
    cscli.answer(
        {"config", "show", "-o", "json"},
        {.Stdout = R"({"FilePath":"/e/config.yaml","ConfigPaths":{"ConfigDir":"/e"},)"
                   R"("Prometheus":{"Enabled":true,"Level":"full","ListenAddr":"0.0.0.0","ListenPort":6060}})"});
    auto paths = readEnginePaths(*NewCLIClient(fakes::FakeCscli::path()), Context::background());
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    EXPECT_EQ(paths->MetricsURL, "http://127.0.0.1:6060/metrics");
    cscli.answer({"config", "show", "-o", "json"},
                 {.Stdout = R"({"ConfigPaths":{"ConfigDir":"/e"},"Prometheus":{"Enabled":false,"ListenPort":6060}})"});
    // Enabled decides, not the port: 6060 is still in the answer, yet no URL comes out. The second
    // answer for the same arguments has replaced the first.
    EXPECT_EQ(readEnginePaths(*NewCLIClient(fakes::FakeCscli::path()), Context::background())->MetricsURL, "");
}

TEST(EngineLog, MessagesOfBothForms) {
    EXPECT_EQ(logMessage(R"(time="x" level=info msg="global simulation: enabled")"), "global simulation: enabled");
    // Escaped quotes do not end the message and come out without their backslashes; the message
    // stops at the first plain quote, so `key=v` is not part of it.
    EXPECT_EQ(logMessage(R"(time="x" level=error msg="a \"quoted\" word" key=v)"), "a \"quoted\" word");
    EXPECT_EQ(logMessage(R"({"level":"fatal","msg":"Can't build profiles","time":"x"})"), "Can't build profiles");
    // A line without a msg field and one whose quote never closes both give nothing, so a caller
    // never gets half a message.
    EXPECT_EQ(logMessage("2027/01/05 05:34:59 version: v1.4.6"), std::nullopt);
    EXPECT_EQ(logMessage(R"(msg="never closed)"), std::nullopt);
}

TEST(EngineStatusReads, VersionAPIsAndNotifications) {
    EngineVersion version = parseEngineVersion(readFixture("version.stderr"));
    // Has to stop the test when it fails, since fixed positions are read next. The version is a
    // list of pairs in the order cscli printed them, not a map.
    ASSERT_GE(version.size(), 5u);
    EXPECT_EQ(version[0], (std::pair<std::string, std::string>{"version", "v1.4.6-6~deb12u1+b1-debian"}));
    EXPECT_EQ(version[3].first, "GoVersion");

    APIStatus lapi = apiStatusFrom(readFixture("lapi-status.stderr"), true, false);
    EXPECT_TRUE(lapi.connected);
    EXPECT_EQ(lapi.words, "cscli-local signs in at http://127.0.0.1:8080/");
    APIStatus capi = apiStatusFrom(readFixture("capi-status-unconfigured.stderr"), false, true);
    EXPECT_FALSE(capi.connected);
    // The known case of an engine without a Central API gets a plain sentence of its own; other
    // failures, like the network one below, keep the words of the log message.
    EXPECT_EQ(capi.words, "the engine's configuration has no Central API (online_client)");
    APIStatus offline = apiStatusFrom(
        "time=\"x\" level=fatal msg=\"Failed to authenticate to Central API (CAPI) : dial tcp: lookup "
        "api.crowdsec.net: "
        "network is unreachable\"\n",
        false, true);
    EXPECT_THAT(offline.words, ::testing::StartsWith("Failed to authenticate to Central API"));

    auto plugins = parseNotifications(readFixture("notifications-list.json"));
    ASSERT_TRUE(plugins.ok()) << plugins.error().text();
    ASSERT_EQ(plugins->size(), 1u);
    EXPECT_EQ((*plugins)[0].Name, "http_default");
    EXPECT_EQ((*plugins)[0].Type, "http");
    EXPECT_THAT((*plugins)[0].Profiles, ElementsAre("default_ip_remediation"));
    // An empty object is a valid answer meaning no plugins, while JSON that is cut short is an
    // error.
    EXPECT_TRUE(parseNotifications("{}")->empty());
    EXPECT_FALSE(parseNotifications("[").ok());

    fakes::FakeCscli cscli;
    // Both answers here exit with 1 but are taken differently. For the notifications this is a
    // failure that carries the engine's message; for the Central API status the failing answer is
    // the information itself, so the reading succeeds with `connected` false.
    cscli.answer({"notifications", "list", "-o", "json"},
                 {.Stderr = "time=\"x\" level=fatal msg=\"Can't build profiles configuration: lstat "
                            "/etc/crowdsec/notifications: no such file or directory\"\n",
                  .Exit = 1});
    cscli.answer({"capi", "status"}, {.Stderr = readFixture("capi-status-unconfigured.stderr"), .Exit = 1});
    auto cli = NewCLIClient(fakes::FakeCscli::path());
    auto missing = readNotifications(*cli, Context::background());
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().text(), HasSubstr("/etc/crowdsec/notifications: no such file or directory"));
    auto central = readCentralAPIStatus(*cli, Context::background());
    ASSERT_TRUE(central.ok());
    EXPECT_FALSE(central->connected);
    // A cscli that cannot be started says nothing of the Central API.
    auto absent = NewCLIClient("/nonexistent/cscli");
    EXPECT_FALSE(readCentralAPIStatus(*absent, Context::background()).ok());
}

// Builds a reading at a chosen second of a made-up clock, so the spacing of readings is exact and
// no test has to wait. In the counters' braces the first number is lines read and the second lines
// parsed.
MetricsReading reading(int64_t second, std::map<std::string, SourceCounters> sources) {
    MetricsReading r;
    r.at = EngineTime(std::chrono::seconds(second));
    r.sources = std::move(sources);
    return r;
}

TEST(MetricsCounters, TheEnginesTablesAndTheTrendOfEachSource) {
    auto parsed = parseMetricsJSON(readFixture("metrics.json"), EngineTime{});
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    ASSERT_EQ(parsed->sources.size(), 1u);
    const SourceCounters& auth = parsed->sources.at("file:/var/log/auth.log");
    EXPECT_EQ(auth.read, 9);
    EXPECT_EQ(auth.parsed, 8);
    EXPECT_EQ(auth.unparsed, 1);
    // The count of pours may exceed the lines read, since one parsed line can go into several
    // buckets: here 8 parsed lines gave 18.
    EXPECT_EQ(auth.poured, 18);
    EXPECT_EQ(parsed->parserHits.at("crowdsecurity/sshd-logs"), 8);
    EXPECT_EQ(parsed->bucketOverflows.at("crowdsecurity/ssh-bf"), 1);
    EXPECT_FALSE(parseMetricsJSON("{}", EngineTime{}).ok());
    // Several JSON values in a row of which the last is broken: the text is refused as a whole.
    EXPECT_FALSE(parseMetricsJSON("{}{\"x\":1}{]", EngineTime{}).ok());

    MetricsHistory history;
    history.add(reading(100, {{"a", {10, 10, 0, 10}}, {"b", {5, 0, 5, 0}}, {"c", {1, 1, 0, 1}}}));
    auto first = history.sources();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_FALSE(first[0].stalled);       // one reading: nothing to compare
    EXPECT_TRUE(first[1].parsesNothing);  // b read lines and parsed none
    history.add(reading(130, {{"a", {25, 20, 5, 30}}, {"b", {5, 0, 5, 0}}, {"c", {1, 1, 0, 1}}}));
    history.add(reading(160, {{"a", {40, 40, 0, 50}}, {"b", {5, 0, 5, 0}}}));
    // Three readings make two intervals. Lines read from a go 10, 25, 40, so 15 are added each
    // time; lines parsed go 10, 20, 40, so the second interval adds 20. The source c is absent
    // from the last reading but stays in the list, marked as gone.
    auto trends = history.sources();
    ASSERT_EQ(trends.size(), 3u);
    const SourceTrend& a = trends[0];
    ASSERT_EQ(a.intervals.size(), 2u);
    EXPECT_EQ(a.intervals[0].added.read, 15);
    EXPECT_EQ(a.intervals[1].added.parsed, 20);
    EXPECT_FALSE(a.stalled);
    EXPECT_FALSE(a.parsesNothing);
    const SourceTrend& b = trends[1];
    EXPECT_TRUE(b.stalled);
    // The time is that of the first reading with the unchanged counters, second 100, not that of
    // the reading in which the standstill was first seen.
    EXPECT_EQ(b.stillSince, EngineTime(std::chrono::seconds(100)));
    EXPECT_TRUE(b.parsesNothing);
    EXPECT_TRUE(trends[2].gone);
    // Counters that went down: the engine started again, and the later counters are the growth.
    history.add(reading(190, {{"a", {3, 3, 0, 3}}, {"b", {5, 0, 5, 0}}}));
    // Lines read fell from 40 to 3. A plain difference would be -37; the three lines counted since
    // the restart are taken instead, and they also keep the source from looking stalled.
    EXPECT_EQ(history.sources()[0].intervals.back().added.read, 3);
    EXPECT_FALSE(history.sources()[0].stalled);

    // Readings closer than MinSpacing are shared; the memory keeps the last ones.
    EXPECT_TRUE(history.recent(EngineTime(std::chrono::seconds(192))).has_value());
    // The newest reading is from second 190. Two seconds later it is still handed out, six seconds
    // later it is not, and the caller has to take a new one.
    EXPECT_FALSE(history.recent(EngineTime(std::chrono::seconds(196))).has_value());
    // These come ten seconds apart, on top of the four readings above, so 24 have been added by
    // the end and the size must stop at the limit.
    for (int i = 0; i < 20; ++i) history.add(reading(200 + i * 10, {}));
    EXPECT_EQ(history.size(), MetricsHistory::Kept);
}

// The owner's door as systemd keeps it: a socket whose every connection starts the palisor-cscli
// helper with the connection as its standard input and output, here with a configuration file of
// the test's own. Its programs live under the build folder, which only this user may change, as
// the helper requires of a program it runs as the engine's owner.
class OwnerDoor {
public:
    // The thread starts last because serve() reads the directory's path and the listening socket,
    // and because the helper needs the scripts and the configuration file in place. The pid in the
    // folder's name keeps parallel runs apart, and a leftover folder of the same name is removed
    // first.
    OwnerDoor() {
        dir = std::string(PALISOR_BINARY_DIR) + "/owner-door-" + std::to_string(::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir + "/etc/parsers/s02-enrich");
        // Only `config show` gets an answer; other commands print nothing and succeed.
        script("cscli", "[ \"$1 $2\" = \"config show\" ] && echo '{\"FilePath\":\"" + dir +
                            "/config.yaml\",\"ConfigPaths\":{\"ConfigDir\":\"" + dir + "/etc\"}}'\nexit 0\n");
        script("crowdsec", "echo \"$@\" >> " + dir + "/tests\nexit 0\n");
        std::ofstream(dir + "/palisor.conf")
            << "cscli_path = " << dir << "/cscli\ncrowdsec_path = " << dir << "/crowdsec\nengine_reload = off\n";
        socketPath = dir + "/door.sock";
        // Closed on exec, so that the helpers started from serve() do not inherit the listening
        // socket.
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A Unix socket address holds at most 108 bytes on Linux with the closing null, so the
        // build folder's path has to leave room for the rest.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << socketPath;
        EXPECT_EQ(::listen(listener, 4), 0);
        acceptor = std::thread([this] { serve(); });
    }
    // The order matters: the thread is told to stop and waited for before the listener is closed,
    // since it would otherwise poll a descriptor that is closed or already reused. The folder goes
    // last, when no helper can be running from it.
    ~OwnerDoor() {
        stop = true;
        acceptor.join();
        ::close(listener);
        fs::remove_all(dir);
    }
    // The running thread holds `this` and the object owns a descriptor, so it must stay where it
    // was made.
    OwnerDoor(const OwnerDoor&) = delete;
    OwnerDoor& operator=(const OwnerDoor&) = delete;

    std::string dir;
    std::string socketPath;

private:
    void script(const std::string& name, const std::string& body) {
        std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body;
        // Readable and executable for everybody but writable only for the owner (0755), which fits
        // the helper's demand that nobody else can change what it runs.
        fs::permissions(dir + "/" + name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    }
    // One helper per connection, each waited for before the next (a test sends one at a time).
    void serve() {
        while (!stop) {
            pollfd ready{listener, POLLIN, 0};
            // The wait ends after 100 ms so that `stop` is noticed when nobody connects; an
            // interrupted poll simply goes round again.
            if (::poll(&ready, 1, 100) <= 0) continue;
            // The flag closes this descriptor in the helper on exec. The copies that dup2 makes on
            // standard input and output do not carry it, so the helper holds the connection only
            // there, and the client sees the end once the helper has exited and the connection is
            // closed below.
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, connection, STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, connection, STDOUT_FILENO);
            std::string helper = PALISOR_OWNER_HELPER;
            std::string config = dir + "/palisor.conf";
            char* argv[] = {helper.data(), const_cast<char*>("-config"), config.data(), nullptr};
            pid_t pid = 0;
            // If the helper cannot be started, the connection is closed without an answer, so the
            // client meets an end of stream instead of waiting.
            if (::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
            posix_spawn_file_actions_destroy(&actions);
            ::close(connection);
        }
    }

    int listener = -1;
    // Atomic because the destructor sets it in the test's thread while serve() reads it in its
    // own.
    std::atomic<bool> stop{false};
    std::thread acceptor;
};

TEST(OwnersHelper, RunsTheControlRequestsAndNothingElse) {
    OwnerDoor door;
    auto cli = NewCLIClient(door.dir + "/cscli");
    cli->setOwnerRoad(OwnerRoad{door.socketPath});
    // The settings given here are not the helper's: it reads root's configuration file.
    ControlSettings mine;
    // This program cannot run, so an edit checked with these settings would come back unchecked.
    // That `checked` is true below shows that the helper ran the engine named in its own
    // configuration file.
    mine.crowdsecPath = "/nonexistent/crowdsec";
    EngineControl control(cli, mine);
    auto added = control.AddAllowlistEntry(Context::background(), {"192.0.2.7", "office", "admin", ""});
    ASSERT_TRUE(added.ok()) << added.error().text();
    EXPECT_TRUE(added->checked);
    EXPECT_EQ(added->entries, 1u);
    EXPECT_THAT(readText(door.dir + "/etc/parsers/s02-enrich/palisor-allowlist.yaml"),
                HasSubstr("- \"192.0.2.7\" # reason=\"office\" by=\"admin\""));
    EXPECT_EQ(readText(door.dir + "/tests"), "-c " + door.dir + "/config.yaml -t\n");
    // Its refusals and the engine's words come back as the request's failure.
    auto twice = control.AddAllowlistEntry(Context::background(), {"192.0.2.7", "office", "admin", ""});
    ASSERT_FALSE(twice.ok());
    EXPECT_THAT(twice.error().text(), HasSubstr("192.0.2.7 is already in the allowlist"));
    Status reload = control.Reload(Context::background());
    ASSERT_FALSE(reload.ok());
    // The setting comes from the door's palisor.conf, not from `mine`, which sets no reload
    // method.
    EXPECT_THAT(reload.error().text(), HasSubstr("engine_reload = off"));
    // Goes straight to the socket because EngineControl would refuse this range before sending it,
    // and the helper has to refuse it by itself. The exchange as such succeeds; the refusal is in
    // Failure and Stderr of the result.
    auto bad = runThroughSocket(Context::background(), door.socketPath, {"allowlist", "add", "0.0.0.0/0", "x", "y"});
    ASSERT_TRUE(bad.ok()) << bad.error().text();
    ASSERT_TRUE(bad->Failure.has_value());
    EXPECT_THAT(bad->Stderr, HasSubstr("refused"));
    auto removed = control.RemoveAllowlistEntry(Context::background(), "192.0.2.7");
    ASSERT_TRUE(removed.ok()) << removed.error().text();
    EXPECT_FALSE(fs::exists(door.dir + "/etc/parsers/s02-enrich/palisor-allowlist.yaml"));
}

}  // namespace
}  // namespace palisor::crowdsec
