// Internals of the template engine: the parse tree, the escaped templates and the state of a
// template set. Not for use outside src/tmpl.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "tmpl/context.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace palisor::tmpl::detail {

// ---- Parse tree ----

struct Pipeline;

enum class Builtin : uint8_t {
    None,
    And,
    Or,
    Not,
    Len,
    Index,
    Print,
    Printf,
    Println,
    Html,
    Js,
    UrlQuery,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge
};

struct Operand {
    enum class Kind : uint8_t { Dot, Field, Variable, Function, Constant, Nil, Pipe };
    Kind kind = Kind::Dot;
    std::string name;                    // Variable: "$x" / "$"; Function: identifier
    std::vector<std::string> fields;     // field chain after the term (".A.B" -> A, B)
    Value constant;                      // Constant
    std::shared_ptr<Pipeline> pipe;      // Pipe
    Builtin builtin = Builtin::None;     // Function, resolved at finalize: a built-in...
    const Function* function = nullptr;  // ...or a host function of the set's (fixed) map
    std::string source;                  // text as written, for error messages
};

struct Command {
    std::vector<Operand> args;
    int line = 0;
    int column = 0;
    std::string source;
};

struct Pipeline {
    bool isAssign = false;  // "=" rather than ":="
    std::vector<std::string> decl;
    std::vector<Command> commands;
    std::string source;
};

// How an output action's value is escaped; applied in order, the first sees the value itself.
enum class Escaper : uint8_t {
    Html,           // HTML text: trusted HTML passes
    Rcdata,         // <title>, <textarea>
    Attr,           // quoted attribute value
    AttrUnquoted,   // unquoted attribute value
    UrlFilter,      // only http, https, mailto or relative URLs
    UrlNormalizer,  // percent-encodes what a URL may not hold, keeps %XX
    UrlEscaper,     // query escaping
    JsValue,        // JSON value in a script expression
    JsString,       // inside a JS string literal
    CssValue,       // a CSS value: refused unless harmless
    CssString,      // inside a CSS string
};

struct Compiled;

struct Node {
    enum class Kind : uint8_t { Text, Action, If, Range, With, Template };
    Kind kind = Kind::Text;
    int line = 0;
    std::string text;                // Text
    std::shared_ptr<Pipeline> pipe;  // Action, If, Range, With, Template (may be null)
    std::vector<Node> list;          // If, Range, With bodies
    std::vector<Node> elseList;
    std::string templateName;  // Template
    // Set by the escaping pass on each per-context copy:
    std::vector<Escaper> escapers;     // Action
    size_t commandCount = 0;           // Action: commands to run (a trailing html/urlquery may be dropped)
    bool escaperArgsOnly = false;      // Action {{html x}}: only x is run; the context escapes it
    const Compiled* target = nullptr;  // Template
};

// A template as parsed.
struct Definition {
    std::string name;
    std::string file;  // base name of the file it came from
    std::shared_ptr<std::vector<Node>> root;
    bool empty = true;  // only white space (and definitions) at its top level
};

// A template escaped for one start context, ready to run.
struct Compiled {
    std::string name;
    std::string file;
    std::vector<Node> root;
    EscapeContext start;
    EscapeContext end;
    bool inProgress = true;
    bool calledRecursively = false;
};

// ---- The set ----

// Parsing fills `definitions`; finalize() resolves the functions the trees call and escapes every
// template once, after which nothing here changes and executions share it without a lock.
struct SetState {
    std::string name;
    FuncMap funcs;  // fixed once the first file is parsed: the trees point into it
    std::map<std::string, Definition, std::less<>> definitions;
    size_t outputLimit = 0;
    bool parsed = false;
    bool finalized = false;

    // Filled by finalize. Compiled entries never move: operands and template calls point at them.
    std::map<std::tuple<std::string, EscapeContext>, std::unique_ptr<Compiled>> compiled;
    std::map<std::string, const Compiled*, std::less<>> entries;  // whole-page templates
    std::map<std::string, Error, std::less<>> failures;           // templates whose escaping failed
};

// Parses `text` into `set`, defining `file` and the templates it defines.
Status parseFile(SetState& set, std::string_view file, std::string_view text);

// The built-in function of that name, or Builtin::None.
Builtin builtinNamed(std::string_view name);

// Points every function operand of the parsed templates at its host function or built-in.
void resolveFunctions(SetState& set);

// Escapes every defined template as a whole-page template (start and end in HTML text),
// recording each result in `entries` or `failures`; the set's own template first.
void escapeAll(SetState& set);

// Runs a compiled template.
Status run(const SetState& set, const Compiled& entry, std::string& out, const Value& data);

// Applies the escapers to a value, appending to `out`; `scratch` holds intermediate text.
void applyEscapers(std::span<const Escaper> escapers, const Value& value, std::string& out, std::string& scratchA,
                   std::string& scratchB);

// The explicit escaping functions offered to templates.
void appendHtmlEscaped(std::string& out, std::string_view text);  // Go's HTMLEscapeString
void appendJsEscaped(std::string& out, std::string_view text);    // Go's JSEscapeString

}  // namespace palisor::tmpl::detail
