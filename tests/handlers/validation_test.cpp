// The decision add form's checks and the page patterns.
#include <gtest/gtest.h>

#include "handlers/validation.h"

namespace palisor::handlers {
namespace {

struct DecisionCase {
    const char *value, *scope, *type, *duration;
    const char* error;  // nullptr: accepted
};

TEST(ValidateDecisionInput, Table) {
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
        {"us", "Country", "ban", "24h", "invalid country code: must be uppercase letters"},
        {"USA", "Country", "ban", "24h", "invalid country code: must be exactly 2 uppercase letters"},
        {"\xc3\xa9", "Country", "ban", "24h", "invalid country code: must be uppercase letters"},
        {"DE", "Country", "ban", "24h", nullptr},
        {"DE", "Country", "ban", "0s", nullptr},
        {"DE", "Country", "ban", "3600s", nullptr},
        {"DE", "Country", "ban", "1h30m", R"(invalid duration "1h30m": use format like 24h, 7d, 30m, 3600s)"},
        {"DE", "Country", "ban", "24H", R"(invalid duration "24H": use format like 24h, 7d, 30m, 3600s)"},
        {"DE", "Country", "ban", "24", R"(invalid duration "24": use format like 24h, 7d, 30m, 3600s)"},
        {"DE", "Country", "ban", "h", R"(invalid duration "h": use format like 24h, 7d, 30m, 3600s)"},
    };
    for (const auto& c : cases) {
        Status s = validateDecisionInput(c.value, c.scope, c.type, c.duration);
        if (c.error == nullptr) {
            EXPECT_TRUE(s.ok()) << c.value << " " << c.scope << ": " << s.error().text();
        } else {
            ASSERT_FALSE(s.ok()) << c.value << " " << c.scope;
            EXPECT_EQ(s.error().text(), c.error);
        }
    }
}

TEST(IPAddress, TextForms) {
    for (const char* good : {"0.0.0.0", "255.255.255.255", "::", "::1", "1::", "fe80::1:2", "::ffff:1.2.3.4",
                             "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7::", "ABCD::ef"}) {
        EXPECT_TRUE(isIPAddress(good)) << good;
    }
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.04", "1..2.3", " 1.2.3.4", "1.2.3.4 ",
                            ":::", "1::2::3", ":1", "1:", "1:2:3:4:5:6:7:8:9", "fe80::1%eth0",
                            "12345::", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "1.2.3.4/32", "g::1"}) {
        EXPECT_FALSE(isIPAddress(bad)) << bad;
    }
    EXPECT_TRUE(isCIDR("0.0.0.0/0"));
    EXPECT_TRUE(isCIDR("10.1.2.3/8"));  // host bits may be set
    EXPECT_TRUE(isCIDR("::/0"));
    for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/x", "/8", "::/1280"}) {
        EXPECT_FALSE(isCIDR(bad)) << bad;
    }
}

TEST(Patterns, WholeText) {
    EXPECT_TRUE(validNameRE.matches(std::string(64, 'a')));
    EXPECT_FALSE(validNameRE.matches(std::string(65, 'a')));
    EXPECT_FALSE(validNameRE.matches("a b"));
    EXPECT_FALSE(validNameRE.matches("a.b"));
    EXPECT_FALSE(validNameRE.matches("name\n"));
    EXPECT_FALSE(validNameRE.matches(""));
    // The page checks are the cscli operations' own rules (their cases are in names_test).
    EXPECT_EQ(&validNameRE, &crowdsec::BouncerName);
    EXPECT_EQ(&validMachineID, &crowdsec::MachineID);
    EXPECT_TRUE(scenarioPattern.matches("team/my-scenario.v2"));
    EXPECT_FALSE(scenarioPattern.matches("my scenario"));
    EXPECT_FALSE(scenarioPattern.matches(std::string(129, 'a')));
}

}  // namespace
}  // namespace palisor::handlers
