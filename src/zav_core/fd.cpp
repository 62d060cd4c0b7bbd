/*
 * Wraps system calls on files and folders so that failures come back as errors built from errno.
 * Handles close themselves through their owners. An Fd passed to Dir::from gives its descriptor to
 * the folder stream, and closedir then closes both.
 */
#include "zav_core/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zav_core {

Result<Fd> Fd::open(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Error::last_os();
  }
  return Fd(fd);
}

// Move-assigning an Fd to itself works because the caller has already set m_fd to -1: nothing is
// closed and the number is put back.
void Fd::reset(int fd) {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
  m_fd = fd;
}

Status Fd::close() {
  // Not retried on EINTR: the descriptor is gone either way on Linux, and a
  // second close could hit one another thread just opened.
  if (m_fd >= 0 && ::close(std::exchange(m_fd, -1)) != 0) {
    return Error::last_os();
  }
  return ok();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::last_os();
    }
    if (n == 0) {
      return Error("failed to write whole buffer");
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<Dir> Dir::from(Fd folder) {
  DIR* dir = ::fdopendir(folder.get());
  // A failed fdopendir leaves the descriptor open and still owned by folder, whose destructor
  // closes it after the error has captured errno.
  if (dir == nullptr) {
    return Error::last_os();
  }
  (void)folder.release();  // closedir closes it now
  return Dir(dir);
}

Result<Dir> Dir::open(const char* path, int flags) {
  ZAV_TRY_ASSIGN(Fd folder, Fd::open(path, O_RDONLY | O_DIRECTORY | flags));
  return from(std::move(folder));
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (m_dir != nullptr) {
      ::closedir(m_dir);
    }
    m_dir = std::exchange(other.m_dir, nullptr);
  }
  return *this;
}

Dir::~Dir() {
  if (m_dir != nullptr) {
    ::closedir(m_dir);
  }
}

int Dir::fd() const { return m_dir != nullptr ? ::dirfd(m_dir) : -1; }

}  // namespace zav_core
