// Tests of the configuration check: what fails, what only warns, and that the file is never
// written, whatever its state.
#include "service/check.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/scratch.h"
#include "fakes/certificates.h"
#include "fakes/fake_cscli.h"
#include "fakes/full_filesystem.h"
#include "http/server.h"

namespace palisor::service {
namespace {

using palisor::testing::exists;
using palisor::testing::readFile;
using palisor::testing::ScratchDir;
using palisor::testing::validConfig;
using palisor::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Writes configuration files into a scratch directory, runs CheckConfig() on them and compares the
// failure and the warnings it reports. The table of CheckCase rows feeds one parameterised test,
// which puts a row's lines after a valid base so that they override it. The tests after the table
// cover what needs more set-up, such as a held port, a cscli that refuses, the installed layout,
// or key and audit files. The base is chosen to pass, with any free port and a fake cscli, so that
// what is reported comes from the row.
struct CheckCase {
    const char* name;
    std::string extra{};     // lines after validConfig(password), whose later keys win; "%s": the path
    std::string password{};  // ui_password; empty: validConfig's hash
    mode_t mode = 0600;
    std::string failure{};                // a part of the failure's text; empty: none; "%s": the path
    std::vector<std::string> warnings{};  // a part of each warning's text, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase; a failing row is then shown by its name instead of its raw contents.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

std::string withPath(std::string text, const std::string& path) {
    if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, path);
    return text;
}

// A record as the audit trail writes it.
const std::string AuditRecord =
    R"({"time":"2027-01-05T05:00:00Z","user":"admin","client":"192.0.2.9","action":"decisions/add",)"
    R"("values":{"value":"192.0.2.1"},"outcome":"ok"})";

class CheckConfigTest : public ::testing::TestWithParam<CheckCase> {};

// A row with an empty `failure` must pass the check. Warnings are compared in number and order for
// failing rows too, so a failure mustn't bring a warning that the row doesn't list.
TEST_P(CheckConfigTest, Outcome) {
    const CheckCase& c = GetParam();
    ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    // "%a" names an audit file of whole records, mode 0600.
    std::string extra = c.extra;
    // The audit file is made just for rows that name it with "%a"; other rows give audit paths of
    // their own, which must stay as they are.
    if (size_t at = extra.find("%a"); at != std::string::npos) {
        extra.replace(at, 2, dir.path("audit.log"));
        writeFile(dir.path("audit.log"), AuditRecord + "\n" + AuditRecord + "\n");
    }
    // Port 0: the check takes the address for real, and any free port will do.
    std::string text = (c.password.empty() ? validConfig() : validConfig(c.password)) + "port = 127.0.0.1:0\n" +
                       "cscli_path = " + fakes::FakeCscli::path() + "\n" + withPath(extra, path);
    // The row's lines come after the port and cscli_path set here, so a row can replace either.
    // The text is kept to be compared with the file after the check.
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

    CheckReport report = CheckConfig(path);
    if (c.failure.empty()) {
        // The message is evaluated when the expectation fails, so an empty failure isn't
        // dereferenced.
        EXPECT_FALSE(report.failure) << report.failure->text();
    } else {
        ASSERT_TRUE(report.failure);
        EXPECT_THAT(report.failure->text(), HasSubstr(withPath(c.failure, path)));
    }
    // Stops here when the counts differ, since the loop below indexes both lists.
    ASSERT_EQ(report.warnings.size(), c.warnings.size()) << ::testing::PrintToString(report.warnings);
    for (size_t i = 0; i < c.warnings.size(); ++i)
        EXPECT_THAT(report.warnings[i], HasSubstr(withPath(c.warnings[i], path)));
    // The check never writes: not the hash of a plain password, not anything else.
    EXPECT_EQ(readFile(path), text);
}

const std::string Plain = "hunter2";

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfigTest,
    ::testing::Values(
        CheckCase{.name = "Valid"},
        CheckCase{.name = "ValidWithAddresses",
                  .extra = "port = [::1]:8090\ncrowdsec_api_url = https://lapi.example.org:8443/crowdsec\n"},
        CheckCase{.name = "RequiredValueMissing",
                  .extra = "crowdsec_api_login =\n",
                  .failure = "crowdsec_api_login is required in %s"},
        CheckCase{
            .name = "SyntaxError", .extra = "no equals sign\n", .failure = "parse %s: line 8: expected key = value"},
        CheckCase{.name = "PortWithoutColon", .extra = "port = 8080\n", .failure = "port: address 8080: missing port"},
        CheckCase{
            .name = "PortOutOfRange", .extra = "port = 127.0.0.1:99999\n", .failure = "address 99999: invalid port"},
        CheckCase{.name = "URLWithoutScheme",
                  .extra = "crowdsec_api_url = 127.0.0.1:8080\n",
                  .failure = "crowdsec_api_url \"127.0.0.1:8080\""},
        CheckCase{.name = "URLOfAnotherScheme",
                  .extra = "crowdsec_api_url = ftp://127.0.0.1:8080\n",
                  .failure = "not an http or https URL"},
        CheckCase{.name = "URLWithTrailingSlash",
                  .extra = "crowdsec_api_url = http://127.0.0.1:8080/\n",
                  .warnings = {"ends in \"/\""}},
        CheckCase{.name = "MalformedHash",
                  .password = "$2a$10$tooshort",
                  .failure = "ui_password in %s is not a well-formed bcrypt hash"},
        CheckCase{
            .name = "PlainPassword", .password = Plain, .warnings = {"ui_password in %s is plain text: the next"}},
        CheckCase{.name = "PlainPasswordTooLong",
                  .password = std::string(73, 'p'),
                  .failure = "hash ui_password: bcrypt: password length exceeds 72 bytes"},
        CheckCase{.name = "CscliMissing",
                  .extra = "cscli_path = /nonexistent/cscli\n",
                  .warnings = {"cscli not found at /nonexistent/cscli"}},
        CheckCase{.name = "CscliNotExecutable",
                  .extra = "cscli_path = %s\n",  // the configuration file itself, mode 0600
                  .warnings = {"cscli at %s is not executable"}},
        CheckCase{.name = "TlsFilesUnreadable",
                  .extra = "tls_cert_file = /nonexistent/cert.pem\ntls_key_file = /nonexistent/key.pem\n",
                  .failure = "tls: private key /nonexistent/key.pem: No such file or directory"},
        CheckCase{.name = "TlsCertificateWithoutKey",
                  .extra = "tls_cert_file = /nonexistent/cert.pem\n",
                  .failure = "tls_cert_file and tls_key_file must be set together"},
        CheckCase{.name = "ReadableByOthers", .mode = 0644, .warnings = {"%s may be read by other users (mode 0644)"}},
        CheckCase{.name = "AuditLogWritable", .extra = "audit_log = %a\n"},
        CheckCase{.name = "AuditLogDirectoryMissing",
                  .extra = "audit_log = /nonexistent/palisor/audit.log\n",
                  .warnings = {"audit_log \"/nonexistent/palisor/audit.log\" cannot be created: its directory "
                               "\"/nonexistent/palisor\" is not writable here (no such file or directory)"}},
        CheckCase{.name = "AuditLogNotAFile",
                  .extra = "audit_log = /dev/null\n",
                  .warnings = {"audit_log \"/dev/null\" is not a regular file"}},
        CheckCase{.name = "AuditLogRelative",
                  .extra = "audit_log = /nonexistent/../audit.log\naudit_log = audit.log\n",
                  .warnings = {"audit_log \"audit.log\" is a relative path"}},
        CheckCase{.name = "WarningsAddUp",
                  .extra = "crowdsec_api_url = http://127.0.0.1:8080/\n",
                  .password = Plain,
                  .mode = 0644,
                  .warnings = {"ends in \"/\"", "plain text", "mode 0644"}},
        // The owner and the group of the file (here this process's own) may read it.
        CheckCase{.name = "ReadableByTheGroup", .mode = 0640}));

// A port another program holds fails the check: the start would fail the same way.
TEST(CheckConfig, TakenPortIsAFailure) {
    // Listening is enough to hold the port, so the server isn't started; `holder` must live until
    // the check has run.
    auto holder = http::Server::Listen("127.0.0.1:0", [](http::ResponseWriter&, http::Request&) {});
    ASSERT_TRUE(holder) << holder.error().text();
    std::string address = "127.0.0.1:" + std::to_string((*holder)->port());
    ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    writeFile(path, validConfig() + "port = " + address + "\ncscli_path = /nonexistent\n");
    // takePort makes the check bind the configured address. The last check below leaves it out and
    // passes with an address that can't be bound.
    CheckReport report = CheckConfig(path, {.takePort = true});
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->text(), "port " + address + " cannot be taken: listen tcp " + address +
                                          ": bind: address already in use (is Palisor, or another server, listening "
                                          "there already?)");
    // An address of no interface here fails the same way; without taking it, both pass.
    writeFile(path, validConfig() + "port = 192.0.2.1:8090\ncscli_path = /nonexistent\n");
    CheckReport nowhere = CheckConfig(path, {.takePort = true});
    ASSERT_TRUE(nowhere.failure);
    EXPECT_THAT(nowhere.failure->text(),
                HasSubstr("port 192.0.2.1:8090 cannot be taken: listen tcp 192.0.2.1:8090: bind: "));
    EXPECT_FALSE(CheckConfig(path).failure);
}

// cscli that may not open the engine's database is said before the start, with what to run.
TEST(CheckConfig, CscliWithoutRightsIsAWarning) {
    fakes::FakeCscli cscli;
    cscli.answer({"bouncers", "list", "-o", "json"},
                 {.Stderr = R"({"level":"fatal","msg":"unable to create new database client: unable to set perms on )"
                            R"(/var/lib/crowdsec/data/crowdsec.db: chmod /var/lib/crowdsec/data/crowdsec.db: )"
                            R"(operation not permitted","time":"2027-01-05T05:14:29Z"})"
                            "\n",
                  .Exit = 1});
    ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    writeFile(path, validConfig() + "port = 127.0.0.1:0\ncscli_path = " + fakes::FakeCscli::path() + "\n");
    CheckReport report = CheckConfig(path, {.cscliRights = true});
    EXPECT_FALSE(report.failure);
    // The warning keeps the telling part of cscli's msg: "unable to create new database client:
    // unable to set perms on X: chmod X: operation not permitted" becomes "unable to set perms on
    // X: operation not permitted". ElementsAre compares the whole list, so a second warning would
    // fail the test.
    EXPECT_THAT(report.warnings,
                ElementsAre("cscli may not open the engine's database: unable to set perms on "
                            "/var/lib/crowdsec/data/crowdsec.db: operation not permitted; run `systemctl enable --now "
                            "palisor-cscli.socket` to allow it"));
}

// Installed, a plain password fails the check, with the command that makes its hash.
TEST(CheckConfig, InstalledRefusesAPlainPassword) {
    // The layout outlives the test, and a failed ASSERT leaves the test at once, so a destructor
    // puts it back. It sets BuildTree rather than the former value, which suits tests that run as
    // BuildTree.
    struct LayoutGuard {
        LayoutGuard() { config::UseLayout(config::Layout::Installed); }
        ~LayoutGuard() { config::UseLayout(config::Layout::BuildTree); }
    } installed;
    ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    writeFile(path, validConfig("hunter2") + "port = 127.0.0.1:0\n");
    CheckReport report = CheckConfig(path);
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->text(), config::PlainPasswordMessage(path));
    CheckReport missing = CheckConfig(dir.path("none.conf"));
    ASSERT_TRUE(missing.failure);
    EXPECT_EQ(missing.failure->text(), config::MissingFileMessage(dir.path("none.conf")));
}

// A private key that others may read lets them pose as the server: a warning, not a failure (the
// server serves with it); a group may read it, as Debian's ssl-cert group does.
TEST(CheckConfig, ATlsKeyReadableByOthersIsWarnedOf) {
    ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    std::string cert = dir.path("cert.pem");
    std::string key = dir.path("key.pem");
    fakes::makeCertificate("palisor-check", cert, key);
    writeFile(path, validConfig() + "cscli_path = " + fakes::FakeCscli::path() + "\ntls_cert_file = " + cert +
                        "\ntls_key_file = " + key + "\n");
    // The configuration file must be private itself, or the warning about its own mode would join
    // the key's.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    for (mode_t mode : {0600, 0640, 0400}) {
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        CheckReport report = CheckConfig(path);
        EXPECT_FALSE(report.failure) << report.failure->text();
        // On failure the mode is printed in decimal: 0600 appears as 384.
        EXPECT_THAT(report.warnings, IsEmpty()) << mode;
    }
    // 0604 lets others read without the group, which shows that the bit for others decides,
    // whatever the group has.
    for (mode_t mode : {0644, 0604, 0666}) {
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        CheckReport report = CheckConfig(path);
        EXPECT_FALSE(report.failure) << report.failure->text();
        ASSERT_EQ(report.warnings.size(), 1u) << mode;
        EXPECT_THAT(report.warnings[0],
                    HasSubstr(fmt::format("tls_key_file {} may be read by other users (mode {:04o})", key, mode)));
        EXPECT_EQ(config::TLSKeyFileWarning(key), report.warnings[0]);
    }
}

TEST(CheckConfig, MissingFileIsAFailureAndStaysMissing) {
    ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    CheckReport report = CheckConfig(path);
    ASSERT_TRUE(report.failure);
    EXPECT_THAT(report.failure->text(), HasSubstr(path + " does not exist"));
    EXPECT_FALSE(exists(path));
}

TEST(CheckConfig, WellFormedBcryptHashes) {
    auto made = config::HashPassword("pw");
    ASSERT_TRUE(made) << made.error().text();
    // A made hash has 60 characters: 7 of prefix, such as "$2a$10$", then 22 of salt and 31 of
    // hash. The cut at 7 relies on the cost having two digits.
    const std::string tail = made->substr(7);  // the 53 characters of salt and hash
    EXPECT_TRUE(isWellFormedBcryptHash(*made));
    // The tail is used again with other versions and with the costs 4 and 31, the ends of bcrypt's
    // range. The form is what counts: these strings needn't be hashes of "pw" at those costs.
    for (std::string_view prefix : {"$2a$10$", "$2b$04$", "$2y$31$"}) {
        EXPECT_TRUE(isWellFormedBcryptHash(std::string(prefix) + tail)) << prefix;
    }
    // In order: costs 3 and 32 just outside the range, a cost that isn't a number, a version that
    // isn't accepted, one character too few, one too many, a character outside bcrypt's alphabet,
    // and the third "$" missing. The last two still have 60 characters (7 + 52 + 1 and 6 + 53 +
    // 1), so a test of length alone would let them through.
    for (std::string bad :
         {"$2a$03$" + tail, "$2a$32$" + tail, "$2a$1x$" + tail, "$2x$10$" + tail, "$2a$10$" + tail.substr(1),
          "$2a$10$" + tail + ".", "$2a$10$" + tail.substr(1) + "!", "$2a$10" + tail + "."}) {
        EXPECT_FALSE(isWellFormedBcryptHash(bad)) << bad;
    }
}

// The check reads the audit file's end: lines that are not whole records (writes cut short), and
// the trail's own records of lines it could not write at all.
TEST(CheckConfig, SaysWhenAuditLinesCouldNotBeWritten) {
    ScratchDir dir;
    std::string audit = dir.path("audit.log");
    std::string path = dir.path("palisor.conf");
    writeFile(path, validConfig() + "port = 127.0.0.1:0\ncscli_path = " + fakes::FakeCscli::path() +
                        "\naudit_log = " + audit + "\n");
    // The trail's own record of lost lines: values.missing is their number, as text, and outcome
    // is the sentence that the warning quotes.
    const std::string gap =
        R"({"time":"2027-01-05T05:09:00Z","user":"","client":"","action":"audit_log","values":{"missing":"3",)"
        R"("since":"2027-01-05T05:01:00Z"},"outcome":"3 lines could not be written to this file from )"
        R"(2027-01-05T05:01:00Z to 2027-01-05T05:09:00Z (write: No space left on device); the service's log holds them"})";
    // The second case has two broken lines, a record cut at 40 characters with a line end and one
    // cut at 20 that ends the file without one; both count. The third holds the gap record twice,
    // so the missing lines add up, 3 + 3 = 6, while the outcome is quoted once.
    struct Case {
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        {AuditRecord + "\n" + AuditRecord + "\n", {}},
        {AuditRecord + "\n" + AuditRecord.substr(0, 40) + "\n" + AuditRecord + "\n" + AuditRecord.substr(0, 20),
         {"audit_log \"" + audit + "\": 2 line(s) are not whole records: writes cut short (a full disk, say)"}},
        {AuditRecord + "\n" + gap + "\n" + AuditRecord + "\n" + gap + "\n",
         {"audit_log \"" + audit +
          "\": 6 change line(s) could not be written to it (the last time: 3 lines could "
          "not be written to this file from 2027-01-05T05:01:00Z to 2027-01-05T05:09:00Z "
          "(write: No space left on device); the service's log holds them)"}},
    };
    for (const Case& c : cases) {
        writeFile(audit, c.text);
        CheckReport report = CheckConfig(path);
        EXPECT_FALSE(report.failure);
        ASSERT_EQ(report.warnings.size(), c.warnings.size()) << ::testing::PrintToString(report.warnings);
        for (size_t i = 0; i < c.warnings.size(); ++i) EXPECT_THAT(report.warnings[i], HasSubstr(c.warnings[i]));
    }
}

// A file system with no room left for the file's next lines is said.
TEST(CheckConfig, SaysWhenTheAuditFileHasNoRoom) {
    fakes::FullFileSystem disk;
    if (!disk.available()) GTEST_SKIP() << disk.skipReason();
    ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    std::string audit = disk.path("audit.log");
    // The audit file has to be written before fill(), while there is room for it. The
    // configuration sits in the scratch directory, not under the path of the disk to be filled.
    writeFile(audit, AuditRecord + "\n");
    writeFile(path, validConfig() + "port = 127.0.0.1:0\ncscli_path = " + fakes::FakeCscli::path() +
                        "\naudit_log = " + audit + "\n");
    disk.fill();
    CheckReport report = CheckConfig(path);
    ASSERT_EQ(report.warnings.size(), 1u) << ::testing::PrintToString(report.warnings);
    EXPECT_THAT(report.warnings[0], HasSubstr("audit_log \"" + audit + "\": its file system has 0 bytes free"));
}

}  // namespace
}  // namespace palisor::service
