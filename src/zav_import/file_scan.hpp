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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zav_import::util {

// At most this many folders of a walk are open at once.
inline constexpr size_t k_open_folders = 256;
// A folder with at most this many files has them taken by the thread that
// listed it.
inline constexpr size_t k_files_at_once = 32;

// Walks `root` recursively and calls `on_file` for each regular file whose
// depth (1 for a file directly in `root`) lies in [min_depth, max_depth]; the
// items it makes come back in the order a depth-first walk that takes each
// folder's entries as the file system lists them would meet them. Nothing is
// sorted, symbolic links are neither followed nor reported, and no folder
// deeper than max_depth - 1 is opened. The folders of each depth are listed
// at once on the context's threads, up to `k_open_folders` at a time, and
// `on_file` runs for the files of a small folder on the thread that listed
// it; the files of the larger ones are then spread the same way: one folder
// may hold thousands of sessions. Items are made on the thread that met the
// file and never move after. `on_file` and `on_error` must not touch `ctx`.
// A folder below `root` that cannot be listed goes to `on_error` as "read
// {folder}" over the system error and the walk goes on; `root` itself that
// cannot be listed fails the walk the same way.
template <typename Item>
zav_core::Result<std::vector<std::unique_ptr<Item>>> walk_spread(
    const ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth, size_t max_depth,
    const std::function<std::optional<Item>(const WalkedFile&)>& on_file,
    const std::function<Item(const zav_core::Error&)>& on_error) {
  struct Folder {
    ListedFolder listed;
    // What each entry gave, by its index in the listing: a file's item, or
    // for a folder the index of its own Folder when it is walked.
    std::vector<std::unique_ptr<Item>> items;
    std::vector<std::optional<size_t>> below;
    // A listing error's item comes after everything the listing met.
    std::unique_ptr<Item> tail;
    std::optional<zav_core::Error> error;
  };
  // A deque: folders made for the next depth never move those listed before.
  std::deque<Folder> folders;
  folders.push_back(Folder{ListedFolder(root.native(), 0), {}, {}, {}, std::nullopt});
  const auto wanted = [&](size_t depth) { return depth >= min_depth && depth <= max_depth; };
  const auto take = [&](Folder& folder, size_t e) {
    if (auto item = on_file(folder.listed.walked(folder.listed.entries()[e]))) {
      folder.items[e] = std::make_unique<Item>(std::move(*item));
    }
  };
  // Files of the larger folders, to hand to `on_file` all at once: a folder
  // and an entry index.
  std::vector<std::pair<size_t, size_t>> files;
  size_t begin = 0;
  while (begin < folders.size()) {
    const size_t end = std::min(folders.size(), begin + k_open_folders);
    ctx.for_each(end - begin, [&](size_t k) {
      Folder& folder = folders[begin + k];
      auto listed = folder.listed.list();
      if (!listed.ok()) {
        auto error = std::move(listed).error().context(
            "read " + zav_core::paths::display(folder.listed.path()));
        if (folder.listed.depth() == 0) {
          folder.error = std::move(error);
        } else {
          folder.tail = std::make_unique<Item>(on_error(error));
        }
      }
      const auto& entries = folder.listed.entries();
      folder.items.resize(entries.size());
      if (!wanted(folder.listed.depth() + 1)) {
        folder.listed.close();
        return;
      }
      const size_t count = static_cast<size_t>(
          std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.file; }));
      // A folder of a few files is done at once; handing its files out
      // again would cost more than taking them here.
      if (count <= k_files_at_once) {
        for (size_t e = 0; e < entries.size(); ++e) {
          if (entries[e].file) {
            take(folder, e);
          }
        }
        folder.listed.close();
      }
    });
    if (folders.front().error) {
      return std::move(*folders.front().error);
    }
    files.clear();
    for (size_t i = begin; i < end; ++i) {
      Folder& folder = folders[i];
      const auto& entries = folder.listed.entries();
      const size_t depth = folder.listed.depth();
      folder.below.resize(entries.size());
      for (size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].file) {
          if (folder.listed.is_open() && wanted(depth + 1)) {
            files.emplace_back(i, e);
          }
        } else if (depth + 2 <= max_depth) {
          folder.below[e] = folders.size();
          ListedFolder sub(join_name(folder.listed.path(), entries[e].name), depth + 1);
          folders.push_back(Folder{std::move(sub), {}, {}, {}, std::nullopt});
        }
      }
    }
    ctx.for_each(files.size(), [&](size_t k) { take(folders[files[k].first], files[k].second); });
    // Only the items and links below are read from here on.
    for (size_t i = begin; i < end; ++i) {
      folders[i].listed.release();
    }
    begin = end;
  }
  std::vector<std::unique_ptr<Item>> out;
  const std::function<void(Folder&)> join = [&](Folder& folder) {
    for (size_t e = 0; e < folder.items.size(); ++e) {
      if (folder.below[e]) {
        join(folders[*folder.below[e]]);
      }
      if (folder.items[e]) {
        out.push_back(std::move(folder.items[e]));
      }
    }
    if (folder.tail) {
      out.push_back(std::move(folder.tail));
    }
  };
  join(folders.front());
  return out;
}

// What reading one walk entry gave, applied in the order of the members
// after the entry's progress text.
struct FileOutcome {
  std::vector<std::string> warnings;
  uint32_t skipped = 0;
  // Passed over unchanged, to be counted by `ScanCtx::count_unchanged`.
  bool unchanged = false;
  std::optional<ImportedThread> thread;
};

// The session-file scan of claude and pi: a `walk_spread` of `root` that
// keeps what `take` makes of a file (on the walk's threads), then `read` of
// each kept file through `apply_in_order`, `costly` telling the files that
// must be read from those already settled, `progress` giving a file's
// progress text. A walk error becomes the warning "{source}: {error}" in its
// place. Fails only when `root` cannot be listed.
template <typename File>
zav_core::Status scan_walk(ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth,
                           size_t max_depth, std::string_view source,
                           const std::function<std::optional<File>(const WalkedFile&)>& take,
                           const std::function<FileOutcome(const File&)>& read,
                           const std::function<bool(const File&)>& costly,
                           const std::function<std::string(const File&)>& progress);

// Calls `read(i)` for every i below `count`, spread by `ctx.for_each` a chunk
// at a time, and applies each outcome to `ctx` in index order, after the
// text `progress(i)` when it is not empty. `progress` runs on this thread and
// only while the context wants progress. `read` must not touch `ctx` other
// than through its const members. A chunk in which `costly(i)` holds for no
// index is read on this thread: handing out work that takes no time costs
// more than doing it.
void apply_in_order(ScanCtx& ctx, size_t count, const std::function<FileOutcome(size_t)>& read,
                    const std::function<bool(size_t)>& costly,
                    const std::function<std::string(size_t)>& progress);

template <typename File>
zav_core::Status scan_walk(ScanCtx& ctx, const std::filesystem::path& root, size_t min_depth,
                           size_t max_depth, std::string_view source,
                           const std::function<std::optional<File>(const WalkedFile&)>& take,
                           const std::function<FileOutcome(const File&)>& read,
                           const std::function<bool(const File&)>& costly,
                           const std::function<std::string(const File&)>& progress) {
  using Item = std::variant<File, std::string>;
  auto walked = walk_spread<Item>(
      ctx, root, min_depth, max_depth,
      [&](const WalkedFile& found) -> std::optional<Item> {
        if (auto file = take(found)) {
          return Item(std::move(*file));
        }
        return std::nullopt;
      },
      [&](const zav_core::Error& error) {
        return Item(std::string(source) + ": " + error.one_line());
      });
  if (!walked.ok()) {
    return std::move(walked).error();
  }
  const std::vector<std::unique_ptr<Item>>& items = *walked;
  apply_in_order(
      ctx, items.size(),
      [&](size_t i) {
        if (const auto* warning = std::get_if<std::string>(items[i].get())) {
          FileOutcome out;
          out.warnings.push_back(*warning);
          return out;
        }
        return read(std::get<File>(*items[i]));
      },
      [&](size_t i) {
        const auto* file = std::get_if<File>(items[i].get());
        return file != nullptr && costly(*file);
      },
      [&](size_t i) {
        const auto* file = std::get_if<File>(items[i].get());
        return file != nullptr ? progress(*file) : std::string();
      });
  return zav_core::ok();
}

}  // namespace zav_import::util
