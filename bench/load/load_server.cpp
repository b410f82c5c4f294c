// The whole dashboard as load.sh measures it: app::New with every page, over an in-process
// fake Local API and the fake cscli, both answering with real engine outputs, served on loopback
// with the default server options.
// Prints "PORT COOKIE" on one line once listening (COOKIE: a valid cs_session value), then serves
// until killed. The access log goes to standard error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/front.h"
#include "fakes/fake_cscli.h"
#include "fakes/fake_lapi.h"
#include "http/server.h"
#include "middleware/session.h"
#include "web/fs.h"

namespace {

std::string fixture(const char* name) {
    std::ifstream in(std::string(PALISOR_FIXTURES_DIR) + "/crowdsec/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace palisor;
    std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";

    fakes::FakeLAPI lapi;
    lapi.acceptLogin("load-token");
    lapi.on("GET", "/v1/alerts", fakes::FakeResponse::json(200, fixture("lapi-alerts.json")));
    lapi.on("GET", "/v1/alerts/0", fakes::FakeResponse::json(404, "{}"));

    fakes::FakeCscli cscli;
    cscli.answer({"decisions", "list", "-o", "json", "--limit", "51"}, {.Stdout = fixture("decisions-list.json")});
    cscli.answer({"decisions", "list", "-o", "json", "--limit", "10"}, {.Stdout = fixture("decisions-list.json")});
    cscli.answer({"decisions", "list", "-o", "json", "--limit", "500"}, {.Stdout = fixture("decisions-list.json")});
    cscli.answer({"bouncers", "list", "-o", "json"}, {.Stdout = fixture("bouncers-list.json")});
    cscli.answer({"machines", "list", "-o", "json"}, {.Stdout = fixture("machines-list.json")});
    cscli.answer({"metrics"}, {.Stdout = fixture("metrics.txt")});
    cscli.answerDefault({.Stdout = "[]"});

    config::Config config;
    config.Port = address;
    config.UIUsername = "admin";
    config.UISessionSecret = "load-secret-0123456789abcdef0123456789";
    config.CscliPath = fakes::FakeCscli::path();
    config.PollIntervalSec = 15;
    auto hash = config::HashPassword("load password");
    if (!hash) return 1;
    config.UIPassword = *hash;

    auto client = crowdsec::NewLAPIClient(lapi.url(), "palisor", "pw");
    if (auto login = client->Login(Context::withTimeout(Context::background(), std::chrono::seconds(15))); !login) {
        std::fprintf(stderr, "login: %s\n", login.error().text().c_str());
        return 1;
    }
    auto front = app::NewFront(config, client, web::FS());
    if (!front) {
        std::fprintf(stderr, "front: %s\n", front.error().text().c_str());
        return 1;
    }
    auto server = http::Server::Listen(address, front->handler);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().text().c_str());
        return 1;
    }
    (*server)->start();
    // The fakes record every request; forget them now and then so that a long soak measures the
    // dashboard's memory, not the records.
    std::thread forget([&] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            lapi.clearRequests();
            cscli.clearCalls();
        }
    });
    forget.detach();
    std::string cookie = front->sessions->Begin(config.UIUsername).value;
    std::printf("%u %s\n", static_cast<unsigned>((*server)->port()), cookie.c_str());
    std::fflush(stdout);
    auto status = (*server)->wait();
    return status ? 0 : 1;
}
