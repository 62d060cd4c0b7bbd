#include "zav_store/page_memory.hpp"

#include "platform/memory.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zav_core::store {
namespace {

// Each case runs in a process of its own, started afresh: SQLite's allocator
// can only be chosen before SQLite starts, once per process.
class PageMemoryTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends the child process with `code`. The child runs the test again up to its
// statement and so made a folder of its own, which no destructor removes.
[[noreturn]] void leave(const zav_test::TempDir& dir, int code) {
  std::error_code ec;
  std::filesystem::remove_all(dir.path(), ec);
  std::_Exit(code);
}

// Writes and reads back enough 16 KiB pages to go through many buffers, and
// ends the process with 0 when all is well, 1 otherwise.
[[noreturn]] void write_and_read_back(const zav_test::TempDir& dir) {
  auto fail = [&dir](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    leave(dir, 1);
  };
  const std::string path = (dir / "t.db").string();
  {
    auto db = Database::open(path, Database::OpenMode::read_write_create);
    if (!db.ok() || !db->execute("PRAGMA page_size = 16384; PRAGMA cache_size = -65536;"
                                 "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)")
                         .ok()) {
      fail("create");
    }
    auto tx = Transaction::begin(*db);
    auto insert = db->prepare("INSERT INTO t VALUES (?1, ?2)");
    if (!tx.ok() || !insert.ok()) {
      fail("begin");
    }
    for (int i = 0; i < 20000; ++i) {
      if (!insert->bind_all("key " + std::to_string(i * 7919 % 20000), std::string(300, 'v'))
               .ok() ||
          !insert->run().ok()) {
        fail("insert");
      }
    }
    if (!tx->commit().ok()) {
      fail("commit");
    }
  }
  auto db = Database::open(path, Database::OpenMode::read_only);
  auto check = db.ok() ? db->prepare(
                             "SELECT (SELECT COUNT(*) FROM t) || ' ' || "
                             "(SELECT integrity_check FROM pragma_integrity_check)")
                       : db.error();
  std::string seen;
  if (!check.ok() || !check->step().ok() || !check->read(0, seen).ok()) {
    fail("read back");
  }
  if (seen != "20000 ok") {
    fail(seen.c_str());
  }
  leave(dir, 0);
}

TEST_F(PageMemoryTest, PageBuffersComeFromTheRegionAndTheDataIsWhole) {
  if (platform::reserve_large_pages(size_t{1} << 21) == nullptr) {
    GTEST_SKIP() << "no large pages to ask for here";
  }
  zav_test::TempDir dir;
  EXPECT_EXIT(
      {
        if (!use_batch_page_memory()) {
          leave(dir, 2);
        }
        // A page buffer, and its neighbours in size, go to the region;
        // anything else to malloc.
        void* page = sqlite3_malloc(16384 + 300);
        void* small = sqlite3_malloc(4096 + 300);
        void* large = sqlite3_malloc(64 * 1024);
        if (!from_batch_page_memory(page) || from_batch_page_memory(small) ||
            from_batch_page_memory(large) ||
            sqlite3_msize(page) < static_cast<sqlite3_uint64>(16384 + 300)) {
          leave(dir, 3);
        }
        // Grown past a buffer, it moves out with its bytes.
        static_cast<char*>(page)[16000] = 'x';
        page = sqlite3_realloc(page, 40000);
        if (page == nullptr || from_batch_page_memory(page) ||
            static_cast<char*>(page)[16000] != 'x') {
          leave(dir, 4);
        }
        sqlite3_free(page);
        sqlite3_free(small);
        sqlite3_free(large);
        write_and_read_back(dir);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(PageMemoryTest, ComesTooLateOnceSQLiteHasStarted) {
  zav_test::TempDir dir;
  EXPECT_EXIT(
      {
        auto db = Database::open((dir / "t.db").string(), Database::OpenMode::read_write_create);
        leave(dir, db.ok() && !use_batch_page_memory() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zav_core::store
