// The decoder of engine answers: one field table per record (JSON key <-> member) drives one
// walk over a simdjson DOM. The DOM parser validates a value fully before any record is filled
// from it, so a malformed or truncated answer never yields a half-filled result.
//
// A list answer (a top-level array) is read one element at a time (see forEachElement): a DOM of
// a 16 MB answer would need several times its bytes next to the records, one element's DOM only
// a few kilobytes. Any failure on that road sends the answer down the whole-document road, which
// gives the answer's error as one parse of the whole text would: a malformed document fails as
// malformed even when an earlier element holds a value of the wrong kind.
#include "crowdsec/decode.h"

#include <fmt/format.h>

#include <simdjson.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "crowdsec/engine_time.h"

namespace palisor::crowdsec {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view kindName(element_type type) {
    switch (type) {
        case element_type::ARRAY:
            return "array";
        case element_type::OBJECT:
            return "object";
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
            return "number";
        case element_type::STRING:
            return "string";
        case element_type::BOOL:
            return "boolean";
        case element_type::NULL_VALUE:
            return "null";
    }
    return "value";
}

Error kindError(element value, std::string_view target, std::string_view key) {
    return Error(fmt::format("cannot decode {} into {} field \"{}\"", kindName(value.type()), target, key));
}

// --- Scalars. A null never reaches these: the caller keeps the zero value for it. ---

// A text without its copy: what a check reads instead of a std::string.
Status decodeValue(std::string_view& out, element value, std::string_view key) {
    if (value.get_string().get(out) != simdjson::SUCCESS) return kindError(value, "text", key);
    return Ok();
}

Status decodeValue(std::string& out, element value, std::string_view key) {
    std::string_view text;
    PALISOR_TRY(decodeValue(text, value, key));
    out.assign(text.data(), text.size());
    return Ok();
}

Status decodeValue(bool& out, element value, std::string_view key) {
    if (value.get_bool().get(out) != simdjson::SUCCESS) return kindError(value, "boolean", key);
    return Ok();
}

Status decodeValue(double& out, element value, std::string_view key) {
    if (value.get_double().get(out) != simdjson::SUCCESS) return kindError(value, "float64", key);
    return Ok();
}

// Integers accept only integral JSON numbers within the range of the field; "5.0" or "1e3" are
// fractions as far as an integer field is concerned.
template <class Integer>
Status decodeInteger(Integer& out, element value, std::string_view target, std::string_view key) {
    switch (value.type()) {
        case element_type::INT64: {
            int64_t number = value.get_int64().value_unsafe();
            if (number < std::numeric_limits<Integer>::min() || number > std::numeric_limits<Integer>::max()) {
                return Error(fmt::format("cannot decode number {} into {} field \"{}\"", number, target, key));
            }
            out = static_cast<Integer>(number);
            return Ok();
        }
        case element_type::UINT64:
            return Error(fmt::format("cannot decode number {} into {} field \"{}\"", value.get_uint64().value_unsafe(),
                                     target, key));
        case element_type::DOUBLE:
            return Error(fmt::format("cannot decode number {} into {} field \"{}\"", value.get_double().value_unsafe(),
                                     target, key));
        default:
            return kindError(value, target, key);
    }
}

Status decodeValue(int64_t& out, element value, std::string_view key) {
    return decodeInteger(out, value, "int64", key);
}
Status decodeValue(int32_t& out, element value, std::string_view key) {
    return decodeInteger(out, value, "int32", key);
}

// --- Field tables. ---
//
// Every table entry can decode a value into its member or only check it, as decoding would,
// without storing anything (counting an answer builds no records). Both readings go through the
// same walks and the same scalar readers, so they accept and refuse exactly the same answers.

template <class Record>
struct Fields;  // Fields<R>::table: the field table of record R

template <class Record>
concept Described = requires {
    Fields<Record>::table;
};

template <Described Record>
Status decodeValue(Record& out, element value, std::string_view key);
template <Described Record>
Status decodeValue(std::vector<Record>& out, element value, std::string_view key);
Status decodeValue(std::vector<std::string>& out, element value, std::string_view key);

// Checks a non-null value as decodeValue into a T would, storing nothing.
template <class T>
Status checkValue(element value, std::string_view key);

template <class Record>
struct Field {
    std::string_view key;
    // Decodes a non-null value into the member this entry stands for.
    Status (*decode)(Record& record, element value, std::string_view key);
    // Checks a non-null value as `decode` would, storing nothing.
    Status (*check)(element value, std::string_view key);
};

template <class Member>
struct MemberTraits;
template <class Record, class Type>
struct MemberTraits<Type Record::*> {
    using RecordType = Record;
    using MemberType = Type;
};

template <class Record, auto Member>
constexpr Field<Record> fieldOf(std::string_view key) {
    using MemberType = typename MemberTraits<decltype(Member)>::MemberType;
    return {key,
            [](Record& record, element value, std::string_view name) -> Status {
                return decodeValue(record.*Member, value, name);
            },
            [](element value, std::string_view name) -> Status { return checkValue<MemberType>(value, name); }};
}

template <auto Member>
constexpr auto field(std::string_view key) {
    return fieldOf<typename MemberTraits<decltype(Member)>::RecordType, Member>(key);
}

// The index of the entry for `key`: an exact match first, then one differing only in letter case;
// -1 when no entry matches.
template <class Table>
int findField(const Table& table, std::string_view key) {
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].key == key) return static_cast<int>(i);
    }
    for (size_t i = 0; i < table.size(); ++i) {
        if (equalFold(table[i].key, key)) return static_cast<int>(i);
    }
    return -1;
}

// Walks a JSON object by the table of Record: `apply(entry, value)` runs for every member that has
// a table entry and is not null (null keeps what is there, the zero value), in the object's
// order; `seen` (when given) gets bit i set for every table entry i whose key occurred, null or not.
template <class Record, class Apply>
Status forEachField(element value, std::string_view target, std::string_view key, uint64_t* seen, Apply&& apply) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
        if (key.empty()) return Error(fmt::format("cannot decode {} into {}", kindName(value.type()), target));
        return kindError(value, target, key);
    }
    const auto& table = Fields<Record>::table;
    static_assert(std::tuple_size_v<std::decay_t<decltype(table)>> <= 64);
    for (auto member : object) {
        int index = findField(table, member.key);
        if (index < 0) continue;
        if (seen != nullptr) *seen |= uint64_t{1} << index;
        if (member.value.is_null()) continue;
        PALISOR_TRY(apply(table[static_cast<size_t>(index)], member.value));
    }
    return Ok();
}

// Decodes a JSON object into `out` by the table of Record; `seen` as for forEachField.
template <class Record>
Status decodeRecord(Record& out, element value, std::string_view target, std::string_view key,
                    uint64_t* seen = nullptr) {
    return forEachField<Record>(value, target, key, seen, [&out](const Field<Record>& entry, element member) {
        return entry.decode(out, member, entry.key);
    });
}

// Checks a JSON object as decodeRecord would decode it into a Record.
template <class Record>
Status checkRecord(element value, std::string_view target, std::string_view key) {
    return forEachField<Record>(value, target, key, nullptr, [](const Field<Record>& entry, element member) {
        return entry.check(member, entry.key);
    });
}

// A nested record: a later duplicate key replaces the whole record, it does not merge into it.
template <Described Record>
Status decodeValue(Record& out, element value, std::string_view key) {
    Record fresh;
    PALISOR_TRY(decodeRecord(fresh, value, "object", key));
    out = std::move(fresh);
    return Ok();
}

Result<simdjson::dom::array> listOf(element value, std::string_view key) {
    simdjson::dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return kindError(value, "list", key);
    return array;
}

// A list of records; a null element is a zero record.
template <Described Record>
Status decodeValue(std::vector<Record>& out, element value, std::string_view key) {
    PALISOR_ASSIGN_OR_RETURN(simdjson::dom::array array, listOf(value, key));
    std::vector<Record> fresh;
    fresh.reserve(array.size());
    for (element item : array) {
        Record& record = fresh.emplace_back();
        if (item.is_null()) continue;
        PALISOR_TRY(decodeRecord(record, item, "object", key));
    }
    out = std::move(fresh);
    return Ok();
}

// A list of texts; a null element is an empty text.
Status decodeValue(std::vector<std::string>& out, element value, std::string_view key) {
    PALISOR_ASSIGN_OR_RETURN(simdjson::dom::array array, listOf(value, key));
    std::vector<std::string> fresh;
    fresh.reserve(array.size());
    for (element item : array) {
        std::string& text = fresh.emplace_back();
        if (item.is_null()) continue;
        PALISOR_TRY(decodeValue(text, item, key));
    }
    out = std::move(fresh);
    return Ok();
}

template <class T>
inline constexpr bool IsRecordList = false;
template <Described Record>
inline constexpr bool IsRecordList<std::vector<Record>> = true;

// What a check reads a scalar into: the scalar itself, or a view for a text.
template <class T>
struct Scratch {
    using type = T;
};
template <>
struct Scratch<std::string> {
    using type = std::string_view;
};

template <class T>
Status checkValue(element value, std::string_view key) {
    if constexpr (Described<T>) {
        return checkRecord<T>(value, "object", key);
    } else if constexpr (IsRecordList<T>) {
        PALISOR_ASSIGN_OR_RETURN(simdjson::dom::array array, listOf(value, key));
        for (element item : array) {
            if (item.is_null()) continue;
            PALISOR_TRY(checkRecord<typename T::value_type>(item, "object", key));
        }
        return Ok();
    } else {
        typename Scratch<T>::type scratch{};
        return decodeValue(scratch, value, key);
    }
}

template <>
struct Fields<Decision> {
    static constexpr std::array table{
        field<&Decision::ID>("id"),
        field<&Decision::Origin>("origin"),
        field<&Decision::Type>("type"),
        field<&Decision::Scope>("scope"),
        field<&Decision::Value>("value"),
        field<&Decision::Duration>("duration"),
        field<&Decision::Scenario>("scenario"),
        field<&Decision::Simulated>("simulated"),
        field<&Decision::Until>("until"),
    };
};

template <>
struct Fields<MetaItem> {
    static constexpr std::array table{
        field<&MetaItem::Key>("key"),
        field<&MetaItem::Value>("value"),
    };
};

template <>
struct Fields<AlertEvent> {
    static constexpr std::array table{
        field<&AlertEvent::Meta>("meta"),
        field<&AlertEvent::Timestamp>("timestamp"),
    };
};

template <>
struct Fields<AlertSource> {
    static constexpr std::array table{
        field<&AlertSource::AsName>("as_name"),
        field<&AlertSource::AsNumber>("as_number"),
        field<&AlertSource::CN>("cn"),
        field<&AlertSource::IP>("ip"),
        field<&AlertSource::Latitude>("latitude"),
        field<&AlertSource::Longitude>("longitude"),
        field<&AlertSource::Range>("range"),
        field<&AlertSource::Scope>("scope"),
        field<&AlertSource::Value>("value"),
    };
};

// An alert's "remediation", and that the answer held one.
template <class R>
Status decodeRemediation(R& record, element value, std::string_view key) {
    PALISOR_TRY(decodeValue(record.Remediation, value, key));
    record.RemediationRecorded = true;
    return Ok();
}

template <class R>
constexpr Field<R> remediationField() {
    return {"remediation", decodeRemediation<R>,
            [](element value, std::string_view name) -> Status { return checkValue<bool>(value, name); }};
}

template <>
struct Fields<Alert> {
    static constexpr std::array table{
        field<&Alert::ID>("id"),
        field<&Alert::UUID>("uuid"),
        field<&Alert::Capacity>("capacity"),
        field<&Alert::CreatedAt>("created_at"),
        field<&Alert::Decisions>("decisions"),
        field<&Alert::Events>("events"),
        field<&Alert::EventsCount>("events_count"),
        field<&Alert::Leakspeed>("leakspeed"),
        field<&Alert::MachineID>("machine_id"),
        field<&Alert::Message>("message"),
        remediationField<Alert>(),
        field<&Alert::Scenario>("scenario"),
        field<&Alert::ScenarioHash>("scenario_hash"),
        field<&Alert::ScenarioVersion>("scenario_version"),
        field<&Alert::Simulated>("simulated"),
        field<&Alert::Source>("source"),
        field<&Alert::StartAt>("start_at"),
        field<&Alert::StopAt>("stop_at"),
    };
};

// Entries for the listing rows: a key whose value is checked as its Alert field would be decoded
// but not kept, and the "decisions" list checked and counted. Rows so accept exactly the answers
// that decodeAlerts accepts.
template <class Record, class T>
constexpr Field<Record> checkedOnly(std::string_view key) {
    return {key, [](Record&, element value, std::string_view name) -> Status { return checkValue<T>(value, name); },
            [](element value, std::string_view name) -> Status { return checkValue<T>(value, name); }};
}

template <class Record>
Status countDecisions(Record& record, element value, std::string_view key) {
    PALISOR_TRY(checkValue<std::vector<Decision>>(value, key));
    record.DecisionCount = static_cast<int64_t>(value.get_array().value_unsafe().size());
    return Ok();
}

Status decodeSummaryDecisions(AlertSummary& record, element value, std::string_view key) {
    PALISOR_TRY(decodeValue(record.Decisions, value, key));
    record.DecisionCount = static_cast<int64_t>(record.Decisions.size());
    return Ok();
}

// The Alert keys in the order of its own table; `decisions` is the entry for "decisions".
template <class Record>
constexpr std::array<Field<Record>, 18> alertRowTable(Field<Record> decisions) {
    return {
        fieldOf<Record, &AlertRow::ID>("id"),
        checkedOnly<Record, std::string>("uuid"),
        checkedOnly<Record, int32_t>("capacity"),
        fieldOf<Record, &AlertRow::CreatedAt>("created_at"),
        decisions,
        checkedOnly<Record, std::vector<AlertEvent>>("events"),
        fieldOf<Record, &AlertRow::EventsCount>("events_count"),
        checkedOnly<Record, std::string>("leakspeed"),
        checkedOnly<Record, std::string>("machine_id"),
        checkedOnly<Record, std::string>("message"),
        checkedOnly<Record, bool>("remediation"),
        fieldOf<Record, &AlertRow::Scenario>("scenario"),
        checkedOnly<Record, std::string>("scenario_hash"),
        checkedOnly<Record, std::string>("scenario_version"),
        fieldOf<Record, &AlertRow::Simulated>("simulated"),
        fieldOf<Record, &AlertRow::Source>("source"),
        fieldOf<Record, &AlertRow::StartAt>("start_at"),
        fieldOf<Record, &AlertRow::StopAt>("stop_at"),
    };
}

template <>
struct Fields<AlertRow> {
    static constexpr std::array table = alertRowTable<AlertRow>(
        {"decisions", countDecisions<AlertRow>, [](element value, std::string_view name) -> Status {
             return checkValue<std::vector<Decision>>(value, name);
         }});
};

template <>
struct Fields<AlertSummary> {
    static constexpr std::array table = alertRowTable<AlertSummary>(
        {"decisions", decodeSummaryDecisions, [](element value, std::string_view name) -> Status {
             return checkValue<std::vector<Decision>>(value, name);
         }});
};

// An alert for its own page: the cap on the decisions it builds travels in the record, since a
// field entry is a plain function.
struct CappedAlertDetail : AlertDetail {
    size_t decisionCap = 0;
};

// Every decision is checked as a Decision and counted, the first decisionCap built; a decision
// whose "duration" (the time it has left) is positive counts as active.
Status decodeCappedDecisions(CappedAlertDetail& record, element value, std::string_view key) {
    PALISOR_ASSIGN_OR_RETURN(simdjson::dom::array array, listOf(value, key));
    std::vector<Decision> kept;
    kept.reserve(std::min(array.size(), record.decisionCap));
    int64_t count = 0, active = 0;
    for (element item : array) {
        ++count;
        if (item.is_null()) {
            if (kept.size() < record.decisionCap) kept.emplace_back();
            continue;
        }
        // Decoded in full either way (the key rules decide which member is the duration); only
        // the first ones are kept.
        Decision decision;
        PALISOR_TRY(decodeRecord(decision, item, "object", key));
        auto left = parseEngineDuration(decision.Duration);
        if (left && left->count() > 0) ++active;
        if (kept.size() < record.decisionCap) kept.push_back(std::move(decision));
    }
    record.Decisions = std::move(kept);
    record.DecisionCount = count;
    record.ActiveDecisionCount = active;
    return Ok();
}

template <>
struct Fields<CappedAlertDetail> {
    using R = CappedAlertDetail;
    static constexpr std::array table{
        fieldOf<R, &Alert::ID>("id"),
        fieldOf<R, &Alert::UUID>("uuid"),
        fieldOf<R, &Alert::Capacity>("capacity"),
        fieldOf<R, &Alert::CreatedAt>("created_at"),
        Field<R>{"decisions", decodeCappedDecisions,
                 [](element value, std::string_view name) -> Status {
                     return checkValue<std::vector<Decision>>(value, name);
                 }},
        fieldOf<R, &Alert::Events>("events"),
        fieldOf<R, &Alert::EventsCount>("events_count"),
        fieldOf<R, &AlertDetail::Labels>("labels"),
        fieldOf<R, &Alert::Leakspeed>("leakspeed"),
        fieldOf<R, &Alert::MachineID>("machine_id"),
        fieldOf<R, &Alert::Message>("message"),
        fieldOf<R, &AlertDetail::Meta>("meta"),
        remediationField<R>(),
        fieldOf<R, &Alert::Scenario>("scenario"),
        fieldOf<R, &Alert::ScenarioHash>("scenario_hash"),
        fieldOf<R, &Alert::ScenarioVersion>("scenario_version"),
        fieldOf<R, &Alert::Simulated>("simulated"),
        fieldOf<R, &Alert::Source>("source"),
        fieldOf<R, &Alert::StartAt>("start_at"),
        fieldOf<R, &Alert::StopAt>("stop_at"),
    };
};

template <>
struct Fields<Bouncer> {
    static constexpr std::array table{
        field<&Bouncer::APIKey>("api_key"),
        field<&Bouncer::AuthType>("auth_type"),
        field<&Bouncer::AutoCreated>("auto_created"),
        field<&Bouncer::CreatedAt>("created_at"),
        field<&Bouncer::IPAddress>("ip_address"),
        field<&Bouncer::LastPull>("last_pull"),
        field<&Bouncer::Name>("name"),
        field<&Bouncer::Revoked>("revoked"),
        field<&Bouncer::Type>("type"),
        field<&Bouncer::Version>("version"),
    };
};

template <>
struct Fields<Machine> {
    static constexpr std::array table{
        field<&Machine::AuthType>("auth_type"),
        field<&Machine::CreatedAt>("createdAt"),
        field<&Machine::IPAddress>("ipAddress"),
        field<&Machine::IsValidated>("isValidated"),
        field<&Machine::LastHeartbeat>("last_heartbeat"),
        field<&Machine::LastPush>("lastPush"),
        field<&Machine::MachineID>("machineId"),
        field<&Machine::Scenarios>("scenarios"),
        field<&Machine::Status>("status"),
        field<&Machine::Version>("version"),
    };
};

// A hub item as either shape prints it: the record's own keys, plus the real engine's
// "local_version" and "local_path" (see deriveEngineHubFields).
struct EngineHubItem : HubItem {
    std::string LocalVersion;
    std::string LocalPath;
};

template <>
struct Fields<EngineHubItem> {
    static constexpr std::array table{
        fieldOf<EngineHubItem, &HubItem::Author>("author"),
        fieldOf<EngineHubItem, &HubItem::Description>("description"),
        fieldOf<EngineHubItem, &HubItem::Downloaded>("downloaded"),
        fieldOf<EngineHubItem, &HubItem::Installed>("installed"),
        fieldOf<EngineHubItem, &HubItem::Local>("local"),
        fieldOf<EngineHubItem, &HubItem::Name>("name"),
        fieldOf<EngineHubItem, &HubItem::Path>("path"),
        fieldOf<EngineHubItem, &HubItem::Stage>("stage"),
        fieldOf<EngineHubItem, &HubItem::Status>("status"),
        fieldOf<EngineHubItem, &HubItem::Tainted>("tainted"),
        fieldOf<EngineHubItem, &HubItem::UpToDate>("up_to_date"),
        fieldOf<EngineHubItem, &HubItem::Version>("version"),
        fieldOf<EngineHubItem, &EngineHubItem::LocalVersion>("local_version"),
        fieldOf<EngineHubItem, &EngineHubItem::LocalPath>("local_path"),
    };
};

template <>
struct Fields<HubItemDetail> {
    static constexpr std::array table{
        field<&HubItemDetail::Type>("type"),
        field<&HubItemDetail::Name>("name"),
        field<&HubItemDetail::Stage>("stage"),
        field<&HubItemDetail::FileName>("file_name"),
        field<&HubItemDetail::Description>("description"),
        field<&HubItemDetail::Author>("author"),
        field<&HubItemDetail::RemotePath>("path"),
        field<&HubItemDetail::Version>("version"),
        field<&HubItemDetail::LocalPath>("local_path"),
        field<&HubItemDetail::LocalVersion>("local_version"),
        field<&HubItemDetail::LocalHash>("local_hash"),
        field<&HubItemDetail::Installed>("installed"),
        field<&HubItemDetail::Downloaded>("downloaded"),
        field<&HubItemDetail::UpToDate>("up_to_date"),
        field<&HubItemDetail::Tainted>("tainted"),
        field<&HubItemDetail::Local>("local"),
        field<&HubItemDetail::BelongsToCollections>("belongs_to_collections"),
        field<&HubItemDetail::Parsers>("parsers"),
        field<&HubItemDetail::Scenarios>("scenarios"),
        field<&HubItemDetail::PostOverflows>("postoverflows"),
        field<&HubItemDetail::Collections>("collections"),
        field<&HubItemDetail::References>("references"),
    };
};

template <>
struct Fields<LoginResponse> {
    static constexpr std::array table{
        field<&LoginResponse::Token>("token"),
        field<&LoginResponse::Expire>("expire"),
    };
};

template <class Record>
constexpr uint64_t bitOf(std::string_view key) {
    const auto& table = Fields<Record>::table;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].key == key) return uint64_t{1} << i;
    }
    return 0;
}

// The real engine prints hub items as {"name","local_version","local_path","description",
// "utf8_status","status"}, the status being "enabled" or "disabled" optionally followed by
// ",local", ",tainted" or ",update-available". Read literally, every enabled item would look not
// installed; so when an item has no "installed" member, the flags come from the status and the
// version and path from the local_ members, each only where its own member is missing.
HubItem deriveEngineHubFields(EngineHubItem&& item, uint64_t seen) {
    HubItem result = std::move(static_cast<HubItem&>(item));
    if ((seen & bitOf<EngineHubItem>("installed")) != 0) return result;
    std::string_view status = result.Status;
    auto has = [&](std::string_view key) { return (seen & bitOf<EngineHubItem>(key)) != 0; };
    result.Installed = status.substr(0, 7) == "enabled";
    if (!has("tainted")) result.Tainted = status.find(",tainted") != std::string_view::npos;
    if (!has("local")) result.Local = status.find(",local") != std::string_view::npos;
    if (!has("up_to_date")) {
        result.UpToDate =
            result.Installed && !result.Tainted && status.find(",update-available") == std::string_view::npos;
    }
    if (!has("version")) result.Version = std::move(item.LocalVersion);
    if (!has("path")) result.Path = std::move(item.LocalPath);
    return result;
}

// --- Documents. ---

// Parses a whole answer. A fresh parser per call: a parser kept between calls would hold on to
// memory sized for the largest answer it ever saw.
struct Document {
    simdjson::dom::parser parser;
    element root;
};

Status parseDocument(Document& document, std::string_view json) {
    auto error = document.parser.parse(json.data(), json.size()).get(document.root);
    if (error != simdjson::SUCCESS) return Error(simdjson::error_message(error));
    return Ok();
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view text, size_t i) {
    while (i < text.size() && isJsonSpace(text[i])) ++i;
    return i;
}

// From `i` inside a top-level array, the index of the ',' or ']' that ends the element starting
// there, found by bracket counting outside strings; npos when the text ends first or a closing
// bracket other than ']' closes the array. Only a cut-off point: the element's own parse checks
// what lies before it, and the kinds of brackets.
size_t elementEnd(std::string_view text, size_t i) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t depth = 0;
    while (i < n) {
        char c = p[i];
        if (c == '"') {
            ++i;
            while (i < n && p[i] != '"') i += p[i] == '\\' ? 2 : 1;
            if (i >= n) return std::string_view::npos;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return c == ']' ? i : std::string_view::npos;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

// Room for an element of an ordinary answer (an alert with its events is a few kilobytes).
constexpr size_t ElementCapacity = 64 * 1024;
// An element sits one level below the root, so it may nest one level less than a document.
constexpr size_t ElementDepth = simdjson::DEFAULT_MAX_DEPTH - 1;

// Calls `each(element)` for every element of the top-level array `json`, in order, each element
// parsed on its own by one parser sized for the largest element. Returns false, having stopped,
// when the text is not an array, does not parse, or `each` fails: the caller then reads the whole
// document instead. When it returns true, the whole text is valid JSON (an array of elements that
// each parse, with nothing but white space around it) and every element went through `each`.
template <class Each>
bool forEachElement(std::string_view json, Each&& each) {
    size_t i = skipSpace(json, 0);
    if (i == json.size() || json[i] != '[') return false;
    simdjson::dom::parser parser;
    if (parser.allocate(ElementCapacity, ElementDepth) != simdjson::SUCCESS) return false;
    size_t capacity = ElementCapacity;
    ++i;
    if (size_t next = skipSpace(json, i); next < json.size() && json[next] == ']') {
        return skipSpace(json, next + 1) == json.size();  // an empty array
    }
    while (true) {
        size_t end = elementEnd(json, i);
        if (end == std::string_view::npos) return false;
        size_t length = end - i;
        if (length > capacity) {
            // Grow by doubling, not to each slightly larger element in turn.
            capacity = std::max(length, 2 * capacity);
            if (parser.allocate(capacity, ElementDepth) != simdjson::SUCCESS) return false;
        }
        element item;
        if (parser.parse(json.data() + i, length).get(item) != simdjson::SUCCESS) return false;
        if (!each(item)) return false;
        if (json[end] == ']') return skipSpace(json, end + 1) == json.size();
        i = end + 1;
    }
}

// The two ways of taking a list answer's elements: as records (a std::vector of them), or checked
// as the records would be decoded and only counted (a Tally). A null element is a zero record.
template <class Record>
struct Tally {
    size_t count = 0;
};

template <class Record>
void reserveFor(std::vector<Record>& records, size_t n) {
    records.reserve(n);
}
template <class Record>
void reserveFor(Tally<Record>&, size_t) {}

template <class Record>
Status takeObject(std::vector<Record>& records, element item) {
    Record& record = records.emplace_back();
    if (item.is_null()) return Ok();
    return decodeRecord(record, item, "", "");
}
template <class Record>
Status takeObject(Tally<Record>& tally, element item) {
    ++tally.count;
    if (item.is_null()) return Ok();
    return checkRecord<Record>(item, "", "");
}

// Takes an element of a list: null or an object, anything else failing the answer.
template <class Taken>
Status appendRecord(Taken& taken, element item, std::string_view what) {
    if (!item.is_null() && !item.is_object()) {  // named here, so that no element pays for formatting the name
        return Error(fmt::format("cannot decode {} into element of list of {}", kindName(item.type()), what));
    }
    return takeObject(taken, item);
}

template <class Taken>
Result<Taken> decodeList(element root, std::string_view what) {
    if (root.is_null()) return Taken{};
    simdjson::dom::array array;
    if (root.get_array().get(array) != simdjson::SUCCESS) {
        return Error(fmt::format("cannot decode {} into list of {}", kindName(root.type()), what));
    }
    Taken taken;
    reserveFor(taken, array.size());
    for (element item : array) PALISOR_TRY(appendRecord(taken, item, what));
    return taken;
}

// A list answer element by element when it reads that way; otherwise, or when that fails, the
// whole document at once, by `whole`, which gives the answer's error.
template <class Taken, class Append, class Whole>
Result<Taken> decodeListAnswer(std::string_view json, Append append, Whole whole) {
    {
        Taken taken;
        if (forEachElement(json, [&](element item) { return bool(append(taken, item)); })) return taken;
    }  // what a failed reading filled is freed before the whole document is parsed
    Document document;
    PALISOR_TRY(parseDocument(document, json));
    return whole(document.root);
}

// Taken: std::vector<Record> or Tally<Record>.
template <class Taken>
Result<Taken> decodeListAnswer(std::string_view json, std::string_view what) {
    return decodeListAnswer<Taken>(
        json, [what](Taken& taken, element item) { return appendRecord(taken, item, what); },
        [what](element root) { return decodeList<Taken>(root, what); });
}

Status appendHubItem(std::vector<HubItem>& items, element value) {
    EngineHubItem item;
    uint64_t seen = 0;
    if (!value.is_null()) PALISOR_TRY(decodeRecord(item, value, "element of list of hub items", "", &seen));
    items.push_back(deriveEngineHubFields(std::move(item), seen));
    return Ok();
}

Result<std::vector<HubItem>> decodeHubList(element root) {
    std::vector<HubItem> items;
    if (root.is_null()) return items;
    simdjson::dom::array array;
    if (root.get_array().get(array) != simdjson::SUCCESS) {
        return Error(fmt::format("cannot decode {} into list of hub items", kindName(root.type())));
    }
    items.reserve(array.size());
    for (element value : array) PALISOR_TRY(appendHubItem(items, value));
    return items;
}

// The length of the first JSON value in `text` (leading white space included), found by
// bracket counting outside strings; the whole text when the value does not end. Only a cut-off
// point: the parser still validates what lies before it.
size_t firstValueLength(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size()) return i;
    char first = text[i];
    if (first != '{' && first != '[' && first != '"') {
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r' &&
               text[i] != '{' && text[i] != '[' && text[i] != '"') {
            ++i;
        }
        return i;
    }
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
                if (depth == 0) return i + 1;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return text.size();
}

}  // namespace

Result<std::vector<Alert>> decodeAlerts(std::string_view json) {
    return decodeListAnswer<std::vector<Alert>>(json, "alerts");
}

Result<size_t> countAlerts(std::string_view json) {
    PALISOR_ASSIGN_OR_RETURN(Tally<Alert> tally, decodeListAnswer<Tally<Alert>>(json, "alerts"));
    return tally.count;
}

Result<std::vector<AlertRow>> decodeAlertRows(std::string_view json) {
    return decodeListAnswer<std::vector<AlertRow>>(json, "alerts");
}

Result<std::vector<AlertSummary>> decodeAlertSummaries(std::string_view json) {
    return decodeListAnswer<std::vector<AlertSummary>>(json, "alerts");
}

Result<AlertRow> decodeAlertRow(std::string_view json) {
    Document document;
    PALISOR_TRY(parseDocument(document, json));
    AlertRow row;
    if (document.root.is_null()) return row;
    PALISOR_TRY(decodeRecord(row, document.root, "alert", ""));
    return row;
}

Result<AlertDetail> decodeAlertDetail(std::string_view json, size_t maxDecisions) {
    Document document;
    PALISOR_TRY(parseDocument(document, json));
    CappedAlertDetail detail;
    detail.decisionCap = maxDecisions;
    if (document.root.is_null()) return Error("cannot decode null into alert");
    PALISOR_TRY(decodeRecord(detail, document.root, "alert", ""));
    return AlertDetail(std::move(static_cast<AlertDetail&>(detail)));
}

Result<HubItemDetail> decodeHubItemDetail(std::string_view json) {
    Document document;
    PALISOR_TRY(parseDocument(document, json));
    HubItemDetail detail;
    if (document.root.is_null()) return Error("cannot decode null into hub item");
    PALISOR_TRY(decodeRecord(detail, document.root, "hub item", ""));
    return detail;
}

Result<LoginResponse> decodeLoginResponse(std::string_view json) {
    Document document;
    PALISOR_TRY(parseDocument(document, json.substr(0, firstValueLength(json))));
    LoginResponse response;
    if (document.root.is_null()) return response;
    PALISOR_TRY(decodeRecord(response, document.root, "login answer", ""));
    return response;
}

// The real engine prints `cscli decisions list -o json` as a list of alert objects, each holding
// its decisions in a "decisions" list (null or [] when it has none); read as decision objects
// they would give rows keyed by alert ids without value, type or origin. So an element with a
// "decisions" member holding a list (or null) contributes the decisions of that list, in order;
// every other element is a decision object.
Status appendDecisions(std::vector<Decision>& decisions, element item) {
    static constexpr std::array<Field<Decision>, 1> DecisionsKey{Field<Decision>{"decisions", nullptr, nullptr}};
    simdjson::dom::object object;
    if (item.get_object().get(object) == simdjson::SUCCESS) {
        // The last member named "decisions" (exact or differing in case) counts.
        bool held = false;
        element inner;
        for (auto member : object) {
            if (findField(DecisionsKey, member.key) == 0 && (member.value.is_array() || member.value.is_null())) {
                held = true;
                inner = member.value;
            } else if (findField(DecisionsKey, member.key) == 0) {
                held = false;
            }
        }
        if (held) {
            simdjson::dom::array list;
            if (inner.get_array().get(list) != simdjson::SUCCESS) return Ok();  // null: no decisions
            for (element value : list) {
                Decision& decision = decisions.emplace_back();
                if (value.is_null()) continue;
                PALISOR_TRY(decodeRecord(decision, value, "object", "decisions"));
            }
            return Ok();
        }
    }
    Decision& decision = decisions.emplace_back();
    if (item.is_null()) return Ok();
    return decodeRecord(decision, item, "element of list of decisions", "");
}

Result<std::vector<Decision>> decodeDecisions(std::string_view json) {
    return decodeListAnswer<std::vector<Decision>>(
        json, appendDecisions, [](element root) -> Result<std::vector<Decision>> {
            std::vector<Decision> decisions;
            if (root.is_null()) return decisions;
            simdjson::dom::array array;
            if (root.get_array().get(array) != simdjson::SUCCESS) {
                return Error(fmt::format("cannot decode {} into list of decisions", kindName(root.type())));
            }
            for (element item : array) PALISOR_TRY(appendDecisions(decisions, item));
            return decisions;
        });
}

Result<std::vector<Bouncer>> decodeBouncers(std::string_view json) {
    return decodeListAnswer<std::vector<Bouncer>>(json, "bouncers");
}

Result<std::vector<Machine>> decodeMachines(std::string_view json) {
    return decodeListAnswer<std::vector<Machine>>(json, "machines");
}

// First as a list of items; failing that, as an object whose members each hold such a list (the
// real engine's {"parsers": [...]}), the error then being that of the second reading. Of several
// members the first one's list is taken (a later duplicate of its key replacing it), but every
// member must hold a list.
Result<std::vector<HubItem>> decodeHubItems(std::string_view json) {
    return decodeListAnswer<std::vector<HubItem>>(
        json, appendHubItem, [](element root) -> Result<std::vector<HubItem>> {
            auto asList = decodeHubList(root);
            if (asList) return asList;
            simdjson::dom::object object;
            if (root.get_object().get(object) != simdjson::SUCCESS) {
                return Error(fmt::format("cannot decode {} into object of hub item lists", kindName(root.type())));
            }
            std::vector<HubItem> chosen;
            std::string_view chosenKey;
            bool first = true;
            for (auto member : object) {
                auto items = decodeHubList(member.value);
                if (!items) {
                    if (!member.value.is_array()) {
                        return Error(fmt::format("cannot decode {} into list field \"{}\"",
                                                 kindName(member.value.type()), member.key));
                    }
                    return items.error();
                }
                if (first || member.key == chosenKey) {
                    chosen = std::move(*items);
                    chosenKey = member.key;
                    first = false;
                }
            }
            return chosen;
        });
}

std::string encodeLoginRequest(const LoginRequest& request) {
    std::string out;
    out.reserve(32 + request.MachineID.size() + request.Password.size());
    out.append("{\"machine_id\":");
    appendJsonString(out, request.MachineID);
    out.append(",\"password\":");
    appendJsonString(out, request.Password);
    if (!request.Scenarios.empty()) {
        out.append(",\"scenarios\":[");
        for (size_t i = 0; i < request.Scenarios.size(); ++i) {
            if (i > 0) out.push_back(',');
            appendJsonString(out, request.Scenarios[i]);
        }
        out.push_back(']');
    }
    out.push_back('}');
    return out;
}

}  // namespace palisor::crowdsec
