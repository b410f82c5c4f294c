// Template sets: parsing files into one namespace, the one-time escaping pass, execution.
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

void Set::setFuncs(FuncMap funcs) { state->funcs = std::move(funcs); }

void Set::addFuncs(const FuncMap& funcs) {
    for (const auto& [name, function] : funcs) state->funcs.insert_or_assign(name, function);
}

void Set::setOutputLimit(size_t bytes) { state->outputLimit = bytes; }

Status Set::parse(std::string_view path, std::string_view text) {
    std::lock_guard lock(state->mutex);
    if (state->finalized) return Error("html/template: cannot Parse after Execute");
    return detail::parseFile(*state, path, text);
}

Status Set::finalize() {
    std::lock_guard lock(state->mutex);
    state->finalized = true;
    if (state->definitions.find(state->name) == state->definitions.end())
        return Error(fmt::format("html/template: {} is an incomplete or empty template", quote(state->name)));
    auto entry = detail::escapeEntry(*state, state->name);
    if (!entry) return entry.error();
    return Ok();
}

Status Set::execute(std::string& out, const Value& data) const { return executeTemplate(out, state->name, data); }

Status Set::executeTemplate(std::string& out, std::string_view name, const Value& data) const {
    const detail::Compiled* entry = nullptr;
    {
        std::lock_guard lock(state->mutex);
        state->finalized = true;
        if (name == state->name && state->definitions.find(name) == state->definitions.end())
            return Error(fmt::format("html/template: {} is an incomplete or empty template", quote(name)));
        auto escaped = detail::escapeEntry(*state, name);
        if (!escaped) return escaped.error();
        entry = *escaped;
    }
    return detail::run(*state, *entry, out, data);
}

bool Set::has(std::string_view name) const {
    std::lock_guard lock(state->mutex);
    return state->definitions.find(name) != state->definitions.end();
}

}  // namespace palisor::tmpl
