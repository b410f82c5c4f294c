// Hub page.
#include "handlers/hub.h"

#include <fmt/format.h>

#include <chrono>

#include "handlers/format.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto ListTimeout = 30s;
constexpr auto ChangeTimeout = 120s;
constexpr auto UpdateTimeout = 180s;
constexpr size_t UpdateBodyLimit = 1024;
constexpr std::string_view PagePath = "/hub";

Result<std::vector<crowdsec::HubItem>> listKind(const crowdsec::CLIClient& cli, const Context& ctx,
                                                std::string_view tab) {
    if (tab == "parsers") return cli.ListParsers(ctx);
    if (tab == "scenarios") return cli.ListScenarios(ctx);
    if (tab == "postoverflows") return cli.ListPostoverflows(ctx);
    return cli.ListCollections(ctx);
}

}  // namespace

HubHandler NewHubHandler(Deps deps) { return HubHandler(std::move(deps)); }

void HubHandler::List(http::ResponseWriter& w, http::Request& r) const {
    HubData data;
    static_cast<PageData&>(data) = NewPageData(r, "Hub", deps.CLIAvailable, deps.PollInterval);
    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) data.Flash = std::move(flash);
    data.Tab = sanitizeTab(r.query().get("tab"));
    if (deps.CLIAvailable) {
        auto ctx = Context::withTimeout(r.context(), ListTimeout);
        CancelGuard cancel(ctx);
        auto items = listKind(*deps.CLI, ctx, data.Tab);
        if (items) {
            data.Items = std::move(*items);
        } else {
            data.Flash = FlashMessage{"error", fmt::format("cscli error: {}", items.error().text())};
        }
    }
    deps.Renderer->Render(w, "hub", data);
}

void HubHandler::Install(http::ResponseWriter& w, http::Request& r) const { change(w, r, true); }
void HubHandler::Remove(http::ResponseWriter& w, http::Request& r) const { change(w, r, false); }

void HubHandler::change(http::ResponseWriter& w, http::Request& r, bool install) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    if (!deps.CLIAvailable) {
        flashRedirect(w, r, PagePath, "error", "cscli not available");
        return;
    }
    const FormValues& form = r.form();
    // The item's kind and the tab to return to are read and checked separately.
    std::string kind = form.get("kind");
    std::string name = form.get("name");
    std::string back = hubURL(form.get("tab"));
    if (Status s = validateHubKind(kind); !s) {
        flashRedirect(w, r, back, "error", s.error().text());
        return;
    }
    if (kind == "postoverflows") {
        flashRedirect(w, r, back, "error", "unsupported hub type");
        return;
    }
    if (Status s = crowdsec::validateHubItemName(name); !s) {
        flashRedirect(w, r, back, "error", s.error().text());
        return;
    }
    auto ctx = Context::withTimeout(r.context(), ChangeTimeout);
    CancelGuard cancel(ctx);
    const crowdsec::CLIClient& cli = *deps.CLI;
    Status result;
    if (kind == "collections") {
        result = install ? cli.InstallCollection(ctx, name) : cli.RemoveCollection(ctx, name);
    } else if (kind == "parsers") {
        result = install ? cli.InstallParser(ctx, name) : cli.RemoveParser(ctx, name);
    } else {
        result = install ? cli.InstallScenario(ctx, name) : cli.RemoveScenario(ctx, name);
    }
    if (!result) {
        flashRedirect(w, r, back, "error",
                      fmt::format("{} failed: {}", install ? "install" : "remove", result.error().text()));
        return;
    }
    flashRedirect(w, r, back, "success", fmt::format("{} {}", install ? "Installed" : "Removed", name));
}

void HubHandler::Update(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, UpdateBodyLimit, PagePath)) return;
    if (!deps.CLIAvailable) {
        flashRedirect(w, r, PagePath, "error", "cscli not available");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), UpdateTimeout);
    CancelGuard cancel(ctx);
    if (Status s = deps.CLI->HubUpdate(ctx); !s) {
        flashRedirect(w, r, PagePath, "error", fmt::format("hub update failed: {}", s.error().text()));
        return;
    }
    flashRedirect(w, r, PagePath, "success", "Hub updated and upgraded successfully");
}

}  // namespace palisor::handlers
