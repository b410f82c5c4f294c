// The captured engine output of tests/fixtures/crowdsec, read whole.
//
//   std::string json = palisor::testing::readFixture("metrics.json");
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace palisor::testing {

inline std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(PALISOR_FIXTURES_DIR) + "/crowdsec/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace palisor::testing
