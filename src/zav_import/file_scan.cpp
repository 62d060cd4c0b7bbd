#include "zav_import/file_scan.hpp"

#include "zav_core/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace zav_import::util {

namespace {

// Enough files to keep every core busy, few enough that progress texts keep
// flowing and a chunk's records stay small.
constexpr size_t k_chunk = 256;

}  // namespace

zav_core::Result<std::vector<ListedEntry>> list_folder(const std::filesystem::path& root) {
  const auto failed = [&] {
    return zav_core::Error::last_os().context("read " + zav_core::paths::display(root));
  };
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), &::closedir);
  if (!dir) {
    return failed();
  }
  std::vector<ListedEntry> out;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return failed();
      }
      return out;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR || type == DT_REG) {
      out.push_back(ListedEntry{std::string(name), type == DT_DIR});
    }
  }
}

void apply_in_order(ScanCtx& ctx, size_t count, const std::function<FileOutcome(size_t)>& read) {
  std::vector<FileOutcome> outcomes;
  for (size_t first = 0; first < count; first += k_chunk) {
    const size_t n = std::min(k_chunk, count - first);
    outcomes.assign(n, FileOutcome{});
    ctx.for_each(n, [&](size_t i) { outcomes[i] = read(first + i); });
    for (FileOutcome& outcome : outcomes) {
      if (!outcome.progress.empty()) {
        ctx.report_progress(outcome.progress);
      }
      for (const std::string& warning : outcome.warnings) {
        ctx.warn(warning);
      }
      ctx.stats.skipped += outcome.skipped;
      if (outcome.unchanged) {
        ctx.is_unchanged(outcome.unchanged->first, outcome.unchanged->second);
      }
      if (outcome.thread) {
        ctx.thread(std::move(*outcome.thread));
      }
    }
  }
}

}  // namespace zav_import::util
