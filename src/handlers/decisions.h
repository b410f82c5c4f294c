// The decisions page: list (filtered, 50 to a page) from the engine snapshot, add by hand and
// delete one or many through cscli.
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
