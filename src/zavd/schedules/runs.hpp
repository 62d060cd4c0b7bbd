#pragma once
// The schedule loop and the runs it starts. One loop task for the daemon's
// life wakes when a schedule is due (or changes), decides for each due
// schedule whether it runs now, when it runs next and whether it has ended,
// and starts the runs. A run is a task of its own: it sends the schedule's
// prompt through the live sessions, follows the thread until the agent's
// turn is over, records the outcome, ends the schedule when its stop
// condition holds and pauses it after three failed runs in a row.
//
// Everything time-driven sleeps on the state's clock. A schedule never has
// two runs at once: the insert into the running set (`claim_run`) is the one
// place that decides it. Every decision about a schedule's row is made on
// the row as read in the same store call that writes it, so a write another
// task lands in between (the owner's pause, save or delete, a run's pause)
// is never overwritten.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "protocol/results.hpp"
#include "zav_core/result.hpp"
#include "zavd/live/live_session.hpp"
#include "zavd/schedules/schedules.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavd::schedules {

class SchedulerState;

inline constexpr std::chrono::milliseconds k_longest_wait{30'000};
inline constexpr int64_t k_busy_retry_ms = 60'000;
inline constexpr std::chrono::seconds k_poll_interval{3};
inline constexpr std::chrono::seconds k_longest_run{43'200};
inline constexpr std::chrono::seconds k_idle_run_limit{300};
inline constexpr uint32_t k_failures_before_pause = 3;
inline constexpr std::string_view k_complete_marker = "[[schedule complete]]";

struct RunOutcome {
  std::optional<std::string> error;
  bool condition_met = false;
  zav_protocol::types::ScheduleRunStatus status;
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

// Starts `run_loop` as a task on `ex` and returns; called once by serve.
void spawn_loop(State state, boost::asio::any_io_executor ex);
// The loop; ends only with its executor.
boost::asio::awaitable<void> run_loop(State state);

// One pass of the loop, as `run_loop` makes them: how long until the next,
// or the failed store call that ended it. For tests, which run passes one at
// a time.
boost::asio::awaitable<zav_core::Result<std::chrono::milliseconds>> run_pass(
    State state, boost::asio::any_io_executor ex);

// Starts a run of `schedule` as a task on `ex` unless it has one in flight.
void start_run(State state, zav_protocol::types::Schedule schedule,
               boost::asio::any_io_executor ex);
// Takes the schedule's place in the running set: false when a run holds it.
bool claim_run(SchedulerState& scheduler, const std::string& id);
// Starts a run whose place `claim_run` took; the run gives it back at its end.
void launch_run(State state, zav_protocol::types::Schedule schedule,
                boost::asio::any_io_executor ex);
bool is_running(SchedulerState& scheduler, const std::string& id);
void clear_running(SchedulerState& scheduler, const std::string& id);

// Why the schedule's thread cannot take a run now: it is in a turn or waits
// for the owner. None for a schedule that starts new threads. The second
// form reads a snapshot of the live sessions taken earlier, for code inside
// a store call.
std::optional<std::string> skip_reason(const State& state,
                                       const zav_protocol::types::Schedule& schedule);
std::optional<std::string> skip_reason(const std::vector<zav_protocol::live::LiveStatus>& live_now,
                                       const zav_protocol::types::Schedule& schedule);
// Why the schedule ends with this pass ("Ran once", "Ran {} times",
// "Reached its end date"), given its next run and whether it runs now.
std::optional<std::string> end_reason(const zav_protocol::types::Schedule& schedule,
                                      std::optional<int64_t> next_run, bool runs_now);
// The message a run sends: the prompt and a context block for the agent.
std::string run_prompt(const zav_protocol::types::Schedule& schedule);
// How a run whose turn has ended went.
RunOutcome run_outcome(const zav_protocol::types::Schedule& schedule,
                       const live::TurnReport& report);

// Records what a run came to: its status and error, then the end when its
// stop condition holds, or the pause after the third failure in a row, all
// in one store call, and logs the stop or the failure. Store failures are
// ignored: the run goes on to its end.
boost::asio::awaitable<void> finish_run(State state, zav_protocol::types::Schedule schedule,
                                        RunOutcome outcome);

// One run, from sending its message to recording its outcome.
boost::asio::awaitable<void> run_once(State state, zav_protocol::types::Schedule schedule);

// schedules.run: starts a run at once and gives the schedule as read before
// it started. -32004 for no such schedule; -32010 ("busy") when it is
// running already or its thread cannot take a run now. The timetable stays.
Task<zav_protocol::types::Schedule> run_now(State state, std::string id);

}  // namespace zavd::schedules
