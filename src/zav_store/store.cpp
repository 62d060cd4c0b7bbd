#include "zav_store/store.hpp"

#include "zav_core/fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace zav_core::store {

// Later code and other readers of zav.db rely on the column order, so columns
// only ever come at the end, through ALTER TABLE, and nothing is dropped.
const std::array<std::string_view, k_schema_version> k_migrations = {
    // 1
    R"sql(
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE agents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  harness TEXT NOT NULL,
  model TEXT,
  effort TEXT,
  role TEXT,
  instructions TEXT,
  cwd TEXT,
  autonomy INTEGER NOT NULL DEFAULT 1,
  harness_profile TEXT,
  import_source TEXT,
  import_key TEXT UNIQUE,
  import_path TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE threads (
  id TEXT PRIMARY KEY,
  harness TEXT NOT NULL,
  title TEXT NOT NULL,
  project_id TEXT REFERENCES projects(id),
  cwd TEXT,
  model TEXT,
  agent_id TEXT REFERENCES agents(id),
  parent_id TEXT REFERENCES threads(id),
  status TEXT NOT NULL DEFAULT 'idle',
  session_id TEXT NOT NULL,
  session_path TEXT,
  session_home TEXT,
  session_profile TEXT,
  message_count INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  import_source TEXT,
  import_key TEXT UNIQUE,
  import_path TEXT,
  parent_key TEXT,
  fingerprint TEXT
);
CREATE TABLE import_runs (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  stats_json TEXT,
  error TEXT
);
CREATE INDEX threads_by_project ON threads(project_id, updated_at DESC);
CREATE INDEX threads_by_updated ON threads(updated_at DESC);
CREATE INDEX threads_by_source ON threads(import_source);
)sql",
    // 2
    R"sql(
ALTER TABLE threads ADD COLUMN automated INTEGER NOT NULL DEFAULT 0;
CREATE INDEX threads_by_automated ON threads(automated, updated_at DESC);
)sql",
    // 3
    R"sql(
ALTER TABLE agents ADD COLUMN user_edited INTEGER NOT NULL DEFAULT 0;
)sql",
    // 4: the next import rewrites every imported thread.
    R"sql(
ALTER TABLE agents ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
UPDATE threads SET fingerprint = NULL;
)sql",
    // 5
    R"sql(
ALTER TABLE projects ADD COLUMN user_added INTEGER NOT NULL DEFAULT 0;
)sql",
    // 6
    R"sql(
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER
);
)sql",
    // 7
    R"sql(
ALTER TABLE agents ADD COLUMN compact_at INTEGER;
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
    // 8: the primary key on thread_id puts a thread in at most one group.
    R"sql(
CREATE TABLE thread_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE thread_group_members (
  thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
  group_id TEXT NOT NULL REFERENCES thread_groups(id) ON DELETE CASCADE,
  added_at INTEGER NOT NULL
);
CREATE INDEX thread_group_members_group ON thread_group_members(group_id);
)sql",
    // 9
    R"sql(
CREATE INDEX threads_by_parent ON threads(parent_id);
)sql",
    // 10
    R"sql(
ALTER TABLE threads ADD COLUMN assigned_by TEXT REFERENCES threads(id) ON DELETE SET NULL;
)sql",
    // 11
    R"sql(
CREATE TABLE schedules (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  when_json TEXT NOT NULL,
  agent_id TEXT,
  cwd TEXT,
  project_id TEXT,
  thread_id TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  next_run_at INTEGER,
  last_run_at INTEGER,
  last_status TEXT,
  last_error TEXT,
  last_thread_id TEXT,
  run_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX schedules_due ON schedules(enabled, next_run_at);
)sql",
    // 12
    R"sql(
ALTER TABLE schedules ADD COLUMN ends_at INTEGER;
ALTER TABLE schedules ADD COLUMN max_runs INTEGER;
ALTER TABLE schedules ADD COLUMN stop_when TEXT;
ALTER TABLE schedules ADD COLUMN ended TEXT;
ALTER TABLE schedules ADD COLUMN fail_streak INTEGER NOT NULL DEFAULT 0;
)sql",
    // 13
    R"sql(
ALTER TABLE threads ADD COLUMN model_pick TEXT;
)sql",
    // 14
    R"sql(
ALTER TABLE threads ADD COLUMN grants TEXT;
)sql",
    // 15: every agent existing now gets full autonomy; later saves keep theirs.
    R"sql(
UPDATE agents SET autonomy = 3;
)sql",
};

namespace {

// Indexes for imports, kept out of the numbered migrations so that the
// file's version, and every build that reads it, stays as it is: an index
// changes no query's result. An unchanged import reads each source's
// fingerprints from the first alone, and links parents through the second,
// which holds only the children still waiting for theirs; without them both
// visit every row of a large table.
constexpr std::string_view k_import_indexes = R"sql(
CREATE INDEX IF NOT EXISTS threads_import_fingerprints
  ON threads(import_source, import_key, fingerprint);
CREATE INDEX IF NOT EXISTS threads_waiting_for_parent ON threads(parent_key)
  WHERE parent_key IS NOT NULL AND parent_id IS NULL;
)sql";

// SQLite gives the "-wal" and "-shm" files the mode of the main file, so
// creating that one owner-only, before SQLite does with 0644, keeps all three
// private whatever the umask. A file left looser by an older build is
// tightened. Failures are left for SQLite to report in its own words.
void make_private(const std::string& path) {
  if (path.empty() || path.front() == ':' || path.starts_with("file:") ||
      path.find('\0') != std::string::npos) {
    return;  // in memory, a URI, or a path SQLite will refuse
  }
  for (const std::string_view suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + std::string(suffix);
    const int create = suffix.empty() ? O_CREAT : 0;
    auto fd = Fd::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | create, 0600);
    struct stat st {};
    if (fd.ok() && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      (void)::fchmod(fd->get(), st.st_mode & 0700);
    }
  }
}

}  // namespace

namespace {

// Temporary triggers, on this connection only and never stored, for what
// the connection's update hook cannot tell: an update of a column some list
// filter reads (a thread's project, parent, automated flag, harness, agent,
// title or folder; an agent's key; a group membership), and deletes (which
// SQLite may make without telling the hook, when it empties a whole table).
// New rows reach the hook alone: a trigger on inserts would make SQLite
// keep a statement journal for every insert, which doubled an import's time.
constexpr std::string_view k_list_watch = R"(
CREATE TEMP TRIGGER list_thread_removed AFTER DELETE ON main.threads
  BEGIN SELECT zav_list_changed(); END;
CREATE TEMP TRIGGER list_thread_moved
  AFTER UPDATE OF project_id, parent_id, automated, harness, agent_id, title, cwd ON main.threads
  BEGIN SELECT zav_list_changed(); END;
CREATE TEMP TRIGGER list_member_removed AFTER DELETE ON main.thread_group_members
  BEGIN SELECT zav_list_changed(); END;
CREATE TEMP TRIGGER list_member_moved AFTER UPDATE ON main.thread_group_members
  BEGIN SELECT zav_list_changed(); END;
CREATE TEMP TRIGGER list_agent_removed AFTER DELETE ON main.agents
  BEGIN SELECT zav_list_changed(); END;
CREATE TEMP TRIGGER list_agent_rekeyed AFTER UPDATE OF id, import_key ON main.agents
  BEGIN SELECT zav_list_changed(); END;
)";

// The tables whose new rows can change which threads a filter matches.
constexpr std::array<std::string_view, 3> k_list_tables = {"threads", "thread_group_members",
                                                           "agents"};

}  // namespace

Status Store::watch_list_changes() {
  ZAV_TRY(m_db.add_counter("zav_list_changed", m_list_changes.get()));
  m_db.on_row_added(
      [](void* counter, std::string_view table) {
        if (std::find(k_list_tables.begin(), k_list_tables.end(), table) != k_list_tables.end()) {
          ++*static_cast<uint64_t*>(counter);
        }
      },
      m_list_changes.get());
  return m_db.execute(k_list_watch);
}

Result<Store> Store::open(const std::string& path, std::shared_ptr<const Clock> clock) {
  make_private(path);
  auto db = Database::open(path, Database::OpenMode::read_write_create);
  if (!db.ok()) {
    return std::move(db).error().context(fmt::format("open {}", path));
  }
  return migrate(std::move(db).value(), std::move(clock));
}

namespace {

Result<int64_t> user_version(Database& db) {
  ZAV_TRY_ASSIGN(Statement stmt, db.prepare("PRAGMA user_version"));
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  int64_t version = 0;
  if (step == Statement::Step::row) {
    ZAV_TRY(stmt.read(0, version));
  }
  return version;
}

}  // namespace

Result<Store> migrate(Database db, std::shared_ptr<const Clock> clock) {
  // The connection settings come before the version check, and the switch to
  // the write-ahead log after it: the switch rewrites the file header, and a
  // file from a newer build must be left exactly as it is. The busy timeout
  // then also covers the switch, which needs the file to itself.
  ZAV_TRY(db.execute("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"));
  ZAV_TRY_ASSIGN(int64_t version, user_version(db));
  if (version > k_schema_version) {
    return Error(
        fmt::format("zav.db schema v{} is newer than this build (v{})", version, k_schema_version));
  }
  // A new file gets 16 KiB pages (SQLite ignores the setting once the file
  // has any): a large import's commit then writes a quarter of the log
  // frames, and its inserts split pages a quarter as often.
  if (version == 0) {
    ZAV_TRY(db.execute("PRAGMA page_size = 16384;"));
  }
  ZAV_TRY(db.execute("PRAGMA journal_mode = WAL;"));
  // Reading pages straight from the mapped file rather than copying each
  // into the page cache makes row lookups several times cheaper; counting a
  // large project's threads visits every one of its rows.
  ZAV_TRY(db.execute("PRAGMA mmap_size = 268435456;"));
  // Statement journals and sorts in memory: an import's inserts otherwise
  // write thousands of pages to a temporary file that is never read back.
  ZAV_TRY(db.execute("PRAGMA temp_store = MEMORY;"));

  // A negative version was never written by us; migrating from the start
  // then fails on the tables already there instead of reading outside the
  // list.
  //
  // Every migration but the last commits without waiting for the disk, and
  // the last one's commit makes them all durable at once: a new file needs
  // one flush instead of one per migration. After a power cut in between,
  // the file holds the migrations that reached the disk, and the next open
  // goes on from there.
  std::optional<RelaxedSync> relaxed;
  for (int64_t n = std::max<int64_t>(version, 0) + 1; n <= k_schema_version; ++n) {
    if (n < k_schema_version && !relaxed) {
      relaxed.emplace(db);
    } else if (n == k_schema_version) {
      relaxed.reset();
    }
    ZAV_TRY_ASSIGN(Transaction tx, Transaction::begin(db));
    Status applied = db.execute(k_migrations[static_cast<size_t>(n - 1)]);
    if (!applied.ok()) {
      return std::move(applied).error().context(fmt::format("migration {}", n));
    }
    ZAV_TRY(db.execute(fmt::format("PRAGMA user_version = {}", n)));
    ZAV_TRY(tx.commit());
  }
  {
    // Made again by the next open if a power cut takes them: no flush.
    const RelaxedSync indexes_relaxed(db);
    ZAV_TRY_ASSIGN(Transaction tx, Transaction::begin(db));
    ZAV_TRY(db.execute(k_import_indexes));
    ZAV_TRY(tx.commit());
  }
  Store store(std::move(db), std::move(clock));
  ZAV_TRY(store.watch_list_changes());
  return store;
}

}  // namespace zav_core::store
