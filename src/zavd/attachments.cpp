#include "zavd/attachments.hpp"

#include <sys/stat.h>

#include <ctime>

namespace zavd::attachments {

void prune(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    return;
  }
  const time_t cutoff = std::time(nullptr) - static_cast<time_t>(k_keep_for.count());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return;
    }
    struct stat st {};
    // lstat: a link is not an upload folder, and its target is not ours.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_mtime >= cutoff) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace zavd::attachments
