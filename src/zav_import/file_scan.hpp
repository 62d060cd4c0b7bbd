#pragma once
// Reading many session files at once while the scan context still sees them
// one after another, in the order a walk met them.
//
// The reading of one file (its fingerprint, its lines, its record) touches
// nothing shared, so a scan can spread it over several threads with
// `ScanCtx::for_each`. What the context records (progress texts, warnings,
// counters, records) must come out as a one-by-one scan would give them, so
// each file's reading returns a `FileOutcome`, and `apply_in_order` applies
// the outcomes on the scanning thread in walk order, a bounded chunk at a time.

#include "zav_import/files.hpp"
#include "zav_import/importer.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zav_import::util {

// A walk like `walk_files`, with the folders directly in `root` walked on the
// context's threads at once, each into a list of its own; the lists are
// joined in the order `root` lists its entries, so the items come out as a
// walk one folder after another would give them. `on_file` and `on_error`
// append to the list they are given and must not touch `ctx`. Fails only
// when `root` cannot be listed, as `list_folder`.
template <typename Item>
zav_core::Result<std::vector<Item>> walk_spread(
    const ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth, size_t max_depth,
    const std::function<void(const WalkedFile&, std::vector<Item>&)>& on_file,
    const std::function<void(const zav_core::Error&, std::vector<Item>&)>& on_error) {
  ZAV_TRY_ASSIGN(const std::vector<ListedEntry> entries, list_folder(root));
  std::vector<std::vector<Item>> lists(entries.size());
  ctx.for_each(entries.size(), [&](size_t i) {
    const std::filesystem::path path = root / entries[i].name;
    std::vector<Item>& list = lists[i];
    if (!entries[i].folder) {
      if (min_depth <= 1 && max_depth >= 1) {
        on_file(WalkedFile{path, 1, AT_FDCWD, path.c_str()}, list);
      }
      return;
    }
    if (max_depth > 1) {
      walk_files(
          path, min_depth, max_depth, [&](const WalkedFile& found) { on_file(found, list); },
          [&](const zav_core::Error& error) { on_error(error, list); }, 1);
    }
  });
  std::vector<Item> out;
  for (auto& list : lists) {
    std::move(list.begin(), list.end(), std::back_inserter(out));
  }
  return out;
}

// What reading one walk entry gave, applied in the order of the members.
struct FileOutcome {
  // Reported first, when not empty.
  std::string progress;
  std::vector<std::string> warnings;
  uint32_t skipped = 0;
  // The key and fingerprint a file was passed over with, to be counted by
  // `ScanCtx::is_unchanged`.
  std::optional<std::pair<std::string, std::string>> unchanged;
  std::optional<ImportedThread> thread;
};

// The session-file scan of claude and pi: a `walk_spread` of `root` that
// keeps what `take` makes of a file (on the walk's threads), then `read` of
// each kept file through `apply_in_order`. A walk error becomes the warning
// "{source}: {error}" in its place. Fails only when `root` cannot be listed.
template <typename File>
zav_core::Status scan_walk(ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth,
                           size_t max_depth, std::string_view source,
                           const std::function<std::optional<File>(const WalkedFile&)>& take,
                           const std::function<FileOutcome(const File&)>& read);

// Calls `read(i)` for every i below `count`, spread by `ctx.for_each` a chunk
// at a time, and applies each outcome to `ctx` in index order. `read` must not
// touch `ctx` other than through its const members.
void apply_in_order(ScanCtx& ctx, size_t count, const std::function<FileOutcome(size_t)>& read);

template <typename File>
zav_core::Status scan_walk(ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth,
                           size_t max_depth, std::string_view source,
                           const std::function<std::optional<File>(const WalkedFile&)>& take,
                           const std::function<FileOutcome(const File&)>& read) {
  using Item = std::variant<File, std::string>;
  auto walked = walk_spread<Item>(
      ctx, root, min_depth, max_depth,
      [&](const WalkedFile& found, std::vector<Item>& items) {
        if (auto file = take(found)) {
          items.emplace_back(std::move(*file));
        }
      },
      [&](const zav_core::Error& error, std::vector<Item>& items) {
        items.emplace_back(std::string(source) + ": " + error.one_line());
      });
  if (!walked.ok()) {
    return std::move(walked).error();
  }
  const std::vector<Item>& items = *walked;
  apply_in_order(ctx, items.size(), [&](size_t i) {
    if (const auto* warning = std::get_if<std::string>(&items[i])) {
      FileOutcome out;
      out.warnings.push_back(*warning);
      return out;
    }
    return read(std::get<File>(items[i]));
  });
  return zav_core::ok();
}

}  // namespace zav_import::util
