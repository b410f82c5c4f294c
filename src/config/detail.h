// Internals of the configuration file, declared here so that the tests can reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace palisor::config::detail {

// The key -> value pairs of a parsed file; a key given twice keeps its last value.
using Values = std::map<std::string, std::string, std::less<>>;

// The longest line, in bytes before its "\n", that `parseFile` accepts.
inline constexpr size_t MaxLineBytes = 65535;

// The system error `code` in the lower-case style of the other messages ("no such file or
// directory").
std::string errnoText(int code);

// True when `value` begins with one of the bcrypt prefixes "$2a$", "$2b$" or "$2y$".
bool isBcryptHash(std::string_view value);

// Parses the `key = value` lines of the file at `path`. Errors: the open or read failure, "token
// too long" for a line over `MaxLineBytes`, "line %d: expected key = value" and "line %d: empty
// key" (lines counted from 1, blank and comment lines included).
Result<Values> parseFile(const std::string& path);

// Writes the commented first-run file, with a fresh session secret, to `path` (mode 0600).
Status writeDefault(const std::string& path);

// Replaces the first `key = ...` line of the file at `path` by "key = value", keeping every other
// byte, and rewrites the file in place (the file may be a single-file mount, where a rename fails),
// and leaves it with mode 0600 (where this process may change the mode).
// "key %q not found in %s" when no line carries the key. When the rewrite fails the file keeps its
// old text.
Status updateConfigValue(const std::string& path, std::string_view key, std::string_view value);

// `text` with its first `key = ...` line (comment lines never count) replaced by "key = value",
// every other byte kept; "key %q not found" when no line carries the key.
Result<std::string> replaceValue(std::string_view text, std::string_view key, std::string_view value);

// The whole file at `path`.
Result<std::string> readWholeFile(const std::string& path);

// Writes `text` over the file at `path` in place (its inode and owner stay, and its mode unless
// other users could read it: then 0600). `old` is the file's present text: a failed write puts
// it back.
Status rewriteInPlace(const std::string& path, const std::string& old, const std::string& text);

// Creates the file at `path` (mode 0600) holding `text`; fails when something is there already.
Status writeNewFile(const std::string& path, std::string_view text);

// `bytes` bytes from the cryptographic random source as lower-case hexadecimal.
Result<std::string> randomHex(size_t bytes);

// The stored value when present and non-empty, else `fallback`.
std::string strVal(const Values& values, std::string_view key, std::string_view fallback);

// The stored value when it is a decimal integer greater than 0, else `fallback`.
int64_t intVal(const Values& values, std::string_view key, int64_t fallback);

// The stored value as a boolean: "true", "yes", "on", "1" or "false", "no", "off", "0" in any
// letter case; `fallback` when absent or empty; nullopt for anything else.
std::optional<bool> boolVal(const Values& values, std::string_view key, bool fallback);

// The default text of the first-run file with `secret` as the session secret.
std::string defaultText(std::string_view secret);

}  // namespace palisor::config::detail
