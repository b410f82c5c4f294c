// Fuzz entries of the base helpers: the form codec and the text helpers.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/form.h"
#include "base/text.h"
#include "entries/check.h"
#include "entries/entries.h"

namespace palisor::fuzz {

namespace {

// Feeds arbitrary bytes to the form codec and the text helpers and aborts when a property of their
// results breaks. Each entry views the input as text without copying it, so the bytes may be
// invalid UTF-8 and have no closing NUL. Several checks are round trips: encode then decode, or
// parse, write out and parse again. Input that a parser refuses skips the checks that need its
// result.
std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Empty text counts as valid. The loop ends only because decodeRune gives a width of at least 1
// for non-empty text.
bool validUtf8(std::string_view text) {
    while (!text.empty()) {
        DecodedRune rune = decodeRune(text);
        if (!rune.valid) return false;
        text.remove_prefix(rune.width);
    }
    return true;
}

}  // namespace

int fuzzForm(const uint8_t* data, size_t size) {
    std::string_view text = asText(data, size);
    (void)unescapeURL(text, true);
    (void)unescapeURL(text, false);
    std::string escaped = queryEscape(text);
    auto back = unescapeURL(escaped, true);
    // Every input must survive escaping, so a refusal to decode fails here just as a changed text
    // does.
    PALISOR_FUZZ_CHECK(back && *back == text);

    auto parsed = parseQuery(text);
    if (!parsed) return 0;
    // Encoding then parsing again gives the same pairs, sorted by key (stable per key).
    std::vector<FormValues::Pair> sorted = parsed->pairs();
    // For example, b=2&a=1&b=1 must come back as a=1, b=2, b=1: a repeated key keeps the order of
    // its values.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto again = parseQuery(parsed->encode());
    PALISOR_FUZZ_CHECK(again);
    PALISOR_FUZZ_CHECK(again->pairs() == sorted);
    for (const auto& [key, value] : parsed->pairs()) {
        PALISOR_FUZZ_CHECK(parsed->has(key));
        (void)value;
    }
    return 0;
}

int fuzzText(const uint8_t* data, size_t size) {
    std::string_view text = asText(data, size);

    std::string quoted = quote(text);
    PALISOR_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    PALISOR_FUZZ_CHECK(validUtf8(quoted));
    // The unsigned type matters: as signed chars, the bytes of multi-byte characters would be
    // negative and fail the lower bound.
    for (unsigned char c : quoted) PALISOR_FUZZ_CHECK(c >= 0x20 && c != 0x7F);

    std::string_view trimmed = trimSpace(text);
    // Compares addresses, not contents: the result must be a view inside the input.
    PALISOR_FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
    if (!trimmed.empty()) {
        DecodedRune first = decodeRune(trimmed);
        PALISOR_FUZZ_CHECK(!(first.valid && isUnicodeSpace(first.rune)));
    }

    for (std::string_view rest = text; !rest.empty();) {
        DecodedRune rune = decodeRune(rest);
        // Checked before the width is used: 0 would loop for ever, and more than the rest would
        // overrun remove_prefix.
        PALISOR_FUZZ_CHECK(rune.width >= 1 && rune.width <= 4 && rune.width <= rest.size());
        if (rune.valid) {
            std::string encoded;
            appendUtf8(encoded, rune.rune);
            PALISOR_FUZZ_CHECK(encoded == rest.substr(0, rune.width));
        }
        rest.remove_prefix(rune.width);
    }

    if (auto number = parseInt64(text)) {
        // Compares the numbers, not the texts, as the input may spell the number differently from
        // fmt.
        PALISOR_FUZZ_CHECK(parseInt64(fmt::format("{}", *number)) == number);
    }
    (void)asciiLower(text);

    if (size >= 8) {
        int64_t nanoseconds;
        // Copied rather than cast, since the input need not be aligned for an int64_t.
        std::memcpy(&nanoseconds, data, sizeof nanoseconds);
        PALISOR_FUZZ_CHECK(!durationText(std::chrono::nanoseconds(nanoseconds)).empty());
    }
    return 0;
}

}  // namespace palisor::fuzz
