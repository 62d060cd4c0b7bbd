/*
 * Checks how the daemon's releases of threads outlive a restart, so that a session file written
 * just before the stop does not count as open elsewhere. Marks go from the registry through
 * releases_to_keep and save_release_marks into the data directory, and come back through
 * take_release_marks and restore_releases. check_open_elsewhere then weighs the session file's
 * modification time against the restored mark. Marks and file times are both in milliseconds of
 * the fake wall clock.
 */
#include "zavd/live/release_marks.hpp"

#include "live_fixture.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/live/reaper.hpp"
#include "zavd/wire_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavd::live {
namespace {

namespace fs = std::filesystem;
namespace types = zav_protocol::types;
using zav_protocol::rpc::RpcError;
using namespace std::chrono_literals;

class ReleaseMarksTest : public zav_test::LiveTest {
 protected:
  fs::path data_dir() const { return m_tmp / "data"; }

  // Sets the file's modification time to `ms` on the wall clock.
  static void set_mtime(const fs::path& path, int64_t ms) {
    // Splits the time into whole seconds and nanoseconds: 1,500 ms gives 1 s and 500,000,000 ns.
    // `ms` must not be negative, since a negative remainder is no valid nanosecond part.
    const timespec at{ms / 1000, (ms % 1000) * 1'000'000};
    const timespec times[2] = {at, at};
    // A failure here ends only this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static types::Thread pi_thread(const std::string& id, const fs::path& file) {
    types::Thread thread;
    thread.id = id;
    thread.harness = types::Harness::pi;
    thread.session.harness = types::Harness::pi;
    thread.session.session_id = id + "-session";
    thread.session.path = file.string();
    return thread;
  }

  static std::string written(int seconds) {
    return fmt::format(
        "This pi session was written {}s ago by another process; it's probably open in another "
        "terminal. Close it there first, or retry with force.",
        seconds);
  }
};

// The whole way over a restart: the stop at exit marks the driven thread,
// the marks are kept in the data directory, and the next daemon's state
// takes them.
TEST_F(ReleaseMarksTest, TheStopsMarkLetsTheNextDaemonDriveAFileWrittenUpToIt) {
  const fs::path file = m_tmp / "s.jsonl";
  zav_test::write_file(file, "{}\n");
  attached("t1");
  m_clock->advance(3s);  // the turn ran a while after the driver started
  // The test does not advance the clock again until the marks are saved, so this is also the time
  // the mark carries.
  const int64_t stopped_ms = m_clock->wall_ms();
  run(stop_all_drivers(m_state, 10ms));
  ASSERT_TRUE(save_release_marks(data_dir(), registry().releases_to_keep()).ok());

  m_clock->advance(5s);  // the next daemon starts
  // A second state over the same data directory and clock plays the daemon after the restart.
  auto next = zavd::app::open_state(data_dir(), *m_pool, m_clock, zav_core::process_environment());
  ASSERT_TRUE(next.ok());
  std::shared_ptr<state::AppState> after = *next;
  after->live().restore_releases(take_release_marks(data_dir()));
  EXPECT_FALSE(fs::exists(release_marks_path(data_dir()))) << "taken once";
  // A restored mark is kept apart from this process's own releases, so it does not answer here.
  EXPECT_FALSE(after->live().released_recently("t1"));

  struct Case {
    std::string name;
    int64_t modified_ms;
    std::optional<std::string> refusal;
  };
  // The clock is now 5 s past the stop. The mark excuses writes up to and including its own time;
  // a write 1 s later is refused, with an age of 5 - 1 = 4 s.
  const Case cases[] = {
      {"the harness's write before the stop", stopped_ms - 2000, std::nullopt},
      {"a write at the mark itself", stopped_ms, std::nullopt},
      {"a write after the stop", stopped_ms + 1000, written(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_mtime(file, c.modified_ms);
    auto refused = run(check_open_elsewhere(after, pi_thread("t1", file), false));
    if (c.refusal) {
      ASSERT_TRUE(refused);
      EXPECT_EQ(zavd::rpc::error_reply(*refused), (RpcError{-32010, *c.refusal, std::nullopt}));
    } else {
      EXPECT_FALSE(refused) << refused->one_line();
    }
  }
  // Another thread the stop never marked is checked as always.
  set_mtime(file, stopped_ms - 2000);
  auto other = run(check_open_elsewhere(after, pi_thread("t2", file), false));
  ASSERT_TRUE(other);
  // Written 2 s before the stop, which was 5 s ago: 7 s.
  EXPECT_EQ(zavd::rpc::error_reply(*other).message, written(7));
  after->finish_store_calls();
}

TEST_F(ReleaseMarksTest, RestoredMarksLastTwoMinutesFromTheirOwnTime) {
  const int64_t now = m_clock->wall_ms();
  // The later mark of t1 comes first, so a rule of "the last one read wins" would fail below.
  registry().restore_releases({{"old", now - 30'000}, {"t1", now - 10'000}, {"t1", now - 20'000}});
  registry().mark_released("t2");
  m_clock->advance(1s);
  EXPECT_EQ(registry().released_before_restart("t1"), now - 10'000) << "the later of two";
  EXPECT_EQ(registry().released_before_restart("t2"), std::nullopt) << "this process's own";
  auto kept = registry().releases_to_keep();
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.thread_id < b.thread_id; });
  // Restored marks keep the time they came with; the restart does not give them a fresh two
  // minutes.
  EXPECT_EQ(kept,
            (std::vector<ReleaseMark>{{"old", now - 30'000}, {"t1", now - 10'000}, {"t2", now}}));

  // 120 s after each let-go it is gone, and not kept again.
  m_clock->advance(88'999ms);
  // 1,000 + 88,999 ms have passed, so "old" is 30,000 + 89,999 = 119,999 ms old, one short of the
  // limit.
  EXPECT_TRUE(registry().released_before_restart("old"));
  m_clock->advance(1ms);
  EXPECT_EQ(registry().released_before_restart("old"), std::nullopt);
  EXPECT_EQ(registry().releases_to_keep().size(), 2u);
  m_clock->advance(30s);
  // 120 s after the start t2 is exactly at the limit, and t1 is 10 s past it.
  EXPECT_EQ(registry().releases_to_keep(), std::vector<ReleaseMark>{});
  EXPECT_EQ(registry().released_before_restart("t1"), std::nullopt);
}

TEST_F(ReleaseMarksTest, TheFileIsPrivateTakenOnceAndPassesOverLinesThatAreNotMarks) {
  // The time 5 lies decades back and still returns: saving and taking do not judge a mark's age,
  // the registry does.
  const std::vector<ReleaseMark> marks = {{"t1", 1'700'000'000'000}, {"t2", 5}};
  ASSERT_TRUE(save_release_marks(data_dir(), marks).ok());
  struct stat st {};
  ASSERT_EQ(::stat(release_marks_path(data_dir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(take_release_marks(data_dir()), marks);
  // The first take removed the file, and a missing file gives an empty list.
  EXPECT_EQ(take_release_marks(data_dir()), std::vector<ReleaseMark>{});

  zav_test::write_file(release_marks_path(data_dir()),
                       "12 a\nnot-a-number b\n13\n14 \n15 d e\n16 f\r\n17 g");
  EXPECT_EQ(take_release_marks(data_dir()), (std::vector<ReleaseMark>{{"a", 12}, {"g", 17}}));

  // Nothing to keep leaves no file behind.
  ASSERT_TRUE(save_release_marks(data_dir(), marks).ok());
  ASSERT_TRUE(save_release_marks(data_dir(), {}).ok());
  EXPECT_FALSE(fs::exists(release_marks_path(data_dir())));
}

}  // namespace
}  // namespace zavd::live
