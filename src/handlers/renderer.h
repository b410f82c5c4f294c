// The page renderer: one template set per page file of the embedded tree (each joined with the
// full or the bare layout), parsed and escaped once at start-up, rendered into a buffer per
// request so that a failing template never sends a partial page.
//
//   auto renderer = NewRenderer(web::FS());        // logs one line per page template
//   renderer->Render(w, "decisions", pageData);    // 200 text/html, or a 500 plain-text reply
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/embedded_fs.h"
#include "http/response.h"
#include "tmpl/template.h"

namespace palisor::handlers {

class Renderer {
public:
    // Renders page `name` with `data` and completes the response with `status`.
    void Render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data,
                http::StatusCode status = http::StatusCode::Ok) const;
    template <class T>
    void Render(http::ResponseWriter& w, std::string_view name, const T& data,
                http::StatusCode status = http::StatusCode::Ok) const {
        Render(w, name, tmpl::toValue(data), status);
    }

    // Completes the response with page `name` executed beforehand by execute() into `page`,
    // `executed` its outcome, as Render does: for a page drawn while its handler waited for
    // something else.
    void Send(http::ResponseWriter& w, std::string_view name, const Status& executed, std::string_view page,
              http::StatusCode status = http::StatusCode::Ok) const;

    // Executes the template `block` that page `name` defines, alone, into `out`: a part of the
    // page that its script fetches again to refresh it.
    Status executeFragment(std::string& out, std::string_view name, std::string_view block,
                           const tmpl::Value& data) const;

    // Executes page `name` into `out`, without answering a request (tests render pages this way).
    Status execute(std::string& out, std::string_view name, const tmpl::Value& data) const;

private:
    friend Result<std::shared_ptr<Renderer>> NewRenderer(const http::EmbeddedFS& fsys);
    // A page's templates and the size of its last execution (the one thing that changes after
    // start-up).
    struct Page {
        explicit Page(tmpl::Set parsed) : set(std::move(parsed)) {}
        tmpl::Set set;
        mutable std::atomic<size_t> lastSize{0};
    };
    // Executes `page` into `out`, reserved ahead for the size it had the last time: a page grown
    // by doubling copies itself again at each step (the dashboard's charts alone are 40 KB).
    static Status executeSized(std::string& out, const Page& page, const tmpl::Value& data);
    // The status and type of a page that `executed`, or the plain 500 (logged) of one that failed;
    // true when the page's bytes are to follow.
    static bool startAnswer(http::ResponseWriter& w, std::string_view name, const Status& executed,
                            http::StatusCode status);

    std::map<std::string, Page, std::less<>> templates;
    tmpl::FuncMap funcMap;
};

// The error page, in the full layout ("error", for signed-in requests) and in the bare layout
// ("error_bare": no navigation, no token, nothing of a session).
inline constexpr std::string_view ErrorPage = "error";
inline constexpr std::string_view BareErrorPage = "error_bare";

// Parses every "templates/pages/*.html" with its layout, and the error page a second time with
// the bare layout; the first failure stops start-up.
Result<std::shared_ptr<Renderer>> NewRenderer(const http::EmbeddedFS& fsys);

// The page key of a page file path: its base name without the extension
// ("templates/pages/dashboard.html" -> "dashboard", "a.b.html" -> "a.b").
std::string templateName(std::string_view path);

// The functions the page templates call.
tmpl::FuncMap buildFuncMap();

}  // namespace palisor::handlers
