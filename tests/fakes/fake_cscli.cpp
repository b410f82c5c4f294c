// The test side of the fake cscli: answer directories and the call log.
#include "fakes/fake_cscli.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fake_cscli_protocol.h"

namespace palisor::fakes {
namespace {

// Scripts the fake program through a temporary directory and reads back what it was asked. The
// constructor makes the directory and publishes it in the environment, so it must run before the
// code under test starts a command. Each scripted answer becomes a directory of small files, which
// the program finds by the key of its arguments. Runs of the program append to one log, parsed
// afresh on each request. The destructor withdraws the variable and deletes the directory.
void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("fake cscli: cannot write " + path.string());
}

}  // namespace

FakeCscli::FakeCscli() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fake-cscli-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern must be writable and holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake cscli: mkdtemp failed");
    dir = pattern;
    std::filesystem::create_directories(std::filesystem::path(dir) / "answers");
    ::setenv(FakeCscliDirVariable, dir.c_str(), 1);
}

FakeCscli::~FakeCscli() {
    ::unsetenv(FakeCscliDirVariable);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void FakeCscli::answer(const std::vector<std::string>& args, const FakeAnswer& answer) {
    writeAnswer(answerKey(args), answer);
}

void FakeCscli::answerDefault(const FakeAnswer& answer) { writeAnswer("default", answer); }

void FakeCscli::writeAnswer(const std::string& name, const FakeAnswer& answer) {
    std::filesystem::path target = std::filesystem::path(dir) / "answers" / name;
    // Clears an earlier answer of the same name. Every file is then written, and the program takes
    // a 0 in the numeric ones as nothing to do.
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    writeFile(target / "stdout", answer.Stdout);
    writeFile(target / "stderr", answer.Stderr);
    writeFile(target / "exit", std::to_string(answer.Exit));
    writeFile(target / "sleep_ms", std::to_string(answer.SleepMilliseconds));
    writeFile(target / "flood_mb", std::to_string(answer.FloodMegabytes));
    writeFile(target / "grandchild_ms", std::to_string(answer.GrandchildMilliseconds));
    writeFile(target / "signal", std::to_string(answer.Signal));
}

std::vector<std::vector<std::string>> FakeCscli::calls() const {
    // Before the first call there is no log; it then reads as empty and the result has no calls.
    std::ifstream in(std::filesystem::path(dir) / "calls", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string log = buffer.str();
    std::vector<std::vector<std::string>> result;
    size_t at = 0;
    auto number = [&](char end) {
        size_t stop = log.find(end, at);
        if (stop == std::string::npos) throw std::runtime_error("fake cscli: bad call log");
        size_t value = std::stoul(log.substr(at, stop - at));
        at = stop + 1;
        return value;
    };
    while (at < log.size()) {
        size_t count = number('\n');
        std::vector<std::string> args;
        for (size_t i = 0; i < count; ++i) {
            size_t length = number(':');
            args.push_back(log.substr(at, length));
            // Lengths, not separators, delimit arguments, so they may contain line feeds or
            // colons. In "2\n3:add\n2:b1\n" the first argument starts at 4 and the next length at
            // 4 + 3 + 1 = 8.
            at += length + 1;  // the bytes and their line feed
        }
        result.push_back(std::move(args));
    }
    return result;
}

void FakeCscli::clearCalls() {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(dir) / "calls", ignored);
}

}  // namespace palisor::fakes
