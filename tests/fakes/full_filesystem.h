// FullFileSystem: a small tmpfs, mounted by the test in a mount namespace of its own, that a test
// fills up to see what a full disk does to a file being written. It needs root (CAP_SYS_ADMIN) and
// a process that has no other thread yet: make it first in the test. Where it cannot be made,
// available() is false and skipReason() says why, for GTEST_SKIP().
//
//   fakes::FullFileSystem disk;                       // 64 KiB, mounted, empty
//   if (!disk.available()) GTEST_SKIP() << disk.skipReason();
//   write(disk.path("audit.log"), "first line\n");
//   disk.fill();                                      // no room left (but in the pages files hold)
//   ... a write that fails part way ...
//   disk.makeRoom();                                  // the filler goes
//
// The namespace is the test process's own: the mount disappears with the process, whatever way
// it ends.
#pragma once

#include <cstddef>
#include <string>

namespace palisor::fakes {

class FullFileSystem {
public:
    // Mounts a tmpfs of `bytes` on a new directory under /tmp.
    explicit FullFileSystem(size_t bytes = 64 * 1024);
    ~FullFileSystem();
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool available() const { return mounted; }
    const std::string& skipReason() const { return reason; }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Writes a filler file until the file system refuses more.
    void fill();
    // Removes the filler.
    void makeRoom();

private:
    std::string dir;
    std::string reason;
    bool mounted = false;
};

}  // namespace palisor::fakes
