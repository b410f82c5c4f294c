// The whole server under parallel requests: pages that run cscli, pages and the status API that
// share the one Local API client (whose token is revoked now and then, so that callers sign in
// again while others are using it), static files and the sign-in page, all at once. Every answer
// must be right; the ThreadSanitizer build runs this to look for data races.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/raw_http.h"
#include "handlers/harness.h"
#include "handlers/login_throttle.h"
#include "http/server.h"
#include "middleware/session.h"

namespace palisor::testing {
namespace {

using fakes::FakeResponse;
using palisor::testing::RawConnection;

// A form posted to `path` on a connection that closes after the answer, with the session
// `cookie` ("" for none).
std::string formPost(const std::string& path, const std::string& body, const std::string& cookie) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (cookie.empty() ? "" : "Cookie: cs_session=" + cookie + "\r\n") +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ConcurrentRequests, EveryAnswerIsRightWhileTheTokenIsRevoked) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    std::atomic<int> alertCalls{0};
    h.lapi.handle("GET", "/v1/alerts", [&](const fakes::RecordedRequest&) {
        // Every fifth answer is a revoked token: the caller signs in again and retries.
        if (++alertCalls % 5 == 0) return FakeResponse::json(401, "{\"message\":\"token expired\"}");
        return FakeResponse::json(200, "[]");
    });
    h.lapi.on("GET", "/v1/alerts/0", FakeResponse::json(200, "[]"));

    auto server = http::Server::Listen("127.0.0.1:0", h.root);
    ASSERT_TRUE(server) << server.error().text();
    (*server)->start();
    uint16_t port = (*server)->port();

    const std::vector<std::string> paths{
        "/decisions", "/alerts", "/api/v1/stats", "/api/v1/health", "/static/css/app.css", "/login", "/", "/bouncers"};
    constexpr int Threads = 12;
    constexpr int RequestsPerThread = 24;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < Threads; ++t) {
        clients.emplace_back([&, t] {
            // Each client keeps one connection alive for all its requests.
            RawConnection connection(port);
            for (int i = 0; i < RequestsPerThread; ++i) {
                const std::string& path = paths[static_cast<size_t>(t + i) % paths.size()];
                std::string cookie = path == "/login" ? "" : "Cookie: cs_session=" + h.cookie + "\r\n";
                if (!connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n")) {
                    ++wrong;
                    return;
                }
                auto response = connection.read(false, std::chrono::seconds(30));
                if (!response || response->status != 200) ++wrong;
            }
        });
    }
    for (auto& client : clients) client.join();
    (*server)->stop();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(h.lapi.count("POST", "/v1/watchers/login"), 1);
}

// The alerts of the last day the charts of a page or fragment say they show; -1 when none.
int64_t chartedDay(const std::string& page) {
    static const std::regex Day("([0-9]+) alerts in the last 24 hours");
    std::smatch m;
    return std::regex_search(page, m, Day) ? std::stoll(m[1]) : -1;
}

// The snapshot draws each new version's charts as it reads it, while pages and the poll draw
// them too: every page shows the alerts its own read found, and the poll's fragment at least
// those of the page before.
TEST(ConcurrentCharts, DrawnAsTheSnapshotReadsTheyFollowEveryNewAlert) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    auto alertAt = [](std::chrono::system_clock::time_point created, int i) {
        fakes::FakeAlert a;
        a.created = created;
        a.started = created - std::chrono::seconds(5);
        a.scenario = "crowdsecurity/s" + std::to_string(i % 7);
        a.source = "198.51.100." + std::to_string(i % 50);
        a.decisions = {fakes::FakeDecision{.value = a.source}};
        return a;
    };
    std::vector<fakes::FakeAlert> week;
    for (int i = 0; i < 200; ++i)
        week.push_back(alertAt(std::chrono::system_clock::now() - std::chrono::minutes(45 * i + 3), i));
    h.engine.addAll(std::move(week));
    int64_t day = chartedDay(h.get("/").body());
    ASSERT_GT(day, 0);
    std::atomic<bool> done{false};
    std::atomic<int64_t> shown{day};
    std::atomic<int> wrong{0};
    std::thread poll([&] {
        while (!done) {
            int64_t before = shown;
            if (chartedDay(h.get("/dashboard/charts").body()) < before) ++wrong;
        }
    });
    for (int i = 1; i <= 12; ++i) {
        h.engine.add(alertAt(std::chrono::system_clock::now(), i));
        // The page reads the new alert.
        EXPECT_EQ(chartedDay(h.get("/").body()), day + i);
        shown = day + i;
    }
    done = true;
    poll.join();
    EXPECT_EQ(wrong, 0);
}

// Sign-ins, page views and sign-outs at once over the real server: the session record, the
// sign-in throttle and the password-check pool are shared by every request. Two clients (as many
// checks as one address may run at once) each sign in, load a page with the new session, sign out
// and find the cookie refused, after one wrong password each; meanwhile other clients load pages
// with the harness's session.
TEST(ConcurrentSignIns, EverySessionBeginsAndEndsOnItsOwn) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    auto server = http::Server::Listen("127.0.0.1:0", h.root);
    ASSERT_TRUE(server) << server.error().text();
    (*server)->start();
    uint16_t port = (*server)->port();

    auto post = [port](const std::string& path, const std::string& body, const std::string& cookie) {
        return palisor::testing::exchange(port, formPost(path, body, cookie));
    };
    auto get = [port](const std::string& path, const std::string& cookie) {
        return palisor::testing::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: cs_session=" +
                                                    cookie + "\r\nConnection: close\r\n\r\n");
    };
    constexpr int SigningIn = 2;
    constexpr int Reading = 4;
    constexpr int Rounds = 3;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < Reading; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 3 * Rounds; ++i) {
                auto page = get(i % 2 ? "/bouncers" : "/machines", h.cookie);
                if (!page || page->status != 200) ++wrong;
            }
        });
    }
    for (int t = 0; t < SigningIn; ++t) {
        clients.emplace_back([&] {
            auto refused = post("/login", "username=admin&password=wrong", "");
            if (!refused || refused->status != 200) ++wrong;
            for (int round = 0; round < Rounds; ++round) {
                auto in = post("/login", "username=admin&password=right+password", "");
                std::string setCookie = in ? in->header("Set-Cookie") : "";
                if (!in || in->status != 303 || setCookie.rfind("cs_session=", 0) != 0) {
                    ++wrong;
                    return;
                }
                std::string cookie = setCookie.substr(11, setCookie.find(';') - 11);
                auto page = get("/bouncers", cookie);
                std::string token = middleware::deriveCSRF(h.config.UISessionSecret, cookie);
                auto out = post("/logout", "_csrf=" + token, cookie);
                auto after = get("/bouncers", cookie);
                if (!page || page->status != 200 || !out || out->status != 303 || !after || after->status != 303 ||
                    after->header("Location") != "/login?next=%2Fbouncers") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    (*server)->stop();
    EXPECT_EQ(wrong.load(), 0);
    // The harness's own session is untouched by the others' sign-outs.
    EXPECT_TRUE(h.sessions->Check(h.cookie).has_value());
}

// Wrong passwords from 200 loopback addresses at once, as fast as the server answers them,
// while the operator signs in from an address of its own, five times: every sign-in succeeds
// (none gets 503 or 429), and the flood's checks run within the global rate.
TEST(SignInFlood, TheOperatorSignsInWhile200AddressesGuess) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    auto server = http::Server::Listen("127.0.0.1:0", h.root);
    ASSERT_TRUE(server) << server.error().text();
    (*server)->start();
    uint16_t port = (*server)->port();
    auto signIn = [port](const std::string& from, const std::string& password) {
        RawConnection c(port, 0, from);
        if (!c.send(formPost("/login", "username=admin&password=" + password, ""))) return 0;
        auto answer = c.read();
        return answer ? answer->status : 0;
    };

    constexpr int Flooders = 8;
    constexpr int Addresses = 200;
    std::atomic<bool> done{false};
    std::atomic<int> checked{0};  // flood attempts whose password was checked (200: wrong)
    std::vector<std::thread> flood;
    for (int t = 0; t < Flooders; ++t) {
        flood.emplace_back([&, t] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (int i = t; !done && std::chrono::steady_clock::now() < until; i += Flooders) {
                int n = i % Addresses;
                if (signIn("127.3." + std::to_string(n / 100) + "." + std::to_string(n % 100 + 1), "guess") == 200) {
                    ++checked;
                }
            }
        });
    }
    // The flood under way first.
    auto started = std::chrono::steady_clock::now();
    while (checked.load() < 20 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) statuses.push_back(signIn("127.0.0.1", "right+password"));
    auto lasted = std::chrono::steady_clock::now() - started;
    done = true;
    for (auto& t : flood) t.join();
    (*server)->stop();
    EXPECT_EQ(statuses, (std::vector<int>{303, 303, 303, 303, 303}));
    // The flood's checks: its first tries, then no more than the global rate allows.
    double seconds = std::chrono::duration<double>(lasted).count();
    EXPECT_LE(checked.load(),
              Addresses + handlers::GeneralChecksBurst + handlers::GeneralChecksPerSecond * seconds + 1);
}

}  // namespace
}  // namespace palisor::testing
