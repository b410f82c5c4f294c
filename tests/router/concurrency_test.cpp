// The whole server under parallel requests: pages that run cscli, pages and the status API that
// share the one Local API client (whose token is revoked now and then, so that callers sign in
// again while others are using it), static files and the sign-in page, all at once. Every answer
// must be right; the ThreadSanitizer build runs this to look for data races.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/raw_http.h"
#include "handlers/harness.h"
#include "http/server.h"

namespace palisor::testing {
namespace {

using fakes::FakeResponse;

TEST(ConcurrentRequests, EveryAnswerIsRightWhileTheTokenIsRevoked) {
    PageHarness h;
    h.cscli.answerDefault({.Stdout = "[]"});
    std::atomic<int> alertCalls{0};
    h.lapi.handle("GET", "/v1/alerts", [&](const fakes::RecordedRequest&) {
        // Every fifth answer is a revoked token: the caller signs in again and retries.
        if (++alertCalls % 5 == 0) return FakeResponse::json(401, "{\"message\":\"token expired\"}");
        return FakeResponse::json(200, "[]");
    });
    h.lapi.on("GET", "/v1/decisions", FakeResponse::json(200, "[]"));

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

}  // namespace
}  // namespace palisor::testing
