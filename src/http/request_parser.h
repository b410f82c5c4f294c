// The request parser of the server: Beast's HTTP/1.1 parser, with the message kept in our own
// types (method, target, Headers, body) and the rules a server facing hostile clients adds, as
// strict as nginx and Go's net/http:
//   - at most `Limits::fields` header fields (trailer fields included) and `Limits::headerBytes`
//     of request line and fields: beyond them 431;
//   - obs-folded header lines (a line that begins with a space or a tab), refused with 400;
//   - Transfer-Encoding: only a lone "chunked" (one field, one coding); any other coding or list
//     is 501, and Transfer-Encoding in an HTTP/1.0 request is 400;
//   - an HTTP/1.1 request without a Host field, and any request with several, is 400;
//   - a chunk-size line or a trailer longer than the read buffer's cap (the caller's job: a
//     bounded beast::flat_buffer) fails with Beast's buffer_overflow, answered 400.
// Nothing here throws: Beast's own field container, whose names and values hold at most 64 KiB,
// is not used, and a failure inside a callback becomes a parse error.
//
// Internal to the server (it includes Beast); the tests reach it to feed bytes directly.
#pragma once

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/status.h"

namespace palisor::http::detail {

// Why a request was refused by the parser's own rules: the status of the server's answer; none
// when no rule of ours refused it.
struct Refusal {
    std::optional<StatusCode> status;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    struct Limits {
        size_t headerBytes;
        size_t fields;
    };

    // `input` is the buffer the parser is fed from: the header lines are read back from it to
    // recognise folding, which Beast joins silently.
    RequestParser(const Limits& limits, const boost::beast::flat_buffer& input);

    // Set once a rule above refused the request (the parse then fails with bad_value).
    const Refusal& refusal() const { return refused; }
    // The text of an exception a callback caught (the parse then failed with bad_alloc's or the
    // exception's text here); "" when none did. The server logs it and closes the connection.
    const std::string& failure() const { return failed; }

    // The memory the request holds so far (its fields as stored, its body), for the server's
    // memory budget.
    size_t heldBytes() const { return method.capacity() + target.capacity() + storedFieldBytes + body.capacity(); }

    std::string method;
    std::string target;
    unsigned version = 11;
    Headers headers;
    std::string body;

private:
    using error_code = boost::system::error_code;
    using field = boost::beast::http::field;
    using string_view = boost::beast::string_view;

    void refuse(StatusCode status, error_code& ec);
    // Runs a callback's work, turning an exception into a parse error.
    template <class Work>
    void guarded(error_code& ec, Work&& work) noexcept;
    bool folded(string_view name) const;

    void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText, int httpVersion,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
    std::size_t on_body_impl(string_view bytes, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view bytes, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    Limits limits;
    const boost::beast::flat_buffer& input;
    Refusal refused;
    std::string failed;
    size_t fieldCount = 0;
    size_t hostFields = 0;
    size_t transferEncodings = 0;
    size_t storedFieldBytes = 0;
};

}  // namespace palisor::http::detail
