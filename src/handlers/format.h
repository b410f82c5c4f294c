// The text rules behind the template functions and the page links: badge classes, truncation,
// the alerts paging link, the flash redirect target, and the hub's tab helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crowdsec/records.h"

namespace palisor::handlers {

std::string decisionBadgeClass(std::string_view type);
std::string originBadgeClass(std::string_view origin);
std::string hubStatusClass(std::string_view status);
std::string boolIcon(bool value);

// `text` unchanged when at most n bytes long, else its first n bytes and "…". The cut counts
// bytes, not characters. A negative n is an error.
Result<std::string> truncate(std::string_view text, int64_t n);

std::string join(const std::vector<std::string>& items, std::string_view separator);

// The link to the previous (next false) or next alerts page, keeping the filter.
std::string alertsPageURL(const crowdsec::AlertFilter& filter, int64_t page, bool next, bool showUpdates);

// `to` with "flash" and "msg" joined to its query ("?" or "&").
std::string flashLocation(std::string_view to, std::string_view flashType, std::string_view message);

// The hub tab names: "collections", "parsers", "scenarios" and "postoverflows".
std::string sanitizeTab(std::string_view tab);
std::string hubURL(std::string_view tab);
Status validateHubKind(std::string_view kind);

}  // namespace palisor::handlers
