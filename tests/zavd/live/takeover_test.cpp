// threads.takeover and threads.release through the dispatcher, with the
// scripted driver in chat and a fake `pi` on the terminals' PATH: a shell
// script that prints its arguments and exits when it reads "exit".

#include "zavd/live/takeover.hpp"

#include "feed_fixture.hpp"
#include "zav_core/encoding.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/rpc/rpc.hpp"
#include "zavd/terminals/terminals.hpp"
#include "zavd/wire_error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <variant>

namespace zavd::live {
namespace {

using zav_protocol::rpc::RpcError;

namespace event = drivers::event;
namespace command = drivers::command;
namespace types = zav_protocol::types;
using nlohmann::json;

// Made before the live fixture, whose state finds programs through it.
struct FakeBin {
  // Base classes and members are ready before this body runs, so `dir` already exists when the
  // folders and the script are made in it.
  FakeBin() {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "home");
    const auto pi = dir / "bin/pi";
    // The temporary stream closes at the end of this statement, so the script is whole before
    // chmod makes it runnable.
    std::ofstream(pi) << "#!/bin/sh\n"
                         "echo \"fake pi $*\"\n"
                         "while read -r line; do [ \"$line\" = exit ] && exit 0; done\n";
    ::chmod(pi.c_str(), 0755);
  }
  // Must stay above `environment`, whose initializer builds PATH and HOME from it; members are
  // initialized in the order they are declared.
  zav_test::TempDir dir;
  std::shared_ptr<const zav_core::Environment> environment =
      std::make_shared<zav_core::MapEnvironment>(zav_core::MapEnvironment{
          {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
          {"HOME", (dir / "home").string()},
      });
};

// Bases are built left to right, so FakeBin has to come first for `environment` to exist when
// FeedTest's constructor takes it. They are destroyed in reverse, which keeps the folder in place
// until the fixture is gone.
class TakeoverTest : protected FakeBin, public zav_test::FeedTest {
 protected:
  TakeoverTest() : FeedTest(environment) {}

  rpc::Reply call(std::string_view method, const json& params) {
    return run(rpc::dispatch(m_state, std::string(method), params));
  }
  // Starts the request and returns at once, so the test can play the driver's part before `wait`
  // collects the reply.
  std::future<rpc::Reply> call_later(std::string_view method, const json& params) {
    return launch(rpc::dispatch(m_state, std::string(method), params));
  }
  // An error reply is recorded as a failure with its code and message, and null is returned in
  // place of a value.
  static json result(const rpc::Reply& reply) {
    if (const auto* error = std::get_if<RpcError>(&reply)) {
      ADD_FAILURE() << "error " << error->code << ": " << error->message;
      return nullptr;
    }
    return std::get<json>(reply);
  }
  // A reply that succeeded gives code 0 and an empty message, so a missing refusal shows up as a
  // plain mismatch.
  static std::pair<int32_t, std::string> error(const rpc::Reply& reply) {
    const auto* error = std::get_if<RpcError>(&reply);
    return error ? std::pair(error->code, error->message) : std::pair(0, std::string());
  }
  json takeover(const std::string& thread_id) {
    return result(call("threads.takeover", {{"threadId", thread_id}, {"cols", 100}, {"rows", 30}}));
  }

  // The next "state" event whose owner is `owner`, skipping others.
  json state_with_owner(const std::string& owner) {
    // Looks at 20 events at the most, so a stream of other events can't keep the test here; a null
    // from next_params ends the search sooner.
    for (int i = 0; i < 20; ++i) {
      json params = next_params();
      if (params.is_null()) {
        break;
      }
      if (params["type"] == "state" && params["live"]["owner"] == owner) {
        return params["live"];
      }
    }
    ADD_FAILURE() << "no state event with owner " << owner;
    return nullptr;
  }
  // Records no failure itself: false means that 20 events passed, or next_params gave null,
  // without the wanted one, and the caller's EXPECT_TRUE reports it.
  bool transcript_changed(const std::string& thread_id) {
    for (int i = 0; i < 20; ++i) {
      json params = next_params(/*with_transcript_changed=*/true);
      if (params.is_null()) {
        return false;
      }
      if (params["type"] == "transcriptChanged" && params["threadId"] == thread_id) {
        return true;
      }
    }
    return false;
  }

  // Decodes the base64 scrollback of a fresh attach. A refused attach or bad base64 gives an empty
  // string, which a polling caller takes as nothing printed yet.
  std::string screen(const std::string& terminal_id) {
    auto attached = m_state->terminals().attach(terminal_id);
    if (failure(attached)) {
      return "";
    }
    auto bytes = zav_core::encoding::base64_decode(attached.value().scrollback);
    return bytes.ok() ? *bytes : "";
  }
  // False for an unknown id too, so true also shows that the ended terminal can still be looked
  // up.
  bool exited(const std::string& terminal_id) {
    auto info = m_state->terminals().info(terminal_id);
    return info && info->state == types::TerminalState::exited;
  }
};

TEST_F(TakeoverTest, AnIdleDriverIsShutDownAndTheSessionResumedInATerminal) {
  const auto thread = store_thread("s1");
  attached(thread.id);
  // The takeover answers only once the driver it shut down has reported Exited, and this test
  // sends that event itself further down; a blocking call would hold the test before it got there.
  auto taking =
      call_later("threads.takeover", {{"threadId", thread.id}, {"cols", 100}, {"rows", 30}});
  const auto got = commands(0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<command::Shutdown>(got[0]));
  driver(0).send(event::Exited{});
  const json info = result(wait(taking));

  EXPECT_EQ(info["kind"], "resume");
  EXPECT_EQ(info["threadId"], thread.id);
  EXPECT_EQ(info["command"], "pi --session s1");
  EXPECT_EQ(info["cols"], 100);
  const std::string terminal_id = info["id"];
  const json live = state_with_owner("terminal");
  EXPECT_EQ(live["status"], "idle");
  EXPECT_EQ(live["terminalId"], terminal_id);
  EXPECT_EQ(registry().owner(thread.id), types::LiveOwner::terminal);
  // The script prints in its own time, so its echo is polled for. It shows that the arguments
  // reached the program, not just the reported command.
  EXPECT_TRUE(eventually([&] {
    return screen(terminal_id).find("fake pi --session s1") != std::string::npos;
  })) << screen(terminal_id);

  // Chat refuses the session while the terminal holds it.
  auto ensured = run(ensure_driver(m_state, thread, types::ImportSource::pi, false));
  ASSERT_TRUE(failure(ensured));
  EXPECT_EQ(failure(ensured)->message,
            "this session is open in a terminal; return it to chat first");
  // Still the one start made by `attached`: the refused ensure launched no second driver.
  EXPECT_EQ(starts(), 1u);
}

TEST_F(TakeoverTest, RefusalsLeaveTheSessionAsItWas) {
  const auto busy_thread = store_thread("busy");
  auto busy = attached(busy_thread.id);
  // Sets the flag directly, under the session's lock, which is let go at the end of the statement.
  busy->lock()->in_turn = true;
  const auto lost_thread = store_thread("lost");
  {
    // A session marked as held by a terminal that was never opened. The braces end the lock before
    // the takeover below looks at the same session.
    auto lost = registry().get_or_insert(lost_thread.id, types::ImportSource::pi);
    auto s = lost->lock();
    s->live.owner = types::LiveOwner::terminal;
    s->live.terminal_id = "gone";
  }
  const auto gemini = store_thread("g1", types::Harness::gemini);

  struct Case {
    std::string thread_id;
    std::pair<int32_t, std::string> expected;
  };
  for (const Case& c : {
           Case{busy_thread.id, {-32010, "a turn is running; wait for it or interrupt it first"}},
           Case{"nope", {-32004, "no thread nope"}},
           Case{lost_thread.id, {-32010, "already open in a terminal"}},
           Case{gemini.id, {-32011, "gemini sessions can't be resumed by id"}},
       }) {
    EXPECT_EQ(
        error(call("threads.takeover", {{"threadId", c.thread_id}, {"cols", 80}, {"rows", 24}})),
        c.expected)
        << c.thread_id;
  }
  // None of the four refusals may leave a trace: no command to the busy driver, no change of
  // owner, no terminal.
  EXPECT_TRUE(driver(0).take_commands().empty());
  EXPECT_EQ(registry().owner(busy_thread.id), types::LiveOwner::driver);
  EXPECT_EQ(registry().owner(gemini.id), types::LiveOwner::none);
  EXPECT_TRUE(m_state->terminals().list().empty());
}

// Here the refusal comes after the chat driver has been shut down, unlike the unattached gemini
// thread above. The owner must not stay `terminal`, or the next chat would be refused as well.
TEST_F(TakeoverTest, ATerminalThatCannotOpenLeavesTheSessionToTheNextChat) {
  const auto thread = store_thread("g2", types::Harness::gemini);
  attached(thread.id);
  auto taking =
      call_later("threads.takeover", {{"threadId", thread.id}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(commands(0, 1).size(), 1u);
  driver(0).send(event::Exited{});
  EXPECT_EQ(error(wait(taking)).first, -32011);
  EXPECT_NE(registry().owner(thread.id), types::LiveOwner::terminal);

  auto ensured = run(ensure_driver(m_state, thread, types::ImportSource::pi, false));
  EXPECT_FALSE(failure(ensured));
  // One start from `attached` and one from the ensure above, so the chat got a new driver.
  EXPECT_EQ(starts(), 2u);
}

TEST_F(TakeoverTest, TakeoversAtOnceShareOneTerminalAndReleaseEndsIt) {
  const auto thread = store_thread("s2");
  const json params = {{"threadId", thread.id}, {"cols", 80}, {"rows", 24}};
  // Both are launched before either is waited for, so they can overlap. No driver is attached, so
  // there is no Shutdown to answer.
  auto first = call_later("threads.takeover", params);
  auto second = call_later("threads.takeover", params);
  const json a = result(wait(first));
  const json b = result(wait(second));
  EXPECT_EQ(a["id"], b["id"]);
  EXPECT_EQ(result(call("threads.takeover", params))["id"], a["id"]);
  EXPECT_EQ(m_state->terminals().list().size(), 1u);
  const std::string terminal_id = a["id"];

  // When the release answers, the terminal has already exited and the registry entry is gone, so
  // the checks below don't poll.
  const json released = result(call("threads.release", {{"threadId", thread.id}}));
  EXPECT_EQ(released["owner"], "none");
  EXPECT_EQ(released["terminalId"], nullptr);
  EXPECT_TRUE(exited(terminal_id));
  EXPECT_EQ(registry().get(thread.id), nullptr);
  EXPECT_TRUE(transcript_changed(thread.id));
  EXPECT_EQ(error(call("threads.release", {{"threadId", thread.id}})),
            std::pair(-32004, std::string("this thread isn't held")));
}

// Release ends a terminal's hold only: a driver that owns the session gets no command and stays
// the owner.
TEST_F(TakeoverTest, ReleaseOfAChatSessionAnswersItUnchanged) {
  const auto thread = store_thread("s3");
  attached(thread.id);
  const json released = result(call("threads.release", {{"threadId", thread.id}}));
  EXPECT_EQ(released["owner"], "driver");
  EXPECT_TRUE(driver(0).take_commands().empty());
  EXPECT_EQ(registry().owner(thread.id), types::LiveOwner::driver);
}

TEST_F(TakeoverTest, TheTerminalEndingReturnsTheThreadToChat) {
  const auto thread = store_thread("s4");
  const std::string terminal_id = takeover(thread.id)["id"];
  ASSERT_TRUE(eventually([&] { return !screen(terminal_id).empty(); }));
  // The newline is needed, as the script's `read` acts on whole lines.
  EXPECT_FALSE(failure(m_state->terminals().write_bytes(terminal_id, "exit\n")));

  // Nothing calls release here; the program's exit alone removes the entry, some time later, hence
  // the polling.
  EXPECT_TRUE(eventually([&] { return registry().get(thread.id) == nullptr; }));
  EXPECT_TRUE(exited(terminal_id));
  EXPECT_TRUE(transcript_changed(thread.id));
  auto ensured = run(ensure_driver(m_state, thread, types::ImportSource::pi, false));
  EXPECT_FALSE(failure(ensured));
  EXPECT_EQ(starts(), 1u);
}

}  // namespace
}  // namespace zavd::live
