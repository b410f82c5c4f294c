// Writes under faults, through the whole chain: the Local API behind the fault proxy (answers late,
// lost, cut or garbage) and the fake cscli (stopped at its deadline, answering garbage), each case
// against the fake engine. What the page, the audit and the index say must be what the engine
// holds: done, not done, or unknown with what was checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fakes/cscli_answers.h"
#include "fakes/fault_proxy.h"
#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using namespace std::chrono_literals;
using fakes::FaultAction;
using fakes::FaultProxy;
using fakes::FaultRule;
using Args = std::vector<std::string>;

// The audit lines of the log, without their "audit: " opening.
std::vector<std::string> auditLines(PageHarness& h) {
    std::vector<std::string> lines;
    for (const std::string& line : h.logs()) {
        if (line.starts_with("audit: ")) lines.push_back(line.substr(7));
    }
    return lines;
}

// Waits (at most 10 s) until `holds` is true; false when it never is.
bool eventually(const std::function<bool()>& holds) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (holds()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return holds();
}

// A harness whose Local API client goes through a fault proxy in front of the fake engine; every
// request it sends ends after `deadline`, as a slow engine's page would.
struct ProxiedHarness {
    ProxiedHarness() {
        h.client = crowdsec::NewLAPIClient(proxy.url(), "palisor", "pw");
        EXPECT_TRUE(h.rebuild());
        h.deadline = 800ms;
    }
    // `rule` for every request of `method` to `path` (libcurl sends a request again, once, when a
    // connection it reused closes before any answer: the fault meets that one too); every other
    // request is forwarded.
    void faultOn(const std::string& method, const std::string& path, FaultRule rule) {
        proxy.onRequest(
            [=](const fakes::ProxiedRequest& r) { return r.method == method && r.path == path ? rule : FaultRule{}; });
    }
    PageHarness h;
    FaultProxy proxy{h.lapi.url()};
};

fakes::FakeAlert alertWithBan(int64_t id, int64_t decision, const std::string& value) {
    auto now = std::chrono::system_clock::now();
    return {.id = id,
            .created = now - 60s,
            .started = now - 90s,
            .source = value,
            .decisions = {{.id = decision, .value = value}}};
}

// --- Alert deletions through the Local API. ---

struct AlertDeleteCase {
    const char* name;
    FaultRule rule;
    bool engineDeletes;   // what the engine holds in the end
    const char* outcome;  // the state in the flash and the audit
    const char* found;    // what the check says
};

class AlertDeleteFaults : public ::testing::TestWithParam<AlertDeleteCase> {};

TEST_P(AlertDeleteFaults, TheOutcomeIsWhatTheEngineHolds) {
    const AlertDeleteCase& c = GetParam();
    ProxiedHarness p;
    p.h.engine.add(alertWithBan(5, 50, "192.0.2.5"));
    p.faultOn("DELETE", "/v1/alerts/5", c.rule);
    auto w = p.h.post("/alerts/delete", {{"id", "5"}});
    ASSERT_EQ(w.status(), 303);
    std::string flash = PageHarness::flashOf(w);
    EXPECT_TRUE(Contains(flash, std::string("id 5: ") + c.outcome)) << flash;
    EXPECT_TRUE(Contains(flash, c.found)) << flash;
    auto lines = auditLines(p.h);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], std::string("id 5: ") + c.outcome));
    EXPECT_TRUE(Lacks(lines[0], "0 of 1 deleted; id 5: done"));

    // The engine holds what the page said (a request that was late reaches it all the same).
    if (c.engineDeletes) {
        ASSERT_TRUE(eventually([&] { return p.h.engine.size() == 0; }));
    }
    EXPECT_EQ(p.h.engine.size(), c.engineDeletes ? 0u : 1u);
    // A deletion known to be done leaves the list at once; another stays until the engine says.
    p.h.deadline = 0ms;
    p.proxy.clearRules();
    std::string list = content(p.h.get("/alerts"));
    if (std::string(c.outcome).starts_with("done")) {
        EXPECT_TRUE(Lacks(list, "value=\"5\""));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertDeleteFaults,
    ::testing::Values(
        // The engine deleted it; its answer came after the deadline.
        AlertDeleteCase{"AnswerLate",
                        {.delayAnswer = 2000ms},
                        true,
                        "done (the Local API did not answer in time; checked: ",
                        "the engine no longer holds alert 5"},
        // The engine deleted it; the connection was cut before its answer came back.
        AlertDeleteCase{"AnswerLost",
                        {.action = FaultAction::CutAfterForwarding},
                        true,
                        "done (the Local API: ",
                        "the engine no longer holds alert 5"},
        // Something answered in the engine's place, and nothing reached it.
        AlertDeleteCase{"Garbage",
                        {.action = FaultAction::Garbage},
                        false,
                        "not done (",
                        "checked: the engine still holds alert 5"},
        // Nothing came back and the engine does not hold the change: the request may still reach it.
        AlertDeleteCase{"CutBeforeTheEngine",
                        {.action = FaultAction::CutBeforeForwarding},
                        false,
                        "unknown \u2014 check alert 5: ",
                        "when checked, the engine still holds alert 5, but the request may still reach the engine"},
        // And so it does: the engine acts after the page gave up.
        AlertDeleteCase{"RequestLate",
                        {.delayRequest = 2000ms},
                        true,
                        "unknown \u2014 check alert 5: ",
                        "but the request may still reach the engine"}),
    [](const auto& param) { return std::string(param.param.name); });

// When even the check gets no good answer, the outcome is unknown and says so.
TEST(AlertDeleteFault, ACheckThatFailsLeavesItUnknown) {
    ProxiedHarness p;
    p.h.engine.add(alertWithBan(5, 50, "192.0.2.5"));
    p.proxy.onRequest([](const fakes::ProxiedRequest& r) {
        return r.path == "/v1/alerts/5" ? FaultRule{.action = FaultAction::Garbage} : FaultRule{};
    });
    auto w = p.h.post("/alerts/delete", {{"id", "5"}});
    std::string flash = PageHarness::flashOf(w);
    EXPECT_TRUE(Contains(flash, "warning: Not known: id 5: unknown \u2014 check alert 5: ")) << flash;
    EXPECT_TRUE(Contains(flash, "; the check failed too: ")) << flash;
    EXPECT_EQ(p.h.engine.size(), 1u);
    std::string page = content(p.h.get("/activity"));
    EXPECT_TRUE(Contains(page, "<span class=\"badge badge-amber\">unknown</span>"));
}

// --- Decisions through cscli, checked through the Local API. ---

// Runs `change` on the fake engine once the fake cscli has been called with `args`: the engine
// acting while its tool has not answered yet.
std::thread whenCalled(PageHarness& h, Args args, std::function<void()> change) {
    return std::thread([&h, args = std::move(args), change = std::move(change)] {
        eventually([&] {
            auto calls = h.cscli.calls();
            return std::find(calls.begin(), calls.end(), args) != calls.end();
        });
        change();
    });
}

struct DecisionDeleteCase {
    const char* name;
    fakes::FakeAnswer answer;
    bool engineDeletes;
    const char* outcome;
};

class DecisionDeleteFaults : public ::testing::TestWithParam<DecisionDeleteCase> {};

TEST_P(DecisionDeleteFaults, TheOutcomeIsWhatTheEngineHolds) {
    const DecisionDeleteCase& c = GetParam();
    PageHarness h;
    h.deadline = 800ms;
    h.engine.add(alertWithBan(5, 50, "192.0.2.5"));
    const Args command{"decisions", "delete", "--id", "50"};
    h.cscli.answer(command, c.answer);
    std::thread engine = whenCalled(h, command, [&] {
        if (!c.engineDeletes) return;
        // The engine keeps a deleted decision with its expiry set to the moment of deletion.
        auto expired = alertWithBan(5, 50, "192.0.2.5");
        expired.decisions[0].until = std::chrono::system_clock::now() - 1s;
        h.engine.remove(5);
        h.engine.add(expired);
    });
    auto w = h.post("/decisions/delete", {{"id", "50"}});
    engine.join();
    std::string flash = PageHarness::flashOf(w);
    EXPECT_TRUE(Contains(flash, std::string("id 50: ") + c.outcome)) << flash;
    auto lines = auditLines(h);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], std::string("id 50: ") + c.outcome));
    h.deadline = 0ms;
    std::string list = content(h.get("/decisions"));
    if (std::string(c.outcome).starts_with("done")) {
        EXPECT_TRUE(Lacks(list, ">192.0.2.5<"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionDeleteFaults,
    ::testing::Values(
        DecisionDeleteCase{"StoppedAfterTheEngineActed",
                           {.SleepMilliseconds = 5000},
                           true,
                           "done (cscli did not finish in time and was stopped; checked: decision 50 is no longer in "
                           "force)"},
        DecisionDeleteCase{"StoppedBeforeTheEngineActed",
                           {.SleepMilliseconds = 5000},
                           false,
                           "unknown \u2014 check decision 50: cscli did not finish in time and was stopped; when "
                           "checked, decision 50 is still in force"},
        // Garbage a moment later, once the engine has acted or not.
        DecisionDeleteCase{"GarbageAfterTheEngineActed",
                           {.Stdout = "\x01\x02 garbage", .SleepMilliseconds = 300},
                           true,
                           "done (cscli's answer"},
        DecisionDeleteCase{"GarbageAndNothingDone",
                           {.Stdout = "{\"unexpected\":{\"shape\":[1,2,3]}}", .SleepMilliseconds = 300},
                           false,
                           "not done (cscli's answer was not the line "}),
    [](const auto& param) { return std::string(param.param.name); });

// A decision added while its cscli did not answer is found in the index read again, and listed.
TEST(DecisionAddFault, AnAddWhoseAnswerWasLostIsFoundInTheEngine) {
    PageHarness h;
    h.deadline = 800ms;
    const Args command{"decisions", "add", "--duration", "4h", "--type", "ban", "--ip", "192.0.2.9", "--reason=manual"};
    h.cscli.answer(command, {.SleepMilliseconds = 5000});
    std::thread engine = whenCalled(h, command, [&] {
        // As cscli makes it: a new alert started now, holding the decision.
        auto added = alertWithBan(0, 0, "192.0.2.9");
        added.created = added.started = std::chrono::system_clock::now();
        added.decisions[0].origin = "cscli";
        added.decisions[0].scenario = "manual";
        h.engine.add(added);
    });
    auto w = h.post("/decisions/add", {{"value", "192.0.2.9"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}});
    engine.join();
    std::string flash = PageHarness::flashOf(w);
    EXPECT_TRUE(Contains(flash, "success: Decision added: ban 192.0.2.9 (Ip) for 4h")) << flash;
    EXPECT_TRUE(Contains(flash,
                         "Known by a check: done (cscli did not finish in time and was stopped; checked: the "
                         "engine holds a new ban on 192.0.2.9 (decision "))
        << flash;
    auto lines = auditLines(h);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], R"("outcome":"done (cscli did not finish in time and was stopped; checked: )"));
    h.deadline = 0ms;
    EXPECT_TRUE(Contains(content(h.get("/decisions")), ">192.<wbr>0.<wbr>2.<wbr>9<"));
}

// One the engine does not hold when checked may still reach it: the page says it is not known.
TEST(DecisionAddFault, AnAddNotFoundAfterAStoppedRunIsUnknown) {
    PageHarness h;
    h.deadline = 800ms;
    h.cscli.answerDefault({.SleepMilliseconds = 5000});
    auto w = h.post("/decisions/add", {{"value", "192.0.2.9"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}});
    std::string flash = PageHarness::flashOf(w);
    EXPECT_TRUE(Contains(flash,
                         "warning: Whether the ban on 192.0.2.9 was added is not known: unknown \u2014 check "
                         "the decisions on 192.0.2.9: cscli did not finish in time and was stopped; when "
                         "checked, the engine holds no new ban on 192.0.2.9, but the request may still reach "
                         "the engine"))
        << flash;
}

// The replacement of a retimed decision whose outcome is unknown leaves the old one in force.
TEST(RetimeFault, AnUnknownReplacementLeavesTheOldDecision) {
    PageHarness h;
    h.deadline = 800ms;
    h.engine.add(alertWithBan(5, 50, "192.0.2.5"));
    h.cscli.answerDefault({.SleepMilliseconds = 5000});
    auto w = h.post("/ip/retime?value=192.0.2.5", {{"id", "50"}, {"duration", "1h"}});
    std::string flash = PageHarness::flashOf(w);
    EXPECT_TRUE(
        Contains(flash, "warning: decision 50 is left in force: whether its replacement was added is not known"))
        << flash;
    for (const auto& call : h.cscli.calls()) EXPECT_NE(call[1], "delete");
}

// --- Bouncers, machines and hub items: cscli alone, checked through cscli. ---

struct CscliWriteCase {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    Args command;
    fakes::FakeAnswer answer;  // the change's answer
    Args check;                // the listing or inspection the check runs
    std::string checked;       // its answer: what the engine holds
    std::string flash;         // a part of the flash
    std::string outcome;       // a part of the audit's outcome
};

class CscliWriteFaults : public ::testing::TestWithParam<CscliWriteCase> {};

TEST_P(CscliWriteFaults, TheOutcomeIsWhatTheEngineHolds) {
    const CscliWriteCase& c = GetParam();
    PageHarness h;
    h.deadline = 800ms;
    h.knowCscliMachine("cscli-local");  // else no machine is deleted
    h.cscli.answer(c.command, c.answer);
    if (!c.check.empty()) h.cscli.answer(c.check, {.Stdout = c.checked});
    auto w = h.post(c.path, c.fields);
    ASSERT_EQ(w.status(), 303);
    EXPECT_TRUE(Contains(PageHarness::flashOf(w), c.flash));
    auto lines = auditLines(h);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], c.outcome));
    auto calls = h.cscli.calls();
    bool checked = std::find(calls.begin(), calls.end(), c.check) != calls.end();
    EXPECT_EQ(checked, !c.check.empty());
}

std::string bouncers(const std::string& name) {
    return name.empty() ? "[]" : R"([{"name":")" + name + R"(","revoked":false}])";
}
std::string machines(const std::string& id, bool validated) {
    return R"([{"machineId":")" + id + R"(","isValidated":)" + (validated ? "true" : "false") + "}]";
}

const fakes::FakeAnswer Stopped{.SleepMilliseconds = 5000};
const fakes::FakeAnswer WrongShape{.Stdout = R"({"unexpected":{"shape":[1,2,3]}})"};

INSTANTIATE_TEST_SUITE_P(
    Cases, CscliWriteFaults,
    ::testing::Values(
        CscliWriteCase{"BouncerDeletedThoughItsAnswerWasGarbage",
                       "/bouncers/delete",
                       {{"name", "fw-1"}},
                       {"bouncers", "delete", "fw-1"},
                       WrongShape,
                       {"bouncers", "list", "-o", "json"},
                       bouncers(""),
                       "success: Bouncer \"fw-1\" deleted. Known by a check: done (cscli's answer was not",
                       "done (cscli's answer was not"},
        CscliWriteCase{"BouncerStillThere",
                       "/bouncers/delete",
                       {{"name", "fw-1"}},
                       {"bouncers", "delete", "fw-1"},
                       Stopped,
                       {"bouncers", "list", "-o", "json"},
                       bouncers("fw-1"),
                       "error: failed to delete bouncer: not done (cscli did not finish in time and was stopped; "
                       "checked: bouncer \"fw-1\" is registered)",
                       "not done (cscli did not finish in time"},
        CscliWriteCase{"BouncerRegisteredButItsKeyLost",
                       "/bouncers/add",
                       {{"name", "fw-2"}},
                       {"bouncers", "add", "fw-2", "-o", "raw"},
                       Stopped,
                       {"bouncers", "list", "-o", "json"},
                       bouncers("fw-2"),
                       "error: Bouncer \"fw-2\" was registered, but its API key was not received (done (cscli did not "
                       "finish in time and was stopped; checked: bouncer \"fw-2\" is registered)): delete it and "
                       "register it again",
                       "; its API key was not received"},
        CscliWriteCase{"MachineValidatedThoughItsAnswerWasGarbage",
                       "/machines/validate",
                       {{"id", "m1"}},
                       {"machines", "validate", "m1"},
                       WrongShape,
                       {"machines", "list", "-o", "json"},
                       machines("m1", true),
                       "success: Machine \"m1\" validated. Known by a check: done (",
                       "checked: machine \\\"m1\\\" is validated)"},
        CscliWriteCase{"MachineDeleteWhoseCheckFails",
                       "/machines/delete",
                       {{"id", "m1"}},
                       {"machines", "delete", "m1"},
                       Stopped,
                       {"machines", "list", "-o", "json"},
                       "not json",
                       "warning: Whether machine \"m1\" was deleted is not known: unknown \u2014 check machine \"m1\": "
                       "cscli did not finish in time and was stopped; the check failed too: cscli's answer was not a "
                       "JSON list of machines",
                       "unknown \u2014 check machine"},
        // The tool's own refusal settles it: no check is made.
        CscliWriteCase{"MachineThatDoesNotExist",
                       "/machines/delete",
                       {{"id", "ghost"}},
                       {"machines", "delete", "ghost"},
                       {.Stderr = fakes::toolLog("error", "unable to delete machine 'ghost': machine doesn't exist")},
                       {},
                       "",
                       "error: failed to delete machine: unable to delete machine 'ghost': machine doesn't exist",
                       "not done: unable to delete machine 'ghost': machine doesn't exist"},
        CscliWriteCase{"HubItemInstalledThoughItsAnswerWasGarbage",
                       "/hub/install",
                       {{"kind", "scenarios"}, {"name", "a/b"}},
                       {"scenarios", "install", "a/b"},
                       WrongShape,
                       {"scenarios", "inspect", "a/b", "-o", "json"},
                       R"({"name":"a/b","installed":true})",
                       "success: Installed a/b. Known by a check: done (",
                       "checked: a/b is installed)"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace palisor::testing
