// The decision add form's checks and warnings, and the page patterns.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

#include "handlers/validation.h"

namespace palisor::handlers {
namespace {

// The tables here run the decision form's checks and compare the full wording of each message, so
// a change of text in the validators has to be made here too. A row is filled in by position, in
// the order of the struct's fields. Validation gives one status for the whole input, whereas the
// risk check returns a list of reasons that may be empty or hold several. The tests at the end
// exercise the address and name rules directly, with forms close to the limits on both sides.
struct DecisionCase {
    const char *value, *scope, *type, *duration;
    const char* error;  // nullptr: accepted
};

TEST(ValidateDecisionInput, Table) {
    // Each refused row has one wrong field, so its message can come from one check only. The
    // duration limit is inclusive: 3650d passes, while 3650d1s and 522w, which is 3654 days, do
    // not. 999999999999999w in seconds is beyond 64 bits and must still be reported as too long,
    // not wrap round to a small value. The country code written as two bytes is a single non-ASCII
    // character, so a length of two is not enough.
    const DecisionCase cases[] = {
        {"1.2.3.4", "Ip", "ban", "24h", nullptr},
        {"1.2.3.4", "ip", "ban", "24h", "invalid scope: must be Ip, Range, or Country"},
        {"1.2.3.4", "Ip", "Ban", "24h", "invalid type: must be ban, captcha, or throttle"},
        {"", "Ip", "ban", "24h", "value is required"},
        {"1.2.3.0/24", "Ip", "ban", "24h", R"(invalid IP address: "1.2.3.0/24")"},
        {"1.2.3.0/24", "Range", "captcha", "24h", nullptr},
        {"10.0.0.1/33", "Range", "ban", "24h", R"(invalid CIDR range: "10.0.0.1/33")"},
        {"01.2.3.4", "Ip", "ban", "24h", R"(invalid IP address: "01.2.3.4")"},
        {"2001:db8::1", "Ip", "throttle", "7d", nullptr},
        {"2001:db8::/129", "Range", "ban", "7d", R"(invalid CIDR range: "2001:db8::/129")"},
        {"2001:db8::/128", "Range", "ban", "7d", nullptr},
        // Either case; the form stores the code upper-case.
        {"us", "Country", "ban", "24h", nullptr},
        {"USA", "Country", "ban", "24h",
         R"(invalid country code "USA": use the 2 letters of ISO 3166-1, like DE or US)"},
        {"\xc3\xa9", "Country", "ban", "24h",
         "invalid country code \"\xc3\xa9\": use the 2 letters of ISO 3166-1, like DE or US"},
        {"D1", "Country", "ban", "24h", R"(invalid country code "D1": use the 2 letters of ISO 3166-1, like DE or US)"},
        {"DE", "Country", "ban", "24h", nullptr},
        {"DE", "Country", "ban", "3600s", nullptr},
        {"DE", "Country", "ban", "1h30m", nullptr},
        {"DE", "Country", "ban", "1d12h", nullptr},
        {"DE", "Country", "ban", "2w3d4h5m6s", nullptr},
        {"DE", "Country", "ban", "3650d", nullptr},
        {"DE", "Country", "ban", "0s", R"(duration "0s" would end at once: give at least 1s)"},
        {"DE", "Country", "ban", "0d0h", R"(duration "0d0h" would end at once: give at least 1s)"},
        {"DE", "Country", "ban", "3651d", R"(duration "3651d" is too long: at most 3650 days (10 years))"},
        {"DE", "Country", "ban", "522w", R"(duration "522w" is too long: at most 3650 days (10 years))"},
        {"DE", "Country", "ban", "999999999999999w",
         R"(duration "999999999999999w" is too long: at most 3650 days (10 years))"},
        {"DE", "Country", "ban", "3650d1s", R"(duration "3650d1s" is too long: at most 3650 days (10 years))"},
    };
    for (const auto& c : cases) {
        Status s = validateDecisionInput(c.value, c.scope, c.type, c.duration);
        if (c.error == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so the error is read
            // only from a status that has one.
            EXPECT_TRUE(s.ok()) << c.value << " " << c.duration << ": " << s.error().text();
        } else {
            // An accepted status has no error to compare, so the test has to stop before the next
            // line reads it.
            ASSERT_FALSE(s.ok()) << c.value << " " << c.duration;
            EXPECT_EQ(s.error().text(), c.error);
        }
    }
}

// Text that is not a combined duration of the hinted units is refused with the same words.
TEST(ValidateDecisionInput, MalformedDurations) {
    // The list covers a repeated unit (1h1h), units in rising order (30m1h), a unit without a
    // number (1hm) and a number without a unit (1h30). The number of 16 digits is malformed, while
    // the 15-digit one in the table above is read and found too long. The last entry holds an
    // Arabic-Indic digit, which does not count as a digit here.
    for (const char* bad : {"24H", "24", "h", "", "1h1h", "30m1h", "1d 12h", "1.5h", "-1h", "+1h", "1y", "1hm", "1h30",
                            "1000000000000000s", "1\xd9\xa3h"}) {
        // The other three fields are valid, so a refusal can come only from the duration.
        Status s = validateDecisionInput("DE", "Country", "ban", bad);
        ASSERT_FALSE(s.ok()) << bad;
        EXPECT_EQ(s.error().text(),
                  fmt::format("invalid duration {}: use whole numbers with the units w d h m s, largest first, like "
                              "24h, 1d12h, 90m",
                              quote(bad)));
    }
    EXPECT_EQ(*parseDecisionDuration("1d12h"), std::chrono::hours(36));
    // Units in between may be left out: a week and a second is 604801 seconds.
    EXPECT_EQ(*parseDecisionDuration("1w1s"), std::chrono::seconds(7 * 86400 + 1));
}

// An empty client stands for a request whose address is not known, which turns off the own-address
// reason alone. The reasons are compared in order.
struct RiskCase {
    const char *scope, *value, *client;
    std::vector<std::string> reasons;
};

TEST(RiskyTargets, LoopbackPrivateAndOwnAddresses) {
    const RiskCase cases[] = {
        {"Ip", "203.0.113.7", "198.51.100.1", {}},
        {"Ip", "127.0.0.1", "", {"127.0.0.1 is a loopback address"}},
        {"Ip", "127.9.9.9", "", {"127.9.9.9 is a loopback address"}},
        {"Ip", "::1", "", {"::1 is a loopback address"}},
        {"Ip", "10.1.2.3", "", {"10.1.2.3 is a private address"}},
        {"Ip", "172.31.255.255", "", {"172.31.255.255 is a private address"}},
        {"Ip", "172.32.0.1", "", {}},
        {"Ip", "192.168.0.1", "", {"192.168.0.1 is a private address"}},
        {"Ip", "fd12::1", "", {"fd12::1 is a private address"}},
        {"Ip", "169.254.1.1", "", {"169.254.1.1 is a link-local address"}},
        {"Ip", "fe80::1", "", {"fe80::1 is a link-local address"}},
        {"Ip", "203.0.113.7", "203.0.113.7", {"203.0.113.7 is your own address (this request came from it)"}},
        // A dual-stack socket reports IPv4 clients in the mapped form.
        {"Ip", "203.0.113.7", "::ffff:203.0.113.7", {"203.0.113.7 is your own address (this request came from it)"}},
        {"Ip",
         "127.0.0.1",
         "127.0.0.1",
         {"127.0.0.1 is a loopback address", "127.0.0.1 is your own address (this request came from it)"}},
        {"Range",
         "203.0.113.0/24",
         "203.0.113.99",
         {"203.0.113.0/24 holds your own address 203.0.113.99 (this request came from it)"}},
        {"Range", "203.0.113.0/24", "198.51.100.1", {}},
        {"Range", "10.0.0.0/8", "", {"10.0.0.0/8 holds private addresses"}},
        {"Range", "10.20.0.0/16", "", {"10.20.0.0/16 holds private addresses"}},
        {"Range",
         "0.0.0.0/0",
         "",
         {"0.0.0.0/0 holds loopback addresses", "0.0.0.0/0 holds private addresses",
          "0.0.0.0/0 holds link-local addresses"}},
        {"Range", "172.0.0.0/8", "", {"172.0.0.0/8 holds private addresses"}},
        {"Country", "DE", "203.0.113.7", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(riskyTargets(c.scope, c.value, c.client), c.reasons) << c.scope << " " << c.value;
    }
}

TEST(IPAddress, TextForms) {
    // A dotted IPv4 tail takes the place of two groups, so six groups and a tail make the full
    // eight. The "::" may stand for a single group, as after the seventh here.
    for (const char* good : {"0.0.0.0", "255.255.255.255", "::", "::1", "1::", "fe80::1:2", "::ffff:1.2.3.4",
                             "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7::", "ABCD::ef"}) {
        EXPECT_TRUE(isIPAddress(good)) << good;
    }
    // The counterparts fail by one step: seven groups and a tail make nine, a second "::" would be
    // ambiguous, and a group has at most four digits. Leading zeros, zone names and surrounding
    // spaces are refused, not trimmed or ignored.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.04", "1..2.3", " 1.2.3.4", "1.2.3.4 ",
                            ":::", "1::2::3", ":1", "1:", "1:2:3:4:5:6:7:8:9", "fe80::1%eth0",
                            "12345::", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "1.2.3.4/32", "g::1"}) {
        EXPECT_FALSE(isIPAddress(bad)) << bad;
    }
    EXPECT_TRUE(isCIDR("0.0.0.0/0"));
    EXPECT_TRUE(isCIDR("10.1.2.3/8"));  // host bits may be set
    EXPECT_TRUE(isCIDR("::/0"));
    // The prefix length must be there and be bare digits, so a sign is refused even before a valid
    // number such as 8.
    for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/x", "/8", "::/1280"}) {
        EXPECT_FALSE(isCIDR(bad)) << bad;
    }
}

// The bouncer page checks names with the cscli operations' own rule (its cases are in names_test).
TEST(Patterns, WholeText) {
    const NamePattern& bouncerName = crowdsec::BouncerName;
    // 64 characters is the longest name accepted.
    EXPECT_TRUE(bouncerName.matches(std::string(64, 'a')));
    EXPECT_FALSE(bouncerName.matches(std::string(65, 'a')));
    EXPECT_FALSE(bouncerName.matches("a b"));
    EXPECT_FALSE(bouncerName.matches("a.b"));
    // The whole text has to match. Some pattern engines let "$" match before a final newline,
    // which would let this name through.
    EXPECT_FALSE(bouncerName.matches("name\n"));
    EXPECT_FALSE(bouncerName.matches(""));
}

}  // namespace
}  // namespace palisor::handlers
