// What every page handler shares: the Deps record, the common page data, the flash messages that
// travel in a redirect's query, the CSRF check and the preamble of every posted form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "crowdsec/alert_listing.h"
#include "crowdsec/cli.h"
#include "crowdsec/engine_control.h"
#include "crowdsec/lapi.h"
#include "crowdsec/snapshot.h"
#include "crowdsec/write_outcome.h"
#include "handlers/audit.h"
#include "handlers/engine_state.h"
#include "handlers/export.h"
#include "handlers/pages.h"
#include "handlers/renderer.h"
#include "http/request.h"
#include "http/response.h"

namespace palisor::handlers {

// Shared dependencies, built once by app::New and copied into every page handler.
struct Deps {
    std::shared_ptr<const handlers::Renderer> Renderer;
    std::shared_ptr<crowdsec::LAPIClient> LAPI;
    std::shared_ptr<crowdsec::CLIClient> CLI;
    // What the counters and listings share of the engine: the alert index, active decisions and
    // the cscli counters.
    std::shared_ptr<crowdsec::EngineSnapshot> Engine;
    bool CLIAvailable = false;
    int64_t PollInterval = 0;
    // Where every change an operator makes is recorded.
    std::shared_ptr<AuditTrail> Audit = std::make_shared<AuditTrail>();
    // Rows one list download holds at most.
    size_t ExportRowLimit = DefaultExportRows;
    // A bouncer's pull or a machine's heartbeat older than this is marked stale.
    std::chrono::minutes StaleAfter{60};
    // The engine's own controls (its allowlist, simulation mode, its reload) and what their pages
    // share; a page without them (a handler built alone) leaves their parts out.
    std::shared_ptr<crowdsec::EngineControl> Control;
    std::shared_ptr<EngineState> State;
};

// What every page handler type is built on: the one copy of the Deps it holds. A handler type
// adds its routes' methods, and the state of its own it keeps, if any.
class PageHandler {
public:
    explicit PageHandler(Deps d) : deps(std::move(d)) {}

protected:
    Deps deps;
};

// The body limit of a posted form unless a page sets its own.
inline constexpr size_t FormBodyLimit = 4096;

// The common page data of a request: its path, the title, the sidebar, the session's CSRF token,
// and the values a refused form gave back ("typed.NAME" in the query, see formPostPreamble). The
// flash is not read here; listing handlers call readFlash themselves.
PageData NewPageData(const http::Request& r, std::string title, bool cliAvailable, int64_t pollInterval);
// The same from the handler's Deps, with what cscli may not do (cliNoRights).
PageData NewPageData(const http::Request& r, std::string title, const Deps& deps);

// The words of the last refusal of an owner's cscli command for want of rights
// (crowdsec::CLIClient::rightsProblem), or "" when cscli may do its work or is not there.
std::string cliNoRights(const Deps& deps);

// What the health badge and a page's account of the engine say when cscli lacks the rights.
inline constexpr std::string_view NoRightsTitle = "cscli: no rights";

// The query prefix of a value that a refused form gives back to its page, and the longest such
// value (a longer one is not given back).
inline constexpr std::string_view TypedPrefix = "typed.";
inline constexpr size_t MaxTypedValue = 256;

// The signature of a flash, carried as "sig" beside "flash" and "msg": HMAC-SHA256 keyed with the
// session's CSRF token over the type and the message, as 32 hex characters. Only this server can
// make it, and only for the session it answers, so a link made elsewhere shows no banner.
std::string flashSignature(std::string_view sessionToken, std::string_view flashType, std::string_view message);

// A 303 redirect to `to` carrying "flash", "msg" and "sig" (the signature for the request's
// session) in its query.
void flashRedirect(http::ResponseWriter& w, http::Request& r, std::string_view to, std::string_view flashType,
                   std::string_view message);

// The flash of the query, or an empty one when the type or message is missing, the type is not
// one of "info", "error", "success", "warning", or "sig" is not this session's signature of them.
FlashMessage readFlash(const http::Request& r);

// True when the "_csrf" of the posted body (never of the query) equals the session's token
// (compared in constant time). The form must be parsed already.
bool checkCSRF(const http::Request& r);

// False when a browser says the request comes from a page of another origin, read the way Go's
// net/http CrossOriginProtection reads it: Sec-Fetch-Site first ("same-origin" and "none" pass,
// any other value does not); without it, an Origin header (or, lacking one, a Referer) whose
// host is not the request's Host. A request carrying none of the three (a script, curl) passes;
// the CSRF token still guards it.
bool sameOrigin(const http::Request& r);

// Runs before a posting handler reads its fields: refuses a request from another origin (403
// "forbidden"), parses the form under `limit` bytes (failure: the "invalid form data" flash
// redirect to `pagePath`) and checks the CSRF token. A wrong or missing token (a page opened
// before the last sign-in, say) changes nothing and goes back to `pagePath` with the error flash
// CSRFRefusal; the values of the fields named in `kept` travel along ("typed.NAME") so that the
// page shows what was typed. Name only fields that are safe in a URL: never a password or a key.
// Returns false when it has answered the request.
bool formPostPreamble(http::ResponseWriter& w, http::Request& r, size_t limit, std::string_view pagePath,
                      std::initializer_list<std::string_view> kept = {});

// `pagePath` with each non-empty value of at most MaxTypedValue bytes in its query as
// "typed.NAME", for the page to put back into its form.
std::string withTyped(std::string_view pagePath, const std::vector<std::pair<std::string_view, std::string>>& values);

// The flash of a form refused for its CSRF token.
inline constexpr std::string_view CSRFRefusal =
    "Nothing was changed: the form's security token was missing or out of date (the page was probably opened "
    "before the last sign-in). Check the form and send it again.";

// The one place where a failed engine call becomes a page's words: logs "<what>: <the whole
// error>" (for cscli the command, its exit status and everything it wrote on standard error) and
// returns "<what>: <words>" for a flash or a page. The words are chosen by the error's code and
// payload, not by reading its text: ForbiddenMessage for PermissionDenied, SignInRefusedMessage for a refused sign-in,
// "the Local API answered 500: <the engine's message>" for another refusal, "the Local API did not answer in time" or
// "the Local API: <what became of the request>" for a request without a whole answer, else the message part of the
// error (crowdsec::operatorMessage).
std::string failureMessage(std::string_view what, const Error& error);

// The words of failureMessage alone, logging nothing (for an answer that is polled).
std::string failureWords(const Error& error);

// The words of a write's outcome for a flash and the audit trail: "done" (it answered success),
// "done (FAILURE; checked: FOUND)", "not done: FAILURE", "not done (FAILURE; checked: FOUND)",
// "unknown — check SUBJECT: FAILURE; when checked, FOUND, but the request may still reach the
// engine" or "unknown — check SUBJECT: FAILURE; the check failed too: WHY", each failure in words as
// failureWords gives them; `subject` names what to check ("decision 7").
std::string outcomeWords(const crowdsec::WriteOutcome& outcome, std::string_view subject);
// Logs the whole of an outcome's failures, under `subject`.
void logOutcome(const crowdsec::WriteOutcome& outcome, std::string_view subject);

// Records a change's outcome: "ok" for a plain success, else its words (outcomeWords); its
// failures are logged.
void recordOutcome(AuditTrail& trail, const http::Request& r, std::vector<AuditValue> values,
                   const crowdsec::WriteOutcome& outcome, std::string_view subject);

// The page's account of a read that failed (PageData::Down): `what` could not be read, the
// failure in words (as failureMessage gives them; the whole of it logged), and when the engine
// last answered a read of `source` (EngineSnapshot::lastAnswer).
EngineDown engineDown(const Deps& deps, std::string_view source, std::string_view what, const Error& error);

// The answer of a list page whose alert index could not be read: a download is refused with 502
// and "Failed to fetch <what> from LAPI." (the error logged under `logName`); the page is drawn
// with the account of the engine (engineDown, titled `title`) in place of its rows and flash.
template <class Data>
void answerIndexUnread(http::ResponseWriter& w, const Deps& deps, bool exporting, std::string_view logName,
                       std::string_view title, std::string_view templateName, Data& data, PageData page,
                       const Error& error) {
    if (exporting) {
        log::print(fmt::format("{}: LAPI error: {}", logName, error.text()));
        return http::PlainError(w, fmt::format("Failed to fetch {} from LAPI.", logName), http::StatusCode::BadGateway);
    }
    page.Flash = {};
    page.Down = engineDown(deps, crowdsec::EngineSnapshot::IndexSource, title, error);
    static_cast<PageData&>(data) = std::move(page);
    deps.Renderer->Render(w, templateName, data);
}

// The message of a Local API listing refused with 403: the machine lacks the rights. It names the
// machine the documentation registers, whatever login is configured, and registers it with
// "-f -": cscli prints the credentials instead of writing them over the engine's own
// local_api_credentials.yaml, which "-a" alone would do.
inline constexpr std::string_view ForbiddenMessage =
    "Access denied: re-register machine with admin rights: cscli machines delete palisor && cscli machines add "
    "palisor --auto -f - (put the password it prints in crowdsec_api_password)";

// The message of a Local API sign-in refused (Unauthenticated): the configured login is not one
// the engine accepts.
inline constexpr std::string_view SignInRefusedMessage =
    "The Local API refused Palisor's sign-in: check crowdsec_api_login and crowdsec_api_password (cscli machines "
    "list shows the machines the engine knows)";

// Rows per page of the decisions and alerts pages, and how many are asked for (one more, to learn
// whether a next page exists).
inline constexpr int64_t PageSize = 50;
inline constexpr int64_t PageFetch = PageSize + 1;

// The page number of a listing query: the decimal "page" value, 1 when it is missing, malformed or
// below 1. Very large numbers are held at the last page whose offset still fits in 64 bits.
int64_t pageNumber(std::string_view pageText);
// The offset of the first row of `page`.
inline int64_t pageOffset(int64_t page) { return (page - 1) * PageSize; }

// A record id (a decision's or an alert's) as the engine writes it: decimal digits only (no
// sign, no space), above 0, within 64 bits.
std::optional<int64_t> parseRecordID(std::string_view text);

// Deletes every id of a posted list in order: ids that parseRecordID refuses give
// "invalid id: %q"; each other id's outcome is counted when done, and otherwise (or when it was
// known only after a check) said as "id %d: " and its words (outcomeWords; the failures are
// logged), among the errors (not done), the unknown or the checked. `noun` names the items.
struct DeleteOutcome {
    int64_t deleted = 0;
    std::vector<std::string> errors;
    std::vector<std::string> unknown;
    std::vector<std::string> checked;  // done, as a check of the engine found after a failure
};
DeleteOutcome deleteEach(const std::vector<std::string>& ids,
                         const std::function<crowdsec::WriteOutcome(int64_t)>& remove, std::string_view noun);

// Records a deletion of `ids` in the audit trail: "ok" when every one went without a doubt, else
// how many went and what became of the others.
void recordDeletions(AuditTrail& trail, const http::Request& r, const std::vector<std::string>& ids,
                     const DeleteOutcome& outcome);

}  // namespace palisor::handlers
