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
    // Without `withCharts` the page has no charts' section and its poll's fragment is empty (the
    // benchmarks' page to compare with).
    explicit DashboardHandler(Deps d, bool withCharts = true);
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
    void Charts(http::ResponseWriter& w, http::Request& r) const;

private:
    // The drawn charts, shared by the page and its poll (and by the copies of this handler), and
    // drawn again as soon as the snapshot reads a new index version; null without charts.
    std::shared_ptr<ChartsSection> charts;
};

class APIHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void Stats(http::ResponseWriter& w, http::Request& r) const;
    void Health(http::ResponseWriter& w, http::Request& r) const;
};

DashboardHandler NewDashboardHandler(Deps deps, bool withCharts = true);
APIHandler NewAPIHandler(Deps deps);

}  // namespace palisor::handlers
