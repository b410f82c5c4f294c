// The full tmpfs of the disk-full tests, in the test process's own mount namespace.
#include "fakes/full_filesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace palisor::fakes {

FullFileSystem::FullFileSystem(size_t bytes) {
    if (::geteuid() != 0) {
        reason = "the disk-full test mounts a tmpfs, which needs root: skipped";
        return;
    }
    // A namespace of its own, so that the mount ends with this process, and no mount event reaches
    // the machine's own tree.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason = std::string("the disk-full test could not make a mount namespace of its own (") +
                 std::strerror(errno) + "): skipped";
        return;
    }
    char pattern[] = "/tmp/palisor-full-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        reason = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir = pattern;
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        reason = std::string("the disk-full test could not mount a tmpfs (") + std::strerror(errno) + "): skipped";
        ::rmdir(dir.c_str());
        return;
    }
    mounted = true;
}

FullFileSystem::~FullFileSystem() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    if (!dir.empty()) ::rmdir(dir.c_str());
}

void FullFileSystem::fill() {
    int fd = ::open(path("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // What is left of the last page goes too.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
}

void FullFileSystem::makeRoom() { ::unlink(path("filler").c_str()); }

}  // namespace palisor::fakes
