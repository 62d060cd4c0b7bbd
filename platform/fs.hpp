#pragma once
// File-system calls whose strongest form or whose names are platform-specific.

#include <sys/stat.h>

#include <ctime>

namespace platform {

// Flushes a file's data and metadata to stable storage: F_FULLFSYNC on macOS
// (plain fsync there only reaches the drive's cache), fsync elsewhere. Retries
// while interrupted by a signal. Returns 0, or -1 with errno set.
int full_sync(int fd);

// The modification time of a file status, to the nanosecond: st_mtimespec on
// macOS, st_mtim elsewhere.
timespec modification_time(const struct stat& st);

}  // namespace platform
