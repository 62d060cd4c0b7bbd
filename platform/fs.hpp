#pragma once
// File-system calls whose strongest form or whose names are platform-specific.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace platform {

// Flushes a file's data and metadata to stable storage: F_FULLFSYNC on macOS
// (plain fsync there only reaches the drive's cache), fsync elsewhere. Retries
// while interrupted by a signal. Returns 0, or -1 with errno set.
int full_sync(int fd);

// What a status query tells about a file, with its creation (birth) time where
// the file system keeps one. `birth` is meaningful only when `has_birth`.
struct FileStatus {
  uint64_t size = 0;
  mode_t mode = 0;
  timespec mtime{};
  bool has_birth = false;
  timespec birth{};
};

// The status of `path`, following symbolic links: statx on Linux (plain stat
// has no birth time there), stat with st_birthtimespec on macOS. Returns 0, or
// -1 with errno set.
int file_status(const char* path, FileStatus& out);

// The per-user temporary folder the system reports (confstr's
// _CS_DARWIN_USER_TEMP_DIR on macOS); empty where the system has none.
std::string user_temp_dir();

// The modification time of a file status, to the nanosecond: st_mtimespec on
// macOS, st_mtim elsewhere.
timespec modification_time(const struct stat& st);

// The status-change time of a file status, to the nanosecond: st_ctimespec on
// macOS, st_ctim elsewhere.
timespec change_time(const struct stat& st);

// The creation time a file status carries: st_birthtimespec on macOS; none
// elsewhere, whose stat has no such field (`file_status` asks statx for it).
std::optional<timespec> birth_time(const struct stat& st);

}  // namespace platform
