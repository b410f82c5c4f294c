// Construction of Error values; the accessors are inline in the header.
#include "base/error.h"

namespace palisor {

// Construction funnels into the two-argument constructor, which allocates fresh state; wrapping
// adds the cause before the Error is returned, and copies then share that state.
Error::Error(std::string text) : Error(ErrorCode::Unknown, std::move(text)) {}

Error::Error(ErrorCode code, std::string text) : state(std::make_shared<State>()) {
    state->text = std::move(text);
    state->code = code;
}

const Error& Error::none() {
    static const Error empty{""};
    return empty;
}

Error Error::wrap(std::string_view prefix, Error cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.text().size());
    text.append(prefix).append(": ").append(cause.text());
    return wrapText(std::move(text), std::move(cause));
}

Error Error::wrapText(std::string text, Error cause) {
    // Copy the code before the move below: a moved-from Error has a null state, which code() would
    // dereference.
    Error e(cause.code(), std::move(text));
    e.state->cause = std::make_shared<const Error>(std::move(cause));
    return e;
}

}  // namespace palisor
