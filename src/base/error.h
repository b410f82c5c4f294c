// Errors as values: an Error carries its full text, a code (what kind of failure it is), an
// optional wrapped cause and an optional typed payload. Result<T> holds either a value or an Error.
//
//   Result<int> parsePort(std::string_view s);
//   auto port = parsePort(text);
//   if (!port) return Error::wrap("parse port", port.error());   // "parse port: <cause>"
//   use(*port);
//
// The text is for the log and says everything; the code is what callers and pages decide on
// ("the engine did not answer in time", a 404 page), so that nothing reads the text back. A
// wrapper keeps its cause's code. `as<P>()` finds a payload of type P on this error or any cause
// below it (Go's errors.As); `is<P>()` tests only this error (a payload that a wrapper merely
// carries below it does not count). A payload carries data (a status, a path, what a tool wrote),
// never only the kind: that is the code's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

namespace palisor {

// The kinds of failure the program tells apart. Unknown is every failure no caller needs to tell
// from another (a tool's refusal it explains in its own words, a form value refused with its
// reason, an answer that does not decode, a fault of this program); its text still says what
// happened.
enum class ErrorCode : uint8_t {
    Unknown,
    // The engine or a tool could not be reached or started, or failed on its side (a refused
    // connection, a Local API answer of 500 or above, cscli missing).
    Unavailable,
    // A deadline passed before the work was done: a context's, the client's own, or a child
    // stopped for running too long.
    Timeout,
    // The work was called off before it was done (the browser went away).
    Canceled,
    // What was asked for does not exist (an alert id the engine does not know).
    NotFound,
    // A request was refused as malformed before it was served: by the engine (a Local API answer
    // of 400) or before it was sent (a URL that does not parse, a listing limit the engine cannot
    // serve).
    InvalidInput,
    // The engine refused the credentials (a sign-in refused, a Local API answer of 401).
    Unauthenticated,
    // The engine knows who asks but refuses the request (a Local API answer of 403).
    PermissionDenied,
    // More than a limit allows (an answer or a tool's output over its cap).
    TooLarge,
};

class Error {
public:
    // An error with the given text, no cause, and the code Unknown.
    explicit Error(std::string text);

    // An error of the given kind with the given text and no cause.
    explicit Error(ErrorCode code, std::string text);

    // An error whose text is `prefix + ": " + cause.text()`, keeping `cause` reachable and its code.
    static Error wrap(std::string_view prefix, Error cause);

    // An error with a fully formatted text (for "cscli %s: %w — %s"-style messages) that keeps
    // `cause` reachable and its code. The text is taken as given; it should already contain the
    // cause's text.
    static Error wrapText(std::string text, Error cause);

    // wrapText, with a typed payload on the new error as well (what failed, told in its parts).
    template <class P>
    static Error wrapText(std::string text, Error cause, P payload) {
        Error e = wrapText(std::move(text), std::move(cause));
        e.state->payload = std::make_shared<Holder<P>>(std::move(payload));
        return e;
    }

    // An error carrying a typed payload (LapiError, FirstRunError, ExitError...).
    template <class P>
    static Error withPayload(ErrorCode code, std::string text, P payload) {
        Error e(code, std::move(text));
        e.state->payload = std::make_shared<Holder<P>>(std::move(payload));
        return e;
    }
    template <class P>
    static Error withPayload(std::string text, P payload) {
        return withPayload(ErrorCode::Unknown, std::move(text), std::move(payload));
    }

    // The error that error() of a successful Result gives: empty text, code Unknown, no cause,
    // no payload. One shared value; reading it is always safe.
    static const Error& none();

    const std::string& text() const { return state->text; }
    const std::string& what() const { return state->text; }

    // The kind of failure: given where the error was made, kept by every wrapper.
    ErrorCode code() const { return state->code; }

    // The wrapped cause, or nullptr.
    const Error* cause() const { return state->cause.get(); }

    // The payload of type P on this error itself, or nullptr.
    template <class P>
    const P* payload() const {
        if (!state->payload || state->payload->type() != typeid(P)) return nullptr;
        return &static_cast<const Holder<P>*>(state->payload.get())->value;
    }

    // The first payload of type P found on this error or its causes, or nullptr.
    template <class P>
    const P* as() const {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (const P* p = e->payload<P>()) return p;
        }
        return nullptr;
    }

    // True when this error itself carries a payload of type P.
    template <class P>
    bool is() const {
        return payload<P>() != nullptr;
    }

private:
    struct PayloadBase {
        virtual ~PayloadBase() = default;
        virtual const std::type_info& type() const = 0;
    };
    template <class P>
    struct Holder final : PayloadBase {
        explicit Holder(P v) : value(std::move(v)) {}
        const std::type_info& type() const override { return typeid(P); }
        P value;
    };
    struct State {
        std::string text;
        ErrorCode code = ErrorCode::Unknown;
        std::shared_ptr<const Error> cause;
        std::shared_ptr<const PayloadBase> payload;
    };
    // Shared and immutable once built, so copying an Error is cheap.
    std::shared_ptr<State> state;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : data(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return data.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data); }
    const T& value() const& { return std::get<0>(data); }
    T&& value() && { return std::get<0>(std::move(data)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error; on success Error::none().
    const Error& error() const {
        const Error* e = std::get_if<1>(&data);
        return e != nullptr ? *e : Error::none();
    }

private:
    std::variant<T, Error> data;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return !err.has_value(); }
    explicit operator bool() const { return ok(); }
    // The error; on success Error::none().
    const Error& error() const { return err ? *err : Error::none(); }

private:
    std::optional<Error> err;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace palisor

// Propagates the error of a Result-returning expression; otherwise yields nothing.
#define PALISOR_TRY(expr)                                             \
    do {                                                              \
        auto palisor_try_result_ = (expr);                            \
        if (!palisor_try_result_) return palisor_try_result_.error(); \
    } while (false)

// Declares `var` from a Result-returning expression, or returns its error. `var` is a declaration
// ("auto x"), which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PALISOR_CONCAT_INNER(a, b) a##b
#define PALISOR_CONCAT(a, b) PALISOR_CONCAT_INNER(a, b)
#define PALISOR_ASSIGN_OR_RETURN(var, expr)                                                                   \
    auto PALISOR_CONCAT(palisor_result_, __LINE__) = (expr);                                                  \
    if (!PALISOR_CONCAT(palisor_result_, __LINE__)) return PALISOR_CONCAT(palisor_result_, __LINE__).error(); \
    var = std::move(PALISOR_CONCAT(palisor_result_, __LINE__)).value()
// NOLINTEND(bugprone-macro-parentheses)
