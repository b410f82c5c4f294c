// What became of a change Palisor asked the engine for, known rather than guessed. A write that
// answered success is done; one that failed so that the engine cannot have made it (a refusal,
// nothing sent) is not done; one whose answer was lost, late or of the wrong shape may have been
// made all the same, so the engine is asked what it holds before anything is reported: done or
// not done by what it holds, unknown when even that look failed. A request the engine never
// answered may still reach it after the look (a slow or stopped engine acts on it when it goes on):
// not finding its change then is no proof, and the outcome stays unknown, with what was found.
//
//   WriteOutcome deleted = settle(lapi->DeleteAlert(ctx, 5), [&](const Context& check) {
//       return checkAlertGone(*lapi, check, 5);
//   });
//   if (deleted.done()) snapshot->forgetAlert(5);
//   audit(outcomeWords(deleted));   // "done (the Local API did not answer in time; checked: ...)"
//
// The checks run under a deadline of their own (OutcomeCheckTimeout), never the request's: that may
// be what ended the write, and the account must be given all the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "crowdsec/cli.h"
#include "crowdsec/lapi.h"
#include "crowdsec/records.h"
#include "crowdsec/snapshot.h"

namespace palisor::crowdsec {

// How long the look at the engine after a failed write may take.
inline constexpr std::chrono::seconds OutcomeCheckTimeout{10};

enum class WriteState { Done, NotDone, Unknown };

struct WriteOutcome {
    WriteState state = WriteState::Done;
    // The write's own failure (none when it answered success).
    std::optional<Error> failure;
    // What the look at the engine found, in words ("the engine no longer holds alert 5"); empty
    // when the outcome was not checked.
    std::string found;
    // Unknown: why the look could not tell (none when it found the change not made, but the
    // request may still reach the engine).
    std::optional<Error> checkFailure;

    bool done() const { return state == WriteState::Done; }
    bool checked() const { return !found.empty() || checkFailure.has_value(); }
};

// What a check found: whether the engine holds the change, and that in words.
struct Finding {
    bool done = false;
    std::string found;
};
using Check = std::function<Result<Finding>(const Context&)>;

// Whether the engine may have made a change whose call failed with `error`, read from its code and
// payload, never its text: a Local API answer of 500 or more (the engine, or a proxy in front of
// it, failed after the request arrived), a request sent but not answered whole, an answer too
// large or that did not decode; a cscli run stopped, answered in the wrong shape or ended without a
// reason; a decisions command of cscli whose request to the Local API got no answer (cscli is
// itself a client of the Local API, and says so in its words). Not: a refusal (4xx, the tool's own
// error line, the Local API's refusal in cscli's words), nothing sent, nothing run.
bool mayHaveActed(const Error& error);

// Whether a change whose call failed with `error` may still be made after the call gave up: a
// Local API request sent but never answered (a time-out, a cut connection), or a decisions command
// of cscli stopped, or failed otherwise than by the Local API's answer. Not: any answer, even a
// malformed one, and the cscli commands that change only the engine's files and database.
bool mayStillAct(const Error& error);

// The outcome of a write that ended with `write`: done on success; on a failure that mayHaveActed,
// what `check` finds within OutcomeCheckTimeout (unknown when it fails); else not done.
WriteOutcome settle(const Status& write, const Check& check);

// The checks. Each says what the engine holds now, in words for the operator.
//
// Alert `id` is gone (GET /v1/alerts/ID answers 404).
Result<Finding> checkAlertGone(LAPIClient& lapi, const Context& ctx, int64_t id);
// Decision `decisionId`, held by alert `alertId`, is no longer in force: the alert is gone, no
// longer holds it, or holds it expired (the engine keeps a deleted decision with its expiry set to
// the moment of deletion).
Result<Finding> checkDecisionGone(LAPIClient& lapi, const Context& ctx, int64_t alertId, int64_t decisionId);
// A decision like `input` (its value, scope and type, of origin cscli) is in force in an alert that
// `before` did not hold: the index read again for it.
Result<Finding> checkDecisionAdded(EngineSnapshot& engine, const Context& ctx, const DecisionInput& input,
                                   const std::set<int64_t>& before);
// Bouncer `name` is registered (`wanted`) or not.
Result<Finding> checkBouncer(const CLIClient& cli, const Context& ctx, const std::string& name, bool wanted);
// Machine `id` is gone, or registered and validated.
enum class MachineWanted { Gone, Validated };
Result<Finding> checkMachine(const CLIClient& cli, const Context& ctx, const std::string& id, MachineWanted wanted);
// Hub item `name` of `kind` is installed (Install), not installed (Remove) or up to date (Upgrade).
Result<Finding> checkHubItem(const CLIClient& cli, const Context& ctx, HubKind kind, HubAction action,
                             const std::string& name);

// The alerts of `index` that hold a decision like `input` (see checkDecisionAdded), in force or
// not: those a new one is told from.
std::set<int64_t> alertsHolding(const AlertIndex& index, const DecisionInput& input);

}  // namespace palisor::crowdsec
