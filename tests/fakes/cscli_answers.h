// What the engine's cscli (Debian's 1.4.6) prints when a change succeeds: the log lines it writes
// to standard error, in its own format (the captures behind them are in
// tests/fixtures/crowdsec/*.stderr). The fake cscli gives these answers to the changes a test has
// not scripted (successFor), and a test that scripts the answer of a change takes them from here,
// so that what it checks is an answer the real tool gives.
//
//   cscli.answer({"bouncers", "delete", "b1"}, fakes::cscliAnswers::bouncerDeleted("b1"));
//   cscli.answer({"decisions", "delete", "--id", "7"}, fakes::cscliAnswers::decisionDeleted(0));
//
// Header-only: the fake program includes it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fake_cscli.h"

namespace palisor::fakes {

// One line as cscli logs it: time="..." level=LEVEL msg="MESSAGE" (the message quoted as Go's
// strconv.Quote does), with its line feed.
inline std::string toolLog(std::string_view level, std::string_view message) {
    return "time=\"05-01-2027 05:04:57\" level=" + std::string(level) + " msg=" + quote(message) + "\n";
}

namespace cscliAnswers {

inline constexpr std::string_view Reload =
    "Run 'sudo systemctl reload crowdsec' for the new configuration to be effective.";
inline constexpr std::string_view NoCentralAPI = "push and pull to Central API disabled";
// The key bouncerAdded prints unless given another: of the engine's form (32 hexadecimal digits).
inline constexpr std::string_view SomeKey = "0123456789abcdef0123456789abcdef";

inline FakeAnswer logged(std::string text) {
    FakeAnswer answer;
    answer.Stderr = std::move(text);
    return answer;
}

// "decisions add ...": "Decision successfully added".
inline FakeAnswer decisionAdded() { return logged(toolLog("info", "Decision successfully added")); }

// "decisions delete --id N": "1 decision(s) deleted" (`count` of them).
inline FakeAnswer decisionDeleted(int count = 1) {
    return logged(toolLog("info", std::to_string(count) + " decision(s) deleted"));
}

// "bouncers add NAME -o raw": the key on standard output, without a line feed.
inline FakeAnswer bouncerAdded(std::string_view key = SomeKey) {
    FakeAnswer answer;
    answer.Stdout = std::string(key);
    return answer;
}

inline FakeAnswer bouncerDeleted(std::string_view name) {
    return logged(toolLog("info", NoCentralAPI) +
                  toolLog("info", "bouncer '" + std::string(name) + "' deleted successfully"));
}

inline FakeAnswer machineDeleted(std::string_view machineID) {
    return logged(toolLog("info", NoCentralAPI) +
                  toolLog("info", "machine '" + std::string(machineID) + "' deleted successfully"));
}

inline FakeAnswer machineValidated(std::string_view machineID) {
    return logged(toolLog("info", NoCentralAPI) +
                  toolLog("info", "machine '" + std::string(machineID) + "' validated successfully"));
}

// "KIND install NAME", "KIND remove NAME", "KIND upgrade NAME".
inline FakeAnswer hubInstalled(std::string_view kind, std::string_view name) {
    return logged(toolLog("info", "Enabled " + std::string(kind) + " : " + std::string(name)) +
                  toolLog("info", "Enabled " + std::string(name)) + toolLog("info", Reload));
}

inline FakeAnswer hubRemoved(std::string_view name) {
    return logged(toolLog("info", "Removed symlink [" + std::string(name) + "] : /etc/crowdsec/scenarios/item.yaml") +
                  toolLog("info", Reload));
}

inline FakeAnswer hubUpgraded(std::string_view name) {
    return logged(toolLog("info", std::string(name) + " : up-to-date") +
                  toolLog("info", "Item '" + std::string(name) + "' is up-to-date") + toolLog("info", Reload));
}

// "hub update" and "hub upgrade".
inline FakeAnswer hubIndexUpdated() {
    return logged(toolLog("info", "Wrote new 712340 bytes index to /etc/crowdsec/hub/.index.json"));
}

inline FakeAnswer hubItemsUpgraded() {
    return logged(toolLog("info", "Upgrading collections") + toolLog("info", "All collections are already up-to-date") +
                  toolLog("info", "Upgrading parsers") + toolLog("info", "Upgrading scenarios") +
                  toolLog("info", "Upgrading postoverflows"));
}

// The answer of success of the change that `args` makes, as the commands Palisor runs spell
// them; nullopt for anything else (a listing, an unknown command).
inline std::optional<FakeAnswer> successFor(const std::vector<std::string>& args) {
    auto is = [&](std::initializer_list<std::string_view> words) {
        if (args.size() < words.size()) return false;
        size_t i = 0;
        for (std::string_view word : words) {
            if (args[i++] != word) return false;
        }
        return true;
    };
    bool hubKind = !args.empty() && (args[0] == "collections" || args[0] == "parsers" || args[0] == "scenarios" ||
                                     args[0] == "postoverflows");
    if (is({"decisions", "add"})) return decisionAdded();
    if (is({"decisions", "delete"})) return decisionDeleted();
    if (args.size() >= 3 && is({"bouncers", "add"})) return bouncerAdded();
    if (args.size() == 3 && is({"bouncers", "delete"})) return bouncerDeleted(args[2]);
    if (args.size() == 3 && is({"machines", "delete"})) return machineDeleted(args[2]);
    if (args.size() == 3 && is({"machines", "validate"})) return machineValidated(args[2]);
    if (hubKind && args.size() == 3 && args[1] == "install") return hubInstalled(args[0], args[2]);
    if (hubKind && args.size() == 3 && args[1] == "remove") return hubRemoved(args[2]);
    if (hubKind && args.size() == 3 && args[1] == "upgrade") return hubUpgraded(args[2]);
    if (args.size() == 2 && is({"hub", "update"})) return hubIndexUpdated();
    if (args.size() == 2 && is({"hub", "upgrade"})) return hubItemsUpgraded();
    return std::nullopt;
}

}  // namespace cscliAnswers
}  // namespace palisor::fakes
