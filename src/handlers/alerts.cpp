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

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;
using crowdsec::AlertRow;
using crowdsec::IndexedAlert;

constexpr auto ListTimeout = 15s;
// A download reads the whole list; the server's write time-out bounds it too.
constexpr auto ExportTimeout = 60s;
constexpr auto DeleteTimeout = 30s;  // shared by every id of one request
constexpr std::string_view PagePath = "/alerts";

// The sortable columns, in the table's order; a count or a time sorts largest first on its first
// click.
constexpr SortColumn Columns[] = {{"ID", "id", true},     {"Scenario", "scenario"},   {"Source", "source"},
                                  {"Country", "country"}, {"Events", "events", true}, {"Decisions", "decisions", true},
                                  {"Date", "date", true}};

// A download's columns: the page's.
const std::vector<ExportColumn> ExportColumns = {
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

// The filter as it runs over the index.
struct RunFilter {
    std::string scenario;
    MatchMode match = MatchMode::Exact;
    TextFilter source;
    std::string country;  // upper-case
    AsFilter as;
    std::optional<crowdsec::EngineTime> from;
    std::optional<crowdsec::EngineTime> until;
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
    return f;
}

bool matches(const RunFilter& f, const crowdsec::AlertIndex& index, const IndexedAlert& a) {
    if (f.from && a.started < *f.from) return false;
    if (f.until && a.started > *f.until) return false;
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

// The typed filter as query pairs (empty ones left out), for links.
FormValues filterQuery(const AlertsFilter& f, bool showUpdates) {
    FormValues q;
    addIfSet(q, "scenario", f.Scenario);
    addIfSet(q, "ip", f.IP);
    addIfSet(q, "country", f.Country);
    addIfSet(q, "as", f.AS);
    addIfSet(q, "since", f.Since);
    addIfSet(q, "from", f.From);
    addIfSet(q, "until", f.Until);
    addIfSet(q, "match", f.Match);
    if (showUpdates) q.add("show_updates", "1");
    return q;
}

}  // namespace

AlertsHandler NewAlertsHandler(Deps deps) { return AlertsHandler(std::move(deps)); }

void AlertsHandler::List(http::ResponseWriter& w, http::Request& r) const {
    FormValues query = r.query();
    // A download (?format=csv or json) lists what the page would, every page of it.
    auto requested = requestedExport(query);
    if (!requested) return http::PlainError(w, requested.error().text(), http::StatusCode::BadRequest);
    std::optional<ExportFormat> exporting = *requested;
    auto ctx = Context::withTimeout(r.context(), exporting ? ExportTimeout : ListTimeout);
    CancelGuard cancel(ctx);

    AlertsData data;
    int64_t pageNo = pageNumber(query.get("page"));
    data.ShowUpdates = query.get("show_updates") == "1";
    data.Filter.Scenario = query.get("scenario");
    data.Filter.IP = query.get("ip");
    data.Filter.Country = query.get("country");
    data.Filter.AS = query.get("as");
    data.Filter.Since = query.get("since");
    data.Filter.From = query.get("from");
    data.Filter.Until = query.get("until");
    MatchMode match = parseMatchMode(query.get("match"));
    data.Filter.Match = matchParam(match);
    data.Filter.MatchChoice =
        matchChoice(match, !data.Filter.Scenario.empty() || !data.Filter.IP.empty() || !data.Filter.AS.empty());
    SortOrder order = parseSort(query.get("sort"), query.get("dir"), Columns);

    data.begin(PagePath, filterQuery(data.Filter, data.ShowUpdates), order, Columns, pageNo, PageSize);
    data.Filtered = !filterQuery(data.Filter, false).empty();
    data.ClearURL = data.ShowUpdates ? "/alerts?show_updates=1" : "/alerts";
    data.UpdatesURL = listURL(PagePath, withSort(filterQuery(data.Filter, !data.ShowUpdates), order));

    data.ExportCSV = exportLink(r, "csv");
    data.ExportJSON = exportLink(r, "json");
    PageData page = NewPageData(r, "Alerts", deps.CLIAvailable, deps.PollInterval);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) page.Flash = std::move(flash);
    crowdsec::EngineTime now = crowdsec::engineNow();
    auto filter = runFilter(data.Filter, now);
    if (!filter && exporting) {
        return http::PlainError(w, "the filter cannot run: " + filter.error().text(), http::StatusCode::BadRequest);
    }
    if (!filter) {
        // Nothing is listed under a filter that does not read: the rows would not be the ones asked for.
        data.FilterProblem = fmt::format("The filter cannot run: {}.", filter.error().text());
        static_cast<PageData&>(data) = std::move(page);
        deps.Renderer->Render(w, "alerts", data);
        return;
    }
    // Brought up to date for this request (one small request for what started since the last).
    auto index = deps.Engine->alerts(ctx, std::chrono::seconds(0));
    if (!index) {
        return answerIndexUnread(w, deps, exporting.has_value(), "alerts", "Alerts", "alerts", data, std::move(page),
                                 index.error());
    }

    std::vector<const IndexedAlert*> rows;
    for (const IndexedAlert& a : (*index)->alerts) {
        if (!matches(*filter, **index, a)) continue;
        if (!data.ShowUpdates && isUpdateScenario((*index)->text(a.scenario))) {
            ++data.HiddenUpdates;
            continue;
        }
        rows.push_back(&a);
    }
    sortRows(rows, **index, order);
    if (exporting) {
        TableExport out(w, *exporting, "alerts", ExportColumns, deps.ExportRowLimit,
                        {{"scenario", data.Filter.Scenario},
                         {"ip", data.Filter.IP},
                         {"country", data.Filter.Country},
                         {"as", data.Filter.AS},
                         {"since", data.Filter.Since},
                         {"from", data.Filter.From},
                         {"until", data.Filter.Until},
                         {"match", data.Filter.Match}});
        for (const IndexedAlert* a : rows) {
            if (!out.row(exportCells((*index)->row(*a)))) break;
        }
        return out.finish();
    }
    data.setTotal(static_cast<int64_t>(rows.size()));
    for (int64_t i = data.Paging.First; i >= 1 && i <= data.Paging.Last; ++i) {
        data.Alerts.push_back((*index)->row(*rows[static_cast<size_t>(i - 1)]));
    }

    static_cast<PageData&>(data) = std::move(page);
    deps.Renderer->Render(w, "alerts", data);
}

void AlertsHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    // Alerts are named by their source, with the values of their decisions checked afterwards.
    deleteSelected(w, r, deps, PagePath, AlertsQueryKeys, "alert", nameAlerts, DeleteTimeout,
                   [&](const Context& ctx, int64_t id) -> Status {
                       PALISOR_TRY(deps.LAPI->DeleteAlert(ctx, id));
                       deps.Engine->forgetAlert(id);
                       return Ok();
                   });
}

}  // namespace palisor::handlers
