// Replays the template fuzz corpus through parse, escape and execute as an ordinary test: any
// crash or sanitizer report fails it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../fuzz/tmpl/harness.h"

TEST(CorpusTest, SeedCorpusRunsCleanly) {
    std::filesystem::path dir = std::filesystem::path(PALISOR_SOURCE_DIR) / "fuzz" / "corpus" / "tmpl";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string bytes = buffer.str();
        palisor::tmpl::fuzz::runOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++files;
    }
    EXPECT_GT(files, 0u);
}
