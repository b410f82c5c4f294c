// Template function rules and page links.
#include <gtest/gtest.h>

#include "handlers/format.h"
#include "handlers/pages.h"

namespace palisor::handlers {
namespace {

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
    EXPECT_EQ(hubStatusClass("enabled,local"), "badge-gray");
}

TEST(Truncate, CountsBytes) {
    EXPECT_EQ(*truncate("2024-01-02T03:04:05Z", 16), "2024-01-02T03:04\xE2\x80\xA6");
    EXPECT_EQ(*truncate("0123456789abcdef", 16), "0123456789abcdef");
    EXPECT_EQ(*truncate("a\xC3\xA9", 2), "a\xC3\xE2\x80\xA6");  // the cut may split a character
    EXPECT_EQ(*truncate("", 0), "");
    EXPECT_FALSE(truncate("abc", -1));
}

TEST(AlertsPageURL, KeepsFilterInKeyOrder) {
    crowdsec::AlertFilter f;
    f.Scenario = "a b";
    EXPECT_EQ(alertsPageURL(f, 2, true, false), "/alerts?page=3&scenario=a+b");
    EXPECT_EQ(alertsPageURL({}, 1, false, false), "/alerts?page=0");
    f.IP = "1.2.3.4";
    f.Since = "24h";
    f.Limit = 51;
    f.Offset = 50;
    EXPECT_EQ(alertsPageURL(f, 2, false, true), "/alerts?ip=1.2.3.4&page=1&scenario=a+b&show_updates=1&since=24h");
}

TEST(FlashLocation, JoinsQuery) {
    EXPECT_EQ(flashLocation("/decisions", "success", "2 decision(s) deleted"),
              "/decisions?flash=success&msg=2+decision%28s%29+deleted");
    EXPECT_EQ(flashLocation("/alerts", "error", "id 7: not found"), "/alerts?flash=error&msg=id+7%3A+not+found");
    EXPECT_EQ(flashLocation("/hub?tab=parsers", "success", "Installed x"),
              "/hub?tab=parsers&flash=success&msg=Installed+x");
}

TEST(HubTabs, SanitizeAndValidate) {
    EXPECT_EQ(sanitizeTab("parsers"), "parsers");
    EXPECT_EQ(sanitizeTab("Parsers"), "collections");
    EXPECT_EQ(sanitizeTab("parsers "), "collections");
    EXPECT_EQ(sanitizeTab(""), "collections");
    EXPECT_EQ(hubURL("postoverflows"), "/hub?tab=postoverflows");
    EXPECT_EQ(hubURL("x"), "/hub?tab=collections");
    EXPECT_TRUE(validateHubKind("scenarios").ok());
    EXPECT_EQ(validateHubKind("foo").error().text(), R"(invalid hub kind: "foo")");
}

TEST(SidebarNav, OrderAndDividers) {
    const auto& nav = SidebarNav();
    ASSERT_EQ(nav.size(), 8u);
    const char* paths[] = {"/", "/decisions", "/alerts", "/bouncers", "/machines", "/hub", "/metrics-ui", "/activity"};
    const char* labels[] = {"Dashboard", "Decisions", "Alerts", "Bouncers", "Machines", "Hub", "Metrics", "Activity"};
    for (size_t i = 0; i < nav.size(); ++i) {
        EXPECT_EQ(nav[i].Path, paths[i]);
        EXPECT_EQ(nav[i].Label, labels[i]);
        EXPECT_EQ(nav[i].Divider, i == 3 || i == 5) << i;
        EXPECT_EQ(nav[i].Icon.rfind("<svg width=\"18\" height=\"18\" viewBox=\"0 0 24 24\"", 0), 0u);
    }
}

}  // namespace
}  // namespace palisor::handlers
