// Schedules: the owner's own (the operations live in the schedules module)
// and the hermes harness's cron jobs.

#include "protocol/params.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/schedules/hermes_jobs.hpp"
#include "zavd/schedules/runs.hpp"
#include "zavd/schedules/schedules.hpp"
#include "zavd/schedules/timetable.hpp"
#include "zavd/state/state.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Result;

net::awaitable<Result<std::vector<types::Schedule>>> schedules_list(State state) {
  co_return co_await schedules::list(std::move(state));
}

net::awaitable<Result<types::Schedule>> schedules_save(State state,
                                                       params::ScheduleSaveParams save) {
  co_return co_await schedules::save(std::move(state), std::move(save));
}

net::awaitable<Result<std::nullptr_t>> schedules_delete(State state,
                                                        params::ScheduleIdParams schedule) {
  // A failed removal returns its error from here, so the null result below is reached only when
  // the removal succeeded.
  ZAV_CO_TRY(co_await schedules::remove(std::move(state), std::move(schedule.schedule_id)));
  co_return nullptr;
}

net::awaitable<Result<types::Schedule>> schedules_enable(State state,
                                                         params::ScheduleEnableParams enable) {
  co_return co_await schedules::enable(std::move(state), std::move(enable));
}

net::awaitable<Result<types::SchedulePreview>> schedules_preview(
    State state, params::SchedulePreviewParams preview) {
  // Worked out at once from the request and the daemon's clock, with no await and nothing stored.
  // The time comes from `state->clock()` rather than the system, so a preview follows whatever
  // clock the daemon was given.
  co_return schedules::preview(preview.when, state->clock().wall_ms());
}

net::awaitable<Result<types::Schedule>> schedules_run(State state, params::ScheduleIdParams run) {
  // Takes the same id record as schedules.delete, but answers with a schedule rather than null.
  co_return co_await schedules::run_now(std::move(state), std::move(run.schedule_id));
}

// Always an array: a blocking task that fails gives an empty one.
net::awaitable<Result<std::vector<types::HermesCronJob>>> schedules_external(State state) {
  // The job holds its own copy of `state`, which keeps the environment alive while a pool thread
  // reads it. It runs on the blocking pool because an I/O thread must not wait for the lookup.
  auto job = [state] { return schedules::hermes_jobs(state->environment()); };
  auto jobs = co_await state->blocking().run(std::move(job));
  // The error is dropped here, so a client cannot tell a failed lookup from a harness without
  // jobs.
  if (!jobs.ok()) {
    co_return std::vector<types::HermesCronJob>();
  }
  co_return std::move(*jobs);
}

}  // namespace

// The order of the rows has no effect, as the dispatcher sorts them by name into its map.
std::vector<Row> schedule_rows() {
  return {
      {"schedules.list", &method<schedules_list>},
      {"schedules.save", &method<schedules_save>},
      {"schedules.delete", &method<schedules_delete>},
      {"schedules.enable", &method<schedules_enable>},
      {"schedules.run", &method<schedules_run>},
      {"schedules.preview", &method<schedules_preview>},
      {"schedules.external", &method<schedules_external>},
  };
}

}  // namespace zavd::rpc
