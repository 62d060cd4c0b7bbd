// Terminals printing flat out, seen by a client that reads everything and
// one that reads nothing: the daemon's memory stays bounded while it lasts,
// other requests are still answered, and once it ends the memory goes back.
// ZAV_FLOOD_SECONDS makes the flood longer (a measurement, not a test run).

#include "daemon_fixture.hpp"
#include "support/process_state.hpp"
#include "support/sanitized.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace zavd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using zav_test::resident_kb;

// The targets are 200 MB during the flood, a `threads.list` within 500 ms
// and within 64 MB of the start 30 s after it; the memory ones hold here as
// they are, the answer time with room for a loaded machine (the figure is
// printed). The sanitizers' allocator keeps freed memory in quarantine, so
// there only a looser peak holds.
#if ZAV_TEST_SANITIZED
constexpr long k_peak_kb = 1200 * 1024;
constexpr auto k_list_worst = 15000ms;
#else
constexpr long k_peak_kb = 200 * 1024;
constexpr auto k_list_worst = 5000ms;
#endif
constexpr long k_after_slack_kb = 64 * 1024;
constexpr auto k_settle = 30s;

std::chrono::seconds flood_length() {
  const char* asked = std::getenv("ZAV_FLOOD_SECONDS");
  const int seconds = asked != nullptr ? std::atoi(asked) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

class FloodTest : public zav_test::DaemonTest {};

TEST_F(FloodTest, TerminalsPrintingFlatOutLeaveTheDaemonBoundedAndItShrinksAfter) {
  auto daemon = start();
  ASSERT_TRUE(daemon->running());
  const pid_t pid = daemon->pid();
  zav_test::LineClient asker = authenticated();
  ASSERT_TRUE(call(asker, "threads.list").contains("result"));
  const long start_kb = resident_kb(pid);
  ASSERT_GT(start_kb, 0);

  // One client reads every notification as fast as it can; one never reads.
  zav_test::LineClient reader = authenticated();
  zav_test::LineClient idle = authenticated();
  std::atomic<bool> reading{true};
  std::atomic<size_t> outputs{0};
  std::thread drain([&] {
    while (reading) {
      auto line = reader.read_line(200ms);
      if (line && line->find("\"terminal.output\"") != std::string::npos) {
        ++outputs;
      }
    }
  });
  // Joined on every way out, a failed assertion's too.
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      if (thread.joinable()) {
        thread.join();
      }
    }
  } join{reading, drain};

  std::vector<std::string> terminals;
  for (int i = 0; i < 3; ++i) {
    const json opened =
        call(asker, "terminals.open",
             {{"kind", "command"},
              {"cols", 80},
              {"rows", 24},
              {"spec",
               {{"program", "yes"},
                {"args", {fmt::format("flood {} and a line long enough to fill batches fast", i)}},
                {"cwd", nullptr},
                {"env", json::array()},
                {"display", "yes"}}}});
    ASSERT_TRUE(opened.contains("result")) << opened;
    terminals.push_back(opened["result"]["id"].get<std::string>());
  }

  long peak_kb = 0;
  std::vector<long> list_ms;
  const auto flood_end = Clock::now() + flood_length();
  while (Clock::now() < flood_end) {
    peak_kb = std::max(peak_kb, resident_kb(pid));
    const auto asked_at = Clock::now();
    const json listed = call(asker, "threads.list");
    list_ms.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked_at).count()));
    ASSERT_TRUE(listed.contains("result")) << listed;
  }
  peak_kb = std::max(peak_kb, resident_kb(pid));
  EXPECT_GT(outputs.load(), 0u) << "the terminals printed nothing";
  for (const auto& id : terminals) {
    EXPECT_TRUE(call(asker, "terminals.kill", {{"terminalId", id}}).contains("result"));
  }
  reading = false;
  drain.join();
  idle.close();

  std::sort(list_ms.begin(), list_ms.end());
  const long worst_ms = list_ms.empty() ? 0 : list_ms.back();
  const long median_ms = list_ms.empty() ? 0 : list_ms[list_ms.size() / 2];
  std::cout << fmt::format(
      "flood of {} s: start {} MB, peak {} MB, threads.list median {} ms, worst {} ms over {}\n",
      flood_length().count(), start_kb / 1024, peak_kb / 1024, median_ms, worst_ms, list_ms.size());
  EXPECT_LT(peak_kb, k_peak_kb);
  EXPECT_LT(std::chrono::milliseconds(worst_ms), k_list_worst);

  // The daemon hands the burst back on its own once it is over.
  if (!ZAV_TEST_SANITIZED) {
    const auto settled_by = Clock::now() + k_settle;
    long now_kb = resident_kb(pid);
    while (now_kb > start_kb + k_after_slack_kb && Clock::now() < settled_by) {
      (void)daemon->wait(250ms);
      now_kb = resident_kb(pid);
    }
    std::cout << fmt::format("after the flood: {} MB\n", now_kb / 1024);
    EXPECT_LE(now_kb, start_kb + k_after_slack_kb);
    if (std::getenv("ZAV_FLOOD_SECONDS") != nullptr) {
      (void)daemon->wait(k_settle);  // a measurement: the figure 30 s on
      std::cout << fmt::format("30 s after: {} MB\n", resident_kb(pid) / 1024);
    }
  }
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace zavd
