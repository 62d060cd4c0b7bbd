#include "zavd/importing/importing.hpp"

#include "platform/memory.hpp"
#include "protocol/notifications.hpp"
#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace zavd::importing {

namespace {

using zav_core::Error;
using zav_core::Result;
using zav_core::store::Fingerprints;
using zav_core::store::ImportedThread;
using zav_core::store::ImportOutcome;
using zav_core::store::ImportPart;
using zav_core::store::Store;
using zav_import::Importer;
using zav_import::ScanCtx;
using zav_protocol::types::ImportStats;

constexpr std::string_view k_target = "zavd::importing";

struct Found {
  std::unique_ptr<Importer> importer;
  bool present = false;
};

struct Begun {
  Fingerprints known;
  int64_t run_id = 0;
};

// Keeps the scan's own error apart from the failure of the blocking task
// that ran it, which the pool reports in the outer Result.
struct ScanAttempt {
  Result<ScanCtx> result;
};

// A fresh importer for the source and whether its files are there; on the
// pool, since that looks at the file system.
net::awaitable<Result<Found>> check_presence(const std::shared_ptr<state::AppState>& state,
                                             ImportSource source, const ImporterFor& importer_for) {
  auto check = [&] {
    auto importer = importer_for(source);
    const bool present = importer->present();
    return Found{std::move(importer), present};
  };
  auto found = co_await state->blocking().run(std::move(check));
  co_return found;
}

// The first steps of the next source, taken while the source before it is
// written to the store, so that its scan runs meanwhile: whether it is there,
// its stored fingerprints (read before that write, which touches only the
// other source's rows) and the scan under way.
struct Ahead {
  ImportSource source;
  // The presence check or the read of the fingerprints failed.
  std::optional<Error> failed;
  bool present = false;
  std::optional<runtime::Queue<Result<ScanAttempt>>::Receiver> scanned;
  // Instead of a scan under way, for a run that writes in parts: the
  // importer, and the fingerprints unless there were too many to hold while
  // the source before is scanned; the scan starts when its turn comes.
  std::shared_ptr<const Importer> importer;
  std::optional<Fingerprints> known;
};

// The most fingerprints read ahead for a run in parts. Below this, reading
// them takes a few milliseconds off a run of small sources; above it, they
// would add megabytes to the scan before, which is then long enough that the
// read costs little when its turn comes.
constexpr size_t k_fingerprints_ahead = 20'000;

// The scan of a source looked at ahead, on the pool; its result goes to
// `done`. Owns all it uses, so it may outlive the run that started it.
net::awaitable<void> scan_ahead(std::shared_ptr<state::AppState> state, ImportSource source,
                                std::shared_ptr<const Importer> importer, Fingerprints known,
                                runtime::Queue<Result<ScanAttempt>>::Sender done) {
  auto scan = [&] {
    return ScanAttempt{scan_source(std::move(known), state, source, *importer, false)};
  };
  auto scanned = co_await state->blocking().run(std::move(scan));
  done.send(std::move(scanned));
}

// Starts the next source's steps up to its scan, and the scan too unless
// `scan` is false. Its store read is queued before the write of the source
// whose turn it is.
net::awaitable<Ahead> look_ahead(std::shared_ptr<state::AppState> state, ImportSource source,
                                 const ImporterFor& importer_for, bool scan = true) {
  Ahead ahead{source, std::nullopt, false, std::nullopt, nullptr, std::nullopt};
  auto found = co_await check_presence(state, source, importer_for);
  if (!found.ok()) {
    ahead.failed = std::move(found).error();
    co_return ahead;
  }
  ahead.present = found->present;
  if (!ahead.present) {
    co_return ahead;
  }
  if (!scan) {
    auto read = [source](Store& store) {
      return store.fingerprints_up_to(source, k_fingerprints_ahead);
    };
    auto known = co_await state->with_store(std::move(read));
    if (!known.ok()) {
      ahead.failed = std::move(known).error();
      co_return ahead;
    }
    ahead.importer = std::move(found->importer);
    ahead.known = std::move(*known);
    co_return ahead;
  }
  auto read = [source](Store& store) { return store.fingerprints(source); };
  auto known = co_await state->with_store(std::move(read));
  if (!known.ok()) {
    ahead.failed = std::move(known).error();
    co_return ahead;
  }
  // Each value named, and no co_await inside the spawning expression: g++ 12
  // may destroy the temporaries of such an expression twice.
  auto [done, scanned] = runtime::make_queue<Result<ScanAttempt>>();
  ahead.scanned.emplace(std::move(scanned));
  const auto ex = co_await net::this_coro::executor;
  std::shared_ptr<const Importer> importer(std::move(found->importer));
  auto task = scan_ahead(state, source, std::move(importer), std::move(*known), std::move(done));
  net::co_spawn(ex, std::move(task), runtime::log_failure(k_target, "the import scan failed"));
  co_return ahead;
}

// One scan's records on their way from the scanning thread to the store
// thread, which writes them while the scan goes on. The scan closes it with
// what it left and its agents, or with its error; the writer takes each part
// in turn. A part written goes to `dispose`: freeing records on the store
// thread, made by the pool's threads, was a fifth of the writer's time.
class PartQueue {
 public:
  explicit PartQueue(std::function<void(ImportPart)> dispose) : m_dispose(std::move(dispose)) {}

  // On the scanning thread; dropped once the writer gave up.
  void push(std::vector<ImportedThread> threads) {
    const std::lock_guard lock(m_mutex);
    if (!m_abandoned) {
      m_parts.push_back(ImportPart{std::move(threads), {}});
      m_changed.notify_one();
    }
  }

  // The scan's end; only the first call counts.
  void close(Result<ImportPart> last) {
    const std::lock_guard lock(m_mutex);
    if (m_closed) {
      return;
    }
    m_closed = true;
    if (last.ok()) {
      if (!m_abandoned) {
        m_parts.push_back(std::move(last).value());
      }
    } else {
      m_failed = std::move(last).error();
    }
    m_changed.notify_one();
  }

  // On the store thread: the next part, whole until the next call; null
  // after the last, or the scan's error.
  Result<const ImportPart*> next() {
    if (m_current) {
      m_dispose(std::move(*m_current));
      m_current.reset();
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_parts.empty() || m_closed; });
    if (!m_parts.empty()) {
      m_current.emplace(std::move(m_parts.front()));
      m_parts.pop_front();
      return &*m_current;
    }
    if (m_failed) {
      return *m_failed;
    }
    return nullptr;
  }

  // The writer stopped early: what is queued and what comes is dropped.
  void abandon() {
    const std::lock_guard lock(m_mutex);
    m_abandoned = true;
    m_parts.clear();
  }

 private:
  std::function<void(ImportPart)> m_dispose;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<ImportPart> m_parts;
  std::optional<Error> m_failed;
  bool m_closed = false;
  bool m_abandoned = false;
  // The part the writer holds; only the store thread touches it.
  std::optional<ImportPart> m_current;
};

// The scanning side's hold on a part queue: whoever drops it unclosed, the
// scan's task ending early or destroyed before it ever ran, closes the queue
// with an error, so the writer never waits for good.
class PartsSender {
 public:
  explicit PartsSender(std::shared_ptr<PartQueue> parts) : m_parts(std::move(parts)) {}
  PartsSender(PartsSender&&) noexcept = default;
  PartsSender& operator=(PartsSender&&) = delete;
  PartsSender(const PartsSender&) = delete;
  PartsSender& operator=(const PartsSender&) = delete;
  ~PartsSender() {
    if (m_parts) {
      m_parts->close(Error("the scan did not finish"));
    }
  }

  void close(Result<ImportPart> last) const { m_parts->close(std::move(last)); }
  const std::shared_ptr<PartQueue>& queue() const { return m_parts; }

 private:
  std::shared_ptr<PartQueue> m_parts;
};

// The scan of a source whose records go to `parts` as they gather, which it
// closes at its end; its result goes to `done`.
net::awaitable<void> scan_in_parts(std::shared_ptr<state::AppState> state, ImportSource source,
                                   std::shared_ptr<const Importer> importer, Fingerprints known,
                                   PartsSender parts,
                                   runtime::Queue<Result<ScanAttempt>>::Sender done) {
  auto scan = [&] {
    auto hand_on = [queue = parts.queue()](std::vector<ImportedThread> threads) {
      queue->push(std::move(threads));
    };
    Result<ScanCtx> ctx =
        scan_source(std::move(known), state, source, *importer, true, std::move(hand_on));
    if (ctx.ok()) {
      parts.close(ImportPart{std::exchange(ctx->threads, {}), std::exchange(ctx->agents, {})});
    } else {
      parts.close(ctx.error());
    }
    return ScanAttempt{std::move(ctx)};
  };
  auto scanned = co_await state->blocking().run(std::move(scan));
  if (!scanned.ok()) {
    parts.close(scanned.error());
  }
  done.send(std::move(scanned));
}

void count_outcomes(ImportStats& stats, const std::vector<ImportOutcome>& outcomes) {
  for (const ImportOutcome outcome : outcomes) {
    switch (outcome) {
      case ImportOutcome::added:
        ++stats.threads_added;
        break;
      case ImportOutcome::updated:
        ++stats.threads_updated;
        break;
      case ImportOutcome::unchanged:
        ++stats.threads_unchanged;
        break;
    }
  }
}

// Ends the run row of a source whose scan failed, and gives that failure.
net::awaitable<Error> scan_failed(const std::shared_ptr<state::AppState>& state, int64_t run_id,
                                  Error failure) {
  // Named rather than a temporary: g++ 12 destroys a temporary lambda's
  // captures twice when it sits in a co_await expression.
  auto finish_failed = [run_id, text = failure.one_line()](Store& store) {
    return store.finish_import_run(run_id, "{}", text);
  };
  ZAV_CO_TRY(co_await state->with_store(std::move(finish_failed)));
  co_return failure;
}

// The stats of a source whose records are written, after its run row is
// ended with them.
net::awaitable<Result<ImportStats>> import_done(const std::shared_ptr<state::AppState>& state,
                                                int64_t run_id, ImportStats stats,
                                                const std::vector<ImportOutcome>& outcomes) {
  count_outcomes(stats, outcomes);
  auto finish = [run_id, json = stats.to_store()](Store& store) {
    return store.finish_import_run(run_id, json, std::nullopt);
  };
  ZAV_CO_TRY(co_await state->with_store(std::move(finish)));
  co_return stats;
}

// A present source's scan and write at once: the scan on the pool hands its
// records on as they gather, and one store call writes them as they come.
// Once the scan is under way, the next source's fingerprints are read (see
// `look_ahead`): only this write stands between that read and the store.
net::awaitable<Result<ImportStats>> import_in_parts(std::shared_ptr<state::AppState> state,
                                                    ImportSource source,
                                                    std::shared_ptr<const Importer> importer,
                                                    Fingerprints known, int64_t run_id,
                                                    std::optional<ImportSource> next,
                                                    const ImporterFor& importer_for,
                                                    std::optional<Ahead>& upcoming) {
  auto parts = std::make_shared<PartQueue>([state](ImportPart part) {
    state->blocking().post(
        [spent = std::make_shared<ImportPart>(std::move(part))]() mutable { spent.reset(); });
  });
  // Each value named, and no co_await inside the spawning expression: g++ 12
  // may destroy the temporaries of such an expression twice.
  auto [done, scanned] = runtime::make_queue<Result<ScanAttempt>>();
  const auto ex = co_await net::this_coro::executor;
  PartsSender sender(parts);
  auto task = scan_in_parts(state, source, std::move(importer), std::move(known), std::move(sender),
                            std::move(done));
  net::co_spawn(ex, std::move(task), runtime::log_failure(k_target, "the import scan failed"));
  // With nobody listening, no progress text can come out of order. The next
  // source's scan itself waits for its turn: two scans' records at once
  // would only add up.
  if (next && *next != source && !state->has_listeners()) {
    auto ahead = co_await look_ahead(state, *next, importer_for, false);
    upcoming.emplace(std::move(ahead));
  }
  auto write = [parts](Store& store) {
    auto outcomes = store.apply_import([&parts] { return parts->next(); });
    if (!outcomes.ok()) {
      parts->abandon();
    }
    return outcomes;
  };
  auto outcomes = co_await state->with_store(std::move(write));
  auto got = co_await scanned.recv();
  if (!got) {
    co_return co_await scan_failed(state, run_id, Error("the scan did not finish"));
  }
  if (!got->ok()) {
    co_return std::move(*got).error();
  }
  if (!(*got)->result.ok()) {
    co_return co_await scan_failed(state, run_id, std::move((*got)->result).error());
  }
  if (!outcomes.ok()) {
    co_return std::move(outcomes).error();
  }
  co_return co_await import_done(state, run_id, std::move((*got)->result->stats), *outcomes);
}

// The steps of one source from the presence check to the finished row. The
// stats of a source that is absent are all zero; an error is the source's
// failure, whatever step it came from.
net::awaitable<Result<ImportStats>> import_source(std::shared_ptr<state::AppState> state,
                                                  ImportSource source,
                                                  const ImporterFor& importer_for,
                                                  std::optional<Ahead> mine,
                                                  std::optional<ImportSource> next,
                                                  std::optional<Ahead>& upcoming, bool in_parts) {
  int64_t run_id = 0;
  std::optional<Result<ScanAttempt>> attempt;
  if (mine) {
    if (mine->failed) {
      co_return std::move(*mine->failed);
    }
    if (!mine->present) {
      co_return ImportStats{};
    }
    if (mine->importer) {
      // Looked at ahead for a run in parts: the fingerprints, if not read
      // then, and the new row under one hold of the store mutex.
      auto begin = [source, known = std::move(mine->known)](Store& store) mutable -> Result<Begun> {
        if (!known) {
          ZAV_TRY_ASSIGN(Fingerprints read, store.fingerprints(source));
          known.emplace(std::move(read));
        }
        ZAV_TRY_ASSIGN(int64_t id, store.begin_import_run(source));
        return Begun{std::move(*known), id};
      };
      auto begun = co_await state->with_store(std::move(begin));
      if (!begun.ok()) {
        co_return std::move(begun).error();
      }
      co_return co_await import_in_parts(state, source, std::move(mine->importer),
                                         std::move(begun->known), begun->run_id, next, importer_for,
                                         upcoming);
    }
    auto begin_run = [source](Store& store) { return store.begin_import_run(source); };
    auto begun = co_await state->with_store(std::move(begin_run));
    if (!begun.ok()) {
      co_return std::move(begun).error();
    }
    run_id = *begun;
    auto got = co_await mine->scanned->recv();
    if (got) {
      attempt.emplace(std::move(*got));
    } else {
      attempt.emplace(Error("the scan did not finish"));
    }
  } else {
    auto found = co_await check_presence(state, source, importer_for);
    if (!found.ok()) {
      co_return std::move(found).error();
    }
    if (!found->present) {
      co_return ImportStats{};
    }

    // Fingerprints and the new row under one hold of the store mutex.
    // Named: g++ 12 destroys temporaries of a co_await expression twice.
    auto begin = [source](Store& store) -> Result<Begun> {
      ZAV_TRY_ASSIGN(Fingerprints known, store.fingerprints(source));
      ZAV_TRY_ASSIGN(int64_t id, store.begin_import_run(source));
      return Begun{std::move(known), id};
    };
    auto begun = co_await state->with_store(std::move(begin));
    if (!begun.ok()) {
      co_return std::move(begun).error();
    }
    run_id = begun->run_id;
    if (in_parts) {
      std::shared_ptr<const Importer> importer(std::move(found->importer));
      co_return co_await import_in_parts(state, source, std::move(importer),
                                         std::move(begun->known), run_id, next, importer_for,
                                         upcoming);
    }
    const Importer& importer = *found->importer;

    // The scan may take a while; it holds no store mutex, so clients keep
    // reading meanwhile.
    auto scan = [&] {
      return ScanAttempt{scan_source(std::move(begun->known), state, source, importer)};
    };
    auto scanned = co_await state->blocking().run(std::move(scan));
    attempt.emplace(std::move(scanned));
  }
  Result<ScanAttempt>& scanned = *attempt;
  if (!scanned.ok()) {
    co_return std::move(scanned).error();
  }
  if (!scanned->result.ok()) {
    co_return co_await scan_failed(state, run_id, std::move(scanned->result).error());
  }
  ScanCtx ctx = std::move(scanned->result).value();

  // With nobody listening, no progress text can come out of order: the next
  // source's scan may then run while this one's threads are written. Not
  // when there are none: the two scans' memory would only add up.
  if (next && *next != source && !ctx.threads.empty() && !state->has_listeners()) {
    auto ahead = co_await look_ahead(state, *next, importer_for);
    upcoming.emplace(std::move(ahead));
  }
  auto outcomes = co_await state->with_store(
      [&ctx](Store& store) { return store.apply_import(ctx.threads, ctx.agents); });
  if (!outcomes.ok()) {
    co_return std::move(outcomes).error();
  }
  co_return co_await import_done(state, run_id, std::move(ctx.stats), *outcomes);
}

net::awaitable<ImportRun> import_one(std::shared_ptr<state::AppState> state, ImportSource source,
                                     const ImporterFor& importer_for, std::optional<Ahead> mine,
                                     std::optional<ImportSource> next,
                                     std::optional<Ahead>& upcoming, bool in_parts) {
  const auto started = state->clock().monotonic();
  emit_progress(*state, source, "scanning");
  auto outcome = co_await import_source(state, source, importer_for, std::move(mine), next,
                                        upcoming, in_parts);

  ImportRun report;
  report.source = source;
  if (outcome.ok()) {
    report.stats = std::move(outcome).value();
    const ImportStats& s = report.stats;
    emit_progress(*state, source,
                  fmt::format("{} threads ({} new, {} updated), {} agents", s.threads_seen,
                              s.threads_added, s.threads_updated, s.agents_seen));
  } else {
    // The stats stay zero even when the scan itself had worked.
    std::string text = outcome.error().one_line();
    zav_core::log::warn(k_target, "import failed: " + text, {{"source", source.wire_name()}});
    emit_progress(*state, source, "failed: " + text);
    report.error = std::move(text);
  }
  report.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(state->clock().monotonic() - started)
          .count();
  co_return report;
}

}  // namespace

ImporterFor importers_reading(std::shared_ptr<const zav_core::Environment> env) {
  return [env = std::move(env)](ImportSource source) { return zav_import::by_kind(source, env); };
}

net::awaitable<std::vector<ImportRun>> run(std::shared_ptr<state::AppState> state,
                                           std::vector<ImportSource> sources,
                                           ImporterFor importer_for, std::function<void()> started,
                                           Afterwards afterwards) {
  if (!importer_for) {
    importer_for = importers_reading(state->shared_environment());
  }
  auto guard = co_await state->import_lock().lock();
  if (started) {
    started();
  }
  if (sources.empty()) {
    sources.assign(ImportSource::all.begin(), ImportSource::all.end());
  }
  std::vector<ImportRun> reports;
  std::optional<Ahead> ahead;
  for (size_t i = 0; i < sources.size(); ++i) {
    std::optional<Ahead> mine = std::exchange(ahead, std::nullopt);
    const std::optional<ImportSource> next =
        i + 1 < sources.size() ? std::optional(sources[i + 1]) : std::nullopt;
    reports.push_back(co_await import_one(state, sources[i], importer_for, std::move(mine), next,
                                          ahead, afterwards == Afterwards::process_ends));
  }
  // The scans' records are gone by now, but glibc keeps what they freed in
  // the pool threads' arenas. Once per run: each source's scan reuses what
  // the one before freed, and a trim costs tens of milliseconds after a
  // large one.
  if (afterwards == Afterwards::return_memory) {
    auto trim = [] {
      platform::return_free_memory();
      return true;
    };
    (void)co_await state->blocking().run(std::move(trim));
  }
  state->broadcast(
      zav_protocol::notify::import_finished(zav_protocol::types::ImportReport{reports}));
  co_return reports;
}

void emit_progress(state::AppState& state, ImportSource source, std::string message) {
  // A scan reports every session file; with nobody listening, building each
  // notification only to drop it is most of a large unchanged scan's work.
  if (!state.has_listeners()) {
    return;
  }
  state.broadcast(zav_protocol::notify::import_progress(
      zav_protocol::notify::ImportProgress{source, std::move(message)}));
}

Result<ScanCtx> scan_source(Fingerprints known, const std::shared_ptr<state::AppState>& state,
                            ImportSource source, const Importer& importer, bool report,
                            zav_import::PartFn parts) {
  ScanCtx ctx =
      ScanCtx(std::move(known))
          // Session files are read on as many pool threads as there are cores.
          .on_spread([state](size_t n, const std::function<void(size_t)>& job) {
            state->blocking().spread(n, job, std::max(1u, std::thread::hardware_concurrency()));
          });
  if (report) {
    ctx = std::move(ctx).on_progress(
        [state, source](std::string_view text) {
          emit_progress(*state, source, std::string(text));
        },
        [state] { return state->has_listeners(); });
  }
  if (parts) {
    ctx = std::move(ctx).on_part(std::move(parts));
  }
  ctx.memo_dir = state->data_dir() / "import-cache";
  ZAV_TRY(importer.scan(ctx));
  return ctx;
}

Result<SourceStatus> source_status(Store& store, ImportSource source,
                                   const std::shared_ptr<const zav_core::Environment>& env) {
  const auto importer = zav_import::by_kind(source, env);
  ZAV_TRY_ASSIGN(const auto counts, store.source_counts(source));
  SourceStatus status;
  status.source = source;
  status.found = importer->present();
  for (const auto& path : importer->paths()) {
    status.paths.push_back(zav_core::paths::display(path));
  }
  status.thread_count = counts.threads;
  status.agent_count = counts.agents;
  ZAV_TRY_ASSIGN(status.last_import_at, store.last_import_at(source));
  return status;
}

Result<std::vector<SourceStatus>> source_statuses(
    Store& store, const std::shared_ptr<const zav_core::Environment>& env) {
  std::vector<SourceStatus> out;
  for (const ImportSource source : ImportSource::all) {
    ZAV_TRY_ASSIGN(SourceStatus status, source_status(store, source, env));
    out.push_back(std::move(status));
  }
  return out;
}

}  // namespace zavd::importing
