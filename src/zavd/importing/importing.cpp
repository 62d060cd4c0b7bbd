#include "zavd/importing/importing.hpp"

#include "platform/memory.hpp"
#include "protocol/notifications.hpp"
#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"
#include "zavd/runtime/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace zavd::importing {

namespace {

using zav_core::Error;
using zav_core::Result;
using zav_core::store::Fingerprints;
using zav_core::store::ImportOutcome;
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
};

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

// Starts the next source's steps up to its scan. Its store read is queued
// before the write of the source whose turn it is.
net::awaitable<Ahead> look_ahead(std::shared_ptr<state::AppState> state, ImportSource source,
                                 const ImporterFor& importer_for) {
  Ahead ahead{source, std::nullopt, false, std::nullopt};
  auto found = co_await check_presence(state, source, importer_for);
  if (!found.ok()) {
    ahead.failed = std::move(found).error();
    co_return ahead;
  }
  ahead.present = found->present;
  if (!ahead.present) {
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
  net::co_spawn(ex, std::move(task), net::detached);
  co_return ahead;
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

// The steps of one source from the presence check to the finished row. The
// stats of a source that is absent are all zero; an error is the source's
// failure, whatever step it came from.
net::awaitable<Result<ImportStats>> import_source(
    std::shared_ptr<state::AppState> state, ImportSource source, const ImporterFor& importer_for,
    std::optional<Ahead> mine, std::optional<ImportSource> next, std::optional<Ahead>& upcoming) {
  int64_t run_id = 0;
  std::optional<Result<ScanAttempt>> attempt;
  if (mine) {
    if (mine->failed) {
      co_return std::move(*mine->failed);
    }
    if (!mine->present) {
      co_return ImportStats{};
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
    const Importer& importer = *found->importer;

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
    Error failure = std::move(scanned->result).error();
    // Named rather than a temporary: g++ 12 destroys a temporary lambda's
    // captures twice when it sits in a co_await expression.
    auto finish_failed = [run_id, text = failure.one_line()](Store& store) {
      return store.finish_import_run(run_id, "{}", text);
    };
    auto finished = co_await state->with_store(std::move(finish_failed));
    if (!finished.ok()) {
      co_return std::move(finished).error();
    }
    co_return failure;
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
  ImportStats stats = std::move(ctx.stats);
  count_outcomes(stats, *outcomes);

  auto finish = [run_id, json = stats.to_store()](Store& store) {
    return store.finish_import_run(run_id, json, std::nullopt);
  };
  auto finished = co_await state->with_store(std::move(finish));
  if (!finished.ok()) {
    co_return std::move(finished).error();
  }
  co_return stats;
}

net::awaitable<ImportRun> import_one(std::shared_ptr<state::AppState> state, ImportSource source,
                                     const ImporterFor& importer_for, std::optional<Ahead> mine,
                                     std::optional<ImportSource> next,
                                     std::optional<Ahead>& upcoming) {
  const auto started = state->clock().monotonic();
  emit_progress(*state, source, "scanning");
  auto outcome =
      co_await import_source(state, source, importer_for, std::move(mine), next, upcoming);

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
    reports.push_back(
        co_await import_one(state, sources[i], importer_for, std::move(mine), next, ahead));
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
                            ImportSource source, const Importer& importer, bool report) {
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
