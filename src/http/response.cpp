// Chain, the plain-text error reply and the redirect.
#include "http/response.h"

#include "base/form.h"
#include "base/text.h"
#include "http/path.h"
#include "http/recorder.h"

namespace palisor::http {

// Builds the answers that handlers share and records answers in memory, all through the
// ResponseWriter interface. The helpers set their fields before calling writeHeader(), because the
// recorder copies the live headers at the first status and later changes miss that copy.
// Redirect() passes its target through path cleaning, then percent-encoding, then HTML escaping
// for the body, and each stage works on the result of the one before.
Handler Chain(Handler handler, const std::vector<Middleware>& middlewares) {
    // Wrapping runs from the last middleware to the first: with {guard, logger}, logger wraps the
    // handler, then guard wraps that, so guard is entered first.
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) handler = (*it)(std::move(handler));
    return handler;
}

void PlainError(ResponseWriter& w, std::string_view message, StatusCode status) {
    Headers& h = w.header();
    // A length set earlier for another body would not fit this message.
    h.remove("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    // Keeps a browser from treating a message that contains markup as HTML.
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string text(message);
    text.push_back('\n');
    w.write(text);
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, "404 page not found", StatusCode::NotFound); }

namespace {

// The entity HTML writes a byte as, or "" for a byte written as it is. As the templates write
// them (tmpl): a control character other than tab, line feed and carriage return as its
// picture, NUL as U+FFFD.
constexpr std::string_view entityOf(char c) {
    switch (c) {
        case '\0':
            return "\xEF\xBF\xBD";
        case '\t':
        case '\n':
        case '\r':
            return {};
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&#34;";
        case '\'':
            return "&#39;";
        default: {
            const char* picture = controlPicture(c);
            return picture != nullptr ? std::string_view(picture) : std::string_view();
        }
    }
}

}  // namespace

// `text` must not point into `out`, since appending may move the storage of `out`.
void appendHtmlEscaped(std::string& out, std::string_view text) {
    // Runs of plain bytes are copied whole.
    size_t written = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string_view entity = entityOf(text[i]);
        if (entity.empty()) continue;
        // For "a<b" the loop stops at i = 1, copies "a", adds the entity and sets `written` to 2;
        // the final append then copies "b".
        out.append(text.data() + written, i - written);
        out.append(entity);
        written = i + 1;
    }
    out.append(text.data() + written, text.size() - written);
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendHtmlEscaped(out, text);
    return out;
}

namespace {

// A Location keeps every ASCII byte as the handler wrote it (escapes included: the handler
// escaped what it built); only bytes beyond ASCII are escaped, as Go's Redirect does.
constexpr PercentEncoding LocationEncoding{
    boost::urls::grammar::lut_chars([](char c) { return static_cast<unsigned char>(c) < 0x80; }), false, true};

// The first byte that cannot belong to a scheme decides: "mailto:x" is true at the colon, "/a:b"
// false at the slash, ":x" false because the name is empty.
bool hasScheme(std::string_view url) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    for (size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alpha) continue;
        if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
        return c == ':' && i > 0;
    }
    return false;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string location, StatusCode status) {
    bool absolute = hasScheme(location) || location.rfind("//", 0) == 0;
    if (!absolute) {
        std::string oldPath = r.path().empty() ? "/" : r.path();
        if (location.empty() || location[0] != '/') {
            // From "/a/b", "c" becomes "/a/c" and an empty location becomes "/a/". Without a slash
            // in the old path, npos + 1 wraps to 0 and nothing is prepended.
            location = oldPath.substr(0, oldPath.rfind('/') + 1) + location;
        }
        // The query is set aside so that cleaning leaves its dots and slashes alone: in
        // "/a/../b?x=../c" only "/a/../b" is cleaned.
        std::string query;
        if (size_t q = location.find('?'); q != std::string::npos) {
            query = location.substr(q);
            location.resize(q);
        }
        bool trailing = !location.empty() && location.back() == '/';
        location = cleanPath(location);
        if (trailing && location.back() != '/') location.push_back('/');
        location += query;
    }
    Headers& h = w.header();
    // Read before the default type is set below, since the body test further down must still know
    // whether the handler chose a type.
    bool hadContentType = h.has("Content-Type");
    location = percentEncode(location, LocationEncoding);
    h.set("Location", location);
    if (!hadContentType && (r.method() == "GET" || r.method() == "HEAD")) {
        h.set("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(status);
    if (!hadContentType && r.method() == "GET") {
        // Quotes and angle brackets are ASCII and pass percentEncode() unchanged, so without HTML
        // escaping a quote would end the href.
        w.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
    }
}

void ResponseRecorder::writeHeader(StatusCode status) {
    if (wroteHeader) return;
    wroteHeader = true;
    sentStatus = status;
    sentHeaders = liveHeaders;
}

bool ResponseRecorder::write(std::string_view bytes) {
    // Even an empty write fixes the status and the headers.
    if (!wroteHeader) writeHeader(StatusCode::Ok);
    bodyBytes.append(bytes);
    return true;
}

bool ResponseRecorder::writeOwned(std::string&& bytes) {
    // Moving into a body that already has bytes would replace them, so later pieces are appended.
    if (!bodyBytes.empty()) return write(bytes);
    if (!wroteHeader) writeHeader(StatusCode::Ok);
    bodyBytes = std::move(bytes);
    return true;
}

}  // namespace palisor::http
