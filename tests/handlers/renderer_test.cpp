// The renderer: registration of every page of the embedded tree with its layout, the log lines,
// the unknown key and execution failures (no partial page), construction failures over small
// in-memory trees, templateName, and the template function map.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "handlers/pages.h"
#include "handlers/renderer.h"
#include "harness.h"
#include "web/fs.h"

namespace palisor::handlers {
namespace {

using testing::Contains;
using testing::Lacks;

// Collects log entries without their time prefix, debug entries included.
class LogCapture {
public:
    // Sets the log level and sink for the whole program, so two captures must not overlap. The
    // sink's lambda holds `this`, which means the object has to stay at its address until the
    // destructor takes the sink away. The Debug default lets the registration entries through.
    explicit LogCapture(log::Level level = log::Level::Debug) {
        log::setLevel(level);
        log::setSink([this](std::string_view entry) {
            std::lock_guard lock(mutex);
            // timePrefix() is called only for its length. The time it returns may differ from the
            // one in the entry, so the cut is right only while the prefix has a fixed width.
            std::string_view line = entry.substr(log::timePrefix().size());
            // One trailing newline goes, so tests compare against the bare text. The empty check
            // comes first because back() on an empty view is undefined.
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            entries.emplace_back(line);
        });
    }
    ~LogCapture() {
        // The sink goes before the members it writes to are destroyed. The level is set to Info
        // outright, not put back to what it was before the capture.
        log::setSink(nullptr);
        log::setLevel(log::Level::Info);
    }
    // Hands out a copy made under the lock, so a test can index into it while further entries
    // arrive.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return entries;
    }
    // Called after set-up, so that later checks see only the entries from the step under test.
    void clear() {
        std::lock_guard lock(mutex);
        entries.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::string> entries;
};

// A small file tree held in memory, sorted by path as EmbeddedFS requires.
class MemoryTree {
public:
    using Files = std::vector<std::pair<std::string, std::string>>;
    // Sorting here lets callers list files in any order. Pairs compare by path first, so contents
    // matter only between equal paths.
    explicit MemoryTree(Files files) : storage(std::move(files)) { std::sort(storage.begin(), storage.end()); }
    // The table points into `storage`, so it is built here, after any move of the tree.
    http::EmbeddedFS fs() {
        // A second call would otherwise list each file twice.
        table.clear();
        // The binding is by reference so that the entries point at the strings in `storage`; loop
        // copies would be gone after each turn. For the same reason the tree must outlive the use
        // of the file system made from it.
        for (const auto& [path, data] : storage) table.push_back({path, data, {}});
        return http::EmbeddedFS(table);
    }

private:
    std::vector<std::pair<std::string, std::string>> storage;
    std::vector<http::EmbeddedFile> table;
};

// A page calls "base" and defines "content". The "scripts" block is empty unless the page defines
// its own. Only this layout prints the title, so the output shows which layout was used: title T
// and content A give `<html><title>T</title>A</html>`, the bare one gives `<bare>A</bare>`.
const std::string FullLayout =
    R"({{define "base"}}<html><title>{{.Title}}</title>{{template "content" .}}{{block "scripts" .}}{{end}}</html>{{end}})";
const std::string BareLayout =
    R"({{define "base"}}<bare>{{template "content" .}}{{block "scripts" .}}{{end}}</bare>{{end}})";

// Both layouts are always present, so a test for a missing layout has to build its MemoryTree
// directly. Page names are relative to the pages directory: "a.html" becomes
// "templates/pages/a.html".
MemoryTree treeWith(std::vector<std::pair<std::string, std::string>> pages) {
    std::vector<std::pair<std::string, std::string>> files{{"templates/layouts/base.html", FullLayout},
                                                           {"templates/layouts/base_bare.html", BareLayout}};
    for (auto& page : pages) files.push_back({"templates/pages/" + page.first, page.second});
    return MemoryTree(std::move(files));
}

PageData pageFor(std::string path, std::string title) {
    PageData data;
    data.CurrentPath = std::move(path);
    data.Title = std::move(title);
    data.Nav = SidebarNav();
    return data;
}

TEST(NewRenderer, RegistersEveryPageInLexicalOrderWithItsLayout) {
    LogCapture log;
    auto renderer = NewRenderer(web::FS());
    ASSERT_TRUE(renderer.ok()) << renderer.error().text();
    // The whole list is compared, so adding, removing or renaming an embedded page means changing
    // it here. The order is the same with or without the extension: "hub.html" sorts before
    // "hub_item.html" because '.' comes before '_'.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               R"([DEBUG] renderer: registered template "activity" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "alert" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "alerts" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "allowlist" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "bouncers" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "dashboard" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "decisions" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "engine" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "error" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "error_bare" (layout: base_bare.html))",
                               R"([DEBUG] renderer: registered template "hub" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "hub_item" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "ip" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "login" (layout: base_bare.html))",
                               R"([DEBUG] renderer: registered template "machines" (layout: base.html))",
                               R"([DEBUG] renderer: registered template "metrics" (layout: base.html))",
                           }));
}

// The registrations are start-up detail: the default level leaves them out.
TEST(NewRenderer, RegistrationsAreDebugEntries) {
    LogCapture log(log::Level::Info);
    auto renderer = NewRenderer(web::FS());
    ASSERT_TRUE(renderer.ok()) << renderer.error().text();
    EXPECT_TRUE(log.lines().empty());
}

// "login2" shows that the choice goes by the whole name and not by a prefix. The claim holds for
// these three pages; in the embedded tree error_bare has the bare layout too.
TEST(NewRenderer, OnlyLoginGetsTheBareLayout) {
    LogCapture log;
    auto tree = treeWith({{"a.html", R"({{template "base" .}}{{define "content"}}A{{end}})"},
                          {"login.html", R"({{template "base" .}}{{define "content"}}L{{end}})"},
                          {"login2.html", R"({{template "base" .}}{{define "content"}}L2{{end}})"}});
    auto renderer = NewRenderer(tree.fs());
    ASSERT_TRUE(renderer.ok()) << renderer.error().text();
    struct Case {
        const char* key;
        const char* want;
    };
    for (Case c : {Case{"a", "<html><title>T</title>A</html>"}, Case{"login", "<bare>L</bare>"},
                   Case{"login2", "<html><title>T</title>L2</html>"}}) {
        http::ResponseRecorder w;
        (*renderer)->Render(w, c.key, tmpl::Value::record({{"Title", "T"}}));
        EXPECT_EQ(w.status(), 200) << c.key;
        EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(w.body(), c.want) << c.key;
    }
    // Pages register in path order a, login, login2, so index 1 is login.
    EXPECT_EQ(log.lines()[1], R"([DEBUG] renderer: registered template "login" (layout: base_bare.html))");
}

TEST(NewRenderer, PageScriptsReplaceTheLayoutsEmptyBlock) {
    LogCapture log;
    auto tree =
        treeWith({{"with.html", R"({{template "base" .}}{{define "content"}}C{{end}}{{define "scripts"}}S{{end}})"},
                  {"without.html", R"({{template "base" .}}{{define "content"}}C{{end}})"}});
    auto renderer = NewRenderer(tree.fs());
    ASSERT_TRUE(renderer.ok()) << renderer.error().text();
    std::string out;
    ASSERT_TRUE((*renderer)->execute(out, "with", tmpl::Value::record({{"Title", "T"}})).ok());
    EXPECT_EQ(out, "<html><title>T</title>CS</html>");
    // Emptied so that the second comparison sees the second page alone, whether execute appends or
    // replaces.
    out.clear();
    ASSERT_TRUE((*renderer)->execute(out, "without", tmpl::Value::record({{"Title", "T"}})).ok());
    EXPECT_EQ(out, "<html><title>T</title>C</html>");
}

TEST(NewRenderer, ConstructionFailures) {
    LogCapture log;
    struct Case {
        const char* name;
        MemoryTree tree;
        std::string wantPrefix;
        size_t wantLines;  // registrations logged before the failure
    };
    std::vector<Case> cases;
    cases.push_back({"NoPages", treeWith({}), "renderer: no page templates found", 0});
    // The layouts exist and the pages directory has a file, but not an .html one, which counts the
    // same as having no pages.
    cases.push_back({"OnlyOtherFiles", treeWith({{"notes.txt", "x"}}), "renderer: no page templates found", 0});
    // The `{{if}}` without a condition makes b fail to parse. Since pages are taken in order, a
    // has already logged its registration and c is never reached, hence one line.
    cases.push_back({"ParseErrorStopsEverything",
                     treeWith({{"a.html", R"({{template "base" .}}{{define "content"}}ok{{end}})"},
                               {"b.html", R"({{template "base" .}}{{define "content"}}{{if}}{{end}})"},
                               {"c.html", R"({{template "base" .}}{{define "content"}}ok{{end}})"}}),
                     "renderer: parse b: ", 1});
    // The page's own text is well formed; what is absent is the layout. The failure is still
    // reported as a parse error under the page's name.
    cases.push_back({"MissingLayout",
                     MemoryTree(MemoryTree::Files{
                         {"templates/pages/a.html", R"({{template "base" .}}{{define "content"}}x{{end}})"}}),
                     "renderer: parse a: ", 0});
    for (Case& c : cases) {
        log.clear();
        // fs() changes the tree, hence the non-const loop variable. It is called only once `cases`
        // has stopped growing, so no tree moves after its table is built.
        auto renderer = NewRenderer(c.tree.fs());
        ASSERT_FALSE(renderer.ok()) << c.name;
        // rfind with position 0 can match only at the start, so this is a "starts with" test. The
        // parser's own wording after the prefix is left open.
        EXPECT_EQ(renderer.error().text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << renderer.error().text();
        EXPECT_EQ(log.lines().size(), c.wantLines) << c.name;
    }
}

TEST(Render, UnknownKeyIs500WithTheQuotedNameAndNoLogLine) {
    LogCapture log;
    auto renderer = NewRenderer(web::FS());
    ASSERT_TRUE(renderer.ok());
    // Drops the registrations, so the final check for an empty log covers only the Render calls.
    log.clear();
    // "Dashboard" shows that keys are case-sensitive, since "dashboard" is registered. The key
    // with a quote inside exercises the escaping in the message.
    for (std::string key : {"x", "Dashboard", "a\"b"}) {
        http::ResponseRecorder w;
        // A length set for some other body must not survive into the error response, where 99
        // would not match what is sent.
        w.header().set("Content-Length", "99");
        (*renderer)->Render(w, key, pageFor("/", "T"));
        EXPECT_EQ(w.status(), 500);
        EXPECT_EQ(w.body(), "template " + quote(key) + " not found\n");
        EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(w.headers().get("Content-Length"), "");
    }
    // The loop builds its expected text with quote() itself, so this line pins the literal form
    // for a plain name.
    EXPECT_EQ(std::string("template \"x\" not found\n"), "template " + quote("x") + " not found\n");
    EXPECT_TRUE(log.lines().empty());
}

// Each page emits PARTIAL-OUTPUT before the call that fails. An exact match on the error body
// therefore proves that nothing rendered earlier reached the response.
TEST(Render, ExecutionFailureIsExactly500WithOneLogLineAndNoPartialPage) {
    LogCapture log;
    auto tree = treeWith({
        {"oddict.html", R"({{template "base" .}}{{define "content"}}PARTIAL-OUTPUT{{$m := dict "a"}}{{end}})"},
        {"badkey.html", R"({{template "base" .}}{{define "content"}}PARTIAL-OUTPUT{{$m := dict 3 "v"}}{{end}})"},
        {"negcut.html", R"({{template "base" .}}{{define "content"}}PARTIAL-OUTPUT{{truncate .Title -1}}{{end}})"},
    });
    // All three pages parse. Their bad arguments are noticed only when the functions run, so
    // construction has to succeed.
    auto renderer = NewRenderer(tree.fs());
    ASSERT_TRUE(renderer.ok()) << renderer.error().text();
    struct Case {
        const char* key;
        const char* cause;
    };
    for (Case c : {Case{"oddict", "dict: odd number of arguments"}, Case{"badkey", "dict: key 3 is not a string"},
                   Case{"negcut", "truncate"}}) {
        log.clear();
        http::ResponseRecorder w;
        (*renderer)->Render(w, c.key, tmpl::Value::record({{"Title", "T"}}));
        EXPECT_EQ(w.status(), 500) << c.key;
        EXPECT_EQ(w.body(), "internal server error\n") << c.key;
        EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
        auto lines = log.lines();
        // An ASSERT, because the next checks read lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.key;
        EXPECT_EQ(lines[0].rfind("renderer: execute " + quote(c.key) + ": ", 0), 0u) << lines[0];
        // The cause appears in the log entry only; the client gets the generic body checked above.
        EXPECT_TRUE(Contains(lines[0], c.cause));
    }
}

TEST(Render, ErrorPageUsesTheFullLayout) {
    auto renderer = NewRenderer(web::FS());
    ASSERT_TRUE(renderer.ok());
    ErrorData data;
    // Assigns just the PageData part of the object, leaving the ErrorData fields to be set
    // separately.
    static_cast<PageData&>(data) = pageFor("/nowhere", "Error");
    data.Code = 404;
    data.Message = "Not <found>";
    http::ResponseRecorder w;
    (*renderer)->Render(w, "error", data);
    // Code is merely content shown on the page. Render answers 200 even though it is 404 here.
    ASSERT_EQ(w.status(), 200);
    EXPECT_TRUE(Contains(w.body(), R"(<aside class="sidebar" id="sidebar">)"));
    EXPECT_TRUE(Contains(w.body(), ">404</div>"));
    // The message comes out escaped, so its angle brackets cannot turn into markup.
    EXPECT_TRUE(Contains(w.body(), R"(<h1 class="page-title">Not &lt;found&gt;</h1>)"));
    EXPECT_TRUE(Contains(w.body(), "Something went wrong. Try going back or returning to the dashboard."));
    EXPECT_TRUE(Contains(w.body(), R"(<a href="/" class="btn-primary">Dashboard</a>)"));
}

// Only the last extension is cut, so "a.b.html" gives "a.b". A trailing slash is ignored, "/"
// stays as it is, and a name that is nothing but an extension becomes empty.
TEST(TemplateName, BaseNameWithoutExtension) {
    struct Case {
        const char* path;
        const char* want;
    };
    for (Case c : {Case{"templates/pages/dashboard.html", "dashboard"}, Case{"a.b.html", "a.b"},
                   Case{"login.html", "login"}, Case{"dir/noext", "noext"}, Case{"dir/page.html/", "page"},
                   Case{"", ""}, Case{"/", "/"}, Case{"x/.html", ""}}) {
        EXPECT_EQ(templateName(c.path), c.want) << c.path;
    }
}

// ---- The function map ----------------------------------------------------------------------

class FuncMap : public ::testing::Test {
protected:
    // Looks the name up with find, so a missing function comes back as an error instead of an
    // empty entry being inserted and called.
    Result<tmpl::Value> call(const std::string& name, std::vector<tmpl::Value> args) {
        auto it = funcs.find(name);
        if (it == funcs.end()) return Error("no function " + name);
        return it->second(args);
    }
    // A failed call is recorded with EXPECT and yields "<error>", so loops over cases carry on and
    // the comparison fails as well.
    std::string text(const std::string& name, std::vector<tmpl::Value> args) {
        auto v = call(name, std::move(args));
        EXPECT_TRUE(v.ok()) << name << ": " << (v ? "" : v.error().text());
        return v ? v->asString() : "<error>";
    }
    tmpl::FuncMap funcs = buildFuncMap();
};

TEST_F(FuncMap, HasEveryFunction) {
    for (const char* name : {"inc", "dec", "alertsPageURL", "dict", "decisionBadgeClass", "originBadgeClass",
                             "hubStatusClass", "safeHTML", "boolIcon", "truncate", "join"}) {
        EXPECT_TRUE(funcs.count(name) == 1) << name;
    }
}

TEST_F(FuncMap, IncDec) {
    EXPECT_EQ(call("inc", {int64_t{1}})->asInt(), 2);
    EXPECT_EQ(call("dec", {int64_t{1}})->asInt(), 0);
    // There is no floor at zero.
    EXPECT_EQ(call("dec", {int64_t{0}})->asInt(), -1);
}

// Matching ignores case but needs the whole word: "BAN" is red, "bans" falls to gray. Gray is also
// the result for "Disabled", so that class alone does not tell a known status from an unknown one.
TEST_F(FuncMap, BadgeClasses) {
    struct Case {
        const char* fn;
        const char* in;
        const char* want;
    };
    for (Case c :
         {Case{"decisionBadgeClass", "ban", "badge-red"}, Case{"decisionBadgeClass", "BAN", "badge-red"},
          Case{"decisionBadgeClass", "Captcha", "badge-amber"}, Case{"decisionBadgeClass", "throttle", "badge-blue"},
          Case{"decisionBadgeClass", "", "badge-gray"}, Case{"decisionBadgeClass", "bans", "badge-gray"},
          Case{"originBadgeClass", "CrowdSec", "badge-cyan"}, Case{"originBadgeClass", "cscli", "badge-purple"},
          Case{"originBadgeClass", "lists", "badge-green"}, Case{"originBadgeClass", "other", "badge-gray"},
          Case{"hubStatusClass", "enabled", "badge-green"}, Case{"hubStatusClass", "Disabled", "badge-gray"},
          Case{"hubStatusClass", "UPDATE-AVAILABLE", "badge-amber"}, Case{"hubStatusClass", "tainted", "badge-gray"}}) {
        EXPECT_EQ(text(c.fn, {c.in}), c.want) << c.fn << "(" << c.in << ")";
    }
}

// The limit applies to the kept text and the ellipsis comes on top. The 20-byte time cut at 16
// gains one, while a text of exactly 16 bytes is returned unchanged. With "héllo" and 2, the cut
// falls inside the two-byte é and moves back to 1; with two three-byte check marks and 5, it moves
// back to 3.
TEST_F(FuncMap, TruncateCountsBytes) {
    struct Case {
        std::string in;
        int64_t n;
        std::string want;
    };
    for (const Case& c : {Case{"2024-01-02T03:04:05Z", 16, "2024-01-02T03:04…"},
                          Case{"2024-01-02T03:04", 16, "2024-01-02T03:04"}, Case{"", 0, ""}, Case{"abc", 0, "…"},
                          // A character the cut would split is left out whole.
                          Case{"h\xC3\xA9llo", 2, "h…"}, Case{"\xE2\x9C\x93\xE2\x9C\x93", 3, "\xE2\x9C\x93…"},
                          Case{"\xE2\x9C\x93\xE2\x9C\x93", 5, "\xE2\x9C\x93…"}}) {
        EXPECT_EQ(text("truncate", {c.in, c.n}), c.want) << c.in << " " << c.n;
    }
    // A negative limit is an error and is not treated as zero. The negcut page above relies on
    // this to fail.
    EXPECT_FALSE(call("truncate", {"abc", int64_t{-1}}).ok());
}

TEST_F(FuncMap, AlertsPageURL) {
    auto filter = [](std::string scenario, std::string ip, std::string since) {
        crowdsec::AlertFilter f;
        f.Scenario = std::move(scenario);
        f.IP = std::move(ip);
        f.Since = std::move(since);
        // Limit and Offset are filled in to show that they stay out of the URL; none of the
        // expected strings contains them.
        f.Limit = 99;
        f.Offset = 7;
        return tmpl::toValue(f);
    };
    struct Case {
        tmpl::Value f;
        int64_t page;
        bool next;
        bool showUpdates;
        const char* want;
    };
    // `next` picks page + 1 or page - 1: 2 becomes 3, 5 becomes 4, and 1 becomes 0 with no clamp.
    // Parameters come out sorted by name, empty filters are dropped, and show_updates appears only
    // when true. Values are query-escaped, so a space turns into "+" and "&" into "%26".
    for (const Case& c : {Case{filter("a b", "", ""), 2, true, false, "/alerts?page=3&scenario=a+b"},
                          Case{filter("", "", ""), 1, false, false, "/alerts?page=0"},
                          Case{filter("s", "1.2.3.4", "24h"), 5, false, true,
                               "/alerts?ip=1.2.3.4&page=4&scenario=s&show_updates=1&since=24h"},
                          Case{filter("x&y=z", "", ""), 1, true, false, "/alerts?page=2&scenario=x%26y%3Dz"}}) {
        EXPECT_EQ(text("alertsPageURL", {c.f, c.page, c.next, c.showUpdates}), c.want);
    }
}

TEST_F(FuncMap, Dict) {
    // Three pairs give two entries, because the repeated key "a" keeps its last value, 3.
    auto m = call("dict", {"a", int64_t{1}, "b", "two", "a", int64_t{3}});
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m->isMap());
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(m->find("a")->asInt(), 3);
    EXPECT_EQ(m->find("b")->asString(), "two");
    // No arguments at all is an even count, so the result is a map and not an error.
    EXPECT_TRUE(call("dict", {})->isMap());

    struct Case {
        std::vector<tmpl::Value> args;
        const char* want;
    };
    // In the last case the first pair is valid and the second is not, which shows that later keys
    // are checked too. The message prints the offending key's value.
    for (const Case& c :
         {Case{{"a", int64_t{1}, "b"}, "dict: odd number of arguments"}, Case{{"a"}, "dict: odd number of arguments"},
          Case{{int64_t{3}, "v"}, "dict: key 3 is not a string"},
          Case{{"a", int64_t{1}, true, int64_t{2}}, "dict: key true is not a string"}}) {
        auto r = call("dict", c.args);
        ASSERT_FALSE(r.ok()) << c.want;
        EXPECT_EQ(r.error().text(), c.want);
    }
}

TEST_F(FuncMap, SafeHTMLBoolIconJoin) {
    auto html = call("safeHTML", {"<b>x</b>"});
    ASSERT_TRUE(html.ok());
    // The text itself is unchanged; what the function adds is the HTML mark on the value.
    EXPECT_TRUE(html->isHtml());
    EXPECT_EQ(html->asString(), "<b>x</b>");
    EXPECT_EQ(text("boolIcon", {true}), "\u2713");
    EXPECT_EQ(text("boolIcon", {false}), "\u2717");
    // The separator goes between items only, and an empty list gives an empty string.
    EXPECT_EQ(text("join", {tmpl::Value::list({"a", "b", "c"}), ", "}), "a, b, c");
    EXPECT_EQ(text("join", {tmpl::Value::list({}), ","}), "");
}

}  // namespace
}  // namespace palisor::handlers
