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

// The fixed sidebar navigation, in display order.
const std::vector<NavItem>& SidebarNav();

struct PageData {
    std::string CurrentPath;
    std::string Title;
    std::vector<NavItem> Nav;
    FlashMessage Flash;
    bool CLIAvailable = false;
    int64_t PollInterval = 0;
    std::string CSRFToken;
    // What the operator had typed into a form that came back refused (its CSRF token was stale),
    // by field name: the page puts it back into the form's fields.
    std::map<std::string, std::string> Typed;

    // A copy with the flash set.
    PageData WithFlash(std::string_view flashType, std::string_view message) const {
        PageData copy = *this;
        copy.Flash = FlashMessage{std::string(flashType), std::string(message)};
        return copy;
    }
};
BOOST_DESCRIBE_STRUCT(PageData, (), (CurrentPath, Title, Nav, Flash, CLIAvailable, PollInterval, CSRFToken, Typed))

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
};
BOOST_DESCRIBE_STRUCT(ErrorData, (PageData), (Code, Message))

struct DashboardData : PageData {
    std::vector<crowdsec::Decision> RecentDecisions;
    std::vector<crowdsec::AlertRow> RecentAlerts;
};
BOOST_DESCRIBE_STRUCT(DashboardData, (PageData), (RecentDecisions, RecentAlerts))

struct DecisionsData : PageData {
    std::vector<crowdsec::Decision> Decisions;
    crowdsec::DecisionFilter Filter;
    int64_t Page = 0;
    bool HasNext = false;
};
BOOST_DESCRIBE_STRUCT(DecisionsData, (PageData), (Decisions, Filter, Page, HasNext))

struct AlertsData : PageData {
    std::vector<crowdsec::AlertRow> Alerts;
    crowdsec::AlertFilter Filter;
    int64_t Page = 0;
    bool HasNext = false;
    bool ShowUpdates = false;
};
BOOST_DESCRIBE_STRUCT(AlertsData, (PageData), (Alerts, Filter, Page, HasNext, ShowUpdates))

struct BouncersData : PageData {
    std::vector<crowdsec::Bouncer> Bouncers;
    std::optional<crowdsec::AddBouncerResult> NewBouncer;  // only in the answer to a successful add
};
BOOST_DESCRIBE_STRUCT(BouncersData, (PageData), (Bouncers, NewBouncer))

struct MachinesData : PageData {
    std::vector<crowdsec::Machine> Machines;
};
BOOST_DESCRIBE_STRUCT(MachinesData, (PageData), (Machines))

struct HubData : PageData {
    std::string Tab;
    std::vector<crowdsec::HubItem> Items;  // every item of the local hub index, installed or not
    int64_t InstalledCount = 0;
};
BOOST_DESCRIBE_STRUCT(HubData, (PageData), (Tab, Items, InstalledCount))

// An item that a collection holds, with its state in the local hub.
struct HubMember {
    std::string Kind;  // "parsers", ...
    std::string Name;
    std::string State;     // "installed", "not installed", "changed locally", "update available"
    bool Problem = false;  // the state is one that taints the collection
};
BOOST_DESCRIBE_STRUCT(HubMember, (), (Kind, Name, State, Problem))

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
};
BOOST_DESCRIBE_STRUCT(HubItemData, (PageData),
                      (Kind, KindLabel, Item, State, Changeable, TaintReasons, Members, InstalledParents,
                       RemoveConfirm))

struct MetricsData : PageData {
    std::vector<crowdsec::MetricsSection> Sections;
    std::string RawOutput;
};
BOOST_DESCRIBE_STRUCT(MetricsData, (PageData), (Sections, RawOutput))

// One decision as the alert and address pages show it: its time left and expiry as of the page's
// request, whether it is still in force, and whether it came from the community blocklist.
struct DecisionView {
    int64_t ID = 0;
    std::string Type;
    std::string Scope;
    std::string Value;
    std::string Origin;
    std::string Scenario;
    std::string TimeLeft;  // "" once expired
    std::string Expires;   // the absolute expiry, UTC
    bool Active = false;
    bool Community = false;  // the community blocklist (origin CAPI or lists)
    bool Simulated = false;
};
BOOST_DESCRIBE_STRUCT(DecisionView, (),
                      (ID, Type, Scope, Value, Origin, Scenario, TimeLeft, Expires, Active, Community, Simulated))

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
    std::string BanReason;  // the scenario when it is a valid reason, else empty
    std::string Back;       // the list the operator came from
};
BOOST_DESCRIBE_STRUCT(AlertPageData, (PageData),
                      (Alert, Decisions, DecisionsNotShown, HasCoordinates, SourceValue, SourceScope, SourceActive,
                       UnbanConfirm, BanReason, Back))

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
    int64_t NotShown = 0;  // rows left out of the three lists by their caps
    std::string UnbanConfirm;
    std::string Here;  // this page's path, where its actions come back to
};
BOOST_DESCRIBE_STRUCT(IPPageData, (PageData),
                      (Value, Scope, Kind, Alerts, AlertCount, Decisions, DecisionCount, Ranges, RangeCount, NotShown,
                       UnbanConfirm, Here))

}  // namespace palisor::handlers
