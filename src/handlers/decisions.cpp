// Decisions page. The listing reads the engine snapshot's index of active decisions (every
// origin, kept through the Local API with the machine's token), so it works without cscli and
// costs no process per view; adding and deleting run cscli.
#include "handlers/decisions.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "handlers/format.h"
#include "handlers/validation.h"

namespace palisor::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto ListTimeout = 15s;
constexpr auto AddTimeout = 15s;
constexpr auto DeleteTimeout = 30s;  // shared by every id of one request
constexpr std::string_view PagePath = "/decisions";

}  // namespace

DecisionsHandler NewDecisionsHandler(Deps deps) { return DecisionsHandler(std::move(deps)); }

void DecisionsHandler::List(http::ResponseWriter& w, http::Request& r) const {
    auto ctx = Context::withTimeout(r.context(), ListTimeout);
    CancelGuard cancel(ctx);
    FormValues query = r.query();

    DecisionsData data;
    PageData page = NewPageData(r, "Decisions", deps.CLIAvailable, deps.PollInterval);
    int64_t pageNo = pageNumber(query.get("page"));
    crowdsec::DecisionFilter filter;
    filter.Limit = PageFetch;
    filter.Offset = pageOffset(pageNo);
    filter.Type = query.get("type");
    filter.Scope = query.get("scope");
    filter.Value = query.get("value");
    filter.Origin = query.get("origin");

    // Brought up to date for this request (one small request for what started since the last).
    auto index = deps.Engine->alerts(ctx, std::chrono::seconds(0));
    if (!index) {
        page.Down = engineDown(deps, crowdsec::EngineSnapshot::IndexSource, "Decisions", index.error());
        static_cast<PageData&>(data) = std::move(page);
        data.Filter = std::move(filter);
        data.Page = pageNo;
        deps.Renderer->Render(w, "decisions", data);
        return;
    }

    if (FlashMessage flash = readFlash(r); !flash.Message.empty()) {
        page.Flash = std::move(flash);
    } else if (!deps.CLIAvailable) {
        // The list stands; adding and deleting need the tool.
        page = page.WithFlash("error", "cscli is required for decisions management but is not available.");
    }
    crowdsec::DecisionPage rows =
        (*index)->decisions(filter, crowdsec::engineNow(), filter.Offset, static_cast<size_t>(PageSize));
    static_cast<PageData&>(data) = std::move(page);
    data.Decisions = std::move(rows.rows);
    data.HasNext = rows.more;
    data.Filter = std::move(filter);
    data.Page = pageNo;
    deps.Renderer->Render(w, "decisions", data);
}

void DecisionsHandler::Add(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath, {"value", "scope", "type", "duration", "scenario"})) return;
    const FormValues& form = r.form();
    std::string value(trimSpace(form.get("value")));
    std::string scope = form.get("scope");
    std::string decType = form.get("type");
    std::string duration(trimSpace(form.get("duration")));
    std::string scenario(trimSpace(form.get("scenario")));

    if (Status s = validateDecisionInput(value, scope, decType, duration); !s) {
        flashRedirect(w, r, PagePath, "error", s.error().text());
        return;
    }
    if (!scenarioPattern.matches(scenario)) scenario = "manual";

    auto ctx = Context::withTimeout(r.context(), AddTimeout);
    CancelGuard cancel(ctx);
    crowdsec::DecisionInput input;
    input.Value = value;
    input.Scope = scope;
    input.Type = decType;
    input.Duration = duration;
    input.Scenario = scenario;
    if (Status s = deps.CLI->AddDecision(ctx, input); !s) {
        flashRedirect(w, r, PagePath, "error", failureMessage("failed to add decision", s.error()));
        return;
    }
    deps.Engine->invalidate();
    flashRedirect(w, r, PagePath, "success",
                  fmt::format("Decision added: {} {} ({}) for {}", decType, value, scope, duration));
}

void DecisionsHandler::Delete(http::ResponseWriter& w, http::Request& r) const {
    if (!formPostPreamble(w, r, FormBodyLimit, PagePath)) return;
    std::vector<std::string> ids = r.form().getAll("id");
    if (ids.empty()) {
        flashRedirect(w, r, PagePath, "error", "no decision selected");
        return;
    }
    auto ctx = Context::withTimeout(r.context(), DeleteTimeout);
    CancelGuard cancel(ctx);
    DeleteOutcome outcome = deleteEach(ids, [&](int64_t id) -> Status {
        PALISOR_TRY(deps.CLI->DeleteDecision(ctx, id));
        deps.Engine->forgetDecision(id);
        return Ok();
    });
    if (!outcome.errors.empty()) {
        flashRedirect(w, r, PagePath, "error", join(outcome.errors, "; "));
        return;
    }
    flashRedirect(w, r, PagePath, "success", fmt::format("{} decision(s) deleted", outcome.deleted));
}

}  // namespace palisor::handlers
