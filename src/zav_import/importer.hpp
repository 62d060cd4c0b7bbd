#pragma once
// Importer: reads one import source (a harness's own session files and
// databases, or the varne terminal application's) into the records the store
// applies, and reads a stored thread's transcript and context usage again on
// request. Importers never write to the files they read.
//
// An importer object holds only its configuration (folders, overrides) and no
// state between calls, so every use makes fresh objects through `all` or
// `by_kind`. Every operation may block on the file system: call them only on
// the blocking pool. Different objects may be used on different threads at the
// same time.
//
// ScanCtx is the scan's output and its view of what the store already holds:
// made by the caller for one scan of one source, filled by `scan` on one
// thread, then read by the caller.

#include "protocol/live.hpp"
#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "protocol/types.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zav_import/growing_transcript.hpp"
#include "zav_store/imported.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import {

// The store's input records are the scan's output records.
using zav_core::store::Fingerprints;
using zav_core::store::ImportedAgent;
using zav_core::store::ImportedThread;
using zav_protocol::types::ImportSource;
using zav_protocol::types::ImportStats;

// A scan keeps at most this many warnings per source and run.
inline constexpr size_t k_max_warnings = 20;

// Receives short progress texts ("codex home /x") on the scanning thread.
using ProgressFn = std::function<void(std::string_view)>;

// Receives records the scan hands on while it goes on, in the scan's order,
// one call at a time: on the scanning thread or on one of its spread's.
using PartFn = std::function<void(std::vector<ImportedThread>)>;
// A scan with a receiver hands its records on once this many have gathered;
// the first time already at `k_first_part_size`, since whoever writes them
// waits for that first part, and a scan's first records come slowest (a
// walk lists its folders before it reads a file).
inline constexpr size_t k_part_size = 4096;
inline constexpr size_t k_first_part_size = 512;

// Runs job(0) … job(n - 1), perhaps several at a time on other threads, and
// returns once every call has returned. The jobs must not throw.
using SpreadFn = std::function<void(size_t n, const std::function<void(size_t)>& job)>;

struct ScanCtx {
  // A new context: nothing found yet, zero counters, no callback.
  explicit ScanCtx(Fingerprints known_fingerprints = {}) : known(std::move(known_fingerprints)) {}

  // Installs the progress callback, dropping any earlier one. `wanted`, when
  // given, tells whether texts reach anyone now: a scan that reports every
  // file may then skip making them.
  ScanCtx on_progress(ProgressFn callback, std::function<bool()> wanted = {}) &&;
  // Lets the scan read several files at once through `spread`; without it,
  // `for_each` runs the jobs one after another on the calling thread.
  ScanCtx on_spread(SpreadFn spread) &&;
  // Installs a receiver of records: whenever `threads` holds `k_part_size`
  // or more (`k_first_part_size` the first time), they go to it and leave
  // `threads`, so that they can be written while the scan goes on. What is
  // left at the end stays in `threads`. Without one, every record stays there.
  ScanCtx on_part(PartFn receiver) &&;

  // Records one thread or agent the scan turned into a record.
  void thread(ImportedThread record);
  // Records many at once, in their order; the same as one `thread` each.
  void threads_made(std::vector<ImportedThread> records);
  void agent(ImportedAgent record);

  // True when the store holds exactly this fingerprint for the key; the
  // thread then counts as seen and unchanged, and the importer skips it
  // without reading its content. False (and nothing counted) otherwise.
  bool is_unchanged(const std::string& key, std::string_view fingerprint);
  // The same test without counting anything; safe to call from the jobs of
  // `for_each`, which must leave every other member alone, or change them
  // one job at a time under a lock of their own.
  bool known_unchanged(std::string_view key, std::string_view fingerprint) const;
  // Counts a thread that `known_unchanged` passed over, as `is_unchanged`
  // would have.
  void count_unchanged();

  // A warning about one item the scan passed over; beyond the twentieth they
  // are dropped without a marker.
  void warn(std::string_view text);

  // Passes a progress text to the callback, when there is one.
  void report_progress(std::string_view text) const;
  // Whether a progress text would reach anyone.
  bool progress_wanted() const { return progress && (!progress_listening || progress_listening()); }

  // Runs job(i) for every i below n through the spread function, or in turn
  // on this thread when there is none.
  void for_each(size_t n, const std::function<void(size_t)>& job) const;

  std::vector<ImportedThread> threads;
  std::vector<ImportedAgent> agents;
  // Importers add to `stats.skipped` directly.
  ImportStats stats;
  // Import key to stored fingerprint ("" for a thread stored without one).
  Fingerprints known;
  // A private folder where an importer may keep what spares a later
  // process work it did (codex's key rows); none keeps nothing.
  std::optional<std::filesystem::path> memo_dir;
  ProgressFn progress;
  std::function<bool()> progress_listening;
  SpreadFn spread;
  PartFn part_receiver;

 private:
  void hand_on_full_part();

  bool m_handed_part = false;
};

class Importer {
 public:
  // Every variable the importer reads (harness homes, HOME, TMPDIR) comes
  // from `env`, looked up anew at each use.
  explicit Importer(
      std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment())
      : m_env(std::move(env)) {}
  Importer(const Importer&) = default;
  Importer(Importer&&) = default;
  Importer& operator=(const Importer&) = default;
  Importer& operator=(Importer&&) = default;
  virtual ~Importer() = default;

  const zav_core::Environment& env() const { return *m_env; }
  const std::shared_ptr<const zav_core::Environment>& env_ptr() const { return m_env; }

  virtual ImportSource kind() const = 0;
  // The folders and files this importer reads, for presence and the doctor.
  virtual std::vector<std::filesystem::path> paths() const = 0;
  // True when at least one of `paths` exists (symbolic links followed); an
  // absent source is not scanned.
  virtual bool present() const;
  // Reads the source into `ctx`. A bad item is a warning and a skip, not an
  // error; an error means a whole store of the source could not be read, and
  // the caller then discards whatever `ctx` holds.
  virtual zav_core::Status scan(ScanCtx& ctx) const = 0;
  // The stored thread's transcript, read again from the source.
  virtual zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread& thread) const = 0;
  // The same transcript as a reader that, kept, parses only what was
  // appended to the thread's session file since its last read; none (the
  // default) for a source whose transcript is not one file that only grows.
  // Fails as `transcript` does before it reads the file.
  virtual zav_core::Result<std::unique_ptr<GrowingTranscript>> growing_transcript(
      const zav_protocol::types::Thread& thread) const;
  // The files that transcript is read from, so that a transcript kept from
  // an earlier read is read again once one of them changes. Files that are
  // not there are named all the same. Touches no file. The default is
  // `session_file`; every source says its own.
  virtual std::vector<std::filesystem::path> data_files(
      const zav_protocol::types::Thread& thread) const;
  // How full the thread's context window is; none when the source cannot
  // tell, which is also the default.
  virtual zav_core::Result<std::optional<zav_protocol::live::ContextUsage>> context(
      const zav_protocol::types::Thread& thread) const;

 private:
  std::shared_ptr<const zav_core::Environment> m_env;
};

// The thread's session file, when it has one: the data files of a source that
// keeps each session in a file of its own.
std::vector<std::filesystem::path> session_file(const zav_protocol::types::Thread& thread);

// The SQLite database at `path` and its write-ahead log ("{path}-wal"), which
// holds the changes not yet merged into the database file.
std::vector<std::filesystem::path> database_files(const std::string& path);

// Six new importers with their default configuration (`env` read now), in
// the order pi, hermes, claude, codex, antigravity, varne.
std::vector<std::unique_ptr<Importer>> all(
    std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment());

// The importer of `kind` reading `env`; every kind has one.
std::unique_ptr<Importer> by_kind(
    ImportSource kind,
    std::shared_ptr<const zav_core::Environment> env = zav_core::process_environment());

}  // namespace zav_import
