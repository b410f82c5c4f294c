// The Allowlist page (/allowlist): the entries of Palisor's whitelist parser in the engine's
// configuration, each with its reason, author, time and the active decisions it covers; adding
// (canonical addresses and ranges, never every address, a confirmation for a wide range) and
// removing entries, each checked by the engine's configuration test and audited; the deletion of
// the decisions on allowlisted values, which the whitelist does not stop; the other whitelist
// parsers the engine loads, read-only; and the reload the changes wait for.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

// The most decisions one press of a removal deletes: each goes through cscli.
inline constexpr size_t MaxDecisionsPerRemoval = 50;

class AllowlistHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void List(http::ResponseWriter& w, http::Request& r) const;
    // POST /allowlist/add: value, reason, and wide=yes for a range wider than /16 or /48.
    void Add(http::ResponseWriter& w, http::Request& r) const;
    // POST /allowlist/remove: value.
    void Remove(http::ResponseWriter& w, http::Request& r) const;
    // POST /allowlist/unban: the active decisions on the values an allowlisted `value` holds, or
    // the posted `id`s (each on an allowlisted value); `back` the page to return to.
    void Unban(http::ResponseWriter& w, http::Request& r) const;
};

AllowlistHandler NewAllowlistHandler(Deps deps);

}  // namespace palisor::handlers
