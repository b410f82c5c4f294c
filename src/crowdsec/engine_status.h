// What the engine says of itself, read through cscli: its version, whether its Local and Central
// APIs answer, the notification plugins its profiles use, and the counters of `cscli metrics`
// (log lines per acquisition source, parser hits, bucket pours), with a memory of the last readings
// so that a source that stopped growing or parses nothing can be told.
//
//   auto version = readEngineVersion(cli, ctx);       // {"version": "v1.4.6-...", ...}
//   auto metrics = readMetricsCounters(cli, ctx);      // one reading
//   history.add(*metrics);                             // kept with the earlier ones
//   for (const SourceTrend& s : history.sources()) if (s.stalled) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/cli.h"
#include "crowdsec/engine_time.h"

namespace palisor::crowdsec {

// `cscli version`, which prints "key: value" lines through its log: version, Codename, BuildDate,
// GoVersion, Platform, Constraint_parser, ...; in the order printed.
using EngineVersion = std::vector<std::pair<std::string, std::string>>;
Result<EngineVersion> readEngineVersion(const CLIClient& cli, const Context& ctx);
EngineVersion parseEngineVersion(std::string_view text);

// The version the running engine reports on its metrics endpoint (cs_info{version="..."}): the
// Local API of this engine publishes none of its own, and cscli's may differ from a running
// engine not restarted since an upgrade.
Result<std::string> readRunningVersion(const Context& ctx, const std::string& metricsURL);
std::optional<std::string> runningVersionIn(std::string_view metrics);
// The most read from the metrics endpoint, and how long it may take.
inline constexpr size_t MaxMetricsEndpointBytes = size_t{16} << 20;
inline constexpr std::chrono::seconds MetricsEndpointTimeout{5};

// Whether an API of the engine answers cscli, in words.
struct APIStatus {
    bool connected = false;
    std::string words;  // "cscli-local signs in at http://127.0.0.1:8080/", or why it is not connected
};
// `cscli lapi status`: the Local API signs cscli's own machine in.
Result<APIStatus> readLocalAPIStatus(const CLIClient& cli, const Context& ctx);
// `cscli capi status`: the engine signs in at the Central API. An engine without a Central API
// configuration, or one that cannot reach it, is "not connected" (with the reason); a failure to
// run cscli at all is an error.
Result<APIStatus> readCentralAPIStatus(const CLIClient& cli, const Context& ctx);
// The same words from what either command wrote and whether it ended well.
APIStatus apiStatusFrom(std::string_view output, bool succeeded, bool central);

// A notification plugin that a profile uses (`cscli notifications list -o json`). Its settings
// (URLs, tokens, passwords) are never kept.
struct NotificationPlugin {
    std::string Name;
    std::string Type;
    std::vector<std::string> Profiles;
};
Result<std::vector<NotificationPlugin>> readNotifications(const CLIClient& cli, const Context& ctx);
Result<std::vector<NotificationPlugin>> parseNotifications(std::string_view json);

// The counters of one acquisition source since the engine started.
struct SourceCounters {
    int64_t read = 0;
    int64_t parsed = 0;
    int64_t unparsed = 0;
    int64_t poured = 0;
};

// One reading of `cscli metrics -o json`.
struct MetricsReading {
    EngineTime at;
    std::map<std::string, SourceCounters> sources;   // "file:/var/log/auth.log" -> counters
    std::map<std::string, int64_t> parserHits;       // parser -> hits
    std::map<std::string, int64_t> parserUnparsed;   // parser -> lines it did not parse
    std::map<std::string, int64_t> bucketOverflows;  // scenario -> overflows
};
Result<MetricsReading> readMetricsCounters(const CLIClient& cli, const Context& ctx);
// The reading of the command's output (several JSON objects one after another: acquisition,
// parsers, buckets, then the Local API's), taken at `at`.
Result<MetricsReading> parseMetricsJSON(std::string_view output, EngineTime at);

// What one source did between two readings.
struct SourceInterval {
    EngineTime from, to;
    SourceCounters added;  // the counters' growth (the later counters themselves after a restart)
};

// One source over the readings kept.
struct SourceTrend {
    std::string name;
    SourceCounters total;                   // at the latest reading
    std::vector<SourceInterval> intervals;  // oldest first; empty with one reading
    // No line read over the latest interval, and since when the count stood still.
    bool stalled = false;
    std::optional<EngineTime> stillSince;
    // Lines read and none parsed: over the latest interval when it read any, else since the start.
    bool parsesNothing = false;
    // Absent from the latest reading though an earlier one had it (the engine restarted, or
    // dropped the source).
    bool gone = false;
};

// The last readings of the metrics, shared by every request of the engine page.
class MetricsHistory {
public:
    // How many readings are kept, and the shortest time between two: a page load sooner than
    // that reuses the latest reading instead of running cscli again.
    static constexpr size_t Kept = 12;
    static constexpr std::chrono::seconds MinSpacing{5};

    // The latest reading when it is younger than MinSpacing at `now`.
    std::optional<MetricsReading> recent(EngineTime now) const;
    void add(MetricsReading reading);
    std::vector<SourceTrend> sources() const;
    size_t size() const;

private:
    mutable std::mutex mu;
    std::deque<MetricsReading> readings;  // oldest first
};

}  // namespace palisor::crowdsec
