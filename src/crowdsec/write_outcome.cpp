// The outcome of a write, and the looks at the engine that settle one whose answer did not.
#include "crowdsec/write_outcome.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "crowdsec/engine_time.h"

namespace palisor::crowdsec {
namespace {

// What a decisions command of cscli, itself a client of the Local API, says became of its request,
// read from the tool's own words for a failure (Go's HTTP client names the request it failed:
// 'Delete "http://127.0.0.1:8080/v1/decisions/5": EOF').
enum class ToolRequest {
    NotSent,  // refused before sending: a local check ("01.2.3.4 isn't a valid ip"), no connection, no sign-in
    Refused,  // the Local API answered with a refusal ("API error: decision with id '999' doesn't exist")
    Lost,     // sent, and no answer came back: the engine may have acted, or act later
};

ToolRequest toolRequest(std::string_view complaint) {
    if (complaint.find("API error:") != std::string_view::npos) return ToolRequest::Refused;
    bool named =
        complaint.find("\"http://") != std::string_view::npos || complaint.find("\"https://") != std::string_view::npos;
    if (!named) return ToolRequest::NotSent;
    // The request itself never left: no connection, or its sign-in failed first.
    for (std::string_view unsent : {"connect: connection refused", "no such host", "could not get jwt token"}) {
        if (complaint.find(unsent) != std::string_view::npos) return ToolRequest::NotSent;
    }
    return ToolRequest::Lost;
}

// What an alert's answer says of one of its decisions: not there, or the time it has left.
struct HeldDecision {
    bool held = false;
    std::chrono::nanoseconds left{0};
};

Status readHeldDecision(std::string_view body, int64_t decisionId, HeldDecision& out) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto error = parser.parse(body.data(), body.size()).get(root); error != simdjson::SUCCESS) {
        return Error(fmt::format("the alert's answer is not JSON: {}", simdjson::error_message(error)));
    }
    simdjson::dom::array decisions;
    if (root["decisions"].get(decisions) != simdjson::SUCCESS) return Ok();  // none (or null)
    for (simdjson::dom::element decision : decisions) {
        int64_t id = 0;
        if (decision["id"].get(id) != simdjson::SUCCESS || id != decisionId) continue;
        std::string_view duration;
        if (decision["duration"].get(duration) != simdjson::SUCCESS) {
            return Error(fmt::format("decision {} has no duration in the alert's answer", decisionId));
        }
        auto left = parseEngineDuration(duration);
        if (!left) {
            return Error(fmt::format("decision {} has a duration that does not read: {}", decisionId, quote(duration)));
        }
        out = {true, *left};
        return Ok();
    }
    return Ok();
}

bool matches(const AlertIndex& index, const IndexedDecision& d, const DecisionInput& input) {
    return d.value == input.Value && equalFold(index.text(d.scope), input.Scope) && index.text(d.type) == input.Type &&
           equalFold(index.text(d.origin), "cscli");
}

}  // namespace

bool mayHaveActed(const Error& error) {
    if (const CliFailure* run = error.as<CliFailure>()) {
        switch (run->End) {
            case RunEnd::NotStarted:
                return false;
            case RunEnd::Unsettled:
                return true;
            case RunEnd::Refused:
                // The decisions commands reach the Local API themselves: their failure may be its lost answer.
                if (run->Command.starts_with("decisions ")) {
                    return toolRequest(operatorMessage(error)) == ToolRequest::Lost;
                }
                return false;
        }
    }
    if (const LapiError* answer = error.as<LapiError>()) return answer->status >= 500;
    if (const LapiRequestError* request = error.as<LapiRequestError>()) return request->sent;
    // An answer too large, or one of success that did not read: something answered for the engine.
    return error.as<AnswerTooLarge>() != nullptr || error.as<UndecodedAnswer>() != nullptr;
}

bool mayStillAct(const Error& error) {
    if (const CliFailure* run = error.as<CliFailure>()) {
        if (!run->Command.starts_with("decisions ")) return false;
        // Stopped from here, or ended by a request that got no answer; not one that ended with an
        // answer, even of the wrong shape.
        if (run->End == RunEnd::Unsettled) return run->Unexpected.empty();
        return run->End == RunEnd::Refused && toolRequest(operatorMessage(error)) == ToolRequest::Lost;
    }
    if (error.as<LapiError>() != nullptr || error.as<AnswerTooLarge>() != nullptr ||
        error.as<UndecodedAnswer>() != nullptr) {
        return false;
    }
    const LapiRequestError* request = error.as<LapiRequestError>();
    return request != nullptr && request->sent;
}

WriteOutcome settle(const Status& write, const Check& check) {
    WriteOutcome outcome;
    if (write) return outcome;
    outcome.failure = write.error();
    if (!mayHaveActed(write.error()) || !check) {
        outcome.state = WriteState::NotDone;
        return outcome;
    }
    Context checking = Context::withTimeout(Context::background(), OutcomeCheckTimeout);
    CancelGuard cancel(checking);
    Result<Finding> finding = check(checking);
    if (!finding) {
        outcome.state = WriteState::Unknown;
        outcome.checkFailure = finding.error();
        return outcome;
    }
    outcome.state = finding->done                ? WriteState::Done
                    : mayStillAct(write.error()) ? WriteState::Unknown
                                                 : WriteState::NotDone;
    outcome.found = std::move(finding->found);
    return outcome;
}

Result<Finding> checkAlertGone(LAPIClient& lapi, const Context& ctx, int64_t id) {
    auto row = lapi.GetAlertRow(ctx, id);
    if (row) return Finding{false, fmt::format("the engine still holds alert {}", id)};
    if (row.error().code() == ErrorCode::NotFound) {
        return Finding{true, fmt::format("the engine no longer holds alert {}", id)};
    }
    return row.error();
}

Result<Finding> checkDecisionGone(LAPIClient& lapi, const Context& ctx, int64_t alertId, int64_t decisionId) {
    HeldDecision held;
    LAPIClient::Decoder decode = [&](std::string_view body) { return readHeldDecision(body, decisionId, held); };
    Status read = lapi.doJSON(ctx, "GET", "/v1/alerts/" + std::to_string(alertId), nullptr, &decode);
    if (!read) {
        if (read.error().code() == ErrorCode::NotFound) {
            return Finding{true, fmt::format("alert {}, which held decision {}, is gone", alertId, decisionId)};
        }
        return read.error();
    }
    if (!held.held) return Finding{true, fmt::format("alert {} no longer holds decision {}", alertId, decisionId)};
    if (held.left.count() <= 0) return Finding{true, fmt::format("decision {} is no longer in force", decisionId)};
    return Finding{false, fmt::format("decision {} is still in force ({} left)", decisionId,
                                      durationText(std::chrono::floor<std::chrono::seconds>(held.left)))};
}

std::set<int64_t> alertsHolding(const AlertIndex& index, const DecisionInput& input) {
    std::set<int64_t> holding;
    for (const IndexedAlert& a : index.alerts) {
        for (const IndexedDecision& d : *a.decisions) {
            if (matches(index, d, input)) holding.insert(a.key.id);
        }
    }
    return holding;
}

Result<Finding> checkDecisionAdded(EngineSnapshot& engine, const Context& ctx, const DecisionInput& input,
                                   const std::set<int64_t>& before) {
    engine.invalidate();
    PALISOR_ASSIGN_OR_RETURN(auto index, engine.alerts(ctx, std::chrono::seconds(0)));
    EngineTime now = engineNow();
    for (const IndexedAlert& a : index->alerts) {
        if (before.contains(a.key.id)) continue;
        for (const IndexedDecision& d : *a.decisions) {
            if (d.until > now && matches(*index, d, input)) {
                return Finding{
                    true, fmt::format("the engine holds a new {} on {} (decision {})", input.Type, input.Value, d.id)};
            }
        }
    }
    return Finding{false, fmt::format("the engine holds no new {} on {}", input.Type, input.Value)};
}

Result<Finding> checkBouncer(const CLIClient& cli, const Context& ctx, const std::string& name, bool wanted) {
    PALISOR_ASSIGN_OR_RETURN(auto bouncers, cli.ListBouncers(ctx));
    bool present = false;
    for (const Bouncer& b : bouncers) present = present || b.Name == name;
    std::string found = present ? fmt::format("bouncer {} is registered", quote(name))
                                : fmt::format("no bouncer {} is registered", quote(name));
    return Finding{present == wanted, std::move(found)};
}

Result<Finding> checkMachine(const CLIClient& cli, const Context& ctx, const std::string& id, MachineWanted wanted) {
    PALISOR_ASSIGN_OR_RETURN(auto machines, cli.ListMachines(ctx));
    const Machine* machine = nullptr;
    for (const Machine& m : machines) {
        if (m.MachineID == id) machine = &m;
    }
    if (machine == nullptr) {
        return Finding{wanted == MachineWanted::Gone, fmt::format("no machine {} is registered", quote(id))};
    }
    if (wanted == MachineWanted::Gone) return Finding{false, fmt::format("machine {} is still registered", quote(id))};
    return Finding{machine->IsValidated,
                   fmt::format("machine {} is {}", quote(id), machine->IsValidated ? "validated" : "not validated")};
}

Result<Finding> checkHubItem(const CLIClient& cli, const Context& ctx, HubKind kind, HubAction action,
                             const std::string& name) {
    PALISOR_ASSIGN_OR_RETURN(auto item, cli.InspectHubItem(ctx, kind, name));
    switch (action) {
        case HubAction::Install:
            return Finding{item.Installed,
                           fmt::format("{} is {}", name, item.Installed ? "installed" : "not installed")};
        case HubAction::Remove:
            return Finding{!item.Installed,
                           fmt::format("{} is {}", name, item.Installed ? "still installed" : "not installed")};
        case HubAction::Upgrade:
            break;
    }
    if (item.UpToDate) return Finding{true, fmt::format("{} is up to date (version {})", name, item.LocalVersion)};
    return Finding{false, fmt::format("{} stays at version {}", name, item.LocalVersion)};
}

}  // namespace palisor::crowdsec
