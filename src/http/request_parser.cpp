// The server's request parser: Beast's parser feeding our own message types, with the stricter
// rules of the header.
#include "http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <exception>

#include "base/text.h"

namespace palisor::http::detail {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(const Limits& l, const boost::beast::flat_buffer& in) : limits(l), input(in) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.headerBytes, UINT32_MAX)));
}

void RequestParser::refuse(StatusCode status, error_code& ec) {
    refused = Refusal{status};
    ec = bhttp::error::bad_value;
}

template <class Work>
void RequestParser::guarded(error_code& ec, Work&& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        try {
            failed = e.what();
        } catch (...) {
        }
        if (failed.empty()) failed = "unknown exception";
        ec = bhttp::error::bad_alloc;
    } catch (...) {
        failed = "unknown exception";
        ec = bhttp::error::bad_alloc;
    }
}

// Beast joins a folded line into one value and hands us no trace of it; the field's name is a
// view into the received bytes, so the line is read back from there: folded when the line after
// the field's first one begins with a space or a tab.
bool RequestParser::folded(string_view name) const {
    const char* begin = static_cast<const char*>(input.data().data());
    const char* end = begin + input.size();
    const char* at = name.data();
    if (at < begin || at >= end) return false;
    const void* lineEnd = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (lineEnd == nullptr) return false;
    const char* next = static_cast<const char*>(lineEnd) + 1;
    return next < end && (*next == ' ' || *next == '\t');
}

void RequestParser::on_request_impl(bhttp::verb, string_view methodText, string_view targetText, int httpVersion,
                                    error_code& ec) {
    guarded(ec, [&] {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = static_cast<unsigned>(httpVersion);
    });
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = bhttp::error::bad_method; }

void RequestParser::on_field_impl(field name, string_view nameText, string_view value, error_code& ec) {
    if (++fieldCount > limits.fields) return refuse(StatusCode::RequestHeaderFieldsTooLarge, ec);
    if (folded(nameText)) return refuse(StatusCode::BadRequest, ec);
    // Trailer fields are read (within the limits) and dropped: nothing here uses them.
    if (is_header_done()) return;
    if (name == field::host) ++hostFields;
    if (name == field::transfer_encoding) {
        if (version < 11) return refuse(StatusCode::BadRequest, ec);
        std::string_view coding = trimSpace(std::string_view(value.data(), value.size()));
        if (++transferEncodings > 1 || !boost::beast::iequals(coding, "chunked")) {
            return refuse(StatusCode::NotImplemented, ec);
        }
    }
    guarded(ec, [&] { headers.add(std::string_view(nameText.data(), nameText.size()), std::string(value)); });
    // Two strings and the list's entry.
    storedFieldBytes += nameText.size() + value.size() + 2 * sizeof(std::string);
}

void RequestParser::on_header_impl(error_code& ec) {
    if (hostFields > 1 || (version >= 11 && hostFields == 0)) return refuse(StatusCode::BadRequest, ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {
    // Nothing is reserved for a declared length: the body takes memory as its bytes arrive, so
    // that a client that announces 64 KiB and sends nothing holds none of it.
}

std::size_t RequestParser::on_body_impl(string_view bytes, error_code& ec) {
    guarded(ec, [&] { body.append(bytes.data(), bytes.size()); });
    return ec ? 0 : bytes.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) {
    return on_body_impl(bytes, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace palisor::http::detail
