// Round trips of `settings.get` over the daemon's Unix socket, with one and
// with sixteen clients, and the daemon's resident memory before and after
// that load. Starts the real zavd on a fresh data directory under /tmp and
// removes it at the end. The memory figures need Linux's /proc.
//
//   build/bench/bin/server_bench

#include "running_daemon.hpp"
#include "support/child_process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The daemon all benchmarks share, started on first use.
class Daemon {
 public:
  static Daemon& get() {
    static Daemon daemon;
    return daemon;
  }

  bool ready() const { return m_ready; }
  long resident_kb() const { return m_daemon.resident_kb(); }

  // A client that has done its hello; not connected when that failed.
  zav_test::LineClient client() const {
    zav_test::LineClient c;
    if (!c.connect(m_daemon.socket())) {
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

 private:
  Daemon() : m_ready(m_daemon.start()), m_token(m_daemon.token()) {}

  zav_bench::RunningDaemon m_daemon{"zav-bench"};
  bool m_ready;
  std::string m_token;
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
