// The safe road through the engine's alert listing for every caller that wants rows past the
// first request's worth: pages of at most AlertPageLimit alerts, each after a time cursor
// (created_before just past the last row seen, with ids breaking ties among the alerts of one
// second), so that page N costs what page 1 costs and no request can start the engine's endless
// listing (see AlertPageLimit).
//
//   AlertListing<AlertRow> listing(*lapi, query, decodeAlertRows);
//   auto page = listing.after(ctx, cursor, 51);                    // up to 51 rows after `cursor`
//   listing.forEach(ctx, 100, [&](AlertRow&& row) { ...; return true; });   // every row
//
// Order: newest created first and, among alerts of the same second of created_at (the engine
// writes whole seconds), the highest id first. The engine's own order is its exact created_at,
// which follows the ids as it stores the alerts.
//
// A cursor's bound reaches two seconds past the cursor's own second, to take in the whole second
// and a clock of the engine up to a second behind ours; rows up to the cursor come back again and
// are dropped here. When more rows than one request holds sit inside that bound (a burst stored
// within two seconds), the rest of the listing under the bound is read at once with limit 0.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "crowdsec/engine_time.h"
#include "crowdsec/lapi.h"

namespace palisor::crowdsec {

// A row's place in the listing.
struct ListingKey {
    int64_t created = 0;  // created_at in whole seconds since 1970
    int64_t id = 0;

    // True when this row is listed before `other`.
    bool before(const ListingKey& other) const {
        return created != other.created ? created > other.created : id > other.id;
    }
    bool operator==(const ListingKey&) const = default;
};

// How far past a cursor's second its created_before bound reaches.
inline constexpr int64_t CursorReachSeconds = 2;
// The created second of a row whose created_at does not read: listed last, never a cursor.
inline constexpr int64_t UnknownCreated = std::numeric_limits<int64_t>::min();

// The key of a row from its id and created_at text; a time that does not read gives
// UnknownCreated.
ListingKey listingKey(int64_t id, std::string_view createdAt);

// Fails for a key that cannot serve as a cursor (its created_at did not read).
Status checkCursor(const ListingKey& key);

// The created_before bound that takes in every row up to `cursor`.
EngineTime cursorBound(const ListingKey& cursor);

template <class Row>
struct ListingPage {
    std::vector<Row> rows;
    std::vector<ListingKey> keys;  // of `rows`
    bool end = false;              // no row follows the last one
};

template <class Row>
class AlertListing {
public:
    using Decode = Result<std::vector<Row>> (*)(std::string_view);

    AlertListing(LAPIClient& client, AlertQuery query, Decode decoder)
        : lapi(client), filters(std::move(query)), decode(decoder) {}

    // Up to `count` rows after `cursor` (from the top without one), in listing order. `overlap`
    // is how many rows the caller knows to lie between the cursor's bound and the cursor itself,
    // the cursor's own row included, so that the first request asks for them too (at least the
    // cursor's row is assumed).
    Result<ListingPage<Row>> after(const Context& ctx, std::optional<ListingKey> cursor, size_t count,
                                   size_t overlap = 0) {
        if (cursor) PALISOR_TRY(checkCursor(*cursor));
        overlap = std::max<size_t>(overlap, 1);
        ListingPage<Row> page;
        std::vector<ListingKey> returned;  // every key the engine gave in this call, in order
        while (page.rows.size() < count) {
            size_t want = count - page.rows.size();
            AlertQuery query = filters;
            query.Limit = static_cast<int64_t>(std::min<size_t>(AlertPageLimit, want + (cursor ? overlap : 0)));
            if (cursor) query.CreatedBefore = cursorBound(*cursor);
            PALISOR_ASSIGN_OR_RETURN(Batch batch, fetch(ctx, query));
            bool whole = batch.rows.size() < static_cast<size_t>(query.Limit);
            size_t fresh = take(batch, cursor, want, page, returned);
            if (whole) {
                page.end = fresh <= want;
                break;
            }
            if (fresh == 0) {
                // Every row of a full answer lies at or before the cursor: a burst fills the bound.
                query.Limit = 0;
                PALISOR_ASSIGN_OR_RETURN(Batch all, fetch(ctx, query));
                page.end = take(all, cursor, want, page, returned) <= want;
                break;
            }
            if (page.rows.size() >= count) break;
            cursor = page.keys.back();
            PALISOR_TRY(checkCursor(*cursor));
            // The rows already seen that the next bound takes in again.
            int64_t reach = cursor->created + CursorReachSeconds;
            overlap = static_cast<size_t>(std::count_if(returned.begin(), returned.end(),
                                                        [&](const ListingKey& k) { return k.created <= reach; }));
        }
        return page;
    }

    // Calls `each` with every row in listing order until it returns false; the first request
    // asks for `first` rows (at most AlertPageLimit), every later one for a full page, the rows
    // its bound takes in again included, so that each page is one request.
    Status forEach(const Context& ctx, size_t first, const std::function<bool(Row&&)>& each) {
        std::optional<ListingKey> cursor;
        size_t overlap = 0;
        size_t count = std::clamp<size_t>(first, 1, AlertPageLimit);
        for (;;) {
            PALISOR_ASSIGN_OR_RETURN(ListingPage<Row> page, after(ctx, cursor, count, overlap));
            for (Row& row : page.rows) {
                if (!each(std::move(row))) return Ok();
            }
            if (page.end || page.rows.empty()) return Ok();
            cursor = page.keys.back();
            PALISOR_TRY(checkCursor(*cursor));
            int64_t reach = cursor->created + CursorReachSeconds;
            overlap = static_cast<size_t>(std::count_if(page.keys.begin(), page.keys.end(),
                                                        [&](const ListingKey& k) { return k.created <= reach; }));
            overlap = std::max<size_t>(overlap, 1);  // the cursor's own row
            count = AlertPageLimit > overlap ? AlertPageLimit - overlap : 1;
        }
    }

private:
    struct Batch {
        std::vector<Row> rows;  // in listing order
        std::vector<ListingKey> keys;
    };

    Result<Batch> fetch(const Context& ctx, const AlertQuery& query) {
        std::vector<Row> rows;
        LAPIClient::Decoder decoder = [&](std::string_view body) -> Status {
            PALISOR_ASSIGN_OR_RETURN(rows, decode(body));
            return Ok();
        };
        PALISOR_TRY(lapi.QueryAlerts(ctx, query, decoder));
        std::vector<ListingKey> keys;
        keys.reserve(rows.size());
        for (const Row& row : rows) keys.push_back(listingKey(row.ID, row.CreatedAt));
        // The engine's exact order can differ from the key order only among rows of one second;
        // rows whose created_at does not read keep the engine's order, after the others.
        std::vector<size_t> order(rows.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const ListingKey& x = keys[a];
            const ListingKey& y = keys[b];
            if (x.created != y.created) return x.created > y.created;
            return x.created != UnknownCreated && x.id > y.id;
        });
        Batch batch;
        batch.rows.reserve(rows.size());
        batch.keys.reserve(rows.size());
        for (size_t i : order) {
            batch.rows.push_back(std::move(rows[i]));
            batch.keys.push_back(keys[i]);
        }
        return batch;
    }

    // Moves up to `want` rows that come after `cursor` from `batch` into `page`; returns how many
    // rows of the batch came after the cursor (taken or not).
    static size_t take(Batch& batch, const std::optional<ListingKey>& cursor, size_t want, ListingPage<Row>& page,
                       std::vector<ListingKey>& returned) {
        size_t fresh = 0;
        for (size_t i = 0; i < batch.rows.size(); ++i) {
            const ListingKey& key = batch.keys[i];
            if (cursor && !cursor->before(key)) continue;
            ++fresh;
            if (fresh > want) continue;
            returned.push_back(key);
            page.rows.push_back(std::move(batch.rows[i]));
            page.keys.push_back(key);
        }
        for (size_t i = 0; i < batch.rows.size(); ++i) {
            if (cursor && !cursor->before(batch.keys[i])) returned.push_back(batch.keys[i]);
        }
        return fresh;
    }

    LAPIClient& lapi;
    AlertQuery filters;
    Decode decode;
};

// Where the pages of recent listings begin: the key of the last row of page N, per listing
// (filters), so that following "Next" costs one request per page. Small and forgetful: the
// oldest listings go first.
class ListingCursors {
public:
    static constexpr size_t MaxListings = 32;
    static constexpr size_t MaxPagesPerListing = 1000;

    // The last row of page `page` of `listing`, when remembered.
    std::optional<ListingKey> lastOf(const std::string& listing, int64_t page);
    // The remembered page nearest below `page` (at most page - 1) and the key of its last row.
    std::optional<std::pair<int64_t, ListingKey>> nearestBelow(const std::string& listing, int64_t page);
    void remember(const std::string& listing, int64_t page, const ListingKey& last);

private:
    struct Entry {
        std::string listing;
        std::vector<std::pair<int64_t, ListingKey>> pages;  // sorted by page
    };
    Entry& entryFor(const std::string& listing);

    std::mutex mu;
    std::list<Entry> entries;  // most recently used first
};

}  // namespace palisor::crowdsec
