#include "platform/fs.hpp"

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

timespec modification_time(const struct stat& st) { return st.st_mtim; }

}  // namespace platform
