// The decisions page: list (filtered, 50 to a page) from the engine snapshot, add by hand and
// delete one or many through cscli.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class DecisionsHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void List(http::ResponseWriter& w, http::Request& r) const;
    void Add(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;
};

DecisionsHandler NewDecisionsHandler(Deps deps);

}  // namespace palisor::handlers
