#include "platform/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int full_sync(int fd) {
  int rc;
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc == -1 && errno == EINTR);
  return rc == -1 ? -1 : 0;
}

timespec modification_time(const struct stat& st) { return st.st_mtimespec; }

}  // namespace platform
