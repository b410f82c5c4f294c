// The Allowlist page and its forms.
#include "handlers/allowlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "crowdsec/allowlist.h"
#include "crowdsec/write_outcome.h"
#include "handlers/allowlisted.h"
#include "handlers/deletions.h"
#include "handlers/engine.h"
#include "handlers/engine_pages.h"
#include "handlers/format.h"
#include "middleware/session.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view PagePath = "/allowlist";
constexpr auto PageTimeout = 30s;
// An edit runs the engine's configuration test, which may take up to its own limit.
constexpr auto EditTimeout = crowdsec::ConfigTestLimit + 30s;
// One deadline for the whole request: reading the whitelists, reading the index and every deletion
// share the same context, so slow reads leave less time for the deletions.
constexpr auto UnbanTimeout = 90s;
// The read of the whitelists, as the engine snapshot remembers its last good answer.
constexpr std::string_view WhitelistsSource = "whitelists";
// Decisions a page names (the count says how many there are).
constexpr size_t NamedDecisions = 10;
// Caps the rows, not the count: with 35 decisions flagged the page gets 20 rows and a FlaggedCount
// of 35.
constexpr size_t FlaggedShown = 20;
// The value of the field "wide" that confirms a range wider than /16 or /48.
constexpr std::string_view WideConfirmed = "yes";

// The page after an add: the entry and what it covers.
std::string addedPage(const std::string& value) {
    FormValues query;
    // List reads this parameter back to highlight the new entry and name the decisions it covers.
    query.add("added", value);
    return listURL(PagePath, query);
}

// Makes one row for a node, not for a file: a file with three nodes gives three rows that share
// File, Stage and PostOverflow.
WhitelistRow whitelistRow(const crowdsec::WhitelistFile& file, const crowdsec::WhitelistNode& node) {
    WhitelistRow row;
    row.Name = node.Name.empty() ? std::string("(no name)") : node.Name;
    row.File = file.Path;
    row.Stage = file.Stage;
    row.PostOverflow = file.PostOverflow;
    row.Reason = node.Reason;
    row.Filter = node.Filter;
    for (const crowdsec::WhitelistItem& item : node.IPs) row.IPs.push_back(item.Value);
    for (const crowdsec::WhitelistItem& item : node.CIDRs) row.CIDRs.push_back(item.Value);
    row.Expressions = node.Expressions;
    return row;
}

AllowlistRow entryRow(const crowdsec::AllowlistEntry& entry, crowdsec::EngineTime now) {
    AllowlistRow row;
    row.Value = entry.Value;
    row.Kind = entry.Value.find('/') == std::string::npos ? "address" : "range";
    row.Reason = entry.Reason;
    row.By = entry.By;
    // A time that does not parse is shown as it stands in the entry, and an empty one as a dash;
    // AddedAgo stays unset in both cases.
    if (auto at = crowdsec::parseEngineTime(entry.At)) {
        row.Added = utcTime(*at);
        row.AddedAgo = relativeTime(*at, now);
    } else {
        row.Added = entry.At.empty() ? std::string("—") : entry.At;
    }
    return row;
}

}  // namespace

AllowlistHandler NewAllowlistHandler(Deps deps) { return AllowlistHandler(std::move(deps)); }

// The page gives up as little as it can. Without cscli, Control or State it renders only the
// header data and the reload panel; when the whitelists cannot be read it shows why; when only the
// decisions are missing it still lists every entry, with the counts left unknown.
void AllowlistHandler::List(http::ResponseWriter& w, http::Request& r) const {
    AllowlistData data;
    static_cast<PageData&>(data) = NewPageData(r, "Allowlist", deps);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) data.Flash = std::move(flash);
    FormValues query = r.query();
    data.WideAsked = query.get("wide") == "1";
    data.Reload = reloadPanel(deps, std::string(PagePath));
    // Also guards the pointers: everything after the early return below dereferences deps.State
    // without testing it again.
    data.CanChange = deps.CLIAvailable && deps.Control && deps.State;
    if (!data.CanChange) {
        deps.Renderer->Render(w, "allowlist", data);
        return;
    }
    auto ctx = Context::withTimeout(r.context(), PageTimeout);
    CancelGuard cancel(ctx);
    auto view = deps.State->whitelists(ctx);
    if (!view) {
        data.Down = engineDown(deps, WhitelistsSource, "The engine's whitelists", view.error());
        deps.Renderer->Render(w, "allowlist", data);
        return;
    }
    // Must name the same source as the engineDown call above, since the last good answer is
    // remembered by that name.
    deps.Engine->answered(WhitelistsSource);
    const WhitelistView& lists = **view;
    data.Read.At = utcClock(lists.ReadAt);
    data.File = lists.OwnPath;
    data.FileProblem = lists.OwnProblem;
    for (const crowdsec::WhitelistFile& file : lists.Others.Files) {
        for (const crowdsec::WhitelistNode& node : file.Nodes) data.Others.push_back(whitelistRow(file, node));
    }
    data.Unreadable = lists.Others.Unreadable;

    // The active decisions come from the snapshot; without them the counts are unknown, not zero.
    auto index = deps.Engine->alerts(Context::withTimeout(ctx, SnapshotLookupWait));
    data.DecisionsUnknown = !index;
    // One instant serves every row and count, so a decision expiring while the page is built
    // cannot be active in one figure and expired in another.
    crowdsec::EngineTime now = crowdsec::engineNow();
    std::string added;
    // The parameter comes from the URL, so it goes through the same check as a typed value, which
    // also gives it the form entries are compared in. If it fails, added stays empty and no row is
    // highlighted.
    if (auto value = crowdsec::checkAllowlistValue(query.get("added"))) added = value->Value;
    for (const crowdsec::AllowlistEntry& entry : lists.Own) {
        AllowlistRow row = entryRow(entry, now);
        auto network = crowdsec::networkOf(entry.Value);
        // Only the total is wanted here, so no decisions are asked for by name. Without an index
        // or a readable network Covered is left unset, which is not the same as zero.
        if (index && network) row.Covered = decisionsWithin(**index, *network, now, 0).total;
        row.Highlight = !added.empty() && entry.Value == added;
        if (row.Highlight) {
            data.Added = entry.Value;
            if (index && network) {
                // Looks a second time, now with names, for the highlighted entry alone; the other
                // rows need just their count.
                AllowlistedDecisions covers = decisionsWithin(**index, *network, now, NamedDecisions);
                data.AddedCoversShown = std::move(covers.shown);
                data.AddedCoverCount = covers.total;
            }
        }
        data.Entries.push_back(std::move(row));
    }
    if (index) {
        AllowlistedDecisions flagged = allowlistedDecisions(**index, lists.Matcher, now, FlaggedShown);
        data.Flagged = std::move(flagged.shown);
        data.FlaggedCount = flagged.total;
    }
    deps.Renderer->Render(w, "allowlist", data);
}

namespace {

// The check of an allowlist change whose outcome is not known: Palisor's file read again, where
// the entry for `value` is wanted (an add) or not (a removal).
crowdsec::Check allowlistHolds(const Deps& deps, std::string value, bool wanted) {
    // The value is moved into the check, but deps is held by reference: the check must run before
    // the handler's deps go away, as it does when settle is called within the request.
    return [&deps, value = std::move(value), wanted](const Context& ctx) -> Result<crowdsec::Finding> {
        // Comes before the read, so that the answer is not a view taken before the attempted
        // change.
        deps.State->whitelistsChanged();
        PALISOR_ASSIGN_OR_RETURN(std::shared_ptr<const WhitelistView> view, deps.State->whitelists(ctx));
        // A problem with the file is an error, not an absence. Otherwise a removal could be
        // reported as done merely because the entries could not be read; as an error it leaves the
        // outcome unknown.
        if (!view->OwnProblem.empty()) return Error(view->OwnProblem);
        bool held = std::any_of(view->Own.begin(), view->Own.end(),
                                [&](const crowdsec::AllowlistEntry& e) { return e.Value == value; });
        // Done means the file agrees with the wish. For a removal wanted is false: an entry still
        // held gives true == false, not done, and one that is absent gives false == false, done.
        return crowdsec::Finding{held == wanted,
                                 fmt::format("the allowlist {} {}", held ? "holds" : "does not hold", value)};
    };
}

}  // namespace

void AllowlistHandler::Add(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath, {"value", "reason"})) return;
    const FormValues& form = r.form();
    std::string typedValue(trimSpace(form.get("value")));
    std::string reason(trimSpace(form.get("reason")));
    // Sends the typed value and reason back with each refusal, so the form can be filled in again.
    auto refuse = [&](std::string_view message, std::string_view to = PagePath) {
        flashRedirect(w, r, withTyped(to, {{"value", typedValue}, {"reason", reason}}), "error", message);
    };
    if (!deps.CLIAvailable || !deps.Control || !deps.State) return refuse("cscli not available");
    auto value = crowdsec::checkAllowlistValue(typedValue);
    if (!value) return refuse(value.error().text());
    if (reason.empty()) {
        return refuse("Give the entry a reason: it is kept with the entry and shown wherever the value is");
    }
    if (Status s = crowdsec::checkAllowlistText("reason", reason); !s) return refuse(s.error().text());
    // A wide range takes two posts. The first returns to the page with wide=1, which only makes
    // List set WideAsked; the entry is added when the form itself then posts wide=yes.
    if (!value->Warning.empty() && form.get("wide") != WideConfirmed) {
        flashRedirect(
            w, r, withTyped("/allowlist?wide=1", {{"value", value->Value}, {"reason", reason}}), "warning",
            fmt::format("Not added yet: {}. Tick \"Allowlist this wide range\" to add it anyway.", value->Warning));
        return;
    }
    // The author is the session's user, never a form field.
    crowdsec::AllowlistEntry entry{value->Value, reason, middleware::UserFromContext(r), ""};
    auto ctx = Context::withTimeout(r.context(), EditTimeout);
    CancelGuard cancel(ctx);
    auto outcome = deps.Control->AddAllowlistEntry(ctx, entry);
    std::vector<AuditValue> values{{"value", entry.Value}, {"reason", reason}};
    // Called before the outcome is looked at, because a failed edit may have changed the file all
    // the same.
    deps.State->whitelistsChanged();
    if (!outcome) {
        std::string subject = fmt::format("the allowlist entry {}", entry.Value);
        // The audit gets the settled outcome rather than the bare error: after a failure that may
        // have acted, settle runs the check under its own deadline, even if this request's has run
        // out.
        recordOutcome(*deps.Audit, r, std::move(values),
                      crowdsec::settle(outcome.error(), allowlistHolds(deps, entry.Value, true)), subject);
        return refuse(failureMessage("The allowlist was not changed", outcome.error()));
    }
    deps.Audit->record(r, std::move(values), Ok());
    deps.State->noteChange(fmt::format("allowlist: {} added", entry.Value));
    std::string checked =
        outcome->checked ? std::string(" (the engine's configuration test passed with it)")
                         : fmt::format(" (not checked with the engine's configuration test: {})", outcome->unchecked);
    flashRedirect(w, r, addedPage(entry.Value), "success",
                  fmt::format("Added {} to the allowlist{}. {}", entry.Value, checked, reloadNote(deps)));
}

void AllowlistHandler::Remove(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    std::string typedValue(trimSpace(r.form().get("value")));
    if (!deps.CLIAvailable || !deps.Control || !deps.State) {
        flashRedirect(w, r, PagePath, "error", "cscli not available");
        return;
    }
    auto value = crowdsec::checkAllowlistValue(typedValue);
    if (!value) {
        flashRedirect(w, r, PagePath, "error", value.error().text());
        return;
    }
    auto ctx = Context::withTimeout(r.context(), EditTimeout);
    CancelGuard cancel(ctx);
    auto outcome = deps.Control->RemoveAllowlistEntry(ctx, value->Value);
    deps.State->whitelistsChanged();
    if (!outcome) {
        std::string subject = fmt::format("the allowlist entry {}", value->Value);
        // Same settling as in Add, but with wanted false: here the entry's absence is what counts
        // as done.
        recordOutcome(*deps.Audit, r, {{"value", value->Value}},
                      crowdsec::settle(outcome.error(), allowlistHolds(deps, value->Value, false)), subject);
        flashRedirect(w, r, PagePath, "error", failureMessage("The allowlist was not changed", outcome.error()));
        return;
    }
    deps.Audit->record(r, {{"value", value->Value}}, Ok());
    deps.State->noteChange(fmt::format("allowlist: {} removed", value->Value));
    // Zero is the number of entries left after the removal, so this note appears when the last one
    // goes.
    std::string empty = outcome->entries == 0
                            ? std::string(
                                  " The allowlist is empty now, so its file is gone (the engine refuses a "
                                  "whitelist without entries).")
                            : std::string();
    flashRedirect(w, r, PagePath, "success",
                  fmt::format("Removed {} from the allowlist: the engine raises alerts on it again once reloaded.{} {}",
                              value->Value, empty, reloadNote(deps)));
}

void AllowlistHandler::Unban(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    const FormValues& form = r.form();
    std::string back = controlBack(form.get("back"), PagePath);
    if (!deps.CLIAvailable || !deps.State) {
        flashRedirect(w, r, back, "error", "cscli not available");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), UnbanTimeout);
    CancelGuard cancel(ctx);
    auto view = deps.State->whitelists(ctx);
    auto index = deps.Engine->alerts(ctx);
    // Both reads are needed to tell which decisions are allowlisted, so either failure stops the
    // request before anything is deleted. If both failed, the whitelists' error is the one
    // reported.
    if (!view || !index) {
        const Error& error = view ? index.error() : view.error();
        flashRedirect(w, r, back, "error", failureMessage("Nothing was deleted", error));
        return;
    }
    crowdsec::EngineTime now = crowdsec::engineNow();
    std::vector<int64_t> ids;
    std::string value(trimSpace(form.get("value")));
    if (!value.empty()) {
        // Every active decision on the values an allowlisted value holds (an entry just added).
        auto network = crowdsec::networkOf(value);
        // Keeps the form from being used as a general delete by range: the posted value must
        // itself be covered by the whitelists before its decisions are collected.
        if (!network || (*view)->Matcher.covering(*network) == nullptr) {
            flashRedirect(w, r, back, "error", fmt::format("{} is not allowlisted: nothing was deleted", quote(value)));
            return;
        }
        ids = decisionsWithin(**index, *network, now, 0).ids;
    } else {
        // The posted decisions, or all of them (all=1), each still active on an allowlisted value.
        std::vector<int64_t> flagged = allowlistedDecisions(**index, (*view)->Matcher, now, 0).ids;
        if (form.get("all") == "1") {
            ids = flagged;
        } else {
            // Posted ids are only a choice among the decisions flagged right now. With 4 and 7
            // flagged and 7, 9 and 7 posted, just 7 is deleted, once.
            std::set<int64_t> allowed(flagged.begin(), flagged.end());
            for (int64_t id : parsedIDs(uniqueIDs(form.getAll("id")))) {
                if (allowed.contains(id)) ids.push_back(id);
            }
            // Separates ids that were posted but no longer qualify, an error, from a form with
            // none, which falls through to the milder message below.
            if (ids.empty() && !form.getAll("id").empty()) {
                flashRedirect(
                    w, r, back, "error",
                    "Nothing was deleted: the decisions are no longer active, or not on an allowlisted value");
                return;
            }
        }
    }
    if (ids.empty()) {
        flashRedirect(w, r, back, "info", "No active decision is left on an allowlisted value there.");
        return;
    }
    // Keeps the first ids in order: of 120, 50 go to deletion now and 70 wait for another press.
    if (ids.size() > MaxDecisionsPerRemoval) ids.resize(MaxDecisionsPerRemoval);
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (int64_t id : ids) texts.push_back(std::to_string(id));
    deleteAndReport(w, r, deps, ctx, back, "decision", texts, nameDecisions,
                    [&](const Context& within, int64_t id, const DeletionTarget* known) {
                        // The alert holding the decision is passed on when the lookup of names
                        // found it; a decision that is not known is still deleted by its id alone.
                        return deleteDecision(deps, within, id, known != nullptr ? known->holder : std::nullopt);
                    });
}

}  // namespace palisor::handlers
