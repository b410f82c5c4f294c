// Where this program runs from: installed (a package or `cmake --install`), or from the CMake
// build directory it was built in. The two differ in their defaults: an installed program reads
// /etc/palisor/palisor.conf and never writes its configuration; one in its build directory reads
// ./app_config.conf and may write a first-run file there. An installed program also finds its
// helpers beside it, in ../lib/palisor/.
//
//   if (program::InBuildTree()) ... ; auto wrapper = program::Helper("palisor-cscli");
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palisor::program {

// The file a CMake build directory holds at its top, where the build puts the program.
inline constexpr std::string_view BuildTreeMarker = "CMakeCache.txt";
// The helpers' folder, from the program's own folder.
inline constexpr std::string_view HelperFolder = "../lib/palisor";

// The absolute path of the running executable (/proc/self/exe), or "" when it cannot be read.
std::string ExecutablePath();

// True when the running executable sits beside a CMakeCache.txt: a program run from its build
// directory rather than an installed one.
bool InBuildTree();

// The canonical path of the helper `name` in the program's helper folder, when it exists there.
std::optional<std::string> Helper(std::string_view name);

}  // namespace palisor::program
