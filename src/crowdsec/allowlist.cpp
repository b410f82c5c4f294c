// Palisor's allowlist file: its text both ways, its edits under a lock, and the matcher that says
// which whitelist entry holds a value.
#include "crowdsec/allowlist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/text.h"
#include "crowdsec/cli.h"

namespace palisor::crowdsec {
namespace {

// The temporary file an edit writes before renaming it over the allowlist: not a .yaml file, so
// the engine never loads it.
constexpr std::string_view TemporaryName = ".palisor-allowlist.yaml.new";
// Used twice in `replaceFile`: for `open`, where the umask may take bits away, and for `fchmod`,
// which sets it exactly.
constexpr mode_t FileMode = 0644;

std::string errnoText(std::string_view what, const std::string& path, int error) {
    return fmt::format("{} {}: {}", what, path, std::strerror(error));
}

// A value of the entry's comment, quoted with backslashes before `"` and `\`.
void appendQuoted(std::string& out, std::string_view key, std::string_view value) {
    // The space goes in only between pairs, so the first has none before it. A reason of `a "b"`
    // comes out as `reason="a \"b\""`, which `readComment` turns back into the same text.
    if (!out.empty()) out += ' ';
    out += key;
    out += "=\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// The key="value" pairs of an entry's comment; unknown keys are left out.
void readComment(std::string_view comment, AllowlistEntry& entry) {
    // Each round takes one pair off the front and the loop ends when no `="` is left, so a free
    // comment written by hand simply leaves the entry's fields empty.
    while (!comment.empty()) {
        comment = trimSpace(comment);
        size_t equals = comment.find("=\"");
        if (equals == std::string_view::npos) return;
        std::string_view key = trimSpace(comment.substr(0, equals));
        std::string value;
        size_t i = equals + 2;
        for (; i < comment.size() && comment[i] != '"'; ++i) {
            // A backslash makes the next character plain text, so an escaped quote does not end
            // the value.
            if (comment[i] == '\\' && i + 1 < comment.size()) ++i;
            value += comment[i];
        }
        // Without a closing quote `i` stops at the end of the comment, and `i + 1` would then lie
        // past it; `remove_prefix` must not be given more than the size.
        comment.remove_prefix(std::min(i + 1, comment.size()));
        if (key == "reason") {
            entry.Reason = std::move(value);
        } else if (key == "by") {
            entry.By = std::move(value);
        } else if (key == "at") {
            entry.At = std::move(value);
        }
    }
}

// The line of one entry in its list.
std::string entryLine(const AllowlistEntry& entry) {
    std::string comment;
    appendQuoted(comment, "reason", entry.Reason);
    appendQuoted(comment, "by", entry.By);
    appendQuoted(comment, "at", entry.At);
    return fmt::format("    - \"{}\" # {}\n", entry.Value, comment);
}

// The network with the bits after `prefix` cleared (the prefix counted in its own family).
IPNetwork maskedTo(const IPNetwork& network, int prefix) {
    IPNetwork masked{network.base, prefix};
    int bits = prefix + (network.base.v4 ? 96 : 0);
    for (int bit = bits; bit < 128; ++bit) {
        // Bit 0 of a byte is its highest one: bit 121 is mask 0x40 of byte 15.
        masked.base.bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    }
    return masked;
}

// The map key of a network: its 16 address bytes, the family and the prefix length, so equal bases
// with different lengths, or of different families, stay apart. It is binary and may contain zero
// bytes.
std::string indexKey(const IPNetwork& network) {
    std::string key(network.base.bytes.begin(), network.base.bytes.end());
    key += network.base.v4 ? '4' : '6';
    key += static_cast<char>(network.prefixLength);
    return key;
}

// `write` may take only part of the text, so the loop goes on with the rest; a call interrupted by
// a signal is repeated.
Status writeAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(errnoText("write", path, errno));
        text.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
}

// Writes `text` to `path` through the temporary file of its directory.
Status replaceFile(const std::string& path, std::string_view text) {
    // This split relies on a slash in `path`, which `allowlistPath` always puts there.
    std::string directory = path.substr(0, path.rfind('/'));
    // The temporary file stands in the same directory because `rename` works only within one file
    // system. It replaces the target in one step, so a reader finds either the whole old text or
    // the whole new one.
    std::string temporary = directory + "/" + std::string(TemporaryName);
    // The name is fixed, so a file left by an interrupted edit is emptied and used again; a
    // symbolic link under that name makes the open fail. Callers hold `DirectoryLock`, which keeps
    // two edits from writing this file at once.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FileMode);
    if (fd < 0) return Error(errnoText("create", temporary, errno));
    Status written = writeAll(fd, text, temporary);
    // The mode given to `open` is cut by the umask and ignored for a file that already exists, so
    // it is set again here.
    if (written && ::fchmod(fd, FileMode) != 0) written = Error(errnoText("chmod", temporary, errno));
    // The data must reach the disk before the rename, or a crash could leave the allowlist's name
    // on an incomplete file.
    if (written && ::fsync(fd) != 0) written = Error(errnoText("sync", temporary, errno));
    ::close(fd);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = Error(errnoText("rename", temporary, errno));
    }
    // After any failed step the allowlist still has its old text; only the temporary file has to
    // go.
    if (!written) ::unlink(temporary.c_str());
    return written;
}

// A missing file is an empty optional and not an error, which keeps it apart from a file that
// exists with no text. `editAllowlistFile` passes that difference on to `restoreAllowlistFile`.
Result<std::optional<std::string>> readIfThere(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return Error(errnoText("open", path, errno));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // `close` may change `errno`, so the read's error is saved first.
            int error = errno;
            ::close(fd);
            return Error(errnoText("read", path, error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Checked after each block, so the text never grows more than one buffer past the limit.
        if (text.size() > MaxWhitelistFileBytes) {
            ::close(fd);
            return Error(fmt::format("read {}: larger than {} bytes", path, MaxWhitelistFileBytes));
        }
    }
    ::close(fd);
    return std::optional<std::string>{std::move(text)};
}

// Holds an exclusive lock on the directory of the allowlist while it lives.
class DirectoryLock {
public:
    // The lock is on the directory because each edit replaces the file: a lock on the old file
    // would not stop a process that opens the new one, and at first there is no file to lock. A
    // constructor returns nothing, so callers must check `status()` before they touch the file.
    explicit DirectoryLock(const std::string& path) {
        directory = path.substr(0, path.rfind('/'));
        fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            failure = errnoText("open", directory, errno);
            return;
        }
        // Waits until the present holder lets go. The lock is advisory: it holds back only those
        // who also call `flock` on this directory.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            failure = errnoText("lock", directory, errno);
            return;
        }
    }
    ~DirectoryLock() {
        if (fd >= 0) ::close(fd);  // closing releases the lock
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    Status status() const { return failure.empty() ? Ok() : Status(Error(failure)); }

private:
    std::string directory;
    int fd = -1;
    // Empty means that the lock is held.
    std::string failure;
};

}  // namespace

// Trailing slashes are dropped so that "/etc/crowdsec" and "/etc/crowdsec/" give the same text;
// `allowlistRules` compares paths as text.
std::string allowlistPath(std::string_view configDir) {
    std::string dir(configDir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return fmt::format("{}/parsers/{}/{}", dir, AllowlistStage, AllowlistFileName);
}

std::optional<IPNetwork> networkOf(std::string_view text) {
    auto network = parseIPNetwork(text);
    if (!network) return std::nullopt;
    return *network;
}

bool networkWithin(const IPNetwork& inner, const IPNetwork& outer) {
    return inner.base.v4 == outer.base.v4 && inner.prefixLength >= outer.prefixLength && outer.contains(inner.base);
}

Result<AllowlistValue> checkAllowlistValue(std::string_view text) {
    std::string_view trimmed = trimSpace(text);
    auto network = parseIPNetwork(trimmed);
    if (trimmed.empty() || !network) {
        return Error(fmt::format("{} is no IP address or range (CIDR, as 198.51.100.0/24)", quote(trimmed)));
    }
    int hostBits = network->base.v4 ? 32 : 128;
    AllowlistValue value;
    if (network->prefixLength == 0) {
        return Error(fmt::format("{} holds every {} address: the engine would never raise an alert again",
                                 network->text(), network->base.v4 ? "IPv4" : "IPv6"));
    }
    if (network->prefixLength == hostBits) {
        value.Value = network->base.text();
        return value;
    }
    value.Value = network->text();
    value.Range = true;
    int wide = network->base.v4 ? WideIPv4Prefix : WideIPv6Prefix;
    // A wide range is accepted with a warning. An IPv4 /16 counts 1 << 16 = 65536 addresses; IPv6
    // counts can exceed 64 bits, so they are written as a power, 2^96 for a /32.
    if (network->prefixLength < wide) {
        value.Warning = fmt::format(
            "{} is wider than a /{}: it allowlists {} addresses, which the engine then never bans for what they do",
            value.Value, wide,
            network->base.v4 ? fmt::format("{}", uint64_t{1} << (32 - network->prefixLength))
                             : fmt::format("2^{}", 128 - network->prefixLength));
    }
    return value;
}

// Reason and author share the rules of `validateReason`, whose messages speak of a "reason". The
// 16 and 17 are the lengths of the two prefixes cut off, so that a long author reads "author: too
// long: ...".
Status checkAllowlistText(std::string_view what, std::string_view text) {
    if (Status s = validateReason(text); !s) {
        std::string message = s.error().text();
        if (message.starts_with("invalid reason: ")) message = message.substr(16);
        if (message.starts_with("reason too long: ")) message = "too long: " + message.substr(17);
        return Error(fmt::format("{}: {}", what, message));
    }
    return Ok();
}

// A slash in the canonical value marks a range, so addresses and ranges land in separate lists,
// each in the order of `entries`.
std::string renderAllowlist(const std::vector<AllowlistEntry>& entries) {
    std::string ips;
    std::string cidrs;
    for (const AllowlistEntry& entry : entries) {
        (entry.Value.find('/') == std::string::npos ? ips : cidrs) += entryLine(entry);
    }
    std::string text =
        "# Palisor's allowlist: the engine discards the log lines of these addresses and ranges before\n"
        "# any scenario sees them. Palisor writes this file (its Allowlist page); each entry's reason,\n"
        "# author and time are the comment after it. The engine reads it at its next reload.\n";
    text += fmt::format("name: {}\n", AllowlistParserName);
    text += "description: \"Addresses and ranges allowlisted in Palisor\"\n";
    text += "whitelist:\n";
    text += "  reason: \"allowlisted in Palisor\"\n";
    // A heading is written only with items below it, as a bare one would be a YAML null.
    if (!ips.empty()) text += "  ip:\n" + ips;
    if (!cidrs.empty()) text += "  cidr:\n" + cidrs;
    return text;
}

Result<std::vector<AllowlistEntry>> parseAllowlist(std::string_view text) {
    PALISOR_ASSIGN_OR_RETURN(std::vector<WhitelistNode> nodes, parseWhitelistNodes(text));
    // Any other content is refused, which keeps `editAllowlistFile` from overwriting a file that
    // Palisor did not write.
    if (nodes.size() != 1 || nodes[0].Name != AllowlistParserName) {
        return Error(fmt::format("the file is not one whitelist node named {}", AllowlistParserName));
    }
    std::vector<AllowlistEntry> entries;
    for (const auto* list : {&nodes[0].IPs, &nodes[0].CIDRs}) {
        for (const WhitelistItem& item : *list) {
            // One bad value fails the whole file: if it were skipped, the next edit would write
            // the file back without it.
            auto value = checkAllowlistValue(item.Value);
            if (!value) return Error::wrap("allowlist entry", value.error());
            // A value written twice (by hand, in two forms) is one entry: the first.
            bool again = std::any_of(entries.begin(), entries.end(),
                                     [&](const AllowlistEntry& e) { return e.Value == value->Value; });
            if (again) continue;
            AllowlistEntry entry;
            entry.Value = value->Value;
            readComment(item.Comment, entry);
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// Takes no lock, since edits replace the file by rename and an opened file keeps its one complete
// text.
Result<std::vector<AllowlistEntry>> readAllowlistFile(const std::string& path) {
    PALISOR_ASSIGN_OR_RETURN(std::optional<std::string> text, readIfThere(path));
    if (!text) return std::vector<AllowlistEntry>{};
    auto entries = parseAllowlist(*text);
    if (!entries) return Error::wrap(fmt::format("read {}", path), entries.error());
    return entries;
}

Result<AllowlistEdit> editAllowlistFile(const std::string& path, const AllowlistChange& change, EngineTime now) {
    PALISOR_ASSIGN_OR_RETURN(AllowlistValue value, checkAllowlistValue(change.entry.Value));
    if (value.Value != change.entry.Value) {
        return Error(fmt::format("{} is not written canonically (as {})", quote(change.entry.Value), value.Value));
    }
    if (change.add) {
        PALISOR_TRY(checkAllowlistText("reason", change.entry.Reason));
        PALISOR_TRY(checkAllowlistText("author", change.entry.By));
    }
    // Held from the read to the rename. Otherwise two edits could start from the same text and the
    // later one would undo the earlier.
    DirectoryLock lock(path);
    PALISOR_TRY(lock.status());
    AllowlistEdit edit;
    PALISOR_ASSIGN_OR_RETURN(edit.previous, readIfThere(path));
    std::vector<AllowlistEntry> entries;
    if (edit.previous) {
        auto read = parseAllowlist(*edit.previous);
        if (!read) {
            return Error(fmt::format("{} could not be read ({}): it was left as it is; mend or remove it by hand", path,
                                     read.error().text()));
        }
        entries = std::move(*read);
    }
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const AllowlistEntry& entry) { return entry.Value == value.Value; });
    if (change.add) {
        if (same != entries.end()) return Error(fmt::format("{} is already in the allowlist", value.Value));
        // Only adding is limited, so a file already at or over the limit can still be made
        // smaller.
        if (entries.size() >= MaxAllowlistEntries) {
            return Error(fmt::format("the allowlist holds {} entries, the most it may", MaxAllowlistEntries));
        }
        AllowlistEntry entry = change.entry;
        if (entry.At.empty()) entry.At = formatEngineTime(now);
        entries.push_back(std::move(entry));
    } else {
        if (same == entries.end()) return Error(fmt::format("{} is not in the allowlist", value.Value));
        entries.erase(same);
    }
    edit.entries = entries.size();
    if (entries.empty()) {
        // The engine refuses a whitelist without entries ("Node is empty"): no entry, no file.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(errnoText("remove", path, errno));
        return edit;
    }
    PALISOR_TRY(replaceFile(path, renderAllowlist(entries)));
    return edit;
}

// Undoes an edit, given the `previous` that `editAllowlistFile` returned; an empty optional means
// there was no file, so the present one is removed. The old text goes back byte for byte, without
// being parsed.
Status restoreAllowlistFile(const std::string& path, const std::optional<std::string>& previous) {
    DirectoryLock lock(path);
    PALISOR_TRY(lock.status());
    if (!previous) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(errnoText("remove", path, errno));
        return Ok();
    }
    return replaceFile(path, *previous);
}

AllowlistMatcher::AllowlistMatcher(std::vector<AllowlistRule> rules) : all(std::move(rules)) {
    // Narrowest first, Palisor's first among equals, so that the first hit is the one to name.
    std::stable_sort(all.begin(), all.end(), [](const AllowlistRule& a, const AllowlistRule& b) {
        if (a.Network.prefixLength != b.Network.prefixLength) return a.Network.prefixLength > b.Network.prefixLength;
        return a.Own && !b.Own;
    });
    for (size_t i = 0; i < all.size(); ++i) {
        byNetwork.emplace(indexKey(all[i].Network), i);  // the first of equal networks stays
        std::pair<bool, int> length{all[i].Network.base.v4, all[i].Network.prefixLength};
        // Collects each pair of family and prefix length once, in the sorted order of the rules,
        // for `covering` to walk through.
        if (std::find(lengths.begin(), lengths.end(), length) == lengths.end()) lengths.push_back(length);
    }
}

const AllowlistRule* AllowlistMatcher::covering(const IPNetwork& network) const {
    // The lengths are in the rules' order: narrowest first.
    for (const auto& [v4, prefix] : lengths) {
        // A rule with a longer prefix than the network is narrower and cannot hold all of it.
        if (v4 != network.base.v4 || prefix > network.prefixLength) continue;
        auto found = byNetwork.find(indexKey(maskedTo(network, prefix)));
        if (found != byNetwork.end()) return &all[found->second];
    }
    return nullptr;
}

const AllowlistRule* AllowlistMatcher::covering(std::string_view value) const {
    auto network = networkOf(value);
    return network ? covering(*network) : nullptr;
}

const AllowlistRule* AllowlistMatcher::overlapping(std::string_view value) const {
    auto network = networkOf(value);
    if (!network) return nullptr;
    for (const AllowlistRule& rule : all) {
        if (networkWithin(rule.Network, *network) && !networkWithin(*network, rule.Network)) return &rule;
    }
    return nullptr;
}

std::vector<AllowlistRule> allowlistRules(const std::vector<AllowlistEntry>& own, const WhitelistScan& others,
                                          const std::string& ownPath) {
    std::vector<AllowlistRule> rules;
    for (const AllowlistEntry& entry : own) {
        if (auto network = networkOf(entry.Value)) {
            rules.push_back(AllowlistRule{*network, entry.Value, std::string(AllowlistParserName), entry.Reason, true});
        }
    }
    for (const WhitelistFile& file : others.Files) {
        // The scan may contain Palisor's own file, whose entries are already in from `own`; they
        // would otherwise appear again as someone else's.
        if (file.Path == ownPath) continue;
        for (const WhitelistNode& node : file.Nodes) {
            for (const auto* list : {&node.IPs, &node.CIDRs}) {
                for (const WhitelistItem& item : *list) {
                    // Items that do not read as a network are left out here, unlike in
                    // `parseAllowlist`, where they fail the file.
                    if (auto network = networkOf(item.Value)) {
                        // The last flag records that the node has a filter.
                        rules.push_back(
                            AllowlistRule{*network, item.Value, node.Name, node.Reason, false, !node.Filter.empty()});
                    }
                }
            }
        }
    }
    return rules;
}

}  // namespace palisor::crowdsec
