// Bouncers and machines pages. Last pulls and heartbeats are shown relative to the page's moment,
// "never" for an agent that has not been seen since its registration, and "stale" past the
// stale_after_minutes setting; a listing that fails says "engine unreachable".
#include "handlers/registrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "handlers/format.h"
#include "handlers/validation.h"
#include "middleware/session.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto ListTimeout = 15s;
constexpr auto AddTimeout = 30s;  // the registration and the listing after it
constexpr auto ChangeTimeout = 15s;
constexpr std::string_view BouncersPath = "/bouncers";
constexpr std::string_view NewKeyPath = "/bouncers/new";
constexpr std::string_view MachinesPath = "/machines";
// The reads these pages make, as the engine snapshot remembers their last good answers.
constexpr std::string_view BouncersSource = "bouncers";
constexpr std::string_view MachinesSource = "machines";

// The steps every POST of these pages starts with; false when the request has been answered.
// `kept` names the fields a refused form gives back to the page.
bool postPreamble(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view pagePath,
                  std::initializer_list<std::string_view> kept = {}) {
    if (!formPostPreamble(w, r, FormBodyLimit, pagePath, kept)) return false;
    if (!deps.CLIAvailable) {
        flashRedirect(w, r, pagePath, "error", "cscli not available");
        return false;
    }
    return true;
}

// Checks `field` with `pattern`, runs `change` under its time limit and reports what became of it.
struct Change {
    std::string_view pagePath;
    std::string_view field;
    const NamePattern& pattern;
    std::string_view refusal;
    std::string_view failure;  // "failed to ... : " prefix
    std::string_view success;  // "... %q deleted" without the name
    std::string_view noun;     // "bouncer", "machine": what an unknown outcome asks to check
    std::string_view done;     // "deleted", "validated"
};

// `refuse`, when given, may turn a well-formed name down before anything runs: its words are the
// error flash.
using Refusal = std::function<std::optional<std::string>(const Context&, const std::string&)>;

void runChange(http::ResponseWriter& w, http::Request& r, const Deps& deps, const Change& c,
               const std::function<crowdsec::WriteOutcome(const Context&, const std::string&)>& change,
               const Refusal& refuse = {}) {
    if (!postPreamble(w, r, deps, c.pagePath)) return;
    std::string name = r.form().get(c.field);
    if (!c.pattern.matches(name)) {
        flashRedirect(w, r, c.pagePath, "error", c.refusal);
        return;
    }
    auto ctx = Context::withTimeout(r.context(), ChangeTimeout);
    CancelGuard cancel(ctx);
    if (refuse) {
        if (std::optional<std::string> why = refuse(ctx, name)) {
            flashRedirect(w, r, c.pagePath, "error", *why);
            return;
        }
    }
    crowdsec::WriteOutcome outcome = change(ctx, name);
    std::string subject = fmt::format("{} {}", c.noun, quote(name));
    recordOutcome(*deps.Audit, r, {{std::string(c.field), name}}, outcome, subject);
    // The dashboard's counters of bouncers and machines are asked for again.
    if (outcome.state != crowdsec::WriteState::NotDone) deps.Engine->invalidateCounters();
    switch (outcome.state) {
        case crowdsec::WriteState::NotDone: {
            std::string words = outcome.checked() ? outcomeWords(outcome, subject) : failureWords(*outcome.failure);
            flashRedirect(w, r, c.pagePath, "error", fmt::format("{}: {}", c.failure, words));
            return;
        }
        case crowdsec::WriteState::Unknown:
            flashRedirect(
                w, r, c.pagePath, "warning",
                fmt::format("Whether {} was {} is not known: {}", subject, c.done, outcomeWords(outcome, subject)));
            return;
        case crowdsec::WriteState::Done:
            break;
    }
    std::string checked =
        outcome.failure ? fmt::format(" Known by a check: {}.", outcomeWords(outcome, subject)) : std::string();
    flashRedirect(w, r, c.pagePath, "success",
                  fmt::format(fmt::runtime(c.success), quote(name)) + (checked.empty() ? "" : "." + checked));
}

// Why no machine is deleted while cscli's own is unknown.
constexpr std::string_view CscliMachineUnknown =
    "the machine cscli signs in with cannot be told (its credentials file could not be read; the log says why), "
    "and deleting it would cut cscli, and the pages that use it, off the Local API.";

// Whether the guard passes `name` to cscli; when it does not (or `always`), the command that
// does the deletion by hand.
Unmanageable guardOf(const NamePattern& rule, std::string_view kind, std::string_view name, bool always = false) {
    Unmanageable guard;
    guard.Manageable = rule.matches(name);
    if (!guard.Manageable || always) {
        // A name that begins with "-" would be read as an option.
        guard.Command = fmt::format("cscli {} delete {}{}", kind, name.starts_with('-') ? "-- " : "", shellQuote(name));
    }
    return guard;
}

std::vector<BouncerRow> bouncerRows(std::vector<crowdsec::Bouncer> bouncers, std::chrono::minutes staleAfter) {
    crowdsec::EngineTime now = crowdsec::engineNow();
    std::vector<BouncerRow> rows;
    rows.reserve(bouncers.size());
    for (crowdsec::Bouncer& b : bouncers) {
        // The engine writes the registration time into last_pull when it registers a bouncer, and
        // rewrites created_at at every pull, so neither time tells whether one came; the address
        // it records at the first pull does.
        SeenTime pulled = seenTime(b.LastPull, !b.IPAddress.empty(), b.CreatedAt, now, staleAfter);
        Unmanageable guard = guardOf(crowdsec::BouncerName, "bouncers", b.Name);
        rows.push_back(BouncerRow{std::move(b), std::move(pulled), std::move(guard)});
    }
    return rows;
}

// A page listed through cscli: the page data and its flash; when cscli is there, what `list` reads
// within ListTimeout handed to `fill` (with the context, for more reads) and the source marked
// answered, or the account of the engine in its place; rendered as `view`.
template <class Data, class List, class Fill>
void cscliListPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, Data& data, std::string_view title,
                   std::string_view source, std::string_view view, List list, Fill fill) {
    static_cast<PageData&>(data) = NewPageData(r, std::string(title), deps);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) data.Flash = std::move(flash);
    if (deps.CLIAvailable) {
        auto ctx = Context::withTimeout(r.context(), ListTimeout);
        CancelGuard cancel(ctx);
        auto listed = list(ctx);
        if (listed) {
            deps.Engine->answered(source);
            fill(ctx, std::move(*listed));
        } else {
            data.Down = engineDown(deps, source, title, listed.error());
        }
        // The listing is itself one of the owner's commands: what it just taught.
        data.CLINoRights = cliNoRights(deps);
    }
    deps.Renderer->Render(w, view, data);
}

}  // namespace

BouncersHandler NewBouncersHandler(Deps deps) { return BouncersHandler(std::move(deps)); }
MachinesHandler NewMachinesHandler(Deps deps, std::string palisorMachine) {
    return MachinesHandler(std::move(deps), std::move(palisorMachine));
}

MachinesHandler::MachinesHandler(Deps d, std::string palisorMachineID)
    : PageHandler(std::move(d)), palisorMachine(std::move(palisorMachineID)) {}

MachinesHandler::OwnMachines MachinesHandler::ownMachines(const Context& ctx) const {
    OwnMachines own;
    if (deps.CLIAvailable) {
        std::lock_guard lock(clientLogin->mu);
        auto age = std::chrono::steady_clock::now() - clientLogin->readAt;
        bool stale = !clientLogin->tried ||
                     age > (clientLogin->login ? std::chrono::seconds(ClientLoginReuse) : ClientLoginRetry);
        if (stale) {
            auto login = deps.CLI->ClientLogin(ctx);
            if (!login) log::warn(fmt::format("machines: cscli's own machine is unknown: {}", login.error().text()));
            clientLogin->login = login ? std::optional<std::string>(std::move(*login)) : std::nullopt;
            clientLogin->readAt = std::chrono::steady_clock::now();
            clientLogin->tried = true;
        }
        if (clientLogin->login) {
            own.byId[*clientLogin->login] = "cscli";
        } else {
            own.cscliKnown = false;
        }
    }
    // Palisor's own last: when both sign in as one machine, Palisor is named.
    if (!palisorMachine.empty()) own.byId[palisorMachine] = "Palisor";
    return own;
}

void BouncersHandler::List(http::ResponseWriter& w, http::Request& r) const {
    BouncersData data;
    cscliListPage(
        w, r, deps, data, "Bouncers", BouncersSource, "bouncers",
        [&](const Context& ctx) { return deps.CLI->ListBouncers(ctx); },
        [&](const Context&, std::vector<crowdsec::Bouncer> bouncers) {
            data.Bouncers = bouncerRows(std::move(bouncers), deps.StaleAfter);
        });
}

void BouncersHandler::Add(http::ResponseWriter& w, http::Request& r) const {
    if (!postPreamble(w, r, deps, BouncersPath, {"name"})) return;
    std::string name = r.form().get("name");
    if (!crowdsec::BouncerName.matches(name)) {
        flashRedirect(w, r, BouncersPath, "error", "invalid name: use 1-64 alphanumeric/dash/underscore characters");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), AddTimeout);
    CancelGuard cancel(ctx);
    auto added = deps.CLI->AddBouncer(ctx, name);
    if (!added) {
        reportLostKey(w, r, name, crowdsec::settle(added.error(), [&](const Context& check) {
                          return crowdsec::checkBouncer(*deps.CLI, check, name, true);
                      }));
        return;
    }
    deps.Audit->record(r, {{"name", name}}, Ok());
    auto ticket = reveals->keep(middleware::CSRFFromContext(r), added->Name, std::move(added->APIKey));
    if (!ticket) {
        flashRedirect(w, r, BouncersPath, "error",
                      fmt::format("Bouncer {} was registered, but its key cannot be shown ({}); delete it and "
                                  "register it again",
                                  quote(name), ticket.error().text()));
        return;
    }
    // A redirect, so that reloading the page that shows the key never posts the form again.
    http::Redirect(w, r, fmt::format("{}?ticket={}", NewKeyPath, *ticket), http::StatusCode::SeeOther);
}

void BouncersHandler::reportLostKey(http::ResponseWriter& w, http::Request& r, const std::string& name,
                                    const crowdsec::WriteOutcome& outcome) const {
    std::string subject = fmt::format("bouncer {}", quote(name));
    if (outcome.state != crowdsec::WriteState::NotDone) deps.Engine->invalidateCounters();
    switch (outcome.state) {
        case crowdsec::WriteState::NotDone: {
            recordOutcome(*deps.Audit, r, {{"name", name}}, outcome, subject);
            std::string words = outcome.checked() ? outcomeWords(outcome, subject) : failureWords(*outcome.failure);
            flashRedirect(w, r, BouncersPath, "error", "failed to add bouncer: " + words);
            return;
        }
        case crowdsec::WriteState::Unknown:
            recordOutcome(*deps.Audit, r, {{"name", name}}, outcome, subject);
            flashRedirect(w, r, BouncersPath, "warning",
                          fmt::format("Whether bouncer {} was registered is not known: {}. If it was, its API key was "
                                      "not received: delete it and register it again.",
                                      quote(name), outcomeWords(outcome, subject)));
            return;
        case crowdsec::WriteState::Done:
            break;
    }
    // Registered, but the key it was given never arrived: it cannot be used, nor shown again.
    logOutcome(outcome, subject);
    std::string words = outcomeWords(outcome, subject);
    deps.Audit->record(r, {{"name", name}}, words + "; its API key was not received", true);
    flashRedirect(w, r, BouncersPath, "error",
                  fmt::format("Bouncer {} was registered, but its API key was not received ({}): delete it and "
                              "register it again",
                              quote(name), words));
}

void BouncersHandler::NewKey(http::ResponseWriter& w, http::Request& r) const {
    // A HEAD (a link checker, say) must not use up the one look at the key.
    if (r.method() == "HEAD") {
        w.writeHeader(http::StatusCode::Ok);
        return;
    }
    auto taken = reveals->take(middleware::CSRFFromContext(r), r.query().get("ticket"));
    if (!taken) {
        flashRedirect(w, r, BouncersPath, "info",
                      fmt::format("This key can no longer be shown: a new bouncer's key is shown once, within {} "
                                  "minutes of its registration, to the session that registered it",
                                  KeyRevealLifetime.count()));
        return;
    }
    if (!taken->key) {
        flashRedirect(w, r, BouncersPath, "info",
                      fmt::format("The API key of bouncer {} was shown once and is not kept. If it was not copied, "
                                  "delete the bouncer and register it again.",
                                  quote(taken->name)));
        return;
    }
    deps.Engine->invalidateCounters();
    BouncersData data;
    static_cast<PageData&>(data) = NewPageData(r, "Bouncers", deps);
    // The navigation marks the bouncers on the page of a new key too.
    data.CurrentPath = std::string(BouncersPath);
    auto ctx = Context::withTimeout(r.context(), ListTimeout);
    CancelGuard cancel(ctx);
    // The key matters more than the table: a listing that fails says so in the table's place.
    if (deps.CLIAvailable) {
        if (auto bouncers = deps.CLI->ListBouncers(ctx)) {
            deps.Engine->answered(BouncersSource);
            data.Bouncers = bouncerRows(std::move(*bouncers), deps.StaleAfter);
        } else {
            data.Down = engineDown(deps, BouncersSource, "Bouncers", bouncers.error());
        }
    }
    data.NewBouncer = crowdsec::AddBouncerResult{std::move(taken->name), std::move(*taken->key)};
    // Shown once: keep it out of every cache.
    w.header().set("Cache-Control", "no-store");
    deps.Renderer->Render(w, "bouncers", data);
}

void BouncersHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    runChange(w, r, deps,
              {BouncersPath, "name", crowdsec::BouncerName, "invalid bouncer name", "failed to delete bouncer",
               "Bouncer {} deleted", "bouncer", "deleted"},
              [this](const Context& ctx, const std::string& name) {
                  return crowdsec::settle(deps.CLI->DeleteBouncer(ctx, name), [&](const Context& check) {
                      return crowdsec::checkBouncer(*deps.CLI, check, name, false);
                  });
              });
}

void MachinesHandler::List(http::ResponseWriter& w, http::Request& r) const {
    MachinesData data;
    cscliListPage(
        w, r, deps, data, "Machines", MachinesSource, "machines",
        [&](const Context& ctx) { return deps.CLI->ListMachines(ctx); },
        [&](const Context& ctx, std::vector<crowdsec::Machine> machines) {
            crowdsec::EngineTime now = crowdsec::engineNow();
            data.Machines.reserve(machines.size());
            for (crowdsec::Machine& m : machines) {
                // The engine rewrites a machine's created_at at each sign-in: it is no registration
                // time to compare with.
                SeenTime heartbeat = seenTime(m.LastHeartbeat, true, "", now, deps.StaleAfter);
                Unmanageable guard = guardOf(crowdsec::MachineID, "machines", m.MachineID);
                data.Machines.push_back(MachineRow{std::move(m), std::move(heartbeat), std::move(guard)});
            }
            OwnMachines own = ownMachines(ctx);
            data.OwnMachines = std::move(own.byId);
            if (!own.cscliKnown) data.OwnUnknown = std::string(CscliMachineUnknown);
        });
}

void MachinesHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    runChange(
        w, r, deps,
        {MachinesPath, "id", crowdsec::MachineID, "invalid machine id", "failed to delete machine",
         "Machine {} deleted", "machine", "deleted"},
        [this](const Context& ctx, const std::string& id) {
            return crowdsec::settle(deps.CLI->DeleteMachine(ctx, id), [&](const Context& check) {
                return crowdsec::checkMachine(*deps.CLI, check, id, crowdsec::MachineWanted::Gone);
            });
        },
        [this](const Context& ctx, const std::string& id) -> std::optional<std::string> {
            // In any case: a database of another kind than SQLite may match names regardless of it.
            OwnMachines own = ownMachines(ctx);
            auto found =
                std::find_if(own.byId.begin(), own.byId.end(), [&](const auto& m) { return equalFold(m.first, id); });
            if (found == own.byId.end()) {
                if (own.cscliKnown) return std::nullopt;
                return fmt::format("Machine {} was not deleted: {} If it is not that machine, delete it with: {}",
                                   quote(id), CscliMachineUnknown,
                                   guardOf(crowdsec::MachineID, "machines", id, true).Command);
            }
            if (found->second == "Palisor") {
                return fmt::format(
                    "Machine {} was not deleted: it is Palisor's own machine (crowdsec_api_login). "
                    "Without it Palisor can no longer sign in to the Local API, nor start.",
                    quote(id));
            }
            return fmt::format(
                "Machine {} was not deleted: it is the machine cscli signs in with (the engine's "
                "local_api_credentials.yaml). Without it cscli, and the pages that use it, stop "
                "working.",
                quote(id));
        });
}

void MachinesHandler::Validate(http::ResponseWriter& w, http::Request& r) const {
    runChange(w, r, deps,
              {MachinesPath, "id", crowdsec::MachineID, "invalid machine id", "failed to validate machine",
               "Machine {} validated", "machine", "validated"},
              [this](const Context& ctx, const std::string& id) {
                  return crowdsec::settle(deps.CLI->ValidateMachine(ctx, id), [&](const Context& check) {
                      return crowdsec::checkMachine(*deps.CLI, check, id, crowdsec::MachineWanted::Validated);
                  });
              });
}

}  // namespace palisor::handlers
