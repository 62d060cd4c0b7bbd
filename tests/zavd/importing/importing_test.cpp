/*
 * Drives run() over a real store in a temporary folder, mostly with fake importers, and checks the
 * three things it leaves behind: the reports it returns, the notifications it sends and the rows
 * of import_runs. Tests describe sources in m_fakes, importers() turns them into importers, and
 * the outcome is read once the run has ended. notifications() also fills m_finished, so it has to
 * be called before m_finished is checked. Some tests drop the subscriber or pass
 * Afterwards::process_ends, because run() then scans ahead or writes in parts and must still
 * report the same.
 */
#include "zavd/importing/importing.hpp"

#include "protocol/notifications.hpp"
#include "protocol/shared_notification.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/log.hpp"
#include "zav_store/store.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zavd::importing {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;
using zav_core::store::Fingerprints;
using zav_core::store::Store;
using zav_import::ImportedAgent;
using zav_import::ImportedThread;
using zav_import::Importer;
using zav_import::ScanCtx;
using zav_protocol::types::ImportStats;
using zav_test::run_sync;
using zav_test::ScopedEnv;
using zav_test::TempDir;

// What a fake source holds and how its scan behaves.
struct FakeSource {
  // Import key to fingerprint, in scan order.
  std::vector<std::pair<std::string, std::string>> threads;
  // Agents, warnings and the skipped count come after both points of failure, so a failing scan
  // hands none of them over. Agents have no fingerprint here and are handed over again on each
  // scan that gets this far.
  std::vector<std::string> agents;
  std::vector<std::string> warnings;
  uint32_t skipped = 0;
  // Off: hand every thread to the store, as if the fingerprints were unknown.
  bool skips_unchanged = true;
  // Returned by the scan as its error. When throws is also set, the exception wins.
  std::optional<zav_core::Error> fails;
  // Stands for an importer with a bug: the run treats an exception otherwise than a returned
  // error, and leaves that source's row unfinished.
  bool throws = false;
  // Fails or throws after handing its threads over, not before.
  bool late = false;
  // Makes the scan last, so that work meant to overlap or to wait has time to do so.
  std::chrono::milliseconds takes{0};
};

// Plays a FakeSource back through the importer interface. It reads the description afresh on each
// scan, so a test can change m_fakes between runs.
class FakeImporter final : public Importer {
 public:
  FakeImporter(ImportSource source, const FakeSource& fake) : m_source(source), m_fake(fake) {}

  ImportSource kind() const override { return m_source; }
  std::vector<fs::path> paths() const override { return {"/fake"}; }
  bool present() const override { return true; }
  zav_core::Status scan(ScanCtx& ctx) const override {
    ctx.report_progress(fmt::format("reading {}", m_source.wire_name()));
    std::this_thread::sleep_for(m_fake.takes);
    // Both failure points share this; late decides which one is used. It throws first, then
    // returns the set error, or ok when none is set.
    const auto fail = [&]() -> zav_core::Status {
      if (m_fake.throws) {
        throw std::runtime_error("importer bug");
      }
      return m_fake.fails ? zav_core::Status(*m_fake.fails) : zav_core::ok();
    };
    if (!m_fake.late) {
      ZAV_TRY(fail());
    }
    for (const auto& [key, fingerprint] : m_fake.threads) {
      // A skipped thread still counts: with two stored threads the run reports 2 seen and 2
      // unchanged, though neither reaches ctx.thread().
      if (m_fake.skips_unchanged && ctx.is_unchanged(key, fingerprint)) {
        continue;
      }
      ctx.thread(thread(key, fingerprint));
    }
    // By now the threads have been handed over, so the run must take back any it has already
    // written.
    if (m_fake.late) {
      ZAV_TRY(fail());
    }
    for (const auto& key : m_fake.agents) {
      ctx.agent(agent(key));
    }
    for (const auto& text : m_fake.warnings) {
      ctx.warn(text);
    }
    ctx.stats.skipped += m_fake.skipped;
    return zav_core::ok();
  }
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const zav_protocol::types::Thread&) const override {
    return std::vector<zav_protocol::live::TranscriptItem>();
  }

 private:
  // The key also serves as path, title and session id, so distinct keys give distinct threads. The
  // times are fixed, which leaves the fingerprint as the one thing that changes between versions
  // of a thread.
  ImportedThread thread(const std::string& key, const std::string& fingerprint) const {
    ImportedThread t;
    t.import_key = key;
    t.import_path = "/fake/" + key;
    t.fingerprint = fingerprint;
    t.title = "title " + key;
    t.harness = zav_protocol::types::Harness::codex;
    t.session_id = key;
    t.created_at = 1000;
    t.updated_at = 2000;
    t.source = m_source;
    return t;
  }
  ImportedAgent agent(const std::string& key) const {
    ImportedAgent a;
    a.import_key = key;
    a.import_path = "/fake/" + key;
    a.name = key;
    a.harness = zav_protocol::types::Harness::codex;
    a.source = m_source;
    return a;
  }

  ImportSource m_source;
  // A reference into the test's m_fakes. std::map doesn't move its elements when others are added,
  // so it stays good while a test adds sources.
  const FakeSource& m_fake;
};

// Gives each test an empty store, a HOME of its own and a subscriber that listens from before the
// first run.
class ImportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_state(m_tmp / "data", m_pool);
    ASSERT_OK(opened);
    m_state = *opened;
    m_events.emplace(m_state->events().subscribe());
  }

  // Fakes for the sources in `m_fakes`, the real importers for the others.
  ImporterFor importers() {
    // Looks the source up when run() asks for it, so fakes set after this call count too.
    return [this](ImportSource source) -> std::unique_ptr<Importer> {
      const auto it = m_fakes.find(source);
      if (it == m_fakes.end()) {
        return zav_import::by_kind(source);
      }
      return std::make_unique<FakeImporter>(source, it->second);
    };
  }

  std::vector<ImportRun> import(std::vector<ImportSource> sources) {
    return run_sync(run(m_state, std::move(sources), importers()));
  }

  // Every notification sent since the last call, as "method source message"
  // for progress and "method" for the rest.
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    // try_recv doesn't wait: the loop takes what has arrived so far, so the run has to be over for
    // the list to be complete.
    while (auto got = m_events->try_recv()) {
      if (!got->item) {
        continue;
      }
      const auto& n = **got->item;
      if (n.method == zav_protocol::notify::k_import_progress) {
        out.push_back(fmt::format("{} {} {}", n.method, n.params["source"].get<std::string>(),
                                  n.params["message"].get<std::string>()));
      } else {
        out.push_back(n.method);
        // Everything but progress ends up here, so a third kind of notification would mix in with
        // the import.finished params.
        m_finished.push_back(n.params);
      }
    }
    return out;
  }

  // The import_runs table, one "source|stats_json|error|finished" per row.
  std::vector<std::string> run_rows() {
    auto rows = run_sync(
        m_state->with_store([](Store& store) -> zav_core::Result<std::vector<std::string>> {
          // In SQL one NULL makes a whole || chain NULL, so the nullable columns get '-' instead.
          // A finished run without an error ends in "|-|1", while one that died reads
          // "hermes|-|-|0".
          ZAV_TRY_ASSIGN(auto stmt,
                         store.database().prepare(
                             "SELECT source || '|' || COALESCE(stats_json, '-') || '|' || "
                             "COALESCE(error, '-') || '|' || (finished_at IS NOT NULL) "
                             "FROM import_runs ORDER BY id"));
          std::vector<std::string> out;
          while (true) {
            ZAV_TRY_ASSIGN(auto step, stmt.step());
            if (step != zav_core::store::Statement::Step::row) {
              return out;
            }
            std::string row;
            ZAV_TRY(stmt.read(0, row));
            out.push_back(std::move(row));
          }
        }));
    EXPECT_OK(rows);
    return rows.ok() ? *rows : std::vector<std::string>{};
  }

  // Members are destroyed in reverse order: the state goes before the pool it was opened with, and
  // the folder goes last. m_home also needs m_tmp to exist first.
  TempDir m_tmp;
  // No test puts anything there, so the real importers find no source to read.
  ScopedEnv m_home{"HOME", (m_tmp.path() / "home").c_str()};
  runtime::BlockingPool m_pool{4};
  std::shared_ptr<state::AppState> m_state;
  // Optional so that a test can drop it, which leaves run() with nobody listening. notifications()
  // mustn't be called after that.
  std::optional<runtime::Broadcast<zav_protocol::rpc::SharedNotification>::Receiver> m_events;
  std::map<ImportSource, FakeSource> m_fakes;
  // The params of every "import.finished" seen by `notifications`.
  std::vector<zav_protocol::json::Value> m_finished;
};

std::string progress(ImportSource source, std::string_view message) {
  return fmt::format("import.progress {} {}", source.wire_name(), message);
}

// What import.finished has to carry for these reports: the same report the caller gets back, not a
// summary.
zav_protocol::json::Value finished_params(const std::vector<ImportRun>& reports) {
  return zav_protocol::types::ImportReport{reports}.to_value();
}

TEST_F(ImportingTest, AnEmptyListImportsAllSixAndAbsentSourcesLeaveNoRow) {
  // No importers are passed, so the real ones run against the empty HOME.
  const auto reports = run_sync(run(m_state, {}));

  const std::vector<ImportSource> order = {ImportSource::pi,     ImportSource::hermes,
                                           ImportSource::claude, ImportSource::codex,
                                           ImportSource::varne,  ImportSource::antigravity};
  ASSERT_EQ(reports.size(), order.size());
  std::vector<std::string> expected;
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(reports[i].source, order[i]);
    EXPECT_EQ(reports[i].stats, ImportStats{});
    EXPECT_EQ(reports[i].error, std::nullopt);
    expected.push_back(progress(order[i], "scanning"));
    expected.push_back(progress(order[i], "0 threads (0 new, 0 updated), 0 agents"));
  }
  expected.emplace_back("import.finished");
  EXPECT_EQ(notifications(), expected);
  EXPECT_THAT(m_finished, ElementsAre(finished_params(reports)));
  EXPECT_TRUE(run_rows().empty());
}

TEST_F(ImportingTest, CountsWhatTheScanFoundAndWhatTheStoreDidWithIt) {
  // A reference into m_fakes, so the changes made to codex further down reach the next run.
  FakeSource& codex = m_fakes[ImportSource::codex];
  codex.threads = {{"codex:a", "1"}, {"codex:b", "1"}};
  codex.agents = {"codex:default"};
  codex.warnings = {"bad line 3"};
  codex.skipped = 1;

  // The same source twice: the second pass skips what the first stored.
  const auto twice = import({ImportSource::codex, ImportSource::codex});
  ASSERT_EQ(twice.size(), 2u);
  // The fields are threads seen, added, updated and unchanged, then agents seen, skipped and
  // warnings. Both threads are new here.
  EXPECT_EQ(twice[0].stats, (ImportStats{2, 2, 0, 0, 1, 1, {"bad line 3"}}));
  // Agents count as seen on each pass, and warnings and skipped come from each scan anew; only the
  // thread verdicts move, from added to unchanged.
  EXPECT_EQ(twice[1].stats, (ImportStats{2, 0, 0, 2, 1, 1, {"bad line 3"}}));
  EXPECT_EQ(twice[0].error, std::nullopt);
  EXPECT_EQ(notifications(),
            (std::vector<std::string>{
                progress(ImportSource::codex, "scanning"),
                progress(ImportSource::codex, "reading codex"),
                progress(ImportSource::codex, "2 threads (2 new, 0 updated), 1 agents"),
                progress(ImportSource::codex, "scanning"),
                progress(ImportSource::codex, "reading codex"),
                progress(ImportSource::codex, "2 threads (0 new, 0 updated), 1 agents"),
                "import.finished",
            }));
  EXPECT_THAT(m_finished, ElementsAre(finished_params(twice)));

  // Handed over again with one thread changed, the store's verdicts count.
  codex.skips_unchanged = false;
  // Only codex:b gets a new fingerprint, so of the two threads handed over the store updates one
  // and finds one unchanged.
  codex.threads[1].second = "2";
  const auto again = import({ImportSource::codex});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].stats, (ImportStats{2, 0, 1, 1, 1, 1, {"bad line 3"}}));

  EXPECT_EQ(run_rows(), (std::vector<std::string>{
                            "codex|" + twice[0].stats.to_store() + "|-|1",
                            "codex|" + twice[1].stats.to_store() + "|-|1",
                            "codex|" + again[0].stats.to_store() + "|-|1",
                        }));
  // Spelled out because the rows above are compared with to_store()'s own output, which would hide
  // a changed key or order.
  EXPECT_EQ(twice[0].stats.to_store(),
            R"({"threadsSeen":2,"threadsAdded":2,"threadsUpdated":0,"threadsUnchanged":0,)"
            R"("agentsSeen":1,"skipped":1,"warnings":["bad line 3"]})");
}

TEST_F(ImportingTest, AFailingSourceIsReportedAloneAndTheRunGoesOn) {
  // context() goes in front of the message, which makes "open /fake/sessions: permission denied".
  m_fakes[ImportSource::pi].fails =
      zav_core::Error("permission denied").context("open /fake/sessions");
  // pi fails before it reaches its warnings, so its stats stay empty.
  m_fakes[ImportSource::pi].warnings = {"never reported"};
  m_fakes[ImportSource::hermes].throws = true;
  m_fakes[ImportSource::codex].threads = {{"codex:a", "1"}};

  TempDir logs;
  auto log_fd = zav_core::Fd::open(logs / "log", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(log_fd.ok());
  const int old_fd = zav_core::log::set_output_fd(log_fd->get());
  const auto reports = import({ImportSource::pi, ImportSource::hermes, ImportSource::codex});
  // Put back before log_fd is closed, or later log lines would go to a closed descriptor, and
  // before the next ASSERT, which could leave the test with the log still diverted.
  zav_core::log::set_output_fd(old_fd);
  log_fd->reset();

  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].error, "open /fake/sessions: permission denied");
  EXPECT_EQ(reports[0].stats, ImportStats{});
  ASSERT_TRUE(reports[1].error.has_value());
  EXPECT_THAT(*reports[1].error, HasSubstr("importer bug"));
  EXPECT_EQ(reports[1].stats, ImportStats{});
  EXPECT_EQ(reports[2].error, std::nullopt);
  EXPECT_EQ(reports[2].stats.threads_added, 1u);

  const auto sent = notifications();
  EXPECT_THAT(sent, testing::Contains(progress(ImportSource::pi,
                                               "failed: open /fake/sessions: permission denied")));
  EXPECT_THAT(sent, testing::Contains(StartsWith("import.progress hermes failed: ")));
  EXPECT_EQ(sent.back(), "import.finished");
  EXPECT_THAT(m_finished, ElementsAre(finished_params(reports)));

  // A scan that failed finishes its row; a task that died leaves it open.
  EXPECT_EQ(run_rows(), (std::vector<std::string>{
                            "pi|{}|open /fake/sessions: permission denied|1",
                            "hermes|-|-|0",
                            "codex|" + reports[2].stats.to_store() + "|-|1",
                        }));

  const std::string log = zav_test::read_file(logs / "log");
  EXPECT_THAT(log, HasSubstr("zavd::importing: import failed: open /fake/sessions: permission "
                             "denied source=pi"));
  EXPECT_THAT(log, HasSubstr("source=hermes"));
}

TEST_F(ImportingTest, ARunStartsOnlyAfterTheOneBeforeHasFinished) {
  // Long enough that a run for pi that didn't wait would send its messages in the middle of
  // codex's.
  m_fakes[ImportSource::codex].takes = std::chrono::milliseconds(100);
  std::vector<ImportRun> first;
  std::vector<ImportRun> second;
  run_sync([&]() -> net::awaitable<int> {
    const auto ex = co_await net::this_coro::executor;
    int done = 0;
    // Makes the handler that stores one run's reports. The exception is ignored, but done still
    // goes up, so the loop below ends either way; the empty reports then fail the checks.
    auto finish = [&](std::vector<ImportRun>& into) {
      return [&](std::exception_ptr, std::vector<ImportRun> reports) {
        into = std::move(reports);
        ++done;
      };
    };
    net::co_spawn(ex, run(m_state, {ImportSource::codex}, importers()), finish(first));
    net::co_spawn(ex, run(m_state, {ImportSource::pi}, importers()), finish(second));
    net::steady_timer timer(ex);
    // Awaiting the timer gives the executor back to the two runs, which were spawned on the same
    // one; a loop that didn't suspend could keep it from them.
    while (done < 2) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(net::use_awaitable);
    }
    co_return done;
  }());

  EXPECT_EQ(notifications(),
            (std::vector<std::string>{
                progress(ImportSource::codex, "scanning"),
                progress(ImportSource::codex, "reading codex"),
                progress(ImportSource::codex, "0 threads (0 new, 0 updated), 0 agents"),
                "import.finished",
                progress(ImportSource::pi, "scanning"),
                progress(ImportSource::pi, "0 threads (0 new, 0 updated), 0 agents"),
                "import.finished",
            }));
  EXPECT_THAT(m_finished, ElementsAre(finished_params(first), finished_params(second)));
  EXPECT_GE(first.at(0).duration_ms, 100);
}

// With nobody listening, a source's scan starts while the one before it is
// stored; what each source reports and records stays the same.
TEST_F(ImportingTest, WithNobodyListeningTheNextScanRunsAheadAndReportsTheSame) {
  // With no receiver left, notifications() can't be called, so this test looks at reports and
  // rows.
  m_events.reset();
  m_fakes[ImportSource::claude].threads = {{"claude:a", "1"}};
  m_fakes[ImportSource::claude].takes = std::chrono::milliseconds(20);
  m_fakes[ImportSource::codex].threads = {{"codex:a", "1"}, {"codex:b", "1"}};
  m_fakes[ImportSource::hermes].throws = true;
  m_fakes[ImportSource::pi].fails = zav_core::Error("permission denied");

  // Hermes is scanned during claude's write and pi during codex's; codex
  // again only after pi, whose scan failed, so nothing ran ahead of it.
  const auto reports = import({ImportSource::claude, ImportSource::hermes, ImportSource::codex,
                               ImportSource::pi, ImportSource::codex});
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].stats, (ImportStats{1, 1, 0, 0, 0, 0, {}}));
  ASSERT_TRUE(reports[1].error.has_value());
  EXPECT_THAT(*reports[1].error, HasSubstr("importer bug"));
  EXPECT_EQ(reports[2].stats, (ImportStats{2, 2, 0, 0, 0, 0, {}}));
  EXPECT_EQ(reports[3].error, "permission denied");
  // The second turn for codex sees what its first one stored: 2 seen, 2 unchanged.
  EXPECT_EQ(reports[4].stats, (ImportStats{2, 0, 0, 2, 0, 0, {}}));
  for (const size_t i : {0, 2, 4}) {
    EXPECT_EQ(reports[i].error, std::nullopt) << i;
  }
  // Rows keep the order asked for, though scans overlap with the writes before them.
  EXPECT_EQ(run_rows(), (std::vector<std::string>{
                            "claude|" + reports[0].stats.to_store() + "|-|1",
                            "hermes|-|-|0",
                            "codex|" + reports[2].stats.to_store() + "|-|1",
                            "pi|{}|permission denied|1",
                            "codex|" + reports[4].stats.to_store() + "|-|1",
                        }));

  // Fingerprints read ahead of the other source's write still skip all.
  m_fakes[ImportSource::claude].threads[0].second = "2";
  const auto again = import({ImportSource::claude, ImportSource::codex});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].stats, (ImportStats{1, 0, 1, 0, 0, 0, {}}));
  EXPECT_EQ(again[1].stats, (ImportStats{2, 0, 0, 2, 0, 0, {}}));
}

// The import command writes a source's threads while its scan goes on, in
// parts; it reports and stores what one write would, and a scan that fails
// or dies after handing parts on leaves none of them.
TEST_F(ImportingTest, AnImportCommandWritesWhileTheScanGoesOn) {
  m_events.reset();
  // Two full parts and 5 threads over, so that both full parts and a short last one occur.
  const size_t n = 2 * zav_import::k_part_size + 5;
  for (const ImportSource source : {ImportSource::codex, ImportSource::pi, ImportSource::hermes}) {
    FakeSource& fake = m_fakes[source];
    for (size_t i = 0; i < n; ++i) {
      fake.threads.emplace_back(fmt::format("{}:{}", source.wire_name(), i), "1");
    }
    // Failing late means that all n threads have been handed over by then, more than two parts'
    // worth.
    fake.late = true;
  }
  m_fakes[ImportSource::codex].agents = {"codex:default"};
  m_fakes[ImportSource::pi].fails = zav_core::Error("disk gone");
  m_fakes[ImportSource::hermes].throws = true;

  const auto import_command = [&] {
    // Afterwards::process_ends is what makes this the import command's way of running; the
    // import() helper leaves it out.
    return run_sync(run(m_state, {ImportSource::codex, ImportSource::pi, ImportSource::hermes},
                        importers(), {}, Afterwards::process_ends));
  };
  const auto reports = import_command();
  ASSERT_EQ(reports.size(), 3u);
  const auto seen = static_cast<uint32_t>(n);
  EXPECT_EQ(reports[0].stats, (ImportStats{seen, seen, 0, 0, 1, 0, {}}));
  EXPECT_EQ(reports[1].error, "disk gone");
  ASSERT_TRUE(reports[2].error.has_value());
  EXPECT_THAT(*reports[2].error, HasSubstr("importer bug"));
  EXPECT_EQ(run_rows(), (std::vector<std::string>{
                            "codex|" + reports[0].stats.to_store() + "|-|1",
                            "pi|{}|disk gone|1",
                            "hermes|-|-|0",
                        }));
  // Gives one line with an entry such as "codex 5" for each source that has threads, joined by
  // commas. Threads left behind by pi or hermes would add an entry and fail the comparison.
  auto stored = run_sync(m_state->with_store([](Store& store) -> zav_core::Result<std::string> {
    ZAV_TRY_ASSIGN(auto stmt, store.database().prepare(
                                  "SELECT group_concat(import_source || ' ' || n) FROM (SELECT "
                                  "import_source, COUNT(*) AS n FROM threads GROUP BY 1)"));
    // The outer query is an aggregate without GROUP BY, which gives exactly one row, so the kind
    // of step needn't be checked.
    ZAV_TRY(stmt.step());
    std::string out;
    ZAV_TRY(stmt.read(0, out));
    return out;
  }));
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, fmt::format("codex {}", n));

  // With the faults gone, pi and hermes must count all n threads as added. Any left over from the
  // failed run would come out as unchanged.
  m_fakes[ImportSource::pi].fails.reset();
  m_fakes[ImportSource::hermes].throws = false;
  const auto again = import_command();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].stats, (ImportStats{seen, 0, 0, seen, 1, 0, {}}));
  EXPECT_EQ(again[1].stats, (ImportStats{seen, seen, 0, 0, 0, 0, {}}));
  EXPECT_EQ(again[2].stats, (ImportStats{seen, seen, 0, 0, 0, 0, {}}));
}

// The import command reads the next source's fingerprints while the one
// before is scanned and written; a source met again still sees what its
// first turn wrote, and a change made before the run still shows.
TEST_F(ImportingTest, AnImportCommandReadsAheadYetSeesEveryEarlierWrite) {
  m_fakes[ImportSource::codex].threads = {{"codex:a", "1"}, {"codex:b", "1"}, {"codex:c", "1"}};
  m_fakes[ImportSource::claude].threads = {{"claude:x", "1"}, {"claude:y", "1"}};
  const auto import_command = [&](std::vector<ImportSource> sources) {
    return run_sync(run(m_state, std::move(sources), importers(), {}, Afterwards::process_ends));
  };
  // codex comes back once right after itself and once with claude in between, so a later turn
  // follows its own write both directly and at a distance.
  const auto first = import_command(
      {ImportSource::codex, ImportSource::codex, ImportSource::claude, ImportSource::codex});
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].stats, (ImportStats{3, 3, 0, 0, 0, 0, {}}));
  EXPECT_EQ(first[1].stats, (ImportStats{3, 0, 0, 3, 0, 0, {}}));
  EXPECT_EQ(first[2].stats, (ImportStats{2, 2, 0, 0, 0, 0, {}}));
  EXPECT_EQ(first[3].stats, (ImportStats{3, 0, 0, 3, 0, 0, {}}));

  // Only claude:y changes, so claude reports one thread updated and one unchanged.
  m_fakes[ImportSource::claude].threads[1].second = "2";
  const auto again = import_command({ImportSource::codex, ImportSource::claude});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].stats, (ImportStats{3, 0, 0, 3, 0, 0, {}}));
  EXPECT_EQ(again[1].stats, (ImportStats{2, 0, 1, 1, 0, 0, {}}));
}

TEST_F(ImportingTest, SourceStatusListsEachSourceWithItsCountsAndLastImport) {
  m_fakes[ImportSource::codex].threads = {{"codex:a", "1"}, {"codex:b", "1"}};
  m_fakes[ImportSource::codex].agents = {"codex:default"};
  import({ImportSource::codex});
  // A run that failed does not count as the last import.
  m_fakes[ImportSource::codex].fails = zav_core::Error("gone");
  import({ImportSource::codex});

  auto statuses = run_sync(m_state->with_store(
      [env = m_state->shared_environment()](Store& store) { return source_statuses(store, env); }));
  ASSERT_OK(statuses);
  const fs::path home = m_tmp.path() / "home";
  std::vector<ImportSource> order;
  for (const auto& status : *statuses) {
    order.push_back(status.source);
    // found is false even for codex, which has stored threads: it tells of what is on disk, and
    // HOME is empty.
    EXPECT_FALSE(status.found);
    if (status.source == ImportSource::codex) {
      // The failed second import took nothing away: the counts are still those of the first.
      EXPECT_EQ(status.thread_count, 2u);
      EXPECT_EQ(status.agent_count, 1u);
      EXPECT_TRUE(status.last_import_at.has_value());
    } else {
      EXPECT_EQ(status.thread_count, 0u) << status.source;
      EXPECT_EQ(status.agent_count, 0u) << status.source;
      EXPECT_EQ(status.last_import_at, std::nullopt) << status.source;
    }
  }
  EXPECT_THAT(order, ElementsAreArray(ImportSource::all));
  // Position 1 is hermes. Its paths are listed though neither exists, and the second lies inside
  // the first.
  EXPECT_EQ(statuses->at(1).paths,
            (std::vector<std::string>{(home / ".hermes").string(),
                                      (home / ".hermes/profiles").string()}));
}

}  // namespace
}  // namespace zavd::importing
