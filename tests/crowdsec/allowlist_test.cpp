// Palisor's allowlist and the whitelist parsers it reads: the values it takes (canonical, never
// every address, a warning when wide), its file both ways with hostile reasons, its edits on disk
// (duplicates, the last entry, a file it cannot read, no temporary file left), the matcher that
// names the entry holding a value, and the YAML the engine's own whitelist files are written in.
#include "crowdsec/allowlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crowdsec/whitelists.h"
#include "fakes/fixtures.h"

namespace palisor::crowdsec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using palisor::testing::readFixture;

// A configuration directory of its own, with the stage folder of the allowlist.
struct ConfigDir {
    // mkdtemp fills in the X's of its argument in place, so the name has to be a writable array
    // and not a string literal. The stage folder is made here because an edit fails when it is
    // absent, as the last check of AFileItCannotReadIsLeftAsItIs shows.
    ConfigDir() {
        char name[] = "/tmp/palisor-allowlist-XXXXXX";
        path = ::mkdtemp(name);
        fs::create_directories(path + "/parsers/s02-enrich");
    }
    // Runs on a failed ASSERT too, since that returns from the test body. A symlink in the tree is
    // removed as a link, without following it.
    ~ConfigDir() { fs::remove_all(path); }
    std::string file() const { return allowlistPath(path); }
    // The path is relative to the directory. Parent folders come first because an ofstream does
    // not create them, and the unnamed stream closes at the end of its statement, so the text is
    // on disk when write returns.
    void write(const std::string& relative, const std::string& text) const {
        fs::create_directories(fs::path(path + "/" + relative).parent_path());
        std::ofstream(path + "/" + relative) << text;
    }
    // Takes a full path, unlike write. A file that cannot be opened gives an empty string, so
    // comparing with non-empty text also proves that the file is there.
    std::string read(const std::string& file) const {
        std::ifstream in(file);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }
    std::string path;
};

// The leading false marks a removal, where the additions below pass true. An entry is found by its
// value alone, so reason, author and time stay empty.
AllowlistChange removal(const std::string& value) { return {false, {value, "", "", ""}}; }

// A fixed clock for the edits, so the time they stamp on an entry can be compared as text.
const EngineTime Now = *parseEngineTime("2027-01-05T05:40:00Z");

TEST(AllowlistValue, CanonicalRefusedAndWide) {
    struct Case {
        const char* text;
        const char* value;  // "" when refused
        bool range;
        // The rows place the IPv4 limit between /16 (65536 addresses, no warning) and /15 (131072,
        // warned). For IPv6 a /48 passes quietly and a /32 is warned about.
        bool warned;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", false, false},
        {" 192.0.2.7 ", "192.0.2.7", false, false},
        {"192.0.2.7/32", "192.0.2.7", false, false},
        {"::ffff:192.0.2.7", "192.0.2.7", false, false},
        {"2001:0DB8:0000::5", "2001:db8::5", false, false},
        {"2001:db8::5/128", "2001:db8::5", false, false},
        {"198.51.100.77/24", "198.51.100.0/24", true, false},
        {"10.1.2.3/016", "10.1.0.0/16", true, false},
        {"10.0.0.0/15", "10.0.0.0/15", true, true},
        {"2001:db8:aa::/48", "2001:db8:aa::/48", true, false},
        {"2001:db8::/32", "2001:db8::/32", true, true},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8", true, true},
        {"0.0.0.0/0", "", false, false},
        {"::/0", "", false, false},
        {"::ffff:0.0.0.0/96", "", false, false},
        {"1.2.3.4/33", "", false, false},
        {"2001:db8::/129", "", false, false},
        {"1.2.3", "", false, false},
        {"fe80::1%eth0", "", false, false},
        {"", "", false, false},
        {"example.org", "", false, false},
        {"1.2.3.4/-1", "", false, false},
    };
    for (const Case& c : cases) {
        auto value = checkAllowlistValue(c.text);
        // A refused value has no result to look into, so the range and warned columns of those
        // rows are not compared.
        if (std::string(c.value).empty()) {
            EXPECT_FALSE(value.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().text();
        EXPECT_EQ(value->Value, c.value) << c.text;
        EXPECT_EQ(value->Range, c.range) << c.text;
        EXPECT_EQ(!value->Warning.empty(), c.warned) << c.text << ": " << value->Warning;
    }
    EXPECT_THAT(checkAllowlistValue("0.0.0.0/0").error().text(), HasSubstr("every IPv4 address"));
    // A /8 leaves 32 - 8 = 24 host bits, and 2^24 is 16777216.
    EXPECT_THAT(checkAllowlistValue("10.0.0.0/8")->Warning, HasSubstr("16777216 addresses"));
}

TEST(AllowlistFile, RendersAParserAndReadsItBack) {
    // The reasons carry what could break the file: quotes, a hash that starts a YAML comment, a
    // backslash and letters outside ASCII. The range stands between two addresses, so the change
    // of order on reading back shows.
    std::vector<AllowlistEntry> entries = {
        {"192.0.2.7", "office \"gateway\" # main", "admin", "2027-01-05T05:40:00Z"},
        {"198.51.100.0/24", "partner\\lab — ünïcode", "ops", "2027-01-05T05:41:00Z"},
        {"2001:db8::5", "v6 host", "admin", "2027-01-05T05:42:00Z"},
    };
    std::string yaml = renderAllowlist(entries);
    EXPECT_THAT(yaml, HasSubstr("name: palisor/allowlist\n"));
    // The reason of an entry is kept in a YAML comment behind its value, which leaves the list
    // itself plain for a reader that knows nothing of reasons. The whitelist's own reason is one
    // fixed text.
    EXPECT_THAT(yaml, HasSubstr("whitelist:\n  reason: \"allowlisted in Palisor\"\n  ip:\n    - \"192.0.2.7\" # "));
    // The four backslashes of this literal are two in the file: the single one of the reason,
    // escaped. Reading back must undo that, as the check of the third entry's reason shows.
    EXPECT_THAT(yaml, HasSubstr("  cidr:\n    - \"198.51.100.0/24\" # reason=\"partner\\\\lab"));
    auto back = parseAllowlist(yaml);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Addresses first, then ranges.
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0].Value, "192.0.2.7");
    EXPECT_EQ((*back)[0].Reason, "office \"gateway\" # main");
    EXPECT_EQ((*back)[1].Value, "2001:db8::5");
    EXPECT_EQ((*back)[2].Value, "198.51.100.0/24");
    EXPECT_EQ((*back)[2].Reason, "partner\\lab — ünïcode");
    EXPECT_EQ((*back)[2].By, "ops");
    EXPECT_EQ((*back)[2].At, "2027-01-05T05:41:00Z");
    // The engine's reader sees the same lists.
    auto nodes = parseWhitelistNodes(yaml);
    // This parser takes any whitelist file, where parseAllowlist takes Palisor's own. It finds one
    // node with two addresses and one range, so the comments behind the values did not disturb the
    // lists.
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ((*nodes)[0].IPs.size(), 2u);
    EXPECT_EQ((*nodes)[0].CIDRs.size(), 1u);
}

TEST(AllowlistFile, HandEditsAreReadCanonicallyAndForeignFilesRefused) {
    // Mixes a flow list with a block list that is not indented, and quoted with bare values. The
    // /128 values stand under cidr but are single addresses, so they are compared with those under
    // ip. Five writings come down to three entries.
    auto entries = parseAllowlist(
        "name: palisor/allowlist\nwhitelist:\n  reason: x\n  ip: [\"2001:DB8::0005\", 192.0.2.9]\n"
        "  cidr:\n  - 10.1.2.3/8   # a note of my own\n  - ::ffff:192.0.2.9/128\n  - \"2001:db8::5/128\"\n");
    ASSERT_TRUE(entries.ok()) << entries.error().text();
    // The second writings of 192.0.2.9 and 2001:db8::5 are the same entries.
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].Value, "2001:db8::5");
    EXPECT_EQ((*entries)[1].Value, "192.0.2.9");
    EXPECT_EQ((*entries)[2].Value, "10.0.0.0/8");
    // A comment that does not have the form Palisor writes is no error; the entry just has no
    // reason.
    EXPECT_EQ((*entries)[2].Reason, "");
    // Refused for three different causes: a file with another parser's name, one bad value among
    // the entries, which fails the whole file, and a file with the right name but no whitelist
    // section.
    EXPECT_FALSE(parseAllowlist(readFixture("whitelists.yaml")).ok());
    EXPECT_FALSE(parseAllowlist("name: palisor/allowlist\nwhitelist:\n  ip:\n    - not-an-address\n").ok());
    EXPECT_FALSE(parseAllowlist("name: palisor/allowlist\n").ok());
}

TEST(AllowlistEdits, AddRemoveAndTheLastEntry) {
    ConfigDir dir;
    std::string file = dir.file();
    auto first = editAllowlistFile(file, {true, {"192.0.2.7", "office", "admin", ""}}, Now);
    ASSERT_TRUE(first.ok()) << first.error().text();
    // No file existed before this edit, which is told by an empty optional and not by an empty
    // text. restoreAllowlistFile relies on that difference at the end of the test.
    EXPECT_FALSE(first->previous.has_value());
    EXPECT_EQ(first->entries, 1u);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky. 0644 lets a process under another user read the file.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    auto second = editAllowlistFile(file, {true, {"198.51.100.0/24", "lab", "ops", ""}}, Now);
    ASSERT_TRUE(second.ok());
    // The text the edit replaced, for a caller that must put it back.
    ASSERT_TRUE(second->previous.has_value());
    EXPECT_THAT(*second->previous, HasSubstr("\"192.0.2.7\" # reason=\"office\""));
    EXPECT_THAT(*second->previous, ::testing::Not(HasSubstr("198.51.100.0/24")));
    auto entries = readAllowlistFile(file);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 2u);
    // The edit was given an empty time, so this one comes from the Now argument.
    EXPECT_EQ((*entries)[0].At, "2027-01-05T05:40:00Z");
    EXPECT_EQ((*entries)[1].By, "ops");

    // Only the value decides what a duplicate is; a new reason does not turn the addition into an
    // update.
    auto duplicate = editAllowlistFile(file, {true, {"192.0.2.7", "again", "admin", ""}}, Now);
    ASSERT_FALSE(duplicate.ok());
    EXPECT_THAT(duplicate.error().text(), HasSubstr("already in the allowlist"));
    auto absent = editAllowlistFile(file, removal("192.0.2.8"), Now);
    ASSERT_FALSE(absent.ok());
    EXPECT_THAT(absent.error().text(), HasSubstr("not in the allowlist"));
    // Only canonical values are taken.
    EXPECT_FALSE(editAllowlistFile(file, removal("198.51.100.1/24"), Now).ok());
    // The reason stands in a comment on the entry's own line, so a line break would end the
    // comment and put the rest into the YAML.
    EXPECT_FALSE(editAllowlistFile(file, {true, {"192.0.2.10", "line\nbreak", "admin", ""}}, Now).ok());

    // The two removals also show that the refused edits before them changed nothing: both entries
    // are still there to be taken out, and none is left after them.
    ASSERT_TRUE(editAllowlistFile(file, removal("192.0.2.7"), Now).ok());
    auto last = editAllowlistFile(file, removal("198.51.100.0/24"), Now);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->entries, 0u);
    // The engine refuses a whitelist without entries: no entry, no file.
    EXPECT_FALSE(fs::exists(file));
    // A missing file reads as an empty list and not as an error, which is what lets the next
    // addition start from nothing.
    EXPECT_TRUE(readAllowlistFile(file)->empty());
    // No temporary file is left in the stage folder.
    EXPECT_TRUE(fs::is_empty(dir.path + "/parsers/s02-enrich"));

    // Putting back what an edit replaced.
    auto again = editAllowlistFile(file, {true, {"192.0.2.7", "office", "admin", ""}}, Now);
    ASSERT_TRUE(again.ok());
    // The previous text is empty here because the addition created the file, so putting things
    // back means deleting it.
    ASSERT_TRUE(restoreAllowlistFile(file, again->previous).ok());
    EXPECT_FALSE(fs::exists(file));
}

TEST(AllowlistEdits, AFileItCannotReadIsLeftAsItIs) {
    ConfigDir dir;
    // Good YAML with the right name, but a value that is no address, so the refusal comes from the
    // entry and not from the syntax.
    std::string broken = "name: palisor/allowlist\nwhitelist:\n  ip:\n    - \"not an address\"\n";
    dir.write("parsers/s02-enrich/palisor-allowlist.yaml", broken);
    auto edit = editAllowlistFile(dir.file(), {true, {"192.0.2.7", "office", "admin", ""}}, Now);
    ASSERT_FALSE(edit.ok());
    EXPECT_THAT(edit.error().text(), HasSubstr("mend or remove it by hand"));
    // The edit has to read the old entries before it writes. Writing after a failed read would
    // lose whatever the file held, so its bytes must be unchanged.
    EXPECT_EQ(dir.read(dir.file()), broken);
    // A configuration without the stage folder.
    EXPECT_FALSE(editAllowlistFile("/nonexistent/parsers/s02-enrich/palisor-allowlist.yaml",
                                   {true, {"192.0.2.7", "office", "admin", ""}}, Now)
                     .ok());
}

TEST(AllowlistMatcher, NamesTheNarrowestRuleAndPalisorsFirst) {
    WhitelistScan others;
    others.Files.push_back(WhitelistFile{"/etc/crowdsec/parsers/s02-enrich/whitelists.yaml", "s02-enrich", false,
                                         *parseWhitelistNodes(readFixture("whitelists.yaml"))});
    std::vector<AllowlistEntry> own = {{"192.168.1.0/24", "lan", "admin", ""},
                                       {"10.0.0.0/8", "same as the hub's", "admin", ""},
                                       {"2001:db8::/32", "docs", "admin", ""}};
    AllowlistMatcher matcher(allowlistRules(own, others, "/etc/crowdsec/parsers/s02-enrich/palisor-allowlist.yaml"));
    struct Case {
        const char* value;
        const char* rule;  // "" when none holds it
        bool own;
    } cases[] = {
        {"192.168.1.20", "192.168.1.0/24", true},
        {"192.168.2.20", "192.168.0.0/16", false},
        {"192.168.1.0/25", "192.168.1.0/24", true},
        {"192.168.0.0/15", "", false},
        {"10.9.9.9", "10.0.0.0/8", true},
        {"127.0.0.1", "127.0.0.1", false},
        {"::1", "::1", false},
        {"::ffff:127.0.0.1", "127.0.0.1", false},
        {"2001:DB8::77", "2001:db8::/32", true},
        {"2001:db9::1", "", false},
        {"203.0.113.5", "", false},
        {"not an address", "", false},
    };
    for (const Case& c : cases) {
        const AllowlistRule* rule = matcher.covering(c.value);
        if (std::string(c.rule).empty()) {
            EXPECT_EQ(rule, nullptr) << c.value;
            continue;
        }
        ASSERT_NE(rule, nullptr) << c.value;
        EXPECT_EQ(rule->Value, c.rule) << c.value;
        EXPECT_EQ(rule->Own, c.own) << c.value;
        EXPECT_EQ(rule->Parser, c.own ? "palisor/allowlist" : "crowdsecurity/whitelists") << c.value;
    }
    // A banned range that holds an allowlisted range without lying inside one.
    const AllowlistRule* overlap = matcher.overlapping("192.168.0.0/15");
    ASSERT_NE(overlap, nullptr);
    // The /15 holds both the /16 and the /24, and again the narrowest is named.
    EXPECT_EQ(overlap->Value, "192.168.1.0/24");
    // This address lies inside a rule, which is a matter for covering. overlapping answers for a
    // range that reaches around a rule, and gives null otherwise.
    EXPECT_EQ(matcher.overlapping("192.168.1.7"), nullptr);
    EXPECT_EQ(matcher.overlapping("203.0.113.0/24"), nullptr);
}

TEST(WhitelistNodes, TheEngineFormsOfYaml) {
    auto hub = parseWhitelistNodes(readFixture("whitelists.yaml"));
    ASSERT_TRUE(hub.ok()) << hub.error().text();
    ASSERT_EQ(hub->size(), 1u);
    const WhitelistNode& node = (*hub)[0];
    EXPECT_EQ(node.Name, "crowdsecurity/whitelists");
    EXPECT_EQ(node.Reason, "private ipv4/ipv6 ip/ranges");
    ASSERT_EQ(node.IPs.size(), 2u);
    EXPECT_EQ(node.IPs[1].Value, "::1");
    ASSERT_EQ(node.CIDRs.size(), 3u);
    EXPECT_EQ(node.CIDRs[2].Value, "172.16.0.0/12");
    EXPECT_TRUE(node.Expressions.empty());  // commented out in the hub's file

    // One text with the forms a hand-written file may use: a doubled quote inside single quotes, a
    // literal block, a double-quoted string over two lines, an empty flow list and three documents
    // parted by "---".
    auto many = parseWhitelistNodes(
        "# comment\n"
        "filter: \"evt.Meta.service == 'http'\"\n"
        "name: me/first\n"
        "grok:\n  pattern: '%{IP:x}: y'\n  apply_on: message\n"
        "whitelist:\n"
        "  reason: 'it''s ours'   # note\n"
        "  expression:\n"
        "    - evt.Enriched.reverse_dns endsWith \".example.org.\"\n"
        "    - |\n      evt.Meta.a == 'b' &&\n      evt.Meta.c == 'd'\n"
        "    - \"multi\n      line\"\n"
        "  cidr: []\n"
        "---\n"
        "name: me/no-whitelist\nstatics:\n  - meta: x\n    value: '{'\n"
        "---\n"
        "name: \"me/second\"\n"
        "whitelist:\n"
        "  ip:\n"
        "  - 192.0.2.1\n"
        "  - \"192.0.2.2\"\n");
    ASSERT_TRUE(many.ok()) << many.error().text();
    // Three documents give two nodes, as the one without a whitelist is left out. The brace in its
    // quoted value must not be taken for the start of a flow mapping.
    ASSERT_EQ(many->size(), 2u);
    EXPECT_EQ((*many)[0].Name, "me/first");
    EXPECT_EQ((*many)[0].Filter, "evt.Meta.service == 'http'");
    EXPECT_EQ((*many)[0].Reason, "it's ours");
    // The literal block keeps its inner line break and loses the last one, while the double-quoted
    // string has its break folded into a single space.
    EXPECT_THAT((*many)[0].Expressions, ElementsAre("evt.Enriched.reverse_dns endsWith \".example.org.\"",
                                                    "evt.Meta.a == 'b' &&\nevt.Meta.c == 'd'", "multi line"));
    EXPECT_EQ((*many)[1].Name, "me/second");
    ASSERT_EQ((*many)[1].IPs.size(), 2u);
    EXPECT_EQ((*many)[1].IPs[0].Value, "192.0.2.1");

    // In order: a tab as indentation, a single value where a list belongs, a flow list and a quote
    // that are never closed, and text behind a closed quote.
    for (const char* bad : {"whitelist:\n\tip: []\n", "whitelist:\n  ip: 192.0.2.1\n", "whitelist:\n  ip: [\"a\"\n",
                            "whitelist:\n  reason: \"never closed\n", "whitelist:\n  ip:\n    - \"x\" junk\n"}) {
        EXPECT_FALSE(parseWhitelistNodes(bad).ok()) << bad;
    }
}

TEST(WhitelistFiles, EveryStageOfBothFoldersLinksFollowed) {
    ConfigDir dir;
    // The real file lies outside the stage folders, so the scan can reach it only by following the
    // link.
    dir.write("hub/crowdsecurity/whitelists.yaml", readFixture("whitelists.yaml"));
    fs::create_symlink(dir.path + "/hub/crowdsecurity/whitelists.yaml",
                       dir.path + "/parsers/s02-enrich/whitelists.yaml");
    dir.write("parsers/s01-parse/sshd-logs.yaml", "name: crowdsecurity/sshd-logs\ngrok:\n  pattern: x\n");
    dir.write(
        "postoverflows/s01-whitelist/rdns.yaml",
        "name: me/rdns\nwhitelist:\n  reason: rdns\n  expression:\n    - evt.Enriched.reverse_dns endsWith 'x'\n");
    // A valid whitelist in a file that is not YAML by its name. Neither list of the scan may
    // mention it.
    dir.write("parsers/s02-enrich/notes.txt", "whitelist:\n  ip: [1.2.3.4]\n");
    dir.write("parsers/s02-enrich/broken.yaml", "name: me/broken\nwhitelist:\n  ip: [\"a\"\n");
    WhitelistScan scan = readWhitelistFiles(dir.path);
    EXPECT_TRUE(scan.DirectoryRead);
    // The link and rdns.yaml. The sshd-logs parser reads well but has no whitelist node, so it is
    // not listed. Files under parsers come before those under postoverflows.
    ASSERT_EQ(scan.Files.size(), 2u);
    EXPECT_EQ(scan.Files[0].Nodes[0].Name, "crowdsecurity/whitelists");
    EXPECT_EQ(scan.Files[0].Stage, "s02-enrich");
    EXPECT_FALSE(scan.Files[0].PostOverflow);
    EXPECT_EQ(scan.Files[1].Nodes[0].Name, "me/rdns");
    EXPECT_TRUE(scan.Files[1].PostOverflow);
    // A broken file does not stop the scan: it is reported with the line of its fault, and the
    // others are still returned.
    ASSERT_EQ(scan.Unreadable.size(), 1u);
    EXPECT_THAT(scan.Unreadable[0], HasSubstr("broken.yaml: line 3"));

    WhitelistScan missing = readWhitelistFiles(dir.path + "/nonexistent");
    // The flag tells a directory that could not be read from one without whitelists; both leave
    // the list of files empty.
    EXPECT_FALSE(missing.DirectoryRead);
    EXPECT_EQ(missing.Unreadable.size(), 1u);
}

}  // namespace
}  // namespace palisor::crowdsec
