// Case-insensitive header list.
#include "http/headers.h"

#include <algorithm>

namespace palisor::http {

// Keeps the fields in one vector in the order they were added and finds them by a linear scan with
// equalFold, so a lookup of "etag" hits a field stored as "ETag". Lookups hand out copies, which
// later changes to the list do not touch. An empty string from get() can mean an absent field or
// an empty value; has() tells the two apart.
std::string Headers::get(std::string_view name) const {
    for (const auto& [k, v] : list) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : list) {
        if (equalFold(k, name)) out.push_back(v);
    }
    return out;
}

bool Headers::has(std::string_view name) const {
    return std::any_of(list.begin(), list.end(), [&](const Field& f) { return equalFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Field& f) { return equalFold(f.first, name); });
    if (it == list.end()) {
        list.emplace_back(std::string(name), std::move(value));
        return;
    }
    // Only the value changes, the stored spelling of the name stays: with A: 1, B: 2, a: 3,
    // setting "a" to 9 leaves A: 9, B: 2.
    it->second = std::move(value);
    // Drop any later duplicates so exactly one value remains, in the first one's place.
    list.erase(std::remove_if(std::next(it), list.end(), [&](const Field& f) { return equalFold(f.first, name); }),
               list.end());
}

void Headers::add(std::string_view name, std::string value) { list.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Field& f) { return equalFold(f.first, name); }),
               list.end());
}

}  // namespace palisor::http
