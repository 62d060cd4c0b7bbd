// The codex import over a large codex home (made by make_codex_home.py from
// the real one in the fixtures):
//
//   build/bench/bin/import_bench HOME ZAVD
//
// HOME holds ".codex". Measured, each the median of five runs:
//   - in this process, with the store in a folder of its own: the importer's
//     scan and `apply_import`, first into an empty store, then again with
//     nothing changed, then after one rollout was touched; the same for the
//     rollout walk (a home without state database whose "sessions" folder
//     links to the same rollouts), and, for scale, one status call per
//     rollout file, the least an unchanged re-import can do;
//   - the program: `ZAVD --data-dir D import codex` on a fresh data folder and
//     again unchanged, with its wall time and peak resident memory.
// Fails when the program's unchanged re-import takes 0.3 s or more.

#include "zav_core/store/store.hpp"
#include "zav_import/codex.hpp"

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
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zav_core::store::Store;
using zav_import::ScanCtx;
using zav_import::codex::CodexHome;
using zav_import::codex::CodexImporter;
using zav_protocol::types::ImportSource;

constexpr int k_runs = 5;
constexpr double k_limit_seconds = 0.3;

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

struct ProgramRun {
  double seconds = 0;
  long max_rss_kb = 0;
};

ProgramRun run_program(const std::string& zavd, const fs::path& data, const fs::path& home) {
  const std::string home_env = "HOME=" + home.string();
  const std::string codex_env = "CODEX_HOME=" + (home / ".codex").string();
  std::vector<std::string> env_text = {home_env, codex_env};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("HOME=") && !entry.starts_with("CODEX_HOME=")) {
      env_text.emplace_back(entry);
    }
  }
  std::vector<char*> env;
  for (auto& entry : env_text) {
    env.push_back(entry.data());
  }
  env.push_back(nullptr);
  std::string data_text = data.string();
  std::vector<std::string> args_text = {zavd, "--data-dir", data_text, "import", "codex"};
  std::vector<char*> args;
  for (auto& arg : args_text) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, zavd.c_str(), &actions, nullptr, args.data(), env.data()) != 0) {
    die("cannot start " + zavd);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(zavd + " import codex failed");
  }
  return ProgramRun{seconds_since(start), usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    die("usage: import_bench HOME ZAVD");
  }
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
  if (again >= k_limit_seconds) {
    std::fprintf(stderr, "import_bench: an unchanged re-import took %.3f s (limit %.1f s)\n", again,
                 k_limit_seconds);
    return 1;
  }
  return 0;
}
