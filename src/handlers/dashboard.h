// The dashboard page ("/"), the fragment of its charts that its script fetches at every poll
// ("/dashboard/charts"), and the JSON status API behind its live counters and the layout's health
// badge ("/api/v1/stats", "/api/v1/health").
#pragma once

#include <memory>

#include "handlers/dashboard_charts.h"
#include "handlers/helpers.h"

namespace palisor::handlers {

class DashboardHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
    void Charts(http::ResponseWriter& w, http::Request& r) const;

private:
    // The drawn charts, shared by the page and its poll (and by the copies of this handler).
    std::shared_ptr<ChartsSection> charts = std::make_shared<ChartsSection>();
};

class APIHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void Stats(http::ResponseWriter& w, http::Request& r) const;
    void Health(http::ResponseWriter& w, http::Request& r) const;
};

DashboardHandler NewDashboardHandler(Deps deps);
APIHandler NewAPIHandler(Deps deps);

}  // namespace palisor::handlers
