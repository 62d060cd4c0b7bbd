#include "zav_import/codex_key_rows.hpp"

#include "platform/fs.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/paths.hpp"
#include "zav_import/codex_state_rows.hpp"
#include "zav_import/files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

namespace zav_import::codex {

namespace fs = std::filesystem;

namespace {

// The key rows of the state databases this process read last, with the
// status of the database and its log at that time. Codex keeps its log
// filled while it runs, so reading the database means copying both files;
// while neither has changed since, the rows are known without a copy. A
// file modified within the last two seconds is not remembered: its time
// stamp might not move for a second write in the same clock tick. Guarded by
// one mutex; at most a few databases are kept.
struct StateMemo {
  std::string path;
  StateStamp stamp;
  KeyRows rows;
};

constexpr size_t k_memo_size = 4;
constexpr time_t k_settled_seconds = 2;

std::mutex g_memo_mutex;
std::vector<StateMemo> g_memos;

FileStamp file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return FileStamp{};
  }
  return FileStamp{true,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   platform::modification_time(st),
                   platform::change_time(st)};
}

// Whether neither file was modified in the last seconds, and the database
// is there: only then can a stamp stand for the rows read under it.
bool settled(const StateStamp& stamp) {
  const time_t settled = ::time(nullptr) - k_settled_seconds;
  const auto settled_file = [&](const FileStamp& file) {
    return !file.present || file.modified.tv_sec < settled;
  };
  return stamp.db.present && settled_file(stamp.db) && settled_file(stamp.log);
}

void remember_rows(const fs::path& db, const StateStamp& stamp, KeyRows rows) {
  if (!settled(stamp)) {
    return;
  }
  std::lock_guard lock(g_memo_mutex);
  std::erase_if(g_memos, [&](const StateMemo& memo) { return memo.path == db.native(); });
  if (g_memos.size() >= k_memo_size) {
    g_memos.erase(g_memos.begin());
  }
  g_memos.push_back(StateMemo{db.native(), stamp, std::move(rows)});
}

// The same memo kept on disk for the next process, in the scan's memo
// folder: a new `zavd import` finds the key rows there instead of copying a
// database that may hold hundreds of megabytes. One file per database,
// named by a hash of its path, which the file repeats; anything that does
// not read back exactly is ignored, and the database read instead.
constexpr std::string_view k_memo_magic = "zavd codex key rows 1\n";

fs::path memo_file(const fs::path& dir, const fs::path& db) {
  return dir / fmt::format("codex-{:016x}.rows", std::hash<std::string>{}(db.native()));
}

class MemoWriter {
 public:
  MemoWriter() : m_out(k_memo_magic) {}
  void text(std::string_view value) {
    number(static_cast<int64_t>(value.size()));
    m_out.append(value);
  }
  void number(int64_t value) { m_out.append(reinterpret_cast<const char*>(&value), sizeof value); }
  void stamp(const FileStamp& file) {
    for (const int64_t value :
         {int64_t{file.present}, static_cast<int64_t>(file.device),
          static_cast<int64_t>(file.inode), static_cast<int64_t>(file.size),
          static_cast<int64_t>(file.modified.tv_sec), static_cast<int64_t>(file.modified.tv_nsec),
          static_cast<int64_t>(file.changed.tv_sec), static_cast<int64_t>(file.changed.tv_nsec)}) {
      number(value);
    }
  }
  std::string take() { return std::move(m_out); }

 private:
  std::string m_out;
};

// Reads a memo file through a buffer of its own, a piece at a time: at
// 100,000 threads the file runs to megabytes, which need not all be in
// memory beside the rows made from them.
class MemoReader {
 public:
  explicit MemoReader(util::File file) : m_file(std::move(file)) {}
  uint64_t size() const { return m_file.size(); }
  bool bytes(std::string_view& out, size_t n) {
    if (!fill(n)) {
      return false;
    }
    out = std::string_view(m_buf.data() + m_begin, n);
    m_begin += n;
    return true;
  }
  bool number(int64_t& value) {
    std::string_view in;
    if (!bytes(in, sizeof value)) {
      return false;
    }
    std::memcpy(&value, in.data(), sizeof value);
    return true;
  }
  bool text(std::string& value) {
    int64_t size = 0;
    std::string_view in;
    // No text is longer than the file: a larger size is damage, not a
    // buffer to grow.
    if (!number(size) || size < 0 || static_cast<uint64_t>(size) > m_file.size() ||
        !bytes(in, static_cast<size_t>(size))) {
      return false;
    }
    value.assign(in);
    return true;
  }
  bool stamp(FileStamp& file) {
    std::array<int64_t, 8> v{};
    for (int64_t& value : v) {
      if (!number(value)) {
        return false;
      }
    }
    file = FileStamp{v[0] != 0,
                     static_cast<dev_t>(v[1]),
                     static_cast<ino_t>(v[2]),
                     static_cast<off_t>(v[3]),
                     timespec{static_cast<time_t>(v[4]), static_cast<long>(v[5])},
                     timespec{static_cast<time_t>(v[6]), static_cast<long>(v[7])}};
    return true;
  }
  // Whether every byte of the file was read.
  bool done() { return m_begin == m_end && !fill(1); }

 private:
  static constexpr size_t k_buffer = 64 * 1024;

  // Whether `n` unread bytes are in the buffer, reading more as needed.
  bool fill(size_t n) {
    if (m_end - m_begin >= n) {
      return true;
    }
    if (m_eof) {
      return false;
    }
    std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
    if (m_buf.size() < std::max(n, k_buffer)) {
      m_buf.resize(std::max(n, k_buffer));
    }
    while (m_end < n) {
      auto got = m_file.read(m_buf.data() + m_end, m_buf.size() - m_end);
      if (!got.ok() || *got == 0) {
        m_eof = true;
        return false;
      }
      m_end += *got;
    }
    return true;
  }

  util::File m_file;
  std::string m_buf;
  size_t m_begin = 0;
  size_t m_end = 0;
  bool m_eof = false;
};

// Kept under the same rule as the process's memo; a failure to write only
// costs the next process the database read.
void store_rows(const fs::path& dir, const fs::path& db, const StateStamp& stamp,
                const std::vector<KeyRow>& rows) {
  if (!settled(stamp)) {
    return;
  }
  MemoWriter out;
  out.text(db.native());
  out.stamp(stamp.db);
  out.stamp(stamp.log);
  out.number(static_cast<int64_t>(rows.size()));
  for (const KeyRow& row : rows) {
    out.text(row.id);
    out.text(row.rollout_path);
    out.number(row.updated);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return;
  }
  // A cache whose reader checks it whole: a copy lost to a power cut costs one
  // more read of the table. Waiting for the disk cost a first import of
  // 50,000 threads 50 ms.
  (void)zav_core::paths::write_private(memo_file(dir, db), out.take(),
                                       zav_core::paths::Flush::left_to_system);
}

// The row's fingerprint, as `row_fingerprint` makes it from the status's,
// written into `buf`: the fast pass allocates nothing per row.
std::string_view known_row_fingerprint(const RolloutStatus& status, int64_t updated,
                                       std::array<char, 80>& buf) {
  const auto written = status.kind == RolloutStatus::Kind::file
                           ? fmt::format_to_n(buf.data(), buf.size(), "{}:{}:{}",
                                              status.modified_ms, status.size, updated)
                           : fmt::format_to_n(buf.data(), buf.size(), "db:{}", updated);
  return std::string_view(buf.data(), std::min(written.size, buf.size()));
}

}  // namespace

StateStamp state_stamp(const fs::path& db) {
  fs::path log = db;
  log += "-wal";
  return StateStamp{file_stamp(db), file_stamp(log)};
}

KeyRows remembered_rows(const fs::path& db, const StateStamp& stamp) {
  std::lock_guard lock(g_memo_mutex);
  for (const StateMemo& memo : g_memos) {
    if (memo.path == db.native()) {
      return memo.stamp == stamp ? memo.rows : nullptr;
    }
  }
  return nullptr;
}

KeyRows stored_rows(const fs::path& dir, const fs::path& db, const StateStamp& stamp) {
  auto file = util::File::open(memo_file(dir, db));
  if (!file.ok()) {
    return nullptr;
  }
  MemoReader in(std::move(*file));
  std::string_view magic;
  if (!in.bytes(magic, k_memo_magic.size()) || magic != k_memo_magic) {
    return nullptr;
  }
  std::string path;
  StateStamp kept;
  int64_t count = 0;
  if (!in.text(path) || path != db.native() || !in.stamp(kept.db) || !in.stamp(kept.log) ||
      !(kept == stamp) || !in.number(count) || count < 0) {
    return nullptr;
  }
  std::vector<KeyRow> rows;
  // Each row takes at least three numbers: a count beyond that is damage.
  if (static_cast<uint64_t>(count) > in.size() / (3 * sizeof(int64_t))) {
    return nullptr;
  }
  rows.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    KeyRow row;
    if (!in.text(row.id) || !in.text(row.rollout_path) || !in.number(row.updated)) {
      return nullptr;
    }
    rows.push_back(std::move(row));
  }
  if (!in.done()) {
    return nullptr;
  }
  return std::make_shared<const std::vector<KeyRow>>(std::move(rows));
}

void keep_rows(const ScanCtx& ctx, const fs::path& db, const StateStamp& stamp,
               const KeyRows& rows) {
  if (ctx.memo_dir) {
    store_rows(*ctx.memo_dir, db, stamp, *rows);
  } else {
    remember_rows(db, stamp, rows);
  }
}

std::optional<std::vector<KeyRow>> read_key_rows(zav_core::store::Database& db,
                                                 const std::set<std::string>& cols) {
  const auto column = [&](std::string_view name) {
    return cols.contains(std::string(name)) ? name : std::string_view("NULL");
  };
  auto query = db.prepare(fmt::format("SELECT id, rollout_path, {}, {} FROM threads",
                                      column("updated_at_ms"), column("updated_at")));
  if (!query.ok()) {
    return std::nullopt;
  }
  std::vector<KeyRow> rows;
  while (true) {
    auto step = query->step();
    if (!step.ok()) {
      return std::nullopt;
    }
    if (*step == zav_core::store::Statement::Step::done) {
      return rows;
    }
    StateRow row;
    if (!query->read(0, row.id).ok() || !query->read(1, row.rollout_path).ok() ||
        !query->read(2, row.updated_at_ms).ok() || !query->read(3, row.updated_at).ok()) {
      return std::nullopt;
    }
    rows.push_back(KeyRow{std::move(row.id), std::move(row.rollout_path),
                          update_time(row.updated_at_ms, row.updated_at)});
  }
}

bool examine_range(const ScanCtx& ctx, const std::vector<KeyRow>& rows,
                   const std::vector<uint8_t>& plain, std::vector<RolloutStatus>& statuses,
                   size_t begin, size_t end) {
  bool all_unchanged = true;
  std::string key = "codex:";
  std::array<char, 80> buf{};
  // Rows of one folder come together (codex numbers them as it writes
  // them): such a run is looked up through the folder, opened once, so that
  // each status call looks up one name rather than the whole path again,
  // which cost more than the call itself. A lone row takes the whole path.
  const auto folder_of = [&](size_t i) {
    const std::string_view path = rows[i].rollout_path;
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string_view()
                                                         : path.substr(0, slash);
  };
  std::string_view open_name;
  zav_core::Fd open_folder;
  for (size_t i = begin; i < end; ++i) {
    const KeyRow& row = rows[i];
    RolloutStatus& status = statuses[i];
    if (plain[i] != 0) {
      const std::string_view folder = folder_of(i);
      if (!folder.empty() && folder != open_name && i + 1 < end && plain[i + 1] != 0 &&
          folder_of(i + 1) == folder) {
        auto opened = zav_core::Fd::open(std::string(folder).c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        open_folder = opened.ok() ? std::move(*opened) : zav_core::Fd();
        open_name = opened.ok() ? folder : std::string_view();
      }
      status = !folder.empty() && folder == open_name
                   ? HomeFiles::status_in(open_folder.get(),
                                          row.rollout_path.c_str() + folder.size() + 1)
                   : HomeFiles::status_of(row.rollout_path);
    }
    if (status.kind == RolloutStatus::Kind::unknown || ctx.known.empty()) {
      all_unchanged = false;
      continue;
    }
    key.resize(6);
    key += row.id;
    if (!ctx.known_unchanged(key, known_row_fingerprint(status, row.updated, buf))) {
      all_unchanged = false;
    }
  }
  return all_unchanged;
}

bool examine_rollouts(const ScanCtx& ctx, HomeFiles& files, const std::vector<KeyRow>& rows,
                      std::vector<RolloutStatus>& statuses) {
  statuses.assign(rows.size(), RolloutStatus{});
  // Folders are resolved on this thread, once each; the status calls then
  // need nothing shared but the rows.
  std::vector<uint8_t> plain(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    plain[i] = files.plainly_inside(rows[i].rollout_path) ? 1 : 0;
  }
  constexpr size_t k_rows_per_job = 128;
  std::atomic<bool> all_unchanged{true};
  ctx.for_each((rows.size() + k_rows_per_job - 1) / k_rows_per_job, [&](size_t job) {
    const size_t begin = job * k_rows_per_job;
    if (!examine_range(ctx, rows, plain, statuses, begin,
                       std::min(rows.size(), begin + k_rows_per_job))) {
      all_unchanged.store(false, std::memory_order_relaxed);
    }
  });
  return all_unchanged.load();
}

}  // namespace zav_import::codex
