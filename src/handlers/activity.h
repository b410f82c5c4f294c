// The Activity page: the most recent changes made through the dashboard, newest first, from the
// audit trail's memory.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class ActivityHandler {
public:
    explicit ActivityHandler(Deps d) : deps(std::move(d)) {}
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

private:
    Deps deps;
};

ActivityHandler NewActivityHandler(Deps deps);

}  // namespace palisor::handlers
