// Palisor's allowlist: one whitelist parser of the engine's configuration that Palisor owns
// (parsers/s02-enrich/palisor-allowlist.yaml, node palisor/allowlist), whose `ip` and `cidr`
// lists hold the addresses and ranges whose log lines the engine discards before any scenario
// sees them. Each entry's reason, author and time are the comment after it on its line, so that
// the file stays a parser the engine loads as it stands.
//
//   auto check = checkAllowlistValue("198.51.100.0/24");     // canonical text, warning if wide
//   std::string yaml = renderAllowlist({{.Value = check->Value, .Reason = "office", .By = "admin"}});
//   auto entries = parseAllowlist(yaml);                      // the same entries back
//   AllowlistMatcher m(entries_and_other_whitelists);
//   if (auto hit = m.covering("198.51.100.7")) ...            // which entry allowlists it
//
// The engine refuses a whitelist node with no entry at all, so an allowlist that becomes empty is
// no file: editAllowlistFile removes it.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/network.h"
#include "crowdsec/engine_time.h"
#include "crowdsec/whitelists.h"

namespace palisor::crowdsec {

inline constexpr std::string_view AllowlistParserName = "palisor/allowlist";
inline constexpr std::string_view AllowlistStage = "s02-enrich";
inline constexpr std::string_view AllowlistFileName = "palisor-allowlist.yaml";
// The longest reason and author kept with an entry.
inline constexpr size_t MaxAllowlistReason = 128;
// Ranges wider than these are allowed, with a warning.
inline constexpr int WideIPv4Prefix = 16;
inline constexpr int WideIPv6Prefix = 48;
// The most entries the file holds: the engine compares every log line with each.
inline constexpr size_t MaxAllowlistEntries = 10000;

// One entry of Palisor's allowlist.
struct AllowlistEntry {
    std::string Value;  // canonical address ("192.0.2.7") or range ("198.51.100.0/24")
    std::string Reason;
    std::string By;  // who added it
    std::string At;  // when, RFC 3339 UTC; "" for an entry written by hand
};
BOOST_DESCRIBE_STRUCT(AllowlistEntry, (), (Value, Reason, By, At))

// The file of the allowlist in the engine's configuration directory `configDir`.
std::string allowlistPath(std::string_view configDir);

// A value checked for the allowlist: its canonical text (a single address, also when written as
// "ADDRESS/32" or "/128"), whether it is a range, and the warning a wide range earns.
struct AllowlistValue {
    std::string Value;
    bool Range = false;
    std::string Warning;  // "" unless the range is wider than /16 (IPv4) or /48 (IPv6)
};
// Refuses what is no address or range, and the ranges of every address (a prefix of 0).
Result<AllowlistValue> checkAllowlistValue(std::string_view text);

// The reason or author of an entry: at most MaxAllowlistReason characters of valid UTF-8 without
// control characters.
Status checkAllowlistText(std::string_view what, std::string_view text);

// The parser file for `entries` (at least one), each address in `ip` and each range in `cidr`,
// in the order given.
std::string renderAllowlist(const std::vector<AllowlistEntry>& entries);

// The entries of an allowlist file's text, addresses first then ranges, as the file orders them;
// values written by hand in another form are given in their canonical text, and a value written
// twice is the first of its entries. Fails when the text
// is not one whitelist node named palisor/allowlist, or holds a value that is no address or range.
Result<std::vector<AllowlistEntry>> parseAllowlist(std::string_view text);

// A change of the allowlist file.
struct AllowlistChange {
    bool add = true;       // else remove
    AllowlistEntry entry;  // for a removal, only Value is read
};

// What editAllowlistFile did: the text the file held before (none when there was no file), for
// the caller that must put it back.
struct AllowlistEdit {
    std::optional<std::string> previous;
    size_t entries = 0;  // after the change
};

// Applies `change` to the allowlist file at `path`, under a lock on its directory (another
// editor waits): reads it, refuses a second entry for a value and the removal of one it lacks,
// stamps an added entry with `now` when it has no time, and writes the file through a temporary
// one renamed over it (mode 0644), or removes the file when no entry is left.
Result<AllowlistEdit> editAllowlistFile(const std::string& path, const AllowlistChange& change, EngineTime now);

// Puts back the text an edit replaced (none: removes the file).
Status restoreAllowlistFile(const std::string& path, const std::optional<std::string>& previous);

// The entries of the file at `path` (none when there is no file).
Result<std::vector<AllowlistEntry>> readAllowlistFile(const std::string& path);

// One address or range that keeps the engine from raising alerts: an entry of Palisor's allowlist
// or of another whitelist parser.
struct AllowlistRule {
    IPNetwork Network;
    std::string Value;   // as the file writes it (canonical for Palisor's)
    std::string Parser;  // the node's name
    std::string Reason;
    bool Own = false;       // Palisor's allowlist
    bool Filtered = false;  // the node has a filter: it applies to some events only
};

// Finds the rules that hold a value. Built once per read of the whitelists; shared read-only.
class AllowlistMatcher {
public:
    AllowlistMatcher() = default;
    explicit AllowlistMatcher(std::vector<AllowlistRule> rules);

    // The rule that holds every address of `value` (an address or range in any text form): the
    // narrowest one, Palisor's first among equals; nullptr when none does or `value` is neither.
    const AllowlistRule* covering(std::string_view value) const;
    const AllowlistRule* covering(const IPNetwork& network) const;
    // A rule that shares at least one address with `value` without holding all of it (a banned
    // range that holds an allowlisted address); nullptr when none does.
    const AllowlistRule* overlapping(std::string_view value) const;

    const std::vector<AllowlistRule>& rules() const { return all; }
    bool empty() const { return all.empty(); }

private:
    std::vector<AllowlistRule> all;  // narrowest first
    // Each rule's network (its key: base bytes, family, prefix) to its place in `all`, and the
    // (family, prefix) pairs the rules have, narrowest first: a lookup masks the value once per pair.
    std::unordered_map<std::string, size_t> byNetwork;
    std::vector<std::pair<bool, int>> lengths;
};

// The rules of Palisor's entries and of the ip and cidr lists of the other whitelist nodes found
// (values that are no address or range are left out).
std::vector<AllowlistRule> allowlistRules(const std::vector<AllowlistEntry>& own, const WhitelistScan& others,
                                          const std::string& ownPath);

// The address or range `text` names (an address as its /32 or /128), or nullopt.
std::optional<IPNetwork> networkOf(std::string_view text);

// True when every address of `inner` is in `outer`.
bool networkWithin(const IPNetwork& inner, const IPNetwork& outer);

}  // namespace palisor::crowdsec
