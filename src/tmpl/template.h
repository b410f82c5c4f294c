// Template sets: Go text/template syntax with html/template's contextual escaping.
//
//   tmpl::Set set("dashboard.html");
//   set.setFuncs(funcs);                                   // before parsing
//   Status s = set.parse("templates/layouts/base.html", layoutText);
//   s = set.parse("templates/pages/dashboard.html", pageText);
//   std::string out;
//   Status e = set.execute(out, tmpl::toValue(page));      // runs the template "dashboard.html"
//
// Each parsed file defines a template named after its base name (its top-level text) plus the
// templates it defines with {{define}} or {{block}}; a later non-empty definition replaces an
// earlier one. Before the first execution (or at finalize()) an escaping pass walks the templates
// through the HTML they produce and fixes the escaper of every output action; execution then only
// applies them. Execution appends to `out`; on failure `out` is left as it was.
//
// A parsed set may be executed from several threads at once. Parsing and setFuncs are not
// thread-safe and are refused once the set has been finalized.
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

// A host function: receives the evaluated arguments (the piped value last) and returns a value or
// an error; an error stops the execution, which then fails with it.
using Function = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

namespace detail {
struct SetState;
}

class Set {
public:
    // `name` is the template that execute() runs: the base name of the page file.
    explicit Set(std::string name);
    ~Set();
    Set(Set&&) noexcept;
    Set& operator=(Set&&) noexcept;

    const std::string& name() const;

    // Installs host functions; they are looked up while parsing, so install them first. Names
    // given here take precedence over the built-ins.
    void setFuncs(FuncMap funcs);
    // Adds functions to those already installed.
    void addFuncs(const FuncMap& funcs);

    // Parses one file; `path` gives its base name, under which its top-level text is defined.
    Status parse(std::string_view path, std::string_view text);

    // Runs the escaping pass of the set's own template (done at first execution otherwise).
    // Further parse() calls are refused afterwards.
    Status finalize();

    // Runs the template named like the set.
    Status execute(std::string& out, const Value& data) const;
    template <class T>
    Status execute(std::string& out, const T& data) const {
        return execute(out, toValue(data));
    }
    // Runs the named template (escaped on its first use as a whole-page template).
    Status executeTemplate(std::string& out, std::string_view name, const Value& data) const;

    // True when a template of that name is defined (with a non-empty body or not).
    bool has(std::string_view name) const;

    // Limits the bytes one execution may write (0: no limit); an execution that would exceed it
    // fails with "output limit exceeded".
    void setOutputLimit(size_t bytes);

private:
    std::unique_ptr<detail::SetState> state;
};

}  // namespace palisor::tmpl
