// What the alerts and decisions lists share on their query side: how a typed value matches
// (substring or prefix, or an address against the ranges that hold it), the time bounds an
// operator types, the sort a column header asks for, the paging summary ("51–100 of 1,342")
// with its edges, the query of the current list as a link, and the back target that a posted
// form carries so that its redirect returns to the same filter and page.
//
//   TextFilter value = TextFilter::parse("10.0.0.7", MatchMode::Contains);
//   value.matches("10.0.0.0/24");                        // true: the range holds the address
//   ListPaging p = pagingFor(2, 1342, 50);                       // p.Summary == "51–100 of 1,342"
//   std::string to = listBackTarget(form.get("back"), "/alerts", AlertsQueryKeys);
#pragma once

#include <algorithm>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/form.h"
#include "base/network.h"
#include "crowdsec/engine_time.h"
#include "crowdsec/snapshot.h"
#include "http/request.h"

namespace palisor::handlers {

// How a typed text matches a value: whole, anywhere in it, or at its start. Letter case never
// counts.
enum class MatchMode { Exact, Contains, Prefix };

// The "match" query value: "contains" or "prefix"; anything else (a link without it, as the
// lists' older links and the dashboard's are) is Exact. The filter forms send "contains" unless
// the operator picks another.
MatchMode parseMatchMode(std::string_view text);

// The "match" value of a mode ("" for Exact), and the choice the form shows: Exact only when a
// text was typed (a fresh form offers "contains").
std::string matchParam(MatchMode mode);
std::string matchChoice(MatchMode mode, bool textTyped);

bool textMatches(std::string_view value, std::string_view wanted, MatchMode mode);

// A filter on values that may be addresses: a typed address or range matches every value whose
// address or range overlaps it (an address finds the ranges that contain it, a range the
// addresses and ranges inside it); any other text matches as text.
class TextFilter {
public:
    static TextFilter parse(std::string_view typed, MatchMode mode);
    bool empty() const { return wanted.empty(); }
    bool matches(std::string_view value) const;

private:
    std::string wanted;
    MatchMode mode = MatchMode::Exact;
    std::optional<IPNetwork> network;
};

// A moment typed into a from/until field: "YYYY-MM-DDTHH:MM" (what a browser's date-time field
// sends), with optional seconds, a space for the "T", a zone ("Z", "+02:00") or only a date
// ("YYYY-MM-DD", its midnight). Without a zone the time is UTC. nullopt when it does not read.
std::optional<crowdsec::EngineTime> parseTimeBound(std::string_view text);

// A column: its label, its sort key, and whether its first click sorts descending.
struct SortColumn {
    std::string_view label;
    std::string_view key;
    bool descendingFirst = false;
};

// A sort asked for by a column header: "sort" is the key of one of `columns` (else none: the
// listing's own order), "dir" is "asc" or "desc" (else the column's first direction).
struct SortOrder {
    std::string column;  // "" for the listing's own order
    bool descending = false;
};
SortOrder parseSort(std::string_view sort, std::string_view dir, std::span<const SortColumn> columns);

// A number with a comma between thousands: "1,342".
std::string groupThousands(int64_t n);

// Where a page stands in a list of `Total` rows.
struct ListPaging {
    int64_t Page = 1;
    int64_t Pages = 0;  // pages that hold rows (0 for an empty list)
    int64_t Total = 0;
    int64_t First = 0;  // the first and last row shown, from 1 (0 when none is)
    int64_t Last = 0;
    bool PastEnd = false;  // the page lies after the last one of a list that holds rows
    bool HasPrev = false;
    bool HasNext = false;
    int64_t PrevPage = 0;  // the page before, or the last page for a page past the end
    int64_t NextPage = 0;
    std::string Summary;  // "51–100 of 1,342", "0 of 0", "Page 9 is past the end of 1,342"
};
BOOST_DESCRIBE_STRUCT(ListPaging, (),
                      (Page, Pages, Total, First, Last, PastEnd, HasPrev, HasNext, PrevPage, NextPage, Summary))

ListPaging pagingFor(int64_t page, int64_t total, int64_t pageSize);

// One column header of a sortable table: its label, the link that sorts by it (the other way
// when it is the sorted one), and its aria-sort ("ascending", "descending" or "none").
struct SortHeader {
    std::string Label;
    std::string URL;
    std::string AriaSort;
};
BOOST_DESCRIBE_STRUCT(SortHeader, (), (Label, URL, AriaSort))

// The headers of `columns` for a list at `base` (the filter's query without page, sort and dir).
std::vector<SortHeader> sortHeaders(std::string_view path, const FormValues& base, std::span<const SortColumn> columns,
                                    const SortOrder& current);

// "PATH?QUERY" with `extra` pairs added to `base` (no "?" when both are empty).
std::string listURL(std::string_view path, const FormValues& base, const FormValues& extra = {});

// Adds `key`=`value` to `query` unless the value is empty (a filter not set stays out of links).
void addIfSet(FormValues& query, std::string_view key, const std::string& value);

// Sorts `rows` (in the listing's order) by the key `project` gives each, largest first when
// `descending`; rows of equal keys keep their order. Each key is computed once.
template <class Row, class Project>
void sortByKey(std::vector<Row>& rows, bool descending, Project project) {
    using Key = std::decay_t<std::invoke_result_t<Project&, const Row&>>;
    std::vector<std::pair<Key, size_t>> keyed;
    keyed.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) keyed.emplace_back(project(rows[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const auto& a, const auto& b) { return descending ? b.first < a.first : a.first < b.first; });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (auto& entry : keyed) sorted.push_back(std::move(rows[entry.second]));
    rows = std::move(sorted);
}

// `query` with the sort and dir of `order` (none for the listing's own order).
FormValues withSort(FormValues query, const SortOrder& order);

// A field of a list's typed filter (a record of strings with Match and MatchChoice beside them)
// and the query key it travels under, both ways: read from the list's query, and written back
// into its links and a download's record.
template <class Filter>
struct FilterField {
    std::string_view key;
    std::string Filter::*member;
    bool text = false;  // matched as the "match" mode says (else whole)
};

// Reads `fields` of `filter` from `query`, and its "match": Match and MatchChoice (offering
// Exact only when a text field was typed, see matchChoice). Returns the mode.
template <class Filter>
MatchMode readFilter(Filter& filter, const FormValues& query,
                     std::type_identity_t<std::span<const FilterField<Filter>>> fields) {
    bool textTyped = false;
    for (const FilterField<Filter>& f : fields) {
        filter.*f.member = query.get(f.key);
        textTyped = textTyped || (f.text && !(filter.*f.member).empty());
    }
    MatchMode match = parseMatchMode(query.get("match"));
    filter.Match = matchParam(match);
    filter.MatchChoice = matchChoice(match, textTyped);
    return match;
}

// The typed filter as query pairs, its match last; fields not set are left out.
template <class Filter>
FormValues filterQuery(const Filter& filter, std::type_identity_t<std::span<const FilterField<Filter>>> fields) {
    FormValues q;
    for (const FilterField<Filter>& f : fields) addIfSet(q, f.key, filter.*f.member);
    addIfSet(q, "match", filter.Match);
    return q;
}

// What both lists hand their templates besides the rows: where the page stands, the column
// headers that sort, the links of the neighbouring pages, and the list's own query that the
// forms carry back.
//
//   view.begin("/alerts", filterQuery, order, Columns, page, PageSize);   // headers, Back
//   view.setTotal(rows.size());                                           // paging, Prev, Next
struct ListView {
    int64_t Page = 0;
    bool HasNext = false;
    ListPaging Paging;
    std::vector<SortHeader> Columns;
    std::string PrevURL;
    std::string NextURL;
    std::string Back;           // this page's path and query: where a posted form returns
    std::string ClearURL;       // the list without its filters
    bool Filtered = false;      // a filter is set
    std::string FilterProblem;  // why the filter could not run ("" when it ran)

    // Page `page` of the list at `path` under `filter` (its query without page, sort and dir),
    // sorted by `order`: the column headers, the back target, and the paging of an empty list.
    void begin(std::string_view path, const FormValues& filter, const SortOrder& order,
               std::span<const SortColumn> columns, int64_t page, int64_t pageSize);
    // The list holds `total` rows: the paging line and the links of the pages beside this one.
    void setTotal(int64_t total);

private:
    std::string pageURL(int64_t page) const;

    std::string path;
    FormValues sorted;  // the filter and the sort
    int64_t pageSize = 1;
};
BOOST_DESCRIBE_STRUCT(ListView, (),
                      (Page, HasNext, Paging, Columns, PrevURL, NextURL, Back, ClearURL, Filtered, FilterProblem))

// The page a posted form returns to: `back` when it is `path` itself or `path?QUERY`, rebuilt
// from the pairs of QUERY whose keys are in `keys` (so nothing else travels); `path` for anything
// else (another path, a scheme or host, "//", a malformed query).
std::string listBackTarget(std::string_view back, std::string_view path, std::span<const std::string_view> keys);

// listBackTarget of the "back" field of a posted form (read from the body only; the form is
// parsed here under `limit` when it was not yet).
std::string postedBackTarget(http::Request& r, size_t limit, std::string_view path,
                             std::span<const std::string_view> keys);

// A key that sorts values the way an operator reads them: addresses and ranges by their numbers
// (IPv4 before IPv6), then any other text without regard to letter case.
std::string addressOrder(std::string_view value);

// The query keys of the two lists, each a filter, the page or the sort.
inline constexpr std::string_view AlertsQueryKeys[] = {"scenario", "ip",    "country",     "as",    "since",
                                                       "from",     "until", "simulated",   "match", "page",
                                                       "sort",     "dir",   "show_updates"};
inline constexpr std::string_view DecisionsQueryKeys[] = {"type",    "scope", "value", "scenario", "origin",
                                                          "country", "match", "page",  "sort",     "dir"};

// A filter on an alert's autonomous system: a number ("13335", "AS13335": the number exactly) or
// any other text, matched against the AS's name as the lists match texts.
class AsFilter {
public:
    static AsFilter parse(std::string_view typed, MatchMode mode);
    bool empty() const { return !number && name.empty(); }
    bool matches(const crowdsec::AlertIndex& index, const crowdsec::IndexedAlert& alert) const;

private:
    std::optional<std::string> number;  // digits without leading zeros
    std::string name;
    MatchMode mode = MatchMode::Exact;
};

// An alert that records an update of a blocklist (its scenario begins "update :" or "update:",
// as the engine writes the community blocklist's pulls): the alerts page hides these rows unless
// asked, and the dashboard follows the same rule.
bool isUpdateScenario(std::string_view scenario);

}  // namespace palisor::handlers
