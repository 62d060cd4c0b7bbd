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

// How `copy_in_system` went.
enum class SystemCopy {
  done,         // everything from `from`'s offset to its end is in `to`
  unsupported,  // nothing copied: this system or this pair of files cannot
                // copy so, or it copied nothing of a file said to have bytes;
                // read and write instead
  failed,       // errno says why; part may have been copied
};

// Copies the rest of `from`, from its file offset, to `to` at its offset,
// inside the system: copy_file_range on Linux, which shares the blocks where
// the file system can and otherwise copies page to page without passing the
// bytes through this process. macOS's copyfile has no such form for an open
// pair here, so it always answers `unsupported`. Retries while interrupted.
SystemCopy copy_in_system(int from, int to);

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
