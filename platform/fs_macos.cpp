/*
 * Answers the file-system calls through Darwin's own fcntl command, stat fields and confstr,
 * sharing no state between them.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

SystemCopy copy_in_system(int /*from*/, int /*to*/) { return SystemCopy::unsupported; }

int full_sync(int fd) {
  int rc;
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc == -1 && errno == EINTR);
  // fcntl signals failure only with -1, so any other result becomes the promised 0.
  return rc == -1 ? -1 : 0;
}

int file_status(const char* path, FileStatus& out) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    return -1;
  }
  out.size = static_cast<uint64_t>(st.st_size);
  out.mode = st.st_mode;
  out.mtime = st.st_mtimespec;
  out.has_birth = true;
  out.birth = st.st_birthtimespec;
  return 0;
}

std::string user_temp_dir() {
  char buf[1024];
  size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  // confstr returns the size it needs, terminating NUL included: 1024 still fits, 1025 means `buf`
  // holds a cut path, 0 no value.
  if (n == 0 || n > sizeof buf) {
    return {};
  }
  return std::string(buf);
}

timespec modification_time(const struct stat& st) { return st.st_mtimespec; }

timespec change_time(const struct stat& st) { return st.st_ctimespec; }

std::optional<timespec> birth_time(const struct stat& st) { return st.st_birthtimespec; }

}  // namespace platform
