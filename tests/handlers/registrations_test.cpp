// The bouncers and machines pages through the whole chain over the fake cscli: listings, the
// one-time key page, the name checks before any cscli run, deletes and validation, and the pages
// without cscli.
#include <fmt/format.h>

#include <fstream>

#include "crowdsec/engine_time.h"
#include "fakes/cscli_answers.h"
#include "handlers/format.h"
#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using Args = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// These lists serve twice: as the key under which the fake finds its answer and as the expected
// entry in its record of calls. Both compare the whole list, so order and spelling count.
const Args BouncersList = {"bouncers", "list", "-o", "json"};
const Args MachinesList = {"machines", "list", "-o", "json"};
// Asked before a machine is deleted: which machine cscli itself signs in with.
const Args ConfigShow = {"config", "show", "-o", "json"};

// Doubled braces are literal braces to fmt, single pairs are filled in: "fw-1" gives
// {"name":"fw-1", ... "revoked":false}. The name goes in without JSON escaping, so it must not
// hold a quote or a backslash; the hostile names further down are written out by hand for that
// reason.
std::string bouncerJSON(std::string_view name, bool revoked = false) {
    return fmt::format(R"({{"name":"{}","ip_address":"10.1.1.1","last_pull":"2026-12-20T04:29:04.155081153Z",)"
                       R"("version":"v1.4.6","type":"cs-firewall-bouncer","revoked":{}}})",
                       name, revoked ? "true" : "false");
}

// Like bouncerJSON, but with the keys of the machines listing, which mixes machineId and
// isValidated with last_heartbeat. The id is not escaped here either.
std::string machineJSON(std::string_view id, bool validated) {
    return fmt::format(R"({{"machineId":"{}","ipAddress":"127.0.0.1","last_heartbeat":"2026-12-20T04:48:29Z",)"
                       R"("version":"v1.4.6","auth_type":"password","isValidated":{}}})",
                       id, validated ? "true" : "false");
}

// A plain substring search over every line logged so far. Tests use it both ways: to find a logged
// reason, and to prove that a key never reached the log.
bool anyLogHolds(PageHarness& h, std::string_view text) {
    for (const std::string& line : h.logs()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Tests that expect a machine to be deletable call this first. While cscli's own machine is
// unknown, the page offers no Delete button and the post is refused.
void knowCscliMachine(PageHarness& h) { h.knowCscliMachine("cscli-local"); }

// Registers `name` (cscli answers `key`) and returns the redirect.
http::ResponseRecorder addBouncer(PageHarness& h, const std::string& name, const std::string& key) {
    // The answer has to be in place before the post, since cscli runs while the request is
    // handled. `key` is what the tool prints, so a caller may add the line end or pass something
    // that is no key at all.
    h.cscli.answer({"bouncers", "add", name, "-o", "raw"}, {.Stdout = key});
    return h.post("/bouncers/add", {{"name", name}});
}

// --- Bouncers page ---

TEST(BouncersList, RowsColumnsAndActions) {
    // Each test builds its own harness and so starts with an empty record of calls and an empty
    // log.
    PageHarness h;
    h.cscli.answer(BouncersList, {.Stdout = "[" + bouncerJSON("fw-1") + "," + bouncerJSON("old", true) + "]"});
    // The flash holds encoded quotes, %22, which have to come out as &#34; in the banner.
    auto w = h.get(h.signedFlash("/bouncers?flash=success&msg=Bouncer+%22x%22+deleted"));
    std::string b = content(w);
    EXPECT_TRUE(Contains(b, "flash flash--success"));
    EXPECT_TRUE(Contains(b, "Bouncer &#34;x&#34; deleted"));
    EXPECT_TRUE(Contains(b, "<span class=\"panel-title\" id=\"bouncers-count\">Bouncers (2)</span>"));
    EXPECT_TRUE(Contains(b,
                         "<th data-sort>Name</th><th data-sort>IP Address</th><th data-sort>Last Pull</th>"
                         "<th data-sort>Version</th><th data-sort>Type</th><th data-sort>Status</th><th>Action</th>"));
    // The filter box shows once the page script runs (it needs it); the action column stays in view.
    EXPECT_TRUE(Contains(b, "<input type=\"search\" id=\"bouncers-filter\""));
    EXPECT_TRUE(Contains(b,
                         "aria-controls=\"bouncers-table\" data-filter-table=\"bouncers-table\" "
                         "data-filter-count=\"bouncers-count\" hidden>"));
    EXPECT_TRUE(Contains(b, "<div class=\"table-scroll table-scroll--actions\">"));
    EXPECT_TRUE(Contains(b, "<script src=\"/static/js/tables.js\"></script>"));
    EXPECT_TRUE(Contains(b, ">fw-1</td>"));
    // The link has the address in one piece, while the visible text has a break point after each
    // dot so that a narrow column can wrap it.
    EXPECT_TRUE(Contains(b, "href=\"/ip/10.1.1.1\">10.<wbr>1.<wbr>1.<wbr>1</a></td>"));
    EXPECT_TRUE(Contains(b, "<span class=\"when-at\">2026-12-20 04:29 UTC</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-green\">valid</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-red\">revoked</span>"));
    // The hidden field holds the name that the delete form posts, and the confirm text below
    // repeats it with its quotes escaped, because it stands inside an attribute.
    EXPECT_TRUE(Contains(b, "<input type=\"hidden\" name=\"name\" value=\"fw-1\">"));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Delete bouncer &#34;fw-1&#34;? This cannot be undone.\""));
    EXPECT_TRUE(Contains(b, ">Add Bouncer</button>"));
    EXPECT_TRUE(Contains(b, "<div class=\"modal-backdrop hidden\" id=\"add-modal\">"));
    // The browser's pattern states the rule that the server applies again in
    // RefusedBeforeCscliRuns; a change to one has to be made to the other.
    EXPECT_TRUE(Contains(b, "pattern=\"[a-zA-Z0-9_\\-]{1,64}\""));
    EXPECT_TRUE(Lacks(b, "apikey-reveal"));
    EXPECT_TRUE(Lacks(b, "cli-unavail-banner"));
    // The exact list of calls: one listing per page view, and nothing else is asked of cscli for
    // it.
    EXPECT_EQ(h.cscli.calls(), std::vector<Args>{BouncersList});
}

TEST(BouncersList, ShortLastPullIsShownWhole) {
    PageHarness h;
    h.cscli.answer(BouncersList, {.Stdout = R"([{"name":"b","ip_address":"::1","last_pull":"2026-12-20T04:29"}])"});
    // A time without seconds and zone is put into the cell as it came, with no "ago" text and no
    // UTC form beside it.
    EXPECT_TRUE(Contains(content(h.get("/bouncers")), "data-live-cell>2026-12-20T04:29</td>"));
}

// The time of `ago` before now as cscli writes it.
std::string cscliTime(std::chrono::seconds ago) { return crowdsec::formatEngineTime(crowdsec::engineNow() - ago); }

TEST(BouncersList, LastPullNeverRelativeAndStale) {
    using namespace std::chrono_literals;
    PageHarness h;
    // The new limit is set on the harness's configuration and then the harness is rebuilt, before
    // the first request, so that the pages work with 30 minutes in place of the default hour.
    h.config.StaleAfterMinutes = 30;
    ASSERT_TRUE(h.rebuild());
    std::string registered = cscliTime(48h);
    // The engine records the puller's address at each pull, and rewrites created_at then too.
    auto bouncer = [&](std::string_view name, const std::string& pulled, std::string_view address = "192.0.2.1") {
        // Both time fields get the same value for each of the three bouncers, so equal times alone
        // cannot be what makes one of them read as never pulled.
        return fmt::format(R"({{"name":"{}","created_at":"{}","last_pull":"{}","ip_address":"{}"}})", name, pulled,
                           pulled, address);
    };
    // The extra 10 s keep the minute count steady while the test runs: 5 min 10 s is well within
    // the limit of 30 minutes and 31 min 10 s is past it.
    h.cscli.answer(BouncersList, {.Stdout = "[" + bouncer("fresh", cscliTime(5min + 10s)) + "," +
                                            bouncer("quiet", cscliTime(31min + 10s)) + "," +
                                            bouncer("unused", registered, "") + "]"});
    std::string b = content(h.get("/bouncers"));
    // Cuts out one row, from the end of its name cell to the closing tr, so that a badge in a
    // neighbouring row cannot satisfy or break a check. An unknown name gives an empty string.
    auto row = [&](std::string_view name) {
        size_t at = b.find(fmt::format(">{}</td>", name));
        return at == std::string::npos ? std::string() : b.substr(at, b.find("</tr>", at) - at);
    };
    // The page is drawn a moment after the answer was made: a second may have turned meanwhile.
    auto agoReads = [](const std::string& text, std::string_view minutes, std::string_view after) {
        return Contains(text, fmt::format(" data-ago>{} min 10 s ago</time>{}", minutes, after)) ||
               Contains(text, fmt::format(" data-ago>{} min 11 s ago</time>{}", minutes, after));
    };
    EXPECT_TRUE(agoReads(row("fresh"), "5", "<span class=\"when-at\">")) << row("fresh");
    EXPECT_TRUE(Lacks(row("fresh"), "stale"));
    // Past the setting (30 minutes here).
    EXPECT_TRUE(agoReads(row("quiet"), "31", "<span class=\"when-at\">")) << row("quiet");
    // The badge has to follow directly after the closing time markup, so this also fixes its place
    // in the cell.
    EXPECT_TRUE(Contains(row("quiet"), " UTC</span></span> <span class=\"badge badge-amber\">stale</span>"))
        << row("quiet");
    // The registration time is not a pull.
    EXPECT_TRUE(Contains(row("unused"), fmt::format(R"(<span class="seen-never" title="registered {}">never</span>)",
                                                    handlers::utcTimeText(registered))));
    // Registered 48 hours ago, far past the 30 minutes, yet without the badge: a bouncer that
    // never pulled is not also called stale.
    EXPECT_TRUE(Lacks(row("unused"), "stale"));
}

TEST(BouncersList, FailureSaysEngineUnreachableNeverNoBouncers) {
    PageHarness h;
    h.cscli.answer(
        BouncersList,
        {.Stderr = "time=\"2026-12-20T04:48:44Z\" level=fatal msg=\"unable to list bouncers: database is locked\"\n",
         .Exit = 1});
    // The request carries a flash so that the test can tell whether the failure page still shows
    // it.
    std::string b = content(h.get(h.signedFlash("/bouncers?flash=success&msg=hello")));
    // The page has the tool's words, the log the command too.
    EXPECT_TRUE(Contains(b, "<div class=\"engine-down-title\">Engine unreachable</div>"));
    // From the tool's log line only the text of msg is shown; the time and the level are left out,
    // as the check for level=fatal confirms.
    EXPECT_TRUE(Contains(b, "Bouncers could not be read: unable to list bouncers: database is locked"));
    // The log line adds what the page leaves out: the command that was run and its exit status.
    EXPECT_TRUE(anyLogHolds(h, "[WARN] Bouncers could not be read: cscli bouncers list -o json: exit status 1"));
    EXPECT_TRUE(Lacks(b, "level=fatal"));
    EXPECT_TRUE(Contains(b, "hello"));  // the flash of the action that led here stands
    EXPECT_TRUE(Lacks(b, "Bouncers (0)"));
    // An empty listing and a failed one must not look alike: neither the zero count nor the text
    // for an empty list may appear when the answer is missing.
    EXPECT_TRUE(Lacks(b, "No bouncers registered"));
    EXPECT_TRUE(Contains(b, "No good answer since Palisor started"));

    // After a good answer, a failure says when the last one was.
    h.cscli.answer(BouncersList, {.Stdout = "[]"});
    // This good answer has to come between the two failures. Before it the page says that there
    // was none since the start; after it the page can say when the last one was.
    EXPECT_TRUE(Contains(content(h.get("/bouncers")), "No bouncers registered"));
    h.cscli.answer(BouncersList, {.Stderr = "boom", .Exit = 1});
    std::string page = content(h.get("/bouncers"));
    EXPECT_TRUE(std::regex_search(page, LastGoodAnswer)) << page;
}

TEST(BouncersList, UnknownFlashTypeShowsNoBanner) {
    PageHarness h;
    h.cscli.answer(BouncersList, {.Stdout = "[]"});
    // The flash is signed, so its unknown type is what keeps it off the page. The whole body is
    // searched, not only the content part.
    EXPECT_TRUE(Lacks(h.get(h.signedFlash("/bouncers?flash=danger&msg=hello")).body(), "hello"));
}

TEST(BouncersList, WithoutCscliNoAddButtonDialogOrActionColumn) {
    PageHarness h({.cscliPresent = false});
    std::string b = content(h.get("/bouncers"));
    EXPECT_TRUE(Contains(b, "<strong>cscli unavailable</strong>"));
    EXPECT_TRUE(Contains(b,
                         "Bouncer management requires the cscli binary. Mount it at the CSCLI_PATH configured in "
                         "your environment."));
    EXPECT_TRUE(Lacks(b, ">Add Bouncer</button>"));
    EXPECT_TRUE(Lacks(b, "id=\"add-modal\""));
    EXPECT_TRUE(Lacks(b, "<th>Action</th>"));
    // Without the tool the panel keeps its heading with a count of zero, and the notice above
    // explains why.
    EXPECT_TRUE(Contains(b, "Bouncers (0)"));
    // The page does not even try to run cscli when it is known to be absent.
    EXPECT_TRUE(h.cscli.calls().empty());
}

class BouncerNames : public ::testing::TestWithParam<std::string> {};

// Both routes apply the same rule but word the refusal differently. The empty record at the end
// covers the two posts together.
TEST_P(BouncerNames, RefusedBeforeCscliRuns) {
    PageHarness h;
    auto add = h.post("/bouncers/add", {{"name", GetParam()}});
    EXPECT_EQ(add.status(), 303);
    EXPECT_EQ(PageHarness::flashOf(add), "error: invalid name: use 1-64 alphanumeric/dash/underscore characters");
    auto del = h.post("/bouncers/delete", {{"name", GetParam()}});
    EXPECT_EQ(PageHarness::flashOf(del), "error: invalid bouncer name");
    EXPECT_TRUE(h.cscli.calls().empty());
}

// The first value is one character over the limit of 64, and the last is a single accented letter
// in two UTF-8 bytes. The dot is refused here although machine ids may hold one.
INSTANTIATE_TEST_SUITE_P(Refused, BouncerNames,
                         ::testing::Values(std::string(65, 'a'), "a b", "a.b", "", "x;rm", "\xC3\xA9"));

TEST(BouncersAdd, SixtyFourCharactersArePassedOn) {
    PageHarness h;
    std::string name(64, 'b');
    auto w = addBouncer(h, name, "6b6579363400000000000000000000ff");
    EXPECT_EQ(w.status(), 303);
    // Only the first call is compared, so the record must not be empty when it is indexed.
    ASSERT_FALSE(h.cscli.calls().empty());
    // Together with the 65 characters refused above this fixes the limit: 64 is still allowed, and
    // the name reaches cscli uncut.
    EXPECT_EQ(h.cscli.calls()[0], (Args{"bouncers", "add", name, "-o", "raw"}));
}

// The POST answers with a redirect, so that a reload never posts the form again; the page it
// leads to shows the key once, to this session only, and a reload says it was shown.
TEST(BouncersAdd, KeyIsShownOnceOnThePageTheRegistrationLeadsTo) {
    PageHarness h;
    const std::string key = "5a6b3379533363723374563475336e00";
    // The listing is answered before the registration because the key page shows the table too,
    // with the new bouncer already in it.
    h.cscli.answer(BouncersList, {.Stdout = "[" + bouncerJSON("fw-1") + "," + bouncerJSON("fw-2") + "]"});
    auto w = addBouncer(h, "fw-2", key);
    EXPECT_EQ(w.status(), 303);
    std::string location = w.headers().get("Location");
    // rfind with position 0 tests for a prefix: it looks at the start of the string only and gives
    // 0 on a match.
    ASSERT_EQ(location.rfind("/bouncers/new?ticket=", 0), 0U) << location;
    // What follows the prefix is a ticket of 32 characters. It stands in for the key, which must
    // not appear in an address that browsers and logs may keep.
    EXPECT_EQ(location.size(), std::string("/bouncers/new?ticket=").size() + 32);
    EXPECT_TRUE(Lacks(location, key));
    // Taken before any page is opened: the post runs the registration only, and the listing is
    // left to the page that the redirect leads to.
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"bouncers", "add", "fw-2", "-o", "raw"}}));

    // Another session cannot take it.
    std::string other = h.sessions->Begin("admin").value;
    auto r = http::Request::make("GET", location);
    ASSERT_TRUE(r.ok());
    // The request is built by hand because it has to carry the other session's cookie in place of
    // the harness's own.
    r->headers().set("Cookie", "cs_session=" + other);
    http::ResponseRecorder stranger;
    h.root(stranger, *r);
    // The refusal is a redirect with a flash, and it does not use up the ticket: the owner's
    // request further down still gets the key.
    EXPECT_EQ(stranger.status(), 303);
    EXPECT_TRUE(Contains(PageHarness::flashOf(stranger), "info: This key can no longer be shown"));
    EXPECT_TRUE(Lacks(stranger.body(), key));

    // A HEAD does not use up the one look.
    EXPECT_EQ(h.send("HEAD", location).status(), 200);
    auto page = h.get(location);
    EXPECT_EQ(page.status(), 200);
    // no-store forbids the browser and anything in between to keep a copy, so going back in the
    // history cannot bring the key up again from a cache.
    EXPECT_EQ(page.headers().get("Cache-Control"), "no-store");
    std::string b = content(page);
    // The quotes around the name are plain here, while the flash and the confirm texts show theirs
    // as &#34;.
    EXPECT_TRUE(Contains(b, "<strong>Bouncer \"fw-2\" registered.</strong>"));
    EXPECT_TRUE(Contains(b, "Copy the API key below — it will not be shown again."));
    EXPECT_TRUE(Contains(b, "<div class=\"apikey-box\" id=\"apikey-box\" title=\"Click to copy\" tabindex=\"0\""));
    EXPECT_TRUE(Contains(b, "<script src=\"/static/js/bouncers.js\"></script>"));
    // The closing tag directly after the key proves that it is whole and that nothing trails it.
    EXPECT_TRUE(Contains(b, ">" + key + "</code>"));
    EXPECT_TRUE(Contains(b, "<div class=\"apikey-copy-hint\" id=\"copy-hint\">click to copy</div>"));
    EXPECT_TRUE(Contains(b, "Bouncers (2)"));
    EXPECT_TRUE(Contains(b, ">fw-2</td>"));
    EXPECT_TRUE(Lacks(b, "flash flash--"));
    // Checked on the whole body, because the navigation belongs to the layout; /bouncers/new marks
    // the Bouncers entry.
    EXPECT_TRUE(Contains(page.body(), "<a href=\"/bouncers\" class=\"nav-item nav-item--active\">"));

    // A reload: the key is gone, the page says whose it was.
    auto reload = h.get(location);
    EXPECT_EQ(reload.status(), 303);
    // The owner is told which bouncer the key belonged to and how to get a new one. The stranger
    // above got the general text.
    EXPECT_EQ(PageHarness::flashOf(reload),
              "info: The API key of bouncer \"fw-2\" was shown once and is not kept. If it was not copied, delete "
              "the bouncer and register it again.");
    EXPECT_TRUE(Lacks(reload.body(), key));
    // Runs after the registration, the look and the reload, so it covers the log lines of all of
    // them.
    EXPECT_FALSE(anyLogHolds(h, key));
    // No other page shows it.
    EXPECT_TRUE(Lacks(h.get("/bouncers").body(), key));
    EXPECT_EQ(h.get("/bouncers/new?ticket=").status(), 303);
}

TEST(BouncersAdd, ListingFailureStillShowsTheKeyAndSaysTheListingFailed) {
    PageHarness h;
    h.cscli.answer(BouncersList, {.Stderr = "db locked", .Exit = 1});
    // The tool ends its output with a line break here. The page is expected to show the key
    // without it, as the check with the closing tag proves.
    auto w = addBouncer(h, "fw-3", "6b657933000000000000000000000003\n");
    auto page = h.get(w.headers().get("Location"));
    // The key can be seen only this once, so a failed listing must not turn the page into an
    // error: the status stays 200 and only the table reports the failure.
    EXPECT_EQ(page.status(), 200);
    std::string b = content(page);
    EXPECT_TRUE(Contains(b, ">6b657933000000000000000000000003</code>"));
    // The table says that it could not be read, not that there is none.
    EXPECT_TRUE(Contains(b, "<span class=\"panel-title\" id=\"bouncers-count\">Bouncers</span>"));
    EXPECT_TRUE(Lacks(b, "Bouncers (0)"));
    EXPECT_TRUE(Lacks(b, "No bouncers registered"));
    EXPECT_TRUE(Contains(b, "db locked"));
    EXPECT_TRUE(Lacks(b, "flash flash--"));
}

// The failed run also prints something on standard output. It could be part of a key, so it may
// appear neither in the redirect nor in the log; the flash uses only the message from standard
// error.
TEST(BouncersAdd, FailureIsAFlashWithoutAnyKey) {
    PageHarness h;
    h.cscli.answer({"bouncers", "add", "fw-1", "-o", "raw"},
                   {.Stdout = "PARTIALKEY",
                    .Stderr = "time=\"x\" level=fatal msg=\"unable to create bouncer: bouncer fw-1 already exists\"\n",
                    .Exit = 1});
    auto w = h.post("/bouncers/add", {{"name", "fw-1"}});
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(PageHarness::flashOf(w),
              "error: failed to add bouncer: unable to create bouncer: bouncer fw-1 already exists");
    EXPECT_TRUE(Lacks(w.headers().get("Location"), "PARTIALKEY"));
    EXPECT_FALSE(anyLogHolds(h, "PARTIALKEY"));
}

// A form sent with a stale token comes back with the dialog open and the name as typed.
TEST(BouncersAdd, StaleTokenKeepsTheName) {
    PageHarness h;
    // The last argument keeps the harness from adding its own token, so the stale one in the
    // fields is what the server sees.
    auto w = h.post("/bouncers/add", {{"_csrf", "stale"}, {"name", "fw 9"}}, false);
    EXPECT_EQ(w.status(), 303);
    // The typed name comes back in the query ahead of the flash. It holds a space and would be
    // refused as a name, but it is returned as typed so that the user can correct it.
    EXPECT_EQ(w.headers().get("Location").rfind("/bouncers?typed.name=fw+9&flash=error&", 0), 0U);
    // The token is checked before anything runs, so a stale form has no effect on the engine.
    EXPECT_TRUE(h.cscli.calls().empty());
    h.cscli.answer(BouncersList, {.Stdout = "[]"});
    std::string b = content(h.get(w.headers().get("Location")));
    // data-open marks the dialog to be opened again; a normal visit to the page renders the same
    // element without it, as the first listing test shows.
    EXPECT_TRUE(Contains(b, "<div class=\"modal-backdrop hidden\" id=\"add-modal\" data-open>"));
    EXPECT_TRUE(Contains(b, "placeholder=\"my-bouncer\" value=\"fw 9\""));
}

TEST(BouncersDelete, SuccessAndFailure) {
    PageHarness h;
    auto ok = h.post("/bouncers/delete", {{"name", "fw-1"}});
    // No answer was set for this delete, and the fake lets it succeed. Comparing the whole
    // Location checks the target page, the type, the encoded text and the signature at once.
    EXPECT_EQ(ok.headers().get("Location"), h.signedFlash("/bouncers?flash=success&msg=Bouncer+%22fw-1%22+deleted"));
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"bouncers", "delete", "fw-1"}}));

    h.cscli.answer({"bouncers", "delete", "fw-9"},
                   {.Stderr = "time=\"x\" level=fatal msg=\"unable to delete bouncer 'fw-9': bouncer doesn't exist\"\n",
                    .Exit = 1});
    auto failed = h.post("/bouncers/delete", {{"name", "fw-9"}});
    // The prefix is Palisor's and the rest is the tool's own message, here with single quotes that
    // have to survive the trip through the URL.
    EXPECT_EQ(PageHarness::flashOf(failed),
              "error: failed to delete bouncer: unable to delete bouncer 'fw-9': bouncer doesn't exist");
}

// --- Machines page ---

TEST(MachinesList, ValidatedAndPendingRows) {
    PageHarness h;
    knowCscliMachine(h);
    std::string longID(40, 'a');
    // The id is 32 times "a" followed by eight "Z", so a cut after 32 characters leaves no "Z" in
    // the cell; a cut one place later would show.
    longID.replace(32, 8, "ZZZZZZZZ");
    h.cscli.answer(MachinesList,
                   {.Stdout = "[" + machineJSON("palisor", true) + "," + machineJSON(longID, false) + "]"});
    std::string b = content(h.get("/machines"));
    EXPECT_TRUE(Contains(b, "<span class=\"panel-title\" id=\"machines-count\">Machines (2)</span>"));
    EXPECT_TRUE(Contains(b,
                         "<th data-sort>Machine ID</th><th data-sort>IP</th><th data-sort>Last Heartbeat</th>"
                         "<th data-sort>Version</th><th data-sort>Auth</th><th data-sort>Status</th><th>Actions</th>"));
    EXPECT_TRUE(Contains(b, "<script src=\"/static/js/lists.js\"></script>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-green\">validated</span>"));
    EXPECT_TRUE(Contains(b, "<span class=\"badge badge-amber\">pending</span>"));
    EXPECT_TRUE(Contains(b, "href=\"/ip/127.0.0.1\">127.<wbr>0.<wbr>0.<wbr>1</a></td>"));
    EXPECT_TRUE(Contains(b, ">password</td>"));
    // Long ago: the heartbeat is stale (the default hour), its time and zone in the tooltip.
    EXPECT_TRUE(Contains(b,
                         "<span class=\"when-at\">2026-12-20 04:48 UTC</span></span> <span class=\"badge "
                         "badge-amber\">stale</span></td>"));
    // The validated machine: Delete only.
    EXPECT_TRUE(Contains(b, "data-confirm=\"Delete machine &#34;palisor&#34;?\""));
    // Searched without the closing quote of the name, which is enough to show that the validated
    // machine has no validate form.
    EXPECT_TRUE(Lacks(b, "Validate machine &#34;palisor"));
    // The pending one: Validate and Delete, its id cut in the cell and whole elsewhere.
    EXPECT_TRUE(Contains(b, "title=\"" + longID + "\">" + std::string(32, 'a') + "\xE2\x80\xA6</td>"));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Validate machine &#34;" + longID + "&#34;?\">Validate</button>"));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Delete machine &#34;" + longID + "&#34;?\">Delete</button>"));
    // Counts the hidden id fields of the pending machine: one in its validate form and one in its
    // delete form, both with the uncut id, since a shortened one would name no machine.
    size_t hidden = 0;
    for (size_t at = b.find("name=\"id\" value=\"" + longID + "\""); at != std::string::npos;
         at = b.find("name=\"id\" value=\"" + longID + "\"", at + 1)) {
        ++hidden;
    }
    EXPECT_EQ(hidden, 2U);
    // Counted over the whole page: of the two machines only the pending one may have a validate
    // form.
    size_t validateForms = 0;
    for (size_t at = b.find("action=\"/machines/validate\""); at != std::string::npos;
         at = b.find("action=\"/machines/validate\"", at + 1)) {
        ++validateForms;
    }
    EXPECT_EQ(validateForms, 1U);
}

TEST(MachinesList, EmptyAndFailure) {
    PageHarness h;
    h.cscli.answer(MachinesList, {.Stdout = "[]"});
    std::string empty = content(h.get("/machines"));
    EXPECT_TRUE(Contains(empty, "No machines registered"));
    // The placeholder in the hint is escaped, or the browser would take it for a tag and hide it.
    EXPECT_TRUE(Contains(empty, "Register an agent: cscli machines add &lt;name&gt; -a"));
    EXPECT_TRUE(Contains(empty, "Machines (0)"));

    // Replaces the answer for the same command, so the next request fails after one that went
    // well.
    h.cscli.answer(MachinesList, {.Stderr = "nope", .Exit = 2});
    std::string failed = content(h.get("/machines"));
    EXPECT_TRUE(Contains(failed, "<div class=\"engine-down-title\">Engine unreachable</div>"));
    EXPECT_TRUE(Contains(failed, "Machines could not be read: nope"));
    EXPECT_TRUE(Contains(failed, "Last good answer: "));  // the empty listing above
    EXPECT_TRUE(Lacks(failed, "No machines registered"));
    EXPECT_TRUE(Lacks(failed, "Machines (0)"));
}

TEST(MachinesList, WithoutCscliNoActionsColumn) {
    PageHarness h({.cscliPresent = false});
    std::string b = content(h.get("/machines"));
    EXPECT_TRUE(Contains(b,
                         "Machine management requires the cscli binary. Mount it at the CSCLI_PATH configured in "
                         "your environment."));
    // The heading is checked because a column without any button would only leave an empty space
    // in the table.
    EXPECT_TRUE(Lacks(b, "<th>Actions</th>"));
    EXPECT_TRUE(h.cscli.calls().empty());
}

// Palisor's own machine and the one cscli signs in with are kept: no Delete button, and a post
// that names them is refused before anything runs.
TEST(MachinesOwn, PalisorsAndCscliMachinesCannotBeDeleted) {
    PageHarness h;
    h.config.CrowdSecAPILogin = "palisor";
    // The login has to be in the configuration before the harness is rebuilt, so that Palisor
    // knows which machine is its own.
    ASSERT_TRUE(h.rebuild());
    knowCscliMachine(h);
    h.cscli.answer(MachinesList,
                   {.Stdout = "[" + machineJSON("palisor", true) + "," + machineJSON("cscli-local", true) + "," +
                              machineJSON("agent-1", true) + "]"});
    std::string b = content(h.get("/machines"));
    EXPECT_TRUE(Contains(b, "Palisor's own machine</span>"));
    EXPECT_TRUE(Contains(b, "cscli's own machine</span>"));
    EXPECT_TRUE(Lacks(b, "Delete machine &#34;palisor&#34;"));
    EXPECT_TRUE(Lacks(b, "Delete machine &#34;cscli-local&#34;"));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Delete machine &#34;agent-1&#34;?\">Delete</button>"));
    EXPECT_TRUE(Lacks(b, "s3cret"));

    // Drops what the page view ran, so that the record below shows only what the three delete
    // posts caused.
    h.cscli.clearCalls();
    // The page offers no button for this machine, but a post can be sent without the page, so the
    // server has to refuse on its own.
    EXPECT_EQ(PageHarness::flashOf(h.post("/machines/delete", {{"id", "palisor"}})),
              "error: Machine \"palisor\" was not deleted: it is Palisor's own machine (crowdsec_api_login). Without "
              "it Palisor can no longer sign in to the Local API, nor start.");
    EXPECT_EQ(PageHarness::flashOf(h.post("/machines/delete", {{"id", "cscli-local"}})),
              "error: Machine \"cscli-local\" was not deleted: it is the machine cscli signs in with (the engine's "
              "local_api_credentials.yaml). Without it cscli, and the pages that use it, stop working.");
    EXPECT_EQ(PageHarness::flashOf(h.post("/machines/delete", {{"id", "agent-1"}})),
              "success: Machine \"agent-1\" deleted");
    // cscli's machine was learned once (with the page) and is kept for a while.
    EXPECT_EQ(h.cscli.calls(), (std::vector<Args>{{"machines", "delete", "agent-1"}}));
    // Validating them stays possible.
    EXPECT_EQ(PageHarness::flashOf(h.post("/machines/validate", {{"id", "palisor"}})),
              "success: Machine \"palisor\" validated");
}

// When cscli's machine cannot be learned (its credentials file unreadable), any machine could be
// it: none is deleted, the page says why and gives the cscli command, and the reason is logged.
TEST(MachinesOwn, AnUnknownCscliMachineKeepsEveryMachine) {
    PageHarness h;
    h.config.CrowdSecAPILogin = "palisor";
    ASSERT_TRUE(h.rebuild());
    // The command itself succeeds and names a credentials file, but that file does not exist, so
    // the login inside it stays unknown.
    h.cscli.answer(
        ConfigShow,
        {.Stdout = R"({"API":{"Client":{"CredentialsFilePath":"/nonexistent/local_api_credentials.yaml"}}})"});
    h.cscli.answer(MachinesList,
                   {.Stdout = "[" + machineJSON("palisor", true) + "," + machineJSON("cscli-local", false) + "]"});
    std::string b = content(h.get("/machines"));
    EXPECT_TRUE(Contains(b,
                         "id=\"own-unknown\">No machine can be deleted here for now: the machine cscli signs in "
                         "with cannot be told"));
    // Not one delete form is left on the page, whichever machine a row shows.
    EXPECT_TRUE(Lacks(b, "action=\"/machines/delete\""));
    EXPECT_TRUE(Contains(b, "Palisor's own machine</span>"));
    EXPECT_TRUE(Contains(b, ">not deletable now</span>"));
    // Validating stays possible.
    EXPECT_TRUE(Contains(b, "data-confirm=\"Validate machine &#34;cscli-local&#34;?\">Validate</button>"));

    h.cscli.clearCalls();
    // Palisor's own machine is known from the configuration, so its refusal gives that reason even
    // while cscli's machine is unknown. Only the start of the text is compared.
    EXPECT_EQ(PageHarness::flashOf(h.post("/machines/delete", {{"id", "palisor"}}))
                  .rfind("error: Machine \"palisor\" was not deleted: it is Palisor's own machine", 0),
              0U);
    EXPECT_EQ(PageHarness::flashOf(h.post("/machines/delete", {{"id", "cscli-local"}})),
              "error: Machine \"cscli-local\" was not deleted: the machine cscli signs in with cannot be told (its "
              "credentials file could not be read; the log says why), and deleting it would cut cscli, and the pages "
              "that use it, off the Local API. If it is not that machine, delete it with: cscli machines delete "
              "cscli-local");
    // The second word of each call is its subcommand. Other calls are allowed here, since a post
    // may have to ask for the configuration again, but none may be a delete.
    for (const Args& call : h.cscli.calls()) EXPECT_NE(call[1], "delete");
    EXPECT_TRUE(anyLogHolds(h, "machines: cscli's own machine is unknown: read \"/nonexistent/"));
}

// Names the engine holds but the guard refuses to pass to cscli: no buttons that would fail, but
// why and the cscli command that does it, quoted for a shell.
TEST(Registrations, NamesTheGuardRefusesGetTheCscliCommandInstead) {
    PageHarness h;
    // Without this the Delete button expected for agent-1 at the end would be missing for another
    // reason than the one tested.
    knowCscliMachine(h);
    // Four ids that the guard refuses in different ways: a space, an equals sign, a quote and a
    // leading dash. agent-1 is the ordinary one to compare with.
    h.cscli.answer(MachinesList, {.Stdout = "[" + machineJSON("a b", false) + "," + machineJSON("x=1", true) + "," +
                                            machineJSON("it's", true) + "," + machineJSON("-rf", true) + "," +
                                            machineJSON("agent-1", false) + "]"});
    h.cscli.answer(BouncersList, {.Stdout = "[" + bouncerJSON("fw one") + "," + bouncerJSON("fw-1") + "]"});
    std::string machines = content(h.get("/machines"));
    // Quoting follows the shell's needs and not the guard's: x=1 is refused but needs no quotes.
    // For it's the quoted string is closed, an escaped quote is added and the string is opened
    // again. A leading dash gets "--" before it, so that it is not read as an option.
    for (const char* command :
         {"<code>cscli machines delete &#39;a b&#39;</code>", "<code>cscli machines delete x=1</code>",
          "<code>cscli machines delete &#39;it&#39;\\&#39;&#39;s&#39;</code>",
          "<code>cscli machines delete -- -rf</code>"}) {
        EXPECT_TRUE(Contains(machines, command)) << command;
    }
    EXPECT_TRUE(
        Contains(machines, "Managed with cscli only (its name holds characters Palisor does not pass to cscli)"));
    // The names are written as they stand in the markup, so the quote is already escaped here; the
    // raw form would never be found and the check would prove nothing.
    for (const char* name : {"a b", "x=1", "it&#39;s", "-rf"}) {
        EXPECT_TRUE(Lacks(machines, std::string("name=\"id\" value=\"") + name + "\"")) << name;
    }
    // On the same page the ordinary machine keeps both buttons, so the refusal is made for each
    // name and not for the whole listing.
    EXPECT_TRUE(Contains(machines, "data-confirm=\"Validate machine &#34;agent-1&#34;?\">Validate</button>"));
    EXPECT_TRUE(Contains(machines, "data-confirm=\"Delete machine &#34;agent-1&#34;?\">Delete</button>"));

    std::string bouncers = content(h.get("/bouncers"));
    EXPECT_TRUE(Contains(bouncers, "<code>cscli bouncers delete &#39;fw one&#39;</code>"));
    EXPECT_TRUE(Lacks(bouncers, "name=\"name\" value=\"fw one\""));
    EXPECT_TRUE(Contains(bouncers, "name=\"name\" value=\"fw-1\""));
}

// The flash is compared as a prefix, so a case may give just the start of a longer text. The calls
// are compared whole and in order, and an empty list means that cscli must not run.
struct ChangeCase {
    std::string route;
    Fields fields;
    std::string flash;
    std::vector<Args> calls;
};

// GoogleTest finds this by its name and uses it to print a failing case; without it the message
// would show the raw bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.route << " -> " << c.flash; }

class MachineChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(MachineChanges, ChecksRunsAndReports) {
    const ChangeCase& c = GetParam();
    PageHarness h;
    // Lets the delete cases get as far as cscli. It makes cscli's machine knowable but runs
    // nothing itself: the ConfigShow in the expected calls comes from the post.
    knowCscliMachine(h);
    // Set for every case, though only those with the id "broken" use it.
    h.cscli.answer({"machines", "delete", "broken"}, {.Stderr = fakes::toolLog("fatal", "no such machine"), .Exit = 1});
    h.cscli.answer({"machines", "validate", "broken"},
                   {.Stderr = fakes::toolLog("fatal", "no such machine"), .Exit = 1});
    auto w = h.post(c.route, c.fields);
    EXPECT_EQ(w.status(), 303);
    // Refused, failed and successful changes all lead back to the list, so a reload does not send
    // the form again.
    EXPECT_EQ(w.headers().get("Location").rfind("/machines?flash=", 0), 0U);
    std::string flash = PageHarness::flashOf(w);
    EXPECT_EQ(flash.substr(0, c.flash.size()), c.flash) << flash;
    EXPECT_EQ(h.cscli.calls(), c.calls);
}

// Deletes that pass the id check first ask which machine is cscli's own, hence ConfigShow ahead of
// them; validations do not ask. Refused ids cause neither call. An id of 255 characters goes
// through, 256 is refused, and a form without an id is treated like a bad one.
INSTANTIATE_TEST_SUITE_P(
    Posts, MachineChanges,
    ::testing::Values(ChangeCase{"/machines/delete",
                                 {{"id", "agent-1"}},
                                 "success: Machine \"agent-1\" deleted",
                                 {ConfigShow, {"machines", "delete", "agent-1"}}},
                      ChangeCase{"/machines/validate",
                                 {{"id", "agent-1"}},
                                 "success: Machine \"agent-1\" validated",
                                 {{"machines", "validate", "agent-1"}}},
                      ChangeCase{"/machines/delete", {{"id", "a b"}}, "error: invalid machine id", {}},
                      ChangeCase{
                          "/machines/validate", {{"id", std::string(256, 'm')}}, "error: invalid machine id", {}},
                      ChangeCase{"/machines/delete", {}, "error: invalid machine id", {}},
                      // Never a name cscli would read as an option.
                      ChangeCase{"/machines/delete", {{"id", "-rf"}}, "error: invalid machine id", {}},
                      ChangeCase{"/machines/validate", {{"id", "--force"}}, "error: invalid machine id", {}},
                      ChangeCase{"/machines/delete", {{"id", "m;id"}}, "error: invalid machine id", {}},
                      // Agents named after their host, and the longest id the rule takes, reach cscli.
                      ChangeCase{"/machines/validate",
                                 {{"id", "web-01.example.com"}},
                                 "success: Machine \"web-01.example.com\" validated",
                                 {{"machines", "validate", "web-01.example.com"}}},
                      ChangeCase{"/machines/delete",
                                 {{"id", "web-01.example.com"}},
                                 "success: Machine \"web-01.example.com\" deleted",
                                 {ConfigShow, {"machines", "delete", "web-01.example.com"}}},
                      ChangeCase{"/machines/delete",
                                 {{"id", std::string(255, 'm')}},
                                 "success: Machine \"" + std::string(255, 'm') + "\" deleted",
                                 {ConfigShow, {"machines", "delete", std::string(255, 'm')}}},
                      ChangeCase{"/machines/delete",
                                 {{"id", "broken"}},
                                 "error: failed to delete machine: no such machine",
                                 {ConfigShow, {"machines", "delete", "broken"}}},
                      ChangeCase{"/machines/validate",
                                 {{"id", "broken"}},
                                 "error: failed to validate machine: no such machine",
                                 {{"machines", "validate", "broken"}}}));

// --- Common steps of every POST ---

class RegistrationPosts : public ::testing::TestWithParam<std::string> {};

// The pad alone takes 4096 bytes, so the body is larger than that with the other fields added. The
// name and id are valid, which leaves the size as the reason for the refusal.
TEST_P(RegistrationPosts, OversizedBodyIsInvalidFormData) {
    PageHarness h;
    auto w = h.post(GetParam(), {{"name", "b"}, {"id", "m"}, {"pad", std::string(4096, 'a')}});
    // The search starts at 1 to skip the leading slash, so "/bouncers/add" gives "/bouncers", the
    // page that the error has to be shown on.
    std::string page = GetParam().substr(0, GetParam().find('/', 1));
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash(page + "?flash=error&msg=invalid+form+data"));
    EXPECT_TRUE(h.cscli.calls().empty());
}

// Two reasons to refuse are present at once, and the answer names the token: it is checked before
// cscli is looked for, so a request without one learns nothing about the tool.
TEST_P(RegistrationPosts, NoTokenIsRefusedEvenWithoutCscli) {
    PageHarness h({.cscliPresent = false});
    auto w = h.post(GetParam(), {{"name", "b"}, {"id", "m"}}, false);
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(PageHarness::flashOf(w), "error: " + std::string(handlers::CSRFRefusal));
}

TEST_P(RegistrationPosts, AnotherOriginIsForbiddenWithTheErrorPage) {
    PageHarness h;
    // Session, token and content type are all as they should be; only the Sec-Fetch-Site header
    // set below is wrong, so it alone can cause the refusal.
    auto r = http::Request::make("POST", GetParam(), "_csrf=" + h.csrf + "&name=b&id=m");
    ASSERT_TRUE(r.ok());
    r->headers().set("Cookie", "cs_session=" + h.cookie);
    r->headers().set("Content-Type", "application/x-www-form-urlencoded");
    r->headers().set("Sec-Fetch-Site", "cross-site");
    http::ResponseRecorder w;
    h.root(w, *r);
    // Unlike the other refusals this one does not redirect: the answer is a page of its own with
    // status 403.
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(Contains(w.body(), "<h1 class=\"page-title\">Forbidden</h1>"));
    // A refusal shows nothing of the session: no navigation, no token.
    EXPECT_TRUE(Lacks(w.body(), "sidebar"));
    EXPECT_TRUE(Lacks(w.body(), h.csrf));
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST_P(RegistrationPosts, WithoutCscliEveryChangeIsRefused) {
    PageHarness h({.cscliPresent = false});
    // Here the token is sent, so the request gets past that check and is stopped by the missing
    // tool.
    auto w = h.post(GetParam(), {{"name", "b"}, {"id", "m"}});
    std::string page = GetParam().substr(0, GetParam().find('/', 1));
    EXPECT_EQ(w.headers().get("Location"), h.signedFlash(page + "?flash=error&msg=cscli+not+available"));
}

// The tests above send both a name and an id, so the same body serves the bouncer routes and the
// machine routes.
INSTANTIATE_TEST_SUITE_P(Routes, RegistrationPosts,
                         ::testing::Values("/bouncers/add", "/bouncers/delete", "/machines/delete",
                                           "/machines/validate"));

TEST(RegistrationsHostile, EngineValuesRenderInert) {
    PageHarness h;
    knowCscliMachine(h);
    // A name and an id that close the attribute, the confirm string and the script.
    h.cscli.answer(BouncersList, {.Stdout = R"j([{"name":"x\"');alert(1)//<b>","version":"javascript:alert(1)"}])j"});
    h.cscli.answer(MachinesList, {.Stdout = R"j([{"machineId":"m'\");alert(1)//</script>","isValidated":false}])j"});
    std::string bouncers = content(h.get("/bouncers"));
    std::string machines = content(h.get("/machines"));
    // Goes over pointers so that both pages get the same checks without being copied. Each text is
    // a piece that would have left an attribute, a confirm string or a script element if it had
    // come through raw.
    for (const std::string* b : {&bouncers, &machines}) {
        EXPECT_TRUE(Lacks(*b, "<b>"));
        EXPECT_TRUE(Lacks(*b, "');alert(1)"));
        EXPECT_TRUE(Lacks(*b, "\");alert(1)"));
        EXPECT_TRUE(Lacks(*b, "//</script>"));
    }
    // The name after JSON decoding is x"');alert(1)//<b>, and each of its quotes and angle
    // brackets has to show up as an entity in the cell.
    EXPECT_TRUE(Contains(bouncers, ">x&#34;&#39;);alert(1)//&lt;b&gt;</td>"));
    EXPECT_TRUE(Contains(machines, "title=\"m&#39;&#34;);alert(1)//&lt;/script&gt;\""));
    // Names the guard refuses: the cscli command in their place, quoted for a shell and escaped.
    EXPECT_TRUE(Contains(bouncers,
                         "<code>cscli bouncers delete &#39;x&#34;&#39;\\&#39;&#39;);alert(1)//&lt;b&gt;&#39;</code>"));
    EXPECT_TRUE(Contains(
        machines, "<code>cscli machines delete &#39;m&#39;\\&#39;&#39;&#34;);alert(1)//&lt;/script&gt;&#39;</code>"));

    // A hostile answer in place of a key is no key: it is refused, and its words are escaped.
    auto added = addBouncer(h, "evil", "</code><script>alert(1)</script>");
    std::string refused = content(h.get(added.headers().get("Location")));
    EXPECT_TRUE(Lacks(refused, "<script>alert(1)"));
    // The refusal quotes what the tool printed, so that the operator can see what went wrong, and
    // the quoted text passes through the same escaping as any other value.
    EXPECT_TRUE(Contains(refused, "it printed &#34;&lt;/code&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34;"));
}

}  // namespace
}  // namespace palisor::testing
