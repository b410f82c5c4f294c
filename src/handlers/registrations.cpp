// Bouncers and machines pages.
#include "handlers/registrations.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "handlers/validation.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto ListTimeout = 15s;
constexpr auto AddTimeout = 30s;  // the registration and the listing after it
constexpr auto ChangeTimeout = 15s;
constexpr std::string_view BouncersPath = "/bouncers";
constexpr std::string_view MachinesPath = "/machines";

// The steps every POST of these pages starts with; false when the request has been answered.
bool postPreamble(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view pagePath) {
    if (!formPostPreamble(w, r, FormBodyLimit, pagePath)) return false;
    if (!deps.CLIAvailable) {
        flashRedirect(w, r, pagePath, "error", "cscli not available");
        return false;
    }
    return true;
}

// Checks `field` with `pattern`, runs `change` under its time limit and reports either way.
struct Change {
    std::string_view pagePath;
    std::string_view field;
    const NamePattern& pattern;
    std::string_view refusal;
    std::string_view failure;  // "failed to ... : " prefix
    std::string_view success;  // "... %q deleted" without the name
};

void runChange(http::ResponseWriter& w, http::Request& r, const Deps& deps, const Change& c,
               const std::function<Status(const Context&, const std::string&)>& change) {
    if (!postPreamble(w, r, deps, c.pagePath)) return;
    std::string name = r.form().get(c.field);
    if (!c.pattern.matches(name)) {
        flashRedirect(w, r, c.pagePath, "error", c.refusal);
        return;
    }
    auto ctx = Context::withTimeout(r.context(), ChangeTimeout);
    CancelGuard cancel(ctx);
    if (Status s = change(ctx, name); !s) {
        flashRedirect(w, r, c.pagePath, "error", fmt::format("{}: {}", c.failure, s.error().text()));
        return;
    }
    // The dashboard's counters of bouncers and machines are asked for again.
    deps.Engine->invalidateCounters();
    flashRedirect(w, r, c.pagePath, "success", fmt::format(fmt::runtime(c.success), quote(name)));
}

}  // namespace

BouncersHandler NewBouncersHandler(Deps deps) { return BouncersHandler(std::move(deps)); }
MachinesHandler NewMachinesHandler(Deps deps) { return MachinesHandler(std::move(deps)); }

void BouncersHandler::List(http::ResponseWriter& w, http::Request& r) const {
    BouncersData data;
    static_cast<PageData&>(data) = NewPageData(r, "Bouncers", deps.CLIAvailable, deps.PollInterval);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) data.Flash = std::move(flash);
    if (deps.CLIAvailable) {
        auto ctx = Context::withTimeout(r.context(), ListTimeout);
        CancelGuard cancel(ctx);
        auto bouncers = deps.CLI->ListBouncers(ctx);
        if (bouncers) {
            data.Bouncers = std::move(*bouncers);
        } else {
            data.Flash = FlashMessage{"error", fmt::format("cscli error: {}", bouncers.error().text())};
        }
    }
    deps.Renderer->Render(w, "bouncers", data);
}

void BouncersHandler::Add(http::ResponseWriter& w, http::Request& r) const {
    if (!postPreamble(w, r, deps, BouncersPath)) return;
    std::string name = r.form().get("name");
    if (!validNameRE.matches(name)) {
        flashRedirect(w, r, BouncersPath, "error", "invalid name: use 1-64 alphanumeric/dash/underscore characters");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), AddTimeout);
    CancelGuard cancel(ctx);
    auto added = deps.CLI->AddBouncer(ctx, name);
    if (!added) {
        flashRedirect(w, r, BouncersPath, "error", fmt::format("failed to add bouncer: {}", added.error().text()));
        return;
    }
    deps.Engine->invalidateCounters();
    BouncersData data;
    static_cast<PageData&>(data) = NewPageData(r, "Bouncers", deps.CLIAvailable, deps.PollInterval);
    if (auto bouncers = deps.CLI->ListBouncers(ctx)) data.Bouncers = std::move(*bouncers);
    data.NewBouncer = std::move(*added);
    // The key is shown once, in this answer only: keep it out of every cache.
    w.header().set("Cache-Control", "no-store");
    deps.Renderer->Render(w, "bouncers", data);
}

void BouncersHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    runChange(
        w, r, deps,
        {BouncersPath, "name", validNameRE, "invalid bouncer name", "failed to delete bouncer", "Bouncer {} deleted"},
        [this](const Context& ctx, const std::string& name) { return deps.CLI->DeleteBouncer(ctx, name); });
}

void MachinesHandler::List(http::ResponseWriter& w, http::Request& r) const {
    MachinesData data;
    static_cast<PageData&>(data) = NewPageData(r, "Machines", deps.CLIAvailable, deps.PollInterval);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) data.Flash = std::move(flash);
    if (deps.CLIAvailable) {
        auto ctx = Context::withTimeout(r.context(), ListTimeout);
        CancelGuard cancel(ctx);
        auto machines = deps.CLI->ListMachines(ctx);
        if (machines) {
            data.Machines = std::move(*machines);
        } else {
            data.Flash = FlashMessage{"error", fmt::format("cscli error: {}", machines.error().text())};
        }
    }
    deps.Renderer->Render(w, "machines", data);
}

void MachinesHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    runChange(
        w, r, deps,
        {MachinesPath, "id", validMachineID, "invalid machine id", "failed to delete machine", "Machine {} deleted"},
        [this](const Context& ctx, const std::string& id) { return deps.CLI->DeleteMachine(ctx, id); });
}

void MachinesHandler::Validate(http::ResponseWriter& w, http::Request& r) const {
    runChange(w, r, deps,
              {MachinesPath, "id", validMachineID, "invalid machine id", "failed to validate machine",
               "Machine {} validated"},
              [this](const Context& ctx, const std::string& id) { return deps.CLI->ValidateMachine(ctx, id); });
}

}  // namespace palisor::handlers
