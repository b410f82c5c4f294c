// Quoting, duration text, UTF-8 decoding and trimming.
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace palisor {
namespace {

// Turns text into the escaped forms used in messages, JSON and shell words, decodes Go literals,
// and trims, folds and parses small pieces of text. quote() and escapeControls() share
// appendEscaped(), which walks the input with decodeRune() one character at a time and lets
// isPrintable() choose between copying and escaping. trimSpace() uses the same decoder from both
// ends, and flatYamlValue() builds on it. Nothing is kept between calls. trimSpace() and
// listEntries() return views into the caller's text, which must outlive them.
constexpr char HexDigits[] = "0123456789abcdef";

// Characters that are not printable: controls, format characters, separators other than the
// ASCII space, private use, surrogates and non-characters. This covers the categories Go's
// unicode.IsPrint refuses that can occur in practice; unassigned code points are kept as printable.
bool isPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    // ASCII is settled by these first two tests, so ordinary text never reaches the range checks
    // below.
    if (r < 0x7F) return true;
    if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and NO-BREAK SPACE
    if (r == 0xAD) return false;               // soft hyphen
    if (r == 0x034F) return true;
    if (r >= 0x0600 && r <= 0x0605) return false;
    if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x08E2 || r == 0x180E) return false;
    if (r == 0x1680) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
    if (r >= 0x2028 && r <= 0x202F) return false;
    if (r >= 0x205F && r <= 0x206F) return false;
    if (r == 0x3000) return false;
    if (r >= 0xD800 && r <= 0xDFFF) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    if (r >= 0xFDD0 && r <= 0xFDEF) return false;
    if (r == 0xFEFF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    // The mask drops the lowest bit and the plane number, so one test covers the last two code
    // points of each plane: 0x1FFFE and 0x1FFFF both come out as 0xFFFE.
    if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
    if (r == 0x110BD || r == 0x110CD) return false;
    if (r >= 0x13430 && r <= 0x1343F) return false;
    if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
    if (r >= 0x1D173 && r <= 0x1D17A) return false;
    if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
    if (r >= 0xF0000) return false;  // supplementary private use
    return r <= 0x10FFFF;
}

// Writes the highest digit first: with 4 digits the shift runs 12, 8, 4, 0, so 0x202E becomes
// "202e". Bits above the requested digits are dropped, so the caller picks a width that holds the
// value.
void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HexDigits[(value >> shift) & 0xF]);
}

// Writes `v` (an integer count of `unit`-sized pieces of a larger unit) as "int.frac" without
// trailing zeros; `precision` is the number of fraction digits (9 for ns in s, 6 for ns in ms...).
void appendFraction(std::string& out, uint64_t v, int precision) {
    // The divisor is 10 to the power of `precision`. For v = 12500 and precision 3 it is 1000,
    // giving 12 and a rest of 500, which is written as "12.5".
    uint64_t divisor = 1;
    for (int i = 0; i < precision; ++i) divisor *= 10;
    out.append(std::to_string(v / divisor));
    uint64_t frac = v % divisor;
    // A whole number ends here without a point: 3000000 at precision 6 is just "3".
    if (frac == 0) return;
    std::string digits(static_cast<size_t>(precision), '0');
    // Filling from the last place backwards keeps the leading zeros of the fraction: a rest of 50
    // at precision 3 becomes "050" and then ".05", not ".5".
    for (int i = precision - 1; i >= 0; --i) {
        digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out.append(digits);
}

}  // namespace

// The lead byte fixes the length, its own payload bits and the smallest code point that length may
// carry; each further byte adds six bits. C2 B5 gives 2 << 6 | 0x35 = 0xB5. Every failure reports
// width 1, so a caller can step over one byte and try again at the next.
DecodedRune decodeRune(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    size_t need;
    char32_t rune;
    char32_t minimum;
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character;
    // the last range stops at F4 because higher lead bytes lie past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2, rune = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3, rune = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4, rune = b0 & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1, false};
    }
    if (s.size() < need) return {0xFFFD, 1, false};
    for (size_t i = 1; i < need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
        rune = (rune << 6) | (b & 0x3F);
    }
    // Well-formed bits can still be no character: E0 80 AF yields 0x2F, below the three-byte
    // minimum; ED A0 80 yields the surrogate 0xD800; F4 90 80 80 yields 0x110000.
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0xFFFD, 1, false};
    return {rune, need, true};
}

// Expects a code point whose range is already checked, as unquoteGo() does, because the branches
// only choose a length by size. 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

namespace {

// C's one-letter backslash escapes of control characters, the letter of each at the same place:
// '\a' is written `\a`. Go quotes and unquotes all of them; JSON knows all but \a and \v.
constexpr std::string_view EscapedControls = "\a\b\f\n\r\t\v";
// escapeLetter() and unquoteGo() use an index found in one table to read the other, so an entry
// added, removed or moved here needs the same change in EscapedControls.
constexpr std::string_view EscapeLetters = "abfnrtv";
constexpr std::string_view JsonEscapedControls = "\b\f\n\r\t";

// The letter of the backslash escape for `r` when `r` is one of `known` (some of
// EscapedControls), else 0.
char escapeLetter(char32_t r, std::string_view known) {
    // The range is tested before the cast to char; otherwise U+010A would narrow to 0x0A and pass
    // for a newline.
    if (r == 0 || r >= ' ' || known.find(static_cast<char>(r)) == std::string_view::npos) return 0;
    return EscapeLetters[EscapedControls.find(static_cast<char>(r))];
}

// The escaping of quote(), without the surrounding quotes; `quoteEscapes` adds the backslashes
// before '"' and '\\' that make the text a quoted string.
void appendEscaped(std::string& out, std::string_view value, bool quoteEscapes) {
    while (!value.empty()) {
        DecodedRune d = decodeRune(value);
        if (!d.valid) {
            // Only the one offending byte is escaped, by its raw value, and decoding resumes at
            // the next, so a good character after a bad byte is still kept.
            out.append("\\x");
            appendHex(out, static_cast<unsigned char>(value[0]), 2);
            value.remove_prefix(1);
            continue;
        }
        char32_t r = d.rune;
        // This has to come before the printable test, which would accept both characters and copy
        // them without a backslash.
        if (quoteEscapes && (r == '"' || r == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (isPrintable(r)) {
            out.append(value.substr(0, d.width));
        } else {
            if (char letter = escapeLetter(r, EscapedControls)) {
                out.push_back('\\');
                out.push_back(letter);
            } else if (r < ' ' || r == 0x7F) {
                out.append("\\x");
                appendHex(out, r, 2);
            } else if (r < 0x10000) {
                out.append("\\u");
                appendHex(out, r, 4);
            } else {
                out.append("\\U");
                appendHex(out, r, 8);
            }
        }
        value.remove_prefix(d.width);
    }
}

}  // namespace

std::string quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    appendEscaped(out, value, true);
    out.push_back('"');
    return out;
}

bool isPlainPrintable(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up answer false even when they form a printable character;
        // escapeControls() then takes the decoding path, which copies such characters unchanged.
        if (u < 0x20 || u >= 0x7F) return false;
    }
    return true;
}

std::string escapeControls(std::string_view value) {
    if (isPlainPrintable(value)) return std::string(value);
    std::string out;
    out.reserve(value.size() + 8);
    appendEscaped(out, value, false);
    return out;
}

std::string durationText(std::chrono::nanoseconds duration) {
    int64_t signedNs = duration.count();
    // Zero needs its own case, since the smallest-unit branch below would write "0ns".
    if (signedNs == 0) return "0s";
    std::string out;
    bool negative = signedNs < 0;
    // Work in unsigned so that the most negative value still has a magnitude.
    uint64_t ns = negative ? ~static_cast<uint64_t>(signedNs) + 1 : static_cast<uint64_t>(signedNs);
    if (negative) out.push_back('-');
    constexpr uint64_t Micro = 1000, Milli = 1000 * Micro, Second = 1000 * Milli;
    if (ns < Micro) {
        out.append(std::to_string(ns)).append("ns");
    } else if (ns < Milli) {
        appendFraction(out, ns, 3);
        out.append("\xC2\xB5s");  // µs
    } else if (ns < Second) {
        appendFraction(out, ns, 6);
        out.append("ms");
    } else {
        uint64_t totalSeconds = ns / Second;
        uint64_t hours = totalSeconds / 3600;
        uint64_t minutes = (totalSeconds / 60) % 60;
        // The rest keeps its nanoseconds so that the fraction survives: 62500000000 ns has 0 hours
        // and 1 minute, leaving 2500000000, and the result is "1m2.5s".
        uint64_t secondsPart = ns - (hours * 3600 + minutes * 60) * Second;
        if (hours > 0) out.append(std::to_string(hours)).push_back('h');
        // Once hours are written the minutes follow even when zero, and seconds are written in any
        // case, hence "2h0m0s".
        if (hours > 0 || minutes > 0) out.append(std::to_string(minutes)).push_back('m');
        appendFraction(out, secondsPart, 9);
        out.push_back('s');
    }
    return out;
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty()) {
        DecodedRune d = decodeRune(text);
        // An invalid byte counts as content: trimming stops there and the byte is kept.
        if (!d.valid || !isUnicodeSpace(d.rune)) break;
        text.remove_prefix(d.width);
    }
    while (!text.empty()) {
        // Step back over one UTF-8 sequence: continuation bytes, then its lead byte.
        size_t start = text.size() - 1;
        // At most three continuation bytes are stepped over, as a sequence has four bytes at most.
        // For a text ending in E3 80 80 (U+3000) `start` moves back two places to the E3.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        DecodedRune d = decodeRune(text.substr(start));
        // The decoded character must reach exactly to the end. For a space followed by a stray
        // 0x80, `start` lands on the space, whose width 1 leaves the stray byte uncovered, so
        // nothing is cut.
        if (!d.valid || start + d.width != text.size() || !isUnicodeSpace(d.rune)) break;
        text.remove_suffix(d.width);
    }
    return text;
}

std::optional<int64_t> parseInt64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed. After
        // 1844674407370955161 a digit 5 still fits 64 bits, and a 6 is refused.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    constexpr uint64_t MaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        if (magnitude > MaxPositive + 1) return std::nullopt;
        // The minimum has no positive counterpart in int64_t, so negating its magnitude like the
        // others would overflow; it is returned as a constant.
        if (magnitude == MaxPositive + 1) return std::numeric_limits<int64_t>::min();
        return -static_cast<int64_t>(magnitude);
    }
    if (magnitude > MaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLowerChar(c);
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<std::string> flatYamlValue(std::string_view text, std::string_view key) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimSpace(text.substr(start, end - start));
        start = end + 1;
        // The colon must directly follow the key, so "login" matches neither "login_name: x" nor
        // "login : x". Lines are trimmed first, so an indented key matches too, and the first
        // match wins.
        if (!line.starts_with(key) || line.size() == key.size() || line[key.size()] != ':') continue;
        std::string_view value = trimSpace(line.substr(key.size() + 1));
        // The length test keeps a lone quote from counting as both the opening and closing one,
        // which would make size() - 2 wrap. Escapes inside the quotes are not decoded.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return std::nullopt;
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char Hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte >= 0x20) {
            out.push_back(c);
        } else if (char letter = escapeLetter(byte, JsonEscapedControls)) {
            out.push_back('\\');
            out.push_back(letter);
        } else {
            out.append("\\u00");
            out.push_back(Hex[byte >> 4]);
            out.push_back(Hex[byte & 0xF]);
        }
    }
    out.push_back('"');
}

namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Output is appended while decoding, so after a false result `out` may already hold the part
// before the error. The other kind of quote needs no escape and is copied as it is.
bool unquoteGo(std::string_view body, char quoteChar, std::string& out) {
    size_t i = 0;
    while (i < body.size()) {
        char c = body[i];
        if (c != '\\') {
            if (c == quoteChar) return false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= body.size()) return false;
        char e = body[i + 1];
        i += 2;
        if (size_t letter = EscapeLetters.find(e); letter != std::string_view::npos) {
            out.push_back(EscapedControls[letter]);
            continue;
        }
        switch (e) {
            case '\\':
                out.push_back('\\');
                break;
            case '\'':
            case '"':
                if (e != quoteChar) return false;
                out.push_back(e);
                break;
            case 'x':
            case 'u':
            case 'U': {
                size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (i + digits > body.size()) return false;
                uint32_t value = 0;
                for (size_t k = 0; k < digits; ++k) {
                    int h = hexDigitValue(body[i + k]);
                    if (h < 0) return false;
                    value = value * 16 + static_cast<uint32_t>(h);
                }
                i += digits;
                if (e == 'x') {
                    out.push_back(static_cast<char>(value));
                } else {
                    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
                    appendUtf8(out, value);
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    if (i + 2 > body.size()) return false;
                    uint32_t value = static_cast<uint32_t>(e - '0');
                    for (size_t k = 0; k < 2; ++k) {
                        char o = body[i + k];
                        if (o < '0' || o > '7') return false;
                        value = value * 8 + static_cast<uint32_t>(o - '0');
                    }
                    // Three octal digits reach 511, more than a byte: \101 is 65, "A", but \400 is
                    // 256 and is refused.
                    if (value > 255) return false;
                    i += 2;
                    out.push_back(static_cast<char>(value));
                    break;
                }
                return false;
        }
    }
    return true;
}

std::vector<std::string_view> listEntries(std::string_view text) {
    std::vector<std::string_view> entries;
    auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !separator(text[i])) ++i;
        // The entry is empty only when separators ended the text, as in "a, ".
        if (i > start) entries.push_back(text.substr(start, i - start));
    }
    return entries;
}

std::string shellQuote(std::string_view word) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(".,_+:@%/=-").find(c) != std::string_view::npos;
    };
    // all_of() is true for an empty range, so the empty word is tested apart; it goes on to become
    // '' and stays an argument.
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
    bool controls = std::any_of(word.begin(), word.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7F'; });
    std::string out;
    if (!controls) {
        out.push_back('\'');
        for (char c : word) {
            if (c == '\'') {
                // Nothing can be escaped inside single quotes, so the quoting is closed, an
                // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
                out.append("'\\''");
            } else {
                out.push_back(c);
            }
        }
        out.push_back('\'');
        return out;
    }
    constexpr char Hex[] = "0123456789abcdef";
    out.append("$'");
    for (char c : word) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            // Bash reads at most two hex digits after \x, so writing both keeps a following letter
            // such as "a" out of the escape.
            out.append("\\x");
            out.push_back(Hex[byte >> 4]);
            out.push_back(Hex[byte & 0xF]);
        } else if (c == '\'' || c == '\\') {
            // Unlike plain single quotes, $'...' interprets backslashes, so they need escaping
            // here as well as the quote.
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

}  // namespace palisor
