// The lists' query side: text and address matching, typed time bounds, sorting, paging and the
// links and back targets that carry a list's query.
#include "handlers/list_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/text.h"

namespace palisor::handlers {
namespace {

bool overlaps(const IPNetwork& a, const IPNetwork& b) {
    if (a.base.v4 != b.base.v4) return false;
    return a.prefixLength <= b.prefixLength ? a.contains(b.base) : b.contains(a.base);
}

// The pairs of `base` without the keys named.
FormValues without(const FormValues& base, std::initializer_list<std::string_view> keys) {
    FormValues out;
    for (const auto& [key, value] : base.pairs()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) out.add(key, value);
    }
    return out;
}

}  // namespace

MatchMode parseMatchMode(std::string_view text) {
    if (text == "contains") return MatchMode::Contains;
    if (text == "prefix") return MatchMode::Prefix;
    return MatchMode::Exact;
}

// Exact gives the empty string so that addIfSet leaves "match" out of links; parseMatchMode reads
// the missing key back as Exact, which closes the round trip.
std::string matchParam(MatchMode mode) {
    switch (mode) {
        case MatchMode::Contains:
            return "contains";
        case MatchMode::Prefix:
            return "prefix";
        case MatchMode::Exact:
            break;
    }
    return "";
}

std::string matchChoice(MatchMode mode, bool textTyped) {
    if (mode == MatchMode::Exact) return textTyped ? "exact" : "contains";
    return matchParam(mode);
}

bool textMatches(std::string_view value, std::string_view wanted, MatchMode mode) {
    // An empty text filters nothing. Without this test, Exact would keep only the rows whose value
    // is empty.
    if (wanted.empty()) return true;
    std::string v = asciiLower(value);
    std::string w = asciiLower(wanted);
    switch (mode) {
        case MatchMode::Prefix:
            return v.starts_with(w);
        case MatchMode::Contains:
            return v.find(w) != std::string::npos;
        case MatchMode::Exact:
            break;
    }
    return v == w;
}

TextFilter TextFilter::parse(std::string_view typed, MatchMode mode) {
    TextFilter filter;
    filter.wanted = std::string(trimSpace(typed));
    filter.mode = mode;
    if (auto network = parseIPNetwork(filter.wanted)) filter.network = *network;
    return filter;
}

bool TextFilter::matches(std::string_view value) const {
    if (wanted.empty()) return true;
    // Once the typed text has parsed as an address or range, the match mode no longer counts, and
    // a value that does not parse as one never matches.
    if (network) {
        auto other = parseIPNetwork(value);
        return other && overlaps(*network, *other);
    }
    return textMatches(value, wanted, mode);
}

std::optional<crowdsec::EngineTime> parseTimeBound(std::string_view text) {
    std::string t(trimSpace(text));
    if (t.empty()) return std::nullopt;
    if (t.size() == 10) t += "T00:00";  // a date alone
    // A time without seconds ("2026-12-20T14:05", as a browser's date-time field sends it).
    if (t.size() >= 16 && (t.size() == 16 || t[16] != ':')) t.insert(16, ":00");
    // No zone: UTC.
    bool zoned = t.ends_with('Z') || t.ends_with('z') ||
                 (t.size() > 19 && t.find_first_of("+-", 19) != std::string::npos) || t.ends_with("UTC");
    if (!zoned) t += "Z";
    return crowdsec::parseEngineTime(t);
}

SortOrder parseSort(std::string_view sort, std::string_view dir, std::span<const SortColumn> columns) {
    SortOrder order;
    auto column = std::find_if(columns.begin(), columns.end(), [&](const SortColumn& c) { return c.key == sort; });
    // An unknown key leaves the column empty, which means the listing's own order; the empty key
    // is refused even if a column carries one.
    if (sort.empty() || column == columns.end()) return order;
    order.column = std::string(sort);
    // An explicit "asc" or "desc" wins; any other text, the empty one included, falls back to the
    // column's first direction.
    order.descending = dir == "desc" || (dir != "asc" && column->descendingFirst);
    return order;
}

std::string groupThousands(int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: in "1342" three remain at i
        // = 1, giving "1,342". The test on i keeps "342" from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    if (n < 0) out.insert(out.begin(), '-');
    return out;
}

// Expects `page` and `pageSize` to be at least 1. The page count rounds up: 1342 rows at 50 a page
// give (1342 + 49) / 50 = 27 pages. Page 27 starts at row 1301, and its last row is cut from 1350
// to 1342. With no rows there are 0 pages, so even page 1 skips the first branch.
ListPaging pagingFor(int64_t page, int64_t total, int64_t pageSize) {
    ListPaging p;
    p.Page = page;
    p.Total = total;
    p.Pages = (total + pageSize - 1) / pageSize;
    if (page <= p.Pages) {
        p.First = (page - 1) * pageSize + 1;
        p.Last = std::min(total, page * pageSize);
        p.HasPrev = page > 1;
        p.PrevPage = page - 1;
        p.HasNext = page < p.Pages;
        p.NextPage = page + 1;
        // U+2013 EN DASH between the bounds.
        p.Summary = fmt::format("{}\xE2\x80\x93{} of {}", groupThousands(p.First), groupThousands(p.Last),
                                groupThousands(total));
    } else if (total == 0) {
        p.Summary = "0 of 0";  // nothing to page through: no links
    } else {
        p.PastEnd = true;
        p.HasPrev = true;
        p.PrevPage = p.Pages;  // back to the last page that holds rows
        p.Summary = fmt::format("Page {} is past the end of {}", groupThousands(page), groupThousands(total));
    }
    return p;
}

std::string listURL(std::string_view path, const FormValues& base, const FormValues& extra) {
    FormValues all = base;
    all.append(extra);
    std::string url(path);
    if (!all.empty()) url.append("?").append(all.encode());
    return url;
}

void addIfSet(FormValues& query, std::string_view key, const std::string& value) {
    if (!value.empty()) query.add(std::string(key), value);
}

FormValues withSort(FormValues query, const SortOrder& order) {
    if (!order.column.empty() && !order.byDefault) {
        query.add("sort", order.column);
        query.add("dir", order.descending ? "desc" : "asc");
    }
    return query;
}

void ListView::begin(std::string_view listPath, const FormValues& filter, const SortOrder& order,
                     std::span<const SortColumn> columns, int64_t page, int64_t rowsPerPage) {
    // The path and the sorted query are set first because pageURL builds the back target and the
    // neighbouring links from them.
    path = std::string(listPath);
    sorted = withSort(filter, order);
    pageSize = rowsPerPage;
    Page = page;
    Columns = sortHeaders(listPath, filter, columns, order);
    Back = pageURL(page);
    // Leaves the view consistent as an empty list until the caller reports the real total.
    setTotal(0);
}

void ListView::setTotal(int64_t total) {
    Paging = pagingFor(Page, total, pageSize);
    HasNext = Paging.HasNext;
    PrevURL = Paging.HasPrev ? pageURL(Paging.PrevPage) : "";
    NextURL = Paging.HasNext ? pageURL(Paging.NextPage) : "";
}

std::string ListView::pageURL(int64_t page) const {
    FormValues extra;
    extra.add("page", std::to_string(page));
    return listURL(path, sorted, extra);
}

std::vector<SortHeader> sortHeaders(std::string_view path, const FormValues& base, std::span<const SortColumn> columns,
                                    const SortOrder& current) {
    // The page is dropped along with the old sort, so a click on a header does not stay on a page
    // number counted under another order.
    FormValues rest = without(base, {"page", "sort", "dir"});
    std::vector<SortHeader> headers;
    headers.reserve(columns.size());
    for (const SortColumn& c : columns) {
        bool sorted = current.column == c.key;
        // The link offers the opposite of the present direction, while AriaSort below reports the
        // present one: a column sorted descending links to "asc" and says "descending".
        bool descending = sorted ? !current.descending : c.descendingFirst;
        FormValues extra;
        extra.add("sort", std::string(c.key));
        extra.add("dir", descending ? "desc" : "asc");
        headers.push_back({std::string(c.label), listURL(path, rest, extra),
                           sorted ? (current.descending ? "descending" : "ascending") : "none"});
    }
    return headers;
}

std::string listBackTarget(std::string_view back, std::string_view path, std::span<const std::string_view> keys) {
    std::string target(path);
    if (!back.starts_with(path)) return target;
    std::string_view rest = back.substr(path.size());
    if (rest.empty()) return target;
    // A shared prefix is not enough: "/alerts/42" begins with "/alerts" but is another page, so
    // what follows the path must be a query.
    if (rest.front() != '?') return target;
    auto query = parseQuery(rest.substr(1));
    if (!query) return target;
    FormValues kept;
    for (const auto& [key, value] : query->pairs()) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) kept.add(key, value);
    }
    return listURL(path, kept);
}

std::string postedBackTarget(http::Request& r, size_t limit, std::string_view path,
                             std::span<const std::string_view> keys) {
    if (!r.parseForm(limit)) return std::string(path);
    return listBackTarget(r.postForm().get("back"), path, keys);
}

std::string addressOrder(std::string_view value) {
    std::string key;
    if (auto network = parseIPNetwork(value)) {
        key.push_back(network->base.v4 ? '0' : '1');
        key.append(reinterpret_cast<const char*>(network->base.bytes.data()), network->base.bytes.size());
        key.push_back(static_cast<char>(network->prefixLength));
        return key;
    }
    key.push_back('2');
    key.append(asciiLower(value));
    return key;
}

AsFilter AsFilter::parse(std::string_view typed, MatchMode mode) {
    AsFilter filter;
    std::string_view text = trimSpace(typed);
    std::string_view digits = text;
    // The prefix is cut from `digits` only, so a name such as "ASN" is still kept whole; "AS" by
    // itself is too short and stays a name.
    if (digits.size() > 2 && (digits[0] == 'A' || digits[0] == 'a') && (digits[1] == 'S' || digits[1] == 's')) {
        digits.remove_prefix(2);
    }
    bool allDigits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (allDigits) {
        // Leading zeros go because `matches` compares the number as text: "AS0013335" becomes
        // "13335". For all zeros the search finds nothing, and the minimum keeps the last digit,
        // so "000" becomes "0".
        size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
        filter.number = std::string(digits.substr(first));
        return filter;
    }
    filter.name = std::string(text);
    filter.mode = mode;
    return filter;
}

bool AsFilter::matches(const crowdsec::AlertIndex& index, const crowdsec::IndexedAlert& alert) const {
    // A number is compared whole, so 133 does not find 13335, and the match mode plays no part.
    if (number) return index.text(alert.asNumber) == *number;
    return name.empty() || textMatches(index.text(alert.asName), name, mode);
}

// Unlike the text filters, this test is case-sensitive, and it looks only at the start of the
// scenario.
bool isUpdateScenario(std::string_view scenario) {
    return scenario.starts_with("update :") || scenario.starts_with("update:");
}

}  // namespace palisor::handlers
