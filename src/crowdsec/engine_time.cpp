// Parsing and writing of the engine's times and durations, by hand: the two time forms are fixed
// and std::chrono::parse is missing from the standard library this code builds with.
#include "crowdsec/engine_time.h"

#include <fmt/format.h>

#include <limits>

namespace palisor::crowdsec {
namespace {

using namespace std::chrono;

// The years a time of 64-bit nanoseconds since 1970 holds whole.
constexpr int64_t MinYear = 1678;
// The partial years at both ends of the range, 1677 and 2262, stay out. That leaves room for a
// zone offset of up to 23:59 to carry a time over the edge of its year without overflow.
constexpr int64_t MaxYear = 2261;

// Reads exactly `width` digits at `at`.
bool digits(std::string_view text, size_t& at, size_t width, int64_t& out) {
    // Both outputs are written only after the last digit has passed, so a failed read leaves `at`
    // and `out` as they were.
    if (at + width > text.size()) return false;
    int64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += width;
    out = value;
    return true;
}

// Steps over `c` only when it is the next character; at the end of the text it fails without
// reading.
bool expect(std::string_view text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// "+HH:MM", "+HHMM" (and the same with "-"); the offset east of UTC in seconds.
bool zoneOffset(std::string_view text, size_t& at, bool colon, int64_t& seconds) {
    // After a failure past this line `at` has already moved, so the caller must give up instead of
    // trying another form from there.
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
    int64_t sign = text[at] == '-' ? -1 : 1;
    ++at;
    int64_t hours = 0, minutes = 0;
    if (!digits(text, at, 2, hours)) return false;
    if (colon && !expect(text, at, ':')) return false;
    if (!digits(text, at, 2, minutes) || hours > 23 || minutes > 59) return false;
    // "+02:00" gives 7200 and "-0530" gives -19800.
    seconds = sign * (hours * 3600 + minutes * 60);
    return true;
}

}  // namespace

// One cursor, `at`, runs through the text from left to right; each helper moves it past what it
// accepted, and the text must be used up when the zone has been read.
std::optional<EngineTime> parseEngineTime(std::string_view text) {
    size_t at = 0;
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, at, 4, year) || !expect(text, at, '-') || !digits(text, at, 2, month) || !expect(text, at, '-') ||
        !digits(text, at, 2, day)) {
        return std::nullopt;
    }
    if (at >= text.size() || (text[at] != 'T' && text[at] != ' ')) return std::nullopt;
    ++at;
    if (!digits(text, at, 2, hour) || !expect(text, at, ':') || !digits(text, at, 2, minute) ||
        !expect(text, at, ':') || !digits(text, at, 2, second)) {
        return std::nullopt;
    }
    int64_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        size_t width = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the ninth are read but dropped, so a long fraction is cut to
            // nanoseconds and cannot overflow.
            if (width < 9) fraction = fraction * 10 + (text[at] - '0');
            ++width;
            ++at;
        }
        if (width == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".25" is read as 25 and multiplied by ten
        // seven times, giving 250000000.
        for (size_t i = width; i < 9; ++i) fraction *= 10;
    }
    int64_t offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        if (!zoneOffset(text, at, true, offset)) return std::nullopt;
    } else if (at < text.size() && text[at] == ' ') {
        ++at;
        if (!zoneOffset(text, at, false, offset)) return std::nullopt;
        // The name is checked for form only; the numeric offset before it decides the moment.
        if (at < text.size()) {
            // The zone's name ("UTC", "CET"): letters only.
            if (!expect(text, at, ' ')) return std::nullopt;
            size_t start = at;
            while (at < text.size() && ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z'))) {
                ++at;
            }
            if (at == start) return std::nullopt;
        }
    } else {
        // A time with no zone is refused, since it does not name one moment.
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // `digits` lets through values such as month 13 or February 30, which `ok()` catches. Second
    // 60 is allowed for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; Go's zero time (year 1), which the
    // engine writes for "never", would wrap around.
    if (year < MinYear || year > MaxYear) return std::nullopt;
    // The offset is east of UTC, so it is subtracted: 04:48:44+02:00 is 02:48:44 UTC.
    auto moment = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
    return time_point_cast<nanoseconds>(moment) + nanoseconds(fraction);
}

std::string formatEngineTime(EngineTime time) {
    // Rounding down, not toward zero, keeps the clock part from going negative before 1970: half a
    // second before the epoch is written as 1969-12-31T23:59:59Z.
    auto whole = floor<seconds>(time);
    auto day = floor<days>(whole);
    year_month_day date{day};
    hh_mm_ss clock{whole - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

std::optional<nanoseconds> parseEngineDuration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The engine's own rule: a text ending in "d" is a whole number of days.
    if (text.back() == 'd') {
        std::string_view number = text.substr(0, text.size() - 1);
        if (number.empty() || number.size() > 6) return std::nullopt;
        int64_t days = 0;
        for (char c : number) {
            // Digits only, so "-7d", "1.5d" and "1h2d" are refused.
            if (c < '0' || c > '9') return std::nullopt;
            days = days * 10 + (c - '0');
        }
        return duration_cast<nanoseconds>(hours(24 * days));
    }
    // Go's time.ParseDuration: [-+] then one or more of a decimal number and a unit.
    size_t at = 0;
    bool negative = false;
    // The sign covers the whole sum: "-1h30m" is minus 90 minutes.
    if (text[at] == '-' || text[at] == '+') negative = text[at++] == '-';
    // Zero is the one number accepted without a unit.
    if (text.substr(at) == "0") return nanoseconds(0);
    if (at == text.size()) return std::nullopt;
    long double total = 0;
    while (at < text.size()) {
        size_t start = at;
        long double value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
        if (at < text.size() && text[at] == '.') {
            ++at;
            long double scale = 0.1L;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                value += (text[at++] - '0') * scale;
                scale /= 10;
            }
        }
        // A number needs a digit on at least one side of the dot: ".5s" and "1.s" pass, ".s" does
        // not.
        if (at == start || (at == start + 1 && text[start] == '.')) return std::nullopt;
        size_t unitStart = at;
        while (at < text.size() && !(text[at] >= '0' && text[at] <= '9') && text[at] != '.') ++at;
        std::string_view unit = text.substr(unitStart, at - unitStart);
        long double perUnit = 0;
        if (unit == "ns") {
            perUnit = 1;
        } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
            // The two escaped spellings are the UTF-8 forms of the micro sign and of the Greek
            // letter mu.
            perUnit = 1e3L;
        } else if (unit == "ms") {
            perUnit = 1e6L;
        } else if (unit == "s") {
            perUnit = 1e9L;
        } else if (unit == "m") {
            perUnit = 60e9L;
        } else if (unit == "h") {
            perUnit = 3600e9L;
        } else {
            return std::nullopt;
        }
        total += value * perUnit;
        // Converting a floating value outside the range of int64_t is undefined, so the sum is
        // checked after each term, before the cast below.
        if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    }
    auto ns = static_cast<int64_t>(total);
    return nanoseconds(negative ? -ns : ns);
}

// Rounds down for negative values too: -1500.2 ms becomes "-1501ms". A negative duration arises
// when the caller's time bound lies after its `now`.
std::string durationParam(nanoseconds duration) { return fmt::format("{}ms", floor<milliseconds>(duration).count()); }

}  // namespace palisor::crowdsec
