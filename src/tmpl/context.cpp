// Joining and describing escaping contexts.
#include "tmpl/context.h"

#include <fmt/format.h>

namespace palisor::tmpl::detail {
namespace {

// The array is indexed by the numeric value of State, so its order must follow the enum: Text is 0
// and gives the first entry, Error is 26 and gives the last. A state added to the enum needs its
// name at the same position, or later states are misnamed and Error reads past the end.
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

EscapeContext joinOnce(const EscapeContext& a, const EscapeContext& b, std::string_view nodeName, bool allowNudge) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a == b) return a;
    // Contexts that differ in urlPart alone still join, with the part marked Unknown. If one
    // branch ends in PreQuery and the other in QueryOrFragment, the join succeeds, but
    // escapeAction refuses an action in the result because it cannot pick an escaper.
    EscapeContext c = a;
    c.urlPart = b.urlPart;
    if (c == b) {
        c.urlPart = UrlPart::Unknown;
        return c;
    }
    // Starting again from `a` means that one differing field is forgiven at a time: contexts that
    // differ in both urlPart and jsCtx match neither test.
    c = a;
    c.jsCtx = b.jsCtx;
    if (c == b) {
        c.jsCtx = JsCtx::Unknown;
        return c;
    }
    // A nudged context may join an un-nudged one: <p title={{if .C}}{{.}}{{end}}.
    if (allowNudge) {
        // The retry passes false, so it goes one level deep. In the example, the branch without
        // output stands in BeforeValue, which nudge turns into Attr with SpaceOrTagEnd, just where
        // the other branch ends. If the retry fails too, the message below describes the contexts
        // as they were before nudging.
        EscapeContext na = nudge(a), nb = nudge(b);
        if (!(na == a && nb == b)) {
            EscapeContext e = joinOnce(na, nb, nodeName, false);
            if (e.state != State::Error) return e;
        }
    }
    // errorLine stays 0 here, which tells escapeBranch to add the file and line. Doubled braces
    // are literal in fmt, so a nodeName of "if" prints as {{if}}.
    return errorContext(
        fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", nodeName, describe(a), describe(b)));
}

}  // namespace

std::string describe(const EscapeContext& c) {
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

EscapeContext errorContext(std::string message) {
    EscapeContext c;
    c.state = State::Error;
    c.error = std::move(message);
    return c;
}

bool isComment(State s) {
    return s == State::HtmlComment || s == State::JsBlockComment || s == State::JsLineComment ||
           s == State::CssBlockComment || s == State::CssLineComment;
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

EscapeContext nudge(EscapeContext c) {
    switch (c.state) {
        case State::Tag:
            c.state = State::AttrName;
            break;
        case State::BeforeValue:
            // attr has to be read before it is cleared below; afterwards the state alone carries
            // the kind, so Attr::Url becomes State::Url with Attr::None.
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

EscapeContext join(const EscapeContext& a, const EscapeContext& b, std::string_view nodeName) {
    return joinOnce(a, b, nodeName, true);
}

}  // namespace palisor::tmpl::detail
