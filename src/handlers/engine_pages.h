// The records of the pages of the engine's own controls: the Allowlist page, the engine status
// page and the parts they share with the hub (the simulation panel, the reload panel).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "crowdsec/engine_status.h"
#include "handlers/allowlisted.h"
#include "handlers/pages.h"

namespace palisor::handlers {

// When a figure was read, or why it is unknown: a failed read is never shown as zero.
struct Reading {
    std::string At;       // "05:40:12 UTC", "" when it could not be read
    std::string Problem;  // why it is unknown ("" when it was read)
};
BOOST_DESCRIBE_STRUCT(Reading, (), (At, Problem))

// What a change of the engine's configuration waits for, and the reload Palisor may run.
struct ReloadPanel {
    bool Offered = false;              // Palisor reloads the engine itself (engine_reload is not off)
    std::string Command;               // what an operator runs instead
    std::vector<std::string> Pending;  // Palisor's changes since its last reload of the engine
    std::string LastReload;            // "05:41:02 UTC (3 min ago)", or ""
    std::string Back;                  // where the reload form returns
};
BOOST_DESCRIBE_STRUCT(ReloadPanel, (), (Offered, Command, Pending, LastReload, Back))

// Simulation mode: global and per scenario.
struct SimulationPanel {
    bool Known = false;
    bool Global = false;
    std::vector<std::string> Exceptions;  // in simulation (global off) or not (global on)
    Reading Read;
    std::string Back;  // where its forms return
};
BOOST_DESCRIBE_STRUCT(SimulationPanel, (), (Known, Global, Exceptions, Read, Back))

// One entry of Palisor's allowlist as its page shows it.
struct AllowlistRow {
    std::string Value;
    std::string Kind;  // "address" or "range"
    std::string Reason;
    std::string By;
    std::string Added;  // "2027-01-05 05:40:00 UTC", or "—" for an entry written by hand
    std::string AddedAgo;
    int64_t Covered = -1;    // active decisions on the values it holds; -1 when unknown
    bool Highlight = false;  // the entry just added
};
BOOST_DESCRIBE_STRUCT(AllowlistRow, (), (Value, Kind, Reason, By, Added, AddedAgo, Covered, Highlight))

// Another whitelist node the engine loads, shown read-only.
struct WhitelistRow {
    std::string Name;
    std::string File;
    std::string Stage;
    bool PostOverflow = false;
    std::string Reason;
    std::string Filter;
    std::vector<std::string> IPs;
    std::vector<std::string> CIDRs;
    std::vector<std::string> Expressions;
};
BOOST_DESCRIBE_STRUCT(WhitelistRow, (), (Name, File, Stage, PostOverflow, Reason, Filter, IPs, CIDRs, Expressions))

struct AllowlistData : PageData {
    std::vector<AllowlistRow> Entries;
    std::string File;         // Palisor's allowlist file in the engine's configuration
    std::string FileProblem;  // why it could not be read
    std::vector<WhitelistRow> Others;
    std::vector<std::string> Unreadable;  // other parser files that could not be read
    Reading Read;
    bool CanChange = false;  // cscli is there to name the engine's configuration
    // The entry just added and the active decisions it covers (named, with their count).
    std::string Added;
    std::vector<AllowlistedDecision> AddedCoversShown;
    int64_t AddedCoverCount = 0;
    // Decisions the engine enforces on allowlisted values anyway.
    std::vector<AllowlistedDecision> Flagged;
    int64_t FlaggedCount = 0;
    bool DecisionsUnknown = false;  // the active decisions could not be read
    bool WideAsked = false;         // the form asks to confirm a wide range
    ReloadPanel Reload;
};
BOOST_DESCRIBE_STRUCT(AllowlistData, (PageData),
                      (Entries, File, FileProblem, Others, Unreadable, Read, CanChange, Added, AddedCoversShown,
                       AddedCoverCount, Flagged, FlaggedCount, DecisionsUnknown, WideAsked, Reload))

// Whether an API of the engine answers, in words, and when that was read.
struct APIRow {
    bool Connected = false;
    std::string Words;
    Reading Read;
};
BOOST_DESCRIBE_STRUCT(APIRow, (), (Connected, Words, Read))

struct VersionRow {
    std::string Key;
    std::string Value;
};
BOOST_DESCRIBE_STRUCT(VersionRow, (), (Key, Value))

// What one source did between two readings.
struct IntervalCell {
    std::string Period;  // "05:40:12–05:40:42 UTC"
    std::string Span;    // "30 s"
    int64_t Read = 0, Parsed = 0, Unparsed = 0, Poured = 0;
};
BOOST_DESCRIBE_STRUCT(IntervalCell, (), (Period, Span, Read, Parsed, Unparsed, Poured))

struct SourceRow {
    std::string Name;
    int64_t Read = 0, Parsed = 0, Unparsed = 0, Poured = 0;  // since the engine started
    std::vector<IntervalCell> Intervals;                     // newest first
    bool Flagged = false;
    std::vector<std::string> Flags;  // "no new line since 05:40:12 UTC (2 min)", "parses nothing: ..."
};
BOOST_DESCRIBE_STRUCT(SourceRow, (), (Name, Read, Parsed, Unparsed, Poured, Intervals, Flagged, Flags))

// An installed parser or scenario in a state the engine does not run as the hub published it.
struct HubProblemRow {
    std::string Kind;  // "parser", "scenario"
    std::string Name;
    std::string State;
    std::string URL;  // its hub page
};
BOOST_DESCRIBE_STRUCT(HubProblemRow, (), (Kind, Name, State, URL))

// A machine or bouncer and when it was last heard from.
struct AgentRow {
    std::string Name;
    std::string IPAddress;
    std::string Version;
    SeenTime Seen;
};
BOOST_DESCRIBE_STRUCT(AgentRow, (), (Name, IPAddress, Version, Seen))

struct PluginRow {
    std::string Name;
    std::string Type;
    std::string Profiles;
};
BOOST_DESCRIBE_STRUCT(PluginRow, (), (Name, Type, Profiles))

struct EngineData : PageData {
    std::vector<VersionRow> Versions;  // cscli's
    Reading VersionsRead;
    std::string RunningVersion;  // the running engine's, from its metrics endpoint
    Reading RunningRead;
    APIRow LocalAPI;
    APIRow CentralAPI;
    std::vector<SourceRow> Sources;
    Reading SourcesRead;
    int64_t Readings = 0;  // metrics readings kept
    int64_t FlaggedSources = 0;
    std::vector<HubProblemRow> HubProblems;
    Reading HubRead;
    std::vector<AgentRow> Machines;
    Reading MachinesRead;
    int64_t StaleMachines = 0;
    std::vector<AgentRow> Bouncers;
    Reading BouncersRead;
    int64_t StaleBouncers = 0;
    std::string StaleAfter;  // "60 min"
    std::vector<PluginRow> Plugins;
    Reading PluginsRead;
    SimulationPanel Simulation;
    ReloadPanel Reload;
};
BOOST_DESCRIBE_STRUCT(EngineData, (PageData),
                      (Versions, VersionsRead, RunningVersion, RunningRead, LocalAPI, CentralAPI, Sources, SourcesRead,
                       Readings, FlaggedSources, HubProblems, HubRead, Machines, MachinesRead, StaleMachines, Bouncers,
                       BouncersRead, StaleBouncers, StaleAfter, Plugins, PluginsRead, Simulation, Reload))

}  // namespace palisor::handlers
