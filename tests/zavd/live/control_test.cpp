/*
 * Checks the answering, interrupting and slash commands of live threads against a scripted driver.
 * Tests put a session into the state they need, directly under its lock or through the fixture,
 * then call the RPC method or the function behind it. The outcome is read in three places: the
 * reply, the commands the driver was handed, and the events sent to clients. Taking the driver's
 * commands empties its list, so leftovers from the setup must be taken before the call under test.
 */
#include "zavd/live/control.hpp"

#include "live_fixture.hpp"
#include "zav_store/store.hpp"
#include "zavd/rpc/rpc.hpp"
#include "zavd/wire_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace zavd::live {
namespace {

using zav_protocol::rpc::RpcError;

namespace event = drivers::event;
namespace command = drivers::command;
namespace types = zav_protocol::types;
namespace fs = std::filesystem;
using nlohmann::json;
using zav_protocol::live::Question;

// A confirm question in which only the id varies, since the tests tell questions apart by nothing
// else.
Question question(std::string id) {
  return Question{
      std::move(id), types::QuestionKind::confirm, "Go on?", std::nullopt, {}, std::nullopt,
      std::nullopt};
}

class ControlTest : public zav_test::LiveTest {
 protected:
  rpc::Reply call(std::string_view method, const json& params) {
    return run(rpc::dispatch(m_state, std::string(method), params));
  }
  // The error of a reply; an empty error for a result.
  static RpcError error_of(const rpc::Reply& reply) {
    const auto* error = std::get_if<RpcError>(&reply);
    return error ? *error : RpcError{0, "", std::nullopt};
  }
  // The third member stays empty, so comparing whole errors also checks that no extra data comes
  // with a refusal.
  static RpcError error(int32_t code, std::string message) {
    return RpcError{code, std::move(message), std::nullopt};
  }

  // A stored thread of `harness` working in `cwd`; its id.
  std::string store_thread(types::Harness harness, std::optional<std::string> cwd = std::nullopt) {
    zav_core::store::ImportedThread imported;
    // The counter is raised here and read again for the session id below, so this line has to come
    // first. The first pi thread gets the key pi:s1 and the session s1, and a second thread cannot
    // fall together with it.
    imported.import_key = fmt::format("{}:s{}", harness.wire_name(), ++m_threads);
    imported.import_path = "/nowhere/s.jsonl";
    imported.title = "t";
    imported.harness = harness;
    imported.session_id = fmt::format("s{}", m_threads);
    imported.cwd = std::move(cwd);
    imported.source = types::ImportSource::pi;
    std::string thread_id;
    auto op = [&](zav_core::store::Store& store) -> zav_core::Status {
      ZAV_TRY(store.apply_import(std::vector{imported}, {}));
      ZAV_TRY_ASSIGN(auto thread, store.thread_by_import_key(imported.import_key));
      thread_id = thread->id;
      return zav_core::ok();
    };
    EXPECT_OK(m_state->call_store(op));
    return thread_id;
  }

  // A failed read is recorded and returns empty grants, so a check for no grants relies on
  // EXPECT_OK to tell the two apart.
  types::Grants grants(const std::string& thread_id) {
    auto op = [&](zav_core::store::Store& store) { return store.thread_grants(thread_id); };
    auto read = m_state->call_store(op);
    EXPECT_OK(read);
    return read.ok() ? *read : types::Grants{};
  }

  int m_threads = 0;
};

// ---- threads.answer ----

TEST_F(ControlTest, AnAnswerReachesTheDriverAsTheOwnerGaveIt) {
  struct Case {
    json params;
    std::optional<std::string> value;
    bool cancelled;
    std::optional<bool> confirmed;
  };
  // A null value arrives as no value, and a missing cancelled arrives as false. The third case
  // sends both confirmed and cancelled, and both arrive: choosing one of them is not done before
  // the driver.
  const Case cases[] = {
      {{{"value", "yes"}}, "yes", false, std::nullopt},
      {{{"value", nullptr}, {"confirmed", false}}, std::nullopt, false, false},
      {{{"confirmed", true}, {"cancelled", true}}, std::nullopt, true, true},
      {{{"cancelled", false}}, std::nullopt, false, std::nullopt},
  };
  attached("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // An answer takes its question off the list, so q1 is put back for each case.
    registry().get("t1")->lock()->live.questions = {question("q1")};
    json params = c.params;
    params["threadId"] = "t1";
    params["questionId"] = "q1";
    ASSERT_EQ(error_of(call("threads.answer", params)).code, 0);
    auto commands = driver(0).take_commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto* answer = std::get_if<command::Answer>(&commands[0]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->question_id, "q1");
    EXPECT_EQ(answer->value, c.value);
    EXPECT_EQ(answer->cancelled, std::optional<bool>(c.cancelled));
    EXPECT_EQ(answer->confirmed, c.confirmed);
  }
}

TEST_F(ControlTest, AQuestionIsAnsweredOnceEvenWhenAnswersRace) {
  auto session = attached("t1");
  session->lock()->live.questions = {question("q1")};
  const json params = {{"threadId", "t1"}, {"questionId", "q1"}};
  std::vector<std::thread> racers;
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  // The threads call answer() directly instead of going through dispatch and the test's event
  // loop, so that they really compete for the question. Whoever takes q1 off the list first wins,
  // and the other seven find it gone.
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      auto outcome =
          answer(*m_state, *zav_protocol::params::ThreadAnswerParams::from_value(params));
      if (const auto e = failure(outcome)) {
        EXPECT_EQ(*e, error(-32004, "that question was already answered"));
        ++refused;
      } else {
        ++answered;
      }
    });
  }
  // The racers use locals of this test by reference, and destroying a thread that was not joined
  // would end the program.
  for (auto& racer : racers) {
    racer.join();
  }
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(driver(0).take_commands().size(), 1u);
}

TEST_F(ControlTest, TheLastAnswerEndsNeedsInput) {
  struct Case {
    bool in_turn;
    size_t questions;
    types::ThreadStatus after;
  };
  // Answering one of two questions leaves the thread waiting. Once none is left, the status falls
  // back to running inside a turn and to idle outside one.
  const Case cases[] = {
      {false, 2, types::ThreadStatus::needs_input},
      {false, 1, types::ThreadStatus::idle},
      {true, 1, types::ThreadStatus::running},
  };
  attached("t1");
  auto session = registry().get("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("in turn {}, {} questions", c.in_turn, c.questions));
    {
      // The lock ends with this block, before the call below needs the same session.
      auto s = session->lock();
      s->in_turn = c.in_turn;
      s->live.status = types::ThreadStatus::needs_input;
      s->live.questions = {question("q1"), question("q2")};
      // Both questions are set first and then cut to the case's count: 2 keeps q1 and q2, 1 keeps
      // only q1, the one being answered.
      s->live.questions.resize(c.questions);
    }
    auto reply = call("threads.answer", {{"threadId", "t1"}, {"questionId", "q1"}});
    ASSERT_TRUE(std::holds_alternative<json>(reply));
    EXPECT_EQ(std::get<json>(reply)["status"], types::ThreadStatus(c.after).wire_name());
    // One state event is taken per round, so the next case does not read this one's. It must carry
    // the same status as the reply.
    const json state = next_params();
    EXPECT_EQ(state["type"], "state");
    EXPECT_EQ(state["live"]["status"], types::ThreadStatus(c.after).wire_name());
    EXPECT_EQ(state["live"]["questions"].size(), c.questions - 1);
  }
}

TEST_F(ControlTest, AnswersWithoutASessionOrDriverAreRefused) {
  EXPECT_EQ(error_of(call("threads.answer", {{"threadId", "t9"}, {"questionId", "q1"}})),
            error(-32004, "this thread isn't running any more"));

  // A failed session keeps its question list, but nothing can take the answer.
  auto session = registry().get_or_insert("t1", types::ImportSource::pi);
  session->lock()->live.questions = {question("q1")};
  EXPECT_EQ(error_of(call("threads.answer", {{"threadId", "t1"}, {"questionId", "q1"}})),
            error(-32012, "the driver stopped; try again"));
  EXPECT_TRUE(session->lock()->live.questions.empty());
}

// ---- threads.interrupt ----

TEST_F(ControlTest, AnInterruptDropsTheQueueSoNothingWaitingIsSentLater) {
  auto session = attached("t1");
  {
    auto s = session->lock();
    s->driver->can_follow_up = false;  // like hermes: every message waits in our queue
  }
  send_prompt(*m_state, *session, drivers::Prompt{"first", {}});
  {
    auto s = session->lock();
    // The messages are put into the queue by hand, while the first prompt's turn is under way.
    s->queue.push_back(drivers::Prompt{"second", {}});
    s->queue.push_back(drivers::Prompt{"third", {}});
  }
  // Throws away what the first prompt sent, so that the interrupt must be the only command found
  // afterwards.
  driver(0).take_commands();

  auto reply = call("threads.interrupt", {{"threadId", "t1"}});
  ASSERT_TRUE(std::holds_alternative<json>(reply));
  EXPECT_EQ(std::get<json>(reply)["queued"], json::array());
  auto commands = driver(0).take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<command::Interrupt>(commands[0]));
  EXPECT_TRUE(session->lock()->interrupted);

  // Even a turn end that would send the next message finds nothing.
  driver(0).send(event::TurnEnded{});
  ASSERT_TRUE(eventually([&] { return !session->lock()->in_turn; }));
  EXPECT_TRUE(driver(0).take_commands().empty());
  ASSERT_TRUE(turn_report(registry(), "t1"));
  EXPECT_TRUE(turn_report(registry(), "t1")->interrupted);
}

// Without a driver there is no turn to stop, so interrupted stays false while the call still
// succeeds. Only a thread with no session at all is refused.
TEST_F(ControlTest, InterruptingASessionWithoutADriverOnlyEmptiesItsQueue) {
  auto session = registry().get_or_insert("t1", types::ImportSource::pi);
  session->lock()->queue.push_back(drivers::Prompt{"waiting", {}});
  auto reply = call("threads.interrupt", {{"threadId", "t1"}});
  ASSERT_TRUE(std::holds_alternative<json>(reply));
  EXPECT_TRUE(session->lock()->queue.empty());
  EXPECT_FALSE(session->lock()->interrupted);
  EXPECT_EQ(error_of(call("threads.interrupt", {{"threadId", "t9"}})),
            error(-32004, "this thread isn't running"));
}

// ---- threads.command ----

TEST_F(ControlTest, ACommandStartsADriverAndReachesIt) {
  struct Case {
    std::string text;
    std::string name;
    std::string args;
  };
  // Outer blanks and the closing newline are cut, and the name ends at the first blank, where the
  // ideographic space U+3000 counts as one. Blanks inside the arguments are kept: "/name", U+3000,
  // "a  b" gives the name "name" and the arguments "a  b" with both spaces.
  const Case cases[] = {
      {"/compact", "compact", ""},
      {"  /model   openai/gpt-5  \n", "model", "openai/gpt-5"},
      {"/name\u3000a  b", "name", "a  b"},
      {"/add-dir ./x", "add-dir", "./x"},  // not a claude thread: passed on untouched
  };
  const std::string thread_id = store_thread(types::Harness::pi);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = call("threads.command", {{"threadId", thread_id}, {"text", c.text}});
    ASSERT_TRUE(std::holds_alternative<json>(reply)) << error_of(reply).message;
    EXPECT_EQ(std::get<json>(reply)["owner"], "driver");
    auto commands = driver(0).take_commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto* slash = std::get_if<command::SlashCommand>(&commands[0]);
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->name, c.name);
    EXPECT_EQ(slash->args, c.args);
    if (c.name == "add-dir") {
      // Here add-dir puts no line into the chat. Silence can only be shown by waiting a while, so
      // no event may come within 200 ms.
      EXPECT_EQ(next_event(false, std::chrono::milliseconds(200)), std::nullopt);
      continue;
    }
    // The chat line holds the name without its arguments: "/model   openai/gpt-5" is shown as
    // "/model".
    EXPECT_EQ(next_params(), json({{"type", "item"},
                                   {"threadId", thread_id},
                                   {"item",
                                    {{"kind", "system"},
                                     {"text", "/" + c.name},
                                     {"ts", zav_test::FakeClock::k_start_ms}}}}));
  }
  // The first command started the driver and the other three reused it.
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(driver(0).options.harness, types::Harness::pi);
  EXPECT_TRUE(grants(thread_id).dirs.empty());
}

TEST_F(ControlTest, CommandsTheHarnessDoesNotRunInChatAreRefused) {
  const std::string pi = store_thread(types::Harness::pi);
  const std::string claude = store_thread(types::Harness::claude);
  const std::string hermes = store_thread(types::Harness::hermes);
  struct Case {
    std::string thread;
    std::string text;
    RpcError expected;
  };
  // Form is checked first, then the thread, then whether its harness runs the command. A newline
  // within the text is refused, although one at its end is merely trimmed. Hermes refuses /add-dir
  // even for a folder that exists.
  const Case cases[] = {
      {pi, "", error(-32602, "a slash command is one line starting with /")},
      {pi, " / ", error(-32602, "a slash command is one line starting with /")},
      {pi, "compact", error(-32602, "a slash command is one line starting with /")},
      {pi, "/compact\nnow", error(-32602, "a slash command is one line starting with /")},
      {"nope", "/compact", error(-32004, "no thread nope")},
      {claude, "/compact", error(-32011, "/compact doesn't run in chat for claude threads")},
      {hermes, "/add-dir /", error(-32011, "/add-dir doesn't run in chat for hermes threads")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(call("threads.command", {{"threadId", c.thread}, {"text", c.text}})),
              c.expected);
  }
  EXPECT_EQ(starts(), 0u);
}

TEST_F(ControlTest, AddDirOnClaudeGrantsTheCanonicalFolderAndSaysNothingInChat) {
  const fs::path home = m_tmp / "home";
  fs::create_directories(home / "My Folder");
  fs::create_directory_symlink(home / "My Folder", home / "link");
  const char* saved = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the text getenv points to.
  // Afterwards the pointer only tells whether HOME was set at all.
  const std::string saved_home = saved ? saved : "";
  setenv("HOME", home.c_str(), 1);
  const std::string thread_id = store_thread(types::Harness::claude);
  // The quotes go, the escaped space becomes a plain one and ~ becomes the test's home. That
  // leaves home/link/../My Folder, which resolves to home/My Folder.
  auto reply = call("threads.command",
                    {{"threadId", thread_id}, {"text", R"(/add-dir  "~/link/../My\ Folder" )"}});
  // Names the same folder through the symlink. The grant must not be stored twice, yet the driver
  // is told both times.
  auto twice = call("threads.command", {{"threadId", thread_id}, {"text", "/add-dir '~/link'"}});
  // HOME belongs to the whole process, so it is put back before the assertions, which could leave
  // the test early.
  saved ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");

  ASSERT_TRUE(std::holds_alternative<json>(reply)) << error_of(reply).message;
  ASSERT_TRUE(std::holds_alternative<json>(twice)) << error_of(twice).message;
  const std::string folder = fs::canonical(home / "My Folder").string();
  EXPECT_EQ(grants(thread_id).dirs, std::vector<std::string>{folder});
  auto commands = driver(0).take_commands();
  ASSERT_EQ(commands.size(), 2u);
  for (const auto& sent : commands) {
    const auto* slash = std::get_if<command::SlashCommand>(&sent);
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->name, "add-dir");
    EXPECT_EQ(slash->args, folder);
  }
  EXPECT_EQ(next_event(false, std::chrono::milliseconds(200)), std::nullopt);
}

TEST_F(ControlTest, AddDirResolvesFoldersAndRefusesTheRest) {
  const fs::path cwd = m_tmp / "work";
  fs::create_directories(cwd / "sub dir");
  std::ofstream(cwd / "file.txt") << "x";
  // Never stored: add_dir() is called directly, and the thread serves to give relative paths their
  // starting folder.
  types::Thread thread;
  thread.cwd = cwd.string();
  const std::string canonical_cwd = fs::canonical(cwd).string();
  struct Case {
    std::string args;
    std::variant<std::string, RpcError> expected;
  };
  // In the second case both layers of quotes are removed and "./sub dir/.." resolves to the
  // working folder itself. A trailing slash is dropped. Blank text and empty quotes both get the
  // usage message, and the message for a missing folder shows the name with its escape already
  // undone.
  const Case cases[] = {
      {"sub\\ dir", canonical_cwd + "/sub dir"},
      {"'\"./sub dir/..\"'", canonical_cwd},
      {cwd.string() + "/", canonical_cwd},
      {"  ", error(-32602, "/add-dir takes a folder, like /add-dir ~/Desktop/quorlen fasht")},
      {"\"\"", error(-32602, "/add-dir takes a folder, like /add-dir ~/Desktop/quorlen fasht")},
      {"missing\\ one", error(-32602, "there's no folder at missing one")},
      {"file.txt", error(-32602, canonical_cwd + "/file.txt is a file; /add-dir takes a folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto got = add_dir(thread, c.args);
    if (const auto* folder = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(got.ok()) << got.error().one_line();
      EXPECT_EQ(*got, *folder);
    } else {
      EXPECT_EQ(failure(got), std::get<RpcError>(c.expected));
    }
  }
}

TEST_F(ControlTest, AGrantStaysWhenTheDriverCannotStart) {
  // Replaces the fixture's starter, so that each attempt to start a driver fails with this text,
  // which the reply must carry.
  m_state->set_driver_starter(
      [](drivers::DriverOptions) -> zav_core::Result<drivers::DriverHandle> {
        return zav_core::Error("claude is not installed");
      });
  const fs::path folder = m_tmp / "granted";
  fs::create_directories(folder);
  const std::string thread_id = store_thread(types::Harness::claude);
  EXPECT_EQ(error_of(call("threads.command",
                          {{"threadId", thread_id}, {"text", "/add-dir " + folder.string()}})),
            error(-32012, "claude is not installed"));
  // The grant is stored before the driver is started, so it outlasts the failure. No session may
  // be left behind in the registry.
  EXPECT_EQ(grants(thread_id).dirs, std::vector<std::string>{fs::canonical(folder).string()});
  EXPECT_EQ(registry().get(thread_id), nullptr);
}

}  // namespace
}  // namespace zavd::live
