// Decisions about a schedule made while another writer changes it: each
// operation decides on the row as it stands when it writes, so what the
// other writer stored is never overwritten and no run starts against it.
// The other writer lands between two store calls of the operation through
// the state's test seam, so each interleaving is played exactly.
#include "live/live_fixture.hpp"
#include "state/land_after_store_call.hpp"
#include "zavd/schedules/runs.hpp"
#include "zavd/schedules/scheduler_state.hpp"
#include "zavd/schedules/schedules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zav_protocol::types {
// Failures show the row as a client would see it.
void PrintTo(const Schedule& schedule, std::ostream* out) { *out << schedule.to_value().dump(); }
}  // namespace zav_protocol::types

namespace {

namespace net = boost::asio;
namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using types::Schedule;
using types::ScheduleRunStatus;
using types::ScheduleWhen;
using zav_test::LandAfterStoreCall;
using zavd::schedules::RunOutcome;
using namespace std::chrono_literals;

class ScheduleDecisionsTest : public zav_test::LiveTest {
 protected:
  ScheduleDecisionsTest() : LiveTest(2) {
    zavd::schedules::RunSender sender;
    sender.start =
        [this](params::ThreadStartParams) -> net::awaitable<zav_core::Result<std::string>> {
      std::lock_guard lock(m_mutex);
      ++m_sent;
      co_return std::string("thr-1");
    };
    sender.send = [this](params::ThreadSendParams) -> net::awaitable<zav_core::Status> {
      std::lock_guard lock(m_mutex);
      ++m_sent;
      co_return zav_core::ok();
    };
    m_state->schedules().set_sender(std::move(sender));
    params::AgentSaveParams agent;
    agent.name = "Builder";
    agent.harness = types::Harness::pi;
    auto op = [&](zav_core::store::Store& store) { return store.save_agent(agent); };
    auto saved = m_state->call_store(op);
    EXPECT_TRUE(saved.ok());
    m_agent = saved.ok() ? saved->id : "";
  }

  // Stores an enabled "every 10 minutes" schedule on the agent, due now.
  Schedule due(const std::string& id) {
    Schedule s;
    s.id = id;
    s.title = "Check";
    s.prompt = "look around";
    s.when = ScheduleWhen{ScheduleWhen::Every{10}};
    s.agent_id = m_agent;
    s.enabled = true;
    s.next_run_at = m_clock->wall_ms();
    s.created_at = m_clock->wall_ms();
    put(s);
    return s;
  }
  void put(const Schedule& s) {
    auto op = [&](zav_core::store::Store& store) { return store.save_schedule(s); };
    EXPECT_OK(m_state->call_store(op));
  }
  std::optional<Schedule> row(const std::string& id) {
    auto op = [&](zav_core::store::Store& store) { return store.get_schedule(id); };
    auto got = m_state->call_store(op);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::nullopt;
  }
  // The same, from a writer's task.
  net::awaitable<std::optional<Schedule>> row_now(std::string id) {
    // Named: g++ 12 may destroy a temporary inside a co_await twice.
    auto op = [id](zav_core::store::Store& store) { return store.get_schedule(id); };
    auto got = co_await m_state->with_store(std::move(op));
    co_return got.ok() ? *got : std::nullopt;
  }

  size_t sent() {
    std::lock_guard lock(m_mutex);
    return m_sent;
  }
  bool running(const std::string& id) {
    return zavd::schedules::is_running(m_state->schedules(), id);
  }

  params::ScheduleSaveParams edit_of(const Schedule& s) {
    params::ScheduleSaveParams edit;
    edit.id = s.id;
    edit.title = "Renamed";
    edit.prompt = s.prompt;
    edit.when = ScheduleWhen{ScheduleWhen::Every{60}};
    edit.agent_id = m_agent;
    return edit;
  }
  static RunOutcome failed() { return RunOutcome{"boom", false, ScheduleRunStatus::failed}; }

  std::mutex m_mutex;
  size_t m_sent = 0;
  std::string m_agent;
};

TEST_F(ScheduleDecisionsTest, APassLeavesWhatLandedAfterItsReadAndStartsNoRunAgainstIt) {
  // Each lands while the pass holds the due rows it read, before it decides.
  struct Writer {
    const char* name;
    std::function<net::awaitable<void>(const Schedule&)> write;
  };
  const Writer writers[] = {
      {"a run's pause after its third failure in a row",
       [this](const Schedule& s) -> net::awaitable<void> {
         auto state = m_state;
         RunOutcome outcome = failed();
         co_await zavd::schedules::finish_run(std::move(state), s, std::move(outcome));
       }},
      {"the owner's pause",
       [this](const Schedule& s) -> net::awaitable<void> {
         params::ScheduleEnableParams pause{s.id, false};
         auto state = m_state;
         (void)co_await zavd::schedules::enable(std::move(state), std::move(pause));
       }},
      {"the owner's save",
       [this](const Schedule& s) -> net::awaitable<void> {
         auto edit = edit_of(s);
         auto state = m_state;
         (void)co_await zavd::schedules::save(std::move(state), std::move(edit));
       }},
      {"the owner's delete",
       [this](const Schedule& s) -> net::awaitable<void> {
         auto state = m_state;
         std::string id = s.id;
         (void)co_await zavd::schedules::remove(std::move(state), std::move(id));
       }},
  };
  int n = 0;
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    Schedule s = due(fmt::format("s{}", ++n));
    s.fail_streak = 2;
    put(s);
    std::optional<Schedule> left;
    LandAfterStoreCall landed(*m_state, 1, [&]() -> net::awaitable<void> {
      co_await writer.write(s);
      left = co_await row_now(s.id);
    });
    ASSERT_OK(run(zavd::schedules::run_pass(m_state, m_io.get_executor())));
    ASSERT_TRUE(landed.fired());
    EXPECT_EQ(row(s.id), left);
    EXPECT_FALSE(running(s.id));
    EXPECT_EQ(sent(), 0u);
  }

  // Nobody in between: the same due schedule runs, so the cases above were due.
  Schedule s = due("s-alone");
  ASSERT_OK(run(zavd::schedules::run_pass(m_state, m_io.get_executor())));
  EXPECT_TRUE(eventually([&] { return sent() == 1; }));
}

TEST_F(ScheduleDecisionsTest, ARunsRecordNeverOverwritesTheOwnersWordLandingWithinIt) {
  // The owner's resume, or a save that drops the stop condition, after each
  // store call the recording of a run makes: the owner's word stands.
  struct Case {
    const char* name;
    RunOutcome outcome;
    std::function<net::awaitable<void>(const Schedule&)> owner;
  };
  const Case cases[] = {
      {"a third failure, then the owner resumes", failed(),
       [this](const Schedule& s) -> net::awaitable<void> {
         params::ScheduleEnableParams resume{s.id, true};
         auto state = m_state;
         (void)co_await zavd::schedules::enable(std::move(state), std::move(resume));
       }},
      {"the condition met, then the owner drops the condition",
       RunOutcome{std::nullopt, true, ScheduleRunStatus::done},
       [this](const Schedule& s) -> net::awaitable<void> {
         auto edit = edit_of(s);
         edit.stop_when.reset();
         auto state = m_state;
         (void)co_await zavd::schedules::save(std::move(state), std::move(edit));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (int k = 1;; ++k) {
      SCOPED_TRACE(fmt::format("{}, after store call {}", c.name, k));
      Schedule s = due(fmt::format("r{}", ++n));
      s.fail_streak = 2;
      s.stop_when = "all green";
      put(s);
      std::optional<Schedule> left;
      LandAfterStoreCall landed(*m_state, k, [&]() -> net::awaitable<void> {
        co_await c.owner(s);
        left = co_await row_now(s.id);
      });
      run(zavd::schedules::finish_run(m_state, s, c.outcome));
      if (!landed.fired()) {
        break;
      }
      EXPECT_EQ(row(s.id), left);
      EXPECT_TRUE(row(s.id)->enabled);
    }
  }

  // The condition changed before the run was recorded: the reply answered
  // another question, and the schedule goes on.
  Schedule s = due("r-changed");
  s.stop_when = "all green";
  put(s);
  Schedule changed = s;
  changed.stop_when = "the build is fast";
  put(changed);
  run(zavd::schedules::finish_run(m_state, s,
                                  RunOutcome{std::nullopt, true, ScheduleRunStatus::done}));
  EXPECT_TRUE(row(s.id)->enabled);
  EXPECT_EQ(row(s.id)->ended, std::nullopt);
}

TEST_F(ScheduleDecisionsTest, OwnersOperationsDecideOnTheRowTheyWrite) {
  // After each store call of the operation, another writer lands; the end
  // state is the one that writer's word asks for.
  const int64_t later = m_clock->wall_ms() + 3'600'000;
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(fmt::format("after store call {}", k));
    {
      // A save does not bring back a schedule deleted meanwhile.
      Schedule s = due(fmt::format("save{}", k));
      LandAfterStoreCall landed(*m_state, k, [&]() -> net::awaitable<void> {
        auto state = m_state;
        std::string id = s.id;
        (void)co_await zavd::schedules::remove(std::move(state), std::move(id));
      });
      (void)run(zavd::schedules::save(m_state, edit_of(s)));
      EXPECT_TRUE(landed.fired());
      EXPECT_EQ(row(s.id), std::nullopt);
    }
    {
      // A resume's next run is counted from the timetable it writes it for.
      Schedule s = due(fmt::format("resume{}", k));
      std::optional<Schedule> left;
      LandAfterStoreCall landed(*m_state, k, [&]() -> net::awaitable<void> {
        auto edit = edit_of(s);
        edit.when = ScheduleWhen{ScheduleWhen::Once{later}};
        auto state = m_state;
        (void)co_await zavd::schedules::save(std::move(state), std::move(edit));
        left = co_await row_now(s.id);
      });
      (void)run(zavd::schedules::enable(m_state, {s.id, true}));
      EXPECT_TRUE(landed.fired());
      ASSERT_TRUE(row(s.id));
      EXPECT_EQ(row(s.id)->next_run_at, later);
      EXPECT_EQ(row(s.id), left);
    }
  }

  // A run asked for at once either was claimed before a delete that lands
  // after its read, and goes on, or is not started at all.
  Schedule s = due("now");
  bool claimed_at_delete = false;
  LandAfterStoreCall landed(*m_state, 1, [&]() -> net::awaitable<void> {
    claimed_at_delete = running(s.id);
    auto state = m_state;
    std::string id = s.id;
    (void)co_await zavd::schedules::remove(std::move(state), std::move(id));
  });
  auto started = run(zavd::schedules::run_now(m_state, s.id));
  ASSERT_TRUE(landed.fired());
  EXPECT_TRUE(!started.ok() || claimed_at_delete);
}

}  // namespace
