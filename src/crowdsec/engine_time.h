// The engine's times and durations as text. Its answers write created_at in RFC 3339
// ("2026-12-20T04:48:44Z") and start_at in Go's default form ("2026-12-20 04:48:44 +0000 UTC");
// a decision carries the time it has left ("3h59m52.25s"); its time filters (since, until,
// created_before) take a duration back from the moment the engine reads the request.
//
//   auto created = parseEngineTime(row.CreatedAt);          // nanoseconds since 1970, UTC
//   query.add("created_before", durationParam(now - *created - std::chrono::seconds(2)));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::crowdsec {

// A moment as nanoseconds since 1970-01-01 UTC.
using EngineTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Reads "YYYY-MM-DD[T ]HH:MM:SS[.fraction]" followed by "Z", "±HH:MM", or " ±HHMM" and an
// optional zone name; nullopt for anything else (an empty text included), and for years outside
// 1678-2261, which the nanoseconds do not hold (Go's zero time, year 1, among them).
std::optional<EngineTime> parseEngineTime(std::string_view text);

// "2026-12-20T04:48:44Z" (whole seconds, UTC), the form of the engine's own created_at.
std::string formatEngineTime(EngineTime time);

// A duration as the engine's filters read it: Go's time.ParseDuration ("1h30m", "1.5s", "-2m")
// or a whole number of days ("7d"). nullopt when the text is neither.
std::optional<std::chrono::nanoseconds> parseEngineDuration(std::string_view text);

// A filter value for a duration, in whole milliseconds ("86400000ms", "-1500ms").
std::string durationParam(std::chrono::nanoseconds duration);

// The wall clock, as the engine's own filters read it.
inline EngineTime engineNow() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace palisor::crowdsec
