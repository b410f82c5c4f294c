// The escaping pass: walks each template through the HTML it produces with a context state
// machine (HTML text, tags, attributes, URLs, JavaScript, CSS) and fixes, for every output action,
// the escapers of its context. A template called with {{template}} is escaped in the context of
// the call; each (template, context) pair gets its own escaped copy.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "tmpl/tree.h"

namespace palisor::tmpl::detail {
namespace {

// ---- Small byte helpers ----

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t eatWhiteSpace(std::string_view s, size_t i) {
    while (i < s.size() && isHtmlSpace(s[i])) ++i;
    return i;
}

size_t indexAny(std::string_view s, std::string_view chars, size_t from = 0) {
    size_t i = s.find_first_of(chars, from);
    return i;
}

Context errorContext(std::string message) {
    Context c;
    c.state = State::Error;
    c.error = std::move(message);
    return c;
}

bool isComment(State s) {
    return s == State::HtmlComment || s == State::JsBlockComment || s == State::JsLineComment ||
           s == State::CssBlockComment || s == State::CssLineComment;
}

Element elementNamed(std::string_view name) {
    std::string n = asciiLower(name);
    if (n == "script") return Element::Script;
    if (n == "style") return Element::Style;
    if (n == "textarea") return Element::Textarea;
    if (n == "title") return Element::Title;
    return Element::None;
}

State contentStateOf(Element e) {
    switch (e) {
        case Element::Script:
            return State::Js;
        case Element::Style:
            return State::Css;
        case Element::Textarea:
        case Element::Title:
            return State::Rcdata;
        case Element::None:
            break;
    }
    return State::Text;
}

State attrStartState(Attr a) {
    switch (a) {
        case Attr::Script:
            return State::Js;
        case Attr::Style:
            return State::Css;
        case Attr::Url:
            return State::Url;
        case Attr::None:
            break;
    }
    return State::Attr;
}

Attr attrTypeOf(std::string name) {
    if (name.rfind("data-", 0) == 0) {
        name.erase(0, 5);
    } else if (size_t colon = name.find(':'); colon != std::string::npos) {
        if (name.compare(0, colon, "xmlns") == 0) return Attr::Url;
        name.erase(0, colon + 1);
    }
    static const char* const urlAttrs[] = {"action", "archive",    "background", "cite",   "classid",  "codebase",
                                           "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
                                           "poster", "profile",    "src",        "srcset", "usemap",   "xmlns"};
    for (const char* u : urlAttrs) {
        if (name == u) return Attr::Url;
    }
    if (name == "style") return Attr::Style;
    if (name.rfind("on", 0) == 0) return Attr::Script;
    if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
        name.find("url") != std::string::npos)
        return Attr::Url;
    return Attr::None;
}

// The tag name starting at i: its end and the special element it names.
std::pair<size_t, Element> eatTagName(std::string_view s, size_t i) {
    if (i == s.size() || !isAsciiAlpha(s[i])) return {i, Element::None};
    size_t j = i + 1;
    while (j < s.size()) {
        char x = s[j];
        if (isAsciiAlnum(x)) {
            ++j;
            continue;
        }
        // "x-y" and "x:y", but not "x-", "-y" or "x--y".
        if ((x == ':' || x == '-') && j + 1 < s.size() && isAsciiAlnum(s[j + 1])) {
            j += 2;
            continue;
        }
        break;
    }
    return {j, elementNamed(s.substr(i, j - i))};
}

// The end of an attribute name starting at i, or an error.
std::optional<size_t> eatAttrName(std::string_view s, size_t i, std::string& error) {
    for (size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
            case ' ':
            case '\t':
            case '\n':
            case '\f':
            case '\r':
            case '=':
            case '>':
                return j;
            case '\'':
            case '"':
            case '<':
                error = fmt::format("{} in attribute name: {}", quote(s.substr(j, 1)), quote(s.substr(0, 32)));
                return std::nullopt;
            default:
                break;
        }
    }
    return s.size();
}

// ---- Transitions: each consumes a prefix of s and gives the context after it ----

using Step = std::pair<Context, size_t>;

Step tText(Context c, std::string_view s) {
    size_t k = 0;
    while (true) {
        size_t i = s.find('<', k);
        if (i == std::string_view::npos) return {c, s.size()};
        if (i + 1 == s.size()) {
            // "<" at the end: what follows decides whether it opens a tag.
            Context n;
            n.state = State::LessThan;
            return {n, s.size()};
        }
        if (s.compare(i, 4, "<!--") == 0) {
            Context n;
            n.state = State::HtmlComment;
            return {n, i + 4};
        }
        ++i;
        bool end = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) {
                Context n;
                n.state = State::LessThanSlash;
                return {n, s.size()};
            }
            end = true;
            ++i;
        }
        auto [j, e] = eatTagName(s, i);
        if (j != i) {
            Context n;
            n.state = State::Tag;
            n.element = end ? Element::None : e;
            return {n, j};
        }
        k = j;
    }
}

// After a "<" (or "</") that ended the previous text.
Step tLessThan(Context c, std::string_view s) {
    bool end = c.state == State::LessThanSlash;
    size_t i = 0;
    if (!end && s[0] == '/') {
        if (s.size() == 1) {
            Context n;
            n.state = State::LessThanSlash;
            return {n, 1};
        }
        end = true;
        i = 1;
    }
    auto [j, e] = eatTagName(s, i);
    Context n;
    if (j != i) {
        n.state = State::Tag;
        n.element = end ? Element::None : e;
        return {n, j};
    }
    return {n, i};  // not a tag after all: back to text
}

Step tTag(Context c, std::string_view s) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] == '>') {
        Context n;
        n.state = contentStateOf(c.element);
        n.element = c.element;
        return {n, i + 1};
    }
    std::string error;
    auto j = eatAttrName(s, i, error);
    if (!j) return {errorContext(error), s.size()};
    if (*j == i) {
        return {errorContext(fmt::format("expected space, attr name, or end of tag, but got {}", quote(s.substr(i)))),
                s.size()};
    }
    Context n;
    n.element = c.element;
    n.attr = attrTypeOf(asciiLower(s.substr(i, *j - i)));
    n.state = *j == s.size() ? State::AttrName : State::AfterName;
    return {n, *j};
}

Step tAttrName(Context c, std::string_view s) {
    std::string error;
    auto i = eatAttrName(s, 0, error);
    if (!i) return {errorContext(error), s.size()};
    if (*i != s.size()) c.state = State::AfterName;
    return {c, *i};
}

Step tAfterName(Context c, std::string_view s) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] != '=') {
        // A valueless attribute or the end of the tag.
        c.state = State::Tag;
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

Step tBeforeValue(Context c, std::string_view s) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    Delim delim = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') {
        delim = Delim::SingleQuote;
        ++i;
    } else if (s[i] == '"') {
        delim = Delim::DoubleQuote;
        ++i;
    }
    c.state = attrStartState(c.attr);
    c.delim = delim;
    return {c, i};
}

Step tHtmlComment(Context c, std::string_view s) {
    size_t i = s.find("-->");
    if (i != std::string_view::npos) return {Context{}, i + 3};
    return {c, s.size()};
}

Step tUrl(Context c, std::string_view s) {
    if (s.find_first_of("#?") != std::string_view::npos) {
        c.urlPart = UrlPart::QueryOrFragment;
    } else if (eatWhiteSpace(s, 0) != s.size() && c.urlPart == UrlPart::None) {
        c.urlPart = UrlPart::PreQuery;
    }
    return {c, s.size()};
}

bool isJsIdentPart(char c) { return c == '$' || c == '_' || isAsciiAlnum(c); }

// Whether a "/" after `s` starts a regular expression or a division.
JsCtx nextJsCtx(std::string_view s, JsCtx preceding) {
    while (!s.empty()) {
        char c = s.back();
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            s.remove_suffix(1);
        } else if (s.size() >= 3 && s.compare(s.size() - 3, 3, "\xE2\x80\xA8") == 0) {
            s.remove_suffix(3);
        } else if (s.size() >= 3 && s.compare(s.size() - 3, 3, "\xE2\x80\xA9") == 0) {
            s.remove_suffix(3);
        } else {
            break;
        }
    }
    if (s.empty()) return preceding;
    char c = s.back();
    size_t n = s.size();
    switch (c) {
        case '+':
        case '-': {
            size_t start = n - 1;
            while (start > 0 && s[start - 1] == c) --start;
            return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
        }
        case '.':
            if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
            return JsCtx::Regexp;
        case ',':
        case '<':
        case '>':
        case '=':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '?':
        case '!':
        case '~':
        case '(':
        case '[':
        case ':':
        case ';':
        case '{':
        case '}':
            return JsCtx::Regexp;
        default: {
            size_t j = n;
            while (j > 0 && isJsIdentPart(s[j - 1])) --j;
            std::string_view word = s.substr(j);
            static const char* const keywords[] = {"break", "case",    "continue", "delete",     "do",
                                                   "else",  "finally", "in",       "instanceof", "return",
                                                   "throw", "try",     "typeof",   "void"};
            for (const char* k : keywords) {
                if (word == k) return JsCtx::Regexp;
            }
            return JsCtx::DivOp;
        }
    }
}

Step tJs(Context c, std::string_view s) {
    size_t i = s.find_first_of("\"`'/");
    if (i == std::string_view::npos) {
        c.jsCtx = nextJsCtx(s, c.jsCtx);
        return {c, s.size()};
    }
    c.jsCtx = nextJsCtx(s.substr(0, i), c.jsCtx);
    switch (s[i]) {
        case '"':
            c.state = State::JsDqString;
            c.jsCtx = JsCtx::Regexp;
            break;
        case '\'':
            c.state = State::JsSqString;
            c.jsCtx = JsCtx::Regexp;
            break;
        case '`':
            c.state = State::JsBqString;
            c.jsCtx = JsCtx::Regexp;
            break;
        default:  // '/'
            if (i + 1 < s.size() && s[i + 1] == '/') {
                c.state = State::JsLineComment;
                ++i;
            } else if (i + 1 < s.size() && s[i + 1] == '*') {
                c.state = State::JsBlockComment;
                ++i;
            } else if (c.jsCtx == JsCtx::Regexp) {
                c.state = State::JsRegexp;
            } else if (c.jsCtx == JsCtx::DivOp) {
                c.jsCtx = JsCtx::Regexp;
            } else {
                return {errorContext(fmt::format("'/' could start a division or regexp: {}", quote(s.substr(i, 32)))),
                        s.size()};
            }
    }
    return {c, i + 1};
}

Step tJsDelimited(Context c, std::string_view s) {
    std::string_view specials = "\\\"";
    if (c.state == State::JsSqString) specials = "\\'";
    if (c.state == State::JsBqString) specials = "\\`";
    if (c.state == State::JsRegexp) specials = "\\/[]";
    size_t k = 0;
    bool inCharset = false;
    while (true) {
        size_t i = indexAny(s, specials, k);
        if (i == std::string_view::npos) break;
        switch (s[i]) {
            case '\\':
                ++i;
                if (i == s.size())
                    return {errorContext(fmt::format("unfinished escape sequence in JS string: {}", quote(s))),
                            s.size()};
                break;
            case '[':
                inCharset = true;
                break;
            case ']':
                inCharset = false;
                break;
            default:
                if (!inCharset) {
                    c.state = State::Js;
                    c.jsCtx = JsCtx::DivOp;
                    return {c, i + 1};
                }
        }
        k = i + 1;
    }
    if (inCharset) return {errorContext(fmt::format("unfinished JS regexp charset: {}", quote(s))), s.size()};
    return {c, s.size()};
}

Step tBlockComment(Context c, std::string_view s) {
    size_t i = s.find("*/");
    if (i == std::string_view::npos) return {c, s.size()};
    c.state = c.state == State::JsBlockComment ? State::Js : State::Css;
    return {c, i + 2};
}

Step tLineComment(Context c, std::string_view s) {
    size_t i;
    State endState;
    if (c.state == State::JsLineComment) {
        i = s.find_first_of("\n\r");
        size_t ls = s.find("\xE2\x80\xA8");
        size_t ps = s.find("\xE2\x80\xA9");
        i = std::min({i, ls, ps});
        endState = State::Js;
    } else {
        i = s.find_first_of("\n\f\r");
        endState = State::Css;
    }
    if (i == std::string_view::npos) return {c, s.size()};
    c.state = endState;
    // The line terminator is not part of the comment.
    return {c, i};
}

bool endsWithCssKeyword(std::string_view b, std::string_view keyword) {
    if (b.size() < keyword.size()) return false;
    size_t i = b.size() - keyword.size();
    if (!startsWithFold(b.substr(i), keyword)) return false;
    if (i == 0) return true;
    char p = b[i - 1];
    // Not part of a longer identifier.
    return !(isAsciiAlnum(p) || p == '-' || p == '_' || static_cast<unsigned char>(p) >= 0x80);
}

Step tCss(Context c, std::string_view s) {
    size_t k = 0;
    while (true) {
        size_t i = s.find_first_of("(\"'/", k);
        if (i == std::string_view::npos) return {c, s.size()};
        switch (s[i]) {
            case '(': {
                std::string_view p = s.substr(0, i);
                while (!p.empty() && isHtmlSpace(p.back())) p.remove_suffix(1);
                if (endsWithCssKeyword(p, "url")) {
                    size_t j = eatWhiteSpace(s, i + 1);
                    if (j != s.size() && s[j] == '"') {
                        c.state = State::CssDqUrl;
                        ++j;
                    } else if (j != s.size() && s[j] == '\'') {
                        c.state = State::CssSqUrl;
                        ++j;
                    } else {
                        c.state = State::CssUrl;
                    }
                    return {c, j};
                }
                break;
            }
            case '/':
                if (i + 1 < s.size()) {
                    if (s[i + 1] == '/') {
                        c.state = State::CssLineComment;
                        return {c, i + 2};
                    }
                    if (s[i + 1] == '*') {
                        c.state = State::CssBlockComment;
                        return {c, i + 2};
                    }
                }
                break;
            case '"':
                c.state = State::CssDqString;
                return {c, i + 1};
            default:
                c.state = State::CssSqString;
                return {c, i + 1};
        }
        k = i + 1;
    }
}

Step tCssString(Context c, std::string_view s) {
    std::string_view endAndEscape;
    switch (c.state) {
        case State::CssDqString:
        case State::CssDqUrl:
            endAndEscape = "\\\"";
            break;
        case State::CssSqString:
        case State::CssSqUrl:
            endAndEscape = "\\'";
            break;
        default:
            endAndEscape = std::string_view("\\\t\n\f\r )", 8);
            break;
    }
    size_t k = 0;
    while (true) {
        size_t i = indexAny(s, endAndEscape, k);
        if (i == std::string_view::npos) {
            auto [c1, read] = tUrl(c, s.substr(k));
            return {c1, k + read};
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size())
                return {errorContext(fmt::format("unfinished escape sequence in CSS string: {}", quote(s))), s.size()};
        } else {
            c.state = State::Css;
            c.urlPart = UrlPart::None;
            return {c, i + 1};
        }
        c = tUrl(c, s.substr(0, i + 1)).first;
        k = i + 1;
    }
}

Step transition(Context c, std::string_view s) {
    switch (c.state) {
        case State::Text:
            return tText(c, s);
        case State::LessThan:
        case State::LessThanSlash:
            return tLessThan(c, s);
        case State::Tag:
            return tTag(c, s);
        case State::AttrName:
            return tAttrName(c, s);
        case State::AfterName:
            return tAfterName(c, s);
        case State::BeforeValue:
            return tBeforeValue(c, s);
        case State::HtmlComment:
            return tHtmlComment(c, s);
        case State::Rcdata:
        case State::Attr:
        case State::Error:
            return {c, s.size()};
        case State::Url:
            return tUrl(c, s);
        case State::Js:
            return tJs(c, s);
        case State::JsDqString:
        case State::JsSqString:
        case State::JsBqString:
        case State::JsRegexp:
            return tJsDelimited(c, s);
        case State::JsBlockComment:
        case State::CssBlockComment:
            return tBlockComment(c, s);
        case State::JsLineComment:
        case State::CssLineComment:
            return tLineComment(c, s);
        case State::Css:
            return tCss(c, s);
        case State::CssDqString:
        case State::CssSqString:
        case State::CssDqUrl:
        case State::CssSqUrl:
        case State::CssUrl:
            return tCssString(c, s);
    }
    return {c, s.size()};
}

// The index of the end tag "</name" followed by a separator, or npos.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
    size_t from = 0;
    while (true) {
        size_t i = s.find("</", from);
        if (i == std::string_view::npos) return i;
        std::string_view rest = s.substr(i + 2);
        if (startsWithFold(rest, tag) && rest.size() > tag.size()) {
            char sep = rest[tag.size()];
            if (sep == '>' || sep == ' ' || sep == '\t' || sep == '\n' || sep == '\f' || sep == '/') return i;
        }
        from = i + 2;
    }
}

Step tSpecialTagEnd(Context c, std::string_view s) {
    if (c.element != Element::None) {
        std::string_view tag = c.element == Element::Script     ? "script"
                               : c.element == Element::Style    ? "style"
                               : c.element == Element::Textarea ? "textarea"
                                                                : "title";
        size_t i = indexTagEnd(s, tag);
        if (i != std::string_view::npos) return {Context{}, i};
    }
    return {c, s.size()};
}

// Decodes the character references an attribute value may hold, so that quotes written as
// &quot; inside onclick="..." are seen as quotes.
std::string htmlUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out.push_back(s[i++]);
            continue;
        }
        size_t semi = s.find(';', i);
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back(s[i++]);
            continue;
        }
        std::string_view name = s.substr(i + 1, semi - i - 1);
        char32_t rune = 0;
        if (name == "amp")
            rune = '&';
        else if (name == "lt")
            rune = '<';
        else if (name == "gt")
            rune = '>';
        else if (name == "quot")
            rune = '"';
        else if (name == "apos")
            rune = '\'';
        else if (name.size() > 1 && name[0] == '#') {
            uint32_t v = 0;
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string_view digits = name.substr(hex ? 2 : 1);
            bool okDigits = !digits.empty();
            for (char d : digits) {
                int value = -1;
                if (d >= '0' && d <= '9')
                    value = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    value = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    value = d - 'A' + 10;
                if (value < 0 || v > 0x10FFFF) {
                    okDigits = false;
                    break;
                }
                v = v * (hex ? 16 : 10) + static_cast<uint32_t>(value);
            }
            if (okDigits && v > 0 && v <= 0x10FFFF) rune = v;
        }
        if (rune == 0) {
            out.push_back(s[i++]);
            continue;
        }
        appendUtf8(out, rune);
        i = semi + 1;
    }
    return out;
}

Step contextAfterText(Context c, std::string_view s) {
    if (c.delim == Delim::None) {
        auto [c1, i] = tSpecialTagEnd(c, s);
        if (i == 0) return {c1, 0};  // an end tag ("</script>") follows right here
        return transition(c, s.substr(0, i));
    }
    // Inside an attribute value.
    std::string_view ends = c.delim == Delim::DoubleQuote   ? std::string_view("\"")
                            : c.delim == Delim::SingleQuote ? std::string_view("'")
                                                            : std::string_view(" \t\n\f\r>");
    size_t i = s.find_first_of(ends);
    if (i == std::string_view::npos) i = s.size();
    if (c.delim == Delim::SpaceOrTagEnd) {
        size_t j = s.substr(0, i).find_first_of("\"'<=`");
        if (j != std::string_view::npos) {
            return {errorContext(fmt::format("{} in unquoted attr: {}", quote(s.substr(j, 1)), quote(s.substr(0, i)))),
                    s.size()};
        }
    }
    if (i == s.size()) {
        // Stay inside the attribute; judge the decoded value.
        std::string decoded = htmlUnescape(s);
        std::string_view u = decoded;
        while (!u.empty()) {
            auto [c1, read] = transition(c, u);
            c = c1;
            u.remove_prefix(read);
            if (c.state == State::Error) break;
        }
        return {c, s.size()};
    }
    Element element = c.element;
    if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
    // Leaving the attribute keeps only the element.
    Context n;
    n.state = State::Tag;
    n.element = element;
    return {n, i};
}

const char* stateName(State s) {
    static const char* const names[] = {"stateText",        "stateLessThan",   "stateLessThanSlash", "stateTag",
                                        "stateAttrName",    "stateAfterName",  "stateBeforeValue",   "stateHTMLCmt",
                                        "stateRCDATA",      "stateAttr",       "stateURL",           "stateJS",
                                        "stateJSDqStr",     "stateJSSqStr",    "stateJSBqStr",       "stateJSRegexp",
                                        "stateJSBlockCmt",  "stateJSLineCmt",  "stateCSS",           "stateCSSDqStr",
                                        "stateCSSSqStr",    "stateCSSDqURL",   "stateCSSSqURL",      "stateCSSURL",
                                        "stateCSSBlockCmt", "stateCSSLineCmt", "stateError"};
    return names[static_cast<int>(s)];
}

Context nudge(Context c) {
    switch (c.state) {
        case State::Tag:
            c.state = State::AttrName;
            break;
        case State::BeforeValue:
            c.state = attrStartState(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            c.attr = Attr::None;
            break;
        case State::AfterName:
            c.state = State::AttrName;
            c.attr = Attr::None;
            break;
        default:
            break;
    }
    return c;
}

Context join(const Context& a, const Context& b, std::string_view nodeName, bool allowNudge = true) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a == b) return a;
    Context c = a;
    c.urlPart = b.urlPart;
    if (c == b) {
        c.urlPart = UrlPart::Unknown;
        return c;
    }
    c = a;
    c.jsCtx = b.jsCtx;
    if (c == b) {
        c.jsCtx = JsCtx::Unknown;
        return c;
    }
    // A nudged context may join an un-nudged one: <p title={{if .C}}{{.}}{{end}}.
    if (allowNudge) {
        Context na = nudge(a), nb = nudge(b);
        if (!(na == a && nb == b)) {
            Context e = join(na, nb, nodeName, false);
            if (e.state != State::Error) return e;
        }
    }
    return errorContext(
        fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", nodeName, describe(a), describe(b)));
}

class Escaping {
public:
    explicit Escaping(const SetState& s) : set(s) {}

    Result<const Compiled*> entry(std::string_view name) {
        auto [end, compiled] = escapeTree(Context{}, std::string(name), 0);
        if (end.state == State::Error) {
            rollback();
            return Error(end.error);
        }
        if (end.state != State::Text) {
            rollback();
            return Error(fmt::format("html/template:{}: ends in a non-text context: {}", name, describe(end)));
        }
        return compiled;
    }

private:
    const SetState& set;
    std::vector<std::tuple<std::string, Context>> added;
    std::string file;

    void rollback() {
        for (const auto& key : added) set.compiled.erase(key);
        added.clear();
    }

    Context fail(int line, std::string message) {
        Context c = errorContext(fmt::format("html/template:{}:{}: {}", file, line, message));
        c.errorLine = std::max(line, 1);
        return c;
    }

    std::pair<Context, const Compiled*> escapeTree(Context c, const std::string& name, int line) {
        c.error.clear();
        c.errorLine = 0;
        auto key = std::make_tuple(name, c);
        if (auto it = set.compiled.find(key); it != set.compiled.end()) {
            Compiled& existing = *it->second;
            if (existing.inProgress) {
                existing.calledRecursively = true;
                return {existing.start, &existing};
            }
            return {existing.end, &existing};
        }
        auto def = set.definitions.find(name);
        if (def == set.definitions.end()) return {fail(line, fmt::format("no such template {}", quote(name))), nullptr};
        auto compiled = std::make_unique<Compiled>();
        compiled->name = name;
        compiled->file = def->second.file;
        compiled->root = *def->second.root;
        compiled->start = c;
        Compiled* raw = compiled.get();
        set.compiled.emplace(key, std::move(compiled));
        added.push_back(key);

        std::string savedFile = std::move(file);
        file = raw->file;
        Context end = escapeList(c, raw->root, true);
        file = std::move(savedFile);
        if (end.state == State::Error) return {end, raw};
        if (raw->calledRecursively && !(end == c)) {
            return {fail(line, fmt::format("cannot compute output context for template {}", name)), raw};
        }
        raw->end = end;
        raw->inProgress = false;
        return {end, raw};
    }

    Context escapeList(Context c, std::vector<Node>& nodes, bool commit) {
        for (auto& n : nodes) {
            c = escapeNode(c, n, commit);
            if (c.state == State::Error) return c;
        }
        return c;
    }

    Context escapeNode(Context c, Node& n, bool commit) {
        switch (n.kind) {
            case Node::Kind::Text:
                return escapeText(c, n, commit);
            case Node::Kind::Action:
                return escapeAction(c, n, commit);
            case Node::Kind::If:
                return escapeBranch(c, n, commit, "if");
            case Node::Kind::With:
                return escapeBranch(c, n, commit, "with");
            case Node::Kind::Range:
                return escapeBranch(c, n, commit, "range");
            case Node::Kind::Template: {
                auto [end, target] = escapeTree(c, n.templateName, n.line);
                if (commit) n.target = target;
                return end;
            }
        }
        return c;
    }

    Context escapeBranch(Context c, Node& n, bool commit, std::string_view name) {
        Context c0 = escapeList(c, n.list, commit);
        if (name == "range" && c0.state != State::Error && !(c0 == c)) {
            // The body may run again: it must also fit the context it leaves behind.
            Context c1 = escapeList(c0, n.list, false);
            c0 = join(c0, c1, name);
            if (c0.state == State::Error) {
                if (c0.errorLine != 0) return c0;
                return fail(n.line, fmt::format("on range loop re-entry: {}", c0.error));
            }
        }
        if (c0.state == State::Error) return c0;
        Context c1 = escapeList(c, n.elseList, commit);
        if (c1.state == State::Error) return c1;
        Context joined = join(c0, c1, name);
        if (joined.state == State::Error && joined.errorLine == 0) return fail(n.line, joined.error);
        return joined;
    }

    Context escapeAction(Context c, Node& n, bool commit) {
        const Pipeline& pipe = *n.pipe;
        if (!pipe.decl.empty()) return c;  // an assignment writes nothing
        c = nudge(c);
        std::vector<Escaper> s;
        std::string action = "{{" + pipe.source + "}}";
        switch (c.state) {
            case State::Error:
                return c;
            case State::Url:
            case State::CssDqString:
            case State::CssSqString:
            case State::CssDqUrl:
            case State::CssSqUrl:
            case State::CssUrl:
                switch (c.urlPart) {
                    case UrlPart::None:
                        s.push_back(Escaper::UrlFilter);
                        [[fallthrough]];
                    case UrlPart::PreQuery:
                        if (c.state == State::CssDqString || c.state == State::CssSqString) {
                            s.push_back(Escaper::CssString);
                        } else {
                            s.push_back(Escaper::UrlNormalizer);
                        }
                        break;
                    case UrlPart::QueryOrFragment:
                        s.push_back(Escaper::UrlEscaper);
                        break;
                    case UrlPart::Unknown:
                        return fail(n.line, fmt::format("{} appears in an ambiguous context within a URL", action));
                }
                break;
            case State::Js:
                s.push_back(Escaper::JsValue);
                c.jsCtx = JsCtx::DivOp;  // a "/" after a value divides
                break;
            case State::JsDqString:
            case State::JsSqString:
                s.push_back(Escaper::JsString);
                break;
            case State::JsBqString:
                return fail(n.line, fmt::format("{} appears in a JS template literal", action));
            case State::JsRegexp:
                return fail(n.line, fmt::format("{} appears in a JS regular expression", action));
            case State::Css:
                s.push_back(Escaper::CssValue);
                break;
            case State::Text:
                s.push_back(Escaper::Html);
                break;
            case State::Rcdata:
                s.push_back(Escaper::Rcdata);
                break;
            case State::Attr:
                break;
            case State::AttrName:
            case State::Tag:
                return fail(n.line, fmt::format("{} appears in an attribute name", action));
            case State::LessThan:
            case State::LessThanSlash:
                return fail(n.line, fmt::format("{} appears in a tag name", action));
            case State::HtmlComment:
            case State::JsBlockComment:
            case State::JsLineComment:
            case State::CssBlockComment:
            case State::CssLineComment:
                return fail(n.line, fmt::format("{} appears inside a comment", action));
            default:
                return fail(n.line, fmt::format("{} appears in an unexpected context: {}", action, describe(c)));
        }
        switch (c.delim) {
            case Delim::None:
                break;
            case Delim::SpaceOrTagEnd:
                s.push_back(Escaper::AttrUnquoted);
                break;
            default:
                s.push_back(Escaper::Attr);
                break;
        }
        size_t commandCount = pipe.commands.size();
        // A trailing explicit html or urlquery stands in for the equivalent contextual escaper.
        const Command& last = pipe.commands.back();
        if (last.args.size() == 1 && last.args[0].kind == Operand::Kind::Function && last.args[0].function == nullptr &&
            last.args[0].fields.empty() && pipe.commands.size() > 1) {
            Builtin b = last.args[0].builtin;
            bool replaced = false;
            for (auto& e : s) {
                if (b == Builtin::Html && (e == Escaper::Html || e == Escaper::Attr || e == Escaper::Rcdata)) {
                    e = Escaper::Rcdata;
                    replaced = true;
                }
                if (b == Builtin::UrlQuery && (e == Escaper::UrlEscaper || e == Escaper::UrlNormalizer)) {
                    e = Escaper::UrlEscaper;
                    replaced = true;
                }
            }
            if (replaced) --commandCount;
        }
        if (commit) {
            n.escapers = std::move(s);
            n.commandCount = commandCount;
        }
        return c;
    }

    Context escapeText(Context c, Node& n, bool commit) {
        std::string_view s = n.text;
        std::string rewritten;
        size_t written = 0;
        size_t i = 0;
        while (i != s.size()) {
            auto [c1, read] = contextAfterText(c, s.substr(i));
            size_t i1 = i + read;
            if (c1.state == State::Error) {
                int line = n.line + static_cast<int>(std::count(s.begin(), s.begin() + static_cast<long>(i), '\n'));
                return fail(line, c1.error);
            }
            if (c.state == State::Text || c.state == State::Rcdata) {
                size_t end = i1;
                if (c1.state != c.state) {
                    for (size_t j = end; j > i; --j) {
                        if (s[j - 1] == '<') {
                            end = j - 1;
                            break;
                        }
                    }
                }
                for (size_t j = i; j < end; ++j) {
                    if (s[j] == '<' && !startsWithFold(s.substr(j), "<!DOCTYPE")) {
                        rewritten.append(s.substr(written, j - written));
                        rewritten += "&lt;";
                        written = j + 1;
                    }
                }
            } else if (isComment(c.state) && c.delim == Delim::None) {
                if (c.state == State::JsBlockComment) {
                    std::string_view comment = s.substr(written, i1 - written);
                    bool multiLine = comment.find_first_of("\n\r") != std::string_view::npos ||
                                     comment.find("\xE2\x80\xA8") != std::string_view::npos ||
                                     comment.find("\xE2\x80\xA9") != std::string_view::npos;
                    rewritten.push_back(multiLine ? '\n' : ' ');
                } else if (c.state == State::CssBlockComment) {
                    rewritten.push_back(' ');
                }
                written = i1;
            }
            if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::None) {
                // Keep the part before the comment opener ("<!--", "/*" or "//").
                size_t commentStart = i1 - (c1.state == State::HtmlComment ? 4 : 2);
                rewritten.append(s.substr(written, commentStart - written));
                written = i1;
            }
            if (i == i1 && c.state == c1.state) {
                return fail(n.line, "internal error: no progress in text");  // never reached
            }
            c = c1;
            i = i1;
        }
        if (written != 0 && commit) {
            if (!isComment(c.state) || c.delim != Delim::None) rewritten.append(s.substr(written));
            n.text = std::move(rewritten);
        }
        return c;
    }
};

}  // namespace

std::string describe(const Context& c) {
    static const char* const delims[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
    static const char* const urlParts[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};
    static const char* const jsCtxs[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
    static const char* const attrs[] = {"attrNone", "attrScript", "attrStyle", "attrURL"};
    static const char* const elements[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea",
                                           "elementTitle"};
    return fmt::format("{{{} {} {} {} {} {}}}", stateName(c.state), delims[static_cast<int>(c.delim)],
                       urlParts[static_cast<int>(c.urlPart)], jsCtxs[static_cast<int>(c.jsCtx)],
                       attrs[static_cast<int>(c.attr)], elements[static_cast<int>(c.element)]);
}

Result<const Compiled*> escapeEntry(const SetState& set, std::string_view name) {
    if (auto it = set.entries.find(name); it != set.entries.end()) return it->second;
    if (set.definitions.find(name) == set.definitions.end())
        return Error(fmt::format("html/template: {} is undefined", quote(name)));
    if (auto it = set.failures.find(name); it != set.failures.end()) return it->second;
    Escaping escaping(set);
    auto result = escaping.entry(name);
    if (!result) {
        set.failures.emplace(std::string(name), result.error());
        return result.error();
    }
    set.entries.emplace(std::string(name), *result);
    return *result;
}

}  // namespace palisor::tmpl::detail
