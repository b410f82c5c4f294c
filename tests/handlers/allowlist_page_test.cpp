// The Allowlist page through the whole chain over the fake cscli and a private configuration
// directory: its entries and the other whitelists, adding (canonical, refused, wide, checked by
// the engine's configuration test, undone when the engine refuses it), removing, the decisions an
// entry covers and their deletion, and what the other pages say of an allowlisted value (the ban
// form, the address and alert pages, the dashboard).
#include <fstream>
#include <sstream>

#include "fakes/fixtures.h"
#include "handlers/engine_files.h"
#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using Args = std::vector<std::string>;

std::string ownFile(const std::string& entries) {
    return "name: palisor/allowlist\nwhitelist:\n  reason: \"allowlisted in Palisor\"\n" + entries;
}

// Compares whole argument lists, so order and every flag count: a delete of id 51 with one more
// flag would not match. An EXPECT_FALSE on it therefore rules out that exact command and no other
// spelling of it. The cast is there because the harness comes in as const while the calls are read
// through its non-const fake.
bool called(const PageHarness& h, const Args& args) {
    for (const Args& call : const_cast<PageHarness&>(h).cscli.calls()) {
        if (call == args) return true;
    }
    return false;
}

TEST(AllowlistPage, EntriesAndTheOtherWhitelists) {
    PageHarness h;
    EngineFiles files(h);
    // The first entry carries the trailing comment that holds reason, author and time, with angle
    // brackets in the reason so that escaping shows on the page. The second is a bare value, the
    // form somebody writes by hand.
    files.write(
        "parsers/s02-enrich/palisor-allowlist.yaml",
        ownFile("  ip:\n    - \"192.0.2.7\" # reason=\"office <gateway>\" by=\"admin\" at=\"2027-01-05T05:40:00Z\"\n"
                "  cidr:\n    - 10.9.0.0/16\n"));
    files.write("parsers/s02-enrich/whitelists.yaml", readFixture("whitelists.yaml"));
    h.engine.add({.decisions = {{.id = 31, .value = "10.9.8.7"}, {.id = 32, .value = "203.0.113.5"}}});
    std::string b = content(h.get("/allowlist"));
    EXPECT_TRUE(Contains(b, "<h2 class=\"panel-title\" id=\"allowlist-count\">Palisor's allowlist (2)</h2>"));
    EXPECT_TRUE(Contains(
        b,
        "<a class=\"item-link\" href=\"/ip/192.0.2.7\">192.0.2.7</a> <span class=\"badge badge-gray\">address</span>"));
    EXPECT_TRUE(Contains(b, "office &lt;gateway&gt;"));
    EXPECT_TRUE(Contains(b, "title=\"2027-01-05 05:40:00 UTC\""));
    // An entry written by hand: no reason, author or time of its own.
    EXPECT_TRUE(Contains(b, ">10.9.0.0/16</a> <span class=\"badge badge-gray\">range</span>"));
    EXPECT_TRUE(Contains(b, "none (written by hand)"));
    // The decisions each entry covers, counted from the snapshot.
    EXPECT_TRUE(Contains(b, "data-sort-key=\"1\"><span class=\"text-threat\">1</span>"));
    EXPECT_TRUE(Contains(b, "<h2 class=\"panel-title\">Decisions on allowlisted values (1)</h2>"));
    EXPECT_TRUE(Contains(b, "<input type=\"hidden\" name=\"id\" value=\"31\">"));
    // The delete form carries each decision's id in a hidden field, so a missing value 32 means
    // the uncovered decision is not offered for deletion.
    EXPECT_TRUE(Lacks(b, "value=\"32\""));
    // The hub's whitelist, read-only.
    EXPECT_TRUE(Contains(b, "Other whitelists of the engine (1)"));
    EXPECT_TRUE(Contains(b, "crowdsecurity/whitelists"));
    EXPECT_TRUE(Contains(b, "<li>172.16.0.0/12</li>"));
    EXPECT_TRUE(Contains(b, "File: <code>" + files.allowlist() + "</code>"));
    EXPECT_TRUE(Contains(b, "read at "));
    // Palisor reloads no engine here (engine_reload = off): the page names the command.
    EXPECT_TRUE(Contains(b, "Run <code>sudo systemctl reload crowdsec</code>"));
}

// Walks through three separate failures: the engine's configuration cannot be shown, the allowlist
// file holds an entry that does not parse, and cscli is not there. In the first two the page must
// not claim an empty allowlist, since an operator would take that as a fact about the engine.
TEST(AllowlistPage, UnreadableStatesSayWhy) {
    PageHarness h;
    // The page is expected to quote only the msg part of the fatal line, "no config", and not the
    // whole log line.
    h.cscli.answer({"config", "show", "-o", "json"}, {.Stderr = "level=fatal msg=\"no config\"", .Exit = 1});
    std::string down = content(h.get("/allowlist"));
    EXPECT_TRUE(Contains(down, "whitelists could not be read: no config</div>"));
    EXPECT_TRUE(Lacks(down, "The allowlist is empty"));

    EngineFiles files(h);
    // This is well-formed YAML whose one entry is no address, so it is the value that is refused
    // and not the syntax. The whole file then counts as unreadable, instead of the entry being
    // skipped quietly.
    files.write("parsers/s02-enrich/palisor-allowlist.yaml", ownFile("  ip:\n    - \"not an address\"\n"));
    std::string broken = content(h.get("/allowlist"));
    EXPECT_TRUE(Contains(broken, "Allowlist unreadable"));
    EXPECT_TRUE(Lacks(broken, "The allowlist is empty"));
    // An edit leaves such a file alone.
    auto w = h.post("/allowlist/add", {{"value", "192.0.2.7"}, {"reason", "office"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(w), "mend or remove it by hand"));
    // Writing the file anew from a failed read would drop the line the operator still has to mend,
    // so the old text must survive the refused add.
    EXPECT_TRUE(Contains(EngineFiles::read(files.allowlist()), "not an address"));

    PageHarness absent({.cscliPresent = false});
    std::string none = content(absent.get("/allowlist"));
    EXPECT_TRUE(Contains(none, "cscli unavailable"));
    EXPECT_TRUE(Lacks(none, "action=\"/allowlist/add\""));
}

// Follows one entry from the form to the file, the audit line, the page after the redirect and the
// deletion of what it covers. The steps build on each other: the later refusals are checked
// against the file the first add left behind.
TEST(AllowlistAdd, CanonicalCheckedAndTheDecisionsItCovers) {
    PageHarness h;
    EngineFiles files(h);
    h.engine.add({.decisions = {{.id = 41, .value = "198.51.100.7"},
                                {.id = 42, .value = "198.51.100.9"},
                                {.id = 43, .value = "203.0.113.1"}}});
    auto w = h.post("/allowlist/add", {{"value", "198.51.100.77/24"}, {"reason", "partner lab"}});
    EXPECT_EQ(w.status(), 303);
    EXPECT_TRUE(w.headers().get("Location").starts_with("/allowlist?added=198.51.100.0%2F24&flash=success"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(w),
                         "Added 198.51.100.0/24 to the allowlist (the engine's configuration test passed with it). The "
                         "engine uses the change after a reload: run sudo systemctl reload crowdsec."));
    std::string file = EngineFiles::read(files.allowlist());
    // The time is taken from the real clock, so the expected text stops after the first two digits
    // of the year.
    EXPECT_TRUE(Contains(file, "  cidr:\n    - \"198.51.100.0/24\" # reason=\"partner lab\" by=\"admin\" at=\"20"));
    bool audited = false;
    // Other lines may stand in the log as well, so one match anywhere is enough. The value looked
    // for is the canonical range, not the text that was typed.
    for (const std::string& line : h.logs()) {
        audited =
            audited ||
            (line.starts_with("audit: ") &&
             Contains(
                 line,
                 R"("action":"allowlist/add","values":{"value":"198.51.100.0/24","reason":"partner lab"},"outcome":"ok")"));
    }
    EXPECT_TRUE(audited);

    // The page after the add names the decisions the entry covers and offers their deletion.
    std::string b = content(h.get(w.headers().get("Location")));
    // The redirect's own address was followed, so its "added" parameter is what tells the page
    // which entry to report on.
    EXPECT_TRUE(Contains(b, "<strong>2 active decisions on 198.51.100.0/24.</strong>"));
    EXPECT_TRUE(Contains(b, "href=\"/ip/198.51.100.7\">198.51.100.7</a> (ban, crowdsecurity/ssh-bf,"));
    EXPECT_TRUE(Contains(b, ">Delete these 2 decisions</button>"));
    EXPECT_TRUE(Contains(b, "class=\"row-highlight\""));
    EXPECT_TRUE(Contains(b, "<strong>Waiting for a reload of the engine:</strong> allowlist: 198.51.100.0/24 added."));
    // Forgets the commands run by the add and the page view, because the next check compares the
    // complete list of calls and not just some of them.
    h.cscli.clearCalls();
    auto unban =
        h.post("/allowlist/unban", {{"value", "198.51.100.0/24"}, {"back", "/allowlist?added=198.51.100.0/24"}});
    // One command for each decision, in this order and with nothing in between; 43 must not
    // appear.
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Args>{{"decisions", "delete", "--id", "41"}, {"decisions", "delete", "--id", "42"}}));
    EXPECT_TRUE(unban.headers().get("Location").starts_with("/allowlist?added=198.51.100.0%2F24&flash=success"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(unban), "Deleted 2 decisions: 198.51.100.7, 198.51.100.9"));

    // A value already there, and one the engine refuses: nothing changes.
    std::string before = EngineFiles::read(files.allowlist());
    // The new reason "again" must not replace the stored one either: the comparison with the
    // earlier text at the end of the test covers this post as well as the refused one.
    auto twice = h.post("/allowlist/add", {{"value", "198.51.100.0/24"}, {"reason", "again"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(twice), "198.51.100.0/24 is already in the allowlist"));
    files.testPasses(false, "192.0.2.7");
    auto refused = h.post("/allowlist/add", {{"value", "192.0.2.7"}, {"reason", "office"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(refused),
                         "error: The allowlist was not changed: the allowlist was left as it was: the engine's "
                         "configuration test failed: crowdsec init: the engine refuses it"));
    // The text must be identical to the earlier copy, so an entry the engine turned down leaves no
    // trace and the range added before it is still there.
    EXPECT_EQ(EngineFiles::read(files.allowlist()), before);
}

TEST(AllowlistAdd, RefusalsAndTheWideRangeQuestion) {
    PageHarness h;
    EngineFiles files(h);
    struct Case {
        std::string value, reason, words;
    } cases[] = {
        {"0.0.0.0/0", "all", "holds every IPv4 address"},  {"::/0", "all", "holds every IPv6 address"},
        {"example.org", "x", "is no IP address or range"}, {"192.0.2.7", "", "Give the entry a reason"},
        {"192.0.2.7", "two\tparts", "control characters"},
    };
    // Each case starts with an empty call list, so an empty list afterwards shows that the form
    // was refused before any cscli command ran. The typed value comes back in the redirect so that
    // the operator need not enter it again.
    for (const Case& c : cases) {
        h.cscli.clearCalls();
        auto w = h.post("/allowlist/add", {{"value", c.value}, {"reason", c.reason}});
        std::string location = w.headers().get("Location");
        EXPECT_TRUE(location.starts_with("/allowlist?typed.value=")) << location;
        EXPECT_TRUE(Contains(PageHarness::flashOf(w), c.words)) << c.value;
        EXPECT_TRUE(h.cscli.calls().empty()) << c.value;
    }
    EXPECT_FALSE(std::filesystem::exists(files.allowlist()));

    // A /8 holds 16,777,216 addresses against the 65,536 of a /16, so it needs a confirmation. The
    // two /0 ranges above are refused outright instead.
    auto wide = h.post("/allowlist/add", {{"value", "10.0.0.0/8"}, {"reason", "datacenter"}});
    EXPECT_TRUE(wide.headers()
                    .get("Location")
                    .starts_with("/allowlist?wide=1&typed.value=10.0.0.0%2F8&typed.reason=datacenter"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(wide), "warning: Not added yet: 10.0.0.0/8 is wider than a /16"));
    EXPECT_FALSE(std::filesystem::exists(files.allowlist()));
    // The query's wide=1 only makes the form show the checkbox; it is the posted wide=yes that
    // confirms the range.
    std::string form = content(h.get("/allowlist?wide=1&typed.value=10.0.0.0%2F8&typed.reason=datacenter"));
    EXPECT_TRUE(Contains(form, "<input type=\"checkbox\" name=\"wide\" value=\"yes\">"));
    EXPECT_TRUE(Contains(form, "value=\"10.0.0.0/8\""));
    auto confirmed = h.post("/allowlist/add", {{"value", "10.0.0.0/8"}, {"reason", "datacenter"}, {"wide", "yes"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(confirmed), "success: Added 10.0.0.0/8"));
    EXPECT_TRUE(Contains(EngineFiles::read(files.allowlist()), "\"10.0.0.0/8\""));
}

TEST(AllowlistRemove, TheLastEntryTakesTheFileAway) {
    PageHarness h;
    EngineFiles files(h);
    // An assertion that stops the test, because the removal below means nothing unless the entry
    // was stored.
    ASSERT_TRUE(Contains(PageHarness::flashOf(h.post("/allowlist/add", {{"value", "2001:DB8::5"}, {"reason", "v6"}})),
                         "Added 2001:db8::5"));
    auto absent = h.post("/allowlist/remove", {{"value", "192.0.2.9"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(absent), "192.0.2.9 is not in the allowlist"));
    // A third spelling of the same address: the entry was typed as 2001:DB8::5 and is kept as
    // 2001:db8::5. Removal has to compare canonical forms, since a comparison of text would not
    // find it.
    auto removed = h.post("/allowlist/remove", {{"value", "2001:db8:0::5"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(removed), "success: Removed 2001:db8::5 from the allowlist"));
    EXPECT_TRUE(Contains(PageHarness::flashOf(removed), "its file is gone"));
    EXPECT_FALSE(std::filesystem::exists(files.allowlist()));
    std::string b = content(h.get("/allowlist"));
    EXPECT_TRUE(Contains(b, "The allowlist is empty"));
    // The two changes cancel out, yet both stay listed as waiting for the reload, in the order
    // they were made.
    EXPECT_TRUE(Contains(b, "allowlist: 2001:db8::5 added; allowlist: 2001:db8::5 removed."));
}

TEST(AllowlistUnban, OnlyDecisionsOnAllowlistedValues) {
    PageHarness h;
    EngineFiles files(h);
    files.write("parsers/s02-enrich/palisor-allowlist.yaml", ownFile("  ip:\n    - \"192.0.2.7\"\n"));
    h.engine.add({.decisions = {{.id = 51, .value = "192.0.2.7"},
                                {.id = 52, .value = "203.0.113.9"},
                                {.id = 53, .scope = "Range", .value = "192.0.2.0/24"}}});
    auto notAllowed = h.post("/allowlist/unban", {{"value", "203.0.113.9"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(notAllowed), "\"203.0.113.9\" is not allowlisted: nothing was deleted"));
    auto other = h.post("/allowlist/unban", {{"id", "52"}, {"back", "/"}});
    // A local "back" path is honoured even on a refusal, with the flash added as its query.
    EXPECT_EQ(other.headers().get("Location").substr(0, 2), "/?");
    EXPECT_TRUE(Contains(PageHarness::flashOf(other), "not on an allowlisted value"));
    EXPECT_FALSE(called(h, {"decisions", "delete", "--id", "52"}));
    // Every flagged decision: the one on the address and the range that holds it.
    auto all = h.post("/allowlist/unban", {{"all", "1"}, {"back", "//evil.example/"}});
    EXPECT_TRUE(called(h, {"decisions", "delete", "--id", "51"}));
    EXPECT_TRUE(called(h, {"decisions", "delete", "--id", "53"}));
    EXPECT_FALSE(called(h, {"decisions", "delete", "--id", "52"}));
    // A path opening with two slashes is read by browsers as another host, so it is not followed
    // and the allowlist page is used instead.
    EXPECT_TRUE(all.headers().get("Location").starts_with("/allowlist?"));
}

TEST(Allowlisted, TheOtherPagesNameTheEntry) {
    PageHarness h;
    EngineFiles files(h);
    files.write("parsers/s02-enrich/palisor-allowlist.yaml",
                ownFile("  ip:\n    - \"192.0.2.7\" # reason=\"office\" by=\"admin\" at=\"2027-01-05T05:40:00Z\"\n"));
    files.write("parsers/s02-enrich/whitelists.yaml", readFixture("whitelists.yaml"));
    // The same address is the alert's source, the decision's value and the allowlist entry, so the
    // address page, the alert page and the dashboard all have something to report.
    h.engine.add({.id = 61, .source = "192.0.2.7", .decisions = {{.id = 62, .value = "192.0.2.7"}}});
    // The pages that only mention the allowlist read it once its paths are known.
    ASSERT_EQ(h.get("/allowlist").status(), 200);

    std::string address = content(h.get("/ip/192.0.2.7"));
    EXPECT_TRUE(Contains(address, "<strong>Allowlisted</strong>"));
    EXPECT_TRUE(Contains(address, "192.0.2.7 is allowlisted by 192.0.2.7 (office) in palisor/allowlist"));
    EXPECT_TRUE(Contains(address, "<strong>1 active decision on an allowlisted value.</strong>"));
    EXPECT_TRUE(Contains(address, "<input type=\"hidden\" name=\"back\" value=\"/ip/192.0.2.7\">"));
    EXPECT_TRUE(Contains(address, "id=\"ban-allowlisted\""));
    // The hub's whitelist holds the private ranges.
    std::string lan = content(h.get("/ip/192.168.4.4"));
    EXPECT_TRUE(Contains(lan,
                         "192.168.4.4 is allowlisted by 192.168.0.0/16 (private ipv4/ipv6 ip/ranges) in "
                         "crowdsecurity/whitelists"));
    // No decision stands on this address, so the page names the whitelist entry but shows no panel
    // of decisions to delete.
    EXPECT_TRUE(Lacks(lan, "on an allowlisted value."));
    EXPECT_TRUE(Lacks(content(h.get("/ip/203.0.113.9")), "Allowlisted"));

    std::string alert = content(h.get("/alerts/61"));
    EXPECT_TRUE(Contains(alert, "192.0.2.7 is allowlisted by 192.0.2.7 (office) in palisor/allowlist"));

    std::string dashboard = content(h.get("/"));
    EXPECT_TRUE(Contains(dashboard, "1 active decision on allowlisted values"));
    EXPECT_TRUE(Contains(dashboard, "<input type=\"hidden\" name=\"id\" value=\"62\">"));

    // The ban form asks again before it bans an allowlisted value (a range holding one too).
    h.cscli.clearCalls();
    auto ban = h.post("/decisions/add", {{"value", "192.0.2.7"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}});
    EXPECT_TRUE(
        Contains(PageHarness::flashOf(ban),
                 "warning: Not added yet: 192.0.2.7 is allowlisted by 192.0.2.7 (office) in palisor/allowlist"));
    // This list must match word for word the command a ban would run, or the check would pass
    // whatever the handler did.
    EXPECT_FALSE(called(h, {"decisions", "add", "--duration", "4h", "--type", "ban", "--ip", "192.0.2.7"}));
    auto range =
        h.post("/decisions/add", {{"value", "192.0.2.0/24"}, {"scope", "Range"}, {"type", "ban"}, {"duration", "4h"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(range), "192.0.2.0/24 holds the allowlisted 192.0.2.7"));
    // The same form with an address outside both whitelists goes straight through, which ties the
    // two warnings above to the allowlist and not to the form's other fields.
    auto plain =
        h.post("/decisions/add", {{"value", "203.0.113.9"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(plain), "success: Decision added"));
}

}  // namespace
}  // namespace palisor::testing
