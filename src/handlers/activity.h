// The Activity page: the most recent changes made through the dashboard, newest first, from the
// audit trail's memory.
#pragma once

#include "handlers/helpers.h"

namespace palisor::handlers {

class ActivityHandler : public PageHandler {
public:
    using PageHandler::PageHandler;
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
};

ActivityHandler NewActivityHandler(Deps deps);

}  // namespace palisor::handlers
