// The session cookie: signing, the validation cases, the CSRF token and the guard's answers.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "http/recorder.h"
#include "middleware/session.h"

namespace palisor::middleware {
namespace {

// Checks session values at two levels: free functions that judge a value by its form, signature
// and expiry, and SessionStore, which also requires that it issued the value and has not ended it.
// sign() builds values by hand with the right secret, so a case can break one rule at a time.
// guard() wraps SessionAuth around a handler that records whether it was reached and with which
// token. A value comes from NewSessionCookie or Begin, goes back in a Cookie header and decides
// between that handler and a redirect to sign in.
constexpr std::string_view Secret = "0123456789abcdef0123456789abcdef";
// A fixed clock keeps expected values exact: a session of 28800 seconds begun at Now expires at
// 1700028800.
constexpr int64_t Now = 1700000000;

// The value reads expiry, user, signature, joined by dots, and the signature covers all before the
// last dot. The payload "1700000100.admin" has 16 characters, so with a dot and 64 hex digits the
// value has 81.
std::string sign(std::string payload) { return payload + "." + computeHMAC(Secret, payload); }

TEST(Session, HmacIsLowerHexSha256) {
    // RFC 4231, test case 2.
    EXPECT_EQ(computeHMAC("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The keyed context a thread keeps must follow the secret of each call, restart cleanly between
// calls, and take keys longer than a block (hashed first) and empty ones.
TEST(Session, HmacFollowsTheSecretOfEachCall) {
    const std::string longKey(131, '\xaa');  // RFC 4231, test case 6
    const std::string longText = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string longDigest = "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54";
    const std::string jefe = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    // HMAC-SHA256 with an empty key of the empty text.
    const std::string empty = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
    // The order matters: the same key twice checks the restart, then the long and the empty key
    // force a change of key, and the next round goes back to the first, so a key left over from an
    // earlier call would show.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(computeHMAC("Jefe", "what do ya want for nothing?"), jefe);
        EXPECT_EQ(computeHMAC("Jefe", "what do ya want for nothing?"), jefe);
        EXPECT_EQ(computeHMAC(longKey, longText), longDigest);
        EXPECT_EQ(computeHMAC("", ""), empty);
    }
    std::string fromOtherThread;
    // A new thread starts without any context of its own. join() comes before the comparison, so
    // the result is written by then.
    std::thread([&] { fromOtherThread = computeHMAC(longKey, longText); }).join();
    EXPECT_EQ(fromOtherThread, longDigest);
}

TEST(Session, IssuedCookie) {
    http::Cookie c = NewSessionCookie(Secret, "admin", Now);
    EXPECT_EQ(c.value, sign("1700028800.admin"));
    EXPECT_EQ(http::cookieString(c), "cs_session=" + c.value + "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");
    // The clearing cookie has the same name and path as the issued one, which a browser needs to
    // replace it; Max-Age=0 makes it expire at once.
    EXPECT_EQ(http::cookieString(expiredCookie()), "cs_session=; Path=/; Max-Age=0; HttpOnly");
    EXPECT_EQ(validateSessionValue(Secret, c.value, Now), "admin");
}

// user is the expected result, and nullopt means the value must be refused.
struct ValidationCase {
    std::string name;
    std::string value;
    std::optional<std::string> user;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, Outcome) { EXPECT_EQ(validateSessionValue(Secret, GetParam().value, Now), GetParam().user); }

// Always changes the last character: 0 becomes 1 and anything else becomes 0. A hex signature so
// keeps its length and alphabet and is wrong only in value. The string must not be empty.
std::string flipLast(std::string v) {
    v.back() = v.back() == '0' ? '1' : '0';
    return v;
}

// Malformed payloads, such as an empty user or 17000x0100, are signed correctly, so it is their
// form that gets them refused. The tampered ones reuse a good signature: substr(10) cuts off the
// ten digits of the expiry and keeps the rest, and position 11 is the first letter of the user,
// giving Admin. Cutting at 16 + 64 keeps 80 of 81 characters and drops the last hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validation,
    ::testing::Values(
        ValidationCase{"valid", sign("1700000100.admin"), "admin"},
        ValidationCase{"expiry equals now passes", sign("1700000000.admin"), "admin"},
        ValidationCase{"one second later refused", sign("1699999999.admin"), std::nullopt},
        ValidationCase{"dots in user name", sign("1700000100.a.b.c"), "a.b.c"},
        ValidationCase{"tampered expiry", "1700000200" + sign("1700000100.admin").substr(10), std::nullopt},
        ValidationCase{"tampered user", sign("1700000100.admin").replace(11, 1, "A"), std::nullopt},
        ValidationCase{"tampered signature", flipLast(sign("1700000100.admin")), std::nullopt},
        ValidationCase{"signature short by one", sign("1700000100.admin").substr(0, 16 + 64), std::nullopt},
        ValidationCase{"foreign secret", "1700000100.admin." + computeHMAC("other", "1700000100.admin"), std::nullopt},
        ValidationCase{"no dot before signature", sign("1700000100"), std::nullopt},
        ValidationCase{"empty user", sign("1700000100."), std::nullopt},
        ValidationCase{"no dot at all", "garbage", std::nullopt}, ValidationCase{"empty", "", std::nullopt},
        ValidationCase{"expiry not a number", sign("17000x0100.admin"), std::nullopt},
        ValidationCase{"signed expiry accepted", sign("+1700000100.admin"), "admin"},
        ValidationCase{"upper-case signature",
                       "1700000100.admin." +
                           [] {
                               // The same digest in other letters: the comparison goes by
                               // characters, not by the bytes that the hex digits stand for.
                               std::string s = computeHMAC(Secret, "1700000100.admin");
                               for (char& c : s) c = static_cast<char>(std::toupper(c));
                               return s;
                           }(),
                       std::nullopt}));

// Spaces, commas, quotes, semicolons, backslashes, control characters and non-ASCII bytes may not
// stand in a cookie value, so the name is escaped in it and unescaped on validation. A percent
// sign in the name has to survive this as well, and dots must not be confused with the separators.
TEST(Session, UserNamesACookieCannotCarryComeBackByteForByte) {
    for (std::string user : {"José Ñ", "a b,c", "quote\"semi;back\\slash", "100%", "tab\there", "dot.ted"}) {
        http::Cookie c = NewSessionCookie(Secret, user, Now);
        for (char ch : c.value) EXPECT_TRUE(http::isCookieOctet(static_cast<unsigned char>(ch))) << user;
        // Round trip through the Set-Cookie text and a Cookie header.
        auto request = http::Request::make("GET", "/");
        request->headers().set("Cookie", "cs_session=" + c.value);
        auto back = request->cookie("cs_session");
        ASSERT_TRUE(back) << user;
        EXPECT_EQ(validateSessionValue(Secret, *back, Now), user);
    }
    // The escaped form is the only accepted spelling.
    http::Cookie c = NewSessionCookie(Secret, "a b", Now);
    EXPECT_TRUE(validateSessionValue(Secret, c.value, Now));
    std::string literal = c.value;
    // The letter o is no hex digit, so this is a broken escape.
    literal.replace(literal.find("%20"), 3, "%2o");
    EXPECT_FALSE(validateSessionValue(Secret, literal, Now));
    http::Cookie letter = NewSessionCookie(Secret, "ab", Now);
    std::string escapedLetter = letter.value;
    // Only the a is replaced, giving %61b, which would decode to the same user ab and is still
    // refused. The first "ab" in the value is the user name, as only digits and a dot come before
    // it.
    escapedLetter.replace(escapedLetter.find("ab"), 1, "%61");
    EXPECT_FALSE(validateSessionValue(Secret, escapedLetter, Now));
}

TEST(Session, CsrfTokenFollowsTheCookieValue) {
    std::string value = sign("1700000100.admin");
    std::string token = deriveCSRF(Secret, value);
    // The token is the first 32 of 64 hex digits. The csrf: prefix keeps the signed text apart
    // from a cookie payload, which starts with the expiry.
    EXPECT_EQ(token, computeHMAC(Secret, "csrf:" + value).substr(0, 32));
    EXPECT_EQ(token.size(), 32U);
    EXPECT_EQ(deriveCSRF(Secret, value), token);
    // An expiry one second later makes another cookie value and so another token; a token is tied
    // to one session value, not to the user.
    EXPECT_NE(deriveCSRF(Secret, sign("1700000101.admin")), token);
}

// The defaults describe a stopped request: passed and csrf change only if the inner handler runs.
struct GuardResult {
    bool passed = false;
    std::string csrf;
    http::ResponseRecorder response;
};

GuardResult guard(std::shared_ptr<const SessionStore> sessions, std::string method, std::string target,
                  std::optional<std::string> cookie) {
    GuardResult result;
    // Captures result by reference, which holds because h runs to its end before guard() returns.
    http::Handler next = [&result](http::ResponseWriter& w, http::Request& r) {
        result.passed = true;
        result.csrf = CSRFFromContext(r);
        w.write("inner");
    };
    http::Handler h = SessionAuth(std::move(sessions))(next);
    auto r = http::Request::make(std::move(method), target);
    if (cookie) r->headers().set("Cookie", "cs_session=" + *cookie);
    h(result.response, *r);
    return result;
}

class SessionAuthTest : public ::testing::Test {
protected:
    GuardResult guard(std::string method, std::string target, std::optional<std::string> cookie) {
        // The member hides the free function of the same name, so the call has to be qualified or
        // it would look only at the member.
        return middleware::guard(sessions, std::move(method), std::move(target), std::move(cookie));
    }
    std::shared_ptr<SessionStore> sessions = std::make_shared<SessionStore>(std::string(Secret), "admin");
};

// The guard goes by the path alone: /static/missing passes although no file is looked up here.
TEST_F(SessionAuthTest, ExemptPathsPassWithoutCookie) {
    for (std::string path : {"/login", "/static/", "/static/css/app.css", "/static/missing", "/static/../decisions"}) {
        GuardResult g = guard("GET", path, std::nullopt);
        EXPECT_TRUE(g.passed) << path;
        EXPECT_EQ(g.csrf, "") << path;
    }
    // Even with a valid cookie, the exempt paths get no token.
    EXPECT_EQ(guard("GET", "/login", sessions->Begin("admin").value).csrf, "");
}

// The sign-in page carries the page first asked for, when a sign-in can land there.
TEST_F(SessionAuthTest, GuardedPathsWithoutCookieRedirect) {
    // The whole target, query included, becomes one parameter, so its own ?, = and & are escaped.
    // A %2F already in it becomes %252F and a plus becomes %2B, so that decoding next once gives
    // back the exact target. For / and the API path no next is added.
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/login"},
        {"/login/", "/login?next=%2Flogin%2F"},
        {"/loginx", "/login?next=%2Floginx"},
        {"/static", "/login?next=%2Fstatic"},
        {"/decisions", "/login?next=%2Fdecisions"},
        {"/alerts?page=2&scenario=a+b", "/login?next=%2Falerts%3Fpage%3D2%26scenario%3Da%2Bb"},
        {"/hub/item?kind=parsers&name=crowdsecurity%2Fsshd-logs",
         "/login?next=%2Fhub%2Fitem%3Fkind%3Dparsers%26name%3Dcrowdsecurity%252Fsshd-logs"},
        {"/api/v1/stats", "/login"},
    };
    for (const auto& [target, location] : cases) {
        GuardResult g = guard("GET", target, std::nullopt);
        EXPECT_FALSE(g.passed) << target;
        EXPECT_EQ(g.response.status(), 303) << target;
        EXPECT_EQ(g.response.headers().get("Location"), location) << target;
        EXPECT_EQ(g.response.body(), "<a href=\"" + location + "\">See Other</a>.\n\n");
        // The request brought no cookie, so there is none to clear.
        EXPECT_FALSE(g.response.headers().has("Set-Cookie"));
    }
    // A posted form is no page to land on.
    GuardResult postRequest = guard("POST", "/decisions/add", std::nullopt);
    EXPECT_EQ(postRequest.response.status(), 303);
    EXPECT_EQ(postRequest.response.headers().get("Location"), "/login");
    EXPECT_EQ(postRequest.response.body(), "");
}

TEST(IsLocalTarget, OnlyPagesOfThisServer) {
    // A scheme further inside the path is harmless, and /loginx and /login/ are paths other than
    // the sign-in page.
    for (std::string_view target : {"/", "/alerts?page=2", "/hub/item?kind=parsers&name=a%2Fb", "/decisions#x",
                                    "/a/http://b", "/loginx", "/login/"}) {
        EXPECT_TRUE(isLocalTarget(target)) << target;
    }
    // One leading slash and MaxNextLength letters make one character more than the constant.
    const std::string tooLong = "/" + std::string(MaxNextLength, 'a');
    for (std::string_view target : std::initializer_list<std::string_view>{
             "", "alerts", "//evil.example", "/\\evil.example", "/a\\b", "http://evil.example/", "javascript:alert(1)",
             " /alerts", "/a b", "/a\tb", "/a\nb", "/a\x7f", "/login", "/login?next=/x", "/login#x",
             std::string_view(tooLong)}) {
        EXPECT_FALSE(isLocalTarget(target)) << target;
    }
}

// Every cookie that is not a live session of the configured user is cleared and sent to sign in.
TEST_F(SessionAuthTest, CookiesWithoutALiveSessionAreClearedAndRedirected) {
    std::string ended = sessions->Begin("admin").value;
    sessions->End(ended);
    struct Case {
        const char* name;
        std::string value;
    };
    // The rows differ in what is wrong: the value is altered, or correctly signed but unknown to
    // the store, or known and ended, or live but for a user other than the configured admin.
    for (const Case& c : {
             Case{"tampered", flipLast(sessions->Begin("admin").value)},
             // Signed with the right secret, but never issued by this store (another process, a
             // restart, or a forger who had the secret once).
             Case{"never issued", NewSessionCookie(Secret, "admin").value},
             Case{"ended", ended},
             // A session of another user name (the configured one changed since, or a forger).
             Case{"other user", sessions->Begin("root").value},
         }) {
        GuardResult g = guard("GET", "/decisions", c.value);
        EXPECT_FALSE(g.passed) << c.name;
        EXPECT_EQ(g.response.status(), 303) << c.name;
        EXPECT_EQ(g.response.headers().get("Set-Cookie"), "cs_session=; Path=/; Max-Age=0; HttpOnly") << c.name;
    }
}

// The token depends on the cookie value and not on the path, so pages opened in one session can
// post with the same token.
TEST_F(SessionAuthTest, LiveSessionAttachesItsToken) {
    std::string value = sessions->Begin("admin").value;
    GuardResult first = guard("GET", "/decisions", value);
    GuardResult second = guard("GET", "/", value);
    EXPECT_TRUE(first.passed);
    EXPECT_EQ(first.csrf, deriveCSRF(Secret, value));
    EXPECT_EQ(first.csrf, second.csrf);
    EXPECT_EQ(first.response.body(), "inner");
}

// The sessions here share user, secret and time, so expiry and name alone could not tell them
// apart.
TEST(SessionStore, SignOutEndsOnlyItsOwnSession) {
    SessionStore sessions(std::string(Secret), "admin");
    std::string laptop = sessions.Begin("admin", Now).value;
    std::string phone = sessions.Begin("admin", Now).value;
    // Two sign-ins in one second still make two sessions, with two tokens.
    EXPECT_NE(laptop, phone);
    EXPECT_NE(sessions.CSRF(laptop), sessions.CSRF(phone));
    EXPECT_EQ(sessions.Check(laptop, Now), "admin");
    EXPECT_EQ(sessions.Check(phone, Now), "admin");
    sessions.End(laptop);
    EXPECT_EQ(sessions.Check(laptop, Now), std::nullopt);
    EXPECT_EQ(sessions.Check(phone, Now), "admin");
    // Signing in again within the same second never brings the ended value back.
    std::string again = sessions.Begin("admin", Now).value;
    EXPECT_NE(again, laptop);
    EXPECT_EQ(sessions.Check(laptop, Now), std::nullopt);
    // Ending an unknown or malformed value changes nothing.
    sessions.End("garbage");
    sessions.End("");
    EXPECT_EQ(sessions.Check(phone, Now), "admin");
}

// The expiry second itself still counts: 1700028800 passes and 1700028801 does not, the same limit
// as in validateSessionValue.
TEST(SessionStore, ASessionEndsAtItsExpiry) {
    SessionStore sessions(std::string(Secret), "admin");
    std::string value = sessions.Begin("admin", Now).value;
    EXPECT_EQ(sessions.Check(value, Now + SessionLifetimeSeconds), "admin");
    EXPECT_EQ(sessions.Check(value, Now + SessionLifetimeSeconds + 1), std::nullopt);
}

TEST(SessionStore, MemoryIsBoundedAndTheOldestSessionsGoFirst) {
    constexpr size_t Capacity = 4;
    // Starts are one second apart, so the sessions expire in the order of their index and it is
    // clear which one has to go.
    SessionStore sessions(std::string(Secret), "admin", false, Capacity);
    std::vector<std::string> values;
    for (int i = 0; i < 4; ++i) values.push_back(sessions.Begin("admin", Now + i).value);
    sessions.End(values[2]);
    // Full: the ended session makes room first.
    values.push_back(sessions.Begin("admin", Now + 10).value);
    EXPECT_EQ(sessions.Size(), Capacity);
    EXPECT_EQ(sessions.Check(values[0], Now + 10), "admin");
    // Then the live one that expires first.
    values.push_back(sessions.Begin("admin", Now + 11).value);
    EXPECT_EQ(sessions.Size(), Capacity);
    EXPECT_EQ(sessions.Check(values[0], Now + 11), std::nullopt);
    // Index 2 was ended and index 0 pushed out, which leaves 1, 3, 4 and 5, exactly the capacity.
    for (size_t i : {1U, 3U, 4U, 5U}) EXPECT_EQ(sessions.Check(values[i], Now + 11), "admin") << i;
    // Expired sessions make room before any live one.
    std::string late = sessions.Begin("admin", Now + SessionLifetimeSeconds + 2).value;
    // At this time values[1], begun at Now + 1, has been expired for one second, so it can make
    // room, while values[5], begun at Now + 11, has nine seconds left and must survive.
    EXPECT_EQ(sessions.Check(late, Now + SessionLifetimeSeconds + 2), "admin");
    EXPECT_EQ(sessions.Check(values[5], Now + SessionLifetimeSeconds + 2), "admin");
    EXPECT_LE(sessions.Size(), Capacity);
}

// The third constructor argument turns Secure on, and it is off by default. The clearing cookie
// follows the same setting as the issued one.
TEST(SessionStore, SecureCookiesWhenAsked) {
    SessionStore plain(std::string(Secret), "admin");
    SessionStore secure(std::string(Secret), "admin", true);
    EXPECT_EQ(http::cookieString(plain.Begin("admin", Now)).find("Secure"), std::string::npos);
    http::Cookie issued = secure.Begin("admin", Now);
    EXPECT_EQ(http::cookieString(issued),
              "cs_session=" + issued.value + "; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(http::cookieString(secure.ClearingCookie()), "cs_session=; Path=/; Max-Age=0; HttpOnly; Secure");
}

}  // namespace
}  // namespace palisor::middleware
