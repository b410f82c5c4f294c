// The transitions of the escaping pass over a template's literal text. Not for use outside
// src/tmpl.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "tmpl/context.h"

namespace palisor::tmpl::detail {

// A context and how many bytes of the text led to it.
using Step = std::pair<EscapeContext, size_t>;

// Consumes a prefix of `s` (at least one byte unless an end tag of a special element starts
// right at `s`) and gives the context after it. Inside an attribute value the value's character
// references are decoded first, so that &quot; in onclick="..." counts as a quote.
Step contextAfterText(EscapeContext c, std::string_view s);

// ASCII case-insensitive prefix test.
bool startsWithFold(std::string_view s, std::string_view prefix);

}  // namespace palisor::tmpl::detail
