// Template function rules and page links.
#include <gtest/gtest.h>

#include "handlers/format.h"
#include "handlers/pages.h"

#include <chrono>

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;
using crowdsec::EngineTime;

// Turns engine time text into a time for the tests below. A text that does not parse records a
// failure naming it and yields a default value, so the calling test runs on to its other checks
// instead of reading an empty optional.
EngineTime at(std::string_view text) {
    auto t = crowdsec::parseEngineTime(text);
    // EXPECT rather than ASSERT, since gtest's fatal macros return without a value and so need a
    // void function.
    EXPECT_TRUE(t) << text;
    return t.value_or(EngineTime{});
}

// Each lookup compares the whole word without regard to case, and a word it does not know, the
// empty one included, falls back to gray.
TEST(BadgeClasses, CaseInsensitive) {
    EXPECT_EQ(decisionBadgeClass("BAN"), "badge-red");
    EXPECT_EQ(decisionBadgeClass("captcha"), "badge-amber");
    EXPECT_EQ(decisionBadgeClass("Throttle"), "badge-blue");
    EXPECT_EQ(decisionBadgeClass(""), "badge-gray");
    EXPECT_EQ(originBadgeClass("CrowdSec"), "badge-cyan");
    EXPECT_EQ(originBadgeClass("cscli"), "badge-purple");
    EXPECT_EQ(originBadgeClass("lists"), "badge-green");
    EXPECT_EQ(originBadgeClass("other"), "badge-gray");
    EXPECT_EQ(hubStatusClass("Enabled"), "badge-green");
    EXPECT_EQ(hubStatusClass("update-available"), "badge-amber");
    EXPECT_EQ(hubStatusClass("disabled"), "badge-gray");
    // A compound status is not split at its comma: "enabled,local" matches no known word as a
    // whole, so it does not get the green of "enabled".
    EXPECT_EQ(hubStatusClass("enabled,local"), "badge-gray");
}

// The limit counts bytes of the input, and the three-byte ellipsis comes on top of it: 20 bytes
// cut at 16 keep "2024-01-02T03:04" and then gain the mark.
TEST(Truncate, CountsBytes) {
    EXPECT_EQ(*truncate("2024-01-02T03:04:05Z", 16), "2024-01-02T03:04\xE2\x80\xA6");
    // Exactly as long as the limit: nothing is cut, so no ellipsis is added.
    EXPECT_EQ(*truncate("0123456789abcdef", 16), "0123456789abcdef");
    // A character the cut would split is left out whole.
    EXPECT_EQ(*truncate("a\xC3\xA9", 2), "a\xE2\x80\xA6");
    // The euro sign takes three bytes after "ab"; a cut at 4 would keep two of them, so the cut
    // moves back to 2.
    EXPECT_EQ(*truncate("ab\xE2\x82\xAC", 4), "ab\xE2\x80\xA6");
    // A four-byte character under a limit of 3 leaves no whole character, so only the ellipsis
    // remains. With limit 4, on the next line, the cut falls on its end and it stays.
    EXPECT_EQ(*truncate("\xF0\x9F\x98\x80x", 3), "\xE2\x80\xA6");
    EXPECT_EQ(*truncate("\xF0\x9F\x98\x80xy", 4), "\xF0\x9F\x98\x80\xE2\x80\xA6");
    EXPECT_EQ(*truncate("", 0), "");
    // A negative limit gives no value at all, which is why the result has to be dereferenced in
    // the checks above.
    EXPECT_FALSE(truncate("abc", -1));
}

// A span shows its largest unit and the one just below it, and a zero in that second place is
// dropped: 65 s is "1 min 5 s", but 60 s is "1 min".
TEST(Times, DurationInWords) {
    struct Case {
        std::chrono::nanoseconds span;
        const char* words;
    };
    for (const Case& c : std::initializer_list<Case>{
             {0s, "0 s"},
             {999ms, "0 s"},
             {1s, "1 s"},
             {59s, "59 s"},
             {60s, "1 min"},
             {65s, "1 min 5 s"},
             {3h + 59min + 52s + 250ms, "3 h 59 min"},  // rounded down, as the engine prints "3h59m52.25s"
             {4h, "4 h"},
             {4h + 30s, "4 h"},  // two units at most: the seconds of an hour-long span do not show
             {24h, "1 d"},
             {48h + 3h + 10min, "2 d 3 h"},
             {std::chrono::hours(24 * 3650) + 1h, "3650 d 1 h"},  // far ahead: days, however many
             {-90s, "1 min 30 s"},                                // the size of a negative span
             {std::chrono::nanoseconds::min(), "106751 d 23 h"},  // no overflow at the extreme
         }) {
        // The smallest nanosecond count, -2^63, has no positive counterpart in 64 bits, so its
        // size cannot be had by plain negation. On failure the raw count tells which row broke.
        EXPECT_EQ(durationWords(c.span), c.words) << c.span.count();
    }
}

TEST(Times, RelativeLeftAndAbsolute) {
    // The half second shows that both moments are cut to whole seconds before they are subtracted:
    // 2036-12-20T16:02:11Z is really half a second short of 3653 days after this, yet reads "in
    // 3653 d".
    EngineTime now = at("2026-12-20T16:02:11.5Z");
    struct Case {
        const char* then;
        const char* relative;
        const char* left;  // the time left until `then`
    };
    for (const Case& c : std::initializer_list<Case>{
             {"2026-12-20T16:02:11.5Z", "just now", "expired"},  // zero: nothing is left
             {"2026-12-20T16:02:11Z", "just now", "expired"},
             {"2026-12-20T16:02:01Z", "10 s ago", "expired"},
             {"2026-12-20 15:57:11 +0000 UTC", "5 min ago", "expired"},  // the alerts' start form
             {"2026-12-18T16:02:11Z", "2 d ago", "expired"},
             {"2026-12-20T20:02:03Z", "in 3 h 59 min", "3 h 59 min"},
             {"2036-12-20T16:02:11Z", "in 3653 d", "3653 d"},  // far future
         }) {
        EXPECT_EQ(relativeTime(at(c.then), now), c.relative) << c.then;
        EXPECT_EQ(timeLeft(at(c.then), now), c.left) << c.then;
    }
    // Times far apart: counted in seconds, which hold any two of them.
    EXPECT_EQ(relativeTime(at("1700-01-01T00:00:00Z"), now), "119422 d 16 h ago");
    // A signed 64-bit count of nanoseconds ends near 106751 days, about half of this span, so
    // subtracting at that precision would overflow.
    EXPECT_EQ(timeLeft(at("2261-12-31T23:59:59Z"), at("1678-01-01T00:00:00Z")), "213300 d 23 h");
    // Less than a second left, counted on whole seconds.
    EXPECT_EQ(timeLeft(at("2026-12-20T16:02:12.2Z"), now), "1 s");
    // Both moments fall in second 11, so the whole-second difference is zero, but the end is still
    // 0.4 s ahead and must not read "expired".
    EXPECT_EQ(timeLeft(at("2026-12-20T16:02:11.9Z"), now), "under 1 s");
    // The parts left out are cut, not rounded: 16:02:11.5 gives 16:02 here and 16:02:11 below.
    EXPECT_EQ(utcTime(now), "2026-12-20 16:02 UTC");
    EXPECT_EQ(utcClock(now), "16:02:11 UTC");
    // Another zone is written in UTC.
    EXPECT_EQ(utcTimeText("2026-12-20 17:02:11 +0100 CET"), "2026-12-20 16:02 UTC");
    // The live forms carry the moment for the page's script, in whole seconds of UTC.
    EXPECT_EQ(agoHTML("2026-12-20 16:57:11.3 +0100 CET", now),
              R"(<time datetime="2026-12-20T15:57:11Z" data-ago>5 min ago</time>)");
    EXPECT_EQ(timeLeftHTML("2026-12-20T20:02:03Z", now),
              R"(<time datetime="2026-12-20T20:02:03Z" data-left>3 h 59 min</time>)");
    // Texts that are not times stay as they are (escaped); an empty one stays empty.
    for (const char* text : {"", "soon", "0001-01-01T00:00:00Z"}) {
        // The year 1 text is well formed, yet it counts as no time, so it comes back unchanged
        // like "soon" instead of as some two thousand years ago.
        EXPECT_EQ(utcTimeText(text), text);
        EXPECT_EQ(agoHTML(text, now), text);
        EXPECT_EQ(timeLeftHTML(text, now), text);
    }
    // Text that is no time still ends up in the page's HTML. The three texts above hold nothing to
    // escape, so this one checks the escaping.
    EXPECT_EQ(agoHTML("<b>", now), "&lt;b&gt;");
}

TEST(Times, LastSeenNeverAndStale) {
    EngineTime now = at("2026-12-20T16:00:00Z");
    const char* registered = "2026-12-20T04:29:04.155080252Z";
    struct Case {
        const char* seen;
        // False means "never" whatever `seen` holds. The same last-seen time appears twice below,
        // 901 ns after registration: with false it is "never", with true it is "11 h 30 min ago".
        bool seenYet;
        const char* ago;
        const char* absolute;
        bool never, stale;
    };
    for (const Case& c : std::initializer_list<Case>{
             // cscli writes the registration time into last_pull for a bouncer that never pulled.
             {"2026-12-20T04:29:04.155081153Z", false, "never", "registered 2026-12-20 04:29 UTC", true, false},
             {"", true, "never", "registered 2026-12-20 04:29 UTC", true, false},
             {"0001-01-01T00:00:00Z", true, "never", "registered 2026-12-20 04:29 UTC", true, false},
             {"2026-12-20T15:55:00Z", true, "5 min ago", "2026-12-20 15:55 UTC", false, false},
             {"2026-12-20T15:00:00Z", true, "1 h ago", "2026-12-20 15:00 UTC", false, false},  // at the limit
             {"2026-12-20T14:59:59Z", true, "1 h ago", "2026-12-20 14:59 UTC", false, true},   // 1 h 0 min 1 s
             {"2026-12-20T04:29:04.155081153Z", true, "11 h 30 min ago", "2026-12-20 04:29 UTC", false, true},
             {"2026-12-20T16:03:00Z", true, "in 3 min", "2026-12-20 16:03 UTC", false, false},  // a clock ahead
             {"yesterday", true, "yesterday", "", false, false},
         }) {
        // Stale means strictly more than the 60 minutes given here: 15:00:00 is exactly at the
        // limit and passes, 14:59:59 is over it. A moment ahead of `now` is not stale.
        SeenTime s = seenTime(c.seen, c.seenYet, registered, now, 60min);
        EXPECT_EQ(s.Ago, c.ago) << c.seen;
        EXPECT_EQ(s.At, c.absolute) << c.seen;
        EXPECT_EQ(s.Never, c.never) << c.seen;
        // A "never" row is not stale as well. An unreadable text such as "yesterday" is neither:
        // it is shown as it stands, with no absolute time and a sort key of 0.
        EXPECT_EQ(s.Stale, c.stale) << c.seen;
        // Sorted by the moment, the never-seen first.
        EXPECT_EQ(s.SortKey == 0, c.never || s.At.empty()) << c.seen;
    }
    // The key is in whole seconds since 1970: 1797724800 for that midnight plus 57300 for 15:55.
    EXPECT_EQ(seenTime("2026-12-20T15:55:00Z", true, "", now, 60min).SortKey, 1797782100);  // 15:55:00 UTC
    // Without a registration time, "never" has no tooltip.
    EXPECT_EQ(seenTime("", true, "", now, 60min).At, "");
}

TEST(AddressLinks, CanonicalTargetsAndBreaks) {
    struct Case {
        const char* value;
        const char* url;  // "" for no link
    };
    // A link is made for an address, a network or a two-letter country code, which is put in upper
    // case. A mapped network loses the 96 bits of its prefix: /120 becomes /24.
    for (const Case& c : {
             Case{"203.0.113.7", "/ip/203.0.113.7"},
             Case{"2001:0DB8:0::5", "/ip/2001:db8::5"},     // the canonical text
             Case{"203.0.113.9/24", "/ip/203.0.113.0/24"},  // host bits cleared
             Case{"2001:db8::/64", "/ip/2001:db8::/64"},
             Case{"::ffff:192.0.2.1", "/ip/192.0.2.1"},         // a mapped IPv4 address is the IPv4 one
             Case{"::ffff:192.0.2.0/120", "/ip/192.0.2.0/24"},  // and a mapped network the IPv4 one
             Case{"192.0.2.4/024", "/ip/192.0.2.0/24"},
             Case{"fr", "/ip/FR"},
             Case{"", ""},
             Case{"FRA", ""},
             Case{"javascript:alert(1)", ""},
             Case{"192.0.2.1/33", ""},
             Case{"a b", ""},
         }) {
        // Whatever fits none of the three forms gives an empty URL, such as three letters, a
        // prefix above 32 or a script scheme.
        EXPECT_EQ(addressURL(c.value), c.url) << c.value;
    }
    // A break may follow each dot, colon, slash and hyphen, so long values can wrap in narrow
    // columns.
    EXPECT_EQ(breakableHTML("203.0.113.99"), "203.<wbr>0.<wbr>113.<wbr>99");
    EXPECT_EQ(breakableHTML("2001:db8::/64"), "2001:<wbr>db8:<wbr>:<wbr>/<wbr>64");
    EXPECT_EQ(breakableHTML("crowdsecurity/ssh-bf"), "crowdsecurity/<wbr>ssh-<wbr>bf");
    // Both quote characters are escaped too, and no break lands inside an entity.
    EXPECT_EQ(breakableHTML("<b>&\"'"), "&lt;b&gt;&amp;&#34;&#39;");
    // The fraction is cut: rounding 45.6 would give second 46.
    EXPECT_EQ(exportTimeText("2027-01-05 03:09:45.602599592 +0000 UTC"), "2027-01-05T03:09:45Z");
    EXPECT_EQ(exportTimeText("2027-01-05 04:09:45 +0100 CET"), "2027-01-05T03:09:45Z");
    // Text that is no time is exported as it came, so the value is not lost.
    EXPECT_EQ(exportTimeText("soon"), "soon");
}

// Rows are sorted by count, largest first, with counts read as numbers: "10" comes before "9", and
// "1.5k" is 1500 and comes before "980". A dash or a missing cell sorts after the numbers.
TEST(MetricsTables, TitleAndRowsByCount) {
    struct Case {
        const char* name;
        crowdsec::MetricsSection in;
        std::vector<std::vector<std::string>> rows;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"the Hits column, ties by name",
              {"Local Api Metrics:",
               {"Route", "Method", "Hits"},
               {{"/v1/b", "GET", "4"}, {"/v1/a", "POST", "9"}, {"/v1/c", "GET", "9"}, {"/v1/a", "GET", "10"}}},
              {{"/v1/a", "GET", "10"}, {"/v1/a", "POST", "9"}, {"/v1/c", "GET", "9"}, {"/v1/b", "GET", "4"}}},
             {"the first numeric column, suffixes and dashes",
              {"Acquisition Metrics:",
               {"Source", "Lines read", "Lines parsed"},
               {{"file:a", "-", "-"}, {"file:b", "1.5k", "7"}, {"file:c", "980", "2"}}},
              {{"file:b", "1.5k", "7"}, {"file:c", "980", "2"}, {"file:a", "-", "-"}}},
             {"no count column: cscli's order",
              {"Notes", {"Name", "State"}, {{"b", "on"}, {"a", "off"}}},
              {{"b", "on"}, {"a", "off"}}},
             {"short rows last",
              {"Local Api Alerts:", {"Reason", "Count"}, {{"x"}, {"manual", "1"}}},
              {{"manual", "1"}, {"x"}}},
         }) {
        // The tidying works in place and the cases are const, so each one is copied first.
        crowdsec::MetricsSection section = c.in;
        tidyMetricsSection(section);
        EXPECT_FALSE(section.Title.ends_with(':')) << c.name;
        EXPECT_EQ(section.Rows, c.rows) << c.name;
    }
}

TEST(AlertsPageURL, KeepsFilterInKeyOrder) {
    crowdsec::AlertFilter f;
    f.Scenario = "a b";
    // The third argument picks the direction: true links to the page after the given one (2 to 3),
    // false to the one before.
    EXPECT_EQ(alertsPageURL(f, 2, true, false), "/alerts?page=3&scenario=a+b");
    // Going back from page 1 gives page=0; the number is not clamped here.
    EXPECT_EQ(alertsPageURL({}, 1, false, false), "/alerts?page=0");
    f.IP = "1.2.3.4";
    f.Since = "24h";
    // Limit and offset do not reach the URL, since the page number alone carries the position. The
    // fourth argument adds show_updates.
    f.Limit = 51;
    f.Offset = 50;
    EXPECT_EQ(alertsPageURL(f, 2, false, true), "/alerts?ip=1.2.3.4&page=1&scenario=a+b&show_updates=1&since=24h");
}

// The flash parameters are joined with "?" when the path has no query yet and with "&" when it has
// one, and the message is form-encoded, a space becoming "+".
TEST(FlashLocation, JoinsQuery) {
    EXPECT_EQ(flashLocation("/decisions", "success", "2 decision(s) deleted"),
              "/decisions?flash=success&msg=2+decision%28s%29+deleted");
    EXPECT_EQ(flashLocation("/alerts", "error", "id 7: not found"), "/alerts?flash=error&msg=id+7%3A+not+found");
    EXPECT_EQ(flashLocation("/hub?tab=parsers", "success", "Installed x"),
              "/hub?tab=parsers&flash=success&msg=Installed+x");
}

// Tab names must match exactly, case and spaces included. The same wrong name is handled in two
// ways: sanitizeTab and hubURL fall back to collections, while validateHubKind returns an error
// that quotes it.
TEST(HubTabs, SanitizeAndValidate) {
    EXPECT_EQ(sanitizeTab("parsers"), "parsers");
    EXPECT_EQ(sanitizeTab("Parsers"), "collections");
    EXPECT_EQ(sanitizeTab("parsers "), "collections");
    EXPECT_EQ(sanitizeTab(""), "collections");
    EXPECT_EQ(hubURL("postoverflows"), "/hub?tab=postoverflows");
    EXPECT_EQ(hubURL("x"), "/hub?tab=collections");
    EXPECT_TRUE(validateHubKind("scenarios").ok());
    EXPECT_EQ(validateHubKind("foo").error().text(), R"(invalid hub kind: "foo")");
    // Each tab's name is the kind's own word, and names that kind back.
    for (crowdsec::HubKind kind : crowdsec::HubKinds) {
        std::string tab(crowdsec::hubKindName(kind));
        EXPECT_EQ(sanitizeTab(tab), tab);
        auto parsed = validateHubKind(tab);
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(parsed.ok()) << tab;
        EXPECT_EQ(*parsed, kind) << tab;
    }
    for (std::string_view other : {"Scenarios", "scenario", " parsers", "collections\n", ""}) {
        EXPECT_FALSE(validateHubKind(other).ok()) << other;
    }
}

TEST(SidebarNav, OrderAndDividers) {
    const auto& nav = SidebarNav();
    // Fatal, because the loop below indexes two ten-entry arrays by the menu's size; a longer menu
    // would read past their ends.
    ASSERT_EQ(nav.size(), 10u);
    const char* paths[] = {"/",    "/decisions", "/alerts", "/bouncers",   "/machines",
                           "/hub", "/allowlist", "/engine", "/metrics-ui", "/activity"};
    const char* labels[] = {"Dashboard", "Decisions", "Alerts", "Bouncers", "Machines",
                            "Hub",       "Allowlist", "Engine", "Metrics",  "Activity"};
    for (size_t i = 0; i < nav.size(); ++i) {
        EXPECT_EQ(nav[i].Path, paths[i]);
        EXPECT_EQ(nav[i].Label, labels[i]);
        // The dividers belong to Bouncers and Hub, so inserting an entry before either one shifts
        // these indexes.
        EXPECT_EQ(nav[i].Divider, i == 3 || i == 5) << i;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test on the icon's opening tag.
        EXPECT_EQ(nav[i].Icon.rfind("<svg width=\"18\" height=\"18\" viewBox=\"0 0 24 24\"", 0), 0u);
    }
}

}  // namespace
}  // namespace palisor::handlers
