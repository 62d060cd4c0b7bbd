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

#include "zav_core/paths.hpp"
#include "zav_import/files.hpp"
#include "zav_import/importer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Walks `root` recursively and calls `on_file` for each regular file whose
// depth (1 for a file directly in `root`) lies in [min_depth, max_depth], in
// the order a depth-first walk that takes each folder's entries as the file
// system lists them would meet them; nothing is sorted, symbolic links are
// neither followed nor reported, and no folder deeper than max_depth - 1 is
// opened. The folders of each depth are listed at once on the context's
// threads, each into a list of its own, and the lists are joined in walk
// order at the end. `on_file` and `on_error` append to the list they are
// given and must not touch `ctx`. A folder below `root` that cannot be listed
// goes to `on_error` as "read {folder}" over the system error and the walk
// goes on; `root` itself that cannot be listed fails the walk the same way.
template <typename Item>
zav_core::Result<std::vector<Item>> walk_spread(
    const ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth, size_t max_depth,
    const std::function<void(const WalkedFile&, std::vector<Item>&)>& on_file,
    const std::function<void(const zav_core::Error&, std::vector<Item>&)>& on_error) {
  struct Folder {
    std::filesystem::path path;
    size_t depth = 0;
    std::vector<Item> items;
    // Subfolders met while listing: the number of items before each, and its
    // name, then (once made) its index in `folders`.
    std::vector<std::pair<size_t, std::string>> met;
    std::vector<std::pair<size_t, size_t>> below;
    std::optional<zav_core::Error> error;
  };
  // A deque: folders made for the next depth never move those listed before.
  std::deque<Folder> folders;
  folders.push_back(Folder{root, 0, {}, {}, {}, std::nullopt});
  size_t begin = 0;
  while (begin < folders.size()) {
    const size_t end = folders.size();
    ctx.for_each(end - begin, [&](size_t k) {
      Folder& folder = folders[begin + k];
      auto listed = list_folder(
          folder.path, folder.depth,
          [&](const WalkedFile& found) {
            if (found.depth >= min_depth && found.depth <= max_depth) {
              on_file(found, folder.items);
            }
          },
          [&](std::string_view name) {
            if (folder.depth + 2 <= max_depth) {
              folder.met.emplace_back(folder.items.size(), std::string(name));
            }
          });
      if (!listed.ok()) {
        auto error =
            std::move(listed).error().context("read " + zav_core::paths::display(folder.path));
        if (folder.depth == 0) {
          folder.error = std::move(error);
        } else {
          on_error(error, folder.items);
        }
      }
    });
    if (folders.front().error) {
      return std::move(*folders.front().error);
    }
    for (size_t i = begin; i < end; ++i) {
      for (auto& [position, name] : folders[i].met) {
        folders[i].below.emplace_back(position, folders.size());
        folders.push_back(
            Folder{folders[i].path / name, folders[i].depth + 1, {}, {}, {}, std::nullopt});
      }
    }
    begin = end;
  }
  std::vector<Item> out;
  size_t total = 0;
  for (const Folder& folder : folders) {
    total += folder.items.size();
  }
  // Items are large: growing the list would move each several times.
  out.reserve(total);
  const std::function<void(Folder&)> join = [&](Folder& folder) {
    size_t next = 0;
    for (size_t i = 0; i <= folder.items.size(); ++i) {
      while (next < folder.below.size() && folder.below[next].first == i) {
        join(folders[folder.below[next].second]);
        ++next;
      }
      if (i < folder.items.size()) {
        out.push_back(std::move(folder.items[i]));
      }
    }
  };
  join(folders.front());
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
// each kept file through `apply_in_order`, `costly` telling the files that
// must be read from those already settled. A walk error becomes the warning
// "{source}: {error}" in its place. Fails only when `root` cannot be listed.
template <typename File>
zav_core::Status scan_walk(ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth,
                           size_t max_depth, std::string_view source,
                           const std::function<std::optional<File>(const WalkedFile&)>& take,
                           const std::function<FileOutcome(const File&)>& read,
                           const std::function<bool(const File&)>& costly);

// Calls `read(i)` for every i below `count`, spread by `ctx.for_each` a chunk
// at a time, and applies each outcome to `ctx` in index order. `read` must not
// touch `ctx` other than through its const members. A chunk in which
// `costly(i)` holds for no index is read on this thread: handing out work
// that takes no time costs more than doing it.
void apply_in_order(ScanCtx& ctx, size_t count, const std::function<FileOutcome(size_t)>& read,
                    const std::function<bool(size_t)>& costly);

template <typename File>
zav_core::Status scan_walk(ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth,
                           size_t max_depth, std::string_view source,
                           const std::function<std::optional<File>(const WalkedFile&)>& take,
                           const std::function<FileOutcome(const File&)>& read,
                           const std::function<bool(const File&)>& costly) {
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
  apply_in_order(
      ctx, items.size(),
      [&](size_t i) {
        if (const auto* warning = std::get_if<std::string>(&items[i])) {
          FileOutcome out;
          out.warnings.push_back(*warning);
          return out;
        }
        return read(std::get<File>(items[i]));
      },
      [&](size_t i) {
        const auto* file = std::get_if<File>(&items[i]);
        return file != nullptr && costly(*file);
      });
  return zav_core::ok();
}

}  // namespace zav_import::util
