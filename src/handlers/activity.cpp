// Activity page. It reads memory only: no engine request, no cscli.
#include "handlers/activity.h"

#include "base/text.h"
#include "handlers/format.h"

namespace palisor::handlers {
namespace {

// Whether `entry` passes the page's filter: each field given is a part of the entry's (any case),
// the value one of any of its values; the outcome one of "ok", "failed", "unknown".
bool passes(const AuditEntry& entry, const ActivityFilter& f) {
    auto within = [](std::string_view text, std::string_view part) {
        return part.empty() || asciiLower(text).find(asciiLower(part)) != std::string::npos;
    };
    if (!within(entry.Action, f.Action) || !within(entry.User, f.User)) return false;
    if (!f.Value.empty()) {
        bool found = false;
        for (const AuditValue& value : entry.Values) found = found || within(value.Value, f.Value);
        if (!found) return false;
    }
    if (f.Outcome == "ok") return entry.OK;
    if (f.Outcome == "failed") return !entry.OK && !entry.Unknown;
    if (f.Outcome == "unknown") return entry.Unknown;
    return true;
}

}  // namespace

ActivityHandler NewActivityHandler(Deps deps) { return ActivityHandler(std::move(deps)); }

void ActivityHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    ActivityData data;
    static_cast<PageData&>(data) = NewPageData(r, "Activity", deps);
    FormValues query = r.query();
    ActivityFilter& f = data.Filter;
    f.Action = std::string(trimSpace(query.get("action")));
    f.User = std::string(trimSpace(query.get("user")));
    f.Value = std::string(trimSpace(query.get("value")));
    f.Outcome = query.get("outcome");
    if (f.Outcome != "ok" && f.Outcome != "failed" && f.Outcome != "unknown") f.Outcome.clear();
    data.SignIns = query.get("show") == "sign-ins";
    data.Filtered = !f.Action.empty() || !f.User.empty() || !f.Value.empty() || !f.Outcome.empty();
    std::vector<AuditEntry> held = data.SignIns ? deps.Audit->recentSignIns() : deps.Audit->recent();
    data.Held = static_cast<int64_t>(held.size());
    for (AuditEntry& entry : held) {
        if (passes(entry, f)) data.Entries.push_back(std::move(entry));
    }
    data.Kept = static_cast<int64_t>(MaxAuditEntries);
    data.File = deps.Audit->file();
    if (auto trouble = deps.Audit->fileTrouble()) {
        data.Troubled = true;
        data.Trouble = std::move(*trouble);
    }
    deps.Renderer->Render(w, "activity", data);
}

}  // namespace palisor::handlers
