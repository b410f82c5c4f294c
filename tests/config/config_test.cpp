// Tests of the configuration file: parsing, defaults, the first-run file, the in-place key rewrite,
// password hashing and checking, Load's validation order, and the command-line parser.
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <vector>

#include "base/log.h"
#include "config/detail.h"
#include "config/options.h"
#include "config/scratch.h"

namespace palisor::config {
namespace {

using palisor::testing::exists;
using palisor::testing::modeBits;
using palisor::testing::readFile;
using palisor::testing::ScratchDir;
using palisor::testing::validConfig;
using palisor::testing::writeFile;
using ::testing::HasSubstr;

// Points CONFIG_FILE at `path` for the test's lifetime and captures the log.
class ConfigEnvironment {
public:
    // Both the variable and the log sink belong to the whole process, so two of these objects must
    // not live at once: the first one destroyed would take the path and the sink away from the
    // other. Tests that need two put each in a block of its own.
    explicit ConfigEnvironment(const std::string& path) {
        ::setenv("CONFIG_FILE", path.c_str(), 1);
        // The sink keeps `this`, so the object has to stay at its address while the sink is set.
        // The destructor removes the sink before the entries vector is destroyed.
        log::setSink([this](std::string_view entry) { entries.emplace_back(entry); });
    }
    // The variable is unset, not put back to an earlier value, so a later test starts without
    // CONFIG_FILE whatever the shell had set.
    ~ConfigEnvironment() {
        ::unsetenv("CONFIG_FILE");
        log::setSink(nullptr);
    }
    // Entries are kept as the sink received them, with the time in front and the newline at the
    // end. Tests therefore look for a part of an entry or match the time with a pattern.
    std::vector<std::string> entries;
};

// ---- parseFile ----

struct ParseCase {
    // Becomes the last part of the test's name, so it must be unique within its list and made of
    // letters and digits only, as GoogleTest demands.
    const char* name;
    std::string text;
    // The whole map is compared, not single keys, so a key that should not be there, such as one
    // taken from a comment line, fails the case as well.
    detail::Values want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseFileTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFileTest, Values) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    writeFile(path, GetParam().text);
    auto values = detail::parseFile(path);
    // This has to be an ASSERT: the next line reads the value, which exists only when parsing
    // succeeded. The same order is kept wherever a result is dereferenced below.
    ASSERT_TRUE(values) << values.error().text();
    EXPECT_EQ(*values, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseFileTest,
    ::testing::Values(ParseCase{"NoSpaces", "port=:9000\n", {{"port", ":9000"}}},
                      ParseCase{"OneSpace", "port = :9000\n", {{"port", ":9000"}}},
                      ParseCase{"IndentedAndPadded", "   \tport      =      :9000   \t\n", {{"port", ":9000"}}},
                      ParseCase{"UnicodeSpaces", "\u00a0\u3000port\u2003=\u00a0:9000\u2028\n", {{"port", ":9000"}}},
                      ParseCase{"ValueKeepsLaterEquals", "url = http://x/?a=b=c\n", {{"url", "http://x/?a=b=c"}}},
                      ParseCase{"QuotesKept", "ui_username = \"admin\"\n", {{"ui_username", "\"admin\""}}},
                      ParseCase{"Comments", "# port = 1\n   # port = 2\nport = 3\n", {{"port", "3"}}},
                      ParseCase{
                          "HashAfterValueIsValue", "port = :80 # not a comment\n", {{"port", ":80 # not a comment"}}},
                      ParseCase{"LastDuplicateWins", "port = 1\nport = 2\n", {{"port", "2"}}},
                      ParseCase{"EmptyValue", "crowdsec_api_login =\n", {{"crowdsec_api_login", ""}}},
                      ParseCase{"CrLf", "port = 1\r\nui_username = bob\r\n", {{"port", "1"}, {"ui_username", "bob"}}},
                      ParseCase{"LastLineWithoutNewline", "a = 1\nb = 2", {{"a", "1"}, {"b", "2"}}},
                      ParseCase{"BlankLinesAndEmptyFile", "\n\n  \n", {}},
                      ParseCase{"CaseSensitiveKeys", "Port = 1\nport = 2\n", {{"Port", "1"}, {"port", "2"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct ParseErrorCase {
    const char* name;
    std::string text;
    // The complete text of the error. A syntax fault names the line but not the file; Load puts
    // "parse" and the path in front of it.
    std::string want;
};

void PrintTo(const ParseErrorCase& c, std::ostream* out) { *out << c.name; }

class ParseFileErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseFileErrorTest, Error) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    writeFile(path, GetParam().text);
    auto values = detail::parseFile(path);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().text(), GetParam().want);
}

// The shortest lines refused for length have 65,536 bytes: "port = " is 7 bytes and 7 + 65,529 =
// 65,536; "k = " is 4 bytes and 4 + 65,532 = 65,536. In the CRLF case the line has that length
// before its CR. Length is judged before content: 100,000 spaces are an error although a short
// blank line is skipped. One long line fails the whole parse, even after good lines, and its error
// has no line number.
INSTANTIATE_TEST_SUITE_P(
    Faults, ParseFileErrorTest,
    ::testing::Values(
        // Blank and comment lines count towards the line number.
        ParseErrorCase{"NoEquals", "# head\n\nport = 1\njust words\nport = 2\n", "line 4: expected key = value"},
        ParseErrorCase{"LeadingEquals", "=value\n", "line 1: empty key"},
        ParseErrorCase{"BlankKey", "a = 1\n   = value\n", "line 2: empty key"},
        ParseErrorCase{"LineTooLong", std::string(70000, 'x') + "\n", "token too long"},
        ParseErrorCase{"LongValueLine", "port = " + std::string(65529, 'x') + "\n", "token too long"},
        // The 65,536-byte line starts inside the first read and ends inside the second.
        ParseErrorCase{"LongLineAcrossReads", "a = 1\nk = " + std::string(65532, 'x') + "\n", "token too long"},
        ParseErrorCase{"LongLineWithCrLf", "k = " + std::string(65532, 'x') + "\r\n", "token too long"},
        ParseErrorCase{"LongLastLineWithoutNewline", "a = 1\n" + std::string(65536, 'x'), "token too long"},
        ParseErrorCase{"LongLineAfterGoodOnes", "a = 1\nb = 2\n" + std::string(100000, ' ') + "\n", "token too long"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ParseFile, LineAtTheLimitIsRead) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    std::string value(detail::MaxLineBytes - 4, 'v');  // "k = " + value is exactly the limit
    // The short last line, which has no newline, shows that reading goes on at the right byte once
    // the longest line has been taken.
    writeFile(path, "a = 1\nk = " + value + "\nb = 2");
    auto values = detail::parseFile(path);
    ASSERT_TRUE(values) << values.error().text();
    EXPECT_EQ(values->at("k"), value);
    EXPECT_EQ(values->at("b"), "2");
}

TEST(ParseFile, OpenAndReadFailures) {
    ScratchDir dir;
    auto missing = detail::parseFile(dir.path("missing.conf"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + dir.path("missing.conf") + ": no such file or directory");

    // On Linux a directory can be opened for reading and fails only at the first read, so this
    // reaches the read error, which a missing file cannot.
    auto directory = detail::parseFile(dir.dir());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text(), "read " + dir.dir() + ": is a directory");
}

// ---- strVal, intVal, isBcryptHash, randomHex ----

TEST(Defaults, StrVal) {
    // An empty value counts as a missing one. That is why a line such as "port =" in the file
    // gives the default port and no empty address.
    detail::Values values{{"set", "x"}, {"empty", ""}};
    EXPECT_EQ(detail::strVal(values, "set", "d"), "x");
    EXPECT_EQ(detail::strVal(values, "empty", "d"), "d");
    EXPECT_EQ(detail::strVal(values, "missing", "d"), "d");
}

TEST(Defaults, IntVal) {
    struct Case {
        const char* value;
        int64_t want;
    };
    // Whatever is not a whole number from 1 to the largest int64_t gives the default, with no
    // error: 9223372036854775807 is the last one taken, and one more gives 15. The text must be a
    // number to its end, so "12s" is not read as 12, and a leading space is not skipped.
    const Case cases[] = {
        {"3600", 3600}, {"1", 1},    {"+7", 7},   {"9223372036854775807", INT64_MAX},
        {"0", 15},      {"-5", 15},  {"abc", 15}, {"", 15},
        {"12s", 15},    {"1.5", 15}, {" 3", 15},  {"9223372036854775808", 15},
        {"-", 15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::intVal({{"poll_interval_sec", c.value}}, "poll_interval_sec", 15), c.want) << c.value;
    }
    EXPECT_EQ(detail::intVal({}, "poll_interval_sec", 15), 15);
}

TEST(Defaults, BoolVal) {
    struct Case {
        const char* value;
        std::optional<bool> want;
    };
    // There are three kinds of outcome. A known word gives its value, in capitals too, as TRUE and
    // No show. A word that is not known gives nullopt, not the default, so that the caller can
    // report it: a misspelt "truee" must not quietly pass for false.
    for (Case c : {Case{"true", true}, Case{"TRUE", true}, Case{"yes", true}, Case{"on", true}, Case{"1", true},
                   Case{"false", false}, Case{"No", false}, Case{"off", false}, Case{"0", false}, Case{"", false},
                   Case{"maybe", std::nullopt}, Case{"2", std::nullopt}, Case{"truee", std::nullopt}}) {
        EXPECT_EQ(detail::boolVal({{"cookie_secure", c.value}}, "cookie_secure", false), c.want) << c.value;
    }
    // The default is true here and false in the loop, so an answer of false for every missing key
    // would be noticed.
    EXPECT_EQ(detail::boolVal({}, "cookie_secure", true), true);
}

// Only the four bytes of the prefix are looked at: "$2b$" alone passes, while "$2a" lacks its
// second "$". A text that passes may therefore still be no usable hash, and checking a password
// against it has to cope with that.
TEST(Bcrypt, IsBcryptHash) {
    EXPECT_TRUE(detail::isBcryptHash("$2a$10$x"));
    EXPECT_TRUE(detail::isBcryptHash("$2b$"));
    EXPECT_TRUE(detail::isBcryptHash("$2y$12$x"));
    EXPECT_FALSE(detail::isBcryptHash("$2x$10$x"));
    EXPECT_FALSE(detail::isBcryptHash("$2a"));
    EXPECT_FALSE(detail::isBcryptHash("2a$10$"));
    EXPECT_FALSE(detail::isBcryptHash(" $2a$10$x"));
    EXPECT_FALSE(detail::isBcryptHash(""));
}

TEST(RandomHex, LowerCaseHexOfTheByteCount) {
    auto first = detail::randomHex(32);
    auto second = detail::randomHex(32);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
    // Two draws of 256 bits are equal only by a chance too small to matter, so equality here means
    // that the source is not random.
    EXPECT_NE(*first, *second);
    // Zero bytes are no error and give an empty text.
    EXPECT_EQ(*detail::randomHex(0), "");
}

// ---- HashPassword and VerifyUIPassword ----

TEST(Bcrypt, HashPasswordForm) {
    auto hash = HashPassword("correct horse");
    ASSERT_TRUE(hash) << hash.error().text();
    // A bcrypt text has a fixed length: 7 bytes for "$2a$10$", 22 for the salt and 31 for the hash
    // make 60. The tests below cut hashes at bytes 4 and 7 and depend on this layout.
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
    EXPECT_NE(*hash, *HashPassword("correct horse"));  // a fresh salt each time
}

TEST(Bcrypt, PasswordLengthLimit) {
    std::string longest(72, 'p');
    auto hash = HashPassword(longest);
    ASSERT_TRUE(hash) << hash.error().text();
    Config config;
    config.UIPassword = *hash;
    EXPECT_TRUE(config.VerifyUIPassword(longest));
    // bcrypt only reads 72 bytes: a longer password must not pass as its prefix.
    EXPECT_FALSE(config.VerifyUIPassword(longest + "extra"));

    // One byte over the limit is refused when hashing as well, so no hash is stored for a password
    // of which only the first 72 bytes would count.
    auto tooLong = HashPassword(std::string(73, 'p'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().text(), "bcrypt: password length exceeds 72 bytes");
}

TEST(Bcrypt, NulByteIsNotCutShort) {
    // The length 5 has to be given: a std::string built from the literal alone would stop at the
    // NUL and hold just "ab".
    EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)));
    Config config;
    config.UIPassword = *HashPassword("ab");
    // Code that handed the typed text on as a C string would see "ab" here and accept it against
    // the hash of "ab".
    EXPECT_FALSE(config.VerifyUIPassword(std::string("ab\0cd", 5)));
    EXPECT_TRUE(config.VerifyUIPassword("ab"));
}

TEST(Bcrypt, VerifyUIPassword) {
    // One hash serves all the cases, since each hashing at cost 10 runs 2^10 = 1,024 rounds.
    std::string hash = *HashPassword("s3cret!");
    struct Case {
        const char* name;
        std::string stored;
        std::string typed;
        bool want;
    };
    // substr(4) drops "$2a$" and keeps cost, salt and hash, so the 2b and 2y cases differ from the
    // real hash in the variant letter alone and must still match. substr(7) drops the cost too, to
    // put in 99, which is above bcrypt's highest cost of 31; such a hash matches nothing and must
    // not fail in another way. A stored text without a hash prefix is compared as it is, over its
    // whole length, so neither its beginning nor a longer text passes.
    const Case cases[] = {
        {"HashRight", hash, "s3cret!", true},
        {"HashWrongSameLength", hash, "s3cret?", false},
        {"HashWrongOtherLength", hash, "s3cret", false},
        {"HashEmpty", hash, "", false},
        {"HashOther2bPrefix", "$2b$" + hash.substr(4), "s3cret!", true},
        {"HashOther2yPrefix", "$2y$" + hash.substr(4), "s3cret!", true},
        {"MalformedHash", "$2a$10$tooshort", "s3cret!", false},
        {"MalformedCost", "$2a$99$" + hash.substr(7), "s3cret!", false},
        {"PlainRight", "s3cret!", "s3cret!", true},
        {"PlainWrongSameLength", "s3cret!", "s3cret?", false},
        {"PlainWrongOtherLength", "s3cret!", "s3cret!!", false},
        {"PlainPrefix", "s3cret!", "s3cret", false},
    };
    for (const Case& c : cases) {
        Config config;
        config.UIPassword = c.stored;
        EXPECT_EQ(config.VerifyUIPassword(c.typed), c.want) << c.name;
    }
}

// The decoy hash has the variant and cost of the real one, so that checking a password against it
// costs the same, and no password matches it.
TEST(Bcrypt, DecoyHashLikeTheRealOne) {
    std::string real = *HashPassword("s3cret!");
    struct Case {
        std::string like;
        std::string prefix;
    };
    // The first seven bytes hold variant and cost. Costs 04 and 12 show that the decoy follows the
    // stored hash and not a fixed setting. For a plain or empty stored text it falls back to
    // "$2a$10$", the form that HashPassword gives.
    for (const Case& c : {Case{real, real.substr(0, 7)}, Case{"$2b$04$" + real.substr(7), "$2b$04$"},
                          Case{"$2y$12$" + real.substr(7), "$2y$12$"}, Case{"plain", "$2a$10$"}, Case{"", "$2a$10$"}}) {
        auto decoy = DecoyHash(c.like);
        ASSERT_TRUE(decoy) << decoy.error().text();
        EXPECT_EQ(decoy->size(), 60u) << c.like;
        EXPECT_EQ(decoy->substr(0, 7), c.prefix) << c.like;
        // Were the decoy the stored hash itself, the real password would match it.
        EXPECT_NE(*decoy, c.like);
    }
    auto decoy = DecoyHash(real);
    ASSERT_TRUE(decoy);
    EXPECT_NE(*DecoyHash(real), *decoy);  // a fresh salt each time
    // The real password is among those tried: the decoy is made from a hash that this password
    // matches, and must still refuse it.
    for (const char* typed : {"s3cret!", "", "x"}) EXPECT_FALSE(VerifyPasswordHash(typed, *decoy)) << typed;
    // The same password passes against the real hash, so the refusals above come from the decoy
    // and not from a fault in the check.
    EXPECT_TRUE(VerifyPasswordHash("s3cret!", real));
}

TEST(Cscli, AvailableWhenSomethingExists) {
    ScratchDir dir;
    Config config;
    config.CscliPath = dir.dir();  // a directory counts: only existence is asked
    EXPECT_TRUE(config.CscliAvailable());
    config.CscliPath = dir.path("cscli");
    EXPECT_FALSE(config.CscliAvailable());
}

// ---- writeDefault ----

TEST(WriteDefault, LayoutModeAndSecret) {
    ScratchDir dir;
    std::string path = dir.path("app_config.conf");
    ASSERT_TRUE(detail::writeDefault(path));
    EXPECT_EQ(modeBits(path), 0600u);

    std::string text = readFile(path);
    std::smatch secret;
    ASSERT_TRUE(std::regex_search(text, secret, std::regex("\nui_session_secret = ([0-9a-f]{64})\n")));
    // The secret is random, so it is taken out of the file and put into the expected text. What
    // remains must equal defaultText byte for byte; the checks below then pin single parts of that
    // text.
    EXPECT_EQ(text, detail::defaultText(secret[1].str()));

    EXPECT_TRUE(text.starts_with("# Palisor — Configuration\n"));
    EXPECT_THAT(text, HasSubstr("\n# " + std::string(63, '-') + "\n\n"));
    EXPECT_THAT(text, HasSubstr("\npoll_interval_sec = 15\n\n"));
    // The exposure settings, the audit file, the hosts and the memory bound come near the end,
    // commented out (the defaults are plain HTTP, no proxy, no audit file, the listener's hosts and
    // 64 MB), and the logs' settings last.
    EXPECT_THAT(text, HasSubstr("\n# trusted_proxies = 127.0.0.1, ::1\n\n"));
    EXPECT_THAT(text, HasSubstr("\n# audit_log = /var/log/palisor/audit.log\n\n"));
    EXPECT_THAT(text, HasSubstr("\n# public_hosts = palisor.example.org\n\n"));
    EXPECT_THAT(text, HasSubstr("\n# max_unauthenticated_memory_mb = 64\n\n"));
    EXPECT_TRUE(text.ends_with("\nlog_level = info\naccess_log = all\n"));
    EXPECT_THAT(text, HasSubstr("\n# tls_cert_file = /etc/palisor/cert.pem\n# tls_key_file  = /etc/palisor/key.pem\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    // No two blank lines in a row may occur. The section count below depends on it, because three
    // newlines together would be counted as two breaks.
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // Header of four lines, then sixteen sections in all, one blank line apart.
    size_t sections = 1;
    // Each "\n\n" is one blank line, and n blank lines part n + 1 sections, so the count starts at
    // 1. Fifteen blank lines make sixteen sections.
    for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 1)) ++sections;
    EXPECT_EQ(sections, 16u);
    // Both sides are the position of the same newline: the first line that ends in a dash is the
    // rule closing the header, and the first blank line must follow it directly.
    EXPECT_EQ(text.find("\n\n"), text.find("-\n") + 1);

    for (const char* line :
         {"port = :8080\n", "cscli_path = /usr/local/bin/cscli\n", "ui_username = admin\n", "ui_password =\n",
          "\ncrowdsec_api_url      = http://127.0.0.1:8080\n", "\ncrowdsec_api_login    =\n",
          "\ncrowdsec_api_password =\n", "\ncookie_secure = false\n", "\nstale_after_minutes = 60\n"}) {
        EXPECT_THAT(text, HasSubstr(line));
    }
    // The "=" of the three Local API keys stands in column 23.
    for (const char* key : {"crowdsec_api_url", "crowdsec_api_login", "crowdsec_api_password"}) {
        // The search includes the newline before the key, so it matches only at the start of a
        // line; + 1 then steps over that newline to the key's first character.
        size_t start = text.find(std::string("\n") + key) + 1;
        // Columns are counted from 1. The longest key, crowdsec_api_password, has 21 characters; a
        // space fills column 22 and "=" comes in 23. The shorter keys are padded to the same
        // column.
        EXPECT_EQ(text.find('=', start) - start + 1, 23u) << key;
    }

    // The written file must also get through the parser that Load uses, aligned "=" signs and
    // empty values included.
    auto values = detail::parseFile(path);
    ASSERT_TRUE(values) << values.error().text();
    EXPECT_EQ(values->at("crowdsec_api_url"), "http://127.0.0.1:8080");
    EXPECT_EQ(values->at("crowdsec_api_login"), "");
    EXPECT_EQ(values->at("ui_session_secret"), secret[1].str());
    EXPECT_EQ(values->at("cookie_secure"), "false");
    // Thirteen settings are live. Those that are commented out do not reach the parser, so this
    // number changes only when a live line is added or removed.
    EXPECT_EQ(values->size(), 13u);
}

TEST(WriteDefault, FreshSecretEachTime) {
    ScratchDir dir;
    ASSERT_TRUE(detail::writeDefault(dir.path("a")));
    ASSERT_TRUE(detail::writeDefault(dir.path("b")));
    // Both files are written by one process, so a secret drawn once and then reused would be
    // caught as well.
    EXPECT_NE(detail::parseFile(dir.path("a"))->at("ui_session_secret"),
              detail::parseFile(dir.path("b"))->at("ui_session_secret"));
}

TEST(WriteDefault, MissingParentDirectory) {
    ScratchDir dir;
    std::string path = dir.path("no/such/dir.conf");
    Status written = detail::writeDefault(path);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "open " + path + ": no such file or directory");
    // The directories on the way to the file are not created, not even the first missing one.
    EXPECT_FALSE(exists(dir.path("no")));
}

// ---- updateConfigValue ----

struct UpdateCase {
    const char* name;
    std::string before;
    std::string after;
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class UpdateConfigValueTest : public ::testing::TestWithParam<UpdateCase> {};

// The key and the new value are the same in each case; only the text around them varies. The whole
// file is compared, so a change to any other line fails too.
TEST_P(UpdateConfigValueTest, RewritesOnlyTheFirstMatchingLine) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    writeFile(path, GetParam().before);
    Status updated = detail::updateConfigValue(path, "ui_password", "HASH");
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(readFile(path), GetParam().after);
}

// The matched line is replaced whole, so its indent, its spacing and its CR go, while the other
// lines keep theirs and a missing final newline stays missing. LongerTextShrinks covers a result
// shorter than the old text: a file written in place and not cut to its new length would keep old
// bytes at its end. Keys are compared whole, so ui_password_hint and xui_password do not match.
INSTANTIATE_TEST_SUITE_P(
    Lines, UpdateConfigValueTest,
    ::testing::Values(
        UpdateCase{"Plain", "# c\n\nui_password = plain\nport = 1\n", "# c\n\nui_password = HASH\nport = 1\n"},
        UpdateCase{"FirstOfTwo", "ui_password = a\nui_password = b\n", "ui_password = HASH\nui_password = b\n"},
        UpdateCase{"IndentedNoSpaces", "  ui_password=plain\n", "ui_password = HASH\n"},
        UpdateCase{"CrLfOnlyOnTheMatchedLineGoes", "a = 1\r\nui_password = p\r\nb = 2\r\n",
                   "a = 1\r\nui_password = HASH\nb = 2\r\n"},
        UpdateCase{"NoFinalNewline", "a = 1\nui_password = p", "a = 1\nui_password = HASH"},
        UpdateCase{"CommentedAndSimilarKeysSkipped",
                   "# ui_password = old\nui_password_hint = x\nxui_password = y\nui_password =\n",
                   "# ui_password = old\nui_password_hint = x\nxui_password = y\nui_password = HASH\n"},
        UpdateCase{"LongerTextShrinks", "ui_password = " + std::string(200, 'p') + "\nend = 1\n",
                   "ui_password = HASH\nend = 1\n"},
        UpdateCase{"UnicodeSpaceAroundKey", "\u00a0ui_password\u3000= p\n", "ui_password = HASH\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(UpdateConfigValue, KeyNotFound) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    // The last line has no "=", for which parseFile would give an error. The rewrite only looks
    // for its key and passes over such a line, so the error it gives is the missing key.
    std::string text = "# ui_password = x\nport = 1\nwords without equals\n";
    writeFile(path, text);
    Status updated = detail::updateConfigValue(path, "ui_password", "HASH");
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), "key \"ui_password\" not found in " + path);
    EXPECT_EQ(readFile(path), text);

    // The key is quoted with escapes in the message: its quote becomes \" and its newline \n, so
    // that the error stays on one line.
    Status quoted = detail::updateConfigValue(path, "a\"b\n", "v");
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().text(), "key \"a\\\"b\\n\" not found in " + path);
}

// The file holds the session secret: a rewrite leaves it to its owner, whatever its mode was.
// A mode that lets other users read the file is narrowed to its owner's; 0600, and 0640 for the
// file's group when it is this process's (or the service's), stay.
TEST(UpdateConfigValue, RewritesInPlaceForTheOwnerOnly) {
    for (unsigned mode : {0600u, 0640u, 0644u, 0666u}) {
        ScratchDir dir;
        std::string path = dir.path("c.conf");
        writeFile(path, "ui_password = p\n");
        // The mode is set by chmod and not when the file is created, because the umask would take
        // bits away from 0666 then.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ASSERT_TRUE(detail::updateConfigValue(path, "ui_password", "HASH"));
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // The mask 07777 drops the file type from st_mode and keeps the permission bits. For
        // example, 0644 and 0666 both end as 0600.
        EXPECT_EQ(after.st_mode & 07777, mode == 0640u ? 0640u : 0600u) << std::oct << mode;
        EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten in place
        EXPECT_EQ(readFile(path), "ui_password = HASH\n");
    }
}

TEST(UpdateConfigValue, MissingFile) {
    ScratchDir dir;
    std::string path = dir.path("missing.conf");
    Status updated = detail::updateConfigValue(path, "ui_password", "HASH");
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), "open " + path + ": no such file or directory");
    // A rewrite of a missing file must not leave a new one behind: it would hold nothing but the
    // one key.
    EXPECT_FALSE(exists(path));
}

// A write that fails part-way (here: the file-size limit) must leave the old text in place.
TEST(UpdateConfigValue, FailedWriteKeepsTheOldText) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    std::string text = "# comment\nui_password = p\nport = 1\n";
    writeFile(path, text);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the size limit raises SIGXFSZ, which would end the test process. With the signal
    // ignored the write fails with EFBIG instead, which is the "file too large" expected below.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // The old text has 35 bytes. The new one would have 35 - 1 + 60 = 94, since 60 characters
    // replace the single "p", so writing it hits the limit while the old text still fits. Only the
    // soft limit is lowered, because an ordinary process could not raise the hard one again.
    limited.rlim_cur = text.size();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    Status updated = detail::updateConfigValue(path, "ui_password", std::string(60, 'h'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    // The checks come after the limit and the handler have been put back: a failing ASSERT leaves
    // the test at once, and the tests after it would run with the lowered limit.
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), "write " + path + ": file too large");
    EXPECT_EQ(readFile(path), text);
}

// ---- Load ----

TEST(ConfigFile, EnvironmentOrDefault) {
    ::unsetenv("CONFIG_FILE");
    EXPECT_EQ(ConfigFile(), "app_config.conf");
    ::setenv("CONFIG_FILE", "", 1);
    // An empty variable counts as one that is not set; otherwise Load would try to open a file
    // without a name.
    EXPECT_EQ(ConfigFile(), "app_config.conf");
    ::setenv("CONFIG_FILE", "/etc/palisor.conf", 1);
    EXPECT_EQ(ConfigFile(), "/etc/palisor.conf");
    ::unsetenv("CONFIG_FILE");
}

TEST(Load, FirstRunThenRequiredLogin) {
    ScratchDir dir;
    std::string path = dir.path("app_config.conf");
    ConfigEnvironment env(path);

    // No file exists yet, so Load writes the default one and still returns an error: the start has
    // to stop until somebody has filled in the login.
    auto first = Load();
    ASSERT_FALSE(first);
    // The caller tells a first run from a fault by the type of the error, not by its text. as()
    // gives a null pointer for an error of another type, which the second Load below relies on.
    const FirstRunError* firstRun = first.error().as<FirstRunError>();
    ASSERT_NE(firstRun, nullptr);
    EXPECT_EQ(firstRun->Path, path);
    EXPECT_EQ(first.error().text(),
              path + " created — fill in crowdsec_api_login and crowdsec_api_password, then restart");
    EXPECT_EQ(modeBits(path), 0600u);
    std::string written = readFile(path);

    // Now the file exists, but its login is empty. That is an ordinary configuration error, and
    // the file must not be written again, which would also replace its session secret.
    auto second = Load();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().as<FirstRunError>(), nullptr);
    EXPECT_EQ(second.error().text(), "crowdsec_api_login is required in " + path);
    EXPECT_EQ(readFile(path), written);
    // Neither run logs anything: the message travels in the returned error, and logging it here
    // too would show it twice.
    EXPECT_TRUE(env.entries.empty());
}

TEST(Load, CreateFailure) {
    ScratchDir dir;
    std::string path = dir.path("missing-dir/app_config.conf");
    ConfigEnvironment env(path);
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().as<FirstRunError>(), nullptr);
    // The path occurs twice, because Load puts "create" and the path before an error from
    // writeDefault that already names the path.
    EXPECT_EQ(loaded.error().text(), "create " + path + ": open " + path + ": no such file or directory");
}

struct LoadErrorCase {
    const char* name;
    std::string text;
    std::string want;  // "%s" stands for the path
};

void PrintTo(const LoadErrorCase& c, std::ostream* out) { *out << c.name; }

class LoadErrorTest : public ::testing::TestWithParam<LoadErrorCase> {};

// Each case must fail with exactly its text and change nothing: the file stays as written and
// nothing is logged.
TEST_P(LoadErrorTest, ErrorTextAndFileUntouched) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    writeFile(path, GetParam().text);
    ConfigEnvironment env(path);
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    std::string want = GetParam().want;
    // Replaces each "%s" by the path and stops when none is left, so the loop needs a path that
    // does not itself contain "%s".
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
    EXPECT_EQ(loaded.error().text(), want);
    // Cases such as NoLogin hold a plain password, which Load hashes and saves when all is well.
    // The unchanged file shows that the validation comes before that step.
    EXPECT_EQ(readFile(path), GetParam().text);
    EXPECT_TRUE(env.entries.empty());
}

// Each of these is a whole line with its newline, so the cases can join them in any order and
// leave one out to make that setting missing.
const std::string Login = "crowdsec_api_login = m\n";
const std::string Password = "crowdsec_api_password = p\n";
const std::string UIPassword = "ui_password = plain\n";
// 32 bytes is the shortest secret that is accepted; the case with 31 below is refused.
const std::string Secret32 = "ui_session_secret = " + std::string(32, 's') + "\n";

// Each case is valid but for one fault, apart from LoginCheckedFirst: an empty file breaks every
// requirement at once and must report the login. Text that cannot be parsed is reported before any
// missing setting, as LineWithoutEquals shows, which lacks the password and the secret too.
// PasswordTooLongToHash passes the validation and fails only at the hashing, where 73 bytes are
// one more than bcrypt takes.
INSTANTIATE_TEST_SUITE_P(
    Faults, LoadErrorTest,
    ::testing::Values(
        LoadErrorCase{"NoLogin", Password + UIPassword + Secret32, "crowdsec_api_login is required in %s"},
        LoadErrorCase{"EmptyLogin", "crowdsec_api_login =   \n" + Password + UIPassword + Secret32,
                      "crowdsec_api_login is required in %s"},
        LoadErrorCase{"NoMachinePassword", Login + UIPassword + Secret32, "crowdsec_api_password is required in %s"},
        LoadErrorCase{"NoUIPassword", Login + Password + Secret32, "ui_password is required in %s"},
        LoadErrorCase{"LoginCheckedFirst", "", "crowdsec_api_login is required in %s"},
        LoadErrorCase{"NoSecret", Login + Password + UIPassword,
                      "ui_session_secret must be at least 32 characters in %s"},
        LoadErrorCase{"Secret31Bytes", Login + Password + UIPassword + "ui_session_secret = " + std::string(31, 's'),
                      "ui_session_secret must be at least 32 characters in %s"},
        // 16 two-byte characters are 32 bytes, but 15 are 30.
        LoadErrorCase{"SecretCountedInBytes", Login + Password + UIPassword + "ui_session_secret = ééééééééééééééé\n",
                      "ui_session_secret must be at least 32 characters in %s"},
        LoadErrorCase{"LineWithoutEquals", Login + "oops\n", "parse %s: line 2: expected key = value"},
        LoadErrorCase{"LineStartingWithEquals", "= x\n" + Login, "parse %s: line 1: empty key"},
        LoadErrorCase{"LongLine", Login + Password + "ui_password = " + std::string(70000, 'x') + "\n" + Secret32,
                      "parse %s: token too long"},
        LoadErrorCase{"CookieSecureNotABoolean", Login + Password + UIPassword + Secret32 + "cookie_secure = maybe\n",
                      "cookie_secure must be true or false in %s"},
        LoadErrorCase{"PasswordTooLongToHash",
                      Login + Password + "ui_password = " + std::string(73, 'x') + "\n" + Secret32,
                      "hash ui_password: bcrypt: password length exceeds 72 bytes"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Load, UnreadableFile) {
    ScratchDir dir;
    ConfigEnvironment env(dir.dir());  // exists, but cannot be read as a file
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "parse " + dir.dir() + ": read " + dir.dir() + ": is a directory");
}

TEST(Load, DefaultsAndStoredValues) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    // A real hash is stored, so Load has nothing to hash, and the file must stay the same to the
    // byte.
    std::string hash = *HashPassword("pw");
    // port is present but empty and the poll interval is 0. Both are treated as missing and give
    // :8080 and 15, while keys that do not occur at all take their defaults in the same way.
    std::string text = Login + Password + "ui_password = " + hash + "\n" + Secret32 + "port =\npoll_interval_sec = 0\n";
    writeFile(path, text);
    ConfigEnvironment env(path);
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->Port, ":8080");
    EXPECT_EQ(loaded->CrowdSecAPIURL, "http://127.0.0.1:8080");
    EXPECT_EQ(loaded->CrowdSecAPILogin, "m");
    EXPECT_EQ(loaded->CrowdSecAPIPassword, "p");
    EXPECT_EQ(loaded->CscliPath, "/usr/local/bin/cscli");
    EXPECT_EQ(loaded->UIUsername, "admin");
    EXPECT_EQ(loaded->UIPassword, hash);
    EXPECT_EQ(loaded->UISessionSecret, std::string(32, 's'));
    EXPECT_EQ(loaded->PollIntervalSec, 15);
    EXPECT_EQ(loaded->MaxEngineAnswerMB, 64);
    EXPECT_EQ(readFile(path), text);
    EXPECT_TRUE(env.entries.empty());
}

TEST(Load, SetValuesWin) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    // The lines are appended to a configuration that already loads, so its text has to end with a
    // newline. The unknown key at the end must not stop the load.
    writeFile(path, validConfig() +
                        "port = 127.0.0.1:9000\ncscli_path = /opt/cscli\nui_username = operator\n"
                        "poll_interval_sec = 3600\nmax_engine_answer_mb = 16\nunknown_key = ignored\n");
    ConfigEnvironment env(path);
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->MaxEngineAnswerMB, 16);
    EXPECT_EQ(loaded->Port, "127.0.0.1:9000");
    EXPECT_EQ(loaded->CrowdSecAPIURL, "http://127.0.0.1:1");
    EXPECT_EQ(loaded->CscliPath, "/opt/cscli");
    EXPECT_EQ(loaded->UIUsername, "operator");
    EXPECT_EQ(loaded->PollIntervalSec, 3600);
}

TEST(Load, TheAnswerCapIsHeldToFourGigabytes) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    writeFile(path, validConfig() + "max_engine_answer_mb = 99999999\n");
    ConfigEnvironment env(path);
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Too large a value is lowered to 4096 MB, which is 4 GB, and is not an error. Other settings,
    // such as stale_after_minutes, refuse a value that is out of range.
    EXPECT_EQ(loaded->MaxEngineAnswerMB, 4096);
}

TEST(Load, StaleAfterMinutes) {
    struct Case {
        const char* line;
        int64_t want;  // 0: refused
    };
    // 525600 minutes are 365 days of 24 × 60 minutes, the longest time taken; one more is refused.
    // A wrong text such as "1h" is an error here, whereas poll_interval_sec falls back to its
    // default without a word. Only a missing or empty value gives 60.
    for (const Case& c :
         {Case{"", 60}, Case{"stale_after_minutes =\n", 60}, Case{"stale_after_minutes = 1\n", 1},
          Case{"stale_after_minutes = 525600\n", 525600}, Case{"stale_after_minutes = 0\n", 0},
          Case{"stale_after_minutes = -5\n", 0}, Case{"stale_after_minutes = 525601\n", 0},
          Case{"stale_after_minutes = 1h\n", 0}, Case{"stale_after_minutes = 99999999999999999999\n", 0}}) {
        ScratchDir dir;
        std::string path = dir.path("c.conf");
        writeFile(path, validConfig() + c.line);
        // Read takes the path as an argument, so this test needs neither the CONFIG_FILE variable
        // nor a log sink.
        auto read = Read(path);
        if (c.want == 0) {
            ASSERT_FALSE(read) << c.line;
            EXPECT_EQ(read.error().text(),
                      "stale_after_minutes must be a whole number of minutes from 1 to 525600 in " + path);
            continue;
        }
        ASSERT_TRUE(read) << c.line << read.error().text();
        EXPECT_EQ(read->StaleAfterMinutes, c.want) << c.line;
    }
}

TEST(Load, CookieSecure) {
    const std::vector<std::pair<std::string, bool>> cases{{"", false},
                                                          {"cookie_secure = false\n", false},
                                                          {"cookie_secure = true\n", true},
                                                          {"cookie_secure = yes\n", true}};
    for (const auto& [line, want] : cases) {
        ScratchDir dir;
        std::string path = dir.path("c.conf");
        writeFile(path, validConfig() + line);
        ConfigEnvironment env(path);
        auto loaded = Load();
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded->CookieSecure, want) << line;
        // The method that decides about the session cookie has to agree with the setting in these
        // cases, not just the field.
        EXPECT_EQ(loaded->SessionCookieSecure(), want) << line;
    }
}

TEST(Load, HashPrefixesLeftAlone) {
    for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
        ScratchDir dir;
        std::string path = dir.path("c.conf");
        // The prefix alone makes Load treat the text as a hash, although this one is none. Hashing
        // a stored hash once more would produce a text that the user's password no longer matches.
        std::string text = validConfig(std::string(prefix) + "not-even-a-real-hash");
        writeFile(path, text);
        ConfigEnvironment env(path);
        auto loaded = Load();
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(loaded->UIPassword, std::string(prefix) + "not-even-a-real-hash");
        EXPECT_EQ(readFile(path), text) << prefix;
        EXPECT_TRUE(env.entries.empty());
    }
}

TEST(Load, PlainPasswordHashedAndSaved) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    // The text around the rewritten line mixes a CRLF ending, a blank line, an indented comment
    // and a last line without a newline. All of it must come back byte for byte.
    const std::string head = "# Palisor\r\n\n  # indented comment\ncrowdsec_api_login = m\n";
    const std::string tail = "\n\ncrowdsec_api_password = p\n" + Secret32 + "ui_password = second\n# end";
    // This line has an indent, no space before "=", spaces at its end and a CR. The rewrite
    // replaces it by the plain form "ui_password = " and the hash, and none of these remain.
    writeFile(path, head + "   ui_password=  first plain  \r" + tail);
    ConfigEnvironment env(path);

    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The last ui_password line is the one read; the first one is the line rewritten.
    EXPECT_TRUE(loaded->VerifyUIPassword("second"));
    EXPECT_FALSE(loaded->VerifyUIPassword("first plain"));
    EXPECT_EQ(readFile(path), head + "ui_password = " + loaded->UIPassword + tail);
    ASSERT_EQ(env.entries.size(), 1u);
    // The path is to be matched literally, so the inner replacement puts a backslash before each
    // character that a pattern treats specially: the dot of c.conf then matches only a dot. In the
    // replacement text "$&" stands for the matched character. The date and time are matched by
    // their shape, as they change with each run.
    EXPECT_TRUE(std::regex_match(
        env.entries[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ui_password hashed and saved to )" +
                                   std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n")))
        << env.entries[0];
}

// A file that others may read gives away the session secret: Load warns, naming the mode, and
// keeps going; an owner-only file earns nothing.
TEST(Load, FileOpenToOthersIsAWarning) {
    struct Case {
        unsigned mode;
        bool warned;
    };
    // Reading by the group is allowed for the service's group or this process's own: the files'
    // group here is this process's.
    for (const Case& c : {Case{0600, false}, Case{0400, false}, Case{0640, false}, Case{0604, true}, Case{0620, true},
                          Case{0660, true}, Case{0650, true}}) {
        // For the group only the read bit is allowed, even though the group is this process's own:
        // 0620 lets it write, 0660 read and write, 0650 read and execute, and all three warn.
        ScratchDir dir;
        std::string path = dir.path("c.conf");
        // Nothing in this configuration makes Load save or log anything by itself; otherwise the
        // counts of log entries below would not be those of the mode warning.
        writeFile(path, validConfig());
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ConfigEnvironment env(path);
        auto loaded = Load();
        // The mode is a matter for a warning only: the load succeeds with 0604 as it does with
        // 0600.
        ASSERT_TRUE(loaded) << loaded.error().text();
        if (!c.warned) {
            EXPECT_TRUE(env.entries.empty()) << std::oct << c.mode;
            continue;
        }
        ASSERT_EQ(env.entries.size(), 1u) << std::oct << c.mode;
        // Eight bytes are enough for four octal digits and the ending NUL. The mode is written as
        // chmod takes it, so 0604 appears as "0604" and not as a decimal number.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", c.mode);
        EXPECT_THAT(env.entries[0], HasSubstr("[WARN] " + path + " may be read by other users (mode " + mode +
                                              "): it holds the machine password and the session secret; chmod 600 "
                                              "it, or 640 with the group palisor (chown root:palisor)"));
    }
}

// The group may read the file when it is this process's own or the service's; any other group
// reading it, and any bit for others, is a warning.
TEST(Load, FileModeProblemNamesTheGroupRule) {
    const unsigned own = ::getegid();
    // A group number taken to be neither this process's group nor the service's.
    const unsigned other = own + 4242;
    // The argument is a whole st_mode value: 0100000 marks a regular file and the low bits are the
    // permissions. Without any group bit it does not matter which group owns the file, so even the
    // other group raises no problem.
    EXPECT_FALSE(FileModeProblem("/c", 0100600, other).has_value());
    EXPECT_FALSE(FileModeProblem("/c", 0100640, own).has_value());
    EXPECT_TRUE(FileModeProblem("/c", 0100640, other).has_value());
    // Owning the file through the right group does not help when others may read it, nor, in the
    // next line, when that group may also write it.
    EXPECT_TRUE(FileModeProblem("/c", 0100644, own).has_value());
    EXPECT_TRUE(FileModeProblem("/c", 0100660, own).has_value());
}

// An installed program never writes its configuration: a missing file is no first run and a plain
// password is refused, both naming what to do; the file stays as it was.
TEST(Load, InstalledLayoutWritesNothing) {
    // The layout is a setting of the whole process. The guard puts BuildTree back even when an
    // ASSERT leaves the test early, because other tests expect Load to create the file and to save
    // the hash.
    struct LayoutGuard {
        LayoutGuard() { UseLayout(Layout::Installed); }
        ~LayoutGuard() { UseLayout(Layout::BuildTree); }
    } installed;
    ScratchDir dir;
    std::string path = dir.path("palisor.conf");
    {
        // The block ends this environment before the next one is set up; if they overlapped, the
        // older destructor would clear the newer path and sink.
        ConfigEnvironment env(path);
        auto loaded = Load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), MissingFileMessage(path));
        EXPECT_THAT(loaded.error().text(), HasSubstr("palisor-setup"));
        // In the build tree the same call would have written the first-run file here.
        EXPECT_FALSE(exists(path));
    }
    writeFile(path, validConfig("hunter2"));
    std::string before = readFile(path);
    {
        ConfigEnvironment env(path);
        auto loaded = Load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), PlainPasswordMessage(path));
        EXPECT_THAT(loaded.error().text(), HasSubstr("palisor -pwhash"));
        // The password is refused before anything is saved, so the file still holds it in plain
        // form.
        EXPECT_EQ(readFile(path), before);
    }
    // The default path depends on the layout, so this has to be asked while the guard is alive; in
    // the build tree the default is app_config.conf.
    EXPECT_EQ(DefaultConfigFile(), "/etc/palisor/palisor.conf");
}

TEST(Load, ConfigFlagComesBeforeTheEnvironment) {
    ConfigEnvironment env("/from/the/environment.conf");
    EXPECT_EQ(ConfigFile(), "/from/the/environment.conf");
    UseConfigFile("/from/the/flag.conf");
    EXPECT_EQ(ConfigFile(), "/from/the/flag.conf");
    // The path given by the flag is kept for the whole process, and the empty text clears it.
    // Without this call later tests would load /from/the/flag.conf and not the file they point
    // CONFIG_FILE at.
    UseConfigFile("");
    EXPECT_EQ(ConfigFile(), "/from/the/environment.conf");
}

TEST(Read, LogLevelAndAccessLog) {
    struct Case {
        std::string lines;
        std::optional<log::Level> level;  // nullopt: refused
        // Has a default so that a row can leave it out; the rows that name only a log level expect
        // all requests to be logged.
        log::AccessLogMode accessLog = log::AccessLogMode::All;
    };
    // The words must be written in small letters: "INFO" is refused, unlike the booleans, where
    // "TRUE" is accepted. An unknown word is an error and does not fall back to the default level.
    const Case cases[] = {
        {"", log::Level::Info},
        {"log_level = debug\n", log::Level::Debug},
        {"log_level = warning\naccess_log = errors\n", log::Level::Warning, log::AccessLogMode::Errors},
        {"log_level = error\naccess_log = off\n", log::Level::Error, log::AccessLogMode::Off},
        {"log_level = verbose\n", std::nullopt},
        {"log_level = INFO\n", std::nullopt},
        {"access_log = some\n", std::nullopt},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::string path = dir.path("c.conf");
        writeFile(path, validConfig() + c.lines);
        auto read = Read(path);
        if (!c.level) {
            ASSERT_FALSE(read) << c.lines;
            EXPECT_THAT(read.error().text(),
                        ::testing::AnyOf(HasSubstr("log_level must be error, warning, info or debug in " + path),
                                         HasSubstr("access_log must be all, errors or off in " + path)));
            continue;
        }
        ASSERT_TRUE(read) << c.lines << read.error().text();
        EXPECT_EQ(read->LogLevel, *c.level) << c.lines;
        EXPECT_EQ(read->AccessLog, c.accessLog) << c.lines;
    }
}

TEST(Load, TlsAndTrustedProxies) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    writeFile(path, validConfig() +
                        "tls_cert_file = /etc/palisor/cert.pem\ntls_key_file = /etc/palisor/key.pem\n"
                        "trusted_proxies = 127.0.0.1, 10.0.0.0/8 ::1\n");
    ConfigEnvironment env(path);
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->TLSCertFile, "/etc/palisor/cert.pem");
    EXPECT_EQ(loaded->TLSKeyFile, "/etc/palisor/key.pem");
    ASSERT_EQ(loaded->TrustedProxies.size(), 3u);
    EXPECT_TRUE(loaded->TrustedProxies[1].contains(*parseIPAddress("10.200.0.1")));

    // One TLS file without the other, or a proxy entry that is no address, stops the start.
    struct Case {
        std::string lines, error;
    };
    for (const Case& c : {Case{"tls_cert_file = /c.pem\n", "tls_cert_file and tls_key_file must be set together in "},
                          Case{"tls_key_file = /k.pem\n", "tls_cert_file and tls_key_file must be set together in "},
                          Case{"trusted_proxies = 127.0.0.1, proxy.example\n",
                               "trusted_proxies in " + path + ": invalid IP address \"proxy.example\""}}) {
        // CONFIG_FILE still names this path, so overwriting the file is enough for the next Load
        // to see the new text.
        writeFile(path, validConfig() + c.lines);
        auto refused = Load();
        ASSERT_FALSE(refused) << c.lines;
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // error begins with the expected text. What follows, such as the path after "together in",
        // is not compared.
        EXPECT_EQ(refused.error().text().rfind(c.error, 0), 0u) << refused.error().text();
    }
}

TEST(Load, PublicHostsAndTheMemoryBound) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    writeFile(path, validConfig());
    ConfigEnvironment env(path);
    auto defaults = Load();
    ASSERT_TRUE(defaults) << defaults.error().text();
    // An empty list stands for no setting at all.
    EXPECT_TRUE(defaults->PublicHosts.empty());
    EXPECT_EQ(defaults->MaxUnauthenticatedMemoryMB, 64);

    writeFile(path, validConfig() +
                        "public_hosts = Palisor.Example.org, 192.0.2.7 ::1 [2001:DB8::1] palisor.example.org.\n"
                        "max_unauthenticated_memory_mb = 16\n");
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Five entries give four hosts. Names become lower case and lose a final dot, so
    // "palisor.example.org." equals the first entry and is dropped, while the order of the others
    // stays. An IPv6 address gets brackets whether it was typed with them or not, the form it has
    // in a host field.
    EXPECT_EQ(loaded->PublicHosts,
              (std::vector<std::string>{"palisor.example.org", "192.0.2.7", "[::1]", "[2001:db8::1]"}));
    EXPECT_EQ(loaded->MaxUnauthenticatedMemoryMB, 16);

    struct Case {
        std::string lines, error;
    };
    // The bound has to lie between 4 and 65536. A value of 2 is refused and not raised to 4,
    // unlike max_engine_answer_mb, which is brought down to its limit. In the host list one bad
    // entry refuses the whole setting, even after a good one.
    for (const Case& c : {Case{"public_hosts = good.example, a/b\n",
                               "public_hosts in " + path + ": \"a/b\" is no host name or address"},
                          Case{"max_unauthenticated_memory_mb = 2\n",
                               "max_unauthenticated_memory_mb must be a whole number of megabytes from 4 to 65536"},
                          Case{"max_unauthenticated_memory_mb = lots\n",
                               "max_unauthenticated_memory_mb must be a whole number of megabytes"}}) {
        writeFile(path, validConfig() + c.lines);
        auto refused = Load();
        ASSERT_FALSE(refused) << c.lines;
        EXPECT_EQ(refused.error().text().rfind(c.error, 0), 0u) << refused.error().text();
    }
}

TEST(Load, PlainPasswordHashedOnceThenKept) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    writeFile(path, validConfig("hunter2"));
    ConfigEnvironment env(path);
    auto first = Load();
    ASSERT_TRUE(first) << first.error().text();
    std::string afterFirst = readFile(path);
    // The second load finds the hash and must leave it alone. Hashing again would draw a new salt,
    // so a repeat would show in the returned password and in the file.
    auto second = Load();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->UIPassword, first->UIPassword);
    EXPECT_EQ(readFile(path), afterFirst);
    // The one entry comes from the first load, which saved the hash.
    EXPECT_EQ(env.entries.size(), 1u);
    EXPECT_TRUE(second->VerifyUIPassword("hunter2"));
}

// The hash cannot be saved: Load still succeeds with the hash in memory and warns; the file keeps
// the plain password, so the next start tries again.
TEST(Load, SaveFailureIsAWarning) {
    ScratchDir dir;
    std::string path = dir.path("c.conf");
    std::string text = validConfig("hunter2");
    writeFile(path, text);
    ConfigEnvironment env(path);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // The limit is the length of the old file. The 60-byte hash is longer than the 7-byte
    // "hunter2", so the new text does not fit and the save fails, while the old text can still be
    // put back.
    limited.rlim_cur = text.size();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto loaded = Load();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_TRUE(loaded) << loaded.error().text();
    // The caller gets the hash, not the plain text, although saving it failed, so the running
    // program works as after a normal start.
    EXPECT_TRUE(detail::isBcryptHash(loaded->UIPassword));
    EXPECT_TRUE(loaded->VerifyUIPassword("hunter2"));
    EXPECT_EQ(readFile(path), text);
    ASSERT_EQ(env.entries.size(), 1u);
    EXPECT_THAT(env.entries[0], HasSubstr(" [WARN] could not save hashed ui_password to " + path + ": write " + path +
                                          ": file too large\n"));
}

// Read validates as Load does and writes nothing: no first-run file, no hash in the file.
TEST(Read, WritesNothing) {
    ScratchDir dir;
    std::string path = dir.path("app_config.conf");
    // Where Load would create the file, Read reports that it cannot be opened.
    auto missing = Read(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "parse " + path + ": open " + path + ": no such file or directory");
    EXPECT_FALSE(exists(path));

    std::string text = validConfig("hunter2");
    writeFile(path, text);
    auto plain = Read(path);
    ASSERT_TRUE(plain) << plain.error().text();
    // The password comes back as it is in the file, so UIPassword from Read can be plain text
    // where Load would give a hash. VerifyUIPassword takes either form.
    EXPECT_EQ(plain->UIPassword, "hunter2");
    EXPECT_EQ(readFile(path), text);

    // The added line comes after the secret that the valid configuration already has. The later of
    // two equal keys counts, so "short" is the one that is judged.
    writeFile(path, validConfig() + "ui_session_secret = short\n");
    auto invalid = Read(path);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), "ui_session_secret must be at least 32 characters in " + path);
}

// ---- command line ----

TEST(Options, Parse) {
    using Outcome = Options::Outcome;
    struct Case {
        std::vector<std::string_view> args;
        Outcome outcome;
        std::string machine;  // a string flag's value, -setup's -machine
        std::string message;
    };
    // The machine name that results when no -machine is given.
    const std::string fallback(DefaultSetupMachine);
    // One dash or two mean the same, and a value follows either "=" or as the next argument. The
    // split is at the first "=", so --machine=v=w gives "v=w". Of a repeated flag the last one
    // counts, and "--" ends the flags. "help" works only as the last word: "help me" is an unknown
    // command. Messages name an undefined flag with one dash and without its value, so --verbose=1
    // is reported as -verbose, while a flag with bad syntax is quoted as typed.
    const Case cases[] = {
        {{}, Outcome::Run, fallback, ""},
        {{"-setup", "-machine", "v"}, Outcome::Run, "v", ""},
        {{"-setup", "-machine=v"}, Outcome::Run, "v", ""},
        {{"-setup", "--machine", "v"}, Outcome::Run, "v", ""},
        {{"-setup", "--machine=v=w"}, Outcome::Run, "v=w", ""},
        {{"-setup", "-machine="}, Outcome::Run, "", ""},
        {{"-setup", "-machine", "-x"}, Outcome::Run, "-x", ""},  // the next argument is the value, dash or not
        {{"-setup", "-machine", "a", "-machine", "b"}, Outcome::Run, "b", ""},
        {{"-setup", "-machine", "v", "--"}, Outcome::Run, "v", ""},
        {{"-h"}, Outcome::Help, fallback, ""},
        {{"-help"}, Outcome::Help, fallback, ""},
        {{"--help"}, Outcome::Help, fallback, ""},
        {{"help"}, Outcome::Help, fallback, ""},
        {{"-setup", "-machine", "v", "help"}, Outcome::Help, fallback, ""},
        // The program takes no other word, before or after "--".
        {{"serve", "-x"}, Outcome::Error, fallback, "unknown command: serve (palisor takes options only)"},
        {{"-", "-x"}, Outcome::Error, fallback, "unknown command: - (palisor takes options only)"},
        {{"--", "-x"}, Outcome::Error, fallback, "unknown command: -x (palisor takes options only)"},
        {{"-setup", "-machine", "v", "--", "-machine", "w"},
         Outcome::Error,
         fallback,
         "unknown command: -machine (palisor takes options only)"},
        {{"help", "me"}, Outcome::Error, fallback, "unknown command: help (palisor takes options only)"},
        {{"-x"}, Outcome::Error, fallback, "flag provided but not defined: -x"},
        {{"--verbose=1"}, Outcome::Error, fallback, "flag provided but not defined: -verbose"},
        {{"-setup", "-machine"}, Outcome::Error, fallback, "flag needs an argument: -machine"},
        {{"---pwhash"}, Outcome::Error, fallback, "bad flag syntax: ---pwhash"},
        {{"-=v"}, Outcome::Error, fallback, "bad flag syntax: -=v"},
        {{"-PWHASH"}, Outcome::Error, fallback, "flag provided but not defined: -PWHASH"},
    };
    for (const Case& c : cases) {
        // The rows have no names, so the arguments are joined to show which one failed.
        std::string shown;
        for (auto a : c.args) shown += std::string(a) + " ";
        Options options = parseOptions(c.args);
        EXPECT_EQ(options.outcome, c.outcome) << shown;
        // The machine name is compared only when the program is to run; in the rows for Help and
        // Error the field is just a filler.
        if (c.outcome == Outcome::Run) {
            EXPECT_EQ(options.machine, c.machine) << shown;
        }
        EXPECT_EQ(options.message, c.message) << shown;
    }
}

// -pwhash takes its password from standard input: one on the command line, where every user sees
// it, is refused in every spelling.
TEST(Options, PwhashTakesNoPasswordOnTheCommandLine) {
    using Outcome = Options::Outcome;
    // "-pwhash=true" has a value, but one that is a boolean and therefore no password. A "--" with
    // nothing after it is accepted too.
    for (std::vector<std::string_view> args :
         std::vector<std::vector<std::string_view>>{{"-pwhash"}, {"--pwhash"}, {"-pwhash=true"}, {"-pwhash", "--"}}) {
        Options options = parseOptions(args);
        EXPECT_EQ(options.outcome, Outcome::Run) << args[0];
        EXPECT_TRUE(options.pwhash) << args[0];
    }
    // Whatever follows the flag and is no boolean is taken for a password: a separate word, one
    // after "--", or a text after "=", even an empty one. The message is compared whole, which
    // also shows that it does not repeat the password.
    for (std::vector<std::string_view> args : std::vector<std::vector<std::string_view>>{{"-pwhash", "secret"},
                                                                                         {"-pwhash=secret"},
                                                                                         {"--pwhash=my pass"},
                                                                                         {"-pwhash", "--", "secret"},
                                                                                         {"-pwhash", "-", "x"},
                                                                                         {"-pwhash="}}) {
        Options options = parseOptions(args);
        EXPECT_EQ(options.outcome, Outcome::Error) << args.back();
        EXPECT_EQ(options.message,
                  "-pwhash takes no password: it reads it from standard input (or asks for it on a terminal), since "
                  "every user can read a command line")
            << args.back();
    }
    // A false value is allowed and just leaves the action off.
    EXPECT_FALSE(parseOptions({"-pwhash=false"}).pwhash);
}

// The actions besides -pwhash, and the flags of -setup.
TEST(Options, ActionsAndSetupFlags) {
    using Outcome = Options::Outcome;
    struct Case {
        std::vector<std::string_view> args;
        Outcome outcome;
        std::string message;
        // The defaults from here on are what a command line without these flags gives, so a row
        // names only what it changes. Rows fill the members by position: a new member in the
        // middle would shift the values of the rows.
        bool version = false;
        bool checkConfig = false;
        bool setup = false;
        std::string machine = std::string(DefaultSetupMachine);
        std::string cscli = std::string(DefaultSetupCscli);
    };
    // What goes together is judged after all arguments have been read, so -machine may come before
    // -setup. It is judged by value: -pwhash=false asks for no action and can stand beside
    // -version. The messages for two actions name them in alphabetical order here, whatever order
    // was typed. A request for help comes before such checks, as "-version -h" shows.
    const Case cases[] = {
        {{"-version"}, Outcome::Run, "", true},
        {{"--version"}, Outcome::Run, "", true},
        {{"-version=true"}, Outcome::Run, "", true},
        {{"-version=T"}, Outcome::Run, "", true},
        {{"-version=false"}, Outcome::Run, "", false},
        {{"-version=0"}, Outcome::Run, "", false},
        // A boolean flag takes no separate value: "false" is a word of its own, which is refused.
        {{"-version", "false"}, Outcome::Error, "unknown command: false (palisor takes options only)"},
        {{"-version=yes"}, Outcome::Error, "invalid boolean value \"yes\" for -version: parse error"},
        {{"-check-config"}, Outcome::Run, "", false, true},
        {{"-setup"}, Outcome::Run, "", false, false, true},
        {{"-setup", "-machine", "m1", "--cscli=/opt/cscli"}, Outcome::Run, "", false, false, true, "m1", "/opt/cscli"},
        {{"-machine", "m1", "-setup"}, Outcome::Run, "", false, false, true, "m1"},
        {{"-setup", "-machine"}, Outcome::Error, "flag needs an argument: -machine"},
        {{"-machine", "m1"}, Outcome::Error, "flag -machine is only used with -setup"},
        {{"-cscli=/c", "-check-config"}, Outcome::Error, "flag -cscli is only used with -setup"},
        {{"-version", "-check-config"}, Outcome::Error, "flags -check-config and -version cannot be used together"},
        {{"-setup", "-pwhash"}, Outcome::Error, "flags -pwhash and -setup cannot be used together"},
        {{"-pwhash=false", "-version"}, Outcome::Run, "", true},
        {{"-version", "-h"}, Outcome::Help, ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (auto a : c.args) shown += std::string(a) + " ";
        Options options = parseOptions(c.args);
        EXPECT_EQ(options.outcome, c.outcome) << shown;
        EXPECT_EQ(options.message, c.message) << shown;
        // The remaining fields say what to do and count only for a command line that is to run.
        if (c.outcome != Outcome::Run) continue;
        EXPECT_EQ(options.version, c.version) << shown;
        EXPECT_EQ(options.checkConfig, c.checkConfig) << shown;
        EXPECT_EQ(options.setup, c.setup) << shown;
        EXPECT_EQ(options.machine, c.machine) << shown;
        EXPECT_EQ(options.cscli, c.cscli) << shown;
    }
}

// -config is no action, so it can stand alone or beside one, before or after it, and does not
// count as a second action.
TEST(Options, ConfigPathGoesWithAnyAction) {
    for (const auto& args : std::vector<std::vector<std::string_view>>{{"-config", "/etc/p.conf"},
                                                                       {"-config=/etc/p.conf", "-check-config"},
                                                                       {"--config", "/etc/p.conf", "-setup"}}) {
        Options options = parseOptions(args);
        EXPECT_EQ(options.outcome, Options::Outcome::Run) << args[0];
        EXPECT_EQ(options.configPath, "/etc/p.conf") << args[0];
    }
    EXPECT_EQ(parseOptions({"-config"}).message, "flag needs an argument: -config");
}

TEST(Options, UsageNamesEveryOptionTheFileAndTheManual) {
    // The text is fixed to the byte, so a new option or another default has to be entered here as
    // well. The path given as argument appears as the default of -config, which lets the text name
    // the default file of the layout in use.
    EXPECT_EQ(
        usageText("/etc/palisor/palisor.conf"),
        "Usage: palisor [-config PATH] [ACTION]\n"
        "Serves the web dashboard of one CrowdSec engine; an action does its one job instead, then exits.\n"
        "\n"
        "  -config PATH\n"
        "    \tthe configuration file\n"
        "    \t(default: the environment variable CONFIG_FILE when it is set, else \"/etc/palisor/palisor.conf\")\n"
        "\n"
        "Actions (at most one):\n"
        "  -check-config\n"
        "    \tvalidate the configuration file and exit: 0 when it is usable, 1 with the reason\n"
        "  -setup\n"
        "    \tregister a machine at the local engine and write a filled-in configuration file (as root)\n"
        "  -pwhash\n"
        "    \thash a password read from standard input (asked for on a terminal) for use as ui_password in the "
        "configuration file\n"
        "  -version\n"
        "    \tprint the version and build, then exit\n"
        "  -h, --help, help\n"
        "    \tprint this text\n"
        "\n"
        "Flags of -setup:\n"
        "  -cscli PATH\n"
        "    \tthe cscli tool that -setup runs and writes as cscli_path (default \"/usr/bin/cscli\")\n"
        "  -machine NAME\n"
        "    \tthe machine name that -setup registers at the engine (default \"palisor\")\n"
        "\n"
        "The manual: man 8 palisor, man 8 palisor-setup.\n");
    // Version, commit and build type are passed in, so the text can be checked with fixed values,
    // whatever build runs the test.
    EXPECT_EQ(versionText("0.1.0", "4fbf198abcde", "Release"), "palisor 0.1.0 (commit 4fbf198abcde, Release build)\n");
}

}  // namespace
}  // namespace palisor::config
