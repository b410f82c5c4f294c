// The name rules shared by the pages and the cscli operations: bouncer names, machine ids, hub
// item names and the guard's safe alphabet, one table of cases.
#include "crowdsec/names.h"

#include <gtest/gtest.h>

#include <string>

#include "crowdsec/cli.h"

namespace palisor::crowdsec {
namespace {

struct Case {
    const char* rule;
    std::string text;
    bool want;
};

const NamePattern& ruleNamed(std::string_view rule) {
    if (rule == "bouncer") return BouncerName;
    if (rule == "machine") return MachineID;
    if (rule == "hub") return HubItemName;
    return SafeArg;
}

class Rules : public ::testing::TestWithParam<Case> {};

TEST_P(Rules, MatchTheWholeText) {
    const Case& c = GetParam();
    EXPECT_EQ(ruleNamed(c.rule).matches(c.text), c.want) << c.rule << " " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rules,
    ::testing::Values(Case{"bouncer", "cs-firewall-bouncer-1700000000", true}, Case{"bouncer", "my_bouncer", true},
                      Case{"bouncer", std::string(64, 'b'), true}, Case{"bouncer", std::string(65, 'b'), false},
                      Case{"bouncer", "a.b", false}, Case{"bouncer", "-rm", false}, Case{"bouncer", "", false},
                      Case{"bouncer", "a b", false}, Case{"bouncer", "a\n", false},
                      // Machines: host names and the engine's generated ids, within the safe alphabet.
                      Case{"machine", "web-01.example.com", true},
                      Case{"machine", "3d1219c7c4c5404aaa1f6d2a48adfda4Sprpg9WBw2v8xSkv", true},
                      Case{"machine", "agent_1@site:2", true}, Case{"machine", std::string(255, 'm'), true},
                      Case{"machine", std::string(256, 'm'), false}, Case{"machine", "-web", false},
                      Case{"machine", "--force", false}, Case{"machine", "", false}, Case{"machine", "web 01", false},
                      Case{"machine", "web;01", false}, Case{"machine", "<svg onload=x>", false},
                      Case{"machine", "web\n", false}, Case{"machine", "m\xC3\xA9", false},
                      Case{"machine", "web-", true},
                      // Hub items: "author/name".
                      Case{"hub", "crowdsecurity/ssh-bf", true}, Case{"hub", "LePresidente/gitea", true},
                      Case{"hub", "crowdsecurity/http-cve-2021-41773", true}, Case{"hub", "-crowdsecurity/x", false},
                      Case{"hub", "a b", false}, Case{"hub", std::string(256, 'h'), false},
                      // The guard's own alphabet: a leading "-" is a flag, which the guard takes apart.
                      Case{"safe", "-o", true}, Case{"safe", "10.0.0.0/24", true}, Case{"safe", "", false},
                      Case{"safe", "a;b", false}, Case{"safe", std::string(1000, 'x'), true}),
    [](const ::testing::TestParamInfo<Case>& param) {
        return std::string(param.param.rule) + std::to_string(param.index);
    });

// The operations refuse exactly what the rules refuse, with their own messages.
TEST(NameChecks, FollowTheRules) {
    for (const std::string& id : {std::string("web-01.example.com"), std::string("-x"), std::string(256, 'm')}) {
        EXPECT_EQ(validateMachineID(id).ok(), MachineID.matches(id)) << id;
    }
    for (const std::string& name : {std::string("fw-1"), std::string("a.b"), std::string("-x")}) {
        EXPECT_EQ(validateName(name).ok(), BouncerName.matches(name)) << name;
    }
    for (const std::string& name : {std::string("crowdsecurity/ssh-bf"), std::string("--force"), std::string("a b")}) {
        EXPECT_EQ(validateHubItemName(name).ok(), HubItemName.matches(name)) << name;
    }
}

}  // namespace
}  // namespace palisor::crowdsec
