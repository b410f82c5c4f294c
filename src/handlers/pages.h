// The data records handed to the page templates: PageData (common to every page) with its
// navigation and flash parts, and one record per page. Page records derive from PageData, which
// the template engine treats as an embedded record, so `.Title` works on every page record.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crowdsec/records.h"
#include "handlers/allowlisted.h"
#include "handlers/audit.h"
#include "handlers/list_query.h"

namespace palisor::handlers {

struct NavItem {
    std::string Path;
    std::string Label;
    std::string Icon;  // inline SVG markup, inserted unescaped through safeHTML
    bool Divider = false;
};
BOOST_DESCRIBE_STRUCT(NavItem, (), (Path, Label, Icon, Divider))

struct FlashMessage {
    std::string Type;  // "info", "error", "success" or "warning"
    std::string Message;
};
BOOST_DESCRIBE_STRUCT(FlashMessage, (), (Type, Message))

// Why a page's data could not be read from the engine: shown in place of its tables and empty
// states ("engine unreachable"). An empty Error: the data was read.
struct EngineDown {
    std::string Title = "Engine unreachable";  // or "cscli: no rights"
    std::string What;                          // what could not be read ("Decisions", "Bouncers", ...)
    std::string Error;                         // the failure in words
    std::string LastGood;                      // when the engine last answered such a read (RFC 3339), or ""
};
BOOST_DESCRIBE_STRUCT(EngineDown, (), (Title, What, Error, LastGood))

// A last-seen time (a bouncer's pull, a machine's heartbeat) as the lists show it.
struct SeenTime {
    std::string Ago;   // "5 min ago", "never", or the engine's text when it is not a time
    std::string At;    // the absolute time with its zone (never: the registration's, for the tooltip)
    std::string Time;  // the time seen in RFC 3339, for the live form; "" when never or not a time
    bool Never = false;
    bool Stale = false;   // seen, but longer ago than the stale_after_minutes setting
    int64_t SortKey = 0;  // seconds since 1970 for the table's sort; 0 when never or not a time
};
BOOST_DESCRIBE_STRUCT(SeenTime, (), (Ago, At, Time, Never, Stale, SortKey))

// The fixed sidebar navigation, in display order.
const std::vector<NavItem>& SidebarNav();

struct PageData {
    std::string CurrentPath;
    std::string Title;
    std::vector<NavItem> Nav;
    FlashMessage Flash;
    bool CLIAvailable = false;
    // Set when cscli lacks the rights for the commands of the engine's owner: the words, which
    // the sidebar and the forms that need them show.
    std::string CLINoRights;
    int64_t PollInterval = 0;
    std::string CSRFToken;
    // What the operator had typed into a form that came back refused (its CSRF token was stale),
    // by field name: the page puts it back into the form's fields.
    std::map<std::string, std::string> Typed;
    // Set when the page's data could not be read: the page says so instead of showing nothing.
    EngineDown Down;
    // When the page was drawn (RFC 3339, the engine's clock): the moment its times in words were
    // counted from, which the page's script counts on from; the dashboard poll's first "as of".
    std::string DrawnAt;

    // A copy with the flash set.
    PageData WithFlash(std::string_view flashType, std::string_view message) const {
        PageData copy = *this;
        copy.Flash = FlashMessage{std::string(flashType), std::string(message)};
        return copy;
    }
};
BOOST_DESCRIBE_STRUCT(PageData, (),
                      (CurrentPath, Title, Nav, Flash, CLIAvailable, CLINoRights, PollInterval, CSRFToken, Typed, Down,
                       DrawnAt))

// The sign-in page's record; it does not embed PageData.
struct LoginData {
    std::string Title = "Login";
    std::string Error;
    std::string Username;  // what a failed sign-in had in the field (never the password)
    std::string Next;      // the page to land on after signing in (a local path, or empty)
};
BOOST_DESCRIBE_STRUCT(LoginData, (), (Title, Error, Username, Next))

// The error page's record (parsed and registered; no handler renders it).
struct ErrorData : PageData {
    int64_t Code = 0;
    std::string Message;
    std::string Detail;  // why, in words, when known
};
BOOST_DESCRIBE_STRUCT(ErrorData, (PageData), (Code, Message, Detail))

struct DashboardData : PageData {
    std::vector<crowdsec::Decision> RecentDecisions;
    std::vector<crowdsec::AlertRow> RecentAlerts;
    int64_t HiddenUpdates = 0;  // update rows left out of the recent alerts (isUpdateScenario)
    // Each panel's own account when its data could not be read.
    EngineDown DecisionsDown;
    EngineDown AlertsDown;
    // Decisions the engine enforces on allowlisted values (whitelists do not stop them).
    std::vector<AllowlistedDecision> Allowlisted;
    int64_t AllowlistedCount = 0;
    // Bouncers and machines not heard from within stale_after_minutes (or why unknown), in words.
    bool StaleShown = false;
    bool StaleFlagged = false;  // some are stale, or the count is unknown
    std::string StaleWords;
    // The week's alerts raised in simulation mode (the charts count them with the others).
    int64_t SimulatedWeek = 0;
};
BOOST_DESCRIBE_STRUCT(DashboardData, (PageData),
                      (RecentDecisions, RecentAlerts, HiddenUpdates, DecisionsDown, AlertsDown, Allowlisted,
                       AllowlistedCount, StaleShown, StaleFlagged, StaleWords, SimulatedWeek))

// The decisions filter as typed (every field goes back into the form).
struct DecisionsFilter {
    std::string Type;
    std::string Scope;
    std::string Value;
    std::string Scenario;
    std::string Origin;
    std::string Country;
    std::string Match;        // "contains", "prefix" or "" (the whole value)
    std::string MatchChoice;  // what the form's select shows: "contains", "prefix" or "exact"
};
BOOST_DESCRIBE_STRUCT(DecisionsFilter, (), (Type, Scope, Value, Scenario, Origin, Country, Match, MatchChoice))

// One choice of the origin select.
struct OriginOption {
    std::string Value;
    std::string Label;
};
BOOST_DESCRIBE_STRUCT(OriginOption, (), (Value, Label))

struct DecisionsData : PageData, ListView {
    std::vector<crowdsec::Decision> Decisions;
    DecisionsFilter Filter;
    std::vector<OriginOption> Origins;
    // The downloads of the list with its filter.
    std::string ExportCSV;
    std::string ExportJSON;
};
BOOST_DESCRIBE_STRUCT(DecisionsData, (PageData, ListView), (Decisions, Filter, Origins, ExportCSV, ExportJSON))

// The alerts filter as typed.
struct AlertsFilter {
    std::string Scenario;
    std::string IP;
    std::string Country;
    std::string AS;     // an AS number ("13335", "AS13335") or a text of its name
    std::string Since;  // "1h", "24h", "7d" or any duration the engine reads
    std::string From;   // date and time (UTC)
    std::string Until;
    std::string Simulated;    // "only" (raised in simulation mode), "hide", or "" (both)
    std::string Match;        // "contains", "prefix" or "" (the whole value)
    std::string MatchChoice;  // what the form's select shows: "contains", "prefix" or "exact"
};
BOOST_DESCRIBE_STRUCT(AlertsFilter, (), (Scenario, IP, Country, AS, Since, From, Until, Simulated, Match, MatchChoice))

struct AlertsData : PageData, ListView {
    std::vector<crowdsec::AlertRow> Alerts;
    AlertsFilter Filter;
    bool ShowUpdates = false;
    int64_t HiddenUpdates = 0;  // update rows of the filter left out (isUpdateScenario)
    std::string UpdatesURL;     // the same list with update rows shown (or hidden again)
    // The downloads of the list with its filter.
    std::string ExportCSV;
    std::string ExportJSON;
};
BOOST_DESCRIBE_STRUCT(AlertsData, (PageData, ListView),
                      (Alerts, Filter, ShowUpdates, HiddenUpdates, UpdatesURL, ExportCSV, ExportJSON))

// A bouncer as its list shows it: the record and its last pull in words.
// A name the engine holds but this dashboard's guard refuses to pass to cscli (it holds a space,
// a "=" or another character outside the guard's alphabet): the row shows why it cannot be
// managed here and the cscli command that does it, instead of buttons that would fail.
struct Unmanageable {
    bool Manageable = true;
    std::string Command;  // "cscli machines delete 'a b'": set when not Manageable
};
BOOST_DESCRIBE_STRUCT(Unmanageable, (), (Manageable, Command))

struct BouncerRow : crowdsec::Bouncer {
    SeenTime Pulled;
    Unmanageable Guard;
};
BOOST_DESCRIBE_STRUCT(BouncerRow, (crowdsec::Bouncer), (Pulled, Guard))

struct MachineRow : crowdsec::Machine {
    SeenTime Heartbeat;
    Unmanageable Guard;
};
BOOST_DESCRIBE_STRUCT(MachineRow, (crowdsec::Machine), (Heartbeat, Guard))

struct BouncersData : PageData {
    std::vector<BouncerRow> Bouncers;
    std::optional<crowdsec::AddBouncerResult> NewBouncer;  // only in the answer to a successful add
};
BOOST_DESCRIBE_STRUCT(BouncersData, (PageData), (Bouncers, NewBouncer))

struct MachinesData : PageData {
    std::vector<MachineRow> Machines;
    // Machines the dashboard depends on, which cannot be deleted: id -> "Palisor" or "cscli".
    std::map<std::string, std::string> OwnMachines;
    // Set when the machine cscli signs in with cannot be told: no machine is deleted from here
    // then (any could be that one), and the page says why.
    std::string OwnUnknown;
};
BOOST_DESCRIBE_STRUCT(MachinesData, (PageData), (Machines, OwnMachines, OwnUnknown))

// Simulation mode as the hub's scenario rows and pages show it.
struct HubSimulation {
    bool Known = false;
    bool Global = false;
    std::map<std::string, bool> Scenarios;  // name -> in simulation, for the scenarios listed
    std::string Problem;                    // why it could not be read
};
BOOST_DESCRIBE_STRUCT(HubSimulation, (), (Known, Global, Scenarios, Problem))

// Which installed collections hold the installed items of a hub tab, read from the local hub's
// index before any removal is asked for, and the question each removal asks.
struct HubMembership {
    bool Known = false;
    std::map<std::string, bool> Held;            // name -> an installed collection holds it
    std::map<std::string, std::string> Confirm;  // name -> the question asked before its removal
    std::string Problem;                         // why it could not be read
};
BOOST_DESCRIBE_STRUCT(HubMembership, (), (Known, Held, Confirm, Problem))

struct HubData : PageData {
    std::string Tab;
    std::vector<crowdsec::HubItem> Items;  // every item of the local hub index, installed or not
    int64_t InstalledCount = 0;
    HubSimulation Simulation;  // the scenarios tab only
    HubMembership Membership;
};
BOOST_DESCRIBE_STRUCT(HubData, (PageData), (Tab, Items, InstalledCount, Simulation, Membership))

// An item that a collection holds, with its state in the local hub.
struct HubMember {
    std::string Kind;  // "parsers", ...
    std::string Name;
    std::string State;           // "installed", "not installed", "changed locally", "update available"
    bool Problem = false;        // the state is one that taints the collection
    bool NotDownloaded = false;  // the local hub's index says its file is not in the hub directory
};
BOOST_DESCRIBE_STRUCT(HubMember, (), (Kind, Name, State, Problem, NotDownloaded))

// The page of one hub item.
struct HubItemData : PageData {
    std::string Kind;       // the tab the item belongs to
    std::string KindLabel;  // "Parser", ...
    crowdsec::HubItemDetail Item;
    std::string State;                          // "up to date", "update available", "tainted", "not installed", "local"
    bool Changeable = false;                    // install, remove and upgrade are offered for this kind
    std::vector<std::string> TaintReasons;      // why the item counts as tainted, in words
    std::vector<HubMember> Members;             // a collection's items
    std::vector<std::string> InstalledParents;  // installed collections that hold this item
    std::string RemoveConfirm;                  // the question asked before a removal
    HubSimulation Simulation;                   // a scenario's page only
    // What an install does without a network, for an item not installed, and the items it
    // depends on whose files the local hub lacks ("parser crowdsecurity/x"), sub-collections' too.
    std::string OfflineInstall;
    std::vector<std::string> NotDownloaded;
    std::string IndexProblem;  // why the local hub's index could not be read
};
BOOST_DESCRIBE_STRUCT(HubItemData, (PageData),
                      (Kind, KindLabel, Item, State, Changeable, TaintReasons, Members, InstalledParents, RemoveConfirm,
                       Simulation, OfflineInstall, NotDownloaded, IndexProblem))

struct MetricsData : PageData {
    std::vector<crowdsec::MetricsSection> Sections;
    std::string RawOutput;
    std::string SnapshotAt;  // when cscli answered: "16:02:11 UTC"
};
BOOST_DESCRIBE_STRUCT(MetricsData, (PageData), (Sections, RawOutput, SnapshotAt))

// The Activity page's filter: parts of the action, the user and any value (any case), and the
// outcome ("ok", "failed", "unknown", "" for any).
struct ActivityFilter {
    std::string Action;
    std::string User;
    std::string Value;
    std::string Outcome;
};
BOOST_DESCRIBE_STRUCT(ActivityFilter, (), (Action, User, Value, Outcome))

struct ActivityData : PageData {
    std::vector<AuditEntry> Entries;  // newest first, those that pass the filter
    ActivityFilter Filter;
    bool Filtered = false;
    bool SignIns = false;  // the sign-ins and sign-outs are shown, not the changes
    int64_t Held = 0;      // the entries of the kind shown that the memory holds
    int64_t Kept = 0;      // how many the memory holds at most
    std::string File;      // the audit_log file, or ""
    // Lines that could not be written to the file since the start (Troubled false when none).
    bool Troubled = false;
    AuditFileTrouble Trouble;
};
BOOST_DESCRIBE_STRUCT(ActivityData, (PageData),
                      (Entries, Filter, Filtered, SignIns, Held, Kept, File, Troubled, Trouble))

// One decision as the alert and address pages show it: its time left and expiry as of the page's
// request, whether it is still in force, and whether it came from the community blocklist.
struct DecisionView {
    int64_t ID = 0;
    std::string Type;
    std::string Scope;
    std::string Value;
    std::string Origin;
    std::string Scenario;
    std::string Expires;  // the expiry (RFC 3339), "" when the engine gave no time left
    bool Active = false;
    bool Community = false;  // the community blocklist (origin CAPI or lists)
    bool Simulated = false;
};
BOOST_DESCRIBE_STRUCT(DecisionView, (),
                      (ID, Type, Scope, Value, Origin, Scenario, Expires, Active, Community, Simulated))

// The page of one alert.
struct AlertPageData : PageData {
    crowdsec::AlertDetail Alert;
    std::vector<DecisionView> Decisions;  // the first ones of Alert.DecisionCount
    int64_t DecisionsNotShown = 0;
    bool HasCoordinates = false;
    // The source as a value of the address page ("" when it is no address, range or country):
    // its scope as the decision form names it, and the active decisions on it (every origin).
    std::string SourceValue;
    std::string SourceScope;
    int64_t SourceActive = 0;
    std::string UnbanConfirm;
    std::string BanReason;    // the scenario when it is a valid reason, else empty
    std::string Back;         // the list the operator came from
    AllowlistNote Allowlist;  // whether the source is allowlisted, and by which entry
};
BOOST_DESCRIBE_STRUCT(AlertPageData, (PageData),
                      (Alert, Decisions, DecisionsNotShown, HasCoordinates, SourceValue, SourceScope, SourceActive,
                       UnbanConfirm, BanReason, Back, Allowlist))

// The page of one address, range or country.
struct IPPageData : PageData {
    std::string Value;
    std::string Scope;                       // "Ip", "Range" or "Country"
    std::string Kind;                        // "address", "range", "country"
    std::vector<crowdsec::AlertRow> Alerts;  // newest first, at most a cap of them
    int64_t AlertCount = 0;
    std::vector<DecisionView> Decisions;  // active, on this very value
    int64_t DecisionCount = 0;
    std::vector<DecisionView> Ranges;  // active range decisions that contain the address
    int64_t RangeCount = 0;
    // For a range: the active decisions on addresses and smaller ranges inside it (what
    // `cscli decisions list --range R --contained` finds besides those on R itself).
    std::vector<DecisionView> Inside;
    int64_t InsideCount = 0;
    int64_t NotShown = 0;        // rows left out of the lists by their caps
    int64_t AlertsNotShown = 0;  // of them, alerts
    std::string AlertsList;      // the alerts list filtered on the value
    std::string UnbanConfirm;
    std::string Here;  // this page's path, where its actions come back to
    // Whether the value is allowlisted, and by which entry: its active decisions apply all the same.
    AllowlistNote Allowlist;
};
BOOST_DESCRIBE_STRUCT(IPPageData, (PageData),
                      (Value, Scope, Kind, Alerts, AlertCount, Decisions, DecisionCount, Ranges, RangeCount, Inside,
                       InsideCount, NotShown, AlertsNotShown, AlertsList, UnbanConfirm, Here, Allowlist))

}  // namespace palisor::handlers
