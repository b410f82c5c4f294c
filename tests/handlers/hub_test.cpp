// The hub page through the whole chain over the fake cscli: tab choice, item states and buttons,
// install and remove with their return tab, the hub update, body limits and the page without cscli.
#include <fmt/format.h>

#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using Args = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The flash banner, the page's own content and its scripts, without the layout's head and sidebar.
std::string content(const http::ResponseRecorder& w) {
    size_t start = w.body().find("<div id=\"flash-msg\"");
    if (start == std::string::npos) start = w.body().find("<main");
    return start == std::string::npos ? w.body() : w.body().substr(start);
}

Args listOf(const std::string& kind) { return {kind, "list", "-o", "json"}; }

struct TabCase {
    std::string query;
    std::string tab;  // the active tab and the kind listed
};

void PrintTo(const TabCase& c, std::ostream* os) { *os << "/hub" << c.query; }

class HubTabs : public ::testing::TestWithParam<TabCase> {};

TEST_P(HubTabs, QueryChoosesTheTabAndTheListing) {
    const TabCase& c = GetParam();
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    std::string b = content(h.get("/hub" + c.query));
    EXPECT_EQ(h.cscli.calls(), std::vector<Args>{listOf(c.tab)});
    EXPECT_TRUE(Contains(b, "<a href=\"/hub?tab=" + c.tab + "\" class=\"tab-item tab-item--active\">"));
    size_t active = 0;
    for (size_t at = b.find("tab-item--active"); at != std::string::npos; at = b.find("tab-item--active", at + 1)) {
        ++active;
    }
    EXPECT_EQ(active, 1U);
    EXPECT_TRUE(Contains(b, "No " + c.tab + " found"));
}

INSTANTIATE_TEST_SUITE_P(Queries, HubTabs,
                         ::testing::Values(TabCase{"", "collections"}, TabCase{"?tab=", "collections"},
                                           TabCase{"?tab=Parsers", "collections"},
                                           TabCase{"?tab=parsers+", "collections"},
                                           TabCase{"?tab=bouncers", "collections"},
                                           TabCase{"?tab=collections", "collections"},
                                           TabCase{"?tab=parsers", "parsers"}, TabCase{"?tab=scenarios", "scenarios"},
                                           TabCase{"?tab=postoverflows", "postoverflows"},
                                           TabCase{"?tab=scenarios&tab=parsers", "scenarios"}));

TEST(HubList, ItemStatesAndButtons) {
    PageHarness h;
    h.cscli.answer(
        listOf("parsers"),
        {.Stdout =
             R"({"parsers":[)"
             R"({"name":"p/tainted","status":"Enabled","installed":true,"tainted":true,"up_to_date":true,"version":"1.0"},)"
             R"({"name":"p/current","status":"enabled","installed":true,"up_to_date":true,)"
             R"("description":"Parse Apache2 access and error logs, with a description longer than sixty-four bytes"},)"
             R"({"name":"p/old","status":"update-available","installed":true,"up_to_date":false},)"
             R"({"name":"p/absent","status":"disabled,update-available","installed":false}]})"});
    std::string b = content(h.get("/hub?tab=parsers"));
    EXPECT_TRUE(Contains(b, "<th>Name</th><th>Status</th><th>Version</th><th>State</th><th>Action</th>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-green\">Enabled</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-green\">enabled</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-amber\">update-available</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-gray\">disabled,update-available</span>"));
    EXPECT_TRUE(Contains(b, ">1.0</td>"));
    EXPECT_TRUE(Contains(b, ">Parse Apache2 access and error logs, with a description longer t\xE2\x80\xA6</div>"));

    // Each row's state badge and its button, in row order.
    struct Row {
        std::string name, state, button;
    };
    const Row rows[] = {
        {"p/tainted", "<span class=\"badge badge-amber\">tainted</span>", "Remove"},
        {"p/current", "<span class=\"badge badge-green\">up to date</span>", "Remove"},
        {"p/old", "<span class=\"badge badge-amber\">update avail</span>", "Remove"},
        {"p/absent", "<span class=\"badge badge-gray\">not installed</span>", "Install"},
    };
    size_t from = b.find("<tbody>");
    for (const Row& row : rows) {
        size_t start = b.find(">" + row.name + "</div>", from);
        ASSERT_NE(start, std::string::npos) << row.name;
        size_t end = b.find("</tr>", start);
        std::string cells = b.substr(start, end - start);
        EXPECT_TRUE(Contains(cells, row.state)) << row.name;
        EXPECT_TRUE(Contains(cells, "<input type=\"hidden\" name=\"kind\" value=\"parsers\">")) << row.name;
        EXPECT_TRUE(Contains(cells, "<input type=\"hidden\" name=\"tab\" value=\"parsers\">")) << row.name;
        EXPECT_TRUE(Contains(cells, "<input type=\"hidden\" name=\"name\" value=\"" + row.name + "\">")) << row.name;
        if (row.button == "Remove") {
            EXPECT_TRUE(Contains(cells, "action=\"/hub/remove\"")) << row.name;
            EXPECT_TRUE(Contains(cells, "data-confirm=\"Remove " + row.name + "?\">Remove</button>"));
        } else {
            EXPECT_TRUE(Contains(cells, "action=\"/hub/install\"")) << row.name;
            EXPECT_TRUE(Contains(cells, "<button type=\"submit\" class=\"btn-safe-sm\">Install</button>"));
        }
        from = end;
    }
    EXPECT_TRUE(Contains(b, "data-confirm=\"Run hub update + upgrade? This may take a minute.\">Update All</button>"));
}

TEST(HubList, EmptyListingIsTheEmptyStateNotAnEmptyTable) {
    PageHarness h;
    h.cscli.answer(listOf("parsers"), {.Stdout = R"({"parsers":[]})"});
    std::string b = content(h.get(h.signedFlash("/hub?tab=parsers&flash=success&msg=Installed+x")));
    EXPECT_TRUE(Contains(b, "No parsers found"));
    EXPECT_TRUE(Contains(b, "Run \"Update All\" to refresh the hub index"));
    EXPECT_TRUE(Lacks(b, "<table"));
    EXPECT_TRUE(Contains(b, "flash flash--success"));
    EXPECT_TRUE(Contains(b, "Installed x"));
}

TEST(HubList, FailureReplacesTheQueryFlashAndShowsTheEmptyState) {
    PageHarness h;
    h.cscli.answer(listOf("scenarios"), {.Stderr = "hub index missing", .Exit = 1});
    std::string b = content(h.get(h.signedFlash("/hub?tab=scenarios&flash=success&msg=hello")));
    EXPECT_TRUE(Contains(b, "flash flash--error"));
    EXPECT_TRUE(Contains(b, "cscli error: cscli scenarios list -o json: "));
    EXPECT_TRUE(Lacks(b, "hello"));
    EXPECT_TRUE(Contains(b, "No scenarios found"));
    EXPECT_TRUE(Contains(b, "class=\"tab-item tab-item--active\">Scenarios</a>"));
}

TEST(HubList, WithoutCscliOnlyTheBannerAndTheTabs) {
    PageHarness h({.cscliPresent = false});
    std::string b = content(h.get("/hub?tab=parsers"));
    EXPECT_TRUE(Contains(b,
                         "Hub management requires the cscli binary. Mount it at the CSCLI_PATH configured in your "
                         "environment."));
    EXPECT_TRUE(Contains(b, "class=\"tab-item tab-item--active\">Parsers</a>"));
    EXPECT_TRUE(Contains(b, "<a href=\"/hub?tab=postoverflows\" class=\"tab-item\">Postoverflows</a>"));
    EXPECT_TRUE(Lacks(b, "Update All"));
    EXPECT_TRUE(Lacks(b, "found"));
    EXPECT_TRUE(Lacks(b, "<table"));
    EXPECT_TRUE(h.cscli.calls().empty());
}

struct ChangeCase {
    std::string route;
    Fields fields;
    std::string location;  // exact, or a prefix when it ends in "*"
    std::vector<Args> calls;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.route << " -> " << c.location; }

class HubChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(HubChanges, KindChoosesTheItemTabTheReturn) {
    const ChangeCase& c = GetParam();
    PageHarness h;
    h.cscli.answer({"parsers", "remove", "p/broken"}, {.Stderr = "not installed", .Exit = 1});
    auto w = h.post(c.route, c.fields);
    EXPECT_EQ(w.status(), 303);
    std::string location = w.headers().get("Location");
    if (c.location.back() == '*') {
        EXPECT_EQ(location.substr(0, c.location.size() - 1), c.location.substr(0, c.location.size() - 1));
    } else {
        EXPECT_EQ(location, h.signedFlash(c.location));
    }
    EXPECT_EQ(h.cscli.calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Posts, HubChanges,
    ::testing::Values(ChangeCase{"/hub/install",
                                 {{"kind", "scenarios"}, {"tab", "scenarios"}, {"name", "crowdsecurity/ssh-bf"}},
                                 "/hub?tab=scenarios&flash=success&msg=Installed+crowdsecurity%2Fssh-bf",
                                 {{"scenarios", "install", "crowdsecurity/ssh-bf"}}},
                      ChangeCase{"/hub/remove",
                                 {{"kind", "collections"}, {"tab", "collections"}, {"name", "crowdsecurity/linux"}},
                                 "/hub?tab=collections&flash=success&msg=Removed+crowdsecurity%2Flinux",
                                 {{"collections", "remove", "crowdsecurity/linux"}}},
                      // The item's kind and the return tab are read apart.
                      ChangeCase{"/hub/install",
                                 {{"kind", "scenarios"}, {"tab", "parsers"}, {"name", "s1"}},
                                 "/hub?tab=parsers&flash=success&msg=Installed+s1",
                                 {{"scenarios", "install", "s1"}}},
                      ChangeCase{"/hub/install",
                                 {{"kind", "parsers"}, {"name", "p1"}},
                                 "/hub?tab=collections&flash=success&msg=Installed+p1",
                                 {{"parsers", "install", "p1"}}},
                      ChangeCase{"/hub/install",
                                 {{"kind", "parsers"}, {"tab", "Scenarios"}, {"name", "p1"}},
                                 "/hub?tab=collections&flash=success&msg=Installed+p1",
                                 {{"parsers", "install", "p1"}}},
                      ChangeCase{"/hub/install",
                                 {{"kind", "foo"}, {"tab", "parsers"}, {"name", "x"}},
                                 "/hub?tab=parsers&flash=error&msg=invalid+hub+kind%3A+%22foo%22",
                                 {}},
                      ChangeCase{"/hub/remove",
                                 {{"kind", "Parsers"}, {"tab", "parsers"}, {"name", "x"}},
                                 "/hub?tab=parsers&flash=error&msg=invalid+hub+kind%3A+%22Parsers%22",
                                 {}},
                      ChangeCase{"/hub/install",
                                 {{"kind", "postoverflows"}, {"tab", "postoverflows"}, {"name", "crowdsecurity/rdns"}},
                                 "/hub?tab=postoverflows&flash=error&msg=unsupported+hub+type",
                                 {}},
                      ChangeCase{"/hub/remove",
                                 {{"kind", "postoverflows"}, {"tab", "postoverflows"}, {"name", "crowdsecurity/rdns"}},
                                 "/hub?tab=postoverflows&flash=error&msg=unsupported+hub+type",
                                 {}},
                      // A name the hub item rule refuses never reaches cscli.
                      ChangeCase{"/hub/install",
                                 {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "a b"}},
                                 "/hub?tab=parsers&flash=error&msg=invalid+hub+item+name%3A+%22a+b%22",
                                 {}},
                      ChangeCase{"/hub/install",
                                 {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "--force"}},
                                 "/hub?tab=parsers&flash=error&msg=invalid+hub+item+name%3A+%22--force%22",
                                 {}},
                      ChangeCase{
                          "/hub/remove",
                          {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "p/broken"}},
                          "/hub?tab=parsers&flash=error&msg=remove+failed%3A+cscli+parsers+remove+p%2Fbroken%3A+*",
                          {{"parsers", "remove", "p/broken"}}}));

TEST(HubInstall, SuccessLandsOnTheTabWithTheMessage) {
    PageHarness h;
    h.cscli.answer(listOf("scenarios"),
                   {.Stdout = R"({"scenarios":[{"name":"crowdsecurity/ssh-bf","installed":true}]})"});
    auto post = h.post("/hub/install", {{"kind", "scenarios"}, {"tab", "scenarios"}, {"name", "crowdsecurity/ssh-bf"}});
    std::string location = post.headers().get("Location");
    ASSERT_EQ(location.rfind("/hub?tab=scenarios&", 0), 0U) << location;
    std::string b = content(h.get(location));
    EXPECT_TRUE(Contains(b, "class=\"tab-item tab-item--active\">Scenarios</a>"));
    EXPECT_TRUE(Contains(b, "flash flash--success"));
    EXPECT_TRUE(Contains(b, "Installed crowdsecurity/ssh-bf"));
}

TEST(HubUpdate, RunsUpdateThenUpgrade) {
    PageHarness h;
    auto w = h.post("/hub/update", {});
    EXPECT_EQ(w.headers().get("Location"),
              h.signedFlash("/hub?flash=success&msg=Hub+updated+and+upgraded+successfully"));
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"hub", "update"}, {"hub", "upgrade"}}));
}

TEST(HubUpdate, FailureNamesTheStep) {
    PageHarness h;
    h.cscli.answer({"hub", "upgrade"}, {.Stderr = "network down", .Exit = 1});
    auto w = h.post("/hub/update", {});
    std::string flash = PageHarness::flashOf(w);
    EXPECT_EQ(flash.rfind("error: hub update failed: hub upgrade: cscli hub upgrade: ", 0), 0U) << flash;
    EXPECT_EQ(w.headers().get("Location").rfind("/hub?flash=error&", 0), 0U);

    h.cscli.clearCalls();
    h.cscli.answer({"hub", "update"}, {.Stderr = "network down", .Exit = 1});
    auto first = h.post("/hub/update", {});
    EXPECT_EQ(PageHarness::flashOf(first).rfind("error: hub update failed: hub update: cscli hub update: ", 0), 0U);
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"hub", "update"}}));
}

TEST(HubLimits, UpdateTakesAtMost1024BytesInstallAndRemove4096) {
    PageHarness h;
    auto update = h.post("/hub/update", {{"pad", std::string(1024, 'a')}});
    EXPECT_EQ(update.headers().get("Location"), h.signedFlash("/hub?flash=error&msg=invalid+form+data"));
    auto smallUpdate = h.post("/hub/update", {{"pad", std::string(900, 'a')}});
    EXPECT_EQ(smallUpdate.headers().get("Location"),
              h.signedFlash("/hub?flash=success&msg=Hub+updated+and+upgraded+successfully"));
    for (const char* route : {"/hub/install", "/hub/remove"}) {
        Fields fields = {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "p1"}, {"pad", std::string(3900, 'a')}};
        auto accepted = h.post(route, fields);
        EXPECT_EQ(PageHarness::flashOf(accepted).rfind("success: ", 0), 0U) << route;
        fields.back().second = std::string(4096, 'a');
        auto refused = h.post(route, fields);
        EXPECT_EQ(refused.headers().get("Location"), h.signedFlash("/hub?flash=error&msg=invalid+form+data")) << route;
    }
}

class HubPosts : public ::testing::TestWithParam<std::string> {};

TEST_P(HubPosts, TokenFirstThenCscliAvailability) {
    PageHarness h({.cscliPresent = false});
    Fields fields = {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "p1"}};
    auto forbidden = h.post(GetParam(), fields, false);
    EXPECT_EQ(forbidden.status(), 403);
    EXPECT_EQ(forbidden.body(), "forbidden\n");
    auto unavailable = h.post(GetParam(), fields);
    // Without cscli every change returns to the hub's first tab.
    EXPECT_EQ(unavailable.headers().get("Location"), h.signedFlash("/hub?flash=error&msg=cscli+not+available"));
}

INSTANTIATE_TEST_SUITE_P(Routes, HubPosts, ::testing::Values("/hub/install", "/hub/remove", "/hub/update"));

TEST(HubHostile, ItemValuesRenderInert) {
    PageHarness h;
    h.cscli.answer(listOf("collections"),
                   {.Stdout = R"j([{"name":"x');alert(1)//\"><b>","status":"<i>enabled","version":"javascript:x",)j"
                              R"j("description":"</div><script>alert(1)</script>","installed":true},)j"
                              R"j({"name":"y\"'><u>","installed":false}])j"});
    std::string b = content(h.get("/hub"));
    for (const char* raw : {"<b>", "<i>", "<u>", "<script>alert", "');alert(1)"}) {
        EXPECT_TRUE(Lacks(b, raw)) << raw;
    }
    EXPECT_TRUE(Contains(b, ">x&#39;);alert(1)//&#34;&gt;&lt;b&gt;</div>"));
    EXPECT_TRUE(Contains(b, "name=\"name\" value=\"x&#39;);alert(1)//&#34;&gt;&lt;b&gt;\""));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Remove x&#39;);alert(1)//&#34;&gt;&lt;b&gt;?\""));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-gray\">&lt;i&gt;enabled</span>"));
    EXPECT_TRUE(Contains(b, "name=\"name\" value=\"y&#34;&#39;&gt;&lt;u&gt;\""));
}

}  // namespace
}  // namespace palisor::testing
