// Resource checks for fault tests: the open file descriptors of this process and its unreaped
// children.
//
//   int before = palisor::testing::openDescriptorCount();
//   ... the fault ...
//   EXPECT_EQ(palisor::testing::openDescriptorCount(), before);
//   EXPECT_TRUE(palisor::testing::noChildProcesses());
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>

namespace palisor::testing {

// Entries of /proc/self/fd, not counting the descriptor that reads the folder.
inline int openDescriptorCount() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    return count - 1;
}

// True when this process has no child left, running or a zombie. (A zombie found here is reaped,
// so one check sees it only once.)
inline bool noChildProcesses() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace palisor::testing
