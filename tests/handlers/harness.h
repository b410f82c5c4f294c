// PageHarness: the whole request chain (app::NewFront) over a fake Local API and a fake cscli,
// with a signed-in session, for tests of the pages. The fake Local API starts with a fake engine's
// alert routes (see fake_engine.h), which a test may replace with scripts of its own.
//
//   PageHarness h;                                   // cscli present (the fake), LAPI signed in
//   h.engine.add({.decisions = {{.value = "192.0.2.7"}}});
//   auto page = h.get("/decisions");                 // 200, the rendered page
//   auto post = h.post("/decisions/delete", {{"id", "7"}});   // _csrf added unless given
//   EXPECT_EQ(post.headers().get("Location"), "/decisions?flash=...");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/front.h"
#include "base/form.h"
#include "base/log.h"
#include "config/config.h"
#include "crowdsec/lapi.h"
#include "fakes/fake_cscli.h"
#include "fakes/fake_engine.h"
#include "fakes/fake_lapi.h"
#include "handlers/helpers.h"
#include "http/recorder.h"
#include "middleware/session.h"
#include "web/fs.h"

namespace palisor::testing {

struct HarnessOptions {
    bool cscliPresent = true;
};

class PageHarness {
public:
    explicit PageHarness(HarnessOptions options = {}) {
        log::setSink([this](std::string_view entry) {
            std::lock_guard lock(mutex);
            logLines.emplace_back(entry.substr(log::timePrefix().size()));
        });
        lapi.acceptLogin("tok");
        config.Port = ":0";
        config.UIUsername = "admin";
        config.UISessionSecret = "0123456789abcdef0123456789abcdef";
        config.UIPassword = *config::HashPassword("right password");
        config.PollIntervalSec = 15;
        config.CscliPath = options.cscliPresent ? fakes::FakeCscli::path() : "/nonexistent/cscli";
        client = crowdsec::NewLAPIClient(lapi.url(), "palisor", "pw");
        EXPECT_TRUE(rebuild());
        clearLog();
    }
    ~PageHarness() { log::setSink(nullptr); }

    // Builds the chain again from `config` and `client` and signs in a new session on it.
    ::testing::AssertionResult rebuild() {
        auto built = app::NewFront(config, client, web::FS());
        if (!built) return ::testing::AssertionFailure() << built.error().text();
        root = built->handler;
        sessions = built->sessions;
        routes = built->routes;
        audit = built->audit;
        cookie = sessions->Begin("admin").value;
        csrf = middleware::deriveCSRF(config.UISessionSecret, cookie);
        return ::testing::AssertionSuccess();
    }

    // `target` with the "sig" of its "flash" and "msg" for this session appended, the way this
    // server's own redirects carry them.
    std::string signedFlash(std::string target) const {
        size_t q = target.find('?');
        auto query = parseQuery(q == std::string::npos ? "" : target.substr(q + 1));
        EXPECT_TRUE(query.ok()) << target;
        return target + "&sig=" + handlers::flashSignature(csrf, query->get("flash"), query->get("msg"));
    }

    http::ResponseRecorder send(std::string method, std::string target, std::string body = {}, bool withCookie = true) {
        auto r = http::Request::make(std::move(method), target, std::move(body));
        EXPECT_TRUE(r.ok());
        if (withCookie) r->headers().set("Cookie", "cs_session=" + cookie);
        if (!clientAddress.empty()) r->setClientAddress(clientAddress);
        if (deadline.count() > 0) r->setContext(Context::withTimeout(Context::background(), deadline));
        if (!r->body().empty()) r->headers().set("Content-Type", "application/x-www-form-urlencoded");
        http::ResponseRecorder w;
        root(w, *r);
        return w;
    }

    http::ResponseRecorder get(std::string target) { return send("GET", std::move(target)); }

    // Posts the fields form-encoded, in order; the session's "_csrf" comes first unless
    // `addCSRF` is false.
    http::ResponseRecorder post(std::string target, std::vector<std::pair<std::string, std::string>> fields,
                                bool addCSRF = true) {
        std::string body;
        if (addCSRF) fields.insert(fields.begin(), {"_csrf", csrf});
        for (const auto& [k, v] : fields) {
            if (!body.empty()) body.push_back('&');
            body += queryEscape(k) + "=" + queryEscape(v);
        }
        return send("POST", std::move(target), std::move(body));
    }

    // The flash message a redirect carries, decoded ("" when none).
    static std::string flashOf(const http::ResponseRecorder& w) {
        std::string location = w.headers().get("Location");
        size_t q = location.find('?');
        if (q == std::string::npos) return "";
        auto query = parseQuery(location.substr(q + 1));
        return query ? query->get("flash") + ": " + query->get("msg") : "";
    }

    // Lets the machine cscli signs in with be learned as `login`, as the engine's configuration
    // and its credentials file tell it: until then no machine is deleted from the pages.
    void knowCscliMachine(std::string_view login) {
        std::string credentials = cscli.directory() + "/local_api_credentials.yaml";
        {
            std::ofstream out(credentials);
            out << "url: http://127.0.0.1:8080/\nlogin: " << login << "\npassword: s3cret\n";
        }
        cscli.answer({"config", "show", "-o", "json"},
                     {.Stdout = R"({"API":{"Client":{"CredentialsFilePath":")" + credentials + R"("}}})"});
    }

    std::vector<std::string> logs() {
        std::lock_guard lock(mutex);
        return logLines;
    }
    void clearLog() {
        std::lock_guard lock(mutex);
        logLines.clear();
    }

    fakes::FakeLAPI lapi;
    fakes::FakeEngine engine{lapi};
    fakes::FakeCscli cscli;
    config::Config config;
    std::shared_ptr<crowdsec::LAPIClient> client;
    http::Handler root;
    std::shared_ptr<middleware::SessionStore> sessions;
    std::vector<http::Router::RouteName> routes;  // the route table, in its order
    std::shared_ptr<handlers::AuditTrail> audit;
    std::string cookie;
    std::string csrf;
    // The client address of every request sent, as the server would resolve it ("" when unset).
    std::string clientAddress;
    // When above 0, every request sent ends this long after it is sent, as the server's write
    // time-out would end it (a short one makes a slow engine's call give up).
    std::chrono::milliseconds deadline{0};

private:
    std::mutex mutex;
    std::vector<std::string> logLines;
};

// What a page says of its engine's last good answer when it cannot read it now: the time in UTC
// and how long ago it was (a test's answer is seconds old).
inline const std::regex LastGoodAnswer(
    R"(Last good answer: <time datetime="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" data-ago>(just now|\d+ s ago)</time> )"
    R"(\(\d{4}-\d\d-\d\d \d\d:\d\d UTC\)</div>)");

// The flash banner, the page's own content and its scripts, without the layout's head and sidebar.
inline std::string content(const http::ResponseRecorder& w) {
    size_t start = w.body().find("<div id=\"flash-msg\"");
    if (start == std::string::npos) start = w.body().find("<main");
    return start == std::string::npos ? w.body() : w.body().substr(start);
}

// True when `haystack` contains `needle`; the failure message shows both.
inline ::testing::AssertionResult Contains(const std::string& haystack, const std::string& needle) {
    if (haystack.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing: " << needle << "\n--- in ---\n" << haystack.substr(0, 4000);
}

inline ::testing::AssertionResult Lacks(const std::string& haystack, const std::string& needle) {
    if (haystack.find(needle) == std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected: " << needle;
}

}  // namespace palisor::testing
