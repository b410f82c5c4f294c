// The cscli guard, the runner (through the fake cscli program) and every operation's argument
// vector and output handling.
#include "crowdsec/cli.h"
#include "crowdsec/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/process.h"
#include "fakes/cscli_answers.h"
#include "fakes/fake_cscli.h"
#include "fakes/resources.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace palisor::crowdsec {
namespace {

using Args = std::vector<std::string>;
using fakes::FakeAnswer;
using fakes::FakeCscli;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Reads in binary mode so that the captured bytes, line ends included, reach the tests unchanged.
// A file that cannot be opened gives an empty string and no error, so a misspelt fixture name
// shows up later as an answer that printed nothing.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(PALISOR_FIXTURES_DIR) + "/crowdsec/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// --- The guard. ---

struct GuardCase {
    // The words after the program name, with the subcommand first. An empty vector is a case of
    // its own, with its own message.
    Args args;
    const char* error;  // nullptr: accepted
};

// Runs the one test body below once per GuardCase, so a new rule of the guard needs just one more
// row in the table.
class Guard : public ::testing::TestWithParam<GuardCase> {};

// The message is compared whole, so a case fixes not just that the guard refuses but which
// argument it names and how it is quoted.
TEST_P(Guard, ChecksEveryArgument) {
    Status status = validateArgs(GetParam().args);
    // The streamed error is evaluated only if the expectation fails, so `error()` is not asked of
    // a status that succeeded.
    if (GetParam().error == nullptr) {
        EXPECT_TRUE(status) << status.error().text();
    } else {
        // ASSERT leaves the test here when the guard wrongly accepts, before the next line asks a
        // successful status for its error.
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), GetParam().error);
    }
}

// The subcommand must match exactly: "Decisions" and "decisions\n" are both refused. Where several
// arguments are bad the first is named: of "ok", "x\n" and "y z" the message shows "x\n". The
// "$(id)" row needs the R"x(...)x" delimiter, because its text holds the two characters that would
// end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Cases, Guard,
    ::testing::Values(
        GuardCase{{}, "no subcommand provided"}, GuardCase{{"version"}, nullptr},
        GuardCase{{"alerts", "list"}, R"(disallowed cscli subcommand: "alerts")"},
        GuardCase{{"Decisions", "list"}, R"(disallowed cscli subcommand: "Decisions")"},
        GuardCase{{"decisions\n"}, R"(disallowed cscli subcommand: "decisions\n")"},
        GuardCase{{"decisions", ""}, R"(unsafe cscli argument: "")"},
        GuardCase{{"decisions", "list", "a b"}, R"(unsafe cscli argument: "a b")"},
        GuardCase{{"decisions", "list", "a;b"}, R"(unsafe cscli argument: "a;b")"},
        GuardCase{{"decisions", "list", "ok", "x\n", "y z"}, R"(unsafe cscli argument: "x\n")"},
        GuardCase{{"decisions", "list", "$(id)"}, R"x(unsafe cscli argument: "$(id)")x"},
        GuardCase{{"decisions", "list", "--anything goes=;|"}, nullptr},
        GuardCase{{"decisions", "-o", "json", "--limit", "10"}, nullptr}, GuardCase{{"hub", "upgrade"}, nullptr},
        GuardCase{{"metrics", "human"}, nullptr}, GuardCase{{"parsers", "list", "-a", "-o", "json"}, nullptr},
        GuardCase{{"parsers", "inspect", "crowdsecurity/sshd-logs", "-o", "json"}, nullptr},
        GuardCase{{"scenarios", "upgrade", "crowdsecurity/ssh-bf"}, nullptr},
        GuardCase{{"decisions", "add", "--range", "10.0.0.0/24", "--reason", "crowdsecurity/ssh-bf@v1:2"}, nullptr},
        GuardCase{{"bouncers", "delete", "é"}, R"(unsafe cscli argument: "é")"},
        // Free text travels only after "=" in a flag, and never with control characters.
        GuardCase{{"decisions", "add", "--reason=brute force from the office"}, nullptr},
        GuardCase{{"decisions", "add", "--reason=a\nb"}, R"(unsafe cscli argument: "--reason=a\nb")"},
        GuardCase{{"decisions", "add", "--reason=\x1b[31m"}, R"(unsafe cscli argument: "--reason=\x1b[31m")"},
        GuardCase{{"decisions", "add", "--reason=x\x7f"}, R"(unsafe cscli argument: "--reason=x\x7f")"},
        GuardCase{{"config", "show", "-o", "json"}, nullptr}));

// Sets both ends of the length rule: 64 characters pass, 65 and 0 do not. "a\n" is there because a
// name must not slip through on account of its line break standing last.
TEST(ValidateName, Cases) {
    const std::string longest(64, 'a');
    for (const std::string& name : {std::string("b1"), std::string("my_bouncer-2"), longest}) {
        EXPECT_TRUE(validateName(name)) << name;
    }
    // A dash inside a name is fine, as "my_bouncer-2" shows above, but "-rm" is refused: at the
    // front it would reach cscli looking like a flag.
    for (const std::string& name : {std::string(65, 'a'), std::string("a.b"), std::string("-rm"), std::string(""),
                                    std::string("a b"), std::string("a\n")}) {
        Status status = validateName(name);
        ASSERT_FALSE(status) << name;
        EXPECT_EQ(status.error().text(),
                  "invalid name " + quote(name) + ": must be 1-64 alphanumeric/dash/underscore characters");
    }
}

// --- The runner. ---

class Runner : public ::testing::Test {
protected:
    FakeCscli cscli;
    // The client is given the fake's path, so these tests start that program and not a cscli
    // installed on the machine.
    std::shared_ptr<CLIClient> cli = NewCLIClient(FakeCscli::path());
    Context ctx = Context::background();
};

// Leading spaces and trailing line breaks must survive, since the runner leaves trimming to the
// operations that parse the output.
TEST_F(Runner, ReturnsBothStreamsUnchangedAndPassesArgumentsAsGiven) {
    cscli.answer({"version"}, {.Stdout = "  v1.4.6\n\n", .Stderr = "level=info msg=x\n"});
    auto output = cli->run(ctx, {"version"});
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->Stdout, "  v1.4.6\n\n");
    EXPECT_EQ(output->Stderr, "level=info msg=x\n");

    // One argument holding a space, ";", "$(id)" and "*" must arrive as one element with the same
    // characters. Were a shell put between the runner and the program, it would be split and
    // expanded. The guard lets it through because the text stands after "=" in a flag.
    auto flagged = cli->run(ctx, {"decisions", "list", "--value=a b;$(id) *"});
    ASSERT_TRUE(flagged);
    EXPECT_EQ(cscli.calls().back(), (Args{"decisions", "list", "--value=a b;$(id) *"}));
}

// The guard's error comes back bare, without the "cscli alerts list: " in front that a run's
// failure carries, and the empty call record proves the check comes before the program is started.
TEST_F(Runner, GuardFailureStartsNothing) {
    auto output = cli->run(ctx, {"alerts", "list"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text(), R"(disallowed cscli subcommand: "alerts")");
    EXPECT_THAT(cscli.calls(), IsEmpty());
}

// The error text is built from the command line, how the run ended, a dash and then stderr as it
// was printed, its final line break included. "partial output" appears nowhere in the expected
// text.
TEST_F(Runner, NonZeroExitCarriesStderrNotStdout) {
    cscli.answerDefault({.Stdout = "partial output", .Stderr = "level=fatal msg=\"bad ip\"\n", .Exit = 1});
    auto output = cli->run(ctx, {"decisions", "add", "--ip", "01.2.3.4"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text(),
              "cscli decisions add --ip 01.2.3.4: exit status 1 \u2014 level=fatal msg=\"bad ip\"\n");
    // `as` looks for the typed error behind the general one and gives a null pointer if there is
    // none, hence the ASSERT before the exit status is read.
    const ExitError* exit = output.error().as<ExitError>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->ExitStatus, 1);
    // The tool's own failure: its words tell what it was, no code does.
    EXPECT_EQ(output.error().code(), ErrorCode::Unknown);
}

// The dash and the space after it stay even when stderr is empty, so the text has one form
// whatever the tool printed. A death by signal is told by the signal's name in place of an exit
// status.
TEST_F(Runner, ExitStatusAndSignalTexts) {
    cscli.answer({"version"}, {.Exit = 3});
    auto three = cli->run(ctx, {"version"});
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().text(), "cscli version: exit status 3 \u2014 ");

    cscli.answer({"metrics"}, {.Stderr = "dying", .Signal = SIGTERM});
    auto terminated = cli->run(ctx, {"metrics"});
    ASSERT_FALSE(terminated);
    EXPECT_EQ(terminated.error().text(), "cscli metrics: signal: terminated \u2014 dying");
}

// Text on stderr is not by itself a failure: a plain line and a line at level warning leave exit
// status 0 a success. The next test shows which levels change that.
TEST_F(Runner, StderrOnlyWithExitZeroSucceedsEmpty) {
    cscli.answerDefault({.Stderr = "warning: something\ntime=\"x\" level=warning msg=\"careful\"\n"});
    auto output = cli->run(ctx, {"hub", "update"});
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->Stdout, "");
}

// The engine's cscli logs some failures at level error and exits 0 (1.4.6's "machines delete
// ghost"): such a run fails, refused in the tool's words, whatever the case of its level.
TEST_F(Runner, AnErrorLineAtExitZeroIsARefusal) {
    // Four ways to report a failure at exit status 0: a captured answer, an upper-case level, a
    // JSON log line instead of key=value pairs, and level panic. One loop body serves them, which
    // is why the operator's words are matched against two possible texts.
    for (const std::string& stderrText :
         {fixture("machines-delete-missing.stderr"), std::string("time=\"x\" level=ERROR msg=\"it broke\"\n"),
          std::string("{\"level\":\"fatal\",\"msg\":\"it broke\"}\n"), std::string("level=panic msg=\"it broke\"\n")}) {
        // "[]" is a well-formed empty list, so stdout gives no reason to fail and the refusal can
        // come from the stderr line alone.
        cscli.answerDefault({.Stdout = "[]", .Stderr = stderrText});
        auto output = cli->run(ctx, {"machines", "list", "-o", "json"});
        ASSERT_FALSE(output) << stderrText;
        EXPECT_THAT(output.error().text(), StartsWith("cscli machines list -o json: exit status 0 after an error"));
        EXPECT_EQ(runEnd(output.error()), RunEnd::Refused);
        EXPECT_THAT(operatorMessage(output.error()),
                    ::testing::AnyOf("it broke", "unable to delete machine 'ghost': machine doesn't exist"));
    }
}

// The program would sleep for 30 seconds and the context ends after 300 ms, so the run can come
// back early only by killing it. The kill is read from three places: the text, the signal in
// ExitError and the error code.
TEST_F(Runner, KilledAtTheDeadline) {
    cscli.answerDefault({.Stderr = "started\n", .SleepMilliseconds = 30000});
    auto started = std::chrono::steady_clock::now();
    auto output = cli->run(Context::withTimeout(ctx, std::chrono::milliseconds(300)), {"metrics"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text(), "cscli metrics: signal: killed \u2014 ");
    const ExitError* exit = output.error().as<ExitError>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->Signal, SIGKILL);
    // The text says just "signal: killed", as it does after a cancellation. The code is what tells
    // a caller that the deadline was the cause.
    EXPECT_EQ(output.error().code(), ErrorCode::Timeout);
    // Not a timing assertion on the code's speed: only that the 30 s sleep was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Same kill as at the deadline and the same words, but the code must be Canceled, so that a caller
// who gave up is not told of a timeout.
TEST_F(Runner, CallerCancellationKills) {
    cscli.answerDefault({.SleepMilliseconds = 30000});
    Context cancellable = Context::withCancel(ctx);
    // The 200 ms give the run time to start. Had the cancellation come first, nothing would be
    // started and the text would be "context canceled", as in EndedContextStartsNothing. The
    // thread holds `cancellable` by reference, so that variable must outlive it.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancellable.cancel();
    });
    auto output = cli->run(cancellable, {"metrics"});
    // Joined before the first ASSERT: an assertion that leaves the test while the thread is still
    // joinable would destroy it and end the whole test program through std::terminate.
    canceller.join();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text(), "cscli metrics: signal: killed \u2014 ");
    EXPECT_EQ(output.error().code(), ErrorCode::Canceled);
}

// A context that has already ended is noticed before the start. The text therefore carries the
// context's own words and no signal, as there was no process to kill.
TEST_F(Runner, EndedContextStartsNothing) {
    Context cancelled = Context::withCancel(ctx);
    cancelled.cancel();
    auto output = cli->run(cancelled, {"metrics"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text(), "cscli metrics: context canceled \u2014 ");
    EXPECT_EQ(output.error().code(), ErrorCode::Canceled);

    // A timeout of zero is over by the time `run` looks at it, so it takes the path of an expired
    // deadline. The empty call record below answers for both runs of this test.
    auto expired = cli->run(Context::withTimeout(ctx, std::chrono::nanoseconds(0)), {"metrics"});
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().text(), "cscli metrics: context deadline exceeded \u2014 ");
    EXPECT_EQ(expired.error().code(), ErrorCode::Timeout);
    EXPECT_THAT(cscli.calls(), IsEmpty());
}

// A program that cannot be started gives the same outer text as one that failed: command line in
// front, a dash at the end with no stderr after it. The path in the message tells an operator what
// was looked for, and Unavailable sets the case apart from the tool's own failures, whose code is
// Unknown.
TEST(RunnerStart, MissingProgram) {
    auto cli = NewCLIClient("/nonexistent/cscli");
    auto output = cli->run(Context::background(), {"decisions", "list"});
    ASSERT_FALSE(output);
    EXPECT_THAT(output.error().text(), StartsWith("cscli decisions list: "));
    EXPECT_THAT(output.error().text(), HasSubstr("/nonexistent/cscli"));
    EXPECT_THAT(output.error().text(), ::testing::EndsWith(" \u2014 "));
    EXPECT_EQ(output.error().code(), ErrorCode::Unavailable);

    // A name without a slash takes the way through PATH, so this covers the lookup that finds
    // nothing, where the path above covers a file that is not there.
    auto unknown = NewCLIClient("palisor-no-such-program")->run(Context::background(), {"version"});
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().text(), StartsWith("cscli version: "));
}

// `true` ignores its arguments and exits 0, so success here means that the bare name was found and
// the program was run. The argument must still be one that the guard accepts, hence "version".
TEST(RunnerStart, BareNameIsLookedUpInPath) {
    auto output = NewCLIClient("true")->run(Context::background(), {"version"});
    EXPECT_TRUE(output) << output.error().text();
}

// Eight megabytes are far more than a pipe holds. The runner has to read both streams while the
// program runs: reading one to its end first would leave the program blocked on the other, and
// neither side would go on.
TEST_F(Runner, MegabytesOnBothStreams) {
    cscli.answerDefault({.Stdout = "end", .FloodMegabytes = 8});
    auto output = cli->run(ctx, {"metrics"});
    // The error text may carry megabytes of stderr, so a failing test prints just its first 200
    // bytes.
    ASSERT_TRUE(output) << output.error().text().substr(0, 200);
    // The flood is 8 * 1024 * 1024 bytes and the scripted "end" comes after it, which gives the 3
    // more. Finding "end" in the last place shows that the tail was not lost when the program
    // exited.
    EXPECT_EQ(output->Stdout.size(), 8u * 1024 * 1024 + 3);
    EXPECT_EQ(output->Stdout.substr(output->Stdout.size() - 3), "end");

    cscli.answerDefault({.Exit = 2, .FloodMegabytes = 4});
    auto failed = cli->run(ctx, {"metrics"});
    ASSERT_FALSE(failed);
    // Checks by length that a failed run keeps stderr whole: the fixed words in front plus 4 *
    // 1024 * 1024 = 4194304 bytes. The length of the words is taken from the string because the
    // dash takes three bytes in UTF-8.
    EXPECT_EQ(failed.error().text().size(),
              std::string("cscli metrics: exit status 2 \u2014 ").size() + 4u * 1024 * 1024);
}

// The cap is 1 MB and the program writes 3 MB, so the run is broken off midway. The caller must
// get an error of its own kind, OutputTooLarge, and not a shortened output that could pass for a
// full answer.
TEST_F(Runner, OutputPastTheCapKillsTheRunWithAClearError) {
    cli->setMaxOutputBytes(1u << 20);
    cscli.answerDefault({.Stdout = "end", .FloodMegabytes = 3});
    auto output = cli->run(ctx, {"metrics"});
    ASSERT_FALSE(output);
    EXPECT_NE(output.error().as<OutputTooLarge>(), nullptr);
    EXPECT_EQ(output.error().code(), ErrorCode::TooLarge);
    // `rfind` with position 0 looks for the text at the very start and nowhere else. Comparing the
    // position keeps a failure's report to a number instead of a megabyte of output.
    EXPECT_EQ(
        output.error().text().rfind("cscli metrics: output larger than 1 MB (setting max_engine_answer_mb) — ", 0), 0u);
    // What was read before the kill may be shown, but not more than the cap; the 200 bytes leave
    // room for the words around it.
    EXPECT_LE(output.error().text().size(), (1u << 20) + 200);
    // Killing is not enough: the child must also have been waited for, or it would stay behind as
    // a zombie for the life of the service.
    EXPECT_TRUE(palisor::testing::noChildProcesses());
}

// The program itself ends at once, but a process it started keeps the write ends of the pipes open
// for 30 seconds, so end of file does not come. The runner must stop reading at the deadline. The
// text speaks of the deadline and not of a signal, and "done" is not returned as a success.
TEST_F(Runner, GrandchildHoldingThePipesDoesNotOutliveTheDeadline) {
    cscli.answerDefault({.Stdout = "done", .GrandchildMilliseconds = 30000});
    auto started = std::chrono::steady_clock::now();
    auto output = cli->run(Context::withTimeout(ctx, std::chrono::milliseconds(400)), {"metrics"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text(), "cscli metrics: context deadline exceeded \u2014 ");
}

// The counterpart without a deadline: a grandchild that lets go after 200 ms is waited for, and
// the run then counts as an ordinary success with its output whole. Giving up as soon as the
// program exits could lose what a helper process still writes.
TEST_F(Runner, ShortLivedGrandchildJustDelaysTheEnd) {
    cscli.answerDefault({.Stdout = "done", .GrandchildMilliseconds = 200});
    auto output = cli->run(ctx, {"metrics"});
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->Stdout, "done");
}

// The child sees the null device on 0, the two pipes on 1 and 2, and no other descriptor of
// this process, not even one opened without close-on-exec.
TEST(RunnerChild, SeesOnlyItsThreeStandardDescriptors) {
    int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(inherited, 0);
    // The first three commands list the descriptors of `ls`, sorted and joined by spaces;
    // `readlink` then adds where descriptor 0 leads. If the one opened above leaked into the
    // child, its number would appear in the list and break the comparison.
    auto outcome = runChild(Context::background(), "/bin/sh",
                            {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; readlink /proc/self/fd/0"});
    ::close(inherited);
    ASSERT_TRUE(outcome) << outcome.error().text();
    // An outcome can be present and still hold a Failure, so being able to run the program and the
    // program ending well are checked one after the other.
    ASSERT_FALSE(outcome->Failure) << outcome->Failure->text();
    // ls itself holds descriptor 3 while it reads the directory.
    EXPECT_EQ(outcome->Stdout, "0 1 2 3 /dev/null\n");
}

// Eight runs at once must not mix up their children or their pipes: each thread echoes its own
// number and counts as good only if that number comes back.
TEST(RunnerChild, ManyConcurrentRunsAllReaped) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        // The number is captured by value because the loop changes `i` while the threads run; the
        // counter is shared by reference and is atomic for that reason.
        threads.emplace_back([&good, i] {
            auto outcome = runChild(Context::background(), "/bin/echo", {std::to_string(i)});
            if (outcome && !outcome->Failure && outcome->Stdout == std::to_string(i) + "\n") ++good;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 8);
    // No zombie left behind: nothing remains to be waited for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// --- The operations. ---

class Operations : public Runner {};

// cscli is given no offset, so the limit sent is the sum of both numbers: limit 51 at offset 50
// asks for 101. Limit 0 at offset 5 asks for 5, and a sum that is not above zero sends no flag.
// Filter values that the guard would refuse, here "a b" and "-x;", are left out of the command and
// do not fail the call.
TEST_F(Operations, ListDecisionsArgumentVectors) {
    cscli.answerDefault({.Stdout = "null\n"});
    struct Case {
        DecisionFilter filter;
        Args args;
    } cases[] = {
        {{}, {"decisions", "list", "-o", "json"}},
        {{.Limit = 10}, {"decisions", "list", "-o", "json", "--limit", "10"}},
        {{.Limit = 51, .Offset = 50}, {"decisions", "list", "-o", "json", "--limit", "101"}},
        {{.Limit = 0, .Offset = 5}, {"decisions", "list", "-o", "json", "--limit", "5"}},
        {{.Limit = -3}, {"decisions", "list", "-o", "json"}},
        {{.Type = "ban", .Scope = "Ip", .Value = "192.0.2.1", .Origin = "cscli"},
         {"decisions", "list", "-o", "json", "--type", "ban", "--scope", "Ip", "--value", "192.0.2.1", "--origin",
          "cscli"}},
        {{.Type = "ban", .Value = "a b", .Origin = "-x;"}, {"decisions", "list", "-o", "json", "--type", "ban"}},
    };
    for (const auto& c : cases) {
        // The record is emptied per case so that exactly one call can be expected; the default
        // answer set before the loop stays in force.
        cscli.clearCalls();
        auto decisions = cli->ListDecisions(ctx, c.filter);
        ASSERT_TRUE(decisions) << decisions.error().text();
        EXPECT_THAT(*decisions, IsEmpty());
        ASSERT_EQ(cscli.calls().size(), 1u);
        EXPECT_EQ(cscli.calls()[0], c.args);
    }
}

// Builds a list with the ids 1 to `count`, so an id tells the position it came from. A count of 2
// gives [{"id":1,"value":"v1"},{"id":2,"value":"v2"}], and 0 gives an empty list.
std::string decisionsJson(int count) {
    std::string json = "[";
    for (int i = 1; i <= count; ++i) {
        if (i > 1) json += ",";
        json += R"({"id":)" + std::to_string(i) + R"(,"value":"v)" + std::to_string(i) + R"("})";
    }
    return json + "]";
}

// With 60 decisions and offset 50 the first 50 are dropped, so 10 are left and the first has id
// 51.
TEST_F(Operations, ListDecisionsOffsetDropsLeadingDecisions) {
    cscli.answerDefault({.Stdout = decisionsJson(60)});
    auto page = cli->ListDecisions(ctx, {.Limit = 51, .Offset = 50});
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->size(), 10u);
    EXPECT_EQ(page->front().ID, 51);

    // Fewer decisions than the offset must give an empty page, not a step past the end of the
    // list. The case of exactly 50 below tests the border itself.
    cscli.answerDefault({.Stdout = decisionsJson(40)});
    auto beyond = cli->ListDecisions(ctx, {.Limit = 51, .Offset = 50});
    ASSERT_TRUE(beyond);
    EXPECT_THAT(*beyond, IsEmpty());

    cscli.answerDefault({.Stdout = decisionsJson(50)});
    auto exact = cli->ListDecisions(ctx, {.Limit = 10, .Offset = 50});
    ASSERT_TRUE(exact);
    EXPECT_THAT(*exact, IsEmpty());

    // Not cut to the limit: the tool is trusted to have applied it.
    cscli.answerDefault({.Stdout = decisionsJson(30)});
    auto uncut = cli->ListDecisions(ctx, {.Limit = 10});
    ASSERT_TRUE(uncut);
    EXPECT_EQ(uncut->size(), 30u);
}

// The word null, with or without white space around it, means no decisions. Other text that is not
// a list is an error, so that a broken answer is not shown as an engine without decisions.
TEST_F(Operations, ListDecisionsEmptyAndBadOutputs) {
    for (const char* empty : {"null", "null\n", " null \n"}) {
        cscli.answerDefault({.Stdout = empty});
        auto decisions = cli->ListDecisions(ctx, {});
        ASSERT_TRUE(decisions) << empty;
        EXPECT_THAT(*decisions, IsEmpty());
    }
    // The operator is shown just the first line of what was printed, "+----+", while the error's
    // full text holds the whole output, quoted, for the log.
    const std::string table = "+----+\n| ID |\n+----+\n";
    cscli.answerDefault({.Stdout = table});
    auto bad = cli->ListDecisions(ctx, {});
    ASSERT_FALSE(bad);
    EXPECT_THAT(operatorMessage(bad.error()), StartsWith("cscli's answer was not a JSON list of decisions ("));
    EXPECT_THAT(operatorMessage(bad.error()), ::testing::EndsWith("): it printed \"+----+\""));
    EXPECT_THAT(bad.error().text(), HasSubstr(quote(table)));

    // Well-formed JSON with a wrong kind of value is refused as well, and the message names the
    // field. The backslashes in the expected text belong to the message, which quotes the output.
    cscli.answerDefault({.Stdout = R"([{"id":"x"}])"});
    auto wrongKind = cli->ListDecisions(ctx, {});
    ASSERT_FALSE(wrongKind);
    EXPECT_EQ(operatorMessage(wrongKind.error()),
              "cscli's answer was not a JSON list of decisions (cannot decode string into int64 field \"id\"): it "
              "printed \"[{\\\"id\\\":\\\"x\\\"}]\"");

    // A failed exit is reported as such before the output is looked at; otherwise the empty stdout
    // here would be described as a malformed list and the tool's "no lapi" would be lost.
    cscli.answerDefault({.Stderr = "no lapi\n", .Exit = 1});
    auto failed = cli->ListDecisions(ctx, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "cscli decisions list -o json: exit status 1 \u2014 no lapi\n");
}

// Runs a captured list through the same arithmetic: offset 1 drops the first of five decisions,
// and four remain although the limit is 2, because the answer is not cut to the limit.
TEST_F(Operations, ListDecisionsRealEngineOutput) {
    cscli.answerDefault({.Stdout = fixture("decisions-list.json")});
    auto decisions = cli->ListDecisions(ctx, {.Limit = 2, .Offset = 1});
    ASSERT_TRUE(decisions) << decisions.error().text();
    ASSERT_EQ(decisions->size(), 4u);
    EXPECT_EQ((*decisions)[0].Value, "DE");
}

// Days count 24 hours and weeks 168, so "7d" gives 7 * 24 = 168h. Text that is no valid duration,
// such as "d" or "1.5d", comes back unchanged and is left for the engine to judge. So does a
// number too large to convert: fifteen nines still become hours, sixteen nines do not.
TEST(EngineDuration, DaysAndWeeksBecomeHours) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"7d", "168h"},
        {"2w", "336h"},
        {"0d", "0h"},
        {"1d", "24h"},
        {"24h", "24h"},
        {"30m", "30m"},
        {"3600s", "3600s"},
        {"d", "d"},
        {"1.5d", "1.5d"},
        {"999999999999999d", "23999999999999976h"},
        {"9999999999999999d", "9999999999999999d"},
    };
    for (const auto& c : cases) EXPECT_EQ(engineDuration(c.in), c.out) << c.in;
}

// Scope "Ip" and "Range" have flags of their own; other scopes, lower-case "ip" among them, go
// through --scope and --value. The duration is rewritten on the way, so "1d12h" is sent as 24 + 12
// = "36h". No reason flag is sent for an empty scenario, and the last row shows that Origin and
// Simulated leave no trace in the command.
TEST_F(Operations, AddDecisionArgumentVectors) {
    struct Case {
        DecisionInput input;
        Args args;
    } cases[] = {
        {{.Duration = "4h", .Scenario = "manual", .Scope = "Ip", .Type = "ban", .Value = "192.0.2.1"},
         {"decisions", "add", "--duration", "4h", "--type", "ban", "--ip", "192.0.2.1", "--reason=manual"}},
        // Words with spaces stay one argument; one beginning with "-" is still the flag's value.
        {{.Duration = "1d12h",
          .Scenario = "brute force: office VPN",
          .Scope = "Ip",
          .Type = "ban",
          .Value = "192.0.2.1"},
         {"decisions", "add", "--duration", "36h", "--type", "ban", "--ip", "192.0.2.1",
          "--reason=brute force: office VPN"}},
        {{.Duration = "90m", .Scenario = "-rf $(id) ; \xc3\xa9", .Scope = "Ip", .Type = "ban", .Value = "192.0.2.1"},
         {"decisions", "add", "--duration", "90m", "--type", "ban", "--ip", "192.0.2.1",
          "--reason=-rf $(id) ; \xc3\xa9"}},
        {{.Duration = "1h", .Scope = "Range", .Type = "captcha", .Value = "10.0.0.0/24"},
         {"decisions", "add", "--duration", "1h", "--type", "captcha", "--range", "10.0.0.0/24"}},
        {{.Duration = "7d", .Scope = "Range", .Type = "captcha", .Value = "10.0.0.0/24"},
         {"decisions", "add", "--duration", "168h", "--type", "captcha", "--range", "10.0.0.0/24"}},
        {{.Duration = "2h", .Scenario = "a reason", .Scope = "Country", .Type = "throttle", .Value = "DE"},
         {"decisions", "add", "--duration", "2h", "--type", "throttle", "--scope", "Country", "--value", "DE",
          "--reason=a reason"}},
        {{.Duration = "2h", .Origin = "lists", .Scope = "ip", .Simulated = true, .Type = "ban", .Value = "1.2.3.4"},
         {"decisions", "add", "--duration", "2h", "--type", "ban", "--scope", "ip", "--value", "1.2.3.4"}},
    };
    // The operation reads the tool's answer before it reports success, so even a test of the
    // arguments needs a believable line of success.
    cscli.answerDefault(fakes::cscliAnswers::decisionAdded());
    for (const auto& c : cases) {
        cscli.clearCalls();
        Status status = cli->AddDecision(ctx, c.input);
        ASSERT_TRUE(status) << status.error().text();
        ASSERT_EQ(cscli.calls().size(), 1u);
        EXPECT_EQ(cscli.calls()[0], c.args);
    }
    cscli.clearCalls();
    // Two checks stand before the start. A bad value is stopped by the general guard, in its
    // words; a bad reason is stopped earlier by its own check, whose message an operator can act
    // on. The empty record at the end covers both.
    Status refused = cli->AddDecision(ctx, {.Duration = "4h", .Scope = "Ip", .Type = "ban", .Value = "1.2.3.4 5"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), R"(unsafe cscli argument: "1.2.3.4 5")");
    Status badReason =
        cli->AddDecision(ctx, {.Duration = "4h", .Scenario = "a\nb", .Scope = "Ip", .Type = "ban", .Value = "1.2.3.4"});
    ASSERT_FALSE(badReason);
    EXPECT_EQ(badReason.error().text(), "invalid reason: control characters (line breaks, tabs) are not allowed");
    EXPECT_EQ(cscli.calls().size(), 0u);
}

// Quotes, backticks and "$(id)" are ordinary characters in a reason, since the text is passed as
// one argument and no shell reads it. Refused are control characters, bytes that are not UTF-8,
// and too great a length.
TEST(ValidateReason, FreeTextWithinLimits) {
    for (const std::string& good :
         {std::string("manual"), std::string("brute force from 10.0.0.1, see ticket #42"),
          std::string("caf\xc3\xa9 \xe2\x80\x94 \"quoted\" 'x' $(id) `x` ;|&"), std::string(MaxReasonLength, 'a')}) {
        EXPECT_TRUE(validateReason(good)) << good;
    }
    // 128 two-byte characters are within the limit; it counts characters, not bytes.
    std::string accents;
    // Each round adds one character of two bytes, so the string ends at 128 characters in 256
    // bytes. A limit counted in bytes would refuse it.
    for (size_t i = 0; i < MaxReasonLength; ++i) accents += "\xc3\xa9";
    EXPECT_TRUE(validateReason(accents));
    // The rows differ in how the text goes wrong. "a\0b" is given its length of 3 because a plain
    // literal would end at the zero byte. U+0085 is a control character that takes two bytes, so
    // looking at single low bytes would miss it. "\xff" cannot occur in UTF-8, and "\xc3" is a
    // first byte without the one that must follow.
    struct Case {
        std::string reason;
        const char* error;
    } cases[] = {
        {std::string(MaxReasonLength + 1, 'a'), "reason too long: at most 128 characters (129 given)"},
        {accents + "x", "reason too long: at most 128 characters (129 given)"},
        {"a\tb", "invalid reason: control characters (line breaks, tabs) are not allowed"},
        {"a\rb", "invalid reason: control characters (line breaks, tabs) are not allowed"},
        {std::string("a\0b", 3), "invalid reason: control characters (line breaks, tabs) are not allowed"},
        {"a\x7f", "invalid reason: control characters (line breaks, tabs) are not allowed"},
        {"a\xc2\x85", "invalid reason: control characters (line breaks, tabs) are not allowed"},  // U+0085
        {"a\xff", "invalid reason: it is not valid UTF-8 text"},
        {"\xc3", "invalid reason: it is not valid UTF-8 text"},
    };
    for (const auto& c : cases) {
        Status s = validateReason(c.reason);
        ASSERT_FALSE(s) << quote(c.reason);
        EXPECT_EQ(s.error().text(), c.error);
    }
}

// Units are single lower-case letters, each used at most once and going from large to small.
TEST(ParseDurationParts, CombinedUnitsLargestFirst) {
    auto parts = parseDurationParts("2w3d4h5m6s");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->weeks, 2u);
    EXPECT_EQ(parts->days, 3u);
    EXPECT_EQ(parts->hours, 4u);
    EXPECT_EQ(parts->minutes, 5u);
    EXPECT_EQ(parts->seconds, 6u);
    // The refused forms break one rule each: nothing at all, a unit without a number, a number
    // without a unit ("1", "1h30"), a unit given twice, the wrong order, a capital letter, a
    // space, a fraction, a sign, an unknown unit.
    for (const char* bad : {"", "h", "1", "1h1h", "1m1h", "1H", "1h 1m", "1.5h", "-1h", "1x", "1hm", "1h30"}) {
        EXPECT_FALSE(parseDurationParts(bad)) << bad;
    }
}

// The durations the decision form produces, as the engine's cscli is given them (the real engine
// accepts each: tests/crowdsec/real_engine_test.cpp).
TEST(EngineDuration, CombinedUnits) {
    // Weeks and days are folded into the hours and the smaller parts follow as they were:
    // "2w3d4h5m6s" has 336 + 72 + 4 = 412 hours and becomes "412h5m6s". Text without weeks or days
    // is not rewritten, so "90m" does not turn into "1h30m". The invalid "1h1h" passes through
    // unchanged.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"1d12h", "36h"},   {"1w30m", "168h30m"}, {"2w3d4h5m6s", "412h5m6s"}, {"1d1s", "24h1s"},
        {"1h30m", "1h30m"}, {"90m", "90m"},       {"1h1h", "1h1h"},
    };
    for (const auto& c : cases) EXPECT_EQ(engineDuration(c.in), c.out) << c.in;
}

// One captured line of success serves for both 42 and -7, so the check does not tie it to an id.
// The negative id is sent as its own argument after --id, which the guard accepts although it
// begins with a dash.
TEST_F(Operations, DeleteDecision) {
    cscli.answerDefault({.Stderr = fixture("decisions-delete.stderr")});
    ASSERT_TRUE(cli->DeleteDecision(ctx, 42));
    ASSERT_TRUE(cli->DeleteDecision(ctx, -7));
    EXPECT_THAT(cscli.calls(),
                ElementsAre(Args{"decisions", "delete", "--id", "42"}, Args{"decisions", "delete", "--id", "-7"}));

    // The engine's answer for an id it does not hold: the Local API's refusal, in cscli's words.
    cscli.answerDefault({.Stderr = fixture("decisions-delete-missing.stderr"), .Exit = 1});
    Status missing = cli->DeleteDecision(ctx, 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(operatorMessage(missing.error()),
              "Unable to delete decision : API error: decision with id '999' doesn't exist: unable to delete");
    // `runEnd` sorts failures by what the caller may conclude. Refused means that the tool said
    // the thing was not done; Unsettled, seen in later tests, means that the outcome is not known.
    EXPECT_EQ(runEnd(missing.error()), RunEnd::Refused);

    // A run that says it deleted nothing did not delete it.
    cscli.answerDefault(fakes::cscliAnswers::decisionDeleted(0));
    Status none = cli->DeleteDecision(ctx, 5);
    ASSERT_FALSE(none);
    EXPECT_EQ(operatorMessage(none.error()), "cscli deleted no decision: decision 5 was not found");
    EXPECT_EQ(runEnd(none.error()), RunEnd::Refused);
}

// Covers the list, the new key and the deletion. The same argument vector is scripted several
// times over, each time replacing the answer before it.
TEST_F(Operations, Bouncers) {
    cscli.answer({"bouncers", "list", "-o", "json"}, {.Stdout = fixture("bouncers-list.json")});
    auto bouncers = cli->ListBouncers(ctx);
    ASSERT_TRUE(bouncers) << bouncers.error().text();
    ASSERT_EQ(bouncers->size(), 1u);
    EXPECT_EQ((*bouncers)[0].Name, "testb");

    cscli.answer({"bouncers", "list", "-o", "json"}, {.Stdout = "null"});
    auto none = cli->ListBouncers(ctx);
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());

    // Printing nothing differs from printing null. The engine says null when it holds no bouncers,
    // so an empty output is taken as a failed answer and not as an empty list.
    cscli.answer({"bouncers", "list", "-o", "json"}, {.Stdout = ""});
    auto empty = cli->ListBouncers(ctx);
    ASSERT_FALSE(empty);
    EXPECT_EQ(operatorMessage(empty.error()), "cscli's answer was not a JSON list of bouncers: it printed nothing");

    // The extra line break shows that white space around the key is trimmed. The name in the
    // result is the one asked for, as the raw answer holds just the key.
    cscli.answer({"bouncers", "add", "b1", "-o", "raw"}, {.Stdout = fixture("bouncers-add-raw.txt") + "\n"});
    auto added = cli->AddBouncer(ctx, "b1");
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->Name, "b1");
    EXPECT_EQ(added->APIKey, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");

    // Common start of the next three messages, which differ in how they describe what was printed:
    // nothing, a first line, or one word that is withheld.
    const std::string keyWanted = "cscli's answer was not an API key (16 to 128 hexadecimal digits): it printed ";
    // White space alone counts as nothing, so a run that printed blank lines cannot hand out an
    // empty key.
    cscli.answer({"bouncers", "add", "b2", "-o", "raw"}, {.Stdout = " \n\t\n"});
    auto blank = cli->AddBouncer(ctx, "b2");
    ASSERT_FALSE(blank);
    EXPECT_EQ(operatorMessage(blank.error()), keyWanted + "nothing");

    cscli.answer({"bouncers", "add", "b3", "-o", "raw"}, {.Stdout = "line1\nline2\n"});
    auto multi = cli->AddBouncer(ctx, "b3");
    ASSERT_FALSE(multi);
    EXPECT_EQ(operatorMessage(multi.error()), keyWanted + "\"line1\"");

    // One word of another form could be a key all the same: it is described, never shown.
    cscli.answer({"bouncers", "add", "b4", "-o", "raw"}, {.Stdout = "SECRETKEYINCAPITALS0123456789ABCD\n"});
    auto word = cli->AddBouncer(ctx, "b4");
    ASSERT_FALSE(word);
    // The word is described by its length of 33 characters. Unlike the failed lists, whose full
    // text quotes the output, this error must hide the word in its log text as well, which the
    // next line checks.
    EXPECT_EQ(operatorMessage(word.error()), keyWanted + "one word of 33 characters (not shown)");
    EXPECT_THAT(word.error().text(), ::testing::Not(HasSubstr("SECRETKEY")));

    cscli.clearCalls();
    // Both names are stopped before the program starts: "-o" would be read as a flag, and the dot
    // in "a.b" is outside the permitted characters.
    EXPECT_FALSE(cli->AddBouncer(ctx, "-o"));
    EXPECT_FALSE(cli->DeleteBouncer(ctx, "a.b"));
    EXPECT_THAT(cscli.calls(), IsEmpty());
    cscli.answer({"bouncers", "delete", "b1"}, {.Stderr = fixture("bouncers-delete.stderr")});
    ASSERT_TRUE(cli->DeleteBouncer(ctx, "b1"));
    EXPECT_THAT(cscli.calls(), ElementsAre(Args{"bouncers", "delete", "b1"}));
    // Another bouncer's line of success is not this one's.
    cscli.answer({"bouncers", "delete", "b2"}, {.Stderr = fixture("bouncers-delete.stderr")});
    // The captured line speaks of b1, so for b2 it is no proof, even at exit status 0. The
    // operation compares the name in the answer with the name it was asked to delete.
    EXPECT_FALSE(cli->DeleteBouncer(ctx, "b2"));
    cscli.answer({"bouncers", "delete", "ghost"}, {.Stderr = fixture("bouncers-delete-missing.stderr"), .Exit = 1});
    Status ghost = cli->DeleteBouncer(ctx, "ghost");
    ASSERT_FALSE(ghost);
    EXPECT_EQ(operatorMessage(ghost.error()), "unable to delete bouncer 'ghost': bouncer doesn't exist");
    EXPECT_EQ(runEnd(ghost.error()), RunEnd::Refused);
}

// Machine ids follow wider rules than bouncer names: dots, slashes, colons and "@" are permitted,
// up to 255 characters. Hence a check and a message of their own.
TEST_F(Operations, Machines) {
    cscli.answer({"machines", "list", "-o", "json"}, {.Stdout = fixture("machines-list.json")});
    auto machines = cli->ListMachines(ctx);
    ASSERT_TRUE(machines) << machines.error().text();
    ASSERT_EQ(machines->size(), 1u);
    EXPECT_EQ((*machines)[0].MachineID, "palisor");

    // A field that should hold text holds an array. The list is refused as a whole and the message
    // names the field, so no machine is shown with a value left blank without notice.
    cscli.answer({"machines", "list", "-o", "json"}, {.Stdout = R"([{"scenarios":["x"]}])"});
    auto wrong = cli->ListMachines(ctx);
    ASSERT_FALSE(wrong);
    EXPECT_THAT(operatorMessage(wrong.error()),
                StartsWith("cscli's answer was not a JSON list of machines (cannot decode array into text field "
                           "\"scenarios\"): it printed "));

    cscli.clearCalls();
    const std::string tooLong(MaxMachineIDLength + 1, 'm');
    // Deleting and validating must share this check, so each bad id is tried on both. `tooLong` is
    // one character past the maximum, and the empty id would leave the command without a target.
    for (const std::string& id : {std::string("a b"), std::string("-x"), tooLong, std::string("")}) {
        Status deleted = cli->DeleteMachine(ctx, id);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().text(), "invalid machine id " + quote(id) +
                                              ": must be 1-255 characters of [a-zA-Z0-9_./:@-], not beginning "
                                              "with \"-\"");
        EXPECT_FALSE(cli->ValidateMachine(ctx, id));
    }
    EXPECT_THAT(cscli.calls(), IsEmpty());
    cscli.answer({"machines", "delete", "web-01.example.com"},
                 fakes::cscliAnswers::machineDeleted("web-01.example.com"));
    cscli.answer({"machines", "validate", "m1"}, {.Stderr = fixture("machines-validate.stderr")});
    ASSERT_TRUE(cli->DeleteMachine(ctx, "web-01.example.com"));
    ASSERT_TRUE(cli->ValidateMachine(ctx, "m1"));
    EXPECT_THAT(cscli.calls(),
                ElementsAre(Args{"machines", "delete", "web-01.example.com"}, Args{"machines", "validate", "m1"}));

    // 1.4.6 deletes no machine of a name it does not hold, a name differing in case included, logs
    // it at level error and exits 0.
    for (const char* name : {"ghost", "PALISOR"}) {
        // Each name has its own captured answer because the line of the tool repeats the name, and
        // the expected message below is built from it.
        std::string file =
            std::string(name) == "ghost" ? "machines-delete-missing.stderr" : "machines-delete-case.stderr";
        cscli.answer({"machines", "delete", name}, {.Stderr = fixture(file)});
        Status deleted = cli->DeleteMachine(ctx, name);
        ASSERT_FALSE(deleted) << name;
        EXPECT_EQ(operatorMessage(deleted.error()),
                  fmt::format("unable to delete machine '{}': machine doesn't exist", name));
        EXPECT_EQ(runEnd(deleted.error()), RunEnd::Refused);
    }
    // Here the tool exits with status 1, unlike the deletion above, which exits 0. Both ways must
    // end in the same kind of message for the operator.
    cscli.answer({"machines", "validate", "ghost"}, {.Stderr = fixture("machines-validate-missing.stderr"), .Exit = 1});
    Status ghost = cli->ValidateMachine(ctx, "ghost");
    ASSERT_FALSE(ghost);
    EXPECT_EQ(operatorMessage(ghost.error()), "unable to validate machine 'ghost': machine not found");
}

// cscli's own machine: the login line of the credentials file its configuration names.
TEST_F(Operations, ClientLoginReadsOnlyTheLoginOfTheCredentialsFile) {
    // Kept in one variable because the vector is both scripted and expected in the record; a
    // difference between the two would make the fake answer something else.
    const Args configShow{"config", "show", "-o", "json"};
    std::string credentials = cscli.directory() + "/local_api_credentials.yaml";
    // Pastes the path into the JSON without escaping it, so it suits paths that hold no quotes or
    // backslashes. The null credentials beside it show that the login is not taken from this
    // answer.
    auto configNaming = [](const std::string& path) {
        return R"({"API":{"Client":{"CredentialsFilePath":")" + path + R"(","Credentials":null}}})";
    };
    {
        // The inner block closes the stream, and so writes the file out, before the client reads
        // it.
        std::ofstream out(credentials);
        out << "url: http://127.0.0.1:8080/\nlogin: 'cscli-local'\npassword: secret\n";
    }
    cscli.answer(configShow, {.Stdout = configNaming(credentials)});
    auto login = cli->ClientLogin(ctx);
    ASSERT_TRUE(login) << login.error().text();
    // The quotes around the value in the file are not part of the login. The check that follows
    // shows that reading it took one cscli command.
    EXPECT_EQ(*login, "cscli-local");
    EXPECT_THAT(cscli.calls(), ElementsAre(configShow));

    // The steps fail in order: no answer at all, an answer without a client section, one with an
    // empty path, and a path to no file. The second and third share one message, as both leave no
    // file to read.
    struct Case {
        std::string config;
        std::string error;
    } cases[] = {
        {"",
         "cscli config show -o json: cscli's answer was not the engine's configuration as a JSON object with its "
         "\"API\" section: it printed nothing; output \"\" \u2014 "},
        {R"({"API":{"Client":null}})", "the engine's configuration names no Local API credentials file"},
        {configNaming(""), "the engine's configuration names no Local API credentials file"},
        {configNaming(cscli.directory() + "/missing.yaml"),
         "read \"" + cscli.directory() + "/missing.yaml\": No such file or directory"},
    };
    for (const auto& c : cases) {
        cscli.answer(configShow, {.Stdout = c.config});
        auto failed = cli->ClientLogin(ctx);
        ASSERT_FALSE(failed) << c.config;
        EXPECT_EQ(failed.error().text(), c.error);
    }
    {
        // Opening the file for writing empties it first, so the new content replaces the old and
        // the login line is gone.
        std::ofstream out(credentials);
        out << "url: http://127.0.0.1:8080/\npassword: secret\n";
    }
    cscli.answer(configShow, {.Stdout = configNaming(credentials)});
    auto none = cli->ClientLogin(ctx);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "\"" + credentials + "\" names no login");
    // The password is never part of an answer, however it fails.
    EXPECT_THAT(none.error().text(), ::testing::Not(HasSubstr("secret")));
}

TEST_F(Operations, HubListsOfEachKindHoldTheWholeLocalIndex) {
    // Without "-a" the engine lists installed items only (see collections-list.json).
    cscli.answer({"collections", "list", "-a", "-o", "json"}, {.Stdout = fixture("collections-list-all.json")});
    cscli.answer({"parsers", "list", "-a", "-o", "json"}, {.Stdout = fixture("parsers-list-all.json")});
    // A bare array is accepted here, while the captured answers are objects that name their kind.
    // The parser therefore has to take both forms.
    cscli.answer({"scenarios", "list", "-a", "-o", "json"}, {.Stdout = R"([{"name":"s","installed":true}])"});
    cscli.answer({"postoverflows", "list", "-a", "-o", "json"}, {.Stdout = fixture("postoverflows-list-all.json")});
    auto collections = cli->ListHubItems(ctx, HubKind::Collections);
    auto parsers = cli->ListHubItems(ctx, HubKind::Parsers);
    auto scenarios = cli->ListHubItems(ctx, HubKind::Scenarios);
    auto overflows = cli->ListHubItems(ctx, HubKind::Postoverflows);
    // All four results are dereferenced below, so the test must stop here if one of them failed.
    ASSERT_TRUE(collections && parsers && scenarios && overflows);
    auto installed = [](const std::vector<HubItem>& items) {
        return std::count_if(items.begin(), items.end(), [](const HubItem& i) { return i.Installed; });
    };
    // The counts belong to the captured index, which holds items that are not installed too: of 78
    // collections 6 are installed. They change when the fixture is captured anew.
    EXPECT_EQ(collections->size(), 78u);
    EXPECT_EQ(installed(*collections), 6);
    EXPECT_EQ(parsers->size(), 85u);
    EXPECT_EQ(installed(*parsers), 7);
    EXPECT_EQ(scenarios->size(), 1u);
    EXPECT_EQ(overflows->size(), 4u);
    EXPECT_EQ(installed(*overflows), 0);
    // Picks some parser that is not installed; the check against `end()` must come before it is
    // read. Such an item has the status "disabled" and an empty version, which a caller must be
    // ready to show.
    auto absent = std::find_if(parsers->begin(), parsers->end(), [](const HubItem& i) { return !i.Installed; });
    ASSERT_NE(absent, parsers->end());
    EXPECT_EQ(absent->Status, "disabled");
    EXPECT_TRUE(absent->Version.empty());

    cscli.answer({"parsers", "list", "-a", "-o", "json"}, {.Stdout = "not json"});
    auto bad = cli->ListHubItems(ctx, HubKind::Parsers);
    ASSERT_FALSE(bad);
    EXPECT_THAT(operatorMessage(bad.error()), StartsWith("cscli's answer was not a JSON list of parsers ("));
    EXPECT_THAT(operatorMessage(bad.error()), ::testing::EndsWith("): it printed \"not json\""));

    // The engine's object names its kind: another kind's list is not this one's.
    cscli.answer({"parsers", "list", "-a", "-o", "json"}, {.Stdout = fixture("collections-list-all.json")});
    auto other = cli->ListHubItems(ctx, HubKind::Parsers);
    ASSERT_FALSE(other);
    EXPECT_THAT(operatorMessage(other.error()),
                StartsWith("cscli's answer was not a JSON list of parsers (no member \"parsers\"): it printed "));
}

// The description of one item is read field by field, then the two ways it can be refused: the
// tool says it does not know the item, or it answers about another one.
TEST_F(Operations, InspectAHubItem) {
    cscli.answer({"parsers", "inspect", "crowdsecurity/sshd-logs", "-o", "json"},
                 {.Stdout = fixture("parsers-detail-sshd-logs.json")});
    auto parser = cli->InspectHubItem(ctx, HubKind::Parsers, "crowdsecurity/sshd-logs");
    ASSERT_TRUE(parser) << parser.error().text();
    EXPECT_EQ(parser->Type, "parsers");
    EXPECT_EQ(parser->Stage, "s01-parse");
    EXPECT_EQ(parser->Description, "Parse openSSH logs");
    EXPECT_EQ(parser->Version, "2.0");
    EXPECT_EQ(parser->LocalVersion, "2.0");
    EXPECT_EQ(parser->LocalPath, "/etc/crowdsec/parsers/s01-parse/sshd-logs.yaml");
    EXPECT_EQ(parser->RemotePath, "parsers/s01-parse/crowdsecurity/sshd-logs.yaml");
    EXPECT_TRUE(parser->Installed && parser->Downloaded && parser->UpToDate);
    EXPECT_FALSE(parser->Tainted);  // the engine leaves "tainted" out when it is false
    EXPECT_THAT(parser->BelongsToCollections, ElementsAre("crowdsecurity/sshd"));

    // A tainted collection covers the opposite values: the flag is present, the lists of its parts
    // are filled, and it belongs to no other collection.
    cscli.answer({"collections", "inspect", "crowdsecurity/sshd", "-o", "json"},
                 {.Stdout = fixture("collections-detail-sshd-tainted.json")});
    auto collection = cli->InspectHubItem(ctx, HubKind::Collections, "crowdsecurity/sshd");
    ASSERT_TRUE(collection) << collection.error().text();
    EXPECT_TRUE(collection->Tainted);
    EXPECT_THAT(collection->Parsers, ElementsAre("crowdsecurity/sshd-logs"));
    EXPECT_THAT(collection->Scenarios, ElementsAre("crowdsecurity/ssh-bf", "crowdsecurity/ssh-slow-bf"));
    EXPECT_THAT(collection->BelongsToCollections, IsEmpty());

    // The engine's answer for an item it does not know: exit status 1 and a JSON log line.
    std::string missing = fixture("parsers-detail-missing.stderr");
    // The captured file goes on after the log line with a note on the exit status, which is not
    // something the tool printed. The text is cut at the word "exit" and the status is scripted
    // separately.
    cscli.answer({"parsers", "inspect", "crowdsecurity/nosuch", "-o", "json"},
                 {.Stderr = missing.substr(0, missing.find("exit")), .Exit = 1});
    auto unknown = cli->InspectHubItem(ctx, HubKind::Parsers, "crowdsecurity/nosuch");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(operatorMessage(unknown.error()), "unable to retrieve item.");

    cscli.clearCalls();
    EXPECT_FALSE(cli->InspectHubItem(ctx, HubKind::Parsers, "-x"));
    // Inspecting and changing check the name alike, and neither starts the program for a bad one.
    EXPECT_FALSE(cli->ChangeHubItem(ctx, HubKind::Parsers, HubAction::Upgrade, "a b"));
    EXPECT_THAT(cscli.calls(), IsEmpty());
    cscli.answer({"scenarios", "upgrade", "crowdsecurity/ssh-bf"},
                 fakes::cscliAnswers::hubUpgraded("crowdsecurity/ssh-bf"));
    ASSERT_TRUE(cli->ChangeHubItem(ctx, HubKind::Scenarios, HubAction::Upgrade, "crowdsecurity/ssh-bf"));
    EXPECT_THAT(cscli.calls(), ElementsAre(Args{"scenarios", "upgrade", "crowdsecurity/ssh-bf"}));

    // An answer about another item is no answer about this one.
    cscli.answer({"parsers", "inspect", "crowdsecurity/nginx-logs", "-o", "json"},
                 {.Stdout = fixture("parsers-detail-sshd-logs.json")});
    auto mixed = cli->InspectHubItem(ctx, HubKind::Parsers, "crowdsecurity/nginx-logs");
    ASSERT_FALSE(mixed);
    EXPECT_THAT(operatorMessage(mixed.error()),
                StartsWith("cscli's answer was not the JSON description of crowdsecurity/nginx-logs (it names "
                           "\"crowdsecurity/sshd-logs\")"));
}

// Each kind and action must map to its own words on the command line, so the record is compared in
// full and in order. That also shows that one action runs one command, with no extra listing
// before or after it.
TEST_F(Operations, HubActions) {
    using namespace fakes::cscliAnswers;
    cscli.answer({"collections", "install", "crowdsecurity/sshd"}, hubInstalled("collections", "crowdsecurity/sshd"));
    cscli.answer({"parsers", "install", "crowdsecurity/nginx-logs"},
                 hubInstalled("parsers", "crowdsecurity/nginx-logs"));
    cscli.answer({"scenarios", "install", "crowdsecurity/ssh-bf"}, {.Stderr = fixture("scenarios-install.stderr")});
    cscli.answer({"collections", "remove", "a"}, hubRemoved("a"));
    cscli.answer({"parsers", "remove", "b"}, hubRemoved("b"));
    cscli.answer({"scenarios", "remove", "c"}, hubRemoved("c"));
    // The captured install names LePresidente/gitea-bf: answered for crowdsecurity/ssh-bf it is not
    // this install's line of success, so the engine's own is scripted for that case below.
    cscli.answer({"scenarios", "install", "crowdsecurity/ssh-bf"}, hubInstalled("scenarios", "crowdsecurity/ssh-bf"));
    ASSERT_TRUE(cli->ChangeHubItem(ctx, HubKind::Collections, HubAction::Install, "crowdsecurity/sshd"));
    ASSERT_TRUE(cli->ChangeHubItem(ctx, HubKind::Parsers, HubAction::Install, "crowdsecurity/nginx-logs"));
    ASSERT_TRUE(cli->ChangeHubItem(ctx, HubKind::Scenarios, HubAction::Install, "crowdsecurity/ssh-bf"));
    ASSERT_TRUE(cli->ChangeHubItem(ctx, HubKind::Collections, HubAction::Remove, "a"));
    ASSERT_TRUE(cli->ChangeHubItem(ctx, HubKind::Parsers, HubAction::Remove, "b"));
    ASSERT_TRUE(cli->ChangeHubItem(ctx, HubKind::Scenarios, HubAction::Remove, "c"));
    EXPECT_THAT(cscli.calls(),
                ElementsAre(Args{"collections", "install", "crowdsecurity/sshd"},
                            Args{"parsers", "install", "crowdsecurity/nginx-logs"},
                            Args{"scenarios", "install", "crowdsecurity/ssh-bf"}, Args{"collections", "remove", "a"},
                            Args{"parsers", "remove", "b"}, Args{"scenarios", "remove", "c"}));
    cscli.clearCalls();
    // "--force" matters most here: the general guard lets flags through, so the check of item
    // names has to refuse it, or a name could switch on an option of cscli.
    for (const std::string& name : {std::string(""), std::string("-rf"), std::string("a b"), std::string("--force")}) {
        Status status = cli->ChangeHubItem(ctx, HubKind::Collections, HubAction::Install, name);
        ASSERT_FALSE(status) << name;
        EXPECT_EQ(status.error().text(), "invalid hub item name: " + quote(name));
        EXPECT_FALSE(cli->ChangeHubItem(ctx, HubKind::Scenarios, HubAction::Remove, name));
    }
    // Postoverflows are listed, inspected and upgraded, never installed or removed.
    EXPECT_FALSE(cli->ChangeHubItem(ctx, HubKind::Postoverflows, HubAction::Install, "crowdsecurity/rdns"));
    // The refusal depends on the kind alone, since the name is a valid one. The empty record shows
    // that it is decided before the program is started.
    EXPECT_FALSE(cli->ChangeHubItem(ctx, HubKind::Postoverflows, HubAction::Remove, "crowdsecurity/rdns"));
    EXPECT_THAT(cscli.calls(), IsEmpty());
}

// The real engine's answers to hub actions, each read as what it says was done.
TEST_F(Operations, HubActionsAsTheEngineAnswersThem) {
    const std::string item = "LePresidente/gitea-bf";
    // Pairs an action with a captured answer. `end` is read only for rows with a refusal, so its
    // value in the first three rows has no effect.
    struct Case {
        HubAction action;
        std::string file;
        const char* refusal;  // nullptr: done
        RunEnd end;
    } cases[] = {
        {HubAction::Install, "scenarios-install.stderr", nullptr, RunEnd::Refused},
        {HubAction::Remove, "scenarios-remove.stderr", nullptr, RunEnd::Refused},
        {HubAction::Upgrade, "scenarios-upgrade.stderr", nullptr, RunEnd::Refused},
        // An upgrade of an item that is not installed: level error, exit status 0.
        {HubAction::Upgrade, "scenarios-upgrade-not-installed.stderr", "Item 'LePresidente/gitea-bf' not found in hub",
         RunEnd::Refused},
        // A removal of an item that is not installed says nothing of it: the outcome is not known.
        {HubAction::Remove, "scenarios-remove-not-installed.stderr",
         "cscli's answer was not the line \"Removed symlink [LePresidente/gitea-bf] ...\": it printed \"Run 'sudo "
         "systemctl reload crowdsec' for the new configuration to be effective.\"",
         RunEnd::Unsettled},
    };
    for (const Case& c : cases) {
        // The vector is built from the action, with upgrade as what is left after install and
        // remove. An action added to the enumeration would be scripted as an upgrade until this
        // choice is extended.
        cscli.answer({"scenarios",
                      std::string(c.action == HubAction::Install  ? "install"
                                  : c.action == HubAction::Remove ? "remove"
                                                                  : "upgrade"),
                      item},
                     {.Stderr = fixture(c.file)});
        Status status = cli->ChangeHubItem(ctx, HubKind::Scenarios, c.action, item);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(status) << c.file << ": " << status.error().text();
            continue;
        }
        ASSERT_FALSE(status) << c.file;
        EXPECT_EQ(operatorMessage(status.error()), c.refusal) << c.file;
        EXPECT_EQ(runEnd(status.error()), c.end) << c.file;
    }
    // A collection that another one holds is not removed, exit status 0 and a warning.
    cscli.answer({"collections", "remove", "crowdsecurity/sshd"},
                 {.Stderr = fixture("collections-remove-held.stderr")});
    // The tool's warning runs over two lines and is passed on whole, because the second line names
    // the collection that stands in the way.
    Status held = cli->ChangeHubItem(ctx, HubKind::Collections, HubAction::Remove, "crowdsecurity/sshd");
    ASSERT_FALSE(held);
    EXPECT_EQ(operatorMessage(held.error()),
              "cscli did not remove crowdsecurity/sshd: crowdsecurity/sshd belongs to other collections :\n"
              "[crowdsecurity/linux]");
    // Refused and not Unsettled: the warning says plainly that nothing was removed, unlike the
    // silent answer in the table above.
    EXPECT_EQ(runEnd(held.error()), RunEnd::Refused);
}

// One call runs two commands, first the index and then the items. The step that failed is put in
// front of the error, and a failed update must keep the upgrade from running, since it would work
// from an old index.
TEST_F(Operations, HubUpdateStopsWhenTheUpdateFails) {
    cscli.answer({"hub", "update"}, {.Stderr = "offline\n", .Exit = 1});
    Status failed = cli->HubUpdate(ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "hub update: cscli hub update: exit status 1 \u2014 offline\n");
    EXPECT_THAT(cscli.calls(), ElementsAre(Args{"hub", "update"}));

    cscli.clearCalls();
    // Now the first step succeeds and the second fails. Both commands are in the record, and the
    // error begins with "hub upgrade".
    cscli.answer({"hub", "update"}, fakes::cscliAnswers::hubIndexUpdated());
    cscli.answer({"hub", "upgrade"}, {.Exit = 4});
    Status upgrade = cli->HubUpdate(ctx);
    ASSERT_FALSE(upgrade);
    EXPECT_EQ(upgrade.error().text(), "hub upgrade: cscli hub upgrade: exit status 4 \u2014 ");
    EXPECT_THAT(cscli.calls(), ElementsAre(Args{"hub", "update"}, Args{"hub", "upgrade"}));

    cscli.answer({"hub", "upgrade"}, {.Stderr = fixture("hub-upgrade.stderr")});
    EXPECT_TRUE(cli->HubUpdate(ctx));
    // An index that is already up to date is a success as well, though its line differs from the
    // one for an index that was fetched. The upgrade keeps the answer scripted just before.
    cscli.answer({"hub", "update"}, {.Stderr = fakes::toolLog("info", "hub index is up to date")});
    EXPECT_TRUE(cli->HubUpdate(ctx));
}

// The raw text is kept byte for byte next to the sections read from it, so a caller can still show
// the output as the tool wrote it.
TEST_F(Operations, GetMetrics) {
    const std::string raw = fixture("metrics.txt");
    cscli.answer({"metrics"}, {.Stdout = raw});
    auto metrics = cli->GetMetrics(ctx);
    ASSERT_TRUE(metrics) << metrics.error().text();
    EXPECT_EQ(metrics->Raw, raw);
    ASSERT_EQ(metrics->Sections.size(), 4u);
    EXPECT_EQ(metrics->Sections[0].Title, "Local Api Metrics:");
    EXPECT_THAT(cscli.calls(), ElementsAre(Args{"metrics"}));

    // Output that came before the failure is not returned as metrics; the error carries stderr
    // alone.
    cscli.answer({"metrics"}, {.Stdout = "some text", .Stderr = "err", .Exit = 1});
    auto failed = cli->GetMetrics(ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "cscli metrics: exit status 1 \u2014 err");
}

// --- Every command's answer checked for its shape. ---

// 3 KB of bytes of every value, the same at every run.
std::string garbage() {
    // A fixed seed, and a generator whose sequence the C++ standard lays down, give the same bytes
    // on each machine, so a failure can be repeated.
    std::mt19937 random(27);
    std::string bytes(3072, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Only whether an operation succeeded, and its error.
template <class T>
Status status(const Result<T>& result) {
    // The error is handed on as it is, so `operatorMessage` and `runEnd` can still read it.
    // Dropping the value lets operations with different results share one function type in the
    // table below.
    if (!result) return result.error();
    return Ok();
}

// One row of the table: a command, the operation that runs it and an answer of success. `args`
// must equal the vector that `call` produces, or the scripted answers would not reach it.
struct ShapeCase {
    const char* name;
    Args args;
    std::function<Status(const CLIClient&, const Context&)> call;
    FakeAnswer done;  // the engine's answer of success
    // Text of any shape, and nothing at all, are answers (metrics: text without tables is shown as
    // it stands, nothing is an engine with nothing to count yet); only bytes that are no text are not.
    bool anyText = false;
    Args before = {};  // a command that runs first, answered with its success
    // Its answer of success. It stays the same through the wrong answers, so a failure can be
    // traced to the command the row is about.
    FakeAnswer beforeDone = {};
};

// For every cscli command Palisor runs: its answer of success is taken; garbage, a JSON of
// another shape and nothing at all at exit status 0 are answers of the wrong shape, whose outcome
// is not known; an error line at exit status 0 is the tool's refusal. Each failure says in words
// what the answer was.
TEST_F(Operations, EveryCommandChecksTheShapeOfItsAnswer) {
    using namespace fakes::cscliAnswers;
    const std::string item = "crowdsecurity/ssh-bf";
    // These values must match the arguments written out in the "decisions add" row.
    const DecisionInput input{
        .Duration = "4h", .Scenario = "manual", .Scope = "Ip", .Type = "ban", .Value = "192.0.2.1"};
    const std::string credentials = cscli.directory() + "/credentials.yaml";
    {
        // The row for "config show" reads this file after the command, so it has to exist for the
        // good answer to succeed.
        std::ofstream out(credentials);
        out << "login: cscli-local\npassword: x\n";
    }
    // HubUpdate has two rows because it runs two commands: each row tests the answer of one while
    // the other succeeds. The fields are given by position, so those rows must write out `false`
    // for anyText to reach the fields after it.
    const ShapeCase cases[] = {
        {"decisions list",
         {"decisions", "list", "-o", "json"},
         [&](const CLIClient& c, const Context& x) { return status(c.ListDecisions(x, {})); },
         {.Stdout = fixture("decisions-list.json")}},
        {"decisions add",
         {"decisions", "add", "--duration", "4h", "--type", "ban", "--ip", "192.0.2.1", "--reason=manual"},
         [&](const CLIClient& c, const Context& x) { return c.AddDecision(x, input); },
         decisionAdded()},
        {"decisions delete",
         {"decisions", "delete", "--id", "7"},
         [](const CLIClient& c, const Context& x) { return c.DeleteDecision(x, 7); },
         decisionDeleted()},
        {"bouncers list",
         {"bouncers", "list", "-o", "json"},
         [&](const CLIClient& c, const Context& x) { return status(c.ListBouncers(x)); },
         {.Stdout = fixture("bouncers-list.json")}},
        {"bouncers add",
         {"bouncers", "add", "b1", "-o", "raw"},
         [](const CLIClient& c, const Context& x) { return status(c.AddBouncer(x, "b1")); },
         bouncerAdded()},
        {"bouncers delete",
         {"bouncers", "delete", "b1"},
         [](const CLIClient& c, const Context& x) { return c.DeleteBouncer(x, "b1"); },
         bouncerDeleted("b1")},
        {"machines list",
         {"machines", "list", "-o", "json"},
         [](const CLIClient& c, const Context& x) { return status(c.ListMachines(x)); },
         {.Stdout = fixture("machines-list.json")}},
        {"machines delete",
         {"machines", "delete", "m1"},
         [](const CLIClient& c, const Context& x) { return c.DeleteMachine(x, "m1"); },
         machineDeleted("m1")},
        {"machines validate",
         {"machines", "validate", "m1"},
         [](const CLIClient& c, const Context& x) { return c.ValidateMachine(x, "m1"); },
         machineValidated("m1")},
        {"config show",
         {"config", "show", "-o", "json"},
         [](const CLIClient& c, const Context& x) { return status(c.ClientLogin(x)); },
         {.Stdout = R"({"API":{"Client":{"CredentialsFilePath":")" + credentials + R"("}}})"}},
        {"hub list",
         {"collections", "list", "-a", "-o", "json"},
         [](const CLIClient& c, const Context& x) { return status(c.ListHubItems(x, HubKind::Collections)); },
         {.Stdout = fixture("collections-list-all.json")}},
        {"hub inspect",
         {"parsers", "inspect", "crowdsecurity/sshd-logs", "-o", "json"},
         [](const CLIClient& c, const Context& x) {
             return status(c.InspectHubItem(x, HubKind::Parsers, "crowdsecurity/sshd-logs"));
         },
         {.Stdout = fixture("parsers-detail-sshd-logs.json")}},
        {"hub install",
         {"scenarios", "install", item},
         [&](const CLIClient& c, const Context& x) {
             return c.ChangeHubItem(x, HubKind::Scenarios, HubAction::Install, item);
         },
         hubInstalled("scenarios", item)},
        {"hub remove",
         {"scenarios", "remove", item},
         [&](const CLIClient& c, const Context& x) {
             return c.ChangeHubItem(x, HubKind::Scenarios, HubAction::Remove, item);
         },
         hubRemoved(item)},
        {"hub upgrade of an item",
         {"scenarios", "upgrade", item},
         [&](const CLIClient& c, const Context& x) {
             return c.ChangeHubItem(x, HubKind::Scenarios, HubAction::Upgrade, item);
         },
         hubUpgraded(item)},
        {"hub update",
         {"hub", "update"},
         [](const CLIClient& c, const Context& x) { return c.HubUpdate(x); },
         hubIndexUpdated(),
         false,
         {"hub", "upgrade"},
         hubItemsUpgraded()},
        {"hub upgrade",
         {"hub", "upgrade"},
         [](const CLIClient& c, const Context& x) { return c.HubUpdate(x); },
         hubItemsUpgraded(),
         false,
         {"hub", "update"},
         hubIndexUpdated()},
        {"metrics",
         {"metrics"},
         [](const CLIClient& c, const Context& x) { return status(c.GetMetrics(x)); },
         {.Stdout = fixture("metrics.txt")},
         true},
    };
    const std::string errorLine = fakes::toolLog("error", "something went wrong");
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripted before the operation is called, as both commands run within that one call.
        if (!c.before.empty()) cscli.answer(c.before, c.beforeDone);
        // The good answer comes first: if it were not accepted, the failures further down would
        // prove nothing about the shape.
        cscli.answer(c.args, c.done);
        Status good = c.call(*cli, ctx);
        ASSERT_TRUE(good) << good.error().text();

        // An empty `shown` means that the end of the message is not compared, as for the garbage,
        // whose bytes are not spelt out here.
        struct Wrong {
            const char* what;
            FakeAnswer answer;
            std::string shown;  // how the words show the answer's first line
        } wrongs[] = {
            {"garbage", {.Stdout = garbage()}, ""},
            {"another shape",
             {.Stdout = R"({"unexpected":{"shape":[1,2,3]}})"},
             R"(it printed "{\"unexpected\":{\"shape\":[1,2,3]}}")"},
            {"nothing", {}, "it printed nothing"},
        };
        for (const Wrong& wrong : wrongs) {
            SCOPED_TRACE(wrong.what);
            // Skips the answers that count as good for free text. `what` is turned into a
            // std::string so that the characters are compared and not two pointers.
            if (c.anyText && std::string(wrong.what) != "garbage") continue;
            cscli.answer(c.args, wrong.answer);
            Status failed = c.call(*cli, ctx);
            ASSERT_FALSE(failed);
            std::string words = operatorMessage(failed.error());
            EXPECT_THAT(words, HasSubstr("cscli's answer was not "));
            if (!wrong.shown.empty()) {
                EXPECT_THAT(words, ::testing::EndsWith(wrong.shown));
            }
            // The run ended with status 0, so the command may well have done its work. The caller
            // is told that the outcome is open, not that nothing happened.
            EXPECT_EQ(runEnd(failed.error()), RunEnd::Unsettled);
        }
        // An error line refuses the run even beside the line of success.
        FakeAnswer complaint = c.done;
        // Added after what is already there, so an answer on stdout or a line of success on stderr
        // stays in place. The complaint must win over it.
        complaint.Stderr += errorLine;
        cscli.answer(c.args, complaint);
        Status refused = c.call(*cli, ctx);
        ASSERT_FALSE(refused);
        EXPECT_THAT(operatorMessage(refused.error()), ::testing::EndsWith("something went wrong"));
        EXPECT_EQ(runEnd(refused.error()), RunEnd::Refused);
    }
}

// The rights learned from the owner's commands: a refusal is remembered until that same command
// runs, another command's success leaves it, and concurrent runs and reads share it safely.
TEST_F(Operations, RightsRefusalStandsUntilThatCommandRuns) {
    // The tool wraps the cause in a prefix and repeats the path in it. The words expected below
    // keep the cause and the path once and add the command that helps.
    const std::string refusal =
        "time=\"x\" level=fatal msg=\"unable to create new database client: unable to set perms on /db: chmod /db: "
        "operation not permitted\"\n";
    // "[]" is a valid list for machines and for parsers, so the two other commands succeed without
    // answers of their own.
    cscli.answerDefault({.Stdout = "[]"});
    cscli.answer({"bouncers", "list", "-o", "json"}, {.Stderr = refusal, .Exit = 1});
    // Before the first command has run nothing is known about the rights, and that is reported as
    // no problem.
    EXPECT_EQ(cli->rightsProblem(), std::nullopt);
    EXPECT_FALSE(cli->ListBouncers(ctx));
    // Compared as a whole, because it is the advice an operator follows: what could not be opened,
    // why, and what to run.
    const std::string words =
        "cscli may not open the engine's database: unable to set perms on /db: operation not permitted; run "
        "`systemctl enable --now palisor-cscli.socket` to allow it";
    EXPECT_EQ(cli->rightsProblem(), words);
    EXPECT_TRUE(cli->ListMachines(ctx));                    // another owner's command
    EXPECT_TRUE(cli->ListHubItems(ctx, HubKind::Parsers));  // a read of this user
    EXPECT_EQ(cli->rightsProblem(), words);
    // A failure of another kind teaches nothing of the rights.
    cscli.answer({"bouncers", "list", "-o", "json"}, {.Stderr = "level=fatal msg=\"the engine is busy\"\n", .Exit = 1});
    // The command fails again, but for another reason. Neither a new problem is recorded nor the
    // old one cleared, since such a failure does not show whether the database could be opened.
    EXPECT_FALSE(cli->ListBouncers(ctx));
    EXPECT_EQ(cli->rightsProblem(), words);

    // The command that was refused now succeeds, which is what clears the remembered problem. The
    // threads then run it while reading the state.
    cscli.answer({"bouncers", "list", "-o", "json"}, {.Stdout = "[]"});
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Four threads with five rounds each make 20 runs mixed with 20 reads. Their results are
        // ignored on purpose: a race would show as a crash, a sanitizer report or a wrong final
        // state. The threads reach the client through `this`, so they must end before the fixture
        // does.
        threads.emplace_back([this] {
            for (int run = 0; run < 5; ++run) {
                (void)cli->ListBouncers(ctx);
                (void)cli->rightsProblem();
            }
        });
    }
    // Joined before the last check, so that it sees the state after the final run and no thread
    // still uses the client.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cli->rightsProblem(), std::nullopt);
}

}  // namespace
}  // namespace palisor::crowdsec
