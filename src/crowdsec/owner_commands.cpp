// Matching arguments against the forms of the engine's owner.
#include "crowdsec/owner_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "crowdsec/names.h"

namespace palisor::crowdsec {
namespace {

// The rule of a slot word ("<bouncer>"), or nullptr for a plain word.
const NamePattern* slotRule(std::string_view word) {
    if (word == "<bouncer>") return &BouncerName;
    if (word == "<machine>") return &MachineID;
    if (word == "<item>") return &HubItemName;
    return nullptr;
}

// Walks the words of the form and the arguments in step: for "bouncers delete <bouncer>", the
// first two arguments must equal their words and the third must satisfy BouncerName.
bool fills(std::string_view form, const std::vector<std::string>& args) {
    size_t index = 0;
    while (!form.empty()) {
        size_t space = form.find(' ');
        std::string_view word = form.substr(0, space);
        if (index >= args.size()) return false;
        const NamePattern* rule = slotRule(word);
        // A slot refuses a leading dash, so "simulation enable --global" fails the <item> row and
        // matches only its own.
        if (rule == nullptr ? args[index] != word : !rule->matches(args[index])) return false;
        ++index;
        if (space == std::string_view::npos) break;
        form.remove_prefix(space + 1);
    }
    // Arguments left over after the last word refuse the match, so no extra option can ride along
    // on a listed form.
    return index == args.size();
}

}  // namespace

const OwnerCommand* MatchOwnerCommand(const std::vector<std::string>& args) {
    for (const OwnerCommand& command : OwnerCommands) {
        if (fills(command.Form, args)) return &command;
    }
    return nullptr;
}

bool IsClientLoginRequest(const std::vector<std::string>& args) {
    return std::equal(args.begin(), args.end(), std::begin(ClientLoginRequest), std::end(ClientLoginRequest));
}

std::optional<std::string> ReplaceableBy(const std::string& path) {
    // The leading slash guarantees that the climb below finds a slash each time and ends at "/".
    if (path.empty() || path.front() != '/') return path + " is not an absolute path";
    std::string at = path;
    for (;;) {
        struct stat status {};
        // A failed stat, such as for a missing file, counts as a reason to refuse.
        if (::stat(at.c_str(), &status) != 0) return at + ": " + std::strerror(errno);
        bool trustedOwner = status.st_uid == 0 || status.st_uid == ::geteuid();
        if (!trustedOwner || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return at + " may be changed by another user than root";
        }
        if (at == "/") return std::nullopt;
        size_t slash = at.rfind('/');
        // "/usr/bin/cscli" is followed by "/usr/bin", "/usr" and "/"; cutting at slash 0 would
        // leave an empty path.
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

}  // namespace palisor::crowdsec
