/*
 * Chains several Store operations into single calls for threads, agents, groups, import runs and
 * schedules. A step runs only when the ones before it succeeded, since ZAV_TRY and ZAV_TRY_ASSIGN
 * hand the first error straight to the caller. Nothing is remembered here between calls: results
 * pass from step to step in locals, and what lasts is in the Store. fail_streak is the exception
 * on errors, turning a failed read into 0.
 */
#include "zav_store/calls.hpp"

#include <fmt/format.h>

#include <utility>

namespace zav_core::store {

using zav_protocol::types::Agent;
using zav_protocol::types::Harness;
using zav_protocol::types::ImportSource;
using zav_protocol::types::Project;
using zav_protocol::types::ScheduleRunStatus;
using zav_protocol::types::Thread;
using zav_protocol::types::ThreadStatus;

Status assign_agent(Store& store, std::string_view thread_id, std::string_view agent_id,
                    const std::optional<std::string>& model) {
  ZAV_TRY(store.set_thread_agent(thread_id, agent_id));
  if (model) {
    ZAV_TRY(store.set_model_pick(thread_id, *model));
  }
  return ok();
}

Status thread_model(Store& store, const std::optional<std::string>& agent_id, Harness harness,
                    std::optional<std::string>& model) {
  // Cleared first, so that a value left by the caller cannot pass for an answer when a lookup
  // fails or nothing matches.
  model.reset();
  if (agent_id) {
    ZAV_TRY_ASSIGN(std::optional<Agent> agent, store.get_agent(*agent_id));
    if (agent) {
      // A stored agent settles the matter even when it has no model; the harness default is not
      // tried then.
      model = std::move(agent->model);
      return ok();
    }
  }
  // Reached without an agent id, or with one that no longer names a stored agent.
  ZAV_TRY_ASSIGN(std::vector<Agent> agents, store.list_agents());
  for (Agent& a : agents) {
    // Only the end of the name counts: "Main (default)" matches, "Main (default) 2" does not.
    if (a.harness == harness && a.name.ends_with("(default)")) {
      model = std::move(a.model);
      break;
    }
  }
  return ok();
}

Result<std::vector<std::string>> running_session_lines(Store& store,
                                                       std::span<const LiveThread> live) {
  std::optional<std::string> coordinator;
  ZAV_TRY(store.coordinator_id(coordinator));
  std::vector<std::string> lines;
  for (const LiveThread& session : live) {
    ZAV_TRY_ASSIGN(std::optional<Thread> thread, store.get_thread(session.thread_id));
    // The coordinator is tested for presence first, so that having none leaves out no thread.
    if (!thread || (coordinator && thread->agent_id == coordinator)) {
      continue;
    }
    lines.push_back(fmt::format(
        "- \"{}\" ({}, {}) [{}]", thread->title, thread->harness.wire_name(),
        session.state == ThreadStatus::needs_input ? "needs the owner" : "running", thread->id));
  }
  return lines;
}

Result<CompactLimits> compact_limits(Store& store) {
  CompactLimits limits;
  ZAV_TRY_ASSIGN(limits.settings, store.get_settings());
  ZAV_TRY_ASSIGN(limits.agents, store.agent_compact_limits());
  return limits;
}

Status listed_project_root(Store& store, std::string_view project_id,
                           std::optional<std::string>& root) {
  root.reset();
  ZAV_TRY_ASSIGN(std::vector<Project> projects, store.list_projects());
  for (Project& p : projects) {
    if (p.id == project_id) {
      root = std::move(p.root_path);
      break;
    }
  }
  return ok();
}

Status create_group_with_threads(Store& store,
                                 const zav_protocol::params::GroupCreateParams& params) {
  ZAV_TRY_ASSIGN(std::string id, store.create_group(params.name, params.pinned.value_or(false)));
  const std::vector<std::string> none;
  // Without thread_ids the call is still made, with the empty list.
  ZAV_TRY(store.add_to_group(id, params.thread_ids ? *params.thread_ids : none));
  return ok();
}

Result<ImportStart> start_import_run(Store& store, ImportSource source) {
  ImportStart start;
  // Read before the run is recorded, so a failure here leaves no started run behind.
  ZAV_TRY_ASSIGN(start.fingerprints, store.fingerprints(source));
  ZAV_TRY_ASSIGN(start.run_id, store.begin_import_run(source));
  return start;
}

Status record_run_started(Store& store, std::string_view schedule_id, std::string_view thread_id) {
  return store.set_schedule_run(schedule_id, CountRun::yes, ScheduleRunStatus::running,
                                std::nullopt, std::string(thread_id));
}

Status record_run_finished(Store& store, std::string_view schedule_id, ScheduleRunStatus status,
                           const std::optional<std::string>& error) {
  return store.set_schedule_run(schedule_id, CountRun::no, status, error, std::nullopt);
}

uint32_t fail_streak(Store& store, std::string_view schedule_id) {
  auto schedule = store.get_schedule(schedule_id);
  // Two layers are unwrapped: the Result must be ok and the optional inside it filled.
  return schedule.ok() && *schedule ? (*schedule)->fail_streak : 0;
}

Status pause_schedule(Store& store, std::string_view schedule_id) {
  // Pauses whatever the streak is; comparing fail_streak with k_failures_before_pause is left to
  // the caller.
  return store.set_schedule_next(schedule_id, std::nullopt, ScheduleEnabled::no);
}

}  // namespace zav_core::store
