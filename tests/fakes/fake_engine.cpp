// The fake engine's alert store and its listing, written apart from the client code it tests:
// its own duration and time formats.
#include "fakes/fake_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/form.h"
#include "base/text.h"

namespace palisor::fakes {
namespace {

using Clock = std::chrono::system_clock;

// The engine's listing pages internally by this many alerts.
constexpr int64_t EnginePage = 100;

// "-1500ms", "86400000ms", "24h", "7d", "30m", "10s": a sign, digits and one unit.
std::optional<std::chrono::nanoseconds> duration(const std::string& text) {
    // For "-1500ms" the sign moves at to 1, digitsEnd stops at 5, n is 1500 and unit is "ms", so
    // the result is minus 1.5 seconds. The rest after the digits must match a unit whole: a bare
    // number, an empty text or a compound such as "1h30m" (unit "h30m") gives nullopt.
    size_t at = 0;
    bool negative = !text.empty() && text[0] == '-';
    if (negative) ++at;
    size_t digitsEnd = at;
    while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ++digitsEnd;
    if (digitsEnd == at) return std::nullopt;
    long long n = std::atoll(text.substr(at, digitsEnd - at).c_str());
    std::string unit = text.substr(digitsEnd);
    std::chrono::nanoseconds d;
    if (unit == "ms") {
        d = std::chrono::milliseconds(n);
    } else if (unit == "s") {
        d = std::chrono::seconds(n);
    } else if (unit == "m") {
        d = std::chrono::minutes(n);
    } else if (unit == "h") {
        d = std::chrono::hours(n);
    } else if (unit == "d") {
        d = std::chrono::hours(24 * n);
    } else {
        return std::nullopt;
    }
    return negative ? -d : d;
}

// Splits a UTC time into a date and the time since that midnight. Flooring drops the fraction, so
// 12:34:56.789 is written 12:34:56, and it keeps times before 1970 on the right day, where
// truncation would round them up. A format has to take year, month, day, hour, minute and second
// in this order.
std::string civil(Clock::time_point t, const char* format) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    auto day = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date{day};
    std::chrono::hh_mm_ss clock{seconds - day};
    // The format arrives as an argument, so fmt cannot check it while compiling; fmt::runtime
    // moves that check to the call.
    return fmt::format(fmt::runtime(format), static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count());
}

std::string rfc3339(Clock::time_point t) { return civil(t, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z"); }
std::string goTime(Clock::time_point t) { return civil(t, "{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC"); }

// The JSON templates below put no quotes around their text placeholders, because the quotes come
// from here. A value inserted without this call would break the JSON.
std::string text(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

}  // namespace

FakeEngine::FakeEngine(FakeLAPI& lapi) {
    // The handlers keep this and run on the connection threads of the FakeLAPI, so the engine must
    // stay alive as long as requests can arrive.
    lapi.handle("GET", "/v1/alerts", [this](const RecordedRequest& r) { return list(r); });
    lapi.handlePrefix("GET", "/v1/alerts/", [this](const RecordedRequest& r) {
        // A path whose tail is not a number parses as 0, which finds nothing, since addAll
        // replaces an id of 0 before it stores the alert.
        int64_t id = std::atoll(r.path.substr(std::string("/v1/alerts/").size()).c_str());
        std::lock_guard lock(mu);
        for (const FakeAlert& a : alerts) {
            if (a.id == id) return FakeResponse::json(200, alertJSON(a, Clock::now()));
        }
        return FakeResponse::json(404, R"({"message":"object not found"})");
    });
    lapi.handlePrefix("DELETE", "/v1/alerts/", [this](const RecordedRequest& r) {
        // remove takes mu itself, so this handler must not hold it. The answer is the same whether
        // or not an alert had the id.
        remove(std::atoll(r.path.substr(std::string("/v1/alerts/").size()).c_str()));
        return FakeResponse::json(200, R"({"nbDeleted":"1"})");
    });
    lapi.on("GET", "/v1/decisions", FakeResponse::json(200, "null"));
}

// addAll returns one id for each alert it is given, so front() exists here.
int64_t FakeEngine::add(FakeAlert alert) { return addAll({std::move(alert)}).front(); }

// The whole batch goes in under one lock, so a concurrent listing sees all of it or none. The
// returned ids follow the order of the batch.
std::vector<int64_t> FakeEngine::addAll(std::vector<FakeAlert> batch) {
    std::lock_guard lock(mu);
    std::vector<int64_t> ids;
    for (FakeAlert& a : batch) {
        // Agents send start_at in whole seconds; the engine keeps its own created_at exact.
        a.started = std::chrono::floor<std::chrono::seconds>(a.started);
        if (a.id == 0) a.id = nextAlert;
        // Keeps the counter above every id seen: storing id 7 moves it to 8, and storing id 3
        // afterwards leaves it at 8. Decision ids follow the same rule with one counter shared by
        // all alerts.
        nextAlert = std::max(nextAlert, a.id + 1);
        for (FakeDecision& d : a.decisions) {
            if (d.id == 0) d.id = nextDecision;
            nextDecision = std::max(nextDecision, d.id + 1);
        }
        ids.push_back(a.id);
        alerts.push_back(std::move(a));
    }
    return ids;
}

void FakeEngine::remove(int64_t alertId) {
    std::lock_guard lock(mu);
    // An unknown id changes nothing. The counts behind served() are kept, so a test can still ask
    // about an alert after removing it.
    std::erase_if(alerts, [&](const FakeAlert& a) { return a.id == alertId; });
}

size_t FakeEngine::size() const {
    std::lock_guard lock(mu);
    return alerts.size();
}

int FakeEngine::served(int64_t alertId) const {
    std::lock_guard lock(mu);
    auto it = servedCount.find(alertId);
    return it == servedCount.end() ? 0 : it->second;
}

std::vector<int64_t> FakeEngine::limits() const {
    std::lock_guard lock(mu);
    return askedLimits;
}

// Takes no lock, which lets list() and the single-alert route call it while they hold mu. The
// duration of a decision is what is left of it at now, so the difference turns negative once until
// has passed.
std::string FakeEngine::alertJSON(const FakeAlert& a, Clock::time_point now) {
    std::string decisions;
    for (const FakeDecision& d : a.decisions) {
        if (!decisions.empty()) decisions += ",";
        decisions += fmt::format(
            R"({{"duration":{},"id":{},"origin":{},"scenario":{},"scope":{},"simulated":{},"type":{},"value":{}}})",
            text(durationText(d.until - now)), d.id, text(d.origin), text(d.scenario), text(d.scope),
            d.simulated ? "true" : "false", text(d.type), text(d.value));
    }
    std::string events;
    // The number of event objects is independent of events_count: a default alert writes one
    // object and reports 5.
    for (int e = 0; e < a.events; ++e) {
        if (!events.empty()) events += ",";
        events += fmt::format(R"({{"meta":[{{"key":"source_ip","value":{}}}],"timestamp":{}}})", text(a.source),
                              text(goTime(a.started)));
    }
    // The engine writes the AS number as a text.
    std::string system;
    // The fragment ends with a comma because it is placed right before "cn" in the source object;
    // left empty, it keeps the JSON valid. One of the two fields being set is enough to write
    // both.
    if (!a.asNumber.empty() || !a.asName.empty()) {
        system = fmt::format(R"("as_name":{},"as_number":{},)", text(a.asName), text(a.asNumber));
    }
    return fmt::format(
        R"({{"capacity":5,"created_at":{},"decisions":[{}],"events":[{}],"events_count":{},"id":{},)"
        R"("leakspeed":"10s","machine_id":"agent","message":"m","scenario":{},"scenario_hash":"h",)"
        R"("scenario_version":"0.1","simulated":{},"source":{{{}"cn":{},"ip":{},"scope":"Ip","value":{}}},)"
        R"("start_at":{},"stop_at":{}}})",
        text(rfc3339(a.created)), decisions, events, a.eventsCount, a.id, text(a.scenario),
        a.simulated ? "true" : "false", system, text(a.country), text(a.source), text(a.source),
        text(goTime(a.started)), text(goTime(a.started)));
}

FakeResponse FakeEngine::list(const RecordedRequest& request) {
    // One reading of the clock serves the filters and the written durations, so a single answer
    // cannot disagree with itself about what has expired.
    Clock::time_point now = Clock::now();
    auto query = parseQuery(request.query);
    if (!query) return FakeResponse::json(400, R"({"message":"bad query"})");
    int64_t limit = EnginePage;
    bool ascending = false;
    std::vector<std::function<bool(const FakeAlert&)>> keep;
    for (const auto& [key, value] : query->pairs()) {
        auto bound = [&]() -> std::optional<Clock::time_point> {
            auto d = duration(value);
            if (!d) return std::nullopt;
            // The duration counts back from now: "24h" gives this time yesterday, and "-1500ms"
            // gives a point 1.5 seconds ahead. The cast is needed where the system clock ticks
            // more coarsely than nanoseconds.
            return now - std::chrono::duration_cast<Clock::duration>(*d);
        };
        if (key == "limit") {
            limit = std::atoll(value.c_str());
        } else if (key == "sort") {
            ascending = value == "ASC";
        } else if (key == "since" || key == "until" || key == "created_before") {
            auto at = bound();
            if (!at) return FakeResponse::json(500, R"({"message":"while parsing duration"})");
            // The bound is captured by value because at is gone by the time the predicates run.
            if (key == "since") keep.push_back([t = *at](const FakeAlert& a) { return a.started >= t; });
            if (key == "until") keep.push_back([t = *at](const FakeAlert& a) { return a.started <= t; });
            if (key == "created_before") keep.push_back([t = *at](const FakeAlert& a) { return a.created <= t; });
        } else if (key == "scenario") {
            keep.push_back([value = value](const FakeAlert& a) {
                return std::any_of(a.decisions.begin(), a.decisions.end(),
                                   [&](const FakeDecision& d) { return d.scenario == value; });
            });
        } else if (key == "ip") {
            keep.push_back([value = value](const FakeAlert& a) {
                return std::any_of(a.decisions.begin(), a.decisions.end(),
                                   [&](const FakeDecision& d) { return d.value == value; });
            });
        } else if (key == "has_active_decision") {
            bool active = value == "true";
            keep.push_back([active, now](const FakeAlert& a) {
                bool has = std::any_of(a.decisions.begin(), a.decisions.end(),
                                       [&](const FakeDecision& d) { return d.until >= now; });
                // The two values are not opposites: "true" wants a decision that has not expired,
                // anything else wants an alert without decisions. An alert whose decisions have
                // all expired matches neither.
                return active ? has : a.decisions.empty();
            });
        } else {
            return FakeResponse::json(
                500,
                fmt::format(R"({{"message":"Filter parameter '{}' is unknown (={}): invalid filter"}})", key, value));
        }
    }
    std::vector<const FakeAlert*> matching;
    // matching points into alerts, so the lock must be held until the body is built; an add or
    // remove in between could leave the pointers dangling.
    std::lock_guard lock(mu);
    // Requests refused above with a 400 or 500 leave no entry. An absent limit is noted as -1
    // although 100 applies.
    askedLimits.push_back(query->has("limit") ? limit : -1);
    for (const FakeAlert& a : alerts) {
        if (std::all_of(keep.begin(), keep.end(), [&](const auto& k) { return k(a); })) matching.push_back(&a);
    }
    auto m = static_cast<int64_t>(matching.size());
    // With 150 matches, a limit of 250 leaves 100 and hangs, while 200 leaves 50 and is answered.
    // Returning releases mu, so a hung request does not block the others.
    if (limit > 0 && m >= EnginePage && limit - m >= EnginePage) {
        ++loopCount;
        return FakeResponse::hang();
    }
    auto newer = [](const FakeAlert* x, const FakeAlert* y) {
        return x->created != y->created ? x->created > y->created : x->id > y->id;
    };
    // Ascending order swaps the arguments instead of negating the result, since std::sort needs
    // equal elements to compare false both ways. Whole times are compared, so alerts written with
    // the same second can still differ in order.
    std::sort(matching.begin(), matching.end(),
              [&](const FakeAlert* x, const FakeAlert* y) { return ascending ? newer(y, x) : newer(x, y); });
    // Cutting after the sort makes the limit keep the first alerts in the requested order: the
    // newest by default, the oldest with ASC.
    if (limit > 0 && m > limit) matching.resize(static_cast<size_t>(limit));
    if (matching.empty()) return FakeResponse::json(200, "null");
    std::string body = "[";
    for (const FakeAlert* a : matching) {
        if (body.size() > 1) body += ",";
        body += alertJSON(*a, now);
        // Only alerts left after the cut are counted, and fetching one by its id does not count.
        ++servedCount[a->id];
    }
    return FakeResponse::json(200, body + "]");
}

}  // namespace palisor::fakes
