/*
 * Checks how another program's SQLite database is read without disturbing its owner. make_db plays
 * the owner and hands back its open connection, while open_db reads the same path in one of three
 * ways: in place when there is no log data, through a private snapshot when there is, or live when
 * the snapshot or the in-place read fails. The tests tell these apart by the snapshot member, the
 * folders left in the scratch tmp directory and the captured log. The rest covers leftovers of
 * dead processes, refused paths and column listing.
 */
#include "zav_import/db.hpp"

#include "scratch.hpp"
#include "support/harness_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zav_import::util {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using zav_core::store::Database;
using zav_core::store::Statement;

// The table name is pasted into the SQL, so it must be a plain identifier. A statement that cannot
// be prepared gives -1, which no expected count can equal.
int64_t count_rows(Database& db, const std::string& table) {
  auto statement = db.prepare("SELECT count(*) FROM " + table);
  EXPECT_OK(statement);
  if (!statement.ok()) {
    return -1;
  }
  auto step = statement->step();
  EXPECT_OK(step);
  int64_t n = -1;
  EXPECT_OK(statement->read(0, n));
  return n;
}

// A database file of another program, with its own connection kept open.
Database make_db(const fs::path& path, bool wal) {
  auto db = Database::open(path.string(), Database::OpenMode::read_write_create);
  EXPECT_OK(db);
  // This has to run before the table is created, so that the table and its rows go to the log.
  // With automatic checkpoints off they stay there while the connection is open.
  if (wal) {
    // The owner leaves its changes in the log, as codex does.
    EXPECT_OK(db->execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"));
  }
  EXPECT_OK(
      db->execute("CREATE TABLE threads (id TEXT, title TEXT); "
                  "INSERT INTO threads VALUES ('a', 'one'), ('b', 'two');"));
  // The caller now owns the connection and decides how long the log lives: closing the last
  // connection folds the log into the database and removes it.
  return std::move(*db);
}

// A missing or unreadable file counts as 0 bytes and does not throw, so a test that needs a log
// must assert that the size is above zero.
uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Captures the log's debug events for the life of the object.
class LogCapture {
 public:
  // The log's filter and output are shared by the whole process, so two captures must not overlap.
  // The previous descriptor is kept for the destructor.
  LogCapture() {
    m_file = std::tmpfile();
    zav_core::log::install(*zav_core::log::Filter::parse("debug"), zav_core::log::Colours::off);
    m_old = zav_core::log::set_output_fd(::fileno(m_file));
  }
  ~LogCapture() {
    // The old output goes back before the file is closed, or later events would be written to a
    // closed descriptor.
    zav_core::log::set_output_fd(m_old);
    zav_core::log::install(zav_core::log::Filter(), zav_core::log::Colours::off);
    std::fclose(m_file);
  }
  std::string text() {
    // Reading starts at the beginning each time, so repeated calls return the whole log so far.
    // Reading through to the end also leaves the file position where the next event belongs.
    std::fflush(m_file);
    std::rewind(m_file);
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) {
      out.append(buf, n);
    }
    return out;
  }

 private:
  std::FILE* m_file;
  int m_old;
};

TEST(OpenDbTest, DatabaseWithoutLogIsReadInPlaceWithoutLocks) {
  Scratch dir;
  const fs::path path = dir / "state.db";
  Database owner = make_db(path, false);
  // The owner holds an exclusive lock; an immutable reader never asks for one.
  ASSERT_OK(owner.execute("BEGIN EXCLUSIVE; INSERT INTO threads VALUES ('c', 'three');"));

  // A reader that waited for the owner's lock would show up as lost time, hence the one-second
  // limit below.
  const auto start = std::chrono::steady_clock::now();
  auto db = open_db(path);
  ASSERT_OK(db);
  EXPECT_FALSE(db->snapshot.has_value());
  // The third row is not committed yet, so two is the right count.
  EXPECT_EQ(count_rows(db->connection, "threads"), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_THAT(dir.tmp_entries(), IsEmpty());

  // Nothing can be written through it.
  auto write = db->connection.execute("INSERT INTO threads VALUES ('x', 'y')");
  ASSERT_FALSE(write.ok());
  EXPECT_THAT(write.error().message(), HasSubstr("readonly"));
  // The commit needs the file to itself, so its success shows that the open reader holds no lock
  // against the owner.
  ASSERT_OK(owner.execute("COMMIT"));
}

TEST(OpenDbTest, EmptyLogMeansInPlace) {
  Scratch dir;
  const fs::path path = dir / "state.db";
  { Database owner = make_db(path, true); }  // a clean close folds and removes the log
  // The log is put back by hand with no bytes in it: its mere presence must not cause a snapshot.
  zav_test::write_file(dir / "state.db-wal", "");

  auto db = open_db(path);
  ASSERT_OK(db);
  EXPECT_FALSE(db->snapshot.has_value());
  EXPECT_EQ(count_rows(db->connection, "threads"), 2);
}

TEST(OpenDbTest, LogWithDataIsReadThroughAPrivateCopyThatGoesAway) {
  Scratch dir;
  const fs::path path = dir / "my state é.db";
  // The space and the accented letter check that such a path survives both the copying and the
  // opening.
  Database owner = make_db(path, true);
  fs::path wal = path;
  // Appends to the file name; the / operator would have made a path below the database file.
  wal += "-wal";
  const uint64_t wal_size = size_of(wal);
  ASSERT_GT(wal_size, 0u);
  {
    // The inner scope ends the life of the connection and its snapshot, so that the folder's
    // removal can be checked right after it.
    auto db = open_db(path);
    ASSERT_OK(db);
    ASSERT_TRUE(db->snapshot.has_value());
    // The rows live only in the owner's log, and the copy has them.
    EXPECT_EQ(count_rows(db->connection, "threads"), 2);
    const fs::path folder = db->snapshot->dir();
    EXPECT_EQ(folder.parent_path(), dir.tmp());
    EXPECT_THAT(folder.filename().string(),
                StartsWith("zav-import-" + std::to_string(::getpid()) + "-"));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The copy holds another program's data, so nobody but the current user may enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_THAT(dir.tmp_entries(), ElementsAre(folder.filename().string()));

    auto write = db->connection.execute("INSERT INTO threads VALUES ('x', 'y')");
    EXPECT_FALSE(write.ok());
  }
  EXPECT_THAT(dir.tmp_entries(), IsEmpty());
  // The owner's files are as they were.
  EXPECT_EQ(size_of(wal), wal_size);
  ASSERT_OK(owner.execute("INSERT INTO threads VALUES ('c', 'three')"));
}

TEST(OpenDbTest, CodexStateFromItsLogIsSeen) {
  const fs::path codex = fs::path(ZAV_HARNESS_HOMES) / ".codex";
  // The test is about rows held in the log, so a database file without its log is no use as a
  // fixture.
  if (!fs::exists(codex / "state_5.sqlite-wal")) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(zav_test::no_fixtures_at(codex / "state_5.sqlite-wal"));
  }
  Scratch dir;
  // Copied as bytes: a client that opens the fixture in place would fold its log.
  fs::copy_file(codex / "state_5.sqlite", dir / "state_5.sqlite");
  // The shared-memory index is not copied; SQLite can rebuild it from the log.
  fs::copy_file(codex / "state_5.sqlite-wal", dir / "state_5.sqlite-wal");
  {
    auto db = open_db(dir / "state_5.sqlite");
    ASSERT_OK(db);
    EXPECT_TRUE(db->snapshot.has_value());
    EXPECT_EQ(count_rows(db->connection, "threads"), 13);
    auto cols = columns(db->connection, "threads");
    ASSERT_OK(cols);
    EXPECT_TRUE(cols->contains("rollout_path"));
    EXPECT_TRUE(cols->contains("created_at_ms"));
  }
  EXPECT_THAT(dir.tmp_entries(), IsEmpty());
}

// A kill -9 mid-import leaves its snapshot folder; the next snapshot clears
// the dead process's folders and nothing else.
TEST(OpenDbTest, ANewSnapshotRemovesTheFoldersOfDeadProcessesOnly) {
  Scratch dir;
  // Forking yields a process id that really existed. The child leaves through _exit, which skips
  // the parent's exit handlers, and must be waited for: until then it is a zombie whose id still
  // counts as taken.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getpid());

  fs::create_directories(dir.tmp() / ("zav-import-" + dead + "-0-aaaaaa") / "inner");
  zav_test::write_file(dir.tmp() / ("zav-import-" + dead + "-0-aaaaaa") / "inner" / "db.sqlite",
                       "x");
  fs::create_directory(dir.tmp() / ("zav-import-" + dead + "-7-bbbbbb"));
  // Each name breaks one condition for removal: the process still runs, the id is no number or is
  // empty, or the prefix differs.
  std::vector<std::string> kept{
      "zav-import-" + alive + "-0-cccccc",  // ours, in use
      "zav-import-1-0-dddddd",              // a running process's
      "zav-import-x-0-eeeeee",
      "zav-import--0-ffffff",
      "other-" + dead,
  };
  for (const auto& name : kept) {
    fs::create_directory(dir.tmp() / name);
  }
  kept.push_back("zav-import-" + dead + "-1-file");  // not a folder
  zav_test::write_file(dir.tmp() / kept.back(), "x");
  fs::create_directory_symlink(dir.path(), dir.tmp() / ("zav-import-" + dead + "-2-link"));
  kept.push_back("zav-import-" + dead + "-2-link");
  // Giving a folder to another user takes root, so this case is added just when the test runs as
  // root. The folder must stay although its process is dead.
  if (::geteuid() == 0) {
    kept.push_back("zav-import-" + dead + "-3-theirs");
    fs::create_directory(dir.tmp() / kept.back());
    ASSERT_EQ(::chown((dir.tmp() / kept.back()).c_str(), 65534, 65534), 0);
  }

  auto snapshot = Snapshot::create();
  ASSERT_OK(snapshot);
  kept.push_back(snapshot->dir().filename().string());
  // Comparing the full listing proves both halves at once: the two folders of the dead process are
  // gone, one of them with nested content, and all the names in `kept` are still there.
  EXPECT_THAT(dir.tmp_entries(), testing::UnorderedElementsAreArray(kept));
  EXPECT_TRUE(fs::exists(dir.path()));  // the link was not followed
}

TEST(OpenDbTest, FailedSnapshotFallsBackToReadingLive) {
  Scratch dir;
  const fs::path path = dir / "state.db";
  Database owner = make_db(path, true);
  // The parent of this directory does not exist either, so creating the snapshot folder fails.
  zav_test::ScopedEnv no_tmp("TMPDIR", (dir / "missing" / "tmp").c_str());
  LogCapture log;

  auto db = open_db(path);
  ASSERT_OK(db);
  EXPECT_FALSE(db->snapshot.has_value());
  // Both rows are still in the owner's log, so this count shows that the live read takes the log
  // into account.
  EXPECT_EQ(count_rows(db->connection, "threads"), 2);
  EXPECT_THAT(log.text(), HasSubstr("snapshot of " + path.string() + " failed: create "));
  EXPECT_THAT(log.text(), HasSubstr("; reading live"));
}

TEST(OpenDbTest, RefusesWhatIsNoDatabase) {
  Scratch dir;
  zav_test::write_file(dir / "notes.txt", std::string(4096, 'x'));
  ASSERT_EQ(::mkfifo((dir / "pipe.db").c_str(), 0600), 0);
  LogCapture log;

  auto missing = open_db(dir / "gone.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), (dir / "gone.db").string() + " not found");

  // A FIFO would block SQLite's open until some writer came along.
  auto fifo = open_db(dir / "pipe.db");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), (dir / "pipe.db").string() + " is not a regular file");

  // Not a database: the immutable read is retried once as a plain read-only one.
  auto text = open_db(dir / "notes.txt");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().one_line(),
            "read " + (dir / "notes.txt").string() + ": file is not a database");
  EXPECT_THAT(log.text(), HasSubstr("changed under an immutable read; reading live"));
}

TEST(OpenDbTest, ColumnsOfAMissingTableAreNone) {
  Scratch dir;
  // In an SQLite URI a question mark starts the parameters, a hash sign ends the path and a
  // percent sign starts an escape. Opening this name works only if all of them are escaped.
  const fs::path path = dir / "a b?c#d%.db";
  { Database owner = make_db(path, false); }
  auto db = open_read_only(path, "mode=ro");
  ASSERT_OK(db);
  auto cols = columns(*db, "threads");
  ASSERT_OK(cols);
  EXPECT_THAT(*cols, ElementsAre("id", "title"));
  // An unknown table is a success with no columns, so a caller cannot take an OK result as proof
  // that the table exists.
  auto none = columns(*db, "missing");
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());

  // Mode "ro" never creates a file, so a missing database is an error and not a new empty one.
  auto missing = open_read_only(dir / "gone.db", "mode=ro");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open read-only " + (dir / "gone.db").string());
}

}  // namespace
}  // namespace zav_import::util
