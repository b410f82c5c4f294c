// The metrics tables' count column and the bar of each row.
#include "handlers/metrics_bars.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"
#include "handlers/svg_charts.h"

namespace palisor::handlers {
namespace {

// Turns a metrics section into the header of its count column and a bar for a single row. The
// section is first flattened to text cells, then one column is chosen by looking at all rows.
// Header and bar each repeat that choice from the same section, so they agree without sharing
// state.
constexpr std::array<std::string_view, 5> PreferredCounts{"Hits", "Count", "Lines read", "Overflows", "Poured"};

// The count a cell holds: a whole number, or 0 for "-" and an empty cell; none for other text.
std::optional<int64_t> cellCount(std::string_view cell) {
    if (cell.empty() || cell == "-") return 0;
    // A sign, a decimal point or a unit makes the cell text: "1.2k" gives none, which rules out
    // its whole column.
    if (!std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return parseInt64(cell);
}

std::string cellOf(const std::vector<std::string>& row, size_t column) {
    // A row shorter than the headers reads as empty there, and so counts as 0.
    return column < row.size() ? row[column] : std::string();
}

std::vector<std::string> texts(const tmpl::Value& list) {
    std::vector<std::string> out;
    for (const tmpl::Value& item : list.items()) out.push_back(item.isText() ? item.asString() : item.print());
    return out;
}

struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
};

Table tableOf(const tmpl::Value& section) {
    Table table;
    // An empty table has no count column, so the header and the bar both come out as "".
    if (!section.isRecord()) return table;
    table.headers = texts(section.field("Headers"));
    for (const tmpl::Value& row : section.field("Rows").items()) table.rows.push_back(texts(row));
    return table;
}

}  // namespace

std::optional<size_t> MetricsCountColumn(const std::vector<std::string>& headers,
                                         const std::vector<std::vector<std::string>>& rows) {
    // At least one cell must hold digits: "-", "12", "" passes, while a column of dashes or a
    // table without rows does not.
    auto numeric = [&](size_t column) {
        bool any = false;
        for (const auto& row : rows) {
            std::string cell = cellOf(row, column);
            if (!cellCount(cell)) return false;
            any = any || (!cell.empty() && cell != "-");
        }
        return any;
    };
    // Preference outranks position: with numeric columns "Count" and "Hits" in that order, "Hits"
    // wins. A preferred name over text cells is passed over.
    for (std::string_view name : PreferredCounts) {
        for (size_t column = 0; column < headers.size(); ++column) {
            if (headers[column] == name && numeric(column)) return column;
        }
    }
    // The first column names what a row is about; a count follows it.
    for (size_t column = 1; column < headers.size(); ++column) {
        if (numeric(column)) return column;
    }
    return std::nullopt;
}

std::string MetricsBarHeader(const tmpl::Value& section) {
    Table table = tableOf(section);
    auto column = MetricsCountColumn(table.headers, table.rows);
    return column ? table.headers[*column] : std::string();
}

tmpl::Value MetricsBar(const tmpl::Value& section, const tmpl::Value& row) {
    Table table = tableOf(section);
    auto column = MetricsCountColumn(table.headers, table.rows);
    if (!column || !row.isList()) return tmpl::Value("");
    int64_t max = 0;
    // The maximum spans the whole table, whichever row is drawn: with Hits of 40, "-" and 10, the
    // last row is labelled "Hits: 10 of 40". It is 0 when every count is 0.
    for (const auto& r : table.rows) max = std::max(max, cellCount(cellOf(r, *column)).value_or(0));
    int64_t value = cellCount(cellOf(texts(row), *column)).value_or(0);
    std::string label = fmt::format("{}: {} of {}", table.headers[*column], value, max);
    return tmpl::Value::html(MeterSVG(value, max, label));
}

}  // namespace palisor::handlers
