// Tests of the Local API client against the fake Local API: requests sent byte for byte, the
// answers and faults of the engine, the one re-login, deadlines and cancellation, concurrency.
#include "crowdsec/lapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "crowdsec/decode.h"
#include "fakes/fake_lapi.h"

namespace palisor::crowdsec {
namespace {

// The engine's answer to a deletion of one alert.
const std::string Deleted = R"({"nbDeleted":"1"})";

using fakes::FakeLAPI;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string LoginPath = "/v1/watchers/login";
// The fake is scripted and queried by path alone, while a recorded target keeps its query string.
// Asking for this path therefore also finds requests sent as /v1/alerts?limit=100.
const std::string AlertsPath = "/v1/alerts";
const std::string RefusedLogin = R"({"code":401,"message":"incorrect Username or Password"})";
// A 401 has two meanings in these tests. This body answers a request whose token is refused, which
// the client may cure by signing in again, while the one above answers the sign-in itself, which
// it can't.
const std::string BadToken = R"({"code":401,"message":"token contains an invalid number of segments"})";

// Only the fields a test cares about need to be given, in the order limit, offset, scenario, IP,
// since. A call such as filter(5, 2) means at most 5 alerts after skipping 2.
AlertFilter filter(int64_t limit = 0, int64_t offset = 0, std::string scenario = "", std::string ip = "",
                   std::string since = "") {
    AlertFilter f;
    f.Limit = limit;
    f.Offset = offset;
    f.Scenario = std::move(scenario);
    f.IP = std::move(ip);
    f.Since = std::move(since);
    return f;
}

// The deadline starts running when this is called, so each client call gets a fresh one. The 20
// seconds are a backstop that turns a stuck request into a failed test; tests about deadlines pass
// a few hundred milliseconds instead.
Context timed(std::chrono::milliseconds timeout = 20s) { return Context::withTimeout(Context::background(), timeout); }

// IDs run upwards from firstID, so a test can tell from an ID which elements were kept or dropped.
// For example, alertsJson(3, 7) yields IDs 7, 8 and 9, and a count of 0 yields an empty array.
std::string alertsJson(int count, int firstID = 1) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ",";
        out += R"({"id":)" + std::to_string(firstID + i) + R"(,"scenario":"crowdsecurity/ssh-bf"})";
    }
    return out + "]";
}

// GoogleTest builds a new fixture object for each test, so the scripted answers, the recorded
// requests and the client's token don't carry over from one test to the next.
class LapiTest : public ::testing::Test {
protected:
    // By default a sign-in succeeds with tok-1. A test that needs another outcome scripts the
    // login path again, and the later script replaces this one.
    void SetUp() override { lapi.acceptLogin("tok-1"); }

    // A client that has signed in once (token "tok-1"); the sign-in request is forgotten.
    std::shared_ptr<LAPIClient> signedIn() {
        // This is a separate client from the fixture's own, which stays without a token until a
        // test signs it in.
        auto c = NewLAPIClient(lapi.url(), "machine", "secret");
        auto s = c->Login(timed());
        // An ASSERT macro can't be used here, because it returns from the function without a value
        // and this helper returns a client. A failed sign-in is still recorded, and the test goes
        // on.
        EXPECT_TRUE(s.ok()) << s.error().text();
        // After this, index 0 and the request counts refer to what the test itself causes. Tests
        // that expect zero or one sign-in rely on the first one being forgotten.
        lapi.clearRequests();
        return c;
    }

    // The fake must be declared before the client. Members are initialised in declaration order
    // and the client's initialiser calls lapi.url(); in reverse, on destruction, the client goes
    // before the server it talks to.
    FakeLAPI lapi;
    std::shared_ptr<LAPIClient> client = NewLAPIClient(lapi.url(), "machine", "secret");
};

// --- Login ---

TEST_F(LapiTest, LoginSendsMachineCredentialsAndStoresToken) {
    ASSERT_TRUE(client->Login(timed()).ok());
    EXPECT_EQ(client->currentToken(), "tok-1");
    auto sent = lapi.requests();
    // A count of exactly one also shows that building the client sends nothing by itself.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, LoginPath);
    EXPECT_EQ(sent[0].body, R"({"machine_id":"machine","password":"secret"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The value check alone would not notice the header being sent twice, for instance once by the
    // client and once as a default of the transport.
    EXPECT_EQ(sent[0].headerCount("Content-Type"), 1);
    EXPECT_FALSE(sent[0].hasHeader("Accept"));
    // There is no token yet at this point, so no Authorization header may go out, not even an
    // empty one.
    EXPECT_FALSE(sent[0].hasHeader("Authorization"));
    // With an Expect header, an HTTP client may hold back the body until the server sends an
    // interim 100 answer, which would delay the sign-in.
    EXPECT_FALSE(sent[0].hasHeader("Expect"));
    EXPECT_THAT(sent[0].header("User-Agent"), ::testing::MatchesRegex("palisor/[0-9.]+"))
        << "the engine refuses sign-ins without a User-Agent";
}

// The machine name holds a quote and the password holds a backslash and a real newline. In the
// expected raw string these appear as the two-character JSON escapes, so credentials can't break
// out of their string or make the body invalid.
TEST_F(LapiTest, LoginEscapesCredentialsInJson) {
    auto c = NewLAPIClient(lapi.url(), "m\"1", "p\\w\n");
    ASSERT_TRUE(c->Login(timed()).ok());
    EXPECT_EQ(lapi.requests()[0].body, R"({"machine_id":"m\"1","password":"p\\w\n"})");
}

TEST_F(LapiTest, LoginReplacesTokenEachTime) {
    ASSERT_TRUE(client->Login(timed()).ok());
    lapi.acceptLogin("tok-2");
    ASSERT_TRUE(client->Login(timed()).ok());
    EXPECT_EQ(client->currentToken(), "tok-2");
}

// The decoder stops after the first complete JSON value, so the trailing text, which is itself
// invalid JSON, must not turn a good sign-in into a decode error.
TEST_F(LapiTest, LoginIgnoresBytesAfterTheFirstJsonValue) {
    lapi.on("POST", LoginPath, FakeResponse::json(200, R"({"token":"t9"} trailing garbage {)"));
    ASSERT_TRUE(client->Login(timed()).ok());
    EXPECT_EQ(client->currentToken(), "t9");
}

struct LoginFailureCase {
    const char* name;
    FakeResponse answer;
    // The prefix form is for failures whose tail is worded by the JSON parser or the transport,
    // which these tests don't pin down.
    std::string expected;  // exact text, or a prefix when `prefixOnly`
    bool prefixOnly;
};

class LoginFailure : public LapiTest, public ::testing::WithParamInterface<LoginFailureCase> {};

TEST_P(LoginFailure, GivesTheDocumentedText) {
    lapi.on("POST", LoginPath, GetParam().answer);
    auto s = client->Login(timed());
    ASSERT_FALSE(s.ok());
    if (GetParam().prefixOnly) {
        EXPECT_THAT(s.error().text(), StartsWith(GetParam().expected));
    } else {
        EXPECT_EQ(s.error().text(), GetParam().expected);
    }
    // A failed sign-in carries no LapiError, even when the engine answered 401 or 403. Code that
    // looks for that payload, such as IsForbidden, therefore can't mistake it for the refusal of
    // an ordinary request.
    EXPECT_EQ(s.error().as<LapiError>(), nullptr);
    // A failure must leave the token as it was, here empty, even where the refused answer
    // contained one, as in the Created case.
    EXPECT_EQ(client->currentToken(), "");
}

// Only status 200 counts as a sign-in: 201 and 204 fail like 401 and 500, with the body quoted
// untrimmed. A 200 whose body is empty, not JSON, of the wrong kind or cut short is a decode
// failure. In the truncated case 40 bytes are announced and 13 arrive, and that too is reported as
// decoding, whereas ListAlerts reports a cut body as a read failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginFailure,
    ::testing::Values(
        LoginFailureCase{"Created", FakeResponse::json(201, R"({"token":"x"})"),
                         R"(lapi login: status 201: {"token":"x"})", false},
        LoginFailureCase{"NoContent", FakeResponse::json(204, ""), "lapi login: status 204: ", false},
        LoginFailureCase{"Refused", FakeResponse::json(401, RefusedLogin), "lapi login: status 401: " + RefusedLogin,
                         false},
        LoginFailureCase{"ServerErrorUntrimmed", FakeResponse::json(500, "  boom\n"),
                         "lapi login: status 500:   boom\n", false},
        LoginFailureCase{"EmptyBody", FakeResponse::json(200, ""), "lapi login decode: ", true},
        LoginFailureCase{"NotJson", FakeResponse::json(200, "<html>"), "lapi login decode: ", true},
        LoginFailureCase{"TokenNotText", FakeResponse::json(200, R"({"token":5})"), "lapi login decode: ", true},
        LoginFailureCase{"ClosedWithoutAnswer", FakeResponse::close(), "lapi login: ", true},
        LoginFailureCase{"Garbage", FakeResponse::raw("garbage\r\n\r\n"), "lapi login: ", true},
        LoginFailureCase{"TruncatedBody",
                         FakeResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"token\":\"abc"),
                         "lapi login decode: ", true}),
    [](const auto& p) { return std::string(p.param.name); });

// An object without a token is accepted as a sign-in, and the stored token is then empty. The list
// request that follows must leave the Authorization header out altogether rather than send Bearer
// with nothing after it.
TEST_F(LapiTest, LoginWithoutTokenStoresEmptyTokenAndLaterRequestsCarryNoAuthorization) {
    lapi.on("POST", LoginPath, FakeResponse::json(200, R"({"code":200,"expire":"2030-01-01T00:00:00Z"})"));
    ASSERT_TRUE(client->Login(timed()).ok());
    EXPECT_EQ(client->currentToken(), "");
    lapi.on("GET", AlertsPath, FakeResponse::json(200, "[]"));
    ASSERT_TRUE(client->ListAlerts(timed(), {}).ok());
    auto sent = lapi.requests("GET", AlertsPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].hasHeader("Authorization"));
}

TEST_F(LapiTest, LoginRefusedConnectionIsATransportError) {
    auto c = NewLAPIClient(fakes::refusedURL(), "machine", "secret");
    auto s = c->Login(timed());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), StartsWith("lapi login: "));
    // The prefix must be followed by some reason. The reason's wording belongs to the transport,
    // so only its presence is checked.
    EXPECT_GT(s.error().text().size(), std::string("lapi login: ").size());
    EXPECT_EQ(s.error().code(), ErrorCode::Unavailable);
}

TEST_F(LapiTest, LoginUnparsableBaseURLIsARequestBuildingError) {
    // The bracket that opens the IPv6 host is never closed, so the URL can't be parsed and the
    // failure comes before any connection is tried. The word request in the prefix tells it apart
    // from a transport failure.
    auto c = NewLAPIClient("http://[::1", "machine", "secret");
    auto s = c->Login(timed());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), StartsWith("lapi login request: "));
}

TEST_F(LapiTest, LoginStopsAtTheDeadline) {
    // The fake takes the request and gives no answer, so the deadline is the only thing that can
    // end the call.
    lapi.on("POST", LoginPath, FakeResponse::hang());
    auto s = client->Login(timed(200ms));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "lapi login: context deadline exceeded");
    EXPECT_EQ(s.error().code(), ErrorCode::Timeout);
}

TEST_F(LapiTest, LoginStopsWhenCancelled) {
    lapi.on("POST", LoginPath, FakeResponse::hang());
    // The cancellable context sits on top of a 20 second deadline. If cancelling had no effect,
    // the call would end with the deadline's text instead, and the comparison below would fail.
    Context ctx = Context::withCancel(timed());
    // The other thread waits until the fake has recorded the sign-in before cancelling. That way
    // the cancellation hits a request in flight; a context ended beforehand is the subject of the
    // next test.
    std::thread canceller([&] {
        while (lapi.count("POST", LoginPath) == 0) std::this_thread::sleep_for(5ms);
        ctx.cancel();
    });
    auto s = client->Login(ctx);
    canceller.join();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "lapi login: context canceled");
    EXPECT_EQ(s.error().code(), ErrorCode::Canceled);
}

// The context is checked before anything is sent. The error reads the same as for a cancellation
// in flight, so the empty request list is what separates the two cases.
TEST_F(LapiTest, LoginWithAnEndedContextSendsNothing) {
    Context ctx = Context::withCancel(Context::background());
    ctx.cancel();
    auto s = client->Login(ctx);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "lapi login: context canceled");
    EXPECT_EQ(lapi.requests().size(), 0u);
}

// --- ListAlerts: the request ---

struct QueryCase {
    const char* name;
    AlertFilter filter;
    // This is the whole request target, path and query, as it appears on the request line.
    std::string target;
};

class ListAlertsQuery : public LapiTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ListAlertsQuery, EncodesTheFilterByteForByte) {
    auto c = signedIn();
    // An empty page ends the listing, so even the filters without a limit cause a single request,
    // which the size check below relies on.
    lapi.on("GET", AlertsPath, FakeResponse::json(200, "[]"));
    auto alerts = c->ListAlerts(timed(), GetParam().filter);
    ASSERT_TRUE(alerts.ok()) << alerts.error().text();
    auto sent = lapi.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, GetParam().target);
}

// Parameters come in alphabetical order and empty ones are left out. With limit 50 and offset 50
// the sum of 100 still fits one page, so limit=100 is sent; limit 7 with offset -2 sends 7.
// INT64_MAX plus 10 would overflow a signed sum, so that case also guards the arithmetic. In
// values a space becomes a plus sign, a real plus becomes %2B, and each byte outside ASCII is
// escaped on its own in upper-case hex.
INSTANTIATE_TEST_SUITE_P(Filters, ListAlertsQuery,
                         // The first request asks for the offset and the limit together when they fit in one page, else
                         // for a page of 100; the limit is always sent (the engine's own default is 100).
                         ::testing::Values(QueryCase{"Empty", {}, "/v1/alerts?limit=100"},
                                           QueryCase{"LimitOnly", filter(10), "/v1/alerts?limit=10"},
                                           QueryCase{"OffsetAddsToLimitAndIpComesFirst",
                                                     filter(50, 50, "", "192.0.2.7"),
                                                     "/v1/alerts?ip=192.0.2.7&limit=100"},
                                           QueryCase{"OffsetWithoutLimit", filter(0, 5), "/v1/alerts?limit=100"},
                                           QueryCase{"NegativeLimitMeansAll", filter(-3), "/v1/alerts?limit=100"},
                                           QueryCase{"HugeLimitIsPaged", filter(INT64_MAX, 10), "/v1/alerts?limit=100"},
                                           QueryCase{"NegativeOffsetIgnored", filter(7, -2), "/v1/alerts?limit=7"},
                                           QueryCase{"ScenarioSpaceAndSlash", filter(0, 0, "crowdsecurity/ssh bf"),
                                                     "/v1/alerts?limit=100&scenario=crowdsecurity%2Fssh+bf"},
                                           QueryCase{"AllSorted", filter(5000, 0, "s", "::1", "24h"),
                                                     "/v1/alerts?ip=%3A%3A1&limit=100&scenario=s&since=24h"},
                                           QueryCase{"ReservedBytesUpperHex", filter(0, 0, "a&b=c+d~e_f-g.h%\xc3\xa9"),
                                                     "/v1/alerts?limit=100&scenario=a%26b%3Dc%2Bd~e_f-g.h%25%C3%A9"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(LapiTest, ListAlertsSendsBearerTokenAndJsonHeaders) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(200, "[]"));
    ASSERT_TRUE(c->ListAlerts(timed(), {}).ok());
    auto sent = lapi.requests()[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent.headerCount("Authorization"), 1);
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.headerCount("Accept"), 1);
    // The header is sent even though a GET here has no body.
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.body, "");
}

// The base URL and the path are joined as plain text. A base ending in a slash gives //v1/alerts,
// and one ending in /x/.. keeps its dots on the wire. Collapsing either would change which path a
// server or proxy in front of the engine sees.
TEST(LapiBaseURL, NothingIsNormalised) {
    FakeLAPI lapi;
    lapi.on("POST", "//v1/watchers/login", FakeResponse::json(200, FakeLAPI::loginBody("t")));
    lapi.on("GET", "//v1/alerts", FakeResponse::json(200, "[]"));
    lapi.on("DELETE", "/x/../v1/alerts/3", FakeResponse::json(200, Deleted));
    auto c = NewLAPIClient(lapi.url() + "/", "machine", "secret");
    ASSERT_TRUE(c->Login(timed()).ok());
    ASSERT_TRUE(c->ListAlerts(timed(), {}).ok());
    // This second client never signs in. Its deletion goes out without a token, and the fake
    // answers 200 as scripted, so there are three requests in all and no extra sign-in.
    auto dotted = NewLAPIClient(lapi.url() + "/x/..", "machine", "secret");
    ASSERT_TRUE(dotted->DeleteAlert(timed(), 3).ok());
    auto sent = lapi.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "//v1/watchers/login");
    EXPECT_EQ(sent[1].target, "//v1/alerts?limit=100");
    EXPECT_EQ(sent[2].target, "/x/../v1/alerts/3");
}

// --- ListAlerts: the answer ---

TEST_F(LapiTest, ListAlertsDecodesTheEngineAnswer) {
    auto c = signedIn();
    // Starting at ID 7 shows that the IDs come from the answer and not from positions in the list.
    lapi.on("GET", AlertsPath, FakeResponse::json(200, alertsJson(3, 7)));
    auto alerts = c->ListAlerts(timed(), filter(3));
    ASSERT_TRUE(alerts.ok()) << alerts.error().text();
    ASSERT_EQ(alerts->size(), 3u);
    EXPECT_EQ((*alerts)[0].ID, 7);
    EXPECT_EQ((*alerts)[2].ID, 9);
    EXPECT_EQ((*alerts)[0].Scenario, "crowdsecurity/ssh-bf");
}

// The request carries no offset parameter: the client asks for offset plus limit and drops the
// leading alerts itself. Here it asks for 100, receives 60, drops 50 and keeps 10, the first of
// which has ID 51.
TEST_F(LapiTest, ListAlertsDropsTheOffsetLocally) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(200, alertsJson(60)));
    auto alerts = c->ListAlerts(timed(), filter(50, 50, "", "192.0.2.7"));
    ASSERT_TRUE(alerts.ok()) << alerts.error().text();
    ASSERT_EQ(alerts->size(), 10u);
    EXPECT_EQ(alerts->front().ID, 51);
}

// The request asks for 2 + 5 = 7 alerts, but the fake sends 12 regardless. The client must not
// trust the count it receives: it drops 2, so the list starts at ID 3, and then cuts the remaining
// 10 to 5.
TEST_F(LapiTest, ListAlertsIsCutToTheLimitAfterTheOffset) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(200, alertsJson(12)));
    auto alerts = c->ListAlerts(timed(), filter(5, 2));
    ASSERT_TRUE(alerts.ok());
    ASSERT_EQ(alerts->size(), 5u);
    EXPECT_EQ(alerts->front().ID, 3);
}

struct OffsetCase {
    int received;
    int64_t offset;
};

// The offset is compared with the number of alerts received, so an offset at or beyond the end
// must give an empty list and not reach past the array.
class ListAlertsOffsetPastEnd : public LapiTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(ListAlertsOffsetPastEnd, GivesAnEmptyListWithoutError) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(200, alertsJson(GetParam().received)));
    auto alerts = c->ListAlerts(timed(), filter(50, GetParam().offset));
    ASSERT_TRUE(alerts.ok()) << alerts.error().text();
    EXPECT_TRUE(alerts->empty());
}

// The three cases are an offset beyond the end, one exactly at the end, where an off-by-one would
// show, and an empty answer.
INSTANTIATE_TEST_SUITE_P(Offsets, ListAlertsOffsetPastEnd,
                         ::testing::Values(OffsetCase{30, 50}, OffsetCase{50, 50}, OffsetCase{0, 1}));

struct EmptyAnswerCase {
    const char* name;
    int status;
    std::string body;
};

class ListAlertsEmptyAnswer : public LapiTest, public ::testing::WithParamInterface<EmptyAnswerCase> {};

TEST_P(ListAlertsEmptyAnswer, GivesAnEmptyList) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(GetParam().status, GetParam().body));
    auto alerts = c->ListAlerts(timed(), filter(10));
    ASSERT_TRUE(alerts.ok()) << alerts.error().text();
    EXPECT_TRUE(alerts->empty());
}

// A missing body and a JSON null, with or without white space around it, both mean no alerts.
// Failure starts at status 400, so the 302 is treated as an ordinary answer and its body decoded.
INSTANTIATE_TEST_SUITE_P(Bodies, ListAlertsEmptyAnswer,
                         ::testing::Values(EmptyAnswerCase{"Null", 200, "null"}, EmptyAnswerCase{"Empty", 200, ""},
                                           EmptyAnswerCase{"EmptyArray", 200, "[]"},
                                           EmptyAnswerCase{"SpacedNull", 200, " null\n"},
                                           EmptyAnswerCase{"NoContent", 204, ""},
                                           EmptyAnswerCase{"RedirectStatusBelow400", 302, "null"}),
                         [](const auto& p) { return std::string(p.param.name); });

class ListAlertsBadAnswer : public LapiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ListAlertsBadAnswer, IsADecodeError) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(200, GetParam()));
    auto alerts = c->ListAlerts(timed(), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_THAT(alerts.error().text(), StartsWith("lapi decode response: "));
    EXPECT_GT(alerts.error().text().size(), std::string("lapi decode response: ").size());
    // The engine answered with a success status, so the error carries no LapiError; callers that
    // look at the status must not find one here.
    EXPECT_EQ(alerts.error().as<LapiError>(), nullptr);
}

// The cases are an object where an array belongs (twice), an array that is never closed, a cut-off
// null and an ID of the wrong kind. The cut-off null matters because a loose check for null could
// take it for an empty list.
INSTANTIATE_TEST_SUITE_P(Bodies, ListAlertsBadAnswer,
                         ::testing::Values("{}", R"({"id":1})", "[{\"id\":1}", "nul", "[{\"id\":\"one\"}]"));

// --- Failure table: status 400 and above ---

struct StatusCase {
    int status;
    std::string body;
    // What IsForbidden must say for this status, which is true for 403 alone.
    bool forbidden;
    ErrorCode code;
};

class ListAlertsStatus : public LapiTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ListAlertsStatus, IsALapiErrorWithStatusAndUntrimmedBody) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(GetParam().status, GetParam().body));
    auto alerts = c->ListAlerts(timed(), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_EQ(alerts.error().text(), "lapi status " + std::to_string(GetParam().status) + ": " + GetParam().body);
    // The payload gives callers the status and the body as data, so they need not parse the error
    // text.
    const LapiError* payload = alerts.error().payload<LapiError>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->status, GetParam().status);
    EXPECT_EQ(payload->body, GetParam().body);
    EXPECT_EQ(IsForbidden(alerts.error()), GetParam().forbidden);
    EXPECT_EQ(alerts.error().code(), GetParam().code) << alerts.error().text();
    EXPECT_EQ(lapi.count("POST", LoginPath), 0) << "only a 401 signs in again";
    EXPECT_EQ(lapi.count("GET", AlertsPath), 1);
}

// The bodies with surrounding white space and line ends show that nothing is trimmed. Among the
// server errors, 500 and 503 map to Unavailable but 504 to Timeout, and 409, which has no mapping
// of its own, becomes Unknown. 401 is missing here because it starts the re-login, which has its
// own tests.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ListAlertsStatus,
    ::testing::Values(StatusCase{403, R"({"message":"access forbidden"})", true, ErrorCode::PermissionDenied},
                      StatusCase{400, "bad\n", false, ErrorCode::InvalidInput},
                      StatusCase{404, "", false, ErrorCode::NotFound}, StatusCase{409, "{}", false, ErrorCode::Unknown},
                      StatusCase{413, "", false, ErrorCode::TooLarge},
                      StatusCase{500, "  internal  \r\n", false, ErrorCode::Unavailable},
                      StatusCase{503, "unavailable", false, ErrorCode::Unavailable},
                      StatusCase{504, "", false, ErrorCode::Timeout}));

// Both checks look at the outermost error and its payload. Wrapping hides the status, and text
// that merely reads like a 403 doesn't count. A caller must therefore test the error before adding
// its own context to it.
TEST_F(LapiTest, ForbiddenOnlyWhenTheErrorItselfIsA403) {
    Error forbidden = Error::withPayload("lapi status 403: x", LapiError{403, "x"});
    EXPECT_TRUE(IsForbidden(forbidden));
    EXPECT_FALSE(IsForbidden(Error::wrap("outer", forbidden)));
    EXPECT_FALSE(IsForbidden(Error::withPayload("lapi status 401: x", LapiError{401, "x"})));
    EXPECT_FALSE(IsForbidden(Error("lapi status 403: x")));
    Error unauthorized = Error::withPayload("lapi status 401: x", LapiError{401, "x"});
    EXPECT_TRUE(LAPIClient::isUnauthorized(unauthorized));
    EXPECT_FALSE(LAPIClient::isUnauthorized(Error::wrap("outer", unauthorized)));
    EXPECT_FALSE(LAPIClient::isUnauthorized(forbidden));
}

// --- The one re-login ---

TEST_F(LapiTest, UnauthorizedSignsInOnceAndRetriesWithTheNewToken) {
    auto c = signedIn();
    // The new token differs from the first one, so the headers below show which token each attempt
    // carried.
    lapi.acceptLogin("tok-2");
    // A list of answers is served in order, one for each request: first the refusal, then the
    // alerts.
    lapi.on("GET", AlertsPath, {FakeResponse::json(401, BadToken), FakeResponse::json(200, alertsJson(2))});
    auto alerts = c->ListAlerts(timed(), filter(2));
    ASSERT_TRUE(alerts.ok()) << alerts.error().text();
    EXPECT_EQ(alerts->size(), 2u);
    auto sent = lapi.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[1].target, LoginPath);
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer tok-2");
    // The retry repeats the original request in full, including the query.
    EXPECT_EQ(sent[2].target, "/v1/alerts?limit=2");
}

// The single scripted answer repeats, so the token is refused both before and after the sign-in.
// The sequence must stop at two list requests and one sign-in; without that bound, a token that is
// always refused would loop forever.
TEST_F(LapiTest, SecondUnauthorizedIsReturnedWithoutAnotherSignIn) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(401, BadToken));
    auto alerts = c->ListAlerts(timed(), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_EQ(alerts.error().text(), "lapi status 401: " + BadToken);
    ASSERT_TRUE(alerts.error().is<LapiError>());
    EXPECT_EQ(alerts.error().payload<LapiError>()->status, 401);
    EXPECT_EQ(lapi.count("GET", AlertsPath), 2);
    EXPECT_EQ(lapi.count("POST", LoginPath), 1);
}

// When the sign-in fails, the first request isn't retried, and the caller sees why the sign-in
// failed rather than the 401 that led to it. The sign-in's own error stays reachable as the cause,
// and the error code still says Unauthenticated.
TEST_F(LapiTest, UnauthorizedAndFailedSignInGivesReLoginFailed) {
    auto c = signedIn();
    lapi.on("POST", LoginPath, FakeResponse::json(401, RefusedLogin));
    lapi.on("GET", AlertsPath, FakeResponse::json(401, BadToken));
    auto alerts = c->ListAlerts(timed(), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_EQ(alerts.error().text(), "lapi re-login failed: lapi login: status 401: " + RefusedLogin);
    EXPECT_FALSE(IsForbidden(alerts.error()));
    EXPECT_EQ(alerts.error().code(), ErrorCode::Unauthenticated);
    ASSERT_NE(alerts.error().cause(), nullptr);
    EXPECT_EQ(alerts.error().cause()->text(), "lapi login: status 401: " + RefusedLogin);
    EXPECT_EQ(lapi.count("GET", AlertsPath), 1);
    // The old token is kept when a new sign-in is refused, since only a successful one replaces
    // it.
    EXPECT_EQ(c->currentToken(), "tok-1");
}

// The re-login isn't special to listing: the deletion is sent again after the sign-in, so the fake
// sees it twice.
TEST_F(LapiTest, DeleteAlertAlsoSignsInAgainOn401) {
    auto c = signedIn();
    lapi.on("DELETE", "/v1/alerts/9", {FakeResponse::json(401, BadToken), FakeResponse::json(200, Deleted)});
    ASSERT_TRUE(c->DeleteAlert(timed(), 9).ok());
    EXPECT_EQ(lapi.count("DELETE", "/v1/alerts/9"), 2);
    EXPECT_EQ(lapi.count("POST", LoginPath), 1);
}

// --- CountAlerts: ListAlerts's request and acceptance, without the records ---

struct CountCase {
    const char* name;
    AlertFilter filter;
    // Answers are served in order and the last one repeats, which is why a single 401 is enough
    // for the case that is refused twice.
    std::vector<FakeResponse> answers;  // the script of GET /v1/alerts
    bool refuseReLogin = false;         // a sign-in after the first one is refused
};

// GoogleTest finds this function by argument-dependent lookup and uses it when it prints a
// parameter. Without it, the report would show the raw bytes of the struct.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// What one operation did: the requests it sent and what it gave back.
struct Outcome {
    std::vector<RecordedRequest> sent;
    bool ok = false;
    size_t count = 0;
    std::string error;
    int lapiStatus = 0;
};

class CountAlertsAsList : public LapiTest, public ::testing::WithParamInterface<CountCase> {
protected:
    // Runs one operation on a new signed-in client against the same script, and records what can
    // be seen from outside. The operation is reduced to a count so that listing and counting have
    // the same shape.
    Outcome run(const std::function<Result<size_t>(LAPIClient&)>& operation) {
        // The test calls this helper twice, and the first run leaves the login path scripted for
        // tok-2 or for a refusal. Resetting it makes both runs begin with tok-1; otherwise their
        // Authorization headers would differ.
        lapi.acceptLogin("tok-1");
        auto c = signedIn();
        if (GetParam().refuseReLogin) {
            lapi.on("POST", LoginPath, FakeResponse::json(401, RefusedLogin));
        } else {
            lapi.acceptLogin("tok-2");
        }
        // Scripting the path again also starts the list of answers from its beginning, which the
        // second run needs when the first has used some of them up.
        lapi.on("GET", AlertsPath, GetParam().answers);
        Outcome out;
        Result<size_t> result = operation(*c);
        out.sent = lapi.requests();
        out.ok = result.ok();
        if (result.ok()) {
            out.count = *result;
        } else {
            out.error = result.error().text();
            // Transport and decode failures have no payload, so their status stays 0, and the
            // comparison also catches one operation giving a LapiError where the other gives none.
            if (const LapiError* e = result.error().payload<LapiError>()) out.lapiStatus = e->status;
        }
        return out;
    }
};

// ListAlerts serves as the reference: rather than state expected values, the test demands that
// CountAlerts behaves the same in requests, result and error text. A change to one of the two that
// isn't made in the other fails here.
TEST_P(CountAlertsAsList, SendsTheSameRequestsAndCountsWhatListAlertsReturns) {
    const AlertFilter& f = GetParam().filter;
    // The return type is written out because the lambda can leave in two ways, with the error of
    // the listing or with a plain size, and the compiler couldn't deduce one type from both.
    Outcome listed = run([&](LAPIClient& c) -> Result<size_t> {
        PALISOR_ASSIGN_OR_RETURN(auto alerts, c.ListAlerts(timed(), f));
        return alerts.size();
    });
    Outcome counted = run([&](LAPIClient& c) -> Result<size_t> { return c.CountAlerts(timed(), f); });

    // This must stop the test on a mismatch, because the loop below indexes both lists by the
    // length of one.
    ASSERT_EQ(counted.sent.size(), listed.sent.size());
    for (size_t i = 0; i < listed.sent.size(); ++i) {
        EXPECT_EQ(counted.sent[i].method, listed.sent[i].method) << i;
        EXPECT_EQ(counted.sent[i].target, listed.sent[i].target) << i;
        // The headers are compared as a whole, so the token, the content type and any header the
        // transport adds must agree too.
        EXPECT_EQ(counted.sent[i].headers, listed.sent[i].headers) << i;
        EXPECT_EQ(counted.sent[i].body, listed.sent[i].body) << i;
    }
    EXPECT_EQ(counted.ok, listed.ok) << counted.error << " / " << listed.error;
    // With offset 50 and 60 alerts received, for example, both must give 10. Where both runs fail,
    // both counts are still 0.
    EXPECT_EQ(counted.count, listed.count);
    EXPECT_EQ(counted.error, listed.error);
    EXPECT_EQ(counted.lapiStatus, listed.lapiStatus);
}

// The malformed answers show that counting can't simply count the brackets of the array. A value
// of the wrong kind several levels inside the second record must fail the count just as it fails
// the listing, with the same text, although counting gives back no records.
INSTANTIATE_TEST_SUITE_P(
    Answers, CountAlertsAsList,
    ::testing::Values(
        CountCase{"Window", filter(5000, 0, "", "", "24h"), {FakeResponse::json(200, alertsJson(3))}},
        CountCase{"OffsetDropped", filter(50, 50, "", "192.0.2.7"), {FakeResponse::json(200, alertsJson(60))}},
        CountCase{"OffsetPastEnd", filter(50, 50), {FakeResponse::json(200, alertsJson(30))}},
        CountCase{"OffsetAtEnd", filter(50, 50), {FakeResponse::json(200, alertsJson(50))}},
        CountCase{"NegativeOffsetIgnored", filter(7, -2), {FakeResponse::json(200, alertsJson(7))}},
        CountCase{"NotCutToTheLimit", filter(5, 2), {FakeResponse::json(200, alertsJson(12))}},
        CountCase{"NullElements", filter(3), {FakeResponse::json(200, "[null,{\"id\":1},null]")}},
        CountCase{"Null", filter(10), {FakeResponse::json(200, "null")}},
        CountCase{"Empty", filter(10), {FakeResponse::json(200, "")}},
        CountCase{"SpacedNull", filter(10), {FakeResponse::json(200, " null\n")}},
        CountCase{"NoContent", filter(10), {FakeResponse::json(204, "")}},
        CountCase{"Object", {}, {FakeResponse::json(200, R"({"id":1})")}},
        CountCase{"Truncated", {}, {FakeResponse::json(200, "[{\"id\":1}")}},
        CountCase{
            "WrongKindDeepInside", {}, {FakeResponse::json(200, R"([{"id":1},{"events":[{"meta":[{"key":1}]}]}])")}},
        CountCase{"ElementNotAnObject", {}, {FakeResponse::json(200, "[{},7]")}},
        CountCase{"Forbidden", {}, {FakeResponse::json(403, R"({"message":"access forbidden"})")}},
        CountCase{"ServerError", {}, {FakeResponse::json(500, "  internal  \r\n")}},
        CountCase{"ClosedWithoutAnswer", {}, {FakeResponse::close()}},
        CountCase{"UnauthorizedThenAnswer",
                  filter(2),
                  {FakeResponse::json(401, BadToken), FakeResponse::json(200, alertsJson(2))}},
        CountCase{"UnauthorizedTwice", {}, {FakeResponse::json(401, BadToken)}},
        CountCase{"UnauthorizedAndReLoginRefused", {}, {FakeResponse::json(401, BadToken)}, true}),
    [](const auto& p) { return std::string(p.param.name); });

// --- doJSON with a request value ---

TEST_F(LapiTest, RequestValueIsSentAndEncodedAgainForTheRetry) {
    auto c = signedIn();
    lapi.on("POST", "/v1/alerts", {FakeResponse::json(401, BadToken), FakeResponse::json(201, R"(["1"])")});
    int encodings = 0;
    // The encoder is passed as a function and not as a finished string, so the client can call it
    // again for the retry.
    LAPIClient::Encoder encode = [&]() -> Result<std::string> {
        ++encodings;
        return std::string(R"([{"scenario":"manual"}])");
    };
    std::string seen;
    LAPIClient::Decoder decode = [&](std::string_view body) -> Status {
        // The body arrives as a view, so it is copied into a string that outlives the decoder's
        // call.
        seen = std::string(body);
        return Ok();
    };
    ASSERT_TRUE(c->doJSON(timed(), "POST", "/v1/alerts", &encode, &decode).ok());
    // One encoding for each attempt, the refused one and the retry. An encoder must therefore be
    // repeatable and give the same body both times.
    EXPECT_EQ(encodings, 2);
    // The decoder sees the body of the accepted answer and not the text of the 401.
    EXPECT_EQ(seen, R"(["1"])");
    auto sent = lapi.requests("POST", "/v1/alerts");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, R"([{"scenario":"manual"}])");
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
}

TEST_F(LapiTest, RequestValueEncodingFailureIsMarshalRequest) {
    auto c = signedIn();
    LAPIClient::Encoder encode = []() -> Result<std::string> { return Error("unsupported value"); };
    // doJSONOnce makes a single attempt without the re-login around it, and a null decoder means
    // the body of the answer isn't wanted.
    auto s = c->doJSONOnce(timed(), "POST", "/v1/alerts", &encode, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "marshal request: unsupported value");
    // The body is encoded before anything is sent, so a value that can't be encoded costs no
    // request.
    EXPECT_EQ(lapi.requests().size(), 0u);
}

TEST_F(LapiTest, DecoderFailureIsWrappedAndDestinationSkippedForNull) {
    auto c = signedIn();
    int calls = 0;
    LAPIClient::Decoder decode = [&](std::string_view) -> Status {
        ++calls;
        return Error("wrong kind");
    };
    lapi.on("GET", "/v1/x", {FakeResponse::json(200, "null"), FakeResponse::json(200, "{}")});
    // A null body counts as success without the decoder being called, so whatever the decoder
    // would fill keeps its earlier value. The second answer, an empty object, does reach the
    // decoder, and its failure gets the usual prefix.
    EXPECT_TRUE(c->doJSONOnce(timed(), "GET", "/v1/x", nullptr, &decode).ok());
    EXPECT_EQ(calls, 0);
    auto s = c->doJSONOnce(timed(), "GET", "/v1/x", nullptr, &decode);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "lapi decode response: wrong kind");
}

TEST_F(LapiTest, RequestBuildingErrorIsReturnedUnwrapped) {
    auto c = NewLAPIClient("http://[::1", "machine", "secret");
    auto alerts = c->ListAlerts(timed(), {});
    ASSERT_FALSE(alerts.ok());
    // The text names the complete URL that couldn't be parsed, query included, and has no lapi
    // prefix before it. Login differs here, since it puts its own prefix in front of the same kind
    // of failure.
    EXPECT_THAT(alerts.error().text(), StartsWith("parse \"http://[::1/v1/alerts?limit=100\": "));
}

// --- Transport and body failures ---

TEST_F(LapiTest, RefusedConnectionIsATransportErrorNamingMethodAndPath) {
    // The client has no token, but a request isn't preceded by a sign-in. It goes straight out and
    // fails in the transport, and the error names the method and the path without the host.
    auto c = NewLAPIClient(fakes::refusedURL(), "machine", "secret");
    auto alerts = c->ListAlerts(timed(), filter(10));
    ASSERT_FALSE(alerts.ok());
    EXPECT_THAT(alerts.error().text(), StartsWith("lapi GET /v1/alerts?limit=10: "));
    auto s = c->DeleteAlert(timed(), 5);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), StartsWith("lapi DELETE /v1/alerts/5: "));
}

struct FaultCase {
    const char* name;
    FakeResponse answer;
    std::string prefix;
};

class ListAlertsFault : public LapiTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ListAlertsFault, GivesTheDocumentedPrefix) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, GetParam().answer);
    auto alerts = c->ListAlerts(timed(), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_THAT(alerts.error().text(), StartsWith(GetParam().prefix));
    EXPECT_GT(alerts.error().text().size(), GetParam().prefix.size());
}

// The prefix tells how far the exchange got. With no usable HTTP answer, or one refused for its
// announced size, the error names the request; once the headers are accepted and the body stops
// short, here after 9 of 100 announced bytes, it speaks of reading the body instead.
INSTANTIATE_TEST_SUITE_P(
    Faults, ListAlertsFault,
    ::testing::Values(
        FaultCase{"ClosedWithoutAnswer", FakeResponse::close(), "lapi GET /v1/alerts?limit=100: "},
        // An announced length past the answer cap is refused before the body is read.
        FaultCase{"LyingContentLength",
                  FakeResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n[]"),
                  "lapi GET /v1/alerts?limit=100: answer larger than 64 MB"},
        FaultCase{"Garbage", FakeResponse::raw("\x01\x02garbage\r\n\r\n"), "lapi GET /v1/alerts?limit=100: "},
        FaultCase{"TruncatedBody", FakeResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"id\":1}"),
                  "lapi read body: "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LapiTest, DeadlineStopsAHangingRequest) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::hang());
    auto alerts = c->ListAlerts(timed(300ms), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_EQ(alerts.error().text(), "lapi GET /v1/alerts?limit=100: context deadline exceeded");
    EXPECT_EQ(alerts.error().code(), ErrorCode::Timeout);
}

TEST_F(LapiTest, DeadlineInsideTheBodyIsABodyReadError) {
    auto c = signedIn();
    // The status line and headers arrive, then the body stalls with the connection still open. The
    // same deadline that would name the request before the headers is now reported as a failure to
    // read the body.
    lapi.on("GET", AlertsPath, FakeResponse::rawThenHang("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"id\""));
    auto alerts = c->ListAlerts(timed(300ms), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_EQ(alerts.error().text(), "lapi read body: context deadline exceeded");
}

TEST_F(LapiTest, CancelStopsAHangingRequest) {
    auto c = signedIn();
    lapi.on("DELETE", "/v1/alerts/1", FakeResponse::hang());
    // As in the sign-in test, the cancellation sits on a deadline of 20 seconds, so a cancel that
    // has no effect ends with another text and fails the comparison.
    Context ctx = Context::withCancel(timed());
    std::thread canceller([&] {
        while (lapi.count("DELETE", "/v1/alerts/1") == 0) std::this_thread::sleep_for(5ms);
        ctx.cancel();
    });
    auto s = c->DeleteAlert(ctx, 1);
    canceller.join();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "lapi DELETE /v1/alerts/1: context canceled");
    EXPECT_EQ(s.error().code(), ErrorCode::Canceled);
}

TEST_F(LapiTest, DeadlineDuringTheReLoginIsReported) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(401, BadToken));
    lapi.on("POST", LoginPath, FakeResponse::hang());
    // One context covers the refused request, the sign-in and the retry together, so the 300 ms
    // aren't granted anew to the sign-in. The code Timeout must survive the wrapping, so that
    // callers can still tell a deadline from refused credentials.
    auto alerts = c->ListAlerts(timed(300ms), {});
    ASSERT_FALSE(alerts.ok());
    EXPECT_EQ(alerts.error().text(), "lapi re-login failed: lapi login: context deadline exceeded");
    EXPECT_EQ(alerts.error().code(), ErrorCode::Timeout);
}

TEST_F(LapiTest, ConnectionIsReusedAfterAnAbortedTransfer) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, {FakeResponse::hang(), FakeResponse::json(200, "[]")});
    // The first call is given up in the middle of a transfer. The next one must start from a clean
    // state and get its own answer, with nothing left over from the aborted request.
    ASSERT_FALSE(c->ListAlerts(timed(200ms), {}).ok());
    auto alerts = c->ListAlerts(timed(), {});
    EXPECT_TRUE(alerts.ok()) << alerts.error().text();
}

// --- DeleteAlert ---

TEST_F(LapiTest, DeleteAlertSendsDeleteWithoutBodyAndReadsTheCount) {
    auto c = signedIn();
    lapi.on("DELETE", "/v1/alerts/1234567890123", FakeResponse::json(200, Deleted));
    // The ID doesn't fit in 32 bits, so a narrowing anywhere on the way to the URL would change
    // the path.
    ASSERT_TRUE(c->DeleteAlert(timed(), 1234567890123).ok());
    auto sent = lapi.requests()[0];
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.target, "/v1/alerts/1234567890123");
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

// An answer of success that is not the engine's count of one alert deleted is no answer of the
// deletion: it fails, as an answer that did not decode.
TEST_F(LapiTest, DeleteAlertRefusesAnAnswerThatIsNotTheCount) {
    auto c = signedIn();
    // An empty body is refused here, whereas a listing takes it for no alerts. A count of zero is
    // refused as well, because the alert wasn't deleted even though the status says success.
    for (const char* body :
         {"not json at all", "", "{}", R"({"nbDeleted":"0"})", R"({"unexpected":{"shape":[1,2,3]}})"}) {
        lapi.on("DELETE", "/v1/alerts/4", FakeResponse::json(200, body));
        Status s = c->DeleteAlert(timed(), 4);
        ASSERT_FALSE(s.ok()) << body;
        EXPECT_NE(s.error().as<UndecodedAnswer>(), nullptr) << body;
        // Searching backwards from position 0 can only match at the start, so this checks for the
        // prefix.
        EXPECT_EQ(s.error().text().rfind("lapi decode response: ", 0), 0U) << s.error().text();
    }
    // The count is accepted as a JSON number as well as in the quoted form that the engine's
    // answer uses above.
    lapi.on("DELETE", "/v1/alerts/4", FakeResponse::json(200, R"({"nbDeleted":1})"));
    EXPECT_TRUE(c->DeleteAlert(timed(), 4).ok());
}

TEST_F(LapiTest, DeleteAlertFailureIsALapiError) {
    auto c = signedIn();
    lapi.on("DELETE", "/v1/alerts/3", FakeResponse::json(404, R"({"message":"not found"})"));
    auto s = c->DeleteAlert(timed(), 3);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), R"(lapi status 404: {"message":"not found"})");
    EXPECT_TRUE(s.error().is<LapiError>());
}

// --- CheckHealth ---

// The probe is a request of the machine's own: healthy is signed in and answering.
struct HealthCase {
    const char* name;
    std::vector<FakeResponse> probe;  // the answers to GET /v1/alerts/0, in order
    // It is scripted even in the cases that expect no sign-in, so an unneeded one would get a
    // proper answer and show up in the count.
    FakeResponse login;               // the answer to a sign-in
    EngineHealth health;
    int signIns;
};

class Health : public LapiTest, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(Health, IsSignedInAndAnswering) {
    const HealthCase& c = GetParam();
    auto signedInClient = signedIn();
    // Both scripts come after the first sign-in, which has to succeed with the fixture's default
    // token.
    lapi.on("GET", "/v1/alerts/0", c.probe);
    lapi.on("POST", LoginPath, c.login);
    EXPECT_EQ(signedInClient->CheckHealth(timed()), c.health) << c.name;
    EXPECT_EQ(lapi.count("POST", LoginPath), c.signIns) << c.name;
    auto sent = lapi.requests("GET", "/v1/alerts/0");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
}

const FakeResponse Accepted = FakeResponse::json(200, FakeLAPI::loginBody("tok-2"));
const FakeResponse Refused = FakeResponse::json(401, R"({"code":401,"message":"incorrect Username or Password"})");
// The probe asks for alert 0, and a 404 is the answer expected of a healthy engine: the request
// got past the token check and was looked up.
const FakeResponse NoAlert = FakeResponse::json(404, R"({"message":"object not found"})");

// A 404, a 200 and a 403 all mean that the engine knows the token and answers, so all three are
// healthy. A 401 leads to one sign-in: if that is refused, or the new token is refused as well,
// the state is SignInRefused. Statuses 500 and 503 count as Unreachable without any sign-in being
// tried.
INSTANTIATE_TEST_SUITE_P(
    Answers, Health,
    ::testing::Values(
        HealthCase{"the engine's answer for no alert", {NoAlert}, Accepted, EngineHealth::Healthy, 0},
        HealthCase{"an alert all the same", {FakeResponse::json(200, "{}")}, Accepted, EngineHealth::Healthy, 0},
        HealthCase{"no rights", {FakeResponse::json(403, "{}")}, Accepted, EngineHealth::Healthy, 0},
        HealthCase{"a token expired, renewed",
                   {FakeResponse::json(401, BadToken), NoAlert},
                   Accepted,
                   EngineHealth::Healthy,
                   1},
        // A new machine password: the engine answers, and refuses Palisor.
        HealthCase{"the sign-in refused", {FakeResponse::json(401, BadToken)}, Refused, EngineHealth::SignInRefused, 1},
        HealthCase{
            "a new token refused too", {FakeResponse::json(401, BadToken)}, Accepted, EngineHealth::SignInRefused, 1},
        HealthCase{"the engine failing", {FakeResponse::json(500, "{}")}, Accepted, EngineHealth::Unreachable, 0},
        HealthCase{
            "a proxy without its engine", {FakeResponse::json(503, "")}, Accepted, EngineHealth::Unreachable, 0}),
    [](const auto& param) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so spaces,
        // commas and apostrophes are dropped: "no rights" becomes norights. The case names must
        // still differ from each other after that.
        std::string name;
        for (char ch : std::string(param.param.name)) {
            // The cast matters because isalnum has undefined behaviour for negative values, which
            // a plain char can hold.
            if (std::isalnum(static_cast<unsigned char>(ch))) name.push_back(ch);
        }
        return name;
    });

// The engine goes on taking a token after the machine's password changed: the sign-in itself is
// tried again now and then, and its refusal is the health's state.
TEST_F(LapiTest, HealthTriesTheSignInItselfNowAndThen) {
    auto c = signedIn();
    lapi.on("GET", "/v1/alerts/0", NoAlert);
    EXPECT_EQ(c->CheckHealth(timed()), EngineHealth::Healthy);
    EXPECT_EQ(lapi.count("POST", LoginPath), 0) << "a sign-in just made is not made again";
    // An interval of zero makes the check of the sign-in due at every call, so the test need not
    // wait for time to pass.
    c->setSignInCheckEvery(0ms);
    // The probe would still answer as for a valid token. Only the repeated sign-in can reveal that
    // the password is no longer accepted, which is why the state changes although the probe's
    // script hasn't.
    lapi.on("POST", LoginPath, Refused);
    EXPECT_EQ(c->CheckHealth(timed()), EngineHealth::SignInRefused);
    EXPECT_EQ(lapi.count("POST", LoginPath), 1);
    lapi.on("POST", LoginPath, Accepted);
    EXPECT_EQ(c->CheckHealth(timed()), EngineHealth::Healthy);
    // The sign-in made as a check isn't thrown away: its token becomes the one that later requests
    // use.
    EXPECT_EQ(c->currentToken(), "tok-2");
}

// A refused connection, a URL that can't be parsed and a hanging engine all end in the same state.
// CheckHealth returns a state and no error, so the reason isn't passed on to the caller.
TEST_F(LapiTest, HealthIsUnreachableWhenRefusedHangingOrUnparsable) {
    EXPECT_EQ(NewLAPIClient(fakes::refusedURL(), "m", "p")->CheckHealth(timed()), EngineHealth::Unreachable);
    EXPECT_EQ(NewLAPIClient("http://[::1", "m", "p")->CheckHealth(timed()), EngineHealth::Unreachable);
    lapi.on("GET", "/v1/alerts/0", FakeResponse::hang());
    EXPECT_EQ(client->CheckHealth(timed(200ms)), EngineHealth::Unreachable);
    EXPECT_FALSE(client->IsHealthy(timed(200ms)));
}

// --- Large answers and connection reuse ---

TEST_F(LapiTest, HugeAnswersArriveWhole) {
    auto c = signedIn();
    std::string message(3000, 'm');
    std::string big = "[";
    for (int i = 1; i <= 5000; ++i) {
        if (i > 1) big += ",";
        big += R"({"id":)" + std::to_string(i) + R"(,"message":")" + message + "\"}";
    }
    big += "]";
    lapi.on("GET", AlertsPath, FakeResponse::json(200, big));
    // A whole window (limit 0) comes in one answer of some 15 MB.
    std::vector<Alert> alerts;
    LAPIClient::Decoder decode = [&](std::string_view body) -> Status {
        // The macro hands a decoding error back to the client and otherwise assigns to the vector
        // declared outside, which is how the records leave a decoder that returns only a status.
        PALISOR_ASSIGN_OR_RETURN(alerts, decodeAlerts(body));
        return Ok();
    };
    AlertQuery whole;
    // In QueryAlerts a limit of 0 is sent to the engine as it stands and asks for everything at
    // once. ListAlerts treats 0 differently: it asks for pages of 100.
    whole.Limit = 0;
    auto s = c->QueryAlerts(timed(), whole, decode);
    // The text is cut to 200 characters, so that an error quoting the answer couldn't flood the
    // test report with megabytes.
    ASSERT_TRUE(s.ok()) << s.error().text().substr(0, 200);
    EXPECT_EQ(lapi.requests().back().target, "/v1/alerts?limit=0");
    ASSERT_EQ(alerts.size(), 5000u);
    EXPECT_EQ(alerts.back().ID, 5000);
    // Comparing the last record in full shows that the end of the answer arrived intact, not just
    // the right number of records.
    EXPECT_EQ(alerts.back().Message, message);

    // This is 8 MiB, or 8,388,608 bytes. The body of a failure is kept whole in the payload and
    // isn't shortened for the error.
    std::string hugeError(8 << 20, 'e');
    lapi.on("GET", AlertsPath, FakeResponse::json(500, hugeError));
    auto failed = c->ListAlerts(timed(), {});
    ASSERT_FALSE(failed.ok());
    ASSERT_NE(failed.error().payload<LapiError>(), nullptr);
    EXPECT_EQ(failed.error().payload<LapiError>()->body.size(), hugeError.size());
}

TEST_F(LapiTest, SequentialRequestsReuseOneConnection) {
    auto c = signedIn();
    lapi.on("GET", AlertsPath, FakeResponse::json(200, alertsJson(2)));
    lapi.on("DELETE", "/v1/alerts/1", FakeResponse::json(200, Deleted));
    // The two methods alternate so that a connection is also reused after a change of method, over
    // 20 requests. A body left partly unread or a connection closed after each call would raise
    // the count above 1.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(c->ListAlerts(timed(), {}).ok());
        ASSERT_TRUE(c->DeleteAlert(timed(), 1).ok());
    }
    EXPECT_EQ(lapi.connections(), 1);
}

// --- Concurrency ---

// Tokens are revoked every few requests; each caller signs in again at most once per call.
TEST_F(LapiTest, ConcurrentCallersSurviveRevokedTokens) {
    constexpr int Threads = 8;
    constexpr int CallsPerThread = 25;
    constexpr int RevokeEvery = 17;
    // Guards the counters and the token set, which the two handlers change while eight clients'
    // calls are being served and which the test body reads at the end.
    std::mutex mu;
    int minted = 0;
    std::set<std::string> valid;
    int alertRequests = 0;
    int unauthorizedAnswers = 0;
    lapi.handle("POST", LoginPath, [&](const RecordedRequest&) {
        std::lock_guard lock(mu);
        std::string token = "tok-" + std::to_string(++minted);
        // Earlier tokens stay valid when a new one is minted, so one thread's sign-in doesn't
        // invalidate the token another thread is using. Only the clearing in the other handler
        // revokes them, all at once.
        valid.insert(token);
        return FakeResponse::json(200, FakeLAPI::loginBody(token));
    });
    lapi.handle("GET", AlertsPath, [&](const RecordedRequest& r) {
        std::lock_guard lock(mu);
        // The revocation comes before the token is checked, so the request that triggers it, the
        // 17th, 34th and so on, is itself refused.
        if (++alertRequests % RevokeEvery == 0) valid.clear();
        std::string auth = r.header("Authorization");
        // The prefix is checked first because the token starts at position 7, after "Bearer ", and
        // taking that substring of a shorter header would throw.
        if (auth.rfind("Bearer ", 0) != 0 || valid.count(auth.substr(7)) == 0) {
            ++unauthorizedAnswers;
            return FakeResponse::json(401, BadToken);
        }
        return FakeResponse::json(200, alertsJson(3));
    });
    auto c = NewLAPIClient(lapi.url(), "machine", "secret");
    ASSERT_TRUE(c->Login(timed()).ok());

    std::atomic<int> succeeded{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CallsPerThread; ++i) {
                auto alerts = c->ListAlerts(timed(), filter(3));
                if (alerts.ok() && alerts->size() == 3) {
                    ++succeeded;
                } else if (alerts.ok() || !LAPIClient::isUnauthorized(alerts.error())) {
                    ++unexpected;
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(succeeded.load(), 0);
    // The sign-in made before the threads started is taken off, which leaves those caused by a
    // 401.
    int logins = lapi.count("POST", LoginPath) - 1;
    EXPECT_GT(logins, 0);
    std::lock_guard lock(mu);
    // Every 401 led to exactly one sign-in and one retry, and a retry's 401 to neither.
    constexpr int Calls = Threads * CallsPerThread;
    // Each of the 200 calls sends one request, plus one retry for each sign-in. If 14 first
    // attempts and 1 retry are refused, there are 14 sign-ins, 214 list requests and 15 answers of
    // 401.
    EXPECT_EQ(alertRequests, Calls + logins);
    EXPECT_LE(logins, unauthorizedAnswers);
    // A 401 that led to no sign-in was the answer to a retry, and that call failed. With the same
    // numbers, 15 - 14 = 1 refused retry matches 200 - 199 = 1 failed call.
    EXPECT_EQ(Calls - succeeded.load(), unauthorizedAnswers - logins);
}

TEST_F(LapiTest, TokenLockIsNotHeldDuringASignIn) {
    auto c = signedIn();
    lapi.on("POST", LoginPath, FakeResponse::hang());
    lapi.on("GET", AlertsPath, FakeResponse::json(200, "[]"));
    // The sign-in needs a context of its own, so that it can be ended without touching the list
    // request.
    Context loginContext = Context::withCancel(timed());
    std::atomic<bool> loginReturned{false};
    std::thread signer([&] {
        (void)c->Login(loginContext);
        loginReturned = true;
    });
    while (lapi.count("POST", LoginPath) == 0) std::this_thread::sleep_for(5ms);
    // The sign-in is known to be in flight by now. The list must use the token it already has,
    // tok-1, and finish at once; if the token's lock were held across the sign-in, this call would
    // wait until the sign-in gave up.
    auto alerts = c->ListAlerts(timed(), {});
    EXPECT_TRUE(alerts.ok());
    EXPECT_FALSE(loginReturned.load()) << "the list waited for the sign-in";
    // The fake never answers the sign-in, so cancelling is what lets the thread finish. Without it
    // the join would wait out the 20 second deadline.
    loginContext.cancel();
    signer.join();
}

}  // namespace
}  // namespace palisor::crowdsec
