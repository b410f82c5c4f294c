// Tests of the base library: errors, context, quoting, duration text, trimming and the form codec.
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/form.h"
#include "base/log.h"
#include "base/text.h"

namespace palisor {
namespace {

// Checks the base library one behaviour at a time, largely by running tables of input and expected
// output through one function and labelling failures with the input. The error tests share
// `PathPayload` as a sample typed payload, and `half` and `quarter` exist to pass results through
// two calls. The log tests work on process-wide state: each installs a sink that writes to a local
// vector, removes it again, and only then examines what was collected.
struct PathPayload {
    std::string path;
};

TEST(Error, WrapKeepsCauseAndPayloadReachable) {
    Error root = Error::withPayload("file missing", PathPayload{"/x"});
    Error wrapped = Error::wrap("parse /x", root);
    EXPECT_EQ(wrapped.text(), "parse /x: file missing");
    // `as` searches the whole cause chain, so the payload of `root` is found through the wrapper.
    // `is`, checked below, looks at the outermost error alone.
    ASSERT_NE(wrapped.as<PathPayload>(), nullptr);
    EXPECT_EQ(wrapped.as<PathPayload>()->path, "/x");
    EXPECT_FALSE(wrapped.is<PathPayload>());
    EXPECT_TRUE(root.is<PathPayload>());
    EXPECT_EQ(wrapped.as<int>(), nullptr);
}

// `wrap` puts its text before that of the cause, while `wrapText` replaces the text entirely. The
// code must survive both, also through two levels of wrapping.
TEST(Error, EveryWrapperKeepsTheCodeOfItsCause) {
    Error root(ErrorCode::NotFound, "no alert 7");
    struct Case {
        const char* name;
        Error error;
        std::string_view text;
    } cases[] = {
        {"wrap", Error::wrap("read alert", root), "read alert: no alert 7"},
        {"wrapText", Error::wrapText("alert 7 is gone (no alert 7)", root), "alert 7 is gone (no alert 7)"},
        {"wrapTextWithPayload", Error::wrapText("no alert 7 at /x", root, PathPayload{"/x"}), "no alert 7 at /x"},
        {"twice", Error::wrap("page", Error::wrap("read alert", root)), "page: read alert: no alert 7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code(), ErrorCode::NotFound) << c.name;
        EXPECT_EQ(c.error.text(), c.text) << c.name;
        // The cause stays attached even where `wrapText` no longer shows its text.
        ASSERT_NE(c.error.cause(), nullptr) << c.name;
    }
    // Made without a code: Unknown, with a payload or without.
    EXPECT_EQ(Error("odd").code(), ErrorCode::Unknown);
    EXPECT_EQ(Error::withPayload("file missing", PathPayload{"/x"}).code(), ErrorCode::Unknown);
    Error typed = Error::withPayload(ErrorCode::TooLarge, "over the cap", PathPayload{"/x"});
    EXPECT_EQ(typed.code(), ErrorCode::TooLarge);
    EXPECT_EQ(typed.payload<PathPayload>()->path, "/x");
}

TEST(Error, TheErrorOfASuccessIsEmptyAndSafeToRead) {
    Status ok = Ok();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.error().text(), "");
    EXPECT_EQ(ok.error().code(), ErrorCode::Unknown);
    EXPECT_EQ(ok.error().cause(), nullptr);
    EXPECT_EQ(ok.error().as<PathPayload>(), nullptr);
    Result<int> value = 4;
    EXPECT_EQ(value.error().text(), "");
    // Compares addresses: successes of different result types hand out the same empty error
    // object.
    EXPECT_EQ(&value.error(), &ok.error());
    // A copy of it is an ordinary error value.
    Error copy = ok.error();
    // An empty cause text still gets the separator, hence the trailing colon and space.
    EXPECT_EQ(Error::wrap("outer", copy).text(), "outer: ");
}

// Testing for a nonzero remainder also catches negative odd numbers, since -3 % 2 is -1.
Result<int> half(int v) {
    if (v % 2 != 0) return Error("odd");
    return v / 2;
}

Result<int> quarter(int v) {
    // The macro declares `h` in this scope, so it has to be a statement of its own. With 8, `h` is
    // 4 and the result 2; with 6, `h` is 3 and the second `half` supplies the error.
    PALISOR_ASSIGN_OR_RETURN(int h, half(v));
    return half(h);
}

TEST(Error, ResultPropagation) {
    EXPECT_EQ(*quarter(8), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "odd");
}

TEST(Context, DeadlineAndCancel) {
    auto background = Context::background();
    EXPECT_TRUE(background.err().ok());
    EXPECT_FALSE(background.deadline());

    auto shortCtx = Context::withTimeout(background, std::chrono::milliseconds(20));
    auto longChild = Context::withTimeout(shortCtx, std::chrono::hours(1));
    EXPECT_EQ(*longChild.deadline(), *shortCtx.deadline());  // the parent's earlier deadline holds
    // Sleeping 30 ms outlasts the 20 ms deadline. The child asked for an hour, so its error below
    // can only come from the deadline it inherited.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_FALSE(longChild.err().ok());
    EXPECT_EQ(longChild.err().error().text(), "context deadline exceeded");
    EXPECT_EQ(longChild.err().error().code(), ErrorCode::Timeout);

    auto parent = Context::withCancel(background);
    // The child's own deadline is an hour away, so when it is done right after `cancel` the reason
    // must have come from the parent, and the code is Canceled, not Timeout.
    auto child = Context::withTimeout(parent, std::chrono::hours(1));
    parent.cancel();
    ASSERT_TRUE(child.done());
    EXPECT_EQ(child.err().error().text(), "context canceled");
    EXPECT_EQ(child.err().error().code(), ErrorCode::Canceled);
    // Expiry and cancellation travel from parent to child only, so the shared root is still
    // usable.
    EXPECT_TRUE(background.err().ok());
}

TEST(Quote, GoRules) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", R"("")"},
        {"alerts", R"("alerts")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
        {"\xff", R"("\xff")"},
        {"\xc3", R"("\xc3")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"a b;c", R"("a b;c")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Plain words stay bare and others go in single quotes. An apostrophe closes the quotes, appears
// escaped, and reopens them. Control characters force the $'...' form, where apostrophe and
// backslash need a backslash too. An empty word becomes '' because it would otherwise vanish from
// the command line.
TEST(ShellQuote, OneArgumentAsAShellReadsIt) {
    struct Case {
        std::string_view word, quoted;
    };
    for (const Case& c : std::initializer_list<Case>{{"agent-1", "agent-1"},
                                                     {"web-01.example.com", "web-01.example.com"},
                                                     {"x=1", "x=1"},
                                                     {"a b", "'a b'"},
                                                     {"it's", "'it'\\''s'"},
                                                     {"$(id)", "'$(id)'"},
                                                     {"", "''"},
                                                     {"a\x1b[2Jb", "$'a\\x1b[2Jb'"},
                                                     {"c'\\\n", "$'c\\'\\\\\\x0a'"}}) {
        EXPECT_EQ(shellQuote(c.word), c.quoted) << c.word;
    }
}

// The pictures of control characters, and none for other bytes.
TEST(ControlPicture, EachControlCharacterHasOne) {
    EXPECT_STREQ(controlPicture('\0'), "\u2400");
    // The picture lies at U+2400 plus the character's value, so 0x1b gives U+241B. DEL, at 0x7f,
    // falls outside that run and has U+2421.
    EXPECT_STREQ(controlPicture('\x1b'), "\u241b");
    EXPECT_STREQ(controlPicture('\x1f'), "\u241f");
    EXPECT_STREQ(controlPicture('\x7f'), "\u2421");
    EXPECT_EQ(controlPicture(' '), nullptr);
    EXPECT_EQ(controlPicture('a'), nullptr);
    // Where char is signed this value is negative, so a bare "less than 0x20" test would wrongly
    // take it for a control character.
    EXPECT_EQ(controlPicture('\x80'), nullptr);
}

// Below one second a single unit is used, with a fraction if needed. From one second up the text
// is built of hours, minutes and seconds, and units after the first are written even when zero, as
// in 2h0m0s. For example, 62500 ms is one minute and 2.5 s, giving 1m2.5s.
TEST(DurationText, ShortForm) {
    using namespace std::chrono;
    struct Case {
        nanoseconds in;
        std::string want;
    } cases[] = {
        {0ns, "0s"},    {850ns, "850ns"},  {12500ns, "12.5\xc2\xb5s"}, {1000ns, "1\xc2\xb5s"},
        {3ms, "3ms"},   {1500us, "1.5ms"}, {1500ms, "1.5s"},           {62500ms, "1m2.5s"},
        {2h, "2h0m0s"}, {60s, "1m0s"},     {1ns + 1s, "1.000000001s"}, {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.in), c.want) << c.in.count();
}

TEST(TrimSpace, UnicodeSpaces) {
    EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
    EXPECT_EQ(trimSpace("\xe3\x80\x80x\xc2\xa0"), "x");  // U+3000, U+00A0
    EXPECT_EQ(trimSpace("\xc3\xa9"), "\xc3\xa9");
    // A byte that is not valid UTF-8 counts as text and stops the trimming; the space after it
    // still goes.
    EXPECT_EQ(trimSpace("\xff "), "\xff");
    EXPECT_EQ(trimSpace("   "), "");
}

TEST(ParseInt64, Bounds) {
    EXPECT_EQ(parseInt64("15"), 15);
    EXPECT_EQ(parseInt64("+7"), 7);
    // The magnitude of the minimum is one more than INT64_MAX, so it cannot be parsed as a
    // positive number and then negated. The same digits without the sign overflow and give no
    // value.
    EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(parseInt64("9223372036854775808"));
    EXPECT_FALSE(parseInt64(""));
    EXPECT_FALSE(parseInt64("-"));
    // The whole text must be a number: no exponent, no surrounding space.
    EXPECT_FALSE(parseInt64("1e3"));
    EXPECT_FALSE(parseInt64(" 1"));
}

TEST(Form, ParseAndEncode) {
    // Repeated keys keep their order, a name without '=' is present with an empty value, and the
    // empty piece between two '&' is accepted.
    auto v = parseQuery("id=1&id=2&msg=a+b%21&empty&=x&&flag=");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->getAll("id"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(v->get("msg"), "a b!");
    EXPECT_TRUE(v->has("empty"));
    // A missing key reads the same as an empty value; only `has` tells them apart.
    EXPECT_EQ(v->get("missing"), "");

    for (const char* bad : {"a=%zz", "a=%4", "a=%", "a=1;b=2"}) EXPECT_FALSE(parseQuery(bad)) << bad;
    EXPECT_EQ(parseQuery("a=%").error().text(), R"(invalid URL escape "%")");

    FormValues out;
    out.add("since", "24h");
    out.add("limit", "100");
    out.add("ip", "1.2.3.4");
    out.add("scenario", "a b/c");
    // Keys come out sorted, not in the order they were added.
    EXPECT_EQ(out.encode(), "ip=1.2.3.4&limit=100&scenario=a+b%2Fc&since=24h");
    EXPECT_EQ(queryEscape("id 7: not found"), "id+7%3A+not+found");
}

TEST(Form, UnescapeNamesTheFirstBadEscape) {
    struct Case {
        std::string_view text;
        bool plusIsSpace;
        std::string_view decoded, error;
    };
    // Decoding fails at the first bad escape and names at most three characters from its '%'. In
    // "%4g%" that is "%4g", not the final '%'. An empty `error` marks a row that must succeed.
    for (const Case& c : std::vector<Case>{
             {"a+b%20c%2fd", true, "a b c/d", ""},
             {"a+b%20c", false, "a+b c", ""},
             {"%00%FF", false, std::string_view("\0\xff", 2), ""},
             {"", false, "", ""},
             {"ok%41%zzx", false, "", R"(invalid URL escape "%zz")"},
             {"%41%4", false, "", R"(invalid URL escape "%4")"},
             {"%4g%", false, "", R"(invalid URL escape "%4g")"},
             {"tail%", true, "", R"(invalid URL escape "%")"},
         }) {
        auto decoded = unescapeURL(c.text, c.plusIsSpace);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
            EXPECT_EQ(*decoded, c.decoded) << c.text;
        } else {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_EQ(decoded.error().text(), c.error) << c.text;
        }
    }
}

TEST(PercentEncode, KeptSetsAndOptions) {
    constexpr PercentEncoding Plain{UnreservedChars};
    constexpr PercentEncoding Form{UnreservedChars, true};
    constexpr PercentEncoding Lower{UnreservedChars + "/", false, true};
    // The last flag keeps well-formed escapes and escapes any other '%': "%2F" stays, while "%zz"
    // becomes "%25zz".
    constexpr PercentEncoding KeepEscapes{UnreservedChars + "/", false, false, true};
    constexpr PercentEncoding KeepPercent{UnreservedChars + "%"};
    // A kept space wins over the flag that would write it as '+'.
    constexpr PercentEncoding SpaceKept{UnreservedChars + " ", true};
    struct Case {
        // A reference, so the encodings must outlive the table; they are locals of the whole test.
        const PercentEncoding& how;
        std::string_view text, encoded;
    };
    for (const Case& c : std::vector<Case>{
             {Plain, "a-b_c.d~e", "a-b_c.d~e"},
             {Plain, "a b/c?d", "a%20b%2Fc%3Fd"},
             {Plain, std::string_view("\0\x7f\x80\xff", 4), "%00%7F%80%FF"},
             {Plain, "100%", "100%25"},
             {Form, "a b+c", "a+b%2Bc"},
             {Lower, "/caf\xc3\xa9", "/caf%c3%a9"},
             {KeepEscapes, "/a%2Fb%zz%4", "/a%2Fb%25zz%254"},
             {KeepEscapes, "%41%", "%41%25"},
             {KeepPercent, "50% off", "50%%20off"},
             {SpaceKept, "a b", "a b"},
             {Plain, "", ""},
         }) {
        EXPECT_EQ(percentEncode(c.text, c.how), c.encoded) << c.text;
        // Appending keeps what the buffer held.
        std::string appended = "x", expected = "x";
        appendPercentEncoded(appended, c.text, c.how);
        expected.append(c.encoded);
        EXPECT_EQ(appended, expected) << c.text;
    }
    // Whatever the kept set, decoding gives the text back when '%' itself is escaped.
    for (std::string_view text :
         {std::string_view("a b+c%d"), std::string_view("\xff\x00/?#", 5), std::string_view("%41")}) {
        // `KeepEscapes` and `KeepPercent` are left out because they pass "%41" through unchanged,
        // and decoding would then give "A".
        for (const PercentEncoding* how : {&Plain, &Lower}) {
            EXPECT_EQ(*unescapeURL(percentEncode(text, *how), false), text) << text;
        }
        // `Form` writes a space as '+' and a real plus as %2B, so it only reverses when '+' is
        // decoded as a space.
        EXPECT_EQ(*unescapeURL(percentEncode(text, Form), true), text) << text;
    }
}

TEST(EqualFold, AsciiLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // '@' and '[' sit just outside the upper-case letters, where setting bit 0x20 blindly would
    // make unequal characters match. The accented pair also differs by 0x20 in its last byte, but
    // bytes beyond ASCII are not folded.
    for (const Case& c : std::vector<Case>{{"Content-Type", "content-type", true},
                                           {"X-FORWARDED-FOR", "x-forwarded-for", true},
                                           {"a", "ab", false},
                                           {"", "", true},
                                           {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 too
                                           {"\xc3\x89", "\xc3\xa9", false},
                                           {"@", "`", false}}) {
        EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    }
    EXPECT_TRUE(startsWithFold("<!doctype html>", "<!DOCTYPE"));
    EXPECT_FALSE(startsWithFold("<!doc", "<!DOCTYPE"));
    EXPECT_TRUE(startsWithFold("anything", ""));
}

TEST(Log, OneLinePerEntryWithPrefix) {
    std::vector<std::string> entries;
    log::setSink([&](std::string_view e) { entries.emplace_back(e); });
    log::print("hello");
    log::warn("careful");
    // The sink refers to `entries`, so it must be gone before the vector is. Removing it ahead of
    // the ASSERT matters, since a failed ASSERT returns from the test at once.
    log::setSink(nullptr);
    ASSERT_EQ(entries.size(), 2u);
    // A header of 20 characters comes before the text, and "hello" with its newline makes 6. A
    // level marker, where there is one, follows the header.
    EXPECT_EQ(entries[0].size(), 20u + 6u);
    EXPECT_EQ(entries[0].substr(4, 1), "/");
    EXPECT_EQ(entries[0].substr(20), "hello\n");
    EXPECT_EQ(entries[1].substr(20), "[WARN] careful\n");
}

// The level keeps the more severe entries; each level has its marker, and the fatal entry of a
// program is never dropped (it is written at the error priority).
TEST(Log, LevelsDropTheLessSevereEntries) {
    std::vector<std::string> entries;
    // Dropping the header leaves text that does not depend on the clock.
    log::setSink([&](std::string_view e) { entries.emplace_back(e.substr(20)); });
    // Entries pile up over the four rounds without clearing, so the expected list is 1, 2, 4 and 5
    // entries in turn.
    for (log::Level level : {log::Level::Error, log::Level::Warning, log::Level::Info, log::Level::Debug}) {
        log::setLevel(level);
        log::error("e");
        log::warn("w");
        log::print("i");
        // Two lines in one call reach the sink as one entry, filtered like `print`.
        log::printLines("i\nj");
        log::debug("d");
    }
    // The level outlives the test, so it is set to Info for whatever runs next.
    log::setLevel(log::Level::Info);
    log::setSink(nullptr);
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "[ERROR] e\n",                                                // error
                           "[ERROR] e\n", "[WARN] w\n",                                  // warning
                           "[ERROR] e\n", "[WARN] w\n", "i\n", "i\nj\n",                 // info
                           "[ERROR] e\n", "[WARN] w\n", "i\n", "i\nj\n", "[DEBUG] d\n",  // debug
                       }));
    EXPECT_EQ(log::parseLevel("warning"), log::Level::Warning);
    // Names must match exactly, case included, and the short form shown in the marker is not
    // accepted.
    EXPECT_EQ(log::parseLevel("Warning"), std::nullopt);
    EXPECT_EQ(log::parseLevel("warn"), std::nullopt);
    EXPECT_EQ(log::parseAccessLog("errors"), log::AccessLogMode::Errors);
    EXPECT_EQ(log::parseAccessLog("none"), std::nullopt);
}

}  // namespace
}  // namespace palisor
