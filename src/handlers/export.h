// Downloads of the decisions and alerts lists ("?format=csv" or "?format=json" on the list's own
// address, with its filter): the rows are written through the response writer in chunks as they
// are produced, never gathered into one file first (the server sends them on as they come, see
// http::BufferedAnswerBytes), up to a row limit that the file states.
//
//   TableExport out(w, ExportFormat::Csv, "decisions", DecisionColumns, limit, filterValues);
//   for (...) if (!out.row({id, value, ...})) break;    // false: the limit was reached
//   out.finish();                                        // or out.fail(error) midway
//
// A download that stops midway says so: when the request's context ends (the server stopping, the
// time for the download running out) the file ends with its error record, and cut() tells the
// caller why, for the access log; a download the client stopped taking is cut too.
//
// CSV follows RFC 4180: a header row of the page's column titles, CRLF line ends, a field quoted
// when it holds a quote or a comma, quotes doubled. Control characters (C0 and DEL) never reach a
// field: each is written as its Unicode picture (NUL as U+2400 "␀", ESC as U+241B "␛"), so no
// field holds a line break. A field that a spreadsheet would take for a formula (its first
// character after any spaces and control characters one of = + - @) is neutralised by a leading
// apostrophe. When the limit cut the list, or the engine failed midway, the last record says so
// in its first two fields ("TRUNCATED" or "ERROR", then the reason in words), the others empty,
// so that the file stays rectangular and a spreadsheet shows it as the last line.
//
// JSON is one object: {"list":..., "generated_at":..., "filter":{...}, "limit":N, "rows":[{...}],
// "count":n, "truncated":bool} with "error" added when the engine failed midway. Ids and counts
// are numbers, the rest strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/form.h"
#include "handlers/audit.h"
#include "http/request.h"
#include "http/response.h"

namespace palisor::handlers {

// Rows one download holds at most.
inline constexpr size_t DefaultExportRows = 100000;
// Bytes gathered before they are handed to the response writer.
inline constexpr size_t ExportChunkBytes = 64 * 1024;

enum class ExportFormat { Csv, Json };

// The format a "format" query value asks for: "csv" or "json"; nullopt for anything else.
std::optional<ExportFormat> exportFormat(std::string_view text);

// The download a list request asks for: nullopt without a "format" value (the page itself), an
// error for a format exportFormat does not read.
Result<std::optional<ExportFormat>> requestedExport(const FormValues& query);

// The address of the download of the list that `r` shows, in `format` ("csv" or "json"): the
// request's path and every value of its query (the filter, whatever its fields) but the page,
// the flash and a refused form's values.
std::string exportLink(const http::Request& r, std::string_view format);

enum class CellKind { Text, Number };

struct ExportColumn {
    std::string_view title;  // the CSV header: the page's column title
    std::string_view key;    // the JSON member
    CellKind kind = CellKind::Text;
};

// The CSV field of one cell: control characters as their pictures, neutralised when a
// spreadsheet would read it as a formula, quoted when RFC 4180 asks for it.
std::string csvField(std::string_view cell);
void appendCsvField(std::string& out, std::string_view cell);

class TableExport {
public:
    // Sets the answer's headers (type, a Content-Disposition attachment named
    // "palisor-LIST-YYYYMMDDTHHMMSSZ.csv" or ".json", X-Palisor-Export-Limit) and begins the file.
    // `filter` lists the filter's non-empty values, for the JSON file.
    // `context`, when given, is the request's: its end stops the file.
    TableExport(http::ResponseWriter& w, ExportFormat format, std::string_view list, std::vector<ExportColumn> columns,
                size_t limit, const std::vector<AuditValue>& filter, const Context* context = nullptr);
    TableExport(const TableExport&) = delete;
    TableExport& operator=(const TableExport&) = delete;

    // Writes one row, its cells in the order of the columns. False when the limit is reached: the
    // row is not written and the file will say it was cut. False too once a write of the file
    // failed (the client went away or stopped reading): the rest is dropped.
    bool row(const std::vector<std::string>& cells);
    // Ends the file.
    void finish();
    // Ends the file saying that the rows stop here, and why (in words; the caller logs the
    // whole error).
    void fail(std::string_view reason);

    size_t count() const { return rows; }
    // Why the file stops before its last row, when it does: the context ended, a write failed, or
    // fail() said so.
    const std::optional<std::string>& cut() const { return cutBy; }

private:
    void end(std::string_view error);
    void flushIfFull();
    void statusRecord(std::string_view mark, std::string_view reason);

    http::ResponseWriter& w;
    const ExportFormat format;
    const std::vector<ExportColumn> columns;
    const size_t limit;
    const Context* context;
    std::optional<std::string> cutBy;
    size_t rows = 0;
    bool truncated = false;
    bool ended = false;
    std::string chunk;
};

}  // namespace palisor::handlers
