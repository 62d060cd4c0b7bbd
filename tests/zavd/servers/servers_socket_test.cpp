// servers.list and servers.kill over the real daemon's socket, against real
// listeners started here. Tests run as root in CI, where the list also holds
// root's other listeners (pid 1 among them): servers are found by pid.

#include "daemon_fixture.hpp"
#include "support/process_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zavd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zav_test::ChildProcess;
using zav_test::process_ended;

// Also the first word of the command line the listing test expects, so it has to be the full path
// the children are started with.
constexpr const char* k_python = "/usr/bin/python3";

// A port nothing listens on right now.
uint16_t free_port() {
  // The port stays zero in the zeroed address, which makes bind pick a free one, and getsockname
  // then reads back which. The socket is closed before returning so that the server under test can
  // bind the port itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // In and out: getsockname needs the buffer's size going in and writes the address's real length
  // back.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Told by a real connection, opened and closed at once. The server need not accept it: the kernel
// completes connections to a listening socket by itself, so a script that only calls listen()
// counts too.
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

// Calls `done` about every 50 ms. The limit is checked between calls and doesn't cut one short, so
// a `done` that asks the daemon may run past it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  // One last look, for a condition that came true during the final sleep; it also means `done`
  // runs at least once, even with a limit of zero.
  return done();
}

// Wall-clock time since the epoch, not steady time, because it is compared with the daemon's
// `startedAt`.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ServersSocketTest : public zav_test::DaemonTest {
 protected:
  void SetUp() override {
    m_daemon = start();
    m_client.emplace(authenticated());
  }

  // `python3 -m http.server` on a free loopback port, working in `folder`.
  std::unique_ptr<ChildProcess> http_server(const std::filesystem::path& folder, uint16_t& port) {
    // Set before the server starts, as the caller needs the number for its expectations and the
    // command line below is built from it.
    port = free_port();
    std::filesystem::create_directories(folder);
    // The exec makes Python take over the shell's process, so the pid of the returned child is the
    // server's own and its command line is Python's. The cd before it gives the server the working
    // directory that the listing reports.
    auto server = spawn("/bin/sh", {"-c", fmt::format("cd '{}' && exec {} -m http.server --bind "
                                                      "127.0.0.1 {}",
                                                      folder.string(), k_python, port)});
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; after a failure
    // here the test still runs on with the child.
    EXPECT_TRUE(wait_until([port] { return listening(port); })) << "http.server did not listen";
    return server;
  }

  std::unique_ptr<ChildProcess> spawn(const std::string& program,
                                      const std::vector<std::string>& args) {
    // The counter gives each child its own path: child1, child2 and so on.
    return std::make_unique<ChildProcess>(program, args, env(),
                                          (m_tmp / fmt::format("child{}", ++m_children)).string());
  }

  // The name matters as much as the text: it ends up in the command line, where tools such as
  // nodemon are recognised. The temporary stream closes within its statement, so the text is on
  // disk before the path is returned.
  std::filesystem::path script(const std::string& name, const std::string& text) {
    const auto path = m_tmp / name;
    std::ofstream(path) << text;
    return path;
  }

  // An error reply fails the test but yields an empty array, so callers can loop over the result
  // either way.
  json list() {
    const json reply = call(*m_client, "servers.list");
    EXPECT_TRUE(reply.contains("result")) << reply;
    return reply.value("result", json::array());
  }

  // Asks the daemon afresh on each call, so it can also show that a server has gone: nullopt means
  // that no listed server has this pid.
  std::optional<json> entry(uint32_t pid) {
    for (const auto& server : list()) {
      if (server["pid"] == pid) {
        return server;
      }
    }
    return std::nullopt;
  }

  // Returns the whole reply, as some tests expect `result` and others `error`.
  json kill(const json& params) { return call(*m_client, "servers.kill", params); }

  std::unique_ptr<ChildProcess> m_daemon;
  // Empty until a daemon is there to connect to; filled in SetUp, or by the test itself where the
  // daemon starts later.
  std::optional<zav_test::LineClient> m_client;
  int m_children = 0;
};

TEST_F(ServersSocketTest, ListsAnHttpServerAndTheDaemonItself) {
  uint16_t port = 0;
  const auto folder = m_tmp / "site";
  auto server = http_server(folder, port);
  // Taken once the server already listens, so its real start is earlier. Elapsed time in whole
  // seconds can put the computed start up to a second late: 2.9 s read as 2 s gives a start 0.9 s
  // late, hence the 1000 ms allowed below.
  const int64_t before = now_ms();
  const auto listed = entry(static_cast<uint32_t>(server->pid()));
  ASSERT_TRUE(listed) << list();
  const json& s = *listed;
  EXPECT_EQ(s["name"], "python -m http.server");
  EXPECT_EQ(s["kind"], "dev");
  EXPECT_EQ(s["ports"], json::array({port}));
  EXPECT_EQ(s["exposed"], false);
  // Compared in canonical form, since a process's working directory is reported with symbolic
  // links resolved and the temporary folder may lie behind one.
  EXPECT_EQ(s["cwd"], std::filesystem::canonical(folder).string());
  EXPECT_EQ(s["command"], fmt::format("{} -m http.server --bind 127.0.0.1 {}", k_python, port));
  EXPECT_EQ(s["protected"], false);
  EXPECT_EQ(s["terminalId"], nullptr);
  EXPECT_EQ(s["connections"], 0);
  // Just started: within the minute, by ps's one-second grain.
  EXPECT_LE(s["startedAt"].get<int64_t>(), before + 1000);
  EXPECT_GT(s["startedAt"].get<int64_t>(), before - 60'000);
  // Tells bytes from kibibytes: an interpreter using 20 MB would read as only about 20,000 in
  // kibibytes.
  EXPECT_GT(s["memory"].get<uint64_t>(), 1'000'000u);
  // The eleven fields checked above plus `pid` and `ppid`. A field added to the reply has to be
  // counted here.
  EXPECT_EQ(s.size(), 13u) << s;

  const auto daemon = entry(static_cast<uint32_t>(m_daemon->pid()));
  ASSERT_TRUE(daemon);
  EXPECT_EQ((*daemon)["kind"], "agent");
  EXPECT_EQ((*daemon)["protected"], true);
  EXPECT_EQ((*daemon)["name"], "zavd serve");

  // Sorted by first port, then pid.
  const json all = list();
  for (size_t i = 1; i < all.size(); ++i) {
    // Pairs compare the port first and the pid only on a tie: (3000, 9), (3000, 12), (8080, 2) is
    // in order.
    const auto key = [](const json& e) { return std::pair(e["ports"][0].get<int>(), e["pid"]); };
    EXPECT_LE(key(all[i - 1]), key(all[i]));
  }
}

TEST_F(ServersSocketTest, KillStopsAServerAndRefusesTheDaemon) {
  uint16_t port = 0;
  auto server = http_server(m_tmp / "site", port);
  const auto pid = static_cast<uint32_t>(server->pid());

  const json refused = kill({{"pid", m_daemon->pid()}});
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"], "ZAV's own daemon can't be stopped from here");
  EXPECT_TRUE(m_daemon->running());

  // Ids that are no process: above INT_MAX never reach kill (where they
  // would name a process group), past 32 bits they do not read.
  for (const uint64_t bad : {uint64_t{0x80000000}, uint64_t{0xFFFFFFFF}}) {
    // Both values fit 32 unsigned bits, so they are read and then not found. As a signed pid,
    // 0xFFFFFFFF would be -1, which kill() takes as every process it may signal.
    const json reply = kill({{"pid", bad}});
    EXPECT_EQ(reply["error"]["code"], -32004) << bad;
    EXPECT_EQ(reply["error"]["message"], "that process isn't listening on a port any more");
  }
  // Cut to 32 bits this number is exactly the server's pid, so a daemon that truncated would stop
  // the server. It must be refused as a bad parameter instead, and the server must still listen
  // afterwards.
  EXPECT_EQ(kill({{"pid", (uint64_t{1} << 32) + pid}})["error"]["code"], -32602);
  EXPECT_TRUE(listening(port));

  const json stopped = kill({{"pid", pid}});
  EXPECT_EQ(stopped["result"], json({{"stopped", true}})) << stopped;
  // Checked without waiting: the reply comes only after the process has ended, so its port is
  // closed by then.
  EXPECT_FALSE(listening(port));
  EXPECT_FALSE(entry(pid));
  const json again = kill({{"pid", pid}});
  EXPECT_EQ(again["error"]["code"], -32004);
}

// If only the server were stopped, the script would start another 0.1 s later on the same port, so
// the watcher above it has to be stopped as well.
TEST_F(ServersSocketTest, KillStopsTheWatcherFirst) {
  // A stand-in for nodemon: restarts its server whenever it ends.
  const auto nodemon = script("nodemon",
                              "import subprocess, sys, time\n"
                              "while True:\n"
                              "    subprocess.run([sys.executable, '-m', 'http.server', "
                              "'--bind', '127.0.0.1', sys.argv[1]])\n"
                              "    time.sleep(0.1)\n");
  const uint16_t port = free_port();
  auto watcher = spawn(k_python, {nodemon.string(), std::to_string(port)});
  ASSERT_TRUE(wait_until([port] { return listening(port); }));
  std::optional<json> server;
  // The server is the watcher's child, so its pid is unknown here and it is found by its port. The
  // entry is kept from the same listing that satisfied the wait.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& s : list()) {
      if (s["ports"] == json::array({port})) {
        server = s;
      }
    }
    return server.has_value();
  }));
  EXPECT_EQ((*server)["ppid"], watcher->pid());

  const json reply = kill({{"pid", (*server)["pid"]}});
  EXPECT_EQ(reply["result"]["stopped"], true) << reply;
  // A death by signal reads as 128 plus its number, so 143 shows that SIGTERM was enough for the
  // watcher.
  EXPECT_EQ(watcher->wait(5s), 128 + SIGTERM);
  // Nobody started it again.
  std::this_thread::sleep_for(300ms);
  // The 300 ms above are three of the watcher's 0.1 s pauses.
  EXPECT_FALSE(listening(port));
}

TEST_F(ServersSocketTest, AServerIgnoringSigtermNeedsForce) {
  const auto stubborn = script("stubborn.py",
                               "import signal, socket, sys, time\n"
                               "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                               "s = socket.socket()\n"
                               "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                               "s.listen()\n"
                               "while True: time.sleep(1)\n");
  const uint16_t port = free_port();
  auto server = spawn(k_python, {stubborn.string(), std::to_string(port)});
  ASSERT_TRUE(wait_until([port] { return listening(port); }));
  const auto pid = server->pid();

  const json gentle = kill({{"pid", pid}});
  // Still a result, not an error: the signal was sent, but the process outlived the wait.
  EXPECT_EQ(gentle["result"]["stopped"], false) << gentle;
  EXPECT_TRUE(listening(port));
  const json forced = kill({{"pid", pid}, {"force", true}});
  EXPECT_EQ(forced["result"]["stopped"], true) << forced;
  // 137: only SIGKILL, which can't be ignored, ended it.
  EXPECT_EQ(server->wait(2s), 128 + SIGKILL);
}

TEST_F(ServersSocketTest, ServersInTerminalsCarryTheTerminalsId) {
  // One server is the terminal's own program; the other runs below its shell.
  struct Case {
    std::string script;
    bool below_shell;
  };
  // A port for each case, so that the second can't mistake the first one's server, perhaps still
  // closing, for its own.
  const uint16_t own_port = free_port();
  const uint16_t child_port = free_port();
  const auto serve = [](uint16_t port) {
    return fmt::format("{} -m http.server --bind 127.0.0.1 {}", k_python, port);
  };
  // With exec the server takes over the shell's process and has the terminal's pid. The trailing
  // `; true` gives the shell something left to do, so it can't replace itself with the server and
  // stays its parent.
  for (const Case& c :
       {Case{"exec " + serve(own_port), false}, Case{serve(child_port) + "; true", true}}) {
    const json opened = call(*m_client, "terminals.open",
                             {{"kind", "command"},
                              {"cols", 80},
                              {"rows", 24},
                              {"spec",
                               {{"program", "/bin/sh"},
                                {"args", {"-c", c.script}},
                                {"cwd", nullptr},
                                {"env", json::array()},
                                {"display", c.script}}}});
    ASSERT_TRUE(opened.contains("result")) << opened;
    const uint16_t port = c.below_shell ? child_port : own_port;
    ASSERT_TRUE(wait_until([port] { return listening(port); }));
    std::optional<json> server;
    for (const auto& s : list()) {
      if (s["ports"] == json::array({port})) {
        server = s;
      }
    }
    ASSERT_TRUE(server) << list();
    EXPECT_EQ((*server)["terminalId"], opened["result"]["id"]) << *server;
    // One check for both cases: the pids must be equal for the exec case and differ for the one
    // below the shell.
    EXPECT_EQ((*server)["pid"] == opened["result"]["pid"], !c.below_shell) << *server;
    call(*m_client, "terminals.kill", {{"terminalId", opened["result"]["id"]}});
  }
}

// A watcher that started both the daemon and a server (as `concurrently`
// does): stopping the server must not signal the daemon's own parent.
class ServersUnderWatcherTest : public ServersSocketTest {
 protected:
  // Starts nothing, because here the daemon must be a child of the watcher. `m_daemon` therefore
  // stays null in these tests, and `m_client` is empty until the test fills it.
  void SetUp() override {}
};

TEST_F(ServersUnderWatcherTest, AWatcherThatStartedTheDaemonIsSpared) {
  // The server is started in the background first; the script then blocks on the daemon, so the
  // watcher stays alive as the parent of both.
  const auto concurrently = script("concurrently",
                                   "import ctypes, subprocess, sys\n"
                                   "port, daemon = sys.argv[1], sys.argv[2:]\n"
                                   "# Both end with the watcher, which the test kills.\n"
                                   "def tie(): ctypes.CDLL(None).prctl(1, 15)\n"
                                   "subprocess.Popen([sys.executable, '-m', 'http.server', "
                                   "'--bind', '127.0.0.1', port], preexec_fn=tie)\n"
                                   "subprocess.run(daemon, preexec_fn=tie)\n");
  const uint16_t port = free_port();
  // The script takes the port as its first argument and runs everything after it as the daemon's
  // command line.
  std::vector<std::string> args = {concurrently.string(), std::to_string(port), ZAVD_PROGRAM};
  for (const auto& arg : serve_args()) {
    args.push_back(arg);
  }
  auto watcher = spawn(k_python, args);
  // Both are needed before logging in: the daemon's file must exist and its socket must accept.
  // Each try uses a fresh client, dropped again at once.
  ASSERT_TRUE(wait_until([&] {
    zav_test::LineClient probe;
    return std::filesystem::exists(data_dir() / "daemon.json") && probe.connect(socket_path());
  }));
  ASSERT_TRUE(wait_until([port] { return listening(port); }));
  m_client.emplace(authenticated());

  std::optional<json> server;
  std::optional<json> daemon;
  // One listing gives both entries. The daemon is known by its parent and its name, as the test
  // didn't start it and has no pid for it.
  for (const auto& s : list()) {
    if (s["ports"] == json::array({port})) {
      server = s;
    } else if (s["ppid"] == watcher->pid() && s["name"] == "zavd serve") {
      daemon = s;
    }
  }
  ASSERT_TRUE(server && daemon);
  EXPECT_EQ((*server)["ppid"], watcher->pid());

  const json reply = kill({{"pid", (*server)["pid"]}});
  EXPECT_EQ(reply["result"]["stopped"], true) << reply;
  EXPECT_FALSE(listening(port));
  EXPECT_TRUE(watcher->running());
  // Allows 200 ms for a signal that takes effect late; nullopt means the watcher hasn't exited.
  EXPECT_EQ(watcher->wait(200ms), std::nullopt);
  EXPECT_EQ(call(*m_client, "servers.list")["result"].is_array(), true);

  // The daemon ends with the watcher; it must be gone before the folder
  // goes, or it may still be writing there as the folder is removed.
  const auto daemon_pid = (*daemon)["pid"].get<pid_t>();
  watcher->signal(SIGTERM);
  (void)watcher->wait(5s);
  // Polled rather than waited for: the daemon is the watcher's child, not this process's, so it
  // can't be reaped from here.
  EXPECT_TRUE(wait_until([daemon_pid] { return process_ended(daemon_pid); }));
}

}  // namespace
}  // namespace zavd
