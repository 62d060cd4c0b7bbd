// The codex driver against fake app-servers: a `codex` on the search path
// speaking JSON lines, and a WebSocket server on codex's control socket
// (fake_codex_app_server.py beside this file).
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "zavd/drivers/codex.hpp"
#include "zavd/drivers/codex_connection.hpp"
#include "zavd/drivers/codex_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
namespace codex = zavd::drivers::codex;
namespace event = zavd::drivers::event;
namespace command = zavd::drivers::command;
using Json = zav_protocol::json::Value;
using zavd::drivers::DriverEvent;
using zavd::drivers::DriverHandle;
using namespace std::chrono_literals;

// Taken from the path the compiler was given for this source, so the script has to stay in the
// same directory and the source tree has to be present when the test runs.
const fs::path k_fake = fs::path(__FILE__).parent_path() / "fake_codex_app_server.py";

// Gives each test a temporary directory that serves as HOME, as codex's home and as the first
// place on the search path, and an io_context run by a thread of its own. Drivers run on that
// context, while the test thread sends through the handle's `commands` and polls its `events`.
// What went over the wire is read back from one log file, which child and socket fakes share, so a
// test that starts several drivers removes the log between them if it compares it.
class CodexDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_tmp / "bin");
    fs::create_directories(m_tmp / "codex");
    // The link's name is what counts: a search for `codex` in this directory finds the Python
    // fake.
    fs::create_symlink(k_fake, m_tmp / "bin" / "codex");
    // Started here rather than in a constructor, once m_io and m_work exist. Without the work
    // guard run() would return at once, as nothing is queued yet.
    m_io_thread = std::thread([this] { m_io.run(); });
  }

  // stop() makes run() return even if a driver's coroutines are still waiting. The join has to
  // come before the members are destroyed: destroying a joinable std::thread ends the process, and
  // the thread uses m_io until it returns.
  void TearDown() override {
    m_work.reset();
    m_io.stop();
    m_io_thread.join();
  }

  // The same variables go to drivers and to the server that listen() starts, so both kinds of fake
  // write to the same log. The fake's directory stands first in PATH, so it wins over a codex
  // installed in the system directories.
  std::map<std::string, std::string> variables(const std::string& mode) const {
    return {{"PATH", (m_tmp / "bin").string() + ":/usr/bin:/bin"},
            {"HOME", m_tmp.path().string()},
            {"CODEX_HOME", (m_tmp / "codex").string()},
            {"FAKE_LOG", log_path().string()},
            {"FAKE_MODE", mode}};
  }

  // Autonomy 3, the default, is the level at which codex is told never to ask for approval, so
  // tests about other things aren't held up by questions. The variables travel in a
  // MapEnvironment, which lets each driver have its own mode without touching the test process's
  // environment.
  zavd::drivers::DriverOptions options(const std::string& mode = "", uint8_t autonomy = 3) {
    zavd::drivers::DriverOptions o;
    o.cwd = m_tmp.path().string();
    o.harness = zav_protocol::types::Harness::codex;
    o.autonomy = autonomy;
    o.executor = m_io.get_executor();
    o.environment = std::make_shared<zav_core::MapEnvironment>(variables(mode));
    return o;
  }

  fs::path log_path() const { return m_tmp / "received.jsonl"; }
  // Whether a file exists here when a driver starts decides which path a test takes: without one
  // the driver runs its own child. The whole path must fit in sockaddr_un::sun_path, 108 bytes on
  // Linux, so the temporary directory can't be deeply nested.
  fs::path socket_path() const {
    return m_tmp / "codex" / "app-server-control" / "app-server-control.sock";
  }

  // Every message the fakes received, in order.
  std::vector<Json> received() const {
    // The file is read from the start on each call, so a loop can poll this. A log that doesn't
    // exist yet gives an empty vector, not an error.
    std::vector<Json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      out.push_back(Json::parse(line));
    }
    return out;
  }

  // The methods of the received messages with their params, skipping the
  // fakes' own notes.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (auto& m : received()) {
      // Notifications such as `initialized` have a method and stay. The driver's replies to the
      // fake's own requests carry `result` instead and drop out; tests that want those go through
      // received().
      if (m.contains("method")) {
        out.push_back(m);
      }
    }
    return out;
  }

  // A WebSocket fake on the control socket.
  void listen(const std::string& mode) {
    // Binding a Unix socket doesn't create directories, so the parent has to exist before the
    // server starts.
    fs::create_directories(socket_path().parent_path());
    std::map<std::string, std::optional<std::string>> env;
    for (auto& [name, value] : variables(mode)) {
      env[name] = value;
    }
    m_server = std::make_unique<zav_test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{k_fake.string(), "--listen", socket_path()},
        env, (m_tmp / "server.err").string());
    // The fake's socket file appears only once it listens.
    for (int i = 0; i < 3000 && !fs::exists(socket_path()); ++i) {
      // 3000 rounds of 10 ms give the interpreter up to 30 s to start on a slow machine.
      std::this_thread::sleep_for(10ms);
    }
    // A failed ASSERT returns from this helper only; the calling test records the failure and runs
    // on.
    ASSERT_TRUE(fs::exists(socket_path())) << zav_test::read_file(m_tmp / "server.err");
  }

  // Events until `done` says so (the matching event included), at most 10 s.
  std::vector<DriverEvent> events_until(DriverHandle& handle,
                                        const std::function<bool(const DriverEvent&)>& done) {
    // Events are taken off the channel for good: a later call sees only what came after the event
    // this one stopped at. That lets a test wait for the same kind several times in a row.
    std::vector<DriverEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = handle.events->try_recv()) {
        // Stored before the check, so on success the awaited event is the last element, which
        // callers rely on when they use back().
        out.push_back(std::move(*e));
        if (done(out.back())) {
          return out;
        }
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    // The failure is recorded without stopping the test, and the returned events then lack the
    // awaited one, so find() may give nullptr.
    ADD_FAILURE() << "the awaited event did not come; " << out.size() << " came";
    return out;
  }

  template <typename E>
  std::vector<DriverEvent> until(DriverHandle& handle) {
    return events_until(handle, [](const DriverEvent& e) { return std::holds_alternative<E>(e); });
  }

  // Runs the coroutine that `body` makes on the test's io_context and waits
  // for its value (through an optional: our Result has no empty state).
  template <typename F>
  auto run_on_io(F body) {
    using T = typename decltype(body())::value_type;
    // T is the awaitable's value_type. The call inside decltype is never evaluated, so no
    // coroutine is made there.
    std::optional<T> out;
    auto wrapper = [&]() -> net::awaitable<void> { out.emplace(co_await body()); };
    // get() blocks until the coroutine ends and rethrows what it threw. That keeps `body`, `out`
    // and the wrapper alive while the coroutine refers to them. It must be called from the test
    // thread: on the io thread it would wait for itself.
    net::co_spawn(m_io, wrapper(), net::use_future).get();
    return std::move(*out);
  }

  // Members are destroyed in reverse order. The server goes first, while the directory with its
  // socket and error file still exists, and the work guard goes before the io_context it refers
  // to.
  zav_test::TempDir m_tmp;
  net::io_context m_io;
  net::executor_work_guard<net::io_context::executor_type> m_work{m_io.get_executor()};
  std::thread m_io_thread;
  std::unique_ptr<zav_test::ChildProcess> m_server;
};

// Gives the first match, or nullptr. The pointer leads into `events`, so that vector has to
// outlive it.
template <typename E>
const E* find(const std::vector<DriverEvent>& events) {
  for (const auto& e : events) {
    if (const auto* found = std::get_if<E>(&e)) {
      return found;
    }
  }
  return nullptr;
}

// Keeps three outcomes apart: a text is the reason the runner gave, nullopt an exit without a
// reason (as after Shutdown), and "<no exit>" means no Exited event came at all. The reason is
// copied, so passing a temporary vector is fine.
std::optional<std::string> exit_reason(const std::vector<DriverEvent>& events) {
  const auto* exited = find<event::Exited>(events);
  return exited ? exited->reason : std::optional<std::string>("<no exit>");
}

// Eight runs: new and resumed, each at autonomy 0 to 3. Every run sends one prompt, shuts down and
// compares the whole conversation message by message.
TEST_F(CodexDriverTest, OwnChildStartsNewAndResumedThreadsAtEachAutonomy) {
  for (const bool resume : {false, true}) {
    for (uint8_t autonomy = 0; autonomy <= 3; ++autonomy) {
      // The log is shared by all runs; left in place, the messages of the run before would break
      // the count of five below. On the first pass there is nothing to remove, which isn't an
      // error.
      fs::remove(log_path());
      auto o = options("", autonomy);
      // Model and effort are set for resumed threads as well, to show that neither is sent for
      // them.
      o.model = "m1";
      o.effort = "high";
      if (resume) {
        o.session.emplace();
        o.session->harness = zav_protocol::types::Harness::codex;
        o.session->session_id = "S9";
      }
      auto started = zavd::drivers::start_driver(std::move(o));
      ASSERT_OK(started);
      DriverHandle handle = std::move(started).value();
      EXPECT_TRUE(handle.pid);  // no control socket: its own child
      EXPECT_TRUE(handle.can_steer);
      EXPECT_FALSE(handle.can_follow_up);
      EXPECT_FALSE(handle.echoes_prompt);
      handle.commands.send(command::Prompt{{"hi", {}}});
      const auto events = until<event::TurnEnded>(handle);
      ASSERT_TRUE(find<event::SessionId>(events));
      EXPECT_EQ(find<event::SessionId>(events)->key, resume ? "codex:S9" : "codex:T1");
      handle.commands.send(command::Shutdown{});
      // The log is compared only after the runner has ended, so nothing more can be sent in
      // between.
      EXPECT_EQ(exit_reason(until<event::Exited>(handle)), std::nullopt);

      const auto sent = requests();
      ASSERT_EQ(sent.size(), 5u);
      const bool full = autonomy == 3;
      // For a new thread autonomy 0 gives on-request with read-only, 1 and 2 give on-request with
      // workspace-write, and 3 gives never with danger-full-access. A resumed thread sends just
      // its id and excludeTurns, leaving out directory, model and source.
      Json open = resume ? Json{{"excludeTurns", true}, {"threadId", "S9"}}
                         : Json{{"cwd", m_tmp.path().string()},
                                {"model", "m1"},
                                {"threadSource", "zav"},
                                {"approvalPolicy", full ? "never" : "on-request"},
                                {"sandbox", autonomy == 0 ? "read-only"
                                            : full        ? "danger-full-access"
                                                          : "workspace-write"}};
      // Below full autonomy a resumed thread gets no policy at all; only at 3 are both settings
      // sent again.
      if (resume && full) {
        open["approvalPolicy"] = "never";
        open["sandbox"] = "danger-full-access";
      }
      Json turn{{"threadId", resume ? "S9" : "T1"},
                {"input", Json::parse(R"([{"type":"text","text":"hi","text_elements":[]}])")}};
      if (!resume) {
        turn["effort"] = "high";  // only a new thread's first turn
      }
      // Full autonomy is repeated on the turn, where the sandbox is an object with the type
      // dangerFullAccess and not the hyphenated string used when opening the thread.
      if (full) {
        turn["approvalPolicy"] = "never";
        turn["sandboxPolicy"] = Json{{"type", "dangerFullAccess"}};
      }
      // `initialized` is a notification and takes no id, so five messages use the ids 1 to 4. The
      // initialize parameters come from the driver's own function, so this checks that they are
      // sent, not what they contain.
      const std::vector<Json> expected{
          Json{{"id", 1}, {"method", "initialize"}, {"params", codex::initialize_params()}},
          Json{{"method", "initialized"}},
          Json{{"id", 2}, {"method", resume ? "thread/resume" : "thread/start"}, {"params", open}},
          Json{{"id", 3},
               {"method", "thread/goal/get"},
               {"params", {{"threadId", resume ? "S9" : "T1"}}}},
          Json{{"id", 4}, {"method", "turn/start"}, {"params", turn}},
      };
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sent[i], expected[i]) << "autonomy " << int(autonomy) << " resume " << resume;
      }
    }
  }
}

TEST_F(CodexDriverTest, TurnsAsTheFakeStreamsThem) {
  struct Case {
    const char* mode;
    std::function<void(const std::vector<DriverEvent>&)> check;
  };
  // Each check sees the events up to and including the first TurnEnded. Only the failed turn sets
  // no_dequeue on it.
  const Case cases[] = {
      {"adopt",
       [](const std::vector<DriverEvent>& events) {
         // The first item of an unannounced turn starts it.
         ASSERT_TRUE(find<event::TurnStarted>(events));
         ASSERT_TRUE(find<event::Item>(events));
         EXPECT_FALSE(find<event::TurnEnded>(events)->no_dequeue);
       }},
      {"output",
       [](const std::vector<DriverEvent>& events) {
         const auto* partial = find<event::Partial>(events);
         ASSERT_TRUE(partial);
         EXPECT_EQ(partial->kind, zav_protocol::types::PartialKind::tool);
         // find() returns the first Partial, so all 8,000 characters have to be in that single
         // event.
         EXPECT_EQ(partial->text, std::string(8'000, 'x'));
       }},
      {"fail",
       [](const std::vector<DriverEvent>& events) {
         ASSERT_TRUE(find<event::TurnError>(events));
         EXPECT_EQ(find<event::TurnError>(events)->text, "codex: quota");
         // One failure is reported twice with the same text: as a TurnError and as a system line
         // in the transcript. The system line has to be the turn's first item.
         const auto& item = find<event::Item>(events)->item;
         EXPECT_EQ(std::get<zav_protocol::live::TranscriptItem::System>(item.body).text,
                   "codex: quota");
         EXPECT_TRUE(find<event::TurnEnded>(events)->no_dequeue);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is fixed in the environment at start, so each case needs a new driver. Its handle
    // goes out of scope without a Shutdown; dropping the senders ends the runner too.
    auto started = zavd::drivers::start_driver(options(c.mode));
    ASSERT_OK(started);
    DriverHandle handle = std::move(started).value();
    handle.commands.send(command::Prompt{{"go", {}}});
    const auto events = until<event::TurnEnded>(handle);
    c.check(events);
  }
}

// The system lines among `events`.
std::vector<std::string> lines(const std::vector<DriverEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* item = std::get_if<event::Item>(&e)) {
      if (const auto* system =
              std::get_if<zav_protocol::live::TranscriptItem::System>(&item->item.body)) {
        out.push_back(system->text);
      }
    }
  }
  return out;
}

TEST_F(CodexDriverTest, ApprovalsAndQuestionsByAutonomy) {
  // At autonomy 1 the owner is asked; the two questions of one request get
  // one reply once both are answered, and only then does the turn go on.
  {
    auto started = zavd::drivers::start_driver(options("ask", 1));
    ASSERT_OK(started);
    DriverHandle handle = std::move(started).value();
    handle.commands.send(command::Prompt{{"go", {}}});
    std::vector<std::string> asked;
    // Each wait stops at the next question, so all three arrive before any answer is sent.
    for (int i = 0; i < 3; ++i) {
      asked.push_back(std::get<event::Question>(until<event::Question>(handle).back()).question.id);
    }
    // An id is "codex:" and the request's id, here the number 0. Questions within a request add
    // their own id: request "q" with question "colour" becomes codex:q:colour.
    EXPECT_EQ(asked, (std::vector<std::string>{"codex:0", "codex:q:colour", "codex:q:name"}));
    handle.commands.send(command::Answer{"codex:0", "Allow for this session", {}, {}});
    handle.commands.send(command::Answer{"codex:q:colour", "blue", {}, {}});
    // The third field marks this one as cancelled. In the reply below "name" keeps its key but has
    // an empty list.
    handle.commands.send(command::Answer{"codex:q:name", {}, true, {}});
    // The fake ends the turn only after both replies, so once this event is here the log holds
    // them.
    const auto events = until<event::TurnEnded>(handle);
    EXPECT_FALSE(find<event::TurnEnded>(events)->no_dequeue);
    std::vector<Json> replies;
    for (const auto& m : received()) {
      if (m.contains("result")) {
        replies.push_back(m);
      }
    }
    EXPECT_EQ(replies, (std::vector<Json>{
                           Json::parse(R"({"id":0,"result":{"decision":"acceptForSession"}})"),
                           Json::parse(R"({"id":"q","result":{"answers":{
                               "colour":{"answers":["blue"]},"name":{"answers":[]}}}})")}));
    handle.commands.send(command::Shutdown{});
    // Waiting for the exit keeps this driver from writing to the log after it is removed for the
    // next one.
    until<event::Exited>(handle);
  }
  // At autonomy 2 the approval is granted at once; the questions still ask.
  fs::remove(log_path());
  auto started = zavd::drivers::start_driver(options("ask", 2));
  ASSERT_OK(started);
  DriverHandle handle = std::move(started).value();
  handle.commands.send(command::Prompt{{"go", {}}});
  until<event::Question>(handle);
  // The question event says nothing about whether the fake has logged the approval's reply yet, so
  // the log is polled. The questions stay unanswered, which leaves the approval's reply as the
  // only result there can be.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Json reply;
  while (reply.is_null() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& m : received()) {
      if (m.contains("result")) {
        reply = m;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(reply, Json::parse(R"({"id":0,"result":{"decision":"accept"}})"));
  handle.commands.send(command::Shutdown{});
  until<event::Exited>(handle);
}

TEST_F(CodexDriverTest, GoalCommandsAndStatusAgainstTheFake) {
  auto started = zavd::drivers::start_driver(options());
  ASSERT_OK(started);
  DriverHandle handle = std::move(started).value();
  // Opens the thread before the first command and takes the start-up events off the channel, so
  // the steps below see only their own lines.
  until<event::SessionId>(handle);
  auto slash = [&](const char* name, const char* args) {
    handle.commands.send(command::SlashCommand{name, args});
  };
  // Each step's last line, waited for.
  auto line_after = [&](auto send) {
    send();
    const auto events = until<event::Item>(handle);
    const auto texts = lines(events);
    return texts.empty() ? std::string("<none>") : texts.back();
  };
  EXPECT_EQ(line_after([&] { slash("goal", ""); }),
            "No goal. /goal <what to achieve> sets one; Codex then keeps working until it's done.");
  EXPECT_EQ(line_after([&] { slash("goal", "ship it"); }), "Goal set: ship it");
  EXPECT_EQ(line_after([&] { slash("goal", ""); }),
            "Goal (active, 0 tokens, 0s): ship it\n/goal pause stops it; /goal clear removes it.");
  EXPECT_EQ(line_after([&] { slash("status", ""); }),
            "Model fake-model · 5-hour limit 42% used · Goal active");
  EXPECT_EQ(line_after([&] { slash("goal", "pause"); }), "Goal paused. /goal resume continues it.");
  EXPECT_EQ(line_after([&] { slash("goal", "resume"); }), "Goal resumed.");

  // An interrupt while the goal is active pauses it too.
  handle.commands.send(command::Interrupt{});
  // The whole list is compared, so the interrupt has to give exactly this one line.
  EXPECT_EQ(lines(until<event::Item>(handle)),
            std::vector<std::string>{"Goal paused. /goal resume continues it."});
  EXPECT_EQ(line_after([&] { slash("goal", "clear"); }), "Goal cleared.");
  std::vector<std::string> goal_requests;
  for (const auto& m : requests()) {
    if (m["method"] == "thread/goal/set") {
      goal_requests.push_back(m["params"].dump());
    }
  }
  // Four requests: set, pause, resume, and the pause that the interrupt caused. Only the first
  // carries the objective; the others change the status alone. Clearing and showing the goal don't
  // use thread/goal/set. They are compared as dumped text, so the order of keys matters.
  EXPECT_EQ(goal_requests,
            (std::vector<std::string>{
                R"({"objective":"ship it","origin":"user","status":"active","threadId":"T1"})",
                R"({"origin":"user","status":"paused","threadId":"T1"})",
                R"({"origin":"user","status":"active","threadId":"T1"})",
                R"({"origin":"user","status":"paused","threadId":"T1"})"}));
  handle.commands.send(command::Shutdown{});
  until<event::Exited>(handle);
}

TEST_F(CodexDriverTest, EndsOfTheRunner) {
  // The own child dies.
  {
    auto started = zavd::drivers::start_driver(options("die"));
    ASSERT_OK(started);
    DriverHandle handle = std::move(started).value();
    handle.commands.send(command::Prompt{{"go", {}}});
    // The reason contains the child's exit status, 1, and its message.
    EXPECT_EQ(exit_reason(until<event::Exited>(handle)), "codex exited (1): boom");
  }
  // Resuming a thread another program writes to.
  {
    auto o = options("writer");
    o.session.emplace();
    o.session->session_id = "S1";
    auto started = zavd::drivers::start_driver(std::move(o));
    ASSERT_OK(started);
    DriverHandle handle = std::move(started).value();
    // No prompt is sent here: opening the thread is enough to end the runner with this text.
    EXPECT_EQ(exit_reason(until<event::Exited>(handle)),
              "This Codex session is open somewhere else (Codex in a terminal, or the Codex "
              "app). Close it there, then send again.");
  }
  // Dropping every sender stops it like Shutdown.
  {
    auto started = zavd::drivers::start_driver(options());
    ASSERT_OK(started);
    DriverHandle handle = std::move(started).value();
    until<event::SessionId>(handle);
    // An empty sender replaces the only one this test holds. The wait above makes sure that the
    // thread was open by then, so it is a running session that stops.
    handle.commands = {};
    EXPECT_EQ(exit_reason(until<event::Exited>(handle)), std::nullopt);
  }
}

TEST_F(CodexDriverTest, SharedAppServerOverTheControlSocket) {
  // The server has to listen before the driver starts, or the driver would find no socket and run
  // its own child.
  listen("close");
  auto o = options("close");
  o.model = "m1";
  auto started = zavd::drivers::start_driver(std::move(o));
  ASSERT_OK(started);
  DriverHandle handle = std::move(started).value();
  // The app-server isn't the driver's child, so there is no process id to report.
  EXPECT_FALSE(handle.pid);
  const auto events = until<event::Exited>(handle);
  EXPECT_EQ(find<event::SessionId>(events)->key, "codex:T1");
  // The fake closes once the thread is open.
  EXPECT_EQ(exit_reason(events), "Codex's app-server closed the connection");
  const auto sent = requests();
  // At least three, not exactly: the connection closes soon after the thread opens, and whether a
  // further request was logged by then isn't fixed.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0]["method"], "initialize");
  EXPECT_EQ(sent[1], Json::parse(R"({"method":"initialized"})"));
  EXPECT_EQ(sent[2]["method"], "thread/start");
  EXPECT_FALSE(sent[2]["params"].contains("config"));  // no compaction limit
}

TEST_F(CodexDriverTest, SocketWithNothingBehindItFallsBackToAnOwnChild) {
  fs::create_directories(socket_path().parent_path());
  {
    // A socket file nobody listens on: connecting is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied; the zeroed struct supplies the terminator.
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
    // bind() creates the file and close() leaves it on disk, so the path exists while connecting
    // to it fails.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  // Capturing has to begin before the driver starts, and it ends only after the session id has
  // come, when the fallback has surely been logged.
  testing::internal::CaptureStderr();
  auto started = zavd::drivers::start_driver(options());
  ASSERT_OK(started);
  DriverHandle handle = std::move(started).value();
  EXPECT_FALSE(handle.pid);  // the fallback child is the runner's alone
  const auto events = until<event::SessionId>(handle);
  const std::string log = testing::internal::GetCapturedStderr();
  // The cause in the parentheses isn't pinned down, so the text before it and the text after it
  // are looked for separately.
  EXPECT_NE(log.find("INFO zavd::drivers::codex: codex's shared app-server isn't reachable ("),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("); running ZAV's own"), std::string::npos) << log;
  handle.commands.send(command::Shutdown{});
  EXPECT_EQ(exit_reason(until<event::Exited>(handle)), std::nullopt);
  // The fake's first log line is a note of its own without a method, so received() is needed here;
  // requests() would skip it.
  EXPECT_EQ(received().front()["CODEX_HOME"], (m_tmp / "codex").string());

  // A thread with a codex home of its own always gets its own child with
  // that home, socket or not.
  fs::remove(log_path());
  auto o = options();
  o.session.emplace();
  o.session->session_id = "S1";
  // Differs from the CODEX_HOME in the variables, so the check below shows which of the two the
  // child got. The dead socket file is still in place.
  o.session->home = (m_tmp / "elsewhere").string();
  auto own = zavd::drivers::start_driver(std::move(o));
  ASSERT_OK(own);
  EXPECT_TRUE(own->pid);
  until<event::SessionId>(*own);
  EXPECT_EQ(received().front()["CODEX_HOME"], (m_tmp / "elsewhere").string());
}

TEST_F(CodexDriverTest, HandshakeThatNeverCompletesTimesOut) {
  listen("silent");
  // Taken after listen(), so the time the server needs to start doesn't count.
  const auto before = std::chrono::steady_clock::now();
  auto connected = run_on_io([&]() { return codex::connect_socket(socket_path()); });
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message(), "handshake timed out");
  // The lower bound shows that it really waited about five seconds instead of failing at once; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(CodexDriverTest, RunningThreadsListsTheActiveOnes) {
  auto env = std::make_shared<zav_core::MapEnvironment>(variables("listing"));
  // No control socket: nothing, without connecting.
  auto none = run_on_io([&]() { return codex::running_threads(env); });
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // The fake answers each request first with the id as the string "1", "2"…
  // and a server request with the same numeric id: neither is the answer.
  listen("listing");
  auto listed = run_on_io([&]() { return codex::running_threads(env); });
  ASSERT_OK(listed);
  // Two threads are read, as the methods below show, but only the active one is listed.
  EXPECT_EQ(*listed, std::vector<std::string>{"T1"});
  const auto sent = requests();
  std::vector<std::string> methods;
  for (const auto& m : sent) {
    methods.push_back(m["method"]);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/loaded/list",
                                               "thread/read", "thread/read"}));
  EXPECT_EQ(received().back(),
            Json::parse(R"({"close":""})"));  // a close frame without a status code
}

}  // namespace
