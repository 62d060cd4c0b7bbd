#include "zavd/schedules/schedules.hpp"

#include "protocol/notifications.hpp"
#include "zav_core/ulid.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/schedules/scheduler_state.hpp"
#include "zavd/schedules/timetable.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace zavd::schedules {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using types::Schedule;
using types::ScheduleWhen;
using zav_core::Error;
using zav_core::Result;
using zav_core::store::Store;

Error no_schedule(std::string_view id) {
  return Error::not_found(fmt::format("no schedule {}", id));
}

// Ids and folders are taken as given; only the empty text means "none".
std::optional<std::string> unless_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string_view trimmed = zav_core::utf8::trim(*text);
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

// Whether the owner's side of two readings of a schedule agrees: what an
// edit made from the first would keep of it. The runs' records and the next
// run are not the owner's.
bool same_definition(const Schedule& a, const Schedule& b) {
  return a.title == b.title && a.prompt == b.prompt && a.when == b.when &&
         a.agent_id == b.agent_id && a.thread_id == b.thread_id && a.project_id == b.project_id &&
         a.cwd == b.cwd && a.enabled == b.enabled && a.ends_at == b.ends_at &&
         a.max_runs == b.max_runs && a.stop_when == b.stop_when && a.ended == b.ended;
}

// What a save checks and builds before it writes, from its parameters alone.
struct SaveRequest {
  params::ScheduleSaveParams params;
  std::string prompt;
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_id;
  // Taken before the store call: the save's "now".
  int64_t now = 0;
  // For a new schedule.
  std::string new_id;
  std::optional<Schedule> expected;
};

// The rest of a save, in one store call: looks up what it names (the thread
// or agent that runs it, then the schedule it replaces), checks what depends
// on them, writes and reads the schedule back decorated. One call, so a
// schedule deleted meanwhile is not made again and a run's count is read as
// it is when the save writes.
Result<Schedule> save_in_store(Store& store, const SaveRequest& request) {
  const params::ScheduleSaveParams& params = request.params;
  if (request.thread_id) {
    ZAV_TRY_ASSIGN(auto thread, store.get_thread(*request.thread_id));
    if (!thread) {
      return Error::not_found("that thread is gone");
    }
  } else {
    ZAV_TRY_ASSIGN(auto agent, store.get_agent(*request.agent_id));
    if (!agent) {
      return Error::not_found("that agent is gone");
    }
  }
  std::optional<Schedule> existing;
  if (params.id) {
    ZAV_TRY_ASSIGN(existing, store.get_schedule(*params.id));
    if (!existing) {
      return no_schedule(*params.id);
    }
  }
  if (request.expected && (!existing || !same_definition(*existing, *request.expected))) {
    return Error::busy("the schedule changed while it was being edited; read it again");
  }

  const int64_t now = request.now;
  const bool once = std::holds_alternative<ScheduleWhen::Once>(params.when.rule);
  const bool enabled = params.enabled.value_or(true);
  std::optional<int64_t> next;
  if (enabled) {
    ZAV_TRY_ASSIGN(auto computed, next_run(params.when, now, now));
    if (!computed) {
      return Error::invalid(once ? "that time has already passed"
                                 : "that timetable never comes round");
    }
    next = *computed;
  }
  const std::optional<int64_t> ends_at = once ? std::nullopt : params.ends_at;
  const std::optional<uint32_t> max_runs = once ? std::nullopt : params.max_runs;
  if (max_runs == 0u) {
    return Error::invalid("let it run at least once");
  }
  const uint32_t run_count = existing ? existing->run_count : 0;
  if (enabled) {
    if (ends_at && *ends_at < *next) {
      return Error::invalid("it would end before its first run");
    }
    if (max_runs && run_count >= *max_runs) {
      return Error::invalid(
          fmt::format("it has run {} times already; allow more runs than that", run_count));
    }
  }

  Schedule record;
  record.id = params.id ? *params.id : request.new_id;
  const std::string_view title = zav_core::utf8::trim(params.title);
  record.title = title.empty() ? default_title(request.prompt) : std::string(title);
  record.prompt = request.prompt;
  record.when = params.when;
  record.agent_id = request.agent_id;
  record.thread_id = request.thread_id;
  record.project_id = unless_empty(params.project_id);
  record.cwd = trimmed_or_none(params.cwd) ? params.cwd : std::nullopt;
  record.stop_when = trimmed_or_none(params.stop_when);
  record.enabled = enabled;
  record.next_run_at = next;
  record.ends_at = ends_at;
  record.max_runs = max_runs;
  // A schedule saved as enabled is active again; one saved as paused keeps
  // the reason it ended, if it had.
  if (params.enabled == false && existing) {
    record.ended = existing->ended;
  }
  record.created_at = existing ? existing->created_at : now;
  ZAV_TRY(store.save_schedule(record));
  ZAV_TRY_ASSIGN(auto saved, store.get_schedule(record.id));
  if (!saved) {
    return no_schedule(record.id);
  }
  return decorate(store, std::move(*saved));
}

// Pauses or resumes in one store call, on the row as it stands: a resume's
// next run comes from the timetable the row has when it is written.
Result<Schedule> enable_in_store(Store& store, const params::ScheduleEnableParams& params,
                                 int64_t now) {
  ZAV_TRY_ASSIGN(auto found, store.get_schedule(params.schedule_id));
  if (!found) {
    return no_schedule(params.schedule_id);
  }
  const Schedule& schedule = *found;
  if (!params.enabled) {
    ZAV_TRY(
        store.set_schedule_next(schedule.id, std::nullopt, zav_core::store::ScheduleEnabled::no));
  } else {
    // Also for a schedule that is already enabled: an "every" grid starts
    // again from now.
    ZAV_TRY_ASSIGN(auto next, next_run(schedule.when, now, now));
    if (!next) {
      return Error::invalid("that time has passed; edit it to pick a new one");
    }
    if (schedule.ends_at && *schedule.ends_at < *next) {
      return Error::invalid("its end date has passed; edit it to pick a later one");
    }
    if (schedule.max_runs && schedule.run_count >= *schedule.max_runs) {
      return Error::invalid(
          fmt::format("it has used all {} runs; edit it to allow more", *schedule.max_runs));
    }
    ZAV_TRY(store.resume_schedule(schedule.id, *next));
  }
  ZAV_TRY_ASSIGN(auto changed, store.get_schedule(schedule.id));
  if (!changed) {
    return no_schedule(schedule.id);
  }
  return decorate(store, std::move(*changed));
}

}  // namespace

Schedule decorate(Store& store, Schedule schedule) {
  schedule.summary = describe(schedule.when);
  schedule.thread_title.reset();
  if (schedule.thread_id) {
    if (auto thread = store.get_thread(*schedule.thread_id); thread.ok() && thread->has_value()) {
      schedule.thread_title = (*thread)->title;
    }
  }
  return schedule;
}

Task<Schedule> get(State state, std::string id) {
  auto op = [id](Store& store) -> Result<Schedule> {
    ZAV_TRY_ASSIGN(auto found, store.get_schedule(id));
    if (!found) {
      return no_schedule(id);
    }
    return decorate(store, std::move(*found));
  };
  co_return co_await state->with_store(std::move(op));
}

Task<std::vector<Schedule>> list(State state) {
  auto op = [](Store& store) -> Result<std::vector<Schedule>> {
    ZAV_TRY_ASSIGN(auto all, store.list_schedules());
    for (Schedule& schedule : all) {
      schedule = decorate(store, std::move(schedule));
    }
    return all;
  };
  co_return co_await state->with_store(std::move(op));
}

Task<Schedule> save(State state, params::ScheduleSaveParams params,
                    std::optional<Schedule> expected) {
  SaveRequest request;
  request.prompt = std::string(zav_core::utf8::trim(params.prompt));
  if (request.prompt.empty()) {
    co_return Error::invalid("say what the agent should do each run");
  }
  if (auto refused = check(params.when)) {
    co_return std::move(*refused);
  }
  // A thread wins over an agent. Neither id is trimmed: "" alone means none.
  request.thread_id = unless_empty(params.thread_id);
  request.agent_id = request.thread_id ? std::nullopt : unless_empty(params.agent_id);
  if (!request.thread_id && !request.agent_id) {
    co_return Error::invalid("pick the agent that runs it");
  }
  request.now = state->clock().wall_ms();
  if (!params.id) {
    request.new_id = zav_core::new_ulid(state->clock());
  }
  request.params = std::move(params);
  request.expected = std::move(expected);
  auto write = [request = std::move(request)](Store& store) {
    return save_in_store(store, request);
  };
  auto saved = co_await state->with_store(std::move(write));
  if (!saved.ok()) {
    co_return std::move(saved).error();
  }
  co_await notify_changed(state);
  co_return std::move(saved);
}

boost::asio::awaitable<zav_core::Status> remove(State state, std::string id) {
  auto op = [id](Store& store) { return store.delete_schedule(id); };
  auto deleted = co_await state->with_store(std::move(op));
  if (!deleted.ok()) {
    co_return std::move(deleted).error();
  }
  if (!*deleted) {
    co_return no_schedule(id);
  }
  co_await notify_changed(std::move(state));
  co_return zav_core::ok();
}

Task<Schedule> enable(State state, params::ScheduleEnableParams params) {
  auto write = [params = std::move(params), now = state->clock().wall_ms()](Store& store) {
    return enable_in_store(store, params, now);
  };
  auto changed = co_await state->with_store(std::move(write));
  if (!changed.ok()) {
    co_return std::move(changed).error();
  }
  co_await notify_changed(state);
  co_return std::move(changed);
}

boost::asio::awaitable<void> notify_changed(State state) {
  state->schedules().wake().notify_all();
  auto all = co_await list(state);
  if (all.ok()) {
    state->broadcast(zav_protocol::notify::schedules_changed(*all));
  }
}

}  // namespace zavd::schedules
