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

// Looks up what a save names, in the order its errors are answered: the
// thread or agent that runs it, then the schedule it replaces. Gives that
// schedule, or none for a new one.
Result<std::optional<Schedule>> lookup_for_save(Store& store,
                                                const std::optional<std::string>& thread_id,
                                                const std::optional<std::string>& agent_id,
                                                const std::optional<std::string>& id) {
  if (thread_id) {
    ZAV_TRY_ASSIGN(auto thread, store.get_thread(*thread_id));
    if (!thread) {
      return Error::not_found("that thread is gone");
    }
  } else {
    ZAV_TRY_ASSIGN(auto agent, store.get_agent(*agent_id));
    if (!agent) {
      return Error::not_found("that agent is gone");
    }
  }
  if (!id) {
    return std::optional<Schedule>();
  }
  ZAV_TRY_ASSIGN(auto existing, store.get_schedule(*id));
  if (!existing) {
    return no_schedule(*id);
  }
  return existing;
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

Task<Schedule> save(State state, params::ScheduleSaveParams params) {
  const std::string prompt(zav_core::utf8::trim(params.prompt));
  if (prompt.empty()) {
    co_return Error::invalid("say what the agent should do each run");
  }
  if (auto refused = check(params.when)) {
    co_return std::move(*refused);
  }
  // A thread wins over an agent. Neither id is trimmed: "" alone means none.
  const std::optional<std::string> thread_id = unless_empty(params.thread_id);
  const std::optional<std::string> agent_id =
      thread_id ? std::nullopt : unless_empty(params.agent_id);
  if (!thread_id && !agent_id) {
    co_return Error::invalid("pick the agent that runs it");
  }
  auto lookup = [thread_id, agent_id, id = params.id](Store& store) {
    return lookup_for_save(store, thread_id, agent_id, id);
  };
  auto existing = co_await state->with_store(std::move(lookup));
  if (!existing.ok()) {
    co_return std::move(existing).error();
  }

  const int64_t now = state->clock().wall_ms();
  const bool once = std::holds_alternative<ScheduleWhen::Once>(params.when.rule);
  const bool enabled = params.enabled.value_or(true);
  std::optional<int64_t> next;
  if (enabled) {
    auto computed = next_run(params.when, now, now);
    if (!computed.ok()) {
      co_return std::move(computed).error();
    }
    if (!*computed) {
      co_return Error::invalid(once ? "that time has already passed"
                                    : "that timetable never comes round");
    }
    next = *computed;
  }
  std::optional<int64_t> ends_at = once ? std::nullopt : params.ends_at;
  std::optional<uint32_t> max_runs = once ? std::nullopt : params.max_runs;
  if (max_runs == 0u) {
    co_return Error::invalid("let it run at least once");
  }
  const uint32_t run_count = *existing ? (*existing)->run_count : 0;
  if (enabled) {
    if (ends_at && *ends_at < *next) {
      co_return Error::invalid("it would end before its first run");
    }
    if (max_runs && run_count >= *max_runs) {
      co_return Error::invalid(
          fmt::format("it has run {} times already; allow more runs than that", run_count));
    }
  }

  Schedule record;
  record.id = params.id ? *params.id : zav_core::new_ulid(state->clock());
  const std::string_view title = zav_core::utf8::trim(params.title);
  record.title = title.empty() ? default_title(prompt) : std::string(title);
  record.prompt = prompt;
  record.when = std::move(params.when);
  record.agent_id = agent_id;
  record.thread_id = thread_id;
  record.project_id = unless_empty(params.project_id);
  record.cwd = trimmed_or_none(params.cwd) ? params.cwd : std::nullopt;
  record.stop_when = trimmed_or_none(params.stop_when);
  record.enabled = enabled;
  record.next_run_at = next;
  record.ends_at = ends_at;
  record.max_runs = max_runs;
  // A schedule saved as enabled is active again; one saved as paused keeps
  // the reason it ended, if it had.
  if (params.enabled == false && *existing) {
    record.ended = (*existing)->ended;
  }
  record.created_at = *existing ? (*existing)->created_at : now;

  auto write = [record](Store& store) { return store.save_schedule(record); };
  ZAV_CO_TRY(co_await state->with_store(std::move(write)));
  co_await notify_changed(state);
  co_return co_await get(std::move(state), std::move(record.id));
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
  auto found = co_await get(state, params.schedule_id);
  if (!found.ok()) {
    co_return std::move(found).error();
  }
  const Schedule& schedule = *found;
  zav_core::Status written;
  if (!params.enabled) {
    auto op = [id = schedule.id](Store& store) {
      return store.set_schedule_next(id, std::nullopt, zav_core::store::ScheduleEnabled::no);
    };
    written = co_await state->with_store(std::move(op));
  } else {
    // Also for a schedule that is already enabled: an "every" grid starts
    // again from now.
    const int64_t now = state->clock().wall_ms();
    auto next = next_run(schedule.when, now, now);
    if (!next.ok()) {
      co_return std::move(next).error();
    }
    if (!*next) {
      co_return Error::invalid("that time has passed; edit it to pick a new one");
    }
    if (schedule.ends_at && *schedule.ends_at < **next) {
      co_return Error::invalid("its end date has passed; edit it to pick a later one");
    }
    if (schedule.max_runs && schedule.run_count >= *schedule.max_runs) {
      co_return Error::invalid(
          fmt::format("it has used all {} runs; edit it to allow more", *schedule.max_runs));
    }
    auto op = [id = schedule.id, at = **next](Store& store) {
      return store.resume_schedule(id, at);
    };
    written = co_await state->with_store(std::move(op));
  }
  if (!written.ok()) {
    co_return std::move(written).error();
  }
  co_await notify_changed(state);
  co_return co_await get(std::move(state), schedule.id);
}

boost::asio::awaitable<void> notify_changed(State state) {
  state->schedules().wake().notify_all();
  auto all = co_await list(state);
  if (all.ok()) {
    state->broadcast(zav_protocol::notify::schedules_changed(*all));
  }
}

}  // namespace zavd::schedules
