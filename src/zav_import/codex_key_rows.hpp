#pragma once
// The key rows of codex's state database: the id, rollout path and update
// time of each thread, which tell whether any thread changed without reading
// the rest of its row. Reading the database means copying it and its log
// into a private snapshot first, so the rows read are kept, under the status
// of both files, and taken instead of the database while neither changed:
// in a file of the scan's memo folder for the next process, else in this
// process's memory (at most four databases, behind one mutex). Files
// modified within the last two seconds are not kept, since a second write in
// the same clock tick might not move their time stamps. Private to the codex
// importer's files; the file's format is in docs/design/key-row-cache.md.

#include "zav_import/codex_home_files.hpp"
#include "zav_import/importer.hpp"
#include "zav_store/database.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zav_import::codex {

struct KeyRow {
  std::string id;
  std::string rollout_path;
  int64_t updated = 0;
};

using KeyRows = std::shared_ptr<const std::vector<KeyRow>>;

// One file's status as far as it tells a change: where it is, its size, and
// its modification and status-change times.
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    const auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.present == b.present && a.device == b.device && a.inode == b.inode &&
           a.size == b.size && same(a.modified, b.modified) && same(a.changed, b.changed);
  }
};

// The status of a state database and of its log.
struct StateStamp {
  FileStamp db;
  FileStamp log;
  friend bool operator==(const StateStamp&, const StateStamp&) = default;
};

// The stamp of the database at `db` and of its log now.
StateStamp state_stamp(const std::filesystem::path& db);

// The rows this process kept for `db` under `stamp`; none when it kept none,
// or kept them under another stamp.
KeyRows remembered_rows(const std::filesystem::path& db, const StateStamp& stamp);

// The rows kept for `db` under `stamp` in the memo folder `dir`; none when
// the file is missing, or does not read back exactly.
KeyRows stored_rows(const std::filesystem::path& dir, const std::filesystem::path& db,
                    const StateStamp& stamp);

// Keeps the key rows for the next scan: in the memo folder, or in this
// process's own memo when there is none. A failure to write is not an error.
void keep_rows(const ScanCtx& ctx, const std::filesystem::path& db, const StateStamp& stamp,
               const KeyRows& rows);

// The key columns of every row of the threads table, `cols` naming the
// columns it has; none when the query fails or a value has the wrong type.
std::optional<std::vector<KeyRow>> read_key_rows(zav_core::store::Database& db,
                                                 const std::set<std::string>& cols);

// Examines the rollouts of rows [begin, end), `plain[i]` telling whether row
// i's name is plainly inside the home, and tells whether each of those rows
// is unchanged. Touches nothing shared but its own rows' statuses.
bool examine_range(const ScanCtx& ctx, const std::vector<KeyRow>& rows,
                   const std::vector<uint8_t>& plain, std::vector<RolloutStatus>& statuses,
                   size_t begin, size_t end);

// Examines every row's rollout, and tells whether each row is unchanged:
// false as soon as one row is not, or needs the full read to tell.
bool examine_rollouts(const ScanCtx& ctx, HomeFiles& files, const std::vector<KeyRow>& rows,
                      std::vector<RolloutStatus>& statuses);

}  // namespace zav_import::codex
