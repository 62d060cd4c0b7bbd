// Answers and interrupts through the whole live path with the real drivers
// running fake harness programs: threads.send starts the driver as it would
// for the owner, and what reaches the harness is read from the fake's log.

#include "fake_programs.hpp"
#include "live_fixture.hpp"
#include "zav_store/store.hpp"
#include "zavd/live/reaper.hpp"
#include "zavd/rpc/rpc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zavd::live {
namespace {

using zav_protocol::rpc::RpcError;

namespace types = zav_protocol::types;
namespace fs = std::filesystem;
using nlohmann::json;
using zav_protocol::live::Question;

// Drives answers and interrupts through rpc::dispatch, with the real drivers talking to fake
// harness programs. A test installs a fake, stores a thread for its harness and sends a text such
// as ASK or wait that makes the fake put a question or hold its turn. It then polls the session,
// under its lock, until the expected state shows, and compares the fake's log with what should
// have been sent. Steps have to wait for one another, because the fake runs as a process of its
// own.
class ControlFakeTest : public zav_test::LiveTest {
 protected:
  ControlFakeTest() { m_fakes.use_real_drivers(*m_state); }

  ~ControlFakeTest() override {
    // An orderly stop, so no fake outlives the test's event loop.
    run(stop_all_drivers(m_state));
  }

  // Every message the fake logged so far (its first line, its arguments,
  // left out).
  std::vector<json> logged() const {
    // The log is read from the start on every call, so polling callers see lines added since the
    // last look.
    std::vector<json> out;
    std::ifstream in(m_fakes.log());
    for (std::string line; std::getline(in, line);) {
      json message = json::parse(line);
      if (!message.contains("argv")) {
        out.push_back(std::move(message));
      }
    }
    return out;
  }
  // The logged messages whose `member` is `value`.
  std::vector<json> logged(const std::string& member, const std::string& value) const {
    std::vector<json> out;
    for (auto& message : logged()) {
      // A message without the member reads as an empty string and so is left out, which lets
      // replies and notifications of different shapes share one log.
      if (message.value(member, "") == value) {
        out.push_back(std::move(message));
      }
    }
    return out;
  }

  // A stored thread of `harness` working in the test's folder, under a
  // session id no other test's harness holds; its id.
  std::string store_thread(types::Harness harness, types::ImportSource source) {
    zav_core::store::ImportedThread imported;
    // The process id keeps parallel test processes apart: with pid 4711 and the wire name pi, the
    // session is fake-4711-pi and the import key pi:fake-4711-pi.
    imported.session_id = fmt::format("fake-{}-{}", ::getpid(), harness.wire_name());
    imported.import_key = fmt::format("{}:{}", harness.wire_name(), imported.session_id);
    imported.import_path = "/nowhere/s.jsonl";
    imported.title = "t";
    imported.harness = harness;
    imported.cwd = m_fakes.work().string();
    imported.source = source;
    std::string thread_id;
    // The import gives back no id here, so the thread is looked up by its import key in the same
    // store call. If a step fails, thread_id stays empty and EXPECT_OK records the failure without
    // ending the test.
    auto op = [&](zav_core::store::Store& store) -> zav_core::Status {
      ZAV_TRY(store.apply_import(std::vector{imported}, {}));
      ZAV_TRY_ASSIGN(auto thread, store.thread_by_import_key(imported.import_key));
      thread_id = thread->id;
      return zav_core::ok();
    };
    EXPECT_OK(m_state->call_store(op));
    return thread_id;
  }

  rpc::Reply call(std::string_view method, const json& params) {
    return run(rpc::dispatch(m_state, std::string(method), params));
  }
  // The error's message is read only when the check fails, so std::get cannot throw on a good
  // reply. An error yields a null json and the test goes on.
  static json result_of(const rpc::Reply& reply) {
    const auto* result = std::get_if<json>(&reply);
    EXPECT_TRUE(result) << std::get<RpcError>(reply).message;
    return result ? *result : json();
  }
  static RpcError error_of(const rpc::Reply& reply) {
    const auto* error = std::get_if<RpcError>(&reply);
    return error ? *error : RpcError{0, "", std::nullopt};
  }

  // A thread without a session counts as idle here, whereas idle() below says false for it. Use
  // idle() to wait for the end of a turn.
  types::ThreadStatus status(const std::string& thread_id) {
    auto session = registry().get(thread_id);
    return session ? session->lock()->live.status : types::ThreadStatus(types::ThreadStatus::idle);
  }
  // Both the turn flag and the status must agree, read under one lock so that they belong to the
  // same moment.
  bool idle(const std::string& thread_id) {
    auto session = registry().get(thread_id);
    if (!session) {
      return false;
    }
    auto s = session->lock();
    return !s->in_turn && s->live.status == types::ThreadStatus::idle;
  }
  std::vector<Question> questions(const std::string& thread_id) {
    auto session = registry().get(thread_id);
    return session ? session->lock()->live.questions : std::vector<Question>{};
  }

  // Lives in the test's temporary folder, so it relies on the base class having set up m_tmp
  // first. The destructor's body stops the drivers before this member goes.
  zav_test::FakePrograms m_fakes{m_tmp / "fakes"};
};

// ---- Extension questions of pi ----

TEST_F(ControlFakeTest, AnExtensionQuestionWaitsForTheOwnerAsPiAskedIt) {
  m_fakes.install("fake_pi.py", "pi");
  const std::string thread = store_thread(types::Harness::pi, types::ImportSource::pi);
  struct Case {
    std::string ask;
    Question expected;
  };
  // The fake numbers its questions across the whole test, so the order of the cases fixes their
  // ids. A missing title becomes "pi has a question", a missing message stays empty, and the
  // option {"content":"dev"} is reduced to "dev".
  const Case cases[] = {
      {"ASK",
       {"ext-1",
        types::QuestionKind::confirm,
        "pi has a question",
        "Delete the branch?",
        {},
        std::nullopt,
        std::nullopt}},
      {R"(ASK {"method":"select","title":"Pick one","options":["main",{"content":"dev"}]})",
       {"ext-2",
        types::QuestionKind::select,
        "Pick one",
        std::nullopt,
        {"main", "dev"},
        std::nullopt,
        std::nullopt}},
      {R"(ASK {"method":"input","message":"Name?","placeholder":"branch","prefill":"fix-"})",
       {"ext-3", types::QuestionKind::input, "pi has a question", "Name?", {}, "branch", "fix-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    result_of(call("threads.send", {{"threadId", thread}, {"text", c.ask}}));
    ASSERT_TRUE(eventually([&] { return status(thread) == types::ThreadStatus::needs_input; }));
    EXPECT_EQ(questions(thread), std::vector<Question>{c.expected});
    // No answer member is given, which pi receives as a cancel. That is enough to end the turn,
    // and the next case may only send once the thread is idle.
    const json reply =
        result_of(call("threads.answer", {{"threadId", thread}, {"questionId", c.expected.id}}));
    EXPECT_EQ(reply["questions"], json::array());
    ASSERT_TRUE(eventually([&] { return idle(thread); }));
  }
}

TEST_F(ControlFakeTest, AnAnswerSendsPiTheOneMemberItStandsFor) {
  m_fakes.install("fake_pi.py", "pi");
  const std::string thread = store_thread(types::Harness::pi, types::ImportSource::pi);
  struct Case {
    json answer;
    json sent;  // the member beside type and id
  };
  // The order of precedence is a true cancelled, then confirmed, then value. The first case gives
  // all three and only cancelled is sent. A false cancelled is passed over, an empty value is
  // still an answer, and a null value or no member at all becomes a cancel.
  const Case cases[] = {
      {{{"cancelled", true}, {"confirmed", true}, {"value", "yes"}}, {{"cancelled", true}}},
      {{{"confirmed", false}, {"value", "yes"}}, {{"confirmed", false}}},
      {{{"confirmed", true}, {"cancelled", false}}, {{"confirmed", true}}},
      {{{"value", "main"}, {"cancelled", false}}, {{"value", "main"}}},
      {{{"value", ""}}, {{"value", ""}}},
      {{{"value", nullptr}}, {{"cancelled", true}}},
      {json::object(), {{"cancelled", true}}},
  };
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    const std::string id = fmt::format("ext-{}", ++asked);
    result_of(call("threads.send", {{"threadId", thread}, {"text", "ASK"}}));
    ASSERT_TRUE(eventually([&] { return !questions(thread).empty(); }));
    json params = c.answer;
    params["threadId"] = thread;
    params["questionId"] = id;
    result_of(call("threads.answer", params));
    // The fake ends the turn when the answer reaches it.
    ASSERT_TRUE(eventually([&] { return idle(thread); }));
    // The whole message is compared, so a member sent beside the chosen one fails the case too.
    json expected = c.sent;
    expected["type"] = "extension_ui_response";
    expected["id"] = id;
    const auto answers = logged("type", "extension_ui_response");
    // Answers pile up in the log, so the third case must find exactly three. Being an assertion,
    // it also guards back() against an empty list.
    ASSERT_EQ(answers.size(), static_cast<size_t>(asked));
    EXPECT_EQ(answers.back(), expected);

    // Once is all: a second answer is refused and sends nothing.
    EXPECT_EQ(error_of(call("threads.answer", params)),
              (RpcError{-32004, "that question was already answered", std::nullopt}));
  }
  // No later round counts what the last case's second answer may have sent, so the total is
  // checked again: seven cases, seven answers.
  EXPECT_EQ(logged("type", "extension_ui_response").size(), std::size(cases));
  EXPECT_EQ(starts(), 0u);  // the scripted starter was never used
}

// ---- Interrupting a harness without a queue of its own ----

TEST_F(ControlFakeTest, AnInterruptEmptiesTheDaemonsQueueSoNothingWaitingIsSent) {
  m_fakes.install("fake_hermes.py", "hermes");
  const std::string thread = store_thread(types::Harness::hermes, types::ImportSource::hermes);
  auto prompts = [&] {
    std::vector<std::string> out;
    for (const auto& message : logged("method", "session/prompt")) {
      out.push_back(message["params"]["prompt"].back()["text"]);
    }
    return out;
  };

  // "wait" holds its turn until a cancel comes (or 4 s pass).
  result_of(call("threads.send", {{"threadId", thread}, {"text", "wait"}}));
  // The first prompt must have reached the fake before more is sent, so that its turn is running
  // and the next messages have to wait.
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }));
  // Two texts in two modes make four queued messages. A steer waits just like a follow-up here,
  // since neither can join the running turn.
  for (const char* text : {"hello", "tool"}) {
    for (const char* mode : {"follow-up", "steer"}) {
      result_of(call("threads.send", {{"threadId", thread}, {"text", text}, {"mode", mode}}));
    }
  }
  EXPECT_EQ(registry().get(thread)->lock()->queue.size(), 4u);

  const json reply = result_of(call("threads.interrupt", {{"threadId", thread}}));
  EXPECT_EQ(reply["queued"], json::array());
  ASSERT_TRUE(eventually([&] { return idle(thread); }));
  EXPECT_EQ(logged("method", "session/cancel").size(), 1u);
  EXPECT_TRUE(turn_report(registry(), thread)->interrupted);

  // The next turn's end finds nothing waiting either.
  result_of(call("threads.send", {{"threadId", thread}, {"text", "hello"}}));
  ASSERT_TRUE(eventually([&] { return prompts().size() == 2 && idle(thread); }));
  // That nothing more is sent can't be waited for as an event, so a stray prompt gets 300 ms to
  // show up in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(prompts(), (std::vector<std::string>{"wait", "hello"}));
  EXPECT_TRUE(registry().get(thread)->lock()->queue.empty());
}

}  // namespace
}  // namespace zavd::live
