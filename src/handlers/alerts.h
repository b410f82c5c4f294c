// The alerts page: list from the engine snapshot's index (filtered, sorted, 50 to a page) and
// delete one or many through the Local API. Every page costs about what the first one costs (see
// alerts.cpp).
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class AlertsHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void List(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;
};

AlertsHandler NewAlertsHandler(Deps deps);

}  // namespace palisor::handlers
