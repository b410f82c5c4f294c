// The list downloads: CSV fields (RFC 4180 quoting, formulas neutralised), the file's statement
// of a cut or a failure, the JSON shape, and through the whole chain the filter kept, the export
// links, and a big engine written out in chunks.
#include "handlers/export.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <thread>

#include "fakes/raw_http.h"
#include "handlers/alerts.h"
#include "handlers/decisions.h"
#include "handlers/harness.h"
#include "http/server.h"

namespace palisor::testing {
namespace {

using namespace std::string_literals;
using handlers::CellKind;
using handlers::ExportColumn;
using handlers::ExportFormat;
using handlers::TableExport;

// One raw cell and the exact bytes the CSV must hold for it, including any surrounding quotes.
struct FieldCase {
    std::string cell;
    std::string field;
};

class CsvField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CsvField, QuotedAndNeutralised) { EXPECT_EQ(handlers::csvField(GetParam().cell), GetParam().field); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvField,
    ::testing::Values(FieldCase{"", ""}, FieldCase{"192.0.2.1", "192.0.2.1"}, FieldCase{"a,b", "\"a,b\""},
                      FieldCase{"say \"hi\"", "\"say \"\"hi\"\"\""}, FieldCase{"=1+2", "'=1+2"},
                      FieldCase{"+33 1", "'+33 1"}, FieldCase{"-1h", "'-1h"}, FieldCase{"@SUM(A1)", "'@SUM(A1)"},
                      FieldCase{"a=b", "a=b"},
                      FieldCase{"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
                      FieldCase{"crowdsecurity/ssh-bf", "crowdsecurity/ssh-bf"},
                      // Control characters are shown as their pictures, and a formula behind them
                      // or behind spaces is neutralised all the same.
                      FieldCase{"\0=HYPERLINK(\"http://x\")"s, "\"'\u2400=HYPERLINK(\"\"http://x\"\")\""},
                      FieldCase{"\0=1+1"s, "'\u2400=1+1"}, FieldCase{"\x1b=1", "'\u241b=1"},
                      FieldCase{"\x1b[31mred", "\u241b[31mred"}, FieldCase{"  =1", "'  =1"},
                      FieldCase{" \t\r\n-2", "' \u2409\u240d\u240a-2"}, FieldCase{"\tx", "\u2409x"},
                      FieldCase{"\rx", "\u240dx"}, FieldCase{"two\nlines", "two\u240alines"},
                      FieldCase{"bell\a del\x7f", "bell\u2407 del\u2421"}, FieldCase{"a\x1f", "a\u241f"}));

// A writer that keeps every write apart.
class Chunks final : public http::ResponseWriter {
public:
    http::Headers& header() override { return fields; }
    // The first status wins: 0 means none was set yet, so a later call cannot hide what the client
    // would already have been sent.
    void writeHeader(http::StatusCode code) override {
        if (status == 0) status = http::code(code);
    }
    // A body write without a status counts as 200. The bytes are copied, since the view may point
    // into a buffer that the caller fills again, and the result is always true, so an export run
    // against this writer never meets a lost client.
    bool write(std::string_view bytes) override {
        if (status == 0) status = 200;
        writes.emplace_back(bytes);
        return true;
    }
    std::string body() const {
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }
    http::Headers fields;
    int status = 0;
    std::vector<std::string> writes;
};

// Each column has a CSV title and a JSON key. Only ID is marked as a number, so JSON writes it
// bare, while the other two use the default kind and come out as quoted strings.
const std::vector<ExportColumn> Columns = {{"ID", "id", CellKind::Number}, {"Value", "value"}, {"Note", "note"}};

// `rows` is how many rows the test offers, which may be more than `limit`; `fails` ends the export
// with fail() in place of finish().
struct FileCase {
    const char* name;
    ExportFormat format;
    size_t limit;
    int rows;
    bool fails;
    std::string body;
};

// GoogleTest finds this by name and prints the case's name in its messages instead of a dump of
// the whole struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ExportFile : public ::testing::TestWithParam<FileCase> {};

// The whole file, and how it states a cut or a failure.
TEST_P(ExportFile, States) {
    const FileCase& c = GetParam();
    Chunks w;
    // The filter has an empty "value" on purpose: the expected JSON names only "type", so a field
    // that is not set must stay out of the filter object.
    TableExport out(w, c.format, "decisions", Columns, c.limit, {{"type", "ban"}, {"value", ""}});
    bool stopped = false;
    for (int i = 1; i <= c.rows && !stopped; ++i) {
        // A refused row ends the loop, and that refusal is what marks a cut. With limit 2 and
        // three rows offered, rows 1 and 2 are accepted and row 3 is turned away, so the file says
        // it is cut; with two rows offered nothing is refused and the same limit gives a whole
        // file. A caller must therefore offer one row past the limit, not stop at it.
        stopped =
            !out.row({std::to_string(i), i == 1 ? "=cmd|' /C calc'!A0" : "10.0.0." + std::to_string(i), "a,\"b\""});
    }
    if (c.fails) {
        out.fail("the engine's listing failed: connection refused");
    } else {
        out.finish();
    }
    // The status is 200 even in the cases that fail, so only the end of the file tells the reader
    // that rows are missing.
    EXPECT_EQ(w.status, 200);
    std::string body = w.body();
    // The generated_at time differs from run to run.
    if (c.format == ExportFormat::Json) {
        size_t at = body.find("\"generated_at\":\"");
        // This must stop the test: npos + 16 would wrap round to 15, and the replace below would
        // overwrite the wrong part of the body.
        ASSERT_NE(at, std::string::npos);
        // The searched text is 16 characters long, so the time starts at `at + 16`; a time such as
        // 2026-12-20T16:02:11Z takes 20 characters.
        body.replace(at + 16, 20, "T");
    }
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(w.fields.get("X-Palisor-Export-Limit"), std::to_string(c.limit));
    EXPECT_TRUE(std::regex_match(w.fields.get("Content-Disposition"),
                                 std::regex(std::string(R"(attachment; filename="palisor-decisions-\d{8}T\d{6}Z\.)") +
                                            (c.format == ExportFormat::Csv ? "csv" : "json") + "\"")));
    EXPECT_EQ(w.fields.get("Content-Type"),
              c.format == ExportFormat::Csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8");
}

const std::string Head = "ID,Value,Note\r\n";
// The first value gets the apostrophe but no quotes, because it holds neither a comma nor a double
// quote. The note a,"b" needs both the wrapping and the doubled quotes.
const std::string Row1 = "1,'=cmd|' /C calc'!A0,\"a,\"\"b\"\"\"\r\n";
const std::string Row2 = "2,10.0.0.2,\"a,\"\"b\"\"\"\r\n";
// It stops right after the limit key, so each case adds its own number. The T is what the test
// puts in place of the time.
const std::string JsonHead = R"({"list":"decisions","generated_at":"T","filter":{"type":"ban"},"limit":)";
// The apostrophe belongs to CSV alone: in JSON the value that starts with = is written unchanged.
const std::string JsonRow1 = R"({"id":1,"value":"=cmd|' /C calc'!A0","note":"a,\"b\""})";
const std::string JsonRow2 = R"({"id":2,"value":"10.0.0.2","note":"a,\"b\""})";

// An empty CSV still has its header line. The closing TRUNCATED or ERROR record is padded to the
// column count, hence the trailing comma: mark, text and one empty field for three columns. JSON
// puts the same facts after the rows, and a failure keeps "truncated" false and adds "error", so a
// reader has to look at both keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportFile,
    ::testing::Values(
        FileCase{"CsvWhole", ExportFormat::Csv, 2, 2, false, Head + Row1 + Row2},
        FileCase{"CsvEmpty", ExportFormat::Csv, 2, 0, false, Head},
        FileCase{"CsvCut", ExportFormat::Csv, 2, 3, false,
                 Head + Row1 + Row2 +
                     "TRUNCATED,only the first 2 rows are in this file; narrow the filter for the rest,\r\n"},
        FileCase{"CsvFailed", ExportFormat::Csv, 5, 1, true,
                 Head + Row1 +
                     "ERROR,the export stopped after 1 rows: the engine's listing failed: connection refused,\r\n"},
        FileCase{"JsonWhole", ExportFormat::Json, 2, 2, false,
                 JsonHead + "2,\"rows\":[" + JsonRow1 + "," + JsonRow2 + "],\"count\":2,\"truncated\":false}\n"},
        FileCase{"JsonCut", ExportFormat::Json, 1, 2, false,
                 JsonHead + "1,\"rows\":[" + JsonRow1 + "],\"count\":1,\"truncated\":true}\n"},
        FileCase{
            "JsonFailed", ExportFormat::Json, 5, 1, true,
            JsonHead + "5,\"rows\":[" + JsonRow1 +
                "],\"count\":1,\"truncated\":false,\"error\":\"the engine's listing failed: connection refused\"}\n"}),
    [](const auto& p) { return std::string(p.param.name); });

using fakes::FakeAlert;
using fakes::FakeDecision;
using Clock = std::chrono::system_clock;

// The CSV lines of a body (CRLF apart), without the last empty one.
std::vector<std::string> csvLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The split looks only for CRLF and knows nothing of quotes, so a quoted cell with a CRLF
    // inside would be torn in two; a lone newline does not split.
    for (size_t end = body.find("\r\n"); end != std::string::npos; end = body.find("\r\n", start)) {
        lines.push_back(body.substr(start, end - start));
        start = end + 2;
    }
    // After the last CRLF `start` must be the end of the body. Anything left over would be a
    // record without its line end, which the returned lines would silently lack.
    EXPECT_EQ(start, body.size());
    return lines;
}

// The decisions download holds what the page's filter holds, ids first, hostile values
// neutralised; an unknown format is refused.
TEST(ExportPages, DecisionsKeepTheFilter) {
    PageHarness h;
    h.engine.add({.id = 40,
                  .decisions = {{.id = 1, .type = "ban", .value = "192.0.2.1"},
                                {.id = 2, .type = "captcha", .value = "192.0.2.2", .scenario = "=1+1"},
                                {.id = 4, .type = "captcha", .value = "192.0.2.4", .scenario = "\0=HYPERLINK(1)"s},
                                {.id = 3, .type = "captcha", .scope = "Range", .value = "192.0.2.0/24"}}});
    auto w = h.get("/decisions?type=captcha&format=csv&page=3");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().get("Content-Type"), "text/csv; charset=utf-8");
    auto lines = csvLines(w.body());
    ASSERT_EQ(lines.size(), 4u) << w.body();
    EXPECT_EQ(lines[0], "ID,Value,Type,Scope,Origin,Scenario,Duration (s),Expires,Alert");
    EXPECT_TRUE(lines[1].starts_with("2,192.0.2.2,captcha,Ip,crowdsec,'=1+1,")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("Z,40")) << lines[1];  // the alert that holds it
    EXPECT_TRUE(lines[2].starts_with("4,192.0.2.4,captcha,Ip,crowdsec,'\u2400=HYPERLINK(1),")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("3,192.0.2.0/24,captcha,Range,crowdsec,crowdsecurity/ssh-bf,")) << lines[3];
    EXPECT_TRUE(Lacks(w.body(), "\0"s));
    EXPECT_TRUE(h.cscli.calls().empty());

    auto json = h.get("/decisions?value=192.0.2.1&format=json");
    EXPECT_EQ(json.headers().get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(
        Contains(json.body(),
                 R"("filter":{"value":"192.0.2.1"},"limit":100000,"rows":[{"id":1,"value":"192.0.2.1","type":"ban")"));
    // As on the page, an address also finds the range that holds it.
    EXPECT_TRUE(Contains(json.body(), R"({"id":3,"value":"192.0.2.0/24")"));
    EXPECT_TRUE(Contains(json.body(), R"(],"count":2,"truncated":false})"));

    auto bad = h.get("/decisions?format=xml");
    EXPECT_EQ(bad.status(), 400);
    EXPECT_TRUE(Contains(bad.body(), "unknown export format: use csv or json"));
}

// The fields of one CSV record as a spreadsheet reads them (RFC 4180: quoted fields, "" inside).
std::vector<std::string> csvFields(std::string_view line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back().push_back('"');
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// A moment in RFC 3339 UTC to the second ("2027-01-05T03:09:45Z"), read as a spreadsheet reads a
// date; nullopt for any other form.
std::optional<std::chrono::sys_seconds> readDate(const std::string& text) {
    if (!std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) return std::nullopt;
    int year = 0;
    unsigned month = 0, day = 0;
    int hours = 0, minutes = 0, seconds = 0;
    if (std::sscanf(text.c_str(), "%d-%u-%uT%d:%d:%dZ", &year, &month, &day, &hours, &minutes, &seconds) != 6) {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds);
}

// Times and durations of both downloads read back as dates and whole seconds: the engine writes
// "2027-01-05 03:09:45.602599592 +0000 UTC" and "59m59.091804026s", which no spreadsheet reads.
TEST(ExportPages, TimesAreRfc3339AndDurationsWholeSeconds) {
    PageHarness h;
    auto now = Clock::now();
    auto started = std::chrono::floor<std::chrono::seconds>(now - std::chrono::minutes(28));
    h.engine.add({.started = started + std::chrono::milliseconds(602),
                  .source = "192.0.2.1",
                  .decisions = {{.value = "192.0.2.1", .until = now + std::chrono::minutes(59)}}});
    auto decisions = csvLines(h.get("/decisions?format=csv").body());
    ASSERT_EQ(decisions.size(), 2u);
    std::vector<std::string> row = csvFields(decisions[1]);
    ASSERT_EQ(row.size(), 9u) << decisions[1];
    int64_t seconds = -1;
    auto [end, problem] = std::from_chars(row[6].data(), row[6].data() + row[6].size(), seconds);
    EXPECT_TRUE(problem == std::errc() && end == row[6].data() + row[6].size()) << row[6];
    EXPECT_GE(seconds, 58 * 60);
    EXPECT_LE(seconds, 59 * 60);
    auto expires = readDate(row[7]);
    ASSERT_TRUE(expires) << row[7];
    // The expiry is the answer's time plus the time left: within the seconds the request took.
    EXPECT_LE(std::chrono::abs(*expires - std::chrono::floor<std::chrono::seconds>(now + std::chrono::minutes(59))),
              std::chrono::seconds(5));

    auto alerts = csvLines(h.get("/alerts?format=csv").body());
    ASSERT_EQ(alerts.size(), 2u);
    std::vector<std::string> alert = csvFields(alerts[1]);
    ASSERT_EQ(alert.size(), 7u) << alerts[1];
    EXPECT_EQ(readDate(alert[6]), started) << alert[6];

    // JSON gives the same forms: the duration a number, the times strings of RFC 3339.
    std::string json = h.get("/decisions?format=json").body();
    EXPECT_TRUE(
        std::regex_search(json, std::regex(R"re("duration":\d+,"expires":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re")))
        << json;
}

// The alerts download: from the snapshot without a scenario or address filter, through the
// listing road with one (never a request that could loop); an engine down gives an error reply.
TEST(ExportPages, AlertsBothRoads) {
    PageHarness h;
    auto now = Clock::now();
    std::vector<FakeAlert> alerts;
    for (int i = 1; i <= 250; ++i) {
        alerts.push_back({.id = i,
                          .created = now - std::chrono::seconds(300 - i),
                          .scenario = i % 2 ? "crowdsecurity/ssh-bf" : "crowdsecurity/http-probing",
                          .source = "198.51.100." + std::to_string(i % 200),
                          .decisions = {{.scenario = i % 2 ? "crowdsecurity/ssh-bf" : "crowdsecurity/http-probing"}}});
    }
    h.engine.addAll(alerts);
    auto all = csvLines(h.get("/alerts?format=csv&since=24h").body());
    ASSERT_EQ(all.size(), 251u);
    EXPECT_EQ(all[0], "ID,Scenario,Source,Country,Events,Decisions,Started");
    EXPECT_TRUE(all[1].starts_with("250,crowdsecurity/http-probing,198.51.100.50,FR,5,1,")) << all[1];

    auto ssh = csvLines(h.get("/alerts?format=csv&scenario=crowdsecurity/ssh-bf").body());
    ASSERT_EQ(ssh.size(), 126u);
    for (size_t i = 1; i < ssh.size(); ++i) EXPECT_TRUE(Contains(ssh[i], ",crowdsecurity/ssh-bf,")) << ssh[i];
    EXPECT_EQ(h.engine.loops(), 0);
    for (int64_t limit : h.engine.limits()) EXPECT_TRUE(limit >= 0 && limit <= 100) << limit;

    h.lapi.on("GET", "/v1/alerts", fakes::FakeResponse::json(500, "{}"));
    auto down = h.get("/alerts?format=json&ip=198.51.100.1");
    EXPECT_EQ(down.status(), 502);
    // The styled error page, with the reason.
    EXPECT_EQ(down.headers().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(Contains(down.body(), "<h1 class=\"page-title\">The alerts download could not be made</h1>"));
    EXPECT_TRUE(Contains(down.body(), "Failed to fetch alerts from LAPI: the Local API answered 500"));
}

// The links of both pages download the list with the filter shown, without the page number,
// the flash or the row toggle.
TEST(ExportPages, LinksKeepTheFilter) {
    PageHarness h;
    std::string decisions = h.get("/decisions?type=ban&value=1.2.3.4&page=2&origin=cscli").body();
    // The keys come out sorted, not in the order of the request, and each & is written as &amp;
    // because the link stands in an HTML attribute.
    EXPECT_TRUE(Contains(
        decisions,
        R"(<a href="/decisions?format=csv&amp;origin=cscli&amp;type=ban&amp;value=1.2.3.4" class="btn-ghost" download>CSV</a>)"));
    EXPECT_TRUE(
        Contains(decisions, R"(href="/decisions?format=json&amp;origin=cscli&amp;type=ban&amp;value=1.2.3.4")"));
    // The scenario decodes to a"b<c. The link has to percent-encode it again, since a bare quote
    // would end the href attribute.
    std::string alerts = h.get("/alerts?scenario=a%22b%3Cc&show_updates=1&since=7d").body();
    EXPECT_TRUE(Contains(
        alerts,
        R"(<a href="/alerts?format=csv&amp;scenario=a%22b%3Cc&amp;since=7d" class="btn-ghost" download>CSV</a>)"));
}

// The handlers themselves with a small limit: a list longer than it is cut and says so, one of
// exactly its length is whole; on both roads of the alerts.
TEST(ExportPages, TheLimitCutsEveryRoad) {
    PageHarness h;
    auto now = Clock::now();
    std::vector<FakeAlert> alerts;
    for (int i = 1; i <= 5; ++i) {
        // One decision per alert, so the decisions list and the alerts list both have five entries
        // and the same limits fit both.
        alerts.push_back({.id = i, .created = now - std::chrono::seconds(60 - i), .decisions = {{.id = i}}});
    }
    h.engine.addAll(alerts);
    auto renderer = handlers::NewRenderer(web::FS());
    ASSERT_TRUE(renderer.ok());
    // The handlers are built by hand and called directly, which lets the test choose the row limit
    // and needs no session cookie.
    handlers::Deps deps;
    deps.Renderer = *renderer;
    deps.LAPI = h.client;
    deps.CLI = crowdsec::NewCLIClient(h.config.CscliPath);
    deps.Engine = std::make_shared<crowdsec::EngineSnapshot>(deps.LAPI, deps.CLI, true);
    // Without trailing commas, because the padding differs: decisions have eight columns and
    // alerts seven.
    const std::string Cut = "TRUNCATED,only the first 3 rows are in this file; narrow the filter for the rest";

    struct Case {
        std::string target;
        size_t limit;
        size_t rows;  // data rows in the file
        bool cut;
    };
    for (const Case& c : {Case{"/decisions?format=csv", 3, 3, true}, Case{"/decisions?format=csv", 5, 5, false},
                          Case{"/alerts?format=csv", 3, 3, true}, Case{"/alerts?format=csv", 5, 5, false},
                          Case{"/alerts?format=csv&scenario=crowdsecurity/ssh-bf", 3, 3, true},
                          Case{"/alerts?format=csv&scenario=crowdsecurity/ssh-bf", 5, 5, false}}) {
        // Each case changes its own copy, so no limit leaks into the next one, while the engine
        // snapshot behind the shared pointer stays the same for all of them.
        handlers::Deps limited = deps;
        limited.ExportRowLimit = c.limit;
        auto r = http::Request::make("GET", c.target);
        ASSERT_TRUE(r.ok());
        http::ResponseRecorder w;
        if (c.target.starts_with("/decisions")) {
            handlers::NewDecisionsHandler(limited).List(w, *r);
        } else {
            handlers::NewAlertsHandler(limited).List(w, *r);
        }
        auto lines = csvLines(w.body());
        // One header, the data rows and, if cut, the closing record: limit 3 gives 5 lines and
        // limit 5 gives 6. It must stop the test on a mismatch, as back() on an empty list is
        // undefined.
        ASSERT_EQ(lines.size(), 1 + c.rows + (c.cut ? 1 : 0)) << c.target << " " << c.limit << "\n" << w.body();
        EXPECT_EQ(lines.back().starts_with("TRUNCATED,"), c.cut) << c.target;
        if (c.cut) {
            EXPECT_TRUE(lines.back().starts_with(Cut)) << lines.back();
        }
        EXPECT_EQ(w.headers().get("X-Palisor-Export-Limit"), std::to_string(c.limit));
    }
    EXPECT_EQ(h.engine.loops(), 0);
}

// `total` decisions with ids 1..total, in ten alerts.
void addDecisions(PageHarness& h, int total) {
    std::vector<FakeAlert> alerts;
    // `total` must be a multiple of ten: the integer division drops the rest, so 25 would add only
    // 20 decisions.
    for (int a = 0; a < 10; ++a) {
        FakeAlert alert;
        alert.created = Clock::now() - std::chrono::seconds(60 + a);
        for (int i = 0; i < total / 10; ++i) {
            // Ids run on from one alert to the next. With a total of 50,000, the last one is 9 *
            // 5000 + 4999 + 1 = 50000.
            int n = a * (total / 10) + i + 1;
            // The low 24 bits of the id become the address, so values do not repeat: 50000 gives
            // 10.0.195.80.
            alert.decisions.push_back({.id = n, .value = fmt::format("10.{}.{}.{}", n >> 16, (n >> 8) & 255, n & 255)});
        }
        alerts.push_back(std::move(alert));
    }
    h.engine.addAll(std::move(alerts));
}

// A server on a free loopback port answering with `root`, started; null (and a failure) when it
// cannot listen.
std::unique_ptr<http::Server> serving(http::Handler root) {
    auto server = http::Server::Listen("127.0.0.1:0", std::move(root));
    EXPECT_TRUE(server.ok()) << server.error().text();
    if (!server) return nullptr;
    (*server)->start();
    return std::move(*server);
}

// The request of the decisions' JSON download, for the harness's session.
std::string jsonDownload(const PageHarness& h) {
    return "GET /decisions?format=json HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: cs_session=" + h.cookie + "\r\n\r\n";
}

// 50,000 decisions go out in chunks, none much over ExportChunkBytes, every row once; the guard
// asks for a session first.
TEST(ExportPages, BigEngineStreamsInChunks) {
    PageHarness h;
    constexpr int Total = 50000;
    addDecisions(h, Total);

    auto r = http::Request::make("GET", "/decisions?format=csv");
    ASSERT_TRUE(r.ok());
    r->headers().set("Cookie", "cs_session=" + h.cookie);
    Chunks w;
    h.root(w, *r);
    EXPECT_EQ(w.status, 200);
    // More than 20 writes shows that the file was not gathered into one body first.
    ASSERT_GT(w.writes.size(), 20u);
    size_t largest = 0;
    for (const auto& chunk : w.writes) largest = std::max(largest, chunk.size());
    // The 512 bytes leave room for the row that takes a chunk past its size.
    EXPECT_LE(largest, handlers::ExportChunkBytes + 512);
    auto lines = csvLines(w.body());
    ASSERT_EQ(lines.size(), static_cast<size_t>(Total) + 1);
    std::vector<int64_t> ids;
    for (size_t i = 1; i < lines.size(); ++i) ids.push_back(std::stoll(lines[i].substr(0, lines[i].find(','))));
    std::sort(ids.begin(), ids.end());
    // Together these checks prove that each id is there once: 50,000 ids without a duplicate, the
    // smallest 1 and the largest 50,000, leave no room for a gap.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), Total);

    auto anonymous = h.send("GET", "/decisions?format=csv", "", false);
    EXPECT_EQ(anonymous.status(), 303);
    EXPECT_TRUE(anonymous.headers().get("Location").starts_with("/login"));
}

// Through the server, the download goes out while the handler still runs: a client that does not
// read yet has the head and the first rows while the handler waits for the socket to drain; once
// it reads, the whole file arrives, chunked.
TEST(ExportPages, DownloadArrivesWhileTheHandlerRuns) {
    PageHarness h;
    // About 7 MB of JSON: more than the server's socket can hold for a client that reads nothing.
    constexpr int Total = 30000;
    addDecisions(h, Total);
    std::atomic<bool> finished{false};
    http::Handler root = [&](http::ResponseWriter& w, http::Request& r) {
        h.root(w, r);
        finished = true;
    };
    auto server = serving(root);
    ASSERT_TRUE(server);

    RawConnection c(server->port(), 8 * 1024);
    ASSERT_TRUE(c.send(jsonDownload(h)));
    ASSERT_TRUE(c.receiveAtLeast(http::BufferedAnswerBytes));
    EXPECT_NE(c.pending().find("\"rows\":[{\"id\":"), std::string::npos);
    EXPECT_FALSE(finished);

    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(answer->header("X-Palisor-Export-Limit"), std::to_string(handlers::DefaultExportRows));
    EXPECT_GT(answer->chunks, 20u);
    EXPECT_TRUE(answer->body.ends_with(fmt::format("],\"count\":{},\"truncated\":false}}\n", Total)))
        << answer->body.substr(answer->body.size() - std::min<size_t>(answer->body.size(), 80));
    for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(finished);
    server->stop();
}

// A download whose request ends midway (the server stopping, the time for it running out) ends
// with its error record, the rows it had made kept whole, and says why it was cut.
TEST(ExportFile, AnEndedRequestEndsTheFileWithItsErrorRecord) {
    for (ExportFormat format : {ExportFormat::Csv, ExportFormat::Json}) {
        Chunks w;
        Context ctx = Context::withCancel(Context::background());
        TableExport out(w, format, "decisions", Columns, 100000, {}, &ctx);
        int written = 0;
        for (int i = 1; i <= 20000; ++i) {
            if (i == 5000) ctx.cancel();
            if (!out.row({std::to_string(i), "10.0.0.1", "n"})) break;
            written = i;
        }
        out.finish();
        EXPECT_LT(written, 20000);
        ASSERT_TRUE(out.cut());
        EXPECT_EQ(*out.cut(), "the download was called off (the server is stopping, or the client went away)");
        std::string body = w.body();
        if (format == ExportFormat::Csv) {
            auto lines = csvLines(body);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines.back(), fmt::format("ERROR,\"the export stopped after {} rows: the download was called off "
                                                "(the server is stopping, or the client went away)\",",
                                                written));
            EXPECT_EQ(lines.size(), static_cast<size_t>(written) + 2);  // the head, the rows, the record
        } else {
            EXPECT_TRUE(
                body.ends_with(fmt::format(R"x(],"count":{},"truncated":false,"error":"the download was )x"
                                           R"x(called off (the server is stopping, or the client went away)"}})x"
                                           "\n",
                                           written)))
                << body.substr(body.size() - 200);
        }
    }
    // A file made whole is not cut, whatever happens to the request afterwards.
    Chunks w;
    Context ctx = Context::withCancel(Context::background());
    TableExport out(w, ExportFormat::Csv, "decisions", Columns, 10, {}, &ctx);
    out.row({"1", "10.0.0.1", "n"});
    out.finish();
    EXPECT_FALSE(out.cut());
}

// The last line the access log wrote about `path` (or "").
std::string accessLine(PageHarness& h, const std::string& path) {
    std::string found;
    for (const std::string& line : h.logs()) {
        if (line.starts_with("GET " + path + " ")) found = line;
    }
    return found;
}

// Sixteen clients that take a download and then stop reading hold no place of the engine gate:
// while their handlers wait on them, every page that waits on the engine is answered.
TEST(ExportPages, SixteenSlowReadersWhilePagesAnswer) {
    PageHarness h;
    // About 7 MB of JSON each: more than the server's socket can hold for a client that reads nothing.
    addDecisions(h, 30000);
    auto server = serving(h.root);
    ASSERT_TRUE(server);
    const uint16_t port = server->port();
    const std::string cookie = "Cookie: cs_session=" + h.cookie + "\r\n";

    std::vector<RawConnection> slow;
    for (int i = 0; i < 16; ++i) {
        slow.emplace_back(port, 8 * 1024);
        ASSERT_TRUE(slow.back().send(jsonDownload(h)));
    }
    // Each has its head and first rows: its handler has read its rows and now waits on the client.
    for (RawConnection& c : slow) ASSERT_TRUE(c.receiveAtLeast(http::BufferedAnswerBytes));

    std::atomic<int> answered{0};
    std::vector<std::thread> pages;
    for (int i = 0; i < 8; ++i) {
        pages.emplace_back([&, i] {
            const char* path = i % 2 == 0 ? "/decisions" : "/alerts";
            auto answer =
                palisor::testing::exchange(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                     cookie + "Connection: close\r\n\r\n");
            if (answer && answer->status == 200) ++answered;
        });
    }
    for (auto& page : pages) page.join();
    EXPECT_EQ(answered.load(), 8);
    for (RawConnection& c : slow) c.close();
    server->stop();
}

// A download still running when the server stops: past the shutdown's grace its request ends, and
// the file it was sending ends with its error record, which the client reads; the access log says
// the answer was cut.
TEST(ExportPages, ADownloadCutByTheServerStoppingSaysSo) {
    PageHarness h;
    addDecisions(h, 30000);
    auto server = serving(h.root);
    ASSERT_TRUE(server);
    RawConnection c(server->port(), 8 * 1024);
    ASSERT_TRUE(c.send(jsonDownload(h)));
    ASSERT_TRUE(c.receiveAtLeast(http::BufferedAnswerBytes));
    // The server stops while the client still reads, slowly (16 KB at a time): the file would take
    // it seconds, the shutdown's grace is a tenth of one.
    std::thread stopping([&] { server->shutdown(std::chrono::milliseconds(100)); });
    std::optional<RawResponse> answer;
    std::thread reading([&] {
        while (c.receiveAtLeast(c.pending().size() + 16 * 1024, std::chrono::seconds(5))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        answer = c.read(false, std::chrono::seconds(1));
    });
    reading.join();
    stopping.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find(R"x(,"error":"the download was called off (the server is stopping, or the client )x"
                                R"x(went away)"})x"),
              std::string::npos)
        << answer->body.substr(answer->body.size() - std::min<size_t>(answer->body.size(), 200));
    EXPECT_TRUE(Contains(accessLine(h, "/decisions"),
                         " cut: the download was called off (the server is stopping, or the client went away)"));
}

}  // namespace
}  // namespace palisor::testing
