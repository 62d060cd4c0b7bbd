// The pi driver streaming a long reply: a fake pi (Python) answers one prompt
// with 10,000 small text deltas of one block, one every 200 us, and notes the
// monotonic time just before it writes each. The driver runs through
// `start_driver` on one io_context thread, which also takes its events and
// stamps each `Partial` as it arrives. Reports:
// (a) added latency from pi's write to the driver's `Partial` event, median
//     and p99 of each of five such streams, and the median stream's; target
//     p99 under 1 ms;
// (b) the driver's CPU per event (this process's user and system time while
//     the deltas stream, over the events; the receiving loop included).
// Fails when the target is missed.
//
//   build/bench/bin/pi_driver_bench

#include "zavd/drivers/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
namespace event = zavd::drivers::event;

constexpr int k_deltas = 10'000;
// Rounds, each with its own p99: one stall of the virtual machine in a 2 s
// stream decides a p99 by itself; the figure is the median round's.
constexpr int k_rounds = 5;
constexpr double k_target_p99_us = 1000.0;

constexpr const char* k_fake_pi = R"(#!/usr/bin/python3
import json, os, sys, time
times = []
def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    req = json.loads(line)
    if req["type"] == "get_state":
        out({"type": "response", "id": req["id"], "command": "get_state", "success": True,
             "data": {"sessionId": "bench"}})
    elif req["type"] == "prompt":
        out({"type": "agent_start"}); out({"type": "message_start"})
        for i in range(N):
            line = json.dumps({"type": "message_update", "assistantMessageEvent": {
                "type": "text_delta", "contentIndex": 0, "delta": "tok "}}) + "\n"
            due = time.monotonic_ns() + 200_000
            times.append(time.monotonic_ns())
            sys.stdout.write(line); sys.stdout.flush()
            while time.monotonic_ns() < due:
                pass
        with open(os.environ["FAKE_PI_TIMES"], "w") as f:
            f.write("\n".join(map(str, times)))
        out({"type": "agent_settled", "aborted": False})
)";

int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Round {
  double median_us = 0;
  double p99_us = 0;
  double cpu_us = 0;
  size_t last_size = 0;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// One stream of k_deltas deltas through a fresh driver and fake pi.
std::optional<Round> run_round() {
  char pattern[] = "/tmp/pi-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  const fs::path dir(made);
  fs::create_directories(dir / "bin");
  std::string script = k_fake_pi;
  script.replace(script.find("range(N)"), 8, fmt::format("range({})", k_deltas));
  std::ofstream(dir / "bin" / "pi") << script;
  fs::permissions(dir / "bin" / "pi", fs::perms::owner_all);
  const fs::path times_file = dir / "times";

  net::io_context io;
  zavd::drivers::DriverOptions options;
  options.harness = zav_protocol::types::Harness::pi;
  options.cwd = dir.string();
  options.executor = io.get_executor();
  options.environment = std::make_shared<zav_core::MapEnvironment>(
      std::map<std::string, std::string>{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                                         {"HOME", dir.string()},
                                         {"FAKE_PI_TIMES", times_file.string()}});
  auto started = zavd::drivers::start_driver(std::move(options));
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.error().one_line().c_str());
    return std::nullopt;
  }
  zavd::drivers::DriverHandle handle = std::move(*started);

  std::vector<int64_t> arrivals;
  arrivals.reserve(k_deltas);
  double cpu_start = 0;
  double cpu_end = 0;
  size_t last_size = 0;
  auto consume = [&]() -> net::awaitable<void> {
    while (auto e = co_await handle.events->recv()) {
      if (std::holds_alternative<event::SessionId>(*e)) {
        handle.commands.send(zavd::drivers::command::Prompt{{"stream", {}}});
      } else if (const auto* partial = std::get_if<event::Partial>(&*e)) {
        arrivals.push_back(monotonic_ns());
        if (arrivals.size() == 1) {
          cpu_start = cpu_seconds();
        }
        last_size = partial->text.size();
      } else if (std::holds_alternative<event::TurnEnded>(*e)) {
        cpu_end = cpu_seconds();
        handle.commands.send(zavd::drivers::command::Shutdown{});
      }
    }
  };
  net::co_spawn(io, consume(), net::detached);
  io.run();

  std::vector<int64_t> writes;
  {
    std::ifstream in(times_file);
    for (int64_t t = 0; in >> t;) {
      writes.push_back(t);
    }
  }
  fs::remove_all(dir);
  if (writes.size() != static_cast<size_t>(k_deltas) || arrivals.size() != writes.size() ||
      last_size != static_cast<size_t>(k_deltas) * 4) {
    std::fprintf(stderr, "FAIL: %zu writes, %zu partials, last text %zu bytes\n", writes.size(),
                 arrivals.size(), last_size);
    return std::nullopt;
  }
  std::vector<double> latencies;
  for (size_t i = 0; i < writes.size(); ++i) {
    latencies.push_back(static_cast<double>(arrivals[i] - writes[i]) / 1000.0);
  }
  Round round;
  round.median_us = percentile(latencies, 0.5);
  round.p99_us = percentile(latencies, 0.99);
  round.cpu_us = (cpu_end - cpu_start) * 1e6 / static_cast<double>(arrivals.size());
  round.last_size = last_size;
  return round;
}

}  // namespace

int main() {
  std::vector<double> medians;
  std::vector<double> p99s;
  std::vector<double> cpus;
  size_t last_size = 0;
  for (int i = 0; i < k_rounds; ++i) {
    auto round = run_round();
    if (!round) {
      return 1;
    }
    medians.push_back(round->median_us);
    p99s.push_back(round->p99_us);
    cpus.push_back(round->cpu_us);
    last_size = round->last_size;
  }
  const double p99_us = percentile(p99s, 0.5);
  std::printf(
      "pi driver, %d rounds of %d streamed deltas of one block (one every 200 us):\n"
      "  added latency from pi's write to the Partial event: median %.0f us, p99 %.0f us "
      "(median round; p99 of the rounds %.0f-%.0f us)\n"
      "  driver CPU per event: %.1f us (text so far at the end: %zu bytes)\n",
      k_rounds, k_deltas, percentile(medians, 0.5), p99_us, percentile(p99s, 0.0),
      percentile(p99s, 1.0), percentile(cpus, 0.5), last_size);
  if (p99_us >= k_target_p99_us) {
    std::printf("FAIL: p99 added latency of 1 ms or more\n");
    return 1;
  }
  return 0;
}
