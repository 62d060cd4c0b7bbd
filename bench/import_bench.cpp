// The import over a large home (made by make_codex_home.py and
// make_claude_sessions.py from the real ones in the fixtures):
//
//   build/bench/bin/import_bench HOME ZAVD [CCUSAGE]
//
// HOME holds ".codex", and ".claude" when the claude part is wanted. Measured,
// each the median of five runs:
//   - in this process, with the store in a folder of its own: the codex
//     importer's scan and `apply_import`, first into an empty store, then
//     again with nothing changed, then after one rollout was touched; the same
//     for the rollout walk (a home without state database whose "sessions"
//     folder links to the same rollouts), and, for scale, one status call per
//     rollout file, the least an unchanged re-import can do;
//   - the program: `ZAVD --data-dir D import codex` on a fresh data folder and
//     again unchanged, with its wall time and peak resident memory.
// With ".claude" there too, the codex and claude sources together:
//   - the daemon's own import run (`zavd::importing::run` on a fresh state,
//     store writes, progress notifications and the blocking pool included),
//     first and unchanged;
//   - the program: `ZAVD import codex claude`, first and unchanged;
//   - CCUSAGE (the ccusage program, `daily --json --offline`, pointed at the
//     same home with CLAUDE_CONFIG_DIR and CODEX_HOME), the scan the owners
//     already run over these files, timed in turn with ours.
// Fails when the program's unchanged codex re-import takes 0.3 s or more and,
// with CCUSAGE, when the daemon's first import of both sources takes longer
// than ccusage's scan or an unchanged one takes 10% of it or more.

#include "program_run.hpp"
#include "support/async.hpp"
#include "zav_import/codex.hpp"
#include "zav_store/store.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/state/state.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zav_core::store::Store;
using zav_import::ScanCtx;
using zav_import::codex::CodexHome;
using zav_import::codex::CodexImporter;
using zav_protocol::types::ImportSource;

constexpr int k_runs = 5;
constexpr double k_limit_seconds = 0.3;
// ccusage's scan against our import of the same home.
constexpr double k_first_ratio = 1.0;
constexpr double k_unchanged_ratio = 0.1;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Counts {
  uint32_t seen = 0;
  uint32_t added = 0;
  uint32_t updated = 0;
  uint32_t unchanged = 0;
};

// One import run of the codex source as the daemon makes it, minus the
// notifications: fingerprints, scan, apply.
Counts import_once(Store& store, const fs::path& codex) {
  auto known = store.fingerprints(ImportSource::codex);
  if (!known.ok()) {
    die(known.error().one_line());
  }
  ScanCtx ctx(std::move(*known));
  const CodexImporter importer({CodexHome{codex, std::nullopt}});
  if (auto scanned = importer.scan(ctx); !scanned.ok()) {
    die(scanned.error().one_line());
  }
  auto outcomes = store.apply_import(ctx.threads, ctx.agents);
  if (!outcomes.ok()) {
    die(outcomes.error().one_line());
  }
  Counts counts{ctx.stats.threads_seen, 0, 0, ctx.stats.threads_unchanged};
  for (const auto outcome : *outcomes) {
    switch (outcome) {
      case zav_core::store::ImportOutcome::added:
        ++counts.added;
        break;
      case zav_core::store::ImportOutcome::updated:
        ++counts.updated;
        break;
      case zav_core::store::ImportOutcome::unchanged:
        ++counts.unchanged;
        break;
    }
  }
  return counts;
}

std::vector<fs::path> rollouts(const fs::path& codex) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(codex / "sessions")) {
    if (entry.is_regular_file()) {
      out.push_back(entry.path());
    }
  }
  return out;
}

struct Phases {
  double first = 0;
  double unchanged = 0;
  double touched = 0;
  Counts last;
};

// First import, unchanged re-import and one touched rollout, five times each
// on fresh stores.
Phases measure(const fs::path& codex, const fs::path& scratch, const fs::path& touch_me) {
  Phases out;
  std::vector<double> first;
  std::vector<double> unchanged;
  std::vector<double> touched;
  for (int run = 0; run < k_runs; ++run) {
    const fs::path folder = scratch / fmt::format("store-{}", run);
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto store = Store::open((folder / "zav.db").string());
    if (!store.ok()) {
      die(store.error().one_line());
    }
    auto start = std::chrono::steady_clock::now();
    const Counts added = import_once(*store, codex);
    first.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    const Counts same = import_once(*store, codex);
    unchanged.push_back(seconds_since(start));
    fs::last_write_time(touch_me, fs::last_write_time(touch_me) + std::chrono::seconds(1));
    start = std::chrono::steady_clock::now();
    out.last = import_once(*store, codex);
    touched.push_back(seconds_since(start));
    if (added.added != added.seen || same.unchanged != same.seen || out.last.updated != 1) {
      die(fmt::format("unexpected counts: {} added of {}, {} unchanged of {}, {} updated",
                      added.added, added.seen, same.unchanged, same.seen, out.last.updated));
    }
  }
  out.first = median(first);
  out.unchanged = median(unchanged);
  out.touched = median(touched);
  return out;
}

using zav_bench::ProgramRun;
using zav_bench::run_program;

ProgramRun run_program(const std::string& zavd, const fs::path& data, const fs::path& home) {
  return run_program({zavd, "--data-dir", data.string(), "import", "codex"},
                     {{"HOME", home.string()}, {"CODEX_HOME", (home / ".codex").string()}},
                     zavd + " import codex");
}

std::vector<std::pair<std::string, std::string>> both_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"CODEX_HOME", (home / ".codex").string()},
          {"CLAUDE_CONFIG_DIR", (home / ".claude").string()}};
}

// The daemon's import run of `sources` on a state of its own, as the
// `import` command makes it; the counts of the reports together.
std::pair<double, Counts> daemon_import(const std::shared_ptr<zavd::state::AppState>& state,
                                        std::vector<ImportSource> sources) {
  const auto start = std::chrono::steady_clock::now();
  zavd::importing::ImporterFor importers =
      zavd::importing::importers_reading(state->shared_environment());
  auto reports =
      zav_test::run_sync(zavd::importing::run(state, std::move(sources), std::move(importers)));
  const double took = seconds_since(start);
  Counts counts;
  for (const auto& report : reports) {
    if (report.error) {
      die(fmt::format("importing {}: {}", report.source.wire_name(), *report.error));
    }
    counts.seen += report.stats.threads_seen;
    counts.added += report.stats.threads_added;
    counts.updated += report.stats.threads_updated;
    counts.unchanged += report.stats.threads_unchanged;
  }
  return {took, counts};
}

struct BothSources {
  double claude_first = 0;
  double claude_unchanged = 0;
  double daemon_first = 0;
  double daemon_unchanged = 0;
  double program_first = 0;
  double program_unchanged = 0;
  double ccusage = 0;
  uint32_t threads = 0;
  uint64_t bytes = 0;
};

// Our import of codex and claude and, when there is one, ccusage's scan, in
// turn, so both meet the same load on the machine.
BothSources measure_both(const fs::path& home, const fs::path& scratch, const std::string& zavd,
                         const std::string& ccusage) {
  zavd::runtime::BlockingPool pool;
  std::vector<double> claude_first;
  std::vector<double> claude_unchanged;
  std::vector<double> daemon_first;
  std::vector<double> daemon_unchanged;
  std::vector<double> program_first;
  std::vector<double> program_unchanged;
  std::vector<double> scans;
  BothSources out;
  for (int run = 0; run < k_runs; ++run) {
    if (!ccusage.empty()) {
      scans.push_back(
          run_program({ccusage, "daily", "--json", "--offline"}, both_env(home), "ccusage daily")
              .seconds);
    }
    {
      const fs::path data = scratch / fmt::format("claude-state-{}", run);
      auto state = zavd::app::open_state(data, pool);
      if (!state.ok()) {
        die(state.error().one_line());
      }
      claude_first.push_back(daemon_import(*state, {ImportSource::claude}).first);
      claude_unchanged.push_back(daemon_import(*state, {ImportSource::claude}).first);
    }
    {
      const fs::path data = scratch / fmt::format("both-state-{}", run);
      auto state = zavd::app::open_state(data, pool);
      if (!state.ok()) {
        die(state.error().one_line());
      }
      const std::vector<ImportSource> both = {ImportSource::codex, ImportSource::claude};
      const auto [first, added] = daemon_import(*state, both);
      const auto [again, same] = daemon_import(*state, both);
      if (added.added != added.seen || same.unchanged != same.seen || same.seen != added.seen) {
        die(fmt::format("unexpected counts: {} added of {}, {} unchanged of {}", added.added,
                        added.seen, same.unchanged, same.seen));
      }
      out.threads = added.seen;
      daemon_first.push_back(first);
      daemon_unchanged.push_back(again);
    }
    const fs::path data = scratch / fmt::format("both-data-{}", run);
    const std::vector<std::string> args = {zavd,     "--data-dir", data.string(),
                                           "import", "codex",      "claude"};
    program_first.push_back(run_program(args, both_env(home), "zavd import").seconds);
    program_unchanged.push_back(run_program(args, both_env(home), "zavd import").seconds);
  }
  for (const char* folder : {".codex/sessions", ".claude/projects"}) {
    for (const auto& entry : fs::recursive_directory_iterator(home / folder)) {
      if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
        out.bytes += entry.file_size();
      }
    }
  }
  out.claude_first = median(claude_first);
  out.claude_unchanged = median(claude_unchanged);
  out.daemon_first = median(daemon_first);
  out.daemon_unchanged = median(daemon_unchanged);
  out.program_first = median(program_first);
  out.program_unchanged = median(program_unchanged);
  out.ccusage = scans.empty() ? 0 : median(scans);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    die("usage: import_bench HOME ZAVD [CCUSAGE]");
  }
  const std::string ccusage = argc == 4 ? argv[3] : "";
  const fs::path home = fs::absolute(argv[1]);
  const fs::path codex = home / ".codex";
  const std::string zavd = argv[2];
  if (!fs::exists(codex / "state_5.sqlite")) {
    die("no codex home at " + codex.string() + " (make it with bench/make_codex_home.py)");
  }
  // Project roots stop at the home the sessions belong to.
  ::setenv("HOME", home.c_str(), 1);
  const fs::path scratch = home.parent_path() / "import-bench-scratch";
  fs::remove_all(scratch);
  fs::create_directories(scratch);

  // The program first: a child's peak memory counts what its parent held when
  // it was started.
  std::vector<double> program_first;
  std::vector<double> program_again;
  long rss_first = 0;
  long rss_again = 0;
  for (int run = 0; run < k_runs; ++run) {
    const fs::path data = scratch / fmt::format("data-{}", run);
    const ProgramRun first = run_program(zavd, data, home);
    const ProgramRun again = run_program(zavd, data, home);
    program_first.push_back(first.seconds);
    program_again.push_back(again.seconds);
    rss_first = std::max(rss_first, first.max_rss_kb);
    rss_again = std::max(rss_again, again.max_rss_kb);
  }

  const auto files = rollouts(codex);
  std::vector<double> stats;
  for (int run = 0; run < k_runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& file : files) {
      struct stat st {};
      ::stat(file.c_str(), &st);
    }
    stats.push_back(seconds_since(start));
  }

  const Phases state = measure(codex, scratch, files.front());
  // A home without state database, sharing the rollouts through its
  // "sessions" link.
  const fs::path walk_home = scratch / "walk-home";
  fs::create_directories(walk_home);
  fs::create_directory_symlink(codex / "sessions", walk_home / "sessions");
  const Phases walk = measure(walk_home, scratch, files.back());
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);

  fs::remove_all(scratch);

  const double again = median(program_again);
  std::printf("codex import of %zu sessions (median of %d runs)\n", files.size(), k_runs);
  std::printf("  %-52s %8.3f s\n", "one stat per rollout file (the floor)", median(stats));
  std::printf("  %-52s %8.3f s\n", "state database: first import", state.first);
  std::printf("  %-52s %8.3f s\n", "state database: re-import unchanged", state.unchanged);
  std::printf("  %-52s %8.3f s\n", "state database: one rollout touched", state.touched);
  std::printf("  %-52s %8.3f s\n", "rollout walk: first import", walk.first);
  std::printf("  %-52s %8.3f s\n", "rollout walk: re-import unchanged", walk.unchanged);
  std::printf("  %-52s %8.3f s\n", "rollout walk: one rollout touched", walk.touched);
  std::printf("  %-52s %8.1f MB\n", "peak memory of this process", self.ru_maxrss / 1024.0);
  std::printf("  %-52s %8.3f s  %6.1f MB\n", "zavd import codex, fresh data folder",
              median(program_first), rss_first / 1024.0);
  std::printf("  %-52s %8.3f s  %6.1f MB\n", "zavd import codex, unchanged", again,
              rss_again / 1024.0);
  bool failed = false;
  if (again >= k_limit_seconds) {
    std::fprintf(stderr, "import_bench: an unchanged re-import took %.3f s (limit %.1f s)\n", again,
                 k_limit_seconds);
    failed = true;
  }
  if (!fs::exists(home / ".claude/projects")) {
    return failed ? 1 : 0;
  }

  fs::create_directories(scratch);
  const BothSources both = measure_both(home, scratch, zavd, ccusage);
  fs::remove_all(scratch);
  std::printf(
      "codex and claude: %u threads, %.0f MB of session files (median of %d runs, %u cores)\n",
      both.threads, both.bytes / 1e6, k_runs, std::thread::hardware_concurrency());
  std::printf("  %-52s %8.3f s\n", "daemon import run, claude alone: first", both.claude_first);
  std::printf("  %-52s %8.3f s\n", "daemon import run, claude alone: unchanged",
              both.claude_unchanged);
  std::printf("  %-52s %8.3f s\n", "daemon import run: first", both.daemon_first);
  std::printf("  %-52s %8.3f s\n", "daemon import run: unchanged", both.daemon_unchanged);
  std::printf("  %-52s %8.3f s\n", "zavd import codex claude, fresh data folder",
              both.program_first);
  std::printf("  %-52s %8.3f s\n", "zavd import codex claude, unchanged", both.program_unchanged);
  if (ccusage.empty()) {
    std::printf("  (no ccusage given: nothing to compare with)\n");
    return failed ? 1 : 0;
  }
  std::printf("  %-52s %8.3f s\n", "ccusage daily --json --offline", both.ccusage);
  std::printf("  %-52s %8.2f (limit %.2f)\n", "first import / ccusage",
              both.daemon_first / both.ccusage, k_first_ratio);
  std::printf("  %-52s %8.2f (limit %.2f)\n", "unchanged import / ccusage",
              both.daemon_unchanged / both.ccusage, k_unchanged_ratio);
  if (both.daemon_first > k_first_ratio * both.ccusage) {
    std::fprintf(stderr, "import_bench: the first import took longer than ccusage's scan\n");
    failed = true;
  }
  if (both.daemon_unchanged >= k_unchanged_ratio * both.ccusage) {
    std::fprintf(stderr, "import_bench: an unchanged import took 10%% of ccusage's scan or more\n");
    failed = true;
  }
  return failed ? 1 : 0;
}
