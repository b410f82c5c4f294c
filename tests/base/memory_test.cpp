// The arena cap, seen from the allocator's own report in a process of its own (the cap holds
// only for arenas not yet made).
#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace palisor::memory {
namespace {

// In a child process: optionally caps the arenas, lets `threads` threads allocate at once, and
// exits with the number of arenas the allocator then reports.
int arenasWith(bool capped, int threads) {
    pid_t child = ::fork();
    if (child == 0) {
        if (capped && !LimitArenas(DefaultArenas)) ::_exit(250);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([] {
                std::vector<void*> blocks;
                for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(256));
                for (void* b : blocks) std::free(b);
            });
        }
        for (auto& w : workers) w.join();
        ::_exit(ArenaCount());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool GlibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool GlibcAllocator = false;
#else
constexpr bool GlibcAllocator = true;
#endif
#else
constexpr bool GlibcAllocator = true;
#endif

TEST(Memory, ArenasStayWithinTheCapWhateverTheThreads) {
    if (!GlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
    EXPECT_LE(arenasWith(true, 24), DefaultArenas);
    // Without the cap the same work makes more: the count above does see arenas.
    EXPECT_GT(arenasWith(false, 24), DefaultArenas);
}

}  // namespace
}  // namespace palisor::memory
