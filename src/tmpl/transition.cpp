// The transitions of the escaping pass: each consumes a prefix of a template's text and gives the
// context after it, following the HTML tokenizer through tags, attribute values, JavaScript and
// CSS as far as escaping needs.
#include "tmpl/transition.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace palisor::tmpl::detail {

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns s.size() when nothing but white space is left, which callers test to stay in their state
// and wait for the next text.
size_t eatWhiteSpace(std::string_view s, size_t i) {
    while (i < s.size() && isHtmlSpace(s[i])) ++i;
    return i;
}

// The comparison ignores case. Names other than these four give None, whose content is ordinary
// text.
Element elementNamed(std::string_view name) {
    std::string n = asciiLower(name);
    if (n == "script") return Element::Script;
    if (n == "style") return Element::Style;
    if (n == "textarea") return Element::Textarea;
    if (n == "title") return Element::Title;
    return Element::None;
}

// Picks how the content after a start tag is read: script as JavaScript, style as CSS, textarea
// and title as text in which no tags open.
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

// Expects a lower-case name, as tTag passes it. A "data-" or namespace prefix is removed first, so
// "data-href" and "xlink:href" are both judged as "href" and give Url, while "xmlns:svg" is a Url
// by its prefix alone.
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
    // Tested before the substring search below, so a name starting with "on" is a script even if
    // it also contains "src" or "url".
    if (name.rfind("on", 0) == 0) return Attr::Script;
    // Catches custom names that merely contain a URL word: "data-image-url" becomes "image-url"
    // and is treated as a URL.
    if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
        name.find("url") != std::string::npos) {
        return Attr::Url;
    }
    return Attr::None;
}

// The tag name starting at i: its end and the special element it names.
std::pair<size_t, Element> eatTagName(std::string_view s, size_t i) {
    // Returning i unchanged tells the callers that no tag name starts here.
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
            // Takes the separator together with the character after it, so a name never ends in a
            // separator. In "x--y" the second dash fails the test and the name is just "x".
            j += 2;
            continue;
        }
        break;
    }
    return {j, elementNamed(s.substr(i, j - i))};
}

// The end of an attribute name starting at i, or an error.
std::optional<size_t> eatAttrName(std::string_view s, size_t i, std::string& error) {
    // The result equals i when the name is empty, and s.size() when the text ends inside the name;
    // tTag and tAttrName treat that second case as a name that may go on in the next text.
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

Step tText(const EscapeContext& c, std::string_view s) {
    // Search position for the next "<". One that opens nothing is stepped over: in "a < b" it is
    // found at 2, no name starts at 3, and the search resumes from 3 and runs to the end in the
    // same context.
    size_t k = 0;
    while (true) {
        size_t i = s.find('<', k);
        if (i == std::string_view::npos) return {c, s.size()};
        if (i + 1 == s.size()) {
            // "<" at the end: what follows decides whether it opens a tag.
            EscapeContext n;
            n.state = State::LessThan;
            return {n, s.size()};
        }
        if (s.compare(i, 4, "<!--") == 0) {
            EscapeContext n;
            n.state = State::HtmlComment;
            return {n, i + 4};
        }
        ++i;
        bool end = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) {
                EscapeContext n;
                n.state = State::LessThanSlash;
                return {n, s.size()};
            }
            end = true;
            ++i;
        }
        auto [j, e] = eatTagName(s, i);
        if (j != i) {
            EscapeContext n;
            n.state = State::Tag;
            // An end tag carries no element; otherwise the ">" closing a script end tag would
            // switch back to JavaScript instead of text.
            n.element = end ? Element::None : e;
            return {n, j};
        }
        k = j;
    }
}

// After a "<" (or "</") that ended the previous text.
Step tLessThan(const EscapeContext& c, std::string_view s) {
    // The earlier text ended in "<" or "</", so the context remembers what was read and s
    // continues right after it. s[0] is read unchecked below, which relies on contextAfterText not
    // passing empty text on.
    bool end = c.state == State::LessThanSlash;
    size_t i = 0;
    if (!end && s[0] == '/') {
        if (s.size() == 1) {
            EscapeContext n;
            n.state = State::LessThanSlash;
            return {n, 1};
        }
        end = true;
        i = 1;
    }
    auto [j, e] = eatTagName(s, i);
    EscapeContext n;
    if (j != i) {
        n.state = State::Tag;
        n.element = end ? Element::None : e;
        return {n, j};
    }
    // May consume nothing, as when " b" follows "<". The state has still changed to text, so the
    // next call goes on from the same position in tText.
    return {n, i};  // not a tag after all: back to text
}

Step tTag(const EscapeContext& c, std::string_view s) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] == '>') {
        EscapeContext n;
        // The element stays in the new context because tSpecialTagEnd needs it to find the
        // matching end tag. With None the content is plain text.
        n.state = contentStateOf(c.element);
        n.element = c.element;
        return {n, i + 1};
    }
    std::string error;
    auto j = eatAttrName(s, i, error);
    if (!j) return {errorContext(error), s.size()};
    // White space and ">" are already handled and quotes are errors, so an empty name means that
    // an "=" stands where a name should start.
    if (*j == i) {
        return {errorContext(fmt::format("expected space, attr name, or end of tag, but got {}", quote(s.substr(i)))),
                s.size()};
    }
    // Starts from a fresh context, so nothing of a previous attribute survives; only the element
    // is carried along for the closing ">". A name that reaches the end of the text stays open in
    // AttrName.
    EscapeContext n;
    n.element = c.element;
    n.attr = attrTypeOf(asciiLower(s.substr(i, *j - i)));
    n.state = *j == s.size() ? State::AttrName : State::AfterName;
    return {n, *j};
}

// Finds the end of a name begun in an earlier text. The attribute type is the one tTag set from
// the first part.
Step tAttrName(EscapeContext c, std::string_view s) {
    std::string error;
    auto i = eatAttrName(s, 0, error);
    if (!i) return {errorContext(error), s.size()};
    if (*i != s.size()) c.state = State::AfterName;
    return {c, *i};
}

Step tAfterName(EscapeContext c, std::string_view s) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] != '=') {
        // A valueless attribute or the end of the tag.
        c.state = State::Tag;
        // The character at i is left unread, so tTag sees the ">" or the first letter of the next
        // attribute. The count can be 0.
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

Step tBeforeValue(EscapeContext c, std::string_view s) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    // The assumed delimiter when no quote follows. An opening quote is consumed here, but the
    // first byte of an unquoted value is not: in "a=>" the ">" is left for contextAfterText, which
    // ends the empty value at once.
    Delim delim = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') {
        delim = Delim::SingleQuote;
        ++i;
    } else if (s[i] == '"') {
        delim = Delim::DoubleQuote;
        ++i;
    }
    // Setting the delimiter together with the state moves later calls into the attribute branch of
    // contextAfterText until the value ends.
    c.state = attrStartState(c.attr);
    c.delim = delim;
    return {c, i};
}

Step tHtmlComment(const EscapeContext& c, std::string_view s) {
    size_t i = s.find("-->");
    if (i != std::string_view::npos) return {EscapeContext{}, i + 3};
    return {c, s.size()};
}

// Reads all of s, and the part only moves forward, from None to PreQuery to QueryOrFragment. "/a"
// gives PreQuery and a later "?q=" gives QueryOrFragment, which no further text undoes. White
// space alone leaves None, since the URL has not begun yet.
Step tUrl(EscapeContext c, std::string_view s) {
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
    // Trailing white space says nothing about the slash, so it is dropped first, including the
    // three-byte UTF-8 line separators U+2028 and U+2029. If nothing remains, the preceding answer
    // still holds.
    while (!s.empty()) {
        char c = s.back();
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            s.remove_suffix(1);
        } else if (s.size() >= 3 && (s.compare(s.size() - 3, 3, "\xE2\x80\xA8") == 0 ||
                                     s.compare(s.size() - 3, 3, "\xE2\x80\xA9") == 0)) {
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
            // Counts the run of equal signs. An odd run ends in a binary or unary operator, so an
            // operand follows; an even run is an increment or decrement. "a+" has 1 and gives
            // Regexp, "a++" has 2 and gives DivOp.
            size_t start = n - 1;
            while (start > 0 && s[start - 1] == c) --start;
            return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
        }
        case '.':
            // A dot after a digit ends a number such as "1.", and a number can be divided.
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
            // Takes the identifier at the end. "return " gives a keyword that expects an
            // expression, hence Regexp; "x " gives a plain name, hence DivOp. After ")" or "]" the
            // word is empty, matches no keyword and also gives DivOp, as in "(a+b) / 2".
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

Step tJs(EscapeContext c, std::string_view s) {
    size_t i = s.find_first_of("\"`'/");
    if (i == std::string_view::npos) {
        c.jsCtx = nextJsCtx(s, c.jsCtx);
        return {c, s.size()};
    }
    // Only the code before the found character counts, because that is what tells a division from
    // a regular expression when the character is a slash.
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
                // Steps over the second character of the comment opener, so the return below
                // consumes both. The context computed before the comment is kept for the code
                // after it.
                ++i;
            } else if (i + 1 < s.size() && s[i + 1] == '*') {
                c.state = State::JsBlockComment;
                ++i;
            } else if (c.jsCtx == JsCtx::Regexp) {
                c.state = State::JsRegexp;
            } else if (c.jsCtx == JsCtx::DivOp) {
                // A division stays in plain JavaScript, but its right operand comes next, so
                // another slash after it would open a regular expression. For "a / 2" the text
                // before the slash gives DivOp, and the context after it is Regexp.
                c.jsCtx = JsCtx::Regexp;
            } else {
                // Reached only when nothing but white space precedes the slash and the incoming
                // context is undecided, since nextJsCtx answers one of the two kinds for other
                // text.
                return {errorContext(fmt::format("'/' could start a division or regexp: {}", quote(s.substr(i, 32)))),
                        s.size()};
            }
    }
    return {c, i + 1};
}

// Handles the three string kinds and regular expressions alike, differing only in the characters
// that matter. Brackets are searched for only in a regular expression, so inCharset stays false
// for strings.
Step tJsDelimited(EscapeContext c, std::string_view s) {
    std::string_view specials = "\\\"";
    if (c.state == State::JsSqString) specials = "\\'";
    if (c.state == State::JsBqString) specials = "\\`";
    if (c.state == State::JsRegexp) specials = "\\/[]";
    size_t k = 0;
    bool inCharset = false;
    while (true) {
        size_t i = s.find_first_of(specials, k);
        if (i == std::string_view::npos) break;
        switch (s[i]) {
            case '\\':
                // Skips the escaped character, so a backslash before a quote does not end the
                // string. A backslash at the very end is an error because it would escape the
                // first character of whatever is output next.
                ++i;
                if (i == s.size()) {
                    return {errorContext(fmt::format("unfinished escape sequence in JS string: {}", quote(s))),
                            s.size()};
                }
                break;
            case '[':
                inCharset = true;
                break;
            case ']':
                inCharset = false;
                break;
            default:
                // Inside brackets a slash is literal: in the expression /[/]/ the middle slash is
                // passed over and the last one ends it.
                if (!inCharset) {
                    c.state = State::Js;
                    // A finished literal is a value, so a slash right after it divides.
                    c.jsCtx = JsCtx::DivOp;
                    return {c, i + 1};
                }
        }
        k = i + 1;
    }
    // inCharset lives only for this call and is not stored in the context, so a bracket opened in
    // this text must also be closed in it.
    if (inCharset) return {errorContext(fmt::format("unfinished JS regexp charset: {}", quote(s))), s.size()};
    return {c, s.size()};
}

Step tBlockComment(EscapeContext c, std::string_view s) {
    size_t i = s.find("*/");
    if (i == std::string_view::npos) return {c, s.size()};
    // jsCtx is left alone, so a slash after a comment is judged by the code in front of the
    // comment.
    c.state = c.state == State::JsBlockComment ? State::Js : State::Css;
    return {c, i + 2};
}

Step tLineComment(EscapeContext c, std::string_view s) {
    size_t i;
    State endState;
    if (c.state == State::JsLineComment) {
        i = s.find_first_of("\n\r");
        size_t ls = s.find("\xE2\x80\xA8");
        size_t ps = s.find("\xE2\x80\xA9");
        // npos is the largest size_t, so the minimum is the earliest terminator found, or npos
        // when there is none.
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

// Ignores case and requires a whole word: "curl" ends with "url", but the "c" before it makes this
// false. A byte of 0x80 or above counts as part of an identifier, so a non-ASCII letter in front
// also rules the keyword out.
bool endsWithCssKeyword(std::string_view b, std::string_view keyword) {
    if (b.size() < keyword.size()) return false;
    size_t i = b.size() - keyword.size();
    if (!startsWithFold(b.substr(i), keyword)) return false;
    if (i == 0) return true;
    char p = b[i - 1];
    // Not part of a longer identifier.
    return !(isAsciiAlnum(p) || p == '-' || p == '_' || static_cast<unsigned char>(p) >= 0x80);
}

// Looks for the characters that can leave plain CSS. Those that turn out harmless, such as the
// parenthesis of another function or the slash in "12px/1.5", are stepped over and the search goes
// on.
Step tCss(EscapeContext c, std::string_view s) {
    size_t k = 0;
    while (true) {
        size_t i = s.find_first_of("(\"'/", k);
        if (i == std::string_view::npos) return {c, s.size()};
        switch (s[i]) {
            case '(': {
                std::string_view p = s.substr(0, i);
                while (!p.empty() && isHtmlSpace(p.back())) p.remove_suffix(1);
                if (endsWithCssKeyword(p, "url")) {
                    // White space and an opening quote after the parenthesis are consumed, and the
                    // quote decides which character will end the URL. Without one, white space or
                    // ")" ends it.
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

// The quoted states end at their own quote, the unquoted URL at white space or ")". Plain strings
// also go through tUrl, so their URL part is tracked in the same way.
Step tCssString(EscapeContext c, std::string_view s) {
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
            endAndEscape = "\\\t\n\f\r )";
            break;
    }
    size_t k = 0;
    while (true) {
        size_t i = s.find_first_of(endAndEscape, k);
        if (i == std::string_view::npos) {
            // tUrl reads everything it is given, so k + read is the end of s.
            auto [c1, read] = tUrl(c, s.substr(k));
            return {c1, k + read};
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size()) {
                return {errorContext(fmt::format("unfinished escape sequence in CSS string: {}", quote(s))), s.size()};
            }
        } else {
            c.state = State::Css;
            // Cleared so that the next URL or string in the same style sheet starts again at None.
            c.urlPart = UrlPart::None;
            return {c, i + 1};
        }
        // Passes the text from its start again after each escape; repeating is harmless because
        // tUrl never moves the part backwards.
        c = tUrl(c, s.substr(0, i + 1)).first;
        k = i + 1;
    }
}

// Takes one step, which may stop short of the end of s, so callers repeat it with the rest and the
// returned context.
Step transition(const EscapeContext& c, std::string_view s) {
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
        // No character of the text ends these states here. Rcdata is left through tSpecialTagEnd,
        // an attribute value through its delimiter in contextAfterText, and an error stays an
        // error.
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
        // A separator must follow the name, so "</scripty" does not match, and neither does an end
        // tag cut off right after its name by the end of s.
        if (startsWithFold(rest, tag) && rest.size() > tag.size()) {
            char sep = rest[tag.size()];
            if (sep == '>' || sep == ' ' || sep == '\t' || sep == '\n' || sep == '\f' || sep == '/') return i;
        }
        from = i + 2;
    }
}

Step tSpecialTagEnd(const EscapeContext& c, std::string_view s) {
    if (c.element != Element::None) {
        std::string_view tag = c.element == Element::Script     ? "script"
                               : c.element == Element::Style    ? "style"
                               : c.element == Element::Textarea ? "textarea"
                                                                : "title";
        // The search ignores the JavaScript or CSS state, because in HTML an end tag closes the
        // element even inside an open string or comment.
        size_t i = indexTagEnd(s, tag);
        if (i != std::string_view::npos) return {EscapeContext{}, i};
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
        // The limit of 10 keeps a stray "&" from pairing with a distant semicolon. The largest
        // code point still fits: "&#x10FFFF;" has its semicolon at offset 9.
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back(s[i++]);
            continue;
        }
        std::string_view name = s.substr(i + 1, semi - i - 1);
        char32_t rune = 0;
        if (name == "amp") {
            rune = '&';
        } else if (name == "lt") {
            rune = '<';
        } else if (name == "gt") {
            rune = '>';
        } else if (name == "quot") {
            rune = '"';
        } else if (name == "apos") {
            rune = '\'';
        } else if (name.size() > 1 && name[0] == '#') {
            uint32_t v = 0;
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string_view digits = name.substr(hex ? 2 : 1);
            bool okDigits = !digits.empty();
            for (char d : digits) {
                int value = -1;
                if (d >= '0' && d <= '9') {
                    value = d - '0';
                } else if (hex && d >= 'a' && d <= 'f') {
                    value = d - 'a' + 10;
                } else if (hex && d >= 'A' && d <= 'F') {
                    value = d - 'A' + 10;
                }
                // Checked before each multiplication, so v is at most 0x10FFFF when multiplied by
                // 16 or 10 and cannot overflow 32 bits.
                if (value < 0 || v > 0x10FFFF) {
                    okDigits = false;
                    break;
                }
                v = v * (hex ? 16 : 10) + static_cast<uint32_t>(value);
            }
            // Zero is excluded because a rune of 0 means that nothing was decoded. For "&#39;" v
            // goes 3, then 39, which is the single quote.
            if (okDigits && v > 0 && v <= 0x10FFFF) rune = v;
        }
        // An unknown reference is kept as written: only the "&" is copied, and scanning goes on
        // with the character after it.
        if (rune == 0) {
            out.push_back(s[i++]);
            continue;
        }
        appendUtf8(out, rune);
        // Decoded output is not scanned again, so "&amp;quot;" becomes "&quot;" and not a quote.
        i = semi + 1;
    }
    return out;
}

}  // namespace

// Callers repeat this with the unread rest. For non-empty text a count of 0 comes with a changed
// context, so a 0 does not mean that the pass is stuck.
Step contextAfterText(EscapeContext c, std::string_view s) {
    if (c.delim == Delim::None) {
        auto [c1, i] = tSpecialTagEnd(c, s);
        if (i == 0) return {c1, 0};  // an end tag ("</script>") follows right here
        // Only the text before a matching end tag is offered. With "x=1</script>" the first call
        // sees "x=1"; once that is read, the end tag stands at 0 and the line above switches to
        // plain text, where tText reads it.
        return transition(c, s.substr(0, i));
    }
    // Inside an attribute value.
    std::string_view ends = c.delim == Delim::DoubleQuote   ? std::string_view("\"")
                            : c.delim == Delim::SingleQuote ? std::string_view("'")
                                                            : std::string_view(" \t\n\f\r>");
    size_t i = s.find_first_of(ends);
    if (i == std::string_view::npos) i = s.size();
    if (c.delim == Delim::SpaceOrTagEnd) {
        // These characters usually mean that a quote is missing or misplaced, so the value is
        // refused rather than guessed at: a value written b"c fails at its quote. Only the part
        // before the terminator is checked.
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
            // A step may read nothing and only change state, as at the end of a line comment, so
            // the loop runs until the decoded text is used up or an error appears.
            auto [c1, read] = transition(c, u);
            c = c1;
            u.remove_prefix(read);
            if (c.state == State::Error) break;
        }
        // The count refers to the raw text, whose length can differ from that of the decoded text.
        return {c, s.size()};
    }
    Element element = c.element;
    // An unquoted value leaves its terminator unread, since a ">" there must still reach tTag to
    // close the tag.
    if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
    // Leaving the attribute keeps only the element.
    EscapeContext n;
    n.state = State::Tag;
    // Needed for the content that follows: after the src value of a script tag, the ">" must still
    // lead to JavaScript.
    n.element = element;
    return {n, i};
}

}  // namespace palisor::tmpl::detail
