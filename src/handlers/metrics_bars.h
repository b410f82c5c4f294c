// The bars of the metrics page: in each table that has counts, one bar per row for the row's
// count against the table's largest. The count is the column named "Hits", "Count", "Lines read",
// "Overflows" or "Poured" (in that order of preference), else the first column whose every cell
// is a whole number ("-" and empty cells read as 0). The template calls them per row, so the bars
// follow the rows in whatever order the page lists them.
//
//   {{$section := .}} ... {{range .Rows}}<tr>...<td>{{metricsBar $section .}}</td></tr>{{end}}
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tmpl/value.h"

namespace palisor::handlers {

// The column of the counts of a table, or none.
std::optional<size_t> MetricsCountColumn(const std::vector<std::string>& headers,
                                         const std::vector<std::vector<std::string>>& rows);

// Template functions over a MetricsSection value: the header of its count column ("" when it has
// none) and the bar of one of its rows (trusted SVG markup; "" when the table has no counts).
std::string MetricsBarHeader(const tmpl::Value& section);
tmpl::Value MetricsBar(const tmpl::Value& section, const tmpl::Value& row);

}  // namespace palisor::handlers
