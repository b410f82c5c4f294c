// The records exchanged with the CrowdSec engine, and the few records the pages hand to the
// crowdsec operations. Member names are the ones the page templates use (.ID, .Value, ...);
// the JSON keys live in the decoder's field tables (decode.cpp). Every record is described with
// Boost.Describe so that the template engine reaches its fields by name.
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::crowdsec {

// One remediation the engine enforces.
struct Decision {
    int64_t ID = 0;
    std::string Origin;
    std::string Type;
    std::string Scope;
    std::string Value;
    std::string Duration;
    std::string Scenario;
    bool Simulated = false;
    std::string Until;
    int64_t AlertID = 0;  // the alert that holds it, 0 when not known (the decisions stream names none)
};
BOOST_DESCRIBE_STRUCT(Decision, (), (ID, Origin, Type, Scope, Value, Duration, Scenario, Simulated, Until, AlertID))

struct MetaItem {
    std::string Key;
    std::string Value;
};
BOOST_DESCRIBE_STRUCT(MetaItem, (), (Key, Value))

struct AlertEvent {
    std::vector<MetaItem> Meta;
    std::string Timestamp;
};
BOOST_DESCRIBE_STRUCT(AlertEvent, (), (Meta, Timestamp))

// What an alert is about.
struct AlertSource {
    std::string AsName;
    std::string AsNumber;  // text: a JSON number under "as_number" is a decoding error
    std::string CN;
    std::string IP;
    double Latitude = 0;
    double Longitude = 0;
    std::string Range;
    std::string Scope;
    std::string Value;
};
BOOST_DESCRIBE_STRUCT(AlertSource, (), (AsName, AsNumber, CN, IP, Latitude, Longitude, Range, Scope, Value))

// One alert raised by the engine.
struct Alert {
    int64_t ID = 0;
    std::string UUID;
    int32_t Capacity = 0;
    std::string CreatedAt;
    std::vector<Decision> Decisions;
    std::vector<AlertEvent> Events;
    int32_t EventsCount = 0;
    std::string Leakspeed;
    std::string MachineID;
    std::string Message;
    bool Remediation = false;
    // Whether the engine's answer held "remediation": it leaves it unset on alerts that hold bans
    // all the same, so an unset one is not recorded, never "no".
    bool RemediationRecorded = false;
    std::string Scenario;
    std::string ScenarioHash;
    std::string ScenarioVersion;
    bool Simulated = false;
    AlertSource Source;
    std::string StartAt;
    std::string StopAt;
};
BOOST_DESCRIBE_STRUCT(Alert, (),
                      (ID, UUID, Capacity, CreatedAt, Decisions, Events, EventsCount, Leakspeed, MachineID, Message,
                       Remediation, RemediationRecorded, Scenario, ScenarioHash, ScenarioVersion, Simulated, Source,
                       StartAt, StopAt))

// One alert in full for its own page (GET /v1/alerts/ID): every field, its labels and meta,
// its events, and its decisions up to the cap the caller gave, all of them counted. An import
// alert holds tens of thousands of decisions; the page shows a few and says how many there are.
struct AlertDetail : Alert {
    std::vector<std::string> Labels;
    std::vector<MetaItem> Meta;
    int64_t DecisionCount = 0;        // every decision it holds, expired ones included
    int64_t ActiveDecisionCount = 0;  // of them, those with time left
};
BOOST_DESCRIBE_STRUCT(AlertDetail, (Alert), (Labels, Meta, DecisionCount, ActiveDecisionCount))

// One alert as the listings show it (the dashboard, the alerts page): its decisions counted, not
// built, and its events left out, so that an alert holding tens of thousands of decisions costs a
// number in memory, not a list.
struct AlertRow {
    int64_t ID = 0;
    std::string CreatedAt;
    std::string Scenario;
    AlertSource Source;
    int32_t EventsCount = 0;
    int64_t DecisionCount = 0;
    bool Simulated = false;
    std::string StartAt;
    std::string StopAt;
};
BOOST_DESCRIBE_STRUCT(AlertRow, (),
                      (ID, CreatedAt, Scenario, Source, EventsCount, DecisionCount, Simulated, StartAt, StopAt))

// One alert with its decisions and without its events: what the engine snapshot reads.
struct AlertSummary : AlertRow {
    std::vector<Decision> Decisions;
};
BOOST_DESCRIBE_STRUCT(AlertSummary, (AlertRow), (Decisions))

// One registered bouncer.
struct Bouncer {
    std::string APIKey;
    std::string AuthType;
    bool AutoCreated = false;
    std::string CreatedAt;
    std::string IPAddress;
    std::string LastPull;
    std::string Name;
    bool Revoked = false;
    std::string Type;
    std::string Version;
};
BOOST_DESCRIBE_STRUCT(Bouncer, (),
                      (APIKey, AuthType, AutoCreated, CreatedAt, IPAddress, LastPull, Name, Revoked, Type, Version))

// One registered machine.
struct Machine {
    std::string AuthType;
    std::string CreatedAt;
    std::string IPAddress;
    bool IsValidated = false;
    std::string LastHeartbeat;
    std::string LastPush;
    std::string MachineID;
    std::string Scenarios;  // one text: a JSON array under "scenarios" is a decoding error
    std::string Status;
    std::string Version;
};
BOOST_DESCRIBE_STRUCT(Machine, (),
                      (AuthType, CreatedAt, IPAddress, IsValidated, LastHeartbeat, LastPush, MachineID, Scenarios,
                       Status, Version))

// The kinds of hub item; each is a cscli command of its own ("cscli parsers list").
enum class HubKind { Collections, Parsers, Scenarios, Postoverflows };
inline constexpr HubKind HubKinds[] = {HubKind::Collections, HubKind::Parsers, HubKind::Scenarios,
                                       HubKind::Postoverflows};

// The kind's cscli command, which is also how the pages and HubItemDetail::Type name it:
// "collections", "parsers", "scenarios" or "postoverflows".
constexpr std::string_view hubKindName(HubKind kind) {
    constexpr std::string_view names[] = {"collections", "parsers", "scenarios", "postoverflows"};
    return names[static_cast<size_t>(kind)];
}

// The kind `word` names, exactly as hubKindName writes it (case matters); nullopt for any other
// text.
constexpr std::optional<HubKind> parseHubKind(std::string_view word) {
    for (HubKind kind : HubKinds) {
        if (hubKindName(kind) == word) return kind;
    }
    return std::nullopt;
}

// One hub item of one kind (collection, parser, scenario or postoverflow).
struct HubItem {
    std::string Author;
    std::string Description;
    bool Downloaded = false;
    bool Installed = false;
    bool Local = false;
    std::string Name;
    std::string Path;
    std::string Stage;
    std::string Status;
    bool Tainted = false;
    bool UpToDate = false;
    std::string Version;
};
BOOST_DESCRIBE_STRUCT(HubItem, (),
                      (Author, Description, Downloaded, Installed, Local, Name, Path, Stage, Status, Tainted, UpToDate,
                       Version))

// One hub item as `cscli KIND inspect NAME -o json` prints it: the listing's fields and the
// item's place in the hub (the collections it belongs to; for a collection, its members).
struct HubItemDetail {
    std::string Type;  // "collections", "parsers", "scenarios", "postoverflows"
    std::string Name;
    std::string Stage;  // parsers and postoverflows: "s01-parse", ...
    std::string FileName;
    std::string Description;
    std::string Author;
    std::string RemotePath;  // the item's path in the hub ("parsers/s01-parse/crowdsecurity/sshd-logs.yaml")
    std::string Version;     // the hub's latest version
    std::string LocalPath;
    std::string LocalVersion;
    std::string LocalHash;
    bool Installed = false;
    bool Downloaded = false;
    bool UpToDate = false;
    bool Tainted = false;
    bool Local = false;
    std::vector<std::string> BelongsToCollections;
    std::vector<std::string> Parsers;
    std::vector<std::string> Scenarios;
    std::vector<std::string> PostOverflows;
    std::vector<std::string> Collections;
    std::vector<std::string> References;
};
BOOST_DESCRIBE_STRUCT(HubItemDetail, (),
                      (Type, Name, Stage, FileName, Description, Author, RemotePath, Version, LocalPath, LocalVersion,
                       LocalHash, Installed, Downloaded, UpToDate, Tainted, Local, BelongsToCollections, Parsers,
                       Scenarios, PostOverflows, Collections, References))

// One table of the text `cscli metrics` prints.
struct MetricsSection {
    std::string Title;
    std::vector<std::string> Headers;
    std::vector<std::vector<std::string>> Rows;  // rows need not have as many cells as Headers
};
BOOST_DESCRIBE_STRUCT(MetricsSection, (), (Title, Headers, Rows))

// The outcome of registering a bouncer; the key is never stored by this system.
struct AddBouncerResult {
    std::string Name;
    std::string APIKey;
};
BOOST_DESCRIBE_STRUCT(AddBouncerResult, (), (Name, APIKey))

// What the decisions page asks for. Limit/Offset of 0 or less mean none.
struct DecisionFilter {
    int64_t Limit = 0;
    int64_t Offset = 0;
    std::string Type;
    std::string Scope;
    std::string Value;
    std::string Origin;
};
BOOST_DESCRIBE_STRUCT(DecisionFilter, (), (Limit, Offset, Type, Scope, Value, Origin))

// What the alerts page and the dashboard ask for.
struct AlertFilter {
    int64_t Limit = 0;
    int64_t Offset = 0;
    std::string Scenario;
    std::string IP;
    std::string Since;  // passed to the Local API unchanged ("1h", "24h", "7d", "168h")
};
BOOST_DESCRIBE_STRUCT(AlertFilter, (), (Limit, Offset, Scenario, IP, Since))

// A decision to add. Origin and Simulated are carried but not sent.
struct DecisionInput {
    std::string Duration;
    std::string Origin;
    std::string Scenario;
    std::string Scope;
    bool Simulated = false;
    std::string Type;
    std::string Value;
};
BOOST_DESCRIBE_STRUCT(DecisionInput, (), (Duration, Origin, Scenario, Scope, Simulated, Type, Value))

// The Local API login body; encoded as {"machine_id":...,"password":...}.
struct LoginRequest {
    std::string MachineID;
    std::string Password;
    std::vector<std::string> Scenarios;  // omitted when empty; Login never fills it
};
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (MachineID, Password, Scenarios))

struct LoginResponse {
    std::string Token;
    std::string Expire;  // decoded, not used
};
BOOST_DESCRIBE_STRUCT(LoginResponse, (), (Token, Expire))

}  // namespace palisor::crowdsec
