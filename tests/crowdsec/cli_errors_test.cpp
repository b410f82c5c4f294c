// Operator words for failed cscli runs: the tool's log lines in both of its formats, the run's
// failures that leave no such line, and the prefixes of wrappers.
#include "crowdsec/cli_errors.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/context.h"
#include "crowdsec/cli.h"
#include "crowdsec/process.h"
#include "fakes/fake_cscli.h"

namespace palisor::crowdsec {
namespace {

std::string fixture(const std::string& name) {
    // A file that cannot be opened gives an empty string here, so a misspelt fixture name shows up
    // as a failed comparison and not as an error of its own.
    std::ifstream in(std::string(PALISOR_FIXTURES_DIR) + "/crowdsec/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The standard error of a fixture, without the "exit N" line that records the status.
std::string stderrOf(const std::string& name) {
    std::string text = fixture(name);
    // Searches from the end, so an "exit " inside a message stays. "a\nexit 1\n" gives "a\n", and
    // without such a line rfind returns npos and the whole text is kept.
    return text.substr(0, text.rfind("exit "));
}

struct LineCase {
    std::string line;
    // When false, level and message are not compared, so those rows leave them empty.
    bool known;
    std::string level;
    std::string message;
};

TEST(ParseToolLogLine, BothFormats) {
    const LineCase cases[] = {
        {R"(time="20-12-2026 14:51:54" level=fatal msg="unable to create bouncer: bouncer dup already exists")", true,
         "fatal", "unable to create bouncer: bouncer dup already exists"},
        {R"(time="x" level=info msg=done)", true, "info", "done"},
        {R"(level=error msg="a \"quoted\" word, a \\ and a tab\t and \u00e9" extra=1)", true, "error",
         "a \"quoted\" word, a \\ and a tab\t and \xC3\xA9"},
        {R"({"level":"fatal","msg":"unable to retrieve item.","time":"2026-12-20T14:57:54Z"})", true, "fatal",
         "unable to retrieve item."},
        {R"({"msg":"no level"})", false, "", ""},
        {"Error: unknown flag: --nope", false, "", ""},
        {R"(level=fatal msg="never closed)", false, "", ""},
        {"", false, "", ""},
    };
    for (const LineCase& c : cases) {
        // A fresh result for each case, so that no level or message of an earlier line can make a
        // later one pass.
        ToolLogLine parsed;
        EXPECT_EQ(parseToolLogLine(c.line, parsed), c.known) << c.line;
        if (!c.known) continue;
        EXPECT_EQ(parsed.level, c.level) << c.line;
        EXPECT_EQ(parsed.message, c.message) << c.line;
    }
}

// An error as CLIClient::run makes it for a run that ended with `exitStatus` (or `signal`).
Error failedRun(std::string command, std::string stderrText, int exitStatus, int signal = 0) {
    // A signal other than 0 wins over the exit status, so the SIGKILL and SIGSEGV cases can leave
    // the status at 0.
    std::string cause = signal != 0 ? "signal: " + signalName(signal) : "exit status " + std::to_string(exitStatus);
    Error exit = Error::withPayload(cause, ExitError{exitStatus, signal});
    // Must be built before the return, which moves command and stderrText into the payload; after
    // that they could no longer be read.
    std::string text = "cscli " + command + ": " + cause + " \u2014 " + stderrText;
    // Two layers: the inner error carries how the process ended, the outer one the command and its
    // standard error. The words may need either. The false says that this is no owner's command,
    // which keeps the advice on rights out of these cases.
    return Error::wrapText(text, exit,
                           CliFailure{std::move(command), std::move(stderrText), false, RunEnd::Unsettled, {}});
}

struct WordsCase {
    std::string name;
    Error error;
    std::string words;
};

TEST(OperatorMessage, Cases) {
    // An info line gives no reason for a failure. Put before a fatal line, behind an error line
    // and alone, it must be passed over each time.
    const std::string info = "time=\"x\" level=info msg=\"push and pull to Central API disabled\"\n";
    // The rows follow the order of preference: a fatal line, then an error line, then the first
    // line with text if it is no log line, and at last the way the run ended. Errors that carry no
    // CliFailure give the first line of their own text.
    const WordsCase cases[] = {
        {"the fatal line of a real refusal",
         failedRun("bouncers add dupe -o raw", stderrOf("bouncers-add-exists.stderr"), 1),
         "unable to create bouncer: bouncer dupe already exists"},
        {"the fatal line after info lines",
         failedRun("machines validate m", info + "time=\"x\" level=fatal msg=\"machine not found\"\n", 1),
         "machine not found"},
        {"an error line when there is no fatal one",
         failedRun("hub update", "time=\"x\" level=error msg=\"cannot reach the hub\"\n" + info, 1),
         "cannot reach the hub"},
        {"the JSON format of -o json",
         failedRun("parsers inspect x -o json", stderrOf("parsers-detail-missing.stderr"), 1),
         "unable to retrieve item."},
        {"an offline install's whole message",
         failedRun("collections install crowdsecurity/vsftpd", stderrOf("collections-install-offline.stderr"), 1),
         "Error while installing 'crowdsecurity/vsftpd': while downloading crowdsecurity/vsftpd: failed to download "
         "item : while downloading https://hub-cdn.crowdsec.net/master/collections/crowdsecurity/vsftpd.yaml: Get "
         "\"https://hub-cdn.crowdsec.net/master/collections/crowdsecurity/vsftpd.yaml\": dial tcp: lookup "
         "hub-cdn.crowdsec.net on 10.255.255.53:53: no such host"},
        {"a text that is no log line",
         failedRun("decisions list --nope", "\nError: unknown flag: --nope\nUsage: ...\n", 1),
         "Error: unknown flag: --nope"},
        {"nothing on standard error", failedRun("metrics", "", 2),
         "cscli metrics failed with exit status 2 and gave no reason"},
        {"only info lines", failedRun("metrics", info, 1),
         "cscli metrics failed with exit status 1 and gave no reason"},
        {"killed at the time limit", failedRun("metrics", "", 0, SIGKILL),
         "cscli did not finish in time and was stopped"},
        {"another signal", failedRun("metrics", "", 0, SIGSEGV), "cscli was ended by signal: segmentation fault"},
        {"a wrapper's prefix is kept",
         Error::wrap("hub update", failedRun("hub update", "level=fatal msg=\"offline\"\n", 1)), "hub update: offline"},
        {"not a cscli failure: the first line", Error("parse bouncers: bad\noutput: <html>..."), "parse bouncers: bad"},
        {"a guard refusal", Error("invalid hub item name: \"-x\""), "invalid hub item name: \"-x\""},
    };
    for (const WordsCase& c : cases) EXPECT_EQ(operatorMessage(c.error), c.words) << c.name;
}

TEST(OperatorMessage, IsBoundedOnACharacterBoundary) {
    // One byte short of the limit, so the two bytes of the following \xC3\xA9 lie on either side
    // of it. A cut at exactly MaxOperatorMessage bytes would leave half a character.
    std::string message(MaxOperatorMessage - 1, 'a');
    message += "\xC3\xA9 and more";
    Error error = failedRun("x", "level=fatal msg=\"" + message + "\"", 1);
    std::string words = operatorMessage(error);
    // The cut moves back to the start of that character. The ellipsis is added to the kept text
    // and is not counted within the limit.
    EXPECT_EQ(words, std::string(MaxOperatorMessage - 1, 'a') + "\u2026");
}

// The runner itself attaches what operatorMessage reads: a real child's standard error, and the
// failure to start one.
TEST(OperatorMessage, FromTheRunner) {
    fakes::FakeCscli cscli;
    // The fake gives this answer to exactly the arguments listed, so the test also depends on how
    // DeleteBouncer builds its command line.
    cscli.answer(
        {"bouncers", "delete", "b1"},
        {.Stderr = "time=\"x\" level=fatal msg=\"unable to delete bouncer 'b1': bouncer doesn't exist\"\n", .Exit = 1});
    Context ctx = Context::background();
    auto cli = NewCLIClient(cscli.path());
    Status deleted = cli->DeleteBouncer(ctx, "b1");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(operatorMessage(deleted.error()), "unable to delete bouncer 'b1': bouncer doesn't exist");

    auto missing = NewCLIClient("/nonexistent/cscli");
    Status notRun = missing->DeleteBouncer(ctx, "b1");
    ASSERT_FALSE(notRun);
    // rfind with position 0 tests for a prefix. The reason behind it comes from the system, so its
    // wording is not pinned down.
    EXPECT_EQ(operatorMessage(notRun.error()).rfind("cscli could not be started: ", 0), 0U)
        << operatorMessage(notRun.error());
    EXPECT_EQ(runEnd(notRun.error()), RunEnd::NotStarted);
}

// What became of a run is named as it was: started and stopped, or never started.
TEST(OperatorMessage, NamesWhatBecameOfTheRun) {
    fakes::FakeCscli cscli;
    auto cli = NewCLIClient(cscli.path());
    // The cap is 1 MiB and the fake writes 2 MB, so the runner has to stop the child in the middle
    // of its output.
    cli->setMaxOutputBytes(size_t{1} << 20);
    cscli.answerDefault({.FloodMegabytes = 2});
    auto large = cli->ListMachines(Context::background());
    ASSERT_FALSE(large);
    EXPECT_EQ(operatorMessage(large.error()),
              "cscli's output was larger than 1 MB (setting max_engine_answer_mb) and it was stopped");
    // The child had started and may have done part of its work before it was stopped, so its
    // outcome is open. NotStarted would claim that nothing happened.
    EXPECT_EQ(runEnd(large.error()), RunEnd::Unsettled);

    // The fake sleeps for 5 s against a limit of 200 ms, a gap wide enough for the deadline to
    // pass first on a slow machine too.
    cscli.answerDefault({.SleepMilliseconds = 5000});
    auto late = cli->ListMachines(Context::withTimeout(Context::background(), std::chrono::milliseconds(200)));
    ASSERT_FALSE(late);
    EXPECT_EQ(operatorMessage(late.error()), "cscli did not finish in time and was stopped");
    EXPECT_EQ(runEnd(late.error()), RunEnd::Unsettled);

    Context ended = Context::withCancel(Context::background());
    // Cancelled before the call, so the runner finds the context already ended and starts no
    // child.
    ended.cancel();
    auto calledOff = cli->ListMachines(ended);
    ASSERT_FALSE(calledOff);
    EXPECT_EQ(operatorMessage(calledOff.error()), "cscli was not started: the request was called off");
    EXPECT_EQ(runEnd(calledOff.error()), RunEnd::NotStarted);
    // A time limit of zero has passed by the time the runner looks at it. The words differ from
    // those of the late run above because no child was started.
    auto expired = cli->ListMachines(Context::withTimeout(Context::background(), std::chrono::nanoseconds(0)));
    ASSERT_FALSE(expired);
    EXPECT_EQ(operatorMessage(expired.error()), "cscli was not started: the time for this request had run out");

    // A guard's refusal runs nothing, and is no run's end.
    Status guarded = cli->DeleteBouncer(Context::background(), "a b");
    ASSERT_FALSE(guarded);
    // Empty and not NotStarted: the name "a b" is refused before any run is attempted, so the
    // error says nothing about a run.
    EXPECT_EQ(runEnd(guarded.error()), std::nullopt);
}

// A refusal of the system to an owner's command (the engine's files, the helper) is put in words
// with what to run; the same failure of another command, and other failures, are not.
TEST(RightsWords, SayWhatMayNotBeDoneAndWhatToRun) {
    // Each set of words about rights ends with this text, while the part before it says what was
    // refused.
    const std::string hint = "; run `systemctl enable --now palisor-cscli.socket` to allow it";
    struct Case {
        const char* name;
        std::string stderrText;
        bool owner;
        // Empty when the failure is not one of rights, or when the command is not an owner's.
        std::optional<std::string> words;
    };
    // Database and NotAnOwnerCommand share one standard error and differ in the owner flag alone,
    // which shows that the flag decides. EngineAnswer is an owner's command whose failure is an
    // ordinary refusal, so it gets no advice. The helper's line is known by its "palisor-cscli: "
    // prefix, which is dropped from the words.
    const Case cases[] = {
        {"Database", stderrOf("bouncers-add-unprivileged.stderr"), true,
         "cscli may not open the engine's database: unable to set perms on /var/lib/crowdsec/data/crowdsec.db: "
         "operation not permitted" +
             hint},
        {"HubFiles", stderrOf("parsers-remove-unprivileged.stderr"), true,
         "cscli may not change the engine's files: unable to disable crowdsecurity/sshd-logs : while removing "
         "symlink: remove /etc/crowdsec/parsers/s01-parse/sshd-logs.yaml: permission denied" +
             hint},
        {"ReadOnlyDatabase", R"({"level":"fatal","msg":"attempt to write a readonly database"})", true,
         "cscli may not open the engine's database: attempt to write a readonly database" + hint},
        {"Helper", "palisor-cscli: refused: /opt/cscli may be changed by another user than root\n", true,
         "cscli may not run as the engine's owner: refused: /opt/cscli may be changed by another user than root" +
             hint},
        {"NotAnOwnerCommand", stderrOf("bouncers-add-unprivileged.stderr"), false, std::nullopt},
        {"EngineAnswer", stderrOf("bouncers-add-exists.stderr"), true, std::nullopt},
        {"NoStderr", "", true, std::nullopt},
    };
    for (const Case& c : cases) {
        // Built by hand and not with failedRun, because the owner flag has to vary and the run's
        // end is Refused here.
        Error failed = Error::wrapText("cscli x: exit status 1 — " + c.stderrText,
                                       Error::withPayload("exit status 1", ExitError{1, 0}),
                                       CliFailure{"x", c.stderrText, c.owner, RunEnd::Refused, {}});
        EXPECT_EQ(rightsWords(failed), c.words) << c.name;
        // The page's words are the same.
        if (c.words) {
            // rightsWords gives its text before pageLine has been applied, so the expected value
            // has to go through pageLine to match the message for the page.
            EXPECT_EQ(operatorMessage(failed), pageLine(*c.words)) << c.name;
        }
    }
}

}  // namespace
}  // namespace palisor::crowdsec
