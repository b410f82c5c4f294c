// Tests of the setup: its pieces (the engine's configuration, listen addresses, flat YAML, the
// file edit), then whole runs against the fake cscli: the file it writes, what it refuses
// untouched, and the machine it deletes again when the file cannot be written.
#include "service/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/scratch.h"
#include "fakes/fake_cscli.h"
#include "service/check.h"

namespace palisor::service {
namespace {

using palisor::testing::exists;
using palisor::testing::modeBits;
using palisor::testing::readFile;
using palisor::testing::ScratchDir;
using palisor::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// The directory comes from the PALISOR_FIXTURES_DIR macro that the build supplies, so the tests
// don't depend on the working directory they start in.
std::string fixture(const std::string& name) {
    return readFile(std::string(PALISOR_FIXTURES_DIR) + "/crowdsec/" + name);
}

// ---- the pieces ----

TEST(SetupPieces, EngineConfigOfDebiansDefaults) {
    auto engine = detail::parseEngineConfig(fixture("config-show.json"));
    ASSERT_TRUE(engine) << engine.error().text();
    EXPECT_TRUE(engine->ServerEnabled);
    EXPECT_EQ(engine->ListenURI, "127.0.0.1:8080");
    EXPECT_FALSE(engine->TLS);
    EXPECT_EQ(engine->CredentialsPath, "/etc/crowdsec/local_api_credentials.yaml");
}

// Only text that isn't JSON is an error. A section that is null or absent reads as a disabled
// server with an empty address, and the presence of a certificate path under TLS is enough to set
// the flag. Setup relies on this difference: an engine without a server here can still be reached
// through its client credentials.
TEST(SetupPieces, EngineConfigVariants) {
    struct Case {
        const char* json;
        bool enabled;
        std::string listen;
        bool tls;
    };
    const Case cases[] = {
        {R"({"API":{"Server":{"Enable":false,"ListenURI":"127.0.0.1:8080"}}})", false, "127.0.0.1:8080", false},
        {R"({"API":{"Server":{"Enable":true,"ListenURI":"0.0.0.0:8443","TLS":{"CertFilePath":"/c"}}}})", true,
         "0.0.0.0:8443", true},
        {R"({"API":{"Server":null,"Client":{"CredentialsFilePath":"/x"}}})", false, "", false},
        {R"({"API":{}})", false, "", false},
        {R"({})", false, "", false},
    };
    for (const Case& c : cases) {
        auto engine = detail::parseEngineConfig(c.json);
        ASSERT_TRUE(engine) << c.json << ": " << engine.error().text();
        EXPECT_EQ(engine->ServerEnabled, c.enabled) << c.json;
        EXPECT_EQ(engine->ListenURI, c.listen) << c.json;
        EXPECT_EQ(engine->TLS, c.tls) << c.json;
    }
    EXPECT_FALSE(detail::parseEngineConfig("time=... level=fatal"));
}

TEST(SetupPieces, ListenURL) {
    struct Case {
        std::string_view listen;
        bool tls;
        std::string want;  // empty: an error
    };
    const Case cases[] = {
        {"127.0.0.1:8080", false, "http://127.0.0.1:8080"},
        {"0.0.0.0:8080", false, "http://127.0.0.1:8080"},
        {":8080", false, "http://127.0.0.1:8080"},
        {"[::]:8080", false, "http://[::1]:8080"},
        {"[::1]:8443", true, "https://[::1]:8443"},
        {"10.1.2.3:8080", true, "https://10.1.2.3:8080"},
        {"localhost:8080", false, "http://localhost:8080"},
        {"http://lapi.internal:8080/", false, "http://lapi.internal:8080"},
        {"8080", false, ""},
        {"127.0.0.1:http", false, ""},
        {"127.0.0.1:", false, ""},
    };
    for (const Case& c : cases) {
        auto url = detail::listenURL(c.listen, c.tls);
        if (c.want.empty()) {
            // The URL is read only when there is one, since this branch prints it exactly when the
            // expected error did not come.
            EXPECT_FALSE(url) << c.listen << " gave " << (url ? *url : "");
        } else {
            ASSERT_TRUE(url) << c.listen << ": " << url.error().text();
            EXPECT_EQ(*url, c.want) << c.listen;
        }
    }
}

TEST(SetupPieces, FlatYamlValue) {
    std::string added = fixture("machines-add-stdout.txt");
    EXPECT_EQ(detail::flatYamlValue(added, "url"), "http://127.0.0.1:8080");
    EXPECT_EQ(detail::flatYamlValue(added, "login"), "palisor");
    EXPECT_EQ(detail::flatYamlValue(added, "password")->size(), 64u);
    // An absent key gives nullopt, while a key with nothing after its colon gives an empty string,
    // as "empty" shows below.
    EXPECT_EQ(detail::flatYamlValue(added, "user"), std::nullopt);

    // Each line tries one trap: a commented key, a longer key that begins with the wanted one,
    // indentation and trailing blanks, both kinds of quotes, an empty value and CRLF line ends. A
    // quote that is never closed is kept as part of the value.
    const std::string text =
        "# url: commented\r\nurl_old: no\r\n  url:   'http://a:1/'  \r\nlogin: \"m\"\r\nempty:\r\nquote: \"x\r\n";
    EXPECT_EQ(detail::flatYamlValue(text, "url"), "http://a:1/");
    EXPECT_EQ(detail::flatYamlValue(text, "login"), "m");
    EXPECT_EQ(detail::flatYamlValue(text, "empty"), "");
    EXPECT_EQ(detail::flatYamlValue(text, "quote"), "\"x");
    EXPECT_EQ(detail::trimURL("http://a:1//"), "http://a:1");
}

TEST(SetupPieces, WithValue) {
    const std::string text = "# login = no\ncrowdsec_api_login    =\nport = 1\n";
    // The commented "# login" line is left alone, and the matching line is rewritten with one
    // space on each side of the equals sign.
    EXPECT_EQ(*detail::withValue(text, "crowdsec_api_login", "m"), "# login = no\ncrowdsec_api_login = m\nport = 1\n");
    EXPECT_EQ(*detail::withValue(text, "cscli_path", "/c"), text + "cscli_path = /c\n");
    // A key that isn't there is appended. When the text lacks a final newline one is put in first,
    // or the new key would run into "port = 1".
    EXPECT_EQ(*detail::withValue("port = 1", "cscli_path", "/c"), "port = 1\ncscli_path = /c\n");
    // A line break inside a value would start a line of its own: the first entry would set
    // ui_password while writing port. The string with the NUL needs its explicit length, because a
    // plain literal would end at "a".
    for (const std::string& bad :
         std::vector<std::string>{"a\nui_password = x", "a\rb", std::string("a\0b", 3), " a", "a "}) {
        EXPECT_FALSE(detail::withValue(text, "port", bad)) << bad;
    }
}

TEST(SetupPieces, ConfiguredKey) {
    // An empty login doesn't count as configured, and neither do a port or a session secret, so a
    // file holding just those may still be filled in.
    EXPECT_EQ(detail::configuredKey({{"port", "1"}, {"crowdsec_api_login", ""}, {"ui_session_secret", "s"}}),
              std::nullopt);
    EXPECT_EQ(detail::configuredKey({{"crowdsec_api_password", "p"}}), "crowdsec_api_password");
    EXPECT_EQ(detail::configuredKey({{"ui_password", "$2a$..."}}), "ui_password");
}

// ---- whole runs ----

const Args ConfigShow = {"config", "show", "-o", "json"};
// These argument lists serve twice: as the key under which the fake finds its answer, and as the
// calls the tests expect. A change to the command line that setup builds has to be made here as
// well.
const Args MachinesAdd = {"machines", "add", "palisor", "--auto", "-f", "-"};
const Args MachinesDelete = {"machines", "delete", "palisor"};

// Each test gets its own fake, scratch directory and path. The file at that path doesn't exist
// until a test or the setup writes it.
class SetupRun : public ::testing::Test {
protected:
    // These are the answers of a run that succeeds. A test that needs another outcome calls
    // answer() again with the same arguments, which replaces the one given here.
    void SetUp() override {
        cscli.answer(ConfigShow, {.Stdout = fixture("config-show.json")});
        cscli.answer(MachinesAdd, {.Stdout = fixture("machines-add-stdout.txt")});
    }

    // The path is read at the time of the call, so a test can point the member somewhere else
    // before it runs the setup.
    Result<SetupOutcome> run(const std::string& machine = "palisor", const std::string& owner = "") {
        return service::Setup(
            Context::background(),
            {.ConfigPath = path, .CscliPath = fakes::FakeCscli::path(), .Machine = machine, .Owner = owner});
    }

    // The file's values, every key of the example present once.
    config::detail::Values values() {
        auto parsed = config::detail::parseFile(path);
        EXPECT_TRUE(parsed) << parsed.error().text();
        // A parse failure is recorded but doesn't end the test. The empty map then makes the
        // comparisons that follow fail too, instead of reading a result that isn't there.
        return parsed ? *parsed : config::detail::Values{};
    }

    void expectFilledIn(const SetupOutcome& outcome) {
        EXPECT_EQ(outcome.LapiURL, "http://127.0.0.1:8080");
        EXPECT_EQ(outcome.UIUsername, "admin");
        EXPECT_TRUE(std::regex_match(outcome.UIPassword, std::regex("[0-9a-f]{32}"))) << outcome.UIPassword;
        auto v = values();
        EXPECT_EQ(v["crowdsec_api_url"], "http://127.0.0.1:8080");
        EXPECT_EQ(v["crowdsec_api_login"], "palisor");
        // The password is taken from the fixture with the same reader, so replacing the fixture
        // doesn't break this check.
        EXPECT_EQ(v["crowdsec_api_password"], *detail::flatYamlValue(fixture("machines-add-stdout.txt"), "password"));
        EXPECT_EQ(v["cscli_path"], fakes::FakeCscli::path());
        EXPECT_EQ(v["port"], "127.0.0.1:8090");
        // The file holds just the bcrypt hash, while the outcome carries the password in clear for
        // the person who ran the setup. Verifying one against the other proves that the pair
        // belongs together.
        config::Config check;
        check.UIPassword = v["ui_password"];
        EXPECT_TRUE(isWellFormedBcryptHash(check.UIPassword)) << check.UIPassword;
        EXPECT_TRUE(check.VerifyUIPassword(outcome.UIPassword));
        EXPECT_FALSE(CheckConfig(path).failure);
        // Exactly two calls in this order: the engine is asked first, and a successful run deletes
        // no machine.
        EXPECT_THAT(cscli.calls(), ElementsAre(ConfigShow, MachinesAdd));
    }

    fakes::FakeCscli cscli;
    ScratchDir dir;
    // The initializer uses dir, so dir has to stay declared above this member.
    std::string path = dir.path("palisor.conf");
};

TEST_F(SetupRun, NewFileFromTheExample) {
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    expectFilledIn(*outcome);
    // Without an owner the new file is for its creator alone. With one it becomes 0640, as the
    // last test shows.
    EXPECT_EQ(modeBits(path), 0600u);
    EXPECT_TRUE(std::regex_match(values()["ui_session_secret"], std::regex("[0-9a-f]{64}")));
    // Every comment of the example is kept, and the lines that changed are the filled-in ones.
    std::string written = readFile(path);
    std::string example(ExampleConfigText());
    std::istringstream lines(example);
    for (std::string line; std::getline(lines, line);) {
        // These are the settings the setup fills in. Their lines differ from the example by
        // design, while comment lines begin with "#" and so are still compared.
        if (line.starts_with("crowdsec_api_") || line.starts_with("cscli_path") || line.starts_with("ui_password") ||
            line.starts_with("ui_session_secret")) {
            continue;
        }
        EXPECT_THAT(written, HasSubstr(line + "\n"));
    }
    EXPECT_THAT(outcome->Warnings, IsEmpty());
}

TEST_F(SetupRun, FillsTheUnconfiguredFileInPlace) {
    // Forty characters differ from the 64 hex digits of a generated secret, so a replaced secret
    // can't pass for the kept one.
    const std::string secret(40, 's');
    std::string text = std::string(ExampleConfigText());
    // 19 is the length of "ui_session_secret =", so the replacement ends right after the equals
    // sign. If the example no longer has that text, replace() throws and the test fails.
    text.replace(text.find("ui_session_secret ="), 19, "ui_session_secret = " + secret);
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    expectFilledIn(*outcome);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode means the file was not swapped for a new one by a rename, which could lose
    // its owner and links.
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
    // The file holds secrets: a mode that no other user may read through stays.
    EXPECT_EQ(modeBits(path), 0640u);
    EXPECT_EQ(values()["ui_session_secret"], secret) << "a usable secret is kept";
    EXPECT_THAT(outcome->Warnings, IsEmpty());
}

TEST_F(SetupRun, RefusesAConfiguredFileUntouched) {
    for (std::string line : {"crowdsec_api_login = m", "crowdsec_api_password = p", "ui_password = hunter2"}) {
        std::string text = std::string(ExampleConfigText()) + line + "\n";
        writeFile(path, text);
        auto outcome = run();
        ASSERT_FALSE(outcome) << line;
        // The message names the key that was found set. It is cut from the test line up to its
        // first space, giving for example "(ui_password".
        EXPECT_THAT(outcome.error().text(),
                    HasSubstr(path + " is configured already (" + line.substr(0, line.find(' '))));
        EXPECT_EQ(readFile(path), text);
    }
    writeFile(path, "not a configuration\n");
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "parse " + path + ": line 1: expected key = value");
    // The calls add up over the four runs above, so this one check covers them all.
    EXPECT_THAT(cscli.calls(), IsEmpty()) << "the engine is not touched";
}

TEST_F(SetupRun, AMachineOfThatNameExists) {
    cscli.answer(MachinesAdd, {.Stderr = "time=\"x\" level=fatal msg=\"unable to create machine: user 'palisor': user "
                                         "already exist\"\n",
                               .Exit = 1});
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().text(), HasSubstr("register the machine palisor (when it exists already"));
    EXPECT_THAT(outcome.error().text(), HasSubstr("exit status 1 \u2014 time=\"x\" level=fatal msg=\"unable to create "
                                                  "machine: user 'palisor': user already exist\""));
    EXPECT_FALSE(exists(path));
    // Deleting here would remove a machine that was registered before this run and may be in use.
    EXPECT_THAT(cscli.calls(), ElementsAre(ConfigShow, MachinesAdd)) << "nothing was registered: nothing to delete";
}

TEST_F(SetupRun, OutputWithoutCredentialsDeletesTheMachine) {
    // The command succeeds, so the machine counts as registered even though its credentials can't
    // be read. That is why this failure has to delete it, unlike the one above.
    cscli.answer(MachinesAdd, {.Stdout = "url: http://127.0.0.1:8080\n"});
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(),
              "cscli machines add palisor printed no login and password; the machine palisor was deleted again");
    EXPECT_FALSE(exists(path));
    EXPECT_THAT(cscli.calls(), ElementsAre(ConfigShow, MachinesAdd, MachinesDelete));
}

TEST_F(SetupRun, AnUnwritableFileDeletesTheMachine) {
    // Even root cannot create a file in /proc/self.
    path = "/proc/self/palisor.conf";
    // The parent directory exists, so the early check of the options passes and the failure comes
    // only after the machine was registered.
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().text(), HasSubstr("write /proc/self/palisor.conf: create /proc/self/palisor.conf: "));
    EXPECT_THAT(outcome.error().text(), HasSubstr("; the machine palisor was deleted again"));
    EXPECT_THAT(cscli.calls(), ElementsAre(ConfigShow, MachinesAdd, MachinesDelete));

    cscli.clearCalls();
    // When the clean-up fails as well, the error keeps both causes and gives the command to run by
    // hand, because the machine is still registered.
    cscli.answer(MachinesDelete, {.Stderr = "no such machine\n", .Exit = 1});
    outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(
        outcome.error().text(),
        HasSubstr("; deleting the machine palisor again failed too (cscli machines delete palisor: exit status 1 "
                  "\u2014 no such machine): delete it with `cscli machines delete palisor`"));
}

TEST_F(SetupRun, LapiURLFromTheCredentialsWhenNoServerRunsHere) {
    std::string credentials = dir.path("local_api_credentials.yaml");
    writeFile(credentials, "url: http://10.0.0.5:8080/\nlogin: agent\npassword: secret\n");
    // The listen address is present but the server is disabled, so it must not be used. The
    // address comes from the credentials file instead, whose path is spliced into the JSON here.
    cscli.answer(ConfigShow, {.Stdout = R"({"API":{"Server":{"Enable":false,"ListenURI":"127.0.0.1:8080"},)"
                                        R"("Client":{"CredentialsFilePath":")" +
                                        credentials + R"("}}})"});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->LapiURL, "http://10.0.0.5:8080");
    EXPECT_EQ(values()["crowdsec_api_url"], "http://10.0.0.5:8080");
}

TEST_F(SetupRun, NoLocalAPIAddressTouchesNothing) {
    cscli.answer(ConfigShow, {.Stdout = R"({"API":{"Server":null,"Client":{"CredentialsFilePath":""}}})"});
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().text(), HasSubstr("the engine's configuration names no Local API address"));
    // The address is settled before anything is registered, so this failure leaves nothing to
    // undo.
    EXPECT_THAT(cscli.calls(), ElementsAre(ConfigShow));
    EXPECT_FALSE(exists(path));

    cscli.answer(ConfigShow, {.Stderr = "level=fatal msg=\"while loading configuration\"\n", .Exit = 1});
    outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().text(), HasSubstr("cscli config show -o json: exit status 1 \u2014 level=fatal"));
}

TEST_F(SetupRun, BadOptionsTouchNothing) {
    // The machine name is checked as a machine id: a space, a leading "-" (an option to cscli)
    // and a name longer than the engine keeps are refused.
    for (const std::string& bad : {std::string("bad name"), std::string("-rf"), std::string(256, 'a')}) {
        auto badName = run(bad);
        ASSERT_FALSE(badName) << bad;
        EXPECT_THAT(badName.error().text(), HasSubstr("invalid machine id")) << bad;
    }
    // This goes past run(), which always passes the fake's absolute path.
    auto relative =
        service::Setup(Context::background(), {.ConfigPath = path, .CscliPath = "cscli", .Machine = "palisor"});
    ASSERT_FALSE(relative);
    EXPECT_THAT(relative.error().text(), HasSubstr("-cscli cscli: give the absolute path"));
    // A missing parent directory is found before cscli is called, so no machine needs deleting.
    auto noDirectory = service::Setup(
        Context::background(),
        {.ConfigPath = dir.path("missing/palisor.conf"), .CscliPath = fakes::FakeCscli::path(), .Machine = "palisor"});
    ASSERT_FALSE(noDirectory);
    EXPECT_THAT(cscli.calls(), IsEmpty());
}

// A machine named after its host, as agents often are, is registered under that name.
TEST_F(SetupRun, MachineNamedAfterAHost) {
    const std::string name = "web-01.example.com";
    // The fake knows only the name given in SetUp, so this one needs its own answer, which prints
    // the same name as the login.
    cscli.answer({"machines", "add", name, "--auto", "-f", "-"},
                 {.Stdout = "url: http://127.0.0.1:8080\nlogin: " + name + "\npassword: p4ssw0rd\n"});
    auto outcome = run(name);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(values()["crowdsec_api_login"], name);
}

TEST_F(SetupRun, WarnsWhenTheDashboardWouldTakeTheLocalAPIPort) {
    std::string text = std::string(ExampleConfigText());
    text.replace(text.find("port = 127.0.0.1:8090"), 21, "port = :8080");
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    // The clash is a warning and the run still succeeds. The match is exact, so any further
    // warning would fail the test.
    EXPECT_THAT(outcome->Warnings, ElementsAre("port 8080 is also the engine's Local API port on this machine: set "
                                               "another port in " +
                                               path));
}

// A new file is root's and read by the service user's group, as the package installs it: the
// service reads its configuration and never writes it.
TEST_F(SetupRun, ANewFileGoesToTheServiceUsersGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    auto outcome = run("palisor", "nobody");
    ASSERT_TRUE(outcome) << outcome.error().text();
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Root stays the owner and the group changes, so mode 0640 lets the service read the file but
    // not write it.
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, nobody->pw_gid);
    EXPECT_EQ(modeBits(path), 0640u);
}

}  // namespace
}  // namespace palisor::service
