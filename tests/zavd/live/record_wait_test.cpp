#include "zavd/live/record_wait.hpp"

#include "live_fixture.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavd::live {
namespace {

namespace fs = std::filesystem;
namespace event = drivers::event;
namespace types = zav_protocol::types;
using namespace std::chrono_literals;

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text;
}

TEST(RecordSearchTest, FindsTheRecordInTheSessionsFileAsItGrows) {
  zav_test::TempDir tmp;
  const fs::path root = tmp / "projects";
  fs::create_directories(root / "-work-a");
  fs::create_directories(root / "-work-b");
  const fs::path file = root / "-work-b" / "s1.jsonl";
  append(file, R"({"uuid":"u1"})"
               "\n");

  RecordSearch no_file({root}, {"s2", "u1"});
  EXPECT_EQ(no_file.look(), RecordSearch::Found::no_file);
  RecordSearch no_root({tmp / "absent"}, {"s1", "u1"});
  EXPECT_EQ(no_root.look(), RecordSearch::Found::no_file);

  RecordSearch search({tmp / "absent", root}, {"s1", "u-last"});
  EXPECT_EQ(search.look(), RecordSearch::Found::not_yet);
  // Written in two pieces, split inside the id.
  append(file, R"({"uuid":"u-la)");
  EXPECT_EQ(search.look(), RecordSearch::Found::not_yet);
  append(file, R"(st"})"
               "\n");
  EXPECT_EQ(search.look(), RecordSearch::Found::written);

  // A record found behind a long record written before it.
  append(file, std::string(5 * 1024 * 1024, 'x') + R"({"uuid":"u-after-long"})" + "\n");
  EXPECT_EQ(RecordSearch({root}, {"s1", "u-after-long"}).look(), RecordSearch::Found::written);
}

// An importer over one claude project folder that notes what the session
// file held each time it was scanned.
class NotingImporter final : public zav_import::Importer {
 public:
  struct Notes {
    std::mutex mutex;
    std::vector<std::string> scans;
  };
  NotingImporter(fs::path root, fs::path file, std::shared_ptr<Notes> notes)
      : m_root(std::move(root)), m_file(std::move(file)), m_notes(std::move(notes)) {}
  types::ImportSource kind() const override { return types::ImportSource::claude; }
  std::vector<fs::path> paths() const override { return {m_root}; }
  bool present() const override { return true; }
  zav_core::Status scan(zav_import::ScanCtx&) const override {
    std::ifstream in(m_file);
    std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(m_notes->mutex);
    m_notes->scans.push_back(std::move(held));
    return zav_core::ok();
  }
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const types::Thread&) const override {
    return std::vector<zav_protocol::live::TranscriptItem>();
  }

 private:
  fs::path m_root;
  fs::path m_file;
  std::shared_ptr<Notes> m_notes;
};

class ReimportAfterTurnTest : public zav_test::LiveTest {
 protected:
  ReimportAfterTurnTest() {
    fs::create_directories(m_root / "-work");
    append(m_file, R"({"uuid":"u1"})"
                   "\n");
    registry().set_importers([root = m_root, file = m_file, notes = m_notes](auto) {
      return std::make_unique<NotingImporter>(root, file, notes);
    });
  }

  ~ReimportAfterTurnTest() override { zav_core::log::set_output_fd(m_old_log_fd); }

  // Ends a turn of "t1" whose last record is `id`; the clock's time then.
  std::chrono::steady_clock::time_point end_turn(const std::string& id) {
    attached("t1");
    driver(0).send(event::TurnStarted{});
    driver(0).send(event::TurnEnded{false, drivers::SessionRecord{"s1", id}});
    return m_clock->monotonic();
  }

  // Whether `count` transcriptChanged of "t1" came; notes what the file held
  // at the last scan before each.
  bool announced(size_t count) {
    while (auto got = m_events->try_recv()) {
      if (got->item && (*got->item)->method == "thread.event" &&
          (*got->item)->params.value("type", std::string()) == "transcriptChanged") {
        std::lock_guard lock(m_notes->mutex);
        m_announced.push_back(m_notes->scans.empty() ? "" : m_notes->scans.back());
      }
    }
    return m_announced.size() >= count;
  }

  std::string logged() const {
    std::ifstream in(m_log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path m_root = m_tmp / "projects";
  fs::path m_file = m_root / "-work" / "s1.jsonl";
  std::shared_ptr<NotingImporter::Notes> m_notes = std::make_shared<NotingImporter::Notes>();
  std::vector<std::string> m_announced;
  fs::path m_log = m_tmp / "log";
  zav_core::Result<zav_core::Fd> m_log_fd =
      zav_core::Fd::open(m_log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  int m_old_log_fd = zav_core::log::set_output_fd(m_log_fd.ok() ? m_log_fd->get() : 2);
};

// claude writes a turn's last records after it reports the turn's end: the
// re-import waits for the last one, so whoever reads the transcript when told
// it changed reads the turn's end.
TEST_F(ReimportAfterTurnTest, TheReimportWaitsForTheTurnsLastRecord) {
  const auto ended = end_turn("u-end");
  // Written while the re-import looks for it.
  ASSERT_TRUE(m_clock->wait_parked());
  append(m_file, R"({"uuid":"u-end"})"
                 "\n");
  ASSERT_TRUE(m_clock->advance_until([&] { return announced(1); }, k_record_wait));
  EXPECT_NE(m_announced[0].find("u-end"), std::string::npos);
  EXPECT_LT(m_clock->monotonic() - ended, k_record_wait);
  EXPECT_EQ(logged().find("WARN"), std::string::npos) << logged();
}

// A record later than the wait: the clients are told at 2 s without it, with
// a warning, and once more when it comes.
TEST_F(ReimportAfterTurnTest, ARecordLaterThanTheWaitIsAnnouncedAgainWhenItComes) {
  const auto ended = end_turn("u-late");
  ASSERT_TRUE(m_clock->advance_by(k_record_wait));
  ASSERT_TRUE(eventually([&] { return announced(1); }));
  EXPECT_EQ(m_announced[0].find("u-late"), std::string::npos);
  EXPECT_NE(logged().find("WARN zavd::live: the turn's last record is not in its session file "
                          "after 2000 ms; re-imported without it, and watching for it "
                          "thread=t1 record=u-late"),
            std::string::npos)
      << logged();

  ASSERT_TRUE(m_clock->advance_by(10s));
  append(m_file, R"({"uuid":"u-late"})"
                 "\n");
  ASSERT_TRUE(m_clock->advance_until([&] { return announced(2); }, k_record_watch));
  EXPECT_NE(m_announced[1].find("u-late"), std::string::npos);
  EXPECT_LT(m_clock->monotonic() - ended, k_record_watch);
}

// A record that never comes is watched for 30 s, no longer.
TEST_F(ReimportAfterTurnTest, TheWatchForALateRecordEndsAfterThirtySeconds) {
  const auto ended = end_turn("u-never");
  ASSERT_TRUE(m_clock->advance_by(k_record_wait));
  ASSERT_TRUE(eventually([&] { return announced(1); }));
  // Someone looks until 30 s have passed, and nobody after.
  ASSERT_TRUE(m_clock->advance_by(
      k_record_watch, [&] { return m_clock->monotonic() - ended < k_record_watch ? 1 : 0; }));
  EXPECT_TRUE(eventually([&] { return m_clock->deadlines().empty(); }));
  EXPECT_FALSE(announced(2));
}

}  // namespace
}  // namespace zavd::live
