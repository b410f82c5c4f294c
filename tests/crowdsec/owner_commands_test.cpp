// The forms of the engine owner's commands: what fills them, what does not, and that they are
// exactly the commands of CLIClient that need the owner.
#include "crowdsec/owner_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "crowdsec/cli.h"
#include "crowdsec/engine_control.h"
#include "fakes/cscli_answers.h"
#include "fakes/fake_cscli.h"

namespace palisor::crowdsec {
namespace {

using Args = std::vector<std::string>;

TEST(MatchOwnerCommand, FillsOnlyTheFormsWordForWord) {
    const Args owners[] = {
        {"bouncers", "list", "-o", "json"},
        {"bouncers", "add", "web_1-a", "-o", "raw"},
        {"bouncers", "delete", "b"},
        {"machines", "list", "-o", "json"},
        {"machines", "delete", "web-01.example.com"},
        {"machines", "validate", "a@b:c/d"},
        {"collections", "install", "crowdsecurity/sshd"},
        {"parsers", "remove", "crowdsecurity/sshd-logs"},
        {"scenarios", "upgrade", "crowdsecurity/ssh-bf"},
        {"postoverflows", "upgrade", "crowdsecurity/rdns"},
        {"hub", "update"},
        {"hub", "upgrade"},
    };
    for (const Args& args : owners) EXPECT_NE(MatchOwnerCommand(args), nullptr) << ::testing::PrintToString(args);

    const Args others[] = {
        {},
        {"bouncers"},
        {"bouncers", "list"},                           // a form is whole
        {"bouncers", "list", "-o", "raw"},              // its fixed words are fixed
        {"bouncers", "list", "-o", "json", "--all"},    // and nothing follows it
        {"bouncers", "add", "-o", "-o", "raw"},         // a name is never an option
        {"bouncers", "add", "two words", "-o", "raw"},  // nor holds a space
        {"bouncers", "add", std::string(65, 'b'), "-o", "raw"},
        {"bouncers", "add", "b", "--key", "chosen", "-o", "raw"},
        {"bouncers", "delete", "b;rm"},
        {"machines", "delete", "-f"},
        {"machines", "add", "m", "--auto"},                  // registering writes credentials: not a form
        {"postoverflows", "install", "crowdsecurity/rdns"},  // the pages never install those
        {"decisions", "list", "-o", "json"},                 // reads of the Local API stay unprivileged
        {"collections", "list", "-a", "-o", "json"},
        {"metrics"},
        {"config", "show", "-o", "json"},
        {"hub", "update", "--force"},
    };
    for (const Args& args : others) EXPECT_EQ(MatchOwnerCommand(args), nullptr) << ::testing::PrintToString(args);
}

// The table and the client agree: every command CLIClient sends that opens the database or changes
// the hub is a form, and none of its reads is.
TEST(MatchOwnerCommand, CoversExactlyTheClientsOwnerCommands) {
    fakes::FakeCscli cscli;
    cscli.answerDefault({.Stdout = "[]"});
    cscli.answer({"bouncers", "add", "b1", "-o", "raw"}, {.Stdout = "KEY"});
    // The upgrade runs only after an update that says it read the index.
    cscli.answer({"hub", "update"}, fakes::cscliAnswers::hubIndexUpdated());
    CLIClient cli(fakes::FakeCscli::path());
    Context ctx = Context::background();
    (void)cli.ListBouncers(ctx);
    (void)cli.AddBouncer(ctx, "b1");
    (void)cli.DeleteBouncer(ctx, "b1");
    (void)cli.ListMachines(ctx);
    (void)cli.DeleteMachine(ctx, "m1");
    (void)cli.ValidateMachine(ctx, "m1");
    for (HubKind kind : {HubKind::Collections, HubKind::Parsers, HubKind::Scenarios}) {
        for (HubAction action : {HubAction::Install, HubAction::Remove, HubAction::Upgrade}) {
            (void)cli.ChangeHubItem(ctx, kind, action, "crowdsecurity/x");
        }
    }
    (void)cli.ChangeHubItem(ctx, HubKind::Postoverflows, HubAction::Upgrade, "crowdsecurity/x");
    (void)cli.HubUpdate(ctx);
    // Simulation mode, set through the engine's controls (each change read back with a status).
    EngineControl control(std::make_shared<CLIClient>(fakes::FakeCscli::path()), ControlSettings{});
    for (const char* scenario : {"crowdsecurity/x", ""}) {
        for (bool on : {true, false}) (void)control.SetSimulation(ctx, scenario, on);
    }
    std::vector<Args> owners = cscli.calls();
    std::erase(owners, Args{"simulation", "status"});
    EXPECT_EQ(owners.size(), std::size(OwnerCommands));
    for (const Args& args : owners) EXPECT_NE(MatchOwnerCommand(args), nullptr) << ::testing::PrintToString(args);

    cscli.clearCalls();
    (void)cli.ListDecisions(ctx, {});
    (void)cli.DeleteDecision(ctx, 7);
    (void)cli.ListHubItems(ctx, HubKind::Parsers);
    (void)cli.InspectHubItem(ctx, HubKind::Parsers, "crowdsecurity/x");
    (void)cli.GetMetrics(ctx);
    (void)cli.ClientLogin(ctx);
    for (const Args& args : cscli.calls())
        EXPECT_EQ(MatchOwnerCommand(args), nullptr) << ::testing::PrintToString(args);
}

TEST(ReplaceableBy, NamesTheFirstPlaceAnotherUserCouldChange) {
    std::string dir = std::filesystem::path(PALISOR_BINARY_DIR) / "owner-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::string program = dir + "/cscli";
    { std::ofstream(program) << "#!/bin/sh\n"; }
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    EXPECT_EQ(ReplaceableBy(program), std::nullopt);

    ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
    EXPECT_EQ(ReplaceableBy(program), program + " may be changed by another user than root");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(ReplaceableBy(program), dir + " may be changed by another user than root");
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

    EXPECT_EQ(ReplaceableBy("relative/cscli"), "relative/cscli is not an absolute path");
    EXPECT_THAT(ReplaceableBy(dir + "/none").value_or(""), ::testing::HasSubstr("No such file or directory"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace palisor::crowdsec
