// Errors as values: an Error carries its full text, an optional wrapped cause and an optional
// typed payload. Result<T> holds either a value or an Error.
//
//   Result<int> parsePort(std::string_view s);
//   auto port = parsePort(text);
//   if (!port) return Error::wrap("parse port", port.error());   // "parse port: <cause>"
//   use(*port);
//
// `as<P>()` finds a payload of type P on this error or any cause below it (Go's errors.As);
// `is<P>()` tests only this error (a payload that a wrapper merely carries below it does not count).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

namespace palisor {

class Error {
public:
    // An error with the given text and no cause.
    explicit Error(std::string text);

    // An error whose text is `prefix + ": " + cause.text()`, keeping `cause` reachable.
    static Error wrap(std::string_view prefix, Error cause);

    // An error with a fully formatted text (for "cscli %s: %w — %s"-style messages) that keeps
    // `cause` reachable. The text is taken as given; it should already contain the cause's text.
    static Error wrapText(std::string text, Error cause);

    // wrapText, with a typed payload on the new error as well (what failed, told in its parts).
    template <class P>
    static Error wrapText(std::string text, Error cause, P payload) {
        Error e = wrapText(std::move(text), std::move(cause));
        e.state->payload = std::make_shared<Holder<P>>(std::move(payload));
        return e;
    }

    // An error carrying a typed payload (LapiError, FirstRunError, ContextError...).
    template <class P>
    static Error withPayload(std::string text, P payload) {
        Error e(std::move(text));
        e.state->payload = std::make_shared<Holder<P>>(std::move(payload));
        return e;
    }

    const std::string& text() const { return state->text; }
    const std::string& what() const { return state->text; }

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

    const Error& error() const { return std::get<1>(data); }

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
    const Error& error() const { return *err; }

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

// Declares `var` from a Result-returning expression, or returns its error.
#define PALISOR_CONCAT_INNER(a, b) a##b
#define PALISOR_CONCAT(a, b) PALISOR_CONCAT_INNER(a, b)
#define PALISOR_ASSIGN_OR_RETURN(var, expr)                                                                   \
    auto PALISOR_CONCAT(palisor_result_, __LINE__) = (expr);                                                  \
    if (!PALISOR_CONCAT(palisor_result_, __LINE__)) return PALISOR_CONCAT(palisor_result_, __LINE__).error(); \
    var = std::move(PALISOR_CONCAT(palisor_result_, __LINE__)).value()
