// The command-line parser: single-dash long options in the manner most Unix tools in Go use.
#include "config/options.h"

#include <fmt/format.h>

namespace palisor::config {
namespace {

constexpr std::string_view PwhashName = "pwhash";
constexpr std::string_view PwhashHelp = "hash a password for use as ui_password in app_config.conf";

Options failure(std::string message) {
    Options options;
    options.outcome = Options::Outcome::Error;
    options.message = std::move(message);
    return options;
}

}  // namespace

Options parseOptions(const std::vector<std::string_view>& args) {
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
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

        if (name == PwhashName) {
            if (!hasValue) {
                // The value is the next argument, whatever it looks like.
                if (i + 1 >= args.size()) return failure(fmt::format("flag needs an argument: -{}", name));
                value = args[++i];
            }
            options.pwhash = std::string(value);
            continue;
        }
        if (name == "h" || name == "help") {
            options.outcome = Options::Outcome::Help;
            return options;
        }
        return failure(fmt::format("flag provided but not defined: -{}", name));
    }
    return options;
}

std::string usageText() { return fmt::format("Usage of palisor:\n  -{} string\n    \t{}\n", PwhashName, PwhashHelp); }

}  // namespace palisor::config
