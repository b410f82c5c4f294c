// The Local API client and the cscli operations against Debian's real CrowdSec engine, run
// offline on loopback by scripts/engine.sh. One engine serves the whole program; it is started
// here unless PALISOR_ENGINE_ENV names the engine.env of one already running. Without the engine
// installed every test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "config/config.h"
#include "config/scratch.h"
#include "crowdsec/alert_listing.h"
#include "crowdsec/cli.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/decode.h"
#include "crowdsec/engine_control.h"
#include "crowdsec/engine_status.h"
#include "crowdsec/engine_time.h"
#include "crowdsec/lapi.h"
#include "crowdsec/snapshot.h"
#include "crowdsec/write_outcome.h"
#include "fakes/fake_lapi.h"
#include "fakes/fault_proxy.h"
#include "service/setup.h"

namespace palisor::crowdsec {
namespace {

using namespace std::chrono_literals;

// Values taken from engine.env. The address, login and password go to NewLAPIClient and the
// wrapper to NewCLIClient, so the Local API and cscli clients of a test speak to the same engine.
// The config path is read back by cscliThrough, which derives a second cscli configuration from
// it.
struct Engine {
    std::string url;
    std::string login;
    std::string password;
    std::string cscli;
    std::string dir;     // empty when the engine was given from outside
    std::string config;  // the engine's config.yaml
};

// These three carry the result of EngineEnvironment::SetUp to every test. A filled engine lets the
// tests run, a non-empty startFailure makes each one fail, and otherwise they are skipped with
// skipReason. They are written once, before the first test starts.
std::optional<Engine> engine;
std::string skipReason;
std::string startFailure;

// Each line is split at its first '=', so a value may itself hold that sign: "A=b=c" gives key A
// and value "b=c". Lines without one are ignored, a repeated key keeps its last value, and a file
// that can't be opened gives an empty map, which the caller notices through its missing keys.
// Quotes around a value are not removed.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Walks PATH as a shell would and asks whether an executable of that name can be reached, without
// running it. An unset PATH falls back to two usual directories, and empty entries are passed
// over.
bool installed(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound includes dirs.size() because a trailing colon leaves start exactly there: for
    // "/usr/bin:" the second round starts at 9, where substr gives an empty string, find gives
    // npos and the loop ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Makes spaces and shell metacharacters in a path literal for std::system. The string must not
// contain a single quote, which would end the quoting.
std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

// Brings up the one engine before any test and takes it down after the last. The private dir stays
// empty when the engine was given through the environment variable or is not installed, and
// TearDown reads that as having nothing to stop or delete.
class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string envFile;
        if (const char* given = std::getenv("PALISOR_ENGINE_ENV"); given != nullptr && given[0] != '\0') {
            envFile = given;
        } else if (!installed("crowdsec") || !installed("cscli")) {
            skipReason = "the CrowdSec engine is not installed (apt-get install crowdsec); real-engine tests skipped";
            return;
        } else {
            // The process id in the name keeps two runs of this program from the same build tree
            // apart: process 4242 works in real-engine-4242 and logs to real-engine-4242.log
            // beside it.
            dir = std::string(PALISOR_BINARY_DIR) + "/real-engine-" + std::to_string(::getpid());
            std::string command = shellQuoted(std::string(PALISOR_SOURCE_DIR) + "/scripts/engine.sh") + " start " +
                                  shellQuoted(dir) + " --watch " + std::to_string(::getpid()) + " > " +
                                  shellQuoted(dir + ".log") + " 2>&1";
            // std::system returns a wait status and not an exit code, so it must go through
            // WIFEXITED and WEXITSTATUS before it is compared with 3 below. The redirection in the
            // command sends both output streams to the log, which then supplies the text of the
            // skip or failure message.
            int status = std::system(command.c_str());
            if (status != 0) {
                std::ifstream log(dir + ".log");
                std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
                // Exit code 3 of the script means there is no engine to test, so the tests are
                // skipped. Any other failure, death by a signal included, counts as a broken start
                // and makes them fail. On both paths dir remains set, so TearDown still runs the
                // stop command and removes the directory and the log.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
                    skipReason = "the CrowdSec engine could not be found: " + text;
                } else {
                    startFailure = "scripts/engine.sh start failed: " + text;
                }
                return;
            }
            envFile = dir + "/engine.env";
        }
        auto values = readEnvFile(envFile);
        // operator[] adds an empty string for an absent key, so a missing line and an empty value
        // are treated alike. The two values checked are those without which no client could be
        // made. The login and password are not checked here; a wrong one shows when the fixture
        // signs in.
        if (values["LAPI_URL"].empty() || values["CSCLI_WRAPPER"].empty()) {
            startFailure = "no LAPI_URL or CSCLI_WRAPPER in " + envFile;
            return;
        }
        engine = Engine{
            values["LAPI_URL"],     values["MACHINE_LOGIN"], values["MACHINE_PASSWORD"], values["CSCLI_WRAPPER"], dir,
            values["ENGINE_CONFIG"]};
    }

    void TearDown() override {
        if (dir.empty()) return;
        std::string command = shellQuoted(std::string(PALISOR_SOURCE_DIR) + "/scripts/engine.sh") + " stop " +
                              shellQuoted(dir) + " >/dev/null 2>&1";
        // The status is dropped on purpose: a failed stop must not hide the test results. The
        // error_code overloads below serve the same end, since they report a missing file without
        // throwing.
        [[maybe_unused]] int status = std::system(command.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        std::filesystem::remove(dir + ".log", ignored);
    }

private:
    std::string dir;
};

// The call runs while static objects are initialised, before RUN_ALL_TESTS, which is when
// GoogleTest needs to know its environments. GoogleTest takes ownership of the object and deletes
// it, so nothing here may. The variable exists to give the call a place at namespace scope.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Makes a context whose deadline counts from this call. Each client call in the tests asks for its
// own, so a slow step does not eat into the time of the next one.
Context timed(std::chrono::seconds timeout = 30s) { return Context::withTimeout(Context::background(), timeout); }

// Gives each test newly made, signed-in clients, but the engine behind them is shared and keeps
// what earlier tests left there. Tests therefore use addresses, scenario names and machine names
// of their own, or compare counts before and after. Reusing a value of another test can upset the
// exact counts.
class RealEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // startFailure has to be looked at first. After a failed start the engine is empty as
        // well, so with the two checks swapped a broken start would pass as a skip. Either macro
        // returns from SetUp and keeps the test body from running, so bodies may use engine, lapi
        // and cli unchecked.
        if (!startFailure.empty()) FAIL() << startFailure;
        if (!engine) GTEST_SKIP() << skipReason;
        lapi = NewLAPIClient(engine->url, engine->login, engine->password);
        auto s = lapi->Login(timed());
        // GoogleTest evaluates what is streamed into an assertion when the assertion fails, so
        // s.error() is not touched on success. The same pattern is relied on throughout these
        // tests.
        ASSERT_TRUE(s.ok()) << s.error().text();
        cli = NewCLIClient(engine->cscli);
    }

    // Adds a ban through cscli (which creates an alert holding the decision).
    void addDecision(const std::string& scope, const std::string& value, const std::string& reason) {
        DecisionInput input;
        input.Duration = "1h";
        input.Scenario = reason;
        input.Scope = scope;
        input.Type = "ban";
        input.Value = value;
        auto s = cli->AddDecision(timed(), input);
        // A failed ASSERT in a helper returns from the helper and not from the test. The test is
        // marked as failed but carries on, so callers still check that the decision they asked for
        // is there.
        ASSERT_TRUE(s.ok()) << s.error().text();
    }

    std::vector<Alert> alertsFor(const std::string& ip) {
        AlertFilter filter;
        filter.IP = ip;
        auto alerts = lapi->ListAlerts(timed(), filter);
        // A failed listing is recorded here and then turned into an empty list, so callers can
        // index the result after checking its size. An expectation that the list is empty can't
        // pass unnoticed on an error, because the failure has already been counted.
        EXPECT_TRUE(alerts.ok()) << alerts.error().text();
        return alerts.ok() ? *alerts : std::vector<Alert>{};
    }

    // Posts `count` alerts through the Local API as an agent would, in one request: each started
    // `age` ago from its own address 10.<net>.x.y and holding one ban of `duration`.
    void postAlerts(int count, std::chrono::seconds age, int net, const std::string& scenario,
                    const std::string& duration = "4h") {
        std::string body = "[";
        // Computed once outside the loop, so every alert of the batch carries the same start
        // whatever time the loop takes. It is taken from engineNow(), the clock these tests also
        // use when they ask for decisions.
        std::string start = formatEngineTime(engineNow() - age);
        for (int i = 0; i < count; ++i) {
            // Gives every index its own address and keeps the last octet within 1 to 250: index 0
            // becomes 10.net.0.1, 249 becomes 10.net.0.250 and 250 becomes 10.net.1.1. Callers
            // pass a different net per batch so that batches don't share addresses.
            std::string ip = fmt::format("10.{}.{}.{}", net, i / 250, i % 250 + 1);
            if (i > 0) body += ",";
            // Doubled braces are fmt's escape for a literal brace. Argument {1} fills start, stop
            // and event time alike, and {2} fills the source and the decision, so the ban falls on
            // the alert's own address. The scenario and duration go in without JSON escaping, so
            // they must hold no quotes or backslashes.
            body += fmt::format(
                R"({{"scenario":"{0}","scenario_hash":"h","scenario_version":"1","message":"m","events_count":1,)"
                R"("start_at":"{1}","stop_at":"{1}","capacity":1,"leakspeed":"1s","simulated":false,)"
                R"("remediation":true,"events":[{{"timestamp":"{1}","meta":[{{"key":"source_ip","value":"{2}"}}]}}],)"
                R"("source":{{"scope":"Ip","value":"{2}","ip":"{2}"}},)"
                R"("decisions":[{{"duration":"{3}","origin":"crowdsec","scenario":"{0}","scope":"Ip","type":"ban",)"
                R"("value":"{2}"}}]}})",
                scenario, start, ip, duration);
        }
        body += "]";
        // The encoder captures body by reference and is itself passed by address, so both must
        // outlive the doJSON call. They do, being locals of this function.
        LAPIClient::Encoder encode = [&] { return Result<std::string>(body); };
        auto s = lapi->doJSON(timed(), "POST", "/v1/alerts", &encode, nullptr);
        ASSERT_TRUE(s.ok()) << s.error().text();
    }

    // Builds a new snapshot each time, so the counts of a later call can't come from an index that
    // an earlier snapshot object had already read.
    Counters counters() {
        EngineSnapshot snapshot(lapi, cli, true);
        return snapshot.counters(timed());
    }

    std::shared_ptr<LAPIClient> lapi;
    std::shared_ptr<CLIClient> cli;
};

// --- Local API ---

TEST_F(RealEngine, LoginAndHealth) {
    // The fixture has signed in by now, so a token must be held. The clients made below have not,
    // and show what the health check does from that state.
    EXPECT_FALSE(lapi->currentToken().empty());
    EXPECT_TRUE(lapi->IsHealthy(timed(5s)));
    auto anonymous = NewLAPIClient(engine->url, engine->login, engine->password);
    EXPECT_TRUE(anonymous->IsHealthy(timed(5s))) << "a client without a token signs in first";
    // A changed machine password: the engine answers, and refuses the sign-in.
    auto refused = NewLAPIClient(engine->url, engine->login, "not-the-password");
    // The three results are kept apart because they call for different remedies: here the engine
    // is up and the password is wrong, while the address used next has nothing that answers.
    EXPECT_EQ(refused->CheckHealth(timed(5s)), EngineHealth::SignInRefused);
    EXPECT_EQ(NewLAPIClient(fakes::refusedURL(), engine->login, engine->password)->CheckHealth(timed(5s)),
              EngineHealth::Unreachable);
}

TEST_F(RealEngine, DecisionDurationsAndReasonsOfTheFormAreAccepted) {
    // The engine's own parser knows no days or weeks; the client writes them in hours. A reason is
    // free text in one argument.
    struct Case {
        const char *duration, *value, *reason;
        // Some time has passed when the decision is listed, so the expected text lies just under
        // the full length. 1w2d30m is 168 + 48 hours and 30 minutes, or 216h30m, and is read back
        // as 216h29m and some seconds; 3650d is 87600h and is read back as 87599h.
        const char* left;  // how the time left the engine prints begins ("47h59m59.9s" for 2d)
    } cases[] = {
        {"2d", "192.0.2.210", "manual", "47h"},
        {"1w", "100.64.27.1", "manual", "167h"},
        {"1d12h", "100.64.27.2", "brute force from the office", "35h"},
        {"1w2d30m", "192.0.2.213", "-rf $(id) ; caf\xc3\xa9 \"quoted\"", "216h29m"},
        {"90m", "192.0.2.214", "ticket #42: scan", "1h29m"},
        {"3650d", "192.0.2.215", "ten years", "87599h"},
    };
    for (const auto& c : cases) {
        DecisionInput input;
        input.Duration = c.duration;
        input.Scope = "Ip";
        input.Type = "ban";
        input.Value = c.value;
        input.Scenario = c.reason;
        auto s = cli->AddDecision(timed(), input);
        ASSERT_TRUE(s.ok()) << c.duration << ": " << s.error().text();
        DecisionFilter filter;
        filter.Value = c.value;
        auto listed = cli->ListDecisions(timed(), filter);
        ASSERT_TRUE(listed.ok()) << listed.error().text();
        ASSERT_EQ(listed->size(), 1U);
        // rfind with position 0 can match at the start alone, which makes this a test for a
        // prefix. The seconds that follow depend on how fast the test runs and are left out of the
        // comparison.
        EXPECT_EQ(listed->front().Duration.rfind(c.left, 0), 0U) << c.duration << ": " << listed->front().Duration;
        EXPECT_EQ(listed->front().Scenario, c.reason);
        EXPECT_TRUE(cli->DeleteDecision(timed(), listed->front().ID).ok());
    }
}

// The machine cscli signs in with, learned from the engine's configuration and credentials file.
TEST_F(RealEngine, ClientLoginIsTheMachineOfTheCredentialsFile) {
    auto login = cli->ClientLogin(timed());
    ASSERT_TRUE(login.ok()) << login.error().text();
    auto machines = cli->ListMachines(timed());
    ASSERT_TRUE(machines.ok()) << machines.error().text();
    EXPECT_TRUE(std::any_of(machines->begin(), machines->end(), [&](const Machine& m) {
        return m.MachineID == *login;
    })) << *login;
    EXPECT_NE(*login, engine->login) << "the dashboard's machine is registered apart";
}

TEST_F(RealEngine, LoginWithAWrongPasswordIsRefused) {
    auto wrong = NewLAPIClient(engine->url, engine->login, "not-the-password");
    auto s = wrong->Login(timed());
    ASSERT_FALSE(s.ok());
    // The whole text is compared, so this holds the client's own prefix, the HTTP status and the
    // engine's reply body in one piece. A change in any of the three shows here.
    EXPECT_EQ(s.error().text(), R"(lapi login: status 401: {"code":401,"message":"incorrect Username or Password"})");
    EXPECT_EQ(s.error().code(), ErrorCode::Unauthenticated);
}

// What the engine answers for what it does not hold is told by its code, whatever its text.
TEST_F(RealEngine, AMissingAlertIsNotFound) {
    // An id far above what the engine hands out in a test run. Both ways of reading one alert are
    // tried with it, because each must map the engine's answer to NotFound, the code that the
    // check after a late deletion is compared with as well.
    constexpr int64_t Missing = 999999999;
    auto row = lapi->GetAlertRow(timed(), Missing);
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().code(), ErrorCode::NotFound) << row.error().text();
    auto detail = lapi->GetAlert(timed(), Missing, 10);
    ASSERT_FALSE(detail.ok());
    EXPECT_EQ(detail.error().code(), ErrorCode::NotFound) << detail.error().text();
}

TEST_F(RealEngine, ListFilterAndDeleteAlerts) {
    addDecision("Ip", "192.0.2.201", "palisor-alert-test");
    addDecision("Ip", "192.0.2.202", "palisor-alert-test");
    addDecision("Ip", "192.0.2.203", "palisor-alert-test");

    AlertFilter byScenario;
    byScenario.Scenario = "palisor-alert-test";
    byScenario.Since = "1h";
    auto all = lapi->ListAlerts(timed(), byScenario);
    ASSERT_TRUE(all.ok()) << all.error().text();
    // The exact count rests on no other test using this scenario name. The first listing also
    // serves as the reference for the page read below.
    ASSERT_EQ(all->size(), 3u);
    for (const auto& a : *all) {
        EXPECT_EQ(a.Scenario, "palisor-alert-test");
        ASSERT_EQ(a.Decisions.size(), 1u);
        EXPECT_EQ(a.Decisions[0].Type, "ban");
    }

    AlertFilter page = byScenario;
    page.Limit = 1;
    page.Offset = 1;
    auto second = lapi->ListAlerts(timed(), page);
    ASSERT_TRUE(second.ok()) << second.error().text();
    ASSERT_EQ(second->size(), 1u);
    // With a limit of 1 and an offset of 1 the page must hold the second row of the full listing.
    // That requires both calls to order the alerts in the same way.
    EXPECT_EQ((*second)[0].ID, (*all)[1].ID);

    auto one = alertsFor("192.0.2.202");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Source.Value, "192.0.2.202");
    ASSERT_TRUE(lapi->DeleteAlert(timed(), one[0].ID).ok());
    EXPECT_TRUE(alertsFor("192.0.2.202").empty());

    AlertFilter none;
    none.Scenario = "no such scenario/at all";
    auto nothing = lapi->ListAlerts(timed(), none);
    ASSERT_TRUE(nothing.ok()) << nothing.error().text();
    EXPECT_TRUE(nothing->empty()) << "the engine answers null";
}

TEST_F(RealEngine, RegisterAMachineThroughTheLocalAPIThenValidateAndDeleteIt) {
    LAPIClient::Encoder body = [] {
        return Result<std::string>(std::string(R"({"machine_id":"palisor-pending","password":"pending-password-1"})"));
    };
    auto registered = lapi->doJSON(timed(), "POST", "/v1/watchers", &body, nullptr);
    ASSERT_TRUE(registered.ok()) << registered.error().text();

    // Reads the machine list anew on each call, so the same lambda shows the machine as pending,
    // as validated and as gone. The EXPECT does not return, which is why the result is tested once
    // more before it is dereferenced.
    auto find = [&]() -> std::optional<Machine> {
        auto machines = cli->ListMachines(timed());
        EXPECT_TRUE(machines.ok()) << machines.error().text();
        if (!machines) return std::nullopt;
        for (const auto& m : *machines) {
            if (m.MachineID == "palisor-pending") return m;
        }
        return std::nullopt;
    };
    auto pending = find();
    ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(pending->IsValidated);

    ASSERT_TRUE(cli->ValidateMachine(timed(), "palisor-pending").ok());
    auto validated = find();
    ASSERT_TRUE(validated.has_value());
    EXPECT_TRUE(validated->IsValidated);

    // Signing in with the password from the registration request shows that validation makes the
    // account usable, beyond setting a flag in the list.
    auto pendingClient = NewLAPIClient(engine->url, "palisor-pending", "pending-password-1");
    EXPECT_TRUE(pendingClient->Login(timed()).ok());

    auto deleted = cli->DeleteMachine(timed(), "palisor-pending");
    ASSERT_TRUE(deleted.ok()) << deleted.error().text();
    EXPECT_FALSE(find().has_value());
}

TEST_F(RealEngine, DashboardMachineIsListedAndValidated) {
    auto machines = cli->ListMachines(timed());
    ASSERT_TRUE(machines.ok()) << machines.error().text();
    auto it = std::find_if(machines->begin(), machines->end(),
                           [&](const Machine& m) { return m.MachineID == engine->login; });
    ASSERT_NE(it, machines->end());
    EXPECT_TRUE(it->IsValidated);
    EXPECT_EQ(it->AuthType, "password");
}

// --- The listing road and the engine snapshot ---

TEST_F(RealEngine, CountsOfBothWindowsAreExact) {
    // The shared engine already holds alerts and decisions of other tests, so the checks below
    // compare the differences between two counts and not the totals.
    Counters before = counters();
    ASSERT_TRUE(before.alerts24h && before.alerts7d) << before.reasons.at("alerts_24h").text();
    // The three batches fall on different sides of the windows. 150 alerts one hour old count in
    // both, 120 that are 30 hours old count in the seven days (168 hours) alone, and 40 that are
    // 200 hours old count in neither. That gives 150 for the day and 150 + 120 = 270 for the week.
    // Bans in force are 150 with about 3 hours left and 40 with about 100 hours left, together
    // 190.
    postAlerts(150, std::chrono::hours(1), 21, "palisor-count-test");
    postAlerts(120, std::chrono::hours(30), 22, "palisor-count-test");
    postAlerts(40, std::chrono::hours(200), 23, "palisor-count-test", "300h");
    Counters after = counters();
    ASSERT_TRUE(after.alerts24h && after.alerts7d && after.decisions) << after.reasons.at("alerts_24h").text();
    EXPECT_EQ(*after.alerts24h - *before.alerts24h, 150);
    EXPECT_EQ(*after.alerts7d - *before.alerts7d, 270);
    // Bans of 4 hours from a start 30 hours back have expired; the 300-hour ones have not.
    EXPECT_EQ(*after.decisions - *before.decisions, 190);
    // The engine's own answers agree, through the same road.
    for (auto [since, count] : {std::pair{"24h", *after.alerts24h}, std::pair{"168h", *after.alerts7d}}) {
        AlertFilter filter;
        filter.Since = since;
        auto engineCount = lapi->CountAlerts(timed(), filter);
        ASSERT_TRUE(engineCount.ok()) << engineCount.error().text();
        EXPECT_EQ(static_cast<int64_t>(*engineCount), count) << since;
    }
}

// A full read of the engine compared with the one before: the real engine's times left (counted
// from each read's own clock) still make the same alerts, and an alert deleted behind the index's
// back is all the change holds of ours.
TEST_F(RealEngine, AFullReadChangesOnlyWhatTheEngineChanged) {
    const std::string scenario = "palisor-fullread-test";
    postAlerts(300, std::chrono::hours(2), 31, scenario);
    SnapshotOptions options;
    options.reconcileEvery = 0s;  // every read a full one
    options.fullReadSpacing = 0;
    EngineSnapshot snapshot(lapi, cli, true, options);
    // invalidate() comes first so that alerts() can't simply hand back what the snapshot holds. A
    // failed read gives a null pointer, which the callers assert on before using it.
    auto read = [&] {
        snapshot.invalidate();
        auto index = snapshot.alerts(timed());
        EXPECT_TRUE(index.ok()) << index.error().text();
        return index.ok() ? *index : nullptr;
    };
    // Our alerts among those a change removed or added (other tests' decisions may expire between).
    auto ours = [&](const AlertIndex& index) {
        std::set<int64_t> removed, added;
        if (!index.change) return std::pair{removed, added};
        for (const IndexedAlert& a : index.change->removed) {
            if (index.text(a.scenario) == scenario) removed.insert(a.key.id);
        }
        for (const ListingKey& key : index.change->added) {
            auto it = std::find_if(index.alerts.begin(), index.alerts.end(),
                                   [&](const IndexedAlert& a) { return a.key == key; });
            if (it != index.alerts.end() && index.text(it->scenario) == scenario) added.insert(key.id);
        }
        return std::pair{removed, added};
    };
    auto first = read();
    ASSERT_TRUE(first);
    std::vector<int64_t> mine;
    for (const IndexedAlert& a : first->alerts) {
        if (first->text(a.scenario) == scenario) mine.push_back(a.key.id);
    }
    // Besides showing that the first read is complete, this makes mine[150] below a valid index.
    ASSERT_EQ(mine.size(), 300U);
    auto again = read();
    ASSERT_TRUE(again);
    // The comparison is of pointers. When the second read hands back the same index there is
    // nothing to examine. When it is a new one, its change must start from the serial of the first
    // and may touch alerts of other tests, but none of ours.
    if (again != first) {
        ASSERT_TRUE(again->change.has_value());
        EXPECT_EQ(again->change->from, first->serial);
        auto [removed, added] = ours(*again);
        EXPECT_TRUE(removed.empty() && added.empty()) << removed.size() << " of ours changed";
    }
    // Deleted through the client and not through the snapshot, so the snapshot can learn of it
    // from its next read alone.
    ASSERT_TRUE(lapi->DeleteAlert(timed(), mine[150]).ok());
    auto after = read();
    ASSERT_TRUE(after && after->change);
    // The change must start at the index just before it. Whoever follows the serials can then
    // apply the changes one after another without a gap.
    EXPECT_EQ(after->change->from, again->serial);
    auto [removed, added] = ours(*after);
    EXPECT_EQ(removed, std::set<int64_t>{mine[150]});
    EXPECT_TRUE(added.empty());
}

TEST_F(RealEngine, DecisionsOfEveryOriginAreRead) {
    addDecision("Ip", "192.0.2.230", "palisor-origin-test");
    std::string csv = ::testing::TempDir() + "palisor-import.csv";
    {
        // The enclosing block closes the stream, and so flushes the file, before cscli is started
        // to read it.
        std::ofstream out(csv);
        out << "duration,scope,value,reason,type\n";
        for (int i = 1; i <= 30; ++i) out << "2h,ip,100.64.9." << i << ",palisor-import-test,ban\n";
    }
    // cscli's own import, run as the operator would.
    std::string command = engine->cscli + " decisions import -i " + csv + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EngineSnapshot snapshot(lapi, cli, true);
    auto index = snapshot.alerts(timed());
    ASSERT_TRUE(index.ok()) << index.error().text();
    // The numbers are lower bounds, since the shared engine may hold decisions of the same origin
    // from other tests. Within a page, though, every row must carry the origin that was asked for.
    for (auto [origin, value, at_least] : {std::tuple{"cscli", "192.0.2.230", 1}, std::tuple{"cscli-import", "", 30}}) {
        DecisionFilter filter;
        filter.Origin = origin;
        filter.Value = value;
        DecisionPage page = (*index)->decisions(filter, engineNow(), 0, 1000);
        EXPECT_GE(static_cast<int>(page.rows.size()), at_least) << origin;
        for (const Decision& d : page.rows) EXPECT_EQ(d.Origin, origin);
    }
    DecisionFilter imported;
    imported.Value = "100.64.9.17";
    DecisionPage one = (*index)->decisions(imported, engineNow(), 0, 10);
    ASSERT_EQ(one.rows.size(), 1u);
    // The file said "ip" and "2h". The decision is read back with the scope spelled "Ip" and with
    // the time that is left, just under two hours, so these lines check what the engine made of
    // the row and not a plain copy of it.
    EXPECT_EQ(one.rows[0].Scope, "Ip");
    EXPECT_EQ(one.rows[0].Scenario, "palisor-import-test");
    EXPECT_EQ(one.rows[0].Duration.rfind("1h59m", 0), 0u) << one.rows[0].Duration;
    std::remove(csv.c_str());
}

TEST_F(RealEngine, ADeepPageAndAPagePastTheEndEndAtOnce) {
    // 320 alerts in one request: the engine stores them within a second or two, a burst that no
    // cursor bound splits, past which the road reads with limit 0.
    postAlerts(320, std::chrono::minutes(5), 24, "palisor-page-test");
    AlertQuery query;
    query.Scenario = "palisor-page-test";
    AlertListing<AlertRow> listing(*lapi, query, decodeAlertRows);
    std::vector<int64_t> ids;
    std::optional<ListingKey> cursor;
    // Each page starts from the key of the last row of the page before. The 320 rows fill six
    // pages of 51 and leave 14 for a seventh. The bound of 20 stops the test if a listing keeps
    // failing to report its end.
    for (int page = 0; page < 20; ++page) {
        auto rows = listing.after(timed(), cursor, 51);
        ASSERT_TRUE(rows.ok()) << rows.error().text();
        for (const AlertRow& row : rows->rows) ids.push_back(row.ID);
        if (rows->end) break;
        cursor = rows->keys.back();
    }
    ASSERT_EQ(ids.size(), 320u);
    // Iterating backwards turns this into a check that ids run from newest to oldest. is_sorted
    // accepts equal neighbours, so the set in the next line is needed to show that no row came
    // twice at a page boundary.
    EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 320u);
    // Past the last row: an empty page, at once.
    auto last = lapi->ListAlerts(timed(), [] {
        AlertFilter f;
        f.Scenario = "palisor-page-test";
        f.Limit = 1;
        f.Offset = 319;
        return f;
    }());
    ASSERT_TRUE(last.ok() && last->size() == 1) << (last.ok() ? "" : last.error().text());
    auto began = std::chrono::steady_clock::now();
    auto past = listing.after(timed(), listingKey(last->front().ID, last->front().CreatedAt), 51);
    ASSERT_TRUE(past.ok()) << past.error().text();
    EXPECT_TRUE(past->rows.empty());
    EXPECT_TRUE(past->end);
    // The time limit is part of the result. A listing that went on searching past the end could
    // still come back empty, but only after spending much of the 30 seconds its context allows.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    // A limit the engine would loop on never leaves the client.
    AlertFilter wide;
    wide.Scenario = "palisor-page-test";
    wide.Limit = 460;
    auto all = lapi->ListAlerts(timed(), wide);
    ASSERT_TRUE(all.ok()) << all.error().text();
    EXPECT_EQ(all->size(), 320u);
}

// --- Outcomes of writes whose answer came late ---

// A cscli of the engine whose own Local API requests go through `proxyURL`: a copy of the engine's
// configuration and credentials file with that address, and a wrapper, in `dir`.
std::string cscliThrough(const std::string& proxyURL, const std::string& dir) {
    // Works on the text of both files, without a YAML parser, by finding the "credentials_path: "
    // and "url: " keys and replacing the rest of their lines. An empty result means that one of
    // the keys was not found, and the caller must check for it. The engine's own files are read
    // and not written.
    std::ifstream in(engine->config);
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "credentials_path: ";
    size_t at = config.find(key);
    if (at == std::string::npos) return "";
    size_t end = config.find('\n', at);
    // Takes what stands between the key and the end of its line. The offsets at and end are used
    // again for the replacement further down, which works because config is not altered in
    // between.
    std::string original = config.substr(at + key.size(), end - at - key.size());
    std::ifstream credentialsIn(original);
    std::string credentials((std::istreambuf_iterator<char>(credentialsIn)), std::istreambuf_iterator<char>());
    size_t url = credentials.find("url: ");
    if (url == std::string::npos) return "";
    credentials.replace(url, credentials.find('\n', url) - url, "url: " + proxyURL + "/");
    // The stream is a temporary, so it is closed at the end of this statement and the file is
    // complete before anything reads it. The same holds for the two files written below.
    std::ofstream(dir + "/credentials.yaml") << credentials;
    config.replace(at + key.size(), end - at - key.size(), dir + "/credentials.yaml");
    std::ofstream(dir + "/config.yaml") << config;
    std::string wrapper = dir + "/cscli";
    // exec replaces the shell with cscli under the same process id, so stopping the wrapper at its
    // deadline stops cscli itself and not just a shell around it. "$@" passes the arguments on
    // unchanged, spaces included.
    std::ofstream(wrapper) << "#!/bin/sh\nexec cscli -c '" << dir << "/config.yaml' \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    return wrapper;
}

// The alerts these tests make on `ip` (the engine's ip filter also gives alerts of other tests).
std::vector<Alert> lateAlertsOn(const std::string& ip) {
    // Filters by scenario on the engine's side and then compares the source value here. A failed
    // listing gives an empty list, which the callers catch by asserting exactly one alert.
    AlertFilter filter;
    filter.Scenario = "palisor-late-test";
    auto alerts = engine ? NewLAPIClient(engine->url, engine->login, engine->password)->ListAlerts(timed(), filter)
                         : Result<std::vector<Alert>>(std::vector<Alert>{});
    std::vector<Alert> on;
    if (alerts) {
        for (Alert& a : *alerts) {
            if (a.Source.Value == ip) on.push_back(std::move(a));
        }
    }
    return on;
}

// The engine deleted the alert; its answer came after the caller's deadline: the outcome shown is
// what the engine holds (done), and the check that says so is a read of the engine itself.
TEST_F(RealEngine, ALateAnswerIsSettledByWhatTheEngineHolds) {
    addDecision("Ip", "100.64.27.1", "palisor-late-test");
    auto alerts = lateAlertsOn("100.64.27.1");
    ASSERT_EQ(alerts.size(), 1u);
    const int64_t id = alerts[0].ID;
    fakes::FaultProxy proxy(engine->url);
    auto slow = NewLAPIClient(proxy.url(), engine->login, engine->password);
    // Signing in before the rule is set leaves the deletion below as the request whose timing
    // matters.
    ASSERT_TRUE(slow->Login(timed()));
    // Delays the answer to DELETE alone. The check made by settle goes through the same proxy, and
    // its read must be answered at once to find out what became of the alert.
    proxy.onRequest([](const fakes::ProxiedRequest& r) {
        return r.method == "DELETE" ? fakes::FaultRule{.delayAnswer = 2s} : fakes::FaultRule{};
    });
    // The deadline of 500 ms lies well below the 2 s delay, so the client gives up while the
    // engine has already acted. A Timeout by itself therefore says nothing about whether the alert
    // still exists.
    Status deleted = slow->DeleteAlert(Context::withTimeout(Context::background(), 500ms), id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().code(), ErrorCode::Timeout) << deleted.error().text();
    WriteOutcome outcome = settle(deleted, [&](const Context& ctx) { return checkAlertGone(*slow, ctx, id); });
    EXPECT_EQ(outcome.state, WriteState::Done);
    EXPECT_EQ(outcome.found, fmt::format("the engine no longer holds alert {}", id));
    // Asks once more through the fixture's client, which does not pass the proxy, so the
    // conclusion doesn't depend on the connection that was disturbed.
    auto row = lapi->GetAlertRow(timed(), id);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().code(), ErrorCode::NotFound);
}

// The same for a decision deleted through the real cscli, whose request to the Local API is
// answered late: the run is stopped at its deadline, and the engine, read for the decision in its
// alert, shows it deleted (kept, with its expiry set to the moment of deletion).
TEST_F(RealEngine, ADecisionDeletedByAStoppedCscliIsFoundDeleted) {
    addDecision("Ip", "100.64.27.2", "palisor-late-test");
    auto alerts = lateAlertsOn("100.64.27.2");
    ASSERT_EQ(alerts.size(), 1u);
    ASSERT_EQ(alerts[0].Decisions.size(), 1u);
    const int64_t alertId = alerts[0].ID;
    const int64_t decisionId = alerts[0].Decisions[0].ID;
    fakes::FaultProxy proxy(engine->url);
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/palisor-late-cscli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string wrapper = cscliThrough(proxy.url(), dir);
    ASSERT_FALSE(wrapper.empty()) << "no credentials_path or url in " << engine->config;
    auto slowCli = NewCLIClient(wrapper);
    proxy.onRequest([](const fakes::ProxiedRequest& r) {
        return r.method == "DELETE" ? fakes::FaultRule{.delayAnswer = 3s} : fakes::FaultRule{};
    });
    // The deadline has to fit between two things. It must leave cscli time to start and send its
    // DELETE, or the decision would still be in force, and it must end before the 3 s delay does,
    // or cscli would finish normally and there would be nothing to settle.
    Status deleted = slowCli->DeleteDecision(Context::withTimeout(Context::background(), 1500ms), decisionId);
    ASSERT_FALSE(deleted);
    // Unsettled, as opposed to Refused, says that the run ended without telling whether the change
    // happened. That is the case in which settle has to look at the engine.
    EXPECT_EQ(runEnd(deleted.error()), RunEnd::Unsettled) << deleted.error().text();
    WriteOutcome outcome =
        settle(deleted, [&](const Context& ctx) { return checkDecisionGone(*lapi, ctx, alertId, decisionId); });
    EXPECT_EQ(outcome.state, WriteState::Done) << (outcome.checkFailure ? outcome.checkFailure->text() : outcome.found);
    EXPECT_EQ(outcome.found, fmt::format("decision {} is no longer in force", decisionId));
    // The decision is still recorded in its alert with a past expiry, so the listing of decisions
    // in force, read here by the undisturbed cscli, must be empty.
    DecisionFilter filter;
    filter.Value = "100.64.27.2";
    auto listed = cli->ListDecisions(timed(), filter);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// What the real cscli says when a change did not happen is a refusal, at exit status 0 too.
TEST_F(RealEngine, CscliRefusalsAtExitStatusZeroAreFailures) {
    for (const std::string& name : {std::string("palisor-ghost"), std::string("PALISOR")}) {
        Status deleted = cli->DeleteMachine(timed(), name);
        ASSERT_FALSE(deleted) << name;
        EXPECT_EQ(runEnd(deleted.error()), RunEnd::Refused);
        EXPECT_EQ(operatorMessage(deleted.error()),
                  fmt::format("unable to delete machine '{}': machine doesn't exist", name));
    }
    Status bouncer = cli->DeleteBouncer(timed(), "palisor-ghost");
    ASSERT_FALSE(bouncer);
    EXPECT_EQ(runEnd(bouncer.error()), RunEnd::Refused);
    Status decision = cli->DeleteDecision(timed(), 999999);
    ASSERT_FALSE(decision);
    // Asks less than the cases above: the exact wording is not compared, just that the failure is
    // of a kind that rules out any effect, so no check of the engine would be needed.
    EXPECT_FALSE(mayHaveActed(decision.error())) << operatorMessage(decision.error());
}

// --- Decisions through cscli ---

struct ScopeCase {
    std::string scope;
    std::string value;
};

// Adds the parameter to the fixture by inheritance, so the sign-in, the skip and the helpers of
// RealEngine apply to each scope too.
class RealEngineDecisions : public RealEngine, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(RealEngineDecisions, AddListDelete) {
    const auto& [scope, value] = GetParam();
    addDecision(scope, value, "palisor-decision-test");

    DecisionFilter filter;
    filter.Value = value;
    auto listed = cli->ListDecisions(timed(), filter);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    // One match is expected, so no other test may leave a ban in force on these values. The id
    // needed for the deletion is learned from this listing, as adding a decision does not return
    // one.
    ASSERT_EQ(listed->size(), 1u);
    const Decision& d = (*listed)[0];
    EXPECT_EQ(d.Value, value);
    EXPECT_EQ(d.Scope, scope);
    EXPECT_EQ(d.Type, "ban");
    EXPECT_EQ(d.Origin, "cscli");
    EXPECT_EQ(d.Scenario, "palisor-decision-test");
    EXPECT_GT(d.ID, 0);

    ASSERT_TRUE(cli->DeleteDecision(timed(), d.ID).ok());
    auto after = cli->ListDecisions(timed(), filter);
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_TRUE(after->empty());
}

INSTANTIATE_TEST_SUITE_P(Scopes, RealEngineDecisions,
                         ::testing::Values(ScopeCase{"Ip", "192.0.2.77"}, ScopeCase{"Range", "198.51.100.0/24"},
                                           ScopeCase{"Country", "FR"}),
                         [](const auto& p) { return p.param.scope; });

TEST_F(RealEngine, ListDecisionsLimitAndOffset) {
    addDecision("Ip", "203.0.113.11", "palisor-page-test");
    addDecision("Ip", "203.0.113.12", "palisor-page-test");
    DecisionFilter all;
    all.Type = "ban";
    auto everything = cli->ListDecisions(timed(), all);
    ASSERT_TRUE(everything.ok()) << everything.error().text();
    // At least two bans must exist for an offset of 1 to leave a row. The two added above see to
    // that whatever other tests left, and the bound is open upwards because of those leftovers.
    ASSERT_GE(everything->size(), 2u);
    DecisionFilter page = all;
    page.Limit = 1;
    page.Offset = 1;
    auto second = cli->ListDecisions(timed(), page);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(second->size(), 1u);
}

// --- Bouncers ---

TEST_F(RealEngine, AddListDeleteBouncer) {
    auto added = cli->AddBouncer(timed(), "palisor-test-bouncer");
    ASSERT_TRUE(added.ok()) << added.error().text();
    EXPECT_FALSE(added->APIKey.empty());

    // When the listing fails this returns false, which alone would look like a successful
    // deletion. The EXPECT inside records the failure, so the last line of the test can't pass on
    // an error. The order of the && keeps a failed result from being dereferenced.
    auto has = [&]() {
        auto bouncers = cli->ListBouncers(timed());
        EXPECT_TRUE(bouncers.ok()) << bouncers.error().text();
        return bouncers.ok() && std::any_of(bouncers->begin(), bouncers->end(),
                                            [](const Bouncer& b) { return b.Name == "palisor-test-bouncer"; });
    };
    EXPECT_TRUE(has());
    ASSERT_TRUE(cli->DeleteBouncer(timed(), "palisor-test-bouncer").ok());
    EXPECT_FALSE(has());
}

// --- Hub and metrics ---

TEST_F(RealEngine, HubLists) {
    auto collections = cli->ListHubItems(timed(), HubKind::Collections);
    ASSERT_TRUE(collections.ok()) << collections.error().text();
    auto linuxItem = std::find_if(collections->begin(), collections->end(),
                                  [](const HubItem& i) { return i.Name == "crowdsecurity/linux"; });
    ASSERT_NE(linuxItem, collections->end()) << "the package installs crowdsecurity/linux";
    EXPECT_TRUE(linuxItem->Installed);
    EXPECT_FALSE(linuxItem->Version.empty());

    auto parsers = cli->ListHubItems(timed(), HubKind::Parsers);
    ASSERT_TRUE(parsers.ok()) << parsers.error().text();
    EXPECT_FALSE(parsers->empty());
    auto scenarios = cli->ListHubItems(timed(), HubKind::Scenarios);
    ASSERT_TRUE(scenarios.ok()) << scenarios.error().text();
    EXPECT_FALSE(scenarios->empty());
    // Just the read has to succeed here. The list of postoverflows may well be empty, so nothing
    // is asked of its contents.
    auto postoverflows = cli->ListHubItems(timed(), HubKind::Postoverflows);
    ASSERT_TRUE(postoverflows.ok()) << postoverflows.error().text();

    // The whole local index, not only what is installed: there is something to install.
    auto absent = std::find_if(parsers->begin(), parsers->end(), [](const HubItem& i) { return !i.Installed; });
    ASSERT_NE(absent, parsers->end()) << "every parser of the index is installed";
    auto sshd = std::find_if(collections->begin(), collections->end(),
                             [](const HubItem& i) { return i.Name == "crowdsecurity/sshd"; });
    ASSERT_NE(sshd, collections->end());
}

TEST_F(RealEngine, InspectTellsWhereAnItemBelongs) {
    // The relation is checked from both ends: the parser names the collection it belongs to, and
    // the collection names the parser among its parts.
    auto parser = cli->InspectHubItem(timed(), HubKind::Parsers, "crowdsecurity/sshd-logs");
    ASSERT_TRUE(parser.ok()) << parser.error().text();
    EXPECT_TRUE(parser->Installed);
    EXPECT_FALSE(parser->LocalPath.empty());
    EXPECT_NE(std::find(parser->BelongsToCollections.begin(), parser->BelongsToCollections.end(), "crowdsecurity/sshd"),
              parser->BelongsToCollections.end());
    auto collection = cli->InspectHubItem(timed(), HubKind::Collections, "crowdsecurity/sshd");
    ASSERT_TRUE(collection.ok()) << collection.error().text();
    EXPECT_NE(std::find(collection->Parsers.begin(), collection->Parsers.end(), "crowdsecurity/sshd-logs"),
              collection->Parsers.end());

    auto missing = cli->InspectHubItem(timed(), HubKind::Parsers, "crowdsecurity/no-such-parser");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(operatorMessage(missing.error()), "unable to retrieve item.");
}

// Offline, the engine installs a parser or scenario whose file its local hub holds; a collection
// it always fetches again, which fails without the network.
TEST_F(RealEngine, OfflineInstallOfADownloadedParserAndWhatACollectionSays) {
    auto parsers = cli->ListHubItems(timed(), HubKind::Parsers);
    ASSERT_TRUE(parsers.ok()) << parsers.error().text();
    std::optional<std::string> candidate;
    for (const HubItem& item : *parsers) {
        // The candidate must be absent from the engine but have its file in the local hub, as that
        // is what can be installed without a network. Whether the file is there is read from the
        // inspection, so items are inspected one at a time until the first that fits; one that
        // can't be inspected is passed over.
        if (item.Installed) continue;
        auto detail = cli->InspectHubItem(timed(), HubKind::Parsers, item.Name);
        if (detail.ok() && detail->Downloaded) {
            candidate = item.Name;
            break;
        }
    }
    ASSERT_TRUE(candidate) << "the local hub holds no parser file that is not installed";
    Status installed = cli->ChangeHubItem(timed(), HubKind::Parsers, HubAction::Install, *candidate);
    ASSERT_TRUE(installed.ok()) << installed.error().text();
    auto after = cli->InspectHubItem(timed(), HubKind::Parsers, *candidate);
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_TRUE(after->Installed);
    // Puts the hub back as it was, since other tests read the same hub and one of them expects
    // some parser to be not installed.
    ASSERT_TRUE(cli->ChangeHubItem(timed(), HubKind::Parsers, HubAction::Remove, *candidate).ok());

    auto collections = cli->ListHubItems(timed(), HubKind::Collections);
    ASSERT_TRUE(collections.ok()) << collections.error().text();
    auto absent = std::find_if(collections->begin(), collections->end(), [](const HubItem& i) { return !i.Installed; });
    ASSERT_NE(absent, collections->end());
    Status refused = cli->ChangeHubItem(timed(), HubKind::Collections, HubAction::Install, absent->Name);
    // The result depends on the machine. Offline the installation fails and its message is
    // examined below. With a network it succeeds, and the test undoes it and is skipped, as there
    // is no message to check.
    if (refused.ok()) {
        // A machine that reaches the hub installs it: put things back.
        ASSERT_TRUE(cli->ChangeHubItem(timed(), HubKind::Collections, HubAction::Remove, absent->Name).ok());
        GTEST_SKIP() << "the hub is reachable from here";
    }
    std::string words = operatorMessage(refused.error());
    // The operator is to see the reason that cscli gives, with the item named, but not the log
    // level that cscli prints in front of it.
    EXPECT_NE(words.find("Error while installing '" + absent->Name + "'"), std::string::npos) << words;
    EXPECT_EQ(words.find("level=fatal"), std::string::npos) << words;
}

TEST_F(RealEngine, Metrics) {
    // Makes sure the Local API has served at least one request before the metrics are read, so
    // that its table has a row to show.
    ASSERT_TRUE(lapi->ListAlerts(timed(), {}).ok());
    auto metrics = cli->GetMetrics(timed());
    ASSERT_TRUE(metrics.ok()) << metrics.error().text();
    EXPECT_FALSE(metrics->Raw.empty());
    auto lapiTable = std::find_if(metrics->Sections.begin(), metrics->Sections.end(), [](const MetricsSection& s) {
        return s.Title.find("Local Api") != std::string::npos;
    });
    ASSERT_NE(lapiTable, metrics->Sections.end()) << metrics->Raw;
    EXPECT_FALSE(lapiTable->Rows.empty());
}

// The setup against the real engine: the Local API address comes from the engine's own
// configuration, the machine it registers signs in with what the file holds, and a second
// registration under the same name is refused by the engine. The name is a host's, dots and all,
// as the machine-id rule the setup checks it with allows.
TEST_F(RealEngine, SetupWritesAConfigurationThatSignsIn) {
    const std::string machine = "palisor-setup.test.example";
    testing::ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    service::SetupOptions options{.ConfigPath = path, .CscliPath = engine->cscli, .Machine = machine, .Owner = ""};
    auto outcome = service::Setup(timed(90s), options);
    ASSERT_TRUE(outcome) << outcome.error().text();
    // The options hold no address of the engine, so an equal URL shows that the setup found it by
    // itself.
    EXPECT_EQ(outcome->LapiURL, engine->url);

    auto config = config::Read(path);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->CrowdSecAPILogin, machine);
    EXPECT_EQ(config->CscliPath, engine->cscli);
    // The outcome carries the dashboard password in a form that can be shown to the operator, and
    // the configuration read back from the file must accept it.
    EXPECT_TRUE(config->VerifyUIPassword(outcome->UIPassword));
    // Built from nothing but the values read from the file, so a successful sign-in shows that
    // address, name and password were all written correctly.
    auto dashboard = NewLAPIClient(config->CrowdSecAPIURL, config->CrowdSecAPILogin, config->CrowdSecAPIPassword);
    auto login = dashboard->Login(timed());
    EXPECT_TRUE(login.ok()) << login.error().text();
    auto machines = cli->ListMachines(timed());
    ASSERT_TRUE(machines.ok()) << machines.error().text();
    EXPECT_TRUE(
        std::any_of(machines->begin(), machines->end(), [&](const Machine& m) { return m.MachineID == machine; }));

    // The second run gets a path that does not exist yet. Its failure therefore comes from the
    // machine name being taken, and not from a configuration file in the way. The check further
    // down shows that a refused registration leaves no file behind.
    options.ConfigPath = dir.path("second.conf");
    auto again = service::Setup(timed(90s), options);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text().find("user already exist"), std::string::npos) << again.error().text();
    EXPECT_FALSE(testing::exists(options.ConfigPath));
    EXPECT_TRUE(cli->DeleteMachine(timed(), machine).ok());
}

// --- The engine's own controls ---

// The allowlist Palisor writes is a parser the engine loads: its own configuration test
// (crowdsec -c CONFIG -t) passes with each entry, cscli lists the file as a local parser, and a
// whitelist the engine refuses (one without entries) fails that test, which is why the last
// entry's removal takes the file away.
TEST_F(RealEngine, TheAllowlistPalisorWritesIsWhatTheEngineLoads) {
    // With the reload switched off, the control changes the file and has it tested but does not
    // make the running engine load it, so the engine shared with the other tests goes on
    // undisturbed.
    ControlSettings settings;
    settings.crowdsecPath = std::string(DefaultCrowdsecPath);
    settings.reload.kind = ReloadMethod::Kind::Off;
    EngineControl control(cli, settings);
    auto paths = readEnginePaths(*cli, timed());
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    const std::string file = allowlistPath(paths->ConfigDir);

    // The entries cover an address, an IPv4 range and an IPv6 range. Their reasons hold quotes, a
    // '#', a dash and letters outside ASCII, which would break or cut short a YAML value that was
    // written without proper quoting.
    for (const AllowlistEntry& entry : {AllowlistEntry{"192.0.2.77", "office \"gateway\" # one", "admin", ""},
                                        AllowlistEntry{"198.51.100.0/24", "partner lab — ünïcode", "admin", ""},
                                        AllowlistEntry{"2001:db8:77::/48", "v6 office", "ops", ""}}) {
        auto added = control.AddAllowlistEntry(timed(90s), entry);
        ASSERT_TRUE(added.ok()) << entry.Value << ": " << added.error().text();
        // An addition can succeed without the engine's test having been run, in which case checked
        // is false and unchecked says why. Both are looked at, or the test could pass without the
        // engine ever judging the file.
        EXPECT_TRUE(added->checked) << entry.Value << ": " << added->unchecked;
    }
    Status tested = testEngineConfiguration(timed(90s), settings.crowdsecPath, paths->ConfigFile);
    EXPECT_TRUE(tested.ok()) << tested.error().text();
    auto entries = readAllowlistFile(file);
    ASSERT_TRUE(entries.ok()) << entries.error().text();
    ASSERT_EQ(entries->size(), 3u);
    // The reason must come back exactly as it was given. An unquoted '#' would start a YAML
    // comment and lose the rest of the text.
    EXPECT_EQ((*entries)[0].Reason, "office \"gateway\" # one");
    auto listed = cli->run(timed(), {"parsers", "list", "-o", "json"});
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_NE(listed->Stdout.find(std::string(AllowlistFileName)), std::string::npos) << listed->Stdout;

    // What the engine refuses: a whitelist without entries.
    std::string kept;
    {
        // Keeps the file's bytes while a broken version takes its place. They are written back
        // before the removals below, which need the three entries and a configuration that passes
        // the engine's test.
        std::ifstream in(file);
        kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream(file) << "name: palisor/allowlist\nwhitelist:\n  reason: none\n  ip: []\n";
    Status empty = testEngineConfiguration(timed(90s), settings.crowdsecPath, paths->ConfigFile);
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().text().find("Node is empty"), std::string::npos) << empty.error().text();
    std::ofstream(file) << kept;

    // Each removal must leave a file that the engine accepts. After the third no entry is left,
    // and the file itself has to be gone, because the version without entries has just been shown
    // to be refused.
    for (const char* value : {"192.0.2.77", "198.51.100.0/24", "2001:db8:77::/48"}) {
        auto removed = control.RemoveAllowlistEntry(timed(90s), value);
        ASSERT_TRUE(removed.ok()) << value << ": " << removed.error().text();
        EXPECT_TRUE(removed->checked) << value << ": " << removed->unchecked;
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Simulation mode through cscli, read back from what cscli prints; an unknown scenario changes
// nothing although cscli ends well.
TEST_F(RealEngine, SimulationModeSetAndReadBack) {
    EngineControl control(cli, ControlSettings{});
    // One scenario is switched while the global mode stays off. The second scenario, ssh-slow-bf,
    // serves as the control and must remain unaffected until the global switch is turned on below.
    ASSERT_TRUE(control.SetSimulation(timed(), "crowdsecurity/ssh-bf", true).ok());
    auto state = readSimulation(*cli, timed());
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_FALSE(state->global);
    EXPECT_TRUE(state->simulated("crowdsecurity/ssh-bf"));
    EXPECT_FALSE(state->simulated("crowdsecurity/ssh-slow-bf"));
    Status unknown = control.SetSimulation(timed(), "crowdsecurity/no-such-scenario", true);
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().text().find("doesn't exist or is not a scenario"), std::string::npos)
        << unknown.error().text();
    ASSERT_TRUE(control.SetSimulation(timed(), "", true).ok());
    EXPECT_TRUE(readSimulation(*cli, timed())->simulated("crowdsecurity/ssh-slow-bf"));
    // Switching the global mode off again also leaves the shared engine without simulation for the
    // tests that follow.
    ASSERT_TRUE(control.SetSimulation(timed(), "", false).ok());
    state = readSimulation(*cli, timed());
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->global);
    EXPECT_TRUE(state->exceptions.empty()) << "cscli clears the exceptions with the global switch";
}

// What the engine says of itself through cscli, as the engine page reads it.
TEST_F(RealEngine, EngineStatusReads) {
    auto version = readEngineVersion(*cli, timed());
    ASSERT_TRUE(version.ok()) << version.error().text();
    ASSERT_FALSE(version->empty());
    // The version is a list of name and value pairs in the order cscli prints them, and the number
    // itself is expected first. Just the "v1." prefix is compared, so the test does not depend on
    // one release.
    EXPECT_EQ((*version)[0].first, "version");
    EXPECT_EQ((*version)[0].second.rfind("v1.", 0), 0u) << (*version)[0].second;
    auto paths = readEnginePaths(*cli, timed());
    ASSERT_TRUE(paths.ok()) << paths.error().text();
    // Read from the metrics address found in the engine's paths, so it is the version of the
    // process that is running, whereas the reading above asks cscli.
    auto running = readRunningVersion(timed(), paths->MetricsURL);
    ASSERT_TRUE(running.ok()) << running.error().text();
    EXPECT_EQ(running->rfind("v1.", 0), 0u) << *running;
    auto local = readLocalAPIStatus(*cli, timed());
    ASSERT_TRUE(local.ok()) << local.error().text();
    EXPECT_TRUE(local->connected) << local->words;
    auto central = readCentralAPIStatus(*cli, timed());
    // A successful read and a connection are separate things. Here the question was answered, so
    // the result is ok, and the answer is that there is no connection, with cscli's explanation
    // kept in words.
    ASSERT_TRUE(central.ok()) << central.error().text();
    EXPECT_FALSE(central->connected);
    EXPECT_NE(central->words.find("no Central API"), std::string::npos) << central->words;
    auto metrics = readMetricsCounters(*cli, timed());
    EXPECT_TRUE(metrics.ok()) << metrics.error().text();
    // A private engine has no notification folder: cscli says so, and so does the read.
    auto plugins = readNotifications(*cli, timed());
    // Either result is accepted. If the read fails, its text has to mention the notifications, so
    // an unrelated failure is not taken for the expected one.
    if (!plugins) {
        EXPECT_NE(plugins.error().text().find("notifications"), std::string::npos) << plugins.error().text();
    }
}

}  // namespace
}  // namespace palisor::crowdsec
