// The metrics table parser over box-drawn, ASCII and mixed-in log text.
#include "crowdsec/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace palisor::crowdsec {
namespace {

using Cells = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the metrics parser from the bottom up: first the helpers that judge or split a single
// line, then parseMetricsOutput on whole texts. Lines fall into borders, titles, rows and log
// text; the first row under a title gives the headers and later ones the data. The helper cases
// explain the section cases: a line that is neither a border nor holds a column separator can
// become a title, so a change to one helper shows up in the sections too.
TEST(IsTableBorder, Cases) {
    struct Case {
        const char* line;
        bool border;
    } cases[] = {
        {"+-----+----+", true},
        {"  ╭────────┬───────╮  ", true},
        {"├────────┼───────┤", true},
        {"╰────────┴───────╯\r", true},
        {"| --- | -- |", true},
        {"---", true},
        {"--", false},
        {" -- ", false},
        {"", false},
        {"┌──────┐", false},
        {"└──────┘", false},
        {"═══", false},
        {"===", false},
        {"--x--", false},
        {"-\xff-", false},
    };
    // Three dashes alone pass and two do not, padded or bare. Surrounding spaces and a trailing
    // carriage return are ignored, while a single foreign character or stray byte such as \xff
    // spoils the line.
    for (const auto& c : cases) EXPECT_EQ(isTableBorder(c.line), c.border) << c.line;
}

// Both the ASCII bar and the light box-drawn bar count, wherever they stand in the line. A title
// has neither, which is what sets it apart from a row.
TEST(ColSepInLine, Cases) {
    EXPECT_TRUE(colSepInLine("a | b"));
    EXPECT_TRUE(colSepInLine("a │ b"));
    EXPECT_FALSE(colSepInLine("Local Api Metrics:"));
    EXPECT_FALSE(colSepInLine("a ┃ b"));  // heavy vertical is not a separator
}

TEST(SplitTableRow, Cases) {
    EXPECT_THAT(splitTableRow("│ file:a │ 12    │"), ElementsAre("file:a", "12"));
    EXPECT_THAT(splitTableRow("│ file:b │       │"), ElementsAre("file:b"));
    // Blank cells are dropped, not kept as empty strings, so the cells after a gap move left: "c"
    // stands in the third column but comes back at index 1. A cell's index is therefore not its
    // column.
    EXPECT_THAT(splitTableRow("| a |  | c |"), ElementsAre("a", "c"));
    // The outer bars are optional: text before the first bar and after the last one counts as
    // cells.
    EXPECT_THAT(splitTableRow("lead | a | trail"), ElementsAre("lead", "a", "trail"));
    // Once the box-drawn bar divides the row, an ASCII bar is plain cell text.
    EXPECT_THAT(splitTableRow("│ a|b │ c │"), ElementsAre("a|b", "c"));
    EXPECT_THAT(splitTableRow("|  |   |"), IsEmpty());
    // Trimming covers Unicode spaces too, here the no-break space and the ideographic space.
    EXPECT_THAT(splitTableRow("|\u00a0x\u3000|"), ElementsAre("x"));
}

TEST(ParseMetricsOutput, WorkedBoxDrawnExample) {
    auto sections = parseMetricsOutput(
        "Acquisition Metrics:\n"
        "╭────────┬───────╮\n"
        "│ Source │ Lines │\n"
        "├────────┼───────┤\n"
        "│ file:a │ 12    │\n"
        "│ file:b │       │\n"
        "╰────────┴───────╯\n");
    // Fatal, because the checks below index sections[0].
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].Title, "Acquisition Metrics:");
    EXPECT_THAT(sections[0].Headers, ElementsAre("Source", "Lines"));
    // The second row has one cell where the header has two, since its blank cell is dropped.
    EXPECT_THAT(sections[0].Rows, ElementsAre(Cells{"file:a", "12"}, Cells{"file:b"}));
}

TEST(ParseMetricsOutput, RealEngineAsciiTables) {
    // Binary mode hands the parser the fixture's bytes unchanged, line endings included. If the
    // file cannot be opened the text stays empty and the section count below fails.
    std::ifstream in(std::string(PALISOR_FIXTURES_DIR) + "/crowdsec/metrics.txt", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto sections = parseMetricsOutput(buffer.str());
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].Title, "Local Api Metrics:");
    EXPECT_THAT(sections[0].Headers, ElementsAre("Route", "Method", "Hits"));
    ASSERT_EQ(sections[0].Rows.size(), 5u);
    EXPECT_THAT(sections[0].Rows[4], ElementsAre("/v1/watchers/login", "POST", "9"));
    EXPECT_EQ(sections[1].Title, "Local Api Machines Metrics:");
    EXPECT_THAT(sections[1].Headers, ElementsAre("Machine", "Route", "Method", "Hits"));
    EXPECT_EQ(sections[2].Title, "Local Api Decisions:");
    EXPECT_THAT(sections[2].Rows[1], ElementsAre("manual 'captcha' from 'palisor'", "cscli", "captcha", "1"));
    EXPECT_EQ(sections[3].Title, "Local Api Alerts:");
    EXPECT_EQ(sections[3].Rows.size(), 4u);
}

TEST(ParseMetricsOutput, CellsCutByTheToolAreJoined) {
    // cscli cuts cells past 60 characters with a hyphen and goes on in the first column of the
    // next line; a line that continues nothing keeps its own row.
    auto sections = parseMetricsOutput(
        "Acquisition Metrics:\n"
        "+--------------------------------------------------------------+------------+\n"
        "|                            Source                            | Lines read |\n"
        "+--------------------------------------------------------------+------------+\n"
        "| file:/tmp/rw/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/eng/logs/access- | 26         |\n"
        "| .log                                                         |            |\n"
        "| file:/tmp/rw/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa- | 10         |\n"
        "| aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa- |            |\n"
        "| /auth.log                                                    |            |\n"
        "| file:b-                                                      | 3          |\n"
        "|                                                              | .log       |\n"
        "| file:c                                                       | 4          |\n"
        "| more                                                         |            |\n"
        "| journalctl-                                                  |            |\n"
        "| -                                                            | 5          |\n"
        "+--------------------------------------------------------------+------------+\n");
    ASSERT_EQ(sections.size(), 1u);
    // "access-" and ".log" join with the hyphen removed; the next path runs over three lines and
    // its letters add up to 106. The others stay apart: after "file:b-" the first column is blank,
    // "file:c" has no hyphen before "more", and the line after "journalctl-" carries a 5 in its
    // second column. A lone cell is thus not enough to make a continuation.
    EXPECT_THAT(sections[0].Rows,
                ElementsAre(Cells{"file:/tmp/rw/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/eng/logs/access.log", "26"},
                            Cells{"file:/tmp/rw/" + std::string(106, 'a') + "/auth.log", "10"}, Cells{"file:b-", "3"},
                            Cells{".log"}, Cells{"file:c", "4"}, Cells{"more"}, Cells{"journalctl-"}, Cells{"-", "5"}));
}

TEST(ParseMetricsOutput, NothingToShow) {
    // Empty text, blank lines and pure log output must all give an empty list, not a section
    // without rows.
    for (const char* text : {"", "\n\n  \n", "time=\"x\" level=info msg=\"y\"\nlevel=warning msg=z\n"}) {
        EXPECT_THAT(parseMetricsOutput(text), IsEmpty()) << text;
    }
}

TEST(ParseMetricsOutput, SectionsWithoutDataRowsAreDropped) {
    auto sections = parseMetricsOutput(
        "| orphan | row |\n"  // before any title: ignored
        "First:\n"
        "Second:\n"  // First has no rows
        "| h1 | h2 |\n"
        "+----+----+\n"
        "Third:\n"  // Second has a header but no data rows
        "| a | b |\n"
        "| 1 | 2 |\n"
        "Fourth:\n"
        "| only | header |\n");
    // A section needs both a header and a data row to be kept. The check is made when the next
    // title arrives and again at the end of the text, which is where Fourth falls away.
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].Title, "Third:");
    EXPECT_THAT(sections[0].Headers, ElementsAre("a", "b"));
    EXPECT_THAT(sections[0].Rows, ElementsAre(Cells{"1", "2"}));
}

TEST(ParseMetricsOutput, SquareCornersStartAFalseSection) {
    auto sections = parseMetricsOutput(
        "Buckets:\n"
        "┌──────┬─────┐\n"
        "│ Name │ Hit │\n"
        "│ ssh  │ 3   │\n"
        "└──────┴─────┘\n");
    ASSERT_EQ(sections.size(), 1u);
    // The top line is no border and holds no vertical bar, so it is taken as a title. "Buckets:"
    // then has no rows and is dropped, and so is the section that the bottom line opens.
    EXPECT_EQ(sections[0].Title, "┌──────┬─────┐");
    EXPECT_THAT(sections[0].Headers, ElementsAre("Name", "Hit"));
    EXPECT_THAT(sections[0].Rows, ElementsAre(Cells{"ssh", "3"}));
}

TEST(ParseMetricsOutput, DashRowsTitlesCrlfAndLogLines) {
    auto sections = parseMetricsOutput(
        "  Parser   Metrics :  \r\n"
        "| Parser | Hits |\r\n"
        "| ------ | ---- |\r\n"
        "time=\"now\" level=info msg=\"mixed in\"\r\n"
        "| p1     | 7    |\r\n"
        "--\r\n"
        "| x | y |\r\n"
        "| 1 | 2 |");  // no final line feed
    ASSERT_EQ(sections.size(), 2u);
    // Only the ends are trimmed; the spaces inside the title stay as printed.
    EXPECT_EQ(sections[0].Title, "Parser   Metrics :");
    EXPECT_THAT(sections[0].Headers, ElementsAre("Parser", "Hits"));
    // The dash row is a border, not data, and the log line between it and "p1" neither ends the
    // section nor becomes a title.
    EXPECT_THAT(sections[0].Rows, ElementsAre(Cells{"p1", "7"}));
    // Two dashes are too short for a border, so the line opens a section of its own.
    EXPECT_EQ(sections[1].Title, "--");
    EXPECT_THAT(sections[1].Rows, ElementsAre(Cells{"1", "2"}));
}

TEST(ParseMetricsOutput, OverlongLineEndsTheReading) {
    std::string text = "T:\n| a |\n| 1 |\n";
    // 2 + 65535 + 2 = 65539 bytes before the line feed, past the limit.
    std::string longLine = "| " + std::string(65535, 'x') + " |\n";
    auto sections = parseMetricsOutput(text + longLine + "U:\n| b |\n| 2 |\n");
    // What came before the long line is kept, but nothing after it is read, so section "U:" never
    // appears.
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].Rows.size(), 1u);

    std::string fits = "| " + std::string(65531, 'y') + " |\n";  // 65535 bytes before the line feed
    auto kept = parseMetricsOutput(text + fits);
    ASSERT_EQ(kept.size(), 1u);
    // 65535 bytes is the longest line still read, so the long row counts as the second.
    EXPECT_EQ(kept[0].Rows.size(), 2u);
}

}  // namespace
}  // namespace palisor::crowdsec
