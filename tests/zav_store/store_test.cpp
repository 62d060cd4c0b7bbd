/*
 * Checks what opening a store does to the file on disk: the schema it builds, the migrations it
 * runs on older files, the newer files it refuses, and the permissions it sets. Most tests prepare
 * or inspect the file through a plain Database connection, which runs no migrations, and call
 * Store::open in between. Such connections are mostly kept in short blocks so that they are closed
 * before the store opens the file. Helpers turn query results and the whole schema into lists of
 * strings that can be compared at once.
 */
#include "zav_store/store.hpp"

#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zav_core::store {
namespace {

// Opens the file without going through Store, so neither the version nor the schema changes by
// opening it. The file is created if missing, which lets tests lay out an old or foreign database
// first.
Database raw_open(const std::string& path) {
  auto db = Database::open(path, Database::OpenMode::read_write_create);
  EXPECT_TRUE(db.ok()) << db.error().debug();
  return std::move(db).value();
}

// Rows of `sql` with their columns rendered as text and joined by "|".
std::vector<std::string> rows(Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().one_line();
  if (!stmt.ok()) {
    return out;
  }
  while (true) {
    auto step = stmt->step();
    EXPECT_TRUE(step.ok()) << sql;
    if (!step.ok() || *step == Statement::Step::done) {
      return out;
    }
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      std::optional<std::string> text;
      int64_t number = 0;
      line += i == 0 ? "" : "|";
      // The integer read comes first and fails on text and NULL; the optional text read then takes
      // both, with NULL as the empty optional. A value that neither accepts leaves its field empty
      // after the separator.
      if (stmt->read(i, number).ok()) {
        line += std::to_string(number);
      } else if (stmt->read(i, text).ok()) {
        line += text.value_or("NULL");
      }
    }
    out.push_back(line);
  }
}

int64_t user_version(Database& db) { return std::stoll(rows(db, "PRAGMA user_version").at(0)); }

// Every table's columns in physical order with their constraints, then every
// index with its columns, in a form that reads like the schema's own tables.
std::vector<std::string> schema(Database& db) {
  std::vector<std::string> out;
  for (const std::string& table :
       rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
    // Origin 'u' picks the indexes SQLite made for UNIQUE constraints. Those behind a primary key
    // have origin 'pk' and those from CREATE INDEX 'c', so a TEXT PRIMARY KEY is not also marked
    // UNIQUE.
    std::vector<std::string> unique =
        rows(db, fmt::format("SELECT ii.name FROM pragma_index_list('{0}') il, "
                             "pragma_index_info(il.name) ii WHERE il.origin = 'u'",
                             table));
    // Gives one row per reference, such as "thread_id|threads(id) ON DELETE CASCADE". NO ACTION is
    // what SQLite reports when no rule was given, so it is left out.
    std::vector<std::string> fks = rows(
        db, fmt::format("SELECT \"from\", \"table\" || '(' || \"to\" || ')' || "
                        "CASE on_delete WHEN 'NO ACTION' THEN '' ELSE ' ON DELETE ' || on_delete "
                        "END FROM pragma_foreign_key_list('{}')",
                        table));
    for (const std::string& column :
         rows(db, fmt::format("SELECT name || ' ' || type || "
                              "CASE WHEN pk THEN ' PRIMARY KEY' ELSE '' END || "
                              "CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END || "
                              "COALESCE(' DEFAULT ' || dflt_value, '') "
                              "FROM pragma_table_info('{}') ORDER BY cid",
                              table))) {
      std::string line = table + ": " + column;
      // The column text starts with its name, so the part before the first space is the name; this
      // relies on names without spaces.
      const std::string name = column.substr(0, column.find(' '));
      if (std::find(unique.begin(), unique.end(), name) != unique.end()) {
        line += " UNIQUE";
      }
      for (const std::string& fk : fks) {
        // The separator belongs to the match: without it, a column whose name begins another's,
        // such as "parent" and "parent_id", would pick up the wrong reference.
        if (fk.starts_with(name + "|")) {
          line += " REFERENCES " + fk.substr(name.size() + 1);
        }
      }
      out.push_back(line);
    }
  }
  // Indexes that SQLite creates by itself for PRIMARY KEY and UNIQUE have no SQL text, so this
  // keeps only those made by CREATE INDEX. Sorting by name makes the result independent of when
  // each was made.
  for (const std::string& index : rows(db,
                                       "SELECT name || '|' || tbl_name FROM sqlite_master "
                                       "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name")) {
    const std::string name = index.substr(0, index.find('|'));
    std::string line = "index " + name + " ON " + index.substr(name.size() + 1) + "(";
    // index_xinfo is used because it reports the sort direction, which index_info does not. It
    // also lists the rowid that ends each index entry, and the key filter drops that.
    std::vector<std::string> columns =
        rows(db, fmt::format("SELECT name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END "
                             "FROM pragma_index_xinfo('{}') WHERE key ORDER BY seqno",
                             name));
    for (size_t i = 0; i < columns.size(); ++i) {
      line += (i == 0 ? "" : ", ") + columns[i];
    }
    out.push_back(line + ")");
  }
  return out;
}

// A file at `version` made by applying the first migrations by hand, as an
// older build would have left it.
void make_old_file(const std::string& path, int version) {
  // Migration n sits at position n - 1 of k_migrations. Running them here does not go through the
  // store, so the version has to be written by hand; it tells the next Store::open to begin at
  // version + 1.
  Database db = raw_open(path);
  for (int n = 1; n <= version; ++n) {
    ASSERT_OK(db.execute(k_migrations[static_cast<size_t>(n - 1)]));
  }
  ASSERT_OK(db.execute(fmt::format("PRAGMA user_version = {}", version)));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits and drops the file type, so the result can be compared with a plain
  // 0600.
  return st.st_mode & 0777;
}

class StoreTest : public testing::Test {
 protected:
  std::string path() const { return (m_dir / "zav.db").string(); }
  zav_test::TempDir m_dir;
};

TEST_F(StoreTest, NewDatabaseReachesVersion15WithTheExactSchema) {
  ASSERT_OK(Store::open(path()));
  Database db = raw_open(path());
  EXPECT_EQ(user_version(db), 15);
  // WAL mode is stored in the database file, so a connection that did not ask for it still reports
  // it.
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // Tables stand in the order they were created and columns in their physical order, so a new
  // column belongs at the end of its table's block, where ALTER TABLE puts it. Indexes follow,
  // sorted by name.
  const std::vector<std::string> expected = {
      "projects: id TEXT PRIMARY KEY",
      "projects: name TEXT NOT NULL",
      "projects: root_path TEXT NOT NULL UNIQUE",
      "projects: created_at INTEGER NOT NULL",
      "projects: updated_at INTEGER NOT NULL",
      "projects: user_added INTEGER NOT NULL DEFAULT 0",
      "agents: id TEXT PRIMARY KEY",
      "agents: name TEXT NOT NULL",
      "agents: harness TEXT NOT NULL",
      "agents: model TEXT",
      "agents: effort TEXT",
      "agents: role TEXT",
      "agents: instructions TEXT",
      "agents: cwd TEXT",
      "agents: autonomy INTEGER NOT NULL DEFAULT 1",
      "agents: harness_profile TEXT",
      "agents: import_source TEXT",
      "agents: import_key TEXT UNIQUE",
      "agents: import_path TEXT",
      "agents: created_at INTEGER NOT NULL",
      "agents: updated_at INTEGER NOT NULL",
      "agents: user_edited INTEGER NOT NULL DEFAULT 0",
      "agents: hidden INTEGER NOT NULL DEFAULT 0",
      "agents: compact_at INTEGER",
      "threads: id TEXT PRIMARY KEY",
      "threads: harness TEXT NOT NULL",
      "threads: title TEXT NOT NULL",
      "threads: project_id TEXT REFERENCES projects(id)",
      "threads: cwd TEXT",
      "threads: model TEXT",
      "threads: agent_id TEXT REFERENCES agents(id)",
      "threads: parent_id TEXT REFERENCES threads(id)",
      "threads: status TEXT NOT NULL DEFAULT 'idle'",
      "threads: session_id TEXT NOT NULL",
      "threads: session_path TEXT",
      "threads: session_home TEXT",
      "threads: session_profile TEXT",
      "threads: message_count INTEGER",
      "threads: created_at INTEGER NOT NULL",
      "threads: updated_at INTEGER NOT NULL",
      "threads: import_source TEXT",
      "threads: import_key TEXT UNIQUE",
      "threads: import_path TEXT",
      "threads: parent_key TEXT",
      "threads: fingerprint TEXT",
      "threads: automated INTEGER NOT NULL DEFAULT 0",
      "threads: assigned_by TEXT REFERENCES threads(id) ON DELETE SET NULL",
      "threads: model_pick TEXT",
      "threads: grants TEXT",
      "import_runs: id INTEGER PRIMARY KEY",
      "import_runs: source TEXT NOT NULL",
      "import_runs: started_at INTEGER NOT NULL",
      "import_runs: finished_at INTEGER",
      "import_runs: stats_json TEXT",
      "import_runs: error TEXT",
      "devices: id TEXT PRIMARY KEY",
      "devices: name TEXT NOT NULL",
      "devices: token_hash TEXT NOT NULL UNIQUE",
      "devices: created_at INTEGER NOT NULL",
      "devices: last_seen_at INTEGER",
      "settings: key TEXT PRIMARY KEY",
      "settings: value TEXT NOT NULL",
      "thread_groups: id TEXT PRIMARY KEY",
      "thread_groups: name TEXT NOT NULL",
      "thread_groups: pinned INTEGER NOT NULL DEFAULT 0",
      "thread_groups: created_at INTEGER NOT NULL",
      "thread_groups: updated_at INTEGER NOT NULL",
      "thread_group_members: thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE",
      "thread_group_members: group_id TEXT NOT NULL REFERENCES thread_groups(id) ON DELETE "
      "CASCADE",
      "thread_group_members: added_at INTEGER NOT NULL",
      "schedules: id TEXT PRIMARY KEY",
      "schedules: title TEXT NOT NULL",
      "schedules: prompt TEXT NOT NULL",
      "schedules: when_json TEXT NOT NULL",
      "schedules: agent_id TEXT",
      "schedules: cwd TEXT",
      "schedules: project_id TEXT",
      "schedules: thread_id TEXT",
      "schedules: enabled INTEGER NOT NULL DEFAULT 1",
      "schedules: next_run_at INTEGER",
      "schedules: last_run_at INTEGER",
      "schedules: last_status TEXT",
      "schedules: last_error TEXT",
      "schedules: last_thread_id TEXT",
      "schedules: run_count INTEGER NOT NULL DEFAULT 0",
      "schedules: created_at INTEGER NOT NULL",
      "schedules: updated_at INTEGER NOT NULL",
      "schedules: ends_at INTEGER",
      "schedules: max_runs INTEGER",
      "schedules: stop_when TEXT",
      "schedules: ended TEXT",
      "schedules: fail_streak INTEGER NOT NULL DEFAULT 0",
      "index schedules_due ON schedules(enabled, next_run_at)",
      "index thread_group_members_group ON thread_group_members(group_id)",
      "index threads_by_automated ON threads(automated, updated_at DESC)",
      "index threads_by_parent ON threads(parent_id)",
      "index threads_by_project ON threads(project_id, updated_at DESC)",
      "index threads_by_source ON threads(import_source)",
      "index threads_by_updated ON threads(updated_at DESC)",
      // Added at every open, outside the numbered migrations.
      "index threads_import_fingerprints ON threads(import_source, import_key, fingerprint)",
      "index threads_waiting_for_parent ON threads(parent_key)",
  };
  EXPECT_EQ(schema(db), expected);
}

TEST_F(StoreTest, OldFileGetsTheDataMigrationsAndLaterSavesKeepTheirAutonomy) {
  // Version 3 comes before the migrations that rewrite data. The rows are put in at that point so
  // that those migrations have something to change.
  make_old_file(path(), 3);
  {
    Database db = raw_open(path());
    ASSERT_OK(db.execute(
        "INSERT INTO threads (id, harness, title, session_id, created_at, updated_at, "
        "import_source, import_key, fingerprint) VALUES "
        "('t1', 'codex', 'one', 's1', 1, 2, 'codex', 'codex:s1', 'fp-s1'),"
        "('t2', 'claude', 'two', 's2', 1, 2, 'claude', 'claude:p/s2', 'fp-s2');"
        "INSERT INTO agents (id, name, harness, autonomy, created_at, updated_at) VALUES "
        "('a1', 'careful', 'codex', 0, 1, 1), ('a2', 'usual', 'pi', 1, 1, 1);"));
  }

  ASSERT_OK(Store::open(path()));
  Database db = raw_open(path());
  EXPECT_EQ(user_version(db), 15);
  // Both fingerprints are cleared, whatever their source, and both autonomy values, 0 and 1, end
  // up as 3.
  EXPECT_EQ(rows(db, "SELECT id, fingerprint FROM threads ORDER BY id"),
            (std::vector<std::string>{"t1|NULL", "t2|NULL"}));
  EXPECT_EQ(rows(db, "SELECT id, autonomy FROM agents ORDER BY id"),
            (std::vector<std::string>{"a1|3", "a2|3"}));

  // A file already at 15 gets no migration: migration 15 would reset this.
  ASSERT_OK(db.execute("UPDATE agents SET autonomy = 1 WHERE id = 'a2'"));
  ASSERT_OK(Store::open(path()));
  EXPECT_EQ(rows(db, "SELECT autonomy FROM agents WHERE id = 'a2'"), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, NewerSchemaIsRefusedAndLeftUntouched) {
  {
    Database db = raw_open(path());
    ASSERT_OK(
        db.execute("CREATE TABLE future (x); INSERT INTO future VALUES (1);"
                   "PRAGMA user_version = 16;"));
  }
  // Taken after the raw connection has closed, so the file holds everything that was written.
  const std::string before = zav_test::read_file(path());

  auto opened = Store::open(path());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().one_line(), "zav.db schema v16 is newer than this build (v15)");
  // Comparing whole contents also catches a switch to WAL, which would alter the file's header.
  // The missing -wal file shows that the refusal comes before any write-ahead logging starts.
  EXPECT_EQ(zav_test::read_file(path()), before);
  EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));
}

TEST_F(StoreTest, FailingMigrationStopsAtThePreviousVersionAndIsRetriedNextTime) {
  make_old_file(path(), 5);
  {
    Database db = raw_open(path());
    ASSERT_OK(db.execute("CREATE TABLE devices (x)"));  // migration 6 creates it
  }

  auto opened = Store::open(path());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().one_line(), "migration 6: table devices already exists");
  {
    Database db = raw_open(path());
    // The version still names the last migration that succeeded, so the next open tries number 6
    // again. That can work only once the table in its way is dropped.
    EXPECT_EQ(user_version(db), 5);
    EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings'"),
              std::vector<std::string>{"0"});
    ASSERT_OK(db.execute("DROP TABLE devices"));
  }

  ASSERT_OK(Store::open(path()));
  Database db = raw_open(path());
  EXPECT_EQ(user_version(db), 15);
}

TEST_F(StoreTest, TheDatabaseAndItsLogFilesAreOwnerOnlyWhateverTheUmask) {
  // With an empty mask the system takes no permission bits away, so a mode of 0600 has to come
  // from the store itself. The mask belongs to the whole process, hence the old one is put back at
  // the end.
  const mode_t old_mask = ::umask(0);
  {
    auto store = Store::open(path());
    ASSERT_OK(store);
    ASSERT_OK(store->set_settings({}));
    // Checked while the store is open, because SQLite normally removes the -wal and -shm files
    // when the last connection closes.
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(path() + suffix)) << suffix;
      EXPECT_EQ(mode_of(path() + suffix), 0600u) << suffix;
    }
  }
  // One an older build left readable by others is tightened.
  ::chmod(path().c_str(), 0644);
  ASSERT_OK(Store::open(path()));
  EXPECT_EQ(mode_of(path()), 0600u);
  ::umask(old_mask);
}

TEST_F(StoreTest, OpenFailureNamesThePath) {
  // The first path lies in a folder that does not exist. The second has a NUL byte inside: read as
  // a C string it would end there and name a perfectly good file, so it must be refused, and the
  // message must still carry the full string.
  for (const std::string& bad : {(m_dir / "missing" / "zav.db").string(), path() + '\0' + "x"}) {
    auto opened = Store::open(bad);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "open " + bad);
    // The message says which path failed; the reason is kept apart as a single cause.
    EXPECT_EQ(opened.error().causes().size(), 1u);
  }
}

// For rules of an open store rather than of opening one, so it takes the shared fixture, which has
// the database ready before each test.
class StoreRulesTest : public StoreFixture {};

TEST_F(StoreRulesTest, ForeignKeysAreEnforced) {
  // Runs on the store's own connection, since SQLite switches foreign key checks per connection
  // and has them off by default. A raw connection would say nothing about what the store enforces.
  Status written = db().execute(
      "INSERT INTO threads (id, harness, title, project_id, session_id, created_at, "
      "updated_at) VALUES ('t', 'codex', 'x', 'no-such-project', 's', 1, 1)");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace zav_core::store
