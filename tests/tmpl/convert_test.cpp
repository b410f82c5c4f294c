// toValue: described records (with a described base as an embedded record), optionals, vectors,
// maps and integers of every width.
#include <gtest/gtest.h>

#include "tmpl/template.h"

namespace palisor::tmpl::convert_test {

struct NavItem {
    std::string Path;
    bool Divider = false;
};
// The description must stand in the namespace of the type, and toValue can see only the members
// listed in it. A new member has to be added here as well, or templates will not find it.
BOOST_DESCRIBE_STRUCT(NavItem, (), (Path, Divider))

struct PageData {
    std::string Title;
    std::vector<NavItem> Nav;
    int64_t PollInterval = 0;
};
BOOST_DESCRIBE_STRUCT(PageData, (), (Title, Nav, PollInterval))

struct Decision {
    // The widths are chosen for their edges: int8_t is a character type to C++ but must become a
    // number, and uint64_t can exceed the signed range.
    uint32_t ID = 0;
    std::optional<std::string> Scenario;
    int8_t Small = 0;
    uint64_t Big = 0;
    double Ratio = 0;
};
BOOST_DESCRIBE_STRUCT(Decision, (), (ID, Scenario, Small, Big, Ratio))

struct DecisionsData : PageData {
    std::vector<Decision> Decisions;
    std::map<std::string, int> Counts;
    std::optional<Decision> First;
    Value Extra;
};
// The second argument names the base. Without it the members of PageData would not be reachable
// from this record.
BOOST_DESCRIBE_STRUCT(DecisionsData, (PageData), (Decisions, Counts, First, Extra))

DecisionsData sample() {
    DecisionsData d;
    d.Title = "Decisions";
    d.Nav = {{"/", false}, {"/hub", true}};
    d.PollInterval = 30;
    // The first Big is 2^64 - 1, too large for a signed 64-bit integer, whose maximum is 2^63 - 1.
    d.Decisions = {{7, "crowdsecurity/ssh-bf", -3, 18446744073709551615ull, 0.5}, {8, std::nullopt, 0, 1, 0}};
    d.Counts = {{"ban", 2}, {"captcha", 1}};
    d.Extra = Value::html("<i>");
    return d;
}

TEST(ConvertTest, DescribedRecords) {
    Value v = toValue(sample());
    ASSERT_TRUE(v.isRecord());
    EXPECT_EQ(v.field("Title").asString(), "Decisions");  // from the embedded PageData
    EXPECT_EQ(v.field("PollInterval").asInt(), 30);
    EXPECT_EQ(v.field("Nav").items().size(), 2u);
    EXPECT_TRUE(v.field("Nav").items()[1].field("Divider").asBool());
    const Value& first = v.field("Decisions").items()[0];
    EXPECT_EQ(first.field("ID").asInt(), 7);
    EXPECT_EQ(first.field("Scenario").asString(), "crowdsecurity/ssh-bf");
    EXPECT_EQ(first.field("Small").asInt(), -3);
    // A value beyond the signed range becomes a double, which loses exact digits but not the
    // magnitude or the sign.
    EXPECT_TRUE(first.field("Big").isDouble());
    EXPECT_TRUE(v.field("Decisions").items()[1].field("Scenario").isNull());
    EXPECT_TRUE(v.field("First").isNull());
    // Keys of a map are looked up with find, which returns a pointer, while members of a record
    // are read with field.
    EXPECT_EQ(v.field("Counts").find("ban")->asInt(), 2);
    EXPECT_TRUE(v.field("Extra").isHtml());
    // An unknown name gives a null pointer here, so the result must be tested before use.
    EXPECT_EQ(v.findField("Nope"), nullptr);
}

TEST(ConvertTest, TemplatesReachEmbeddedFields) {
    Set set("p.html");
    // Nav gives "/ " and then "-/hub ", as only the second item is a divider. A missing Scenario
    // is null, so "with" takes its else branch and prints "none".
    ASSERT_TRUE(set.parse("p.html",
                          "{{.Title}}|{{range .Nav}}{{if .Divider}}-{{end}}{{.Path}} {{end}}|"
                          "{{range .Decisions}}{{.ID}}:{{with .Scenario}}{{.}}{{else}}none{{end}} {{end}}|"
                          "{{range $k, $v := .Counts}}{{$k}}={{$v}} {{end}}|{{.Extra}}")
                    .ok());
    // The set is parsed, then finalized, and only then executed.
    ASSERT_TRUE(set.finalize().ok());
    std::string out;
    Status s = set.execute(out, sample());
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The counts come out in key order, and Extra keeps its markup because it was made as HTML.
    EXPECT_EQ(out, "Decisions|/ -/hub |7:crowdsecurity/ssh-bf 8:none |ban=2 captcha=1 |<i>");
}

TEST(ConvertTest, ScalarsAndContainers) {
    EXPECT_EQ(toValue(static_cast<unsigned short>(65535)).asInt(), 65535);
    EXPECT_EQ(toValue(static_cast<int16_t>(-5)).asInt(), -5);
    EXPECT_TRUE(toValue(true).asBool());
    EXPECT_EQ(toValue("text").asString(), "text");
    EXPECT_EQ(toValue(std::string_view("view")).asString(), "view");
    // std::vector<bool> hands out proxy objects instead of real bools, so it needs a test of its
    // own.
    EXPECT_EQ(toValue(std::vector<bool>{true, false}).items()[1].asBool(), false);
    EXPECT_EQ(toValue(std::optional<int>(4)).asInt(), 4);
    EXPECT_EQ(toValue(std::vector<std::vector<int>>{{1, 2}, {3}}).print(), "[[1 2] [3]]");
    // "b" is given first, but std::map sorts its keys, so the printed order is stable.
    EXPECT_EQ(toValue(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}).print(), "map[a:1 b:2]");
}

}  // namespace palisor::tmpl::convert_test
