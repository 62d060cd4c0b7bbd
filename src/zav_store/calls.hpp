#pragma once
// The store calls that are more than one Store operation: the fixed
// sequences the daemon's handlers, live sessions, schedule runs and import
// runs need, written once here so that none of them re-composes them. Each
// is a free function on the Store, meant to be the whole body of one
// `SharedStore::call`; store calls of a single operation call the Store
// method directly.
//
// None of them is atomic: the steps run in order on the store's connection
// without a transaction around them, the first error ends the call and is
// returned unchanged, and the effects of the steps before it stay.

#include "protocol/params.hpp"
#include "protocol/stored.hpp"
#include "protocol/types.hpp"
#include "zav_core/result.hpp"
#include "zav_store/store.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav_core::store {

// ---- Threads ----

// A new thread's agent, then the model the owner chose when there is one.
// An agent id that names no agent fails on the foreign key before the model
// is written.
Status assign_agent(Store& store, std::string_view thread_id, std::string_view agent_id,
                    const std::optional<std::string>& model);

// The model a thread's context window is judged by: its agent's model when
// `agent_id` names an agent (which may have none); otherwise that of the
// first listed agent of the thread's harness named "... (default)", the name
// importers give a harness's default agent; else none.
Status thread_model(Store& store, const std::optional<std::string>& agent_id,
                    zav_protocol::types::Harness harness, std::optional<std::string>& model);

// A live session as the coordinator's context block lists it.
struct LiveThread {
  std::string thread_id;
  zav_protocol::types::ThreadStatus state;
};

// One line per live thread, in the given order, for the coordinator's
// context block: `- "{title}" ({harness}, {running | needs the owner}) [{id}]`.
// Threads no longer stored and the coordinator's own chats are left out.
Result<std::vector<std::string>> running_session_lines(Store& store,
                                                       std::span<const LiveThread> live);

// ---- Agents and settings ----

// What the compaction limit of a session is read from.
struct CompactLimits {
  zav_protocol::types::DaemonSettings settings;
  AgentCompactLimits agents;
};
Result<CompactLimits> compact_limits(Store& store);

// ---- Projects and groups ----

// The root of project `project_id` among the listed projects (those with a
// thread or added by the owner); none when it is not listed.
Status listed_project_root(Store& store, std::string_view project_id,
                           std::optional<std::string>& root);

// groups.create: the group, then its initial threads (none when not given).
// A failure adding the threads keeps the group.
Status create_group_with_threads(Store& store,
                                 const zav_protocol::params::GroupCreateParams& params);

// ---- Import runs ----

struct ImportStart {
  Fingerprints fingerprints;
  int64_t run_id = 0;
};
// The source's stored fingerprints, then the record of a new run.
Result<ImportStart> start_import_run(Store& store, zav_protocol::types::ImportSource source);

// ---- Schedule runs ----
// Each is its own store call; the schedule code drops their errors.

// A schedule's run has started or messaged `thread_id`: status running,
// error cleared, counted (stamped, run_count + 1).
Status record_run_started(Store& store, std::string_view schedule_id, std::string_view thread_id);
// The run ended with `status` ("done", "failed" or "stopped"); not counted
// again, and the thread recorded at the start stays.
Status record_run_finished(Store& store, std::string_view schedule_id,
                           zav_protocol::types::ScheduleRunStatus status,
                           const std::optional<std::string>& error);

// Consecutive failed runs after which a schedule is paused.
inline constexpr uint32_t k_failures_before_pause = 3;

// The schedule's consecutive failed runs; 0 when it is gone or unreadable.
uint32_t fail_streak(Store& store, std::string_view schedule_id);
// Disables the schedule and clears its next run; its end reason stays.
Status pause_schedule(Store& store, std::string_view schedule_id);

}  // namespace zav_core::store
