// The claude driver against the real claude, offline, answering from the
// scripted model: started through start_driver with no daemon around it.
#include "drivers/driver_events.hpp"
#include "protocol/value_read.hpp"
#include "support/fake_clock.hpp"
#include "support/peers.hpp"
#include "zav_import/claude.hpp"
#include "zav_import/util.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zav_test {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace drivers = zavd::drivers;
using Json = zav_protocol::json::Value;
using Strings = std::vector<std::string>;
using event_text::describe;
using event_text::events_until;
using event_text::item_text;
using ::testing::PrintToString;

constexpr auto k_turn = std::chrono::seconds(90);

// Whether any text of `events` starts with `prefix`.
// The items of `events` that claude produced: not the driver's own notices.
Strings live_items(const Strings& events) {
  Strings out;
  for (const auto& text : events) {
    if (text.starts_with("Item ") && !text.starts_with("Item system ")) {
      out.push_back(text);
    }
  }
  return out;
}

bool has(const Strings& events, std::string_view prefix) {
  for (const auto& text : events) {
    if (text.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

Strings starting_with(const Strings& events, std::string_view prefix) {
  Strings out;
  for (const auto& text : events) {
    if (text.starts_with(prefix)) {
      out.push_back(text);
    }
  }
  return out;
}

class ClaudePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // as the daemon does
    fs::create_directories(m_home / ".claude");
    fs::create_directories(m_project);
    m_thread = std::thread([this] { m_io.run(); });
  }

  void TearDown() override {
    m_work.reset();
    m_thread.join();
  }

  // What the test gives claude: the scripted model, and nothing of ours.
  std::shared_ptr<const zav_core::Environment> environment(const Peer& claude,
                                                           bool sandbox = false) {
    std::map<std::string, std::string> env = {
        {"PATH", claude.path},
        {"HOME", m_home.string()},
        {"CLAUDE_CONFIG_DIR", (m_home / ".claude").string()},
        {"ANTHROPIC_BASE_URL", m_model->base_url()},
        {"ANTHROPIC_API_KEY", "test-key"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
    };
    // As root, claude refuses to skip permission checks outside a sandbox.
    if (sandbox) {
      env["IS_SANDBOX"] = "1";
    }
    return std::make_shared<zav_core::MapEnvironment>(std::move(env));
  }

  drivers::DriverHandle start(const Peer& claude, uint8_t autonomy,
                              std::optional<std::string> resume = std::nullopt) {
    drivers::DriverOptions o;
    o.executor = m_io.get_executor();
    o.environment = environment(claude, autonomy == 3);
    o.clock = std::make_shared<FakeClock>();
    o.blocking = &m_pool;
    o.data_dir = m_tmp / "data";
    o.harness = zav_protocol::types::Harness::claude;
    o.cwd = m_project.string();
    o.autonomy = autonomy;
    if (resume) {
      o.session = zav_protocol::types::SessionRef{};
      o.session->harness = zav_protocol::types::Harness::claude;
      o.session->session_id = *resume;
    }
    auto started = drivers::start_driver(std::move(o));
    if (!started.ok()) {
      throw std::runtime_error(started.error().debug());
    }
    return std::move(*started);
  }

  // One turn of `text`: its events up to the turn's end.
  Strings turn(drivers::DriverHandle& handle, const std::string& text) {
    handle.commands.send(drivers::command::Prompt{{text, {}}});
    return events_until(handle, "TurnEnded", k_turn);
  }

  // A session in the middle of a slow reply, its first words out; the
  // events up to them go to `streaming`.
  drivers::DriverHandle slow_turn(const Peer& claude, Strings& streaming) {
    auto handle = start(claude, 1);
    handle.commands.send(drivers::command::Prompt{{"SLOW", {}}});
    streaming = events_until(handle, "Partial assistant", k_turn);
    return handle;
  }

  // The items claude wrote to its session file for `session`, through the
  // importer's reading of each record.
  Strings file_items(const std::string& session) {
    Strings out;
    for (const auto& entry : fs::recursive_directory_iterator(m_home / ".claude" / "projects")) {
      if (entry.path().filename() != session + ".jsonl") {
        continue;
      }
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const Json record = Json::parse(line);
        if (zav_import::util::is_true(zav_protocol::json::member(record, "isSidechain"))) {
          continue;
        }
        std::vector<zav_protocol::live::TranscriptItem> items;
        zav_import::claude::record_items(record, items);
        for (const auto& item : items) {
          out.push_back("Item " + item_text(item));
        }
      }
    }
    return out;
  }

  // What claude's file holds, less the owner's own messages: the live
  // session writes those itself, so claude's stream leaves them out.
  Strings claude_items(const std::string& session, const Strings& prompts) {
    Strings out;
    for (auto& item : file_items(session)) {
      if (std::find(prompts.begin(), prompts.end(),
                    item.substr(std::string("Item user ").size())) == prompts.end() ||
          !item.starts_with("Item user ")) {
        out.push_back(item);
      }
    }
    return out;
  }

  static std::string session_of(const Strings& events) {
    const auto ids = starting_with(events, "SessionId claude:");
    return ids.empty() ? std::string()
                       : ids.front().substr(std::string("SessionId claude:").size());
  }

  TempDir m_tmp;
  fs::path m_home = m_tmp / "home";
  fs::path m_project = m_tmp / "project";
  std::unique_ptr<ScriptedModel> m_model = std::make_unique<ScriptedModel>(m_tmp.path());
  zavd::runtime::BlockingPool m_pool{2};
  net::io_context m_io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> m_work{
      m_io.get_executor()};
  std::thread m_thread;
};

TEST_F(ClaudePeerTest, ANewSessionRepliesWithPartialsAndItemsAsItsFileHasThem) {
  ZAV_REQUIRE_PEER(claude, "claude");
  ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
  auto handle = start(claude, 1);
  const Strings events = turn(handle, "SAY:hello from the model");
  EXPECT_EQ(events.front(), "TurnStarted") << PrintToString(events);
  const std::string session = session_of(events);
  EXPECT_EQ(session.size(), 36u) << PrintToString(events);  // a UUID
  EXPECT_EQ(starting_with(events, "SessionId").size(), 1u) << PrintToString(events);
  EXPECT_TRUE(has(events, "Commands claude")) << PrintToString(events);
  EXPECT_TRUE(has(events, "Partial assistant hello")) << PrintToString(events);
  EXPECT_EQ(starting_with(events, "Item"), Strings{"Item assistant hello from the model"});
  EXPECT_EQ(events.back(), "TurnEnded");

  // A second message: claude's repeated init changes nothing.
  const Strings second = turn(handle, "SAY:again");
  EXPECT_FALSE(has(second, "SessionId")) << PrintToString(second);
  EXPECT_FALSE(has(second, "Commands")) << PrintToString(second);
  EXPECT_EQ(starting_with(second, "Item"), Strings{"Item assistant again"});

  handle.commands.send(drivers::command::Shutdown{});
  EXPECT_EQ(events_until(handle, "Exited", k_turn).back(), "Exited -");
  EXPECT_EQ(claude_items(session, {"SAY:hello from the model", "SAY:again"}),
            (Strings{"Item assistant hello from the model", "Item assistant again"}));
}

const std::string k_write_command = "python3 -c \"open('made.txt','w').write('x')\"";

TEST_F(ClaudePeerTest, AtAutonomyOneACommandThatWritesIsAskedFirst) {
  ZAV_REQUIRE_PEER(claude, "claude");
  ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
  auto handle = start(claude, 1);
  handle.commands.send(drivers::command::Prompt{{"RUNTOOL:" + k_write_command, {}}});
  const Strings asked = events_until(handle, "Question", k_turn);
  ASSERT_TRUE(asked.back().starts_with("Question")) << PrintToString(asked);
  const Json question = Json::parse(asked.back().substr(std::string("Question ").size()));
  EXPECT_EQ(question["title"], "Run this command?");
  EXPECT_TRUE(question["message"].get<std::string>().starts_with(k_write_command))
      << question.dump();
  EXPECT_FALSE(fs::exists(m_project / "made.txt"));

  handle.commands.send(
      drivers::command::Answer{question["id"].get<std::string>(), "Allow", {}, {}});
  const Strings rest = events_until(handle, "TurnEnded", k_turn);
  EXPECT_EQ(rest.front(), "QuestionDone " + question["id"].get<std::string>());
  EXPECT_TRUE(has(rest, "Item toolResult")) << PrintToString(rest);
  EXPECT_TRUE(has(rest, "Item assistant Tool said:")) << PrintToString(rest);
  EXPECT_EQ(rest.back(), "TurnEnded");
  EXPECT_TRUE(fs::exists(m_project / "made.txt"));
  handle.commands.send(drivers::command::Shutdown{});
  events_until(handle, "Exited", k_turn);

  // The live items are claude's own, as its file has them.
  Strings live = live_items(asked);
  for (auto& item : live_items(rest)) {
    live.push_back(item);
  }
  EXPECT_EQ(live, claude_items(session_of(asked), {"RUNTOOL:" + k_write_command}));
}

TEST_F(ClaudePeerTest, AtAutonomyThreeNothingIsAsked) {
  ZAV_REQUIRE_PEER(claude, "claude");
  ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
  auto handle = start(claude, 3);
  const Strings events = turn(handle, "RUNTOOL:" + k_write_command);
  EXPECT_FALSE(has(events, "Question")) << PrintToString(events);
  EXPECT_TRUE(has(events, "Item toolCall Bash")) << PrintToString(events);
  EXPECT_TRUE(has(events, "Item assistant Tool said:")) << PrintToString(events);
  EXPECT_EQ(events.back(), "TurnEnded");
  EXPECT_TRUE(fs::exists(m_project / "made.txt"));
}

TEST_F(ClaudePeerTest, AnInterruptCutsASlowReplyShort) {
  ZAV_REQUIRE_PEER(claude, "claude");
  ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
  Strings streaming;
  auto handle = slow_turn(claude, streaming);
  ASSERT_TRUE(streaming.back().starts_with("Partial")) << PrintToString(streaming);
  handle.commands.send(drivers::command::Interrupt{});
  const Strings rest = events_until(handle, "TurnEnded", k_turn);
  // claude ends an interrupted turn as a failed one; the stop was asked
  // for, so it is told as a stop.
  EXPECT_EQ(rest.back(), "TurnEnded cut") << PrintToString(rest);
  EXPECT_TRUE(has(rest, "Item system Stopped.")) << PrintToString(rest);
  EXPECT_FALSE(has(rest, "TurnError")) << PrintToString(rest);

  // The session goes on.
  const Strings next = turn(handle, "SAY:still here");
  EXPECT_TRUE(has(next, "Item assistant still here")) << PrintToString(next);
  EXPECT_EQ(next.back(), "TurnEnded");
}

// Messages written while claude answers are answered next, both as one
// answer; the turn ends once, after that answer, not at the first "result".
TEST_F(ClaudePeerTest, ASlowTurnSteeredTwiceEndsOnceAfterTheLastReply) {
  ZAV_REQUIRE_PEER(claude, "claude");
  ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
  Strings streaming;
  auto handle = slow_turn(claude, streaming);
  ASSERT_TRUE(streaming.back().starts_with("Partial")) << PrintToString(streaming);
  handle.commands.send(drivers::command::Steer{{"SAY:steer one", {}}});
  handle.commands.send(drivers::command::Steer{{"SAY:steer two", {}}});
  const Strings rest = events_until(handle, "TurnEnded", k_turn);
  EXPECT_EQ(rest.back(), "TurnEnded") << PrintToString(rest);
  EXPECT_TRUE(has(rest, "Item assistant This answer streams slowly")) << PrintToString(rest);
  EXPECT_TRUE(has(rest, "Item assistant steer one")) << PrintToString(rest);
  EXPECT_FALSE(has(rest, "TurnStarted")) << PrintToString(rest);

  // No second end was left behind: the next turn's events are its own.
  const Strings next = turn(handle, "SAY:after");
  EXPECT_TRUE(has(next, "TurnStarted")) << PrintToString(next);
  EXPECT_TRUE(has(next, "Item assistant after")) << PrintToString(next);
  EXPECT_EQ(next.back(), "TurnEnded");
}

TEST_F(ClaudePeerTest, AStoppedSessionIsResumed) {
  ZAV_REQUIRE_PEER(claude, "claude");
  ASSERT_TRUE(m_model->running()) << m_model->stderr_text();
  std::string session;
  {
    auto handle = start(claude, 1);
    session = session_of(turn(handle, "SAY:first"));
    handle.commands.send(drivers::command::Shutdown{});
    EXPECT_EQ(events_until(handle, "Exited", k_turn).back(), "Exited -");
  }
  ASSERT_FALSE(session.empty());
  auto handle = start(claude, 1, session);
  // Known at once, before claude says anything.
  auto first = handle.events->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "SessionId claude:" + session);

  handle.commands.send(drivers::command::SetModel{"claude-haiku-4-5"});
  const Strings events = turn(handle, "SAY:second");
  EXPECT_EQ(events.front(), "Item system Model: claude-haiku-4-5");
  // claude answers the model change with a user line of its own.
  EXPECT_EQ(live_items(events),
            (Strings{"Item user <local-command-stdout>Set model to claude-haiku-4-5"
                     "</local-command-stdout>",
                     "Item assistant second"}));
  for (const auto& id : starting_with(events, "SessionId")) {
    EXPECT_EQ(id, "SessionId claude:" + session);
  }
  handle.commands.send(drivers::command::Shutdown{});
  events_until(handle, "Exited", k_turn);
  // The file records the model change as the command typed, where the live
  // view has the driver's "Model: …" notice.
  Strings expected = {"Item assistant first",
                      "Item user <command-name>/model</command-name>\n"
                      "            <command-message>model</command-message>\n"
                      "            <command-args>claude-haiku-4-5</command-args>"};
  for (auto& item : live_items(events)) {
    expected.push_back(item);
  }
  EXPECT_EQ(claude_items(session, {"SAY:first", "SAY:second"}), expected);
}

}  // namespace
}  // namespace zav_test
