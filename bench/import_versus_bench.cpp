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
//
// Beside the two codex cases, a floor for each, timed against ccusage in
// the same way but only reported: a part of what any import must do that
// scans first and then writes its rows in one transaction. `--state-floor
// HOME ROWS OUT` copies the state database and its log, as a safe read of a
// live database does; `--walk-floor HOME ROWS OUT` reads every rollout's
// first 256 KiB on all cores, as a head read through a buffer of that size
// does. Both then write the rows of ROWS (our own codex import's zav.db) into
// a new database OUT with the same schema and settings, in one statement of
// SQLite's own, and commit. Neither parses a line, reads a row of the state
// database, takes a status call or makes a record: a real import needs more.

#include "program_run.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Runs `sql` on `db`, ending the program on failure.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    die("floor: " + text + " in " + sql.substr(0, 80));
  }
}

// Writes the rows of the store at `rows` into a new store at `out`: the same
// schema, page size and settings as ours, one transaction, SQLite's own
// INSERT ... SELECT, the rows in key order; the log is left on close, as our
// import leaves it.
void write_rows(const fs::path& rows, const fs::path& out) {
  sqlite3* db = nullptr;
  if (sqlite3_open(out.c_str(), &db) != SQLITE_OK) {
    die("floor: cannot open " + out.string());
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  exec(db,
       "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
       "PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY; PRAGMA foreign_keys = OFF;");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS src", -1, &stmt, nullptr) != SQLITE_OK ||
      sqlite3_bind_text(stmt, 1, rows.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_DONE) {
    die("floor: cannot attach " + rows.string());
  }
  sqlite3_finalize(stmt);
  std::vector<std::string> schema;
  // Tables before indexes, each in the order it was made.
  if (sqlite3_prepare_v2(db,
                         "SELECT sql FROM src.sqlite_master WHERE sql IS NOT NULL AND name NOT "
                         "LIKE 'sqlite_%' ORDER BY type = 'index', rowid",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    die("floor: no schema in " + rows.string());
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  for (const std::string& sql : schema) {
    exec(db, sql);
  }
  exec(db,
       "BEGIN; INSERT INTO main.projects SELECT * FROM src.projects; "
       "INSERT INTO main.threads SELECT * FROM src.threads ORDER BY import_key; COMMIT;");
  sqlite3_close(db);
}

// Copies `from` to `to` through a buffer of 1 MiB.
void copy_through_buffer(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    die("floor: cannot copy " + from.string());
  }
  std::vector<char> buf(1 << 20);
  ssize_t got = 0;
  while ((got = ::read(in, buf.data(), buf.size())) > 0) {
    if (::write(out, buf.data(), static_cast<size_t>(got)) != got) {
      die("floor: cannot write " + to.string());
    }
  }
  ::close(in);
  ::close(out);
}

// The path of every "rollout-*.jsonl" below `folder`.
void rollouts_below(const fs::path& folder, std::vector<std::string>& out) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (entry->d_type == DT_DIR) {
      rollouts_below(folder / entry->d_name, out);
    } else if (name.starts_with("rollout-") && name.ends_with(".jsonl")) {
      out.push_back((folder / entry->d_name).string());
    }
  }
  ::closedir(listing);
}

int state_floor_main(const fs::path& home, const fs::path& rows, const fs::path& out) {
  fs::create_directories(out);
  copy_through_buffer(home / ".codex/state_5.sqlite", out / "db.sqlite");
  copy_through_buffer(home / ".codex/state_5.sqlite-wal", out / "db.sqlite-wal");
  write_rows(rows, out / "zav.db");
  return 0;
}

int walk_floor_main(const fs::path& home, const fs::path& rows, const fs::path& out) {
  std::vector<std::string> paths;
  rollouts_below(home / ".codex/sessions", paths);
  std::atomic<size_t> next{0};
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    readers.emplace_back([&] {
      std::vector<char> buf(256 * 1024);
      for (size_t i = next++; i < paths.size(); i = next++) {
        const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::read(fd, buf.data(), buf.size());
          ::close(fd);
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  fs::create_directories(out);
  write_rows(rows, out / "zav.db");
  return paths.empty() ? 1 : 0;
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
  if (argc == 5 && std::string_view(argv[1]) == "--state-floor") {
    return state_floor_main(argv[2], argv[3], argv[4]);
  }
  if (argc == 5 && std::string_view(argv[1]) == "--walk-floor") {
    return walk_floor_main(argv[2], argv[3], argv[4]);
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

  // The floors of the two codex cases, from the rows of our own import.
  const fs::path codex_rows = scratch / "codex-rows";
  run_program(import(codex_rows, {"codex"}), env, "codex rows");
  const fs::path floor_out = scratch / "floor";
  const auto floor_folder = [&] { fs::remove_all(floor_out); };
  const auto floor = [&](const char* mode) {
    return std::vector<std::string>{self.string(), mode, home.string(),
                                    (codex_rows / "zav.db").string(), floor_out.string()};
  };
  std::vector<Row> floors;
  floors.push_back({"codex, state database",
                    side_by_side({floor("--state-floor"), {}, floor_folder},
                                 {scan({"codex"}), env, {}}, runs, "state database floor")});
  floors.push_back({"codex, rollout walk",
                    side_by_side({floor("--walk-floor"), {}, floor_folder},
                                 {scan({"codex"}), env, {}}, runs, "rollout walk floor")});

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
  std::printf("  %-34s %9s %9s %7s\n", "floor (reported only)", "floor", "ccusage", "ratio");
  for (const Row& row : floors) {
    std::printf("  %-34s %8.3fs %8.3fs %7.2f\n", row.name.c_str(), row.pair.a, row.pair.b,
                row.pair.ratio);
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
