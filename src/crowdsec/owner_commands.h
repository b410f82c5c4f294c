// The cscli commands that must run as the engine's owner (root on Debian): those that open the
// engine's database, which cscli chmods at each open (bouncers, machines), and those that change
// the engine's files (hub changes, simulation mode). Every other command Palisor runs (decisions, hub lists,
// metrics, the engine's configuration) works as the palisor user, reading through the Local API
// or files left readable. One table serves both ends of the door between them: CLIClient sends
// these forms to the palisor-cscli helper (crowdsec/owner_socket.h), which runs them as root and
// nothing else.
//
//   if (const OwnerCommand* form = MatchOwnerCommand(args)) ...   // run it as the engine's owner
//
// A form is words separated by single spaces; a word in angle brackets takes one argument of its
// name rule (crowdsec/names.h): <bouncer>, <machine>, <item>. A new command is one more row.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::crowdsec {

struct OwnerCommand {
    std::string_view Form;
    // A read runs at every poll of the counters: the helper logs changes only (Palisor's audit
    // trail records them too).
    bool Read = false;
};

inline constexpr OwnerCommand OwnerCommands[] = {
    {"bouncers list -o json", true},
    {"bouncers add <bouncer> -o raw"},
    {"bouncers delete <bouncer>"},
    {"machines list -o json", true},
    {"machines delete <machine>"},
    {"machines validate <machine>"},
    {"collections install <item>"},
    {"collections remove <item>"},
    {"collections upgrade <item>"},
    {"parsers install <item>"},
    {"parsers remove <item>"},
    {"parsers upgrade <item>"},
    {"scenarios install <item>"},
    {"scenarios remove <item>"},
    {"scenarios upgrade <item>"},
    {"postoverflows upgrade <item>"},
    {"hub update"},
    {"hub upgrade"},
    // Simulation mode writes the engine's simulation.yaml.
    {"simulation enable <item>"},
    {"simulation disable <item>"},
    {"simulation enable --global"},
    {"simulation disable --global"},
};

// The row whose form `args` (cscli's arguments, without the program) fill exactly, or nullptr.
const OwnerCommand* MatchOwnerCommand(const std::vector<std::string>& args);

// The helper's own read, no cscli command: the login of the machine cscli signs in with, read as
// root from the credentials file that the engine's configuration names (the file may be root's
// alone, mode 0600). The helper answers with that login on one line of standard output and
// nothing else of the file: never its password.
inline constexpr std::string_view ClientLoginRequest[] = {"client", "login"};
bool IsClientLoginRequest(const std::vector<std::string>& args);

// The socket of the helper (palisor-cscli.socket): root's, open to the group palisor only.
inline constexpr std::string_view OwnerSocket = "/run/palisor-cscli.sock";
// The command that opens it, which the pages name when cscli lacks the rights.
inline constexpr std::string_view AllowCommand = "systemctl enable --now palisor-cscli.socket";

// The helper's own limit on a run, past Palisor's (CscliRunLimit): it ends a run whose Palisor is
// gone or stuck. A Palisor that gives up earlier closes the connection, and the helper kills the
// run at once.
inline constexpr std::chrono::seconds HelperRunLimit{30};

// Why the program at `path` may not run as root on the dashboard's behalf: it, or a folder above
// it, may be changed by a user other than root (or this process's own user), so that another
// program could take its place. nullopt when only they may change it.
std::optional<std::string> ReplaceableBy(const std::string& path);

}  // namespace palisor::crowdsec
