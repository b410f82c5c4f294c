// Metrics page.
#include "handlers/metrics.h"

#include <fmt/format.h>

#include <chrono>

namespace palisor::handlers {
namespace {

constexpr auto PageTimeout = std::chrono::seconds(30);

}  // namespace

MetricsHandler NewMetricsHandler(Deps deps) { return MetricsHandler(std::move(deps)); }

void MetricsHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    MetricsData data;
    // This page reads no flash from its query.
    static_cast<PageData&>(data) = NewPageData(r, "Metrics", deps.CLIAvailable, deps.PollInterval);
    if (deps.CLIAvailable) {
        auto ctx = Context::withTimeout(r.context(), PageTimeout);
        CancelGuard cancel(ctx);
        auto metrics = deps.CLI->GetMetrics(ctx);
        if (metrics) {
            data.Sections = std::move(metrics->Sections);
            data.RawOutput = std::move(metrics->Raw);
        } else {
            data.Flash = FlashMessage{"error", failureMessage("cscli error", metrics.error())};
        }
    }
    deps.Renderer->Render(w, "metrics", data);
}

}  // namespace palisor::handlers
