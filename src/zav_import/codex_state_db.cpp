// Reading codex's state database into a scan: the key rows first (kept, or
// read from the table) and, only when some thread changed, the rows whole.
// A first import reads the table in slices of row ids on the pool and hands
// them on in the table's order.

#include "zav_core/paths.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/codex_home_files.hpp"
#include "zav_import/codex_key_rows.hpp"
#include "zav_import/codex_state_rows.hpp"
#include "zav_import/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zav_import::codex {

namespace fs = std::filesystem;
using zav_core::Error;
using zav_core::Result;
using zav_core::Status;
using zav_core::paths::display;

namespace {

// A row of the threads table read whole: its key columns, or why they did
// not read, and whether the others did.
struct WholeRow {
  StateRow row;
  std::optional<Error> key_failure;
  Status rest = zav_core::ok();
};

struct WholeTable {
  std::vector<WholeRow> rows;
  // Each read that stopped short, in the table's order.
  std::vector<Error> failures;
};

// Reads the rows `query` gives to the end.
void read_rows(zav_core::store::Statement& query, WholeTable& out) {
  while (true) {
    auto step = query.step();
    if (!step.ok()) {
      out.failures.push_back(std::move(step).error());
      return;
    }
    if (*step == zav_core::store::Statement::Step::done) {
      return;
    }
    WholeRow& read = out.rows.emplace_back();
    if (auto keys = read_key_columns(query, read.row); !keys.ok()) {
      read.key_failure = std::move(keys).error();
      continue;
    }
    read.rest = read_other_columns(query, read.row);
  }
}

// Whether "rowid" names the table's row ids rather than a column of its own.
bool rowid_is_ours(const std::set<std::string>& columns) {
  return std::none_of(columns.begin(), columns.end(), [](const std::string& name) {
    constexpr std::string_view k_rowid = "rowid";
    return std::equal(name.begin(), name.end(), k_rowid.begin(), k_rowid.end(),
                      [](char a, char b) { return (a | 0x20) == b; });
  });
}

// The lowest and highest row id of the threads table; none for an empty
// table or one without row ids.
std::optional<std::pair<int64_t, int64_t>> rowid_bounds(zav_core::store::Database& db) {
  // Apart, each is one descent of the tree; together in one SELECT, SQLite
  // reads every row.
  auto query =
      db.prepare("SELECT (SELECT min(rowid) FROM threads), (SELECT max(rowid) FROM threads)");
  if (!query.ok()) {
    return std::nullopt;
  }
  std::optional<int64_t> low;
  std::optional<int64_t> high;
  auto step = query->step();
  if (!step.ok() || *step != zav_core::store::Statement::Step::row || !query->read(0, low).ok() ||
      !query->read(1, high).ok() || !low || !high) {
    return std::nullopt;
  }
  return std::pair{*low, *high};
}

// Reads the rows of `select` whose row ids lie in `range` on `connection`.
void read_slice(zav_core::store::Database& connection, const std::string& select,
                std::pair<int64_t, int64_t> range, WholeTable& out) {
  auto query = connection.prepare(select + " WHERE rowid BETWEEN ?1 AND ?2");
  if (!query.ok()) {
    out.failures.push_back(std::move(query).error());
    return;
  }
  if (auto bound = query->bind_all(range.first, range.second); !bound.ok()) {
    out.failures.push_back(std::move(bound).error());
    return;
  }
  read_rows(*query, out);
}

// How a first read cuts the threads table: ranges of row ids, in order, each
// read on a connection of its own at once with the others, where a second
// connection can read the very same bytes; none where the table is read
// whole through one statement. Slices are small, so that the first of them
// reaches the store while the others are read: on one thread, 50,000 rows
// took 0.2 s to read.
std::vector<std::pair<int64_t, int64_t>> slice_ranges(util::Db& db, bool sliceable) {
  constexpr uint64_t k_rowids_per_slice = 1024;
  constexpr uint64_t k_most_slices = 64;
  const auto bounds =
      sliceable && !db.same_bytes.empty() ? rowid_bounds(db.connection) : std::nullopt;
  if (!bounds) {
    return {};
  }
  const uint64_t span =
      static_cast<uint64_t>(bounds->second) - static_cast<uint64_t>(bounds->first);
  const auto slices =
      static_cast<size_t>(std::clamp<uint64_t>(span / k_rowids_per_slice, 1, k_most_slices));
  const uint64_t step = span / slices;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  ranges.reserve(slices);
  for (size_t k = 0; k < slices; ++k) {
    const auto from = static_cast<int64_t>(static_cast<uint64_t>(bounds->first) + step * k);
    const auto to =
        k + 1 == slices
            ? bounds->second
            : static_cast<int64_t>(static_cast<uint64_t>(bounds->first) + step * (k + 1) - 1);
    ranges.emplace_back(from, to);
  }
  return ranges;
}

// A slice of a first read of the threads table: its rows, and for each row
// its key row (an empty one when its keys did not read), its rollout's
// status, and its thread when that could be made from the row alone.
struct FirstSlice {
  WholeTable table;
  std::vector<KeyRow> keys;
  std::vector<RolloutStatus> statuses;
  std::vector<ImportedThread> made;
  std::vector<uint8_t> is_made;
};

// One read of a state database into a scan. Its steps share what the read
// has learnt so far: the key rows and their rollouts' statuses, the open
// database, the full read's query text, the spawn edges, and on a first read
// the slices and what their hand-off gathered. Made for one read on the scanning thread; on
// a first read the pool's jobs call `read_and_prepare` and `prepare` at once,
// each on rows of its own, and `hand_on` one job at a time.
class StateDbReader {
 public:
  StateDbReader(ScanCtx& ctx, const CodexHome& home, const fs::path& db_path,
                const zav_core::Environment& env)
      : m_ctx(ctx),
        m_home(home),
        m_db_path(db_path),
        m_env(env),
        // Taken before the files are read: a change after this point shows in
        // the next scan's stamp.
        m_stamp(state_stamp(db_path)),
        m_files(home.path) {}

  // As read_state_db.
  Status read();

 private:
  // Examines the rollouts of `key_rows`; when every row is unchanged, counts
  // them so and tells true.
  bool all_unchanged(const std::vector<KeyRow>& key_rows);
  // The status the key rows' examination took for the row at `position` of
  // the full read, which meets the rows in the order the key rows were read;
  // none for a row that is not where it was then, which is examined again.
  const RolloutStatus* examined(size_t position, const StateRow& row) const;
  void bad_row(const Error& error);
  // A row whose key columns were read: its rollout found (from `status`, its
  // examination, when that settled it), and the row added unless it is
  // unchanged. `read_rest` gives the row its other columns.
  template <typename ReadRest>
  void take(StateRow& row, const RolloutStatus* status, const ReadRest& read_rest);
  // The full read after the key rows: each row through `take`, in order.
  void read_changed(zav_core::store::Statement& query);

  // A first read, where every row is new: the table read once, whole.
  void read_all_new(zav_core::store::Statement& query, const std::set<std::string>& cols);
  // The table through one statement, its rows prepared on the pool.
  void read_whole(zav_core::store::Statement& query);
  // The table in slices of row ids, each read and prepared by one job.
  void read_in_slices();
  // Which rows of a slice read have a name plainly inside the home.
  static std::vector<uint8_t> plain_in(HomeFiles& found_in, FirstSlice& slice);
  // Rows [begin, end) of a slice read: their key rows, their rollouts'
  // statuses, and their threads where the row and its status make one.
  // Touches nothing but those rows.
  void prepare(FirstSlice& slice, const std::vector<uint8_t>& plain, size_t begin,
               size_t end) const;
  // Hands a prepared slice's rows to the scan in the table's order. Rows
  // whose threads were made go as they are; the others (a failure to
  // report, a rollout to look for elsewhere) go through `take`.
  void hand_on(FirstSlice& slice);
  // Reads slice `k` on `connection` and prepares all its rows.
  void read_and_prepare(zav_core::store::Database& connection, HomeFiles& found_in, size_t k);

  ScanCtx& m_ctx;
  const CodexHome& m_home;
  const fs::path& m_db_path;
  const zav_core::Environment& m_env;
  const StateStamp m_stamp;
  HomeFiles m_files;
  // The examination of `m_rows`, row by row.
  std::vector<RolloutStatus> m_statuses;
  KeyRows m_rows;
  std::optional<util::Db> m_db;
  std::string m_sql;
  std::string m_import_path;
  // Read once, and only when some thread changed.
  std::optional<std::map<std::string, std::string>> m_edges;

  // A first read's slices, and what their hand-off gathered: the key rows of
  // every slice handed on, kept for the next scan when all of them read.
  std::vector<std::pair<int64_t, int64_t>> m_ranges;
  std::vector<FirstSlice> m_slices;
  std::vector<KeyRow> m_all_keys;
  bool m_complete = true;
  std::vector<Error> m_failures;
};

Status StateDbReader::read() {
  // With a memo folder the rows are kept there only: a process's own copy
  // would stay in memory for its whole life.
  m_rows = m_ctx.memo_dir ? stored_rows(*m_ctx.memo_dir, m_db_path, m_stamp)
                          : remembered_rows(m_db_path, m_stamp);
  if (m_rows && all_unchanged(*m_rows)) {
    return zav_core::ok();
  }
  ZAV_TRY_ASSIGN(m_db, util::open_db(m_db_path, m_env));
  ZAV_TRY_ASSIGN(const auto cols, util::columns(m_db->connection, "threads"));
  if (!cols.contains("id") || !cols.contains("rollout_path")) {
    return Error("no usable threads table");
  }
  // Where nothing of this source is stored yet and no rows were kept, every
  // row is new: the table is then read once, whole, and the rollouts'
  // statuses taken for all rows at once, instead of a first read of the
  // key columns alone.
  const bool all_new = !m_rows && m_ctx.known.empty();
  if (!m_rows && !all_new) {
    if (auto read = read_key_rows(m_db->connection, cols)) {
      m_rows = std::make_shared<const std::vector<KeyRow>>(std::move(*read));
      keep_rows(m_ctx, m_db_path, m_stamp, m_rows);
      if (all_unchanged(*m_rows)) {
        return zav_core::ok();
      }
    }
  }
  m_sql = "SELECT id, rollout_path";
  for (const std::string_view column : k_optional_columns) {
    m_sql += ", ";
    m_sql += cols.contains(std::string(column)) ? column : "NULL";
  }
  m_sql += " FROM threads";
  ZAV_TRY_ASSIGN(auto query, m_db->connection.prepare(m_sql));
  m_import_path = display(m_db_path);
  if (all_new) {
    read_all_new(query, cols);
  } else {
    read_changed(query);
  }
  return zav_core::ok();
}

bool StateDbReader::all_unchanged(const std::vector<KeyRow>& key_rows) {
  if (!examine_rollouts(m_ctx, m_files, key_rows, m_statuses)) {
    return false;
  }
  m_ctx.stats.threads_seen += static_cast<uint32_t>(key_rows.size());
  m_ctx.stats.threads_unchanged += static_cast<uint32_t>(key_rows.size());
  return true;
}

const RolloutStatus* StateDbReader::examined(size_t position, const StateRow& row) const {
  if (m_rows && position < m_rows->size() && position < m_statuses.size() &&
      (*m_rows)[position].id == row.id && (*m_rows)[position].rollout_path == row.rollout_path) {
    return &m_statuses[position];
  }
  return nullptr;
}

void StateDbReader::bad_row(const Error& error) {
  m_ctx.warn(fmt::format("codex: bad threads row: {}", error.one_line()));
  ++m_ctx.stats.skipped;
}

template <typename ReadRest>
void StateDbReader::take(StateRow& row, const RolloutStatus* status, const ReadRest& read_rest) {
  auto rollout =
      status && status->kind != RolloutStatus::Kind::unknown
          ? Result<HomeFiles::Found>(HomeFiles::Found{row.rollout_path, status->fingerprint()})
          : m_files.find(row.rollout_path);
  if (!rollout.ok()) {
    bad_row(rollout.error());
    return;
  }
  std::string key = "codex:" + row.id;
  std::string fingerprint =
      row_fingerprint(*rollout, update_time(row.updated_at_ms, row.updated_at));
  if (m_ctx.is_unchanged(key, fingerprint)) {
    return;
  }
  if (auto read = read_rest(row); !read.ok()) {
    bad_row(read.error());
    return;
  }
  if (!m_edges) {
    m_edges = spawn_edges(m_db->connection);
  }
  m_ctx.thread(row_thread(m_home, m_import_path, *m_edges, std::move(row), std::move(*rollout),
                          std::move(key), std::move(fingerprint), m_env));
}

void StateDbReader::read_changed(zav_core::store::Statement& query) {
  for (size_t position = 0;; ++position) {
    auto step = query.step();
    if (!step.ok()) {
      bad_row(step.error());
      return;
    }
    if (*step == zav_core::store::Statement::Step::done) {
      return;
    }
    StateRow row;
    if (auto read = read_key_columns(query, row); !read.ok()) {
      bad_row(read.error());
      continue;
    }
    take(row, examined(position, row),
         [&](StateRow& rest) { return read_other_columns(query, rest); });
  }
}

void StateDbReader::read_all_new(zav_core::store::Statement& query,
                                 const std::set<std::string>& cols) {
  m_edges = spawn_edges(m_db->connection);
  m_ranges = slice_ranges(*m_db, rowid_is_ours(cols));
  if (m_ranges.empty()) {
    read_whole(query);
  } else {
    read_in_slices();
  }
  for (const Error& failure : m_failures) {
    bad_row(failure);
  }
  if (m_complete) {
    keep_rows(m_ctx, m_db_path, m_stamp,
              std::make_shared<const std::vector<KeyRow>>(std::move(m_all_keys)));
  }
}

void StateDbReader::read_whole(zav_core::store::Statement& query) {
  FirstSlice slice;
  read_rows(query, slice.table);
  const std::vector<uint8_t> plain = plain_in(m_files, slice);
  constexpr size_t k_rows_per_job = 256;
  const size_t count = plain.size();
  m_ctx.for_each((count + k_rows_per_job - 1) / k_rows_per_job, [&](size_t job) {
    prepare(slice, plain, job * k_rows_per_job, std::min(count, (job + 1) * k_rows_per_job));
  });
  hand_on(slice);
}

void StateDbReader::read_in_slices() {
  // Each slice is read and prepared by one job; whichever job finds the
  // next slices in order ready hands them on, under `handing`, so the
  // scan's own members change one job at a time, and are read on this
  // thread only once every job returned. A slice whose connection did not
  // open is read on `m_db`'s own when its turn comes.
  enum class Readiness : uint8_t { reading, prepared, unopened };
  m_slices = std::vector<FirstSlice>(m_ranges.size());
  std::vector<Readiness> readiness(m_ranges.size(), Readiness::reading);
  std::mutex handing;
  size_t next = 0;
  m_ctx.for_each(m_ranges.size(), [&](size_t k) {
    Readiness state = Readiness::unopened;
    if (auto connection = util::open_same(*m_db); connection.ok()) {
      HomeFiles own(m_home.path);
      read_and_prepare(*connection, own, k);
      state = Readiness::prepared;
    }
    const std::lock_guard lock(handing);
    readiness[k] = state;
    for (; next < m_ranges.size() && readiness[next] != Readiness::reading; ++next) {
      if (readiness[next] == Readiness::unopened) {
        read_and_prepare(m_db->connection, m_files, next);
      }
      hand_on(m_slices[next]);
    }
  });
}

std::vector<uint8_t> StateDbReader::plain_in(HomeFiles& found_in, FirstSlice& slice) {
  std::vector<uint8_t> plain(slice.table.rows.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    const WholeRow& read = slice.table.rows[i];
    plain[i] = !read.key_failure && found_in.plainly_inside(read.row.rollout_path) ? 1 : 0;
  }
  slice.keys.resize(plain.size());
  slice.statuses.assign(plain.size(), RolloutStatus{});
  slice.made.resize(plain.size());
  slice.is_made.assign(plain.size(), 0);
  return plain;
}

void StateDbReader::prepare(FirstSlice& slice, const std::vector<uint8_t>& plain, size_t begin,
                            size_t end) const {
  std::vector<WholeRow>& whole = slice.table.rows;
  for (size_t i = begin; i < end; ++i) {
    const StateRow& row = whole[i].row;
    if (!whole[i].key_failure) {
      slice.keys[i] =
          KeyRow{row.id, row.rollout_path, update_time(row.updated_at_ms, row.updated_at)};
    }
  }
  (void)examine_range(m_ctx, slice.keys, plain, slice.statuses, begin, end);
  for (size_t i = begin; i < end; ++i) {
    WholeRow& read = whole[i];
    if (read.key_failure || !read.rest.ok() ||
        slice.statuses[i].kind == RolloutStatus::Kind::unknown) {
      continue;
    }
    HomeFiles::Found rollout{read.row.rollout_path, slice.statuses[i].fingerprint()};
    std::string key = "codex:" + read.row.id;
    std::string fingerprint =
        row_fingerprint(rollout, update_time(read.row.updated_at_ms, read.row.updated_at));
    slice.made[i] = row_thread(m_home, m_import_path, *m_edges, std::move(read.row),
                               std::move(rollout), std::move(key), std::move(fingerprint), m_env);
    slice.is_made[i] = 1;
  }
}

void StateDbReader::hand_on(FirstSlice& slice) {
  std::vector<WholeRow>& whole = slice.table.rows;
  m_complete = m_complete && slice.table.failures.empty() &&
               std::none_of(whole.begin(), whole.end(),
                            [](const WholeRow& read) { return read.key_failure; });
  m_all_keys.insert(m_all_keys.end(), std::make_move_iterator(slice.keys.begin()),
                    std::make_move_iterator(slice.keys.end()));
  if (std::find(slice.is_made.begin(), slice.is_made.end(), 0) == slice.is_made.end()) {
    m_ctx.threads_made(std::move(slice.made));
  } else {
    for (size_t i = 0; i < whole.size(); ++i) {
      WholeRow& read = whole[i];
      if (read.key_failure) {
        bad_row(*read.key_failure);
      } else if (slice.is_made[i] != 0) {
        m_ctx.thread(std::move(slice.made[i]));
      } else {
        take(read.row, &slice.statuses[i], [&](StateRow&) { return read.rest; });
      }
    }
  }
  std::move(slice.table.failures.begin(), slice.table.failures.end(),
            std::back_inserter(m_failures));
  slice = FirstSlice{};
}

void StateDbReader::read_and_prepare(zav_core::store::Database& connection, HomeFiles& found_in,
                                     size_t k) {
  FirstSlice& slice = m_slices[k];
  const auto [from, to] = m_ranges[k];
  slice.table.rows.reserve(static_cast<size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from) + 1, 16384)));
  read_slice(connection, m_sql, m_ranges[k], slice.table);
  const std::vector<uint8_t> plain = plain_in(found_in, slice);
  prepare(slice, plain, 0, plain.size());
}

}  // namespace

Status read_state_db(ScanCtx& ctx, const CodexHome& home, const fs::path& db_path,
                     const zav_core::Environment& env) {
  return StateDbReader(ctx, home, db_path, env).read();
}

}  // namespace zav_import::codex
