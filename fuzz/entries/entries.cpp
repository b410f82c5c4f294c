// The table of fuzz targets.
#include "entries/entries.h"

#include <array>

namespace palisor::fuzz {

// Pairs each target's name with its entry function. The array is static, so the returned span
// outlives the call; its size must match the rows.
std::span<const Target> targets() {
    static constexpr std::array<Target, 9> all{{
        {"config", fuzzConfig},
        {"metrics", fuzzMetrics},
        {"decode", fuzzDecode},
        {"form", fuzzForm},
        {"text", fuzzText},
        {"session", fuzzSession},
        {"path", fuzzPath},
        {"request", fuzzRequest},
        {"wire", fuzzWire},
    }};
    return all;
}

}  // namespace palisor::fuzz
