// The error page middleware.
#include "handlers/error_pages.h"

#include <optional>

#include "middleware/session.h"

namespace palisor::handlers {
namespace {

// The statuses that get an error page; another one, such as 500, passes through with its own text.
// errorPageMessage() has its own wording for these three.
bool styled(http::StatusCode status) {
    return status == http::StatusCode::Forbidden || status == http::StatusCode::NotFound ||
           status == http::StatusCode::MethodNotAllowed;
}

// Matches the prefix, so "text/plain; charset=utf-8" counts too, while a handler that sends its
// own HTML 404 keeps it.
bool plainText(std::string_view contentType) { return contentType.starts_with("text/plain"); }

bool keepsPlainAnswers(std::string_view path) { return path.starts_with("/api/") || path.starts_with("/static/"); }

// Passes an answer through, except a plain-text 403, 404 or 405, whose status it holds back and
// whose text it drops: the error page goes out in its place.
class errorPageWriter final : public http::ResponseWriter {
public:
    explicit errorPageWriter(http::ResponseWriter& wrapped) : inner(wrapped) {}
    http::Headers& header() override { return inner.header(); }
    void writeHeader(http::StatusCode status) override {
        // Only the first status decides. Later ones are dropped while an answer is held and passed
        // on otherwise.
        if (decided) {
            if (!held) inner.writeHeader(status);
            return;
        }
        decided = true;
        // The type is looked at only here, so a handler must set Content-Type before it writes the
        // status.
        if (styled(status) && plainText(inner.header().get("Content-Type"))) {
            held = status;
            return;
        }
        inner.writeHeader(status);
    }
    bool write(std::string_view bytes) override {
        // A body without a status counts as 200, which is never held.
        if (!decided) writeHeader(http::StatusCode::Ok);
        // While an answer is held, inner is not touched and the handler gets true for the dropped
        // bytes.
        return held || inner.write(bytes);
    }
    bool writeOwned(std::string&& bytes) override {
        if (!decided) writeHeader(http::StatusCode::Ok);
        return held || inner.writeOwned(std::move(bytes));
    }
    std::optional<http::StatusCode> heldStatus() const { return held; }

private:
    http::ResponseWriter& inner;
    bool decided = false;
    std::optional<http::StatusCode> held;
};

}  // namespace

std::string errorPageMessage(http::StatusCode status) {
    switch (status) {
        case http::StatusCode::Forbidden:
            return "Forbidden";
        case http::StatusCode::NotFound:
            return "Page not found";
        case http::StatusCode::MethodNotAllowed:
            return "Method not allowed";
        default:
            return std::string(http::StatusText(status));
    }
}

http::Middleware ErrorPages(Deps deps) {
    return [deps = std::move(deps)](http::Handler next) -> http::Handler {
        return [deps, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
            if (keepsPlainAnswers(r.path())) {
                next(w, r);
                return;
            }
            errorPageWriter wrapped(w);
            next(wrapped, r);
            std::optional<http::StatusCode> held = wrapped.heldStatus();
            // Nothing was held, so the handler's answer has already gone to w.
            if (!held) return;
            http::StatusCode status = *held;
            ErrorData data;
            // The guard attaches a token to signed-in requests only; a refusal shows no session.
            bool signedIn = !middleware::CSRFFromContext(r).empty();
            // A signed-in 404 gets the full page; a signed-in 403, or any held status without a
            // token, gets the bare one.
            bool full = signedIn && status != http::StatusCode::Forbidden;
            std::string message = errorPageMessage(status);
            // Replaces the whole PageData part, so Title is set after it. The message is moved
            // only once both have used it.
            if (full) static_cast<PageData&>(data) = NewPageData(r, message, deps);
            data.Title = message;
            data.Code = http::code(status);
            data.Message = std::move(message);
            // Renders to w, since wrapped still holds the status and would drop the page as well.
            deps.Renderer->Render(w, full ? ErrorPage : BareErrorPage, data, status);
        };
    };
}

}  // namespace palisor::handlers
