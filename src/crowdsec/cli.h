// CLIClient: the engine's `cscli` tool run as a child process, for decisions, bouncers, machines,
// hub items and metrics. Every argument vector passes a guard (validateArgs) before anything is
// started; the tool runs without a shell under the caller's deadline, capped at 20 seconds.
//
//   auto cli = NewCLIClient(config.CscliPath);
//   auto decisions = cli->ListDecisions(ctx, {.Limit = 10});
//   if (!decisions) flash(decisions.error().text());   // "cscli decisions list ...: exit status 1 — ..."
//
// No answer is taken on trust: every operation checks that the tool's answer has the shape its
// command gives (a key of the engine's form, JSON of the expected shape, the tool's line of
// success, no error line) and fails otherwise, whatever the exit status; the words of such a
// failure quote the answer's first line (operatorMessage), and runEnd (cli_errors.h) tells a
// refusal from a run whose outcome is not known.
//
// The commands that need the engine's owner (crowdsec/owner_commands.h) take the client's
// OwnerRoad: through the palisor-cscli helper's socket when it listens, else run as they are. The client remembers
// whether the last of them was refused for want of rights (rightsProblem), which the pages, the
// health answer and the start-up report.
//
// The client holds the path, the output cap, the road and that memory, and is safe to share
// between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/owner_commands.h"
#include "crowdsec/records.h"

namespace palisor::crowdsec {

// Every run of the tool ends after this long, whatever the caller's deadline allows.
inline constexpr std::chrono::seconds CscliRunLimit{20};
// The metrics operation's own deadline (the run limit above still applies inside it).
inline constexpr std::chrono::seconds MetricsTimeout{30};

// What the hub pages change on one item.
enum class HubAction { Install, Remove, Upgrade };

// How the commands of the engine's owner run: through the helper at `Socket` while one listens
// there (crowdsec/owner_socket.h), else directly, as this process (root, or the engine's owner).
struct OwnerRoad {
    std::string Socket;  // empty: always directly
};

// The road of this process: directly for root, else through OwnerSocket.
OwnerRoad FindOwnerRoad();

struct MetricsOutput {
    std::vector<MetricsSection> Sections;
    std::string Raw;
};

// What a run printed on its two streams: some commands (version, simulation status, lapi status)
// answer on standard error, through their log.
struct ToolOutput {
    std::string Stdout;
    std::string Stderr;
};

class CLIClient {
public:
    explicit CLIClient(std::string path) : cscliPath(std::move(path)) {}

    // The most a run may write to either stream (the setting max_engine_answer_mb); a run that
    // writes more is killed. Set before the client is shared.
    void setMaxOutputBytes(size_t bytes) { maxOutput = bytes; }
    // The road of the owner's commands (directly until set). Set before the client is shared.
    void setOwnerRoad(OwnerRoad road) { owner = std::move(road); }
    const OwnerRoad& ownerRoad() const { return owner; }

    // The words of the latest refusal for want of rights ("cscli may not open the engine's
    // database: ...; run `systemctl enable --now palisor-cscli.socket` to allow it") of an owner's
    // command that has not run since, or nullopt. A refusal stands until that same command runs:
    // a bouncer list that works says nothing of a hub change.
    std::optional<std::string> rightsProblem() const;
    // Runs the owner's read (the bouncer list) to learn whether the owner's commands work; its
    // failure, if any (rightsProblem then says whether it was the rights).
    Status CheckOwnerRights(const Context& ctx) const;

    Result<std::vector<Decision>> ListDecisions(const Context& ctx, const DecisionFilter& filter) const;
    Status AddDecision(const Context& ctx, const DecisionInput& input) const;
    Status DeleteDecision(const Context& ctx, int64_t id) const;

    Result<std::vector<Bouncer>> ListBouncers(const Context& ctx) const;
    Result<AddBouncerResult> AddBouncer(const Context& ctx, const std::string& name) const;
    Status DeleteBouncer(const Context& ctx, const std::string& name) const;

    Result<std::vector<Machine>> ListMachines(const Context& ctx) const;
    // The machine cscli itself signs in with at the Local API: the login of the credentials file
    // that the engine's configuration names ("config show -o json", API.Client.
    // CredentialsFilePath). Only that line is kept; the file's bytes (its password) are wiped.
    Result<std::string> ClientLogin(const Context& ctx) const;
    Status DeleteMachine(const Context& ctx, const std::string& machineID) const;
    Status ValidateMachine(const Context& ctx, const std::string& machineID) const;

    // Every item of the local hub index of `kind`, installed or not ("KIND list -a -o json").
    Result<std::vector<HubItem>> ListHubItems(const Context& ctx, HubKind kind) const;
    // One item of `kind` in full ("KIND inspect NAME -o json").
    Result<HubItemDetail> InspectHubItem(const Context& ctx, HubKind kind, const std::string& name) const;
    // "KIND install|remove|upgrade NAME". Postoverflows are not installed or removed from here
    // (refused before cscli runs); an upgrade brings one installed item to the hub's latest
    // version (cscli leaves a tainted item as it is and still succeeds).
    Status ChangeHubItem(const Context& ctx, HubKind kind, HubAction action, const std::string& name) const;
    // "hub update", then "hub upgrade" only when the update succeeded.
    Status HubUpdate(const Context& ctx) const;

    // The sections parsed from `cscli metrics` and the raw text; no sections and an empty text
    // on failure.
    Result<MetricsOutput> GetMetrics(const Context& ctx) const;

    // Inner operations, public for the tests. `run` guards `args` (validateArgs), runs the tool
    // and returns what it printed when it ended with exit status 0 and logged no error, fatal or
    // panic line (the engine's cscli logs some failures at level error and exits 0); on failure
    // "cscli <args>: <cause> — <standard error>", with a CliFailure payload (cli_errors.h).
    Result<ToolOutput> run(const Context& ctx, const std::vector<std::string>& args) const;

    const std::string& path() const { return cscliPath; }

private:
    // Remembers what a run of the owner's command `form` (nullptr: no such command) taught about
    // the rights: a refusal, or, with no failure, that it ran.
    void noteRights(const OwnerCommand* form, const Error* failed) const;

    // The refusals of owner's commands that have not run since, by form, the latest last; shared
    // by copies of the client.
    struct Rights {
        std::mutex mu;
        std::vector<std::pair<std::string_view, std::string>> refused;
    };

    std::string cscliPath;
    size_t maxOutput = size_t{64} << 20;
    OwnerRoad owner;
    std::shared_ptr<Rights> rights = std::make_shared<Rights>();
};

// Builds a client; the path is not checked here (app::New judges once whether it exists).
std::shared_ptr<CLIClient> NewCLIClient(std::string cscliPath);

// The guard: a known subcommand first, then only flags (no control characters in them), known
// verbs, output words and plain words of [a-zA-Z0-9_./:@-].
Status validateArgs(const std::vector<std::string>& args);

// The name checks of the operations that take a name (the rules are in crowdsec/names.h): a
// bouncer name (1-64 of [a-zA-Z0-9_-], not beginning with "-"), a machine id and a hub item name
// (the safe alphabet, at most 255 characters, not beginning with "-").
Status validateName(std::string_view name);
Status validateMachineID(std::string_view machineID);
Status validateHubItemName(std::string_view name);

// A decision's duration as the pages write it: whole numbers, each followed by a unit among w
// (weeks), d, h, m and s, the larger units first and each at most once ("1d12h", "90m", "3600s");
// a count has at most MaxDurationDigits digits. nullopt for any other text.
inline constexpr size_t MaxDurationDigits = 15;
struct DurationParts {
    uint64_t weeks = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
};
std::optional<DurationParts> parseDurationParts(std::string_view text);

// The duration as the engine's cscli accepts it (Go's time.ParseDuration, which knows no days or
// weeks): the whole days and weeks of a parseDurationParts text are added to its hours ("7d" ->
// "168h", "1d12h" -> "36h", "1w30m" -> "168h30m"); anything else is passed unchanged.
std::string engineDuration(std::string_view duration);

// The reason of a decision added by hand, which the engine keeps as the decision's scenario: free
// text (words with spaces) of at most MaxReasonLength characters of valid UTF-8, without control
// characters. It reaches cscli as one argument ("--reason=TEXT"), never through a shell.
inline constexpr size_t MaxReasonLength = 128;
Status validateReason(std::string_view reason);

// The argument pattern ^[a-zA-Z0-9_./:@\-]+$ (whole text).
bool isSafeArg(std::string_view arg);

}  // namespace palisor::crowdsec
