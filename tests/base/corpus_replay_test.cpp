// Replays every seed of fuzz/corpus/<target>/ through the entry its fuzzer calls, so the ordinary
// test run checks the inputs that once found faults (the sanitizer build most of all).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entries/entries.h"

namespace palisor::fuzz {

// Test names show the target, not its bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CorpusReplay : public testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EverySeedPassesTheEntry) {
    const Target& target = GetParam();
    std::filesystem::path folder =
        std::filesystem::path(PALISOR_SOURCE_DIR) / "fuzz" / "corpus" / std::string(target.name);
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) seeds.push_back(entry.path());
    }
    ASSERT_FALSE(seeds.empty()) << "no seeds in " << folder;
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.string());
        std::string bytes = readFile(seed);
        // An empty buffer is handed over as the fuzzer does: a valid pointer and a size of 0.
        EXPECT_EQ(target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, testing::ValuesIn(targets().begin(), targets().end()),
                         [](const testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace palisor::fuzz
