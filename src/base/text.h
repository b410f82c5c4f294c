// Text helpers that reproduce the formats the system's messages are written in: double-quoted
// strings with backslash escapes (%q), the short duration form of the access log ("1m2.5s"),
// and white-space trimming over Unicode spaces.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

// The value between double quotes with backslash escapes: printable UTF-8 is kept; \a \b \f \n
// \r \t \v \\ \" are escaped; other bytes below 0x20, 0x7F and invalid UTF-8 bytes become \xNN;
// other non-printable characters \uNNNN or \UNNNNNNNN (lower-case hex).
std::string quote(std::string_view value);

// The value with quote()'s escapes for what is not printable (control characters, invalid UTF-8
// bytes, non-printable characters) and nothing else: no quotes around it, and '"' and '\\'
// kept as they are. Text from outside goes through it before it reaches the log, so that it
// cannot start a line of its own or send terminal controls.
std::string escapeControls(std::string_view value);

namespace detail {
struct ControlPictureText {
    char bytes[4];
};
constexpr std::array<ControlPictureText, 33> makeControlPictures() {
    std::array<ControlPictureText, 33> pictures{};
    for (int c = 0; c < 32; ++c) {
        pictures[static_cast<size_t>(c)] = {{'\xE2', '\x90', static_cast<char>(0x80 + c), '\0'}};
    }
    pictures[32] = {{'\xE2', '\x90', '\xA1', '\0'}};
    return pictures;
}
inline constexpr std::array<ControlPictureText, 33> ControlPictures = makeControlPictures();
}  // namespace detail

// The picture Unicode gives a control character, in UTF-8: U+2400 plus its code for a C0 byte
// ("\x1b" is "␛" U+241B), U+2421 "␡" for DEL; nullptr for any other byte. Pages, SVG and files
// show a control character the engine sent as its picture, so that it is visible and inert.
constexpr const char* controlPicture(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return detail::ControlPictures[byte].bytes;
    if (byte == 0x7F) return detail::ControlPictures[32].bytes;
    return nullptr;
}

// True when every byte is printable ASCII (0x20-0x7E): escapeControls() would change nothing.
bool isPlainPrintable(std::string_view value);

// The short duration form: "0s", "850ns", "12.5µs", "3ms", "1.5s", "1m2.5s", "2h0m0s".
std::string durationText(std::chrono::nanoseconds duration);

// True for the characters Unicode counts as white space (ASCII space, \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view text);

// Decodes one UTF-8 character at the start of `text`. Returns the code point and the number of
// bytes it used; an invalid or truncated sequence gives U+FFFD with a width of 1. `text` must not
// be empty.
struct DecodedRune {
    char32_t rune;
    size_t width;
    bool valid;
};
DecodedRune decodeRune(std::string_view text);

// Appends the UTF-8 encoding of `rune`.
void appendUtf8(std::string& out, char32_t rune);

// Decodes the body of a Go string ('"') or character ('\'') literal, without its quotes, as Go's
// strconv.Unquote does (\n \t ... \xHH \uHHHH \UHHHHHHHH \ooo, the quote escaped), appending to
// `out`. False when the body is malformed (an unknown escape, a bare quote, a cut escape).
bool unquoteGo(std::string_view body, char quote, std::string& out);

// A signed 64-bit decimal integer: an optional sign, then one or more digits, nothing else.
std::optional<int64_t> parseInt64(std::string_view text);

// The one case-insensitive comparison of the program (header names, media types, JSON keys of
// the engine, HTML tag names): ASCII letters only, every other byte compared as it is. Inline
// because header lookups run it on every request.
constexpr char asciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLowerChar(a[i]) != asciiLowerChar(b[i])) return false;
    }
    return true;
}
constexpr bool startsWithFold(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalFold(text.substr(0, prefix.size()), prefix);
}

// Lower-case ASCII copy.
std::string asciiLower(std::string_view text);
// Upper-case ASCII copy.
std::string asciiUpper(std::string_view text);

// The value of `key` in a flat YAML mapping such as the engine's local_api_credentials.yaml or
// the output of `cscli machines add -f -` ("key: value" lines; single or double quotes around the
// value taken off); nothing when no line has the key.
std::optional<std::string> flatYamlValue(std::string_view text, std::string_view key);

// The entries of a list setting, separated by commas and/or spaces and tabs ("a, b c"), empty
// ones left out.
std::vector<std::string_view> listEntries(std::string_view text);

// `word` as a POSIX shell reads it back as one argument, for a command shown to the operator to
// copy: as it stands when it holds only letters, digits and ".,_+:@%/=-", else between single
// quotes ("'" written as '\''), or, when it holds control characters, in bash's $'...' form with
// them as \xHH.
std::string shellQuote(std::string_view word);

// Appends `text` as a JSON string: quotes, backslash escapes for '"', '\\' and control bytes; other
// bytes (UTF-8 included) as they are.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace palisor
