// The template language: parsing, execution, built-ins, sets with layouts and blocks, and the
// errors of each step.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tmpl/template.h"

namespace palisor::tmpl {
namespace {

// Host functions for the tests, covering a computed result, a failure, trusted HTML and access to
// a record's field. They must be installed before parsing, because an unknown function name is
// already a parse error.
FuncMap testFuncs() {
    FuncMap funcs;
    funcs["inc"] = [](std::span<const Value> args) -> Result<Value> {
        // Checks the count and the type before asInt() is reached. The caller's error wraps this
        // message, which is why ExecutionErrors expects "error calling inc: inc: want one
        // integer".
        if (args.size() != 1 || !args[0].isInt()) return Error("inc: want one integer");
        return Value(args[0].asInt() + 1);
    };
    funcs["fail"] = [](std::span<const Value>) -> Result<Value> { return Error("it broke"); };
    // Marks its argument as trusted, so in HTML text <b>x</b> comes out as markup instead of being
    // escaped.
    funcs["safeHTML"] = [](std::span<const Value> args) -> Result<Value> { return Value::html(args[0].asString()); };
    funcs["filterIP"] = [](std::span<const Value> args) -> Result<Value> { return args[0].field("IP"); };
    return funcs;
}

// Takes a set through its required order: functions, parse, finalize, execute. PALISOR_TRY returns
// the first error to the caller, so the output is returned only if each checked step succeeded.
Result<std::string> render(const std::string& text, const Value& data) {
    Set set("t.html");
    PALISOR_TRY(set.setFuncs(testFuncs()));
    PALISOR_TRY(set.parse("t.html", text));
    (void)set.finalize();  // an escaping error is the one execute() reports
    std::string out;
    PALISOR_TRY(set.execute(out, data));
    return out;
}

// Lets one table column hold either the output or, behind "ERROR: ", the message. The output has
// been through HTML escaping, so quotes made by printf appear as &#34;.
std::string renderText(const std::string& text, const Value& data) {
    auto r = render(text, data);
    return r ? *r : "ERROR: " + r.error().text();
}

// Zero, Empty and Missing are there for the false side of conditions. Missing exists but is null,
// so .Missing.X is a nil error, while .Nope is no field at all and fails differently. Map lists
// "b" before "a", so a range over it shows that keys come out sorted.
Value sample() {
    return Value::record({
        {"Name", Value("ann")},
        {"Count", Value(3)},
        {"Zero", Value(0)},
        {"Items", Value::list({Value("a"), Value("b"), Value("c")})},
        {"Empty", Value::list({})},
        {"Map", Value::map({{"b", Value(2)}, {"a", Value(1)}})},
        {"Filter", Value::record({{"IP", Value("1.2.3.4")}, {"Type", Value("ban")}})},
        {"Missing", Value()},
    });
}

// Shared by the three tables below: expected is the output for Language and the message without
// its "ERROR: " prefix for the two error tests.
struct Case {
    const char* text;
    const char* expected;
};

// {{and 1 0 2}} yields 0, its first false operand, and {{or 0 "" .Name}} yields ann, its first
// true one. Both stop there: {{and .Missing .Missing.Nope}} gives an empty result only because the
// second operand, which would fail, is not evaluated.
TEST(TemplateTest, Language) {
    // print puts a space between two operands only if neither is a string, so "a" 1 2 "b" gives a1
    // 2b. In the row of literals 'a' is the number 97 and 0x10 is 16; \x36 in the expected text is
    // the digit 6, so the end reads 9716-21.5. An absent map key prints nothing, unlike an unknown
    // record field, which is an error.
    const Case cases[] = {
        {"{{.Name}}", "ann"},
        {"{{.Filter.Type}}", "ban"},
        {"{{$.Name}}{{with .Filter}}{{.IP}}/{{$.Name}}{{end}}", "ann1.2.3.4/ann"},
        {"{{if .Count}}yes{{else}}no{{end}}", "yes"},
        {"{{if .Zero}}a{{else if .Empty}}b{{else if .Name}}c{{else}}d{{end}}", "c"},
        {"{{with .Missing}}x{{else}}none{{end}}", "none"},
        {"{{range .Items}}[{{.}}]{{end}}", "[a][b][c]"},
        {"{{range $i, $e := .Items}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
        {"{{range $k, $v := .Map}}{{$k}}:{{$v}};{{end}}", "a:1;b:2;"},
        {"{{range .Empty}}x{{else}}empty{{end}}", "empty"},
        {"{{range .Missing}}x{{else}}nil{{end}}", "nil"},
        {"{{$x := .Count}}{{$x = inc $x}}{{$x}}", "4"},
        {"{{.Count | inc | inc}}", "5"},
        {"{{inc (inc .Count)}}", "5"},
        {"{{(index .Items 1)}}{{index .Map \"b\"}}", "b2"},
        {"{{len .Items}}{{len .Name}}{{len .Map}}", "332"},
        {"{{eq .Count 1 2 3}}{{eq .Name \"bob\"}}{{ne .Count 3}}", "truefalsefalse"},
        {"{{lt 1 2}}{{le 2 2}}{{gt \"b\" \"a\"}}{{ge 1 2}}", "truetruetruefalse"},
        {"{{and 1 0 2}}{{or 0 \"\" .Name}}{{not .Empty}}", "0anntrue"},
        {"{{and .Missing .Missing.Nope}}", ""},
        {"{{print \"a\" 1 2 \"b\"}}", "a1 2b"},
        {"{{printf \"%s=%d %v %q\" .Name .Count .Items .Name}}", "ann=3 [a b c] &#34;ann&#34;"},
        {"{{printf \"%d\" .Name}}", "%!d(string=ann)"},
        {"{{\"quoted\\t\\u00e9\"}}{{`raw\\n`}}{{'a'}}{{0x10}}{{-2}}{{1.5}}", "quoted\t\xC3\xA9raw\\n971\x36-21.5"},
        {"a  {{- .Name -}}  b", "aannb"},
        {"{{/* a comment */}}x{{- /* trimmed */ -}} y", "xy"},
        {"{{.Map.a}}{{.Map.zz}}", "1"},
        {"{{true}}{{false}}{{print nil}}", "truefalse&lt;nil&gt;"},
        {"{{filterIP .Filter}}", "1.2.3.4"},
        {"{{safeHTML \"<b>x</b>\"}}", "<b>x</b>"},
        {"{{urlquery \"a b&c\"}}", "a+b%26c"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderText(c.text, sample()), c.expected) << c.text;
}

TEST(TemplateTest, ParseErrors) {
    const Case cases[] = {
        {"x\n{{.Foo}", "template: t.html:2: unexpected \"}\" in operand"},
        {"{{if .X}}a", "template: t.html:1: unexpected EOF"},
        {"{{end}}", "template: t.html:1: unexpected {{end}}"},
        {"{{else}}", "template: t.html:1: unexpected {{else}}"},
        {"{{nope 1}}", "template: t.html:1: function \"nope\" not defined"},
        {"{{$x}}", "template: t.html:1: undefined variable \"$x\""},
        {"{{.X", "template: t.html:1: unclosed action"},
        {"{{\"abc}}", "template: t.html:1: unterminated quoted string"},
        {"{{/* x }}", "template: t.html:1: unclosed comment"},
        {"{{}}", "template: t.html:1: missing value for command"},
        {"{{. | \"x\"}}", "template: t.html:1: non executable command in pipeline stage 2"},
        {"{{template .X}}", "template: t.html:1: unexpected \".X\" in template clause"},
        {"\n\n{{define \"a\"}}{{else}}{{end}}", "template: t.html:3: unexpected {{else}} in definition"},
        {"{{3x}}", "template: t.html:1: bad number syntax: \"3x\""},
        {"{{(1}}", "template: t.html:1: unclosed left paren"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderText(c.text, sample()), std::string("ERROR: ") + c.expected) << c.text;
}

// These templates parse and pass escaping, and fail only once they meet the data. The message
// names the template that was running, so an error inside "d" says "d" although t.html called it.
TEST(TemplateTest, ExecutionErrors) {
    // The position is line:column, with the column counted from 0: two spaces and "{{" put .Nope
    // at 2:4. For {{range .Count}} it points at the operand, after the eight characters of
    // "{{range ", not at the keyword.
    const Case cases[] = {
        {"a\n  {{.Nope}}",
         "template: t.html:2:4: executing \"t.html\" at <.Nope>: can't evaluate field Nope in type record"},
        {"{{.Missing.X}}", "template: t.html:1:2: executing \"t.html\" at <.Missing.X>: nil pointer evaluating X"},
        {"{{.Name.X}}",
         "template: t.html:1:2: executing \"t.html\" at <.Name.X>: can't evaluate field X in type string"},
        {"{{fail}}", "template: t.html:1:2: executing \"t.html\" at <fail>: error calling fail: it broke"},
        {"{{index .Items 5}}",
         "template: t.html:1:2: executing \"t.html\" at <index .Items 5>: error calling index: index out of range: 5"},
        {"{{eq .Name 1}}",
         "template: t.html:1:2: executing \"t.html\" at <eq .Name 1>: error calling eq: incompatible types for "
         "comparison"},
        {"{{lt .Items 1}}",
         "template: t.html:1:2: executing \"t.html\" at <lt .Items 1>: error calling lt: invalid type for comparison"},
        {"{{range .Count}}{{end}}",
         "template: t.html:1:8: executing \"t.html\" at <.Count>: range can't iterate over 3"},
        {"{{define \"d\"}}\n{{inc .}}{{end}}{{template \"d\" \"x\"}}",
         "template: t.html:2:2: executing \"d\" at <inc .>: error calling inc: inc: want one integer"},
        {"{{len 3}}", "template: t.html:1:2: executing \"t.html\" at <len 3>: error calling len: len of type int"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderText(c.text, sample()), std::string("ERROR: ") + c.expected) << c.text;
}

TEST(TemplateTest, FailedExecutionLeavesOutputUnchanged) {
    Set set("t.html");
    ASSERT_TRUE(set.setFuncs(testFuncs()).ok());
    // The text before {{fail}} would be written first, so any partial output would show up in the
    // string checked below.
    ASSERT_TRUE(set.parse("t.html", "partial output {{fail}}").ok());
    ASSERT_TRUE(set.finalize().ok());
    std::string out = "kept";
    EXPECT_FALSE(set.execute(out, Value()).ok());
    EXPECT_EQ(out, "kept");
}

TEST(TemplateTest, LayoutAndPageWithBlocks) {
    // The layout only defines templates. "content" must come from the page, while {{block}}
    // defines "scripts" with an empty default that a page may replace.
    const std::string layout =
        "{{define \"base\"}}<title>{{.Title}} — Palisor</title><main>{{template \"content\" .}}</main>"
        "{{block \"scripts\" .}}{{end}}{{end}}";
    const std::string withScripts =
        "{{template \"base\" .}}\n{{define \"content\"}}<h1>{{.Title}}</h1>{{end}}\n"
        "{{define \"scripts\"}}<script>var t = {{.Title}};</script>{{end}}\n";
    const std::string withoutScripts = "{{template \"base\" .}}{{define \"content\"}}c{{end}}";
    Value data = Value::record({{"Title", Value("Hub")}});

    // The set's name matches the last part of the path parsed below, templates/pages/hub.html,
    // which makes that file the one execute() runs.
    Set page("hub.html");
    ASSERT_TRUE(page.parse("templates/layouts/base.html", layout).ok());
    // Parsed after the layout, so that the page's "scripts" takes the place of the block's
    // default.
    ASSERT_TRUE(page.parse("templates/pages/hub.html", withScripts).ok());
    ASSERT_TRUE(page.finalize().ok());
    std::string out;
    ASSERT_TRUE(page.execute(out, data).ok());
    // A definition writes nothing where it stands, but the newline after the {{template}} call and
    // the one after each of the two definitions are page text, hence three at the end. The title
    // is plain in HTML and quoted in the script.
    EXPECT_EQ(out, "<title>Hub — Palisor</title><main><h1>Hub</h1></main><script>var t = \"Hub\";</script>\n\n\n");

    Set bare("x.html");
    ASSERT_TRUE(bare.parse("templates/layouts/base.html", layout).ok());
    ASSERT_TRUE(bare.parse("templates/pages/x.html", withoutScripts).ok());
    ASSERT_TRUE(bare.finalize().ok());
    out.clear();
    ASSERT_TRUE(bare.execute(out, data).ok());
    // This page defines no "scripts", so the block's empty default is used.
    EXPECT_EQ(out, "<title>Hub — Palisor</title><main>c</main>");

    out.clear();
    // Runs one template by itself, without the layout around it.
    ASSERT_TRUE(bare.executeTemplate(out, "content", data).ok());
    EXPECT_EQ(out, "c");
    EXPECT_EQ(bare.executeTemplate(out, "nope", data).error().text(), "html/template: \"nope\" is undefined");

    // Only the layout is parsed, so nothing exists under the set's own name. finalize() reports
    // that, and execute() repeats the same error.
    Set unnamed("missing.html");
    ASSERT_TRUE(unnamed.parse("templates/layouts/base.html", layout).ok());
    EXPECT_EQ(unnamed.finalize().error().text(), "html/template: \"missing.html\" is an incomplete or empty template");
    EXPECT_EQ(unnamed.execute(out, data).error().text(),
              "html/template: \"missing.html\" is an incomplete or empty template");
}

TEST(TemplateTest, HostFunctionsTakePrecedenceAndReceiveRecords) {
    Set set("t.html");
    FuncMap funcs = testFuncs();
    // Replaces the built-in len, which would give 3 for "abc"; the result 42 proves that the
    // host's function was called.
    funcs["len"] = [](std::span<const Value>) -> Result<Value> { return Value(42); };
    ASSERT_TRUE(set.setFuncs(funcs).ok());
    ASSERT_TRUE(set.parse("t.html", "{{len .}}").ok());
    ASSERT_TRUE(set.finalize().ok());
    std::string out;
    ASSERT_TRUE(set.execute(out, Value("abc")).ok());
    EXPECT_EQ(out, "42");
}

// The parsed templates refer to the functions installed when they were parsed: replacing or
// adding functions afterwards is refused, and the templates keep calling what they were parsed
// with (run under the asan preset, a replaced map would be a use after free here).
TEST(TemplateTest, FunctionsAreFixedOnceAFileIsParsed) {
    Set set("t.html");
    ASSERT_TRUE(set.setFuncs(testFuncs()).ok());
    // addFuncs keeps what setFuncs installed: the template below uses inc and twice together.
    ASSERT_TRUE(
        set.addFuncs(
               {{"twice", [](std::span<const Value> args) -> Result<Value> { return Value(args[0].asInt() * 2); }}})
            .ok());
    ASSERT_TRUE(set.parse("t.html", "{{inc 1}} {{twice 4}}").ok());

    FuncMap replacement;
    replacement["inc"] = [](std::span<const Value>) -> Result<Value> { return Value(-1); };
    Status replaced = set.setFuncs(replacement);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().text(), "html/template: cannot change functions after Parse");
    EXPECT_FALSE(set.addFuncs(replacement).ok());
    replacement.clear();  // whatever the caller does with its map afterwards

    ASSERT_TRUE(set.finalize().ok());
    EXPECT_FALSE(set.setFuncs(testFuncs()).ok());
    std::string out;
    ASSERT_TRUE(set.execute(out, Value()).ok());
    // inc 1 is 2 and twice 4 is 8. Had the replacement taken effect, the first number would be -1.
    EXPECT_EQ(out, "2 8");
}

TEST(TemplateTest, BuildingAndRunningHappenInOrder) {
    Set set("t.html");
    ASSERT_TRUE(set.parse("t.html", "{{define \"part\"}}p{{end}}page").ok());
    std::string out = "kept";
    // Running is refused until finalize() has done the escaping, and the caller's string keeps its
    // old content.
    EXPECT_EQ(set.execute(out, Value()).error().text(), "html/template: \"t.html\" executed before finalize");
    EXPECT_FALSE(set.executeTemplate(out, "part", Value()).ok());
    EXPECT_EQ(out, "kept");

    ASSERT_TRUE(set.finalize().ok());
    ASSERT_TRUE(set.finalize().ok());  // a second call reports the same result
    EXPECT_EQ(set.parse("other.html", "x").error().text(), "html/template: cannot Parse after Execute");
    out.clear();
    ASSERT_TRUE(set.executeTemplate(out, "part", Value()).ok());
    ASSERT_TRUE(set.execute(out, Value()).ok());
    // The "p" of the first run is followed by the "page" of the second, because both calls append
    // to the same string.
    EXPECT_EQ(out, "ppage");

    // A template that cannot be a whole page fails when it is run, not at finalize: only the
    // set's own template decides whether the set is usable.
    Set partial("page.html");
    // "open" leaves its title attribute unclosed, but page.html does not call it, so the set
    // itself can still be finalized.
    ASSERT_TRUE(partial.parse("page.html", "{{define \"open\"}}<a title=\"{{end}}ok").ok());
    ASSERT_TRUE(partial.finalize().ok());
    EXPECT_EQ(partial.executeTemplate(out, "open", Value()).error().text(),
              "html/template:open: ends in a non-text context: {stateAttr delimDoubleQuote urlPartNone jsCtxRegexp "
              "attrNone elementNone}");
}

// A finalized set is shared by the server's threads without a lock.
TEST(TemplateTest, FinalizedSetRunsFromSeveralThreads) {
    constexpr int Threads = 4;
    constexpr int RunsPerThread = 200;
    Set set("t.html");
    ASSERT_TRUE(set.setFuncs(testFuncs()).ok());
    // The rows pass through a range, a call, a host function and two escaping contexts, so the
    // threads share all of these.
    ASSERT_TRUE(set.parse("t.html",
                          "{{define \"row\"}}<a href=\"/x?n={{.}}\">{{inc .}}</a>{{end}}"
                          "{{range .}}{{template \"row\" .}}{{end}}")
                    .ok());
    ASSERT_TRUE(set.finalize().ok());
    Value data = Value::list({Value(1), Value(2), Value(3)});
    const std::string expected = "<a href=\"/x?n=1\">2</a><a href=\"/x?n=2\">3</a><a href=\"/x?n=3\">4</a>";
    // Atomic because the threads count their mismatches together; each run writes its output to a
    // string of its own.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < RunsPerThread; ++i) {
                std::string out;
                if (!set.execute(out, data).ok() || out != expected) ++wrong;
            }
        });
    }
    // The threads hold references to locals of this test, so all must be joined before the count
    // is read and before those locals go away.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TemplateTest, RecursionIsBounded) {
    Set set("t.html");
    // "r" calls itself with no condition to stop it. finalize() must cope with the cycle too, and
    // only the run is expected to fail.
    ASSERT_TRUE(set.parse("t.html", "{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\" .}}").ok());
    ASSERT_TRUE(set.finalize().ok());
    std::string out;
    Status s = set.execute(out, Value());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find("exceeded maximum template depth"), std::string::npos);
    // An "x" is produced at each level before the limit is hit, yet none of it reaches the caller.
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace palisor::tmpl
