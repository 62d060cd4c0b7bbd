#pragma once
// Store: the single handle on zav.db, the SQLite database that holds
// everything the owner keeps (threads, agents, projects, groups, schedules,
// devices, settings, import runs).
//
// A Store owns exactly one connection and nothing else: no cache, and no
// statement outlives the call that prepared it. Opening brings the schema up
// to `k_schema_version` through `k_migrations`, each in its own transaction,
// so `PRAGMA user_version` always names the last migration that committed.
//
// Every operation is synchronous. Applying an import writes in one
// transaction, which is rolled back on any error or exception, so the
// connection is never left inside an open transaction. The owner's small
// multi-statement edits (`delete_agent`, `delete_group`, `add_to_group`) run
// their statements back to back without one, as each says: a failure part
// way keeps the steps before it, none of which leaves a broken row.
//
// Threading: used from one thread at a time (the connection has no SQLite
// mutex); the daemon serialises it behind the store mutex (SharedStore).
// Other processes may read the file meanwhile (write-ahead log, 5 s busy
// timeout).

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "protocol/stored.hpp"
#include "protocol/types.hpp"
#include "zav_core/clock.hpp"
#include "zav_core/result.hpp"
#include "zav_store/database.hpp"
#include "zav_store/imported.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_core::store {

// The schema version this build writes: the number of migrations.
inline constexpr int64_t k_schema_version = 15;

// The schema migrations in order: entry n - 1 takes a file from version n - 1
// to n. Each is an SQL batch; none drops or renames anything.
extern const std::array<std::string_view, k_schema_version> k_migrations;

// The import key of the built-in coordinator agent.
inline constexpr std::string_view k_coordinator_key = "zav:desk";

// The highest autonomy the owner can save; more is stored as this.
inline constexpr uint8_t k_max_autonomy = 3;

// Group and device names keep at most this many code points.
inline constexpr size_t k_max_name_chars = 60;

// One agent's own compaction limit in tokens.
struct AgentCompactLimit {
  std::string agent_id;
  uint64_t tokens = 0;

  friend bool operator==(const AgentCompactLimit&, const AgentCompactLimit&) = default;
};
using AgentCompactLimits = std::vector<AgentCompactLimit>;

// The digest of one paired device's token; the token itself is never stored.
struct DeviceTokenHash {
  std::string token_hash;
  std::string device_id;

  friend bool operator==(const DeviceTokenHash&, const DeviceTokenHash&) = default;
};
using DeviceTokenHashes = std::vector<DeviceTokenHash>;

// Whether `set_schedule_next` leaves a schedule enabled.
enum class ScheduleEnabled : uint8_t { no, yes };
// Whether `set_schedule_run` counts the run (stamps it and adds to run_count).
enum class CountRun : uint8_t { no, yes };

// Page sizes of `list_threads`.
inline constexpr uint32_t k_default_page = 200;
inline constexpr uint32_t k_max_page = 1000;

class Store {
 public:
  // Opens or creates the database at `path` (passed to SQLite unchanged, so
  // URI names work) and migrates it. Fails with "open {path}" over SQLite's
  // error; with "zav.db schema v{} is newer than this build (v15)" when the
  // file is from a newer build, which is then left untouched; with
  // "migration {n}" over the SQL error when migration n fails, after which
  // the file stays at version n - 1. Every time the store writes is read
  // from `clock`, which the store shares. A file path is created (or
  // tightened to) owner-only before SQLite opens it, so its "-wal" and
  // "-shm" files are private too.
  static Result<Store> open(const std::string& path,
                            std::shared_ptr<const Clock> clock = system_clock());

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // The connection, for the one-statement calls the daemon makes under the
  // store mutex. Valid as long as the Store; never leave a transaction open.
  Database& database() { return m_db; }

  // ---- Threads ----

  // The thread with this id, or none.
  Result<std::optional<zav_protocol::types::Thread>> get_thread(std::string_view id);
  // The thread imported under this key, or none.
  Result<std::optional<zav_protocol::types::Thread>> thread_by_import_key(std::string_view key);
  // One page of the threads matching `filter`, newest update first, with the
  // count of every match. Non-automated threads only, unless the filter asks
  // for them or for one thread's children. A `query` matches title or folder
  // as a literal substring (ASCII case-insensitive). 200 items unless a limit
  // is given; at most 1000. A row that cannot be decoded fails the call.
  Result<zav_protocol::types::Page> list_threads(
      const zav_protocol::params::ThreadsListParams& filter);
  // The owner's model pick; none for no pick or no such thread. An out
  // parameter, as optional text through Result trips false warnings in g++.
  Status thread_model_pick(std::string_view id, std::optional<std::string>& pick);
  // The thread's grants; empty for no thread, no grants or unreadable text.
  Result<zav_protocol::types::Grants> thread_grants(std::string_view id);
  // Appends to the thread's grants every dir and rule not already there, in
  // order, stores the result and returns it. For an unknown id nothing is
  // written and the new grants, without repeats, come back.
  Result<zav_protocol::types::Grants> add_thread_grants(std::string_view id,
                                                        const zav_protocol::types::Grants& add);
  // Single updates that leave `updated_at` alone. An unknown thread id
  // changes nothing; an agent or assigning thread that does not exist fails
  // with SQLite's foreign-key error.
  Status set_thread_agent(std::string_view thread_id, std::string_view agent_id);
  // Links the thread to the agent only while the agent's row exists (hidden
  // or not), in one statement; false when nothing was linked (no such agent
  // or no such thread).
  Result<bool> link_thread_agent(std::string_view thread_id, std::string_view agent_id);
  Status set_model_pick(std::string_view thread_id, std::string_view model);
  Status set_assigned_by(std::string_view thread_id, std::string_view assigner_thread_id);

  // ---- Agents ----

  // Every agent the owner has not deleted, by name (byte order). One row that
  // cannot be decoded fails the list.
  Result<std::vector<zav_protocol::types::Agent>> list_agents();
  // The agent with this id, hidden ones included, or none.
  Result<std::optional<zav_protocol::types::Agent>> get_agent(std::string_view id);
  // Creates (no id) or overwrites every field of (id) an agent the owner
  // edited, caps autonomy at 3 and marks it user-edited, which keeps imports
  // and the built-in refresh off it; returns it as stored. Fails with
  // "no agent {id}" for an unknown id, "agent vanished" when it cannot be
  // read back, and "compaction limit {} is too large" above 2^63 - 1 (before
  // anything is written).
  Result<zav_protocol::types::Agent> save_agent(const zav_protocol::params::AgentSaveParams& agent);
  // An agent with an import key (imported, or the coordinator) is only
  // hidden, so that the next import does not bring it back; one made here is
  // removed after its threads lose their link to it (two statements, no
  // transaction). False for an unknown id. Schedules naming it are left as
  // they are.
  Result<bool> delete_agent(std::string_view id);
  // The built-in coordinator's id, none when it does not exist (hidden still
  // counts). An out parameter for the reason given at `thread_model_pick`.
  Status coordinator_id(std::optional<std::string>& id);
  // Inserts the built-in agent `import_key`, or refreshes its name, harness,
  // model, effort, role, instructions, cwd and autonomy (taken as given) as
  // long as the owner never saved it. Other fields of `profile` are ignored;
  // an existing agent keeps its harness profile, limit and hidden flag.
  Status upsert_builtin_agent(std::string_view import_key,
                              const zav_protocol::types::Agent& profile);
  // Moves the built-in agent from `old_model` to `new_model` only while it
  // still uses `old_model`, whether the owner edited it or not.
  Status replace_builtin_model(std::string_view import_key, std::string_view old_model,
                               std::string_view new_model);
  // Every agent's own compaction limit, hidden agents included. Best effort:
  // rows that cannot be read or hold a negative limit are skipped, and a
  // failing step ends the list with what was read.
  Result<AgentCompactLimits> agent_compact_limits();

  // ---- Projects ----

  // Projects that have a thread or that the owner added: those with a
  // non-automated thread or added by the owner first, then those with only
  // automated threads; each band by latest activity (or creation), newest
  // first, then by name.
  Result<std::vector<zav_protocol::types::Project>> list_projects();
  // The project's root folder, or none for an unknown id.
  Status project_root(std::string_view id, std::optional<std::string>& root);
  // Adds `root` as a project the owner chose (created when new), renamed to
  // the trimmed `name` when one is given and not blank; returns it as
  // listed. Fails with "project vanished" when it is then not listed.
  Result<zav_protocol::types::Project> create_project(std::string_view root,
                                                      const std::optional<std::string>& name);

  // ---- Groups ----

  // Every group, pinned first then oldest first, each with its threads,
  // newest update first.
  Result<std::vector<zav_protocol::types::Group>> list_groups();
  // Names are trimmed and cut to 60 code points; a blank one fails with
  // "a group needs a name" before anything is written. Returns the new id.
  Result<std::string> create_group(std::string_view name, bool pinned);
  // Renames and/or (un)pins; a field not given stays. False for an unknown
  // group (after refusing a blank name).
  Result<bool> update_group(std::string_view id, const std::optional<std::string>& name,
                            std::optional<bool> pinned);
  // Removes the group's memberships, then the group (no transaction); the
  // threads stay. False for an unknown group.
  Result<bool> delete_group(std::string_view id);
  // Puts each existing thread into the group, moving it out of any other;
  // unknown thread ids are skipped. False for an unknown group. Not atomic:
  // a failing insert keeps the threads added before it.
  Result<bool> add_to_group(std::string_view group_id, std::span<const std::string> thread_ids);
  // Takes the thread out of its group; a thread in none is not an error.
  Status remove_from_group(std::string_view thread_id);

  // ---- Schedules ----

  // Schedules as stored: `summary` empty and `thread_title` none, for the
  // scheduler to fill in. An unreadable timetable reads as every 60 minutes.
  Result<std::optional<zav_protocol::types::Schedule>> get_schedule(std::string_view id);
  // Enabled first; then those with a next run, soonest first; then oldest.
  Result<std::vector<zav_protocol::types::Schedule>> list_schedules();
  // Enabled schedules whose next run is at or before `now`, soonest first.
  Result<std::vector<zav_protocol::types::Schedule>> due_schedules(int64_t now);
  // Inserts or updates by id. A new row takes the record's created_at; an
  // existing one keeps its own and its run history (last_* and run_count),
  // which a save never writes.
  Status save_schedule(const zav_protocol::types::Schedule& schedule);
  Status set_schedule_next(std::string_view id, std::optional<int64_t> next_run_at,
                           ScheduleEnabled enabled);
  // Records a run's outcome: status and error always replaced, the thread
  // only when given; a counted run stamps last_run_at and adds to run_count;
  // "failed" extends the fail streak and "done" resets it.
  Status set_schedule_run(std::string_view id, CountRun counts,
                          zav_protocol::types::ScheduleRunStatus status,
                          const std::optional<std::string>& error,
                          const std::optional<std::string>& thread_id);
  // Disables the schedule for good, with the reason shown to the owner.
  Status end_schedule(std::string_view id, std::string_view reason);
  // Enables a paused or ended schedule, clearing its end reason and streak.
  Status resume_schedule(std::string_view id, std::optional<int64_t> next_run_at);
  // False when there was no such schedule.
  Result<bool> delete_schedule(std::string_view id);

  // ---- Devices ----

  // Paired devices, newest first.
  Result<std::vector<zav_protocol::types::Device>> list_devices();
  // Pairs a device under `name` (trimmed, cut to 60 code points, "Device"
  // when blank). A token hash already stored fails with SQLite's error.
  Result<zav_protocol::types::Device> create_device(std::string_view name,
                                                    std::string_view token_hash);
  // Stamps the device's last login now.
  Status touch_device(std::string_view id);
  // False when there was no such device.
  Result<bool> delete_device(std::string_view id);
  // Every device's token hash, in no particular order.
  Result<DeviceTokenHashes> device_token_hashes();

  // ---- Imports ----

  // Writes one scan's findings in one transaction and says, per thread in
  // order, whether it was added, updated (its fingerprint differs or none is
  // stored) or unchanged. Projects are created for new roots; agents are
  // upserted by import key, except that one the owner edited is left alone
  // and one the owner deleted stays hidden; afterwards every thread whose
  // parent session is now stored gets its parent link, whichever batch
  // brought either. On any failure nothing of the batch stays.
  Result<std::vector<ImportOutcome>> apply_import(std::span<const ImportedThread> threads,
                                                  std::span<const ImportedAgent> agents);
  // Gives the next part of a batch, which stays whole until the next call;
  // null once the batch is complete, or an error that abandons it.
  using NextPart = std::function<Result<const ImportPart*>()>;
  // The same for a batch that arrives in parts while its scan goes on, each
  // part written as it comes, all in one transaction: the outcomes of the
  // parts' threads one after another, agents upserted after the last part.
  // An error from `next` rolls the whole batch back and is returned as it is.
  Result<std::vector<ImportOutcome>> apply_import(const NextPart& next);
  // Import key to fingerprint of the source's stored threads.
  Result<Fingerprints> fingerprints(zav_protocol::types::ImportSource source);
  // The same when the source has at most `most` of them; none when it has
  // more, the read stopping there.
  Result<std::optional<Fingerprints>> fingerprints_up_to(zav_protocol::types::ImportSource source,
                                                         size_t most);
  // Records the start of an import of `source`; returns the run's id.
  Result<int64_t> begin_import_run(zav_protocol::types::ImportSource source);
  // Records the end of run `id` now, with its statistics (compact JSON) and
  // its error text, none for success. An unknown id is not an error.
  Status finish_import_run(int64_t id, std::string_view stats_json,
                           const std::optional<std::string>& error);
  // Threads and agents (hidden ones included) imported from `source`.
  Result<SourceCounts> source_counts(zav_protocol::types::ImportSource source);
  // When the latest successful run of `source` finished; none when no run
  // succeeded. Runs never finished do not count.
  Result<std::optional<int64_t>> last_import_at(zav_protocol::types::ImportSource source);

  // ---- Settings ----

  // The daemon settings; the defaults when none are stored or the stored text
  // is unreadable. Writes nothing.
  Result<zav_protocol::types::DaemonSettings> get_settings();
  // Replaces the stored settings.
  Status set_settings(const zav_protocol::types::DaemonSettings& settings);

 private:
  Store(Database db, std::shared_ptr<const Clock> clock)
      : m_db(std::move(db)), m_clock(std::move(clock)) {}
  friend Result<Store> migrate(Database db, std::shared_ptr<const Clock> clock);

  // Makes `m_list_changes` move with every change here that can change
  // which threads a list filter matches (see `k_list_watch`).
  Status watch_list_changes();

  // The total of the last `list_threads` filter. Paging through a big
  // project or refreshing the list asks for the same count again and again,
  // and counting has to visit every matching row; it is reused only while
  // no thread has come, gone or moved in or out of a filter on this
  // connection, and no other connection has written to the file.
  struct CountMemo {
    std::string sql;
    std::vector<std::string> params;
    uint64_t list_changes = 0;
    int64_t data_version = 0;
    uint32_t total = 0;
  };

  // Before the connection, which calls into it until it closes.
  std::unique_ptr<uint64_t> m_list_changes = std::make_unique<uint64_t>(0);
  Database m_db;
  std::shared_ptr<const Clock> m_clock;
  std::optional<CountMemo> m_count_memo;
};

// The schema step of `Store::open`: sets the connection's pragmas (write-ahead
// log, foreign keys, busy timeout), refuses a newer schema, runs the missing
// migrations and returns the Store built on the connection.
Result<Store> migrate(Database db, std::shared_ptr<const Clock> clock);

}  // namespace zav_core::store
