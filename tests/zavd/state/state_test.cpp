/*
 * Checks the shared state and the runtime parts it stands on: the token file, the private data
 * directory, store calls, broadcasts, the blocking pool and the async mutex. Opening a state
 * settles the token and writes the coordinator folder, so the fixture's tests open one on a temp
 * directory and let it go and open it again where a restart matters. Tests of ordering force the
 * order with pipes, gates or a hook after a store call instead of hoping for it. Those with their
 * own threads release and join them before asserting on the outcome.
 */
#include "zavd/state/state.hpp"

#include "state/land_after_store_call.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/store.hpp"
#include "zavd/app/open_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zavd::state {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using zav_test::read_file;
using zav_test::TempDir;
using zav_test::write_file;

using zav_test::run_sync;

// Keeps the permission bits and drops the file type. When stat fails, a failure is recorded and
// the zeroed struct gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// An empty string passes as well, so the caller checks the length separately.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(TokenTest, KeepsALongEnoughTokenAndReplacesAShortOne) {
  TempDir tmp;
  const std::string forty(40, 'x');
  write_file(tmp / "token", forty + "\n");
  ::chmod((tmp / "token").c_str(), 0644);
  // The kept token comes back without its newline, while the file keeps its text, newline
  // included. What does change is the mode, tightened from 0644 to 0600.
  auto kept = settle_token(tmp.path());
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, forty);
  EXPECT_EQ(read_file(tmp / "token"), forty + "\n");
  EXPECT_EQ(mode_of(tmp / "token"), 0600u);

  // 31 characters are too few and 40 were enough. The replacement is 64 hex digits, written
  // without a newline, so the file equals the returned token exactly.
  write_file(tmp / "token", std::string(31, 'y'));
  auto fresh = settle_token(tmp.path());
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_TRUE(is_lower_hex(*fresh));
  EXPECT_EQ(read_file(tmp / "token"), *fresh);
  EXPECT_EQ(mode_of(tmp / "token"), 0600u);
}

TEST(TokenTest, FirstStartCreatesItAndTheNextReadsTheSame) {
  TempDir tmp;
  auto first = settle_token(tmp.path());
  ASSERT_OK(first);
  EXPECT_EQ(mode_of(tmp / "token"), 0600u);
  auto second = settle_token(tmp.path());
  ASSERT_OK(second);
  EXPECT_EQ(*first, *second);
  // No temporary files are left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) {
    ++entries;
  }
  // The single entry is the token itself.
  EXPECT_EQ(entries, 1u);
}

TEST(TokenTest, ProcessesStartingTogetherAgreeOnTheToken) {
  // A single round could miss a race between the processes, so it is tried 20 times, each in a
  // fresh directory.
  for (int round = 0; round < 20; ++round) {
    TempDir tmp;
    // This pipe is a starting gate. Nothing is written to it; a child's read returns at end of
    // file, which comes once all write ends are closed. That is why a child closes its own copy
    // before reading: a copy kept open would hold everyone back.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 4; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // start together
        auto token = settle_token(tmp.path());
        // A failure travels as "error", which cannot match a settled token. The child then leaves
        // through _exit, so it neither goes on with the test nor removes the directory that the
        // parent still uses.
        std::string text = token.ok() ? *token : "error";
        (void)::write(out[1], text.data(), text.size());
        ::_exit(0);
      }
      ::close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    ::close(go[0]);
    ::close(go[1]);  // releases every child at once
    for (auto& [pid, fd] : children) {
      std::string got;
      char buf[128];
      ssize_t n;
      // Reads until end of file, which arrives when the child exits. The parent closed its own
      // write end before the next fork, so no later child holds a copy that would keep the pipe
      // open.
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_EQ(got, read_file(tmp / "token")) << "round " << round;
    }
  }
}

class AppStateTest : public ::testing::Test {
 protected:
  // Opens the same data directory each time, so a second call after letting the first state go
  // acts as a restart. Null after a recorded failure.
  std::shared_ptr<AppState> open_state() {
    auto state = app::open_state(m_tmp / "data", m_pool);
    EXPECT_OK(state);
    return state.ok() ? *state : nullptr;
  }
  TempDir m_tmp;
  runtime::BlockingPool m_pool{4};
};

TEST_F(AppStateTest, OpenMakesThePrivateDirectoryTokenAndCoordinatorFolder) {
  auto state = open_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(mode_of(m_tmp / "data"), 0700u);
  EXPECT_EQ(state->token().size(), 64u);
  const std::string agents = read_file(m_tmp / "data/tavo/AGENTS.md");
  // The size, the first line and the line count pin the persona text, so a change to that text
  // must be matched here.
  EXPECT_EQ(agents.size(), 3237u);
  EXPECT_EQ(agents, std::string(k_coordinator_persona));
  EXPECT_EQ(read_file(m_tmp / "data/tavo/CLAUDE.md"), agents);
  EXPECT_EQ(agents.substr(0, 8), "# Tavo\n\n");
  EXPECT_EQ(std::count(agents.begin(), agents.end(), '\n'), 25);

  // An edited instruction file is restored at the next start; a folder and
  // files an older build left open to others are made owner-only.
  write_file(m_tmp / "data/tavo/AGENTS.md", "mine");
  ::chmod((m_tmp / "data/tavo").c_str(), 0755);
  ::chmod((m_tmp / "data/tavo/CLAUDE.md").c_str(), 0644);
  // The old state is let go first, so the directory is opened again from what is on disk.
  state.reset();
  state = open_state();
  EXPECT_EQ(read_file(m_tmp / "data/tavo/AGENTS.md"), agents);
  EXPECT_EQ(mode_of(m_tmp / "data/tavo"), 0700u);
  EXPECT_EQ(mode_of(m_tmp / "data/tavo/AGENTS.md"), 0600u);
  EXPECT_EQ(mode_of(m_tmp / "data/tavo/CLAUDE.md"), 0600u);

  // Files already as they should be are left alone, not written again.
  const auto stamp = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat((m_tmp / "data/tavo" / name).c_str(), &st), 0);
    // The inode shows a file replaced by a new one, and the time in nanoseconds shows a write in
    // place; together they catch either way of writing again. The 20 ms sleep before the next
    // start keeps a rewrite from landing on the same time.
    return std::pair(st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
  };
  const auto before = stamp("AGENTS.md");
  state.reset();
  ::usleep(20'000);
  state = open_state();
  EXPECT_EQ(stamp("AGENTS.md"), before);
  EXPECT_EQ(read_file(m_tmp / "data/tavo/AGENTS.md"), agents);
}

TEST_F(AppStateTest, TheDatabaseAndCoordinatorFilesArePrivateUnderAnOpenUmask) {
  // With a mask of 0 nothing is cleared from the requested modes, so the modes below must come
  // from the code that makes the files. The mask belongs to the whole process, so it is put back
  // before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto state = open_state();
  ::umask(old_mask);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(mode_of(m_tmp / "data/zav.db"), 0600u);
  EXPECT_EQ(mode_of(m_tmp / "data/tavo"), 0700u);
  EXPECT_EQ(mode_of(m_tmp / "data/tavo/AGENTS.md"), 0600u);
}

TEST_F(AppStateTest, AFileInTheWayOfTheCoordinatorFolderFailsTheStart) {
  fs::create_directories(m_tmp / "data");
  // A plain file takes the name that the folder needs. The start must fail with the system's error
  // and not go on without the folder.
  write_file(m_tmp / "data/tavo", "x");
  auto state = app::open_state(m_tmp / "data", m_pool);
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().message().find("os error"), std::string::npos);
}

TEST_F(AppStateTest, AStoreCallThatThrowsFailsAloneAndTheNextOneRuns) {
  auto state = open_state();
  ASSERT_NE(state, nullptr);
  // The exception must come back as this call's error. The second call then shows that the store
  // was not left stuck by it.
  auto failed = run_sync(state->with_store(
      [](zav_core::store::Store&) -> zav_core::Result<int> { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("boom"), std::string::npos);

  auto settings =
      run_sync(state->with_store([](zav_core::store::Store& s) { return s.get_settings(); }));
  EXPECT_OK(settings);
}

// Program probes and imports may hold every thread of the blocking pool for
// seconds; a store call must still run at once.
TEST_F(AppStateTest, StoreCallsDoNotWaitForABusyBlockingPool) {
  auto state = open_state();
  ASSERT_NE(state, nullptr);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> holding{0};
  net::io_context io;
  for (int i = 0; i < 8; ++i) {  // twice the pool, so more wait in its queue
    net::co_spawn(
        io,
        [state, gate, &holding]() -> net::awaitable<void> {
          auto hold = [gate, &holding] {
            ++holding;
            gate.wait();
          };
          auto held = co_await state->blocking().run(std::move(hold));
          (void)held;
        },
        net::detached);
  }
  std::thread runner([&io] { io.run(); });
  // The pool has four threads, so a count of 4 means that none is free and the other four tasks
  // are queued. Starting the store call sooner could let it pass on a free thread.
  while (holding < 4) {
    std::this_thread::yield();
  }
  // A context and thread of its own keep the store call independent of the one that started the
  // pool tasks.
  net::io_context other;
  auto settings = net::co_spawn(
      other,
      [state]() -> net::awaitable<bool> {
        auto op = [](zav_core::store::Store& s) { return s.get_settings(); };
        auto got = co_await state->with_store(std::move(op));
        co_return got.ok();
      },
      net::use_future);
  std::thread other_runner([&other] { other.run(); });
  // The result is saved and not asserted yet. The gate must open and both threads must be joined
  // first, because leaving the test with a running thread would end the process. If the store call
  // had waited for the pool, the release also lets it finish, so the joins return.
  const bool answered = settings.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  runner.join();
  other_runner.join();
  ASSERT_TRUE(answered) << "the store call waited for the blocking pool";
  EXPECT_TRUE(settings.get());
}

// A refresh that read the limits before another stored and installed newer
// ones must not put its older read back.
TEST_F(AppStateTest, AnOlderRefreshNeverReplacesANewerOne) {
  auto state = open_state();
  ASSERT_NE(state, nullptr);
  // A plain pointer: the seam lives in the state, which would otherwise hold
  // itself.
  zav_test::LandAfterStoreCall seam(*state, 1, [state = state.get()]() -> net::awaitable<void> {
    zav_protocol::types::DaemonSettings newer;
    newer.compact_at = 60000;
    auto op = [newer](zav_core::store::Store& s) { return s.set_settings(newer); };
    auto stored = co_await state->with_store(std::move(op));
    EXPECT_OK(stored);
    auto refreshed = co_await state->refresh_compact_limits();
    EXPECT_OK(refreshed);
  });
  // The outer refresh reads the old limits in its first store call. The writer then stores 60000
  // and refreshes to its end, and the outer refresh goes on with its old read in hand. It must
  // notice that and leave the newer limits in place.
  EXPECT_OK(run_sync(state->refresh_compact_limits()));
  ASSERT_TRUE(seam.fired());
  EXPECT_EQ(state->compact_limits().settings.compact_at, 60000u);
}

TEST_F(AppStateTest, BroadcastWithoutListenersIsFineAndSubscribersSeeWhatFollows) {
  auto state = open_state();
  ASSERT_NE(state, nullptr);
  state->broadcast(zav_protocol::rpc::RpcNotification::make("groups.changed", nullptr));
  auto receiver = state->events().subscribe();
  // The first broadcast was sent before this receiver subscribed, so it is not delivered later.
  EXPECT_FALSE(receiver.try_recv().has_value());
  state->broadcast(zav_protocol::rpc::RpcNotification::make("settings.changed", nullptr));
  auto got = run_sync(receiver.recv());
  ASSERT_TRUE(got.item.has_value());
  EXPECT_EQ((*got.item)->method, "settings.changed");
}

TEST(BroadcastTest, ALaggingReceiverLosesTheOldestAndIsToldHowMany) {
  runtime::Broadcast<int> channel(4);
  auto receiver = channel.subscribe();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(channel.send(i));
  }
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  // Ten items go into room for four, so 0 to 5 are lost. The loss comes first as a result of its
  // own, and 6 to 9 follow.
  EXPECT_EQ(first->lagged, 6u);
  std::vector<int> rest;
  while (auto got = receiver.try_recv()) {
    rest.push_back(*got->item);
  }
  EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
}

TEST(BroadcastTest, ABoundByBytesKeepsTheNewestThatFitAndTheNewestAlways) {
  // Room for 100 items but 10 bytes. "aaaa" and "bbbb" make 8, and "cccc" would make 12, so the
  // oldest goes. The 50-byte item then pushes out the rest, which makes three lost.
  runtime::Broadcast<std::string> channel(100, 10, [](const std::string& s) { return s.size(); });
  auto receiver = channel.subscribe();
  for (const char* item : {"aaaa", "bbbb", "cccc"}) {
    EXPECT_TRUE(channel.send(item));
  }
  EXPECT_TRUE(channel.send(std::string(50, 'x')));  // alone over the bound, still kept
  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->lagged, 3u);
  auto big = receiver.try_recv();
  ASSERT_TRUE(big.has_value() && big->item.has_value());
  EXPECT_EQ(big->item->size(), 50u);
  EXPECT_FALSE(receiver.try_recv().has_value());

  // The large item has already been read, so dropping it to make room is not counted as a loss.
  // These two make 8 bytes and both fit.
  for (const char* item : {"dddd", "eeee"}) {
    EXPECT_TRUE(channel.send(item));
  }
  std::vector<std::string> got;
  while (auto next = receiver.try_recv()) {
    ASSERT_TRUE(next->item.has_value()) << "lagged " << next->lagged;
    got.push_back(*next->item);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"dddd", "eeee"}));
  // The total covers all that was sent, lost items included: five of 4 bytes and one of 50, so 70.
  EXPECT_EQ(channel.bytes_sent(), 4u * 5 + 50u);
}

TEST(BroadcastTest, WhatNobodyCanReadAnyMoreIsNotKept) {
  auto item = std::make_shared<int>(1);
  runtime::Broadcast<std::shared_ptr<int>> channel(8);
  {
    auto receiver = channel.subscribe();
    EXPECT_TRUE(channel.send(item));
    // One reference is the test's own and the other is the channel's, so the count shows directly
    // whether the channel still keeps the item.
    EXPECT_EQ(item.use_count(), 2);
  }
  EXPECT_EQ(item.use_count(), 1) << "kept after its last receiver left";
  auto later = channel.subscribe();
  EXPECT_FALSE(later.try_recv().has_value());
  EXPECT_TRUE(channel.send(std::make_shared<int>(2)));
  auto got = later.try_recv();
  ASSERT_TRUE(got.has_value() && got->item.has_value());
  EXPECT_EQ(**got->item, 2);
}

TEST(BlockingPoolTest, SpreadRunsEveryIndexOnceAndRethrowsAfterAll) {
  runtime::BlockingPool pool(4);
  std::vector<std::atomic<int>> runs(1000);
  std::set<std::thread::id> threads;
  std::mutex threads_mutex;
  auto spread = [&] {
    // Runs inside a pool task, so the calling thread is a pool thread too. Four is the upper limit
    // on threads; the lower check asks for just one, since how many join in depends on timing.
    pool.spread(
        runs.size(),
        [&](size_t i) {
          ++runs[i];
          std::lock_guard lock(threads_mutex);
          threads.insert(std::this_thread::get_id());
        },
        4);
    return 0;
  };
  ASSERT_TRUE(run_sync(pool.run(std::move(spread))).ok());
  for (const auto& count : runs) {
    EXPECT_EQ(count.load(), 1);
  }
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);

  std::atomic<int> finished{0};
  auto throwing = [&] {
    pool.spread(
        20,
        [&](size_t i) {
          if (i == 3) {
            throw std::runtime_error("bad index");
          }
          ++finished;
        },
        4);
    return 0;
  };
  auto failed = run_sync(pool.run(std::move(throwing)));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("bad index"), std::string::npos);
  // Index 3 throws, yet the 19 others still run to their end before the exception comes out as the
  // error of the run.
  EXPECT_EQ(finished.load(), 19);
}

TEST(AsyncMutexTest, HoldersTakeTurns) {
  net::io_context io;
  runtime::AsyncMutex mutex;
  std::vector<int> order;
  // Adds its id once when it has the lock and once after a 5 ms wait with the lock still held. If
  // two held it together, the ids would mix, as in 0, 1, 2, 0, 1, 2. The vector needs no lock of
  // its own because one thread runs the context.
  auto worker = [&](int id) -> net::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    net::steady_timer t(io, std::chrono::milliseconds(5));
    co_await t.async_wait(net::use_awaitable);
    order.push_back(id);
  };
  for (int i = 0; i < 3; ++i) {
    net::co_spawn(io, worker(i), net::detached);
  }
  io.run();
  ASSERT_EQ(order.size(), 6u);
  // Checks that the entries come in pairs. Which worker goes first is left open.
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(order[i], order[i + 1]);
  }
}

}  // namespace
}  // namespace zavd::state
