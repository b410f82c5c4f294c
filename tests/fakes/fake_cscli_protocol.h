// What the fake cscli program and its test helper agree on: the directory layout, the key of an
// answer and the format of the call log. See fake_cscli.h for the picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace palisor::fakes {

// The environment variable naming the fake's directory.
inline constexpr const char* FakeCscliDirVariable = "FAKE_CSCLI_DIR";

// The answer directory name of an argument vector: FNV-1a over the arguments, each followed by
// a NUL byte, as 16 hex digits.
inline std::string answerKey(const std::vector<std::string>& args) {
    uint64_t hash = 14695981039346656037ull;
    for (const std::string& arg : args) {
        for (char c : arg) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// One call in the log "calls": "<count>\n" then, per argument, "<length>:<bytes>\n".
inline std::string encodeCall(const std::vector<std::string>& args) {
    std::string line = std::to_string(args.size()) + "\n";
    for (const std::string& arg : args) line += std::to_string(arg.size()) + ":" + arg + "\n";
    return line;
}

}  // namespace palisor::fakes
