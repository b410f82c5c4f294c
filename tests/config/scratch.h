// Test helpers for the configuration tests: a scratch directory removed afterwards, and whole-file
// reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace palisor::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "palisor-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string path(const std::string& name) const { return (root / name).string(); }
    std::string dir() const { return root.string(); }

private:
    std::filesystem::path root;
};

// Writes `text` to `path`, readable and writable by its owner only, as a configuration file
// should be (Load warns about any other mode).
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out.good()) << path;
    ::chmod(path.c_str(), 0600);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

inline unsigned modeBits(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// A valid file whose values the tests vary one at a time.
inline std::string validConfig(
    const std::string& password = "$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234") {
    return "crowdsec_api_url = http://127.0.0.1:1\n"
           "crowdsec_api_login = dashboard\n"
           "crowdsec_api_password = machine-secret\n"
           "ui_password = " +
           password +
           "\n"
           "ui_session_secret = 0123456789abcdef0123456789abcdef\n";
}

}  // namespace palisor::testing
