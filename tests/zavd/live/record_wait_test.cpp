#include "zavd/live/record_wait.hpp"

#include "live_fixture.hpp"

#include <gtest/gtest.h>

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

  // What the file held when the re-import that announced `thread` scanned it.
  std::string held_when_announced(const std::string& thread) {
    // The turn's end says partial and state first.
    for (int i = 0; i < 10; ++i) {
      auto params = next_params(true);
      if (params.value("type", "") == "transcriptChanged" &&
          params.value("threadId", "") == thread) {
        std::lock_guard lock(m_notes->mutex);
        return m_notes->scans.empty() ? "" : m_notes->scans.back();
      }
    }
    ADD_FAILURE() << "no transcriptChanged for " << thread;
    return "";
  }

  fs::path m_root = m_tmp / "projects";
  fs::path m_file = m_root / "-work" / "s1.jsonl";
  std::shared_ptr<NotingImporter::Notes> m_notes = std::make_shared<NotingImporter::Notes>();
};

// claude writes a turn's last records after it reports the turn's end: the
// re-import waits for the last one, so whoever reads the transcript when told
// it changed reads the turn's end. A record that never comes holds it about
// two seconds, no longer.
TEST_F(ReimportAfterTurnTest, TheReimportWaitsForTheTurnsLastRecord) {
  attached("t1");
  auto& d = driver(0);
  d.send(event::TurnStarted{});
  (void)next_params();  // running
  d.send(event::TurnEnded{false, drivers::SessionRecord{"s1", "u-end"}});
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    append(m_file, R"({"uuid":"u-end"})"
                   "\n");
  });
  EXPECT_NE(held_when_announced("t1").find("u-end"), std::string::npos);
  late.join();

  d.send(event::TurnStarted{});
  const auto ended = std::chrono::steady_clock::now();
  d.send(event::TurnEnded{false, drivers::SessionRecord{"s1", "u-never"}});
  EXPECT_EQ(held_when_announced("t1").find("u-never"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - ended, k_record_wait);
}

}  // namespace
}  // namespace zavd::live
