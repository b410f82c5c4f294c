// The local hub's index (`.index.json` in the engine's hub directory), read the way cscli reads
// it: every item the local hub knows, the file each keeps in the hub directory, and for a
// collection the items it holds. It tells before any cscli run which collections hold an item
// and which items an install would have to download.
//
//   auto index = readHubIndex(paths.HubDir);
//   for (const std::string& c : index->collectionsHolding(HubKind::Parsers, "crowdsecurity/sshd-logs")) ...
//   index->find(HubKind::Parsers, "crowdsecurity/sshd-logs")->Downloaded   // its file is in the hub dir
//
// cscli 1.4.6 (Debian 12) installs offline only what it need not download: a parser, scenario or
// postoverflow not installed whose file the local hub holds is enabled from that file; every
// other install fetches from the hub (a collection's own file always, and each of its items that
// is installed already or whose file is missing), and fails without a network having changed
// nothing.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crowdsec/records.h"

namespace palisor::crowdsec {

// The largest index read: the hub's is about 600 KB.
inline constexpr size_t MaxHubIndexBytes = size_t{32} << 20;

struct HubIndexItem {
    std::string Path;         // relative to the hub directory ("parsers/s01-parse/crowdsecurity/sshd-logs.yaml")
    bool Downloaded = false;  // the file is in the hub directory
    // A collection's items, by kind (in the order of HubKinds).
    std::vector<std::string> Members[std::size(HubKinds)];
};

// An item an install depends on, with whether the local hub holds its file.
struct HubDependency {
    HubKind Kind = HubKind::Parsers;
    std::string Name;
    bool InIndex = false;
    bool Downloaded = false;
};

class HubIndex {
public:
    const HubIndexItem* find(HubKind kind, std::string_view name) const;
    // The collections of the index that list `name` among their items of `kind`, by name.
    std::vector<std::string> collectionsHolding(HubKind kind, std::string_view name) const;
    // Every item a collection holds, its sub-collections' items included, each once, in the
    // index's order (collections first, then parsers, scenarios, postoverflows).
    std::vector<HubDependency> dependencies(std::string_view collection) const;

    std::map<std::string, HubIndexItem, std::less<>> items[std::size(HubKinds)];
};

// Parses the index's text; `hubDir` is where the items' files are looked for ("" to look for
// none: every item then reads as not downloaded).
Result<HubIndex> parseHubIndex(std::string_view json, const std::string& hubDir);
// Reads `hubDir`/.index.json.
Result<HubIndex> readHubIndex(const std::string& hubDir);

}  // namespace palisor::crowdsec
