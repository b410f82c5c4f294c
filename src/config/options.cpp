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

// Where a flag stands in the usage text: the general ones, the actions, the flags of -setup.
enum class Group { General, Action, Setup };

// One flag: a string flag names its member in `text`, a boolean one in `enabled`. `argument`
// names the value in the usage ("PATH").
struct Flag {
    std::string_view name;
    std::string_view help;
    Group group = Group::Action;
    std::string Options::*text = nullptr;
    bool Options::*enabled = nullptr;
    std::string_view argument = {};
    std::string_view defaultValue = {};
};

// In the order of the usage text.
const std::array<Flag, 7> Flags{{
    {.name = "config",
     .help = "the configuration file",
     .group = Group::General,
     .text = &Options::configPath,
     .argument = "PATH"},
    {.name = "check-config",
     .help = "validate the configuration file and exit: 0 when it is usable, 1 with the reason",
     .enabled = &Options::checkConfig},
    {.name = "setup",
     .help = "register a machine at the local engine and write a filled-in configuration file (as root)",
     .enabled = &Options::setup},
    {.name = "pwhash",
     .help = "hash a password read from standard input (asked for on a terminal) for use as ui_password in the "
             "configuration file",
     .enabled = &Options::pwhash},
    {.name = "version", .help = "print the version and build, then exit", .enabled = &Options::version},
    {.name = "cscli",
     .help = "the cscli tool that -setup runs and writes as cscli_path",
     .group = Group::Setup,
     .text = &Options::cscli,
     .argument = "PATH",
     .defaultValue = DefaultSetupCscli},
    {.name = "machine",
     .help = "the machine name that -setup registers at the engine",
     .group = Group::Setup,
     .text = &Options::machine,
     .argument = "NAME",
     .defaultValue = DefaultSetupMachine},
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

Options help() {
    Options options;
    options.outcome = Options::Outcome::Help;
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
            if (name.empty()) {  // "--": the end of the options
                ++i;
                break;
            }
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

        if (name == "h" || name == "help") return help();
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
        if (flag->group == Group::Setup) setupOnlyFlag = flag->name;
    }
    // The words after the options: "help" alone asks for the usage; the program takes no other.
    if (i < args.size()) {
        if (args[i] == "help" && i + 1 == args.size()) return help();
        // "-pwhash PASSWORD": the password would stand in the process list and the shell's
        // history; the error does not repeat it.
        if (options.pwhash) return failure(std::string(PasswordOnCommandLine));
        return failure(fmt::format("unknown command: {} (palisor takes options only)", args[i]));
    }

    std::vector<std::string_view> actions = actionsOf(options);
    if (actions.size() > 1) {
        return failure(fmt::format("flags -{} and -{} cannot be used together", actions[0], actions[1]));
    }
    if (setupOnlyFlag && !options.setup) {
        return failure(fmt::format("flag -{} is only used with -setup", *setupOnlyFlag));
    }
    return options;
}

std::string usageText(std::string_view defaultConfig) {
    std::string text =
        "Usage: palisor [-config PATH] [ACTION]\n"
        "Serves the web dashboard of one CrowdSec engine; an action does its one job instead, then exits.\n"
        "\n";
    auto describe = [&](const Flag& flag) {
        text +=
            fmt::format("  -{}{}{}\n    \t{}", flag.name, flag.argument.empty() ? "" : " ", flag.argument, flag.help);
        if (!flag.defaultValue.empty()) text += fmt::format(" (default \"{}\")", flag.defaultValue);
        text += "\n";
    };
    for (const Flag& flag : Flags) {
        if (flag.group == Group::General) describe(flag);
    }
    text += fmt::format(
        "    \t(default: the environment variable CONFIG_FILE when it is set, else \"{}\")\n"
        "\n"
        "Actions (at most one):\n",
        defaultConfig);
    for (const Flag& flag : Flags) {
        if (flag.group == Group::Action) describe(flag);
    }
    text +=
        "  -h, --help, help\n"
        "    \tprint this text\n"
        "\n"
        "Flags of -setup:\n";
    for (const Flag& flag : Flags) {
        if (flag.group == Group::Setup) describe(flag);
    }
    text += "\nThe manual: man 8 palisor, man 8 palisor-setup.\n";
    return text;
}

std::string versionText(std::string_view version, std::string_view commit, std::string_view buildType) {
    return fmt::format("palisor {} (commit {}, {} build)\n", version, commit, buildType);
}

}  // namespace palisor::config
