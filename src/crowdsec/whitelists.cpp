// Reading whitelist parser files: the documents of a file, the top-level keys of each, and the
// whitelist block's reason and lists, with the subset of YAML described in whitelists.h.
#include "crowdsec/whitelists.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "base/text.h"

namespace palisor::crowdsec {
namespace {

// The stage directories of the configuration directory that hold parser files.
constexpr std::string_view ParserFolders[] = {"parsers", "postoverflows"};

struct Line {
    size_t number = 0;  // 1-based, for error messages
    size_t indent = 0;
    std::string_view text;  // after the indentation, without the line end
};

// Blank lines and comment lines. Callers test this before they look at `text.front()` or `indent`,
// since neither is meaningful on a blank line.
bool ignorable(const Line& line) { return line.text.empty() || line.text.front() == '#'; }

Error lineError(const Line& line, std::string_view what) {
    return Error(fmt::format("line {}: {}", line.number, what));
}

// The lines of one document.
using Lines = std::vector<Line>;

// A scalar read from a value's text and the lines that continue it.
struct Scalar {
    std::string value;
    std::string comment;
    // Counted from the line after the one the value starts on; it is also the index into `more` of
    // the next line to read.
    size_t consumed = 0;  // continuation lines used after the first
};

// The comment after a value: "# ..." with at least one space before it, trimmed.
std::optional<std::string> trailingComment(std::string_view rest) {
    std::string_view trimmed = trimSpace(rest);
    // An empty string means there is nothing wrong after the value; nullopt means there is text
    // that is not a comment, which the callers turn into an error.
    if (trimmed.empty()) return std::string();
    if (trimmed.front() != '#') return std::nullopt;
    return std::string(trimSpace(trimmed.substr(1)));
}

// Appends the decoded escape at the start of `text` (after the backslash); the number of bytes
// it used, or 0 when it is not one YAML knows.
size_t decodeEscape(std::string_view text, std::string& out) {
    // A backslash with nothing after it counts as an unknown escape.
    if (text.empty()) return 0;
    switch (text[0]) {
        case '\\':
            out += '\\';
            return 1;
        case '"':
            out += '"';
            return 1;
        case '/':
            out += '/';
            return 1;
        case 'n':
            out += '\n';
            return 1;
        case 't':
            out += '\t';
            return 1;
        case 'r':
            out += '\r';
            return 1;
        case '0':
            out += '\0';
            return 1;
        case ' ':
            out += ' ';
            return 1;
        default:
            break;
    }
    size_t digits = text[0] == 'x' ? 2 : text[0] == 'u' ? 4 : text[0] == 'U' ? 8 : 0;
    // The letter and its digits must all be there: "x41" needs three characters, gives "A" and
    // returns 3.
    if (digits == 0 || text.size() < 1 + digits) return 0;
    char32_t rune = 0;
    for (size_t i = 1; i <= digits; ++i) {
        char c = text[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) return 0;
        rune = rune * 16 + static_cast<char32_t>(v);
    }
    // Eight hex digits fill the 32 bits of `rune` exactly, so it cannot overflow before this test
    // against the last Unicode code point.
    if (rune > 0x10FFFF) return 0;
    appendUtf8(out, rune);
    // The backslash is not counted; the callers step over it themselves.
    return 1 + digits;
}

// A quoted scalar that opens `first` (its quote character first) and may go on over `more`: a
// line break folds into one space, an empty line into a line feed, and an escaped break ("\" at
// the end of a line in double quotes) into nothing.
Result<Scalar> quotedScalar(const Line& at, std::string_view first, const Line* more, size_t moreCount) {
    // Each turn of the outer loop reads one line, starting after the opening quote. The scalar
    // ends at a closing quote, at an error, or when `more` runs out. How far it may continue is
    // decided by the caller through `moreCount`, not by indentation here.
    char quoteChar = first.front();
    Scalar scalar;
    std::string_view text = first.substr(1);
    const Line* line = &at;
    bool breakFolds = true;  // the next line break becomes a space
    for (;;) {
        size_t i = 0;
        bool escapedBreak = false;
        while (i < text.size()) {
            char c = text[i];
            if (c == quoteChar) {
                // In single quotes a doubled quote stands for one quote, so 'it''s' reads as it's.
                // This has to be tested before the quote is taken as the closing one.
                if (quoteChar == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                    scalar.value += '\'';
                    i += 2;
                    continue;
                }
                auto comment = trailingComment(text.substr(i + 1));
                if (!comment) return lineError(*line, "text after a closing quote");
                scalar.comment = std::move(*comment);
                return scalar;
            }
            if (quoteChar == '"' && c == '\\') {
                // A backslash that ends the line joins it to the next one without a space, so it
                // must not reach decodeEscape, which would refuse it.
                if (i + 1 == text.size()) {
                    escapedBreak = true;
                    break;
                }
                size_t used = decodeEscape(text.substr(i + 1), scalar.value);
                if (used == 0) return lineError(*line, "unknown escape in a quoted text");
                i += 1 + used;
                continue;
            }
            scalar.value += c;
            ++i;
        }
        // The error names the line where the text was opened, not the last one read, because that
        // is where the missing quote has to be looked for. The test also keeps
        // `more[scalar.consumed]` within its bounds below.
        if (scalar.consumed == moreCount) return lineError(at, "a quoted text that is never closed");
        // Blanks before a folded break are not part of the value, but those before an escaped
        // break are kept.
        if (!escapedBreak) {
            while (!scalar.value.empty() && (scalar.value.back() == ' ' || scalar.value.back() == '\t')) {
                scalar.value.pop_back();
            }
        }
        line = &more[scalar.consumed++];
        // The line feed replaces the space of the fold. The lines "a", "" and "b" give "a", a line
        // feed and "b", because `breakFolds` is false when "b" is reached.
        if (line->text.empty()) {
            scalar.value += '\n';
            breakFolds = false;
            text = {};
            continue;
        }
        if (!escapedBreak && breakFolds) scalar.value += ' ';
        breakFolds = true;
        text = line->text;
    }
}

// A block scalar ("|" or ">", with its indicators) whose lines are those of `more` indented
// deeper than `parentIndent`.
Result<Scalar> blockScalar(const Line& at, std::string_view indicator, size_t parentIndent, const Line* more,
                           size_t moreCount) {
    bool literal = indicator.front() == '|';
    std::string_view flags = indicator.substr(1);
    // The indicators run up to the first blank; what follows may only be a comment, as in "| #
    // why".
    size_t space = flags.find_first_of(" \t");
    std::string_view rest = space == std::string_view::npos ? std::string_view() : flags.substr(space);
    flags = flags.substr(0, space == std::string_view::npos ? flags.size() : space);
    if (flags.find_first_not_of("+-123456789") != std::string_view::npos) {
        return lineError(at, "unknown block scalar indicator");
    }
    Scalar scalar;
    auto comment = trailingComment(rest);
    if (!comment) return lineError(at, "text after a block scalar indicator");
    scalar.comment = std::move(*comment);
    size_t contentIndent = 0;
    std::vector<std::string_view> pieces;
    while (scalar.consumed < moreCount) {
        const Line& line = more[scalar.consumed];
        // A blank line carries indent 0, so it must be exempt from the indentation test or it
        // would end the scalar in the middle of its text.
        if (!line.text.empty() && line.indent <= parentIndent) break;
        if (!line.text.empty() && contentIndent == 0) contentIndent = line.indent;
        ++scalar.consumed;
        pieces.push_back(line.text);
    }
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The whole "or" chain is the condition of the choice. The lines "a" and "b" are joined by
        // a line feed under "|" and by a space under ">".
        if (i > 0) scalar.value += literal || pieces[i].empty() || pieces[i - 1].empty() ? '\n' : ' ';
        scalar.value += pieces[i];
    }
    return scalar;
}

// A plain scalar: the text up to a comment, folded over the lines of `more` indented deeper than
// `parentIndent`.
Scalar plainScalar(std::string_view first, size_t parentIndent, const Line* more, size_t moreCount) {
    Scalar scalar;
    auto cut = [&scalar](std::string_view text) {
        // A "#" starts a comment only after a space: "foo#1" stays whole, while "foo #1" gives the
        // value "foo" and the comment "1".
        size_t hash = text.find(" #");
        if (hash != std::string_view::npos) {
            scalar.comment = std::string(trimSpace(text.substr(hash + 2)));
            text = text.substr(0, hash);
        }
        return trimSpace(text);
    };
    scalar.value = std::string(cut(first));
    // A comment with text in it ends the scalar, so the lines after it are not folded in.
    while (scalar.comment.empty() && scalar.consumed < moreCount) {
        const Line& line = more[scalar.consumed];
        if (ignorable(line) || line.indent <= parentIndent) break;
        ++scalar.consumed;
        scalar.value += ' ';
        scalar.value += cut(line.text);
    }
    // Only the unquoted forms mean an empty value; a quoted "null" goes through quotedScalar and
    // keeps its text.
    if (scalar.value == "~" || scalar.value == "null") scalar.value.clear();
    return scalar;
}

// The scalar a value's text begins, continued over the lines of `more` (which follow `at`).
Result<Scalar> scalarValue(const Line& at, std::string_view text, size_t parentIndent, const Line* more,
                           size_t moreCount) {
    // A key without a value is an empty scalar, not an error. Returning here also makes the
    // `front()` calls below valid.
    if (text.empty()) return Scalar{};
    if (text.front() == '"' || text.front() == '\'') return quotedScalar(at, text, more, moreCount);
    if (text.front() == '|' || text.front() == '>') return blockScalar(at, text, parentIndent, more, moreCount);
    // Flow collections, anchors, aliases and tags are refused rather than taken as plain text. An
    // expression that starts with "!" therefore has to be quoted in the file.
    if (text.front() == '[' || text.front() == '{' || text.front() == '&' || text.front() == '*' ||
        text.front() == '!') {
        return lineError(at, "a value of a form this reader does not know");
    }
    return plainScalar(text, parentIndent, more, moreCount);
}

// The items of a flow sequence ("[a, "b"]") that opens `text`, on this line only.
Result<std::vector<WhitelistItem>> flowSequence(const Line& at, std::string_view text) {
    std::vector<WhitelistItem> items;
    // The caller has already seen the "[" that is dropped here.
    text.remove_prefix(1);
    for (;;) {
        text = trimSpace(text);
        if (text.empty()) return lineError(at, "a list that is not closed on its line");
        // Tested at the start of each turn, so "[]" gives no items and a comma before the bracket,
        // as in "[a, ]", is accepted.
        if (text.front() == ']') {
            // What follows the list is checked but not kept; items read from this form carry no
            // comment.
            auto comment = trailingComment(text.substr(1));
            if (!comment) return lineError(at, "text after a list");
            return items;
        }
        WhitelistItem item;
        if (text.front() == '"' || text.front() == '\'') {
            char quoteChar = text.front();
            size_t end = 1;
            std::string value;
            for (; end < text.size(); ++end) {
                if (text[end] == quoteChar) {
                    if (quoteChar == '\'' && end + 1 < text.size() && text[end + 1] == '\'') {
                        value += '\'';
                        // Together with the loop's own step this passes both quotes of the pair.
                        ++end;
                        continue;
                    }
                    break;
                }
                if (quoteChar == '"' && text[end] == '\\') {
                    size_t used = decodeEscape(text.substr(end + 1), value);
                    if (used == 0) return lineError(at, "unknown escape in a quoted text");
                    // The loop's own step accounts for the backslash. For "\x41" `used` is 3,
                    // which leaves `end` on the "1", and the step then moves past it.
                    end += used;
                    continue;
                }
                value += text[end];
            }
            // The loop ran to the end of the line without meeting the closing quote.
            if (end >= text.size()) return lineError(at, "a quoted text that is never closed");
            item.Value = std::move(value);
            text.remove_prefix(end + 1);
        } else {
            // An unquoted item ends at the first comma or bracket, so a value that contains either
            // must be quoted.
            size_t end = text.find_first_of(",]");
            if (end == std::string_view::npos) return lineError(at, "a list that is not closed on its line");
            item.Value = std::string(trimSpace(text.substr(0, end)));
            // The comma or bracket stays in `text`: the comma is removed below, the bracket ends
            // the list on the next turn.
            text.remove_prefix(end);
        }
        items.push_back(std::move(item));
        text = trimSpace(text);
        if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    }
}

// "key: rest" at the start of `text`: the key (unquoted) and what follows the colon, or nullopt.
std::optional<std::pair<std::string, std::string_view>> splitKey(std::string_view text) {
    std::string key;
    size_t after = 0;
    if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
        size_t close = text.find(text.front(), 1);
        if (close == std::string_view::npos) return std::nullopt;
        key = std::string(text.substr(1, close - 1));
        after = close + 1;
        // After a quoted key the colon must follow the closing quote directly.
        if (after >= text.size() || text[after] != ':') return std::nullopt;
    } else {
        size_t colon = 0;
        for (;;) {
            colon = text.find(':', colon);
            if (colon == std::string_view::npos) return std::nullopt;
            if (colon + 1 == text.size() || text[colon + 1] == ' ' || text[colon + 1] == '\t') break;
            ++colon;
        }
        key = std::string(trimSpace(text.substr(0, colon)));
        after = colon;
    }
    std::string_view rest = text.substr(after + 1);
    // A value that is only a comment is an empty value.
    std::string_view value = trimSpace(rest);
    if (!value.empty() && value.front() == '#') value = {};
    // The key is a copy, but the value is still a view into the text that was passed in.
    return std::pair{std::move(key), value};
}

// The items of a block sequence whose lines are `lines[from, to)`, the first an item.
Result<std::vector<WhitelistItem>> blockSequence(const Lines& lines, size_t from, size_t to) {
    std::vector<WhitelistItem> items;
    // The first item sets the indentation for the whole list. The caller must therefore pass a
    // `from` below `to` that is neither blank nor a comment.
    size_t itemIndent = lines[from].indent;
    size_t i = from;
    while (i < to) {
        const Line& line = lines[i];
        if (ignorable(line)) {
            ++i;
            continue;
        }
        // The dash needs a blank after it or the end of the line, so "-1" is not an item.
        if (line.indent != itemIndent || line.text.front() != '-' ||
            (line.text.size() > 1 && line.text[1] != ' ' && line.text[1] != '\t')) {
            return lineError(line, "expected a list item (\"- value\")");
        }
        std::string_view text = trimSpace(line.text.substr(1));
        if (text.empty()) return lineError(line, "an empty list item");
        // A value that goes on over the next lines ends before the next item.
        size_t next = i + 1;
        while (next < to && (ignorable(lines[next]) || lines[next].indent > itemIndent)) ++next;
        // The scalar may use the lines between this item and `next`. With the item at index 3 and
        // `next` at 6 that is 6 - 3 - 1 = 2 lines, at indexes 4 and 5.
        PALISOR_ASSIGN_OR_RETURN(Scalar scalar,
                                 scalarValue(line, text, itemIndent, lines.data() + i + 1, next - i - 1));
        items.push_back(WhitelistItem{std::move(scalar.value), std::move(scalar.comment)});
        i = next;
    }
    return items;
}

// The whitelist block of a node: the lines after "whitelist:", `lines[from, to)`.
Status readWhitelist(const Lines& lines, size_t from, size_t to, WhitelistNode& node) {
    size_t i = from;
    while (i < to && ignorable(lines[i])) ++i;
    // A whitelist key with nothing under it is accepted and leaves the lists of the node empty.
    if (i == to) return Ok();
    // The first key sets the indentation that its siblings must share.
    size_t keyIndent = lines[i].indent;
    while (i < to) {
        const Line& line = lines[i];
        if (ignorable(line)) {
            ++i;
            continue;
        }
        if (line.indent != keyIndent) return lineError(line, "unexpected indentation in the whitelist");
        auto split = splitKey(line.text);
        if (!split) return lineError(line, "expected \"key: value\" in the whitelist");
        auto& [key, value] = *split;
        // The key's lines: deeper ones, and list items at its own indentation.
        size_t end = i + 1;
        // YAML allows the items of a list at the same indentation as its key. They are taken here
        // only when the key has no value on its own line. `ignorable` comes first so that
        // `front()` is not called on an empty text.
        while (end < to && (ignorable(lines[end]) || lines[end].indent > keyIndent ||
                            (lines[end].indent == keyIndent && value.empty() && lines[end].text.front() == '-'))) {
            ++end;
        }
        // Stays null for "expression" as well, whose items are stored as bare texts further down.
        std::vector<WhitelistItem>* list = key == "ip" ? &node.IPs : key == "cidr" ? &node.CIDRs : nullptr;
        if (list != nullptr || key == "expression") {
            std::vector<WhitelistItem> items;
            if (!value.empty() && value.front() == '[') {
                PALISOR_ASSIGN_OR_RETURN(items, flowSequence(line, value));
            } else if (!value.empty()) {
                return lineError(line, fmt::format("{} must be a list", key));
            } else {
                size_t first = i + 1;
                while (first < end && ignorable(lines[first])) ++first;
                // blockSequence needs a first item to start from, so a key with nothing but blank
                // or comment lines below it leaves the list empty.
                if (first < end) {
                    PALISOR_ASSIGN_OR_RETURN(items, blockSequence(lines, first, end));
                }
            }
            if (list != nullptr) {
                // The items are added to what is there, so a key that appears twice contributes
                // both of its lists.
                list->insert(list->end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
            } else {
                // Expressions keep their text only; a comment after one is dropped, while
                // addresses and ranges keep theirs.
                for (WhitelistItem& item : items) node.Expressions.push_back(std::move(item.Value));
            }
        } else if (key == "reason") {
            PALISOR_ASSIGN_OR_RETURN(Scalar reason,
                                     scalarValue(line, value, keyIndent, lines.data() + i + 1, end - i - 1));
            node.Reason = std::move(reason.value);
        }
        // Keys that match none of the names above are passed over with their lines, without an
        // error.
        i = end;
    }
    return Ok();
}

// One document: its top-level keys, and the whitelist block when it has one.
Result<std::optional<WhitelistNode>> readDocument(const Lines& lines) {
    WhitelistNode node;
    bool whitelist = false;
    size_t i = 0;
    while (i < lines.size()) {
        const Line& line = lines[i];
        if (ignorable(line)) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        // Deeper lines belong to the key above them, and so do lines at column 0 that start with
        // "-", since a top-level list may be written without indentation.
        while (end < lines.size() &&
               (ignorable(lines[end]) || lines[end].indent > 0 || lines[end].text.front() == '-')) {
            ++end;
        }
        // The loop above gathers indented lines under the key before them, so this is reached only
        // when the first line with content in the document is indented.
        if (line.indent != 0) return lineError(line, "unexpected indentation");
        auto split = splitKey(line.text);
        // A top-level line that is not a key is skipped with the lines under it. Inside the
        // whitelist block the same thing is an error.
        if (!split) {
            i = end;
            continue;
        }
        auto& [key, value] = *split;
        std::string* scalarField = key == "name"          ? &node.Name
                                   : key == "description" ? &node.Description
                                   : key == "filter"      ? &node.Filter
                                                          : nullptr;
        if (key == "whitelist") {
            if (!value.empty()) return lineError(line, "whitelist must be a block of keys");
            // Set before the block is read, so an empty block still makes the document count as a
            // whitelist.
            whitelist = true;
            PALISOR_TRY(readWhitelist(lines, i + 1, end, node));
        } else if (scalarField != nullptr) {
            PALISOR_ASSIGN_OR_RETURN(Scalar scalar, scalarValue(line, value, 0, lines.data() + i + 1, end - i - 1));
            *scalarField = std::move(scalar.value);
        }
        i = end;
    }
    if (!whitelist) return std::optional<WhitelistNode>{};
    return std::optional<WhitelistNode>{std::move(node)};
}

// True when the document's lines hold a top-level "whitelist:" key.
bool hasWhitelistKey(const Lines& lines) {
    // A plain prefix test that decides whether a document is parsed at all. Parser files without a
    // whitelist may use YAML that readDocument would refuse, and they must not be reported for it.
    return std::any_of(lines.begin(), lines.end(),
                       [](const Line& line) { return line.indent == 0 && line.text.starts_with("whitelist:"); });
}

std::string folderError(const std::filesystem::path& path, const std::error_code& error) {
    return fmt::format("{}: {}", path.string(), error.message());
}

Result<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error) return Error(error.message());
    // The size is checked before anything is read; a file of exactly the limit is accepted.
    if (size > MaxWhitelistFileBytes) return Error(fmt::format("larger than {} bytes", MaxWhitelistFileBytes));
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("cannot open it");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set the bad state, so this reports real read errors
    // only.
    if (in.bad()) return Error("read failed");
    return text;
}

}  // namespace

// Splits the text into lines, gathers them per document and parses a document when its end is
// reached. Text without a whitelist gives an empty vector, not an error. An error in one document
// fails the whole call, and nodes read from earlier documents are not returned.
Result<std::vector<WhitelistNode>> parseWhitelistNodes(std::string_view yaml) {
    std::vector<WhitelistNode> nodes;
    Lines document;
    size_t number = 0;
    auto finishDocument = [&]() -> Status {
        if (hasWhitelistKey(document)) {
            PALISOR_ASSIGN_OR_RETURN(auto node, readDocument(document));
            // A line such as "whitelist:x" passes the prefix test but is not the key, and
            // readDocument then returns no node.
            if (node) nodes.push_back(std::move(*node));
        }
        // Only the lines are reset between documents; `number` keeps counting, so errors name the
        // line of the file.
        document.clear();
        return Ok();
    };
    while (!yaml.empty()) {
        size_t end = yaml.find('\n');
        std::string_view raw = yaml.substr(0, end);
        // The last line may lack a line feed. Adding 1 to npos would wrap to 0 and remove nothing,
        // and the loop would never end.
        yaml.remove_prefix(end == std::string_view::npos ? yaml.size() : end + 1);
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // The markers are compared with the raw line, so they count only at column 0. Text after
        // "--- " on the same line is not read.
        if (raw == "---" || raw.starts_with("--- ") || raw == "...") {
            PALISOR_TRY(finishDocument());
            continue;
        }
        size_t indent = raw.find_first_not_of(' ');
        if (indent == std::string_view::npos) {
            // Blank lines are kept because they turn into line feeds inside quoted and block
            // scalars.
            document.push_back(Line{number, 0, {}});
            continue;
        }
        // Indentation is counted in spaces, so a tab there has no defined depth. This applies to
        // the whole text, since lines are split before it is known whether their document holds a
        // whitelist.
        if (raw[indent] == '\t') return Error(fmt::format("line {}: a tab in the indentation", number));
        std::string_view text = raw.substr(indent);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        document.push_back(Line{number, indent, text});
    }
    // The last document usually has no marker after it and is finished here.
    PALISOR_TRY(finishDocument());
    return nodes;
}

// Looks at the files directly inside the stage directories, one level below the parser folders. A
// problem with one directory or file goes into `Unreadable` and the scan goes on with the rest.
WhitelistScan readWhitelistFiles(const std::string& configDir) {
    namespace fs = std::filesystem;
    WhitelistScan scan;
    std::error_code error;
    if (!fs::is_directory(configDir, error)) {
        // Without an error code the path exists but is something other than a directory, so the
        // message has to be written here.
        scan.Unreadable.push_back(error ? folderError(configDir, error) : configDir + ": not a directory");
        return scan;
    }
    scan.DirectoryRead = true;
    for (std::string_view folder : ParserFolders) {
        fs::path base = fs::path(configDir) / std::string(folder);
        // A parser folder that is missing is skipped without being reported.
        if (!fs::is_directory(base, error)) continue;
        std::vector<fs::path> stages;
        // The error-code forms of the constructor and of `increment` are used because `++` on the
        // iterator would throw when reading fails.
        for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error)) stages.push_back(it->path());
        }
        if (error) scan.Unreadable.push_back(folderError(base, error));
        // Directory iteration has no defined order; sorting the stages here and the files below
        // makes the result the same from one scan to the next.
        std::sort(stages.begin(), stages.end());
        for (const fs::path& stage : stages) {
            std::vector<fs::path> files;
            error.clear();
            for (fs::directory_iterator it(stage, error), end; !error && it != end; it.increment(error)) {
                std::string extension = it->path().extension().string();
                // The extension is compared with regard to letter case. A symbolic link to a
                // regular file counts as one, because the test follows links.
                if ((extension == ".yaml" || extension == ".yml") && it->is_regular_file(error)) {
                    files.push_back(it->path());
                }
            }
            if (error) scan.Unreadable.push_back(folderError(stage, error));
            std::sort(files.begin(), files.end());
            for (const fs::path& file : files) {
                auto text = readSmallFile(file);
                if (!text) {
                    scan.Unreadable.push_back(fmt::format("{}: {}", file.string(), text.error().text()));
                    continue;
                }
                // A quick filter before parsing. A file that has these characters only in a
                // comment gets through and is dropped below, when it turns out to have no nodes.
                if (text->find("whitelist:") == std::string::npos) continue;
                auto nodes = parseWhitelistNodes(*text);
                if (!nodes) {
                    scan.Unreadable.push_back(fmt::format("{}: {}", file.string(), nodes.error().text()));
                    continue;
                }
                if (nodes->empty()) continue;
                scan.Files.push_back(WhitelistFile{file.string(), stage.filename().string(), folder == "postoverflows",
                                                   std::move(*nodes)});
            }
        }
    }
    return scan;
}

}  // namespace palisor::crowdsec
