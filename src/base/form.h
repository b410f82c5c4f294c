// The URL form and query codec: "a=1&b=x+y" <-> ordered key/value pairs.
//
// Parsing follows the usual URL rules: pairs separated by "&", "+" is a space, "%XX" is decoded,
// a malformed escape or a ";" in a pair fails the parse. Encoding sorts by key (values of one key
// keep their order) and escapes everything but ASCII letters, digits and "-_.~"; a space
// becomes "+".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace palisor {

class FormValues {
public:
    using Pair = std::pair<std::string, std::string>;

    FormValues() = default;
    explicit FormValues(std::vector<Pair> pairs) : items(std::move(pairs)) {}

    // The first value of `key`, or "" when absent.
    std::string get(std::string_view key) const;
    // Every value of `key`, in order.
    std::vector<std::string> getAll(std::string_view key) const;
    bool has(std::string_view key) const;

    void add(std::string key, std::string value) { items.emplace_back(std::move(key), std::move(value)); }
    // Appends all pairs of `other` after these (body values before query values).
    void append(const FormValues& other) { items.insert(items.end(), other.items.begin(), other.items.end()); }

    const std::vector<Pair>& pairs() const { return items; }
    bool empty() const { return items.empty(); }

    // Sorted by key, form-encoded.
    std::string encode() const;

private:
    std::vector<Pair> items;
};

// Parses "k=v&k2=v2". Fails on a malformed %-escape or a semicolon.
Result<FormValues> parseQuery(std::string_view query);

// Decodes %XX escapes (and "+" as space when `plusIsSpace`).
Result<std::string> unescapeURL(std::string_view text, bool plusIsSpace);

// Form-encodes one key or value: letters, digits and "-_.~" kept, space as "+", else %XX.
std::string queryEscape(std::string_view text);

}  // namespace palisor
