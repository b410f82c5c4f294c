// Content types: by a file name's extension for the static files, and by a body's first bytes
// for an answer whose handler set none.
#pragma once

#include <string_view>

namespace palisor::http {

// The content type for a file name by its extension ("" when unknown). Only the kinds of file
// the program serves are known.
std::string_view contentTypeByExtension(std::string_view name);

// The content type of a body from its first 512 bytes: HTML when it opens with a common tag,
// text when the bytes are printable UTF-8, octets otherwise.
std::string_view detectContentType(std::string_view body);

}  // namespace palisor::http
