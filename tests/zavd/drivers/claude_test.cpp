// The claude driver against a fake claude: a Python program that logs its
// arguments, its environment and every line it reads, and answers lines the
// way the tests ask it to.
#include "zavd/drivers/claude.hpp"

#include "drivers/driver_events.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/store.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace drivers = zavd::drivers;
using Json = zav_protocol::json::Value;
using Strings = std::vector<std::string>;
using zav_test::event_text::describe;
using zav_test::event_text::events_until;

constexpr const char* k_fake_claude = R"(#!/usr/bin/python3
import json, os, sys, time

def rec(**entry):
    with open(os.environ['FAKE_LOG'], 'a') as log:
        log.write(json.dumps(entry) + '\n')

def out(value):
    sys.stdout.write(json.dumps(value) + '\n')
    sys.stdout.flush()

def say(text):
    out({'type': 'assistant', 'message': {'role': 'assistant',
         'content': [{'type': 'text', 'text': text}]}})

args = sys.argv[1:]
mcp = None
if '--mcp-config' in args:
    path = args[args.index('--mcp-config') + 1]
    mcp = {'path': path, 'mode': os.stat(path).st_mode & 0o777,
           'dir_mode': os.stat(os.path.dirname(path)).st_mode & 0o777, 'text': open(path).read()}
env = {k: os.environ[k] for k in ('CLAUDE_CODE_AUTO_COMPACT_WINDOW', 'MCP_TOOL_TIMEOUT')
       if k in os.environ}
rec(kind='start', argv=args, env=env, mcp=mcp)
out({'type': 'system', 'subtype': 'init', 'session_id': 'fake-session',
     'slash_commands': ['compact']})
while True:
    raw = sys.stdin.readline()
    if not raw:
        break
    line = json.loads(raw)
    rec(kind='in', line=line)
    if line.get('type') != 'user':
        continue
    text = line['message']['content'][-1]['text']
    if text.startswith('EMIT '):
        out(json.loads(text[5:]))
    elif text == 'DIE':
        sys.stderr.write('boom\n')
        sys.exit(1)
    elif text == 'CLOSE':
        os.close(0)
        out({'type': 'result', 'subtype': 'success'})
        time.sleep(1)
        sys.exit(0)
    elif text == 'KILL':
        sys.stderr.write('going\n')
        sys.stderr.flush()
        os.kill(os.getpid(), 9)
    else:
        say('echo ' + text)
        out({'type': 'result', 'subtype': 'success'})
say('bye')
)";

constexpr auto k_wait = std::chrono::seconds(10);

class ClaudeDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_bin);
    fs::create_directories(m_data);
    std::ofstream(m_bin / "claude") << k_fake_claude;
    fs::permissions(m_bin / "claude", fs::perms::owner_all);
    // As the daemon does: a write to a closed pipe fails instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);
    m_env = std::make_shared<zav_core::MapEnvironment>(
        std::map<std::string, std::string>{{"PATH", m_bin.string() + ":/usr/bin:/bin"},
                                           {"HOME", m_tmp.path().string()},
                                           {"FAKE_LOG", m_log.string()}});
    m_thread = std::thread([this] { m_io.run(); });
  }

  void TearDown() override {
    m_work.reset();
    m_thread.join();
  }

  drivers::DriverOptions options(uint8_t autonomy = 1) {
    drivers::DriverOptions o;
    o.executor = m_io.get_executor();
    o.environment = m_env;
    o.clock = m_clock;
    o.blocking = &m_pool;
    o.data_dir = m_data;
    o.harness = zav_protocol::types::Harness::claude;
    o.cwd = m_tmp.path().string();
    o.autonomy = autonomy;
    return o;
  }

  drivers::DriverHandle start(drivers::DriverOptions o) {
    auto started = drivers::start_driver(std::move(o));
    if (!started.ok()) {
      throw std::runtime_error(started.error().debug());
    }
    return std::move(*started);
  }

  // The fake's log entries; waits until `count` are there.
  std::vector<Json> log(size_t count) {
    std::vector<Json> entries;
    const auto deadline = std::chrono::steady_clock::now() + k_wait;
    while (std::chrono::steady_clock::now() < deadline) {
      entries.clear();
      std::ifstream in(m_log);
      for (std::string line; std::getline(in, line);) {
        entries.push_back(Json::parse(line));
      }
      if (entries.size() >= count) {
        return entries;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the fake logged " << entries.size() << " of " << count << " entries";
    return entries;
  }

  // The lines the fake has read, once there are `count` of them.
  std::vector<Json> lines_in(size_t count) {
    std::vector<Json> lines;
    for (const auto& entry : log(count + 1)) {
      if (entry["kind"] == "in") {
        lines.push_back(entry["line"]);
      }
    }
    return lines;
  }

  // Starts a session and stops it; what the fake logged at its start.
  Json start_record(drivers::DriverOptions o) {
    fs::remove(m_log);
    auto handle = start(std::move(o));
    const Json record = log(1).at(0);
    handle.commands.send(drivers::command::Shutdown{});
    events_until(handle, "Exited");
    return record;
  }

  zav_test::TempDir m_tmp;
  fs::path m_bin = m_tmp.path() / "bin";
  fs::path m_data = m_tmp.path() / "data";
  fs::path m_log = m_tmp.path() / "fake.log";
  std::shared_ptr<const zav_core::Environment> m_env;
  std::shared_ptr<zav_test::FakeClock> m_clock = std::make_shared<zav_test::FakeClock>();
  zavd::runtime::BlockingPool m_pool{2};
  net::io_context m_io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> m_work{
      m_io.get_executor()};
  std::thread m_thread;
};

const Strings k_base_args = {"-p",
                             "--input-format",
                             "stream-json",
                             "--output-format",
                             "stream-json",
                             "--verbose",
                             "--include-partial-messages",
                             "--permission-mode",
                             "acceptEdits",
                             "--permission-prompt-tool",
                             "stdio"};

Strings base_plus(uint8_t autonomy, Strings more) {
  Strings args = k_base_args;
  if (autonomy == 3) {
    args[8] = "bypassPermissions";
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Strings strings_of(const Json& array) { return array.get<Strings>(); }

TEST_F(ClaudeDriverTest, ArgumentsFollowTheOptions) {
  struct Case {
    const char* name;
    std::function<void(drivers::DriverOptions&)> set;
    Strings args;
  };
  const Case cases[] = {
      {"plain", [](auto&) {}, k_base_args},
      {"autonomy 2", [](auto& o) { o.autonomy = 2; }, k_base_args},
      {"autonomy 3", [](auto& o) { o.autonomy = 3; }, base_plus(3, {})},
      {"folders only", [](auto& o) { o.grants.dirs = {"/srv/a"}; },
       base_plus(1, {"--settings",
                     R"({"permissions":{"additionalDirectories":["/srv/a"],"allow":[]}})"})},
      {"rules only", [](auto& o) { o.grants.rules = {"Bash(make:*)"}; },
       base_plus(1,
                 {"--settings",
                  R"j({"permissions":{"additionalDirectories":[],"allow":["Bash(make:*)"]}})j"})},
      {"model and instructions",
       [](auto& o) {
         o.model = "claude-haiku-4-5";
         o.instructions = "  Be brief.\n";
       },
       base_plus(1, {"--model", "claude-haiku-4-5", "--append-system-prompt", "  Be brief.\n"})},
      {"blank instructions", [](auto& o) { o.instructions = " \n\t"; }, k_base_args},
      {"resumed",
       [](auto& o) {
         o.session = zav_protocol::types::SessionRef{};
         o.session->session_id = "old-session";
         o.model = "claude-haiku-4-5";
         o.instructions = "Be brief.";
       },
       base_plus(1, {"--resume", "old-session"})},
  };
  for (const auto& c : cases) {
    auto o = options();
    c.set(o);
    const Json record = start_record(std::move(o));
    EXPECT_EQ(strings_of(record["argv"]), c.args) << c.name;
    EXPECT_EQ(record["env"], Json::object()) << c.name;
  }
}

TEST_F(ClaudeDriverTest, AResumedSessionIsKnownBeforeClaudeSpeaks) {
  auto o = options();
  o.session = zav_protocol::types::SessionRef{};
  o.session->session_id = "old-session";
  auto handle = start(std::move(o));
  // The fake's own init carries another id, which no longer counts.
  EXPECT_EQ(events_until(handle, "Commands"),
            (Strings{"SessionId claude:old-session", "SessionId claude:fake-session",
                     "Commands claude compact"}));
}

TEST_F(ClaudeDriverTest, TheCompactionWindowIsClamped) {
  auto opened = zavd::app::open_state(m_tmp / "state", m_pool);
  ASSERT_OK(opened);
  auto state = *opened;
  const std::pair<uint64_t, const char*> cases[] = {
      {50'000, "100000"}, {100'000, "100000"}, {999'999, "999999"}, {2'000'000, "1000000"}};
  for (const auto& [limit, window] : cases) {
    auto set = [limit = limit](zav_core::store::Store& store) {
      return store.set_settings(zav_protocol::types::DaemonSettings{limit});
    };
    ASSERT_OK(state->call_store(set));
    ASSERT_OK(zav_test::run_sync(state->refresh_compact_limits()));
    auto o = options();
    o.compact = drivers::CompactSource{std::nullopt, state};
    const Json record = start_record(std::move(o));
    EXPECT_EQ(record["env"], (Json{{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", window}})) << limit;
    EXPECT_EQ(strings_of(record["argv"]), k_base_args);
  }
}

// Every process's command line, to look for a secret in.
std::string all_command_lines() {
  std::string all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    all.append(zav_test::proc_text(entry.path() / "cmdline"));
    all.push_back('\n');
  }
  return all;
}

TEST_F(ClaudeDriverTest, TheToolKeyStaysInAPrivateFileForTheSessionOnly) {
  const std::string key = "4f1d0c9a7be3secretkey";
  auto o = options();
  o.mcp = drivers::McpEndpoint{"http://127.0.0.1:4321/mcp", key};
  auto handle = start(std::move(o));
  const Json record = log(1).at(0);
  const Strings argv = strings_of(record["argv"]);
  ASSERT_EQ(argv.size(), k_base_args.size() + 10) << record.dump();
  const fs::path config = argv[k_base_args.size() + 1];
  EXPECT_EQ(Strings(argv.begin() + k_base_args.size(), argv.end()),
            (Strings{"--mcp-config", config.string(), "--strict-mcp-config", "--allowedTools",
                     "mcp__zav", "--disallowedTools", "Bash", "Edit", "Write", "NotebookEdit"}));
  EXPECT_EQ(config.parent_path(), m_data / "mcp");
  EXPECT_EQ(record["mcp"]["mode"], 0600);
  EXPECT_EQ(record["mcp"]["dir_mode"], 0700);
  EXPECT_EQ(Json::parse(record["mcp"]["text"].get<std::string>()),
            Json::parse(R"({"mcpServers":{"zav":{"type":"http","url":"http://127.0.0.1:4321/mcp",
                "headers":{"Authorization":"Bearer 4f1d0c9a7be3secretkey"}}}})"));
  EXPECT_EQ(record["env"], (Json{{"MCP_TOOL_TIMEOUT", "900000"}}));
  EXPECT_EQ(all_command_lines().find(key), std::string::npos);

  handle.commands.send(drivers::command::Shutdown{});
  events_until(handle, "Exited");
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(ClaudeDriverTest, AToolEndpointFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = m_tmp / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, m_data / "mcp");
  auto o = options();
  o.mcp = drivers::McpEndpoint{"http://127.0.0.1:4321/mcp", "key"};
  auto started = drivers::start_driver(std::move(o));
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(m_log));  // claude never started
}

TEST_F(ClaudeDriverTest, AMissingClaudeLeavesNoConfigurationBehind) {
  fs::remove(m_bin / "claude");
  auto o = options();
  o.mcp = drivers::McpEndpoint{"http://127.0.0.1:4321/mcp", "key"};
  auto started = drivers::start_driver(std::move(o));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "claude is not installed");
  EXPECT_TRUE(fs::is_empty(m_data / "mcp"));
}

TEST_F(ClaudeDriverTest, CommandsBecomeLinesWithOneRequestCounter) {
  zav_test::write_file(m_tmp / "a.png", "PNG1");
  zav_test::write_file(m_tmp / "b.jpg", "JPG22");
  auto handle = start(options());
  EXPECT_TRUE(handle.can_steer);
  EXPECT_FALSE(handle.can_follow_up);
  EXPECT_FALSE(handle.echoes_prompt);
  ASSERT_TRUE(handle.pid);
  EXPECT_EQ(events_until(handle, "Commands"),
            (Strings{"SessionId claude:fake-session", "Commands claude compact"}));

  handle.commands.send(drivers::command::Prompt{
      {"look",
       {(m_tmp / "a.png").string(), (m_tmp / "gone.png").string(), (m_tmp / "b.jpg").string()}}});
  EXPECT_EQ(events_until(handle, "TurnEnded"),
            (Strings{"TurnStarted", "Item assistant echo look", "TurnEnded"}));
  handle.commands.send(drivers::command::Interrupt{});
  handle.commands.send(drivers::command::SetModel{"claude-opus-4-1"});
  handle.commands.send(drivers::command::SlashCommand{"add-dir", "/srv/data"});
  handle.commands.send(drivers::command::SlashCommand{"compact", ""});
  handle.commands.send(drivers::command::Steer{{"more", {}}});
  EXPECT_EQ(
      events_until(handle, "TurnEnded"),
      (Strings{"Item system Model: claude-opus-4-1", "Item system Claude can now use /srv/data",
               "Item system /compact doesn't run in chat; ZAV opens it in a terminal",
               "TurnStarted", "Item assistant echo more", "TurnEnded"}));

  const auto lines = lines_in(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], Json::parse(R"({"type":"user","message":{"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"UE5HMQ=="}},
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"SlBHMjI="}},
      {"type":"text","text":"look"}]}})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"type":"control_request","request_id":"zav-int-1",
      "request":{"subtype":"interrupt"}})"));
  EXPECT_EQ(lines[2], Json::parse(R"({"type":"control_request","request_id":"zav-model-2",
      "request":{"subtype":"set_model","model":"claude-opus-4-1"}})"));
  EXPECT_EQ(lines[3], Json::parse(R"({"type":"control_request","request_id":"zav-dir-3",
      "request":{"subtype":"apply_flag_settings",
      "settings":{"permissions":{"additionalDirectories":["/srv/data"]}}}})"));
  // "/compact" took number 4 and wrote nothing.
  EXPECT_EQ(lines[4]["message"]["content"], Json::parse(R"([{"type":"text","text":"more"}])"));
}

// A prompt that makes the fake write `line` back.
drivers::command::Prompt echo_back(const Json& line) {
  return drivers::command::Prompt{{"EMIT " + line.dump(), {}}};
}

TEST_F(ClaudeDriverTest, PermissionAnswersReachClaudeAndGrantsCarryIntoTheNextStart) {
  const Json ask = Json::parse(R"({"type":"control_request","request_id":"p1","request":{
      "subtype":"can_use_tool","tool_name":"Bash","input":{"command":"npm test"},
      "description":"Run the tests","permission_suggestions":[
        {"type":"addRules","behavior":"allow","destination":"localSettings",
         "rules":[{"toolName":"Bash","ruleContent":"npm test:*"}]},
        {"type":"addDirectories","directories":["/srv/shared"],"destination":"localSettings"}]}})");
  auto handle = start(options(1));
  handle.commands.send(echo_back(ask));
  const Strings asked = events_until(handle, "Question");
  EXPECT_EQ(asked.back(), "Question " + Json::parse(R"({"id":"claude:p1","kind":"select",
                "title":"Run this command?","message":"npm test\n\nRun the tests",
                "options":["Allow","Allow for this chat","Deny"],
                "placeholder":null,"prefill":null})")
                                            .dump());
  handle.commands.send(drivers::command::Answer{"claude:p1", "Allow for this chat", {}, {}});
  EXPECT_EQ(events_until(handle, "Grants"),
            (Strings{"QuestionDone claude:p1",
                     R"j(Grants {"dirs":["/srv/shared"],"rules":["Bash(npm test:*)"]})j"}));
  const Json reply = lines_in(2).at(1);
  EXPECT_EQ(reply["response"]["request_id"], "p1");
  EXPECT_EQ(reply["response"]["response"]["behavior"], "allow");
  for (const auto& suggestion : reply["response"]["response"]["updatedPermissions"]) {
    EXPECT_EQ(suggestion["destination"], "session");
  }

  // The stored grants start the next process with them.
  handle.commands.send(drivers::command::Shutdown{});
  events_until(handle, "Exited");
  auto o = options(1);
  o.grants = {{"/srv/shared"}, {"Bash(npm test:*)"}};
  fs::remove(m_log);
  auto again = start(std::move(o));
  EXPECT_EQ(
      strings_of(log(1).at(0)["argv"]),
      base_plus(1, {"--settings", R"({"permissions":{"additionalDirectories":["/srv/shared"],)"
                                  R"j("allow":["Bash(npm test:*)"]}})j"}));

  // A cancelled answer denies; a request of another kind is refused unasked.
  again.commands.send(echo_back(ask));
  events_until(again, "Question");
  again.commands.send(drivers::command::Answer{"claude:p1", "Allow", true, {}});
  events_until(again, "QuestionDone");
  again.commands.send(echo_back(Json::parse(
      R"({"type":"control_request","request_id":"h7","request":{"subtype":"hook_callback"}})")));
  const auto lines = lines_in(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], Json::parse(R"({"type":"control_response","response":{"subtype":"success",
      "request_id":"p1","response":{"behavior":"deny","message":"The owner declined this in ZAV."}}})"));
  EXPECT_EQ(lines[3], Json::parse(R"({"type":"control_response","response":{"subtype":"error",
      "request_id":"h7","error":"ZAV doesn't handle this request"}})"));
}

TEST_F(ClaudeDriverTest, HowTheSessionEnds) {
  struct Case {
    const char* name;
    std::function<void(drivers::DriverHandle&)> end;
    Strings last;
  };
  const Case cases[] = {
      // claude's last lines still arrive after an orderly stop.
      {"shutdown",
       [](auto& h) { h.commands.send(drivers::command::Shutdown{}); },
       {"Item assistant bye", "Exited -"}},
      {"handle dropped",
       [](auto& h) { h.commands = drivers::CommandSender(); },
       {"Item assistant bye", "Exited -"}},
      {"exit code",
       [](auto& h) {
         h.commands.send(drivers::command::Prompt{{"DIE", {}}});
       },
       {"TurnStarted", "Exited claude exited (1): boom"}},
      {"signal",
       [](auto& h) {
         h.commands.send(drivers::command::Prompt{{"KILL", {}}});
       },
       {"TurnStarted", "Exited claude exited (signal): going"}},
  };
  for (const auto& c : cases) {
    auto handle = start(options());
    events_until(handle, "Commands");
    c.end(handle);
    EXPECT_EQ(events_until(handle, "Exited"), c.last) << c.name;
    // Exited is the last event: the queue ends behind it.
    for (int i = 0; i < 200 && !handle.events->finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(handle.events->finished()) << c.name;
  }
}

TEST_F(ClaudeDriverTest, AFailedWriteIsToldAndTheRunnerGoesOn) {
  auto handle = start(options());
  handle.commands.send(drivers::command::Prompt{{"CLOSE", {}}});
  events_until(handle, "TurnEnded");
  // A steer with no turn running starts one; the exit ends it.
  handle.commands.send(drivers::command::Steer{{"unheard", {}}});
  EXPECT_EQ(events_until(handle, "Exited"),
            (Strings{"TurnStarted", "Item system claude: could not write: Broken pipe",
                     "Exited claude exited (0): "}));
}

}  // namespace
