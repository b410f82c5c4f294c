// The alerts page: list through the Local API (filtered, 50 to a page) and delete one or many.
// Every page costs about what the first one costs (see alerts.cpp).
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class AlertsHandler {
public:
    explicit AlertsHandler(Deps d) : deps(std::move(d)) {}
    void List(http::ResponseWriter& w, http::Request& r) const;
    void Delete(http::ResponseWriter& w, http::Request& r) const;

private:
    // Up to PageFetch rows of page `page` (from 1) of the filter's listing.
    Result<std::vector<crowdsec::AlertRow>> pageRows(const Context& ctx, const crowdsec::AlertFilter& filter,
                                                     int64_t page) const;
    // The download of the filtered list (?format=csv or json).
    void exportList(http::ResponseWriter& w, http::Request& r, std::string_view format,
                    const crowdsec::AlertFilter& filter) const;

    Deps deps;
};

AlertsHandler NewAlertsHandler(Deps deps);

}  // namespace palisor::handlers
