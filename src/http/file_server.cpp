// Static files out of the embedded tree.
#include "http/file_server.h"

#include "base/text.h"
#include "http/content_type.h"

namespace palisor::http {

namespace {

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

void serveFile(ResponseWriter& w, Request& r, const EmbeddedFile& file) {
    // The first 128 bits of the build-time SHA-256: a strong tag that changes with the content.
    constexpr size_t TagLength = 32;
    Headers& h = w.header();
    std::string etag;
    etag.reserve(TagLength + 2);
    etag.push_back('"');
    etag.append(file.sha256.substr(0, TagLength));
    etag.push_back('"');
    h.set("ETag", etag);
    if (std::string inm = r.headers().get("If-None-Match"); !inm.empty() && noneMatchHits(inm, etag)) {
        h.remove("Content-Type");
        h.remove("Content-Length");
        h.remove("Content-Encoding");
        w.writeHeader(StatusCode::NotModified);
        return;
    }
    std::string_view type = contentTypeByExtension(file.path);
    if (type.empty()) type = detectContentType(file.data);
    if (!h.has("Content-Type")) h.set("Content-Type", std::string(type));
    h.set("Content-Length", std::to_string(file.data.size()));
    w.writeHeader(StatusCode::Ok);
    if (r.method() != "HEAD") w.write(file.data);
}

}  // namespace

Handler FileServer(EmbeddedFS fs) {
    return [fs = std::move(fs)](ResponseWriter& w, Request& r) {
        std::string_view name = r.path();
        if (!name.empty() && name.front() == '/') name.remove_prefix(1);
        // The tree refuses every irregular name (empty, "." or ".." segments, a trailing slash)
        // and has no directories as files, so only an exact file path is found.
        const EmbeddedFile* file = fs.find(name);
        if (file == nullptr) {
            NotFound(w, r);
            return;
        }
        serveFile(w, r, *file);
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
