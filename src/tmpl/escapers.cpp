// The escaping functions the escaping pass chooses between, and the code that runs a chain of
// them on an action's value. Each appends to its output and allocates nothing of its own.
#include <array>
#include <cstring>

#include "base/form.h"
#include "base/text.h"
#include "tmpl/template.h"
#include "tmpl/tree.h"

namespace palisor::tmpl::detail {
namespace {

// Written in place of a value that a filter refuses. It holds only ASCII letters, so later stages
// of a chain pass it on unchanged and it cannot end the construct around it.
constexpr std::string_view FilterFailsafe = "ZgotmplZ";
// The leading '#' makes a refused URL a mere fragment of the current page, so following it loads
// nothing. '#' is among the characters UrlNormalizing keeps, so the marker survives that stage.
constexpr std::string_view UrlFailsafe = "#ZgotmplZ";
constexpr char HexLower[] = "0123456789abcdef";
constexpr char HexUpper[] = "0123456789ABCDEF";

using Table = std::array<const char*, 128>;

// Control characters other than the white space of HTML (tab, line feed, carriage return) are
// written as their pictures: raw, they would hide text in a page (ESC, BEL) and break an SVG,
// which XML parses. NUL is U+FFFD, as Go's html/template writes it.
constexpr void putControlPictures(Table& t) {
    // Starts at 1 because both callers set the NUL entry themselves, each with a different
    // replacement.
    for (int c = 1; c < 0x20; ++c) {
        if (c != '\t' && c != '\n' && c != '\r') t[static_cast<size_t>(c)] = controlPicture(static_cast<char>(c));
    }
    t[0x7F] = controlPicture('\x7F');
}

// Byte replacement tables; a null entry keeps the byte.
constexpr Table makeHtmlTable() {
    Table t{};
    putControlPictures(t);
    t[0] = "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
}
// For attribute values without quotes, which white space or '>' would end. Tab, line feed,
// carriage return and space therefore become character references here, while the HTML table
// leaves them alone; form feed is already covered by the control pictures.
constexpr Table makeUnquotedTable() {
    Table t{};
    putControlPictures(t);
    t[0] = "&#xfffd;";
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['"'] = "&#34;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['<'] = "&lt;";
    t['='] = "&#61;";
    t['>'] = "&gt;";
    t['`'] = "&#96;";
    return t;
}
constexpr Table makeJsStringTable() {
    Table t{};
    t[0] = "\\u0000";
    t['\t'] = "\\t";
    t['\n'] = "\\n";
    t['\v'] = "\\u000b";
    t['\f'] = "\\f";
    t['\r'] = "\\r";
    t['"'] = "\\u0022";
    t['`'] = "\\u0060";
    t['&'] = "\\u0026";
    t['\''] = "\\u0027";
    t['+'] = "\\u002b";
    t['/'] = "\\/";
    t['<'] = "\\u003c";
    t['>'] = "\\u003e";
    t['\\'] = "\\\\";
    return t;
}
// These escapes have no terminator of their own. cssString adds the space that some of them need,
// so this table must not be used through replaceBytes.
constexpr Table makeCssTable() {
    Table t{};
    t[0] = "\\0";
    t['\t'] = "\\9";
    t['\n'] = "\\a";
    t['\f'] = "\\c";
    t['\r'] = "\\d";
    t['"'] = "\\22";
    t['&'] = "\\26";
    t['\''] = "\\27";
    t['('] = "\\28";
    t[')'] = "\\29";
    t['+'] = "\\2b";
    t['/'] = "\\2f";
    t[':'] = "\\3a";
    t[';'] = "\\3b";
    t['<'] = "\\3c";
    t['>'] = "\\3e";
    t['\\'] = "\\\\";
    t['{'] = "\\7b";
    t['}'] = "\\7d";
    return t;
}

constexpr Table HtmlTable = makeHtmlTable();
constexpr Table UnquotedTable = makeUnquotedTable();
constexpr Table JsStringTable = makeJsStringTable();
constexpr Table CssTable = makeCssTable();

// `written` is the index of the first input byte not yet copied; untouched runs are appended
// whole. For "a<b" the '<' at index 1 appends "a" and "&lt;" and sets `written` to 2, and the last
// append adds "b". Bytes from 128 up are skipped before the table is indexed, which keeps the
// index in range and UTF-8 sequences whole. `in` must not view `out`, whose storage may move while
// it grows.
void replaceBytes(std::string& out, std::string_view in, const Table& table) {
    size_t written = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c >= 128 || table[c] == nullptr) continue;
        out.append(in.data() + written, i - written);
        out.append(table[c]);
        written = i + 1;
    }
    out.append(in.data() + written, in.size() - written);
}

// Looks at what stands before the first colon. No colon, or a '/' before it, means a URL without a
// scheme: "/a:b" passes. "javascript:x" is refused, and so is "?t=1:2", because nothing before its
// colon is a slash.
bool isSafeUrl(std::string_view s) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view protocol = s.substr(0, colon);
    if (protocol.find('/') != std::string_view::npos) return true;
    return equalFold(protocol, "http") || equalFold(protocol, "https") || equalFold(protocol, "mailto");
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// URL text: escaping (for a query part) keeps only the unreserved bytes; normalizing also keeps
// the reserved ones and escapes already written, so that a URL the author wrote reads the same.
// Lower-case hex, as Go's html/template writes it.
constexpr PercentEncoding UrlEscaping{UnreservedChars, false, true};
// The single quote and the parentheses are left out of the added characters, since they could
// close a quoted string or a CSS url() around the URL.
constexpr PercentEncoding UrlNormalizing{UnreservedChars + "!#$&*+,/:;=?@[]", false, true, true};

// U+2028 and U+2029 end lines in JavaScript; they are escaped in strings.
bool atLineSeparator(std::string_view s, size_t i) {
    // The length test comes first, so a sequence cut off at the end of the text is never read past
    // its end.
    return i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// Works like replaceBytes, but a replacement may stand for more than one input byte: `width` is 3
// for a line separator, and `i` then skips its two remaining bytes.
void jsStringEscape(std::string& out, std::string_view in) {
    size_t written = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        const char* replacement = nullptr;
        char buffer[8];
        size_t width = 1;
        if (c < 128) {
            replacement = JsStringTable[c];
            if (replacement == nullptr && c < 0x20) {
                std::memcpy(buffer, "\\u00", 4);
                buffer[4] = HexLower[c >> 4];
                buffer[5] = HexLower[c & 0xF];
                buffer[6] = 0;
                replacement = buffer;
            }
        } else if (atLineSeparator(in, i)) {
            replacement = in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            width = 3;
        }
        if (replacement == nullptr) continue;
        out.append(in.data() + written, i - written);
        out.append(replacement);
        written = i + width;
        i += width - 1;
    }
    out.append(in.data() + written, in.size() - written);
}

// Bytes from 0x80 up count as identifier parts, because JavaScript identifiers may hold non-ASCII
// letters.
bool isJsIdentPart(unsigned char c) {
    return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80;
}

// Appends straight to `out` and then looks only at what was added from `start` on. The number 1
// becomes " 1 ", while a quoted string gets no spaces. When the value yields no JSON at all, "
// null " is written, so that the script still has an expression in that place.
void jsValue(std::string& out, const Value& value) {
    size_t start = out.size();
    value.appendJson(out);
    if (out.size() == start) {
        out += " null ";
        return;
    }
    // Keep numbers and keywords from running into neighbouring identifiers ("x in 1in y").
    auto first = static_cast<unsigned char>(out[start]);
    auto last = static_cast<unsigned char>(out.back());
    if (isJsIdentPart(first) || isJsIdentPart(last)) {
        out.insert(out.begin() + static_cast<long>(start), ' ');
        out.push_back(' ');
    }
}

bool isCssNameChar(unsigned char c) {
    return c == '_' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80;
}

// A CSS value passes only when it cannot end the declaration, open a string, block, comment or
// function, or name the script-running CSS extensions.
void cssValue(std::string& out, std::string_view in) {
    // The ASCII letters, digits and underscores of the value, in lower case. Hyphens and spaces
    // are dropped, so "-Moz-Binding" is collected as "mozbinding" and found by the search after
    // the loop.
    std::string id;
    for (size_t i = 0; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        switch (c) {
            case 0:
            case '"':
            case '\'':
            case '(':
            case ')':
            case '/':
            case ';':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '`':
            case '{':
            case '}':
            case '<':
            case '>':
                out.append(FilterFailsafe);
                return;
            case '-':
                // A single hyphen is ordinary in values such as "-1px" or "inline-block"; two in a
                // row are refused, as they could form an HTML comment mark.
                if (i != 0 && in[i - 1] == '-') {
                    out.append(FilterFailsafe);
                    return;
                }
                break;
            default:
                if (c < 0x80 && isCssNameChar(c)) id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        }
    }
    if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
        out.append(FilterFailsafe);
        return;
    }
    // Nothing is appended before the whole value has been checked, so the output is either the
    // full value or the failsafe alone.
    out.append(in);
}

bool isCssSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Like replaceBytes, plus the space that ends a hexadecimal escape: "<a" becomes "\3c a", but "<z"
// becomes "\3cz". At the end of the input the space is added too, since the template text that
// follows may begin with a hex digit. An escaped backslash is no hexadecimal escape and needs
// none.
void cssString(std::string& out, std::string_view in) {
    size_t written = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c >= 128 || CssTable[c] == nullptr) continue;
        out.append(in.data() + written, i - written);
        out.append(CssTable[c]);
        written = i + 1;
        // A hex digit or space after an escape would be read as part of it.
        if (c != '\\' && (written == in.size() || isHex(in[written]) || isCssSpace(in[written]))) out.push_back(' ');
    }
    out.append(in.data() + written, in.size() - written);
}

// `trusted` matters to Escaper::Html alone. Markup is escaped even when trusted inside an
// attribute or a title or textarea, where its quotes or end tags would close the surrounding
// construct.
void applyOne(Escaper e, std::string_view in, bool trusted, std::string& out) {
    switch (e) {
        case Escaper::Html:
            if (trusted) {
                out.append(in);
                return;
            }
            replaceBytes(out, in, HtmlTable);
            return;
        case Escaper::Rcdata:
        case Escaper::Attr:
            replaceBytes(out, in, HtmlTable);
            return;
        case Escaper::AttrUnquoted:
            // With nothing after the "=", the browser would take the next attribute for the value:
            // in "a= b=c", `a` would get "b=c".
            if (in.empty()) {
                out.append(FilterFailsafe);
                return;
            }
            replaceBytes(out, in, UnquotedTable);
            return;
        case Escaper::UrlFilter:
            // Reached only when the filter is the last stage; applyEscapers handles it itself
            // everywhere else.
            out.append(isSafeUrl(in) ? in : UrlFailsafe);
            return;
        case Escaper::UrlNormalizer:
            appendPercentEncoded(out, in, UrlNormalizing);
            return;
        case Escaper::UrlEscaper:
            appendPercentEncoded(out, in, UrlEscaping);
            return;
        case Escaper::JsValue:
            // Reached only when JsValue is not the first stage. By then just text is left, so the
            // type of the original value is lost.
            jsValue(out, Value(in));
            return;
        case Escaper::JsString:
            jsStringEscape(out, in);
            return;
        case Escaper::CssValue:
            cssValue(out, in);
            return;
        case Escaper::CssString:
            cssString(out, in);
            return;
    }
}

}  // namespace

// Runs the chain from left to right, each stage reading what the one before wrote. `out` already
// holds the page so far and is only appended to; the results in between go to the scratch buffers,
// which are overwritten. The value must not view either of them. With an empty chain the value is
// printed unescaped, and null prints nothing.
void applyEscapers(std::span<const Escaper> escapers, const Value& value, std::string& out, std::string& scratchA,
                   std::string& scratchB) {
    if (escapers.empty()) {
        if (!value.isNull()) value.appendPrint(out);
        return;
    }
    size_t stage = 0;
    std::string_view in;
    bool trusted = value.isHtml();
    // JsValue in front needs the value with its type, not its printed text, so it runs before the
    // loop. Its result goes to scratchB because stage 1 writes to scratchA.
    if (escapers[0] == Escaper::JsValue) {
        std::string& dest = escapers.size() == 1 ? out : scratchB;
        if (&dest != &out) dest.clear();
        jsValue(dest, value);
        if (escapers.size() == 1) return;
        in = dest;
        stage = 1;
        trusted = false;
    } else if (value.isText()) {
        in = value.asString();
    } else if (value.isNull()) {
        in = {};
    } else {
        scratchA.clear();
        value.appendPrint(scratchA);
        in = scratchA;
    }
    for (; stage < escapers.size(); ++stage) {
        Escaper e = escapers[stage];
        if (e == Escaper::UrlFilter && stage + 1 < escapers.size()) {
            // The filter only chooses; it needs no buffer of its own.
            if (!isSafeUrl(in)) in = UrlFailsafe;
            // Trust belongs to the value as the host gave it; once a stage has handled it, Html
            // must escape it like other text.
            trusted = false;
            continue;
        }
        bool lastStage = stage + 1 == escapers.size();
        std::string& dest = lastStage ? out : (stage % 2 == 0 ? scratchB : scratchA);
        if (!lastStage) {
            // `in` never views `dest`: stages alternate between the two scratch buffers.
            if (in.data() == dest.data()) {
                // Happens after a skipped UrlFilter. For a printed value and the chain UrlFilter,
                // UrlNormalizer, Html, `in` still views scratchA when stage 1 picks scratchA as
                // its destination. Clearing it would destroy the input, so the text moves to the
                // other buffer first.
                std::string& other = &dest == &scratchA ? scratchB : scratchA;
                other.assign(in);
                in = other;
            }
            dest.clear();
        }
        applyOne(e, in, trusted, dest);
        trusted = false;
        in = dest;
    }
}

void appendHtmlEscaped(std::string& out, std::string_view text) { replaceBytes(out, text, HtmlTable); }

void appendJsEscaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\':
                out += "\\\\";
                continue;
            case '\'':
                out += "\\'";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '<':
                out += "\\u003C";
                continue;
            case '>':
                out += "\\u003E";
                continue;
            case '&':
                out += "\\u0026";
                continue;
            case '=':
                out += "\\u003D";
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(HexUpper[c >> 4]);
            out.push_back(HexUpper[c & 0xF]);
        } else if (atLineSeparator(text, i)) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

}  // namespace palisor::tmpl::detail

namespace palisor::tmpl {

void appendHtmlText(std::string& out, std::string_view text) { detail::replaceBytes(out, text, detail::HtmlTable); }

// The order matters: the filter must see the URL as given, and HTML escaping comes last because
// normalizing keeps '&'. "/a?x=1&y=2" ends up as "/a?x=1&amp;y=2".
void appendUrlAttribute(std::string& out, std::string_view url) {
    // One buffer per thread for the middle stage, as the executor keeps its scratch buffers.
    thread_local std::string normalized;
    // The buffer outlives the call and would otherwise still hold the previous URL.
    normalized.clear();
    appendPercentEncoded(normalized, detail::isSafeUrl(url) ? url : detail::UrlFailsafe, detail::UrlNormalizing);
    detail::replaceBytes(out, normalized, detail::HtmlTable);
}

}  // namespace palisor::tmpl
