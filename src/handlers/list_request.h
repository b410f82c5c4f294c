// One request of the alerts or decisions list, from its query to its answer. Both lists run the
// same course: the download the query may ask for (and the longer deadline it gets), the page's
// common data, its sort and page number, the alert index read (answered for the list when it
// cannot be), and at the end either the download of every row or the page of rows with its
// paging. Each list brings only what is its own: the filter, which rows it selects, how they sort
// and how one row is shown and written.
//
//   ListRequest list(w, r, deps, AlertsList);
//   if (list.answered()) return;                                   // a format not read: 400
//   readFilter(data.Filter, list.query(), FilterFields);
//   list.begin(data, filterQuery(data.Filter, FilterFields));      // headers, paging, downloads
//   auto index = list.index(data);                                 // null: the engine's account drawn
//   if (!index) return;
//   ... rows selected from *index, sorted by list.order() ...
//   list.answer(data, rows, recordOf, exportCells, data.Alerts);   // the download or the page
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/form.h"
#include "crowdsec/snapshot.h"
#include "handlers/export.h"
#include "handlers/helpers.h"
#include "handlers/list_query.h"
#include "middleware/logger.h"

namespace palisor::handlers {

// What stays the same of one list across its requests.
struct ListKind {
    std::string_view name;   // the page template's, the download's and the log's
    std::string_view title;  // the page's
    std::string_view path;   // the page's own address, without query
    std::span<const SortColumn> columns;
    std::span<const ExportColumn> exportColumns;  // a download's, in the order of its cells
};

class ListRequest {
public:
    // The time one view of a list may take, and a download's: it reads the whole list (the
    // server's write time-out bounds it too).
    static constexpr auto ViewTimeout = std::chrono::seconds(15);
    static constexpr auto ExportTimeout = std::chrono::seconds(60);

    // Reads what `r` asks of the list `kind` (download, sort, page). A download in a format that
    // does not read is answered here with 400 (see answered()). `kind` must outlive this.
    ListRequest(http::ResponseWriter& w, http::Request& r, const Deps& deps, const ListKind& kind);
    ListRequest(const ListRequest&) = delete;
    ListRequest& operator=(const ListRequest&) = delete;

    // The request has been answered already: nothing more is to be written.
    bool answered() const { return !requested; }
    bool exporting() const { return download.has_value(); }
    const FormValues& query() const { return values; }
    const SortOrder& order() const { return sortOrder; }
    // The common data of the page; a list adds its flash to it.
    PageData& page() { return pageData; }

    // The parts of `data` that every list shows for its filter: the sortable headers, the back
    // target and the paging of an empty list, the clear and download links. `filter` holds the
    // filter's values (the ones a download records); `carried` holds what the links keep besides
    // (a view setting that is no filter and survives clearing it).
    template <class Data>
    void begin(Data& data, const FormValues& filter, const FormValues& carried = {}) {
        FormValues links = filter;
        links.append(carried);
        data.begin(kind.path, links, sortOrder, kind.columns, pageNo, PageSize);
        data.Filtered = !filter.empty();
        data.ClearURL = listURL(kind.path, carried);
        data.ExportCSV = exportLink(r, "csv");
        data.ExportJSON = exportLink(r, "json");
        filterValues.clear();
        for (const auto& [key, value] : filter.pairs()) filterValues.push_back({key, value});
    }

    // The alert index brought up to date for this request (one small request for what started
    // since the last). When it cannot be read the request is answered (answerIndexUnread) and
    // the result is null.
    template <class Data>
    std::shared_ptr<const crowdsec::AlertIndex> index(Data& data) {
        auto read = deps.Engine->alerts(ctx, std::chrono::seconds(0));
        if (!read) {
            answerIndexUnread(w, deps, exporting(), kind.name, kind.title, kind.name, data, std::move(pageData),
                              read.error());
            return nullptr;
        }
        return std::move(*read);
    }

    // Answers with `rows` (selected and sorted): a download writes the cells of every row's
    // record (up to the row limit); a page puts the records of its rows into `shown` and is drawn
    // with its paging. `record` builds what a row shows from the row, `cells` a download's cells
    // from that record.
    template <class Data, class Row, class RecordOf, class Cells, class Record>
    void answer(Data& data, const std::vector<Row>& rows, RecordOf record, Cells cells, std::vector<Record>& shown) {
        if (download) {
            // The rows are in memory: the engine's place goes back before a slow reader is waited for.
            r.givePlaceBack();
            TableExport out(w, *download, kind.name, {kind.exportColumns.begin(), kind.exportColumns.end()},
                            deps.ExportRowLimit, filterValues, &ctx);
            for (const Row& row : rows) {
                if (!out.row(cells(record(row)))) break;
            }
            out.finish();
            if (out.cut()) r.setAttribute(std::string(middleware::AnswerCutAttribute), *out.cut());
            return;
        }
        data.setTotal(static_cast<int64_t>(rows.size()));
        for (int64_t i = data.Paging.First; i >= 1 && i <= data.Paging.Last; ++i) {
            shown.push_back(record(rows[static_cast<size_t>(i - 1)]));
        }
        render(data);
    }

    // Draws the page: the common data into `data`, then the list's template.
    template <class Data>
    void render(Data& data) {
        static_cast<PageData&>(data) = std::move(pageData);
        deps.Renderer->Render(w, kind.name, data);
    }

private:
    http::ResponseWriter& w;
    http::Request& r;
    const Deps& deps;
    const ListKind& kind;
    FormValues values;
    Result<std::optional<ExportFormat>> requested;
    std::optional<ExportFormat> download;
    Context ctx;
    CancelGuard cancel;  // what the request started ends with it
    SortOrder sortOrder;
    int64_t pageNo;
    PageData pageData;
    std::vector<AuditValue> filterValues;
};

}  // namespace palisor::handlers
