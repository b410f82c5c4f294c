// The text rules behind the template functions and the page links: badge classes, truncation,
// times in words, the alerts paging link, the flash redirect target, and the hub's tab helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crowdsec/engine_time.h"
#include "crowdsec/records.h"
#include "handlers/pages.h"

namespace palisor::handlers {

std::string decisionBadgeClass(std::string_view type);
std::string originBadgeClass(std::string_view origin);
std::string hubStatusClass(std::string_view status);
std::string boolIcon(bool value);

// `text` unchanged when at most n bytes long, else at most its first n bytes and "…". The cut
// counts bytes and falls between characters: a character that n would split is left out whole.
// A negative n is an error.
Result<std::string> truncate(std::string_view text, int64_t n);

std::string join(const std::vector<std::string>& items, std::string_view separator);

// ---- Times. The engine's clock is UTC and so is every absolute time a page writes, zone named.

// The one absolute form of a time on the pages: "2026-12-20 04:29 UTC" (to the minute; the words
// beside it and its tooltip carry the rest).
std::string utcTime(crowdsec::EngineTime time);
// "04:29:04 UTC".
std::string utcClock(crowdsec::EngineTime time);
// A span in words, its two largest units of d, h, min and s, rounded down: "3 h 59 min",
// "1 min 5 s", "2 d" (a zero second unit is left out), "0 s" under a second. A negative span is
// written as its size.
std::string durationWords(std::chrono::nanoseconds span);
// `then` seen from `now`: "just now" within the same second, "5 min ago", "3 h 12 min ago"; "in 2 min"
// for a time ahead of `now` (a clock that runs ahead of the engine's).
std::string relativeTime(crowdsec::EngineTime then, crowdsec::EngineTime now);
// What remains until `until` at `now` in words ("under 1 s" for a fraction), or "expired" once it
// is not ahead. Relative times count whole seconds between the two moments' whole seconds.
std::string timeLeft(crowdsec::EngineTime until, crowdsec::EngineTime now);

// The template function's absolute form of an engine time text (either form the engine writes):
// "" for an empty text, the text unchanged when it is not a time.
std::string utcTimeText(std::string_view text);
// The live forms of an engine time text on the pages, which the page's script counts on from the
// moment in `datetime` (layout.js, in the same words): "<time datetime="2027-01-05T03:09:45Z"
// data-ago>5 min ago</time>", and for an expiry "<time ... data-left>3 h 56 min</time>". A text
// that is not a time is written escaped, unchanged; an empty one as nothing.
std::string agoHTML(std::string_view text, crowdsec::EngineTime now);
std::string timeLeftHTML(std::string_view until, crowdsec::EngineTime now);
// The form of a time in a download: RFC 3339 in UTC, whole seconds ("2026-12-20T04:29:04Z"), or
// the text unchanged when it is not a time (nothing the engine wrote is lost).
std::string exportTimeText(std::string_view text);

// ---- Links and breaks of addresses.

// The address page of an address, range or country: "/ip/" and the value in its canonical text
// ("/ip/2001:db8::5", "/ip/203.0.113.0/24", "/ip/FR"), percent-encoded as a path; "" for a value
// that names none of them, which is then shown without a link.
std::string addressURL(std::string_view value);
// `text` as HTML that a line may break only after ".", ":", "/" or "-" (a <wbr> after each), its
// other characters escaped: "203.0.113.99" never breaks as "203.0.1 / 13.99".
std::string breakableHTML(std::string_view text);

// A bouncer's last pull or a machine's last heartbeat (`seen`, as cscli prints it) as the pages
// show it: "never" when `seenYet` is false, or `seen` is empty or Go's zero time (the tooltip then
// gives the `registered` time when it reads as one); stale when older than `staleAfter` at `now`.
SeenTime seenTime(std::string_view seen, bool seenYet, std::string_view registered, crowdsec::EngineTime now,
                  std::chrono::minutes staleAfter);

// A table of `cscli metrics` as the metrics page shows it: the title without the tool's trailing
// colon, the rows ordered by their count, highest first, ties by the first cell. The count is
// the column headed "Count" or "Hits" (any letter case), else the first after the first whose
// every cell is a number ("1234", "1.2k", "3M"; "-" counts as none); without one the rows keep
// cscli's order.
void tidyMetricsSection(crowdsec::MetricsSection& section);

// The link to the previous (next false) or next alerts page, keeping the filter.
std::string alertsPageURL(const crowdsec::AlertFilter& filter, int64_t page, bool next, bool showUpdates);

// `to` with "flash" and "msg" joined to its query ("?" or "&").
std::string flashLocation(std::string_view to, std::string_view flashType, std::string_view message);

// The hub tabs are named by crowdsec::hubKindName: "collections", "parsers", "scenarios" and
// "postoverflows". sanitizeTab gives any other text the first tab; validateHubKind gives the kind
// a posted or linked "kind" names, or the error "invalid hub kind: %q".
std::string sanitizeTab(std::string_view tab);
std::string hubURL(std::string_view tab);
Result<crowdsec::HubKind> validateHubKind(std::string_view kind);

}  // namespace palisor::handlers
