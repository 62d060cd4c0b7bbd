// Harness output through the driver layer, and starting and stopping a
// harness, each against a floor measured in the same run:
// (a) `cat` writes 200 MB of ~1 KB JSON lines; `next_json_line` reads and
//     parses every one, against reading the same bytes through the same kind
//     of pipe into nothing. Fails under 200 MB/s.
// (b) `spawn_cli` + `stop_child` of a program that exits at once, against a
//     bare posix_spawn + waitpid. Fails over 1.5x.
// Median of five rounds each.
//
//   build/bench/bin/driver_io_bench

#include "zavd/drivers/child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 200 MiB, or 209,715,200 bytes, while the printed speeds use 1 MB = 1,000,000 bytes. A round must
// therefore finish in about 1.05 s to reach 200 MB/s.
constexpr size_t k_total_bytes = size_t{200} << 20;
constexpr int k_rounds = 5;
constexpr int k_spawns = 200;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays. `values` must not be empty; five rounds give
// index 2, the true middle.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename F>
auto run(F body) {
  // `body` stays alive in this frame until `io.run()` returns, which the coroutine needs because
  // it reaches its captures through that closure. `run()` returns once no work is left, so `get()`
  // finds the result ready, or rethrows what the coroutine threw.
  net::io_context io;
  auto done = net::co_spawn(io, body(io.get_executor()), net::use_future);
  io.run();
  return done.get();
}

// ~1 KB lines shaped like a harness's streamed events.
void write_lines(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  size_t written = 0;
  for (size_t i = 0; written < k_total_bytes; ++i) {
    const std::string line = fmt::format(
        R"({{"type":"message_update","id":"zav-{}","delta":{{"type":"text_delta","text":"{}"}},"index":{},"usage":{{"input":{},"output":{}}}}})"
        "\n",
        i, std::string(900, static_cast<char>('a' + i % 26)), i % 7, i * 3, i * 5);
    // The size is checked before each line, so the file ends on a whole line and passes the target
    // by less than one line.
    out << line;
    written += line.size();
  }
}

// Reads everything `cat file` writes and drops it.
double floor_read(const fs::path& file) {
  return run([&](net::any_io_executor ex) -> net::awaitable<double> {
    int fds[2];
    // Both ends close on exec; `cat` keeps only the copy that `adddup2` puts on its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      co_return 0.0;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Named so that it outlives the spawn call: `argv` points into its characters.
    const std::string path = file.string();
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
    const auto start = Clock::now();
    pid_t pid = -1;
    ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Takes ownership of the read end and closes it when destroyed. The parent's write end had to
    // be closed first, or the pipe would never report its end after `cat` exits.
    net::posix::stream_descriptor pipe(ex, fds[0]);
    std::vector<char> buffer(262'144);
    size_t total = 0;
    while (true) {
      // `as_tuple` hands back end of file as an error code instead of throwing it, and that ends
      // the loop.
      auto [ec, n] =
          co_await pipe.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
      if (ec) {
        break;
      }
      total += n;
    }
    ::waitpid(pid, nullptr, 0);
    co_return static_cast<double>(total) / seconds_since(start);
  });
}

double driver_read(const fs::path& file, size_t& lines) {
  return run([&](net::any_io_executor ex) -> net::awaitable<double> {
    const auto start = Clock::now();
    auto child = zavd::drivers::spawn_cli(ex, *zav_core::process_environment(), "cat",
                                          {file.string()}, "/", {});
    if (!child.ok()) {
      co_return 0.0;
    }
    lines = 0;
    while (co_await zavd::drivers::next_json_line(*child->output)) {
      ++lines;
    }
    // Stopped inside the timed span, as the floor includes its `waitpid`.
    co_await zavd::drivers::stop_child(*child);
    co_return static_cast<double>(fs::file_size(file)) / seconds_since(start);
  });
}

double bare_spawns() {
  const auto start = Clock::now();
  for (int i = 0; i < k_spawns; ++i) {
    char* argv[] = {const_cast<char*>("true"), nullptr};
    pid_t pid = -1;
    ::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ);
    ::waitpid(pid, nullptr, 0);
  }
  return seconds_since(start) / k_spawns;
}

double driver_spawns() {
  return run([&](net::any_io_executor ex) -> net::awaitable<double> {
    const auto start = Clock::now();
    for (int i = 0; i < k_spawns; ++i) {
      auto child =
          zavd::drivers::spawn_cli(ex, *zav_core::process_environment(), "true", {}, "/", {});
      if (child.ok()) {
        co_await zavd::drivers::stop_child(*child);
      }
    }
    co_return seconds_since(start) / k_spawns;
  });
}

}  // namespace

int main() {
  const fs::path file = fs::temp_directory_path() / fmt::format("zav-driver-io-{}", ::getpid());
  write_lines(file);
  std::vector<double> floors;
  std::vector<double> reads;
  size_t lines = 0;
  // Taken in turn, so a change in the machine's load touches both sides.
  for (int i = 0; i < k_rounds; ++i) {
    floors.push_back(floor_read(file));
    reads.push_back(driver_read(file, lines));
  }
  fs::remove(file);
  const double floor_speed = median(floors) / 1e6;
  const double read_speed = median(reads) / 1e6;
  std::printf("(a) 200 MB of JSON lines (%zu lines)\n", lines);
  std::printf("    pipe into nothing (floor)      %8.0f MB/s\n", floor_speed);
  std::printf("    next_json_line, parsed          %8.0f MB/s  (%.2f of the floor)\n", read_speed,
              read_speed / floor_speed);

  std::vector<double> bare;
  std::vector<double> ours;
  for (int i = 0; i < k_rounds; ++i) {
    bare.push_back(bare_spawns());
    ours.push_back(driver_spawns());
  }
  const double bare_us = median(bare) * 1e6;
  const double ours_us = median(ours) * 1e6;
  std::printf("(b) start and stop a program that exits at once\n");
  std::printf("    posix_spawn + waitpid (floor)  %8.0f us\n", bare_us);
  std::printf("    spawn_cli + stop_child         %8.0f us  (%.2fx)\n", ours_us, ours_us / bare_us);

  bool ok = true;
  if (read_speed < 200.0) {
    std::printf("FAIL: reading JSON lines under 200 MB/s\n");
    ok = false;
  }
  // Relative to this run's floor: with a bare spawn at 400 us, anything above 600 us fails.
  if (ours_us > 1.5 * bare_us) {
    std::printf("FAIL: spawn_cli + stop_child over 1.5x a bare spawn\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
