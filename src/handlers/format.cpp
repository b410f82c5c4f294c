// Text rules of the template functions and page links.
#include "handlers/format.h"

#include <fmt/format.h>

#include "base/form.h"
#include "base/text.h"

namespace palisor::handlers {
namespace {

constexpr std::string_view HubKinds[] = {"collections", "parsers", "scenarios", "postoverflows"};

}  // namespace

std::string decisionBadgeClass(std::string_view type) {
    std::string t = asciiLower(type);
    if (t == "ban") return "badge-red";
    if (t == "captcha") return "badge-amber";
    if (t == "throttle") return "badge-blue";
    return "badge-gray";
}

std::string originBadgeClass(std::string_view origin) {
    std::string o = asciiLower(origin);
    if (o == "crowdsec") return "badge-cyan";
    if (o == "cscli") return "badge-purple";
    if (o == "lists") return "badge-green";
    return "badge-gray";
}

std::string hubStatusClass(std::string_view status) {
    std::string s = asciiLower(status);
    if (s == "enabled") return "badge-green";
    if (s == "update-available") return "badge-amber";
    return "badge-gray";
}

std::string boolIcon(bool value) { return value ? "\xE2\x9C\x93" : "\xE2\x9C\x97"; }

Result<std::string> truncate(std::string_view text, int64_t n) {
    if (n < 0) return Error(fmt::format("truncate: negative length {}", n));
    if (text.size() <= static_cast<uint64_t>(n)) return std::string(text);
    std::string out(text.substr(0, static_cast<size_t>(n)));
    out.append("\xE2\x80\xA6");
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(items[i]);
    }
    return out;
}

std::string alertsPageURL(const crowdsec::AlertFilter& filter, int64_t page, bool next, bool showUpdates) {
    FormValues query;
    query.add("page", std::to_string(next ? page + 1 : page - 1));
    if (!filter.Scenario.empty()) query.add("scenario", filter.Scenario);
    if (!filter.IP.empty()) query.add("ip", filter.IP);
    if (!filter.Since.empty()) query.add("since", filter.Since);
    if (showUpdates) query.add("show_updates", "1");
    return "/alerts?" + query.encode();
}

std::string flashLocation(std::string_view to, std::string_view flashType, std::string_view message) {
    std::string location(to);
    location.push_back(to.find('?') == std::string_view::npos ? '?' : '&');
    location.append("flash=").append(queryEscape(flashType));
    location.append("&msg=").append(queryEscape(message));
    return location;
}

std::string sanitizeTab(std::string_view tab) {
    for (std::string_view kind : HubKinds) {
        if (tab == kind) return std::string(kind);
    }
    return "collections";
}

std::string hubURL(std::string_view tab) { return "/hub?tab=" + sanitizeTab(tab); }

Status validateHubKind(std::string_view kind) {
    for (std::string_view k : HubKinds) {
        if (kind == k) return Ok();
    }
    return Error(fmt::format("invalid hub kind: {}", quote(kind)));
}

}  // namespace palisor::handlers
