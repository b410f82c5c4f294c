// Telling the journal from any other standard error.
#include "base/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace palisor::log {
namespace {

// A whole decimal number, no sign, no spaces.
bool parseDecimal(std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Both tests are needed: 12x converts without an error but stops at the x, and a number past
    // 64 bits reports an error.
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool matchesJournalStream(std::string_view journalStream, uint64_t device, uint64_t inode) {
    size_t colon = journalStream.find(':');
    if (colon == std::string_view::npos) return false;
    uint64_t streamDevice = 0;
    uint64_t streamInode = 0;
    // A second colon ends up in the inode part, where parseDecimal refuses it, so 8:12:3 is no
    // match.
    return parseDecimal(journalStream.substr(0, colon), streamDevice) &&
           parseDecimal(journalStream.substr(colon + 1), streamInode) && streamDevice == device && streamInode == inode;
}

bool StderrIsJournal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    struct stat status {};
    // A closed standard error fails here and counts as not being the journal.
    if (::fstat(STDERR_FILENO, &status) != 0) return false;
    return matchesJournalStream(value, static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino));
}

}  // namespace palisor::log
