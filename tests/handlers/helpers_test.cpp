// The page helpers: flash messages read from the query and sent through a redirect, the CSRF
// check behind the session guard, the common page data and the form-post preamble.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "handlers/helpers.h"
#include "harness.h"
#include "middleware/session.h"

namespace palisor::handlers {
namespace {

constexpr std::string_view Secret = "0123456789abcdef0123456789abcdef";

http::Request requestFor(std::string method, std::string target, std::string body = {}) {
    auto r = http::Request::make(std::move(method), target, std::move(body));
    EXPECT_TRUE(r.ok()) << target;
    if (!r->body().empty()) r->headers().set("Content-Type", "application/x-www-form-urlencoded");
    return std::move(*r);
}

TEST(ReadFlash, Cases) {
    struct Case {
        const char* target;
        const char* type;
        const char* message;
    };
    for (Case c : {Case{"/?flash=warning&msg=a+b", "warning", "a b"}, Case{"/?flash=success&msg=ok", "success", "ok"},
                   Case{"/?flash=info&msg=i", "info", "i"},
                   Case{"/?flash=error&msg=id+7%3A+not+found", "error", "id 7: not found"},
                   Case{"/?flash=danger&msg=x", "", ""}, Case{"/?flash=error", "", ""}, Case{"/?msg=x", "", ""},
                   Case{"/?flash=Error&msg=x", "", ""}, Case{"/?flash=error&msg=", "", ""}, Case{"/", "", ""},
                   Case{"/?flash=error&msg=first&msg=second&flash=info", "error", "first"}}) {
        auto r = requestFor("GET", c.target);
        FlashMessage f = readFlash(r);
        EXPECT_EQ(f.Type, c.type) << c.target;
        EXPECT_EQ(f.Message, c.message) << c.target;
    }
}

TEST(FlashRedirect, Locations) {
    struct Case {
        const char* to;
        const char* type;
        const char* message;
        const char* want;
    };
    for (Case c : {Case{"/alerts", "error", "id 7: not found", "/alerts?flash=error&msg=id+7%3A+not+found"},
                   Case{"/decisions", "success", "2 decision(s) deleted",
                        "/decisions?flash=success&msg=2+decision%28s%29+deleted"},
                   Case{"/hub?tab=parsers", "success", "ok", "/hub?tab=parsers&flash=success&msg=ok"},
                   Case{"/x", "error", "a&b=c/d", "/x?flash=error&msg=a%26b%3Dc%2Fd"}}) {
        auto r = requestFor("POST", "/anywhere");
        http::ResponseRecorder w;
        flashRedirect(w, r, c.to, c.type, c.message);
        EXPECT_EQ(w.status(), 303) << c.to;
        EXPECT_EQ(w.headers().get("Location"), c.want);
    }
}

// Runs `inner` behind the session guard with the given cookie value (none when empty), so that the
// CSRF token reaches the request the way it does in the server.
http::ResponseRecorder guarded(const std::string& cookie, http::Request r,
                               std::function<void(http::ResponseWriter&, http::Request&)> inner) {
    if (!cookie.empty()) r.headers().set("Cookie", "cs_session=" + cookie);
    http::Handler handler = middleware::SessionAuth(std::string(Secret))(std::move(inner));
    http::ResponseRecorder w;
    handler(w, r);
    return w;
}

TEST(CheckCSRF, Cases) {
    std::string cookie = middleware::NewSessionCookie(Secret, "admin").value;
    std::string token = middleware::deriveCSRF(Secret, cookie);
    ASSERT_EQ(token.size(), 32u);
    std::string lastByteDiffers = token;
    lastByteDiffers.back() = lastByteDiffers.back() == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        std::string body;
        std::string target;
        bool want;
    };
    for (const Case& c :
         {Case{"Right", "_csrf=" + token, "/p", true}, Case{"LastByteDiffers", "_csrf=" + lastByteDiffers, "/p", false},
          Case{"Prefix", "_csrf=" + token.substr(0, 31), "/p", false},
          Case{"Longer", "_csrf=" + token + "0", "/p", false}, Case{"Missing", "other=1", "/p", false},
          Case{"Empty", "_csrf=", "/p", false}, Case{"BodyBeforeQuery", "_csrf=" + token, "/p?_csrf=wrong", true},
          Case{"WrongBodyRightQuery", "_csrf=wrong", "/p?_csrf=" + token, false},
          Case{"OnlyInQuery", "other=1", "/p?_csrf=" + token, true}}) {
        std::optional<bool> got;
        auto w = guarded(cookie, requestFor("POST", c.target, c.body), [&got](http::ResponseWriter&, http::Request& r) {
            ASSERT_TRUE(r.parseForm(FormBodyLimit).ok());
            got = checkCSRF(r);
        });
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(CheckCSRF, NoTokenInTheRequestIsFalseEvenForAnEmptyField) {
    // "/login" passes the guard without a session, so no token reaches the request.
    for (std::string body : {"_csrf=", "other=1"}) {
        std::optional<bool> got;
        guarded("", requestFor("POST", "/login", body), [&got](http::ResponseWriter&, http::Request& r) {
            ASSERT_TRUE(r.parseForm(FormBodyLimit).ok());
            got = checkCSRF(r);
        });
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(*got) << body;
    }
}

TEST(NewPageData, FillsTheCommonFields) {
    std::string cookie = middleware::NewSessionCookie(Secret, "admin").value;
    std::optional<PageData> data;
    guarded(cookie, requestFor("GET", "/decisions?flash=success&msg=x"),
            [&data](http::ResponseWriter&, http::Request& r) { data = NewPageData(r, "Decisions", true, 42); });
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->CurrentPath, "/decisions");
    EXPECT_EQ(data->Title, "Decisions");
    EXPECT_EQ(data->Nav.size(), 7u);
    EXPECT_TRUE(data->CLIAvailable);
    EXPECT_EQ(data->PollInterval, 42);
    EXPECT_EQ(data->CSRFToken, middleware::deriveCSRF(Secret, cookie));
    // The flash is left to the handler.
    EXPECT_EQ(data->Flash.Message, "");
    PageData flashed = data->WithFlash("error", "boom");
    EXPECT_EQ(flashed.Flash.Type, "error");
    EXPECT_EQ(flashed.Flash.Message, "boom");
    EXPECT_EQ(data->Flash.Type, "");
}

TEST(SidebarNav, ItemsIconsAndDividers) {
    const auto& nav = SidebarNav();
    struct Want {
        const char* path;
        const char* label;
        bool divider;
    };
    const Want want[] = {{"/", "Dashboard", false},        {"/decisions", "Decisions", false},
                         {"/alerts", "Alerts", false},     {"/bouncers", "Bouncers", true},
                         {"/machines", "Machines", false}, {"/hub", "Hub", true},
                         {"/metrics-ui", "Metrics", false}};
    ASSERT_EQ(nav.size(), std::size(want));
    for (size_t i = 0; i < nav.size(); ++i) {
        EXPECT_EQ(nav[i].Path, want[i].path);
        EXPECT_EQ(nav[i].Label, want[i].label);
        EXPECT_EQ(nav[i].Divider, want[i].divider) << want[i].label;
        const std::string& icon = nav[i].Icon;
        for (const char* attribute :
             {R"(width="18")", R"(height="18")", R"(viewBox="0 0 24 24")", R"(fill="none")", R"(stroke="currentColor")",
              R"(stroke-width="1.75")", R"(stroke-linecap="round")", R"(stroke-linejoin="round")"}) {
            EXPECT_TRUE(testing::Contains(icon, attribute)) << want[i].label;
        }
        EXPECT_EQ(icon.rfind("<svg ", 0), 0u);
        EXPECT_EQ(icon.substr(icon.size() - 6), "</svg>");
    }
    // One shared list.
    EXPECT_EQ(&SidebarNav(), &nav);
}

TEST(FormPostPreamble, LimitThenCsrf) {
    std::string cookie = middleware::NewSessionCookie(Secret, "admin").value;
    std::string token = middleware::deriveCSRF(Secret, cookie);
    std::string overLimit = "_csrf=" + token + "&pad=";
    overLimit.append(FormBodyLimit + 1 - overLimit.size(), 'x');
    std::string atLimit = overLimit.substr(0, FormBodyLimit);
    struct Case {
        const char* name;
        std::string body;
        bool proceeds;
        int status;
        std::string location;
        std::string text;
    };
    for (const Case& c :
         {Case{"Right", "_csrf=" + token + "&id=1", true, 200, "", ""}, Case{"AtTheLimit", atLimit, true, 200, "", ""},
          Case{"OverTheLimitWithTheRightToken", overLimit, false, 303, "/decisions?flash=error&msg=invalid+form+data",
               ""},
          Case{"Malformed", "_csrf=" + token + "&id=%zz", false, 303, "/decisions?flash=error&msg=invalid+form+data",
               ""},
          Case{"NoToken", "id=1", false, 403, "", "forbidden\n"},
          Case{"WrongToken", "_csrf=x&id=1", false, 403, "", "forbidden\n"}}) {
        bool proceeded = false;
        auto w = guarded(cookie, requestFor("POST", "/decisions/delete", c.body),
                         [&proceeded](http::ResponseWriter& rw, http::Request& r) {
                             proceeded = formPostPreamble(rw, r, FormBodyLimit, "/decisions");
                         });
        EXPECT_EQ(proceeded, c.proceeds) << c.name;
        EXPECT_EQ(w.status(), c.status) << c.name;
        EXPECT_EQ(w.headers().get("Location"), c.location) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(w.body(), c.text) << c.name;
            EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8") << c.name;
        }
    }
}

}  // namespace
}  // namespace palisor::handlers
