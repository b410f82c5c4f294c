// Content types by extension and by sniffing.
#include "http/content_type.h"

#include <string>

#include "base/text.h"

namespace palisor::http {

// Names a content type in two independent ways, from a file name or from the body's bytes. The
// first answers "" for what it does not know; the second always gives a type, with plain text as
// its last resort.
std::string_view contentTypeByExtension(std::string_view name) {
    size_t slash = name.rfind('/');
    // Directories go first, so that a dot in one of them is not taken for the start of an
    // extension.
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return "";
    std::string_view ext = base.substr(dot);
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry Types[] = {
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const Entry& e : Types) {
        if (equalFold(e.ext, ext)) return e.type;
    }
    return "";
}

std::string_view detectContentType(std::string_view body) {
    constexpr size_t SniffLength = 512;
    std::string_view head = body.substr(0, SniffLength);
    size_t start = head.find_first_not_of(" \t\r\n\f");
    if (start != std::string_view::npos) {
        std::string_view opening = head.substr(start);
        // "<a " and "<p>" are written with their ending so that "<abbr" or "<path" does not count;
        // the others leave room for attributes.
        for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<title", "<div", "<a ", "<p>"}) {
            if (startsWithFold(opening, tag)) return "text/html; charset=utf-8";
        }
    }
    for (size_t i = 0; i < head.size();) {
        auto c = static_cast<unsigned char>(head[i]);
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
        // With a full window of 512 bytes, an invalid sequence counts against the body only when
        // it starts before byte 508.
        DecodedRune r = decodeRune(head.substr(i));
        // A sequence cut by the window is not a fault of the body.
        if (!r.valid && i + 4 < head.size()) return "application/octet-stream";
        i += r.width;
    }
    return "text/plain; charset=utf-8";
}

}  // namespace palisor::http
