// Metrics page: the tables of one `cscli metrics` run, stamped with the time of the answer, each
// ordered by its count; "engine unreachable" when the run fails (the engine serves the figures).
// With the engine stopped, cscli metrics now and then logs its fatal error and still exits 0
// having printed nothing: an empty answer counts as one only while the engine answers.
#include "handlers/metrics.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "handlers/format.h"

namespace palisor::handlers {
namespace {

constexpr auto PageTimeout = std::chrono::seconds(30);
// The read, as the engine snapshot remembers its last good answer.
constexpr std::string_view MetricsSource = "metrics";

}  // namespace

MetricsHandler NewMetricsHandler(Deps deps) { return MetricsHandler(std::move(deps)); }

void MetricsHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    MetricsData data;
    // This page reads no flash from its query.
    static_cast<PageData&>(data) = NewPageData(r, "Metrics", deps);
    if (deps.CLIAvailable) {
        auto ctx = Context::withTimeout(r.context(), PageTimeout);
        CancelGuard cancel(ctx);
        auto metrics = deps.CLI->GetMetrics(ctx);
        if (metrics && metrics->Sections.empty() && trimSpace(metrics->Raw).empty() && !deps.Engine->healthy(ctx)) {
            metrics = Error(ErrorCode::Unavailable,
                            "cscli metrics printed nothing, and the engine's Local API does not answer");
        }
        if (metrics) {
            deps.Engine->answered(MetricsSource);
            data.SnapshotAt = utcClock(crowdsec::engineNow());
            data.Sections = std::move(metrics->Sections);
            for (crowdsec::MetricsSection& section : data.Sections) tidyMetricsSection(section);
            data.RawOutput = std::move(metrics->Raw);
        } else {
            data.Down = engineDown(deps, MetricsSource, "Metrics", metrics.error());
        }
    }
    deps.Renderer->Render(w, "metrics", data);
}

}  // namespace palisor::handlers
