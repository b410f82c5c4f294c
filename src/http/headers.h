// HTTP header fields: an ordered list of name/value pairs whose names compare without regard to
// ASCII case. A name may repeat (Set-Cookie); get() returns the first value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace palisor::http {

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of `name`, or "" when absent.
    std::string get(std::string_view name) const;
    // Every value of `name`, in order.
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const;

    // Replaces every value of `name` by this one.
    void set(std::string_view name, std::string value);
    // Appends one more value of `name`.
    void add(std::string_view name, std::string value);
    // Removes every value of `name`.
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return list; }
    bool empty() const { return list.empty(); }

private:
    std::vector<Field> list;
};

// Header names compare with the program's one case-insensitive comparison; callers name it
// here too.
using palisor::equalFold;

}  // namespace palisor::http
