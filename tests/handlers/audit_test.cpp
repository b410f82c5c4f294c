// The audit trail: the line of every change an operator makes, through the whole chain (the
// action, its values, the user, the client address, the outcome, never a key), the Activity page
// with hostile values, the bounded memory, and the audit file (created 0600, appended to, a
// failure that never stops the change).
#include "handlers/audit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "fakes/full_filesystem.h"
#include "handlers/engine_files.h"
#include "handlers/harness.h"

namespace palisor::testing {
namespace {

using handlers::AuditTrail;

// The audit lines of the log, without their "audit: " opening.
std::vector<std::string> auditLines(PageHarness& h) {
    std::vector<std::string> lines;
    for (const std::string& line : h.logs()) {
        if (!line.starts_with("audit: ")) continue;
        std::string_view text(line);
        text.remove_prefix(7);
        if (text.ends_with('\n')) text.remove_suffix(1);
        lines.emplace_back(text);
    }
    return lines;
}

const std::string Fatal = "time=\"x\" level=fatal msg=\"unable to do it: it went wrong\"\n";

struct ActionCase {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    bool fails;           // cscli fails every command
    std::string values;   // the line's "values" object
    std::string outcome;  // the line's outcome
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class AuditedAction : public ::testing::TestWithParam<ActionCase> {};

// Each change writes one line: who, from where, what, on which values, how it ended; the
// Activity page shows it.
TEST_P(AuditedAction, WritesOneLine) {
    const ActionCase& c = GetParam();
    PageHarness h;
    h.engine.add({.id = 5, .decisions = {{.id = 9}}});
    if (c.fails) h.cscli.answerDefault({.Stderr = Fatal, .Exit = 1});
    if (c.path == "/machines/delete") h.knowCscliMachine("cscli-local");  // else no machine is deleted
    h.cscli.answer({"bouncers", "add", "fw-1", "-o", "raw"}, {.Stdout = "5ec12e7ce7123000000000000000000a\n"});
    auto w = h.post(c.path, c.fields);
    EXPECT_EQ(w.status(), 303);
    auto lines = auditLines(h);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string& line = lines[0];
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",.*)"))) << line;
    EXPECT_TRUE(Contains(line, R"("user":"admin","client":"","action":")" + c.path.substr(1) + "\""));
    EXPECT_TRUE(Contains(line, R"("values":)" + c.values + R"(,"outcome":)" + c.outcome + "}"));
    EXPECT_TRUE(Lacks(line, "5ec12e7ce7123000000000000000000a"));

    if (c.path == "/logout") h.cookie = h.sessions->Begin("admin").value;  // that session ended
    // Sign-outs are kept apart from the changes.
    std::string page = h.get(c.path == "/logout" ? "/activity?show=sign-ins" : "/activity").body();
    EXPECT_TRUE(Contains(page, "<td style=\"font-family:var(--font-mono);font-size:12px;white-space:nowrap\">" +
                                   c.path.substr(1) + "</td>"));
    EXPECT_TRUE(Lacks(page, "5ec12e7ce7123000000000000000000a"));
}

const std::string OkOutcome = R"("ok")";
// A change the tool refused was not done.
const std::string Failed = R"("not done: unable to do it: it went wrong")";

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditedAction,
    ::testing::Values(
        ActionCase{"DecisionAdd",
                   "/decisions/add",
                   {{"value", "1.2.3.4"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}, {"scenario", "x"}},
                   false,
                   R"({"value":"1.2.3.4","scope":"Ip","type":"ban","duration":"4h","scenario":"x"})",
                   OkOutcome},
        ActionCase{"DecisionAddFails",
                   "/decisions/add",
                   {{"value", "1.2.3.4"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}},
                   true,
                   R"({"value":"1.2.3.4","scope":"Ip","type":"ban","duration":"4h","scenario":"manual"})",
                   Failed},
        ActionCase{"DecisionDelete",
                   "/decisions/delete",
                   {{"id", "9"}},
                   false,
                   R"({"ids":"9","values":"192.0.2.1","scenarios":"crowdsecurity/ssh-bf"})",
                   OkOutcome},
        ActionCase{"DecisionDeletePartly",
                   "/decisions/delete",
                   {{"id", "9"}, {"id", "x"}},
                   false,
                   R"({"ids":"9,x","values":"192.0.2.1","scenarios":"crowdsecurity/ssh-bf"})",
                   R"("1 of 2 deleted; invalid id: \"x\"")"},
        ActionCase{"AlertDelete",
                   "/alerts/delete",
                   {{"id", "5"}},
                   false,
                   R"({"ids":"5","values":"192.0.2.1","scenarios":"crowdsecurity/ssh-bf"})",
                   OkOutcome},
        ActionCase{"BouncerAdd", "/bouncers/add", {{"name", "fw-1"}}, false, R"({"name":"fw-1"})", OkOutcome},
        ActionCase{"BouncerAddFails", "/bouncers/add", {{"name", "fw-2"}}, true, R"({"name":"fw-2"})", Failed},
        ActionCase{"BouncerDelete", "/bouncers/delete", {{"name", "fw-1"}}, false, R"({"name":"fw-1"})", OkOutcome},
        ActionCase{"MachineDelete", "/machines/delete", {{"id", "m1"}}, true, R"({"id":"m1"})", Failed},
        ActionCase{"MachineValidate", "/machines/validate", {{"id", "m1"}}, false, R"({"id":"m1"})", OkOutcome},
        ActionCase{"HubInstall",
                   "/hub/install",
                   {{"kind", "scenarios"}, {"name", "crowdsecurity/ssh-bf"}},
                   false,
                   R"({"kind":"scenarios","name":"crowdsecurity/ssh-bf"})",
                   OkOutcome},
        ActionCase{"HubRemove",
                   "/hub/remove",
                   {{"kind", "parsers"}, {"name", "crowdsecurity/sshd-logs"}},
                   true,
                   R"({"kind":"parsers","name":"crowdsecurity/sshd-logs"})",
                   Failed},
        ActionCase{"HubUpgrade",
                   "/hub/upgrade",
                   {{"kind", "collections"}, {"name", "crowdsecurity/linux"}},
                   false,
                   R"({"kind":"collections","name":"crowdsecurity/linux"})",
                   OkOutcome},
        ActionCase{"HubUpdate", "/hub/update", {}, false, "{}", OkOutcome},
        ActionCase{"AllowlistAddFails",
                   "/allowlist/add",
                   {{"value", "192.0.2.7"}, {"reason", "office"}},
                   true,
                   R"({"value":"192.0.2.7","reason":"office"})",
                   Failed},
        ActionCase{"AllowlistRemoveFails",
                   "/allowlist/remove",
                   {{"value", "192.0.2.7"}},
                   true,
                   R"({"value":"192.0.2.7"})",
                   Failed},
        ActionCase{"EngineReloadFails", "/engine/reload", {}, true, "{}", Failed},
        ActionCase{"Simulation",
                   "/simulation",
                   {{"scenario", "crowdsecurity/ssh-bf"}, {"state", "on"}},
                   true,
                   R"({"scenario":"crowdsecurity/ssh-bf","state":"on"})",
                   Failed},
        ActionCase{"SignOut", "/logout", {}, false, "{}", OkOutcome}),
    [](const auto& p) { return std::string(p.param.name); });

// A refused form changes nothing and its line says so, with what was posted and the refusal's
// words; a sign-in is recorded with its user, a failed one (anyone can make those) only in the log.
TEST(Audit, RefusalsAndSignIns) {
    PageHarness h;
    h.post("/decisions/add", {{"value", "1.2.3.4"}}, false);  // no CSRF token
    h.post("/decisions/add", {{"value", "not an address"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "4h"}});
    auto refused = auditLines(h);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_TRUE(Contains(refused[0], R"("action":"decisions/add","values":{"value":"1.2.3.4"},"outcome":"not done: )" +
                                         std::string(handlers::CSRFRefusal) + "\"}"));
    EXPECT_TRUE(Contains(refused[1], R"("values":{"value":"not an address","scope":"Ip","type":"ban","duration":"4h"},)"
                                     R"("outcome":"not done: invalid IP address: \"not an address\""})"));
    h.clearLog();

    auto fail = h.send("POST", "/login", "username=admin&password=wrong", false);
    EXPECT_TRUE(auditLines(h).empty());
    auto right = h.send("POST", "/login", "username=admin&password=right+password", false);
    EXPECT_EQ(right.status(), 303);
    auto lines = auditLines(h);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], R"("user":"admin","client":"","action":"login","values":{},"outcome":"ok"})"));
    EXPECT_TRUE(Lacks(lines[0], "right password"));
}

// Values an operator typed reach the page escaped and the line as JSON, one line whatever they
// hold.
TEST(Audit, HostileValuesAreEscaped) {
    PageHarness h;
    h.cscli.answerDefault({.Stderr = "time=\"x\" level=fatal msg=\"<img src=x onerror=alert(1)>\"\n", .Exit = 1});
    h.post("/decisions/add", {{"value", "1.2.3.4"},
                              {"scope", "Ip"},
                              {"type", "ban"},
                              {"duration", "4h"},
                              {"scenario", "a<b>\"c\" {\"forged\":1}"}});
    auto lines = auditLines(h);
    ASSERT_EQ(lines.size(), 1u);
    // The reason is kept as typed, inside one JSON string; the outcome is cscli's.
    EXPECT_TRUE(Contains(lines[0], R"("scenario":"a<b>\"c\" {\"forged\":1}")")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], R"("outcome":"not done: <img src=x onerror=alert(1)>"})"));
    std::string page = h.get("/activity").body();
    EXPECT_TRUE(Lacks(page, "<img src=x"));
    EXPECT_TRUE(Contains(page, "&lt;img src=x onerror=alert(1)&gt;"));

    // Straight into the trail: every field of the page escaped.
    auto r = http::Request::make("POST", "/decisions/add");
    ASSERT_TRUE(r.ok());
    AuditTrail trail;
    trail.record(*r, {{"<script>k", "v\"><svg onload=x>"}}, std::string("<b>bad</b>\nline"), false);
    std::string line = handlers::auditLine(trail.recent()[0]);
    EXPECT_TRUE(Contains(line, R"("values":{"<script>k":"v\"><svg onload=x>"},"outcome":"<b>bad</b>\nline"})"));
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Audit, ActivityPageNewestFirstAndBounded) {
    auto r = http::Request::make("POST", "/alerts/delete");
    ASSERT_TRUE(r.ok());
    AuditTrail trail("", 3);
    for (int i = 1; i <= 5; ++i) trail.record(*r, {{"ids", std::to_string(i)}}, Ok());
    auto entries = trail.recent();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Values[0].Value, "5");
    EXPECT_EQ(entries[2].Values[0].Value, "3");

    PageHarness h;
    EXPECT_TRUE(Contains(h.get("/activity").body(), "No changes yet"));
    h.post("/decisions/delete", {{"id", "1"}});
    h.post("/decisions/delete", {{"id", "2"}});
    std::string page = h.get("/activity").body();
    size_t second = page.find("ids=2");
    size_t first = page.find("ids=1");
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(second, first);
    EXPECT_TRUE(Contains(page, "href=\"/activity\" class=\"nav-item nav-item--active\""));
}

struct ScratchDir {
    ScratchDir() {
        char name[] = "/tmp/palisor-audit-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string path;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The file is created 0600 whatever the umask, appended to (an existing file keeps its lines),
// and named by the audit_log setting; one that cannot be written leaves a warning and the change
// done.
TEST(Audit, FileCreatedPrivateAndAppended) {
    ScratchDir dir;
    std::string file = dir.path + "/audit.log";
    {
        std::ofstream(file) << "earlier line\n";
        ::chmod(file.c_str(), 0640);
    }
    std::string fresh = dir.path + "/fresh.log";
    mode_t old = ::umask(0);
    PageHarness h;
    h.config.AuditLog = fresh;
    ASSERT_TRUE(h.rebuild());
    h.post("/decisions/delete", {{"id", "1"}});
    h.post("/bouncers/delete", {{"name", "fw-1"}});
    ::umask(old);
    struct stat status {};
    ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    std::string text = readAll(fresh);
    auto lines = auditLines(h);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(text, lines[0] + "\n" + lines[1] + "\n");

    // An existing file: appended to, its mode left as the operator set it.
    ASSERT_TRUE(handlers::appendAuditLine(file, R"({"a":1})"));
    EXPECT_EQ(readAll(file), "earlier line\n{\"a\":1}\n");
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    // A directory that does not exist: the change goes through, a warning says the line is lost.
    h.config.AuditLog = dir.path + "/missing/audit.log";
    ASSERT_TRUE(h.rebuild());
    h.clearLog();
    auto w = h.post("/decisions/delete", {{"id", "1"}});
    EXPECT_EQ(PageHarness::flashOf(w), "success: Deleted 1 decision: decision 1.");
    bool warned = false;
    for (const std::string& line : h.logs()) {
        warned = warned || line.starts_with(
                               "[WARN] audit_log: the change went through, but its line was not "
                               "written: open " +
                               dir.path + "/missing/audit.log: No such file or directory");
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(auditLines(h).size(), 1u);
}

// The lines of a file, each of which must be a whole JSON object.
std::vector<std::string> wholeRecords(const std::string& text) {
    std::vector<std::string> lines;
    simdjson::dom::parser parser;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the last line has no line feed";
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        simdjson::dom::element record;
        EXPECT_EQ(parser.parse(line).get(record), simdjson::SUCCESS) << "not a whole record: " << line;
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// On a full disk a line is written whole or not at all: the part a cut-short write left is cut
// away, the trail counts what it could not write, and once there is room the file first says
// which lines are missing.
TEST(AuditFile, ALineIsWholeOrAbsentOnAFullDisk) {
    fakes::FullFileSystem disk;
    if (!disk.available()) GTEST_SKIP() << disk.skipReason();
    auto r = http::Request::make("POST", "/decisions/add");
    ASSERT_TRUE(r.ok());
    const std::string file = disk.path("audit.log");
    AuditTrail trail(file);
    trail.record(*r, {{"value", "192.0.2.1"}}, Ok());
    const std::string first = readAll(file);
    ASSERT_EQ(wholeRecords(first).size(), 1u);
    EXPECT_FALSE(trail.fileTrouble());

    disk.fill();
    // Longer than what is left of the file's page: the write stops part way.
    trail.record(*r, {{"scenario", std::string(5000, 'x')}}, Ok());
    EXPECT_EQ(readAll(file), first);
    auto trouble = trail.fileTrouble();
    ASSERT_TRUE(trouble);
    EXPECT_EQ(trouble->Unwritten, 1u);
    EXPECT_TRUE(Contains(trouble->LastError, "No space left on device"));
    EXPECT_FALSE(trouble->WritingAgain);
    EXPECT_EQ(trail.recent().size(), 2u);  // the memory holds it all the same

    disk.makeRoom();
    trail.record(*r, {{"value", "192.0.2.3"}}, Ok());
    auto lines = wholeRecords(readAll(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(Contains(lines[1], R"("action":"audit_log","values":{"missing":"1","since":")"));
    EXPECT_TRUE(Contains(lines[1], "1 line could not be written to this file from "));
    EXPECT_TRUE(Contains(lines[1], "No space left on device"));
    EXPECT_TRUE(Contains(lines[2], R"("values":{"value":"192.0.2.3"})"));
    trouble = trail.fileTrouble();
    ASSERT_TRUE(trouble);
    EXPECT_TRUE(trouble->WritingAgain);
}

// A line an earlier failure left torn (one that could not be cut away) is ended before the next
// record, so that the two never run together.
TEST(AuditFile, ATornLineIsEndedBeforeTheNextRecord) {
    ScratchDir dir;
    std::string file = dir.path + "/audit.log";
    std::ofstream(file) << "{\"time\":\"2027-01-05T05:00:00Z\"}\n{\"time\":\"2027-01-0";
    ASSERT_TRUE(handlers::appendAuditLine(file, R"({"a":1})"));
    EXPECT_EQ(readAll(file), "{\"time\":\"2027-01-05T05:00:00Z\"}\n{\"time\":\"2027-01-0\n{\"a\":1}\n");
    ASSERT_TRUE(handlers::appendAuditLine(file, R"({"b":2})"));
    EXPECT_EQ(readAll(file).substr(readAll(file).size() - 16), "{\"a\":1}\n{\"b\":2}\n");
}

// The Activity page says when lines could not be written, and when the file takes them again.
TEST(AuditFile, TheActivityPageSaysWhatTheFileLacks) {
    fakes::FullFileSystem disk;  // before the harness starts its threads
    if (!disk.available()) GTEST_SKIP() << disk.skipReason();
    PageHarness h;
    h.config.AuditLog = disk.path("audit.log");
    ASSERT_TRUE(h.rebuild());
    disk.fill();  // the file does not exist yet: no room even for its first page
    h.post("/bouncers/delete", {{"name", "fw-1"}});
    std::string page = content(h.get("/activity"));
    EXPECT_TRUE(Contains(page, "<strong>1 line(s) could not be written to " + disk.path("audit.log") + "</strong>"));
    EXPECT_TRUE(Contains(page, "No space left on device"));
    EXPECT_TRUE(Contains(page, "The file is still not written to."));
    EXPECT_TRUE(Contains(page, "name=fw-1"));  // the memory holds the change

    disk.makeRoom();
    h.post("/bouncers/delete", {{"name", "fw-2"}});
    page = content(h.get("/activity"));
    EXPECT_TRUE(Contains(page, "Lines are written to the file again; it says where lines are missing."));
    auto lines = wholeRecords(readAll(disk.path("audit.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Contains(lines[0], R"("missing":"1")"));
    EXPECT_TRUE(Contains(lines[1], R"("values":{"name":"fw-2"})"));
}

}  // namespace
}  // namespace palisor::testing

namespace palisor::testing {
namespace {

// A post to one POST route that changes the engine (against the fakes), and what its line must
// hold beside the action.
struct WalkCase {
    std::string target;  // the route's path and the query the pages post with
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> named;
    bool signedIn = true;
    bool emptyRecorded = true;  // whether a post without its fields still leaves a line
};

// One case for every POST route of the table: a route added without one fails the walk, so that
// its author says what its line names.
const std::map<std::string, WalkCase>& walkCases() {
    static const std::map<std::string, WalkCase> cases = {
        {"/login",
         {"/login", {{"username", "admin"}, {"password", "right password"}}, {R"("user":"admin")"}, false, false}},
        {"/logout", {"/logout", {}, {R"("user":"admin")"}}},
        {"/decisions/add",
         {"/decisions/add",
          {{"value", "198.51.100.7"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "2d"}},
          {R"("value":"198.51.100.7")", R"("duration":"2d")"}}},
        {"/decisions/delete", {"/decisions/delete", {{"id", "9"}}, {R"("ids":"9")", R"("values":"192.0.2.1")"}}},
        {"/alerts/delete", {"/alerts/delete", {{"id", "5"}}, {R"("ids":"5")", R"("values":"192.0.2.1")"}}},
        {"/ip/unban", {"/ip/unban?value=192.0.2.1", {}, {R"("value":"192.0.2.1")", R"("ids":"9")"}}},
        {"/ip/retime",
         {"/ip/retime?value=192.0.2.1",
          {{"id", "9"}, {"duration", "1d12h"}},
          {R"("id":"9")", R"("value":"192.0.2.1")", R"("duration":"1d12h")"}}},
        {"/bouncers/add", {"/bouncers/add", {{"name", "fw-1"}}, {R"("name":"fw-1")"}}},
        {"/bouncers/delete", {"/bouncers/delete", {{"name", "fw-1"}}, {R"("name":"fw-1")"}}},
        {"/machines/delete", {"/machines/delete", {{"id", "m1"}}, {R"("id":"m1")"}}},
        {"/machines/validate", {"/machines/validate", {{"id", "m1"}}, {R"("id":"m1")"}}},
        {"/hub/install",
         {"/hub/install",
          {{"kind", "scenarios"}, {"name", "crowdsecurity/ssh-bf"}},
          {R"("name":"crowdsecurity/ssh-bf")"}}},
        {"/hub/remove",
         {"/hub/remove",
          {{"kind", "parsers"}, {"name", "crowdsecurity/sshd-logs"}},
          {R"("name":"crowdsecurity/sshd-logs")"}}},
        {"/hub/upgrade",
         {"/hub/upgrade",
          {{"kind", "collections"}, {"name", "crowdsecurity/linux"}},
          {R"("name":"crowdsecurity/linux")"}}},
        {"/hub/update", {"/hub/update", {}, {}}},
        {"/allowlist/add",
         {"/allowlist/add",
          {{"value", "198.51.100.8"}, {"reason", "office"}},
          {R"("value":"198.51.100.8")", R"("reason":"office")"}}},
        {"/allowlist/remove", {"/allowlist/remove", {{"value", "192.0.2.1"}}, {R"("value":"192.0.2.1")"}}},
        {"/allowlist/unban", {"/allowlist/unban", {{"id", "9"}}, {R"("ids":"9")", R"("values":"192.0.2.1")"}}},
        {"/engine/reload",
         {"/engine/reload", {{"back", "/allowlist"}}, {R"("loads":"allowlist: 198.51.100.8 added")"}}},
        {"/simulation",
         {"/simulation",
          {{"scenario", "crowdsecurity/ssh-bf"}, {"state", "on"}},
          {R"("scenario":"crowdsecurity/ssh-bf")", R"("state":"on")"}}},
    };
    return cases;
}

// A fresh chain over an engine holding alert 5 with decision 9 on 192.0.2.1, which Palisor's
// allowlist holds; the engine's reload goes by a pid file that names no process, so that it is
// refused after its configuration test.
struct WalkRig {
    PageHarness h;
    EngineFiles files{h};
    WalkRig() {
        files.write("parsers/s02-enrich/palisor-allowlist.yaml",
                    "name: palisor/allowlist\nwhitelist:\n  reason: \"allowlisted in Palisor\"\n  ip:\n    - "
                    "\"192.0.2.1\"\n");
        h.config.EngineReload = files.dir + "/none.pid";
        EXPECT_TRUE(h.rebuild());
        h.engine.add({.id = 5, .decisions = {{.id = 9}}});
        h.cscli.answer({"bouncers", "add", "fw-1", "-o", "raw"}, {.Stdout = "5ec12e7ce7123000000000000000000a\n"});
    }
};

std::unique_ptr<WalkRig> walkHarness() { return std::make_unique<WalkRig>(); }

http::ResponseRecorder walkPost(PageHarness& h, const WalkCase& c, bool withFields) {
    if (c.signedIn) return h.post(c.target, withFields ? c.fields : decltype(c.fields){});
    std::string body;
    for (const auto& [k, v] : withFields ? c.fields : decltype(c.fields){}) {
        if (!body.empty()) body.push_back('&');
        body += queryEscape(k) + "=" + queryEscape(v);
    }
    return h.send("POST", c.target, body, false);
}

// Every POST route the router knows changes the engine or a session only with a line: the post
// that makes its change leaves exactly one, of its action, naming what it acted on and written by
// the handler itself; a post without its fields (refused) leaves one too, through the recording
// path. Built from the route table, so that a new route is walked as well.
TEST(AuditWalk, EveryPostRouteRecordsItsChange) {
    std::vector<http::Router::RouteName> routes = walkHarness()->h.routes;
    size_t posts = 0;
    for (const http::Router::RouteName& route : routes) {
        if (route.method != "POST") continue;
        ++posts;
        SCOPED_TRACE("POST " + route.path);
        auto found = walkCases().find(route.path);
        if (found == walkCases().end()) {
            ADD_FAILURE() << "POST " << route.path << " has no case in walkCases(): add the post that makes its change "
                          << "and what its line must name";
            continue;
        }
        const WalkCase& c = found->second;
        std::string action = route.path.substr(1);
        {
            auto rig = walkHarness();
            PageHarness* h = &rig->h;
            walkPost(*h, c, false);
            auto lines = auditLines(*h);
            if (c.emptyRecorded) {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_TRUE(Contains(lines[0], R"("action":")" + action + "\""));
            } else {
                EXPECT_TRUE(lines.empty());
            }
        }
        auto rig = walkHarness();
        PageHarness* h = &rig->h;
        // The reload loads what the other controls left waiting for it.
        if (route.path == "/engine/reload") walkPost(*h, walkCases().at("/allowlist/add"), true);
        h->clearLog();
        auto w = walkPost(*h, c, true);
        EXPECT_EQ(w.status(), 303) << w.body();
        auto lines = auditLines(*h);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(Contains(lines[0], R"("action":")" + action + "\""));
        for (const std::string& named : c.named) EXPECT_TRUE(Contains(lines[0], named));
        EXPECT_TRUE(Lacks(lines[0], "right password"));
        for (const std::string& line : h->logs()) EXPECT_TRUE(Lacks(line, std::string(handlers::UnrecordedWarning)));
    }
    EXPECT_EQ(posts, walkCases().size()) << "a case names a route the table no longer has";
}

// A route that answers without a line of its own still leaves one: the posted fields it may show
// and the flash it answered, never a secret; the fault is logged.
TEST(AuditWalk, TheRecordingPathWritesTheLineAHandlerForgot) {
    auto trail = std::make_shared<AuditTrail>();
    http::Handler forgetful = handlers::Recorded(trail, [](http::ResponseWriter& w, http::Request& r) {
        ASSERT_TRUE(r.parseForm(1024).ok());
        handlers::flashRedirect(w, r, "/x", "success", "Changed 192.0.2.9");
    });
    std::vector<std::string> logged;
    log::setSink([&](std::string_view line) { logged.emplace_back(line); });
    auto r = http::Request::make("POST", "/engine/thing", "value=192.0.2.9&password=hunter2&key=abc&_csrf=t");
    ASSERT_TRUE(r.ok());
    r->headers().set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder w;
    forgetful(w, *r);
    log::setSink(nullptr);
    auto entries = trail->recent();
    ASSERT_EQ(entries.size(), 1u);
    std::string line = handlers::auditLine(entries[0]);
    EXPECT_TRUE(
        Contains(line, R"("action":"engine/thing","values":{"value":"192.0.2.9"},"outcome":"Changed 192.0.2.9"})"));
    EXPECT_TRUE(Lacks(line, "hunter2"));
    EXPECT_TRUE(Lacks(line, "abc"));
    bool warned = false;
    for (const std::string& l : logged) warned = warned || l.find(handlers::UnrecordedWarning) != std::string::npos;
    EXPECT_TRUE(warned);

    // A handler that throws: the line is written, its outcome unknown.
    http::Handler throwing =
        handlers::Recorded(trail, [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
    auto thrown = http::Request::make("POST", "/engine/other");
    ASSERT_TRUE(thrown.ok());
    EXPECT_THROW(throwing(w, *thrown), std::runtime_error);
    ASSERT_EQ(trail->recent().size(), 2u);
    EXPECT_TRUE(trail->recent()[0].Unknown);
}

// After a restart the Activity page reads its history back from the file (its last lines, a
// torn one skipped), keeps sign-ins apart from changes, and filters by action, user, value and
// outcome.
TEST(AuditActivity, ReadBackAfterRestartAndFiltered) {
    ScratchDir dir;
    std::string file = dir.path + "/audit.log";
    {
        PageHarness h;
        h.config.AuditLog = file;
        ASSERT_TRUE(h.rebuild());
        h.engine.add({.id = 5, .decisions = {{.id = 9}}});
        h.send("POST", "/login", "username=admin&password=right+password", false);
        h.post("/decisions/add", {{"value", "198.51.100.7"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "2d"}});
        h.post("/decisions/add", {{"value", "bad"}, {"scope", "Ip"}, {"type", "ban"}, {"duration", "2d"}});
        h.post("/decisions/delete", {{"id", "9"}});
    }
    {
        std::ofstream(file, std::ios::app) << "{\"time\":\"torn";  // a line cut short by a full disk
    }
    PageHarness h;
    h.config.AuditLog = file;
    ASSERT_TRUE(h.rebuild());
    ASSERT_EQ(h.audit->recent().size(), 3u);
    ASSERT_EQ(h.audit->recentSignIns().size(), 1u);
    EXPECT_EQ(h.audit->recent()[0].Action, "decisions/delete");
    EXPECT_TRUE(h.audit->recent()[0].OK);
    EXPECT_FALSE(h.audit->recent()[1].OK);

    std::string page = content(h.get("/activity"));
    EXPECT_TRUE(Contains(page, "Changes (3)"));
    EXPECT_TRUE(Contains(page, "value=198.51.100.7"));
    EXPECT_TRUE(Contains(page, "values=192.0.2.1"));
    EXPECT_TRUE(Lacks(page, ">login</td>"));

    struct FilterCase {
        std::string query;
        std::string count;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    for (const FilterCase& c : std::vector<FilterCase>{
             {"value=198.51", "Changes (1 of 3)", {"value=198.51.100.7"}, {"values=192.0.2.1", "value=bad"}},
             {"value=192.0.2.1", "Changes (1 of 3)", {"values=192.0.2.1"}, {"value=198.51.100.7"}},
             {"outcome=failed", "Changes (1 of 3)", {"value=bad"}, {"value=198.51.100.7"}},
             {"outcome=ok&action=decisions/ADD", "Changes (1 of 3)", {"value=198.51.100.7"}, {"value=bad"}},
             {"user=nobody", "Changes (0 of 3)", {"No line matches the filter"}, {"value=bad"}},
             {"show=sign-ins", "Sign-ins (1)", {">login</td>"}, {"value=bad"}},
             {"show=sign-ins&user=admin", "Sign-ins (1 of 1)", {">login</td>"}, {}},
         }) {
        SCOPED_TRACE(c.query);
        std::string filtered = content(h.get("/activity?" + c.query));
        EXPECT_TRUE(Contains(filtered, c.count));
        for (const std::string& text : c.shown) EXPECT_TRUE(Contains(filtered, text));
        for (const std::string& text : c.hidden) EXPECT_TRUE(Lacks(filtered, text));
    }

    // A new change after the restart joins those read back, newest first; the file keeps all.
    h.post("/decisions/delete", {{"id", "77"}});
    EXPECT_EQ(h.audit->recent().size(), 4u);
    EXPECT_EQ(h.audit->recent()[0].Values[0].Value, "77");
}

// The file's tail is read back bounded: only the last lines the memory can hold.
TEST(AuditActivity, ReadBackIsBounded) {
    ScratchDir dir;
    std::string file = dir.path + "/audit.log";
    {
        std::ofstream out(file);
        for (int i = 1; i <= 50; ++i) {
            out << R"({"time":"2027-01-05T00:00:00Z","user":"admin","client":"","action":"alerts/delete","values":{"ids":")"
                << i << R"("},"outcome":"ok"})"
                << "\n";
        }
    }
    AuditTrail trail(file, 10);
    auto entries = trail.recent();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[0].Values[0].Value, "50");
    EXPECT_EQ(entries[9].Values[0].Value, "41");
}

}  // namespace
}  // namespace palisor::testing
