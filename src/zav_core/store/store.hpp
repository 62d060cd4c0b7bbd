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
// Every operation is synchronous and either finishes or leaves the database
// as it was: an operation that writes in several statements does so in one
// transaction, which is rolled back on any error or exception, so the
// connection is never left inside an open transaction.
//
// Threading: used from one thread at a time (the connection has no SQLite
// mutex); the daemon serialises it behind the store mutex. Other processes
// may read the file meanwhile (write-ahead log, 5 s busy timeout).

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/stored.hpp"
#include "protocol/types.hpp"
#include "zav_core/result.hpp"
#include "zav_core/store/database.hpp"
#include "zav_core/store/imported.hpp"

#include <array>
#include <cstdint>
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
  // the file stays at version n - 1.
  static Result<Store> open(const std::string& path);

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
  // Import key to fingerprint of the source's stored threads.
  Result<Fingerprints> fingerprints(zav_protocol::types::ImportSource source);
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
  explicit Store(Database db) : m_db(std::move(db)) {}
  friend Result<Store> migrate(Database db);

  Database m_db;
};

// The schema step of `Store::open`: sets the connection's pragmas (write-ahead
// log, foreign keys, busy timeout), refuses a newer schema, runs the missing
// migrations and returns the Store built on the connection.
Result<Store> migrate(Database db);

}  // namespace zav_core::store
