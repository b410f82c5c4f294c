// Metrics table parsing: one pass over the lines, a three-state machine per table.
#include "crowdsec/metrics.h"

#include <optional>

#include "base/text.h"

namespace palisor::crowdsec {
namespace {

constexpr std::string_view BoxVertical = "\u2502";  // │
// The line reader gives up on a line longer than this (before its line feed) and treats the
// output as ended there.
constexpr size_t MaxLineBytes = 65535;

bool isBorderRune(char32_t rune) {
    switch (rune) {
        case U' ':
        case U'+':
        case U'-':
        case U'|':
        case U'\u2500':  // ─
        case U'\u2502':  // │
        case U'\u251C':  // ├
        case U'\u2524':  // ┤
        case U'\u252C':  // ┬
        case U'\u2534':  // ┴
        case U'\u253C':  // ┼
        case U'\u256D':  // ╭
        case U'\u256E':  // ╮
        case U'\u256F':  // ╯
        case U'\u2570':  // ╰
            return true;
        default:
            return false;
    }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// cscli cuts a cell wider than its column allows (60 characters) with a hyphen and carries the
// rest on the next line, whose other cells are blank:
//   | file:/srv/www/example.org/logs/acc- | 26 | 26 | - |
//   | ess.log                             |    |    |   |
// True for such a second line: text in the first column only, and more than one column.
bool continuesFirstCell(std::string_view line) {
    std::string_view separator = line.find(BoxVertical) != std::string_view::npos ? BoxVertical : "|";
    size_t piece = 0;
    for (;; ++piece) {
        size_t at = line.find(separator);
        bool blank = trimSpace(line.substr(0, at)).empty();
        if (blank == (piece == 1)) return false;
        if (at == std::string_view::npos) return piece > 2;
        line.remove_prefix(at + separator.size());
    }
}

}  // namespace

bool isTableBorder(std::string_view line) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed.size() < 3) return false;
    while (!trimmed.empty()) {
        DecodedRune decoded = decodeRune(trimmed);
        if (!decoded.valid || !isBorderRune(decoded.rune)) return false;
        trimmed.remove_prefix(decoded.width);
    }
    return true;
}

bool colSepInLine(std::string_view line) {
    return line.find('|') != std::string_view::npos || line.find(BoxVertical) != std::string_view::npos;
}

std::vector<std::string> splitTableRow(std::string_view line) {
    std::string_view separator = line.find(BoxVertical) != std::string_view::npos ? BoxVertical : "|";
    std::vector<std::string> cells;
    for (;;) {
        size_t at = line.find(separator);
        std::string_view cell = trimSpace(line.substr(0, at));
        if (!cell.empty()) cells.emplace_back(cell);
        if (at == std::string_view::npos) break;
        line.remove_prefix(at + separator.size());
    }
    return cells;
}

std::vector<MetricsSection> parseMetricsOutput(std::string_view output) {
    enum class State {
        NoSection,       // no title line seen yet: row lines are ignored
        AwaitingHeader,  // a title seen; the next row line gives the headers
        ReadingRows,     // headers known; row lines are data rows
    };
    State state = State::NoSection;
    MetricsSection current;
    std::vector<MetricsSection> sections;
    auto finishCurrent = [&] {
        if (state != State::NoSection && !current.Rows.empty()) sections.push_back(std::move(current));
        current = MetricsSection{};
    };

    while (!output.empty()) {
        size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (line.size() > MaxLineBytes) break;
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string_view trimmed = trimSpace(line);
        if (trimmed.empty() || startsWith(trimmed, "time=") || startsWith(trimmed, "level=")) continue;
        if (isTableBorder(line)) continue;
        if (!colSepInLine(line)) {
            finishCurrent();
            current.Title = std::string(trimmed);
            state = State::AwaitingHeader;
            continue;
        }
        if (state == State::NoSection) continue;
        std::vector<std::string> cells = splitTableRow(line);
        if (cells.empty()) continue;
        if (state == State::AwaitingHeader) {
            current.Headers = std::move(cells);
            state = State::ReadingRows;
        } else if (!current.Rows.empty() && current.Rows.back().front().ends_with('-') && continuesFirstCell(line)) {
            std::string& first = current.Rows.back().front();
            first.pop_back();
            first += cells.front();
        } else {
            current.Rows.push_back(std::move(cells));
        }
    }
    finishCurrent();
    return sections;
}

}  // namespace palisor::crowdsec
