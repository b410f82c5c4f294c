// Bounds on the process's heap. glibc gives every thread that allocates under contention an arena
// of its own and keeps what a large request freed in that arena for later; with dozens of workers
// and answers of many megabytes that is gigabytes held after the work is done. LimitArenas caps the
// number of arenas; the trim calls hand freed memory back to the system after large work.
//
//   memory::LimitArenas(memory::DefaultArenas);   // at start-up, before any thread starts
//   ...
//   memory::NoteLargeBuffer(body.size());          // wherever a large buffer was used
//   memory::TrimAfterLargeWork();                  // once the request's buffers are freed
#pragma once

#include <cstddef>

namespace palisor::memory {

// Arenas for the whole process: enough that the workers rarely wait on each other's allocations.
inline constexpr int DefaultArenas = 2;
// A buffer of at least this many bytes makes the thread trim once its work is done.
inline constexpr size_t LargeBufferBytes = size_t{4} << 20;

// Caps glibc's arenas at `count` (mallopt M_ARENA_MAX). Returns false when the allocator refused.
bool LimitArenas(int count);

// Marks the calling thread's current work as large when `bytes` reaches LargeBufferBytes.
void NoteLargeBuffer(size_t bytes);

// When the calling thread's work was marked large, returns freed heap memory to the system
// (malloc_trim) and clears the mark. Cheap otherwise.
void TrimAfterLargeWork();

// Returns freed heap memory to the system now.
void Trim();

// The number of arenas the allocator has made so far (from malloc_info), for tests and figures.
int ArenaCount();

}  // namespace palisor::memory
