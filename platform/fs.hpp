#pragma once
// File-system calls whose strongest form is platform-specific.

namespace platform {

// Flushes a file's data and metadata to stable storage: F_FULLFSYNC on macOS
// (plain fsync there only reaches the drive's cache), fsync elsewhere. Retries
// while interrupted by a signal. Returns 0, or -1 with errno set.
int full_sync(int fd);

}  // namespace platform
