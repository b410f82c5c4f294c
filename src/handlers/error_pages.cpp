// The error page middleware.
#include "handlers/error_pages.h"

#include "middleware/session.h"

namespace palisor::handlers {
namespace {

bool styled(int status) { return status == 403 || status == 404 || status == 405; }

bool plainText(std::string_view contentType) { return contentType.starts_with("text/plain"); }

bool keepsPlainAnswers(std::string_view path) { return path.starts_with("/api/") || path.starts_with("/static/"); }

// Passes an answer through, except a plain-text 403, 404 or 405, whose status it holds back and
// whose text it drops: the error page goes out in its place.
class errorPageWriter final : public http::ResponseWriter {
public:
    explicit errorPageWriter(http::ResponseWriter& wrapped) : inner(wrapped) {}
    http::Headers& header() override { return inner.header(); }
    void writeHeader(int status) override {
        if (decided) {
            if (held == 0) inner.writeHeader(status);
            return;
        }
        decided = true;
        if (styled(status) && plainText(inner.header().get("Content-Type"))) {
            held = status;
            return;
        }
        inner.writeHeader(status);
    }
    void write(std::string_view bytes) override {
        if (!decided) writeHeader(200);
        if (held == 0) inner.write(bytes);
    }
    int heldStatus() const { return held; }

private:
    http::ResponseWriter& inner;
    bool decided = false;
    int held = 0;
};

}  // namespace

std::string errorPageMessage(int status) {
    switch (status) {
        case 403:
            return "Forbidden";
        case 404:
            return "Page not found";
        case 405:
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
            int status = wrapped.heldStatus();
            if (status == 0) return;
            ErrorData data;
            // The guard attaches a token to signed-in requests only; a refusal shows no session.
            bool signedIn = !middleware::CSRFFromContext(r).empty();
            bool full = signedIn && status != 403;
            std::string message = errorPageMessage(status);
            if (full) static_cast<PageData&>(data) = NewPageData(r, message, deps.CLIAvailable, deps.PollInterval);
            data.Title = message;
            data.Code = status;
            data.Message = std::move(message);
            deps.Renderer->Render(w, full ? ErrorPage : BareErrorPage, data, status);
        };
    };
}

}  // namespace palisor::handlers
