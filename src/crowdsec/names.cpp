// The name rules.
#include "crowdsec/names.h"

namespace palisor::crowdsec {
namespace {

// Tests a text's length, then its first character, then each byte, using fixed ranges so the
// locale has no effect.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool NamePattern::matches(std::string_view text) const {
    if (text.empty() || text.size() > max) return false;
    // front() needs a non-empty text, which the check above ensures.
    if (!leadingDash && text.front() == '-') return false;
    for (char c : text) {
        if (!isAsciiAlnum(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace palisor::crowdsec
