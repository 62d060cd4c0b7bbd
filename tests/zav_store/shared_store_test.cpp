/*
 * Checks that a store shared between threads runs one call at a time and survives calls that fail.
 * Work is passed to SharedStore::call as a function taking the Store, and its value, error or
 * exception comes back to the caller as a Result or Status. The tests look at the database
 * afterwards, again through call, to see what each call left behind.
 */
#include "zav_store/shared_store.hpp"

#include "support/temp_dir.hpp"
#include "zav_store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zav_core::store {
namespace {

class SharedStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open((m_dir / "zav.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    m_shared.emplace(std::move(opened).value());
  }

  // The statement lives and dies inside the call, so nothing of the database is used outside it. A
  // failure gives -1, which no real count can equal.
  int64_t count(const std::string& table) {
    auto n = m_shared->call([&](Store& store) -> Result<int64_t> {
      ZAV_TRY_ASSIGN(Statement stmt, store.database().prepare("SELECT COUNT(*) FROM " + table));
      ZAV_TRY(stmt.step());
      int64_t value = 0;
      ZAV_TRY(stmt.read(0, value));
      return value;
    });
    EXPECT_TRUE(n.ok()) << n.error().debug();
    return n.ok() ? *n : -1;
  }

  // Declared before m_shared, so it is destroyed after it: the store closes its files before the
  // folder goes away.
  zav_test::TempDir m_dir;
  std::optional<SharedStore> m_shared;
};

TEST_F(SharedStoreTest, ACallThatThrowsMidTransactionIsRolledBackAndTheNextCallRuns) {
  auto failed = m_shared->call([](Store& store) {
    Database& db = store.database();
    (void)db.execute("BEGIN");
    (void)db.execute(
        "INSERT INTO devices (id, name, token_hash, created_at) VALUES ('d', 'd', 'h', 1)");
    throw std::runtime_error("disk on fire");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().one_line(), "store call failed: disk on fire");

  auto device = m_shared->call([](Store& store) { return store.create_device("phone", "h"); });
  ASSERT_OK(device);
  EXPECT_EQ(device->name, "phone");
  // The one row is the phone. Had the insert of the thrown call been kept, there would be two.
  EXPECT_EQ(count("devices"), 1);
  auto in_transaction =
      m_shared->call([](Store& store) { return store.database().in_transaction(); });
  ASSERT_OK(in_transaction);
  EXPECT_FALSE(*in_transaction);

  // Something not derived from std::exception carries no message, so the error has a fixed text
  // instead.
  auto odd = m_shared->call([](Store&) -> int { throw 42; });
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().one_line(), "store call failed: unknown exception");
}

TEST_F(SharedStoreTest, ResultsAndErrorsComeBackUnchanged) {
  Status done = m_shared->call([](Store& store) { (void)store.list_devices(); });
  EXPECT_OK(done);
  // A function that already returns a Result gets it back as it is, not wrapped in a second one;
  // one that returns nothing gives a Status.
  Result<bool> deleted = m_shared->call([](Store& store) { return store.delete_device("x"); });
  ASSERT_OK(deleted);
  EXPECT_FALSE(*deleted);
  Status refused =
      m_shared->call([](Store& store) { return store.database().execute("nonsense"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().one_line(), R"(near "nonsense": syntax error)");
}

TEST_F(SharedStoreTest, CallsFromManyThreadsRunOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Status status = m_shared->call([&](Store& store) -> Status {
          // fetch_add returns the value before the addition, so anything but 0 means another
          // thread is inside a call at this moment. The yield below makes such an overlap likelier
          // if calls were not held apart.
          if (inside.fetch_add(1) != 0) {
            overlapped = true;
          }
          std::this_thread::yield();
          // token_hash is unique in the table, so each thread and round needs its own. With 8
          // threads of 25 rounds, the count must end at 200.
          auto device =
              store.create_device("d", "hash-" + std::to_string(t) + "-" + std::to_string(i));
          inside.fetch_sub(1);
          return device.ok() ? ok() : Status(device.error());
        });
        EXPECT_OK(status);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count("devices"), 200);
}

}  // namespace
}  // namespace zav_core::store
