// The metrics page: the tables `cscli metrics` prints, one panel each, or its raw text when no
// table is recognised.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class MetricsHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

MetricsHandler NewMetricsHandler(Deps deps);

}  // namespace palisor::handlers
