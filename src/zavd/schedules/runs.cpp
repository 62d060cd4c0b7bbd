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

// What one pass decided for one due schedule, as one store call.
Status record_decision(Store& store, const std::string& id,
                       const std::optional<std::string>& reason, std::optional<int64_t> next) {
  if (reason) {
    return store.end_schedule(id, *reason);
  }
  return store.set_schedule_next(id, next, next ? ScheduleEnabled::yes : ScheduleEnabled::no);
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
  for (Schedule& schedule : *due) {
    const bool repeats = !is_once(schedule);
    if (repeats && schedule.max_runs && schedule.run_count >= *schedule.max_runs) {
      auto end_it = [id = schedule.id, reason = ran_text(*schedule.max_runs)](Store& store) {
        return store.end_schedule(id, reason);
      };
      ZAV_CO_TRY(co_await state->with_store(std::move(end_it)));
      continue;
    }
    const bool busy =
        is_running(state->schedules(), schedule.id) || skip_reason(state, schedule).has_value();
    std::optional<int64_t> next;
    bool runs_now = !busy;
    if (!repeats) {
      if (busy) {
        next = now + k_busy_retry_ms;
      }
    } else {
      auto computed = next_run(schedule.when, schedule.next_run_at.value_or(now), now);
      if (computed.ok()) {
        next = *computed;
      }
    }
    const auto reason = end_reason(schedule, next, runs_now);
    auto decide = [id = schedule.id, reason, next](Store& store) {
      return record_decision(store, id, reason, next);
    };
    ZAV_CO_TRY(co_await state->with_store(std::move(decide)));
    if (runs_now) {
      start_run(state, std::move(schedule), ex);
    } else if (repeats) {
      zav_core::log::info(k_target, "skipped a run: the last one is still going",
                          {{"schedule", schedule.id}});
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

// Records what a run came to. Store failures are not reported: the run goes
// on to its end.
net::awaitable<void> finish_run(const State& state, const Schedule& schedule,
                                const RunOutcome& outcome) {
  auto record = [id = schedule.id, outcome](Store& store) {
    return store.set_schedule_run(id, CountRun::no, outcome.status, outcome.error, std::nullopt);
  };
  (void)co_await state->with_store(std::move(record));
  if (outcome.condition_met) {
    zav_core::log::info(k_target, "its stop condition holds; finished",
                        {{"schedule", schedule.id}});
    auto end_met = [id = schedule.id](Store& store) {
      return store.end_schedule(id, "Condition met");
    };
    (void)co_await state->with_store(std::move(end_met));
  } else if (outcome.status == ScheduleRunStatus::failed) {
    auto reread_it = [id = schedule.id](Store& store) { return store.get_schedule(id); };
    auto reread = co_await state->with_store(std::move(reread_it));
    const uint32_t streak = reread.ok() && *reread ? (*reread)->fail_streak : 0;
    zav_core::log::warn(k_target,
                        fmt::format("run failed: {}", outcome.error.value_or(std::string("?"))),
                        {{"schedule", schedule.id}, {"streak", streak}});
    if (streak >= k_failures_before_pause) {
      auto pause = [id = schedule.id](Store& store) {
        return store.set_schedule_next(id, std::nullopt, ScheduleEnabled::no);
      };
      (void)co_await state->with_store(std::move(pause));
    }
  }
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
  {
    std::lock_guard lock(state->schedules().mutex());
    if (!state->schedules().running().insert(schedule.id).second) {
      return;
    }
  }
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
  for (const auto& status : state->live().snapshot()) {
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
  auto schedule = co_await get(state, std::move(id));
  if (!schedule.ok()) {
    co_return std::move(schedule).error();
  }
  if (is_running(state->schedules(), schedule->id)) {
    co_return Error::busy("it's running already");
  }
  if (auto reason = skip_reason(state, *schedule)) {
    co_return Error::busy(std::move(*reason));
  }
  auto ex = co_await net::this_coro::executor;
  start_run(state, *schedule, ex);
  co_return std::move(schedule);
}

}  // namespace zavd::schedules
