/*
 * Turns the hub's JSON index into one sorted map per item kind and answers questions from those
 * maps in memory. Reading checks the file's size, loads the text and hands it to the parser, which
 * also looks on disk once per item to set its downloaded flag. Lookups never touch the disk again,
 * so the flags show the hub directory as it was at parse time.
 */
#include "crowdsec/hub_index.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

namespace palisor::crowdsec {
namespace {

size_t slot(HubKind kind) { return static_cast<size_t>(kind); }

}  // namespace

// The pointer refers into the map itself, so it lasts only as long as this index and that entry.
const HubIndexItem* HubIndex::find(HubKind kind, std::string_view name) const {
    const auto& kindItems = items[slot(kind)];
    auto found = kindItems.find(name);
    return found == kindItems.end() ? nullptr : &found->second;
}

// Looks at direct members only: a collection that holds the item through a sub-collection is not
// reported. The map's order makes the result sorted by name.
std::vector<std::string> HubIndex::collectionsHolding(HubKind kind, std::string_view name) const {
    std::vector<std::string> holders;
    for (const auto& [collection, item] : items[slot(HubKind::Collections)]) {
        const std::vector<std::string>& members = item.Members[slot(kind)];
        if (std::find(members.begin(), members.end(), name) != members.end()) holders.push_back(collection);
    }
    return holders;
}

std::vector<HubDependency> HubIndex::dependencies(std::string_view collection) const {
    std::vector<HubDependency> out;
    // Keyed by kind and name, since two kinds may share a name. Seeding it with the starting
    // collection keeps a cycle from listing that collection as its own dependency.
    std::set<std::pair<size_t, std::string>> seen{{slot(HubKind::Collections), std::string(collection)}};
    std::vector<std::string> pending{std::string(collection)};
    // Breadth first, so that a collection's own items come before those of its sub-collections.
    for (size_t next = 0; next < pending.size(); ++next) {
        // If A holds collection B and parser p, and B holds p and q, the result is B, p, q.
        // `holder` points into the index, so growing `pending` below does not disturb it.
        const HubIndexItem* holder = find(HubKind::Collections, pending[next]);
        if (holder == nullptr) continue;
        for (HubKind kind : HubKinds) {
            for (const std::string& name : holder->Members[slot(kind)]) {
                if (!seen.emplace(slot(kind), name).second) continue;
                const HubIndexItem* member = find(kind, name);
                // A member the index does not know is still listed, with both flags false.
                out.push_back({kind, name, member != nullptr, member != nullptr && member->Downloaded});
                if (kind == HubKind::Collections) pending.push_back(name);
            }
        }
    }
    return out;
}

Result<HubIndex> parseHubIndex(std::string_view json, const std::string& hubDir) {
    simdjson::dom::parser parser;
    simdjson::dom::object root;
    if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) {
        return Error("the hub index is not a JSON object");
    }
    HubIndex index;
    for (HubKind kind : HubKinds) {
        simdjson::dom::object kindItems;
        // A kind that is absent or not an object is left empty rather than failing the whole
        // parse.
        if (root[hubKindName(kind)].get(kindItems) != simdjson::SUCCESS) continue;
        for (auto [key, value] : kindItems) {
            HubIndexItem item;
            std::string_view path;
            if (value["path"].get(path) == simdjson::SUCCESS) item.Path = std::string(path);
            for (HubKind memberKind : HubKinds) {
                simdjson::dom::array members;
                if (value[hubKindName(memberKind)].get(members) != simdjson::SUCCESS) continue;
                for (simdjson::dom::element member : members) {
                    std::string_view name;
                    if (member.get(name) == simdjson::SUCCESS) item.Members[slot(memberKind)].emplace_back(name);
                }
            }
            // cscli finds an item downloaded when its file is in the hub directory.
            if (!hubDir.empty() && !item.Path.empty() && item.Path.find("..") == std::string::npos) {
                std::error_code error;
                // With the error_code overload, a path that cannot be examined counts as not
                // downloaded instead of throwing.
                item.Downloaded = std::filesystem::is_regular_file(std::filesystem::path(hubDir) / item.Path, error);
            }
            // If a key occurs twice within a kind, emplace keeps the first.
            index.items[slot(kind)].emplace(std::string(key), std::move(item));
        }
    }
    return index;
}

Result<HubIndex> readHubIndex(const std::string& hubDir) {
    if (hubDir.empty()) return Error("the engine names no hub directory");
    std::filesystem::path file = std::filesystem::path(hubDir) / ".index.json";
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error) return Error(fmt::format("{}: {}", file.string(), error.message()));
    // Checked before loading, so an oversized file is never read into memory; exactly 33554432
    // bytes still passes.
    if (size > MaxHubIndexBytes) return Error(fmt::format("{}: larger than {} bytes", file.string(), MaxHubIndexBytes));
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error(fmt::format("{}: cannot open it", file.string()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error(fmt::format("{}: read failed", file.string()));
    auto index = parseHubIndex(text, hubDir);
    if (!index) return Error(fmt::format("{}: {}", file.string(), index.error().text()));
    return index;
}

}  // namespace palisor::crowdsec
