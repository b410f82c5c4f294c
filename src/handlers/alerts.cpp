// Alerts page. Every page is cut from the engine snapshot's index, brought up to date for the
// request by one small request: filters (scenario, source address or range, country, autonomous
// system, time) and
// sorting run over the index in memory, so page N costs what page 1 costs, the total is exact and
// a page past the end answers at once. Rows are listing rows: decisions counted, not built.
#include "handlers/alerts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "crowdsec/engine_time.h"
#include "handlers/deletions.h"
#include "handlers/export.h"
#include "handlers/format.h"
#include "handlers/list_request.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;
using crowdsec::AlertRow;
using crowdsec::IndexedAlert;

constexpr auto DeleteTimeout = 30s;  // shared by every id of one request
constexpr std::string_view PagePath = "/alerts";

// The sortable columns, in the table's order; a count or a time sorts largest first on its first
// click.
constexpr SortColumn Columns[] = {{"ID", "id", true},     {"Scenario", "scenario"},   {"Source", "source"},
                                  {"Country", "country"}, {"Events", "events", true}, {"Decisions", "decisions", true},
                                  {"Date", "date", true}};

// A download's columns: the page's.
constexpr ExportColumn ExportColumns[] = {
    {"ID", "id", CellKind::Number},
    {"Scenario", "scenario"},
    {"Source", "source"},
    {"Country", "country"},
    {"Events", "events", CellKind::Number},
    {"Decisions", "decisions", CellKind::Number},
    {"Date", "start_at"},
};

std::vector<std::string> exportCells(const AlertRow& a) {
    return {std::to_string(a.ID),
            a.Scenario,
            a.Source.Value,
            a.Source.CN,
            std::to_string(a.EventsCount),
            std::to_string(a.DecisionCount),
            a.StartAt};
}

constexpr ListKind AlertsList{"alerts", "Alerts", PagePath, Columns, ExportColumns};

// The filter's fields as the query names them.
constexpr FilterField<AlertsFilter> FilterFields[] = {
    {"scenario", &AlertsFilter::Scenario, true},
    {"ip", &AlertsFilter::IP, true},
    {"country", &AlertsFilter::Country},
    {"as", &AlertsFilter::AS, true},
    {"since", &AlertsFilter::Since},
    {"from", &AlertsFilter::From},
    {"until", &AlertsFilter::Until},
    {"simulated", &AlertsFilter::Simulated},
};

// The filter as it runs over the index.
struct RunFilter {
    std::string scenario;
    MatchMode match = MatchMode::Exact;
    TextFilter source;
    std::string country;  // upper-case
    AsFilter as;
    std::optional<crowdsec::EngineTime> from;
    std::optional<crowdsec::EngineTime> until;
    std::optional<bool> simulated;  // the alerts raised in simulation mode only (true) or none of them
};

// The filter of the typed values, or why it cannot run.
Result<RunFilter> runFilter(const AlertsFilter& typed, crowdsec::EngineTime now) {
    RunFilter f;
    f.match = parseMatchMode(typed.Match);
    f.scenario = std::string(trimSpace(typed.Scenario));
    f.source = TextFilter::parse(typed.IP, f.match);
    f.country = asciiUpper(trimSpace(typed.Country));
    f.as = AsFilter::parse(typed.AS, f.match);
    if (!typed.Since.empty()) {
        auto age = crowdsec::parseEngineDuration(typed.Since);
        if (!age || *age < std::chrono::nanoseconds(0)) {
            return Error(fmt::format("the age {} is not a duration like 1h, 24h or 7d", quote(typed.Since)));
        }
        f.from = now - *age;
    }
    if (!typed.From.empty()) {
        auto from = parseTimeBound(typed.From);
        if (!from) {
            return Error(
                fmt::format("\"from\" {} is not a date and time like 2026-12-20 14:00 (UTC)", quote(typed.From)));
        }
        f.from = f.from ? std::max(*f.from, *from) : *from;
    }
    if (!typed.Until.empty()) {
        auto until = parseTimeBound(typed.Until);
        if (!until) {
            return Error(
                fmt::format("\"until\" {} is not a date and time like 2026-12-20 14:00 (UTC)", quote(typed.Until)));
        }
        f.until = *until;
    }
    if (f.from && f.until && *f.from > *f.until) return Error("\"from\" lies after \"until\"");
    if (typed.Simulated == "only") {
        f.simulated = true;
    } else if (typed.Simulated == "hide") {
        f.simulated = false;
    } else if (!typed.Simulated.empty()) {
        return Error(fmt::format("\"simulated\" {} is not only or hide", quote(typed.Simulated)));
    }
    return f;
}

bool matches(const RunFilter& f, const crowdsec::AlertIndex& index, const IndexedAlert& a) {
    if (f.from && a.started < *f.from) return false;
    if (f.until && a.started > *f.until) return false;
    if (f.simulated && a.simulated != *f.simulated) return false;
    if (!f.country.empty() && asciiUpper(index.text(a.country)) != f.country) return false;
    if (!f.as.matches(index, a)) return false;
    if (!f.scenario.empty() && !textMatches(index.text(a.scenario), f.scenario, f.match)) return false;
    if (!f.source.empty() && !f.source.matches(a.source)) {
        // The alert's decisions may name the range that holds the address.
        bool inDecision = std::any_of(a.decisions->begin(), a.decisions->end(),
                                      [&](const crowdsec::IndexedDecision& d) { return f.source.matches(d.value); });
        if (!inDecision) return false;
    }
    return true;
}

// Sorts `rows` (in listing order) by `order`; ties keep the listing order.
void sortRows(std::vector<const IndexedAlert*>& rows, const crowdsec::AlertIndex& index, const SortOrder& order) {
    auto key = [&](auto project) { sortByKey(rows, order.descending, project); };
    const std::string& c = order.column;
    if (c == "id") key([](const IndexedAlert* a) { return a->key.id; });
    if (c == "scenario") key([&](const IndexedAlert* a) { return asciiLower(index.text(a->scenario)); });
    if (c == "source") key([](const IndexedAlert* a) { return addressOrder(a->source); });
    if (c == "country") key([&](const IndexedAlert* a) { return index.text(a->country); });
    if (c == "events") key([](const IndexedAlert* a) { return a->eventsCount; });
    if (c == "decisions") key([](const IndexedAlert* a) { return a->decisionCount; });
    if (c == "date") key([](const IndexedAlert* a) { return a->started; });
}

// What the links keep besides the filter: the update rows shown, when they are.
FormValues updatesQuery(bool showUpdates) {
    FormValues q;
    if (showUpdates) q.add("show_updates", "1");
    return q;
}

}  // namespace

AlertsHandler NewAlertsHandler(Deps deps) { return AlertsHandler(std::move(deps)); }

void AlertsHandler::List(http::ResponseWriter& w, http::Request& r) const {
    ListRequest list(w, r, deps, AlertsList);
    if (list.answered()) return;

    AlertsData data;
    data.ShowUpdates = list.query().get("show_updates") == "1";
    readFilter(data.Filter, list.query(), FilterFields);
    FormValues typed = filterQuery(data.Filter, FilterFields);
    list.begin(data, typed, updatesQuery(data.ShowUpdates));
    data.UpdatesURL = listURL(PagePath, withSort(typed, list.order()), updatesQuery(!data.ShowUpdates));

    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) list.page().Flash = std::move(flash);
    crowdsec::EngineTime now = crowdsec::engineNow();
    auto filter = runFilter(data.Filter, now);
    if (!filter && list.exporting()) {
        return http::PlainError(w, "the filter cannot run: " + filter.error().text(), http::StatusCode::BadRequest);
    }
    if (!filter) {
        // Nothing is listed under a filter that does not read: the rows would not be the ones asked for.
        data.FilterProblem = fmt::format("The filter cannot run: {}.", filter.error().text());
        return list.render(data);
    }
    auto index = list.index(data);
    if (!index) return;

    std::vector<const IndexedAlert*> rows;
    for (const IndexedAlert& a : index->alerts) {
        if (!matches(*filter, *index, a)) continue;
        if (!data.ShowUpdates && isUpdateScenario(index->text(a.scenario))) {
            ++data.HiddenUpdates;
            continue;
        }
        rows.push_back(&a);
    }
    sortRows(rows, *index, list.order());
    list.answer(
        data, rows, [&](const IndexedAlert* a) { return index->row(*a); }, exportCells, data.Alerts);
}

void AlertsHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    // Alerts are named by their source, with the values of their decisions checked afterwards.
    deleteSelected(w, r, deps, PagePath, AlertsQueryKeys, "alert", nameAlerts, DeleteTimeout,
                   [&](const Context& ctx, int64_t id, const DeletionTarget*) { return deleteAlert(deps, ctx, id); });
}

}  // namespace palisor::handlers
