#include "zavd/schedules/runs.hpp"

#include "zav_core/log.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/sleep.hpp"
#include "zavd/schedules/scheduler_state.hpp"
#include "zavd/schedules/timetable.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

namespace zavd::schedules {

namespace {

namespace net = boost::asio;
namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using types::Schedule;
using types::ScheduleRunStatus;
using types::ScheduleWhen;
using zav_core::Error;
using zav_core::Result;
using zav_core::Status;
using zav_core::store::CountRun;
using zav_core::store::ScheduleEnabled;
using zav_core::store::Store;
using zav_protocol::live::LiveStatus;

constexpr std::string_view k_target = "zavd::schedules";

bool is_once(const Schedule& schedule) {
  return std::holds_alternative<ScheduleWhen::Once>(schedule.when.rule);
}

std::string ran_text(uint32_t max_runs) {
  return max_runs == 1 ? std::string("Ran once") : fmt::format("Ran {} times", max_runs);
}

void log_failure(const Error& error) {
  zav_core::log::warn(k_target, "schedules: " + error.one_line());
}

// A schedule's place in the running set, held from before a decision until
// its run starts; given back if the decision is not to run, or if the task
// deciding ends before it starts the run.
class RunClaim {
 public:
  RunClaim(SchedulerState& scheduler, std::string id)
      : m_scheduler(&scheduler), m_id(std::move(id)), m_held(claim_run(scheduler, m_id)) {}
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  ~RunClaim() {
    if (m_held) {
      clear_running(*m_scheduler, m_id);
    }
  }
  bool held() const { return m_held; }
  // The started run lets go of the place when it ends.
  void hand_over() { m_held = false; }

 private:
  SchedulerState* m_scheduler;
  std::string m_id;
  bool m_held;
};

// What a pass did with one of the schedules it found due.
struct Decision {
  // Claimed in the running set: the pass starts this run, from the row as
  // the decision read it.
  std::optional<Schedule> run;
  // A repeating schedule that was busy and did not run this time.
  bool skipped = false;
};

// Decides for one schedule the pass found due, on its row as it stands when
// the decision is written: a run's pause, or the owner's pause, save or
// delete, may have landed since the pass read it, and their word stands. A
// store call of its own, so nothing lands between the read and the write.
// `claimed` says whether the pass holds the schedule's place in the running
// set: without it the schedule is busy.
Result<Decision> decide(Store& store, bool claimed, const std::vector<LiveStatus>& live_now,
                        const std::string& id, int64_t now) {
  ZAV_TRY_ASSIGN(auto row, store.get_schedule(id));
  if (!row || !row->enabled || !row->next_run_at || *row->next_run_at > now) {
    return Decision{};
  }
  Schedule& schedule = *row;
  const bool repeats = !is_once(schedule);
  if (repeats && schedule.max_runs && schedule.run_count >= *schedule.max_runs) {
    ZAV_TRY(store.end_schedule(id, ran_text(*schedule.max_runs)));
    return Decision{};
  }
  const bool runs_now = claimed && !skip_reason(live_now, schedule);
  std::optional<int64_t> next;
  if (!repeats) {
    if (!runs_now) {
      next = now + k_busy_retry_ms;
    }
  } else {
    auto computed = next_run(schedule.when, schedule.next_run_at.value_or(now), now);
    if (computed.ok()) {
      next = *computed;
    }
  }
  const auto reason = end_reason(schedule, next, runs_now);
  const Status written =
      reason ? store.end_schedule(id, *reason)
             : store.set_schedule_next(id, next, next ? ScheduleEnabled::yes : ScheduleEnabled::no);
  if (!written.ok()) {
    return written.error();
  }
  Decision decision;
  decision.skipped = repeats && !runs_now;
  if (runs_now) {
    decision.run = std::move(schedule);
  }
  return decision;
}

// One pass of the loop: how long to wait for the next one, or the failed
// store call that ended it.
net::awaitable<Result<std::chrono::milliseconds>> pass(State state, net::any_io_executor ex) {
  const zav_core::Clock& clock = state->clock();
  const int64_t now = clock.wall_ms();
  auto read_due = [now](Store& store) { return store.due_schedules(now); };
  auto due = co_await state->with_store(std::move(read_due));
  if (!due.ok()) {
    co_return std::move(due).error();
  }
  for (const Schedule& found : *due) {
    RunClaim claim(state->schedules(), found.id);
    auto decide_one = [claimed = claim.held(), live_now = state->live().snapshot(), id = found.id,
                       now](Store& store) { return decide(store, claimed, live_now, id, now); };
    auto decided = co_await state->with_store(std::move(decide_one));
    if (!decided.ok()) {
      co_return std::move(decided).error();
    }
    if (decided->run) {
      claim.hand_over();
      launch_run(state, std::move(*decided->run), ex);
    } else if (decided->skipped) {
      zav_core::log::info(k_target, "skipped a run: the last one is still going",
                          {{"schedule", found.id}});
    }
  }

  auto read_all = [](Store& store) { return store.list_schedules(); };
  auto all = co_await state->with_store(std::move(read_all));
  if (!all.ok()) {
    co_return std::move(all).error();
  }
  std::optional<int64_t> earliest;
  for (const Schedule& schedule : *all) {
    if (schedule.enabled && schedule.next_run_at) {
      earliest = std::min(earliest.value_or(*schedule.next_run_at), *schedule.next_run_at);
    }
  }
  if (!earliest) {
    co_return k_longest_wait;
  }
  const int64_t fresh = clock.wall_ms();
  // Saturating: a next run far away, or long past, stays within the bounds.
  const int64_t left = *earliest <= fresh ? 0 : *earliest - fresh;
  co_return std::chrono::milliseconds(std::min<int64_t>(left, k_longest_wait.count()));
}

// What recording a run's outcome did.
struct Recorded {
  // Failed runs in a row after this one; 0 when the schedule is gone or
  // cannot be read.
  uint32_t streak = 0;
  bool ended = false;
};

// Records what a run came to in one store call, so an end or a pause decided
// from the row cannot overwrite the owner's resume or save landing between
// its read and its write. Store failures are not reported: the run goes on
// to its end.
Result<Recorded> record_outcome(Store& store, const Schedule& ran, const RunOutcome& outcome) {
  const std::string& id = ran.id;
  (void)store.set_schedule_run(id, CountRun::no, outcome.status, outcome.error, std::nullopt);
  Recorded recorded;
  if (outcome.condition_met) {
    // The reply answered the condition the run was sent with; an owner who
    // changed or dropped it meanwhile asked for something else.
    auto now = store.get_schedule(id);
    if (now.ok() && *now && (*now)->stop_when == ran.stop_when) {
      recorded.ended = store.end_schedule(id, "Condition met").ok();
    }
    return recorded;
  }
  if (outcome.status != ScheduleRunStatus::failed) {
    return recorded;
  }
  auto reread = store.get_schedule(id);
  recorded.streak = reread.ok() && *reread ? (*reread)->fail_streak : 0;
  if (recorded.streak >= k_failures_before_pause) {
    (void)store.set_schedule_next(id, std::nullopt, ScheduleEnabled::no);
  }
  return recorded;
}

// Sends the run's message; the run's thread, or why it could not be sent.
net::awaitable<Result<std::string>> send_run(const State& state, const Schedule& schedule,
                                             std::string message) {
  const RunSender& sender = state->schedules().sender();
  if (schedule.thread_id) {
    if (!sender.send) {
      co_return Error("live sessions are not available");
    }
    params::ThreadSendParams send;
    send.thread_id = *schedule.thread_id;
    send.text = std::move(message);
    ZAV_CO_TRY(co_await sender.send(std::move(send)));
    co_return *schedule.thread_id;
  }
  if (!schedule.agent_id) {
    co_return Error("it has no agent");
  }
  if (!sender.start) {
    co_return Error("live sessions are not available");
  }
  params::ThreadStartParams start;
  start.agent_id = *schedule.agent_id;
  start.text = std::move(message);
  start.cwd = schedule.cwd;
  start.project_id = schedule.project_id;
  auto started = co_await sender.start(std::move(start));
  co_return started;
}

// Follows the run's thread until its turn is over.
net::awaitable<RunOutcome> follow_run(const State& state, const Schedule& schedule,
                                      const std::string& thread_id, uint64_t sequence) {
  const zav_core::Clock& clock = state->clock();
  const auto started = clock.monotonic();
  auto last_activity = started;
  while (true) {
    const std::chrono::steady_clock::duration interval = k_poll_interval;
    co_await runtime::sleep_for(clock, interval);
    const auto report = live::turn_report(state->live(), thread_id);
    const auto now = clock.monotonic();
    if (!report) {
      co_return RunOutcome{std::nullopt, false, ScheduleRunStatus::done};
    }
    if (report->status == types::ThreadStatus::failed) {
      co_return RunOutcome{report->error.value_or(std::string("the agent stopped")), false,
                           ScheduleRunStatus::failed};
    }
    if (now - started >= k_longest_run) {
      co_return RunOutcome{std::nullopt, false, ScheduleRunStatus::done};
    }
    if (report->status == types::ThreadStatus::running ||
        report->status == types::ThreadStatus::needs_input) {
      last_activity = now;
      continue;
    }
    if (report->turn_seq > sequence) {
      co_return run_outcome(schedule, *report);
    }
    if (now - last_activity >= k_idle_run_limit) {
      co_return RunOutcome{std::string("the agent never picked the run up"), false,
                           ScheduleRunStatus::failed};
    }
  }
}

}  // namespace

net::awaitable<void> finish_run(State state, Schedule schedule, RunOutcome outcome) {
  auto record = [schedule, outcome](Store& store) {
    return record_outcome(store, schedule, outcome);
  };
  auto recorded = co_await state->with_store(std::move(record));
  if (!recorded.ok()) {
    recorded = Recorded{};
  }
  if (recorded->ended) {
    zav_core::log::info(k_target, "its stop condition holds; finished",
                        {{"schedule", schedule.id}});
  } else if (outcome.status == ScheduleRunStatus::failed) {
    zav_core::log::warn(k_target,
                        fmt::format("run failed: {}", outcome.error.value_or(std::string("?"))),
                        {{"schedule", schedule.id}, {"streak", recorded->streak}});
  }
}

net::awaitable<Result<std::chrono::milliseconds>> run_pass(State state, net::any_io_executor ex) {
  co_return co_await pass(std::move(state), std::move(ex));
}

void spawn_loop(State state, net::any_io_executor ex) {
  // On a strand of its own: the loop races the wake signal against a timer,
  // and the loser's cancellation must not run beside it on another thread.
  net::co_spawn(net::make_strand(ex), run_loop(std::move(state)), [](std::exception_ptr failed) {
    if (failed) {
      zav_core::log::error(k_target, "the schedule loop stopped");
    }
  });
}

net::awaitable<void> run_loop(State state) {
  auto ex = co_await net::this_coro::executor;
  SchedulerState& scheduler = state->schedules();
  const zav_core::Clock& clock = state->clock();
  while (true) {
    // Read before the pass, so a change made while it runs ends the wait at
    // once; any number of such changes give one more pass.
    const uint64_t seen = scheduler.wake().epoch();
    auto waited = co_await pass(state, ex);
    std::chrono::milliseconds wait = k_longest_wait;
    if (waited.ok()) {
      wait = *waited;
    } else {
      log_failure(waited.error());
    }
    // Named: g++ 12 may destroy temporaries inside a co_await twice.
    const auto deadline = clock.monotonic() + wait;
    co_await runtime::wait_until(scheduler.wake(), seen, clock, deadline);
  }
}

void start_run(State state, Schedule schedule, net::any_io_executor ex) {
  if (claim_run(state->schedules(), schedule.id)) {
    launch_run(std::move(state), std::move(schedule), std::move(ex));
  }
}

bool claim_run(SchedulerState& scheduler, const std::string& id) {
  std::lock_guard lock(scheduler.mutex());
  return scheduler.running().insert(id).second;
}

void launch_run(State state, Schedule schedule, net::any_io_executor ex) {
  auto run = run_once(state, std::move(schedule));
  // A strand of its own, for the races a thread start waits in.
  net::co_spawn(net::make_strand(ex), std::move(run), [](std::exception_ptr failed) {
    if (failed) {
      zav_core::log::error(k_target, "a schedule run stopped early");
    }
  });
}

bool is_running(SchedulerState& scheduler, const std::string& id) {
  std::lock_guard lock(scheduler.mutex());
  return scheduler.running().contains(id);
}

void clear_running(SchedulerState& scheduler, const std::string& id) {
  std::lock_guard lock(scheduler.mutex());
  scheduler.running().erase(id);
}

std::optional<std::string> skip_reason(const State& state, const Schedule& schedule) {
  if (!schedule.thread_id) {
    return std::nullopt;
  }
  return skip_reason(state->live().snapshot(), schedule);
}

std::optional<std::string> skip_reason(const std::vector<LiveStatus>& live_now,
                                       const Schedule& schedule) {
  if (!schedule.thread_id) {
    return std::nullopt;
  }
  for (const auto& status : live_now) {
    if (status.thread_id != *schedule.thread_id) {
      continue;
    }
    if (status.status == types::ThreadStatus::running) {
      return std::string("its thread is in the middle of a turn");
    }
    if (status.status == types::ThreadStatus::needs_input) {
      return std::string("its thread is waiting for you");
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> end_reason(const Schedule& schedule, std::optional<int64_t> next_run,
                                      bool runs_now) {
  if (is_once(schedule)) {
    return std::nullopt;
  }
  if (schedule.max_runs && runs_now &&
      uint64_t{schedule.run_count} + 1 >= uint64_t{*schedule.max_runs}) {
    return ran_text(*schedule.max_runs);
  }
  if (schedule.ends_at && next_run && *schedule.ends_at < *next_run) {
    return std::string("Reached its end date");
  }
  return std::nullopt;
}

std::string run_prompt(const Schedule& schedule) {
  std::string stop;
  if (schedule.stop_when) {
    stop = fmt::format(
        "\nThis schedule stops once this is true: {}\nCheck it this run. Only if it's true, put "
        "this line on its own at the very end of your reply: {}",
        *schedule.stop_when, k_complete_marker);
  }
  return fmt::format(
      "{}\n\n<zav-context>\nScheduled run of \"{}\" ({}). The owner set this up in ZAV and isn't "
      "watching; they'll read your reply later, so end with a short report of what you found or "
      "did.{}\n</zav-context>",
      schedule.prompt, schedule.title, describe(schedule.when), stop);
}

RunOutcome run_outcome(const Schedule& schedule, const live::TurnReport& report) {
  if (report.interrupted) {
    return RunOutcome{std::nullopt, false, ScheduleRunStatus::stopped};
  }
  if (report.turn_error) {
    return RunOutcome{report.turn_error, false, ScheduleRunStatus::failed};
  }
  const bool met = schedule.stop_when.has_value() && report.last_reply &&
                   report.last_reply->find(k_complete_marker) != std::string::npos;
  return RunOutcome{std::nullopt, met, ScheduleRunStatus::done};
}

net::awaitable<void> run_once(State state, Schedule schedule) {
  std::string message = run_prompt(schedule);
  const uint64_t sequence = live::current_turn_seq();
  auto thread = co_await send_run(state, schedule, std::move(message));
  RunOutcome outcome;
  if (!thread.ok()) {
    outcome = RunOutcome{thread.error().one_line(), false, ScheduleRunStatus::failed};
  } else {
    auto mark_running = [id = schedule.id, thread_id = *thread](Store& store) {
      return store.set_schedule_run(id, CountRun::yes, ScheduleRunStatus::running, std::nullopt,
                                    thread_id);
    };
    (void)co_await state->with_store(std::move(mark_running));
    co_await notify_changed(state);
    outcome = co_await follow_run(state, schedule, *thread, sequence);
  }
  co_await finish_run(state, schedule, outcome);
  clear_running(state->schedules(), schedule.id);
  co_await notify_changed(state);
}

Task<Schedule> run_now(State state, std::string id) {
  // The place in the running set is taken before the row is read, so a
  // delete landing after the read is a delete of a running schedule, whose
  // run goes on and whose records then change no row.
  RunClaim claim(state->schedules(), id);
  auto check = [claimed = claim.held(), live_now = state->live().snapshot(),
                id](Store& store) -> Result<Schedule> {
    ZAV_TRY_ASSIGN(auto found, store.get_schedule(id));
    if (!found) {
      return Error::not_found(fmt::format("no schedule {}", id));
    }
    if (!claimed) {
      return Error::busy("it's running already");
    }
    if (auto reason = skip_reason(live_now, *found)) {
      return Error::busy(std::move(*reason));
    }
    return decorate(store, std::move(*found));
  };
  auto schedule = co_await state->with_store(std::move(check));
  if (!schedule.ok()) {
    co_return std::move(schedule).error();
  }
  auto ex = co_await net::this_coro::executor;
  claim.hand_over();
  launch_run(state, *schedule, ex);
  co_return std::move(schedule);
}

}  // namespace zavd::schedules
