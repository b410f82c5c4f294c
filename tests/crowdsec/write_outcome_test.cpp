// Which failed writes may have been made, or may still be, and how settle() turns a write and its
// check into an outcome. The pages' use of it runs in tests/handlers/write_faults_test.cpp.
#include "crowdsec/write_outcome.h"

#include <gtest/gtest.h>

#include "crowdsec/cli_errors.h"

namespace palisor::crowdsec {
namespace {

// Makes the error of a failed cscli run from the parts that vary between cases. `unexpected` stays
// empty unless the case is an answer in the wrong shape, which sets it apart from a run that was
// stopped with the same `RunEnd::Unsettled`.
Error cscliFailure(std::string command, RunEnd end, std::string stderrText, std::string unexpected = {}) {
    return Error::withPayload("cscli " + command + ": failed",
                              CliFailure{std::move(command), std::move(stderrText), false, end, std::move(unexpected)});
}

// The message goes in unescaped, so a case whose message has inner quotes must write them as \"
// itself, as the raw strings below do.
std::string fatal(const std::string& message) { return "time=\"x\" level=fatal msg=\"" + message + "\"\n"; }

// One failure and the two answers expected for it. In the table a failure that may still act may
// also have acted, so the pair false, true does not occur.
struct FateCase {
    const char* name;
    Error error;
    bool mayHaveActed;
    bool mayStillAct;
};

TEST(WriteOutcome, WhatAFailureLeavesOpen) {
    // The payload decides, not the message. A status of 404 rules the change out, while 500 and
    // 504 leave it open. For cscli the command counts too: a stopped "bouncers delete" can do
    // nothing more, but a stopped "decisions add" may have sent a request that is still being
    // served. `RunEnd::Refused` is not enough for a decisions command either: "connection refused"
    // means nothing was sent, EOF means the request may have gone through.
    const FateCase cases[] = {
        {"a refusal of the Local API", Error::withPayload(ErrorCode::NotFound, "lapi status 404", LapiError{404, ""}),
         false, false},
        {"the engine failed after the request arrived",
         Error::withPayload(ErrorCode::Unavailable, "lapi status 500", LapiError{500, "{}"}), true, false},
        {"a proxy's time-out", Error::withPayload(ErrorCode::Timeout, "lapi status 504", LapiError{504, ""}), true,
         false},
        {"nothing sent",
         Error::withPayload("lapi DELETE /v1/alerts/5: refused", LapiRequestError{"DELETE", "/", false}), false, false},
        {"sent, never answered",
         Error::withPayload(ErrorCode::Timeout, "lapi DELETE /v1/alerts/5: late",
                            LapiRequestError{"DELETE", "/", true}),
         true, true},
        {"an answer too large", Error::withPayload(ErrorCode::TooLarge, "too large", AnswerTooLarge{1}), true, false},
        {"an answer that did not read", Error::withPayload("lapi decode response: x", UndecodedAnswer{200}), true,
         false},
        {"cscli not started", cscliFailure("bouncers delete b", RunEnd::NotStarted, ""), false, false},
        {"cscli refused", cscliFailure("bouncers delete b", RunEnd::Refused, fatal("bouncer doesn't exist")), false,
         false},
        {"cscli stopped", cscliFailure("bouncers delete b", RunEnd::Unsettled, ""), true, false},
        {"cscli answered in the wrong shape", cscliFailure("bouncers delete b", RunEnd::Unsettled, "", "wrong"), true,
         false},
        // The decisions commands are clients of the Local API: their words tell what became of their request.
        {"the Local API refused cscli's request",
         cscliFailure("decisions delete --id 999", RunEnd::Refused,
                      fatal("Unable to delete decision : API error: decision with id '999' doesn't exist: unable to "
                            "delete")),
         false, false},
        {"cscli refused before sending",
         cscliFailure("decisions add --ip 01.2.3.4", RunEnd::Refused, fatal("01.2.3.4 isn't a valid ip")), false,
         false},
        {"cscli could not connect",
         cscliFailure("decisions add --ip 192.0.2.99", RunEnd::Refused,
                      fatal(R"(Post \"http://127.0.0.1:1/v1/alerts\": could not get jwt token: Post )"
                            R"(\"http://127.0.0.1:1/v1/watchers/login\": dial tcp 127.0.0.1:1: connect: connection )"
                            "refused")),
         false, false},
        {"cscli's request got no answer",
         cscliFailure("decisions delete --id 5", RunEnd::Refused,
                      fatal(R"(Unable to delete decision : Delete \"http://127.0.0.1:8080/v1/decisions/5\": EOF)")),
         true, true},
        {"cscli stopped amid its request", cscliFailure("decisions add --ip 192.0.2.9", RunEnd::Unsettled, ""), true,
         true},
        {"cscli answered in the wrong shape after its request",
         cscliFailure("decisions add --ip 192.0.2.9", RunEnd::Unsettled, "", "wrong"), true, false},
        {"a guard's refusal", Error("unsafe cscli argument"), false, false},
    };
    // EXPECT lets the loop go on after a mismatch, and the name tells which case failed.
    for (const FateCase& c : cases) {
        EXPECT_EQ(mayHaveActed(c.error), c.mayHaveActed) << c.name;
        EXPECT_EQ(mayStillAct(c.error), c.mayStillAct) << c.name;
    }
}

TEST(WriteOutcome, SettleChecksOnlyWhatMayHaveBeenDone) {
    int checks = 0;
    // Makes a check with a fixed finding. `done` is captured by value because the returned lambda
    // outlives this call; `checks` is shared, so it counts the runs of all checks made here.
    auto found = [&](bool done) {
        return [&checks, done](const Context& ctx) -> Result<Finding> {
            ++checks;
            // settle() must give the check a context with a deadline.
            EXPECT_TRUE(ctx.remaining().has_value());
            return Finding{done, done ? "gone" : "still there"};
        };
    };
    // The finding contradicts the write on purpose: had it been used, done() would not hold.
    WriteOutcome succeeded = settle(Ok(), found(false));
    EXPECT_TRUE(succeeded.done());
    EXPECT_FALSE(succeeded.checked());
    EXPECT_EQ(checks, 0);

    // Again a contradicting finding: NotDone can only come from the refusal itself.
    WriteOutcome refused = settle(Error::withPayload("404", LapiError{404, ""}), found(true));
    EXPECT_EQ(refused.state, WriteState::NotDone);
    EXPECT_FALSE(refused.checked());
    EXPECT_EQ(checks, 0);

    // A 502 may have acted but cannot act any more, so the finding is final both ways: Done when
    // found, NotDone when not.
    Error answeredBadly = Error::withPayload("lapi status 502", LapiError{502, ""});
    WriteOutcome done = settle(answeredBadly, found(true));
    EXPECT_EQ(done.state, WriteState::Done);
    EXPECT_EQ(done.found, "gone");
    WriteOutcome notDone = settle(answeredBadly, found(false));
    EXPECT_EQ(notDone.state, WriteState::NotDone);
    EXPECT_EQ(notDone.found, "still there");

    // Not answered at all: not finding the change is no proof.
    Error late = Error::withPayload(ErrorCode::Timeout, "late", LapiRequestError{"DELETE", "/", true});
    // The same negative finding as for the 502 gives Unknown here, since the request may still be
    // carried out after the check.
    WriteOutcome pending = settle(late, found(false));
    EXPECT_EQ(pending.state, WriteState::Unknown);
    EXPECT_EQ(pending.found, "still there");
    EXPECT_FALSE(pending.checkFailure);
    // Two checks for the 502 and one for the late write; the success and the refusal added none.
    EXPECT_EQ(checks, 3);

    // When the check itself fails, the outcome keeps both errors apart: the write's in `failure`,
    // the check's in `checkFailure`.
    WriteOutcome unchecked = settle(late, [](const Context&) -> Result<Finding> { return Error("the check failed"); });
    EXPECT_EQ(unchecked.state, WriteState::Unknown);
    ASSERT_TRUE(unchecked.checkFailure);
    EXPECT_EQ(unchecked.checkFailure->text(), "the check failed");
    ASSERT_TRUE(unchecked.failure);
    EXPECT_EQ(unchecked.failure->text(), "late");
}

}  // namespace
}  // namespace palisor::crowdsec
