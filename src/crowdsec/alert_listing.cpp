// Listing keys, cursor bounds and the memory of where recent listings' pages begin.
#include "crowdsec/alert_listing.h"

#include <fmt/format.h>

namespace palisor::crowdsec {

ListingKey listingKey(int64_t id, std::string_view createdAt) {
    auto created = parseEngineTime(createdAt);
    // An unreadable time becomes the smallest possible second, so `before` places the row after
    // every dated one.
    if (!created) return ListingKey{UnknownCreated, id};
    // Rounding down drops fractions: 100.2 and 100.9 both become 100, leaving the id to decide
    // their order.
    return ListingKey{std::chrono::floor<std::chrono::seconds>(*created).time_since_epoch().count(), id};
}

Status checkCursor(const ListingKey& key) {
    if (key.created == UnknownCreated) {
        return Error(
            fmt::format("alert {}: its created_at does not read as a time, so the listing cannot go on "
                        "past it",
                        key.id));
    }
    return Ok();
}

// A cursor at second 100 gives the bound 102. Call `checkCursor` first, since UnknownCreated would
// give a meaningless bound.
EngineTime cursorBound(const ListingKey& cursor) {
    return EngineTime(std::chrono::seconds(cursor.created + CursorReachSeconds));
}

// The caller must hold `mu`. Even a lookup moves the listing to the front or creates an empty
// entry, which can evict another.
ListingCursors::Entry& ListingCursors::entryFor(const std::string& listing) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->listing == listing) {
            entries.splice(entries.begin(), entries, it);
            return entries.front();
        }
    }
    entries.push_front(Entry{listing, {}});
    // The new entry sits at the front, so the one dropped is the least recently used.
    if (entries.size() > MaxListings) entries.pop_back();
    return entries.front();
}

std::optional<ListingKey> ListingCursors::lastOf(const std::string& listing, int64_t page) {
    std::lock_guard lock(mu);
    for (const auto& [number, key] : entryFor(listing).pages) {
        if (number == page) return key;
    }
    return std::nullopt;
}

std::optional<std::pair<int64_t, ListingKey>> ListingCursors::nearestBelow(const std::string& listing, int64_t page) {
    std::lock_guard lock(mu);
    std::optional<std::pair<int64_t, ListingKey>> best;
    for (const auto& entry : entryFor(listing).pages) {
        // With pages 1, 2 and 5 remembered, asking for 5 gives 2, and asking for 1 gives nothing.
        if (entry.first < page && (!best || entry.first > best->first)) best = entry;
    }
    return best;
}

void ListingCursors::remember(const std::string& listing, int64_t page, const ListingKey& last) {
    std::lock_guard lock(mu);
    Entry& entry = entryFor(listing);
    auto at = std::lower_bound(entry.pages.begin(), entry.pages.end(), page,
                               [](const auto& p, int64_t n) { return p.first < n; });
    if (at != entry.pages.end() && at->first == page) {
        at->second = last;
        return;
    }
    // A full listing ignores new pages but still updates known ones; `nearestBelow` then offers an
    // earlier starting point.
    if (entry.pages.size() >= MaxPagesPerListing) return;
    entry.pages.insert(at, {page, last});
}

}  // namespace palisor::crowdsec
