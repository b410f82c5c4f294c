// Tests of the journal detection: the JOURNAL_STREAM value against a file's device and inode, and
// against the process's own standard error. (How the log writes to the journal is seen from
// outside, in the entry tests: the choice is made once per process.)
#include "base/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace palisor::log {
namespace {

TEST(Journal, MatchesJournalStream) {
    struct Case {
        std::string_view value;
        bool match;
    };
    const Case cases[] = {
        {"64769:1234567", true},
        {"64769:1234568", false},
        {"64768:1234567", false},
        {"", false},
        {":", false},
        {"64769", false},
        {"64769:", false},
        {":1234567", false},
        {" 64769:1234567", false},
        {"64769:1234567 ", false},
        {"+64769:1234567", false},
        {"64769:1234567:1", false},
        {"64769:99999999999999999999999", false},
    };
    for (const Case& c : cases) EXPECT_EQ(matchesJournalStream(c.value, 64769, 1234567), c.match) << c.value;
    EXPECT_TRUE(matchesJournalStream("18446744073709551615:0", UINT64_MAX, 0));
}

// Restores JOURNAL_STREAM as it was.
class JournalVariable {
public:
    JournalVariable() {
        if (const char* value = ::getenv("JOURNAL_STREAM")) saved = value;
    }
    ~JournalVariable() {
        if (saved.empty()) {
            ::unsetenv("JOURNAL_STREAM");
        } else {
            ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
        }
    }

private:
    std::string saved;
};

TEST(Journal, StderrIsJournalOnlyForItsOwnFile) {
    JournalVariable restore;
    struct stat status {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
    std::string own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);

    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(StderrIsJournal());
    ::setenv("JOURNAL_STREAM", own.c_str(), 1);
    EXPECT_TRUE(StderrIsJournal());
    // Inherited from a service by a child whose standard error goes elsewhere.
    ::setenv("JOURNAL_STREAM", other.c_str(), 1);
    EXPECT_FALSE(StderrIsJournal());
}

}  // namespace
}  // namespace palisor::log
