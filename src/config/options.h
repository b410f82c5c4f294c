// The command line of the program, parsed with the usual rules of single-dash long options
// ("-machine v", "-machine=v", "--machine v", "--machine=v"; a boolean flag takes no separate
// value but accepts "-version=false"; "-h", "-help", "--help" and the word "help" ask for the
// usage; "--" ends the options). The program takes no other words: any other one is an error.
//
//   -config PATH        the configuration file (instead of CONFIG_FILE and the default)
//   -pwhash             print a bcrypt hash for ui_password of the password read from standard
//                       input (asked for on a terminal); a password on the command line, where
//                       every user sees it in the process list, is refused
//   -version            print the version and build
//   -check-config       validate the configuration file and exit 0 or 1
//   -setup [-machine NAME] [-cscli PATH]
//                       register a machine at the local engine and write a filled-in configuration
//
// At most one action may be given; -machine and -cscli belong to -setup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palisor::config {

// The defaults of the -setup flags: Debian's cscli, and the machine name Palisor registers.
inline constexpr std::string_view DefaultSetupCscli = "/usr/bin/cscli";
inline constexpr std::string_view DefaultSetupMachine = "palisor";

struct Options {
    enum class Outcome {
        Run,    // go on with the parsed options
        Help,   // the usage was asked for: print it on standard output, exit 0
        Error,  // print `message` and the usage on standard error, exit 2
    };
    Outcome outcome = Outcome::Run;
    std::string configPath;  // value of -config; empty when not given
    bool pwhash = false;
    bool version = false;
    bool checkConfig = false;
    bool setup = false;
    std::string machine = std::string(DefaultSetupMachine);  // -machine, for -setup
    std::string cscli = std::string(DefaultSetupCscli);      // -cscli, for -setup
    std::string message;                                     // the parse error, for Outcome::Error
};

// Parses the arguments after the program name.
Options parseOptions(const std::vector<std::string_view>& args);

// The usage text, ending in "\n": the options, the configuration file the program reads when
// -config is not given (`defaultConfig`, as config::ConfigFile() chooses it), and the manual.
std::string usageText(std::string_view defaultConfig);

// The -version answer: "palisor VERSION (commit COMMIT, TYPE build)\n".
std::string versionText(std::string_view version, std::string_view commit, std::string_view buildType);

}  // namespace palisor::config
