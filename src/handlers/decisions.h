// The decisions page: list (filtered, 50 to a page), add by hand, delete one or many; all
// through cscli.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class DecisionsHandler {
public:
    explicit DecisionsHandler(Deps d) : deps(std::move(d)) {}
    void List(http::ResponseWriter& w, http::Request& r) const;
    void Add(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;

private:
    Deps deps;
};

DecisionsHandler NewDecisionsHandler(Deps deps);

}  // namespace palisor::handlers
