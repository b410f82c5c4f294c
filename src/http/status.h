// StatusCode: the status of an answer as a type of its own, so that a count or an id can never
// be sent as a status by mistake. writeHeader, PlainError and Redirect take it; the recorders
// give it back.
//
//   w.writeHeader(http::StatusCode::SeeOther);
//   if (recorder.status() == http::StatusCode::NotFound) ...   // or == 404 in a test
//   http::StatusText(http::StatusCode::SeeOther)                 // "See Other"
#pragma once

#include <iosfwd>
#include <string_view>

namespace palisor::http {

// The codes this server answers with and those its peers send. Any other code still fits (the
// underlying type is the number): StatusText then has no phrase for it.
enum class StatusCode : int {
    Continue = 100,
    SwitchingProtocols = 101,
    Ok = 200,
    Created = 201,
    Accepted = 202,
    NoContent = 204,
    PartialContent = 206,
    MovedPermanently = 301,
    Found = 302,
    SeeOther = 303,
    NotModified = 304,
    TemporaryRedirect = 307,
    PermanentRedirect = 308,
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    RequestTimeout = 408,
    Conflict = 409,
    LengthRequired = 411,
    PreconditionFailed = 412,
    PayloadTooLarge = 413,
    UriTooLong = 414,
    UnsupportedMediaType = 415,
    RangeNotSatisfiable = 416,
    ExpectationFailed = 417,
    MisdirectedRequest = 421,
    UnprocessableEntity = 422,
    TooManyRequests = 429,
    RequestHeaderFieldsTooLarge = 431,
    InternalServerError = 500,
    NotImplemented = 501,
    BadGateway = 502,
    ServiceUnavailable = 503,
    GatewayTimeout = 504,
    HttpVersionNotSupported = 505,
};

// The number, for logs, templates and arithmetic on classes of codes (code / 100).
constexpr int code(StatusCode status) { return static_cast<int>(status); }

// A status read as a number is the same status: tests and tables of cases compare with the
// number the way a reader of the answer sees it. Only comparison: nothing turns an int into a
// StatusCode unseen.
constexpr bool operator==(StatusCode status, int number) { return code(status) == number; }

// The standard reason phrase ("See Other"), Beast's; "" for a code it does not know.
std::string_view StatusText(StatusCode status);

// Whether an answer with this status may carry a body (not 1xx, 204 or 304).
constexpr bool BodyAllowed(StatusCode status) {
    int number = code(status);
    return !(number / 100 == 1 || number == 204 || number == 304);
}

// "303 See Other" (the number alone for a code without a phrase): what a failed test shows.
std::ostream& operator<<(std::ostream& out, StatusCode status);

}  // namespace palisor::http
