// The Local API client on libcurl. Each transfer runs on a pooled (multi, easy) handle pair so
// that the multi handle keeps the connections alive between requests, and the wait loop can
// look at the caller's Context every few milliseconds: a cancel stops the exchange promptly,
// which a blocking curl_easy_perform would only notice about once a second.
#include "crowdsec/lapi.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/form.h"
#include "base/memory.h"
#include "base/text.h"
#include "crowdsec/alert_listing.h"
#include "crowdsec/decode.h"

namespace palisor::crowdsec {

// The cap on every single request: connecting, sending and reading the whole answer.
constexpr std::chrono::milliseconds RequestTimeout{15000};
// How often a running transfer looks at the caller's Context.
constexpr int ContextPollMillis = 20;
// The client's own User-Agent, sent with every request like any HTTP client's default one. The
// engine refuses a sign-in ("incorrect Username or Password") whose User-Agent is missing or not
// of the form NAME/VERSION.
constexpr const char* UserAgent = "palisor/" PALISOR_VERSION;
// The most room reserved up front for an announced body; a larger or lying Content-Length only
// makes the body grow as it arrives.
constexpr uint64_t MaxBodyReserve = 64u << 20;
// Idle handle pairs kept for reuse (each keeps its own open connections).
constexpr size_t MaxIdleSessions = 16;

namespace detail {

// One easy handle inside its own multi handle. The multi handle owns the connection cache, so
// the connections survive between transfers as long as the session is pooled.
struct Session {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};

    Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
    ~Session() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

class ConnectionPool {
public:
    std::unique_ptr<Session> acquire() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                auto session = std::move(idle.back());
                idle.pop_back();
                return session;
            }
        }
        return std::make_unique<Session>();
    }

    void release(std::unique_ptr<Session> session) {
        std::lock_guard lock(mu);
        if (idle.size() < MaxIdleSessions) idle.push_back(std::move(session));
    }

private:
    std::mutex mu;
    std::vector<std::unique_ptr<Session>> idle;
};

}  // namespace detail

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Checks that `url` parses as a URL, as a request builder would. The error is the builder's.
Status checkURL(const std::string& url) {
    CURLU* handle = curl_url();
    CURLUcode code = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    curl_url_cleanup(handle);
    if (code != CURLUE_OK) {
        return Error(ErrorCode::InvalidInput, fmt::format("parse \"{}\": {}", url, curl_url_strerror(code)));
    }
    return Ok();
}

struct Outgoing {
    std::string_view method;
    const std::string* url = nullptr;
    std::vector<std::string> headers;   // "Name: value"; "Name:" removes a header curl adds itself
    const std::string* body = nullptr;  // no body when null
    size_t maxBody = 0;                 // refuse a longer answer body; 0: no cap
};

// What came back: the status once the answer head arrived, the body read so far, and the
// failure if the exchange did not complete.
struct Incoming {
    int status = 0;
    bool headDone = false;
    std::string body;
    std::optional<Error> failure;
    size_t maxBody = 0;
    bool tooLarge = false;  // the body went past maxBody and was cut off
    bool sent = false;      // bytes of the request went out: the engine may have acted on it
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* in = static_cast<Incoming*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        in->headDone = false;
        size_t space = line.find(' ');
        in->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if ((line == "\r\n" || line == "\n") && in->status >= 200) {
        in->headDone = true;
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* in = static_cast<Incoming*>(user);
    size_t length = size * count;
    if (in->maxBody > 0 && in->body.size() + length > in->maxBody) {
        in->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    in->body.append(data, length);
    return length;
}

struct ProgressState {
    const Context* context;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<ProgressState*>(user)->context->done() ? 1 : 0;
}

// Reserves room for the announced body once, so that a body of many megabytes is appended
// without repeated reallocation and copying.
void reserveForBody(CURL* easy, Incoming& in) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
        // An announced body beyond the cap is refused before a byte of it is kept.
        if (in.maxBody > 0 && static_cast<uint64_t>(announced) > in.maxBody) in.tooLarge = true;
        uint64_t room = std::min({static_cast<uint64_t>(announced), MaxBodyReserve,
                                  in.maxBody > 0 ? static_cast<uint64_t>(in.maxBody) : MaxBodyReserve});
        if (room > in.body.capacity()) in.body.reserve(static_cast<size_t>(room));
    }
}

struct BodySink {
    Incoming* in;
    CURL* easy;
    bool reserved = false;
};

size_t onBodyReserving(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (!sink->reserved) {
        sink->reserved = true;
        reserveForBody(sink->easy, *sink->in);
        if (sink->in->tooLarge) return CURL_WRITEFUNC_ERROR;
    }
    return onBody(data, size, count, sink->in);
}

// A request that got no answer: the engine is unreachable, or (curl's own clock, not a context's)
// did not answer in time.
Error transportError(CURLcode code, const std::string& detail) {
    ErrorCode kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::Timeout : ErrorCode::Unavailable;
    return Error(kind, detail.empty() ? std::string(curl_easy_strerror(code)) : detail);
}

// The kind of failure an answer's status tells.
ErrorCode codeOfStatus(int status) {
    switch (status) {
        case 400:
        case 422:
            return ErrorCode::InvalidInput;
        case 401:
            return ErrorCode::Unauthenticated;
        case 403:
            return ErrorCode::PermissionDenied;
        case 404:
            return ErrorCode::NotFound;
        case 408:
        case 504:
            return ErrorCode::Timeout;
        case 413:
            return ErrorCode::TooLarge;
        default:
            return status >= 500 ? ErrorCode::Unavailable : ErrorCode::Unknown;
    }
}

// Runs one exchange under the caller's context and the per-request cap.
Incoming exchange(detail::ConnectionPool& pool, const Context& ctx, const Outgoing& out) {
    Incoming in;
    in.maxBody = out.maxBody;
    if (auto s = ctx.err(); !s) {
        in.failure = s.error();
        return in;
    }
    auto timeout = RequestTimeout;
    bool contextBound = false;
    if (auto left = ctx.remaining()) {
        auto leftMillis = std::chrono::ceil<std::chrono::milliseconds>(*left);
        if (leftMillis <= timeout) {
            timeout = std::max(leftMillis, std::chrono::milliseconds(1));
            contextBound = true;
        }
    }

    std::unique_ptr<detail::Session> session = pool.acquire();
    CURL* easy = session->easy;
    curl_easy_reset(easy);
    session->errorText[0] = '\0';
    curl_slist* headers = nullptr;
    for (const auto& h : out.headers) headers = curl_slist_append(headers, h.c_str());
    // curl would announce "Expect: 100-continue" for big bodies and wait for the go-ahead.
    headers = curl_slist_append(headers, "Expect:");

    BodySink sink{&in, easy};
    ProgressState progress{&ctx};
    curl_easy_setopt(easy, CURLOPT_URL, out.url->c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgent);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, session->errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &in);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyReserving);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &progress);
    if (out.method == "GET" && out.body == nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (out.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(out.method).c_str());
        }
        if (out.body != nullptr) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, out.body->data());
        }
    }

    CURLcode result = CURLE_OK;
    bool stoppedByContext = false;
    curl_multi_add_handle(session->multi, easy);
    for (;;) {
        int running = 0;
        CURLMcode multiCode = curl_multi_perform(session->multi, &running);
        if (multiCode != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(session->multi, &queued)) {
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            }
            break;
        }
        if (ctx.done()) {
            stoppedByContext = true;
            break;
        }
        curl_multi_poll(session->multi, nullptr, 0, ContextPollMillis, nullptr);
    }
    curl_multi_remove_handle(session->multi, easy);
    long requestBytes = 0;
    in.sent = curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK || requestBytes > 0;
    // The option strings point into `out` and `headers`; clear them before they go away.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    std::string detailText = session->errorText;
    pool.release(std::move(session));

    if (stoppedByContext || (result != CURLE_OK && ctx.done())) {
        in.failure = ctx.err().error();
    } else if (result == CURLE_OPERATION_TIMEDOUT && contextBound) {
        // curl's clock ran out a hair before the context's own.
        in.failure = Context::deadlineExceeded();
    } else if (result == CURLE_WRITE_ERROR && in.tooLarge) {
        std::string cap = out.maxBody >= (size_t{1} << 20) ? fmt::format("{} MB", out.maxBody >> 20)
                                                           : fmt::format("{} bytes", out.maxBody);
        in.failure =
            Error(ErrorCode::TooLarge, fmt::format("answer larger than {} (setting max_engine_answer_mb)", cap));
    } else if (result != CURLE_OK) {
        in.failure = transportError(result, detailText);
    }
    return in;
}

}  // namespace

bool IsForbidden(const Error& error) {
    const LapiError* e = error.payload<LapiError>();
    return e != nullptr && e->status == 403;
}

std::string refusalMessage(const LapiError& refusal) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    std::string_view message;
    if (parser.parse(refusal.body.data(), refusal.body.size()).get(root) == simdjson::SUCCESS &&
        root["message"].get(message) == simdjson::SUCCESS) {
        return std::string(trimSpace(message));
    }
    std::string_view body = refusal.body;
    return std::string(trimSpace(body.substr(0, body.find('\n'))));
}

LAPIClient::LAPIClient(std::string baseURLValue, std::string loginValue, std::string passwordValue)
    : baseURL(std::move(baseURLValue)),
      login(std::move(loginValue)),
      password(std::move(passwordValue)),
      pool(std::make_unique<detail::ConnectionPool>()) {
    initCurlOnce();
}

LAPIClient::~LAPIClient() = default;

std::shared_ptr<LAPIClient> NewLAPIClient(std::string baseURL, std::string login, std::string password) {
    return std::make_shared<LAPIClient>(std::move(baseURL), std::move(login), std::move(password));
}

std::string LAPIClient::currentToken() const {
    std::shared_lock lock(mu);
    return token;
}

void LAPIClient::setAuth(std::vector<std::string>& headers) const {
    std::string copy;
    {
        std::shared_lock lock(mu);
        copy = token;
    }
    if (!copy.empty()) headers.push_back("Authorization: Bearer " + copy);
}

bool LAPIClient::isUnauthorized(const Error& error) {
    const LapiError* e = error.payload<LapiError>();
    return e != nullptr && e->status == 401;
}

Status LAPIClient::Login(const Context& ctx) {
    LoginRequest request{login, password, {}};
    std::string body = encodeLoginRequest(request);
    std::string url = baseURL + "/v1/watchers/login";
    if (auto s = checkURL(url); !s) return Error::wrap("lapi login request", s.error());

    Outgoing out;
    out.method = "POST";
    out.url = &url;
    out.headers = {"Content-Type: application/json", "Accept:"};
    out.body = &body;
    Incoming in = exchange(*pool, ctx, out);
    if (in.failure && !in.headDone) return Error::wrap("lapi login", *in.failure);

    if (in.status != 200) {
        // Whatever part of the body arrived is reported. A 401 or 403 here refuses the
        // credentials, which is told from any other failure of the engine.
        ErrorCode kind = in.status == 401 || in.status == 403 ? ErrorCode::Unauthenticated : codeOfStatus(in.status);
        return Error(kind, fmt::format("lapi login: status {}: {}", in.status, in.body));
    }
    auto decoded = decodeLoginResponse(in.body);
    if (!decoded) return Error::wrap("lapi login decode", in.failure ? *in.failure : decoded.error());
    {
        std::unique_lock lock(mu);
        token = std::move(decoded->Token);
    }
    signedInAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    return Ok();
}

Status LAPIClient::doJSONOnce(const Context& ctx, std::string_view method, std::string_view path,
                              const Encoder* request, const Decoder* destination) {
    std::string body;
    if (request != nullptr) {
        auto encoded = (*request)();
        if (!encoded) return Error::wrap("marshal request", encoded.error());
        body = std::move(*encoded);
    }
    std::string url = baseURL;
    url.append(path);
    PALISOR_TRY(checkURL(url));

    Outgoing out;
    out.method = method;
    out.url = &url;
    out.headers = {"Content-Type: application/json", "Accept: application/json"};
    setAuth(out.headers);
    out.body = request != nullptr ? &body : nullptr;
    out.maxBody = maxAnswerBytes.load();
    Incoming in = exchange(*pool, ctx, out);
    memory::NoteLargeBuffer(in.body.capacity());
    if (in.tooLarge) {
        return Error::wrapText(fmt::format("lapi {} {}: {}", method, path, in.failure->text()), *in.failure,
                               AnswerTooLarge{out.maxBody});
    }
    if (in.failure) {
        std::string text = in.headDone ? "lapi read body: " : fmt::format("lapi {} {}: ", method, path);
        text.append(in.failure->text());
        return Error::wrapText(std::move(text), *in.failure,
                               LapiRequestError{std::string(method), std::string(path), in.sent});
    }

    if (in.status < 400) {
        if (destination != nullptr && !in.body.empty() && in.body != "null") {
            if (auto s = (*destination)(in.body); !s) {
                return Error::wrapText("lapi decode response: " + s.error().text(), s.error(),
                                       UndecodedAnswer{in.status});
            }
        }
        return Ok();
    }
    std::string text = fmt::format("lapi status {}: {}", in.status, in.body);
    return Error::withPayload(codeOfStatus(in.status), std::move(text), LapiError{in.status, std::move(in.body)});
}

Status LAPIClient::doJSON(const Context& ctx, std::string_view method, std::string_view path, const Encoder* request,
                          const Decoder* destination) {
    Status first = doJSONOnce(ctx, method, path, request, destination);
    if (first || !isUnauthorized(first.error())) return first;
    if (auto s = Login(ctx); !s) return Error::wrap("lapi re-login failed", s.error());
    return doJSONOnce(ctx, method, path, request, destination);
}

std::string_view healthName(EngineHealth health) {
    switch (health) {
        case EngineHealth::Healthy:
            return "healthy";
        case EngineHealth::SignInRefused:
            return "sign-in refused";
        case EngineHealth::Unreachable:
            break;
    }
    return "unreachable";
}

EngineHealth LAPIClient::CheckHealth(const Context& ctx) {
    auto sinceSignIn =
        std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(signedInAt.load());
    if (sinceSignIn > signInCheckEvery) {
        if (Status signIn = Login(ctx); !signIn) {
            return signIn.error().code() == ErrorCode::Unauthenticated ? EngineHealth::SignInRefused
                                                                       : EngineHealth::Unreachable;
        }
    }
    Status probe = doJSON(ctx, "GET", "/v1/alerts/0", nullptr, nullptr);
    if (probe) return EngineHealth::Healthy;
    const Error& error = probe.error();
    if (error.code() == ErrorCode::Unauthenticated) return EngineHealth::SignInRefused;
    if (const LapiError* answer = error.payload<LapiError>()) {
        return answer->status >= 500 ? EngineHealth::Unreachable : EngineHealth::Healthy;
    }
    return EngineHealth::Unreachable;
}

namespace {

// The listing query of an AlertFilter (its limit and offset are applied while paging).
AlertQuery queryOf(const AlertFilter& filter) {
    AlertQuery query;
    query.Scenario = filter.Scenario;
    query.IP = filter.IP;
    query.Since = filter.Since;
    return query;
}

// "/v1/alerts?" and the query, form-encoded (keys sorted). The time bounds become durations back
// from `now`.
std::string alertsPath(const AlertQuery& query, EngineTime now) {
    FormValues values;
    values.add("limit", std::to_string(query.Limit));
    if (!query.Scenario.empty()) values.add("scenario", query.Scenario);
    if (!query.IP.empty()) values.add("ip", query.IP);
    if (query.StartedAfter) {
        values.add("since", durationParam(now - *query.StartedAfter));
    } else if (!query.Since.empty()) {
        values.add("since", query.Since);
    }
    if (query.StartedBefore) values.add("until", durationParam(now - *query.StartedBefore));
    if (query.CreatedBefore) values.add("created_before", durationParam(now - *query.CreatedBefore));
    if (query.HasActiveDecision) values.add("has_active_decision", "true");
    return "/v1/alerts?" + values.encode();
}

// Walks the filter's alerts in listing order, handing `each` every one after the first Offset
// and stopping after Limit of them (when above 0).
template <class Row>
Status walkFilter(LAPIClient& lapi, const Context& ctx, const AlertFilter& filter,
                  Result<std::vector<Row>> (*decode)(std::string_view), const std::function<void(Row&&)>& each) {
    AlertListing<Row> listing(lapi, queryOf(filter), decode);
    int64_t skip = std::max<int64_t>(filter.Offset, 0);
    int64_t left = filter.Limit > 0 ? filter.Limit : std::numeric_limits<int64_t>::max();
    // The first request asks for exactly what is wanted when that fits in one.
    size_t first = static_cast<size_t>(std::min<int64_t>(
        left > std::numeric_limits<int64_t>::max() - skip ? AlertPageLimit : skip + left, AlertPageLimit));
    return listing.forEach(ctx, first, [&](Row&& row) {
        if (skip > 0) {
            --skip;
            return true;
        }
        each(std::move(row));
        return --left > 0;
    });
}

// An answer that holds no alert (an empty body or "null"), told as the engine's 404.
Error noAlert(int64_t id) {
    return Error::withPayload(ErrorCode::NotFound, "lapi status 404: no alert " + std::to_string(id),
                              LapiError{404, ""});
}

}  // namespace

Status LAPIClient::QueryAlerts(const Context& ctx, const AlertQuery& query, const Decoder& destination) {
    if (query.Limit < 0 || query.Limit > AlertPageLimit) {
        return Error(ErrorCode::InvalidInput,
                     fmt::format("alert listing limit {} refused: the engine's listing never ends for some limits "
                                 "above {}",
                                 query.Limit, AlertPageLimit));
    }
    return doJSON(ctx, "GET", alertsPath(query, engineNow()), nullptr, &destination);
}

Result<AlertRow> LAPIClient::GetAlertRow(const Context& ctx, int64_t id) {
    AlertRow row;
    bool found = false;
    Decoder decode = [&](std::string_view body) -> Status {
        PALISOR_ASSIGN_OR_RETURN(row, decodeAlertRow(body));
        found = true;
        return Ok();
    };
    PALISOR_TRY(doJSON(ctx, "GET", "/v1/alerts/" + std::to_string(id), nullptr, &decode));
    if (!found) return noAlert(id);
    return row;
}

Result<AlertDetail> LAPIClient::GetAlert(const Context& ctx, int64_t id, size_t maxDecisions) {
    AlertDetail alert;
    bool found = false;
    Decoder decode = [&](std::string_view body) -> Status {
        PALISOR_ASSIGN_OR_RETURN(alert, decodeAlertDetail(body, maxDecisions));
        found = true;
        return Ok();
    };
    PALISOR_TRY(doJSON(ctx, "GET", "/v1/alerts/" + std::to_string(id), nullptr, &decode));
    if (!found) return noAlert(id);
    return alert;
}

Result<std::vector<Alert>> LAPIClient::ListAlerts(const Context& ctx, const AlertFilter& filter) {
    std::vector<Alert> alerts;
    PALISOR_TRY(walkFilter<Alert>(*this, ctx, filter, decodeAlerts,
                                  [&](Alert&& alert) { alerts.push_back(std::move(alert)); }));
    return alerts;
}

Result<size_t> LAPIClient::CountAlerts(const Context& ctx, const AlertFilter& filter) {
    size_t count = 0;
    PALISOR_TRY(walkFilter<AlertRow>(*this, ctx, filter, decodeAlertRows, [&](AlertRow&&) { ++count; }));
    return count;
}

Status LAPIClient::DeleteAlert(const Context& ctx, int64_t id) {
    bool deleted = false;
    Decoder count = [&](std::string_view body) -> Status {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        std::string_view text;
        int64_t number = 0;
        if (parser.parse(body.data(), body.size()).get(root) == simdjson::SUCCESS) {
            simdjson::dom::element counted;
            if (root["nbDeleted"].get(counted) == simdjson::SUCCESS) {
                // The engine writes the count as a string; a number is taken too.
                if (counted.get(text) == simdjson::SUCCESS) {
                    deleted = text == "1";
                } else if (counted.get(number) == simdjson::SUCCESS) {
                    deleted = number == 1;
                }
            }
        }
        if (!deleted) {
            return Error(fmt::format("the answer is not that of one alert deleted ({{\"nbDeleted\":\"1\"}}): {}",
                                     quote(body.substr(0, 200))));
        }
        return Ok();
    };
    PALISOR_TRY(doJSON(ctx, "DELETE", "/v1/alerts/" + std::to_string(id), nullptr, &count));
    if (!deleted) {
        return Error::withPayload("lapi decode response: the answer to the deletion was empty", UndecodedAnswer{200});
    }
    return Ok();
}

}  // namespace palisor::crowdsec
