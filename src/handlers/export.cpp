// The list downloads: CSV and JSON written in chunks, the file's own statement of a cut.
#include "handlers/export.h"

#include <fmt/format.h>

#include <chrono>

#include "base/form.h"
#include "base/text.h"
#include "crowdsec/engine_time.h"
#include "handlers/helpers.h"

namespace palisor::handlers {
namespace {

// "20261220T170503Z": the download's name says when it was made, in characters safe anywhere.
std::string fileStamp(crowdsec::EngineTime now) {
    std::string text = crowdsec::formatEngineTime(now);  // "2026-12-20T17:05:03Z"
    std::string stamp;
    for (char c : text) {
        if (c != '-' && c != ':') stamp.push_back(c);
    }
    return stamp;
}

// True for a list name made of the characters a file name may carry unquoted everywhere.
bool plainName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        // Quotes, slashes, dots and upper-case letters all fail, so a name that passes cannot end
        // the quoted file name in Content-Disposition early.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

// The match is exact and case-sensitive: "CSV" is refused.
std::optional<ExportFormat> exportFormat(std::string_view text) {
    if (text == "csv") return ExportFormat::Csv;
    if (text == "json") return ExportFormat::Json;
    return std::nullopt;
}

// Has three outcomes: no `format` key gives an empty optional, meaning the normal page; a known
// format gives that format; anything else, an empty "format=" included, is an error.
Result<std::optional<ExportFormat>> requestedExport(const FormValues& query) {
    if (!query.has("format")) return std::optional<ExportFormat>();
    std::optional<ExportFormat> format = exportFormat(query.get("format"));
    if (!format) return Error("unknown export format: use csv or json");
    return format;
}

void appendCsvField(std::string& out, std::string_view cell) {
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7F'; };
    // A spreadsheet runs a cell as a formula when it begins with one of = + - @, some of them
    // after skipping leading white space or control characters: those are looked past here.
    size_t first = 0;
    while (first < cell.size() && (cell[first] == ' ' || control(cell[first]))) ++first;
    bool formula =
        first < cell.size() && (cell[first] == '=' || cell[first] == '+' || cell[first] == '-' || cell[first] == '@');
    bool quoted = cell.find_first_of("\",") != std::string_view::npos;
    if (quoted) out.push_back('"');
    if (formula) out.push_back('\'');
    size_t written = 0;
    for (size_t i = 0; i < cell.size(); ++i) {
        char c = cell[i];
        if (c != '"' && !control(c)) continue;
        out.append(cell.substr(written, i - written));
        if (c == '"') {
            out.append("\"\"");
        } else {
            // A control character is shown as its picture (U+2400 + the code, U+2421 for DEL):
            // no cell hides bytes, breaks its row or starts a formula behind a NUL.
            appendUtf8(out, c == '\x7F' ? char32_t{0x2421} : char32_t{0x2400} + static_cast<unsigned char>(c));
        }
        written = i + 1;
    }
    out.append(cell.substr(written));
    if (quoted) out.push_back('"');
}

std::string csvField(std::string_view cell) {
    std::string field;
    appendCsvField(field, cell);
    return field;
}

// Carries the page's filter and sort order over to the download and leaves out what belongs to one
// view, such as the page number and the flash. "?type=ban&page=3" becomes "?type=ban&format=csv".
std::string exportLink(const http::Request& r, std::string_view format) {
    FormValues query = r.query();
    FormValues kept;
    for (const auto& [key, value] : query.pairs()) {
        // show_updates only changes which rows the page shows: a download holds every row.
        if (key == "page" || key == "format" || key == "flash" || key == "msg" || key == "sig" ||
            key == "show_updates" || key.starts_with(TypedPrefix) || value.empty()) {
            continue;
        }
        kept.add(key, value);
    }
    kept.add("format", std::string(format));
    return r.path() + "?" + kept.encode();
}

TableExport::TableExport(http::ResponseWriter& writer, ExportFormat f, std::string_view list,
                         std::vector<ExportColumn> cols, size_t maxRows, const std::vector<AuditValue>& filter,
                         const Context* requestContext)
    : w(writer), format(f), columns(std::move(cols)), limit(maxRows), context(requestContext) {
    crowdsec::EngineTime now = crowdsec::engineNow();
    std::string name = plainName(list) ? std::string(list) : std::string("list");
    bool csv = format == ExportFormat::Csv;
    w.header().set("Content-Type", csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8");
    w.header().set("Content-Disposition", fmt::format("attachment; filename=\"palisor-{}-{}.{}\"", name, fileStamp(now),
                                                      csv ? "csv" : "json"));
    w.header().set("X-Palisor-Export-Limit", std::to_string(limit));
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(http::StatusCode::Ok);
    chunk.reserve(ExportChunkBytes + 4096);
    if (csv) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) chunk.push_back(',');
            appendCsvField(chunk, columns[i].title);
        }
        chunk += "\r\n";
        return;
    }
    chunk += "{\"list\":";
    appendJsonString(chunk, name);
    chunk += ",\"generated_at\":";
    appendJsonString(chunk, crowdsec::formatEngineTime(now));
    chunk += ",\"filter\":{";
    bool first = true;
    for (const AuditValue& value : filter) {
        if (value.Value.empty()) continue;
        if (!first) chunk.push_back(',');
        first = false;
        appendJsonString(chunk, value.Key);
        chunk.push_back(':');
        appendJsonString(chunk, value.Value);
    }
    chunk += fmt::format("}},\"limit\":{},\"rows\":[", limit);
}

// False tells the caller to stop producing rows: the export has ended or its limit is reached.
bool TableExport::row(const std::vector<std::string>& cells) {
    if (ended) return false;
    // Truncation is noted only when a row beyond the limit is offered. With a limit of 3, three
    // rows make a complete file and the fourth marks it as cut.
    if (rows >= limit) {
        truncated = true;
        return false;
    }
    if (format == ExportFormat::Csv) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) chunk.push_back(',');
            // A missing cell still gets its comma, which keeps later columns in place; cells
            // beyond the columns are ignored.
            if (i < cells.size()) appendCsvField(chunk, cells[i]);
        }
        chunk += "\r\n";
    } else {
        if (rows > 0) chunk.push_back(',');
        chunk.push_back('{');
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) chunk.push_back(',');
            appendJsonString(chunk, columns[i].key);
            chunk.push_back(':');
            std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
            // Numbers are this module's own digits (ids, counts); anything else stays a string.
            bool number = columns[i].kind == CellKind::Number && !cell.empty() && parseInt64(cell).has_value();
            // A Number column gives 812 without quotes; if its cell is empty or not an integer, it
            // is written as a string so the JSON stays valid.
            if (number) {
                chunk += cell;
            } else {
                appendJsonString(chunk, cell);
            }
        }
        chunk.push_back('}');
    }
    ++rows;
    // A failed write ends the export, but this row still returns true; the next call returns
    // false.
    flushIfFull();
    return true;
}

void TableExport::finish() { end(""); }

// An empty reason is replaced because end() takes an empty text to mean success.
void TableExport::fail(std::string_view reason) { end(reason.empty() ? "the engine failed" : reason); }

void TableExport::end(std::string_view error) {
    if (ended) return;
    ended = true;
    if (!error.empty() && !cutBy) cutBy = std::string(error);
    if (format == ExportFormat::Csv) {
        if (!error.empty()) {
            statusRecord("ERROR", fmt::format("the export stopped after {} rows: {}", rows, error));
        } else if (truncated) {
            statusRecord("TRUNCATED",
                         fmt::format("only the first {} rows are in this file; narrow the filter for the rest", rows));
        }
    } else {
        chunk += fmt::format("],\"count\":{},\"truncated\":{}", rows, truncated ? "true" : "false");
        if (!error.empty()) {
            chunk += ",\"error\":";
            appendJsonString(chunk, error);
        }
        chunk += "}\n";
    }
    if (!chunk.empty() && !w.write(chunk) && !cutBy) cutBy = "the client did not take the end of the file";
    chunk = std::string();
}

// Keeps the record as wide as the others, so strict CSV readers accept it: with 8 columns it is
// the mark, the reason and six more commas. With a single column only the mark fits.
void TableExport::statusRecord(std::string_view mark, std::string_view reason) {
    appendCsvField(chunk, mark);
    if (columns.size() > 1) {
        chunk.push_back(',');
        appendCsvField(chunk, reason);
    }
    for (size_t i = 2; i < columns.size(); ++i) chunk.push_back(',');
    chunk += "\r\n";
}

void TableExport::flushIfFull() {
    if (chunk.size() < ExportChunkBytes) return;
    if (context != nullptr && context->done()) {
        // The rows gathered go out with the file's error record, in one last piece, which the
        // connection still takes when its client reads.
        end(context->err().error().code() == ErrorCode::Timeout
                ? "the download ran past its time (the server's write time-out)"
                : "the download was called off (the server is stopping, or the client went away)");
        return;
    }
    // A client that went away or stopped reading: nothing more is worth producing.
    if (!w.write(chunk)) {
        ended = true;
        cutBy = fmt::format("the client stopped taking the file after {} rows", rows);
    }
    chunk.clear();
}

}  // namespace palisor::handlers
