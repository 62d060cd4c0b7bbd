#pragma once
// The heap's dealings with the system. glibc keeps what a burst of
// allocations freed in its per-thread arenas until asked, and reads its
// settings from the environment once, as a process starts; macOS's
// allocator returns memory by itself and has nothing to set.

#include <cstddef>

namespace platform {

// Returns the heap's free pages to the system where the allocator keeps
// them (malloc_trim on glibc); does nothing elsewhere. Takes a few
// milliseconds on a large heap: call it after a burst, not per request.
void return_free_memory();

// For a process that runs one large batch and ends: starts the program
// again at once, with the same arguments, under allocator settings for
// that (large pages, a heap that grows by megabytes, at most four
// arenas). Where every first touch of a small page costs microseconds
// this takes a third off an import, for about as much memory. Returns
// when no restart happened: not on glibc, or the program could not be
// started again. `argv` ends with a null pointer.
void restart_for_batch(char** argv);

// The same restart, for a function in the program's pre-initialisation
// list (ELF's `.preinit_array`), which glibc calls with the arguments and
// the environment once the libraries are loaded and before any constructor
// runs, theirs or the program's: the earlier the restart, the less of the
// first start is spent for nothing. Touches neither the heap nor `getenv`
// (the C library does not see the environment yet). Returns, having done
// nothing, where `restart_for_batch` would, and also when `envp` already
// holds the settings or is too large to copy here; the caller then goes on
// and may still restart later.
void restart_for_batch_early(char** argv, char** envp);

// Whether this process is such a restart. The settings then leave the
// environment, so that programs this one starts do not inherit them; call
// it first thing in `main`, before the environment is read.
bool started_for_batch();

// Reserves `bytes` of address space, readable and writable, that the system
// backs only as it is touched, and asks for large pages there. Never given
// back. Null where large pages cannot be asked for (macOS backs memory in
// small pages whatever is asked) or the reservation fails.
void* reserve_large_pages(size_t bytes);

}  // namespace platform
