// Arena cap and trimming on glibc's allocator.
#include "base/memory.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace palisor::memory {
namespace {

// Heap bounds through glibc's own calls, with a per-thread flag that NoteLargeBuffer raises and
// TrimAfterLargeWork lowers, so one thread's large work never triggers a trim on another.
thread_local bool largeWork = false;

}  // namespace

bool LimitArenas(int count) { return mallopt(M_ARENA_MAX, count) == 1; }

void NoteLargeBuffer(size_t bytes) {
    if (bytes >= LargeBufferBytes) largeWork = true;
}

void TrimAfterLargeWork() {
    if (!largeWork) return;
    largeWork = false;
    Trim();
}

void Trim() { malloc_trim(0); }

int ArenaCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return -1;
    malloc_info(0, out);
    // Closing flushes the stream and settles text and size, so it must come before they are read;
    // the buffer is then ours to free.
    std::fclose(out);
    // One <heap nr="N"> element per arena.
    int count = 0;
    std::string_view xml(text, size);
    for (size_t at = xml.find("<heap nr="); at != std::string_view::npos; at = xml.find("<heap nr=", at + 1)) ++count;
    std::free(text);
    return count;
}

}  // namespace palisor::memory
