#pragma once
// The heap's dealings with the system. glibc keeps what a burst of
// allocations freed in its per-thread arenas until asked, and takes
// settings for a large batch; macOS's allocator returns memory by itself
// and has nothing to set.

#include <cstddef>

namespace platform {

// Returns the heap's free pages to the system where the allocator keeps
// them (malloc_trim on glibc); does nothing elsewhere. Takes a few
// milliseconds on a large heap: call it after a burst, not per request.
void return_free_memory();

// For a process that runs one large batch and ends: sets the allocator
// for that, a heap that grows by megabytes and at most six arenas, and
// lets `prepare_thread_heap` give each thread's arena large pages. Where
// every first touch of a small page costs microseconds this takes a third
// off an import, for about as much memory. Call once, early in `main`,
// before any other thread starts. Does nothing where the allocator has no
// such settings (macOS) or is not glibc's own (a sanitizer's), and says so
// by returning false.
bool set_heap_for_batch();

// On a thread that works on such a batch, as it starts: asks for
// large pages over the arena glibc gave the thread. glibc has already
// written the arena's header into its first large page, which then can
// only be small pages, so a new arena's first 2 MiB are held, untouched
// and never freed, and the thread's memory starts on the next. Once per
// thread; later calls, and calls without `set_heap_for_batch`, return at
// once.
void prepare_thread_heap();

// Reserves `bytes` of address space, readable and writable, that the system
// backs only as it is touched, and asks for large pages there. Never given
// back. Null where large pages cannot be asked for (macOS backs memory in
// small pages whatever is asked) or the reservation fails.
void* reserve_large_pages(size_t bytes);

}  // namespace platform
