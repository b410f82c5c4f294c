// The hub pages through the whole chain over the fake cscli: tab choice, every item of the local
// index with its state and buttons, an item's page (facts, taint reasons, the collections that hold
// it, a collection's items), install, remove (and its warning) and upgrade with their return
// address and the reload note, the hub update, body limits and the pages without cscli.
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "fakes/cscli_answers.h"
#include "handlers/harness.h"
#include "handlers/hub.h"

namespace palisor::testing {
namespace {

using Args = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Every item of the local index, installed or not: without "-a" nothing could be installed.
Args listOf(const std::string& kind) { return {kind, "list", "-a", "-o", "json"}; }
// The fake answers by the whole argument list, so the same vector serves twice: as the key a test
// registers an answer under, and as the entry expected in calls(). A changed flag or order here
// has to match the handler word for word.
Args inspectOf(const std::string& kind, const std::string& name) { return {kind, "inspect", name, "-o", "json"}; }

// Reads a recorded cscli answer byte for byte, in binary mode so that line ends stay as they are.
// A file that cannot be opened gives an empty string and no error, so a wrong name shows up later
// as a page without the expected items.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(PALISOR_FIXTURES_DIR) + "/crowdsec/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A success flash's message as the redirect carries it: the change, then the reload note.
std::string done(const std::string& what) { return queryEscape(what + ". " + std::string(handlers::ReloadNote)); }

// The query is appended to "/hub" as it stands, so it brings its own "?" and escaping; empty means
// the bare address.
struct TabCase {
    std::string query;
    std::string tab;  // the active tab and the kind listed
};

// GoogleTest finds this overload by the argument's type, so it must stay in the namespace of
// TabCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const TabCase& c, std::ostream* os) { *os << "/hub" << c.query; }

class HubTabs : public ::testing::TestWithParam<TabCase> {};

TEST_P(HubTabs, QueryChoosesTheTabAndTheListing) {
    const TabCase& c = GetParam();
    PageHarness h;
    // This answers whatever kind is asked for, so a wrong tab is caught by the comparison of calls
    // below and not by a failed listing. The bare array is also a valid empty listing, beside the
    // object keyed by kind that other tests use.
    h.cscli.answerDefault({.Stdout = "[]"});
    std::string b = content(h.get("/hub" + c.query));
    // Exactly one call: the page lists the kind of the active tab and does not run cscli for the
    // tabs beside it.
    EXPECT_EQ(h.cscli.calls(), std::vector<Args>{listOf(c.tab)});
    EXPECT_TRUE(Contains(b, "<a href=\"/hub?tab=" + c.tab + "\" class=\"tab-item tab-item--active\">"));
    size_t active = 0;
    // Steps one byte past each hit until find gives npos, so the count covers the whole content.
    // The check above would pass even if a second tab were marked as well; the count of 1 rules
    // that out.
    for (size_t at = b.find("tab-item--active"); at != std::string::npos; at = b.find("tab-item--active", at + 1)) {
        ++active;
    }
    EXPECT_EQ(active, 1U);
    EXPECT_TRUE(
        Contains(b, c.tab == "postoverflows" ? "No postoverflows in the local hub index" : "No " + c.tab + " found"));
}

// The tab is matched exactly. An absent, empty, unknown or differently cased value ("Parsers")
// falls back to collections, and so does "parsers+", whose trailing plus makes it another value.
// When the key is repeated, the first one counts: "?tab=scenarios&tab=parsers" lists scenarios.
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
    // One item for each state. p/tainted also says up_to_date, and tainted has to win. p/current
    // has no "tainted" key, which counts as not tainted. p/absent mentions an update in its
    // status, yet must not be offered an upgrade because it is not installed.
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
    EXPECT_TRUE(Contains(b,
                         "<th data-sort>Name</th><th data-sort>Status</th><th data-sort>Version</th>"
                         "<th data-sort>State</th><th>Action</th>"));
    // p/tainted, p/current and p/old have installed true, so 3 of the 4 count: a tainted or
    // outdated item is still an installed one.
    EXPECT_TRUE(
        Contains(b, "<span class=\"panel-title\" id=\"hub-count\">4 in the local hub index, 3 installed</span>"));
    EXPECT_TRUE(Contains(b, "<input type=\"search\" id=\"hub-filter\""));
    EXPECT_TRUE(Contains(b, "<script src=\"/static/js/lists.js\"></script>"));
    // Links in the page write the slash as "%2f" and the ampersand as "&amp;", while the redirects
    // checked further down write "%2F" and a plain "&". The two come from different escaping, so
    // an expected string cannot be copied from one place to the other.
    EXPECT_TRUE(
        Contains(b, "<a class=\"item-link\" href=\"/hub/item?kind=parsers&amp;name=p%2fcurrent\">p/current</a>"));
    // The status badge keeps cscli's own words, and just its colour is chosen: "Enabled" and
    // "enabled" are both green, so case does not matter there; "update-available" is amber, and
    // "disabled,update-available" is gray.
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-green\">Enabled</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-green\">enabled</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-amber\">update-available</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-gray\">disabled,update-available</span>"));
    EXPECT_TRUE(Contains(b, ">1.0</td>"));
    // The description is cut after 64 bytes, which here ends at the "t" of "than", and the three
    // bytes of an ellipsis in UTF-8 follow. The ">" in front and the "</div>" behind pin both
    // ends, so a longer or shorter cut fails.
    EXPECT_TRUE(Contains(b, ">Parse Apache2 access and error logs, with a description longer t\xE2\x80\xA6</div>"));

    // Each row's state badge and its button, in row order.
    struct Row {
        // The button is the main action of the row; upgrade tells whether an upgrade form stands
        // beside it. Of the four rows p/old alone has one, being installed with up_to_date false.
        std::string name, state, button;
        bool upgrade;
    };
    // The order must be that of the JSON above, since the search below moves forward through the
    // table and does not go back.
    const Row rows[] = {
        {"p/tainted", "<span class=\"badge badge-amber\">tainted</span>", "Remove", false},
        {"p/current", "<span class=\"badge badge-green\">up to date</span>", "Remove", false},
        {"p/old", "<span class=\"badge badge-amber\">update avail</span>", "Remove", true},
        {"p/absent", "<span class=\"badge badge-gray\">not installed</span>", "Install", false},
    };
    // Starting at the table body keeps the header out of the search.
    size_t from = b.find("<tbody>");
    for (const Row& row : rows) {
        // The closing tags in the pattern tie it to the text of the item's link, so the same name
        // in a hidden field or in the confirm text of a button is not taken for the start of a
        // row.
        size_t start = b.find(">" + row.name + "</a></div>", from);
        ASSERT_NE(start, std::string::npos) << row.name;
        size_t end = b.find("</tr>", start);
        // The checks see just the part from the name to the end of its row, so a badge or form of
        // a neighbour cannot satisfy them. The name link itself opens the slice, which is why its
        // address is checked outside the loop.
        std::string cells = b.substr(start, end - start);
        EXPECT_TRUE(Contains(cells, row.state)) << row.name;
        EXPECT_TRUE(Contains(cells, "<input type=\"hidden\" name=\"kind\" value=\"parsers\">")) << row.name;
        EXPECT_TRUE(Contains(cells, "<input type=\"hidden\" name=\"tab\" value=\"parsers\">")) << row.name;
        EXPECT_TRUE(Contains(cells, "<input type=\"hidden\" name=\"name\" value=\"" + row.name + "\">")) << row.name;
        EXPECT_EQ(cells.find("action=\"/hub/upgrade\"") != std::string::npos, row.upgrade) << row.name;
        if (row.button == "Remove") {
            EXPECT_TRUE(Contains(cells, "action=\"/hub/remove\"")) << row.name;
            EXPECT_TRUE(Contains(cells, "data-confirm=\"Remove " + row.name + "?\">Remove</button>"));
        } else {
            EXPECT_TRUE(Contains(cells, "action=\"/hub/install\"")) << row.name;
            EXPECT_TRUE(Contains(cells, "<button type=\"submit\" class=\"btn-safe-sm\">Install</button>"));
        }
        // The next search begins where this row ended. A row missing or out of order then gives
        // npos, and the ASSERT stops the test before substr is called with that position.
        from = end;
    }
    EXPECT_TRUE(Contains(b, "data-confirm=\"Run hub update + upgrade? This may take a minute.\">Update All</button>"));
}

TEST(HubList, EmptyListingIsTheEmptyStateNotAnEmptyTable) {
    PageHarness h;
    h.cscli.answer(listOf("parsers"), {.Stdout = R"({"parsers":[]})"});
    // signedFlash turns an address with a flash into the form that the handlers' redirects carry;
    // the tests of changes compare Location with its result. The page therefore gets its message
    // here just as it would after a real action.
    std::string b = content(h.get(h.signedFlash("/hub?tab=parsers&flash=success&msg=Installed+x")));
    EXPECT_TRUE(Contains(b, "No parsers found"));
    EXPECT_TRUE(Contains(b, "Run \"Update All\" to refresh the hub index"));
    EXPECT_TRUE(Lacks(b, "<table"));
    EXPECT_TRUE(Contains(b, "flash flash--success"));
    EXPECT_TRUE(Contains(b, "Installed x"));
}

TEST(HubList, FailureSaysEngineUnreachableNeverTheEmptyState) {
    PageHarness h;
    // Plain text on stderr, not a log line: the page is expected to show it unchanged after its
    // own words. The exit code 1 is what sets this apart from an empty listing.
    h.cscli.answer(listOf("scenarios"), {.Stderr = "hub index missing", .Exit = 1});
    std::string b = content(h.get(h.signedFlash("/hub?tab=scenarios&flash=success&msg=hello")));
    EXPECT_TRUE(Contains(b, "<div class=\"engine-down-title\">Engine unreachable</div>"));
    EXPECT_TRUE(Contains(b, "The hub index could not be read: hub index missing"));
    // The harness is new and its one listing failed, so there is no earlier good answer whose time
    // the page could give.
    EXPECT_TRUE(Contains(b, "No good answer since Palisor started"));
    // The flash of the action that led here still stands.
    EXPECT_TRUE(Contains(b, "hello"));
    // An index that could not be read says nothing about how many items there are. Showing the
    // empty state here would tell the user that the hub has no scenarios and send them to "Update
    // All" for another problem.
    EXPECT_TRUE(Lacks(b, "No scenarios found"));
    EXPECT_TRUE(Lacks(b, "Update All\" to refresh"));
    EXPECT_TRUE(Contains(b, "class=\"tab-item tab-item--active\">Scenarios</a>"));
}

// Postoverflows are shown, not changed, from this page; an empty tab says what they are, not to
// run "Update All".
TEST(HubList, PostoverflowsAreListedWithoutActions) {
    PageHarness h;
    // The recorded listing has four items, none of them installed, as the count below says.
    h.cscli.answer(listOf("postoverflows"), {.Stdout = fixture("postoverflows-list-all.json")});
    std::string b = content(h.get("/hub?tab=postoverflows"));
    EXPECT_TRUE(Contains(b, "4 in the local hub index, 0 installed"));
    EXPECT_TRUE(Contains(b, "they are installed and removed with cscli"));
    EXPECT_TRUE(Lacks(b, "<th>Action</th>"));
    EXPECT_TRUE(Lacks(b, "/hub/install"));

    // A second answer for the same arguments replaces the first. The next request must show the
    // empty tab, so the hub page has to read the listing anew and not keep the one from the
    // request before.
    h.cscli.answer(listOf("postoverflows"), {.Stdout = R"({"postoverflows":[]})"});
    std::string empty = content(h.get("/hub?tab=postoverflows"));
    EXPECT_TRUE(Contains(empty, "No postoverflows in the local hub index"));
    // The whole hint is looked for, not the bare words "Update All", so this check does not depend
    // on whether the button itself is on the page.
    EXPECT_TRUE(Lacks(empty, "Run \"Update All\""));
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
    // This word ends the empty state of the other kinds ("No parsers found"). Its absence shows
    // that a missing tool is not presented as an empty index.
    EXPECT_TRUE(Lacks(b, "found"));
    EXPECT_TRUE(Lacks(b, "<table"));
    EXPECT_TRUE(h.cscli.calls().empty());
}

// One form post and what must follow from it. The location is written before signing and must not
// be empty, because its last character is read. With a final "*" just the part before it is
// compared: "/hub?tab=parsers*" checks the first 16 characters. The calls are compared in order,
// and an empty list means that the request was refused before cscli was run.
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
    // Registered for every case, but it takes effect for p/broken alone, because the fake matches
    // the full argument list. The other commands get the harness's default answer, with which an
    // install, a removal or an upgrade counts as done.
    h.cscli.answer({"parsers", "remove", "p/broken"}, {.Stderr = fakes::toolLog("fatal", "not installed"), .Exit = 1});
    auto w = h.post(c.route, c.fields);
    // A success and a refusal both answer 303, which makes the browser fetch the target with GET.
    // Reloading the page that follows does not send the form again, and the outcome is told by the
    // flash alone.
    EXPECT_EQ(w.status(), 303);
    std::string location = w.headers().get("Location");
    if (c.location.back() == '*') {
        EXPECT_EQ(location.substr(0, c.location.size() - 1), c.location.substr(0, c.location.size() - 1));
    } else {
        EXPECT_EQ(location, h.signedFlash(c.location));
    }
    // The order matters as much as the content: a removal inspects the item before it acts, while
    // an upgrade inspects it afterwards to learn whether anything changed.
    EXPECT_EQ(h.cscli.calls(), c.calls);
}

// The expected messages are written as they stand in a query: a space is "+", a colon "%3A" and a
// quote "%22", so the refusal of "a b" ends in "%22a+b%22". The kind is matched exactly, like the
// tab, but has no fallback: "Parsers" is refused, while the tab "Scenarios" merely returns to
// collections. A known kind that cannot be changed, postoverflows, gets a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Posts, HubChanges,
    ::testing::Values(ChangeCase{"/hub/install",
                                 {{"kind", "scenarios"}, {"tab", "scenarios"}, {"name", "crowdsecurity/ssh-bf"}},
                                 "/hub?tab=scenarios&flash=success&msg=" + done("Installed crowdsecurity/ssh-bf"),
                                 {{"scenarios", "install", "crowdsecurity/ssh-bf"}}},
                      // A removal first looks at what holds the item (here: the engine cannot say).
                      ChangeCase{"/hub/remove",
                                 {{"kind", "collections"}, {"tab", "collections"}, {"name", "crowdsecurity/linux"}},
                                 "/hub?tab=collections&flash=success&msg=" + done("Removed crowdsecurity/linux"),
                                 {inspectOf("collections", "crowdsecurity/linux"),
                                  {"collections", "remove", "crowdsecurity/linux"}}},
                      ChangeCase{"/hub/upgrade",
                                 {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "p1"}},
                                 "/hub?tab=parsers&flash=success&msg=" + done("Upgraded p1"),
                                 {{"parsers", "upgrade", "p1"}, inspectOf("parsers", "p1")}},
                      // The item's kind and the return tab are read apart.
                      ChangeCase{"/hub/install",
                                 {{"kind", "scenarios"}, {"tab", "parsers"}, {"name", "s1"}},
                                 "/hub?tab=parsers&flash=success&msg=" + done("Installed s1"),
                                 {{"scenarios", "install", "s1"}}},
                      ChangeCase{"/hub/install",
                                 {{"kind", "parsers"}, {"name", "p1"}},
                                 "/hub?tab=collections&flash=success&msg=" + done("Installed p1"),
                                 {{"parsers", "install", "p1"}}},
                      ChangeCase{"/hub/install",
                                 {{"kind", "parsers"}, {"tab", "Scenarios"}, {"name", "p1"}},
                                 "/hub?tab=collections&flash=success&msg=" + done("Installed p1"),
                                 {{"parsers", "install", "p1"}}},
                      // From an item's page, back to it.
                      ChangeCase{"/hub/install",
                                 {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "a/b"}, {"back", "item"}},
                                 "/hub/item?kind=parsers&name=a%2Fb&flash=success&msg=" + done("Installed a/b"),
                                 {{"parsers", "install", "a/b"}}},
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
                      // The tool's words, not its command line.
                      ChangeCase{"/hub/remove",
                                 {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "p/broken"}},
                                 "/hub?tab=parsers&flash=error&msg=remove+failed%3A+not+installed",
                                 {inspectOf("parsers", "p/broken"), {"parsers", "remove", "p/broken"}}}));

TEST(HubInstall, SuccessLandsOnTheTabWithTheMessage) {
    PageHarness h;
    // The listing is needed for the second request: the redirect leads to the scenarios tab, which
    // reads the index before it shows the message.
    h.cscli.answer(listOf("scenarios"),
                   {.Stdout = R"({"scenarios":[{"name":"crowdsecurity/ssh-bf","installed":true}]})"});
    auto post = h.post("/hub/install", {{"kind", "scenarios"}, {"tab", "scenarios"}, {"name", "crowdsecurity/ssh-bf"}});
    std::string location = post.headers().get("Location");
    // An ASSERT, since the address is requested next; with a wrong one the checks on the page
    // would fail for a reason that is hard to read.
    ASSERT_EQ(location.rfind("/hub?tab=scenarios&", 0), 0U) << location;
    std::string b = content(h.get(location));
    EXPECT_TRUE(Contains(b, "class=\"tab-item tab-item--active\">Scenarios</a>"));
    EXPECT_TRUE(Contains(b, "flash flash--success"));
    // The reload note is spelled out here, while the other tests take it from
    // handlers::ReloadNote. A change of its wording therefore has to be made in this string too.
    // It also shows that the message survives escaping, redirect and decoding unchanged.
    EXPECT_TRUE(Contains(b,
                         "Installed crowdsecurity/ssh-bf. The engine uses the change after a reload: systemctl "
                         "reload crowdsec"));
}

TEST(HubUpdate, RunsUpdateThenUpgrade) {
    PageHarness h;
    // No fields are given, yet the post is accepted: the harness adds the token unless its third
    // argument is false, as in HubPosts.
    auto w = h.post("/hub/update", {});
    EXPECT_EQ(w.headers().get("Location"),
              h.signedFlash("/hub?flash=success&msg=" + done("Hub updated and upgraded successfully")));
    // The update has to come first because it refreshes the local index, and the upgrade goes by
    // that index. In the other order the items would be compared with the old one.
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"hub", "update"}, {"hub", "upgrade"}}));
}

TEST(HubUpdate, FailureNamesTheStep) {
    PageHarness h;
    // Just the second step fails; the update before it gets the default answer. The flash names
    // the action first ("hub update failed") and then the step that stopped it ("hub upgrade"),
    // followed by the message without the log line around it.
    h.cscli.answer({"hub", "upgrade"}, {.Stderr = fakes::toolLog("fatal", "network down"), .Exit = 1});
    auto w = h.post("/hub/update", {});
    EXPECT_EQ(PageHarness::flashOf(w), "error: hub update failed: hub upgrade: network down");
    EXPECT_EQ(w.headers().get("Location").rfind("/hub?flash=error&", 0), 0U);

    // Forgets the calls of the first request, so that the comparison at the end sees those of the
    // second one alone.
    h.cscli.clearCalls();
    h.cscli.answer({"hub", "update"}, {.Stderr = fakes::toolLog("fatal", "network down"), .Exit = 1});
    auto first = h.post("/hub/update", {});
    EXPECT_EQ(PageHarness::flashOf(first), "error: hub update failed: hub update: network down");
    // A failed update ends the action: the upgrade is not tried on an index that could not be
    // refreshed.
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"hub", "update"}}));
}

TEST(HubLimits, UpdateTakesAtMost1024BytesInstallAndRemove4096) {
    PageHarness h;
    // "pad=" and 1024 letters make 1028 bytes, over the limit even before the token is counted.
    // The 900 letters below make 904, which leaves 120 bytes for the token and whatever else the
    // harness sends.
    auto update = h.post("/hub/update", {{"pad", std::string(1024, 'a')}});
    EXPECT_EQ(update.headers().get("Location"), h.signedFlash("/hub?flash=error&msg=invalid+form+data"));
    auto smallUpdate = h.post("/hub/update", {{"pad", std::string(900, 'a')}});
    EXPECT_EQ(smallUpdate.headers().get("Location"),
              h.signedFlash("/hub?flash=success&msg=" + done("Hub updated and upgraded successfully")));
    for (const char* route : {"/hub/install", "/hub/remove"}) {
        // The fields before the padding and "pad=" take 37 bytes, so the body is 3937 bytes plus
        // the token and stays within 4096. The padding must remain the last field, because its
        // value is replaced through back() further down.
        Fields fields = {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "p1"}, {"pad", std::string(3900, 'a')}};
        auto accepted = h.post(route, fields);
        EXPECT_EQ(PageHarness::flashOf(accepted).rfind("success: ", 0), 0U) << route;
        fields.back().second = std::string(4096, 'a');
        auto refused = h.post(route, fields);
        // The form did send tab=parsers, but a body over the limit is refused as a whole, so its
        // tab is not used and the redirect goes to the plain hub address.
        EXPECT_EQ(refused.headers().get("Location"), h.signedFlash("/hub?flash=error&msg=invalid+form+data")) << route;
    }
}

class HubPosts : public ::testing::TestWithParam<std::string> {};

TEST_P(HubPosts, TokenFirstThenCscliAvailability) {
    // cscli is missing for both requests, so the first message tells which check runs first:
    // without a token the answer must be the token refusal, not word of the missing tool. Both
    // checks hold for all four routes, the update included.
    PageHarness h({.cscliPresent = false});
    Fields fields = {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "p1"}};
    auto refused = h.post(GetParam(), fields, false);
    EXPECT_EQ(PageHarness::flashOf(refused), "error: " + std::string(handlers::CSRFRefusal));
    auto unavailable = h.post(GetParam(), fields);
    // Without cscli every change returns to the hub's first tab.
    EXPECT_EQ(unavailable.headers().get("Location"), h.signedFlash("/hub?flash=error&msg=cscli+not+available"));
}

INSTANTIATE_TEST_SUITE_P(Routes, HubPosts,
                         ::testing::Values("/hub/install", "/hub/remove", "/hub/upgrade", "/hub/update"));

TEST(HubHostile, ItemValuesRenderInert) {
    PageHarness h;
    // The values carry quotes and tags that would change the page if they were written as they
    // are. Each ends up in several places (text, link, form field, confirm text), and each place
    // needs its own escaping. The first item is installed and the second is not, so the forms for
    // removal and install are both covered.
    h.cscli.answer(listOf("collections"),
                   {.Stdout = R"j([{"name":"x');alert(1)//\"><b>","status":"<i>enabled","version":"javascript:x",)j"
                              R"j("description":"</div><script>alert(1)</script>","installed":true},)j"
                              R"j({"name":"y\"'><u>","installed":false}])j"});
    std::string b = content(h.get("/hub"));
    // Looked for in the whole content, so the hub page's own markup must do without these tags as
    // well, or this loop fails.
    for (const char* raw : {"<b>", "<i>", "<u>", "<script>alert", "');alert(1)"}) {
        EXPECT_TRUE(Lacks(b, raw)) << raw;
    }
    EXPECT_TRUE(Contains(b, ">x&#39;);alert(1)//&#34;&gt;&lt;b&gt;</a></div>"));
    // Inside an address the name is percent-encoded, not written with HTML entities: the quote is
    // "%27" here and "&#39;" in the text above. Entities alone would not do, since the browser
    // decodes them before it reads the address.
    EXPECT_TRUE(Contains(b, "href=\"/hub/item?kind=collections&amp;name=x%27%29%3balert%281%29%2f%2f%22%3e%3cb%3e\""));
    EXPECT_TRUE(Contains(b, "name=\"name\" value=\"x&#39;);alert(1)//&#34;&gt;&lt;b&gt;\""));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Remove x&#39;);alert(1)//&#34;&gt;&lt;b&gt;?\""));
    // The colour goes by the whole status: "<i>enabled" contains the word but is not equal to it,
    // so the badge is gray.
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-gray\">&lt;i&gt;enabled</span>"));
    EXPECT_TRUE(Contains(b, "name=\"name\" value=\"y&#34;&#39;&gt;&lt;u&gt;\""));
}

// --- An item's page ---

TEST(HubItem, AParserOfAnInstalledCollection) {
    PageHarness h;
    h.cscli.answer(inspectOf("parsers", "crowdsecurity/sshd-logs"),
                   {.Stdout = fixture("parsers-detail-sshd-logs.json")});
    // The inspected parser names the collections it belongs to, but not whether they are
    // installed. That takes this second listing, and the warning about a removal depends on it.
    h.cscli.answer(listOf("collections"), {.Stdout = fixture("collections-list-all.json")});
    auto w = h.get(h.signedFlash("/hub/item?kind=parsers&name=crowdsecurity%2Fsshd-logs&flash=info&msg=hi"));
    // A refused item page is a redirect with status 303 and has no content to check, so the test
    // stops here in that case.
    ASSERT_EQ(w.status(), 200);
    std::string b = content(w);
    EXPECT_TRUE(Contains(b, "<h1 class=\"page-title\" style=\"overflow-wrap:anywhere\">crowdsecurity/sshd-logs</h1>"));
    EXPECT_TRUE(Contains(b, "<p class=\"page-sub\">Parser by crowdsecurity</p>"));
    EXPECT_TRUE(Contains(b, "Parse openSSH logs"));
    EXPECT_TRUE(Contains(b, "<dd><span class=\"badge badge-green\">up to date</span></dd>"));
    EXPECT_TRUE(Contains(b, "<dt>Stage</dt><dd class=\"mono\">s01-parse</dd>"));
    EXPECT_TRUE(Contains(b, "<dd class=\"mono\">/etc/crowdsec/parsers/s01-parse/sshd-logs.yaml</dd>"));
    EXPECT_TRUE(Contains(b, "yes: it installs without reaching the hub"));
    EXPECT_TRUE(
        Contains(b, "href=\"/hub/item?kind=collections&amp;name=crowdsecurity%2fsshd\">crowdsecurity/sshd</a>"));
    EXPECT_TRUE(Contains(b, "flash flash--info"));
    // Its collection is installed: the page says so, and the removal carries that it was told.
    EXPECT_TRUE(Contains(b, "<strong>Part of crowdsecurity/sshd.</strong>"));
    // This field is what lets the removal go through: /hub/remove with confirm=dependents skips
    // the question about collections and runs cscli at once, as the HubRemove test shows.
    EXPECT_TRUE(Contains(b, "<input type=\"hidden\" name=\"confirm\" value=\"dependents\">"));
    EXPECT_TRUE(Contains(b,
                         "data-confirm=\"crowdsecurity/sshd-logs belongs to crowdsecurity/sshd: removing it leaves "
                         "that collection tainted until it is installed again. Remove crowdsecurity/sshd-logs?\""));
    EXPECT_TRUE(Lacks(b, "action=\"/hub/upgrade\""));
    EXPECT_TRUE(Lacks(b, "Tainted:"));
    // The navigation marks the hub.
    EXPECT_TRUE(Contains(w.body(), "<a href=\"/hub\" class=\"nav-item nav-item--active\">"));
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Args>{inspectOf("parsers", "crowdsecurity/sshd-logs"), listOf("collections")}));
}

TEST(HubItem, ATaintedCollectionSaysWhatTaintsIt) {
    PageHarness h;
    h.cscli.answer(inspectOf("collections", "crowdsecurity/sshd"),
                   {.Stdout = fixture("collections-detail-sshd-tainted.json")});
    // These listings have no "installed" key, so the state has to come from the status: "disabled"
    // is not installed, "enabled" is, and "enabled,update-available" is installed with an update
    // waiting. The missing parser is what the page must give as the reason for the taint.
    h.cscli.answer(listOf("parsers"),
                   {.Stdout = R"({"parsers":[{"name":"crowdsecurity/sshd-logs","status":"disabled"}]})"});
    h.cscli.answer(
        listOf("scenarios"),
        {.Stdout = R"({"scenarios":[{"name":"crowdsecurity/ssh-bf","status":"enabled","local_version":"0.1"},)"
                   R"({"name":"crowdsecurity/ssh-slow-bf","status":"enabled,update-available"}]})"});
    std::string b = content(h.get("/hub/item?kind=collections&name=crowdsecurity%2Fsshd"));
    EXPECT_TRUE(Contains(b, "<dd><span class=\"badge badge-amber\">tainted</span></dd>"));
    EXPECT_TRUE(Contains(b, "<li>its parser crowdsecurity/sshd-logs is not installed</li>"));
    // One parser and two scenarios, the three items answered for above. The collection's own
    // answer names them; their states come from the listings of their kinds.
    EXPECT_TRUE(Contains(b, "Items of this collection (3)"));
    // The pattern spans several cells with their line breaks and indentation, which ties the badge
    // to the row of ssh-bf. A change of whitespace in the template breaks it although the page
    // looks the same.
    EXPECT_TRUE(Contains(b,
                         ">crowdsecurity/ssh-bf</a></td>\n            <td style=\"font-size:12px\">scenarios</td>\n"
                         "            <td><span class=\"badge badge-green\">installed</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-amber\">update available</span>"));
    EXPECT_TRUE(Contains(b, "Its items that no other installed collection uses are removed with it."));
    // Nothing holds it, so its removal needs no word about others.
    EXPECT_TRUE(Lacks(b, "name=\"confirm\""));
}

TEST(HubItem, AnItemNotInstalledOffersTheInstall) {
    PageHarness h;
    // The item names a collection, c/d, but that matters for a removal, and an item that is not
    // installed cannot be removed. So no listing of collections is registered here.
    h.cscli.answer(inspectOf("scenarios", "a/b"),
                   {.Stdout = R"({"name":"a/b","version":"0.2","downloaded":false,"belongs_to_collections":["c/d"]})"});
    std::string b = content(h.get("/hub/item?kind=scenarios&name=a%2Fb"));
    EXPECT_TRUE(Contains(b, "<dd><span class=\"badge badge-gray\">not installed</span></dd>"));
    EXPECT_TRUE(Contains(b, "no: installing it downloads it from the hub"));
    // Makes the install return to this page instead of the hub's tab, as the HubChanges case with
    // back=item expects.
    EXPECT_TRUE(Contains(b, "<input type=\"hidden\" name=\"back\" value=\"item\">"));
    EXPECT_TRUE(Contains(b, ">Install</button>"));
    EXPECT_TRUE(Lacks(b, ">Remove</button>"));
    // Not installed: no collection is asked after.
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{inspectOf("scenarios", "a/b")}));
}

TEST(HubItem, RefusalsGoBackToTheHub) {
    PageHarness h;
    // cscli reports its failure as a JSON log line. The flash must carry the "msg" text alone,
    // without level and time.
    h.cscli.answer(inspectOf("parsers", "crowdsecurity/nosuch"),
                   {.Stderr = R"({"level":"fatal","msg":"unable to retrieve item.","time":"x"})", .Exit = 1});
    // The first two are refused for their kind and name, before any item could be looked up. The
    // third is well formed and fails on cscli's answer; its message names the item in decoded
    // form, with a plain slash.
    const std::pair<std::string, std::string> cases[] = {
        {"/hub/item?kind=bouncers&name=x", "error: invalid hub kind: \"bouncers\""},
        {"/hub/item?kind=parsers&name=-x", "error: invalid hub item name: \"-x\""},
        {"/hub/item?kind=parsers&name=crowdsecurity%2Fnosuch",
         "error: cscli error (crowdsecurity/nosuch): unable to retrieve item."},
    };
    for (const auto& [target, flash] : cases) {
        auto w = h.get(target);
        EXPECT_EQ(w.status(), 303) << target;
        EXPECT_EQ(PageHarness::flashOf(w), flash) << target;
    }
    // Whether cscli is present is set when the harness is built, so this needs a second one.
    // Unlike the hub page, which still shows its banner and tabs, an item's page has nothing to
    // show without cscli and redirects.
    PageHarness without({.cscliPresent = false});
    EXPECT_EQ(PageHarness::flashOf(without.get("/hub/item?kind=parsers&name=a")), "error: cscli not available");
}

// cscli removes an item that an installed collection holds without a word: the item's page says
// so first, and the removal from there goes ahead.
TEST(HubRemove, AnItemThatInstalledCollectionsHoldGoesToItsPageFirst) {
    PageHarness h;
    h.cscli.answer(inspectOf("parsers", "crowdsecurity/sshd-logs"),
                   {.Stdout = fixture("parsers-detail-sshd-logs.json")});
    h.cscli.answer(listOf("collections"), {.Stdout = fixture("collections-list-all.json")});
    Fields fields = {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "crowdsecurity/sshd-logs"}};
    auto first = h.post("/hub/remove", fields);
    // The redirect leads to the item's page even though the form has no back=item, because the
    // button that confirms the removal is there.
    EXPECT_EQ(first.headers()
                  .get("Location")
                  .rfind("/hub/item?kind=parsers&name=crowdsecurity%2Fsshd-logs&flash=warning&", 0),
              0U);
    EXPECT_EQ(PageHarness::flashOf(first),
              "warning: crowdsecurity/sshd-logs was not removed: it belongs to crowdsecurity/sshd, which removing it "
              "would leave tainted. Remove it from this page to go ahead.");
    // Two reads and no "remove": the warning is given before anything has changed.
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Args>{inspectOf("parsers", "crowdsecurity/sshd-logs"), listOf("collections")}));

    h.cscli.clearCalls();
    // The same form again with the field that the item's page adds. The calls below then hold the
    // removal alone: once confirmed, neither the item nor the collections are read again.
    fields.emplace_back("confirm", "dependents");
    auto confirmed = h.post("/hub/remove", fields);
    EXPECT_EQ(PageHarness::flashOf(confirmed),
              "success: Removed crowdsecurity/sshd-logs. " + std::string(handlers::ReloadNote));
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"parsers", "remove", "crowdsecurity/sshd-logs"}}));
}

TEST(HubUpgrade, AnItemLeftAsItWasIsNotCalledUpgraded) {
    PageHarness h;
    // The answer cscli gives after the upgrade: local_version 1.0 is still behind version 1.2, so
    // nothing was upgraded. The upgrade command itself reports no failure here, which is why the
    // handler has to look at the item and cannot go by the exit code. The taint supplies the
    // reason in brackets.
    h.cscli.answer(
        inspectOf("parsers", "p/t"),
        {.Stdout = R"({"name":"p/t","installed":true,"tainted":true,"local_version":"1.0","version":"1.2"})"});
    auto w = h.post("/hub/upgrade", {{"kind", "parsers"}, {"tab", "parsers"}, {"name", "p/t"}});
    EXPECT_EQ(PageHarness::flashOf(w),
              "warning: p/t was not upgraded: it stays at version 1.0 (it was changed locally, and cscli does not "
              "overwrite local changes)");
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"parsers", "upgrade", "p/t"}, inspectOf("parsers", "p/t")}));
    // HubChanges covers this refusal for install and remove; here it is checked for upgrade, whose
    // route must turn postoverflows away too.
    auto overflow = h.post("/hub/upgrade", {{"kind", "postoverflows"}, {"tab", "postoverflows"}, {"name", "x"}});
    EXPECT_EQ(PageHarness::flashOf(overflow), "error: unsupported hub type");
}

}  // namespace
}  // namespace palisor::testing
