/*
 * Checks the way of a chat message from a send request to the commands its driver receives, and
 * the refusals that stop it before that. send_text runs one send to its end; the tests then look
 * at the returned live status, the driver's commands and the events for clients. Reading commands
 * or events uses them up, so each check sees what came since the one before. The later tests cover
 * the check for a session open elsewhere, the context block added to a message and the refusal of
 * a model provider.
 */
#include "zavd/live/send.hpp"

#include "feed_fixture.hpp"
#include "state/land_after_store_call.hpp"
#include "zavd/live/coordinator.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/wire_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <variant>
#include <vector>

namespace zavd::live {
namespace {

using zav_protocol::rpc::RpcError;

namespace event = drivers::event;
namespace command = drivers::command;
namespace types = zav_protocol::types;
using zav_protocol::params::ThreadSendParams;
using namespace std::chrono_literals;

class SendTest : public zav_test::FeedTest {
 protected:
  // Runs one send to its end and gives its outcome. A mode or model left out stays unset in the
  // request, as when a client names none.
  zav_core::Result<zav_protocol::live::LiveStatus> send_text(
      const std::string& thread_id, const std::string& text,
      std::optional<types::SendMode> mode = {}, std::optional<std::string> model = {}) {
    ThreadSendParams params;
    params.thread_id = thread_id;
    params.text = text;
    params.mode = mode;
    params.model = std::move(model);
    return run(send(m_state, params));
  }
};

// What a command is, for comparing lists of them.
std::string describe(const drivers::DriverCommand& c) {
  if (const auto* p = std::get_if<command::Prompt>(&c)) {
    return "prompt " + p->prompt.text;
  }
  if (const auto* p = std::get_if<command::Steer>(&c)) {
    return "steer " + p->prompt.text;
  }
  if (const auto* p = std::get_if<command::FollowUp>(&c)) {
    return "follow-up " + p->prompt.text;
  }
  if (const auto* p = std::get_if<command::SetModel>(&c)) {
    return "model " + p->model;
  }
  // An unexpected command still shows up in the list and breaks the comparison, instead of being
  // passed over.
  return "other";
}

std::vector<std::string> describe(const std::vector<drivers::DriverCommand>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(describe(c));
  }
  return out;
}

TEST_F(SendTest, AnIdleThreadGetsADriverAndStartsATurn) {
  const auto thread = store_thread("s1");
  // There is no turn to steer on an idle thread, so the message goes out as an ordinary prompt in
  // spite of its mode.
  auto outcome = send_text(thread.id, "hello", types::SendMode::steer);
  ASSERT_TRUE(outcome.ok());
  const auto& live = outcome.value();
  EXPECT_EQ(live.status, types::ThreadStatus::running);
  EXPECT_EQ(live.owner, types::LiveOwner::driver);
  EXPECT_EQ(describe(commands(0, 1)), std::vector<std::string>{"prompt hello"});
  // A resume of the thread's own session.
  ASSERT_TRUE(driver(0).options.session);
  EXPECT_EQ(driver(0).options.session->session_id, "s1");
  EXPECT_EQ(driver(0).options.autonomy, 3);
  // Clients get the user's message first and the change of state after it.
  const auto item = next_params();
  EXPECT_EQ(item["item"]["kind"], "user");
  EXPECT_EQ(item["threadId"], thread.id);
  EXPECT_EQ(next_params()["type"], "state");
}

TEST_F(SendTest, AMessageDuringATurnGoesWhereTheDriverTakesIt) {
  struct Case {
    const char* name;
    std::optional<types::SendMode> mode;
    bool can_steer;
    bool can_follow_up;
    std::string command;  // empty: the daemon's queue
  };
  // The driver gets the message only if it can do what the mode asks; otherwise it waits in the
  // daemon's queue. A steer is not turned into a follow-up even where the harness takes those, and
  // a missing mode does not become a steer.
  const Case cases[] = {
      {"steer to a steering harness", types::SendMode::steer, true, false, "steer second"},
      {"steer without steering", types::SendMode::steer, false, true, ""},
      {"follow-up to a following harness", types::SendMode::follow_up, false, true,
       "follow-up second"},
      {"prompt counts as follow-up", types::SendMode::prompt, true, true, "follow-up second"},
      {"no mode, no follow-up", std::nullopt, true, false, ""},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the first send of the round, since that send is what starts this case's driver.
    m_can_steer = c.can_steer;
    m_can_follow_up = c.can_follow_up;
    // A new thread for each case means a new driver, so driver number `index` belongs to this one.
    const auto thread = store_thread(fmt::format("s{}", index));
    ASSERT_TRUE(send_text(thread.id, "first").ok());
    EXPECT_EQ(describe(commands(index, 1)), std::vector<std::string>{"prompt first"});
    // Drops the events of the first message until none comes for 100 ms; next_params below would
    // otherwise read one of those.
    while (next_event(false, 100ms)) {
    }
    auto outcome = send_text(thread.id, "second", c.mode);
    ASSERT_TRUE(outcome.ok());
    const auto& live = outcome.value();
    auto first = next_params();
    if (c.command.empty()) {
      EXPECT_EQ(live.queued, std::vector<std::string>{"second"});
      EXPECT_EQ(first["type"], "state");  // no user item for a queued message
      // The turn's end sends it as the next turn.
      driver(index).send(event::TurnEnded{});
      EXPECT_EQ(describe(commands(index, 1)), std::vector<std::string>{"prompt second"});
    } else {
      // A message the driver took is not queued as well, and clients see its user item at once.
      EXPECT_TRUE(live.queued.empty());
      EXPECT_EQ(describe(commands(index, 1)), std::vector<std::string>{c.command});
      EXPECT_EQ(first["item"]["text"], "second");
    }
    ++index;
  }
}

TEST_F(SendTest, AModelPickIsStoredAndSentOnlyWhenItDiffers) {
  const auto thread = store_thread("s1");
  // The blanks around the name are trimmed before it is used. The switch has to reach the driver
  // ahead of the prompt, or the turn would start on the former model.
  ASSERT_TRUE(send_text(thread.id, "one", {}, " m1 ").ok());
  EXPECT_EQ(describe(commands(0, 2)), (std::vector<std::string>{"model m1", "prompt one"}));
  // Without this end the next send would count as a message during a turn.
  driver(0).send(event::TurnEnded{});
  // The same model again, and then none: the pick already applies.
  (void)send_text(thread.id, "two", {}, "m1");
  driver(0).send(event::TurnEnded{});
  (void)send_text(thread.id, "three", {}, "  ");
  // A blank name counts as none, so "three" neither switches the model nor clears the pick.
  EXPECT_EQ(describe(commands(0, 2)), (std::vector<std::string>{"prompt two", "prompt three"}));
  // A new driver gets the stored pick again.
  driver(0).send(event::Exited{});
  // The next send needs a new driver, so the test first waits until the ended one has given back
  // its slot.
  ASSERT_TRUE(eventually([&] { return registry().slots_taken() == 0; }));
  (void)send_text(thread.id, "four");
  // Driver 1 is the second one started. It has not been told a model yet, so the stored pick goes
  // ahead of the prompt although this send names none.
  EXPECT_EQ(describe(commands(1, 2)), (std::vector<std::string>{"model m1", "prompt four"}));
  auto loaded = run(load_thread(m_state, thread.id));
  EXPECT_EQ(loaded.value().model, "m1");

  auto refused = send_text(thread.id, "five", {}, "copilot:gpt");
  ASSERT_FALSE(refused.ok());
  // The JSON-RPC code for invalid parameters.
  EXPECT_EQ(failure(refused)->code, -32602);
}

// A send that names a model lands between two store calls of one that names
// none: whichever call it lands after, the driver ends on the stored pick.
TEST_F(SendTest, ConcurrentSendsLeaveTheDriverOnTheStoredPick) {
  const auto thread = store_thread("s1");
  ASSERT_TRUE(send_text(thread.id, "start", {}, "old").ok());
  const auto session = registry().get(thread.id);
  ASSERT_TRUE(session);
  // Each round lets the naming send land one store call later. The loop ends at the break below,
  // once `after` is larger than the number of store calls the plain send makes and the seam no
  // longer fires.
  for (size_t after = 1;; ++after) {
    SCOPED_TRACE(fmt::format("the naming send after store call {}", after));
    // Puts the thread back on "old"; after the first round it is on "new", and the naming send
    // would then have nothing to switch.
    ASSERT_TRUE(send_text(thread.id, "reset", {}, "old").ok());
    (void)driver(0).take_commands();
    // Set up after the reset and before the plain send, so that the naming send lands inside the
    // plain one.
    zav_test::LandAfterStoreCall seam(*m_state, after, [&]() -> boost::asio::awaitable<void> {
      // Lives in the coroutine's own frame, and so lasts until the awaited send is done.
      ThreadSendParams params;
      params.thread_id = thread.id;
      params.text = "naming";
      params.model = "new";
      auto sent = co_await send(m_state, params);
      EXPECT_TRUE(sent.ok());
    });
    ASSERT_TRUE(send_text(thread.id, "plain").ok());
    if (!seam.fired()) {
      break;
    }
    // Only the last switch counts: one to "old" may come earlier, but none may follow the one to
    // "new".
    std::optional<std::string> last_switch;
    for (const auto& c : driver(0).take_commands()) {
      if (const auto* model = std::get_if<command::SetModel>(&c)) {
        last_switch = model->model;
      }
    }
    EXPECT_EQ(last_switch, "new");
    // The session and the store have to agree with what the driver was last told; otherwise a
    // later send would compare against the wrong pick.
    EXPECT_EQ(session->lock()->model, "new");
    EXPECT_EQ(run(load_thread(m_state, thread.id)).value().model, "new");
  }
}

TEST_F(SendTest, ThreadsThatCannotBeChattedWithAreRefused) {
  const auto varne = store_thread("v1", types::Harness::claude, std::nullopt, "varne:team");
  const auto gemini = store_thread("g1", types::Harness::gemini);
  // The code tells the cases apart: -32004 for a thread that is not there, -32011 for one that
  // exists but cannot be continued by chat.
  const std::pair<std::string, RpcError> cases[] = {
      {"missing", {-32004, "no thread missing", std::nullopt}},
      {varne.id, {-32011, "Varne-only chats have no harness session to continue", std::nullopt}},
      {gemini.id,
       {-32011, "chatting with gemini threads arrives in a later phase; use the terminal",
        std::nullopt}},
  };
  for (const auto& [id, expected] : cases) {
    auto outcome = send_text(id, "hello");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(*failure(outcome), expected);
  }
  // The refusal has to come before a driver is started, not after.
  EXPECT_EQ(starts(), 0u);
}

TEST_F(SendTest, ASessionHeldByATerminalIsNotDriven) {
  const auto thread = store_thread("s1");
  // Setting the owner is enough to play the terminal. The lock is a temporary that ends with this
  // statement, so the send below finds the session unlocked.
  registry().get_or_insert(thread.id, types::ImportSource::pi)->lock()->live.owner =
      types::LiveOwner::terminal;
  auto outcome = send_text(thread.id, "hello");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(*failure(outcome),
            (RpcError{-32010, "this session is open in a terminal; return it to chat first",
                      std::nullopt}));
  EXPECT_EQ(starts(), 0u);
}

TEST_F(SendTest, ASessionFileWrittenMomentsAgoIsRefusedUnlessForced) {
  const auto path = m_tmp / "s.jsonl";
  zav_test::write_file(path, "{}\n");
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The file times below are set from the same instant, so ages do not depend on how long the test
  // takes.
  m_clock->set_wall_ms(now_ms);
  const auto set_age = [&](int seconds) {
    // Whole seconds only, while the clock keeps its milliseconds: a file set to 29 is between
    // 29.000 and 29.999 s old and is still reported as 29.
    const timespec times[2] = {{now_ms / 1000 - seconds, 0}, {now_ms / 1000 - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto written = [](int seconds) {
    return fmt::format(
        "This pi session was written {}s ago by another process; it's probably open in another "
        "terminal. Close it there first, or retry with force.",
        seconds);
  };
  struct Case {
    int age;
    types::Harness harness;
    bool force;
    std::optional<std::string> refusal;
  };
  // At 29 s a pi file is refused and at 30 s no longer; force or a codex session passes at 29. An
  // age of -100 puts the write in the future, which counts as just written and is reported as 0 s.
  const Case cases[] = {
      {29, types::Harness::pi, false, written(29)},
      {30, types::Harness::pi, false, std::nullopt},
      {29, types::Harness::pi, true, std::nullopt},
      {29, types::Harness::codex, false, std::nullopt},
      {-100, types::Harness::pi, false, written(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}s {} force {}", c.age, c.harness.wire_name(), c.force));
    set_age(c.age);
    // Handed to the check directly and not put in the store, so each case can choose its harness
    // freely.
    types::Thread thread;
    thread.id = "t1";
    thread.harness = c.harness;
    thread.session.harness = c.harness;
    thread.session.session_id = "s1";
    thread.session.path = path.string();
    auto refused = run(check_open_elsewhere(m_state, thread, c.force));
    if (c.refusal) {
      ASSERT_TRUE(refused);
      EXPECT_EQ(zavd::rpc::error_reply(*refused), (RpcError{-32010, *c.refusal, std::nullopt}));
    } else {
      EXPECT_FALSE(refused) << refused->one_line();
    }
  }
  // The daemon's own recent release skips the check.
  set_age(1);
  registry().mark_released("t1");
  types::Thread thread;
  thread.id = "t1";
  thread.session.path = path.string();
  EXPECT_FALSE(run(check_open_elsewhere(m_state, thread, false)));
}

class ContextBlockTest : public zav_test::FeedTest {};

TEST_F(ContextBlockTest, ShowsTheViewAndTwelveRunningThreadsOfOtherAgents) {
  std::optional<std::string> coordinator;
  // The store writes the id into `coordinator`; the returned status tells only whether that
  // worked.
  auto op = [&](zav_core::store::Store& store) { return store.coordinator_id(coordinator); };
  ASSERT_TRUE(m_state->call_store(op).ok());
  const auto set_live = [&](const std::string& id, types::ThreadStatus status) {
    // The pointer from get_or_insert is gone after this line; the registry's own keeps the session
    // alive while it is locked.
    auto s = registry().get_or_insert(id, types::ImportSource::pi)->lock();
    s->live.owner = types::LiveOwner::driver;
    s->live.status = status;
  };
  // Fifteen running threads are more than the twelve the block shows, so the limit is really
  // reached.
  for (int i = 0; i < 15; ++i) {
    set_live(store_thread(fmt::format("r{:02}", i)).id, types::ThreadStatus::running);
  }
  const auto own = store_thread("own");
  auto tie = [&](zav_core::store::Store& store) {
    // Needs the id filled in by the store call above. It makes this thread the coordinator's own,
    // which the block leaves out although it is running.
    return store.set_thread_agent(own.id, *coordinator);
  };
  ASSERT_TRUE(m_state->call_store(tie).ok());
  set_live(own.id, types::ThreadStatus::running);
  set_live(store_thread("idle").id, types::ThreadStatus::idle);

  // 700 characters, of which the block keeps 600: the last 50 v's and all the w's go. The blanks
  // put around it do not use up any of the 600, so trimming comes before the cut.
  const std::string view = std::string(650, 'v') + std::string(50, 'w');
  const std::string block = run(context_block(m_state, "msg", "  " + view + "\n"));
  const std::string head =
      "msg\n\n<zav-context>\nOwner is viewing: " + std::string(600, 'v') + "\nRunning:\n";
  ASSERT_TRUE(block.starts_with(head)) << block;
  EXPECT_TRUE(block.ends_with("\n</zav-context>"));
  const std::string lines = block.substr(head.size());
  // Each thread line ends in a newline and the closing tag after them has none, so twelve newlines
  // are twelve threads.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 12);
  EXPECT_EQ(lines.find(own.id), std::string::npos);
  EXPECT_NE(lines.find("- \"t r"), std::string::npos);
  EXPECT_NE(lines.find(" (pi, running) ["), std::string::npos);
}

TEST(ContextBlock, FormsItsLines) {
  const std::string needs = "- \"fix\" (claude, needs the owner) [T1]";
  struct Case {
    std::optional<std::string> context;
    std::vector<std::string> running;
    std::string expected;
  };
  // A context of blanks alone counts as none, and its line is left out. With no threads the block
  // says "Running: nothing" on one line; otherwise each entry gets a line of its own below. The é
  // takes more than one byte in UTF-8 and must come through the trimming whole.
  const Case cases[] = {
      {std::nullopt, {}, "m\n\n<zav-context>\nRunning: nothing\n</zav-context>"},
      {" \t\n", {}, "m\n\n<zav-context>\nRunning: nothing\n</zav-context>"},
      {" é ",
       {needs},
       "m\n\n<zav-context>\nOwner is viewing: é\nRunning:\n" + needs + "\n</zav-context>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_context_block("m", c.context, c.running), c.expected);
  }
}

TEST(ModelProvider, RefusesCopilotAsAProviderWordOnly) {
  // The provider is the part before the first slash or colon, or the whole text if there is
  // neither. It is refused when copilot stands in it as a whole word, in upper or lower case:
  // "github-copilot" and "my copilot" are, "copilotx" is not. After the separator it is only part
  // of a model's name, as in "openai/copilot".
  const std::pair<const char*, bool> cases[] = {
      {"github-copilot/gpt-5", true}, {"COPILOT:x", true},       {"copilot", true},
      {"copilotx/gpt", false},        {"openai/copilot", false}, {"a:copilot", false},
      {"my copilot:m", true},
  };
  for (const auto& [model, refused] : cases) {
    // A value is the refusal; an empty result lets the model through.
    EXPECT_EQ(check_model_provider(model).has_value(), refused) << model;
  }
}

}  // namespace
}  // namespace zavd::live
