#include "zav_core/paths.hpp"

#include "platform/fs.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/utf8.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zav_core::paths {

namespace fs = std::filesystem;

fs::path home_dir(const Environment& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) {
    return *home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return "/";
}

fs::path home_dir() { return home_dir(*process_environment()); }

fs::path data_dir(const Environment& env) {
  if (auto dir = env.get("ZAV_DATA_DIR")) {
    return *dir;
  }
  return home_dir(env) / "Library/Application Support" / "ZAV";
}

Status ensure_data_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Error::os(ec.value()).context("create " + display(dir));
  }
  // Another user's folder would hold our secrets where they can read them,
  // or theirs where we (as root) should not write; refuse it by name.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Error::last_os().context("create " + display(dir));
  }
  if (st.st_uid != ::geteuid()) {
    return Error(display(dir) + " belongs to another user");
  }
  int rc;
  do {
    rc = ::chmod(dir.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Error::last_os();
  }
  return ok();
}

fs::path private_temp_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_private(const fs::path& path, std::string_view bytes, Flush flush) {
  const fs::path tmp = private_temp_path(path);
  // O_NOFOLLOW: a planted link must not redirect a secret elsewhere.
  ZAV_TRY_ASSIGN(const Fd fd, Fd::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600)
                                  .context("open " + display(tmp)));
  // A temporary file left by an earlier failure keeps its old bits through
  // O_CREAT; force 0600 so the rename can never publish a readable secret.
  if (::fchmod(fd.get(), 0600) != 0) {
    return Error::last_os();
  }
  ZAV_TRY(write_all(fd.get(), bytes));
  if (flush == Flush::to_disk && platform::full_sync(fd.get()) != 0) {
    return Error::last_os();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::last_os();
  }
  return ok();
}

std::string display(const fs::path& path) { return utf8::lossy(path.native()); }

}  // namespace zav_core::paths
