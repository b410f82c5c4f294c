// The decoding rules of engine answers, and the real engine's own output shapes.
#include "crowdsec/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <simdjson.h>
#include <fstream>
#include <sstream>

namespace palisor::crowdsec {
namespace {

using ::testing::HasSubstr;

// Reads a captured engine answer whole and in binary mode, so the decoders get the bytes exactly
// as stored. The check on the stream is an EXPECT because ASSERT cannot be used in a function that
// returns a value. A missing file therefore records a failure under its name, and the test goes on
// with an empty string.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(PALISOR_FIXTURES_DIR) + "/crowdsec/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Only letter case is folded when a key is matched; an underscore still counts. "CREATEDAT"
// therefore reaches CreatedAt, while "created_at" is an unknown key that is skipped without an
// error and leaves the field empty.
TEST(DecodeMachines, KeysMatchExactlyOrIgnoringCase) {
    auto machines = decodeMachines(R"([{"created_at":"a"},{"CreatedAt":"b"},{"CREATEDAT":"c"}])");
    ASSERT_TRUE(machines) << machines.error().text();
    ASSERT_EQ(machines->size(), 3u);
    EXPECT_EQ((*machines)[0].CreatedAt, "");
    EXPECT_EQ((*machines)[1].CreatedAt, "b");
    EXPECT_EQ((*machines)[2].CreatedAt, "c");
}

// The two elements hold the same pair of keys in opposite order, which rules out a decoder that
// prefers the exact spelling. Position alone decides: the first element ends with "b", the second
// with "a".
TEST(DecodeMachines, LaterDuplicateWinsWhateverItsCase) {
    auto machines = decodeMachines(R"([{"machineId":"a","MachineID":"b"},{"MachineID":"b","machineId":"a"}])");
    ASSERT_TRUE(machines) << machines.error().text();
    EXPECT_EQ((*machines)[0].MachineID, "b");
    EXPECT_EQ((*machines)[1].MachineID, "a");
}

// Null is accepted for a list, a nested record, a text and a number alike, and leaves each at its
// zero value. A null element is not dropped: it becomes a whole zero record, so the answer has two
// alerts and the second has ID 0.
TEST(DecodeAlerts, MissingAndNullKeepZero) {
    auto alerts = decodeAlerts(R"([{"id":7,"decisions":null,"source":null,"message":null,"capacity":null}, null])");
    ASSERT_TRUE(alerts) << alerts.error().text();
    ASSERT_EQ(alerts->size(), 2u);
    const Alert& alert = (*alerts)[0];
    EXPECT_EQ(alert.ID, 7);
    EXPECT_TRUE(alert.Decisions.empty());
    EXPECT_EQ(alert.Source.IP, "");
    EXPECT_EQ(alert.Source.Latitude, 0);
    EXPECT_EQ(alert.Capacity, 0);
    EXPECT_EQ((*alerts)[1].ID, 0);
}

// The second "source" starts from a fresh record instead of merging into the first. The ip read
// earlier is gone, and only the cn of the later object remains.
TEST(DecodeAlerts, LaterDuplicateNestedRecordReplacesTheEarlier) {
    auto alerts = decodeAlerts(R"([{"source":{"ip":"1.2.3.4"},"source":{"cn":"FR"}}])");
    ASSERT_TRUE(alerts) << alerts.error().text();
    EXPECT_EQ((*alerts)[0].Source.IP, "");
    EXPECT_EQ((*alerts)[0].Source.CN, "FR");
}

// A bare null stands for an empty list, with or without whitespace around it, so callers see no
// difference between null and [].
TEST(DecodeAlerts, TopLevelNullIsEmpty) {
    for (const char* json : {"null", " null\n"}) {
        auto alerts = decodeAlerts(json);
        ASSERT_TRUE(alerts) << json;
        EXPECT_TRUE(alerts->empty());
    }
}

TEST(DecodeBouncers, UnknownMembersIgnored) {
    auto bouncers = decodeBouncers(R"([{"name":"b","extra":{"deep":[1,2,{"x":null}]},"id":1e400,"revoked":true}])");
    // 1e400 is out of the double range: simdjson refuses the number, so this fails as malformed.
    EXPECT_FALSE(bouncers);
    // The same text with an id in range is accepted, which shows that the refusal above came from
    // the number and not from the nested "extra" member. Even a member nobody reads must hold a
    // number the parser can represent.
    bouncers = decodeBouncers(R"([{"name":"b","extra":{"deep":[1,2,{"x":null}]},"id":3,"revoked":true}])");
    ASSERT_TRUE(bouncers) << bouncers.error().text();
    EXPECT_EQ((*bouncers)[0].Name, "b");
    EXPECT_TRUE((*bouncers)[0].Revoked);
}

// One row of the wrong-kind table: the answer and the full error text it must give. Both pointers
// are set from string literals, which live for the whole program, so rows can be copied freely.
struct KindCase {
    const char* json;
    const char* message;
};

// Each answer holds one value of the wrong kind somewhere; the whole answer fails.
class WrongKind : public ::testing::TestWithParam<KindCase> {};

// Runs once per table row and compares the error word for word, so a change of wording in the
// decoder has to be made in the table too. The first row has a valid alert ahead of the bad one,
// so returning the alerts read so far would fail here.
TEST_P(WrongKind, FailsTheWholeAnswer) {
    auto alerts = decodeAlerts(GetParam().json);
    ASSERT_FALSE(alerts);
    EXPECT_EQ(alerts.error().text(), GetParam().message);
}

// Alert answers each with one value of the wrong kind.
const KindCase AlertKindCases[] = {
    KindCase{R"([{"id":1},{"source":{"as_number":12345}}])", R"(cannot decode number into text field "as_number")"},
    KindCase{R"([{"message":true}])", R"(cannot decode boolean into text field "message")"},
    KindCase{R"([{"id":"7"}])", R"(cannot decode string into int64 field "id")"},
    KindCase{R"([{"id":1.5}])", R"(cannot decode number 1.5 into int64 field "id")"},
    KindCase{R"([{"id":5.0}])", R"(cannot decode number 5 into int64 field "id")"},
    KindCase{R"([{"id":9223372036854775808}])", R"(cannot decode number 9223372036854775808 into int64 field "id")"},
    KindCase{R"([{"capacity":2147483648}])", R"(cannot decode number 2147483648 into int32 field "capacity")"},
    KindCase{R"([{"capacity":-2147483649}])", R"(cannot decode number -2147483649 into int32 field "capacity")"},
    KindCase{R"([{"simulated":"false"}])", R"(cannot decode string into boolean field "simulated")"},
    KindCase{R"([{"simulated":0}])", R"(cannot decode number into boolean field "simulated")"},
    KindCase{R"([{"source":{"latitude":"48.8"}}])", R"(cannot decode string into float64 field "latitude")"},
    KindCase{R"([{"decisions":{}}])", R"(cannot decode object into list field "decisions")"},
    KindCase{R"([{"source":[]}])", R"(cannot decode array into object field "source")"},
    KindCase{R"([{"events":[{"meta":[{"key":1}]}]}])", R"(cannot decode number into text field "key")"},
    KindCase{R"([{"events":["x"]}])", R"(cannot decode string into object field "events")"},
    KindCase{R"([7])", R"(cannot decode number into element of list of alerts)"},
    KindCase{R"({"id":1})", R"(cannot decode object into list of alerts)"},
    KindCase{R"("x")", R"(cannot decode string into list of alerts)"}};

// The table holds the near misses of each numeric type: 2147483648 is one above the int32 maximum,
// -2147483649 one below its minimum, and 9223372036854775808 one above the int64 maximum. 5.0 is
// refused for an integer field although its value is whole, and the message prints it as 5.
// CountAlerts reads the same table, so a new row is also checked against the other alert readers.
INSTANTIATE_TEST_SUITE_P(Alerts, WrongKind, ::testing::ValuesIn(AlertKindCases));

// In a machine record "scenarios" is one text, unlike the lists of names in a hub item's detail. A
// list there is refused, not joined into a text.
TEST(DecodeMachines, ListUnderScenariosFails) {
    auto machines = decodeMachines(R"([{"scenarios":["a","b"]}])");
    ASSERT_FALSE(machines);
    EXPECT_EQ(machines.error().text(), R"(cannot decode array into text field "scenarios")");
}

// The counterpart of the out-of-range rows in the wrong-kind table: the last values that still fit
// must pass unchanged. It also shows that a floating-point field takes an integer literal (5) and
// an exponent form (-1e2, read as -100).
TEST(DecodeAlerts, IntegersAtTheLimitsPass) {
    auto alerts =
        decodeAlerts(R"([{"id":9223372036854775807,"capacity":-2147483648,"source":{"latitude":5,"longitude":-1e2}}])");
    ASSERT_TRUE(alerts) << alerts.error().text();
    EXPECT_EQ((*alerts)[0].ID, INT64_MAX);
    EXPECT_EQ((*alerts)[0].Capacity, INT32_MIN);
    EXPECT_EQ((*alerts)[0].Source.Latitude, 5.0);
    EXPECT_EQ((*alerts)[0].Source.Longitude, -100.0);
}

TEST(DecodeAlerts, MalformedOrTruncatedFails) {
    const std::string good = fixture("lapi-alerts.json");
    // The cuts leave nothing, the first byte, the first half, and all but the last byte. The last
    // one relies on the fixture ending in its closing bracket: with a newline at the end of the
    // file, that cut would remove only the newline and the text would still be valid.
    for (size_t cut : {size_t{0}, size_t{1}, good.size() / 2, good.size() - 1}) {
        auto alerts = decodeAlerts(std::string_view(good).substr(0, cut));
        EXPECT_FALSE(alerts) << "cut at " << cut;
    }
    // In turn: a trailing comma, a broken literal, a second value after the list, a byte that is
    // not valid UTF-8, and a missing colon. The wording is left open here; the test only asks that
    // some error text is given.
    for (const char* json : {"[{\"id\":1,}]", "[{\"id\":tru}]", "[] []", "[{\"message\":\"\xff\"}]", "[{\"a\" 1}]"}) {
        auto alerts = decodeAlerts(json);
        ASSERT_FALSE(alerts) << json;
        EXPECT_FALSE(alerts.error().text().empty());
    }
}

TEST(DecodeAlerts, HostileShapesFailOrAreIgnoredWithoutHarm) {
    // Nesting far beyond any record: the parser's depth limit refuses it.
    std::string deep = "[{\"labels\":" + std::string(5000, '[') + std::string(5000, ']') + "}]";
    // The text is balanced and otherwise valid JSON, so nesting is the only ground for refusing
    // it.
    EXPECT_FALSE(decodeAlerts(deep));
    // Deep but within the limit, under an unknown key: skipped without being walked.
    std::string skipped = "[{\"labels\":" + std::string(500, '[') + std::string(500, ']') + ",\"id\":4}]";
    // The id comes after the nested value, so reading 4 proves that the decoder found the right
    // end of the skipped member and went on with the same record.
    auto alerts = decodeAlerts(skipped);
    ASSERT_TRUE(alerts) << alerts.error().text();
    EXPECT_EQ((*alerts)[0].ID, 4);
    // A long text with escapes survives intact.
    std::string big(1 << 20, 'x');
    // The message is 1,048,576 letters followed by two escapes, which must come out as the
    // character é and a real newline. Comparing the whole string also catches a loss in the
    // middle, which a check of the size alone could miss.
    auto large = decodeAlerts("[{\"message\":\"" + big + "\\u00e9\\n\"}]");
    ASSERT_TRUE(large);
    EXPECT_EQ((*large)[0].Message, big + "\u00e9\n");
}

// What one parse of the whole text says about it: empty when it is valid JSON.
std::string wholeParseError(const std::string& json) {
    // Serves as the reference that the element-by-element readers are held to. The root element
    // refers to memory owned by the parser, so both stay local and only the error text, copied
    // into a string, leaves the function.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    auto error = parser.parse(json).get(root);
    return error == simdjson::SUCCESS ? "" : simdjson::error_message(error);
}

// Malformed list texts, most of them after valid elements.
const std::vector<std::string> MalformedLists = {
    R"([{"id":1},{"id":2},tru])",
    R"([{"id":1},{"id":2}] x)",
    R"([{"id":1},{"id":2}][])",
    R"([{"id":1},])",
    R"([{"id":1},,{"id":2}])",
    R"([{"id":1} {"id":2}])",
    R"([{"id":1},{"id":2})",
    R"([{"id":1},{"id":2)",
    R"([{"id":1},{"message":"open]",)",
    R"([{"id":1},{"a":[}],{}])",
    R"([{"id":1},{"id":2}})",
    R"([{"id":"7"},{"id":2},tru])",  // malformed wins over the earlier wrong kind
    "[{\"id\":1},{\"message\":\"\xff\"}]",
    "[{\"id\":1},{\"message\":\"a\\q\"}]",
};

// Lists are read one element at a time; a malformed text anywhere, even after valid elements or
// after an element with a value of the wrong kind, still fails the whole answer, with the error
// one parse of the whole text gives.
TEST(DecodeAlerts, MalformedAfterValidElementsFailsAsMalformed) {
    for (const std::string& json : MalformedLists) {
        std::string expected = wholeParseError(json);
        // Guards the table itself: an entry that happened to be valid JSON would have no expected
        // error, and the comparison below would mean nothing.
        ASSERT_FALSE(expected.empty()) << json;
        auto alerts = decodeAlerts(json);
        ASSERT_FALSE(alerts) << json;
        EXPECT_EQ(alerts.error().text(), expected) << json;
        // For the decision and hub item readers only the refusal is checked; the error text is
        // compared for alerts alone.
        EXPECT_FALSE(decodeDecisions(json)) << json;
        EXPECT_FALSE(decodeHubItems(json)) << json;
    }
}

TEST(DecodeAlerts, ElementBoundariesIgnoreBracketsAndCommasInStrings) {
    // The first message holds brackets, commas, a brace and an escaped quote, and must decode to
    // ],[{"}, in one piece. The second is an escaped backslash right before the closing quote: a
    // scanner that took that quote as escaped would run on into the next member. The elements are
    // also separated by mixed whitespace, and the null between them still counts, which makes
    // four.
    auto alerts = decodeAlerts(
        " \n[ {\"message\":\"],[{\\\"},\",\"id\":1} "
        ",\n{\"message\":\"\\\\\",\"id\":2},null\t,{\"events\":[{},{}]}\r\n]\n ");
    ASSERT_TRUE(alerts) << alerts.error().text();
    ASSERT_EQ(alerts->size(), 4u);
    EXPECT_EQ((*alerts)[0].Message, "],[{\"},");
    EXPECT_EQ((*alerts)[0].ID, 1);
    EXPECT_EQ((*alerts)[1].Message, "\\");
    EXPECT_EQ((*alerts)[1].ID, 2);
    EXPECT_EQ((*alerts)[2].ID, 0);
    EXPECT_EQ((*alerts)[3].Events.size(), 2u);
    // Whitespace inside or after an empty list must not be taken for an element.
    for (const char* json : {"[]", " [ \n ] ", "[]\n"}) {
        auto empty = decodeAlerts(json);
        ASSERT_TRUE(empty) << json;
        EXPECT_TRUE(empty->empty()) << json;
    }
}

// An element may nest exactly as deep as it could inside one parse of the whole text.
TEST(DecodeAlerts, NestingLimitIsThatOfTheWholeText) {
    bool sawValid = false, sawTooDeep = false;
    for (size_t depth : {1020u, 1021u, 1022u, 1023u, 1024u, 1025u}) {
        // The outer list and the element's object add two levels, so these texts nest 1022 to 1027
        // deep, around simdjson's default limit of 1024. The expected outcome is not written down
        // but asked from a parse of the whole text, so a reader that gave each element the full
        // limit, forgetting the enclosing list, would disagree near the edge.
        std::string json = "[{\"id\":3},{\"labels\":" + std::string(depth, '[') + std::string(depth, ']') + "}]";
        bool valid = wholeParseError(json).empty();
        (valid ? sawValid : sawTooDeep) = true;
        auto alerts = decodeAlerts(json);
        EXPECT_EQ(bool(alerts), valid) << depth;
    }
    EXPECT_TRUE(sawValid && sawTooDeep);  // the cases straddle the limit
}

// Elements of growing size, past the room the element parser starts with.
TEST(DecodeAlerts, ElementsLargerThanTheFirstRoom) {
    std::string json = "[";
    // The order of the sizes matters: a small element, one that forces growth, a small one again,
    // a larger one that forces growth again, and one that fits in the room already gained. This
    // covers both growing and reusing the room after a bigger element.
    for (size_t size : {10u, 70000u, 10u, 200000u, 150000u}) {
        // The size is above one as soon as something follows the opening bracket, so each element
        // but the first gets a comma before it.
        if (json.size() > 1) json += ",";
        json += "{\"message\":\"" + std::string(size, 'm') + "\"}";
    }
    json += "]";
    auto alerts = decodeAlerts(json);
    ASSERT_TRUE(alerts) << alerts.error().text();
    ASSERT_EQ(alerts->size(), 5u);
    EXPECT_EQ((*alerts)[1].Message.size(), 70000u);
    EXPECT_EQ((*alerts)[3].Message.size(), 200000u);
    EXPECT_EQ((*alerts)[4].Message.size(), 150000u);
}

// Pins the mapping on an answer with all levels filled: alert, source, decisions, events and their
// meta. The AS number and the duration stay text exactly as the engine wrote them. The sizes are
// asserted before indexing, since reading past the end of a short list would be undefined.
TEST(DecodeAlerts, RealEngineAnswer) {
    auto alerts = decodeAlerts(fixture("lapi-alerts.json"));
    ASSERT_TRUE(alerts) << alerts.error().text();
    ASSERT_EQ(alerts->size(), 2u);
    const Alert& first = (*alerts)[0];
    EXPECT_EQ(first.ID, 6);
    EXPECT_EQ(first.Capacity, 5);
    EXPECT_EQ(first.EventsCount, 6);
    EXPECT_EQ(first.MachineID, "palisor");
    EXPECT_EQ(first.Source.AsNumber, "64500");
    EXPECT_EQ(first.Source.CN, "FR");
    EXPECT_DOUBLE_EQ(first.Source.Latitude, 48.85);
    ASSERT_EQ(first.Decisions.size(), 1u);
    EXPECT_EQ(first.Decisions[0].Value, "203.0.113.50");
    EXPECT_EQ(first.Decisions[0].Duration, "3h59m59.334358291s");
    ASSERT_EQ(first.Events.size(), 2u);
    ASSERT_EQ(first.Events[0].Meta.size(), 4u);
    EXPECT_EQ(first.Events[0].Meta[3].Key, "target_user");
    EXPECT_EQ(first.Events[0].Meta[3].Value, "root");
    EXPECT_TRUE((*alerts)[1].Events.empty());
}

// countAlerts, and the listing rows and summaries, must accept exactly what decodeAlerts accepts:
// the same alerts (ids, shown fields, decisions counted), or the same error.
void expectCountAgrees(std::string_view json) {
    // All four readers get the same text, with decodeAlerts as the reference. Nothing here says
    // whether the text should be accepted, so callers that care must check the outcome themselves.
    auto alerts = decodeAlerts(json);
    auto count = countAlerts(json);
    auto rows = decodeAlertRows(json);
    auto summaries = decodeAlertSummaries(json);
    // Failure messages carry at most the first 200 bytes, since some inputs are a megabyte long.
    std::string shown(json.substr(0, 200));
    // If the two disagree, exactly one of them holds an error, and the conditional picks that one
    // for the message. These are ASSERTs because the values are dereferenced below; a failure
    // leaves only this helper, so the caller's loop goes on to its next input.
    ASSERT_EQ(bool(count), bool(alerts)) << shown << ": " << (alerts ? count.error() : alerts.error()).text();
    ASSERT_EQ(bool(rows), bool(alerts)) << shown << ": " << (alerts ? rows.error() : alerts.error()).text();
    ASSERT_EQ(bool(summaries), bool(alerts)) << shown << ": " << (alerts ? summaries.error() : alerts.error()).text();
    // When the answer is refused, the error texts must match as well. There are no values to
    // compare after that, and reading them would be invalid, hence the early return.
    if (!alerts) {
        EXPECT_EQ(count.error().text(), alerts.error().text()) << shown;
        EXPECT_EQ(rows.error().text(), alerts.error().text()) << shown;
        EXPECT_EQ(summaries.error().text(), alerts.error().text()) << shown;
        return;
    }
    EXPECT_EQ(*count, alerts->size()) << shown;
    ASSERT_EQ(rows->size(), alerts->size()) << shown;
    ASSERT_EQ(summaries->size(), alerts->size()) << shown;
    for (size_t i = 0; i < alerts->size(); ++i) {
        const Alert& a = (*alerts)[i];
        // Rows and summaries are both read through an AlertRow pointer, so one set of checks
        // covers the fields they share.
        const AlertRow* read[] = {&(*rows)[i], &(*summaries)[i]};
        for (const AlertRow* row : read) {
            EXPECT_EQ(row->ID, a.ID) << shown;
            EXPECT_EQ(row->CreatedAt, a.CreatedAt) << shown;
            EXPECT_EQ(row->Scenario, a.Scenario) << shown;
            EXPECT_EQ(row->Source.Value, a.Source.Value) << shown;
            EXPECT_EQ(row->Source.CN, a.Source.CN) << shown;
            EXPECT_EQ(row->EventsCount, a.EventsCount) << shown;
            EXPECT_EQ(row->StartAt, a.StartAt) << shown;
            // The rows carry only the number of decisions, as a signed integer; the cast keeps the
            // comparison from mixing signed and unsigned values.
            EXPECT_EQ(row->DecisionCount, static_cast<int64_t>(a.Decisions.size())) << shown;
        }
        // Summaries also carry the decisions themselves, of which the value and the duration are
        // compared, in order.
        ASSERT_EQ((*summaries)[i].Decisions.size(), a.Decisions.size()) << shown;
        for (size_t d = 0; d < a.Decisions.size(); ++d) {
            EXPECT_EQ((*summaries)[i].Decisions[d].Value, a.Decisions[d].Value) << shown;
            EXPECT_EQ((*summaries)[i].Decisions[d].Duration, a.Decisions[d].Duration) << shown;
        }
    }
}

TEST(CountAlerts, AgreesWithDecodeAlertsOnTheDecodingCases) {
    // Besides the inputs of the tests above, the list has valid JSON that is not a list ({}, 7,
    // true) and duplicate or case-folded keys with a wrong kind in either position. A reader that
    // looked only at the last duplicate would accept some of these while decodeAlerts refuses
    // them.
    std::vector<std::string> inputs = {
        "",
        " ",
        "null",
        " null\n",
        "[]",
        " [ \n ] ",
        "[]\n",
        "[null]",
        "[null,{},null]",
        "{}",
        "7",
        "true",
        R"([{"id":7,"decisions":null,"source":null,"message":null,"capacity":null}, null])",
        R"([{"source":{"ip":"1.2.3.4"},"source":{"cn":"FR"}}])",
        R"([{"source":{"ip":3},"source":null}])",  // the earlier duplicate is read too
        R"([{"source":null,"source":{"ip":3}}])",
        R"([{"id":1,"ID":"x"}])",
        R"([{"ID":"x","id":1}])",
        R"([{"Source":{"IP":1}}])",
        R"([{"id":9223372036854775807,"capacity":-2147483648,"source":{"latitude":5,"longitude":-1e2}}])",
        R"([{"id":1},{"id":2},{"labels":[1,{"deep":[null]}],"events":[{"meta":null},null,{"meta":[null,{}]}]}])",
        " \n[ {\"message\":\"],[{\\\"},\",\"id\":1} "
        ",\n{\"message\":\"\\\\\",\"id\":2},null\t,{\"events\":[{},{}]}\r\n]\n ",
        "[{\"labels\":" + std::string(5000, '[') + std::string(5000, ']') + "}]",
        "[{\"labels\":" + std::string(500, '[') + std::string(500, ']') + ",\"id\":4}]",
        "[{\"message\":\"" + std::string(1 << 20, 'x') + "\\u00e9\\n\"}]",
    };
    // The shared tables are added whole, so a row added for decodeAlerts is checked here without
    // further work.
    for (const KindCase& c : AlertKindCases) inputs.emplace_back(c.json);
    inputs.insert(inputs.end(), MalformedLists.begin(), MalformedLists.end());
    for (size_t depth : {1020u, 1021u, 1022u, 1023u, 1024u, 1025u}) {
        inputs.push_back("[{\"id\":3},{\"labels\":" + std::string(depth, '[') + std::string(depth, ']') + "}]");
    }
    std::string growing = "[";
    for (size_t size : {10u, 70000u, 10u, 200000u, 150000u}) {
        if (growing.size() > 1) growing += ",";
        growing += "{\"message\":\"" + std::string(size, 'm') + "\"}";
    }
    inputs.push_back(growing + "]");
    for (const std::string& json : inputs) expectCountAgrees(json);
}

TEST(CountAlerts, AgreesWithDecodeAlertsOnTheFixturesAndEveryCutOfTheEngineAnswer) {
    // Most of these files are not alert answers. That does not matter here, because a refusal is
    // as good as an acceptance so long as the four readers agree on it.
    for (const char* name : {"lapi-alerts.json", "decisions-list.json", "decisions-list-empty.json",
                             "bouncers-list.json", "machines-list.json", "parsers-list.json", "collections-list.json",
                             "collections-list-all.json", "scenarios-list.json", "postoverflows-list.json"}) {
        SCOPED_TRACE(name);
        expectCountAgrees(fixture(name));
    }
    // Agreement alone would also hold if all the readers refused the answer, so the count of the
    // real one is pinned as a number.
    auto real = countAlerts(fixture("lapi-alerts.json"));
    ASSERT_TRUE(real) << real.error().text();
    EXPECT_EQ(*real, 2u);
    const std::string good = fixture("lapi-alerts.json");
    // Each cut is a view into the full string, so the bytes after its end are still the rest of
    // the answer, and a reader that ran past the end would find them and could disagree. All four
    // readers run on each prefix, so the running time grows steeply with the size of the fixture.
    for (size_t cut = 0; cut < good.size(); ++cut) expectCountAgrees(std::string_view(good).substr(0, cut));
}

// Every key of every record inside an alert, under its exact and its folded name, holding a
// value of every kind: the counting reading refuses exactly the values the decoding refuses.
TEST(CountAlerts, AgreesWithDecodeAlertsForEveryKeyAndKind) {
    // A spot in an alert answer where a member can be put. The text before, one quoted key with
    // its value, and the text after must together form a complete answer: for the source record,
    // key ip and value 0 give [{"source":{"ip":0}}].
    struct Place {
        std::string before, after;
        std::vector<std::string> keys;
    };
    const Place places[] = {
        {"[{",
         "}]",
         {"id",        "uuid",       "capacity", "created_at",  "decisions", "events",        "events_count",
          "leakspeed", "machine_id", "message",  "remediation", "scenario",  "scenario_hash", "scenario_version",
          "simulated", "source",     "start_at", "stop_at",     "ID",        "Source",        "EVENTS",
          "labels"}},
        {R"([{"source":{)",
         "}}]",
         {"as_name", "as_number", "cn", "ip", "latitude", "longitude", "range", "scope", "value", "IP"}},
        {R"([{"id":1},{"decisions":[null,{)",
         "}]}])",
         {"id", "origin", "type", "scope", "value", "duration", "scenario", "simulated", "until", "Until"}},
        {R"([{"events":[{)", "}]}])", {"meta", "timestamp", "Meta"}},
        {R"([{"events":[{"meta":[{)", "}]}]}])", {"key", "value", "KEY"}},
    };
    // The values cover each JSON kind, the numbers just outside the integer ranges, and containers
    // that are right outside but wrong inside. Under "source", for example, {"ip":1} is an object
    // as required, yet must be refused for the number in it, while {"ip":"a"} passes.
    const char* values[] = {"null",
                            "0",
                            "-1",
                            "1.5",
                            "5.0",
                            "1e3",
                            "9223372036854775808",
                            "2147483648",
                            "-2147483649",
                            R"("s")",
                            R"("")",
                            "true",
                            "false",
                            "[]",
                            "[null]",
                            "[{}]",
                            "[1]",
                            R"([{"key":"k"}])",
                            R"([{"key":2}])",
                            "{}",
                            R"({"ip":1})",
                            R"({"ip":"a"})"};
    // The helper accepts either outcome, so these counters show that the table exercised both and
    // that the agreement is not an empty one.
    int accepted = 0, refused = 0;
    for (const Place& place : places) {
        for (const std::string& key : place.keys) {
            for (const char* value : values) {
                std::string json = place.before + "\"" + key + "\":" + value + place.after;
                expectCountAgrees(json);
                (decodeAlerts(json) ? accepted : refused) += 1;
            }
        }
    }
    EXPECT_GT(accepted, 0);  // the table holds both outcomes
    EXPECT_GT(refused, 0);
}

// Each member has a value of its own, so two fields swapped in the mapping would show up. Duration
// and until are kept as text and not interpreted.
TEST(DecodeDecisions, PlainDecisionObjects) {
    auto decisions = decodeDecisions(
        R"([{"id":3,"origin":"cscli","type":"ban","scope":"Ip","value":"192.0.2.1","duration":"4h","scenario":"manual","simulated":true,"until":"u"}])");
    ASSERT_TRUE(decisions) << decisions.error().text();
    ASSERT_EQ(decisions->size(), 1u);
    const Decision& d = (*decisions)[0];
    EXPECT_EQ(d.ID, 3);
    EXPECT_EQ(d.Origin, "cscli");
    EXPECT_EQ(d.Type, "ban");
    EXPECT_EQ(d.Scope, "Ip");
    EXPECT_EQ(d.Value, "192.0.2.1");
    EXPECT_EQ(d.Duration, "4h");
    EXPECT_EQ(d.Scenario, "manual");
    EXPECT_TRUE(d.Simulated);
    EXPECT_EQ(d.Until, "u");
}

// The elements of this answer are alerts, and the result is their decisions in one flat list. The
// size of 5 therefore counts decisions, not elements.
TEST(DecodeDecisions, RealEngineAlertsHoldingDecisions) {
    auto decisions = decodeDecisions(fixture("decisions-list.json"));
    ASSERT_TRUE(decisions) << decisions.error().text();
    ASSERT_EQ(decisions->size(), 5u);
    EXPECT_EQ((*decisions)[0].ID, 6);
    EXPECT_EQ((*decisions)[0].Origin, "crowdsec");
    EXPECT_EQ((*decisions)[0].Value, "203.0.113.50");
    EXPECT_EQ((*decisions)[1].Scope, "Country");
    EXPECT_EQ((*decisions)[1].Type, "throttle");
    EXPECT_EQ((*decisions)[1].Value, "DE");
    EXPECT_EQ((*decisions)[4].Value, "10.0.0.0/24");
    EXPECT_EQ((*decisions)[4].Scenario, "manual 'captcha' from 'palisor'");

    auto empty = decodeDecisions(fixture("decisions-list-empty.json"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(DecodeDecisions, AlertsWithSeveralOrNoDecisionsMixWithDecisionObjects) {
    // An element with a list under "decisions" gives its decisions and not itself; null or an
    // empty list gives nothing. An element without that key is taken as a decision. Here that
    // makes 2 + 0 + 0 + 1 + 1 = 4, in the order of the text, which puts id 3 at index 2.
    auto decisions = decodeDecisions(R"([
        {"id":10,"decisions":[{"id":1,"value":"a"},{"id":2,"value":"b"}]},
        {"id":11,"decisions":null},
        {"id":12,"decisions":[]},
        {"id":3,"value":"c"},
        {"id":13,"decisions":"text"}])");
    ASSERT_TRUE(decisions) << decisions.error().text();
    ASSERT_EQ(decisions->size(), 4u);
    EXPECT_EQ((*decisions)[0].Value, "a");
    EXPECT_EQ((*decisions)[1].Value, "b");
    EXPECT_EQ((*decisions)[2].ID, 3);
    EXPECT_EQ((*decisions)[3].ID, 13);  // "decisions" not a list: read as a decision object

    // Once "decisions" is a list, its entries are decoded strictly, and a wrong kind in one of
    // them fails the whole answer. There is no falling back to reading the outer element as a
    // decision.
    auto wrong = decodeDecisions(R"([{"id":10,"decisions":[{"value":1}]}])");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), R"(cannot decode number into text field "value")");
}

TEST(DecodeBouncers, RealEngineAnswer) {
    auto bouncers = decodeBouncers(fixture("bouncers-list.json"));
    ASSERT_TRUE(bouncers) << bouncers.error().text();
    ASSERT_EQ(bouncers->size(), 1u);
    EXPECT_EQ((*bouncers)[0].Name, "testb");
    EXPECT_EQ((*bouncers)[0].AuthType, "api-key");
    // Times are kept as text down to the last fractional digit; the decoder does not convert or
    // shorten them.
    EXPECT_EQ((*bouncers)[0].CreatedAt, "2026-12-20T04:29:04.155080252Z");
    EXPECT_EQ((*bouncers)[0].LastPull, "2026-12-20T04:29:04.155081153Z");
}

TEST(DecodeMachines, RealEngineAnswer) {
    auto machines = decodeMachines(fixture("machines-list.json"));
    ASSERT_TRUE(machines) << machines.error().text();
    ASSERT_EQ(machines->size(), 1u);
    const Machine& m = (*machines)[0];
    EXPECT_EQ(m.MachineID, "palisor");
    EXPECT_EQ(m.IPAddress, "127.0.0.1");
    EXPECT_TRUE(m.IsValidated);
    EXPECT_EQ(m.AuthType, "password");
    EXPECT_EQ(m.LastHeartbeat, "2026-12-20T04:48:29.573863527Z");
    // The engine writes "created_at" and "last_push", which are not the record's keys.
    EXPECT_EQ(m.CreatedAt, "");
    EXPECT_EQ(m.LastPush, "");
}

TEST(DecodeHubItems, ArrayObjectOrNull) {
    auto bare = decodeHubItems(R"([{"name":"a","installed":true}])");
    ASSERT_TRUE(bare) << bare.error().text();
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_EQ((*bare)[0].Name, "a");

    // In the wrapped form the items sit in lists under member names, and the result holds the
    // items without those names.
    auto wrapped = decodeHubItems(R"({"parsers":[{"name":"a"},{"name":"b"}]})");
    ASSERT_TRUE(wrapped) << wrapped.error().text();
    EXPECT_EQ(wrapped->size(), 2u);

    // All of these mean no items. The last one shows that the member name need not be a known one
    // and that null counts as an empty list.
    for (const char* json : {"{}", "null", "[]", R"({"postoverflows":[]})", R"({"x":null})"}) {
        auto empty = decodeHubItems(json);
        ASSERT_TRUE(empty) << json << ": " << empty.error().text();
        EXPECT_TRUE(empty->empty()) << json;
    }
}

// An array that cannot be read as items is reported as the wrong kind for the object form, so the
// first message says nothing about "name". A fault below a named list is reported precisely, with
// the field at fault. The fourth case shows that a readable first list does not excuse a bad
// second one.
TEST(DecodeHubItems, FailureReportsTheObjectReading) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"([{"name":1}])", "cannot decode array into object of hub item lists"},
        {R"("text")", "cannot decode string into object of hub item lists"},
        {R"({"parsers":{"name":"a"}})", R"(cannot decode object into list field "parsers")"},
        {R"({"parsers":[],"scenarios":7})", R"(cannot decode number into list field "scenarios")"},
        {R"({"parsers":[{"installed":"yes"}]})", R"(cannot decode string into boolean field "installed")"},
    };
    for (const auto& c : cases) {
        auto items = decodeHubItems(c.json);
        ASSERT_FALSE(items) << c.json;
        EXPECT_EQ(items.error().text(), c.message) << c.json;
    }
}

// When an item carries its own flags, they win over the status text: "enabled,tainted" is kept as
// it is, yet Installed and Tainted stay false. In the same way "version" and "path" are used
// although "local_version" and "local_path" are present with other values.
TEST(DecodeHubItems, RecordShapeIsTakenAsWritten) {
    auto items = decodeHubItems(
        R"([{"name":"a","installed":false,"status":"enabled,tainted","local_version":"9","local_path":"/p",
             "version":"1.0","path":"/q","up_to_date":false,"tainted":false,"local":false,"author":"me","stage":"s01"}])");
    ASSERT_TRUE(items) << items.error().text();
    const HubItem& item = (*items)[0];
    EXPECT_FALSE(item.Installed);
    EXPECT_FALSE(item.Tainted);
    EXPECT_FALSE(item.UpToDate);
    EXPECT_EQ(item.Version, "1.0");
    EXPECT_EQ(item.Path, "/q");
    EXPECT_EQ(item.Author, "me");
    EXPECT_EQ(item.Stage, "s01");
    EXPECT_EQ(item.Status, "enabled,tainted");
}

// Here the items have no flags of their own, so the status text supplies them. "enabled" means
// installed, and "tainted" and "local" each set their flag. Up to date needs "enabled" without
// "update-available" or "tainted": "enabled,local" still counts as up to date, while "disabled"
// and an empty status do not.
TEST(DecodeHubItems, EngineShapeDerivesFlagsFromStatus) {
    struct Case {
        const char* status;
        bool installed, tainted, local, upToDate;
    } cases[] = {
        {"enabled", true, false, false, true},
        {"enabled,update-available", true, false, false, false},
        {"enabled,tainted", true, true, false, false},
        {"enabled,local", true, false, true, true},
        {"disabled", false, false, false, false},
        {"disabled,update-available", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        // The first literal is wrapped in a std::string because two plain literals cannot be
        // joined with +. Neither "version" nor "path" is written, so the values expected below
        // must come from "local_version" and "local_path".
        std::string json =
            std::string(R"({"scenarios":[{"name":"x","local_version":"0.2","local_path":"/etc/x.yaml",)") +
            R"("utf8_status":"u","status":")" + c.status + R"("}]})";
        auto items = decodeHubItems(json);
        ASSERT_TRUE(items) << items.error().text();
        const HubItem& item = (*items)[0];
        EXPECT_EQ(item.Installed, c.installed) << c.status;
        EXPECT_EQ(item.Tainted, c.tainted) << c.status;
        EXPECT_EQ(item.Local, c.local) << c.status;
        EXPECT_EQ(item.UpToDate, c.upToDate) << c.status;
        EXPECT_EQ(item.Status, c.status);
        EXPECT_EQ(item.Version, "0.2");
        EXPECT_EQ(item.Path, "/etc/x.yaml");
    }
}

TEST(DecodeHubItems, RealEngineLists) {
    auto parsers = decodeHubItems(fixture("parsers-list.json"));
    ASSERT_TRUE(parsers) << parsers.error().text();
    ASSERT_EQ(parsers->size(), 7u);
    EXPECT_EQ((*parsers)[0].Name, "crowdsecurity/apache2-logs");
    EXPECT_EQ((*parsers)[0].Version, "1.3");
    EXPECT_EQ((*parsers)[0].Path, "/etc/crowdsec/parsers/s01-parse/apache2-logs.yaml");
    EXPECT_EQ((*parsers)[0].Description, "Parse Apache2 access and error logs");
    EXPECT_TRUE((*parsers)[0].Installed);
    EXPECT_TRUE((*parsers)[0].UpToDate);

    // This list also holds items that are not installed, so it checks the derived flag on real
    // data in both directions: 6 of the 78 items are installed.
    auto all = decodeHubItems(fixture("collections-list-all.json"));
    ASSERT_TRUE(all) << all.error().text();
    int installed = 0;
    for (const HubItem& item : *all) installed += item.Installed ? 1 : 0;
    EXPECT_EQ(installed, 6);
    EXPECT_EQ(all->size(), 78u);

    for (const char* name : {"collections-list.json", "scenarios-list.json"}) {
        auto items = decodeHubItems(fixture(name));
        ASSERT_TRUE(items) << name;
        EXPECT_FALSE(items->empty());
    }
    // The fixture is a valid answer without items, so the test asks for success with an empty
    // list, not for a failure.
    auto overflows = decodeHubItems(fixture("postoverflows-list.json"));
    ASSERT_TRUE(overflows);
    EXPECT_TRUE(overflows->empty());
}

TEST(DecodeHubItemDetail, ListsOfNamesAndTheirFaults) {
    // A null among the names becomes an empty text and keeps its place, so positions in the list
    // stay those of the answer. A null list is empty, and the nested "versions" object is skipped.
    auto detail = decodeHubItemDetail(
        R"({"name":"c","Parsers":["a",null,"b"],"scenarios":null,"versions":{"0.1":{"digest":"x"}},"tainted":true})");
    ASSERT_TRUE(detail) << detail.error().text();
    EXPECT_EQ(detail->Name, "c");
    EXPECT_EQ(detail->Parsers, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(detail->Scenarios.empty());
    EXPECT_TRUE(detail->Tainted);

    // Unlike the list readers, this one refuses null, since there is no item to return. A bad
    // entry inside a list of names is reported under the name of the list.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"parsers":["a",1]})", R"(cannot decode number into text field "parsers")"},
        {R"({"parsers":"a"})", R"(cannot decode string into list field "parsers")"},
        {"null", "cannot decode null into hub item"},
        {"[]", "cannot decode array into hub item"},
    };
    for (const auto& [json, error] : refused) {
        auto bad = decodeHubItemDetail(json);
        ASSERT_FALSE(bad) << json;
        EXPECT_EQ(bad.error().text(), error) << json;
    }
}

TEST(DecodeLoginResponse, FirstValueOnly) {
    // Reading stops at the end of the first object, so what follows may even be malformed. The
    // list readers differ here: they refuse text after the value.
    auto response = decodeLoginResponse(R"({"code":200,"expire":"2026-12-20T05:48:29Z","token":"abc"} trailing {)");
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->Token, "abc");
    EXPECT_EQ(response->Expire, "2026-12-20T05:48:29Z");

    // The token holds a closing brace, an escaped quote and an opening brace. Finding the end by
    // counting braces without regard to strings would cut the object short. The second object must
    // be ignored, so the token is not "b".
    auto braces = decodeLoginResponse(R"({"token":"a}\"{"}{"token":"b"})");
    ASSERT_TRUE(braces) << braces.error().text();
    EXPECT_EQ(braces->Token, "a}\"{");

    // Ignoring what follows does not loosen the first value itself: it must be complete, present
    // and of the right kinds.
    EXPECT_FALSE(decodeLoginResponse(R"({"token":"abc")"));
    EXPECT_FALSE(decodeLoginResponse(""));
    auto wrong = decodeLoginResponse(R"({"token":5})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), R"(cannot decode number into text field "token")");
    auto array = decodeLoginResponse("[]");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().text(), "cannot decode array into login answer");
}

TEST(EncodeLoginRequest, TwoMembersInOrderWithEscaping) {
    // The comparison is on the exact text, so member order and the absence of spaces are fixed
    // too. An empty password is still written, while an empty list of scenarios leaves its member
    // out.
    EXPECT_EQ(encodeLoginRequest({"palisor", "", {}}), R"({"machine_id":"palisor","password":""})");
    EXPECT_EQ(encodeLoginRequest({"m\"x", "p\\w\n\t\x01/é", {}}),
              "{\"machine_id\":\"m\\\"x\",\"password\":\"p\\\\w\\n\\t\\u0001/é\"}");
    EXPECT_EQ(encodeLoginRequest({"m", "p", {"a", "b"}}), R"({"machine_id":"m","password":"p","scenarios":["a","b"]})");
}

// One alert for its page: labels and meta kept, every decision counted and checked, only the
// first ones built, the active ones (time left above zero) counted.
TEST(DecodeAlertDetail, KeepsTheFirstDecisionsAndCountsThemAll) {
    const std::string json =
        R"({"id":6,"labels":["a","b"],"meta":[{"key":"k","value":"v"}],"events":[{"meta":[{"key":"source_ip",)"
        R"("value":"203.0.113.50"}],"timestamp":"t"}],"scenario_version":"0.1","capacity":5,"leakspeed":"10s",)"
        R"("decisions":[{"id":1,"duration":"3h59m59.3s"},{"id":2,"duration":"-1h0m0s"},{"id":3,"duration":"1s"}]})";
    // The second argument caps how many decisions are built, here one of three. DecisionCount
    // still covers all three. ActiveDecisionCount is 2 because 3h59m59.3s and 1s are above zero
    // and -1h0m0s is not, so active ones past the cap are counted as well.
    auto detail = decodeAlertDetail(json, 1);
    ASSERT_TRUE(detail.ok()) << detail.error().text();
    EXPECT_EQ(detail->Labels, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(detail->Meta.size(), 1U);
    EXPECT_EQ(detail->Meta[0].Value, "v");
    ASSERT_EQ(detail->Events.size(), 1U);
    EXPECT_EQ(detail->Events[0].Meta[0].Key, "source_ip");
    ASSERT_EQ(detail->Decisions.size(), 1U);
    EXPECT_EQ(detail->Decisions[0].ID, 1);
    EXPECT_EQ(detail->DecisionCount, 3);
    EXPECT_EQ(detail->ActiveDecisionCount, 2);
    EXPECT_EQ(detail->ScenarioVersion, "0.1");
    // A decision past the cap is checked all the same; null is no alert.
    EXPECT_FALSE(decodeAlertDetail(R"({"decisions":[{"id":1},{"id":"x"}]})", 1).ok());
    // In a list a null element becomes a zero alert; asked for a single alert, the decoder reports
    // an error instead, so a caller cannot mistake null for an alert with ID 0.
    EXPECT_FALSE(decodeAlertDetail("null", 1).ok());
}

// The engine leaves "remediation" unset on alerts that hold bans: unset (or null) is not recorded,
// never false.
TEST(DecodeAlertDetail, RemediationUnsetIsNotRecorded) {
    // Remediation is false both when the engine said false and when it said nothing, so
    // RemediationRecorded has to be read first to tell the two apart.
    struct Case {
        const char* json;
        bool recorded;
        bool remediation;
    };
    for (const Case& c :
         {Case{R"({"id":1})", false, false}, Case{R"({"id":1,"remediation":null})", false, false},
          Case{R"({"id":1,"remediation":false})", true, false}, Case{R"({"id":1,"remediation":true})", true, true}}) {
        auto detail = decodeAlertDetail(c.json, 1);
        ASSERT_TRUE(detail.ok()) << c.json;
        EXPECT_EQ(detail->RemediationRecorded, c.recorded) << c.json;
        EXPECT_EQ(detail->Remediation, c.remediation) << c.json;
    }
    // Being optional does not make the member lenient: a text where a boolean belongs fails the
    // decoding and is not treated as unset.
    EXPECT_FALSE(decodeAlertDetail(R"({"id":1,"remediation":"yes"})", 1).ok());
}

}  // namespace
}  // namespace palisor::crowdsec
