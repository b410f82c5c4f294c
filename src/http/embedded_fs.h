// EmbeddedFS: a read-only file tree compiled into the executable (web/: templates/ and static/).
// Paths are slash-separated and relative ("static/css/app.css"); directories exist implicitly as
// prefixes of file paths. Nothing is read from disk at run time.
//
//   auto pages = fs.glob("templates/pages/*.html");     // lexical order
//   auto sheet = fs.read("static/css/app.css");
//   auto statics = fs.sub("static");                    // "css/app.css" then reads the same file
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palisor::http {

// One file of the generated table. The table is sorted by path.
struct EmbeddedFile {
    std::string_view path;
    std::string_view data;
    std::string_view sha256;  // lower-case hex of the content, computed at build time
};

class EmbeddedFS {
public:
    EmbeddedFS() = default;
    // `files` must be sorted by path and outlive every EmbeddedFS made from it.
    explicit EmbeddedFS(std::span<const EmbeddedFile> files) : table(files) {}

    // The file at `path`, or nullptr (directories are not files).
    const EmbeddedFile* find(std::string_view path) const;
    // True when `path` is "." (the root) or a prefix directory of some file.
    bool isDir(std::string_view path) const;

    // The content of a file; "open NAME: file does not exist" otherwise.
    Result<std::string_view> read(std::string_view path) const;
    // The file paths matching `pattern` ('*' within one segment, see matchPattern), in lexical
    // order. A pattern with another wildcard fails with "syntax error in pattern".
    Result<std::vector<std::string>> glob(std::string_view pattern) const;
    // The tree below directory `dir`; fails when it is not a directory.
    Result<EmbeddedFS> sub(std::string_view dir) const;

    // Every file of this tree, sorted by path (paths relative to this tree).
    std::vector<EmbeddedFile> files() const;

private:
    EmbeddedFS(std::span<const EmbeddedFile> files, std::string root) : table(files), prefix(std::move(root)) {}
    std::span<const EmbeddedFile> table;
    std::string prefix;  // "" or "dir/" of a sub-tree
};

// Match of a whole name against a pattern whose only wildcard is '*' (any run of non-'/' bytes);
// every other byte matches itself. A pattern with '?', '[' or '\\' fails with "syntax error in
// pattern": those wildcards are not offered.
Result<bool> matchPattern(std::string_view pattern, std::string_view name);

}  // namespace palisor::http
