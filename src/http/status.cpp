// The reason phrases of the status codes: Beast's table (its status header alone: the answers
// themselves are built in the server's translation unit).
#include "http/status.h"

#include <boost/beast/http/status.hpp>
#include <ostream>

namespace palisor::http {

std::string_view StatusText(StatusCode status) {
    namespace bhttp = boost::beast::http;
    bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(code(status)));
    if (known == bhttp::status::unknown) return "";
    auto reason = bhttp::obsolete_reason(known);
    return {reason.data(), reason.size()};
}

std::ostream& operator<<(std::ostream& out, StatusCode status) {
    out << code(status);
    if (std::string_view text = StatusText(status); !text.empty()) out << ' ' << text;
    return out;
}

}  // namespace palisor::http
