// The alerts page: list through the Local API (filtered, 50 to a page) and delete one or many.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class AlertsHandler {
public:
    explicit AlertsHandler(Deps d) : deps(std::move(d)) {}
    void List(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;

private:
    Deps deps;
};

AlertsHandler NewAlertsHandler(Deps deps);

}  // namespace palisor::handlers
