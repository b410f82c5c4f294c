// The URL codecs: the form and query codec ("a=1&b=x+y" <-> ordered key/value pairs), and the
// one percent-encoder and decoder every part of the program that writes or reads "%XX" uses.
//
// Parsing follows Go's net/url rules: pairs separated by "&", "+" is a space, "%XX" is decoded,
// a malformed escape or a ";" in a pair fails the parse. Encoding sorts by key (values of one key
// keep their order) and escapes everything but ASCII letters, digits and "-_.~"; a space
// becomes "+". The escapes themselves are Boost.URL's.
#pragma once

#include <boost/url/grammar/lut_chars.hpp>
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

// Decodes %XX escapes (and "+" as space when `plusIsSpace`). Fails with `invalid URL escape
// "%zz"` on the first malformed or cut escape.
Result<std::string> unescapeURL(std::string_view text, bool plusIsSpace);

// How percentEncode writes a text: the bytes of `kept` stay as they are, every other byte becomes
// "%XX". Each caller names its own set next to the code that needs it, e.g.
//
//   constexpr PercentEncoding PathEncoding{UnreservedChars + "$&+,/:;=@"};
struct PercentEncoding {
    boost::urls::grammar::lut_chars kept;
    bool spaceAsPlus = false;  // ' ' becomes '+' (forms), not "%20"
    bool lowerHex = false;     // "%2f" rather than "%2F"
    bool keepEscapes = false;  // a well-formed "%XX" already in the text is left as it is
};

// ASCII letters, digits and "-._~": what no URL part needs escaped.
inline constexpr boost::urls::grammar::lut_chars UnreservedChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Appends `text` to `out`, percent-encoded as `how` says.
void appendPercentEncoded(std::string& out, std::string_view text, const PercentEncoding& how);
std::string percentEncode(std::string_view text, const PercentEncoding& how);

// Form-encodes one key or value: letters, digits and "-_.~" kept, space as "+", else %XX.
std::string queryEscape(std::string_view text);

}  // namespace palisor
