// The fuzz entry functions: one per parser that reads outside input. Each libFuzzer target calls
// its entry, and the corpus replay test feeds every seed file to the same entry, so an input that
// once crashed keeps being checked by the ordinary test run.
//
// An entry returns 0 and calls std::abort() when an invariant of the parser it drives breaks
// (beyond what the sanitizers catch on their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace palisor::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

struct Target {
    std::string_view name;  // the libFuzzer program is fuzz_<name>; its seeds are in fuzz/corpus/<name>/
    Entry entry;
};

// Every target, in a fixed order.
std::span<const Target> targets();

int fuzzConfig(const uint8_t* data, size_t size);   // the key = value file parser and rewrite
int fuzzMetrics(const uint8_t* data, size_t size);  // the cscli metrics table parser
int fuzzDecode(const uint8_t* data, size_t size);   // the engine-answer JSON decoder, every kind
int fuzzForm(const uint8_t* data, size_t size);     // parseQuery, unescapeURL, encode
int fuzzText(const uint8_t* data, size_t size);     // quote, trimSpace, decodeRune, parseInt64
int fuzzSession(const uint8_t* data, size_t size);  // validateSessionValue and the cookie round trip
int fuzzPath(const uint8_t* data, size_t size);     // cleanPath, canonicalPath, escapePath
int fuzzRequest(const uint8_t* data, size_t size);  // request target parsing, cookies, form, router
int fuzzWire(const uint8_t* data, size_t size);     // the server's request parser on raw bytes

}  // namespace palisor::fuzz
