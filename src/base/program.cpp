// The running executable's place on disk.
#include "base/program.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace palisor::program {
namespace {

// "/usr/bin/palisor" gives "/usr/bin". A program directly under the root gives "/", where cutting
// at the slash would leave an empty text.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    // readlink() does not end the text with a null byte, so the string is built from the returned
    // length.
    return std::string(buffer, static_cast<size_t>(n));
}

bool InBuildTree() {
    std::string executable = ExecutablePath();
    if (executable.empty()) return false;
    std::string marker = folderOf(executable) + "/" + std::string(BuildTreeMarker);
    return ::access(marker.c_str(), F_OK) == 0;
}

std::optional<std::string> Helper(std::string_view name) {
    std::string executable = ExecutablePath();
    if (executable.empty()) return std::nullopt;
    std::string candidate = folderOf(executable) + "/" + std::string(HelperFolder) + "/" + std::string(name);
    // realpath() resolves the ".." and any symbolic links, and returns null when the file does not
    // exist. Given no buffer it allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(candidate.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace palisor::program
