// Activity page. It reads memory only: no engine request, no cscli.
#include "handlers/activity.h"

namespace palisor::handlers {

// Copies the audit trail's recent changes, its cap and the path of its file into the page data and
// renders them; trouble with that file adds a flag and its text, while the changes are listed
// either way.
ActivityHandler NewActivityHandler(Deps deps) { return ActivityHandler(std::move(deps)); }

void ActivityHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    ActivityData data;
    static_cast<PageData&>(data) = NewPageData(r, "Activity", deps);
    data.Entries = deps.Audit->recent();
    data.Kept = static_cast<int64_t>(MaxAuditEntries);
    data.File = deps.Audit->file();
    if (auto trouble = deps.Audit->fileTrouble()) {
        data.Troubled = true;
        data.Trouble = std::move(*trouble);
    }
    deps.Renderer->Render(w, "activity", data);
}

}  // namespace palisor::handlers
