// The lists' query side on its own: matching, typed times, paging edges, the back target of a
// posted form and the links of the column headers.
#include "handlers/list_query.h"

#include <gtest/gtest.h>

namespace palisor::handlers {
namespace {

// Checks the query side of a list page function by function, without a page, a session or a
// request. What a user typed or a link carried goes in as text; a filter, a point in time, a page
// summary, a path or a set of header links comes out. Most tests loop over a table of cases and
// name the input in the failure message, which tells a broken row from its neighbours. No state
// passes from one test to another.
TEST(TextFilter, AddressesMatchByRangeAndTextByMode) {
    struct Case {
        std::string typed;
        MatchMode mode;
        std::string value;
        bool match;
    };
    for (const Case& c : {
             Case{"10.0.0.7", MatchMode::Contains, "10.0.0.0/24", true},
             Case{"10.0.0.7", MatchMode::Contains, "10.0.0.7", true},
             Case{"10.0.0.7", MatchMode::Contains, "10.0.0.70", false},
             Case{"10.0.0.7", MatchMode::Contains, "10.0.1.0/24", false},
             Case{"10.0.0.0/16", MatchMode::Contains, "10.0.3.4", true},
             Case{"10.0.0.0/16", MatchMode::Contains, "10.0.0.0/8", true},  // overlapping ranges
             Case{"10.0.0.0/16", MatchMode::Contains, "11.0.0.0/8", false},
             Case{"2001:db8::1", MatchMode::Contains, "2001:db8::/32", true},
             Case{"2001:db8::1", MatchMode::Contains, "10.0.0.0/8", false},
             Case{"::ffff:10.0.0.7", MatchMode::Contains, "10.0.0.0/8", true},
             Case{"10.0.0", MatchMode::Prefix, "10.0.0.7", true},
             Case{"0.0.7", MatchMode::Prefix, "10.0.0.7", false},
             Case{"0.0.7", MatchMode::Contains, "10.0.0.7", true},
             Case{"SSH", MatchMode::Contains, "crowdsecurity/ssh-bf", true},
             Case{"", MatchMode::Prefix, "anything", true},
             Case{"ssh", MatchMode::Exact, "crowdsecurity/ssh-bf", false},
             Case{"Crowdsecurity/SSH-bf", MatchMode::Exact, "crowdsecurity/ssh-bf", true},
             Case{"10.0.0.7", MatchMode::Exact, "10.0.0.0/24", true},  // an address always by range
             Case{"  fr ", MatchMode::Contains, "FR", true},
         }) {
        // Spaces around the typed text and the case of letters make no difference, and an empty
        // filter lets the value through.
        EXPECT_EQ(TextFilter::parse(c.typed, c.mode).matches(c.value), c.match) << c.typed << " ~ " << c.value;
    }
}

TEST(TimeBound, BrowserFieldsAndZonesRead) {
    auto at = [](const char* text) { return crowdsec::parseEngineTime(text); };
    struct Case {
        std::string typed;
        std::optional<crowdsec::EngineTime> want;
    };
    // A time without a zone is read as UTC, and one with an offset is converted: 14:05 at +02:00
    // is 12:05 UTC. A date alone means its midnight. Month 13, a word or an empty field give no
    // bound.
    for (const Case& c : {
             Case{"2026-12-20T14:05", at("2026-12-20T14:05:00Z")},
             Case{"2026-12-20 14:05", at("2026-12-20T14:05:00Z")},
             Case{"2026-12-20T14:05:30", at("2026-12-20T14:05:30Z")},
             Case{"2026-12-20", at("2026-12-20T00:00:00Z")},
             Case{"2026-12-20T14:05+02:00", at("2026-12-20T12:05:00Z")},
             Case{"2026-12-20T14:05:00Z", at("2026-12-20T14:05:00Z")},
             Case{"yesterday", std::nullopt},
             Case{"2026-13-01T00:00", std::nullopt},
             Case{"", std::nullopt},
         }) {
        EXPECT_EQ(parseTimeBound(c.typed), c.want) << c.typed;
    }
}

TEST(Paging, EveryEdge) {
    struct Case {
        int64_t page, total;
        std::string summary;
        bool prev, next, pastEnd;
        int64_t prevPage;
    };
    for (const Case& c : {
             // With 50 rows a page, page 27 of 1342 starts at 26 * 50 + 1 = 1301 and stops at the
             // total instead of 1350. Page 28 would start at 1351, so it is past the end and leads
             // back to 27. An empty list is the exception: page 3 of 0 reads like page 1.
             Case{1, 0, "0 of 0", false, false, false, 0},
             Case{3, 0, "0 of 0", false, false, false, 0},
             Case{1, 50, "1\u201350 of 50", false, false, false, 0},
             Case{1, 51, "1\u201350 of 51", false, true, false, 0},
             Case{2, 51, "51\u201351 of 51", true, false, false, 1},
             Case{2, 1342, "51\u2013100 of 1,342", true, true, false, 1},
             Case{27, 1342, "1,301\u20131,342 of 1,342", true, false, false, 26},
             Case{28, 1342, "Page 28 is past the end of 1,342", true, false, true, 27},
         }) {
        ListPaging p = pagingFor(c.page, c.total, 50);
        std::string at = std::to_string(c.page) + "/" + std::to_string(c.total);
        EXPECT_EQ(p.Summary, c.summary) << at;
        EXPECT_EQ(p.HasPrev, c.prev) << at;
        EXPECT_EQ(p.HasNext, c.next) << at;
        EXPECT_EQ(p.PastEnd, c.pastEnd) << at;
        if (c.prev) {
            EXPECT_EQ(p.PrevPage, c.prevPage) << at;
        }
    }
}

TEST(BackTarget, OnlyTheListItselfWithItsOwnKeys) {
    struct Case {
        std::string back;
        std::string want;
    };
    for (const Case& c : {
             // The path has to equal the list's own. Keys outside AlertsQueryKeys are dropped one
             // by one, but a broken escape such as %zz costs the whole query. A browser would read
             // //evil.example/alerts as another host, so that falls back to /alerts too.
             Case{"/alerts", "/alerts"},
             Case{"/alerts?page=2&scenario=a+b", "/alerts?page=2&scenario=a+b"},
             Case{"/alerts?page=2&flash=success&msg=forged&sig=x", "/alerts?page=2"},
             Case{"/alerts?ip=%2F%2Fevil.example", "/alerts?ip=%2F%2Fevil.example"},  // a value, escaped
             Case{"/alerts?page=%zz", "/alerts"},
             Case{"/alerts/../login", "/alerts"},
             Case{"/alertsx?page=2", "/alerts"},
             Case{"/alerts#x", "/alerts"},
             Case{"//evil.example/alerts", "/alerts"},
             Case{"/\\evil.example", "/alerts"},
             Case{"https://evil.example/alerts", "/alerts"},
             Case{"/decisions?page=2", "/alerts"},
             Case{"", "/alerts"},
         }) {
        EXPECT_EQ(listBackTarget(c.back, "/alerts", AlertsQueryKeys), c.want) << c.back;
    }
}

TEST(SortHeaders, TheSortedColumnFlipsTheOthersStartAfresh) {
    constexpr SortColumn columns[] = {{"Value", "value"}, {"Events", "events", true}};
    FormValues base;
    base.add("scenario", "ssh");
    base.add("page", "4");  // a new sort starts at page 1
    // The list is sorted by value ascending, so that header's link asks for desc. Events is not
    // the sorted column; its link asks for desc because its column entry starts descending.
    auto headers = sortHeaders("/alerts", base, columns, parseSort("value", "asc", columns));
    ASSERT_EQ(headers.size(), 2U);
    EXPECT_EQ(headers[0].URL, "/alerts?dir=desc&scenario=ssh&sort=value");
    EXPECT_EQ(headers[0].AriaSort, "ascending");
    EXPECT_EQ(headers[1].URL, "/alerts?dir=desc&scenario=ssh&sort=events");
    EXPECT_EQ(headers[1].AriaSort, "none");
    // An empty direction takes the column's own default, an explicit one overrides it, and an
    // unknown column gives an empty name.
    EXPECT_EQ(parseSort("events", "", columns).descending, true);
    EXPECT_EQ(parseSort("events", "asc", columns).descending, false);
    EXPECT_EQ(parseSort("other", "asc", columns).column, "");
}

TEST(UpdateRows, OneRule) {
    EXPECT_TRUE(isUpdateScenario("update : +15000/-0 IPs"));
    EXPECT_TRUE(isUpdateScenario("update:hub"));
    EXPECT_FALSE(isUpdateScenario("Update: x"));
    EXPECT_FALSE(isUpdateScenario("crowdsecurity/update"));
}

}  // namespace
}  // namespace palisor::handlers
