// Slash-separated path helpers with the usual URL semantics.
#pragma once

#include <string>
#include <string_view>

namespace palisor::http {

// The shortest equivalent path: repeated slashes joined, "." segments dropped, ".." segments
// removed with the segment before them, ".." at the root dropped; no trailing slash except for
// "/"; "." for an empty result of a relative path.
std::string cleanPath(std::string_view path);

// The canonical form of a request path: rooted, cleaned, and keeping a trailing slash.
std::string canonicalPath(std::string_view path);

// %-escapes a decoded path for a URL: letters, digits, "-_.~" and "$&+,/:;=@" stay; the rest
// becomes %XX (upper-case hex).
std::string escapePath(std::string_view path);

}  // namespace palisor::http
