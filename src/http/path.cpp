// Path cleaning and escaping.
#include "http/path.h"

#include <vector>

namespace palisor::http {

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

std::string escapePath(std::string_view path) {
    constexpr char Hex[] = "0123456789ABCDEF";
    constexpr std::string_view Kept = "-_.~$&+,/:;=@";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || (c < 0x80 && Kept.find(ch) != std::string_view::npos)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(Hex[c >> 4]);
            out.push_back(Hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace palisor::http
