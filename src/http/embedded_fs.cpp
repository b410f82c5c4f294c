// Look-ups in the sorted table of embedded files.
#include "http/embedded_fs.h"

#include <algorithm>

namespace palisor::http {
namespace {

// Serves files from one table that must be sorted by path, since find and isDir search it by
// halves. Callers pass paths relative to prefix, which sub lengthens to give a view of one
// directory over the same entries. validPath refuses empty, "." and ".." segments before a path is
// joined to prefix, so a look-up cannot climb out of its view. The glob and files methods scan the
// whole table instead.
bool validPath(std::string_view path) {
    if (path == ".") return true;
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view segment = path.substr(i, slash - i);
        if (segment.empty() || segment == "." || segment == "..") return false;
        i = slash + 1;
    }
    return true;
}

palisor::Error notExist(std::string_view op, std::string_view path) {
    return palisor::Error(std::string(op) + " " + std::string(path) + ": file does not exist");
}

}  // namespace

const EmbeddedFile* EmbeddedFS::find(std::string_view path) const {
    // "." is a valid path but names the directory itself, so it is never a file.
    if (!validPath(path) || path == ".") return nullptr;
    std::string full = prefix + std::string(path);
    auto it = std::lower_bound(table.begin(), table.end(), full,
                               [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
    // lower_bound gives the first path not less than full, which may be a different file or the
    // end.
    if (it == table.end() || it->path != full) return nullptr;
    return &*it;
}

// The look-up needs no directory entries: a directory exists when some file's path begins with it.
// Paths that begin with "css/" would sort from that point on, so the first candidate decides. The
// added slash keeps "css" from matching "css2/a".
bool EmbeddedFS::isDir(std::string_view path) const {
    if (!validPath(path)) return false;
    std::string dir = path == "." ? prefix : prefix + std::string(path) + "/";
    auto it = std::lower_bound(table.begin(), table.end(), dir,
                               [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
    return it != table.end() && it->path.substr(0, dir.size()) == dir;
}

Result<std::string_view> EmbeddedFS::read(std::string_view path) const {
    const EmbeddedFile* file = find(path);
    if (file == nullptr) return notExist("open", path);
    return file->data;
}

Result<std::vector<std::string>> EmbeddedFS::glob(std::string_view pattern) const {
    // Check the pattern once so a malformed one fails even when nothing is in the tree.
    PALISOR_TRY(matchPattern(pattern, ""));
    std::vector<std::string> out;
    // '*' does not cross a '/', so a path with another number of slashes cannot match and is
    // passed over.
    size_t patternSegments = std::count(pattern.begin(), pattern.end(), '/');
    for (const EmbeddedFile& f : table) {
        if (f.path.substr(0, prefix.size()) != prefix) continue;
        std::string_view path = f.path.substr(prefix.size());
        if (static_cast<size_t>(std::count(path.begin(), path.end(), '/')) != patternSegments) continue;
        auto matched = matchPattern(pattern, path);
        if (!matched) return matched.error();
        if (*matched) out.emplace_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Result<EmbeddedFS> EmbeddedFS::sub(std::string_view dir) const {
    if (dir == ".") return *this;
    // isDir also checks the path's form, so ".." fails here too.
    if (!isDir(dir)) return palisor::Error("sub " + std::string(dir) + ": not a directory");
    // The new prefix is built on the present one: sub("a") and then sub("b") looks under "a/b/".
    return EmbeddedFS(table, prefix + std::string(dir) + "/");
}

std::vector<EmbeddedFile> EmbeddedFS::files() const {
    std::vector<EmbeddedFile> out;
    for (const EmbeddedFile& f : table) {
        if (f.path.substr(0, prefix.size()) != prefix) continue;
        // The prefix is cut off, so the paths listed can be given back to find on the same view.
        out.push_back(EmbeddedFile{f.path.substr(prefix.size()), f.data, f.sha256});
    }
    return out;
}

Result<bool> matchPattern(std::string_view pattern, std::string_view name) {
    // The template loader's patterns need '*' alone; the other wildcards of shell patterns are
    // refused rather than matched as plain bytes, so a pattern written for them fails loudly.
    if (pattern.find_first_of("?[\\") != std::string_view::npos) return palisor::Error("syntax error in pattern");
    // Backtracking over the last '*' seen is enough because '*' never crosses a '/'.
    size_t p = 0, n = 0;
    // starP is the last '*' and starN the place in name where the text after it is now tried. For
    // "*.html" and "a.b.html", the try at the first dot fails on 'b', and starN moves on until the
    // second dot fits.
    size_t starP = std::string_view::npos, starN = 0;
    while (p < pattern.size() || n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // A '*' first stands for nothing; it grows only when a later byte fails to match.
            starP = p++;
            starN = n;
            continue;
        }
        if (p < pattern.size() && n < name.size() && pattern[p] == name[n]) {
            ++p, ++n;
            continue;
        }
        // Mismatch: let the last '*' swallow one more byte (never a '/').
        if (starP == std::string_view::npos || starN >= name.size() || name[starN] == '/') return false;
        p = starP + 1;
        n = ++starN;
    }
    return true;
}

}  // namespace palisor::http
