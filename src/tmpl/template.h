// Template sets: Go text/template syntax with html/template's contextual escaping. What it
// follows of Go, where it departs on purpose and the lifetime rules: src/tmpl/README.md.
//
//   tmpl::Set set("dashboard.html");
//   Status s = set.setFuncs(funcs);                        // before the first parse
//   s = set.parse("templates/layouts/base.html", layoutText);
//   s = set.parse("templates/pages/dashboard.html", pageText);
//   s = set.finalize();                                    // once, before any execution
//   std::string out;
//   Status e = set.execute(out, tmpl::toValue(page));      // runs the template "dashboard.html"
//
// Each parsed file defines a template named after its base name (its top-level text) plus the
// templates it defines with {{define}} or {{block}}; a later non-empty definition replaces an
// earlier one. finalize() resolves the functions the templates call and runs the escaping pass
// over every template, fixing the escaper of every output action; execution then only applies
// them. Execution appends to `out`; on failure `out` is left as it was.
//
// Building a set (setFuncs, parse, finalize) is not thread-safe; a finalized set is immutable and
// may be executed from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tmpl/convert.h"
#include "tmpl/value.h"

namespace palisor::tmpl {

// The escaping of an output action, for code that writes a template's markup without running
// it: a value in HTML text or in a quoted attribute (as {{.Label}} or id="{{.ID}}"), and a URL
// as the whole value of a quoted URL attribute (as href="{{.Href}}": a URL of another scheme than
// http, https or mailto becomes "#ZgotmplZ", bytes no URL holds are percent-encoded, then
// escaped). Both append to `out`.
void appendHtmlText(std::string& out, std::string_view text);
void appendUrlAttribute(std::string& out, std::string_view url);

// A host function: receives the evaluated arguments (the piped value last) and returns a value or
// an error; an error stops the execution, which then fails with it.
using Function = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

namespace detail {
struct SetState;
struct Compiled;
}  // namespace detail

class Set {
public:
    // `name` is the template that execute() runs: the base name of the page file.
    explicit Set(std::string name);
    ~Set();
    Set(Set&&) noexcept;
    Set& operator=(Set&&) noexcept;

    const std::string& name() const;

    // Installs host functions; names given here take precedence over the built-ins. Refused once
    // a file has been parsed: the parsed templates refer to the functions installed then.
    Status setFuncs(FuncMap funcs);
    // Adds functions to those already installed; refused after parsing likewise.
    Status addFuncs(const FuncMap& funcs);

    // Parses one file; `path` gives its base name, under which its top-level text is defined.
    // Refused after finalize().
    Status parse(std::string_view path, std::string_view text);

    // Resolves functions and escapes every template, once; reports the escaping result of the
    // set's own template (the other templates' results are reported when they are executed).
    // Calling it again reports the same result.
    Status finalize();

    // Runs the template named like the set; fails on a set not yet finalized.
    Status execute(std::string& out, const Value& data) const;
    template <class T>
    Status execute(std::string& out, const T& data) const {
        return execute(out, toValue(data));
    }
    // Runs the named template as a whole page.
    Status executeTemplate(std::string& out, std::string_view name, const Value& data) const;

    // True when a template of that name is defined (with a non-empty body or not).
    bool has(std::string_view name) const;

    // Limits the bytes one execution may write (0: no limit); an execution that would exceed it
    // fails with "output limit exceeded". Set it while building the set, not while it runs.
    void setOutputLimit(size_t bytes);

private:
    // The escaped whole-page template of that name, or why there is none.
    Result<const detail::Compiled*> entry(std::string_view name) const;

    std::unique_ptr<detail::SetState> state;
};

}  // namespace palisor::tmpl
