#include "zavd/live/reaper.hpp"

#include "live_fixture.hpp"
#include "support/process_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zavd::live {
namespace {

namespace event = drivers::event;
namespace command = drivers::command;
namespace types = zav_protocol::types;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zav_test::process_ended;

size_t shutdowns(zav_test::ScriptedDriver& driver) {
  size_t count = 0;
  for (const auto& sent : driver.take_commands()) {
    count += std::holds_alternative<command::Shutdown>(sent) ? 1 : 0;
  }
  return count;
}

class ReaperTest : public zav_test::LiveTest {
 protected:
  // Attached drivers whose sessions were last active `idle` ago; in a turn
  // when asked.
  std::shared_ptr<LiveSession> idle_for(const std::string& key, std::chrono::seconds idle,
                                        bool in_turn = false) {
    auto session = attached(key);
    auto s = session->lock();
    s->last_activity = m_clock->monotonic() - idle;
    s->in_turn = in_turn;
    return session;
  }
};

TEST_F(ReaperTest, OnlyDriversIdleForMoreThanFifteenMinutesOutsideATurnAreStopped) {
  m_clock->advance(10h);
  struct Case {
    std::chrono::seconds idle;
    bool in_turn;
    bool stopped;
  };
  const Case cases[] = {
      {900s, false, false}, {901s, false, true},  {5h, true, false},
      {0s, false, false},   {-30s, false, false},  // an activity in the future is no idle time
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    idle_for(fmt::format("t{}", i), cases[i].idle, cases[i].in_turn);
  }
  // A terminal holds this one: there is no driver to stop.
  auto held = registry().get_or_insert("held", types::ImportSource::pi);
  held->lock()->live.owner = types::LiveOwner::terminal;
  held->lock()->last_activity = m_clock->monotonic() - 5h;

  EXPECT_EQ(reap_idle_drivers(*m_state), 1u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].idle.count());
    EXPECT_EQ(shutdowns(driver(i)), cases[i].stopped ? 1u : 0u);
  }
}

TEST_F(ReaperTest, TheReaperLooksAtOnceThenOnEveryTickUntilTheDriverGoes) {
  idle_for("old", 901s);
  idle_for("fresh", 60s);
  // An hour between looks: only the first, immediate one can have asked.
  spawn_idle_reaper(m_state, m_io.get_executor(), 1h);
  ASSERT_TRUE(eventually([&] { return shutdowns(driver(0)) == 1; }));
  EXPECT_EQ(shutdowns(driver(1)), 0u);

  idle_for("ignores", 901s);  // driver(2), which never answers Shutdown
  spawn_idle_reaper(m_state, m_io.get_executor(), 10ms);
  size_t asked = 0;
  ASSERT_TRUE(eventually([&] { return (asked += shutdowns(driver(2))) >= 3; }));
}

// A process group like a stubborn harness's: a leader that ignores SIGTERM
// and the end of its input, and a grandchild in its group whose pid goes to
// `pid_file`.
pid_t stubborn_group(const fs::path& pid_file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", "trap '' TERM; sleep 60 & echo $! > \"$0\"; exec sleep 60",
            pid_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

class StopAllTest : public ReaperTest {
 protected:
  struct Group {
    pid_t leader = 0;
    pid_t grandchild = 0;
  };

  // `count` attached drivers, each with a stubborn process group.
  std::vector<Group> attach_groups(size_t count) {
    std::vector<Group> groups;
    for (size_t i = 0; i < count; ++i) {
      const fs::path pid_file = m_tmp / fmt::format("grandchild{}", i);
      Group group{stubborn_group(pid_file), 0};
      EXPECT_TRUE(eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> group.grandchild);
      }));
      attached(fmt::format("t{}", i))->lock()->driver->pid = static_cast<uint32_t>(group.leader);
      groups.push_back(group);
    }
    return groups;
  }

  std::chrono::steady_clock::duration timed_stop(
      std::chrono::steady_clock::duration grace = k_shutdown_grace) {
    const auto start = std::chrono::steady_clock::now();
    run(stop_all_drivers(m_state, grace));
    return std::chrono::steady_clock::now() - start;
  }

  static void expect_gone(const std::vector<Group>& groups) {
    for (const auto& group : groups) {
      int status = 0;
      EXPECT_EQ(::waitpid(group.leader, &status, 0), group.leader);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      EXPECT_TRUE(eventually([&] { return process_ended(group.grandchild); }))
          << "grandchild " << group.grandchild;
    }
  }
};

TEST_F(StopAllTest, DriversThatStopQuicklyEndTheWaitAndTheirGroupsAreStillKilled) {
  const auto groups = attach_groups(3);
  // Each runner ends 50 ms after it is told to, as an orderly driver does.
  std::atomic<bool> done{false};
  std::thread runners([&] {
    std::vector<bool> ended(3, false);
    while (!done) {
      for (size_t i = 0; i < 3; ++i) {
        if (!ended[i] && shutdowns(driver(i)) > 0) {
          std::this_thread::sleep_for(50ms);
          driver(i).send(event::Exited{});
          ended[i] = true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // A long grace, so only the drivers' own ends can end the wait early even
  // on a loaded machine.
  const auto took = timed_stop(8s);
  done = true;
  runners.join();
  EXPECT_LT(took, 5s);
  expect_gone(groups);
}

TEST_F(StopAllTest, ADriverThatIgnoresShutdownIsKilledAfterTwoSeconds) {
  const auto groups = attach_groups(1);
  const auto took = timed_stop();
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(shutdowns(driver(0)), 1u);
  expect_gone(groups);
}

TEST_F(StopAllTest, WithoutDriversNothingIsWaitedFor) {
  registry().get_or_insert("t1", types::ImportSource::pi);
  EXPECT_LT(timed_stop(), 500ms);
}

}  // namespace
}  // namespace zavd::live
