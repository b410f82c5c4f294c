// The alert page, the address page, the search box and their actions through the whole chain over
// the fake engine and the fake cscli: what each page shows, the 404 and 400 pages, hostile engine
// texts in every context, the cap on an import alert's decisions, and the cscli argument vectors.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "base/form.h"
#include "fakes/cscli_answers.h"
#include "handlers/harness.h"
#include "handlers/investigate.h"

namespace palisor::testing {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using fakes::FakeAlert;
using fakes::FakeDecision;
using fakes::FakeResponse;

// One string with markup, both kinds of quote and an ampersand, so it would break out of element
// text, of a double- or single-quoted attribute, and of a query value wherever the matching escape
// is left out.
constexpr std::string_view Hostile = "<script>alert(1)</script>\"'&";

// Cuts off what precedes the main element, so a text in the head or the top bar cannot satisfy or
// spoil a check. A body without that element is returned whole.
std::string content(const http::ResponseRecorder& w) {
    size_t start = w.body().find("<main");
    return start == std::string::npos ? w.body() : w.body().substr(start);
}

// The location of a redirect without its flash.
std::string target(const http::ResponseRecorder& w) {
    // A location without a flash makes find return npos, and substr then keeps the whole string,
    // so plain redirects pass through unchanged.
    std::string location = w.headers().get("Location");
    return location.substr(0, location.find("?flash="));
}

// Three alerts whose creation times rise with their ids, so newest first is 7, 6, 5. Times are
// taken from the clock on each call: a test that replays the same alerts must keep the returned
// vector rather than call this twice.
std::vector<FakeAlert> seeded() {
    auto now = std::chrono::system_clock::now();
    FakeAlert attack;
    attack.id = 5;
    attack.created = now - 2min;
    attack.started = now - 3min;
    attack.source = "192.0.2.7";
    attack.events = 2;
    // Decision 12 ended an hour ago. It counts among the alert's decisions but not as active,
    // which is what gives "2, 1 active" on the alert page.
    attack.decisions = {FakeDecision{.id = 11, .value = "192.0.2.7"},
                        FakeDecision{.id = 12, .value = "192.0.2.7", .until = now - 1h}};
    FakeAlert list;  // an import holding a decision on the address and a range that contains it
    list.id = 6;
    list.created = now - 1min;
    list.started = now - 1min;
    list.source = "";
    list.events = 0;
    list.scenario = "import";
    list.decisions = {FakeDecision{.id = 21, .value = "192.0.2.7", .origin = "CAPI", .scenario = "community"},
                      FakeDecision{.id = 22, .scope = "Range", .value = "192.0.2.0/24", .origin = "cscli"},
                      FakeDecision{.id = 23, .value = "198.51.100.1"}};
    FakeAlert other;
    other.id = 7;
    other.created = now - 30s;
    other.source = "198.51.100.9";
    other.decisions = {FakeDecision{.id = 31, .value = "198.51.100.9"}};
    return {attack, list, other};
}

std::vector<int64_t> seed(PageHarness& h) { return h.engine.addAll(seeded()); }

TEST(AlertPage, ShowsTheAlertItsEventsAndDecisionsWithItsActions) {
    PageHarness h;
    seed(h);
    auto w = h.get("/alerts/5");
    ASSERT_EQ(w.status(), 200);
    std::string b = content(w);
    EXPECT_TRUE(Contains(b, "Alert #5: crowdsecurity/ssh-bf"));
    EXPECT_TRUE(Contains(b, "agent"));  // the machine
    EXPECT_TRUE(Contains(b, "capacity 5, leak speed 10s"));
    // The fake engine leaves "remediation" unset, as the real one does on alerts with bans.
    EXPECT_TRUE(Contains(
        b,
        R"(<dd id="alert-remediation"><span class="text-muted">not recorded by the engine</span> (it holds 2 decision(s))</dd>)"));
    EXPECT_TRUE(Contains(b, "Event 2"));
    EXPECT_TRUE(Contains(b, ">source_ip</td><td"));  // the events' meta as a table
    EXPECT_TRUE(Contains(b, "Decisions (2, 1 active)"));
    EXPECT_TRUE(Contains(b, "badge-red\">active</span>"));
    EXPECT_TRUE(Contains(b, "badge-gray\">expired</span>"));
    // The actions: the address page, unban (counting every origin: 11 and the community's 21),
    // the prefilled ban form, and the delete.
    EXPECT_TRUE(Contains(b, "href=\"/ip/192.0.2.7\""));
    EXPECT_TRUE(Contains(b, "action=\"/ip/unban?value=192.0.2.7&amp;back=/alerts/5\""));
    EXPECT_TRUE(Contains(b, "Delete 2 active decision(s) on 192.0.2.7?"));
    EXPECT_TRUE(Contains(b, "name=\"value\" value=\"192.0.2.7\""));
    EXPECT_TRUE(Contains(b, "name=\"scope\" value=\"Ip\""));
    EXPECT_TRUE(Contains(b, "name=\"scenario\" value=\"crowdsecurity/ssh-bf\""));
    EXPECT_TRUE(Contains(b, "action=\"/alerts/delete\""));
    EXPECT_TRUE(Contains(b, "href=\"/alerts\">&larr; Back"));
}

// Every time the pages show is in words that keep counting (a <time> with its moment) beside the
// one absolute form: no engine text ("2027-01-05 03:09:45 +0000 UTC", "2027-01-05T03:09:45Z") and
// no Go duration ("2h34m42s", "167h59m59s") reaches the text of a page.
TEST(PageTimes, OneLanguageOnEveryPageThatShowsTimes) {
    PageHarness h;
    seed(h);
    const std::regex attributes(R"re( (datetime|data-drawn-at)="[^"]*")re");
    const std::regex engineForms(R"re(\d\d:\d\d:\d\d(\.\d+)?( \+0000 UTC|Z)|\b\d+h\d+m|\d+m\d+(\.\d+)?s\b)re");
    for (const char* path : {"/", "/alerts", "/alerts/5", "/decisions", "/ip/192.0.2.7", "/ip/192.0.2.0/24"}) {
        std::string b = std::regex_replace(content(h.get(path)), attributes, "");
        std::smatch found;
        EXPECT_FALSE(std::regex_search(b, found, engineForms))
            << path << ": " << found.prefix().str().substr(std::max<size_t>(found.prefix().length(), 300) - 300)
            << found.str();
        EXPECT_TRUE(Contains(b, " data-left>") || Contains(b, " data-ago>")) << path;
    }
    std::string alert = content(h.get("/alerts/5"));
    // The alert's start, stop and creation, each in words with its absolute time.
    EXPECT_TRUE(std::regex_search(
        alert, std::regex(R"re(<dt>Started</dt>\s*<dd><span class="when"><time datetime="[^"]+" data-ago>3 min)re")))
        << alert;
    // A decision's time left in words and its expiry in the one form, not the engine's duration.
    std::string address = content(h.get("/ip/192.0.2.7"));
    EXPECT_TRUE(std::regex_search(address, std::regex(R"re( data-left>(3 h 59 min|4 h)</time></td>)re"))) << address;
    EXPECT_TRUE(std::regex_search(address, std::regex(R"re(>\d{4}-\d\d-\d\d \d\d:\d\d UTC</td>)re"))) << address;
}

TEST(AlertPage, MissingOrMalformedIdsAreTheNotFoundPage) {
    PageHarness h;
    seed(h);
    // Besides an unknown id, these cover letters, a negative number, trailing text, zero, an empty
    // id, a number beyond 64 bits, and the path the delete form posts to, opened with GET.
    for (std::string path : {"/alerts/999", "/alerts/abc", "/alerts/-5", "/alerts/5x", "/alerts/0", "/alerts/",
                             "/alerts/99999999999999999999", "/alerts/delete"}) {
        auto w = h.get(path);
        EXPECT_EQ(w.status(), 404) << path;
        EXPECT_TRUE(Contains(w.body(), "Page not found")) << path;
    }
    // Only the missing id reached the engine.
    EXPECT_EQ(h.lapi.requests("GET", "/v1/alerts/999").size(), 1U);
}

TEST(AlertPage, AnUnreachableEngineSaysSoInsteadOfAnEmptyAlert) {
    PageHarness h;
    // The canned 500 replaces the fake engine's own answer for this one route. The page still
    // comes with status 200 and carries the error in its text, unlike a missing id, which is a
    // 404.
    h.lapi.on("GET", "/v1/alerts/5", fakes::FakeResponse::json(500, R"({"message":"database locked"})"));
    auto w = h.get("/alerts/5");
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(Contains(w.body(), "Failed to read alert 5 from the Local API"));
    EXPECT_TRUE(Contains(w.body(), "The alert could not be read"));
}

TEST(AlertPage, BackGoesToTheListItCameFromOnThisHostOnly) {
    PageHarness h;
    h.config.PublicHosts = {"palisor.test"};
    ASSERT_TRUE(h.rebuild());
    seed(h);
    struct Case {
        std::string referer, back;
    };
    for (const Case& c : std::vector<Case>{
             {"http://palisor.test/alerts?page=2&scenario=x", "/alerts?page=2&amp;scenario=x"},
             {"https://palisor.test/", "/"},
             {"http://palisor.test/ip/192.0.2.7", "/ip/192.0.2.7"},
             {"http://evil.test/alerts?page=2", "/alerts"},
             {"http://palisor.test/decisions", "/alerts"},
             {"http://palisor.test//evil.test/alerts", "/alerts"},
             {"javascript:alert(1)", "/alerts"},
         }) {
        auto r = http::Request::make("GET", "/alerts/5");
        r->headers().set("Cookie", "cs_session=" + h.cookie);
        r->headers().set("Host", "palisor.test");
        r->headers().set("Referer", c.referer);
        http::ResponseRecorder w;
        h.root(w, *r);
        EXPECT_TRUE(Contains(w.body(), "href=\"" + c.back + "\">&larr; Back")) << c.referer;
    }
}

TEST(AlertPage, HostileEngineTextsAreEscapedInEveryContext) {
    PageHarness h;
    FakeAlert a;
    a.id = 9;
    a.scenario = std::string(Hostile);
    a.source = std::string(Hostile);  // no address: no link, no ban form
    a.decisions = {FakeDecision{.value = std::string(Hostile), .origin = std::string(Hostile)}};
    h.engine.add(a);
    auto w = h.get("/alerts/9");
    ASSERT_EQ(w.status(), 200);
    std::string b = w.body();
    EXPECT_TRUE(Lacks(b, "<script>alert(1)"));
    EXPECT_TRUE(Contains(b, "&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;"));
    // In the scenario link's query, in the confirmation attribute, and as the ban reason: never raw.
    EXPECT_TRUE(Contains(b, "/alerts?scenario=%3cscript%3ealert%281%29%3c%2fscript%3e%22%27%26"));
    // The only address page linked is the country's.
    size_t links = 0;
    for (size_t at = b.find("href=\"/ip/"); at != std::string::npos; at = b.find("href=\"/ip/", at + 1)) {
        EXPECT_EQ(b.compare(at, 13, "href=\"/ip/FR\""), 0) << b.substr(at, 40);
        ++links;
    }
    EXPECT_EQ(links, 1u);
    EXPECT_TRUE(Lacks(b, "id=\"ban-form\""));
    EXPECT_TRUE(Lacks(b, "name=\"scenario\" value=\"&lt;"));  // not a valid reason: not prefilled
}

TEST(AlertPage, AnImportAlertShowsAPageOfItsDecisionsAndCountsTheRest) {
    PageHarness h;
    FakeAlert a;
    a.id = 3;
    a.events = 0;
    for (int i = 0; i < 250; ++i)
        a.decisions.push_back(FakeDecision{.value = fmt::format("10.0.{}.{}", i / 200, i % 200)});
    h.engine.add(a);
    std::string b = content(h.get("/alerts/3"));
    EXPECT_TRUE(Contains(b, "Decisions (250, 250 active)"));
    EXPECT_TRUE(Contains(b, "Showing the first 100 of 250 decisions; the other 150"));
    EXPECT_TRUE(Contains(b, ">10.<wbr>0.<wbr>0.<wbr>99<"));
    EXPECT_TRUE(Lacks(b, ">10.<wbr>0.<wbr>0.<wbr>100<"));
}

TEST(AddressPage, ListsAlertsDecisionsOfEveryOriginAndRangesHoldingIt) {
    PageHarness h;
    seed(h);
    auto w = h.get("/ip/192.0.2.7");
    ASSERT_EQ(w.status(), 200);
    std::string b = content(w);
    // Alert 5 matches by its source and alert 6 by its decision 21. Alert 7 matches by neither.
    EXPECT_TRUE(Contains(b, "id=\"total-alerts\">2<"));     // its own alert and the import deciding on it
    EXPECT_TRUE(Contains(b, "id=\"total-decisions\">2<"));  // 11 and the community's 21; 12 expired
    EXPECT_TRUE(Contains(b, "id=\"total-ranges\">1<"));
    EXPECT_TRUE(Contains(b, "community blocklist"));
    EXPECT_TRUE(Contains(b, "href=\"/ip/192.0.2.0/24\""));
    EXPECT_TRUE(Contains(b, "href=\"/alerts/5\""));
    EXPECT_TRUE(Contains(b, "href=\"/alerts/6\""));
    EXPECT_TRUE(Lacks(b, "href=\"/alerts/7\""));
    // Newest first: the import (created a minute ago) before the attack.
    EXPECT_LT(b.find("href=\"/alerts/6\""), b.find("href=\"/alerts/5\""));
    EXPECT_TRUE(Contains(b, "data-confirm=\"Delete 2 active decision(s) on 192.0.2.7?"));
    EXPECT_TRUE(Contains(b, "action=\"/ip/retime?value=192.0.2.7\""));
}

TEST(AddressPage, ARangeAndACountryAreTheirOwnValues) {
    PageHarness h;
    seed(h);
    std::string range = content(h.get("/ip/192.0.2.0/24"));
    EXPECT_TRUE(Contains(range, "CIDR range"));
    EXPECT_TRUE(Contains(range, "id=\"total-decisions\">1<"));
    EXPECT_TRUE(Lacks(range, "id=\"total-ranges\""));
    std::string country = content(h.get("/ip/DE"));
    EXPECT_TRUE(Contains(country, ">DE</h1>"));
    EXPECT_TRUE(Contains(country, "name=\"scope\" value=\"Country\""));
}

// Alert `id` from `source`, created and started `age` ago.
FakeAlert alertFrom(int64_t id, std::string source, std::chrono::system_clock::duration age) {
    FakeAlert a;
    a.id = id;
    // Both times come from one reading of the clock, so they are exactly equal.
    a.created = a.started = std::chrono::system_clock::now() - age;
    a.source = std::move(source);
    return a;
}

TEST(AddressPage, ACountryListsTheAlertsFromItAndTheDecisionsOnIt) {
    PageHarness h;
    auto alert = [&](int64_t id, std::string country, std::vector<FakeDecision> decisions = {}) {
        FakeAlert a = alertFrom(id, "192.0.2." + std::to_string(id), std::chrono::minutes(10 - id));
        a.country = std::move(country);
        a.decisions = std::move(decisions);
        return a;
    };
    h.engine.addAll({alert(1, "DE"), alert(2, "FR"), alert(3, "de"),
                     // From elsewhere, but banning the whole country.
                     alert(4, "US", {FakeDecision{.id = 41, .scope = "Country", .value = "DE"}}), alert(5, "")});
    std::string b = content(h.get("/ip/DE"));
    EXPECT_TRUE(Contains(b, "id=\"total-alerts\">3<")) << b;
    EXPECT_TRUE(Contains(b, "id=\"total-decisions\">1<"));
    for (int id : {1, 3, 4}) EXPECT_TRUE(Contains(b, fmt::format("href=\"/alerts/{}\"", id))) << id;
    for (int id : {2, 5}) EXPECT_TRUE(Lacks(b, fmt::format("href=\"/alerts/{}\"", id))) << id;
    EXPECT_LT(b.find("href=\"/alerts/4\""), b.find("href=\"/alerts/1\""));  // newest first
    EXPECT_TRUE(Contains(b, "from addresses in it or deciding on it"));
    EXPECT_TRUE(Contains(b, "href=\"/alerts?country=DE\" id=\"alerts-list\">In the alerts list<"));
    // An address or a range is not a country: another alert's country does not count for it.
    EXPECT_TRUE(Contains(content(h.get("/ip/192.0.2.2")), "id=\"total-alerts\">1<"));
    std::string none = content(h.get("/ip/JP"));
    EXPECT_TRUE(Contains(none, "id=\"total-alerts\">0<"));
    EXPECT_TRUE(Contains(none, "The engine holds no alert from addresses in it or deciding on it"));
}

TEST(AddressPage, ThePageShowsTheNewestAlertsAndTheListHoldsThemAll) {
    PageHarness h;
    std::vector<FakeAlert> alerts;
    // Alert i is 61 - i minutes old, so alert 1 is an hour old and alert 60 is the newest on the
    // address. The ids alone then tell which rows a newest-first cap keeps.
    for (int i = 1; i <= 60; ++i) alerts.push_back(alertFrom(i, "192.0.2.7", std::chrono::minutes(61 - i)));
    alerts.push_back(alertFrom(61, "192.0.2.0/24", std::chrono::seconds(0)));  // from a range: not the address's
    h.engine.addAll(std::move(alerts));
    std::string b = content(h.get("/ip/192.0.2.7"));
    EXPECT_TRUE(Contains(b, "id=\"total-alerts\">60<"));
    EXPECT_TRUE(Contains(b, "href=\"/alerts/60\""));  // the newest
    // Fifty rows are listed, from 60 down to 11, and alerts 10 to 1 make up the ten that are not.
    // The total above still counts all sixty. The closing quote in the pattern keeps /alerts/1
    // from matching /alerts/11.
    EXPECT_TRUE(Contains(b, "href=\"/alerts/11\""));
    EXPECT_TRUE(Lacks(b, "href=\"/alerts/10\""));
    EXPECT_TRUE(Contains(b, "href=\"/alerts?ip=192.0.2.7\" id=\"alerts-list\">All 60 in the alerts list<"));
    EXPECT_TRUE(Contains(b, "id=\"rows-capped\">10 row(s) are not listed"));
    // A range's list is the alerts list of the range, escaped as a query value.
    EXPECT_TRUE(Contains(content(h.get("/ip/192.0.2.0/24")), "href=\"/alerts?ip=192.0.2.0%2F24\" id=\"alerts-list\""));
}

// Every text of one address or range is the same page (reached through a redirect to its one
// text) and finds the same alerts and decisions, however the engine wrote their values.
TEST(AddressPage, EveryFormOfAnAddressFindsTheSameDecisions) {
    PageHarness h;
    auto now = std::chrono::system_clock::now();
    FakeAlert v6 = alertFrom(1, "2001:DB8::5", 5min);
    v6.decisions = {FakeDecision{.id = 11, .value = "2001:db8::5"},
                    FakeDecision{.id = 12, .value = "2001:0db8:0:0:0:0:0:5", .origin = "lists"},
                    FakeDecision{.id = 13, .scope = "Range", .value = "2001:db8::/32"}};
    FakeAlert v4 = alertFrom(2, "192.0.2.200", 4min);
    v4.decisions = {FakeDecision{.id = 21, .value = "192.0.2.200"},
                    FakeDecision{.id = 22, .value = "::ffff:192.0.2.200", .origin = "lists"},
                    FakeDecision{.id = 23, .scope = "Range", .value = "192.0.2.4/024", .until = now + 1h}};
    h.engine.addAll({v6, v4});

    struct Case {
        std::string typed, canonical;
        int alerts, decisions;
    };
    for (const Case& c : std::vector<Case>{
             {"2001:db8::5", "2001:db8::5", 1, 2},
             {"2001:DB8::5", "2001:db8::5", 1, 2},
             {"2001:0db8::5", "2001:db8::5", 1, 2},
             {"2001:0DB8:0000:0000:0000:0000:0000:0005", "2001:db8::5", 1, 2},
             {"192.0.2.200", "192.0.2.200", 1, 2},
             {"::ffff:192.0.2.200", "192.0.2.200", 1, 2},
             {"::FFFF:c000:02c8", "192.0.2.200", 1, 2},
             {"192.0.2.0/24", "192.0.2.0/24", 1, 1},
             {"192.0.2.4/024", "192.0.2.0/24", 1, 1},
             {"2001:DB8::/32", "2001:db8::/32", 1, 1},
         }) {
        std::string page = "/ip/" + c.canonical;
        if (c.typed != c.canonical) {
            auto moved = h.get("/ip/" + c.typed);
            EXPECT_EQ(moved.status(), 301) << c.typed;
            EXPECT_EQ(moved.headers().get("Location"), page) << c.typed;
        }
        auto search = h.get("/search?q=" + queryEscape(c.typed));
        EXPECT_EQ(search.headers().get("Location"), page) << c.typed;
        std::string b = content(h.get(page));
        EXPECT_TRUE(Contains(b, fmt::format("id=\"total-alerts\">{}<", c.alerts))) << c.typed;
        EXPECT_TRUE(Contains(b, fmt::format("id=\"total-decisions\">{}<", c.decisions))) << c.typed;
        EXPECT_TRUE(Contains(b, fmt::format("Delete {} active decision(s) on {}?", c.decisions, c.canonical)))
            << c.typed;
    }
    // The address finds the ranges that hold it whatever their text.
    EXPECT_TRUE(Contains(content(h.get("/ip/192.0.2.200")), "id=\"total-ranges\">1<"));
    EXPECT_TRUE(Contains(content(h.get("/ip/2001:db8::5")), "id=\"total-ranges\">1<"));
    // The country page keeps its query when its case is mended.
    auto country = h.get("/ip/de?flash=x");
    EXPECT_EQ(country.status(), 301);
    EXPECT_EQ(country.headers().get("Location"), "/ip/DE?flash=x");

    // Unban from any form deletes the decisions in every form, by id.
    auto w = h.post("/ip/unban?value=" + queryEscape("2001:0DB8::5"), {});
    EXPECT_EQ(PageHarness::flashOf(w), "success: 2 decision(s) on 2001:db8::5 deleted");
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Argv>{{"decisions", "delete", "--id", "11"}, {"decisions", "delete", "--id", "12"}}));
}

TEST(AddressPage, AValueThatIsNoAddressRangeOrCountryIsRefused) {
    PageHarness h;
    // Among these are an octet above 255, a shell separator, an option after an encoded space,
    // encoded markup, a prefix length above 32, the name of an action and a single letter. The
    // message is checked each time, so a 400 for another reason would not pass.
    for (std::string path : {"/ip/1.2.3.999", "/ip/abc", "/ip/1.2.3.4;id", "/ip/1.2.3.4%20-rf",
                             "/ip/%3Cscript%3Ealert(1)%3C%2Fscript%3E", "/ip/10.0.0.0/33", "/ip/unban", "/ip/d"}) {
        auto w = h.get(path);
        EXPECT_EQ(w.status(), 400) << path;
        EXPECT_TRUE(Contains(w.body(), "Not an IP address, a CIDR range or a two-letter country code")) << path;
        EXPECT_TRUE(Lacks(w.body(), "<script>alert(1)"));
    }
    // An empty value is no page at all, hence 404 rather than the 400 above.
    EXPECT_EQ(h.get("/ip/").status(), 404);
    // The value is judged before the engine is asked, so none of these requests cost a listing.
    EXPECT_TRUE(h.lapi.requests("GET", "/v1/alerts").empty());
}

TEST(AddressPage, HostileReasonsAreEscaped) {
    PageHarness h;
    FakeAlert a;
    a.scenario = std::string(Hostile);
    // A valid address, so that the page opens and the hostile text arrives through the reasons
    // alone.
    a.source = "192.0.2.7";
    a.decisions = {FakeDecision{.value = "192.0.2.7", .scenario = std::string(Hostile)}};
    h.engine.add(a);
    std::string b = h.get("/ip/192.0.2.7").body();
    EXPECT_TRUE(Lacks(b, "<script>alert(1)"));
    EXPECT_TRUE(Contains(b, "title=\"&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;\""));
}

// The engine's listing answer holding `alerts`, sent after `delay`: an update that runs that long
// while the page is drawn from the version held before it.
FakeResponse slowListing(std::vector<FakeAlert> alerts, std::chrono::milliseconds delay) {
    // Newest first, with the higher id first when two times are equal. The vector is a copy, so
    // the caller's own order is left as it was.
    std::sort(alerts.begin(), alerts.end(), [](const FakeAlert& a, const FakeAlert& b) {
        return a.created != b.created ? a.created > b.created : a.id > b.id;
    });
    std::string body = "[";
    for (const FakeAlert& a : alerts) {
        // The body starts as "[", so a length above one means an alert is already in it and a
        // comma is due. An empty vector gives "[]".
        if (body.size() > 1) body += ",";
        // The time passed in is that of building the answer, not of sending it, so `delay` runs
        // after the alert's texts are fixed.
        body += fakes::FakeEngine::alertJSON(a, std::chrono::system_clock::now());
    }
    FakeResponse answer = FakeResponse::json(200, body + "]");
    answer.delay = delay;
    return answer;
}

// A page without its texts of time left and of age, which move with the clock.
std::string withoutClock(const std::string& page) {
    // Replaces each number that is followed by h, m or s: "3h59m" becomes "##" and "2.5s" becomes
    // "#". It is static because compiling a regex is costly and the pattern does not change.
    static const std::regex clock(R"(\d+(\.\d+)?[hms])");
    return std::regex_replace(page, clock, "#");
}

TEST(AddressPage, WhatTheUpdateBringsIsShownThoughThePageWasDrawnBeforeItCame) {
    PageHarness h;
    std::vector<FakeAlert> alerts = seeded();
    h.engine.addAll(alerts);
    // This first view is needed: it leaves a version of the listing held, from which the next page
    // can be drawn before the slow answer arrives.
    EXPECT_TRUE(Contains(content(h.get("/ip/192.0.2.7")), "id=\"total-alerts\">2<"));
    // Posted since the last view: the update brings it after the page was drawn without it.
    FakeAlert late = alertFrom(8, "192.0.2.7", 0s);
    late.decisions = {FakeDecision{.id = 41, .value = "192.0.2.7"}};
    alerts.push_back(late);
    h.lapi.on("GET", "/v1/alerts", slowListing(alerts, 200ms));
    std::string b = content(h.get("/ip/192.0.2.7"));
    EXPECT_TRUE(Contains(b, "id=\"total-alerts\">3<")) << b;
    // Decisions 11 and 21 from the seed plus the new 41; the expired 12 stays out.
    EXPECT_TRUE(Contains(b, "id=\"total-decisions\">3<"));
    EXPECT_TRUE(Contains(b, "href=\"/alerts/8\""));
    EXPECT_LT(b.find("href=\"/alerts/8\""), b.find("href=\"/alerts/6\""));
}

TEST(AddressPage, AnUnchangedEngineGivesThePageAsBefore) {
    PageHarness h;
    std::vector<FakeAlert> alerts = seeded();
    h.engine.addAll(alerts);
    std::string before = withoutClock(content(h.get("/ip/192.0.2.7")));
    // The same alerts again, slowly: the page is the one drawn before the answer came.
    h.lapi.on("GET", "/v1/alerts", slowListing(alerts, 100ms));
    // Read before the second view and compared after it. Without this, the test would also pass if
    // the held version were served and the engine never asked.
    int asked = h.lapi.count("GET", "/v1/alerts");
    EXPECT_EQ(withoutClock(content(h.get("/ip/192.0.2.7"))), before);
    EXPECT_GT(h.lapi.count("GET", "/v1/alerts"), asked);  // brought up to date all the same
}

TEST(AddressPage, ADecisionThatExpiresWhileTheUpdateRunsLeavesThePage) {
    PageHarness h;
    std::vector<FakeAlert> alerts = seeded();
    FakeAlert brief = alertFrom(8, "203.0.113.4", 0s);
    // One second is enough for the first view to find the decision active, and short enough to run
    // out during the delayed answer below.
    brief.decisions = {FakeDecision{.id = 41, .value = "203.0.113.4", .until = std::chrono::system_clock::now() + 1s}};
    alerts.push_back(brief);
    h.engine.addAll(alerts);
    EXPECT_TRUE(Contains(content(h.get("/ip/203.0.113.4")), "id=\"total-decisions\">1<"));
    // Active when the page is drawn from the version held, expired when the update keeps it.
    h.lapi.on("GET", "/v1/alerts", slowListing(alerts, 1200ms));
    std::string b = content(h.get("/ip/203.0.113.4"));
    EXPECT_TRUE(Contains(b, "id=\"total-decisions\">0<")) << b;
    EXPECT_TRUE(Lacks(b, "retime?value=203.0.113.4"));
}

TEST(AddressPage, AFailingUpdateSaysSoThoughAnOlderVersionWasHeld) {
    PageHarness h;
    seed(h);
    EXPECT_TRUE(Contains(content(h.get("/ip/192.0.2.7")), "href=\"/alerts/5\""));
    FakeResponse failure = FakeResponse::json(500, R"({"message":"database locked"})");
    failure.delay = 100ms;
    h.lapi.on("GET", "/v1/alerts", failure);
    std::string b = h.get("/ip/192.0.2.7").body();
    EXPECT_TRUE(Contains(b, "Engine unreachable: failed to read alerts and decisions from the Local API."));
    EXPECT_TRUE(Contains(b, "id=\"total-alerts\">unknown<"));
    EXPECT_TRUE(Lacks(b, "href=\"/alerts/5\""));
    // No action on decisions that could not be read, and no count of them.
    EXPECT_TRUE(Lacks(b, "Unban all"));
    EXPECT_TRUE(Lacks(b, "(-1)"));
    // No absence stated that could not be checked.
    for (const char* absence : {"No range decision holds it", "No active decision", "No alerts"}) {
        EXPECT_TRUE(Lacks(b, absence)) << absence;
    }
    EXPECT_TRUE(Contains(b, "Range decisions unknown"));
}

TEST(Search, OpensTheAddressPageOrTheFilteredAlerts) {
    PageHarness h;
    struct Case {
        std::string q, location;
    };
    for (const Case& c : std::vector<Case>{
             {"192.0.2.7", "/ip/192.0.2.7"},
             {" 2001:db8::1 ", "/ip/2001:db8::1"},
             {"2001:DB8:0::1", "/ip/2001:db8::1"},
             {"::ffff:192.0.2.7", "/ip/192.0.2.7"},
             {"10.1.2.3/8", "/ip/10.0.0.0/8"},
             {"10.0.0.0/8", "/ip/10.0.0.0/8"},
             {"fr", "/ip/FR"},
             {"crowdsecurity/ssh-bf", "/alerts?scenario=crowdsecurity%2Fssh-bf"},
             {"a b&c=<d>", "/alerts?scenario=a+b%26c%3D%3Cd%3E"},
             {"", "/alerts"},
         }) {
        auto w = h.get("/search?q=" + queryEscape(c.q));
        EXPECT_EQ(w.status(), 303) << c.q;
        EXPECT_EQ(w.headers().get("Location"), c.location) << c.q;
    }
}

TEST(Search, TheTopBarHoldsTheSearchFormAndListsLinkToAlertPages) {
    PageHarness h;
    seed(h);
    std::string dashboard = h.get("/").body();
    EXPECT_TRUE(Contains(dashboard, "<form method=\"GET\" action=\"/search\""));
    EXPECT_TRUE(Contains(dashboard, "href=\"/alerts/7\""));
    EXPECT_TRUE(Contains(h.get("/alerts").body(), "href=\"/alerts/5\""));
}

TEST(Unban, DeletesEveryActiveDecisionOnTheValueAndComesBack) {
    PageHarness h;
    seed(h);
    h.get("/ip/192.0.2.7");
    auto w = h.post("/ip/unban?value=192.0.2.7", {});
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(target(w), "/ip/192.0.2.7");
    EXPECT_EQ(PageHarness::flashOf(w), "success: 2 decision(s) on 192.0.2.7 deleted");
    // The community's and its own, newest alert first; not the expired one, not the range holding it.
    EXPECT_EQ(h.cscli.calls(),
              (std::vector<Argv>{{"decisions", "delete", "--id", "21"}, {"decisions", "delete", "--id", "11"}}));
}

TEST(Unban, GoesBackOnlyToAnAlertOrAddressPage) {
    PageHarness h;
    seed(h);
    struct Case {
        std::string back, location;
    };
    // A refused `back` falls back to the page of the value being unbanned. Refused are a URL with
    // a scheme, a path with two leading slashes, which names another host, and a path whose dot
    // segments would lead away from the alert page it starts with.
    for (const Case& c : std::vector<Case>{{"/alerts/5", "/alerts/5"},
                                           {"/ip/198.51.100.9", "/ip/198.51.100.9"},
                                           {"//evil.test/", "/ip/192.0.2.7"},
                                           {"/alerts/5/../../x", "/ip/192.0.2.7"},
                                           {"https://evil.test/", "/ip/192.0.2.7"}}) {
        auto w = h.post("/ip/unban?value=192.0.2.7&back=" + queryEscape(c.back), {});
        EXPECT_EQ(target(w), c.location) << c.back;
    }
}

TEST(Unban, RefusesAValueThatIsNoTargetAndAStaleToken) {
    PageHarness h;
    seed(h);
    // The text after the address would be a further cscli option if it were passed on. With no
    // valid target there is no address page to return to, so the redirect goes to the decisions
    // list.
    auto bad = h.post("/ip/unban?value=" + queryEscape("192.0.2.7 --all"), {});
    EXPECT_EQ(target(bad), "/decisions");
    EXPECT_EQ(PageHarness::flashOf(bad), "error: not an IP address, a CIDR range or a two-letter country code");
    auto stale = h.post("/ip/unban?value=192.0.2.7", {{"_csrf", "stale"}}, false);
    EXPECT_EQ(target(stale), "/ip/192.0.2.7");
    // Covers both posts: neither the bad value nor the stale token led to a cscli run.
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(Retime, AddsTheSameDecisionForTheNewDurationThenDeletesTheOld) {
    PageHarness h;
    seed(h);
    auto w = h.post("/ip/retime?value=192.0.2.7", {{"id", "11"}, {"duration", "7d"}});
    EXPECT_EQ(target(w), "/ip/192.0.2.7");
    EXPECT_EQ(PageHarness::flashOf(w),
              "success: Decision 11 (ban on 192.0.2.7) now lasts 7d: replaced by the same decision");
    // The add comes before the delete so that the address is not left without a ban in between.
    // Seven days are passed as 7 * 24 = 168 hours, and type, scope and reason are taken from
    // decision 11.
    EXPECT_EQ(h.cscli.calls(), (std::vector<Argv>{{"decisions", "add", "--duration", "168h", "--type", "ban", "--ip",
                                                   "192.0.2.7", "--reason=crowdsecurity/ssh-bf"},
                                                  {"decisions", "delete", "--id", "11"}}));
}

// A range's page counts and lists the decisions on addresses and smaller ranges inside it, as
// `cscli decisions list --range R --contained` finds them, beside those on the range itself, and
// the alerts from addresses inside it.
TEST(RangePage, CountsAndListsWhatLiesInsideIt) {
    PageHarness h;
    h.engine.add({.id = 1, .source = "203.0.113.5", .decisions = {{.id = 11, .value = "203.0.113.5"}}});
    h.engine.add({.id = 2,
                  .source = "203.0.113.9",
                  .decisions = {{.id = 12, .value = "203.0.113.9"}, {.id = 13, .value = "203.0.113.9"}}});
    h.engine.add({.id = 3,
                  .source = "198.51.100.1",
                  .decisions = {{.id = 14, .scope = "Range", .value = "203.0.113.0/24"},
                                {.id = 15, .scope = "Range", .value = "203.0.113.128/25"},
                                {.id = 16, .scope = "Range", .value = "203.0.0.0/16"},
                                {.id = 17, .value = "198.51.100.1"}}});
    h.engine.add({.id = 4, .source = "203.0.113.77"});  // no decision: its source lies inside
    std::string page = content(h.get("/ip/203.0.113.0/24"));
    EXPECT_TRUE(Contains(page, R"(id="total-decisions">1</div>)"));
    EXPECT_TRUE(Contains(page, R"(id="total-inside">4</div>)"));
    EXPECT_TRUE(Contains(page, R"(id="total-alerts">4</div>)"));
    size_t table = page.find(R"(id="inside-table")");
    ASSERT_NE(table, std::string::npos);
    std::string inside = page.substr(table, page.find("</table>", table) - table);
    for (const char* value : {"203.0.113.5", "203.0.113.9", "203.0.113.128/25"}) {
        EXPECT_TRUE(Contains(inside, fmt::format(R"(<a class="item-link addr" href="/ip/{}">)", value)));
    }
    // A larger range holds the range but is not inside it; an address outside it is not either.
    EXPECT_TRUE(Lacks(inside, "203.0.0.0/16"));
    EXPECT_TRUE(Lacks(inside, "198.51.100.1"));
    // An address's page has no such list.
    EXPECT_TRUE(Lacks(content(h.get("/ip/203.0.113.5")), "inside-table"));
}

// The address and alert pages take any duration the decision form takes, beside the presets, and
// say that the engine records the change as a new manual alert.
TEST(Retime, AnyDurationOfTheDecisionFormAndTheNoteOfTheNewAlert) {
    PageHarness h;
    seed(h);
    std::string page = content(h.get("/ip/192.0.2.7"));
    EXPECT_TRUE(
        Contains(page, R"(name="duration" value="4h" list="duration-presets" aria-label="Duration" required>)"));
    EXPECT_TRUE(Contains(
        page, R"(name="duration" value="24h" list="duration-presets" aria-label="New duration of decision 11")"));
    EXPECT_TRUE(Contains(page, R"(<option value="2d">2 days</option>)"));
    EXPECT_TRUE(Contains(page, "The engine records each added or changed decision as a new manual alert"));
    EXPECT_TRUE(Lacks(page, "<select class=\"filter-select\" name=\"duration\""));
    for (const auto& [typed, hours] :
         std::vector<std::pair<std::string, std::string>>{{"2d", "48h"}, {"1d12h", "36h"}}) {
        PageHarness fresh;  // decision 11 goes with each change
        seed(fresh);
        auto w = fresh.post("/ip/retime?value=192.0.2.7", {{"id", "11"}, {"duration", typed}});
        EXPECT_TRUE(Contains(PageHarness::flashOf(w), "success: Decision 11 (ban on 192.0.2.7) now lasts " + typed));
        ASSERT_FALSE(fresh.cscli.calls().empty());
        EXPECT_EQ(fresh.cscli.calls()[0][3], hours);
    }
}

TEST(Retime, AFailedAddLeavesTheOldDecisionAndAFailedDeleteSaysBothStand) {
    PageHarness h;
    seed(h);
    Argv add{"decisions", "add",          "--duration",
             "1h",        "--type",       "ban",
             "--range",   "192.0.2.0/24", "--reason=crowdsecurity/ssh-bf"};
    h.cscli.answer(add, {.Stderr = "level=fatal msg=\"boom\"\n", .Exit = 1});
    auto failedAdd = h.post("/ip/retime?value=192.0.2.0/24", {{"id", "22"}, {"duration", "1h"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(failedAdd), "error: decision 22 unchanged"));
    EXPECT_EQ(h.cscli.calls(), (std::vector<Argv>{add}));

    h.cscli.clearCalls();
    h.cscli.answer(add, fakes::cscliAnswers::decisionAdded());
    h.cscli.answer({"decisions", "delete", "--id", "22"},
                   {.Stderr = "time=\"x\" level=fatal msg=\"boom\"\n", .Exit = 1});
    auto failedDelete = h.post("/ip/retime?value=192.0.2.0/24", {{"id", "22"}, {"duration", "1h"}});
    EXPECT_TRUE(Contains(PageHarness::flashOf(failedDelete), "could not be deleted and stays in force too"));
    EXPECT_EQ(h.cscli.calls().size(), 2U);
}

TEST(Retime, RefusesUnknownIdsAndBadDurationsWithoutRunningCscli) {
    PageHarness h;
    seed(h);
    struct Case {
        std::string id, duration, flash;
    };
    // Decision 12 exists but has expired, and 999 was never there; both get the same answer. For
    // the malformed duration just the "error: " prefix is checked, so its wording may change
    // freely.
    for (const Case& c : std::vector<Case>{{"12", "1h", "error: Decision 12 is no longer active"},
                                           {"999", "1h", "error: Decision 999 is no longer active"},
                                           {"x", "1h", "error: invalid id: \"x\""},
                                           {"11", "1h;id", "error: "}}) {
        auto w = h.post("/ip/retime?value=192.0.2.7", {{"id", c.id}, {"duration", c.duration}});
        EXPECT_TRUE(Contains(PageHarness::flashOf(w), c.flash)) << c.id << " " << c.duration;
    }
    EXPECT_TRUE(h.cscli.calls().empty());
}

TEST(InspectTarget, AcceptsAddressesRangesAndCountriesOnly) {
    EXPECT_EQ(handlers::inspectTarget("192.0.2.7")->scope, "Ip");
    EXPECT_EQ(handlers::inspectTarget("2001:db8::/32")->scope, "Range");
    EXPECT_EQ(handlers::inspectTarget("us")->value, "US");
    EXPECT_EQ(handlers::inspectTarget("2001:DB8::1")->value, "2001:db8::1");
    EXPECT_EQ(handlers::inspectTarget("192.0.2.4/024")->value, "192.0.2.0/24");
    for (std::string_view bad : {"", "u", "usa", "1.2.3", "01.2.3.4", "1.2.3.4/", "-i", "é1", "U1"}) {
        EXPECT_FALSE(handlers::inspectTarget(bad)) << bad;
    }
}

}  // namespace
}  // namespace palisor::testing
