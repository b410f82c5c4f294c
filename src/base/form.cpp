// URL form codec and the percent-encoder and decoder, over Boost.URL.
#include "base/form.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/text.h"

namespace palisor {
namespace {

// Form encoding and parsing meet in one pair of byte codecs: parseQuery splits raw text into pairs
// and hands each half to unescapeURL, while FormValues::encode sends keys and values through
// queryEscape to appendPercentEncoded. That encoder walks the text in runs, copying kept bytes and
// passing the rest to Boost.URL, and deals with '%' on its own. Splitting comes before decoding,
// so an encoded '&' or '=' stays part of its key or value.
constexpr PercentEncoding QueryEncoding{UnreservedChars, true};

bool isEscapeAt(std::string_view text, size_t i) {
    return i + 2 < text.size() && boost::urls::grammar::hexdig_value(text[i + 1]) >= 0 &&
           boost::urls::grammar::hexdig_value(text[i + 2]) >= 0;
}

// Encodes a run that holds no '%'. Boost.URL's encoder insists that '%' is never in the kept set
// (it could not tell an escape from a kept '%' when decoding), so the caller handles '%' itself.
void encodeRun(std::string& out, std::string_view run, const boost::urls::grammar::lut_chars& kept,
               boost::urls::encoding_opts options) {
    // The size must come from the same run, set and options as the encode call below, because that
    // call writes straight into the space added here.
    size_t size = boost::urls::encoded_size(run, kept, options);
    size_t at = out.size();
    out.resize(at + size);
    boost::urls::encode(out.data() + at, size, run, kept, options);
}

}  // namespace

// An absent key and a key with an empty value give the same result here; has() tells them apart.
std::string FormValues::get(std::string_view key) const {
    for (const auto& [k, v] : items) {
        if (k == key) return v;
    }
    return {};
}

std::vector<std::string> FormValues::getAll(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items) {
        if (k == key) out.push_back(v);
    }
    return out;
}

bool FormValues::has(std::string_view key) const {
    return std::any_of(items.begin(), items.end(), [&](const Pair& p) { return p.first == key; });
}

std::string FormValues::encode() const {
    // Pointers are sorted so that the stored order stays as it was and no strings are copied.
    // Pairs b=2, a=1, b=1 come out as a=1&b=2&b=1.
    std::vector<const Pair*> sorted;
    sorted.reserve(items.size());
    for (const auto& p : items) sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Pair* a, const Pair* b) { return a->first < b->first; });
    std::string out;
    for (const Pair* p : sorted) {
        // Works as the first-pair test because even an empty key and value write '='.
        if (!out.empty()) out.push_back('&');
        out.append(queryEscape(p->first)).push_back('=');
        out.append(queryEscape(p->second));
    }
    return out;
}

Result<std::string> unescapeURL(std::string_view text, bool plusIsSpace) {
    auto valid = boost::urls::make_pct_string_view(text);
    if (!valid) {
        // Boost.URL says only that an escape is bad; the message names the first one.
        size_t i = text.find('%');
        while (i != std::string_view::npos && isEscapeAt(text, i)) i = text.find('%', i + 3);
        std::string_view bad = i == std::string_view::npos ? text : text.substr(i, 3);
        return Error("invalid URL escape " + quote(bad));
    }
    return valid->decode(boost::urls::encoding_opts(plusIsSpace));
}

void appendPercentEncoded(std::string& out, std::string_view text, const PercentEncoding& how) {
    const boost::urls::grammar::lut_chars kept = how.kept - '%';
    // Boost.URL's encoder writes nothing at all when ' ' is both kept and to become '+'; kept wins.
    boost::urls::encoding_opts options(how.spaceAsPlus && !kept(' '), how.lowerHex);
    bool keepPercent = how.kept('%');
    size_t i = 0;
    while (i < text.size()) {
        // Runs of kept bytes (most texts are one) are copied as they stand.
        size_t plain = i;
        while (plain < text.size() && kept(text[plain])) ++plain;
        out.append(text.data() + i, plain - i);
        i = plain;
        if (i == text.size()) break;
        if (text[i] == '%') {
            // How many bytes to copy untouched: with keepEscapes on and '%' not kept, a%2Fb%zz
            // copies %2F whole but turns the second '%' into %25, giving a%2Fb%25zz.
            size_t length = keepPercent ? 1 : how.keepEscapes && isEscapeAt(text, i) ? 3 : 0;
            if (length > 0) {
                out.append(text.data() + i, length);
                i += length;
            } else {
                encodeRun(out, "%", kept, options);
                ++i;
            }
            continue;
        }
        // The run stops before the next '%', which the loop then judges by itself.
        size_t end = std::min(text.find('%', i), text.size());
        encodeRun(out, text.substr(i, end - i), kept, options);
        i = end;
    }
}

std::string percentEncode(std::string_view text, const PercentEncoding& how) {
    std::string out;
    out.reserve(text.size());
    appendPercentEncoded(out, text, how);
    return out;
}

Result<FormValues> parseQuery(std::string_view query) {
    FormValues values;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Tested on the raw text, so %3B is accepted and decodes to ';'.
        if (pair.find(';') != std::string_view::npos) return Error("invalid semicolon separator in query");
        // Only the first '=' divides the pair: a=b=c has the value b=c, and a bare a has an empty
        // value.
        size_t eq = pair.find('=');
        std::string_view rawKey = pair.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = unescapeURL(rawKey, true);
        if (!key) return key.error();
        auto value = unescapeURL(rawValue, true);
        if (!value) return value.error();
        values.add(std::move(*key), std::move(*value));
    }
    return values;
}

std::string queryEscape(std::string_view text) { return percentEncode(text, QueryEncoding); }

}  // namespace palisor
