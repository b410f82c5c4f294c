// The engine's account of itself through cscli, and the memory of its metrics readings.
#include "crowdsec/engine_status.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/engine_control.h"

namespace palisor::crowdsec {
namespace {

// The top-level JSON values of a text that holds several, one after another.
std::vector<std::string_view> splitJSONValues(std::string_view text) {
    // Values come out as views into `text`, so they live only as long as it does. Only objects and
    // arrays at depth 0 are collected: whatever stands between them is skipped, and a value cut
    // off before its closing bracket is dropped. `{"a":"}"} {}` gives two values, since the brace
    // inside the string is not counted. The two bracket kinds share one depth, so malformed
    // nesting is left for the JSON parser to refuse.
    std::vector<std::string_view> values;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // The character after a backslash is passed over whatever it is, so an escaped quote
            // does not end the string and the second backslash of a pair does not escape what
            // follows it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (depth++ == 0) start = i;
        } else if ((c == '}' || c == ']') && depth > 0) {
            if (--depth == 0) values.push_back(text.substr(start, i - start + 1));
        }
    }
    return values;
}

// Accepts a number written either way: 1523 is read directly, while 1523.0 or 1.523e3 goes through
// double and loses any fraction. Anything that is not a number counts as 0.
int64_t integerOf(simdjson::dom::element value) {
    int64_t integer = 0;
    if (value.get_int64().get(integer) == simdjson::SUCCESS) return integer;
    double real = 0;
    if (value.get_double().get(real) == simdjson::SUCCESS) return static_cast<int64_t>(real);
    return 0;
}

// A missing key gives 0, the same as a counter that stands at zero, so callers cannot tell the two
// apart.
int64_t memberOf(simdjson::dom::object object, std::string_view key) {
    simdjson::dom::element value;
    if (object[key].get(value) != simdjson::SUCCESS) return 0;
    return integerOf(value);
}

// The lines of a text, without their ends.
std::vector<std::string_view> linesOf(std::string_view text) {
    // Lines are views into `text`. Empty lines are kept, but a final newline adds none: "a\n\nb\n"
    // gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// The messages of an engine command's log lines, in order.
std::vector<std::string> messagesOf(std::string_view text) {
    // Lines that logMessage does not recognise as log lines are left out, so plain output mixed
    // into the log does no harm.
    std::vector<std::string> messages;
    for (std::string_view line : linesOf(text)) {
        if (auto message = logMessage(line)) messages.push_back(std::move(*message));
    }
    return messages;
}

// The last message at level fatal or error, else the last message.
std::string complaintOf(std::string_view text) {
    // The last match wins over earlier ones. With no such line, or one whose message is empty, the
    // last message of any level is used; the result is empty only when that is empty too or no
    // line was a log line.
    std::string complaint;
    std::string last;
    for (std::string_view line : linesOf(text)) {
        auto message = logMessage(line);
        if (!message) continue;
        last = *message;
        if (line.find("level=fatal") != std::string_view::npos || line.find("level=error") != std::string_view::npos) {
            complaint = *message;
        }
    }
    return complaint.empty() ? last : complaint;
}

// What a cscli run wrote on both streams, success or failure (a failure's standard error is in
// its CliFailure payload, which is what cli_errors reads).
struct Ran {
    bool ok = false;
    std::string output;
};
// A command that ran and failed is still a result here, with `ok` false, because its log holds the
// reason the caller wants to show. An Error comes back only when the run gives no such log.
Result<Ran> runEither(const CLIClient& cli, const Context& ctx, const std::vector<std::string>& args) {
    auto output = cli.run(ctx, args);
    if (output) return Ran{true, output->Stderr + output->Stdout};
    const Error& error = output.error();
    // A run that never started, or was stopped, says nothing of the API.
    if (error.code() == ErrorCode::Timeout || error.code() == ErrorCode::Canceled ||
        error.code() == ErrorCode::Unavailable) {
        return error;
    }
    const auto* failure = error.as<CliFailure>();
    // Without the payload there is no command output to interpret, so the error passes through
    // unchanged.
    if (failure == nullptr) return error;
    return Ran{false, failure->Stderr};
}

// What a transfer of the metrics endpoint keeps: the body, up to its cap, and the context it
// stops with.
struct Transfer {
    std::string body;
    bool tooLarge = false;
    // Borrowed, and read by stopWhenDone during the transfer: it must be set before
    // curl_easy_perform and outlive it.
    const Context* ctx = nullptr;
};

// libcurl's write callback. Returning a count other than the one offered makes libcurl abort the
// transfer, which is how the cap is enforced; `tooLarge` lets the caller tell this abort from
// other write errors. A body of exactly MaxMetricsEndpointBytes still fits.
size_t keepBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (transfer->body.size() + bytes > MaxMetricsEndpointBytes) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// libcurl's progress callback: a non-zero return aborts the transfer, so a canceled context ends
// it before the timeout does.
int stopWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

// Takes the label's value up to the next quote: `cs_info{version="v1.4.6"} 1` gives "v1.4.6". The
// marker matches only when `version` is the first label, and an empty value counts as no version.
std::optional<std::string> runningVersionIn(std::string_view metrics) {
    constexpr std::string_view Marker = "cs_info{version=\"";
    size_t at = metrics.find(Marker);
    if (at == std::string_view::npos) return std::nullopt;
    at += Marker.size();
    size_t end = metrics.find('"', at);
    if (end == std::string_view::npos || end == at) return std::nullopt;
    return std::string(metrics.substr(at, end - at));
}

// Asks the running engine over HTTP, whereas readEngineVersion asks the cscli program. The time
// allowed is MetricsEndpointTimeout or what the context has left, whichever is shorter.
Result<std::string> readRunningVersion(const Context& ctx, const std::string& metricsURL) {
    if (metricsURL.empty()) return Error("the engine serves no metrics endpoint (prometheus.enabled is false)");
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return Error("curl_easy_init failed");
    Transfer transfer;
    transfer.ctx = &ctx;
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(MetricsEndpointTimeout);
    if (auto left = ctx.remaining()) {
        limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    }
    curl_easy_setopt(easy.get(), CURLOPT_URL, metricsURL.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    // The URL comes from the caller, so other schemes libcurl may support, such as file, are
    // refused.
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http");
    // At least 1 ms, because libcurl takes 0 as no timeout at all: a context with nothing left
    // would otherwise wait without limit.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
    // Progress reporting is off by default, and libcurl calls stopWhenDone only when it is
    // switched on.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, stopWhenDone);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &transfer);
    CURLcode code = curl_easy_perform(easy.get());
    // Tested before `code`, since the abort from keepBody also appears there, as a plain write
    // error.
    if (transfer.tooLarge) return Error(fmt::format("{}: larger than {} bytes", metricsURL, MaxMetricsEndpointBytes));
    if (code != CURLE_OK) {
        // When the context ended, its own error is returned, so a cancellation is not reported as
        // an unreachable endpoint.
        if (ctx.done()) return ctx.err().error();
        return Error(ErrorCode::Unavailable, fmt::format("{}: {}", metricsURL, curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts any complete HTTP answer as success, a 404 included, and does not follow
    // redirects by default, so the status needs its own test.
    if (status != 200) return Error(fmt::format("{} answered {}", metricsURL, status));
    auto version = runningVersionIn(transfer.body);
    if (!version) return Error(fmt::format("{} reports no cs_info version", metricsURL));
    return *version;
}

EngineVersion parseEngineVersion(std::string_view text) {
    EngineVersion version;
    for (std::string_view line : linesOf(text)) {
        line = trimSpace(line);
        // Go's log: "2027/01/05 05:34:59 version: v1.4.6-...".
        if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ') {
            // The date, the time and their two spaces take 20 characters. Left in place, they
            // would become part of the key, as "2027/01/05 05:34:59 version". The length test
            // comes first so that the fixed positions exist.
            line.remove_prefix(20);
        }
        size_t colon = line.find(": ");
        // Lines without ": " or with nothing before it are skipped. The split is at the first ":
        // ", so a value may itself contain one.
        if (colon == std::string_view::npos || colon == 0) continue;
        version.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                             std::string(trimSpace(line.substr(colon + 2))));
    }
    return version;
}

Result<EngineVersion> readEngineVersion(const CLIClient& cli, const Context& ctx) {
    PALISOR_ASSIGN_OR_RETURN(ToolOutput output, cli.run(ctx, {"version"}));
    // Both streams are parsed together, so it does not matter on which of them cscli writes a
    // line.
    EngineVersion version = parseEngineVersion(output.Stderr + output.Stdout);
    if (version.empty()) return Error("cscli version printed no version");
    return version;
}

// `succeeded` alone decides whether the API counts as connected; the log only supplies the words.
// `central` matters for one failure, a configuration without a Central API, which gets a plainer
// explanation.
APIStatus apiStatusFrom(std::string_view output, bool succeeded, bool central) {
    APIStatus status;
    std::string login;
    std::string url;
    for (const std::string& message : messagesOf(output)) {
        // "Trying to authenticate with username NAME on URL"
        constexpr std::string_view Trying = "Trying to authenticate with username ";
        if (message.starts_with(Trying)) {
            std::string_view rest = std::string_view(message).substr(Trying.size());
            size_t on = rest.find(" on ");
            // Without " on ", `on` is npos and the whole rest becomes the login, while the URL
            // keeps its earlier value. If several such messages occur, the last login wins.
            login = std::string(rest.substr(0, on));
            if (on != std::string_view::npos) url = std::string(rest.substr(on + 4));
        }
    }
    if (succeeded) {
        status.connected = true;
        // Success without a sign-in message leaves the words unset.
        if (!login.empty()) status.words = fmt::format("{} signs in at {}", login, url);
        return status;
    }
    std::string complaint = complaintOf(output);
    if (central && complaint.starts_with("no configuration for Central API")) {
        status.words = "the engine's configuration has no Central API (online_client)";
    } else {
        status.words = complaint;
    }
    return status;
}

// A refused sign-in is a successful Result whose status is not connected; the Result fails only
// where runEither does.
Result<APIStatus> readLocalAPIStatus(const CLIClient& cli, const Context& ctx) {
    PALISOR_ASSIGN_OR_RETURN(Ran ran, runEither(cli, ctx, {"lapi", "status"}));
    return apiStatusFrom(ran.output, ran.ok, false);
}

Result<APIStatus> readCentralAPIStatus(const CLIClient& cli, const Context& ctx) {
    PALISOR_ASSIGN_OR_RETURN(Ran ran, runEither(cli, ctx, {"capi", "status"}));
    return apiStatusFrom(ran.output, ran.ok, true);
}

Result<std::vector<NotificationPlugin>> parseNotifications(std::string_view json) {
    std::vector<NotificationPlugin> plugins;
    std::string_view trimmed = trimSpace(json);
    // Both forms mean that no plugin is configured, which is an empty list and not an error; Go
    // writes a nil map or slice as null.
    if (trimmed.empty() || trimmed == "null") return plugins;
    // The parser owns the document that the keys and string views point into, so the loop copies
    // each one it keeps into a std::string.
    simdjson::dom::parser parser;
    simdjson::dom::object root;
    if (parser.parse(trimmed).get(root) != simdjson::SUCCESS) {
        return Error("the list of notifications is not a JSON object");
    }
    for (auto [key, value] : root) {
        NotificationPlugin plugin;
        plugin.Name = std::string(key);
        std::string_view type;
        // A missing or non-text type leaves plugin.Type as it was and keeps the plugin in the
        // list. Profiles are equally lenient: a null list gives none, and a profile without a name
        // is skipped.
        if (value.at_pointer("/plugin_config/Type").get_string().get(type) == simdjson::SUCCESS) {
            plugin.Type = std::string(type);
        }
        simdjson::dom::array profiles;
        if (value["associated_profiles"].get_array().get(profiles) == simdjson::SUCCESS) {
            for (simdjson::dom::element profile : profiles) {
                std::string_view name;
                if (profile["Name"].get_string().get(name) == simdjson::SUCCESS) plugin.Profiles.emplace_back(name);
            }
        }
        plugins.push_back(std::move(plugin));
    }
    // Sorting by name makes the list independent of the order in the JSON.
    std::sort(plugins.begin(), plugins.end(),
              [](const NotificationPlugin& a, const NotificationPlugin& b) { return a.Name < b.Name; });
    return plugins;
}

Result<std::vector<NotificationPlugin>> readNotifications(const CLIClient& cli, const Context& ctx) {
    auto output = cli.run(ctx, {"notifications", "list", "-o", "json"});
    if (!output) {
        // cscli fails (and says why in its log) when a notification folder is missing.
        if (const auto* failure = output.error().as<CliFailure>(); failure != nullptr) {
            std::string complaint = complaintOf(failure->Stderr);
            // The engine's own explanation replaces the general failure text; without one, the
            // original error is returned.
            if (!complaint.empty()) return Error::wrapText(complaint, output.error());
        }
        return output.error();
    }
    return parseNotifications(output->Stdout);
}

// The tables carry no names in the output and are told apart by position: first the sources, then
// the parsers, then the buckets. Further tables are ignored. A change in cscli's order would
// therefore put counters under the wrong heading without an error.
Result<MetricsReading> parseMetricsJSON(std::string_view output, EngineTime at) {
    std::vector<std::string_view> values = splitJSONValues(output);
    if (values.size() < 3) return Error("cscli metrics -o json printed fewer tables than the engine writes");
    MetricsReading reading;
    reading.at = at;
    simdjson::dom::parser parser;
    for (size_t table = 0; table < 3; ++table) {
        simdjson::dom::object object;
        // Parsing again invalidates the previous document of this parser, so each table is copied
        // into `reading` before the next one is parsed.
        if (parser.parse(values[table]).get(object) != simdjson::SUCCESS) {
            return Error(fmt::format("cscli metrics -o json: table {} is not a JSON object", table + 1));
        }
        for (auto [key, value] : object) {
            simdjson::dom::object counters;
            // An entry that is not an object is skipped and the rest of its table still counts;
            // within an entry, memberOf turns a missing counter into 0.
            if (value.get_object().get(counters) != simdjson::SUCCESS) continue;
            std::string name(key);
            if (table == 0) {
                reading.sources[name] = SourceCounters{memberOf(counters, "reads"), memberOf(counters, "parsed"),
                                                       memberOf(counters, "unparsed"), memberOf(counters, "pour")};
            } else if (table == 1) {
                reading.parserHits[name] = memberOf(counters, "hits");
                reading.parserUnparsed[name] = memberOf(counters, "unparsed");
            } else {
                reading.bucketOverflows[name] = memberOf(counters, "overflow");
            }
        }
    }
    return reading;
}

Result<MetricsReading> readMetricsCounters(const CLIClient& cli, const Context& ctx) {
    Context limited = Context::withTimeout(ctx, MetricsTimeout);
    // Taken before the command starts, so the reading's time is not later than its counters,
    // however long cscli takes.
    EngineTime at = engineNow();
    PALISOR_ASSIGN_OR_RETURN(ToolOutput output, cli.run(limited, {"metrics", "-o", "json"}));
    return parseMetricsJSON(output.Stdout, at);
}

// Lets a caller reuse the last reading instead of running cscli again. A reading exactly
// MinSpacing old is already too old. The result is a copy, so it stays valid after the lock is
// released and `add` drops old readings.
std::optional<MetricsReading> MetricsHistory::recent(EngineTime now) const {
    std::lock_guard lock(mu);
    if (readings.empty() || now - readings.back().at >= MinSpacing) return std::nullopt;
    return readings.back();
}

// Readings must be added in time order: `recent` takes the last one as the newest, and `sources`
// subtracts each from its successor. Beyond Kept, the oldest go first.
void MetricsHistory::add(MetricsReading reading) {
    std::lock_guard lock(mu);
    readings.push_back(std::move(reading));
    while (readings.size() > Kept) readings.pop_front();
}

size_t MetricsHistory::size() const {
    std::lock_guard lock(mu);
    return readings.size();
}

// Compares neighbouring readings to find what each source gained between them. The lock is held
// throughout, because `latest` and the iterators point into `readings`.
std::vector<SourceTrend> MetricsHistory::sources() const {
    std::lock_guard lock(mu);
    std::vector<SourceTrend> trends;
    if (readings.empty()) return trends;
    // Names come from all kept readings, not just the latest, so a source that has disappeared is
    // still listed, as gone. The set also puts the trends in name order.
    std::set<std::string> names;
    for (const MetricsReading& reading : readings) {
        for (const auto& [name, counters] : reading.sources) names.insert(name);
    }
    const MetricsReading& latest = readings.back();
    for (const std::string& name : names) {
        SourceTrend trend;
        trend.name = name;
        auto current = latest.sources.find(name);
        trend.gone = current == latest.sources.end();
        if (!trend.gone) trend.total = current->second;
        // Starts at 1 because an interval needs two readings; with a single reading there are no
        // intervals and only totals to judge by.
        for (size_t i = 1; i < readings.size(); ++i) {
            auto before = readings[i - 1].sources.find(name);
            auto after = readings[i].sources.find(name);
            if (after == readings[i].sources.end()) continue;
            // A source absent from the earlier reading is taken to have started at zero, so its
            // whole count belongs to this interval.
            SourceCounters earlier = before == readings[i - 1].sources.end() ? SourceCounters{} : before->second;
            SourceCounters later = after->second;
            // Counters that went down were started again (the engine restarted or reloaded).
            bool restarted = later.read < earlier.read || later.parsed < earlier.parsed;
            // From 1000 lines read to 1200, the interval gained 200. From 1000 to 50, the counters
            // began again and the gain is taken as 50, not -950; what was read between the earlier
            // reading and the restart is not known.
            SourceCounters added =
                restarted ? later
                          : SourceCounters{later.read - earlier.read, later.parsed - earlier.parsed,
                                           later.unparsed - earlier.unparsed, later.poured - earlier.poured};
            trend.intervals.push_back(SourceInterval{readings[i - 1].at, readings[i].at, added});
        }
        if (!trend.gone && !trend.intervals.empty() && trend.intervals.back().to == latest.at) {
            const SourceInterval& last = trend.intervals.back();
            trend.stalled = last.added.read == 0;
            if (trend.stalled) {
                // The earliest reading since which the count has not moved.
                EngineTime since = last.from;
                // The decrement in the condition makes the first index size - 2 and ends after 0
                // without wrapping below it. With reads of 500, 700, 700 and 700, indexes 2 and 1
                // match and 0 stops the loop, so the source has been still since the second
                // reading.
                for (size_t i = readings.size() - 1; i-- > 0;) {
                    auto at = readings[i].sources.find(name);
                    if (at == readings[i].sources.end() || at->second.read != trend.total.read) break;
                    since = readings[i].at;
                }
                trend.stillSince = since;
            }
            // Fresh lines are better evidence than totals: with 800 of 900 parsed overall but 0 of
            // the last 40, the source now parses nothing. When the last interval read nothing, the
            // totals decide, and a source that has read no lines is not accused.
            trend.parsesNothing =
                last.added.read > 0 ? last.added.parsed == 0 : trend.total.read > 0 && trend.total.parsed == 0;
        } else if (!trend.gone) {
            trend.parsesNothing = trend.total.read > 0 && trend.total.parsed == 0;
        }
        trends.push_back(std::move(trend));
    }
    return trends;
}

}  // namespace palisor::crowdsec
