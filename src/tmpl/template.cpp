// Template sets: parsing files into one namespace, the one-time finalize step (functions
// resolved, every template escaped), execution over the then immutable state.
#include "tmpl/template.h"

#include <fmt/format.h>

#include "base/text.h"
#include "tmpl/tree.h"

namespace palisor::tmpl {

Set::Set(std::string name) : state(std::make_unique<detail::SetState>()) { state->name = std::move(name); }
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

const std::string& Set::name() const { return state->name; }

Status Set::setFuncs(FuncMap funcs) {
    if (state->parsed) return Error("html/template: cannot change functions after Parse");
    // Replaces the whole map, so functions from an earlier setFuncs or addFuncs call are dropped;
    // addFuncs merges instead, and a repeated name takes the newer function.
    state->funcs = std::move(funcs);
    return Ok();
}

Status Set::addFuncs(const FuncMap& funcs) {
    if (state->parsed) return Error("html/template: cannot change functions after Parse");
    for (const auto& [name, function] : funcs) state->funcs.insert_or_assign(name, function);
    return Ok();
}

void Set::setOutputLimit(size_t bytes) { state->outputLimit = bytes; }

Status Set::parse(std::string_view path, std::string_view text) {
    if (state->finalized) return Error("html/template: cannot Parse after Execute");
    return detail::parseFile(*state, path, text);
}

Status Set::finalize() {
    if (!state->finalized) {
        // Set before the work starts: a second call skips both steps, and entry() below refuses to
        // look anything up while the flag is false.
        state->finalized = true;
        detail::resolveFunctions(*state);
        detail::escapeAll(*state);
    }
    // Only the set's own template decides the result. Errors of other templates wait in the
    // failures map until executeTemplate asks for them.
    auto main = entry(state->name);
    if (!main) return main.error();
    return Ok();
}

// A name is looked up among the usable templates first, then among the recorded failures. The last
// two messages cover a name found in neither, with separate wording for the set's own template.
Result<const detail::Compiled*> Set::entry(std::string_view name) const {
    if (!state->finalized) return Error(fmt::format("html/template: {} executed before finalize", quote(name)));
    if (auto it = state->entries.find(name); it != state->entries.end()) return it->second;
    if (auto it = state->failures.find(name); it != state->failures.end()) return it->second;
    if (name == state->name) {
        return Error(fmt::format("html/template: {} is an incomplete or empty template", quote(name)));
    }
    return Error(fmt::format("html/template: {} is undefined", quote(name)));
}

Status Set::execute(std::string& out, const Value& data) const { return executeTemplate(out, state->name, data); }

Status Set::executeTemplate(std::string& out, std::string_view name, const Value& data) const {
    // A failed lookup returns here, before anything could be written to out.
    PALISOR_ASSIGN_OR_RETURN(const detail::Compiled* compiled, entry(name));
    return detail::run(*state, *compiled, out, data);
}

// Asks the definitions rather than the entries, so it needs no finalize() and ignores whether
// escaping succeeded.
bool Set::has(std::string_view name) const { return state->definitions.find(name) != state->definitions.end(); }

}  // namespace palisor::tmpl
