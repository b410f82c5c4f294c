// The command line of the program: the single option -pwhash, parsed with the usual rules of
// single-dash long options ("-pwhash v", "-pwhash=v", "--pwhash v", "--pwhash=v"; "-h"/"-help"
// ask for the usage; parsing stops at the first non-option argument or after "--").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palisor::config {

struct Options {
    enum class Outcome {
        Run,    // go on with the parsed options
        Help,   // the usage was asked for: print it, exit 0
        Error,  // print `message` and the usage on standard error, exit 2
    };
    Outcome outcome = Outcome::Run;
    std::string pwhash;   // value of -pwhash; empty when not given
    std::string message;  // the parse error, for Outcome::Error
};

// Parses the arguments after the program name.
Options parseOptions(const std::vector<std::string_view>& args);

// The usage text, ending in "\n".
std::string usageText();

}  // namespace palisor::config
