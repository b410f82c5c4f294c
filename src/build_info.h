// What the program knows of its own build: the version, the commit it was built from and the
// build type. Defined in a source the build writes (cmake/BuildInfo.cmake) and linked into the
// program only, so that a new commit relinks the program and nothing else.
#pragma once

namespace palisor {

struct BuildInfo {
    const char* Version;  // the project's version, "0.1.0"
    const char* Commit;   // "4fbf198abcde", "4fbf198abcde-dirty", a packager's id, or "unknown"
    const char* Type;     // the CMake build type, "Release"
};

const BuildInfo& Build();

}  // namespace palisor
