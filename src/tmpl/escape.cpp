// The escaping pass: walks each template through the HTML it produces (the transitions of
// transition.cpp over its text) and fixes, for every output action, the escapers of its
// context. A template called with {{template}} is escaped in the context of the call; each
// (template, context) pair gets its own escaped copy, so the parsed trees stay as parsed.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "tmpl/transition.h"
#include "tmpl/tree.h"

namespace palisor::tmpl::detail {
namespace {

// One whole-page escaping: the per-context copies it makes stay pending until the template has
// escaped without error, and are then committed to the set at once; a failure leaves the set as
// it was.
class Escaping {
public:
    explicit Escaping(SetState& s) : set(s) {}

    // Escapes one template as a page of its own, starting in plain text. A page must also end in
    // State::Text: one that stops inside a tag, script or attribute is refused even though each of
    // its nodes was escaped without error.
    Result<const Compiled*> entry(std::string_view name) {
        auto [end, compiled] = escapeTree(EscapeContext{}, std::string(name), 0);
        if (end.state == State::Error) return Error(end.error);
        if (end.state != State::Text) {
            return Error(fmt::format("html/template:{}: ends in a non-text context: {}", name, describe(end)));
        }
        // merge moves the map entries over without copying any Compiled, so the returned pointer
        // and the targets stored in Template nodes stay valid. No key can clash, as escapeTree
        // adds to pending only what find saw in neither map.
        set.compiled.merge(pending);
        return compiled;
    }

private:
    using Key = std::tuple<std::string, EscapeContext>;

    SetState& set;
    std::map<Key, std::unique_ptr<Compiled>> pending;
    // The file of the template being walked, used by fail; escapeTree switches it for a callee and
    // puts it back afterwards.
    std::string file;

    Compiled* find(const Key& key) {
        if (auto it = set.compiled.find(key); it != set.compiled.end()) return it->second.get();
        if (auto it = pending.find(key); it != pending.end()) return it->second.get();
        return nullptr;
    }

    EscapeContext fail(int line, std::string message) {
        EscapeContext c = errorContext(fmt::format("html/template:{}:{}: {}", file, line, message));
        // At least 1, because escapeBranch reads an errorLine of 0 as "this message has no
        // position yet".
        c.errorLine = std::max(line, 1);
        return c;
    }

    // Escapes the template `name` for a start in context `c`, or reuses the copy made earlier for
    // the same pair, and returns the context after it together with that copy. `line` is the line
    // of the call and serves only for error messages.
    std::pair<EscapeContext, const Compiled*> escapeTree(EscapeContext c, const std::string& name, int line) {
        c.error.clear();
        c.errorLine = 0;
        auto key = std::make_tuple(name, c);
        if (Compiled* existing = find(key)) {
            if (existing->inProgress) {
                // A recursive call meets its own unfinished copy, whose end is not known yet. The
                // walk goes on as if the template ended where it starts, and the flag makes the
                // outer call check that assumption once the body is done.
                existing->calledRecursively = true;
                return {existing->start, existing};
            }
            return {existing->end, existing};
        }
        auto def = set.definitions.find(name);
        if (def == set.definitions.end()) return {fail(line, fmt::format("no such template {}", quote(name))), nullptr};
        auto compiled = std::make_unique<Compiled>();
        compiled->name = name;
        compiled->file = def->second.file;
        // The tree is copied because escapeText and escapeAction change nodes in place, and
        // another context may need different escapers for the same definition.
        compiled->root = *def->second.root;
        compiled->start = c;
        Compiled* raw = compiled.get();
        // The entry has to be in pending before the body is walked, or a template that calls
        // itself would not be found and would recurse without end. `raw` stays valid, since moving
        // the unique_ptr does not move the object.
        pending.emplace(std::move(key), std::move(compiled));

        std::string savedFile = std::move(file);
        file = raw->file;
        // commit is true even if the call was met in an uncommitted range pass: this copy belongs
        // to its own name and context, so its first walk is the one that must record the escapers.
        EscapeContext end = escapeList(c, raw->root, true);
        file = std::move(savedFile);
        if (end.state == State::Error) return {end, raw};
        // Checks what recursive calls assumed. A template that starts in Text, calls itself and
        // ends in Text passes; if it ended in Tag, the text after the inner call would have been
        // escaped for the wrong context.
        if (raw->calledRecursively && !(end == c)) {
            return {fail(line, fmt::format("cannot compute output context for template {}", name)), raw};
        }
        raw->end = end;
        raw->inProgress = false;
        return {end, raw};
    }

    // Threads the context through the nodes in order, each starting where the one before ended,
    // and stops at the first error. With commit false the nodes are left unchanged and only the
    // end context is worked out.
    EscapeContext escapeList(EscapeContext c, std::vector<Node>& nodes, bool commit) {
        for (auto& n : nodes) {
            c = escapeNode(c, n, commit);
            if (c.state == State::Error) return c;
        }
        return c;
    }

    EscapeContext escapeNode(EscapeContext c, Node& n, bool commit) {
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

    EscapeContext escapeBranch(const EscapeContext& c, Node& n, bool commit, std::string_view name) {
        EscapeContext c0 = escapeList(c, n.list, commit);
        // Example: in State::Js with JsCtx::Regexp, a body of just {{.}} ends in DivOp, so it is
        // walked again from DivOp. That walk ends in DivOp as well, and the loop context is
        // settled. An empty else list then ends in Regexp, and the final join gives
        // JsCtx::Unknown.
        if (name == "range" && c0.state != State::Error && !(c0 == c)) {
            // The body may run again: it must also fit the context it leaves behind.
            EscapeContext c1 = escapeList(c0, n.list, false);
            c0 = join(c0, c1, name);
            if (c0.state == State::Error) {
                // A nonzero errorLine means that fail already gave the message a file and line
                // inside the body; an error made by join has none and takes the position of the
                // range node.
                if (c0.errorLine != 0) return c0;
                return fail(n.line, fmt::format("on range loop re-entry: {}", c0.error));
            }
        }
        if (c0.state == State::Error) return c0;
        // The else list starts from `c`, not from the end of the body, since it runs instead of
        // the body. An empty list returns `c`, so an if without else must end in a context that
        // joins with its start.
        EscapeContext c1 = escapeList(c, n.elseList, commit);
        if (c1.state == State::Error) return c1;
        EscapeContext joined = join(c0, c1, name);
        if (joined.state == State::Error && joined.errorLine == 0) return fail(n.line, joined.error);
        return joined;
    }

    EscapeContext escapeAction(EscapeContext c, Node& n, bool commit) {
        const Pipeline& pipe = *n.pipe;
        if (!pipe.decl.empty()) return c;  // an assignment writes nothing
        // Has to come before the switch: right after "=" the state is BeforeValue, which the
        // switch would refuse as unexpected, while nudge makes it the start of an unquoted value.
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
                        // At the start of a URL the value could choose the scheme, so it is
                        // filtered first and then encoded like the part before the query. With a
                        // double-quoted delim, State::Url gets UrlFilter, UrlNormalizer, Attr.
                        // urlPart is not advanced here, so a second action directly after this one
                        // is filtered too.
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
                        // Inside a query or fragment the value is data, so reserved bytes such as
                        // "&" are encoded as well and cannot start another parameter.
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
                // A plain attribute value needs only the escaper that the delim step adds.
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
        // The attribute escaper goes last because a browser decodes the attribute before it reads
        // the URL, script or style inside. An action in State::Js within double quotes thus gets
        // JsValue, then Attr.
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
        bool escaperArgsOnly = false;
        // A trailing explicit html or urlquery ({{. | html}}, or {{html .}} as the only command)
        // stands in for the equivalent contextual escaper, so that the value is escaped once.
        const Command& last = pipe.commands.back();
        // With {{. | html}} in State::Text, trailing holds, Html becomes Rcdata and commandCount
        // drops from 2 to 1. With {{html .}} there is one command with two arguments: commandCount
        // stays 1 and escaperArgsOnly is set instead.
        bool trailing = last.args.size() == 1 && pipe.commands.size() > 1;
        bool only = last.args.size() > 1 && pipe.commands.size() == 1;
        if ((trailing || only) && last.args[0].kind == Operand::Kind::Function && last.args[0].function == nullptr &&
            last.args[0].fields.empty()) {
            Builtin b = last.args[0].builtin;
            bool replaced = false;
            for (auto& e : s) {
                if (b == Builtin::Html && (e == Escaper::Html || e == Escaper::Attr || e == Escaper::Rcdata)) {
                    // Rcdata rather than Html, since applyOne passes a value with isHtml() through
                    // Html unchanged, while an explicit html asks for escaping in any case.
                    e = Escaper::Rcdata;
                    replaced = true;
                }
                if (b == Builtin::UrlQuery && (e == Escaper::UrlEscaper || e == Escaper::UrlNormalizer)) {
                    e = Escaper::UrlEscaper;
                    replaced = true;
                }
            }
            if (replaced && trailing) --commandCount;
            if (replaced && only) escaperArgsOnly = true;
        }
        if (commit) {
            n.escapers = std::move(s);
            n.commandCount = commandCount;
            n.escaperArgsOnly = escaperArgsOnly;
        }
        return c;
    }

    // Steps through the text one context change at a time and builds a changed copy in
    // `rewritten`. `written` is the offset in `s` up to which the input has been copied or
    // dropped. `s` views n.text, so n.text may be replaced only after the last use of `s`.
    EscapeContext escapeText(EscapeContext c, Node& n, bool commit) {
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
                // When the state changes, the last "<" of the chunk opened the markup and must
                // survive. In "1 < 2 <b", `end` becomes 6, so only the "<" at offset 2 is
                // rewritten, giving "1 &lt; 2 <b".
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
            // Reading nothing is fine when the state changes, but without a change the loop would
            // repeat the same step forever.
            if (i == i1 && c.state == c1.state) {
                return fail(n.line, "internal error: no progress in text");  // never reached
            }
            c = c1;
            i = i1;
        }
        if (written != 0 && commit) {
            // A text that ends inside a stripped comment has no tail to keep. If `written` is
            // still 0, no replacement was recorded and the node keeps its text.
            if (!isComment(c.state) || c.delim != Delim::None) rewritten.append(s.substr(written));
            n.text = std::move(rewritten);
        }
        return c;
    }
};

}  // namespace

void escapeAll(SetState& set) {
    // Decides one template once: either an entry or a failure is recorded, and a name that has one
    // is skipped, so the loop below does not redo the set's own template. A failure does not stop
    // the other templates from being escaped.
    auto escapeOne = [&](const std::string& name) {
        if (set.entries.count(name) != 0 || set.failures.count(name) != 0) return;
        // A new object for each name, so the pending copies of a failed template are discarded
        // with it.
        Escaping escaping(set);
        auto result = escaping.entry(name);
        if (result) {
            set.entries.emplace(name, *result);
        } else {
            set.failures.emplace(name, result.error());
        }
    };
    // The set's own template first: the contexts its calls reach are the ones pages run in.
    if (set.definitions.count(set.name) != 0) escapeOne(set.name);
    for (const auto& [name, definition] : set.definitions) escapeOne(name);
}

}  // namespace palisor::tmpl::detail
