// Static files out of the embedded tree.
#include "http/file_server.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "http/path.h"

namespace palisor::http {

std::string_view contentTypeByExtension(std::string_view name) {
    size_t slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return "";
    std::string ext = asciiLower(base.substr(dot));
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry Types[] = {
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".map", "application/json"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (const Entry& e : Types) {
        if (e.ext == ext) return e.type;
    }
    return "";
}

namespace {

// Unknown extensions: text when the bytes are printable UTF-8, otherwise octets.
std::string_view sniff(std::string_view data) {
    std::string_view head = data.substr(0, 512);
    for (size_t i = 0; i < head.size();) {
        auto c = static_cast<unsigned char>(head[i]);
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
        DecodedRune r = decodeRune(head.substr(i));
        // A sequence cut by the 512-byte window is not a fault of the file.
        if (!r.valid && i + 4 < head.size()) return "application/octet-stream";
        i += r.width;
    }
    return "text/plain; charset=utf-8";
}

void localRedirect(ResponseWriter& w, Request& r, std::string location) {
    if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
    w.header().set("Location", location);
    w.writeHeader(StatusCode::MovedPermanently);
}

// True when an If-None-Match list names `etag` (weak comparison, as the header demands).
bool noneMatchHits(std::string_view header, std::string_view etag) {
    auto opaque = [](std::string_view tag) {
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        return tag;
    };
    std::string_view rest = header;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = trimSpace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (item == "*") return true;
        if (!item.empty() && opaque(item) == opaque(etag)) return true;
    }
    return false;
}

struct ByteRange {
    size_t start, length;
};

enum class RangeOutcome { Whole, Partial, Invalid, NoOverlap };

// One "bytes=" range specifier. Several ranges are answered with the whole file.
RangeOutcome parseRange(std::string_view header, size_t size, ByteRange& range) {
    constexpr std::string_view Unit = "bytes=";
    if (header.substr(0, Unit.size()) != Unit) return RangeOutcome::Invalid;
    std::string_view ranges = trimSpace(header.substr(Unit.size()));
    if (ranges.find(',') != std::string_view::npos) return RangeOutcome::Whole;
    size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::Invalid;
    std::string_view first = trimSpace(ranges.substr(0, dash));
    std::string_view last = trimSpace(ranges.substr(dash + 1));
    auto number = [](std::string_view s) -> std::optional<size_t> {
        if (s.empty() || s.size() > 18) return std::nullopt;
        size_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<size_t>(c - '0');
        }
        return v;
    };
    if (first.empty()) {
        // "-n": the last n bytes.
        auto n = number(last);
        if (!n) return RangeOutcome::Invalid;
        if (*n == 0) return RangeOutcome::NoOverlap;
        size_t length = std::min(*n, size);
        range = {size - length, length};
        return size == 0 ? RangeOutcome::NoOverlap : RangeOutcome::Partial;
    }
    auto start = number(first);
    if (!start) return RangeOutcome::Invalid;
    if (*start >= size) return RangeOutcome::NoOverlap;
    size_t end = size - 1;
    if (!last.empty()) {
        auto e = number(last);
        if (!e || *e < *start) return RangeOutcome::Invalid;
        end = std::min(*e, size - 1);
    }
    range = {*start, end - *start + 1};
    return RangeOutcome::Partial;
}

void serveContent(ResponseWriter& w, Request& r, std::string_view name, const EmbeddedFile& file) {
    Headers& h = w.header();
    std::string etag;
    etag.reserve(34);
    etag.push_back('"');
    etag.append(file.sha256.substr(0, 32));
    etag.push_back('"');
    h.set("ETag", etag);
    if (std::string inm = r.headers().get("If-None-Match"); !inm.empty() && noneMatchHits(inm, etag)) {
        h.remove("Content-Type");
        h.remove("Content-Length");
        h.remove("Content-Encoding");
        w.writeHeader(StatusCode::NotModified);
        return;
    }
    std::string_view type = contentTypeByExtension(name);
    if (type.empty()) type = sniff(file.data);
    if (!h.has("Content-Type")) h.set("Content-Type", std::string(type));
    h.set("Accept-Ranges", "bytes");

    std::string_view body = file.data;
    StatusCode status = StatusCode::Ok;
    std::string rangeHeader = r.headers().get("Range");
    std::string ifRange = r.headers().get("If-Range");
    // If-Range with another (or a weak) tag, or with a date, asks for the whole file.
    if (!rangeHeader.empty() && (ifRange.empty() || ifRange == etag)) {
        ByteRange range{0, 0};
        switch (parseRange(rangeHeader, body.size(), range)) {
            case RangeOutcome::Whole:
                break;
            case RangeOutcome::Invalid:
                h.set("Content-Range", "bytes */" + std::to_string(body.size()));
                PlainError(w, "invalid range", StatusCode::RangeNotSatisfiable);
                return;
            case RangeOutcome::NoOverlap:
                h.set("Content-Range", "bytes */" + std::to_string(body.size()));
                PlainError(w, "invalid range: failed to overlap", StatusCode::RangeNotSatisfiable);
                return;
            case RangeOutcome::Partial:
                status = StatusCode::PartialContent;
                h.set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                           std::to_string(range.start + range.length - 1) + "/" +
                                           std::to_string(body.size()));
                body = body.substr(range.start, range.length);
                break;
        }
    }
    h.set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    if (r.method() != "HEAD") w.write(body);
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Handler FileServer(EmbeddedFS fs) {
    return [fs = std::move(fs)](ResponseWriter& w, Request& r) {
        std::string url = r.path();
        if (url.empty() || url[0] != '/') url = "/" + url;
        constexpr std::string_view Index = "/index.html";
        if (url.size() >= Index.size() && url.compare(url.size() - Index.size(), Index.size(), Index) == 0) {
            localRedirect(w, r, "./");
            return;
        }
        std::string name = cleanPath(url);
        std::string relative = name == "/" ? "." : name.substr(1);
        if (fs.isDir(relative)) {
            // A directory is served only through its index.html; its entries are never listed.
            std::string index = relative == "." ? "index.html" : relative + "/index.html";
            const EmbeddedFile* file = fs.find(index);
            if (file == nullptr) {
                NotFound(w, r);
                return;
            }
            if (url.back() != '/') {
                localRedirect(w, r, baseName(url) + "/");
                return;
            }
            serveContent(w, r, index, *file);
            return;
        }
        const EmbeddedFile* file = fs.find(relative);
        if (file == nullptr) {
            NotFound(w, r);
            return;
        }
        if (url.back() == '/') {
            localRedirect(w, r, "../" + baseName(url));
            return;
        }
        serveContent(w, r, relative, *file);
    };
}

Handler StripPrefix(std::string prefix, Handler next) {
    return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
        const std::string& path = r.path();
        if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0 || prefix.empty()) {
            NotFound(w, r);
            return;
        }
        // The outer layers (the access log) see the path as received, even when `next` throws.
        struct Restore {
            Request& request;
            std::string path;
            ~Restore() { request.setPath(std::move(path)); }
        } restore{r, path};
        r.setPath(path.substr(prefix.size()));
        next(w, r);
    };
}

}  // namespace palisor::http
