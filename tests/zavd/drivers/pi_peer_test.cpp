// The pi driver against the real pi, offline, through `start_driver` with no
// daemon around it: pi answers from the scripted model.
#include "drivers/driver_session.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/pi.hpp"
#include "zavd/drivers/driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace command = zavd::drivers::command;
namespace event = zavd::drivers::event;
using Json = zav_protocol::json::Value;
using zav_protocol::live::TranscriptItem;
using zav_test::describe;

// Fixture state is built in one order: start_model fills m_vars and creates the work directory,
// and options() then hands both to the driver. Calling options() first would give pi an empty
// environment and a working directory that does not exist.
class RealPiTest : public ::testing::Test {
 protected:
  void start_model(const zav_test::Peer& pi) {
    m_model = std::make_unique<zav_test::ScriptedModel>(m_tmp.path());
    ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
    m_vars = zav_test::pi_home(m_tmp / "home", pi, *m_model);
    fs::create_directories(m_tmp / "work");
  }

  zavd::drivers::DriverOptions options() {
    zavd::drivers::DriverOptions options;
    options.harness = zav_protocol::types::Harness::pi;
    options.cwd = (m_tmp / "work").string();
    options.environment = std::make_shared<zav_core::MapEnvironment>(m_vars);
    return options;
  }

  // The one session file pi wrote for `id`.
  fs::path session_file(const std::string& id) {
    // The walk is recursive, so the test does not depend on how pi nests its session directories.
    // The name is matched by its end, which leaves room for a prefix before the id: for "abc", a
    // name such as "x_abc.jsonl" matches.
    for (const auto& entry : fs::recursive_directory_iterator(m_tmp / "home" / ".pi")) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.ends_with(id + ".jsonl")) {
        return entry.path();
      }
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty path goes back to the caller.
    ADD_FAILURE() << "no session file for " << id;
    return {};
  }

  // The items of every message of the session file, read as an import would.
  static std::vector<TranscriptItem> file_items(const fs::path& file) {
    std::vector<TranscriptItem> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const Json entry = Json::parse(line);
      // Entries of another type, or with no type at all, hold no message and are passed over.
      if (entry.value("type", "") != "message") {
        continue;
      }
      for (auto& item :
           zav_import::pi::message_items(entry["message"], entry.value("id", ""), std::nullopt)) {
        out.push_back(std::move(item));
      }
    }
    return out;
  }

  // Gives the key of the first SessionId event, or an empty string when there is none; callers
  // then fail on their check for the "pi:" prefix.
  static std::string session_of(const std::vector<zavd::drivers::DriverEvent>& events) {
    for (const auto& e : events) {
      if (const auto* id = std::get_if<event::SessionId>(&e)) {
        return id->key;
      }
    }
    return "";
  }

  static bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  zav_test::TempDir m_tmp;
  // Made in start_model, not in the constructor, because it can fail and the test must be able to
  // report that. Declared after m_tmp, so the model is destroyed before the directory it was
  // given.
  std::unique_ptr<zav_test::ScriptedModel> m_model;
  std::map<std::string, std::string> m_vars;
};

TEST_F(RealPiTest, ATurnAndAToolCallEmitWhatTheSessionFileHolds) {
  ZAV_REQUIRE_PEER(pi, "pi");
  start_model(pi);
  zav_test::DriverSession session;
  ASSERT_OK(session.start(options()));
  auto opened = session.until<event::SessionId>(std::chrono::seconds(60));
  const std::string key = session_of(opened);
  // The prefix must be there because substr(3) cuts it off further down: "pi:abc" becomes the bare
  // id "abc" that the file name ends with.
  ASSERT_TRUE(key.starts_with("pi:")) << key;

  session.send(command::Prompt{{"SAY:hello from pi", {}}});
  const auto first = session.until_text("turn ended", std::chrono::seconds(60));
  EXPECT_TRUE(contains(first, "turn started"));
  EXPECT_TRUE(contains(first, "user: SAY:hello from pi"));
  EXPECT_TRUE(contains(first, "assistant: hello from pi"));
  // Streamed before the finished item, as the whole text so far.
  const auto partial = std::find_if(
      first.begin(), first.end(), [](const auto& t) { return t.starts_with("partial assistant"); });
  // Checked before the positions are compared, since a missing partial would otherwise sit at the
  // end of the list and give a misleading message.
  ASSERT_NE(partial, first.end());
  EXPECT_LT(partial - first.begin(),
            std::find(first.begin(), first.end(), "assistant: hello from pi") - first.begin());

  session.send(command::Prompt{{"RUNTOOL:echo tool-output", {}}});
  const auto second = session.until_text("turn ended", std::chrono::seconds(60));
  // Found by its start, with the command looked for inside, so the exact layout of the tool's
  // arguments is left open.
  const auto call = std::find_if(second.begin(), second.end(),
                                 [](const auto& t) { return t.starts_with("tool call bash"); });
  ASSERT_NE(call, second.end()) << fmt::format("{}", fmt::join(second, "\n"));
  EXPECT_NE(call->find("echo tool-output"), std::string::npos);
  // The raw result keeps the newline that echo prints, while the model's answer below quotes the
  // output without it.
  EXPECT_TRUE(contains(second, "tool result: tool-output\n"))
      << fmt::format("{}", fmt::join(second, "\n"));
  EXPECT_TRUE(contains(second, "assistant: Tool said: tool-output"));

  session.send(command::Shutdown{});
  // pi has to be gone before its file is read, or the comparison below could meet a file still
  // being written.
  EXPECT_EQ(session.wait_for_exit(std::chrono::seconds(30)), "exited");

  // What the driver emitted is what an import reads back, times included.
  const auto from_file = file_items(session_file(key.substr(3)));
  ASSERT_FALSE(from_file.empty());
  // Whole items are compared in order, so a missing, repeated or reordered item fails as well as a
  // wrong text.
  EXPECT_EQ(session.items(), from_file);
}

TEST_F(RealPiTest, SteerJoinsTheRunningTurnAndAbortCutsItShort) {
  ZAV_REQUIRE_PEER(pi, "pi");
  start_model(pi);
  zav_test::DriverSession session;
  ASSERT_OK(session.start(options()));
  session.until<event::SessionId>(std::chrono::seconds(60));

  // A steer waits for the reply that streams and is answered in the same turn.
  session.send(command::Prompt{{"SLOW", {}}});
  // Waiting for the first partial proves that the reply is streaming; a steer sent earlier might
  // not meet a running turn.
  session.until<event::Partial>(std::chrono::seconds(60));
  session.send(command::Steer{{"SAY:steered", {}}});
  // The wait is longer than elsewhere because it covers the rest of the slow reply and then the
  // answer to the steer.
  const auto steered = session.until_text("turn ended", std::chrono::seconds(90));
  EXPECT_TRUE(contains(steered, "user: SAY:steered"))
      << fmt::format("{}", fmt::join(steered, "\n"));
  EXPECT_TRUE(contains(steered, "assistant: steered"));
  EXPECT_TRUE(contains(steered, "queue: SAY:steered"));

  // An abort ends the turn at once, with no message of the queue sent next.
  session.send(command::Prompt{{"SLOW", {}}});
  session.until<event::Partial>(std::chrono::seconds(60));
  // Taken before the command is sent, so the five seconds include its whole way to pi and back.
  // The wait below allows thirty, which lets a slow abort fail on the time check and not on a
  // missing event.
  const auto asked = std::chrono::steady_clock::now();
  session.send(command::Interrupt{});
  const auto aborted = session.until<event::TurnEnded>(std::chrono::seconds(30));
  // The events end with the one waited for, so back() is the TurnEnded.
  EXPECT_TRUE(std::get<event::TurnEnded>(aborted.back()).no_dequeue);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));

  session.send(command::Shutdown{});
  EXPECT_EQ(session.wait_for_exit(std::chrono::seconds(30)), "exited");
}

TEST_F(RealPiTest, AResumedSessionContinuesTheSameFile) {
  ZAV_REQUIRE_PEER(pi, "pi");
  start_model(pi);
  // Lives outside the block because the second session is compared with it. The block itself ends
  // the first driver before another one opens the same file.
  std::string key;
  {
    zav_test::DriverSession session;
    ASSERT_OK(session.start(options()));
    key = session_of(session.until<event::SessionId>(std::chrono::seconds(60)));
    session.send(command::Prompt{{"SAY:first", {}}});
    session.until_text("turn ended", std::chrono::seconds(60));
    session.send(command::Shutdown{});
    session.wait_for_exit();
  }
  ASSERT_TRUE(key.starts_with("pi:"));
  const fs::path file = session_file(key.substr(3));
  auto resumed = options();
  // Carries the bare id without "pi:" and also the path of the file, as the driver is meant to go
  // on in that very file.
  resumed.session = zav_protocol::types::SessionRef{zav_protocol::types::Harness::pi, key.substr(3),
                                                    file.string(), std::nullopt, std::nullopt};
  zav_test::DriverSession session;
  ASSERT_OK(session.start(std::move(resumed)));
  EXPECT_EQ(session_of(session.until<event::SessionId>(std::chrono::seconds(60))), key);
  session.send(command::Prompt{{"SAY:second", {}}});
  session.until_text("turn ended", std::chrono::seconds(60));
  session.send(command::Shutdown{});
  session.wait_for_exit();

  std::vector<std::string> texts;
  for (const auto& item : file_items(file)) {
    if (const auto* a = std::get_if<TranscriptItem::Assistant>(&item.body)) {
      texts.push_back(a->text);
    }
  }
  // Both replies in one file, in order, show that the second turn was appended and that the first
  // was neither lost nor written twice.
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(session_file(key.substr(3)), file);
}

}  // namespace
