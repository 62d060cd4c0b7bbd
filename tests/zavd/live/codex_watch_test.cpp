// Codex threads running in another client: the watch, threads.watch and
// threads.goal, against a fake shared app-server on codex's control socket
// (its default mode lists T1 as running and T2 as idle) and scripted drivers.
#include "zavd/live/codex_watch.hpp"

#include "live_fixture.hpp"
#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/harness_fixture.hpp"
#include "support/peers.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/rpc/rpc.hpp"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
namespace live = zavd::live;
namespace types = zav_protocol::types;
using zav_protocol::rpc::RpcError;

// Two parent_path calls climb from this source file to tests/zavd, so the script resolves to
// tests/zavd/drivers/fake_codex_app_server.py whatever the working directory, as long as __FILE__
// still names a usable path.
const fs::path k_fake =
    fs::path(__FILE__).parent_path().parent_path() / "drivers" / "fake_codex_app_server.py";
// One paused goal.
const fs::path k_goals =
    zav_test::shared_dir() / "fixtures" / "harness-homes" / "home" / ".codex" / "goals_1.sqlite";
constexpr const char* k_goal_thread = "01a2693c-b61b-7101-812d-813d1bd8ba28";

// The codex home of the state, made before the state is opened.
struct CodexHome {
  // m_home is declared further down but is built before this body runs, so codex() already has a
  // real path here.
  CodexHome() { fs::create_directories(codex()); }
  fs::path codex() const { return m_home.path() / ".codex"; }
  // Both variables point into the temporary home, so code that resolves codex's files through this
  // environment finds the test's copies and not those of whoever runs the tests.
  std::shared_ptr<const zav_core::Environment> environment() const {
    return std::make_shared<zav_core::MapEnvironment>(std::map<std::string, std::string>{
        {"HOME", m_home.path().string()}, {"CODEX_HOME", codex().string()}});
  }
  zav_test::TempDir m_home;
};

// The order of the bases matters. CodexHome is built first because the constructor passes
// environment(), which reads m_home, to LiveTest. It is also destroyed last, so the directory
// outlives the server process and the live state.
class CodexWatchTest : public CodexHome, public zav_test::LiveTest {
 protected:
  CodexWatchTest() : LiveTest(2, environment()) {}

  fs::path log_path() const { return m_home.path() / "fake.jsonl"; }
  // Only tests that need codex's listing call this. The child starts asynchronously, so the wait
  // for the socket file keeps a test from looking before there is anything to connect to.
  void serve() {
    const fs::path socket = codex() / "app-server-control" / "app-server-control.sock";
    fs::create_directories(socket.parent_path());
    m_server = std::make_unique<zav_test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{k_fake.string(), "--listen", socket},
        std::map<std::string, std::optional<std::string>>{{"FAKE_LOG", log_path().string()}},
        (m_home.path() / "fake.err").string());
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
  }
  // How many listings the fake has answered.
  size_t listings() const {
    // The log is read from the start on each call, so the result is a running total. A log that
    // does not exist yet gives zero, and a line counts once however often it names the method.
    std::ifstream in(log_path());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find("thread/loaded/list") != std::string::npos;
    }
    return n;
  }

  // The imported thread of codex's thread `codex_id`; its id.
  std::string store_codex(const std::string& codex_id,
                          types::Harness harness = types::Harness::codex,
                          std::optional<std::string> home = std::nullopt,
                          std::optional<std::string> parent_key = std::nullopt) {
    zav_core::store::ImportedThread t;
    // Codex's id "T1" becomes the key "codex:T1". A parent_key must use the same prefixed form, as
    // "codex:parent" does below.
    t.import_key = "codex:" + codex_id;
    t.import_path = "/nowhere/" + codex_id + ".jsonl";
    t.fingerprint = codex_id;
    t.title = "t";
    t.harness = harness;
    t.session_id = codex_id;
    t.session_home = home;
    t.parent_key = parent_key;
    t.source = types::ImportSource::codex;
    std::string id;
    auto op = [&](zav_core::store::Store& store) -> zav_core::Status {
      // The import does not hand back the id the store gives the thread, so it is looked up by key
      // afterwards, within the same store call.
      ZAV_TRY(store.apply_import(std::vector{t}, {}));
      ZAV_TRY_ASSIGN(auto thread, store.thread_by_import_key(t.import_key));
      id = thread->id;
      return zav_core::ok();
    };
    // EXPECT is used because ASSERT needs a function that returns void. If the store call fails,
    // the test is marked failed but still carries on with whatever id holds.
    EXPECT_TRUE(m_state->call_store(op).ok());
    return id;
  }

  zav_core::Result<bool> attach_codex(const std::string& codex_id) {
    return run(live::attach_codex(m_state, codex_id));
  }
  // A method over the dispatcher, as a client calls it.
  zavd::rpc::Reply call(const char* method, const std::string& thread_id) {
    return run(
        zavd::rpc::dispatch(m_state, method, zav_protocol::json::Value{{"threadId", thread_id}}));
  }

  std::unique_ptr<zav_test::ChildProcess> m_server;
};

// An error counts as not attached, so results can be tested or summed without calling value() on a
// failure.
bool attached_now(const zav_core::Result<bool>& outcome) { return outcome.ok() && outcome.value(); }

TEST_F(CodexWatchTest, WatchAttachesARunningThreadWithinOneTick) {
  serve();
  const std::string idle = store_codex("T2");
  net::co_spawn(m_io, live::codex_watch_loop(m_state, live::k_codex_watch_interval), net::detached);
  // The first look is at once; T1 is not imported yet and T2 is not running.
  ASSERT_TRUE(eventually([&] { return listings() == 1; }));
  // Stored only after the first listing was answered, so the attach below has to come from a later
  // tick.
  const std::string running = store_codex("T1");
  // Asleep after its first look, it looks again only when the clock moves.
  ASSERT_TRUE(m_clock->wait_parked());
  EXPECT_EQ(listings(), 1u);
  // An upper bound on how far the fake clock may move, not a real wait; advance_until is given a
  // condition that can end it sooner.
  const auto ticks = 50 * live::k_codex_watch_interval;
  ASSERT_TRUE(m_clock->advance_until([&] { return starts() == 1; }, ticks));
  EXPECT_EQ(registry().owner(running), types::LiveOwner::driver);
  EXPECT_EQ(registry().owner(idle), types::LiveOwner::none);
  // The driver is given codex's own id, not the store's id held in running.
  EXPECT_EQ(driver(0).options.session->session_id, "T1");
  // Later ticks leave it alone.
  const size_t seen = listings();
  // Waiting for one more listing proves that the loop looked again before the start count is
  // checked.
  ASSERT_TRUE(m_clock->advance_until([&] { return listings() > seen; }, ticks));
  EXPECT_EQ(starts(), 1u);
}

TEST_F(CodexWatchTest, AttachOnlyOrdinaryUnheldThreadsWhileThereIsRoom) {
  EXPECT_EQ(attach_codex("never-imported").value(), false);
  store_codex("home", types::Harness::codex, "/elsewhere/.codex");
  store_codex("parent");
  store_codex("child", types::Harness::codex, std::nullopt, "codex:parent");
  store_codex("claude", types::Harness::claude);
  // Each of these differs from an ordinary codex thread in one way: another codex home, a parent,
  // or another harness. A refusal is false, not an error.
  for (const char* id : {"home", "child", "claude"}) {
    EXPECT_EQ(attach_codex(id).value(), false) << id;
  }
  EXPECT_EQ(starts(), 0u);

  // A failed session, and one a terminal holds, are left alone.
  const std::string failed = store_codex("failed");
  // The temporary lock ends with this statement, so the session is free again when attach_codex
  // examines it.
  registry().get_or_insert(failed, types::ImportSource::codex)->lock()->live.status =
      types::ThreadStatus::failed;
  EXPECT_EQ(attach_codex("failed").value(), false);
  const std::string held = store_codex("held");
  registry().get_or_insert(held, types::ImportSource::codex)->lock()->live.owner =
      types::LiveOwner::terminal;
  EXPECT_EQ(attach_codex("held").value(), false);

  // Six drivers leave no room for the watch; five do.
  store_codex("T1");
  for (int i = 0; i < 6; ++i) {
    attached(fmt::format("other{}", i));
  }
  EXPECT_EQ(attach_codex("T1").value(), false);
  // The exit is handled asynchronously, so the count has to be seen to fall to five before the
  // next attempt.
  driver(5).send(zavd::drivers::event::Exited{std::nullopt});
  ASSERT_TRUE(eventually([&] { return registry().running_count() == 5; }));
  EXPECT_TRUE(attached_now(attach_codex("T1")));
  EXPECT_EQ(attach_codex("T1").value(), false);  // already ours
  // Six others plus T1 make seven. This counts drivers ever started, so the one that exited is
  // still included.
  EXPECT_EQ(starts(), 7u);
}

TEST_F(CodexWatchTest, ThreadsWatchAttachesOnlyWhatRuns) {
  serve();
  const std::string running = store_codex("T1");
  const std::string idle = store_codex("T2");
  const std::string claude = store_codex("C1", types::Harness::claude);
  // Flattens both kinds of reply to text: a value becomes its JSON, an error its message.
  auto answer = [&](const std::string& id) {
    const auto reply = call("threads.watch", id);
    const auto* value = std::get_if<zav_protocol::json::Value>(&reply);
    return value ? value->dump() : std::get<RpcError>(reply).message;
  };
  EXPECT_EQ(answer(claude), "false");
  EXPECT_EQ(answer(idle), "false");
  EXPECT_EQ(answer("nope"), "no thread nope");
  EXPECT_EQ(answer(running), "true");
  EXPECT_EQ(answer(running), "false");
  EXPECT_EQ(starts(), 1u);
}

TEST_F(CodexWatchTest, WatchAndTickRacingAttachOneDriver) {
  serve();
  const std::string running = store_codex("T1");
  // A slow start keeps the first attach in progress long enough for the second to overlap it.
  m_start_delay = 100ms;
  auto by_watch = zav_test::spawn_future(m_io, live::watch(m_state, running));
  // The same thread is named by codex's id here and by the store's id above, so both routes must
  // arrive at one session.
  auto by_tick = zav_test::spawn_future(m_io, live::attach_codex(m_state, "T1"));
  ASSERT_EQ(by_watch.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(by_tick.wait_for(10s), std::future_status::ready);
  // Adding the two booleans gives 1 only if exactly one caller attached; 2 would mean both claimed
  // it.
  const int attached = attached_now(by_watch.get()) + attached_now(by_tick.get());
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(CodexWatchTest, GoalFromTheDriverElseFromCodexsStore) {
  if (!fs::exists(k_goals)) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(zav_test::no_fixtures_at(k_goals));
  }
  // SQLite may keep committed rows in the -wal file until a checkpoint, so the database is copied
  // with its companions. Working on a copy also leaves the fixture unchanged.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::copy_file(k_goals.string() + suffix, codex() / (std::string("goals_1.sqlite") + suffix));
  }
  const std::string stored = store_codex(k_goal_thread);
  const std::string none = store_codex("T9");
  const std::string claude = store_codex("C1", types::Harness::claude);
  auto goal = [&](const std::string& id) {
    const auto reply = call("threads.goal", id);
    const auto* value = std::get_if<zav_protocol::json::Value>(&reply);
    return value ? value->dump() : std::get<RpcError>(reply).message;
  };
  EXPECT_EQ(goal(stored),
            R"({"objective":"Make the build reproducible","status":"paused","timeUsedSeconds":0,)"
            R"("tokenBudget":null,"tokensUsed":3855})");
  // A thread without a goal and a thread of another harness both answer null; only an unknown id
  // is an error.
  EXPECT_EQ(goal(none), "null");
  EXPECT_EQ(goal(claude), "null");
  EXPECT_EQ(goal("nope"), "no thread nope");

  // With a driver: what it last reported, without reading codex's store.
  auto session = registry().get_or_insert(stored, types::ImportSource::codex);
  (void)attach(session);
  // The store still holds the paused goal, so null shows that an attached driver takes precedence
  // even before it has reported one.
  EXPECT_EQ(goal(stored), "null");
  // The numbers are tokens used, token budget and seconds, in that order: 5, 100 and 2 come back
  // below as tokensUsed, tokenBudget and timeUsedSeconds.
  driver(0).send(zavd::drivers::event::Goal{
      zav_protocol::live::Goal{"ship", zav_protocol::live::GoalStatus::active, 5, 100, 2}});
  ASSERT_TRUE(eventually([&] { return session->lock()->live.goal.has_value(); }));
  EXPECT_EQ(goal(stored),
            R"({"objective":"ship","status":"active","timeUsedSeconds":2,"tokenBudget":100,)"
            R"("tokensUsed":5})");
}

}  // namespace
