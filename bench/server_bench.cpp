// Round trips of `settings.get` over the daemon's Unix socket, with one and
// with sixteen clients, and the daemon's resident memory before and after
// that load. Starts the real zavd on a fresh data directory under /tmp and
// removes it at the end. The memory figures need Linux's /proc.
//
//   build/bench/bin/server_bench

#include "support/child_process.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon all benchmarks share, started on first use.
class Daemon {
 public:
  static Daemon& get() {
    static Daemon daemon;
    return daemon;
  }

  ~Daemon() {
    m_child.reset();
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  bool ready() const { return m_ready; }
  std::string socket() const { return (m_root / "d" / "zavd.sock").string(); }
  pid_t pid() const { return m_child->pid(); }

  // A client that has done its hello; not connected when that failed.
  zav_test::LineClient client() const {
    zav_test::LineClient c;
    if (!c.connect(socket())) {
      return c;
    }
    c.send(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"protocolVersion":1,"token":")" +
           m_token + R"(","client":{"kind":"bench","version":"1"}}})" + "\n");
    auto reply = c.read_line();
    if (!reply || reply->find("\"result\"") == std::string::npos) {
      c.close();
    }
    return c;
  }

  // VmRSS in kB, or -1 when it cannot be read.
  long resident_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        return std::stol(line.substr(6));
      }
    }
    return -1;
  }

 private:
  Daemon() {
    std::string pattern = "/tmp/zav-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    m_root = pattern;
    fs::create_directories(m_root / "h");
    m_child = std::make_unique<zav_test::ChildProcess>(
        ZAVD_PROGRAM,
        std::vector<std::string>{"--data-dir", (m_root / "d").string(), "serve", "--ws-port", "0",
                                 "--no-initial-import"},
        std::map<std::string, std::optional<std::string>>{{"HOME", (m_root / "h").string()},
                                                          {"ZAV_LOG", "warn"}},
        (m_root / "err").string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && m_child->running()) {
      zav_test::LineClient probe;
      if (fs::exists(m_root / "d" / "daemon.json") && probe.connect(socket())) {
        std::ifstream token(m_root / "d" / "token");
        std::getline(token, m_token);
        m_ready = true;
        return;
      }
      m_child->wait(20ms);
    }
  }

  fs::path m_root;
  std::unique_ptr<zav_test::ChildProcess> m_child;
  std::string m_token;
  bool m_ready = false;
};

void report_memory(benchmark::State& state) {
  Daemon& daemon = Daemon::get();
  long kb = -1;
  for (auto _ : state) {
    kb = daemon.resident_kb();
  }
  if (kb < 0) {
    state.SkipWithError("no /proc/<pid>/status here");
    return;
  }
  state.counters["VmRSS_kB"] = static_cast<double>(kb);
}

void BM_ResidentMemoryIdle(benchmark::State& state) {
  if (!Daemon::get().ready()) {
    state.SkipWithError("zavd did not start");
    return;
  }
  // One client has come and gone, so the figure includes a warmed-up runtime.
  Daemon::get().client();
  std::this_thread::sleep_for(100ms);
  report_memory(state);
}
BENCHMARK(BM_ResidentMemoryIdle)->Iterations(1);

// One round trip per iteration on this thread's own connection.
void BM_SettingsGetRoundTrip(benchmark::State& state) {
  Daemon& daemon = Daemon::get();
  if (!daemon.ready()) {
    state.SkipWithError("zavd did not start");
    return;
  }
  zav_test::LineClient c = daemon.client();
  if (!c.connected()) {
    state.SkipWithError("hello failed");
    return;
  }
  int64_t id = 0;
  for (auto _ : state) {
    ++id;
    c.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"settings.get"})" +
           "\n");
    auto reply = c.read_line(10s);
    if (!reply || reply->find("\"result\"") == std::string::npos) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsGetRoundTrip)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_ResidentMemoryAfterLoad(benchmark::State& state) {
  if (!Daemon::get().ready()) {
    state.SkipWithError("zavd did not start");
    return;
  }
  std::this_thread::sleep_for(100ms);
  report_memory(state);
}
BENCHMARK(BM_ResidentMemoryAfterLoad)->Iterations(1);

}  // namespace
