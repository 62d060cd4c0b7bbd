// servers.list with 50 listening processes, against running the same lsof
// and ps commands by hand in the same run. Each round asks the daemon once
// over its socket and runs the four commands once (two lsof, two ps) one
// after the other and once more side by side as the daemon does, taking
// turns so that all meet the same machine load. Reports the medians and
// fails when the daemon's is more than 20% above the one-by-one run.
//
//   build/bench/bin/servers_bench [rounds]

#include "support/child_process.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int k_listeners = 50;
constexpr double k_max_overhead = 1.20;

// A process that listens on a loopback port until killed; forked from this
// one, so 50 of them cost little memory.
pid_t listener() {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::_exit(1);
  }
  while (true) {
    ::pause();
  }
}

// Runs `argv` and reads its whole output, as a hand-written caller would.
std::string run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& arg : copy) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (spawned == 0) {
    ::waitpid(pid, nullptr, 0);
  }
  return out;
}

// The four commands the list runs: sockets, the two process listings, and
// the working folders of the listening pids; one after the other, or the
// last three side by side.
void by_hand(const std::string& lsof, bool side_by_side) {
  const std::string sockets = run({lsof, "-nP", "-a", "-u", std::to_string(::getuid()), "-iTCP",
                                   "-sTCP:LISTEN,ESTABLISHED", "-F", "pnT"});
  std::string pids;
  for (size_t at = 0; (at = sockets.find('p', at)) != std::string::npos; ++at) {
    if (at == 0 || sockets[at - 1] == '\n') {
      const size_t end = sockets.find('\n', at);
      if (!pids.empty()) {
        pids += ',';
      }
      pids.append(sockets, at + 1, end - at - 1);
    }
  }
  if (!side_by_side) {
    run({"/bin/ps", "-axww", "-o", "pid=,ppid=,etime=,rss=,comm="});
    run({"/bin/ps", "-axww", "-o", "pid=,args="});
    run({lsof, "-a", "-p", pids, "-d", "cwd", "-Fn"});
    return;
  }
  // As the daemon runs them: the last three at once.
  std::thread stats([] { run({"/bin/ps", "-axww", "-o", "pid=,ppid=,etime=,rss=,comm="}); });
  std::thread args([] { run({"/bin/ps", "-axww", "-o", "pid=,args="}); });
  run({lsof, "-a", "-p", pids, "-d", "cwd", "-Fn"});
  stats.join();
  args.join();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const std::string lsof = fs::exists("/usr/sbin/lsof") ? "/usr/sbin/lsof" : "/usr/bin/lsof";

  std::vector<pid_t> listeners;
  for (int i = 0; i < k_listeners; ++i) {
    listeners.push_back(listener());
  }

  std::string root = (fs::temp_directory_path() / "zav-servers-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path data = fs::path(root) / "d";
  auto daemon = std::make_unique<zav_test::ChildProcess>(
      ZAVD_PROGRAM,
      std::vector<std::string>{"--data-dir", data.string(), "serve", "--ws-port", "0",
                               "--no-initial-import"},
      std::map<std::string, std::optional<std::string>>{{"HOME", root}},
      (fs::path(root) / "err").string());
  zav_test::LineClient client;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline &&
         !(fs::exists(data / "daemon.json") && client.connect((data / "zavd.sock").string()))) {
    std::this_thread::sleep_for(20ms);
  }
  std::string token;
  std::getline(std::ifstream(data / "token"), token);
  client.send(
      R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"protocolVersion":1,"token":")" +
      token + R"(","client":{"kind":"bench","version":"1"}}})" + "\n");
  if (!client.read_line()) {
    std::fprintf(stderr, "the daemon did not answer hello\n");
    return 1;
  }

  auto list = [&client, id = 0]() mutable {
    client.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"servers.list"}})", ++id) + "\n");
    return client.read_line().value_or("");
  };
  // Warm both paths up, and check that every listener is there.
  by_hand(lsof, false);
  const std::string first = list();
  int found = 0;
  for (const pid_t pid : listeners) {
    found += first.find(fmt::format(R"("pid":{},)", pid)) != std::string::npos ? 1 : 0;
  }
  if (found != k_listeners) {
    std::fprintf(stderr, "servers.list showed %d of the %d listeners\n", found, k_listeners);
    return 1;
  }

  std::vector<double> daemon_ms;
  std::vector<double> hand_ms;
  std::vector<double> side_by_side_ms;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    list();
    daemon_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    by_hand(lsof, false);
    hand_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    by_hand(lsof, true);
    side_by_side_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  for (const pid_t pid : listeners) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  daemon.reset();
  fs::remove_all(root);

  const double ours = median(daemon_ms);
  const double hand = median(hand_ms);
  std::printf("servers.list, %d listeners, %d rounds (%zu bytes a list)\n", k_listeners, rounds,
              first.size());
  std::printf("  servers.list over the socket  median %.1f ms\n", ours);
  std::printf("  the same lsof and ps by hand  median %.1f ms\n", hand);
  std::printf("  the same, side by side        median %.1f ms (the daemon's own cost %+.1f ms)\n",
              median(side_by_side_ms), ours - median(side_by_side_ms));
  std::printf("  the daemon adds %+.0f%% (target at most %+.0f%%)\n", (ours / hand - 1) * 100,
              (k_max_overhead - 1) * 100);
  return ours <= hand * k_max_overhead ? 0 : 1;
}
