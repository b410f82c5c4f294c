// Hub page and item pages.
#include "handlers/hub.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "base/text.h"
#include "crowdsec/write_outcome.h"
#include "handlers/format.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

// Serves the hub's list and item pages and the posted forms that change the hub, running cscli
// through the CLI client under a deadline for each request. A read fills a data record built on
// PageData and renders it, or tells what failed. A change passes the form preamble and the checks
// of kind and name, runs cscli, lets settle judge the answer, writes the audit trail and ends in a
// redirect with a flash. Removing an item that installed collections hold first leads to the
// item's page, whose form confirms it. Nothing is kept in the handler between requests; Listings
// lives for one.
constexpr auto ListTimeout = 30s;
constexpr auto ItemTimeout = 30s;  // the item and the listings that tell its members' states
// One deadline covers the whole change: the look at the parents before a removal, the cscli run
// itself and the look at the version after an upgrade.
constexpr auto ChangeTimeout = 120s;
constexpr auto UpdateTimeout = 180s;
// The update form carries no field that the handler reads beyond the CSRF token, so a small body
// is enough.
constexpr size_t UpdateBodyLimit = 1024;
// Also where a request goes back to when its kind is not valid and no tab can be named.
constexpr std::string_view PagePath = "/hub";
// The read of the hub's lists, as the engine snapshot remembers its last good answer.
constexpr std::string_view HubSource = "hub";
// The value of the form field "confirm" that says the operator was told which collections hold
// the item they remove.
constexpr std::string_view ConfirmedDependents = "dependents";

using crowdsec::HubKind;

// The singular goes into messages and audit subjects, the label onto the item's page.
struct KindInfo {
    std::string_view singular;
    std::string_view label;
    bool changeable;  // postoverflows are shown, not changed, from these pages
};

// In the order of HubKind.
constexpr KindInfo Kinds[] = {
    {"collection", "Collection", true},
    {"parser", "Parser", true},
    {"scenario", "Scenario", true},
    {"postoverflow", "Postoverflow", false},
};
// This catches a kind added on one side only. It does not catch a changed order, which would give
// kinds each other's words.
static_assert(std::size(Kinds) == std::size(crowdsec::HubKinds));

// The enumerator's value is the index, so `kind` must be one of the declared kinds; there is no
// range check.
const KindInfo& kindInfo(HubKind kind) { return Kinds[static_cast<size_t>(kind)]; }

// Simulation mode for the scenarios `names`, from the engine state's brief memory.
HubSimulation hubSimulation(const Deps& deps, const Context& ctx, const std::vector<std::string_view>& names) {
    // Three results are possible: without an engine state nothing is set, a failed read sets
    // Problem, and a good one sets Known with the mode of each name.
    HubSimulation out;
    if (!deps.State) return out;
    auto state = deps.State->simulation(ctx);
    if (!state) {
        out.Problem = failureWords(state.error());
        return out;
    }
    out.Known = true;
    out.Global = state->global;
    for (std::string_view name : names) out.Scenarios[std::string(name)] = state->simulated(name);
    return out;
}

// The hub listings one request needs, each kind read at most once; a listing that fails counts
// as empty.
class Listings {
public:
    // The client and the context are held by reference and must outlive this object. All its reads
    // share the deadline of that context.
    Listings(const crowdsec::CLIClient& client, const Context& context) : cli(client), ctx(context) {}

    // Returns nullptr when the name is not listed. The pointer stays good as long as this object
    // lives: a map does not move its entries when another kind is added, and a stored list is not
    // changed again.
    const crowdsec::HubItem* find(HubKind kind, std::string_view name) {
        auto found = byKind.find(kind);
        if (found == byKind.end()) {
            auto items = cli.ListHubItems(ctx, kind);
            // A failed listing is stored as an empty one, so cscli is not run again for that kind
            // during this request.
            found = byKind.emplace(kind, items ? std::move(*items) : std::vector<crowdsec::HubItem>{}).first;
        }
        for (const crowdsec::HubItem& item : found->second) {
            if (item.Name == name) return &item;
        }
        return nullptr;
    }

private:
    const crowdsec::CLIClient& cli;
    const Context& ctx;
    std::map<HubKind, std::vector<crowdsec::HubItem>> byKind;
};

std::string stateOf(const crowdsec::HubItemDetail& item) {
    // The order decides when several flags hold: a local change outranks everything, and a local
    // item is called "local" even if it is not marked up to date.
    if (item.Tainted) return "tainted";
    if (!item.Installed) return "not installed";
    if (item.Local) return "local";
    if (!item.UpToDate) return "update available";
    return "up to date";
}

HubMember memberOf(Listings& listings, HubKind kind, const std::string& name) {
    // Starts as a healthy member; the branches below replace the state, and those that can explain
    // a tainted collection also set Problem.
    HubMember member{std::string(crowdsec::hubKindName(kind)), name, "installed", false};
    const crowdsec::HubItem* item = listings.find(kind, name);
    if (item == nullptr) {
        member.State = "not in the local hub index";
        member.Problem = true;
    } else if (!item->Installed) {
        member.State = "not installed";
        member.Problem = true;
    } else if (item->Tainted) {
        // A collection can be tainted through its members without a change of its own, so the
        // wording differs from that of a single item.
        member.State = kind == HubKind::Collections ? "tainted" : "changed locally";
        member.Problem = true;
    } else if (!item->UpToDate && !item->Local) {
        // A pending update is no Problem: describeItem does not give it as a reason for the taint.
        member.State = "update available";
    }
    return member;
}

// The installed collections that hold `item`.
std::vector<std::string> installedParents(Listings& listings, const crowdsec::HubItemDetail& item) {
    std::vector<std::string> parents;
    for (const std::string& parent : item.BelongsToCollections) {
        const crowdsec::HubItem* collection = listings.find(HubKind::Collections, parent);
        // A collection that is not installed is not harmed by the removal, so it is left out, as
        // is one the listing does not know.
        if (collection != nullptr && collection->Installed) parents.push_back(parent);
    }
    return parents;
}

// A collection's items, and for a tainted item the reasons in words.
void describeItem(HubItemData& data, Listings& listings) {
    const crowdsec::HubItemDetail& item = data.Item;
    // The groups point into data.Item, so it must be filled before this call and left in place
    // during it. Their order is the order of the members on the page.
    const std::pair<HubKind, const std::vector<std::string>*> groups[] = {
        {HubKind::Collections, &item.Collections},
        {HubKind::Parsers, &item.Parsers},
        {HubKind::Scenarios, &item.Scenarios},
        {HubKind::Postoverflows, &item.PostOverflows},
    };
    for (const auto& [kind, names] : groups) {
        for (const std::string& name : *names) {
            // The reference is good until the next emplace_back, which may move the vector's
            // elements; it is used within this pass alone.
            const HubMember& member = data.Members.emplace_back(memberOf(listings, kind, name));
            if (item.Tainted && member.Problem) {
                data.TaintReasons.push_back(
                    fmt::format("its {} {} is {}", kindInfo(kind).singular, member.Name, member.State));
            }
        }
    }
    if (item.Tainted) {
        // With no member to blame, the cause has to be the item's own file.
        if (data.TaintReasons.empty()) {
            data.TaintReasons.push_back(fmt::format(
                "its file {} was changed locally: it matches no version the hub published", item.LocalPath));
        }
    }
    // An item that is not installed cannot be removed, so its parents are not looked up.
    if (item.Installed) data.InstalledParents = installedParents(listings, item);
}

// The question asked before a removal: which collections it leaves incomplete, and for a
// collection that its items go too.
std::string removeQuestion(const HubItemData& data, HubKind kind) {
    // Needs Members and InstalledParents, so describeItem must have run. For an item "x" held by
    // the installed collection "base" the result is "x belongs to base: removing it leaves that
    // collection tainted until it is installed again. Remove x?".
    std::string question;
    if (!data.InstalledParents.empty()) {
        question = fmt::format("{} belongs to {}: removing it leaves {} tainted until it is installed again. ",
                               data.Item.Name, join(data.InstalledParents, ", "),
                               data.InstalledParents.size() == 1 ? "that collection" : "those collections");
    }
    if (kind == HubKind::Collections && !data.Members.empty()) {
        question += "Its items that no other installed collection uses are removed with it. ";
    }
    question += fmt::format("Remove {}?", data.Item.Name);
    return question;
}

// The action's verb in failure messages and its past tense in success messages.
std::pair<std::string_view, std::string_view> verbOf(crowdsec::HubAction action) {
    // Install leaves the switch and takes the return at the end, which also gives the function a
    // value on every path.
    switch (action) {
        case crowdsec::HubAction::Remove:
            return {"remove", "Removed"};
        case crowdsec::HubAction::Upgrade:
            return {"upgrade", "Upgraded"};
        case crowdsec::HubAction::Install:
            break;
    }
    return {"install", "Installed"};
}

}  // namespace

HubHandler NewHubHandler(Deps deps) { return HubHandler(std::move(deps)); }

std::string hubItemURL(std::string_view kind, std::string_view name) {
    // Both values are escaped, so that an "&" or "=" inside a name cannot end it early or add a
    // field.
    return fmt::format("/hub/item?kind={}&name={}", queryEscape(kind), queryEscape(name));
}

void HubHandler::List(http::ResponseWriter& w, http::Request& r) const {
    HubData data;
    static_cast<PageData&>(data) = NewPageData(r, "Hub", deps);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) data.Flash = std::move(flash);
    data.Tab = sanitizeTab(r.query().get("tab"));
    // Without cscli the page is still drawn, with no items and with CLIAvailable false in its
    // data.
    if (deps.CLIAvailable) {
        auto ctx = Context::withTimeout(r.context(), ListTimeout);
        CancelGuard cancel(ctx);
        auto items = deps.CLI->ListHubItems(ctx, crowdsec::parseHubKind(data.Tab).value_or(HubKind::Collections));
        if (items) {
            // Notes the time of this good read; engineDown quotes it when a later read fails.
            deps.Engine->answered(HubSource);
            data.Items = std::move(*items);
            // What the engine runs comes first; cscli's order (by name) stays within each part.
            auto rest = std::stable_partition(data.Items.begin(), data.Items.end(),
                                              [](const crowdsec::HubItem& item) { return item.Installed; });
            // The partition returns the first item that is not installed, so its distance from the
            // start is the number of installed ones.
            data.InstalledCount = rest - data.Items.begin();
            // Simulation mode concerns scenarios, so the other tabs, and a tab with nothing
            // installed, do without this read.
            if (data.Tab == crowdsec::hubKindName(HubKind::Scenarios) && data.InstalledCount > 0) {
                std::vector<std::string_view> names;
                // The names are views into data.Items, which must not be reordered or resized
                // until hubSimulation has returned.
                for (auto it = data.Items.begin(); it != rest; ++it) names.emplace_back(it->Name);
                data.Simulation = hubSimulation(deps, ctx, names);
            }
        } else {
            data.Down = engineDown(deps, HubSource, "The hub index", items.error());
        }
    }
    deps.Renderer->Render(w, "hub", data);
}

void HubHandler::Item(http::ResponseWriter& w, http::Request& r) const {
    FormValues query = r.query();
    auto kind = validateHubKind(query.get("kind"));
    std::string name = query.get("name");
    if (!kind) {
        // No tab can be derived from a bad kind, so this goes to the plain hub page; the later
        // refusals return to the tab of the kind.
        flashRedirect(w, r, PagePath, "error", kind.error().text());
        return;
    }
    std::string back = hubURL(crowdsec::hubKindName(*kind));
    if (!deps.CLIAvailable) {
        flashRedirect(w, r, back, "error", "cscli not available");
        return;
    }
    // The name comes from the URL and is checked before it is handed to cscli.
    if (Status s = crowdsec::validateHubItemName(name); !s) {
        flashRedirect(w, r, back, "error", s.error().text());
        return;
    }
    auto ctx = Context::withTimeout(r.context(), ItemTimeout);
    CancelGuard cancel(ctx);
    auto item = deps.CLI->InspectHubItem(ctx, *kind, name);
    if (!item) {
        // failureMessage also logs the whole error, so nothing more is logged here.
        flashRedirect(w, r, back, "error", failureMessage(fmt::format("cscli error ({})", name), item.error()));
        return;
    }

    HubItemData data;
    static_cast<PageData&>(data) = NewPageData(r, "Hub", deps);
    // The navigation marks the hub on its items' pages too.
    data.CurrentPath = std::string(PagePath);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) data.Flash = std::move(flash);
    const KindInfo& info = kindInfo(*kind);
    data.Kind = std::string(crowdsec::hubKindName(*kind));
    data.KindLabel = std::string(info.label);
    data.Changeable = info.changeable;
    // The item is moved out, so everything below must read data.Item. stateOf, describeItem and
    // removeQuestion depend on it being in place, and the last also on what describeItem adds.
    data.Item = std::move(*item);
    data.State = stateOf(data.Item);
    Listings listings(*deps.CLI, ctx);
    describeItem(data, listings);
    data.RemoveConfirm = removeQuestion(data, *kind);
    if (*kind == HubKind::Scenarios && data.Item.Installed) {
        data.Simulation = hubSimulation(deps, ctx, {data.Item.Name});
    }
    deps.Renderer->Render(w, "hub_item", data);
}

void HubHandler::Install(http::ResponseWriter& w, http::Request& r) const {
    change(w, r, crowdsec::HubAction::Install);
}
void HubHandler::Remove(http::ResponseWriter& w, http::Request& r) const { change(w, r, crowdsec::HubAction::Remove); }
void HubHandler::Upgrade(http::ResponseWriter& w, http::Request& r) const {
    change(w, r, crowdsec::HubAction::Upgrade);
}

void HubHandler::change(http::ResponseWriter& w, http::Request& r, crowdsec::HubAction action) const {
    // On false the preamble has already answered, and a second answer must not be written.
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    if (!deps.CLIAvailable) {
        flashRedirect(w, r, PagePath, "error", "cscli not available");
        return;
    }
    const FormValues& form = r.form();
    // The item's kind and the tab to return to are read and checked separately.
    auto kind = validateHubKind(form.get("kind"));
    std::string name = form.get("name");
    std::string back = hubURL(form.get("tab"));
    if (!kind) {
        flashRedirect(w, r, back, "error", kind.error().text());
        return;
    }
    // The page's Changeable flag does not bind a request, since a form can be posted without the
    // page. The rule is therefore enforced here as well.
    if (!kindInfo(*kind).changeable) {
        flashRedirect(w, r, back, "error", "unsupported hub type");
        return;
    }
    if (Status s = crowdsec::validateHubItemName(name); !s) {
        flashRedirect(w, r, back, "error", s.error().text());
        return;
    }
    // A change made from an item's page returns there.
    std::string kindName(crowdsec::hubKindName(*kind));
    // The item's address is built only after the kind and the name have passed their checks; the
    // refusals above go back to the tab.
    if (form.get("back") == "item") back = hubItemURL(kindName, name);

    auto ctx = Context::withTimeout(r.context(), ChangeTimeout);
    CancelGuard cancel(ctx);
    const crowdsec::CLIClient& cli = *deps.CLI;

    // Only a removal is questioned, and only until the form brings the value that says the
    // operator has seen which collections hold the item.
    if (action == crowdsec::HubAction::Remove && form.get("confirm") != ConfirmedDependents) {
        // cscli removes an item that installed collections hold without a word, and they are left
        // tainted: the item's page says so first. When the item cannot be read, the removal's own
        // answer tells.
        if (auto item = cli.InspectHubItem(ctx, *kind, name); item && item->Installed) {
            Listings listings(cli, ctx);
            std::vector<std::string> parents = installedParents(listings, *item);
            if (!parents.empty()) {
                // cscli has changed nothing at this point, so nothing is written to the audit
                // trail. With "x" held by "base", the operator lands on the page of "x" with the
                // warning and can confirm there.
                flashRedirect(w, r, hubItemURL(kindName, name), "warning",
                              fmt::format("{} was not removed: it belongs to {}, which removing it would leave "
                                          "tainted. Remove it from this page to go ahead.",
                                          name, join(parents, ", ")));
                return;
            }
        }
    }

    auto [verb, done] = verbOf(action);
    // The check is given a context of its own and must use that one: ctx may have run out already,
    // which can be the very reason the answer was lost.
    crowdsec::WriteOutcome outcome =
        crowdsec::settle(cli.ChangeHubItem(ctx, *kind, action, name),
                         [&](const Context& check) { return crowdsec::checkHubItem(cli, check, *kind, action, name); });
    std::vector<AuditValue> acted{{"kind", kindName}, {"name", name}};
    std::string subject = fmt::format("{} {}", kindInfo(*kind).singular, name);
    if (outcome.state == crowdsec::WriteState::NotDone) {
        recordOutcome(*deps.Audit, r, acted, outcome, subject);
        // outcomeWords starts an unchecked failure with "not done: ", which would read badly after
        // "failed: ", so only the failure's words are used then. An outcome in this state must
        // carry a failure, because it is dereferenced here.
        std::string words = outcome.checked() ? outcomeWords(outcome, subject) : failureWords(*outcome.failure);
        flashRedirect(w, r, back, "error", fmt::format("{} failed: {}", verb, words));
        return;
    }
    if (outcome.state == crowdsec::WriteState::Unknown) {
        recordOutcome(*deps.Audit, r, acted, outcome, subject);
        // A warning rather than an error: the change may have happened, and the operator is told
        // what to look at. For a removal the text begins "Whether x was removed is not known".
        flashRedirect(
            w, r, back, "warning",
            fmt::format("Whether {} was {} is not known: {}", name, asciiLower(done), outcomeWords(outcome, subject)));
        return;
    }
    // The two states above have returned, so a failure left here belongs to a change that was done
    // after all.
    if (outcome.failure) {
        // Known by a check: the item's state is what it was asked to be.
        recordOutcome(*deps.Audit, r, acted, outcome, subject);
        flashRedirect(
            w, r, back, "success",
            fmt::format("{} {}. Known by a check: {}. {}", done, name, outcomeWords(outcome, subject), ReloadNote));
        return;
    }
    if (action == crowdsec::HubAction::Upgrade) {
        // cscli leaves a tainted item as it is and still succeeds: look before saying it was done.
        if (auto item = cli.InspectHubItem(ctx, *kind, name); item && !item->UpToDate) {
            // Recorded as not done although cscli reported success, because the item is still
            // behind. If the item cannot be read after the upgrade, cscli's answer stands and the
            // plain success below is recorded.
            deps.Audit->record(r, acted, fmt::format("not done: stays at version {}", item->LocalVersion), false);
            flashRedirect(w, r, back, "warning",
                          fmt::format("{} was not upgraded: it stays at version {}{}", name, item->LocalVersion,
                                      item->Tainted ? " (it was changed locally, and cscli does not overwrite "
                                                      "local changes)"
                                                    : ""));
            return;
        }
    }
    // Reached only when cscli answered success and, for an upgrade, the look afterwards did not
    // contradict it.
    deps.Audit->record(r, acted, Ok());
    flashRedirect(w, r, back, "success", fmt::format("{} {}. {}", done, name, ReloadNote));
}

void HubHandler::Update(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, UpdateBodyLimit, PagePath)) return;
    if (!deps.CLIAvailable) {
        flashRedirect(w, r, PagePath, "error", "cscli not available");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), UpdateTimeout);
    CancelGuard cancel(ctx);
    // Whether an update whose answer was lost went through cannot be read back from here: the
    // outcome of such a one is said to be unknown, never a failure.
    crowdsec::WriteOutcome outcome =
        crowdsec::settle(deps.CLI->HubUpdate(ctx), [](const Context&) -> Result<crowdsec::Finding> {
            // This check can give no finding; its error becomes the reason quoted when the outcome
            // is unknown.
            return Error("cscli offers no way to read when the hub index was last updated");
        });
    if (outcome.failure) {
        // An update concerns no single item, so no values are recorded and the subject names the
        // command that shows the hub's state.
        recordOutcome(*deps.Audit, r, {}, outcome, "the hub (cscli hub list)");
        bool unknown = outcome.state == crowdsec::WriteState::Unknown;
        // The flash follows the state: an unknown outcome warns and says what to check, while a
        // refused update is an error with the failure's words.
        flashRedirect(
            w, r, PagePath, unknown ? "warning" : "error",
            unknown ? "Whether the hub was updated is not known: " + outcomeWords(outcome, "the hub (cscli hub list)")
                    : "hub update failed: " + failureWords(*outcome.failure));
        return;
    }
    deps.Audit->record(r, {}, Ok());
    flashRedirect(w, r, PagePath, "success", fmt::format("Hub updated and upgraded successfully. {}", ReloadNote));
}

}  // namespace palisor::handlers
