// The hub page: items of one kind per tab, install and remove (collections, parsers, scenarios),
// and a hub update followed by an upgrade; all through cscli.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class HubHandler {
public:
    explicit HubHandler(Deps d) : deps(std::move(d)) {}
    void List(http::ResponseWriter& w, http::Request& r) const;
    void Install(http::ResponseWriter& w, http::Request& r) const;
    void Remove(http::ResponseWriter& w, http::Request& r) const;
    void Update(http::ResponseWriter& w, http::Request& r) const;

private:
    void change(http::ResponseWriter& w, http::Request& r, bool install) const;
    Deps deps;
};

HubHandler NewHubHandler(Deps deps);

}  // namespace palisor::handlers
