// The schedule loop and its runs, on a hand-moved clock: runs are sent
// through a scripted sender whose threads have scripted drivers, and the test
// plays each agent's turn.
#include "zavd/schedules/runs.hpp"

#include "live/live_fixture.hpp"
#include "zavd/schedules/scheduler_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

namespace net = boost::asio;
namespace event = zavd::drivers::event;
namespace types = zav_protocol::types;
namespace params = zav_protocol::params;
using types::Schedule;
using types::ScheduleRunStatus;
using types::ScheduleWhen;
using zav_protocol::live::TranscriptItem;
using namespace std::chrono_literals;

// Wraps text as an assistant message, the item a run's closing reply is taken from; tests put the
// completion marker in it.
TranscriptItem reply(std::string text) {
  return TranscriptItem{TranscriptItem::Assistant{std::move(text), std::nullopt}, 5};
}

// Fixture that swaps the scheduler's sender for one that only records what it's given. Starting a
// thread here creates no session: it just hands out an id, and the test attaches a driver and
// plays the turn itself. Clock moves and real-time waits are kept apart: advance_until drives what
// sleeps on the fake clock, eventually and turn_over wait for work done in real time.
class ScheduleRunsTest : public zav_test::LiveTest {
 protected:
  // The sender is installed before a test can start the loop or call run_now, so no run goes out
  // through another one.
  ScheduleRunsTest() : LiveTest(2) {
    zavd::schedules::RunSender sender;
    sender.start =
        [this](params::ThreadStartParams start) -> net::awaitable<zav_core::Result<std::string>> {
      std::string id;
      {
        std::lock_guard lock(m_sent_mutex);
        // Recorded before the error check, so start_count() counts failed attempts too. The id
        // comes from the size after the push, which makes the first thread "thr-1".
        m_starts.push_back(start);
        if (m_start_error) {
          co_return zav_core::Error(*m_start_error);
        }
        id = fmt::format("thr-{}", m_starts.size());
      }
      co_return id;
    };
    // Accepts each message without starting a turn. The test has to play the turn on the thread's
    // driver, or the run finds none.
    sender.send = [this](params::ThreadSendParams send) -> net::awaitable<zav_core::Status> {
      std::lock_guard lock(m_sent_mutex);
      m_sends.push_back(send);
      co_return zav_core::ok();
    };
    m_state->schedules().set_sender(std::move(sender));
  }

  // Saves an enabled schedule whose next run is `in` from now.
  Schedule save(Schedule schedule, std::chrono::milliseconds in) {
    // These fields are overwritten whatever the caller set. With `in` at 0 the schedule is due at
    // once; tests that use run_now pass 24h so that it isn't due by itself.
    schedule.enabled = true;
    schedule.next_run_at = m_clock->wall_ms() + in.count();
    schedule.created_at = m_clock->wall_ms();
    if (schedule.title.empty()) {
      schedule.title = "Check";
    }
    if (schedule.prompt.empty()) {
      schedule.prompt = "look around";
    }
    auto saved = run(m_state->with_store(
        [schedule](zav_core::store::Store& store) { return store.save_schedule(schedule); }));
    EXPECT_TRUE(saved.ok());
    // The returned copy has the filled-in fields; the caller's own object stays as it was.
    return schedule;
  }

  // Reads the schedule afresh from the store. A failed read or an unknown id fails the test but
  // returns a default Schedule, so a polling condition can call this without dereferencing
  // nothing.
  Schedule stored(const std::string& id) {
    auto got = run(m_state->with_store(
        [id](zav_core::store::Store& store) { return store.get_schedule(id); }));
    EXPECT_TRUE(got.ok() && *got);
    return got.ok() && *got ? **got : Schedule{};
  }

  // Tests must start the loop through here: sleepers() adds one for the loop only when m_loop is
  // set, and a wrong count would upset the clock's waiting.
  void start_loop() {
    zavd::schedules::spawn_loop(m_state, m_io.get_executor());
    m_loop = true;
  }

  // What sleeps on the clock once the daemon has done what a move let it
  // do: the loop, once started, and each run, between its looks at its
  // turn. A run that ends before its first look (its start failed) is
  // waited for too.
  zav_test::FakeClock::Sleepers sleepers() {
    return [this] {
      // Counted anew at each call, since runs come and go while the clock moves, and under the
      // scheduler's mutex, since runs change the set from their own coroutines. With the loop
      // started and one run under way the answer is 2.
      auto& scheduler = m_state->schedules();
      std::lock_guard lock(scheduler.mutex());
      return (m_loop ? 1 : 0) + scheduler.running().size();
    };
  }
  // Moves the clock from one wake-up to the next until `done` holds, at
  // most ten minutes of clock time in all.
  template <typename F>
  bool advance_until(F done) {
    // The limit has to stay above the five minutes a run waits for its turn to begin, or the test
    // of an ignored run could not reach its end.
    return m_clock->advance_until(done, 600s, sleepers());
  }
  // Whether the turn on `thread` has ended, which a run sees at its next
  // look: the agent's work, in real time, that no clock move hurries.
  bool turn_over(const std::string& thread) {
    // Only good for the first turn on a thread: the sequence stays above 0 afterwards, so a second
    // wait on the same thread would return at once.
    return eventually([&] {
      const auto report = zavd::live::turn_report(registry(), thread);
      return report && report->turn_seq > 0;
    });
  }

  // Attempts to start a thread, including those refused with m_start_error.
  size_t start_count() {
    std::lock_guard lock(m_sent_mutex);
    return m_starts.size();
  }
  size_t send_count() {
    std::lock_guard lock(m_sent_mutex);
    return m_sends.size();
  }

  // Gives thread `id` a live session with a scripted driver and plays one
  // turn on it ending with `events`.
  void play_turn(const std::string& id, std::vector<zavd::drivers::DriverEvent> events) {
    attached(id);
    // The session just attached has the newest driver, hence the last index. starts() comes from
    // the base fixture and is not start_count(), which counts the sender's calls.
    auto& d = driver(starts() - 1);
    d.send(event::TurnStarted{});
    // The turn is over only if the events include a TurnEnded; none is added here.
    for (auto& e : events) {
      d.send(std::move(e));
    }
  }

  // Guards the recorded calls, which the sender's coroutines append to while the test polls their
  // number.
  std::mutex m_sent_mutex;
  std::vector<params::ThreadStartParams> m_starts;
  std::vector<params::ThreadSendParams> m_sends;
  // When set, each start fails with this message. Set it before the loop starts.
  std::optional<std::string> m_start_error;
  bool m_loop = false;
};

TEST(ScheduleRules, EndReasonAndOutcome) {
  Schedule every;
  every.when = ScheduleWhen{ScheduleWhen::Every{10}};
  Schedule once;
  once.when = ScheduleWhen{ScheduleWhen::Once{5}};
  // Takes the schedule by value, so `every` and `once` stay unchanged for the other rows.
  auto with = [](Schedule s, std::optional<uint32_t> max_runs, uint32_t count,
                 std::optional<int64_t> ends_at) {
    s.max_runs = max_runs;
    s.run_count = count;
    s.ends_at = ends_at;
    return s;
  };
  struct Case {
    Schedule schedule;
    std::optional<int64_t> next;
    // Whether the current due time leads to a run, which then counts towards max_runs.
    bool runs;
    std::optional<std::string> reason;
  };
  // A Once schedule ignores its limits. For the others, the run about to happen is added first: 2
  // + 1 reaches 3 and ends it, while 2 without a run doesn't. An end date only counts when it lies
  // before the next time, so 99 ends a schedule due at 100 and 100 does not; with no next time it
  // isn't looked at.
  const Case cases[] = {
      {with(once, 1, 5, 1), 100, true, std::nullopt},
      {with(every, 1, 0, std::nullopt), 100, true, "Ran once"},
      {with(every, 3, 1, std::nullopt), 100, true, std::nullopt},
      {with(every, 3, 2, std::nullopt), 100, true, "Ran 3 times"},
      {with(every, 3, 2, std::nullopt), 100, false, std::nullopt},
      {with(every, std::nullopt, 0, 99), 100, true, "Reached its end date"},
      {with(every, std::nullopt, 0, 100), 100, true, std::nullopt},
      {with(every, std::nullopt, 0, 99), std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zavd::schedules::end_reason(c.schedule, c.next, c.runs), c.reason)
        << c.schedule.run_count << " " << c.runs;
  }

  Schedule stopping = every;
  stopping.stop_when = "the build is green";
  using zavd::live::TurnReport;
  using zavd::schedules::RunOutcome;
  // The same marked reply is used throughout to show the order of the rules: an interruption hides
  // both error and marker, an error hides the marker, and the marker counts only for a schedule
  // that has a stop_when.
  const auto marked = std::string("All good.\n[[schedule complete]]");
  EXPECT_EQ(zavd::schedules::run_outcome(
                stopping, TurnReport{types::ThreadStatus::idle, {}, "boom", marked, 1, true}),
            (RunOutcome{std::nullopt, false, ScheduleRunStatus::stopped}));
  EXPECT_EQ(zavd::schedules::run_outcome(
                stopping, TurnReport{types::ThreadStatus::idle, {}, "boom", marked, 1, false}),
            (RunOutcome{"boom", false, ScheduleRunStatus::failed}));
  EXPECT_EQ(zavd::schedules::run_outcome(
                stopping, TurnReport{types::ThreadStatus::idle, {}, {}, marked, 1, false}),
            (RunOutcome{std::nullopt, true, ScheduleRunStatus::done}));
  EXPECT_EQ(zavd::schedules::run_outcome(
                every, TurnReport{types::ThreadStatus::idle, {}, {}, marked, 1, false}),
            (RunOutcome{std::nullopt, false, ScheduleRunStatus::done}));
}

TEST(ScheduleRules, RunPrompt) {
  Schedule s;
  s.title = "Nightly";
  s.prompt = "Check the build";
  // The interval is in minutes: 120 reads as "Every 2 hours".
  s.when = ScheduleWhen{ScheduleWhen::Every{120}};
  EXPECT_EQ(zavd::schedules::run_prompt(s),
            "Check the build\n\n<zav-context>\nScheduled run of \"Nightly\" (Every 2 hours). The "
            "owner set this up in ZAV and isn't watching; they'll read your reply later, so end "
            "with a short report of what you found or did.\n</zav-context>");
  // A stop condition adds its lines inside the context block. The marker asked for must stay the
  // very text run_outcome looks for, or a met condition would go unnoticed.
  s.stop_when = "it passes";
  EXPECT_EQ(zavd::schedules::run_prompt(s),
            "Check the build\n\n<zav-context>\nScheduled run of \"Nightly\" (Every 2 hours). The "
            "owner set this up in ZAV and isn't watching; they'll read your reply later, so end "
            "with a short report of what you found or did.\nThis schedule stops once this is "
            "true: it passes\nCheck it this run. Only if it's true, put this line on its own at "
            "the very end of your reply: [[schedule complete]]\n</zav-context>");
}

// The very first turn of a fresh process counts: its sequence is 1, larger
// than the 0 read before the message went out.
TEST_F(ScheduleRunsTest, OnceScheduleStartsAThreadRunsOnceAndIsRecordedDone) {
  Schedule s;
  s.id = "s1";
  s.agent_id = "agent-1";
  s.cwd = "/work/x";
  // The same instant as the next_run_at that save sets, 2 s ahead.
  s.when = ScheduleWhen{ScheduleWhen::Once{m_clock->wall_ms() + 2000}};
  save(s, 2s);
  start_loop();
  ASSERT_TRUE(advance_until([&] { return start_count() == 1; }));
  EXPECT_EQ(m_starts[0].agent_id, "agent-1");
  EXPECT_EQ(m_starts[0].cwd, "/work/x");
  EXPECT_EQ(m_starts[0].text, zavd::schedules::run_prompt(stored("s1")));
  // start_count() rises inside the sender, before the thread id is handed back, so the stored
  // record can lag behind and has to be waited for.
  ASSERT_TRUE(eventually([&] { return stored("s1").last_status == ScheduleRunStatus::running; }));
  Schedule running = stored("s1");
  // A Once schedule has no further time, so it's already off while its only run is still going.
  EXPECT_FALSE(running.enabled);
  EXPECT_EQ(running.next_run_at, std::nullopt);
  EXPECT_EQ(running.last_thread_id, "thr-1");
  EXPECT_EQ(running.run_count, 1u);

  play_turn("thr-1", {event::Item{reply("Found nothing.")}, event::TurnEnded{}});
  // The turn must end before the clock moves on; otherwise the moves could use up the five minutes
  // the run allows for a turn to appear.
  ASSERT_TRUE(turn_over("thr-1"));
  // The run records its outcome before it lets go of its mark.
  ASSERT_TRUE(
      advance_until([&] { return !zavd::schedules::is_running(m_state->schedules(), "s1"); }));
  Schedule done = stored("s1");
  EXPECT_EQ(done.last_status, ScheduleRunStatus::done);
  EXPECT_FALSE(done.enabled);
  // Finishing its only run is not an early end, so no reason is recorded.
  EXPECT_EQ(done.ended, std::nullopt);
  EXPECT_EQ(done.last_thread_id, "thr-1");
  EXPECT_EQ(start_count(), 1u);
}

TEST_F(ScheduleRunsTest, MaxRunsOneEndsAtTheFirstRunWhichStillHappens) {
  Schedule s;
  s.id = "s1";
  s.agent_id = "agent-1";
  s.when = ScheduleWhen{ScheduleWhen::Every{10}};
  s.max_runs = 1;
  save(s, 0ms);
  start_loop();
  ASSERT_TRUE(advance_until([&] { return start_count() == 1; }));
  // No turn is played here, so the reason must come from the start of the run and not from its
  // outcome: 0 runs plus this one reaches the limit of 1.
  ASSERT_TRUE(eventually([&] { return stored("s1").ended == "Ran once"; }));
  EXPECT_FALSE(stored("s1").enabled);
}

TEST_F(ScheduleRunsTest, AFailingStartIsNotCountedAndThreeInARowPause) {
  m_start_error = "no agent agent-9";
  Schedule s;
  s.id = "s1";
  s.agent_id = "agent-9";
  // One minute is short enough for three failures to fit into advance_until's ten minutes of clock
  // time.
  s.when = ScheduleWhen{ScheduleWhen::Every{1}};
  save(s, 0ms);
  start_loop();
  ASSERT_TRUE(advance_until([&] {
    // One read serves both checks, so the streak and the enabled flag belong to the same stored
    // state.
    const Schedule now = stored("s1");
    return now.fail_streak == 3 && !now.enabled;
  }));
  const Schedule paused = stored("s1");
  EXPECT_FALSE(paused.enabled);
  EXPECT_EQ(paused.next_run_at, std::nullopt);
  // A pause after failures is not an end: ended stays empty, and the reason is found in
  // last_error.
  EXPECT_EQ(paused.ended, std::nullopt);
  EXPECT_EQ(paused.run_count, 0u);
  EXPECT_EQ(paused.last_status, ScheduleRunStatus::failed);
  EXPECT_EQ(paused.last_error, "no agent agent-9");
  // Paused: no further run starts, however long the loop goes on.
  const size_t starts_then = start_count();
  // At one run a minute, ten more minutes would bring several starts if the pause didn't hold.
  ASSERT_TRUE(m_clock->advance_by(600s, sleepers()));
  EXPECT_EQ(start_count(), starts_then);
}

// Covers schedules tied to an existing thread, which go through send and not start. The loop isn't
// started; run_now sets off each run.
TEST_F(ScheduleRunsTest, RunOnAThreadEndsByItsTurn) {
  struct Case {
    std::vector<zavd::drivers::DriverEvent> turn;
    bool stop_condition;
    ScheduleRunStatus status;
    std::optional<std::string> error;
    std::optional<std::string> ended;
  };
  std::vector<Case> cases;
  cases.push_back({{event::Item{reply("Done. [[schedule complete]]")}, event::TurnEnded{}},
                   true,
                   ScheduleRunStatus::done,
                   std::nullopt,
                   "Condition met"});
  // The same reply as the case before, but without a stop condition, so the marker must not end
  // the schedule.
  cases.push_back({{event::Item{reply("Done. [[schedule complete]]")}, event::TurnEnded{}},
                   false,
                   ScheduleRunStatus::done,
                   std::nullopt,
                   std::nullopt});
  cases.push_back({{event::TurnError{"rate limited"}, event::TurnEnded{}},
                   false,
                   ScheduleRunStatus::failed,
                   "rate limited",
                   std::nullopt});
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    // Each case needs a fresh thread, because turn_over only recognises a thread's first turn.
    const std::string thread = fmt::format("t{}", i);
    const std::string id = fmt::format("s{}", i);
    attached(thread);
    Schedule s;
    s.id = id;
    s.thread_id = thread;
    s.when = ScheduleWhen{ScheduleWhen::Every{60}};
    if (c.stop_condition) {
      s.stop_when = "all is done";
    }
    save(s, 24h);
    auto ran = run(zavd::schedules::run_now(m_state, id));
    ASSERT_TRUE(ran.ok());
    // The turn may begin only after the message went out: the run looks for a sequence larger than
    // the one it read before sending, so an earlier turn would not count. The total grows over the
    // cases, hence i + 1.
    ASSERT_TRUE(eventually([&] { return send_count() == i + 1; }));
    auto& d = driver(i);
    d.send(event::TurnStarted{});
    for (auto& e : c.turn) {
      d.send(std::move(e));
    }
    ASSERT_TRUE(turn_over(thread)) << i;
    ASSERT_TRUE(advance_until([&] {
      return !zavd::schedules::is_running(m_state->schedules(), id);
    })) << i;
    const Schedule after = stored(id);
    EXPECT_EQ(after.last_status, c.status) << i;
    EXPECT_EQ(after.last_error, c.error) << i;
    EXPECT_EQ(after.ended, c.ended) << i;
    EXPECT_EQ(after.last_thread_id, thread) << i;
  }
}

TEST_F(ScheduleRunsTest, RunNowRefusesARunningScheduleAndABusyThread) {
  attached("t1");
  Schedule s;
  s.id = "s1";
  s.thread_id = "t1";
  s.when = ScheduleWhen{ScheduleWhen::Every{60}};
  save(s, 24h);
  ASSERT_TRUE(run(zavd::schedules::run_now(m_state, "s1")).ok());
  // No turn has been played, so the first run still holds its mark and this call is refused for
  // the schedule itself.
  auto again = run(zavd::schedules::run_now(m_state, "s1"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), zav_core::ErrorKind::busy);
  EXPECT_EQ(again.error().message(), "it's running already");

  driver(0).send(event::TurnStarted{});
  // Another schedule on the same thread: s2 has no run of its own, so only the thread's open turn
  // can be what refuses it.
  Schedule other = s;
  other.id = "s2";
  save(other, 24h);
  // The driver's event is handled in real time; without this wait run_now could still find the
  // thread idle and accept.
  ASSERT_TRUE(eventually([&] { return zavd::schedules::skip_reason(m_state, other).has_value(); }));
  auto busy = run(zavd::schedules::run_now(m_state, "s2"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "its thread is in the middle of a turn");
  auto missing = run(zavd::schedules::run_now(m_state, "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), zav_core::ErrorKind::not_found);
}

TEST_F(ScheduleRunsTest, AnInterruptedRunIsStoppedAndAnIgnoredOneFailsAfterFiveMinutes) {
  attached("t1");
  Schedule s;
  s.id = "s1";
  s.thread_id = "t1";
  s.when = ScheduleWhen{ScheduleWhen::Every{60}};
  save(s, 24h);
  ASSERT_TRUE(run(zavd::schedules::run_now(m_state, "s1")).ok());
  ASSERT_TRUE(eventually([&] { return send_count() == 1; }));
  driver(0).send(event::TurnStarted{});
  // Waits for the turn to be seen running, so that the flag set next falls within it.
  ASSERT_TRUE(eventually([&] {
    auto report = zavd::live::turn_report(registry(), "t1");
    return report && report->status == types::ThreadStatus::running;
  }));
  {
    // The block lets go of the session's lock before TurnEnded is sent and its effect waited for.
    auto session = registry().get("t1");
    auto locked = session->lock();
    locked->interrupted = true;
  }
  driver(0).send(event::TurnEnded{true});
  ASSERT_TRUE(turn_over("t1"));
  ASSERT_TRUE(
      advance_until([&] { return !zavd::schedules::is_running(m_state->schedules(), "s1"); }));
  EXPECT_EQ(stored("s1").last_status, ScheduleRunStatus::stopped);

  // Nobody picks this one up: it fails once five minutes pass without a turn.
  ASSERT_TRUE(run(zavd::schedules::run_now(m_state, "s1")).ok());
  // The thread's sequence still stands at 1 from the interrupted turn. This run must not take that
  // old turn for its own, and no new one is played.
  ASSERT_TRUE(eventually([&] { return send_count() == 2; }));
  ASSERT_TRUE(
      advance_until([&] { return !zavd::schedules::is_running(m_state->schedules(), "s1"); }));
  // The loop isn't started, so the clock only steps through the runs' own looks; reaching 300 s
  // shows the run didn't give up early.
  EXPECT_GE(m_clock->monotonic().time_since_epoch(), 300s);
  const Schedule failed = stored("s1");
  EXPECT_EQ(failed.last_status, ScheduleRunStatus::failed);
  EXPECT_EQ(failed.last_error, "the agent never picked the run up");
}

}  // namespace
