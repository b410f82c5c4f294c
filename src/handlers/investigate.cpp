// The alert page reads one alert in full (GET /v1/alerts/ID, its decisions capped when built); the
// address page reads only the engine snapshot's index, brought up to date for its request: the
// alerts whose source is the value or that hold an active decision on it (for a country, the
// alerts whose source lies in it too), the active decisions of every origin on it, and for an
// address the active range decisions that contain it. It is drawn from the version the snapshot
// holds while the update runs, and sent as drawn when the update keeps that version. Writes go
// through cscli, one argument per value, after the value has passed inspectTarget.
#include "handlers/investigate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "base/form.h"
#include "base/log.h"
#include "base/network.h"
#include "base/text.h"
#include "crowdsec/engine_time.h"
#include "handlers/deletions.h"
#include "handlers/format.h"
#include "handlers/list_query.h"
#include "handlers/validation.h"
#include "http/headers.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;
using crowdsec::EngineTime;

constexpr auto PageTimeout = 15s;
constexpr auto UnbanTimeout = 60s;   // shared by every deletion of one request
constexpr auto RetimeTimeout = 30s;  // the add and the delete
constexpr std::string_view AlertPrefix = "/alerts/";
constexpr std::string_view AddressPrefix = "/ip/";
constexpr std::string_view AlertsPage = "/alerts";
constexpr std::string_view DecisionsPage = "/decisions";

// The decisions of one alert built for its page: an import alert holds tens of thousands, of
// which the page shows this many and counts the rest.
constexpr size_t AlertDecisionRows = 100;
// Rows of each list of the address page; the totals count past them.
constexpr size_t AddressRows = 200;
// Alert rows of the address page: a page of the alerts list (a country holds thousands of alerts,
// each row costs its drawing); the list filtered on the value holds them all.
constexpr size_t AddressAlertRows = 50;
// The most decisions one unban deletes (each one cscli run); the page says how many remain.
constexpr size_t MaxUnbanAtOnce = 100;
// The longest search text taken; a longer one is no address and no scenario name.
constexpr size_t MaxSearchText = 256;

bool isCommunity(std::string_view origin) { return http::equalFold(origin, "CAPI"); }

DecisionView viewOf(const crowdsec::Decision& d, EngineTime answeredAt) {
    DecisionView v;
    v.ID = d.ID;
    v.Type = d.Type;
    v.Scope = d.Scope;
    v.Value = d.Value;
    v.Origin = d.Origin;
    v.Scenario = d.Scenario;
    v.Simulated = d.Simulated;
    v.Community = isCommunity(d.Origin);
    // The engine writes the time a decision has left when it answers, negative once expired.
    if (auto left = crowdsec::parseEngineDuration(d.Duration)) {
        v.Active = left->count() > 0;
        v.Expires = crowdsec::formatEngineTime(answeredAt + *left);
    }
    return v;
}

DecisionView viewOf(const crowdsec::AlertIndex& index, const crowdsec::IndexedDecision& d, EngineTime now) {
    DecisionView v;
    v.ID = d.id;
    v.Type = index.text(d.type);
    v.Scope = index.text(d.scope);
    v.Value = d.value;
    v.Origin = index.text(d.origin);
    v.Scenario = index.text(d.scenario);
    v.Simulated = d.simulated;
    v.Community = isCommunity(v.Origin);
    v.Active = d.until > now;
    v.Expires = crowdsec::formatEngineTime(d.until);
    return v;
}

// Whether the texts of an index's text table pass a test, each number tested once: a look-up
// takes the table's lock, and an import holds tens of thousands of decisions.
template <class Test>
class TextTest {
public:
    TextTest(const crowdsec::AlertIndex& of, Test passes) : index(of), test(std::move(passes)) {}
    bool operator()(uint32_t number) {
        if (number >= known.size()) known.resize(number + 1, -1);
        if (known[number] < 0) known[number] = test(index.text(number)) ? 1 : 0;
        return known[number] == 1;
    }

private:
    const crowdsec::AlertIndex& index;
    Test test;
    std::vector<signed char> known;  // -1 not yet tested
};

// Calls `each` with every decision of the index active at `now`, in listing order.
template <class Each>
void forEachActive(const crowdsec::AlertIndex& index, EngineTime now, Each&& each) {
    for (const crowdsec::IndexedAlert& a : index.alerts) {
        for (const crowdsec::IndexedDecision& d : *a.decisions) {
            if (d.until > now) each(a, d);
        }
    }
}

// The active decisions on exactly `value`, every origin, at most `cap` of them, and their number.
std::pair<std::vector<const crowdsec::IndexedDecision*>, int64_t> activeOn(const crowdsec::AlertIndex& index,
                                                                           std::string_view value, EngineTime now,
                                                                           size_t cap) {
    std::vector<const crowdsec::IndexedDecision*> found;
    int64_t count = 0;
    forEachActive(index, now, [&](const crowdsec::IndexedAlert&, const crowdsec::IndexedDecision& d) {
        if (!sameAddressText(d.value, value)) return;
        ++count;
        if (found.size() < cap) found.push_back(&d);
    });
    return {std::move(found), count};
}

std::string unbanQuestion(std::string_view value, int64_t count) {
    if (count < 0) return fmt::format("Delete every active decision on {}?", value);
    return fmt::format("Delete {} active decision(s) on {}? Bouncers stop enforcing them.", count, value);
}

// The page the operator came from, read from the Referer (browsers send it for pages of this
// origin only, see the Referrer-Policy header): the alerts list with its filter and page, the
// dashboard or an address page, on this host; else the alerts list.
std::string cameFrom(const http::Request& r) {
    std::string referer = r.headers().get("Referer");
    std::string_view rest = referer;
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return std::string(AlertsPage);
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(0, slash) != r.headers().get("Host")) {
        return std::string(AlertsPage);
    }
    std::string_view target = rest.substr(slash);
    target = target.substr(0, target.find('#'));
    std::string_view path = target.substr(0, target.find('?'));
    if (path == AlertsPage || path == "/" || (path.starts_with(AddressPrefix) && inspectTarget(path.substr(4)))) {
        return std::string(target);
    }
    return std::string(AlertsPage);
}

// The index read for this request, so that the ids an action takes are the ones in force now;
// when it cannot be read, nullptr and the error flash back to `back`.
std::shared_ptr<const crowdsec::AlertIndex> activeNow(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                                      const Context& ctx, const std::string& back) {
    auto index = deps.Engine->alerts(ctx, std::chrono::seconds(0));
    if (!index) {
        flashRedirect(w, r, back, "error", failureMessage("failed to read the active decisions", index.error()));
        return nullptr;
    }
    return *index;
}

// Where an action goes back to: the page named in the query's "back" when it is an alert page or
// an address page, else the address page of `value`, else the decisions list.
std::string returnTarget(std::string_view back, const std::optional<InspectTarget>& target) {
    if (back.starts_with(AlertPrefix) && parseRecordID(back.substr(AlertPrefix.size()))) return std::string(back);
    if (back.starts_with(AddressPrefix)) {
        if (auto named = inspectTarget(back.substr(AddressPrefix.size()))) {
            return std::string(AddressPrefix) + named->value;
        }
    }
    if (target) return std::string(AddressPrefix) + target->value;
    return std::string(DecisionsPage);
}

void renderBadValue(const Deps& deps, http::ResponseWriter& w, const http::Request& r) {
    ErrorData data;
    static_cast<PageData&>(data) = NewPageData(r, "Bad request", deps);
    data.Code = http::code(http::StatusCode::BadRequest);
    data.Message = "Not an IP address, a CIDR range or a two-letter country code";
    deps.Renderer->Render(w, ErrorPage, data, http::StatusCode::BadRequest);
}

// The address page's data before anything of the index.
IPPageData addressData(const InspectTarget& target) {
    IPPageData data;
    data.Value = target.value;
    data.Scope = target.scope;
    data.Kind = target.kind;
    data.Here = std::string(AddressPrefix) + target.value;
    return data;
}

// The address page executed from one index version at one moment.
struct AddressDrawing {
    std::string html;
    Status executed;
    // The first expiry among the decisions it shows or counts: the drawing holds for the same
    // version until then.
    EngineTime expiresFirst = EngineTime::max();

    bool holdsAt(EngineTime now) const { return now < expiresFirst; }
};

// The alerts whose source is the target or that hold an active decision on it (for a country, the
// alerts whose source lies in it too), the active decisions on it and, for an address, the active
// range decisions that contain it, as the page lists them at `now`.
AddressDrawing drawAddress(const Deps& deps, const InspectTarget& target, PageData page,
                           const crowdsec::AlertIndex& alerts, EngineTime now, const AllowlistNote& allowed) {
    IPPageData data = addressData(target);
    data.Allowlist = allowed;
    AddressDrawing drawing;
    std::optional<IPAddress> address;
    if (target.kind == "address") {
        if (auto parsed = parseIPAddress(target.value)) address = *parsed;
    }
    // A scope that reads "Range" in any case; the country of the page (the engine writes codes in
    // capitals, any case is taken).
    TextTest isRange(alerts, [](std::string_view scope) { return http::equalFold(scope, "Range"); });
    const bool country = target.kind == "country";
    TextTest isCountry(alerts, [&](std::string_view code) { return asciiUpper(code) == target.value; });
    // For a range: whether a value (an address, a smaller range) lies inside it.
    std::optional<IPNetwork> range;
    if (target.kind == "range") {
        if (auto parsed = parseIPNetwork(target.value)) range = *parsed;
    }
    auto inside = [&](std::string_view value) {
        if (!range || value.empty()) return false;
        auto network = parseIPNetwork(value);
        return network && network->prefixLength >= range->prefixLength && range->contains(network->base);
    };
    for (const crowdsec::IndexedAlert& a : alerts.alerts) {
        bool concerns =
            (country ? a.source == target.value || isCountry(a.country) : sameAddressText(a.source, target.value)) ||
            inside(a.source);
        for (const crowdsec::IndexedDecision& d : *a.decisions) {
            if (d.until <= now) continue;
            if (sameAddressText(d.value, target.value)) {
                concerns = true;
                ++data.DecisionCount;
                if (data.Decisions.size() < AddressRows) data.Decisions.push_back(viewOf(alerts, d, now));
            } else if (range && inside(d.value)) {
                concerns = true;
                ++data.InsideCount;
                if (data.Inside.size() < AddressRows) data.Inside.push_back(viewOf(alerts, d, now));
            } else if (address && isRange(d.scope)) {
                auto network = parseIPNetwork(d.value);
                if (!network || !network->contains(*address)) continue;
                ++data.RangeCount;
                if (data.Ranges.size() < AddressRows) data.Ranges.push_back(viewOf(alerts, d, now));
            } else {
                continue;
            }
            drawing.expiresFirst = std::min(drawing.expiresFirst, d.until);
        }
        if (!concerns) continue;
        ++data.AlertCount;
        if (data.Alerts.size() < AddressAlertRows) data.Alerts.push_back(alerts.row(a));
    }
    data.NotShown =
        data.AlertCount + data.DecisionCount + data.RangeCount + data.InsideCount -
        static_cast<int64_t>(data.Alerts.size() + data.Decisions.size() + data.Ranges.size() + data.Inside.size());
    data.AlertsNotShown = data.AlertCount - static_cast<int64_t>(data.Alerts.size());
    data.AlertsList = std::string(AlertsPage) + (country ? "?country=" : "?ip=") + queryEscape(target.value);
    data.UnbanConfirm = unbanQuestion(target.value, data.DecisionCount);
    static_cast<PageData&>(data) = std::move(page);
    drawing.executed = deps.Renderer->execute(drawing.html, "ip", tmpl::toValue(data));
    return drawing;
}

}  // namespace

std::optional<InspectTarget> inspectTarget(std::string_view text) {
    if (isIPAddress(text)) return InspectTarget{canonicalAddress(text).value_or(std::string(text)), "Ip", "address"};
    if (isCIDR(text)) return InspectTarget{canonicalNetwork(text).value_or(std::string(text)), "Range", "range"};
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.size() == 2 && letter(text[0]) && letter(text[1])) {
        std::string code(text);
        for (char& c : code) c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
        return InspectTarget{std::move(code), "Country", "country"};
    }
    return std::nullopt;
}

InspectHandler NewInspectHandler(Deps deps) { return InspectHandler(std::move(deps)); }

void InspectHandler::Alert(http::ResponseWriter& w, http::Request& r) const {
    std::optional<int64_t> id = parseRecordID(std::string_view(r.path()).substr(AlertPrefix.size()));
    if (!id) {
        http::NotFound(w, r);
        return;
    }
    // The index the unban question counts from, asked for first: an update it needs runs while
    // the engine answers for the alert.
    auto asked = deps.Engine->askAlerts();
    auto ctx = Context::withTimeout(r.context(), PageTimeout);
    CancelGuard cancel(ctx);

    AlertPageData data;
    PageData page = NewPageData(r, fmt::format("Alert #{}", *id), deps);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) page.Flash = std::move(flash);
    auto alert = deps.LAPI->GetAlert(ctx, *id, AlertDecisionRows);
    EngineTime answeredAt = crowdsec::engineNow();
    if (!alert) {
        if (alert.error().code() == ErrorCode::NotFound) {
            http::NotFound(w, r);
            return;
        }
        std::string message =
            alert.error().code() == ErrorCode::PermissionDenied
                ? std::string(ForbiddenMessage)
                : failureMessage(fmt::format("Failed to read alert {} from the Local API", *id), alert.error());
        static_cast<PageData&>(data) =
            withReadFailure(deps, std::move(page), message, "alert", fmt::format("Alert {}", *id), alert.error());
        data.Back = cameFrom(r);
        deps.Renderer->Render(w, "alert", data);
        return;
    }

    static_cast<PageData&>(data) = std::move(page);
    data.Alert = std::move(*alert);
    for (const crowdsec::Decision& d : data.Alert.Decisions) data.Decisions.push_back(viewOf(d, answeredAt));
    data.DecisionsNotShown = data.Alert.DecisionCount - static_cast<int64_t>(data.Decisions.size());
    data.Alert.Decisions.clear();  // shown through data.Decisions
    const crowdsec::AlertSource& source = data.Alert.Source;
    data.HasCoordinates = source.Latitude != 0 || source.Longitude != 0;
    if (auto target = inspectTarget(source.Value)) {
        data.SourceValue = target->value;
        data.SourceScope = target->scope;
        // The index as the listing pages last read it: the count is for the confirmation only.
        data.SourceActive = -1;
        if (auto index = deps.Engine->alerts(ctx, asked)) {
            data.SourceActive = activeOn(**index, target->value, crowdsec::engineNow(), 0).second;
        }
        data.UnbanConfirm = unbanQuestion(target->value, data.SourceActive);
        if (deps.State && target->kind != "country") {
            data.Allowlist = allowlistNote(deps.State->knownWhitelists(ctx).get(), target->value);
        }
    }
    if (crowdsec::validateReason(data.Alert.Scenario)) data.BanReason = data.Alert.Scenario;
    data.Back = cameFrom(r);
    deps.Renderer->Render(w, "alert", data);
}

void InspectHandler::Address(http::ResponseWriter& w, http::Request& r) const {
    std::string_view text = std::string_view(r.path()).substr(AddressPrefix.size());
    if (text.empty()) {
        http::NotFound(w, r);
        return;
    }
    std::optional<InspectTarget> target = inspectTarget(text);
    if (!target) {
        renderBadValue(deps, w, r);
        return;
    }
    // One page per address: any other text of it (case, leading zeros, "::", the mapped form, a
    // range's host bits) leads to the canonical one.
    if (target->value != text) {
        std::string canonical = std::string(AddressPrefix) + target->value;
        if (!r.rawQuery().empty()) canonical += "?" + r.rawQuery();
        http::Redirect(w, r, canonical, http::StatusCode::MovedPermanently);
        return;
    }
    // Brought up to date for this request (one small request for what started since the last),
    // asked for first (already as the request was handed to a worker: the front's onHandOff): the page is
    // drawn from the version held meanwhile, and drawn again only when the update brings another.
    auto asked = deps.Engine->askAlertsSince(r.arrivedAt());
    auto ctx = Context::withTimeout(r.context(), PageTimeout);
    CancelGuard cancel(ctx);

    PageData page = NewPageData(r, target->value, deps);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) page.Flash = std::move(flash);
    std::shared_ptr<const crowdsec::AlertIndex> held = deps.Engine->heldAlerts();
    std::optional<AddressDrawing> drawing;
    // Whether the value is allowlisted, from the whitelists as they were last read.
    AllowlistNote allowed;
    if (deps.State && target->kind != "country") {
        allowed = allowlistNote(deps.State->knownWhitelists(ctx).get(), target->value);
    }
    if (held) drawing = drawAddress(deps, *target, page, *held, crowdsec::engineNow(), allowed);

    auto index = deps.Engine->alerts(ctx, asked);
    if (!index) {
        log::print(fmt::format("ip page: LAPI error: {}", index.error().text()));
        std::string_view message = index.error().code() == ErrorCode::PermissionDenied
                                       ? ForbiddenMessage
                                       : std::string_view(
                                             "Engine unreachable: failed to read alerts and decisions "
                                             "from the Local API.");
        IPPageData data = addressData(*target);
        static_cast<PageData&>(data) =
            withReadFailure(deps, std::move(page), message, crowdsec::EngineSnapshot::IndexSource,
                            "Alerts and decisions", index.error());
        data.AlertCount = data.DecisionCount = data.RangeCount = data.InsideCount = -1;
        deps.Renderer->Render(w, "ip", data);
        return;
    }
    if (*index != held || !drawing->holdsAt(crowdsec::engineNow())) {
        drawing = drawAddress(deps, *target, std::move(page), **index, crowdsec::engineNow(), allowed);
    }
    deps.Renderer->Send(w, "ip", drawing->executed, drawing->html);
}

void InspectHandler::Search(http::ResponseWriter& w, http::Request& r) const {
    std::string text(trimSpace(r.query().get("q")));
    if (text.empty() || text.size() > MaxSearchText) {
        http::Redirect(w, r, std::string(AlertsPage), http::StatusCode::SeeOther);
        return;
    }
    if (auto target = inspectTarget(text)) {
        http::Redirect(w, r, std::string(AddressPrefix) + target->value, http::StatusCode::SeeOther);
        return;
    }
    http::Redirect(w, r, std::string(AlertsPage) + "?scenario=" + queryEscape(text), http::StatusCode::SeeOther);
}

void InspectHandler::Unban(http::ResponseWriter& w, http::Request& r) const {
    FormValues query = r.query();
    std::optional<InspectTarget> target = inspectTarget(query.get("value"));
    std::string back = returnTarget(query.get("back"), target);
    if (!formPostPreamble(w, r, FormBodyLimit, back)) return;
    if (!target) {
        flashRedirect(w, r, back, "error", "not an IP address, a CIDR range or a two-letter country code");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), UnbanTimeout);
    CancelGuard cancel(ctx);
    auto index = activeNow(w, r, deps, ctx, back);
    if (!index) return;
    auto [decisions, count] = activeOn(*index, target->value, crowdsec::engineNow(), MaxUnbanAtOnce);
    if (decisions.empty()) {
        recordAndRedirect(w, r, *deps.Audit, back, {{"value", target->value}}, "info",
                          fmt::format("No active decision on {}", target->value));
        return;
    }
    std::vector<std::string> ids;
    std::vector<std::string> scenarios;
    for (const auto* d : decisions) {
        ids.push_back(std::to_string(d->id));
        const std::string& scenario = index->text(d->scenario);
        if (std::find(scenarios.begin(), scenarios.end(), scenario) == scenarios.end()) scenarios.push_back(scenario);
    }
    std::vector<AuditValue> named{{"value", target->value}, {"scenarios", join(scenarios, ",")}};
    // The alert of each: what a check looks at when a deletion's answer does not settle it.
    std::map<int64_t, int64_t> holders;
    forEachActive(
        *index, crowdsec::engineNow(),
        [&](const crowdsec::IndexedAlert& a, const crowdsec::IndexedDecision& d) { holders.emplace(d.id, a.key.id); });
    DeleteOutcome outcome = deleteEach(
        ids,
        [&](int64_t id) {
            auto holder = holders.find(id);
            return deleteDecision(deps, ctx, id,
                                  holder == holders.end() ? std::nullopt : std::optional<int64_t>(holder->second));
        },
        "decision");
    recordDeletions(*deps.Audit, r, ids, outcome, std::move(named));
    int64_t left = count - static_cast<int64_t>(decisions.size());
    std::string remaining =
        left > 0 ? fmt::format("; {} more remain (at most {} at a time)", left, MaxUnbanAtOnce) : "";
    std::string checked =
        outcome.checked.empty() ? "" : fmt::format(" (known by a check: {})", join(outcome.checked, "; "));
    if (!outcome.errors.empty() || !outcome.unknown.empty()) {
        std::vector<std::string> rest = outcome.errors;
        if (!outcome.unknown.empty()) rest.push_back("not known: " + join(outcome.unknown, "; "));
        flashRedirect(w, r, back, outcome.errors.empty() ? "warning" : "error",
                      fmt::format("{} of {} decision(s) on {} deleted{}; {}{}", outcome.deleted, decisions.size(),
                                  target->value, checked, join(rest, "; "), remaining));
        return;
    }
    flashRedirect(w, r, back, left > 0 ? "warning" : "success",
                  fmt::format("{} decision(s) on {} deleted{}{}", outcome.deleted, target->value, checked, remaining));
}

void InspectHandler::Retime(http::ResponseWriter& w, http::Request& r) const {
    FormValues query = r.query();
    std::optional<InspectTarget> target = inspectTarget(query.get("value"));
    std::string back = returnTarget(query.get("back"), target);
    if (!formPostPreamble(w, r, FormBodyLimit, back)) return;
    const FormValues& form = r.form();
    std::optional<int64_t> id = parseRecordID(form.get("id"));
    std::string duration(trimSpace(form.get("duration")));
    if (!id) {
        flashRedirect(w, r, back, "error", fmt::format("invalid id: {}", quote(form.get("id"))));
        return;
    }
    auto ctx = Context::withTimeout(r.context(), RetimeTimeout);
    CancelGuard cancel(ctx);
    auto index = activeNow(w, r, deps, ctx, back);
    if (!index) return;
    std::optional<DecisionView> found;
    std::optional<int64_t> holder;  // the alert that holds it
    EngineTime now = crowdsec::engineNow();
    forEachActive(*index, now, [&](const crowdsec::IndexedAlert& a, const crowdsec::IndexedDecision& d) {
        if (!found && d.id == *id) {
            found = viewOf(*index, d, now);
            holder = a.key.id;
        }
    });
    if (!found) {
        recordAndRedirect(w, r, *deps.Audit, back, {{"id", std::to_string(*id)}, {"duration", duration}}, "error",
                          fmt::format("Decision {} is no longer active", *id));
        return;
    }
    // What the line of this change names, whatever its outcome.
    std::vector<AuditValue> named{{"id", std::to_string(*id)},
                                  {"value", found->Value},
                                  {"type", found->Type},
                                  {"scenario", found->Scenario},
                                  {"duration", duration}};
    auto answer = [&](std::string_view type, std::string_view message) {
        recordAndRedirect(w, r, *deps.Audit, back, named, type, message);
    };
    if (Status s = validateDecisionInput(found->Value, found->Scope, found->Type, duration); !s) {
        answer("error", s.error().text());
        return;
    }
    crowdsec::DecisionInput input;
    input.Value = canonicalDecisionValue(found->Scope, found->Value);
    input.Scope = found->Scope;
    input.Type = found->Type;
    input.Duration = duration;
    input.Scenario = found->Scenario;
    // A reason cscli cannot take (control characters, too long) is left out, and the flash says so.
    bool reasonDropped = !input.Scenario.empty() && !crowdsec::validateReason(input.Scenario);
    if (reasonDropped) input.Scenario.clear();
    // The new decision first: a failed add leaves the old one in force, never neither. One whose
    // outcome is not known leaves it too: the replacement may be missing.
    std::string replacement = fmt::format("the decisions on {}", found->Value);
    crowdsec::WriteOutcome added = addDecision(deps, ctx, input, crowdsec::alertsHolding(*index, input));
    logOutcome(added, replacement);
    if (added.state == crowdsec::WriteState::NotDone) {
        answer("error", fmt::format("decision {} unchanged: failed to add its replacement: {}", *id,
                                    outcomeWords(added, replacement)));
        return;
    }
    if (added.state == crowdsec::WriteState::Unknown) {
        answer("warning",
               fmt::format("decision {} is left in force: whether its replacement was added is not known ({})", *id,
                           outcomeWords(added, replacement)));
        return;
    }
    std::string old = fmt::format("decision {}", *id);
    crowdsec::WriteOutcome deleted = deleteDecision(deps, ctx, *id, holder);
    logOutcome(deleted, old);
    std::string checks;
    if (added.failure) {
        checks += fmt::format(" The replacement, known by a check: {}.", outcomeWords(added, replacement));
    }
    if (deleted.state == crowdsec::WriteState::NotDone) {
        answer("error", fmt::format("a {} on {} for {} was added, but decision {} could not be deleted and stays in "
                                    "force too: {}.{}",
                                    found->Type, found->Value, duration, *id, outcomeWords(deleted, old), checks));
        return;
    }
    if (deleted.state == crowdsec::WriteState::Unknown) {
        answer("warning",
               fmt::format("a {} on {} for {} was added; whether decision {} was deleted is not known: {}.{}",
                           found->Type, found->Value, duration, *id, outcomeWords(deleted, old), checks));
        return;
    }
    if (deleted.failure) checks += fmt::format(" The old decision, known by a check: {}.", outcomeWords(deleted, old));
    std::string reason =
        reasonDropped ? " (its reason could not be passed to cscli: the new one reads as a manual decision)" : "";
    answer("success", fmt::format("Decision {} ({} on {}) now lasts {}: replaced by the same decision{}{}", *id,
                                  found->Type, found->Value, duration, reason, checks.empty() ? "" : "." + checks));
}

}  // namespace palisor::handlers
