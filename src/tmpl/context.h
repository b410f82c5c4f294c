// The context of the escaping pass: where in the produced HTML (text, tag, attribute, URL,
// JavaScript, CSS) a point of a template stands, how two branches' contexts join, and how a
// context is written in error messages. Modelled on Go's html/template. Not for use outside
// src/tmpl.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace palisor::tmpl::detail {

enum class State : uint8_t {
    Text,
    LessThan,
    LessThanSlash,
    Tag,
    AttrName,
    AfterName,
    BeforeValue,
    HtmlComment,
    Rcdata,
    Attr,
    Url,
    Js,
    JsDqString,
    JsSqString,
    JsBqString,
    JsRegexp,
    JsBlockComment,
    JsLineComment,
    Css,
    CssDqString,
    CssSqString,
    CssDqUrl,
    CssSqUrl,
    CssUrl,
    CssBlockComment,
    CssLineComment,
    Error
};
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFragment, Unknown };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Attr : uint8_t { None, Script, Style, Url };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

struct EscapeContext {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart urlPart = UrlPart::None;
    JsCtx jsCtx = JsCtx::Regexp;
    Attr attr = Attr::None;
    Element element = Element::None;
    std::string error;  // State::Error: the message (not part of comparisons)
    int errorLine = 0;

    auto key() const { return std::tuple(state, delim, urlPart, jsCtx, attr, element); }
    bool operator==(const EscapeContext& other) const { return key() == other.key(); }
    bool operator<(const EscapeContext& other) const { return key() < other.key(); }
};

// The context written as Go writes it: {stateText delimNone urlPartNone ...}.
std::string describe(const EscapeContext& c);

EscapeContext errorContext(std::string message);

bool isComment(State s);

// The state an attribute value of that kind starts in.
State attrStartState(Attr a);

// Moves a context that cannot hold an action on to the one an action there would produce: an
// action right after a tag name starts an attribute name, one after "=" an unquoted value.
EscapeContext nudge(EscapeContext c);

// The context after a branching node whose branches end in `a` and `b`; an error context when
// no single context fits both. `nodeName` is "if", "range" or "with".
EscapeContext join(const EscapeContext& a, const EscapeContext& b, std::string_view nodeName);

}  // namespace palisor::tmpl::detail
