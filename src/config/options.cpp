// The command-line parser: single-dash long options in the manner most Unix tools in Go use, from
// one table of flags that also gives the usage text.
#include "config/options.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace palisor::config {
namespace {

constexpr std::string_view PasswordOnCommandLine =
    "-pwhash takes no password: it reads it from standard input (or asks for it on a terminal), since every "
    "user can read a command line";

// One flag: a string flag names its member in `text`, a boolean one in `enabled`. `setupOnly`
// flags only tune -setup.
struct Flag {
    std::string_view name;
    std::string_view help;
    std::string Options::*text = nullptr;
    bool Options::*enabled = nullptr;
    std::string_view defaultValue = {};
    bool setupOnly = false;
};

// In the order of the usage text (by name, as Go prints them).
const std::array<Flag, 6> Flags{{
    {.name = "check-config",
     .help = "validate the configuration file and exit: 0 when it is usable, 1 with the reason",
     .enabled = &Options::checkConfig},
    {.name = "cscli",
     .help = "the cscli tool that -setup runs and writes as cscli_path",
     .text = &Options::cscli,
     .defaultValue = DefaultSetupCscli,
     .setupOnly = true},
    {.name = "machine",
     .help = "the machine name that -setup registers at the engine",
     .text = &Options::machine,
     .defaultValue = DefaultSetupMachine,
     .setupOnly = true},
    {.name = "pwhash",
     .help = "hash a password read from standard input (asked for on a terminal) for use as ui_password in "
             "app_config.conf",
     .enabled = &Options::pwhash},
    {.name = "setup",
     .help = "register a machine at the local engine and write a filled-in configuration file",
     .enabled = &Options::setup},
    {.name = "version", .help = "print the version and build, then exit", .enabled = &Options::version},
}};

const Flag* findFlag(std::string_view name) {
    for (const Flag& flag : Flags) {
        if (flag.name == name) return &flag;
    }
    return nullptr;
}

// The boolean spellings Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) return true;
    }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

Options failure(std::string message) {
    Options options;
    options.outcome = Options::Outcome::Error;
    options.message = std::move(message);
    return options;
}

// The flags that choose what the program does instead of serving; at most one may be given.
std::vector<std::string_view> actionsOf(const Options& options) {
    std::vector<std::string_view> actions;
    if (options.checkConfig) actions.emplace_back("check-config");
    if (options.pwhash) actions.emplace_back("pwhash");
    if (options.setup) actions.emplace_back("setup");
    if (options.version) actions.emplace_back("version");
    return actions;
}

}  // namespace

Options parseOptions(const std::vector<std::string_view>& args) {
    Options options;
    std::optional<std::string_view> setupOnlyFlag;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" and anything without a leading dash end the options.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::string_view name = arg.substr(1);
        if (name[0] == '-') {
            name.remove_prefix(1);
            if (name.empty()) break;  // "--": the end of the options
        }
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure(fmt::format("bad flag syntax: {}", arg));
        }

        std::string_view value;
        bool hasValue = false;
        if (size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }

        if (name == "h" || name == "help") {
            options.outcome = Options::Outcome::Help;
            return options;
        }
        const Flag* flag = findFlag(name);
        if (flag == nullptr) return failure(fmt::format("flag provided but not defined: -{}", name));
        if (flag->enabled != nullptr) {
            std::optional<bool> enabled = hasValue ? parseBool(value) : true;
            if (!enabled && flag->enabled == &Options::pwhash) return failure(std::string(PasswordOnCommandLine));
            if (!enabled) return failure(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
            options.*(flag->enabled) = *enabled;
            continue;
        }
        if (!hasValue) {
            // The value is the next argument, whatever it looks like.
            if (i + 1 >= args.size()) return failure(fmt::format("flag needs an argument: -{}", name));
            value = args[++i];
        }
        options.*(flag->text) = std::string(value);
        if (flag->setupOnly) setupOnlyFlag = flag->name;
    }

    // "-pwhash PASSWORD": the password would stand in the process list and the shell's history.
    bool leftOver = i < args.size() && !(args[i] == "--" && i + 1 == args.size());
    if (options.pwhash && leftOver) return failure(std::string(PasswordOnCommandLine));

    std::vector<std::string_view> actions = actionsOf(options);
    if (actions.size() > 1) {
        return failure(fmt::format("flags -{} and -{} cannot be used together", actions[0], actions[1]));
    }
    if (setupOnlyFlag && !options.setup) {
        return failure(fmt::format("flag -{} is only used with -setup", *setupOnlyFlag));
    }
    return options;
}

std::string usageText() {
    std::string text = "Usage of palisor:\n";
    for (const Flag& flag : Flags) {
        text += fmt::format("  -{}{}\n    \t{}", flag.name, flag.text != nullptr ? " string" : "", flag.help);
        if (!flag.defaultValue.empty()) text += fmt::format(" (default \"{}\")", flag.defaultValue);
        text += "\n";
    }
    return text;
}

std::string versionText(std::string_view version, std::string_view commit, std::string_view buildType) {
    return fmt::format("palisor {} (commit {}, {} build)\n", version, commit, buildType);
}

}  // namespace palisor::config
