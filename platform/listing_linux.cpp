#include "platform/listing.hpp"

#include <unistd.h>

#include <string_view>

namespace platform {

std::optional<std::string> process_executable(uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // A full buffer may be a cut path; comm is the better answer then.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
    return std::nullopt;
  }
  std::string path(buffer, static_cast<size_t>(n));
  constexpr std::string_view k_deleted = " (deleted)";
  if (path.size() > k_deleted.size() && path.ends_with(k_deleted)) {
    path.resize(path.size() - k_deleted.size());
  }
  return path;
}

std::vector<std::string> lsof_programs() { return {"/usr/sbin/lsof", "/usr/bin/lsof"}; }

}  // namespace platform
