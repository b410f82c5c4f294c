// Path cleaning and escaping.
#include "http/path.h"

#include <vector>

#include "base/form.h"

namespace palisor::http {
namespace {

constexpr PercentEncoding PathEncoding{UnreservedChars + "$&+,/:;=@"};

}  // namespace

// Go's path.Clean, not RFC 3986's remove_dot_segments (which Boost.URL has): empty segments
// collapse and ".." never climbs above the root, so no request path can name a file outside a
// served tree.

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string_view> segments;
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view segment = path.substr(i, slash - i);
        i = slash + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
            } else if (!rooted) {
                segments.push_back(segment);
            }
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    if (rooted) out.push_back('/');
    for (size_t k = 0; k < segments.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(segments[k]);
    }
    if (out.empty()) return ".";
    return out;
}

std::string canonicalPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string rooted;
    rooted.reserve(path.size() + 1);
    if (path[0] != '/') rooted.push_back('/');
    rooted.append(path);
    std::string clean = cleanPath(rooted);
    if (rooted.back() == '/' && clean != "/") clean.push_back('/');
    return clean;
}

std::string escapePath(std::string_view path) { return percentEncode(path, PathEncoding); }

}  // namespace palisor::http
