#pragma once
// Opening another program's SQLite database without ever writing to it and
// without holding its locks while the owner writes.
//
// A database whose write-ahead log is empty or absent is opened in place with
// "mode=ro&immutable=1": SQLite then reads it like a plain file and takes no
// locks. One with a log that holds data is copied, together with its log, into
// a private folder (a `Snapshot`) and the copy is read, so the owner's next
// checkpoint can never wait on us. Should a copy fail, or the files change
// while they are copied, the live file is read with "mode=ro". Every
// connection runs "PRAGMA query_only = 1; PRAGMA busy_timeout = 2000;" first.
//
// A Db is used by one thread at a time (connections are opened without
// SQLite's mutex); different Dbs may be used on different threads. Opening
// blocks on the file system: call it on the blocking pool.

#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zav_store/database.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zav_import::util {

// A private folder holding a copy of one database and its log. The folder is
// made by mkdtemp below the system's temporary folder ("zav-import-{pid}-{n}-"
// and a random suffix, mode 0700), so no other user can create or foresee it.
// Dropping the value removes the folder and all in it; a failure to remove is
// ignored. The pid in the name lets a later process find the folders of one
// that died (see remove_stale_snapshots).
class Snapshot {
 public:
  // Makes a new, empty snapshot folder; fails with "create {pattern}" over
  // the system error. The folder is below `temp_dir(env)`.
  static zav_core::Result<Snapshot> create(
      const zav_core::Environment& env = *zav_core::process_environment());

  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  const std::filesystem::path& dir() const { return m_dir; }

 private:
  explicit Snapshot(std::filesystem::path dir) : m_dir(std::move(dir)) {}
  void remove();

  std::filesystem::path m_dir;
};

// A read-only view of a foreign database: the connection and, when it reads a
// copy, the snapshot that holds the copy. Members are destroyed in reverse
// order, so the connection closes before the folder is removed.
struct Db {
  std::optional<Snapshot> snapshot;
  zav_core::store::Database connection;
  // The file another connection reads the very same bytes from: the copy,
  // or the file opened as unchanging. Empty for a live read.
  std::filesystem::path same_bytes;
};

// Opens the database at `path` read-only as described above. Fails with
// "{path} not found" when its status cannot be queried, "{path} is not a
// regular file" for anything else than a file (a FIFO would block the
// opening), and with the context "read {path}" when the opened file cannot be
// read. An immutable connection that finds a corrupt or non-database file
// (the owner rewrote it meanwhile) is retried once with plain "mode=ro".
// A snapshot is made below `temp_dir(env)`.
zav_core::Result<Db> open_db(const std::filesystem::path& path,
                             const zav_core::Environment& env = *zav_core::process_environment());

// Another connection to the very bytes `db` reads, for reading it on several
// threads at once; `db` must outlive it. Fails with "a live read has no
// second view" when `db` reads the live file with its locks, where a second
// connection could see a later version; otherwise as opening does.
zav_core::Result<zav_core::store::Database> open_same(const Db& db);

// Opens `path` as the URI "file:{percent-encoded path}?{params}" read-only
// and runs the pragma batch. Fails with the context "open read-only {path}",
// or with the bare pragma error.
zav_core::Result<zav_core::store::Database> open_read_only(const std::filesystem::path& path,
                                                           std::string_view params);

// The column names of `table` ("PRAGMA table_info({table})", the name put in
// verbatim: pass only names of our own). A missing table gives an empty set.
zav_core::Result<std::set<std::string>> columns(zav_core::store::Database& db,
                                                std::string_view table);

// The folder snapshot folders are made in: TMPDIR when set and not empty,
// else the system's per-user temporary folder, else "/tmp".
std::filesystem::path temp_dir(const zav_core::Environment& env = *zav_core::process_environment());

// Removes from `dir` the snapshot folders that processes of this user left
// when they died mid-import (a kill -9 runs no destructor): folders named
// "zav-import-{pid}-…", owned by the effective user, whose pid no longer
// runs. Anything else, a running process's folders included, is left. Runs
// before every new snapshot, so a leftover lives until the next import.
void remove_stale_snapshots(const std::filesystem::path& dir);

}  // namespace zav_import::util
