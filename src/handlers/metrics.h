// The metrics page: the tables `cscli metrics` prints, one panel each, or its raw text when no
// table is recognised.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class MetricsHandler {
public:
    explicit MetricsHandler(Deps d) : deps(std::move(d)) {}
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

private:
    Deps deps;
};

MetricsHandler NewMetricsHandler(Deps deps);

}  // namespace palisor::handlers
