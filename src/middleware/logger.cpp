// Access log, security headers and failure catcher.
#include "middleware/logger.h"

#include <execinfo.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/log.h"
#include "base/log_summary.h"
#include "base/text.h"

namespace palisor::middleware {

// Wraps handlers in layers that log requests, set security fields and turn exceptions into a 500.
// Logger hands the next handler a responseWriter, which forwards what is written and remembers the
// status for the log line. SecureHeaders fills the header before the handler runs. Logger catches
// nothing itself, so Recovery must sit inside it for a request whose handler throws to be logged.
void responseWriter::writeHeader(http::StatusCode code) {
    // The first status wins: after a 404, a later 500 changes neither the record nor the answer.
    if (wrote) return;
    recorded = code;
    wrote = true;
    inner.writeHeader(code);
}

bool responseWriter::write(std::string_view bytes) {
    wrote = true;
    bool passed = inner.write(bytes);
    lost = lost || !passed;
    return passed;
}

bool responseWriter::writeOwned(std::string&& bytes) {
    wrote = true;
    bool passed = inner.writeOwned(std::move(bytes));
    lost = lost || !passed;
    return passed;
}

http::Middleware Logger(log::AccessLogMode mode) {
    // Shared by every request through this chain; a flood without a session writes a line per
    // client address and interval, not per request.
    auto noise = std::make_shared<LogSummary>("requests without a session");
    return [mode, noise](http::Handler next) -> http::Handler {
        if (mode == log::AccessLogMode::Off) return next;
        return [mode, noise, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
            auto start = std::chrono::steady_clock::now();
            responseWriter wrapped(w);
            next(wrapped, r);
            auto end = std::chrono::steady_clock::now();
            int status = http::code(wrapped.status());
            std::string cut = r.attribute(AnswerCutAttribute);
            if (cut.empty() && wrapped.failed()) cut = "the client did not take the whole answer";
            // An answer cut short is a failure too, whatever its status.
            if (mode == log::AccessLogMode::Errors && status < 400 && cut.empty()) {
                noise->tick(end);
                return;
            }
            std::string client = r.clientAddress();
            if (r.signedIn()) {
                noise->tick(end);
            } else if (!noise->note(client, status, end)) {
                return;
            }
            auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
            log::print(fmt::format("{} {} {} {} {}{}", r.method(), r.path(), status, durationText(elapsed), client,
                                   cut.empty() ? "" : " cut: " + cut));
        };
    };
}

http::Headers SecurityHeaders(bool https) {
    http::Headers h;
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("X-XSS-Protection", "1; mode=block");
    h.set("Referrer-Policy", "same-origin");
    h.set("Content-Security-Policy", std::string(ContentSecurityPolicy));
    // Browsers ignore this field over plain HTTP, so it is sent with HTTPS alone.
    if (https) h.set("Strict-Transport-Security", std::string(StrictTransportSecurity));
    return h;
}

http::Middleware SecureHeaders(bool https) {
    // The list is built once, when the middleware is made, and copied into each handler it wraps.
    return [fields = SecurityHeaders(https)](http::Handler next) -> http::Handler {
        return [fields, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
            http::Headers& h = w.header();
            // Set before next runs, so a handler can still replace a field for its own answer.
            for (const auto& [name, value] : fields.fields()) h.set(name, value);
            // What a page or the API shows is the operator's alone: no cache keeps a copy. The
            // static files are the same for everyone.
            if (r.path().rfind("/static/", 0) != 0) h.set("Cache-Control", "no-store");
            next(w, r);
        };
    };
}

namespace {

// The call stack of the calling thread, one frame per line.
std::string stackTrace() {
    constexpr int MaxFrames = 64;
    void* frames[MaxFrames];
    int count = backtrace(frames, MaxFrames);
    char** symbols = backtrace_symbols(frames, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        // backtrace_symbols gives null when it cannot allocate; each frame then shows as "?", and
        // the line count still tells the depth.
        out += symbols != nullptr ? symbols[i] : "?";
        out += '\n';
    }
    // The strings live in the same block as the array, so this one call frees them all; null is
    // allowed.
    std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
    return out;
}

void recovered(http::ResponseWriter& w, std::string_view value) {
    log::printLines(fmt::format("panic: {}\n{}", escapeControls(value), stackTrace()), log::Level::Error);
    http::PlainError(w, "internal server error", http::StatusCode::InternalServerError);
}

}  // namespace

http::Middleware Recovery() {
    return [](http::Handler next) -> http::Handler {
        return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
            try {
                next(w, r);
            } catch (const std::exception& e) {
                recovered(w, e.what());
            } catch (...) {
                // A thrown value not derived from std::exception has no what() to log.
                recovered(w, "unknown exception");
            }
        };
    };
}

}  // namespace palisor::middleware
