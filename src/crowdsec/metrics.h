// The parser of the table text `cscli metrics` prints: titled tables drawn with box-drawing
// characters or plain ASCII, with the tool's log lines mixed in. A pure function; it never fails.
//
//   auto sections = parseMetricsOutput(raw);   // empty when no table had a data row
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crowdsec/records.h"

namespace palisor::crowdsec {

// One section per table that has a header row and at least one data row, in title order.
std::vector<MetricsSection> parseMetricsOutput(std::string_view output);

// True when the trimmed line is at least 3 bytes of border characters only (space + - | and the
// light/rounded box-drawing set).
bool isTableBorder(std::string_view line);

// True when the line holds "|" or "│" anywhere.
bool colSepInLine(std::string_view line);

// The non-empty trimmed cells of a row, split at "│" when the line holds one, else at "|".
std::vector<std::string> splitTableRow(std::string_view line);

}  // namespace palisor::crowdsec
