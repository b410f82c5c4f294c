// The engine's whitelist parsers read from their files: each node's name, reason, filter and its
// lists of addresses (`ip`), ranges (`cidr`) and expressions, as the engine's YAML holds them.
// The engine has no API for them; they are parser files of its configuration directory
// (parsers/STAGE/*.yaml, postoverflows/STAGE/*.yaml), hub items or local files.
//
//   auto files = readWhitelistFiles("/etc/crowdsec");          // every whitelist installed
//   for (const WhitelistFile& f : files) for (const WhitelistNode& n : f.Nodes) ... n.IPs ...
//
// The reader knows the part of YAML that parser files use: block mappings and sequences, flow
// sequences of scalars, plain, single- and double-quoted scalars, block scalars (| and >),
// comments and several documents ("---") in one file. Anything else leaves the node unread, with
// the reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace palisor::crowdsec {

// One value of an `ip` or `cidr` list, with the comment that follows it on its line (without
// the "#"), which Palisor's own file uses for the entry's reason, author and time.
struct WhitelistItem {
    std::string Value;
    std::string Comment;
};

// One parser node that holds a whitelist.
struct WhitelistNode {
    std::string Name;
    std::string Description;
    std::string Reason;
    std::string Filter;  // the node's filter: the whitelist applies only to the events it passes
    std::vector<WhitelistItem> IPs;
    std::vector<WhitelistItem> CIDRs;
    std::vector<std::string> Expressions;
};

// The whitelist nodes of one parser file (documents without a whitelist are left out).
struct WhitelistFile {
    std::string Path;   // where the engine reads it (a link into the hub, for hub items)
    std::string Stage;  // "s02-enrich", ...
    bool PostOverflow = false;
    std::vector<WhitelistNode> Nodes;
};

// The whitelist nodes of the parser text `yaml`, in file order; an error names the line that
// could not be read.
Result<std::vector<WhitelistNode>> parseWhitelistNodes(std::string_view yaml);

// What readWhitelistFiles found: the files holding whitelists, and those it could not read.
struct WhitelistScan {
    std::vector<WhitelistFile> Files;
    std::vector<std::string> Unreadable;  // "PATH: reason"
    bool DirectoryRead = false;           // false when the configuration directory itself could not be listed
};

// Every parser and postoverflow file under `configDir` (STAGE directories of parsers/ and
// postoverflows/, files ending .yaml or .yml, links followed) that holds a whitelist node, sorted
// by stage and file name.
WhitelistScan readWhitelistFiles(const std::string& configDir);

// The largest parser file read (hub whitelists are a few hundred bytes).
inline constexpr size_t MaxWhitelistFileBytes = size_t{4} << 20;

}  // namespace palisor::crowdsec
