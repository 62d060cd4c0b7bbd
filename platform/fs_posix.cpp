#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int full_sync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

SystemCopy copy_in_system(int from, int to) {
  bool copied = false;
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) {
      // Nothing at all from a file said to have bytes: a file system that
      // cannot copy so without saying it, or an offset at the end. Reads
      // will tell.
      struct stat st {};
      return copied || (::fstat(from, &st) == 0 && st.st_size == 0) ? SystemCopy::done
                                                                    : SystemCopy::unsupported;
    }
    if (errno == EINTR) {
      continue;
    }
    // Older kernels, other file systems, files of special kinds.
    const bool cannot = errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                        errno == EOPNOTSUPP || errno == ENOTSUP;
    return cannot && !copied ? SystemCopy::unsupported : SystemCopy::failed;
  }
}

int file_status(const char* path, FileStatus& out) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return -1;
  }
  out.size = stx.stx_size;
  out.mode = stx.stx_mode;
  out.mtime = {static_cast<time_t>(stx.stx_mtime.tv_sec), static_cast<long>(stx.stx_mtime.tv_nsec)};
  out.has_birth = (stx.stx_mask & STATX_BTIME) != 0;
  out.birth = {static_cast<time_t>(stx.stx_btime.tv_sec), static_cast<long>(stx.stx_btime.tv_nsec)};
  return 0;
}

std::string user_temp_dir() { return {}; }

timespec modification_time(const struct stat& st) { return st.st_mtim; }

timespec change_time(const struct stat& st) { return st.st_ctim; }

std::optional<timespec> birth_time(const struct stat& /*st*/) { return std::nullopt; }

}  // namespace platform
