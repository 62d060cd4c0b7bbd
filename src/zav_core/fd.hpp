#pragma once
// Fd: an owned file descriptor, closed when dropped; Dir: an open folder
// listing over one. Every descriptor the program opens for itself is
// close-on-exec (`Fd::open` adds O_CLOEXEC whatever the caller passes), so the
// agents and helpers the daemon spawns never inherit our database, our
// sockets or another child's pipes.
//
// Both are move-only and belong to one owner at a time; the descriptor itself
// may be used from any thread while its owner keeps it alive.

#include "zav_core/result.hpp"

#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace zav_core {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd` (-1 for none).
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // Opens `path` with `flags` and O_CLOEXEC, retrying while interrupted by a
  // signal. Fails with the system error, without context: callers name what
  // they were opening.
  static Result<Fd> open(const char* path, int flags, mode_t mode = 0);
  static Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    return open(path.c_str(), flags, mode);
  }

  bool valid() const { return m_fd >= 0; }
  int get() const { return m_fd; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports what close says, which for a file just written can
  // be the first word of a failed write. Invalid afterwards either way.
  Status close();

 private:
  int m_fd = -1;
};

// Writes all of `bytes` to `fd`, retrying while interrupted. Fails with the
// system error, or "failed to write whole buffer" when a write makes no
// progress.
Status write_all(int fd, std::string_view bytes);

// An open folder being listed, closed (with its descriptor) when dropped.
class Dir {
 public:
  Dir() = default;
  // Lists the folder open at `folder`, which it takes over. Fails with the
  // system error; `folder` is closed then too.
  static Result<Dir> from(Fd folder);
  // Opens `path` as a folder (O_DIRECTORY and `flags`, close-on-exec) and
  // lists it. Fails with the system error, without context.
  static Result<Dir> open(const char* path, int flags = 0);
  static Result<Dir> open(const std::filesystem::path& path, int flags = 0) {
    return open(path.c_str(), flags);
  }

  Dir(Dir&& other) noexcept : m_dir(std::exchange(other.m_dir, nullptr)) {}
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  bool valid() const { return m_dir != nullptr; }
  DIR* get() const { return m_dir; }
  // The folder's descriptor, for calls relative to it (fstatat, openat); -1
  // when none is open. Owned by the listing.
  int fd() const;

 private:
  explicit Dir(DIR* dir) : m_dir(dir) {}
  DIR* m_dir = nullptr;
};

}  // namespace zav_core
