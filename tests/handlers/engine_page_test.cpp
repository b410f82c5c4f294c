// The engine status page, the reload and the simulation forms through the whole chain over the
// fake cscli: every section read (and when), every section unknown when its read fails (never a
// zero or an empty list), the reload after the engine's configuration test, simulation mode from
// the engine page and the hub's scenario rows and pages, and simulated alerts marked and filtered.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fakes/fixtures.h"
#include "handlers/engine_files.h"
#include "handlers/harness.h"

// The tests drive the whole chain from outside: they script the fake cscli or fill the fake
// engine, request a page or post a form, then look for exact fragments of HTML or of the flash
// message. Changes to the harness's configuration are followed by a rebuild before the next
// request. Alongside what must appear, they check what must not, so a failed read cannot pass as
// an empty result. The reload test also needs a real child process to signal, and hands it this
// environment.
extern char** environ;

namespace palisor::testing {
namespace {

using Args = std::vector<std::string>;

// The pages are expected to show only the msg part of this line, without the time and level around
// it.
const std::string Fatal = "time=\"x\" level=fatal msg=\"the engine is down\"\n";

// An hour ago, as cscli writes a last pull or heartbeat.
std::string hourAgo() { return crowdsec::formatEngineTime(crowdsec::engineNow() - std::chrono::minutes(61)); }

// Gives a mixed engine: each list has something the page must flag, and several also hold a
// healthy entry it must leave alone. The Central API answer exits 1, yet it has to show as a
// reason for not being connected and not as a failed read.
void answerEngine(PageHarness& h) {
    h.cscli.answer({"version"}, {.Stderr = readFixture("version.stderr")});
    h.cscli.answer({"lapi", "status"}, {.Stderr = readFixture("lapi-status.stderr")});
    h.cscli.answer({"capi", "status"}, {.Stderr = readFixture("capi-status-unconfigured.stderr"), .Exit = 1});
    h.cscli.answer({"notifications", "list", "-o", "json"}, {.Stdout = readFixture("notifications-list.json")});
    // The output is three JSON objects back to back, not one document, so a reader that expects a
    // single value would fail on it. The first source parsed 8 of 9 lines and is fine; the second
    // parsed 0 of 40 and is the one to flag.
    h.cscli.answer({"metrics", "-o", "json"},
                   {.Stdout = R"({"file:/var/log/auth.log":{"reads":9,"parsed":8,"unparsed":1,"pour":18},)"
                              R"("file:/var/log/junk.log":{"reads":40,"parsed":0,"unparsed":40}}{}{})"});
    // Only me/edited is in error: me/fine is enabled and untouched, and me/absent is not
    // installed.
    h.cscli.answer(
        {"parsers", "list", "-a", "-o", "json"},
        {.Stdout = R"({"parsers":[{"name":"me/edited","status":"enabled,tainted","local_path":"/etc/x.yaml"},)"
                   R"({"name":"me/fine","status":"enabled"},{"name":"me/absent","status":"disabled"}]})"});
    // The status alone looks healthy here; the fault shows only when the page checks that
    // local_path exists on disk.
    h.cscli.answer(
        {"scenarios", "list", "-a", "-o", "json"},
        {.Stdout = R"({"scenarios":[{"name":"me/gone","status":"enabled","local_path":"/nonexistent/gone.yaml"}]})"});
    // agent-1 was last heard from 61 minutes ago and agent-2 just now, so a limit of 60 minutes
    // splits them into one stale and one current.
    h.cscli.answer({"machines", "list", "-o", "json"},
                   {.Stdout = R"([{"machineId":"agent-1","last_heartbeat":")" + hourAgo() +
                              R"(","version":"v1.4.6"},{"machineId":"agent-2","last_heartbeat":")" +
                              crowdsec::formatEngineTime(crowdsec::engineNow()) + R"("}])"});
    h.cscli.answer({"bouncers", "list", "-o", "json"},
                   {.Stdout = R"([{"name":"fw-1","ip_address":"127.0.0.1","last_pull":")" + hourAgo() +
                              R"(","version":"v0.0.1"}])"});
    h.cscli.answer({"simulation", "status"}, {.Stderr = readFixture("simulation-status-scenarios.stderr")});
}

TEST(EnginePage, EverySectionReadAndWhen) {
    PageHarness h;
    // One minute below the age that hourAgo gives, so those stamps are just over the limit. The
    // page words the same setting as 1 h.
    h.config.StaleAfterMinutes = 60;
    ASSERT_TRUE(h.rebuild());
    answerEngine(h);
    std::string b = content(h.get("/engine"));
    EXPECT_TRUE(Contains(b, "<dt>cscli version</dt><dd class=\"mono\">v1.4.6-6~deb12u1+b1-debian</dd>"));
    // The running engine's own version comes from its metrics endpoint, which this engine's
    // configuration (unread here) does not name.
    EXPECT_TRUE(Contains(b, "<dd id=\"running-version\"><span class=\"badge badge-amber\">unknown</span>"));
    EXPECT_TRUE(Contains(b, "connected</span> cscli-local signs in at http://127.0.0.1:8080/"));
    EXPECT_TRUE(Contains(b, "not connected</span> the engine&#39;s configuration has no Central API (online_client)"));
    // Sources: the totals, and one that parses nothing flagged.
    EXPECT_TRUE(Contains(b, "file:/var/log/auth.log</td>"));
    EXPECT_TRUE(Contains(b, "<li>parses nothing: 40 lines read since the engine started, none parsed</li>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-amber\">1 flagged</span>"));
    // Growth is the difference between two readings, and this request makes the first one.
    EXPECT_TRUE(Contains(b, "Growth shows from the next reading"));
    // Parsers and scenarios in error.
    EXPECT_TRUE(Contains(b, "href=\"/hub/item?kind=parsers&amp;name=me%2"));
    EXPECT_TRUE(Contains(b, ">me/edited</a>"));
    EXPECT_TRUE(Contains(b, "changed locally (tainted)"));
    EXPECT_TRUE(Contains(b, "its file /nonexistent/gone.yaml is missing"));
    EXPECT_TRUE(Lacks(b, "me/fine"));
    // Agents against the staleness setting.
    EXPECT_TRUE(Contains(b, "Machines <span class=\"badge badge-amber\">1 stale</span>"));
    EXPECT_TRUE(Contains(b, "Bouncers <span class=\"badge badge-amber\">1 stale</span>"));
    EXPECT_TRUE(Contains(b, "older than 1 h is stale"));
    // Plugins, without their settings (a webhook's URL, a token).
    EXPECT_TRUE(Contains(b, "<td style=\"font-family:var(--font-mono);font-size:12px\">http_default</td>"));
    EXPECT_TRUE(Contains(b, "default_ip_remediation"));
    EXPECT_TRUE(Lacks(b, "127.0.0.1:9/alerts"));
    // Simulation mode.
    EXPECT_TRUE(Contains(b, "id=\"simulation-global\">off</span>"));
    EXPECT_TRUE(Contains(b, ">crowdsecurity/ssh-bf</a>"));
    EXPECT_TRUE(Contains(b, ">Stop simulating</button>"));
    // Every section says when it was read.
    size_t stamps = 0;
    // Stepping on by one from each match keeps the search from finding the same stamp again.
    for (size_t at = b.find("read at "); at != std::string::npos; at = b.find("read at ", at + 1)) ++stamps;
    // A lower bound, so further stamps do not break the test; the failed read test below asks for
    // an exact number.
    EXPECT_GE(stamps, 9u);

    // The dashboard counts the stale ones.
    std::string dashboard = content(h.get("/"));
    // The one bouncer is fw-1 and the one machine agent-1; agent-2 is current and must not be
    // counted.
    EXPECT_TRUE(Contains(dashboard, "Stale: 1 bouncer and 1 machine not heard from in time; read at "));
}

TEST(EnginePage, AFailedReadIsUnknownNeverZero) {
    PageHarness h;
    // No command gets an answer of its own in this test, so the page's cscli reads all fail with
    // exit 1 and this message.
    h.cscli.answerDefault({.Stderr = Fatal, .Exit = 1});
    std::string b = content(h.get("/engine"));
    // cscli's own refusal to reach an API says it is not connected; every other read is unknown.
    EXPECT_TRUE(
        Contains(b, "<dd id=\"lapi-status\"><span class=\"badge badge-red\">not connected</span> the engine is down"));
    size_t stamps = 0;
    for (size_t at = b.find("read at "); at != std::string::npos; at = b.find("read at ", at + 1)) ++stamps;
    // One stamp each for the Local API and the Central API, where the refusal is itself the
    // reading. A section whose read failed has no time to show, so a third stamp would mean a
    // failure was passed off as a result.
    EXPECT_EQ(stamps, 2u);
    EXPECT_TRUE(Contains(b, "Could not be read: the engine is down"));
    // These are the words for a read that succeeded and found nothing, or found all well. Showing
    // one after a failure would tell the user that, say, no machine is registered when nobody
    // knows.
    for (const char* empty :
         {"No source has read a line", "Every installed parser and scenario", "No machine registered",
          "No bouncer registered", "No profile sends notifications", "Global simulation is"}) {
        EXPECT_TRUE(Lacks(b, empty)) << empty;
    }
    // The leading space catches a count badge of any size, 0 stale included.
    EXPECT_TRUE(Lacks(b, " stale</span>"));
    std::string dashboard = content(h.get("/"));
    EXPECT_TRUE(Contains(dashboard, "Stale: bouncers unknown and machines unknown not heard from in time"));

    // With no cscli there is nothing to run, so not even the two connection sections carry a
    // stamp.
    PageHarness absent({.cscliPresent = false});
    std::string none = content(absent.get("/engine"));
    EXPECT_TRUE(Contains(none, "cscli unavailable"));
    EXPECT_TRUE(Lacks(none, "read at "));
}

TEST(EngineReload, TestedFirstThenTheEngineOfThePidFile) {
    PageHarness h;
    EngineFiles files(h);
    // A process named like the engine: the reload's SIGHUP ends it.
    std::string sleeper = files.dir + "/bin/crowdsec";
    // A directory of its own, because the configuration directory already holds a script named
    // crowdsec that stands in for the configuration test.
    std::filesystem::create_directories(files.dir + "/bin");
    // Linux names a process after the file it executes, so a copy of sleep called crowdsec runs
    // under the engine's name.
    std::filesystem::copy_file("/bin/sleep", sleeper);
    pid_t pid = 0;
    // The 30 seconds bound how long the process can outlive a test that stops early.
    char* argv[] = {sleeper.data(), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, sleeper.c_str(), nullptr, nullptr, argv, environ), 0);
    // The temporary stream closes at the end of this statement, so the pid is on disk before the
    // reload reads it.
    std::ofstream(files.dir + "/crowdsec.pid") << pid << "\n";
    // Waits up to 100 times 10 ms, about a second, for the child to show its new name. The kernel
    // ends comm with a newline, hence the one in the comparison.
    for (int i = 0; i < 100 && EngineFiles::read(fmt::format("/proc/{}/comm", pid)) != "crowdsec\n"; ++i)
        ::usleep(10000);
    // EngineFiles started with the reload off; naming a pid file turns it on and says which
    // process to signal.
    h.config.EngineReload = files.dir + "/crowdsec.pid";
    ASSERT_TRUE(h.rebuild());

    files.testPasses(false);
    auto refused = h.post("/engine/reload", {{"back", "/allowlist"}});
    EXPECT_TRUE(refused.headers().get("Location").starts_with("/allowlist?flash=error"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(refused),
                         "The engine was not reloaded: not reloaded: the engine's configuration test failed"));
    // WNOHANG makes waitpid return 0 while the child still runs; without it this line would block
    // until the sleep ended.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // not signalled

    files.testPasses(true);
    // The back address is not one the handler accepts, so the redirect falls back to the engine
    // page, whereas /allowlist above was honoured.
    auto reloaded = h.post("/engine/reload", {{"back", "/nowhere"}});
    int status = 0;
    // Blocks until the child ends and reaps it. Had no signal been sent, the sleep would finish
    // normally after its 30 seconds and the WIFSIGNALED check would fail.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
    EXPECT_TRUE(reloaded.headers().get("Location").starts_with("/engine?flash=success"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(reloaded), "passed its configuration test and was asked to reload at"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(reloaded), "its Local API answered at"));

    // Palisor that does not reload the engine names the command.
    h.config.EngineReload = "off";
    ASSERT_TRUE(h.rebuild());
    auto off = h.post("/engine/reload", {});
    EXPECT_TRUE(Contains(PageHarness::flashOf(off),
                         "Palisor does not reload the engine (engine_reload = off): run "
                         "sudo systemctl reload crowdsec"));
    // With the reload off the page must not offer a button that could only answer with an error.
    EXPECT_TRUE(Lacks(content(h.get("/engine")), "action=\"/engine/reload\""));
}

TEST(SimulationForm, FromTheHubAndReadBack) {
    PageHarness h;
    h.cscli.answer({"scenarios", "list", "-a", "-o", "json"},
                   {.Stdout = R"({"scenarios":[{"name":"crowdsecurity/ssh-bf","status":"enabled"},)"
                              R"({"name":"crowdsecurity/ssh-slow-bf","status":"enabled"},)"
                              R"({"name":"crowdsecurity/absent","status":"disabled"}]})"});
    h.cscli.answer({"simulation", "status"}, {.Stderr = readFixture("simulation-status-scenarios.stderr")});
    std::string hub = content(h.get("/hub?tab=scenarios"));
    EXPECT_TRUE(Contains(hub, "<th data-sort>Simulation</th>"));
    EXPECT_TRUE(Contains(hub, "global simulation is off (only the scenarios switched on are simulated)"));
    size_t bf = hub.find(">crowdsecurity/ssh-bf</a>");
    size_t slow = hub.find(">crowdsecurity/ssh-slow-bf</a>");
    // Both positions must be real before they are used, since substr throws when it starts at
    // npos.
    ASSERT_NE(bf, std::string::npos);
    ASSERT_NE(slow, std::string::npos);
    // The text between the two links stands for the first scenario's row. This relies on ssh-bf
    // being listed before ssh-slow-bf: the subtraction is unsigned and would wrap the other way
    // round.
    EXPECT_TRUE(Contains(hub.substr(bf, slow - bf), "<span class=\"badge badge-amber\">simulated</span>"));
    // The form carries the opposite of the current state, so a simulated scenario offers off.
    EXPECT_TRUE(Contains(hub.substr(bf, slow - bf), "<input type=\"hidden\" name=\"state\" value=\"off\">"));
    EXPECT_TRUE(Contains(hub.substr(slow), "<span class=\"badge badge-gray\">live</span>"));
    EXPECT_TRUE(Contains(hub.substr(slow), ">Simulate</button>"));

    // cscli answers well whatever it did: the state read back decides.
    h.cscli.clearCalls();
    auto changed =
        h.post("/simulation", {{"scenario", "crowdsecurity/ssh-bf"}, {"state", "on"}, {"back", "/hub?tab=scenarios"}});
    EXPECT_TRUE(changed.headers().get("Location").starts_with("/hub?tab=scenarios&flash=success"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(changed), "Simulation mode is on for crowdsecurity/ssh-bf"));
    // The calls were cleared after the hub page was read, so this is the post's full log: the
    // change first, then the status that judges it. The fixture already lists ssh-bf as simulated,
    // which is why reading it back confirms success.
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Args>{{"simulation", "enable", "crowdsecurity/ssh-bf"}, {"simulation", "status"}}));
    // The same request for a scenario the fixture does not list: the command is accepted but the
    // status read back has not changed, so the user gets an error.
    auto unchanged = h.post("/simulation", {{"scenario", "crowdsecurity/ssh-slow-bf"},
                                            {"state", "on"},
                                            {"back", "/hub/item?kind=scenarios&name=crowdsecurity/ssh-slow-bf"}});
    // The slash in the name comes back encoded, and the flash joins with an ampersand because the
    // address already has a query.
    EXPECT_TRUE(unchanged.headers()
                    .get("Location")
                    .starts_with("/hub/item?kind=scenarios&name=crowdsecurity%2Fssh-slow-bf&flash=error"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(unchanged), "crowdsecurity/ssh-slow-bf is still not in simulation"));

    h.cscli.clearCalls();
    // A state that is neither on nor off, a name that a command line would take for an option, and
    // a name with a space.
    for (const std::vector<std::pair<std::string, std::string>>& bad :
         {std::vector<std::pair<std::string, std::string>>{{"scenario", "x"}, {"state", "maybe"}},
          {{"scenario", "-rf"}, {"state", "on"}},
          {{"scenario", "a b"}, {"state", "off"}}}) {
        auto w = h.post("/simulation", bad);
        EXPECT_TRUE(Contains(PageHarness::flashOf(w), "error: ")) << bad[0].second;
    }
    // Refusal has to come before any command is run, not from cscli rejecting the argument.
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(SimulatedAlerts, MarkedOnTheListsAndFiltered) {
    PageHarness h;
    // Both the alert and its decision are marked simulated; the second alert below has neither
    // mark, so each filter has one to keep and one to drop.
    h.engine.add({.id = 71,
                  .scenario = "crowdsecurity/ssh-bf",
                  .source = "203.0.113.71",
                  .decisions = {{.id = 81, .value = "203.0.113.71", .simulated = true}},
                  .simulated = true});
    h.engine.add({.id = 72,
                  .scenario = "crowdsecurity/ssh-slow-bf",
                  .source = "203.0.113.72",
                  .decisions = {{.id = 82, .value = "203.0.113.72"}}});
    std::string all = content(h.get("/alerts"));
    EXPECT_TRUE(Contains(all, "crowdsecurity/ssh-bf <span class=\"badge badge-amber\""));
    std::string only = content(h.get("/alerts?simulated=only"));
    EXPECT_TRUE(Contains(only, "203.0.113.71"));
    EXPECT_TRUE(Lacks(only, "203.0.113.72"));
    EXPECT_TRUE(Contains(only, "<option value=\"only\" selected>Simulated only</option>"));
    std::string hidden = content(h.get("/alerts?simulated=hide"));
    EXPECT_TRUE(Lacks(hidden, "203.0.113.71"));
    EXPECT_TRUE(Contains(hidden, "203.0.113.72"));
    // An unknown filter value is reported to the user, not quietly treated as no filter.
    EXPECT_TRUE(Contains(content(h.get("/alerts?simulated=yes")), "is not only or hide"));

    std::string dashboard = content(h.get("/"));
    EXPECT_TRUE(Contains(dashboard, "1 of the week's alerts in these charts were raised in simulation mode"));
    EXPECT_TRUE(Contains(dashboard, "<span class=\"badge badge-amber\">simulated</span>"));
    // A simulated decision is no active ban.
    EXPECT_EQ(h.get("/api/v1/stats").body().find(R"("decisions":1,)") != std::string::npos, true)
        << h.get("/api/v1/stats").body();
    EXPECT_TRUE(Contains(content(h.get("/ip/203.0.113.71")), "<span class=\"badge badge-amber\">simulated</span>"));
    EXPECT_TRUE(Contains(
        content(h.get("/decisions")),
        "<span class=\"badge badge-amber\" title=\"raised in simulation mode: not enforced\">simulated</span>"));
}

}  // namespace
}  // namespace palisor::testing
