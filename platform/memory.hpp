#pragma once
// Giving freed heap memory back to the system. glibc keeps what a burst of
// allocations freed in its per-thread arenas until asked; macOS's allocator
// returns it by itself.

namespace platform {

// Returns the heap's free pages to the system where the allocator keeps
// them (malloc_trim on glibc); does nothing elsewhere. Takes a few
// milliseconds on a large heap: call it after a burst, not per request.
void return_free_memory();

}  // namespace platform
