// The alerts page: list from the engine snapshot's index (filtered, sorted, 50 to a page) and
// delete one or many through the Local API. Every page costs about what the first one costs (see
// alerts.cpp).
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
