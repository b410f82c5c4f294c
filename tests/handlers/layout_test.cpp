// The full and bare layouts as pages render them: the active navigation item, the dividers, the
// document title, the flash banner, the cscli badge and the sign-out form; and what the browser is
// given to run: scripts from this origin only, no inline script or handler anywhere, and the
// policy that enforces it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "handlers/pages.h"
#include "handlers/renderer.h"
#include "harness.h"

namespace palisor::handlers {
namespace {

using testing::Contains;
using testing::Lacks;
using testing::PageHarness;

// Counts matches that do not overlap: the search goes on after the whole needle, so "aa" in "aaa"
// counts once. The needle must not be empty, or the position would never move on and the loop
// would not end.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The labels of the navigation links marked active.
std::vector<std::string> activeItems(const std::string& page) {
    std::vector<std::string> labels;
    // The class attribute must be exactly this one, so an entry with any further class is not
    // found. The lazy [^]*? also crosses line breaks and stops at the first closing svg tag; the
    // one group is the text between the icon and the closing link tag. Static, so the pattern is
    // compiled once.
    static const std::regex activeRE(
        R"re(class="nav-item nav-item--active"><span class="nav-icon"><svg[^]*?</svg></span>([^<]*)</a>)re");
    // The iterator keeps references into the page and the regex, so both must outlive the loop; a
    // default-constructed iterator is the end.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), activeRE); it != std::sregex_iterator(); ++it) {
        labels.push_back((*it)[1].str());
    }
    return labels;
}

// The navigation markup between <nav class="sidebar-nav"> and </nav>.
std::string navOf(const std::string& page) {
    // With no opening tag the second search starts at npos and finds nothing either, so both cases
    // end in the empty string. Otherwise the slice holds the opening tag but not the closing one.
    size_t start = page.find(R"(<nav class="sidebar-nav">)");
    size_t end = page.find("</nav>", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    return page.substr(start, end - start);
}

// GoogleTest builds a new fixture for each test, so answers set and calls made on the harness in
// one test do not reach the next.
class Layout : public ::testing::Test {
protected:
    // Runs after the harness member is built. The defaults give each page an engine that answers
    // but holds nothing; a test that needs more sets its own answer before it asks for the page.
    Layout() {
        h.cscli.answerDefault({.Stdout = "[]"});
        h.lapi.on("GET", "/v1/alerts", fakes::FakeResponse::json(200, "[]"));
        h.lapi.on("GET", "/v1/alerts/0", fakes::FakeResponse::json(200, "null"));
    }
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
    // returns a string. On a wrong status the failure names the target and the body is still
    // handed back.
    std::string page(const std::string& target) {
        auto w = h.get(target);
        EXPECT_EQ(w.status(), 200) << target;
        return w.body();
    }
    PageHarness h;
};

// Comparing the whole vector also proves that no second entry is marked. The query plays no part:
// "/decisions?page=2" marks the same entry as its bare path.
TEST_F(Layout, ActiveItemIsTheExactPath) {
    EXPECT_EQ(activeItems(page("/")), std::vector<std::string>{"Dashboard"});
    EXPECT_EQ(activeItems(page("/metrics-ui")), std::vector<std::string>{"Metrics"});
    EXPECT_EQ(activeItems(page("/hub")), std::vector<std::string>{"Hub"});
    EXPECT_EQ(activeItems(page("/decisions?page=2")), std::vector<std::string>{"Decisions"});

    // The pages below an entry mark it: a new bouncer's key, a hub item.
    h.cscli.answer({"bouncers", "add", "b1", "-o", "raw"}, {.Stdout = "6b6579313233000000000000000000aa\n"});
    // The key page is reached only through the Location of this answer, so the status is asserted
    // before the redirect is followed.
    auto added = h.post("/bouncers/add", {{"name", "b1"}});
    ASSERT_EQ(added.status(), 303);
    std::string reveal = page(added.headers().get("Location"));
    // Makes sure that this is the page with the key before its active entry is judged; a different
    // bouncers page would mark the same entry.
    ASSERT_TRUE(Contains(reveal, "6b6579313233000000000000000000aa"));
    EXPECT_EQ(activeItems(reveal), std::vector<std::string>{"Bouncers"});
    // The name holds a slash, so the page's query carries it as a%2Fb while cscli is expected to
    // get the decoded a/b.
    h.cscli.answer({"parsers", "inspect", "a/b", "-o", "json"}, {.Stdout = R"({"name":"a/b"})"});
    EXPECT_EQ(activeItems(page("/hub/item?kind=parsers&name=a%2Fb")), std::vector<std::string>{"Hub"});
    // Any other sub-path marks nothing.
    auto missing = h.get("/hub/nothing");
    EXPECT_EQ(missing.status(), 404);
    EXPECT_TRUE(activeItems(missing.body()).empty());
    // The pattern in activeItems needs the full markup of an entry; this plain search also catches
    // the class in a shape that the pattern would not match.
    EXPECT_EQ(countOf(missing.body(), "nav-item--active"), 0u);
}

TEST_F(Layout, NavigationInOrderWithDividersBeforeBouncersAndHub) {
    std::string nav = navOf(page("/"));
    // An empty slice means that the navigation was not found; stopping here gives one clear
    // failure in place of several wrong counts.
    ASSERT_FALSE(nav.empty());
    EXPECT_EQ(countOf(nav, R"(class="nav-divider")"), 2u);
    // Group 1 matches only when a divider stands directly before the link, with at most white
    // space between them. Group 2 is the link's target. The open end of the class lets the active
    // entry match too.
    static const std::regex itemRE(
        R"re((<div class="nav-divider"></div>\s*)?<a href="([^"]*)" class="nav-item[^"]*">)re");
    std::vector<std::string> seen;
    for (auto it = std::sregex_iterator(nav.begin(), nav.end(), itemRE); it != std::sregex_iterator(); ++it) {
        // A leading bar records the divider, so one comparison checks both order and position:
        // "/bouncers" after a divider is stored as "|/bouncers". With the count of two above, no
        // divider can stand anywhere else.
        seen.push_back(std::string((*it)[1].matched ? "|" : "") + (*it)[2].str());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/", "/decisions", "/alerts", "|/bouncers", "/machines", "|/hub",
                                              "/allowlist", "/engine", "/metrics-ui", "/activity"}));
    // Icons go in unescaped.
    EXPECT_EQ(countOf(nav, R"(<span class="nav-icon"><svg width="18" height="18")"), 10u);
}

TEST_F(Layout, TitlesOfBothLayouts) {
    EXPECT_TRUE(Contains(page("/hub"), "<title>Hub — Palisor</title>"));
    EXPECT_TRUE(Contains(page("/"), "<title>Dashboard — Palisor</title>"));
    EXPECT_TRUE(Contains(page("/"), R"(<span class="topbar-page">Dashboard</span>)"));

    // The templates are rendered directly, without a request, so that the test can choose the
    // title, the empty one included.
    auto renderer = NewRenderer(web::FS());
    ASSERT_TRUE(renderer.ok());
    struct Case {
        std::string title;
        std::string want;
    };
    // An empty title leaves the product name alone, without the dash; "Login" gives "Login —
    // Palisor".
    for (const Case& c : {Case{"", "<title>Palisor</title>"}, Case{"Login", "<title>Login — Palisor</title>"}}) {
        http::ResponseRecorder w;
        (*renderer)->Render(w, "login", LoginData{c.title, "", "", ""});
        EXPECT_TRUE(Contains(w.body(), c.want));
    }
    // The full layout joins the parts even for an empty title.
    PageData empty;
    // Of the page data only the navigation is filled in. The title stays empty, and the full
    // layout, unlike the bare one above, is expected to keep the dash.
    empty.Nav = SidebarNav();
    http::ResponseRecorder w;
    (*renderer)->Render(w, "error", ErrorData{empty, 500, "x"});
    EXPECT_TRUE(Contains(w.body(), "<title> — Palisor</title>"));
}

TEST_F(Layout, HeadLoadsOnlyTheStyleSheetOfThisOrigin) {
    // The list holds copies of both bodies for the whole loop, so the full and the bare layout go
    // through the same checks.
    for (const std::string& p : {page("/"), h.send("GET", "/login", {}, false).body()}) {
        EXPECT_TRUE(Contains(p, R"(<link rel="stylesheet" href="/static/css/app.css">)"));
        // Together with the check for the style sheet this proves that it is the only link
        // element: an icon or a preload would make the count two.
        EXPECT_EQ(countOf(p, "<link "), 1u);
        EXPECT_TRUE(Contains(p, R"(<html lang="en">)"));
        EXPECT_TRUE(Contains(p, R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)"));
        // Nothing from another origin: no CDN script, no web fonts.
        EXPECT_TRUE(Lacks(p, "https://"));
        // Plain text searches, so an absolute address fails the test wherever it stands in the
        // page, even in an ordinary link or a comment.
        EXPECT_TRUE(Lacks(p, "http://"));
        EXPECT_TRUE(Lacks(p, "//cdn"));
        EXPECT_TRUE(Lacks(p, "fonts."));
    }
}

// The policy's directives, one by one.
std::map<std::string, std::string> directivesOf(const std::string& policy) {
    // A map sorts by name, so the comparison in the test does not depend on the order in which the
    // header lists the directives.
    std::map<std::string, std::string> directives;
    size_t start = 0;
    while (start < policy.size()) {
        size_t end = policy.find(';', start);
        // For "a 'self'; b 'none'" the first part is "a 'self'" and the second " b 'none'"; the
        // space left after the semicolon is cut off below. The last part has no semicolon and runs
        // to the end.
        std::string part = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? policy.size() : end + 1;
        size_t first = part.find_first_not_of(' ');
        // A part that is empty or only spaces, as between two semicolons, is no directive and adds
        // no entry.
        if (first == std::string::npos) continue;
        part = part.substr(first);
        size_t space = part.find(' ');
        // The name ends at the first space and the rest is kept as one string, so the sources must
        // match in order and spacing. A directive without sources is stored with an empty value,
        // and a name that repeats keeps the last one.
        directives[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
    }
    return directives;
}

TEST_F(Layout, PolicyAllowsScriptsFromThisOriginOnly) {
    auto w = h.get("/");
    auto directives = directivesOf(w.headers().get("Content-Security-Policy"));
    const std::map<std::string, std::string> want{
        {"default-src", "'self'"},   {"script-src", "'self'"},  {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", "'self' data:"}, {"connect-src", "'self'"}, {"object-src", "'none'"},
        {"base-uri", "'none'"},      {"form-action", "'self'"}, {"frame-ancestors", "'none'"},
    };
    // Equality of the whole maps fails on a directive that is added, dropped or changed. A new
    // source in the policy therefore has to be entered here too.
    EXPECT_EQ(directives, want);
    // The sign-in page gets the same policy.
    EXPECT_EQ(h.send("GET", "/login", {}, false).headers().get("Content-Security-Policy"),
              w.headers().get("Content-Security-Policy"));
}

// Every template and every rendered page: each script element loads a file of /static/js/ that
// exists, and no element carries an event-handler attribute or a javascript: URL.
::testing::AssertionResult onlyScriptFiles(const std::string& name, const std::string& markup) {
    // Group 1 is the raw attribute text, group 2 the body. A body that holds a "<" does not match
    // at all; the count after the loop catches that case.
    static const std::regex scriptRE(R"re(<script\b([^>]*)>([^<]*)</script>)re", std::regex::icase);
    // Matched against the whole attribute text: one space and the src, nothing else. `
    // src="/static/js/layout.js"` passes and yields layout.js, while an added defer or type
    // attribute, a query or a subfolder fails.
    static const std::regex srcRE(R"re(^ src="/static/js/([a-z-]+\.js)"$)re");
    // Looks inside a tag for white space, a name that starts with "on" and an equals sign, as in
    // `<a onclick=`. The white space keeps names such as data-on from matching.
    static const std::regex handlerRE(R"re(<[^>]*\son[a-z]+\s*=)re", std::regex::icase);
    size_t scripts = 0;
    for (auto it = std::sregex_iterator(markup.begin(), markup.end(), scriptRE); it != std::sregex_iterator(); ++it) {
        ++scripts;
        std::smatch src;
        // The matches in src point into this string, so it needs a name and must live until the
        // file name has been read from them.
        std::string attributes = (*it)[1].str();
        if (!std::regex_match(attributes, src, srcRE) || !(*it)[2].str().empty()) {
            return ::testing::AssertionFailure() << name << ": inline or foreign script: " << it->str();
        }
        if (!web::FS().find("static/js/" + src[1].str())) {
            return ::testing::AssertionFailure() << name << ": missing script file " << src[1].str();
        }
    }
    // Each opening tag must have been seen by the loop. A script without an end tag, or with "<"
    // in its body, leaves the count higher than the number of matches and is refused here.
    if (countOf(markup, "<script") != scripts) return ::testing::AssertionFailure() << name << ": unmatched <script";
    std::smatch handler;
    if (std::regex_search(markup, handler, handlerRE)) {
        return ::testing::AssertionFailure() << name << ": event handler attribute: " << handler.str();
    }
    if (markup.find("javascript:") != std::string::npos) {
        return ::testing::AssertionFailure() << name << ": javascript: URL";
    }
    return ::testing::AssertionSuccess();
}

// Checks the template sources as well as rendered pages: the sources cover branches that no page
// below happens to render, the pages cover what is put in at render time.
TEST_F(Layout, NoInlineScriptOrHandlerAnywhere) {
    auto templates = web::FS().glob("templates/*/*.html");
    ASSERT_TRUE(templates.ok());
    // Guards the loop below: a glob that found nothing, or too few files, would let it pass
    // without checking much.
    ASSERT_GE(templates->size(), 11u);
    for (const std::string& path : *templates) {
        auto text = web::FS().read(path);
        ASSERT_TRUE(text.ok()) << path;
        EXPECT_TRUE(onlyScriptFiles(path, std::string(*text)));
    }
    for (const char* target : {"/", "/decisions", "/alerts", "/bouncers", "/machines", "/hub", "/metrics-ui"}) {
        EXPECT_TRUE(onlyScriptFiles(target, page(target)));
    }
    EXPECT_TRUE(onlyScriptFiles("/login", h.send("GET", "/login", {}, false).body()));
}

TEST_F(Layout, FrameElementsAndIds) {
    std::string p = page("/");
    for (
        const char* piece :
        {R"(<aside class="sidebar" id="sidebar">)", R"(<div class="sidebar-overlay" id="sidebar-overlay"></div>)",
         R"(<header class="topbar">)", R"(class="topbar-menu-btn" id="menu-btn" aria-label="Toggle sidebar")",
         R"(<span id="health-badge" class="status-pill status-pill--loading"><span class="status-dot"></span>checking</span>)",
         R"(<span class="logo-name">Palisor</span>)"}) {
        EXPECT_TRUE(Contains(p, piece));
    }
    // The layout's script comes before the page's scripts.
    EXPECT_LT(p.find(R"(<script src="/static/js/layout.js"></script>)"),
              p.find(R"(<script src="/static/js/dashboard.js"></script>)"));
    // And it carries the health check.
    auto script = web::FS().read("static/js/layout.js");
    ASSERT_TRUE(script.ok());
    // The script is not run here, only its text is compared, so even a change of spacing in these
    // calls has to be made in both places.
    EXPECT_TRUE(Contains(std::string(*script), "setInterval(checkHealth, 30000);"));
    EXPECT_TRUE(Contains(std::string(*script), "fetch('/api/v1/health'"));
}

// The name becomes the end of the test's name, so it must be unique within the list and hold only
// letters, digits and underscores.
struct FlashCase {
    const char* name;
    std::string query;
    std::string want;  // the banner's opening tag and text, or "" for no banner
};

// Layout is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class LayoutFlash : public Layout, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(LayoutFlash, Banner) {
    const FlashCase& c = GetParam();
    // Each query is signed first, so a banner that stays away does so because of its type or
    // message and not for want of a signature.
    std::string p = page(h.signedFlash("/decisions" + c.query));
    if (c.want.empty()) {
        EXPECT_TRUE(Lacks(p, "flash-msg"));
        EXPECT_TRUE(Lacks(p, "flash-text"));
    } else {
        EXPECT_TRUE(Contains(p, c.want));
        EXPECT_EQ(countOf(p, R"(id="flash-msg")"), 1u);
        EXPECT_TRUE(Contains(p, R"(class="flash-close")"));
        EXPECT_TRUE(Contains(p, ">dismiss</button>"));
    }
}

// The queries are URL-encoded and the wanted texts are HTML: "a+b" shows as "a b", and %22 becomes
// a quote and then &#34;. The first raw string spans a line break, so the template's line break
// and indent are part of what is compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutFlash,
    ::testing::Values(FlashCase{"Warning", "?flash=warning&msg=a+b", R"(class="flash flash--warning" role="status">
    <span class="flash-text">a b</span>)"},
                      FlashCase{"Success", "?flash=success&msg=done", R"(class="flash flash--success")"},
                      FlashCase{"EmptyMessage", "?flash=warning&msg=", ""},
                      FlashCase{"UnknownType", "?flash=danger&msg=x", ""},
                      FlashCase{"WrongCase", "?flash=Error&msg=x", ""},
                      FlashCase{
                          "MarkupIsEscaped", "?flash=error&msg=%3Cscript%3Ealert(%27x%27)%3C%2Fscript%3E%22",
                          R"(<span class="flash-text">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&#34;</span>)"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Layout, AFlashThisServerDidNotIssueShowsNoBanner) {
    std::string otherMessage = h.signedFlash("/decisions?flash=error&msg=x");
    // Swaps the one-character message behind the prefix for another and leaves the rest alone, so
    // the signature made for "x" now stands beside "y".
    otherMessage.replace(std::string("/decisions?flash=error&msg=").size(), 1, "y");
    const std::vector<std::string> targets{"/decisions?flash=error&msg=Your+session+expired%2C+sign+in+at+evil.example",
                                           "/decisions?flash=error&msg=x&sig=" + std::string(32, '0'), otherMessage};
    for (const std::string& target : targets) {
        // page() also expects status 200: a flash that is not accepted is dropped and the page
        // itself still renders.
        std::string p = page(target);
        EXPECT_TRUE(Lacks(p, "flash-msg")) << target;
    }
}

TEST_F(Layout, FlashMarkupNeverAppearsRaw) {
    std::string p = page(h.signedFlash("/decisions?flash=error&msg=%3Cimg+src%3Dx+onerror%3Dalert(1)%3E"));
    EXPECT_TRUE(Lacks(p, "<img src=x"));
    // The escaped text has to be there: it proves that the banner was shown, without which the
    // check above would pass on any page.
    EXPECT_TRUE(Contains(p, "&lt;img src=x onerror=alert(1)&gt;"));
}

TEST_F(Layout, CscliBadge) {
    EXPECT_TRUE(Contains(page("/"), R"(<span class="cli-badge cli-badge--ok">cscli: available</span>)"));
    // A second harness with its own fakes, so the alerts answer given to the fixture's harness
    // does not count here and is set again.
    PageHarness absent(testing::HarnessOptions{.cscliPresent = false});
    absent.lapi.on("GET", "/v1/alerts", fakes::FakeResponse::json(200, "[]"));
    auto w = absent.get("/");
    ASSERT_EQ(w.status(), 200);
    EXPECT_TRUE(Contains(w.body(), R"(<span class="cli-badge cli-badge--warn">cscli: unavailable</span>)"));
    // The prefix matters: "unavailable" contains "available", but "cscli: unavailable" does not
    // contain "cscli: available".
    EXPECT_TRUE(Lacks(w.body(), "cscli: available"));
}

TEST_F(Layout, SignOutFormPostsOnlyTheToken) {
    std::string p = page("/");
    size_t start = p.find(R"(<form method="POST" action="/logout")");
    // Stops before the slice is taken, because substr throws when it is given npos as its start.
    ASSERT_NE(start, std::string::npos);
    std::string form = p.substr(start, p.find("</form>", start) - start);
    // One name attribute in the whole form means one field sent; the next check shows that it is
    // the session's token.
    EXPECT_EQ(countOf(form, "name="), 1u) << form;
    EXPECT_TRUE(Contains(form, R"(<input type="hidden" name="_csrf" value=")" + h.csrf + R"(">)"));
    EXPECT_TRUE(Contains(form, ">Sign out</button>"));
    EXPECT_TRUE(Contains(form, R"(class="btn-ghost-sm")"));
}

}  // namespace
}  // namespace palisor::handlers
