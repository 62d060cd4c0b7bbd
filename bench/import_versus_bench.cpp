// Our import as a whole process against ccusage's scan of the same files, and
// our unchanged re-import against the least it can do, in one run:
//
//   build/bench/bin/import_versus_bench HOME ZAVD CCUSAGE [RUNS]
//
// HOME holds ".codex" (with its state database) and ".claude", as
// make_codex_home.py and make_claude_sessions.py make them. Each pair runs in
// turn, A B A B ..., each program started fresh on a warm cache; a pair's
// figure is the median of the per-pair ratios A/B, which keeps it fair while
// the machine's speed drifts. RUNS pairs each (default 9).
//   - First import of claude alone, codex alone (from its state database, and
//     walking its rollouts in a home without one whose "sessions" links to
//     the same files) and both: `ZAVD --data-dir FRESH import SOURCES`
//     against `CCUSAGE [claude|codex] daily --json --offline`, which reads the
//     same session files. Fails above 0.5.
//   - Unchanged re-import of both: `ZAVD --data-dir D import codex claude` on
//     a data folder that has them, against the floor: a process that walks
//     both session folders and takes one status call per session file, on
//     one thread. Fails above 1.2, or when the re-import's peak resident
//     memory passes 64 MB.
// `--floor HOME` is that floor (this program started again).

#include "program_run.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zav_bench::ProgramRun;
using zav_bench::run_program;

constexpr double k_first_ratio = 0.5;
constexpr double k_unchanged_ratio = 1.2;
constexpr double k_unchanged_mb = 64;

[[noreturn]] void die(const std::string& what) { zav_bench::die("import_versus_bench", what); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Walks `dir` (a descriptor this call owns) and takes the status of every
// file named "*.jsonl" below it; the count of those files.
size_t stat_below(int dir) {
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return 0;
  }
  size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (entry->d_type == DT_DIR) {
      const int sub = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) {
        count += stat_below(sub);
      }
    } else if (name.ends_with(".jsonl")) {
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, 0) == 0) {
        ++count;
      }
    }
  }
  ::closedir(listing);
  return count;
}

int floor_main(const fs::path& home) {
  size_t count = 0;
  for (const char* folder : {".codex/sessions", ".claude/projects"}) {
    const int dir = ::open((home / folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      count += stat_below(dir);
    }
  }
  std::printf("%zu\n", count);
  return count > 0 ? 0 : 1;
}

using Env = std::vector<std::pair<std::string, std::string>>;

Env home_env(const fs::path& home, const fs::path& codex_home) {
  return {{"HOME", home.string()},
          {"CODEX_HOME", codex_home.string()},
          {"CLAUDE_CONFIG_DIR", (home / ".claude").string()}};
}

struct Side {
  std::vector<std::string> args;
  Env env;
  // Run before each start, untimed: a fresh data folder for a first import.
  std::function<void()> before;
};

struct Pair {
  double a = 0;
  double b = 0;
  double ratio = 0;
  long a_rss_kb = 0;
};

Pair side_by_side(const Side& a, const Side& b, int runs, const std::string& what) {
  std::vector<double> as;
  std::vector<double> bs;
  std::vector<double> ratios;
  long rss = 0;
  // One of each first, not counted: the cache then holds what both read.
  for (int run = -1; run < runs; ++run) {
    if (a.before) {
      a.before();
    }
    const ProgramRun ours = run_program(a.args, a.env, what + " (ours)");
    if (b.before) {
      b.before();
    }
    const ProgramRun theirs = run_program(b.args, b.env, what + " (baseline)");
    if (run < 0) {
      continue;
    }
    as.push_back(ours.seconds);
    bs.push_back(theirs.seconds);
    ratios.push_back(ours.seconds / theirs.seconds);
    rss = std::max(rss, ours.max_rss_kb);
  }
  return Pair{median(as), median(bs), median(ratios), rss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--floor") {
    return floor_main(argv[2]);
  }
  if (argc != 4 && argc != 5) {
    die("usage: import_versus_bench HOME ZAVD CCUSAGE [RUNS]");
  }
  const fs::path home = fs::absolute(argv[1]);
  const std::string zavd = argv[2];
  const std::string ccusage = argv[3];
  const int runs = argc == 5 ? std::max(1, std::atoi(argv[4])) : 9;
  if (!fs::exists(home / ".codex/state_5.sqlite") || !fs::exists(home / ".claude/projects")) {
    die("no codex and claude home at " + home.string());
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path scratch = home.parent_path() / "import-versus-scratch";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // A codex home without state database whose rollouts are the same files.
  const fs::path walk_codex = scratch / "walk-codex";
  fs::create_directories(walk_codex);
  fs::create_directory_symlink(home / ".codex/sessions", walk_codex / "sessions");

  const fs::path fresh = scratch / "fresh";
  const auto fresh_folder = [&] { fs::remove_all(fresh); };
  const auto import = [&](const fs::path& data, std::vector<std::string> sources) {
    std::vector<std::string> args = {zavd, "--data-dir", data.string(), "import"};
    args.insert(args.end(), sources.begin(), sources.end());
    return args;
  };
  const auto scan = [&](std::vector<std::string> words) {
    std::vector<std::string> args = {ccusage};
    args.insert(args.end(), words.begin(), words.end());
    for (const char* word : {"daily", "--json", "--offline"}) {
      args.emplace_back(word);
    }
    return args;
  };
  const Env env = home_env(home, home / ".codex");

  struct Row {
    std::string name;
    Pair pair;
  };
  std::vector<Row> firsts;
  firsts.push_back(
      {"claude", side_by_side({import(fresh, {"claude"}), env, fresh_folder},
                              {scan({"claude"}), env, {}}, runs, "claude first import")});
  firsts.push_back({"codex, state database",
                    side_by_side({import(fresh, {"codex"}), env, fresh_folder},
                                 {scan({"codex"}), env, {}}, runs, "codex first import")});
  firsts.push_back(
      {"codex, rollout walk",
       side_by_side({import(fresh, {"codex"}), home_env(home, walk_codex), fresh_folder},
                    {scan({"codex"}), env, {}}, runs, "codex walk first import")});
  firsts.push_back(
      {"codex and claude", side_by_side({import(fresh, {"codex", "claude"}), env, fresh_folder},
                                        {scan({}), env, {}}, runs, "first import of both")});

  // A data folder imported once, and once more unchanged: what the next
  // process may keep for itself is then in place.
  const fs::path kept = scratch / "kept";
  run_program(import(kept, {"codex", "claude"}), env, "first import");
  run_program(import(kept, {"codex", "claude"}), env, "re-import");
  const Pair unchanged = side_by_side({import(kept, {"codex", "claude"}), env, {}},
                                      {{self.string(), "--floor", home.string()}, {}, {}}, runs,
                                      "unchanged re-import");
  fs::remove_all(scratch);

  bool failed = false;
  std::printf("whole processes on %s, median of %d pairs in turn, %u cores\n", home.c_str(), runs,
              std::thread::hardware_concurrency());
  std::printf("  %-34s %9s %9s %7s %7s\n", "first import", "ours", "ccusage", "ratio", "limit");
  for (const Row& row : firsts) {
    std::printf("  %-34s %8.3fs %8.3fs %7.2f %7.2f\n", row.name.c_str(), row.pair.a, row.pair.b,
                row.pair.ratio, k_first_ratio);
    if (row.pair.ratio > k_first_ratio) {
      std::fprintf(stderr, "import_versus_bench: first import of %s at %.2f of ccusage's time\n",
                   row.name.c_str(), row.pair.ratio);
      failed = true;
    }
  }
  const double mb = unchanged.a_rss_kb / 1024.0;
  std::printf("  %-34s %9s %9s %7s %7s\n", "unchanged re-import", "ours", "floor", "ratio",
              "limit");
  std::printf("  %-34s %8.3fs %8.3fs %7.2f %7.2f\n", "codex and claude", unchanged.a, unchanged.b,
              unchanged.ratio, k_unchanged_ratio);
  std::printf("  %-34s %8.1f MB (limit %.0f MB)\n", "its peak resident memory", mb, k_unchanged_mb);
  if (unchanged.ratio > k_unchanged_ratio) {
    std::fprintf(stderr, "import_versus_bench: unchanged re-import at %.2f of the floor\n",
                 unchanged.ratio);
    failed = true;
  }
  if (mb > k_unchanged_mb) {
    std::fprintf(stderr, "import_versus_bench: unchanged re-import peaked at %.1f MB\n", mb);
    failed = true;
  }
  return failed ? 1 : 0;
}
