// Scheduled runs that go wrong, through the daemon's own live sessions and
// the real agy driver running the fake agy, on a hand-moved clock: a failed
// agy result fails the run, and a store that fails under the loop is logged
// and outlived.
#include "live/fake_programs.hpp"
#include "live/live_fixture.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/log.hpp"
#include "zavd/live/reaper.hpp"
#include "zavd/schedules/runs.hpp"
#include "zavd/schedules/scheduler_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace types = zav_protocol::types;
using types::Schedule;
using types::ScheduleRunStatus;
using types::ScheduleWhen;
using namespace std::chrono_literals;

class ScheduleRunFailuresTest : public zav_test::LiveTest {
 protected:
  ScheduleRunFailuresTest() : LiveTest(2) {
    m_fakes.install("fake_agy.py", "agy");
    m_fakes.use_real_drivers(*m_state);
    m_thread = store_agy_thread();
  }

  ~ScheduleRunFailuresTest() override { run(zavd::live::stop_all_drivers(m_state)); }

  // A stored agy thread working in the fakes' folder; its id.
  std::string store_agy_thread() {
    zav_core::store::ImportedThread imported;
    imported.session_id = fmt::format("conv-{}", ::getpid());
    imported.import_key = "antigravity:" + imported.session_id;
    imported.import_path = "/nowhere/conv";
    imported.title = "t";
    imported.harness = types::Harness::antigravity;
    imported.cwd = m_fakes.work().string();
    imported.source = types::ImportSource::antigravity;
    std::string id;
    auto op = [&](zav_core::store::Store& store) -> zav_core::Status {
      ZAV_TRY(store.apply_import(std::vector{imported}, {}));
      ZAV_TRY_ASSIGN(auto thread, store.thread_by_import_key(imported.import_key));
      id = thread->id;
      return zav_core::ok();
    };
    EXPECT_OK(m_state->call_store(op));
    return id;
  }

  // Saves an enabled schedule on the agy thread sending `prompt`, next due
  // `in` from now.
  void save(const std::string& id, const std::string& prompt, std::chrono::milliseconds in) {
    Schedule s;
    s.id = id;
    s.title = "Check";
    s.prompt = prompt;
    s.thread_id = m_thread;
    s.when = ScheduleWhen{ScheduleWhen::Every{60}};
    s.enabled = true;
    s.next_run_at = m_clock->wall_ms() + in.count();
    s.created_at = m_clock->wall_ms();
    auto op = [&](zav_core::store::Store& store) { return store.save_schedule(s); };
    EXPECT_OK(m_state->call_store(op));
  }

  Schedule stored(const std::string& id) {
    auto op = [&](zav_core::store::Store& store) { return store.get_schedule(id); };
    auto got = m_state->call_store(op);
    EXPECT_TRUE(got.ok() && *got);
    return got.ok() && *got ? **got : Schedule{};
  }

  bool running(const std::string& id) {
    return zavd::schedules::is_running(m_state->schedules(), id);
  }

  uint64_t turn_seq() {
    auto report = zavd::live::turn_report(registry(), m_thread);
    return report ? report->turn_seq : 0;
  }

  // Waits up to 20 s of real time: a fake harness is a Python start away.
  template <typename F>
  static bool within_20s(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  zav_test::FakePrograms m_fakes{m_tmp / "fakes"};
  std::string m_thread;
};

TEST_F(ScheduleRunFailuresTest, AFailedAgyResultFailsTheRun) {
  struct Case {
    std::string prompt;  // the fake's script
    ScheduleRunStatus status;
    std::optional<std::string> error;
    uint32_t streak;
  };
  const Case cases[] = {
      {"failed", ScheduleRunStatus::failed, "agy: quota exhausted", 1},
      {"hello", ScheduleRunStatus::done, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const std::string id = "run-" + c.prompt;
    save(id, c.prompt, 24h);
    const uint64_t before = turn_seq();
    auto started = run([&]() -> boost::asio::awaitable<bool> {
      auto ran = co_await zavd::schedules::run_now(m_state, id);
      co_return ran.ok();
    }());
    ASSERT_TRUE(started);
    // The agent's turn ends in real time; the run sees it at its next look.
    ASSERT_TRUE(within_20s([&] { return turn_seq() > before; }));
    ASSERT_TRUE(m_clock->advance_until([&] { return !running(id); }, 10s));
    const Schedule after = stored(id);
    EXPECT_EQ(after.last_status, c.status);
    EXPECT_EQ(after.last_error, c.error);
    EXPECT_EQ(after.fail_streak, c.streak);
    EXPECT_EQ(after.run_count, 1u);
    EXPECT_EQ(after.last_thread_id, m_thread);
  }
}

TEST_F(ScheduleRunFailuresTest, TheLoopLogsAStoreFailureAndGoesOn) {
  save("later", "hello", 0ms);
  auto rename = [&](const char* from, const char* to) {
    auto op = [&](zav_core::store::Store& store) {
      return store.database().execute(fmt::format("ALTER TABLE {} RENAME TO {}", from, to));
    };
    EXPECT_OK(m_state->call_store(op));
  };
  rename("schedules", "schedules_away");

  const auto log_path = m_tmp / "log";
  auto log_fd = zav_core::Fd::open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(log_fd.ok());
  const int old_fd = zav_core::log::set_output_fd(log_fd->get());
  auto logged = [&] {
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  zavd::schedules::spawn_loop(m_state, m_io.get_executor());
  const bool warned = within_20s(
      [&] { return logged().find("WARN zavd::schedules: schedules: ") != std::string::npos; });
  rename("schedules_away", "schedules");
  // The loop sleeps its 30 s after the failure, then starts what is due; the
  // run counts once its agent has started, in real time.
  const bool ran = m_clock->advance_until([&] { return running("later"); }, 60s) &&
                   within_20s([&] { return stored("later").run_count == 1; });
  zav_core::log::set_output_fd(old_fd);
  ASSERT_TRUE(warned) << logged();
  ASSERT_TRUE(ran) << logged();
  EXPECT_GE(m_clock->monotonic().time_since_epoch(), 30s);
  EXPECT_NE(logged().find("no such table: schedules"), std::string::npos) << logged();

  ASSERT_TRUE(within_20s([&] { return turn_seq() > 0; }));
  // Two sleep on the clock: the loop, and the run looking at its turn.
  ASSERT_TRUE(m_clock->advance_until([&] { return !running("later"); }, 10s, 2));
  EXPECT_EQ(stored("later").last_status, ScheduleRunStatus::done);
}

}  // namespace
