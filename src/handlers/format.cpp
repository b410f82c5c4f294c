// Text rules of the template functions and page links.
#include "handlers/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>

#include "base/form.h"
#include "base/network.h"
#include "base/text.h"
#include "http/response.h"

namespace palisor::handlers {
namespace {

// How Go writes its zero time, which cscli prints for a moment that never came.
constexpr std::string_view GoZeroTimePrefix = "0001-01-01";

// The calendar date and time of day of one engine time, split once so that utcTime and utcClock
// format the same numbers.
struct ClockParts {
    int year;
    unsigned month, day;
    int64_t hours, minutes, seconds;
};

ClockParts partsOf(crowdsec::EngineTime time) {
    // Rounding goes down, not toward zero, so a moment before 1970 still gets a clock that isn't
    // negative: half a second before the epoch becomes 23:59:59 on 1969-12-31. Taking the day from
    // the already floored seconds keeps date and clock in step.
    auto whole = std::chrono::floor<std::chrono::seconds>(time);
    auto day = std::chrono::floor<std::chrono::days>(whole);
    std::chrono::year_month_day date{day};
    std::chrono::hh_mm_ss clock{whole - day};
    return {static_cast<int>(date.year()),     static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day()), clock.hours().count(),
            clock.minutes().count(),           clock.seconds().count()};
}

// A value's badge colour, in any letter case; gray for a value the table does not name.
struct BadgeOf {
    // Must be written in lower case: badgeClass lowers the incoming text only, so a capital here
    // would never match.
    std::string_view value;
    std::string_view badge;
};
std::string badgeClass(std::string_view text, std::initializer_list<BadgeOf> badges) {
    std::string lower = asciiLower(text);
    for (const BadgeOf& b : badges) {
        if (lower == b.value) return std::string(b.badge);
    }
    return "badge-gray";
}

}  // namespace

std::string decisionBadgeClass(std::string_view type) {
    return badgeClass(type, {{"ban", "badge-red"}, {"captcha", "badge-amber"}, {"throttle", "badge-blue"}});
}

std::string originBadgeClass(std::string_view origin) {
    return badgeClass(origin, {{"crowdsec", "badge-cyan"}, {"cscli", "badge-purple"}, {"lists", "badge-green"}});
}

std::string hubStatusClass(std::string_view status) {
    return badgeClass(status, {{"enabled", "badge-green"}, {"update-available", "badge-amber"}});
}

std::string boolIcon(bool value) { return value ? "\xE2\x9C\x93" : "\xE2\x9C\x97"; }

Result<std::string> truncate(std::string_view text, int64_t n) {
    if (n < 0) return Error(fmt::format("truncate: negative length {}", n));
    // The cast is sound only because a negative n has already returned. Past this line n is
    // smaller than the size, so the loop below may read text[cut].
    if (text.size() <= static_cast<uint64_t>(n)) return std::string(text);
    // At most n bytes, never part of a character: a cut inside one keeps the bytes before it.
    auto cut = static_cast<size_t>(n);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // With "aé" (three bytes) and n = 2, the byte at 2 continues the é, so the cut moves back to 1
    // and the result is "a…". The ellipsis comes on top of n: the result may be up to three bytes
    // longer than n.
    std::string out(text.substr(0, cut));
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

std::string utcTime(crowdsec::EngineTime time) {
    ClockParts p = partsOf(time);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", p.year, p.month, p.day, p.hours, p.minutes);
}

std::string utcClock(crowdsec::EngineTime time) {
    ClockParts p = partsOf(time);
    return fmt::format("{:02}:{:02}:{:02} UTC", p.hours, p.minutes, p.seconds);
}

namespace {

// The whole seconds from `from` to `to`, counted on whole seconds: any two engine times are
// centuries apart at most, which seconds hold and nanoseconds do not.
int64_t secondsBetween(crowdsec::EngineTime from, crowdsec::EngineTime to) {
    using std::chrono::floor;
    using std::chrono::seconds;
    // Each end is floored before subtracting, so this counts second boundaries crossed: from 10.9
    // s to 11.1 s gives 1, and from 11.1 s to 11.9 s gives 0.
    return (floor<seconds>(to) - floor<seconds>(from)).count();
}

// The sign is dropped, so a caller that cares about direction has to add its own words, as
// relativeTime does.
std::string secondsInWords(int64_t total) {
    // The size of the span, kept from overflowing at the most negative value.
    uint64_t left = total < 0 ? 0 - static_cast<uint64_t>(total) : static_cast<uint64_t>(total);
    struct Unit {
        uint64_t seconds;
        std::string_view name;
    };
    // Must stay ordered from largest to smallest: the loop takes the first unit that fits and
    // looks only at the entry after it.
    constexpr std::array<Unit, 4> Units{{{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}}};
    for (size_t i = 0; i < Units.size(); ++i) {
        uint64_t count = left / Units[i].seconds;
        if (count == 0) continue;
        std::string out = fmt::format("{} {}", count, Units[i].name);
        if (i + 1 < Units.size()) {
            // Only the neighbouring unit is considered. 14340 s gives "3 h 59 min", but 86700 s (a
            // day and five minutes) gives "1 d", because the hours are zero and the minutes are
            // not looked at.
            uint64_t next = (left % Units[i].seconds) / Units[i + 1].seconds;
            if (next != 0) out += fmt::format(" {} {}", next, Units[i + 1].name);
        }
        return out;
    }
    return "0 s";
}

}  // namespace

std::string durationWords(std::chrono::nanoseconds span) {
    return secondsInWords(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

std::string relativeTime(crowdsec::EngineTime then, crowdsec::EngineTime now) {
    int64_t span = secondsBetween(then, now);
    if (span == 0) return "just now";
    if (span < 0) return "in " + secondsInWords(span);
    return secondsInWords(span) + " ago";
}

std::string timeLeft(crowdsec::EngineTime until, crowdsec::EngineTime now) {
    // Compares the exact times, before any rounding. An expiry later within the current second
    // therefore passes this test, gets a count of 0 below and reads "under 1 s" instead of
    // "expired".
    if (until <= now) return "expired";
    int64_t left = secondsBetween(now, until);
    return left == 0 ? "under 1 s" : secondsInWords(left);
}

std::string utcTimeText(std::string_view text) {
    auto time = crowdsec::parseEngineTime(text);
    return time ? utcTime(*time) : std::string(text);
}

namespace {

// `attribute` goes into the tag unescaped, so it has to be a fixed literal from the code. `words`
// and the fallback text are escaped, and `datetime` is rebuilt from the parsed time, not copied
// from the input.
std::string liveTimeHTML(std::string_view text, std::string_view attribute, std::string_view words,
                         std::optional<crowdsec::EngineTime> time) {
    if (!time) return http::htmlEscape(text);
    return fmt::format(R"(<time datetime="{}" {}>{}</time>)", crowdsec::formatEngineTime(*time), attribute,
                       http::htmlEscape(words));
}

}  // namespace

std::string agoHTML(std::string_view text, crowdsec::EngineTime now) {
    auto time = crowdsec::parseEngineTime(text);
    // The parsed time is passed along with the words: without it liveTimeHTML ignores the empty
    // words and writes the original text.
    return liveTimeHTML(text, "data-ago", time ? relativeTime(*time, now) : "", time);
}

std::string timeLeftHTML(std::string_view until, crowdsec::EngineTime now) {
    auto time = crowdsec::parseEngineTime(until);
    return liveTimeHTML(until, "data-left", time ? timeLeft(*time, now) : "", time);
}

std::string exportTimeText(std::string_view text) {
    auto time = crowdsec::parseEngineTime(text);
    return time ? crowdsec::formatEngineTime(*time) : std::string(text);
}

std::string addressURL(std::string_view value) {
    // A path segment keeps what an address, a range or a country is written with.
    constexpr PercentEncoding AddressPath{UnreservedChars + ":/"};
    // A slash decides the reading: with one the value must be a network, without one a single
    // address.
    std::optional<std::string> canonical =
        value.find('/') != std::string_view::npos ? canonicalNetwork(value) : canonicalAddress(value);
    // Tried only when the value is no address. Any two ASCII letters pass, with no check against a
    // list of countries: "fr" becomes "/ip/FR".
    if (!canonical && value.size() == 2 && std::all_of(value.begin(), value.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        })) {
        canonical = asciiUpper(value);
    }
    if (!canonical) return "";
    return "/ip/" + percentEncode(*canonical, AddressPath);
}

std::string breakableHTML(std::string_view text) {
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '.' && c != ':' && c != '/' && c != '-') continue;
        // The separator stays with the piece before it, and each piece is escaped on its own so
        // that the inserted tags are not: "a.b" becomes "a.<wbr>b".
        out += http::htmlEscape(text.substr(start, i + 1 - start));
        out += "<wbr>";
        start = i + 1;
    }
    out += http::htmlEscape(text.substr(start));
    return out;
}

SeenTime seenTime(std::string_view seen, bool seenYet, std::string_view registered, crowdsec::EngineTime now,
                  std::chrono::minutes staleAfter) {
    SeenTime out;
    auto at = crowdsec::parseEngineTime(seen);
    auto since = crowdsec::parseEngineTime(registered);
    // Has to come before the test for an unreadable time, so that an empty text reads "never"
    // instead of being shown as it stands, and before relativeTime, which would count centuries
    // from Go's zero time.
    if (!seenYet || trimSpace(seen).empty() || seen.starts_with(GoZeroTimePrefix)) {
        out.Ago = "never";
        out.Never = true;
        if (since) out.At = "registered " + utcTime(*since);
        return out;
    }
    // A text that doesn't parse is shown as it came; the tooltip, sort key and stale flag keep
    // their defaults.
    if (!at) {
        out.Ago = std::string(seen);
        return out;
    }
    out.Ago = relativeTime(*at, now);
    out.At = utcTime(*at);
    out.Time = crowdsec::formatEngineTime(*at);
    out.SortKey = std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count();
    // Strictly more than the limit: with five minutes, 300 s is still fresh and 301 s is stale. A
    // time ahead of `now` gives a negative span and is not stale.
    out.Stale = secondsBetween(*at, now) > std::chrono::seconds(staleAfter).count();
    return out;
}

namespace {

// A count cell of cscli metrics: "1234", "12.5k", "3M", "-" (none: -1); nullopt for other text.
std::optional<double> metricsCount(std::string_view cell) {
    // Below every real count, so "-" sorts after "0".
    if (cell == "-") return -1.0;
    double scale = 1;
    if (!cell.empty()) {
        switch (cell.back()) {
            case 'k':
                scale = 1e3;
                break;
            case 'M':
                scale = 1e6;
                break;
            case 'G':
                scale = 1e9;
                break;
            default:
                break;
        }
        if (scale != 1) cell.remove_suffix(1);
    }
    // Catches an empty cell and also a lone suffix such as "k", which has nothing left once the
    // suffix is removed.
    if (cell.empty()) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
    // The whole cell must be read, so "12 ms" is no count. Refusing negatives keeps -1 for "-"
    // alone. "12.5k" passes as 12.5 and returns 12500.
    if (error != std::errc() || end != cell.data() + cell.size() || value < 0) return std::nullopt;
    return value * scale;
}

std::optional<size_t> countColumn(const crowdsec::MetricsSection& section) {
    for (size_t i = 0; i < section.Headers.size(); ++i) {
        std::string header = asciiLower(section.Headers[i]);
        if (header == "count" || header == "hits") return i;
    }
    // Starts at 1 because the first column serves as the row's name in tidyMetricsSection. A row
    // too short to reach the column rules it out; with no rows at all column 1 is chosen, which
    // leaves nothing to sort.
    for (size_t i = 1; i < section.Headers.size(); ++i) {
        bool numbers = std::all_of(section.Rows.begin(), section.Rows.end(),
                                   [&](const auto& row) { return i < row.size() && metricsCount(row[i]).has_value(); });
        if (numbers) return i;
    }
    return std::nullopt;
}

}  // namespace

void tidyMetricsSection(crowdsec::MetricsSection& section) {
    if (section.Title.ends_with(':')) section.Title.pop_back();
    auto column = countColumn(section);
    if (!column) return;
    auto count = [&](const std::vector<std::string>& row) {
        // A column found by its heading may still have missing or unreadable cells; those rows
        // count as -1 and sink to the end beside "-".
        auto value = *column < row.size() ? metricsCount(row[*column]) : std::nullopt;
        return value.value_or(-1.0);
    };
    auto first = [](const std::vector<std::string>& row) { return row.empty() ? std::string() : row.front(); };
    // Rows equal in both count and first cell keep the order cscli gave them.
    std::stable_sort(section.Rows.begin(), section.Rows.end(), [&](const auto& a, const auto& b) {
        double ca = count(a), cb = count(b);
        if (ca != cb) return ca > cb;
        return first(a) < first(b);
    });
}

std::string alertsPageURL(const crowdsec::AlertFilter& filter, int64_t page, bool next, bool showUpdates) {
    FormValues query;
    query.add("page", std::to_string(next ? page + 1 : page - 1));
    // Empty filter fields are left out, so an unfiltered list gets a link with the page number
    // alone.
    if (!filter.Scenario.empty()) query.add("scenario", filter.Scenario);
    if (!filter.IP.empty()) query.add("ip", filter.IP);
    if (!filter.Since.empty()) query.add("since", filter.Since);
    if (showUpdates) query.add("show_updates", "1");
    return "/alerts?" + query.encode();
}

std::string flashLocation(std::string_view to, std::string_view flashType, std::string_view message) {
    std::string location(to);
    // "/hub?tab=parsers" already has a query and is continued with "&"; "/alerts" gets "?". `to`
    // is copied as it stands, so its own values must be encoded already.
    location.push_back(to.find('?') == std::string_view::npos ? '?' : '&');
    location.append("flash=").append(queryEscape(flashType));
    location.append("&msg=").append(queryEscape(message));
    return location;
}

// The result is one of hubKindName's own names and not the caller's text, which is why hubURL can
// append it without encoding.
std::string sanitizeTab(std::string_view tab) {
    return std::string(crowdsec::hubKindName(crowdsec::parseHubKind(tab).value_or(crowdsec::HubKind::Collections)));
}

std::string hubURL(std::string_view tab) { return "/hub?tab=" + sanitizeTab(tab); }

// Unlike sanitizeTab it never falls back to the first tab: an unknown kind is an error, so a
// request can't act on a kind it didn't name.
Result<crowdsec::HubKind> validateHubKind(std::string_view kind) {
    if (auto known = crowdsec::parseHubKind(kind)) return *known;
    return Error(fmt::format("invalid hub kind: {}", quote(kind)));
}

}  // namespace palisor::handlers
