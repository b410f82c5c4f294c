// Fuzz entries of the engine's outputs: the cscli metrics tables and the JSON answers, decoded as
// every record kind (the same bytes may reach any decoder).
#include <string>
#include <string_view>

#include "crowdsec/decode.h"
#include "crowdsec/metrics.h"
#include "entries/check.h"
#include "entries/entries.h"

namespace palisor::fuzz {

int fuzzMetrics(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& section : crowdsec::parseMetricsOutput(text)) {
        PALISOR_FUZZ_CHECK(!section.Headers.empty());
        PALISOR_FUZZ_CHECK(!section.Rows.empty());
        for (const auto& cell : section.Headers) PALISOR_FUZZ_CHECK(!cell.empty());
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        (void)crowdsec::isTableBorder(line);
        if (crowdsec::colSepInLine(line)) {
            for (const auto& cell : crowdsec::splitTableRow(line)) PALISOR_FUZZ_CHECK(!cell.empty());
        }
        start = end + 1;
    }
    return 0;
}

int fuzzDecode(const uint8_t* data, size_t size) {
    // The input buffer itself (sized exactly by the fuzzer), so that a read past its end is caught.
    std::string_view json(reinterpret_cast<const char*>(data), size);
    (void)crowdsec::decodeAlerts(json);
    (void)crowdsec::decodeDecisions(json);
    (void)crowdsec::decodeBouncers(json);
    (void)crowdsec::decodeMachines(json);
    (void)crowdsec::decodeHubItems(json);
    if (auto login = crowdsec::decodeLoginResponse(json)) (void)login->Token.size();
    return 0;
}

}  // namespace palisor::fuzz
