// Page data, flash messages, CSRF check and the form-post preamble.
#include "handlers/helpers.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "crowdsec/cli_errors.h"
#include "handlers/format.h"
#include "middleware/session.h"

namespace palisor::handlers {

// Shapes what goes around a handler's own work: the page data, the signed flash, the gate of a
// posted form and the words and log lines of a failure. What a refused or finished post has to say
// travels in the redirect's query: flashRedirect and withTyped write it, and on the next request
// readFlash and NewPageData read it back. Form handlers call formPostPreamble before reading
// fields, since it parses the body. An engine error becomes text in failureWords, which
// failureMessage, engineDown and outcomeWords wrap. deleteEach sorts the outcomes of a list of
// ids, and recordDeletions writes its result to the audit trail.
PageData NewPageData(const http::Request& r, std::string title, bool cliAvailable, int64_t pollInterval) {
    PageData data;
    data.CurrentPath = r.path();
    data.Title = std::move(title);
    data.Nav = SidebarNav();
    data.CLIAvailable = cliAvailable;
    data.PollInterval = pollInterval;
    data.CSRFToken = middleware::CSRFFromContext(r);
    FormValues query = r.query();
    for (const auto& [key, value] : query.pairs()) {
        if (key.size() > TypedPrefix.size() && key.starts_with(TypedPrefix) && value.size() <= MaxTypedValue) {
            // try_emplace keeps the first value when a name comes twice.
            data.Typed.try_emplace(key.substr(TypedPrefix.size()), value);
        }
    }
    return data;
}

PageData NewPageData(const http::Request& r, std::string title, const Deps& deps) {
    PageData data = NewPageData(r, std::move(title), deps.CLIAvailable, deps.PollInterval);
    data.CLINoRights = cliNoRights(deps);
    return data;
}

std::string cliNoRights(const Deps& deps) {
    // Both are tested because the client is dereferenced next: a Deps with the flag set but no
    // client must give "" too.
    if (!deps.CLIAvailable || !deps.CLI) return {};
    return deps.CLI->rightsProblem().value_or("");
}

namespace {

// Constant time: how long the comparison takes does not tell where the texts differ.
bool equalSecrets(std::string_view got, std::string_view expected) {
    // The sizes are compared first because CRYPTO_memcmp reads got.size() bytes from both texts
    // and would run past the end of a shorter one. Two empty texts count as equal, so callers must
    // refuse an empty secret themselves, as readFlash and checkCSRF do.
    return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

// The host (with its port) of an absolute URL or origin: "example.com:8080" of
// "https://example.com:8080/path"; "" when there is no "scheme://".
std::string_view hostOfURL(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    // Without a path, query or fragment find_first_of gives npos, and substr then takes the whole
    // rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information before "@" is not part of the host.
    size_t at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

// The "flash\n" prefix keeps this text apart from others signed with the same token. The newline
// after the type marks where the message begins; readFlash accepts four fixed types, none holding
// a newline, so two different pairs cannot give the same signed text.
std::string flashSignature(std::string_view sessionToken, std::string_view flashType, std::string_view message) {
    std::string text = "flash\n";
    text.append(flashType).append("\n").append(message);
    return middleware::computeHMAC(sessionToken, text).substr(0, 32);
}

void flashRedirect(http::ResponseWriter& w, http::Request& r, std::string_view to, std::string_view flashType,
                   std::string_view message) {
    std::string location = flashLocation(to, flashType, message);
    // The "&" relies on flashLocation having opened the query already. The signature covers the
    // unescaped type and message, because readFlash computes it again over the decoded values.
    location.append("&sig=").append(flashSignature(middleware::CSRFFromContext(r), flashType, message));
    // After a 303 the browser fetches the page with GET, so reloading it does not post the form
    // again.
    http::Redirect(w, r, std::move(location), http::StatusCode::SeeOther);
}

FlashMessage readFlash(const http::Request& r) {
    FormValues query = r.query();
    std::string type = query.get("flash");
    std::string message = query.get("msg");
    if (type.empty() || message.empty()) return {};
    if (type != "info" && type != "error" && type != "success" && type != "warning") return {};
    std::string token = middleware::CSRFFromContext(r);
    // Without a session token the signature would have an empty key, which anyone can compute, so
    // the flash is dropped before the comparison.
    if (token.empty() || !equalSecrets(query.get("sig"), flashSignature(token, type, message))) return {};
    return {std::move(type), std::move(message)};
}

bool checkCSRF(const http::Request& r) {
    std::string expected = middleware::CSRFFromContext(r);
    // With no token in the session, a form lacking "_csrf" would compare equal to it, empty
    // against empty.
    if (expected.empty()) return false;
    // From the body only: a token in the query would travel in links, logs and Referer headers.
    return equalSecrets(r.postForm().get("_csrf"), expected);
}

bool sameOrigin(const http::Request& r) {
    const http::Headers& h = r.headers();
    // Once this header is present it decides alone: "cross-site" and "same-site" are refused
    // whatever Origin says.
    if (h.has("Sec-Fetch-Site")) {
        std::string site = h.get("Sec-Fetch-Site");
        return site == "same-origin" || site == "none";
    }
    std::string host = h.get("Host");
    // An Origin of "null" has no "://" and gives the host "", which would match a missing Host;
    // the test for an empty host refuses that pair.
    if (h.has("Origin")) return http::equalFold(hostOfURL(h.get("Origin")), host) && !host.empty();
    if (h.has("Referer")) return http::equalFold(hostOfURL(h.get("Referer")), host) && !host.empty();
    return true;
}

bool formPostPreamble(http::ResponseWriter& w, http::Request& r, size_t limit, std::string_view pagePath,
                      std::initializer_list<std::string_view> kept) {
    // The origin is judged from the headers, before any of the body is parsed.
    if (!sameOrigin(r)) {
        http::PlainError(w, "forbidden", http::StatusCode::Forbidden);
        return false;
    }
    if (!r.parseForm(limit)) {
        flashRedirect(w, r, pagePath, "error", "invalid form data");
        return false;
    }
    // checkCSRF reads the parsed body, so it has to follow parseForm.
    if (!checkCSRF(r)) {
        std::vector<std::pair<std::string_view, std::string>> values;
        // A kept field that was left empty may be added here as well, since withTyped drops it.
        for (std::string_view field : kept) values.emplace_back(field, r.postForm().get(field));
        flashRedirect(w, r, withTyped(pagePath, values), "error", CSRFRefusal);
        return false;
    }
    return true;
}

std::string withTyped(std::string_view pagePath, const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string back(pagePath);
    // A path that has a query already is continued with "&". Otherwise the first value written
    // takes "?" and the later ones "&": "/a" with x=1 and y=2 becomes "/a?typed.x=1&typed.y=2".
    char separator = back.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [field, value] : values) {
        // The length is measured before escaping, as NewPageData measures it after decoding.
        // Skipping leaves the separator alone, so the next value still opens the query if none
        // has.
        if (value.empty() || value.size() > MaxTypedValue) continue;
        back.push_back(separator);
        back.append(queryEscape(fmt::format("{}{}", TypedPrefix, field))).append("=").append(queryEscape(value));
        separator = '&';
    }
    return back;
}

// A failure in words, chosen from the error's code and what it holds, never read back from its
// text (the whole of which goes to the log). The Local API's refusals give their status and the
// engine's own message ("the Local API answered 500: database is locked"); a request that got no
// whole answer says what became of it without the request behind it ("the Local API: Couldn't
// connect to server"); the rest is crowdsec::operatorMessage (a cscli run in the tool's words).
std::string failureWords(const Error& error) {
    switch (error.code()) {
        case ErrorCode::PermissionDenied:
            return std::string(ForbiddenMessage);
        case ErrorCode::Unauthenticated:
            // A refused sign-in; a 401 that a fresh sign-in did not cure reads as the answer it is.
            if (error.as<crowdsec::LapiError>() == nullptr) return std::string(SignInRefusedMessage);
            break;
        default:
            break;
    }
    if (const auto* refusal = error.payload<crowdsec::LapiError>()) {
        std::string message = crowdsec::refusalMessage(*refusal);
        if (message.empty()) return fmt::format("the Local API answered {}", refusal->status);
        return crowdsec::pageLine(fmt::format("the Local API answered {}: {}", refusal->status, message));
    }
    // A timeout is told first, by its code. Without a cause to quote, the error falls through to
    // operatorMessage below.
    if (error.is<crowdsec::LapiRequestError>() || error.is<crowdsec::AnswerTooLarge>()) {
        if (error.code() == ErrorCode::Timeout) return "the Local API did not answer in time";
        if (const Error* cause = error.cause()) return "the Local API: " + crowdsec::operatorMessage(*cause);
    }
    return crowdsec::operatorMessage(error);
}

std::string outcomeWords(const crowdsec::WriteOutcome& outcome, std::string_view subject) {
    if (!outcome.failure) return "done";
    std::string failure = failureWords(*outcome.failure);
    switch (outcome.state) {
        case crowdsec::WriteState::Done:
            return fmt::format("done ({}; checked: {})", failure, outcome.found);
        case crowdsec::WriteState::NotDone:
            // Without a check there is no finding to quote, only the failure itself.
            if (!outcome.checked()) return "not done: " + failure;
            return fmt::format("not done ({}; checked: {})", failure, outcome.found);
        case crowdsec::WriteState::Unknown:
            break;
    }
    // A check that ran and found something still does not settle an unknown outcome, so its
    // finding is quoted together with the doubt.
    if (!outcome.checkFailure && !outcome.found.empty()) {
        return fmt::format("unknown \u2014 check {}: {}; when checked, {}, but the request may still reach the engine",
                           subject, failure, outcome.found);
    }
    std::string why = outcome.checkFailure ? failureWords(*outcome.checkFailure) : std::string("it was not checked");
    return fmt::format("unknown \u2014 check {}: {}; the check failed too: {}", subject, failure, why);
}

void logOutcome(const crowdsec::WriteOutcome& outcome, std::string_view subject) {
    if (!outcome.failure) return;
    log::warn(fmt::format("{}: {}", subject, outcome.failure->text()));
    if (outcome.checkFailure) log::warn(fmt::format("{}: the check failed: {}", subject, outcome.checkFailure->text()));
}

void recordOutcome(AuditTrail& trail, const http::Request& r, std::vector<AuditValue> values,
                   const crowdsec::WriteOutcome& outcome, std::string_view subject) {
    // The failures are logged here, so callers must not log the same outcome again.
    logOutcome(outcome, subject);
    std::string words = outcome.failure ? outcomeWords(outcome, subject) : std::string(AuditOk);
    // The last argument marks an unknown outcome, so that the trail can tell it from a plain
    // failure; both pass false for done.
    trail.record(r, std::move(values), std::move(words), outcome.done(),
                 outcome.state == crowdsec::WriteState::Unknown);
}

std::string failureMessage(std::string_view what, const Error& error) {
    log::warn(fmt::format("{}: {}", what, error.text()));
    return fmt::format("{}: {}", what, failureWords(error));
}

EngineDown engineDown(const Deps& deps, std::string_view source, std::string_view what, const Error& error) {
    EngineDown down;
    down.What = std::string(what);
    log::warn(fmt::format("{} could not be read: {}", what, error.text()));
    down.Error = failureWords(error);
    // The engine answered; it is this side that may not read it.
    if (crowdsec::rightsWords(error)) down.Title = std::string(NoRightsTitle);
    // This is the time that a successful read noted under the same source, as the hub list does
    // with answered. Without one LastGood stays empty.
    if (auto last = deps.Engine->lastAnswer(source)) {
        down.LastGood = fmt::format("{} ({})", utcTime(*last), relativeTime(*last, crowdsec::engineNow()));
    }
    return down;
}

int64_t pageNumber(std::string_view pageText) {
    // The offset of the last page plus the rows asked for must stay within 64 bits.
    constexpr int64_t MaxPage = (std::numeric_limits<int64_t>::max() - PageFetch) / PageSize;
    auto page = parseInt64(pageText);
    if (!page || *page < 1) return 1;
    // pageOffset multiplies without a check of its own and relies on this bound. With 50 rows a
    // page and 51 asked for, MaxPage is 184467440737095515.
    return std::min(*page, MaxPage);
}

std::optional<int64_t> parseRecordID(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Digits only, so parseInt64 sees no sign and refuses only what overflows.
    auto id = parseInt64(text);
    // "0" passes the digit test and is refused here.
    if (!id || *id <= 0) return std::nullopt;
    return id;
}

DeleteOutcome deleteEach(const std::vector<std::string>& ids,
                         const std::function<crowdsec::WriteOutcome(int64_t)>& remove, std::string_view noun) {
    DeleteOutcome outcome;
    for (const std::string& text : ids) {
        auto id = parseRecordID(text);
        if (!id) {
            // A malformed id is noted and the loop goes on, so one bad entry does not hold back
            // the others.
            outcome.errors.push_back(fmt::format("invalid id: {}", quote(text)));
            continue;
        }
        crowdsec::WriteOutcome removed = remove(*id);
        // A deletion known only by a check counts too: it raises deleted and is also listed in
        // checked below.
        if (removed.done()) ++outcome.deleted;
        if (!removed.failure) continue;
        std::string subject = fmt::format("{} {}", noun, *id);
        logOutcome(removed, subject);
        std::string said = fmt::format("id {}: {}", *id, outcomeWords(removed, subject));
        switch (removed.state) {
            case crowdsec::WriteState::Done:
                outcome.checked.push_back(std::move(said));
                break;
            case crowdsec::WriteState::NotDone:
                outcome.errors.push_back(std::move(said));
                break;
            case crowdsec::WriteState::Unknown:
                outcome.unknown.push_back(std::move(said));
                break;
        }
    }
    return outcome;
}

void recordDeletions(AuditTrail& trail, const http::Request& r, const std::vector<std::string>& ids,
                     const DeleteOutcome& outcome) {
    std::string list;
    for (const std::string& id : ids) {
        if (!list.empty()) list += ',';
        list += id;
    }
    // A deletion confirmed by a check is kept out of this short form, so that the trail shows how
    // it became known.
    if (outcome.errors.empty() && outcome.unknown.empty() && outcome.checked.empty()) {
        trail.record(r, {{"ids", std::move(list)}}, std::string(AuditOk), true);
        return;
    }
    // The total is the number of ids posted, malformed ones included: "7", "x" and "9", with both
    // numbers deleted, give "2 of 3 deleted; " and then the words about "x".
    std::string text = fmt::format("{} of {} deleted", outcome.deleted, ids.size());
    for (const auto* part : {&outcome.checked, &outcome.errors, &outcome.unknown}) {
        for (const std::string& said : *part) text.append("; ").append(said);
    }
    // Entries in checked do not spoil the result, because those items are gone.
    bool ok = outcome.errors.empty() && outcome.unknown.empty();
    trail.record(r, {{"ids", std::move(list)}}, std::move(text), ok, !outcome.unknown.empty());
}

}  // namespace palisor::handlers
