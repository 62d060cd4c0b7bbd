// The store's two hot paths against plain SQLite:
//
//  - an import of 10,000 new threads, then of the same 10,000 unchanged,
//    beside the baseline of inserting the same rows with one prepared
//    statement in one transaction, straight through the SQLite C API;
//  - pages of `list_threads`, with their totals, over 100,000 threads: the
//    default filter, one project, and text queries that match many threads
//    and very few.
//
// Rows come from a fixed seed, so every run and every machine works on the
// same data. Databases live in a fresh folder under $TMPDIR (or /tmp), on
// disk with SQLite's default durability, as the daemon runs.

#include "zav_core/ulid.hpp"
#include "zav_store/store.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zav_core::store::ImportedThread;
using zav_core::store::Store;
using zav_protocol::params::ThreadsListParams;
using zav_protocol::types::Harness;
using zav_protocol::types::ImportSource;

constexpr size_t k_import_threads = 10'000;
constexpr size_t k_list_threads = 100'000;
constexpr size_t k_projects = 60;
constexpr int64_t k_start_ms = 1'700'000'000'000;
constexpr int64_t k_two_years_ms = 2 * 365 * 24 * 3600 * 1000LL;

// splitmix64: tiny, and the same sequence everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  uint64_t next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53); }

 private:
  uint64_t m_state;
};

constexpr std::array<std::string_view, 32> k_words = {
    "the",     "parser",  "fix",    "flaky",   "test",     "in",      "session", "handler",
    "add",     "support", "for",    "config",  "refactor", "build",   "update",  "docs",
    "error",   "when",    "import", "threads", "migrate",  "schema",  "speed",   "up",
    "release", "script",  "review", "pull",    "request",  "cleanup", "logging", "retry"};

// "fix" is one of 32 words drawn 3 to 8 times per title: about one title in
// six holds it. "zephyr" is put into one title in 5,000.
constexpr std::string_view k_common_query = "fix";
constexpr std::string_view k_rare_query = "zephyr";

std::string title(Random& random) {
  std::string out;
  const size_t words = 3 + random.below(6);
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += k_words[random.below(k_words.size())];
  }
  if (random.below(5000) == 0) {
    out += " zephyr";
  }
  return out;
}

std::string project_root(size_t index) { return "/Users/me/code/project-" + std::to_string(index); }

// Threads spread over the projects unevenly (the first ones get most), one in
// ten automated, one in twenty the child of an earlier one, updated at random
// over two years.
std::vector<ImportedThread> make_threads(size_t count, uint64_t seed) {
  Random random(seed);
  std::vector<ImportedThread> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ImportedThread t;
    t.import_key = "codex:" + std::to_string(seed) + "-" + std::to_string(i);
    t.import_path = "/Users/me/.codex/sessions/2025/rollout-" + std::to_string(i) + ".jsonl";
    t.fingerprint = std::to_string(random.next());
    t.title = title(random);
    t.harness = Harness::codex;
    t.session_id = std::to_string(random.next());
    t.session_path = t.import_path;
    const double u = random.unit();
    const size_t project = static_cast<size_t>(u * u * k_projects);
    t.project_root = project_root(project);
    t.cwd = *t.project_root;
    t.model = "gpt-5-codex";
    if (i > 0 && random.below(20) == 0) {
      t.parent_key = out[random.below(i)].import_key;
    }
    t.message_count = static_cast<int64_t>(random.below(400));
    t.updated_at = k_start_ms + static_cast<int64_t>(random.below(k_two_years_ms));
    t.created_at = t.updated_at - static_cast<int64_t>(random.below(86'400'000));
    t.automated = random.below(10) == 0;
    t.source = ImportSource::codex;
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<ImportedThread>& import_batch() {
  static const std::vector<ImportedThread> batch = make_threads(k_import_threads, 1);
  return batch;
}

// A private folder, removed with everything in it at the end of the run.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zav-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    m_path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  // A database path not used before in this run.
  std::string fresh_db() { return (m_path / ("zav-" + std::to_string(m_next++) + ".db")).string(); }

 private:
  std::filesystem::path m_path;
  int m_next = 0;
};

Scratch& scratch() {
  static Scratch dir;
  return dir;
}

Store open_store(const std::string& path) {
  auto store = Store::open(path);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().one_line().c_str());
    std::abort();
  }
  return std::move(store).value();
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::abort();
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- (a) importing ----------------------------------------------------------

void BM_ImportNew(benchmark::State& state) {
  const auto& batch = import_batch();
  for (auto _ : state) {
    Store store = open_store(scratch().fresh_db());
    const auto start = std::chrono::steady_clock::now();
    auto outcomes = store.apply_import(batch, {});
    state.SetIterationTime(seconds_since(start));
    check(outcomes.ok() && outcomes->size() == batch.size(), "apply_import");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}

void BM_ImportUnchanged(benchmark::State& state) {
  const auto& batch = import_batch();
  for (auto _ : state) {
    Store store = open_store(scratch().fresh_db());
    check(store.apply_import(batch, {}).ok(), "apply_import");
    const auto start = std::chrono::steady_clock::now();
    auto outcomes = store.apply_import(batch, {});
    state.SetIterationTime(seconds_since(start));
    check(outcomes.ok() && outcomes->back() == zav_core::store::ImportOutcome::unchanged,
          "apply_import");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}

// The same rows into the same schema (projects already there, ids made
// beforehand): one prepared INSERT, bound and stepped per row, in one
// transaction.
void BM_BaselinePlainInsert(benchmark::State& state) {
  const auto& batch = import_batch();
  for (auto _ : state) {
    const std::string path = scratch().fresh_db();
    std::vector<std::string> project_ids;
    std::vector<std::string> ids;
    {
      Store store = open_store(path);
      for (size_t p = 0; p < k_projects; ++p) {
        project_ids.push_back(zav_core::new_ulid(zav_core::SystemClock()));
        auto insert = store.database().prepare(
            "INSERT INTO projects (id, name, root_path, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, 0, 0)");
        check(insert.ok() && insert->bind_all(project_ids.back(), "p", project_root(p)).ok() &&
                  insert->run().ok(),
              "project insert");
      }
    }
    std::vector<size_t> project_of;
    for (const ImportedThread& t : batch) {
      ids.push_back(zav_core::new_ulid(zav_core::SystemClock()));
      project_of.push_back(std::stoul(t.project_root->substr(t.project_root->rfind('-') + 1)));
    }
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK,
          "open");
    check(sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) == SQLITE_OK,
          "pragma");

    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO threads (id, harness, title, project_id, cwd, model, status, "
              "session_id, session_path, session_home, session_profile, message_count, "
              "created_at, updated_at, import_source, import_key, import_path, parent_key, "
              "fingerprint, automated) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'idle', ?7, ?8, ?9, ?10, "
              "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
              -1, &stmt, nullptr) == SQLITE_OK,
          "prepare");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    auto text = [stmt](int index, std::string_view value) {
      sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    };
    for (size_t i = 0; i < batch.size(); ++i) {
      const ImportedThread& t = batch[i];
      text(1, ids[i]);
      text(2, t.harness.wire_name());
      text(3, t.title);
      text(4, project_ids[project_of[i]]);
      text(5, *t.cwd);
      text(6, *t.model);
      text(7, t.session_id);
      text(8, *t.session_path);
      sqlite3_bind_null(stmt, 9);
      sqlite3_bind_null(stmt, 10);
      sqlite3_bind_int64(stmt, 11, *t.message_count);
      sqlite3_bind_int64(stmt, 12, t.created_at);
      sqlite3_bind_int64(stmt, 13, t.updated_at);
      text(14, t.source.wire_name());
      text(15, t.import_key);
      text(16, t.import_path);
      if (t.parent_key) {
        text(17, *t.parent_key);
      } else {
        sqlite3_bind_null(stmt, 17);
      }
      text(18, t.fingerprint);
      sqlite3_bind_int64(stmt, 19, t.automated ? 1 : 0);
      check(sqlite3_step(stmt) == SQLITE_DONE, "insert");
      sqlite3_reset(stmt);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    sqlite3_finalize(stmt);
    state.SetIterationTime(seconds_since(start));
    sqlite3_close(db);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}

// ---- (b) listing ------------------------------------------------------------

// One store of 100,000 threads, made on first use and kept for the run.
Store& big_store() {
  static Store store = [] {
    Store s = open_store(scratch().fresh_db());
    for (uint64_t seed = 100; seed < 100 + k_list_threads / k_import_threads; ++seed) {
      check(s.apply_import(make_threads(k_import_threads, seed), {}).ok(), "apply_import");
    }
    return s;
  }();
  return store;
}

// A cold run changes the file before each page (outside the timing), so the
// total is counted afresh as on the first look at a list; a warm run asks
// for the same page again, as paging and refreshing do.
void run_list(benchmark::State& state, const ThreadsListParams& filter, bool cold) {
  Store& store = big_store();
  uint32_t total = 0;
  size_t items = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      check(store.set_settings({}).ok(), "settings");
      state.ResumeTiming();
    }
    auto page = store.list_threads(filter);
    check(page.ok(), "list_threads");
    total = page->total;
    items = page->items.size();
    benchmark::DoNotOptimize(page->items.data());
  }
  state.counters["total"] = total;
  state.counters["items"] = static_cast<double>(items);
}

bool cold(const benchmark::State& state, int arg) { return state.range(arg) != 0; }

void BM_ListDefault(benchmark::State& state) { run_list(state, {}, cold(state, 0)); }

// Projects by thread count, largest first.
std::vector<std::string> projects_by_size() {
  auto stmt = big_store().database().prepare(
      "SELECT project_id FROM threads GROUP BY project_id ORDER BY COUNT(*) DESC");
  check(stmt.ok(), "projects");
  std::vector<std::string> out;
  while (true) {
    auto step = stmt->step();
    check(step.ok(), "projects");
    if (*step == zav_core::store::Statement::Step::done) {
      return out;
    }
    check(stmt->read(0, out.emplace_back()).ok(), "projects");
  }
}

// The largest project (about 12% of all threads), the slowest to count; and
// the project in the middle of the size order.
void BM_ListProject(benchmark::State& state) {
  const std::vector<std::string> projects = projects_by_size();
  ThreadsListParams filter;
  filter.project_id = state.range(0) == 0 ? projects.front() : projects[projects.size() / 2];
  run_list(state, filter, cold(state, 1));
}

void BM_ListQueryMany(benchmark::State& state) {
  ThreadsListParams filter;
  filter.query = std::string(k_common_query);
  run_list(state, filter, cold(state, 0));
}

void BM_ListQueryFew(benchmark::State& state) {
  ThreadsListParams filter;
  filter.query = std::string(k_rare_query);
  run_list(state, filter, cold(state, 0));
}

// Medians of five runs; each import run starts from a fresh database.
constexpr int k_repetitions = 5;

BENCHMARK(BM_BaselinePlainInsert)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportNew)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportUnchanged)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDefault)
    ->ArgName("cold")
    ->DenseRange(0, 1)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListProject)
    ->ArgNames({"median", "cold"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListQueryMany)
    ->ArgName("cold")
    ->DenseRange(0, 1)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListQueryFew)
    ->ArgName("cold")
    ->DenseRange(0, 1)
    ->Repetitions(k_repetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
