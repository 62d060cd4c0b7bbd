// threads.start with the real pi, offline, against pi on its own: how much
// the daemon adds to the time from asking to the first streamed text, and
// the daemon's resident memory with 8 idle pi sessions against the daemon
// alone. Needs scripts/peers' pi and a loopback network namespace (entered
// first thing, like the peer tests). Figures only; never fails on a figure.
//
//   build/bench/bin/live_pi_bench [rounds]

#include "support/child_process.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so the caller's samples keep their order. For an even count it gives the
// upper of the two middle values: of 10 samples, index 5, the sixth smallest. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Builds the NAME=value list for posix_spawn from this process's environment with `vars` laid over
// it. Going through a map means a name in both places appears once, with the value from `vars`,
// since that is written last.
std::vector<std::string> environment(const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) {
      all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : vars) {
    all[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : all) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// pi on its own: spawned in RPC mode with the prompt written at once; the
// time until its first text delta, or a negative value when none came.
double pi_alone(const zav_test::Peer& pi, const std::map<std::string, std::string>& vars,
                const fs::path& cwd) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it held the write end
  // of its own stdin, closing ours would never show it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 don't carry the close-on-exec flag, so these two survive the exec
  // while the originals close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const std::vector<std::string> args = {pi.program.string(), "--mode", "rpc"};
  // These pointers, like those in `envp`, reach into the strings of `args` and `env`; both vectors
  // must stay alive and unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  const auto env = environment(vars);
  std::vector<char*> envp;
  for (const auto& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  // Started before the spawn, so the figure includes process creation and pi's own start-up.
  const auto began = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stays negative unless a delta is seen: a failed spawn, a short write, end of output and the
  // time limit all come out as -1.
  double took = -1;
  if (spawned == 0) {
    const std::string prompt = R"({"type":"prompt","id":"b1","message":"SAY:first words"})"
                               "\n";
    if (::write(in[1], prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size())) {
      // Output is gathered and searched as a whole, because the marker may be split between two
      // reads.
      std::string seen;
      char chunk[65536];
      while (Clock::now() - began < 60s) {
        pollfd p{out[0], POLLIN, 0};
        // Waking each second lets the loop check the 60 s limit even when pi prints nothing, so a
        // silent pi can hold it for about 61 s.
        if (::poll(&p, 1, 1000) <= 0) {
          continue;
        }
        const ssize_t n = ::read(out[0], chunk, sizeof(chunk));
        if (n <= 0) {
          break;
        }
        seen.append(chunk, static_cast<size_t>(n));
        if (seen.find("\"text_delta\"") != std::string::npos) {
          took = ms(Clock::now() - began);
          break;
        }
      }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(in[1]);
  ::close(out[0]);
  return took;
}

// Reads the resident set from /proc, in kB. The number follows the six characters of "VmRSS:";
// stol skips the blanks before it and stops at the unit. Gives -1 when the file can't be opened or
// has no such line, as for a process that is gone.
long resident_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// One daemon process with its data under `root`/d, and one client connection to it. The
// constructor starts the process, connects and says hello, so `call` can be used straight after.
// Calls run one at a time: each reads the connection until its own answer comes.
class Daemon {
 public:
  Daemon(const fs::path& root, const std::map<std::string, std::string>& vars) : m_root(root) {
    std::map<std::string, std::optional<std::string>> env = {
        {"NO_COLOR", "1"}, {"ZAV_LOG", std::nullopt}, {"ZAV_DATA_DIR", std::nullopt}};
    // Applied last, so a name in `vars` replaces the setting above.
    for (const auto& [name, value] : vars) {
      env[name] = value;
    }
    m_child = std::make_unique<zav_test::ChildProcess>(
        ZAVD_PROGRAM,
        std::vector<std::string>{"--data-dir", (root / "d").string(), "serve", "--ws-port", "0",
                                 "--no-initial-import"},
        env, (root / "err").string());
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && m_child->running()) {
      // No connection is tried until daemon.json exists; an early exit of the child ends the loop
      // without waiting out the 30 s.
      if (fs::exists(root / "d" / "daemon.json") && m_client.connect(socket())) {
        break;
      }
      m_child->wait(20ms);
    }
    // Id 0 is kept for the hello: `call` increments before use, so its ids start at 1.
    m_client.send(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"protocolVersion":1,)"
                  R"("token":")" +
                  zav_test::read_file(root / "d" / "token") +
                  R"(","client":{"kind":"bench","version":"1"}}})"
                  "\n");
    m_client.read_line();
  }

  std::string socket() const { return (m_root / "d" / "zavd.sock").string(); }
  pid_t pid() const { return m_child->pid(); }

  // Sends a request; with `first_partial`, gives the time to the first
  // "partial" event as well as the answer.
  json call(const std::string& method, const json& params, double* first_partial = nullptr) {
    const int id = ++m_id;
    const auto began = Clock::now();
    m_client.send(
        json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump() +
        "\n");
    // The 90 s limit is for each line, not the whole call: every event that arrives starts it
    // afresh.
    while (auto line = m_client.read_line(std::chrono::milliseconds(90000))) {
      const json message = json::parse(*line);
      // A negative value means "not seen yet", so the caller must pass one in; later partials then
      // leave the first time alone.
      if (first_partial != nullptr && *first_partial < 0 &&
          message.value("method", "") == "thread.event" && message["params"]["type"] == "partial") {
        *first_partial = ms(Clock::now() - began);
      }
      if (message.contains("id") && message["id"] == id) {
        return message;
      }
    }
    // A null value has no "result", so a caller testing for that key treats silence as a failure
    // too.
    return nullptr;
  }

 private:
  fs::path m_root;
  std::unique_ptr<zav_test::ChildProcess> m_child;
  zav_test::LineClient m_client;
  int m_id = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string why;
  // Must come before anything is spawned, since child processes inherit the network namespace of
  // their parent.
  if (!zav_test::enter_loopback_namespace(&why)) {
    std::fprintf(stderr, "no loopback namespace: %s\n", why.c_str());
    return 1;
  }
  auto pi = zav_test::find_peer("pi", &why);
  if (!pi) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  zav_test::TempDir tmp;
  zav_test::ScriptedModel model(tmp.path());
  if (!model.running()) {
    std::fprintf(stderr, "the scripted model did not start: %s\n", model.stderr_text().c_str());
    return 1;
  }
  // The same variables go to the lone pi and to the daemons, so both paths run with the same
  // setup.
  const auto vars = zav_test::pi_home(tmp / "h", *pi, model);
  fs::create_directories(tmp / "work");

  // A daemon keeps at most 8 live sessions, and an idle one stays for 15
  // minutes: every 8 rounds get a daemon of their own. The first one gives
  // the memory figures.
  std::vector<double> alone;
  std::vector<double> through;
  long alone_kb = -1;
  long busy_kb = -1;
  size_t live_count = 0;
  for (int batch = 0; batch * 8 < rounds; ++batch) {
    const fs::path root = tmp / fmt::format("b{}", batch);
    fs::create_directories(root);
    Daemon daemon(root, vars);
    if (batch == 0) {
      std::this_thread::sleep_for(1s);
      alone_kb = resident_kb(daemon.pid());
    }
    // Each batch has a fresh data directory, so the agent has to be saved again in each.
    const json agent = daemon.call(
        "agents.save",
        {{"name", "bench"}, {"harness", "pi"}, {"autonomy", 2}, {"cwd", (tmp / "work").string()}});
    const std::string agent_id = agent["result"]["id"];
    // With 10 rounds, batch 0 runs 8 and batch 1 the remaining 2.
    const int count = std::min(8, rounds - batch * 8);
    for (int i = 0; i < count; ++i) {
      // Taking turns, so both see the same load on the machine.
      alone.push_back(pi_alone(*pi, vars, tmp / "work"));
      double first = -1;
      const json started = daemon.call(
          "threads.start", {{"agentId", agent_id}, {"text", "SAY:first words"}}, &first);
      if (!started.contains("result")) {
        std::fprintf(stderr, "threads.start failed: %s\n%s\n", started.dump().c_str(),
                     zav_test::read_file(root / "err").c_str());
        return 1;
      }
      through.push_back(first);
    }
    if (batch == 0) {
      // Tops the first daemon up to 8 threads when fewer rounds were asked for: 3 rounds add 5
      // more. These aren't timed.
      for (int i = count; i < 8; ++i) {
        daemon.call("threads.start", {{"agentId", agent_id}, {"text", "SAY:idle"}});
      }
      std::this_thread::sleep_for(2s);
      // The count printed is the daemon's own, not an assumed 8.
      live_count = daemon.call("threads.live", json::object())["result"].size();
      busy_kb = resident_kb(daemon.pid());
    }
  }

  fmt::print("pi alone, spawn to first text delta: median {:.0f} ms ({} rounds)\n", median(alone),
             rounds);
  fmt::print("threads.start to first partial:     median {:.0f} ms\n", median(through));
  // The difference of the two medians, not the median of per-round differences.
  fmt::print("added by the daemon:                 {:.0f} ms\n", median(through) - median(alone));
  fmt::print("daemon RSS alone: {:.1f} MB; with {} idle pi sessions: {:.1f} MB\n",
             alone_kb / 1024.0, live_count, busy_kb / 1024.0);
  return 0;
}
