// URL form codec.
#include "base/form.h"

#include <algorithm>

#include "base/text.h"

namespace palisor {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

}  // namespace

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
    std::vector<const Pair*> sorted;
    sorted.reserve(items.size());
    for (const auto& p : items) sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Pair* a, const Pair* b) { return a->first < b->first; });
    std::string out;
    for (const Pair* p : sorted) {
        if (!out.empty()) out.push_back('&');
        out.append(queryEscape(p->first)).push_back('=');
        out.append(queryEscape(p->second));
    }
    return out;
}

Result<std::string> unescapeURL(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
                std::string_view bad = text.substr(i, std::min<size_t>(3, text.size() - i));
                return Error("invalid URL escape " + quote(bad));
            }
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Result<FormValues> parseQuery(std::string_view query) {
    FormValues values;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        if (pair.find(';') != std::string_view::npos) return Error("invalid semicolon separator in query");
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

std::string queryEscape(std::string_view text) {
    constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(Hex[c >> 4]);
            out.push_back(Hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace palisor
