// The coordinator's dev-server tools against real listeners: the rows the
// model reads, which kinds it sees, and the texts of a stop. The test
// process itself plays the daemon (it is the state's own pid).
#include "zavd/mcp/server_tools.hpp"

#include "live/live_fixture.hpp"
#include "support/child_process.hpp"
#include "zavd/mcp/tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

namespace {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;
using zavd::mcp::ToolError;
using zavd::mcp::ToolOutcome;
using namespace std::chrono_literals;

constexpr const char* k_python = "/usr/bin/python3";

// A loopback listener of this process; port 0 picks one.
struct Listener {
  // Binding to port 0 makes the kernel choose a free port, and getsockname then reads back which
  // one. The port is turned to network order for the socket calls and back with ntohs for the
  // tests.
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    // getsockname reads this as the room available before it writes the real size, so it has to
    // hold the size of the address beforehand.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The destructor closes fd, so a copy would close the same descriptor a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd;
  uint16_t port = 0;
};

// The temporary listener lives to the end of the return expression: its port is read first, then
// its socket is closed, which leaves the number free for a child to bind.
uint16_t free_port() { return Listener().port; }

// A completed connect is the test for listening. The kernel finishes the handshake from the
// backlog, so this also works for a server that never calls accept, such as stubborn.py below.
bool listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Probes at least once, then every 20 ms until 10 s have passed. False means the port never
// answered in that time.
bool wait_until_listening(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!listening(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ServerToolsTest : public zav_test::LiveTest {
 protected:
  // The key and the thread id registered here must be the ones m_call carries, or the tools would
  // not be called as this session.
  ServerToolsTest() {
    m_session = registry().get_or_insert("t-coord", types::ImportSource::pi);
    registry().add_tool_key("k1", m_session);
  }

  // Arguments are given as JSON text rather than built values, so a test can state exactly which
  // JSON type reaches the tool: "5", 5 and 5.0 are different inputs.
  ToolOutcome tool(std::string name, const std::string& arguments = "{}") {
    return run(zavd::mcp::call_tool(m_call, std::move(name), json::Value::parse(arguments)));
  }
  // Folds both outcomes into one string to compare. The "error: " prefix keeps a refusal from
  // passing as a success with the same words; a string value comes without its JSON quotes.
  static std::string text_of(const ToolOutcome& outcome) {
    if (const auto* error = std::get_if<ToolError>(&outcome)) {
      return "error: " + error->text;
    }
    const auto& value = std::get<json::Value>(outcome);
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  // The rows of `list_dev_servers` with `arguments`, by pid.
  std::optional<json::Value> row(uint32_t pid, const std::string& arguments = "{}") {
    // A failed call and a missing pid both give nullopt, but the failure is also recorded here. A
    // test that expects no row therefore can't pass because the tool broke.
    const auto outcome = tool("list_dev_servers", arguments);
    EXPECT_FALSE(std::holds_alternative<ToolError>(outcome)) << text_of(outcome);
    if (std::holds_alternative<ToolError>(outcome)) {
      return std::nullopt;
    }
    for (const auto& r : std::get<json::Value>(outcome)) {
      if (r["pid"] == pid) {
        return r;
      }
    }
    return std::nullopt;
  }

  // The counter goes up before it is used, so the first child writes to child1.err and no two
  // children of a test share a file.
  std::unique_ptr<zav_test::ChildProcess> spawn(const std::vector<std::string>& args) {
    return std::make_unique<zav_test::ChildProcess>(
        "/bin/sh", args, std::map<std::string, std::optional<std::string>>{},
        (m_tmp / fmt::format("child{}.err", ++m_children)).string());
  }

  std::unique_ptr<zav_test::ChildProcess> http_server(const std::filesystem::path& folder,
                                                      uint16_t port) {
    std::filesystem::create_directories(folder);
    // The cd sets the folder the row must report. The exec replaces the shell with Python under
    // the same pid, so server->pid() is the process that owns the port.
    auto server = spawn({"-c", fmt::format("cd '{}' && exec {} -m http.server --bind 127.0.0.1 {}",
                                           folder.string(), k_python, port)});
    // EXPECT rather than ASSERT, as a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(wait_until_listening(port)) << "http.server did not listen";
    return server;
  }

  std::shared_ptr<zavd::live::LiveSession> m_session;
  zavd::mcp::ToolCall m_call{"k1", "t-coord", m_state};
  int m_children = 0;
};

TEST_F(ServerToolsTest, ListsDevServersAsRowsAndTheRestOnlyWithAll) {
  const uint16_t port = free_port();
  auto server = http_server(m_tmp / "site", port);
  const auto pid = static_cast<uint32_t>(server->pid());
  Listener own;  // this process, the daemon of the state

  const auto listed = row(pid);
  ASSERT_TRUE(listed);
  json::Value r = *listed;
  ASSERT_TRUE(r["memory_mb"].is_number_unsigned()) << r;
  EXPECT_GE(r["memory_mb"].get<uint64_t>(), 1u);
  // Memory use differs from run to run. It is checked for type and lower bound, then removed so
  // that the remaining fields can be compared as a whole, which also catches unexpected ones.
  r.erase("memory_mb");
  EXPECT_EQ(r, (json::Value{{"pid", pid},
                            {"name", "python -m http.server"},
                            {"folder", std::filesystem::canonical(m_tmp / "site").string()},
                            {"ports", {port}},
                            {"kind", "dev"},
                            {"in_use", false},
                            {"reachable_from_network", false},
                            {"running_for", "just now"},
                            {"protected", false}}));

  const auto self = static_cast<uint32_t>(::getpid());
  // A flag is the value true only.
  const auto kept_out = row(self, R"({"all":"true"})");
  const auto shown = row(self, R"({"all":true})");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["protected"], true);
  // Not being of kind "dev" is what keeps this process out of the default list, and out of the one
  // asked for with the string "true".
  EXPECT_NE((*shown)["kind"], "dev");
  EXPECT_FALSE(kept_out);
  EXPECT_TRUE(row(pid, R"({"all":true})"));
}

TEST_F(ServerToolsTest, StopTextsAndRefusals) {
  const uint16_t port = free_port();
  auto server = http_server(m_tmp / "site", port);
  const auto pid = static_cast<uint32_t>(server->pid());
  Listener own;

  // A string, a negative number and a float are all treated as no pid at all. For the 32-bit case,
  // pid 1234 gives 4294968530, whose low 32 bits are 1234 again.
  const std::pair<std::string, std::string> refused[] = {
      {R"({})", "error: pid is required"},
      {fmt::format(R"({{"pid":"{}"}})", pid), "error: pid is required"},
      {R"({"pid":-5})", "error: pid is required"},
      {fmt::format(R"({{"pid":{}.0}})", pid), "error: pid is required"},
      // Past 32 bits it would alias the server's pid: it names nothing.
      {fmt::format(R"({{"pid":{}}})", (uint64_t{1} << 32) + pid),
       "error: that process isn't listening on a port any more"},
      {fmt::format(R"({{"pid":{}}})", ::getpid()),
       "error: ZAV's own daemon can't be stopped from here"},
  };
  for (const auto& [arguments, text] : refused) {
    EXPECT_EQ(text_of(tool("stop_dev_server", arguments)), text) << arguments;
  }
  // The server has to outlive every refusal above; a stop that answered with an error yet sent a
  // signal would show here.
  EXPECT_TRUE(listening(port));

  // "force" that is not a boolean is a normal stop.
  EXPECT_EQ(text_of(tool("stop_dev_server", fmt::format(R"({{"pid":{},"force":"yes"}})", pid))),
            "Stopped.");
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(text_of(tool("stop_dev_server", fmt::format(R"({{"pid":{}}})", pid))),
            "error: that process isn't listening on a port any more");
}

TEST_F(ServerToolsTest, AServerThatIgnoresSigtermIsReportedStillRunning) {
  const auto stubborn = m_tmp / "stubborn.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python opens it.
  std::ofstream(stubborn) << "import signal, socket, sys, time\n"
                             "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                             "s = socket.socket()\n"
                             "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                             "s.listen()\n"
                             "while True: time.sleep(1)\n";
  const uint16_t port = free_port();
  auto server = spawn({"-c", fmt::format("exec {} '{}' {}", k_python, stubborn.string(), port)});
  // The script ignores SIGTERM before it binds, so once the port answers, the signal is sure to
  // have no effect. Stopping it sooner could kill it and spoil the test.
  ASSERT_TRUE(wait_until_listening(port));
  const std::string arguments = fmt::format(R"({{"pid":{}}})", server->pid());
  EXPECT_EQ(text_of(tool("stop_dev_server", arguments)),
            "It's still running 3 s after SIGTERM; call again with force: true to kill it.");
  EXPECT_TRUE(listening(port));
  EXPECT_EQ(
      text_of(tool("stop_dev_server", fmt::format(R"({{"pid":{},"force":true}})", server->pid()))),
      "Stopped.");
}

}  // namespace

namespace {

TEST(ServerRow, AgesMemoryAndUse) {
  const int64_t now = 1'700'000'000'000;
  types::DevServer s;
  s.pid = 42;
  s.name = "vite";
  s.ports = {5173, 5174};
  s.kind = types::ServerKind::service;
  // 2 h 5 min before now, yet the row says "2h": only the largest unit is shown, rounded down.
  s.started_at = now - (2 * 3600 + 5 * 60) * 1000;
  // One and a half times 1,048,576 bytes, which the row rounds down to 1.
  s.memory = 1'572'864;
  s.connections = 2;
  s.exposed = true;
  s.is_protected = true;
  EXPECT_EQ(zavd::mcp::server_row(s, now), (json::Value{{"pid", 42},
                                                        {"name", "vite"},
                                                        {"folder", nullptr},
                                                        {"ports", {5173, 5174}},
                                                        {"kind", "service"},
                                                        {"in_use", true},
                                                        {"reachable_from_network", true},
                                                        {"running_for", "2h"},
                                                        {"memory_mb", 1},
                                                        {"protected", true}}));
  s.started_at = now - 3 * 86'400'000;
  // One byte short of 1,048,576, so the row shows 0 and does not round up.
  s.memory = 1'048'575;
  const auto row = zavd::mcp::server_row(s, now);
  EXPECT_EQ(row["running_for"], "3d");
  EXPECT_EQ(row["memory_mb"], 0);
}

}  // namespace
