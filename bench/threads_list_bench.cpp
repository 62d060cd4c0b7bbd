// `threads.list` pages of 50 over the daemon's Unix socket, against 10,000
// threads: requests per second, median and p99 round trip with 1, 16 and 50
// clients, each sending its next request once the last is answered. Then the
// same page from one client while another keeps 64 `doctor` calls in flight,
// each of which waits out the 5 s probe limit on harness programs that hang:
// store calls must not queue behind that slow work.
//
// Starts the real zavd on a fresh data directory under /tmp, seeded through
// the store, and removes it at the end. Figures only; it fails only when the
// daemon does not start or a request goes unanswered.
//
//   build/bench/bin/threads_list_bench [seconds per run, default 3]
//   build/bench/bin/threads_list_bench --default-page [threads, default 100000]
// The second form times the default page alone (see default_page_main).

#include "seeded_threads.hpp"
#include "support/child_process.hpp"

#include <fmt/format.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t k_threads = 10'000;
constexpr uint32_t k_page = 50;
constexpr int k_slow_calls = 64;

// Every harness program the doctor probes; each one hangs past the limit.
constexpr std::array<std::string_view, 7> k_programs{"pi",     "hermes",       "claude", "codex",
                                                     "gemini", "cursor-agent", "agy"};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "threads_list_bench: %s\n", what.c_str());
  std::exit(1);
}

void seed(const fs::path& db, size_t count) {
  if (auto failed = zav_bench::seed_threads(db, count); !failed.empty()) {
    fail(failed);
  }
}

class Daemon {
 public:
  explicit Daemon(size_t threads = k_threads) {
    std::string pattern = "/tmp/zav-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      fail("mkdtemp");
    }
    m_root = pattern;
    fs::create_directories(m_root / "h");
    fs::create_directories(m_root / "bin");
    fs::create_directories(m_root / "d");
    for (std::string_view program : k_programs) {
      const fs::path path = m_root / "bin" / program;
      std::ofstream(path) << "#!/bin/sh\nexec /bin/sleep 30\n";
      ::chmod(path.c_str(), 0755);
    }
    seed(m_root / "d" / "zav.db", threads);
    m_child = std::make_unique<zav_test::ChildProcess>(
        ZAVD_PROGRAM,
        std::vector<std::string>{"--data-dir", (m_root / "d").string(), "serve", "--ws-port", "0",
                                 "--no-initial-import"},
        std::map<std::string, std::optional<std::string>>{{"HOME", (m_root / "h").string()},
                                                          {"PATH", (m_root / "bin").string()},
                                                          {"ZAV_LOG", "warn"}},
        (m_root / "err").string());
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && m_child->running()) {
      zav_test::LineClient probe;
      if (fs::exists(m_root / "d" / "daemon.json") && probe.connect(socket())) {
        std::ifstream token(m_root / "d" / "token");
        std::getline(token, m_token);
        return;
      }
      m_child->wait(20ms);
    }
    fail("zavd did not start");
  }

  ~Daemon() {
    m_child.reset();  // killed: the hung probes would hold a graceful stop for minutes
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  std::string socket() const { return (m_root / "d" / "zavd.sock").string(); }

  zav_test::LineClient client() const {
    zav_test::LineClient c;
    if (!c.connect(socket())) {
      fail("connect");
    }
    c.send(R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"protocolVersion":1,"token":")" +
           m_token + R"(","client":{"kind":"bench","version":"1"}}})" + "\n");
    auto reply = c.read_line(10s);
    if (!reply || reply->find("\"result\"") == std::string::npos) {
      fail("hello failed");
    }
    return c;
  }

 private:
  fs::path m_root;
  std::unique_ptr<zav_test::ChildProcess> m_child;
  std::string m_token;
};

std::string page_request(int64_t id, uint32_t offset) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"threads.list","params":{{"limit":{},"offset":{}}}}})"
      "\n",
      id, k_page, offset);
}

// One round trip; its time, or none when no answer came within `limit`.
std::optional<double> page_round_trip(zav_test::LineClient& c, int64_t id,
                                      std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  c.send(page_request(id, static_cast<uint32_t>((id * 7919) % (k_threads / k_page)) * k_page));
  auto reply = c.read_line(limit);
  if (!reply) {
    return std::nullopt;
  }
  if (reply->find("\"items\"") == std::string::npos) {
    fail("a page came back without items: " + reply->substr(0, 200));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double>& ms, double p) {
  std::sort(ms.begin(), ms.end());
  const size_t at =
      std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())));
  return ms[at];
}

void run_clients(const Daemon& daemon, int clients, std::chrono::duration<double> length) {
  std::mutex mutex;
  std::vector<double> all;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + length;
  for (int n = 0; n < clients; ++n) {
    threads.emplace_back([&, n] {
      zav_test::LineClient c = daemon.client();
      std::vector<double> mine;
      for (int64_t id = 1 + n * 1'000'000; Clock::now() < end; ++id) {
        auto ms = page_round_trip(c, id, 30s);
        if (!ms) {
          failed = true;
          return;
        }
        mine.push_back(*ms);
      }
      const std::lock_guard lock(mutex);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  if (failed || all.empty()) {
    fail(fmt::format("{} clients: a page went unanswered", clients));
  }
  const double seconds = std::chrono::duration<double>(length).count();
  std::printf("threads.list page of %u, %2d clients: %7.0f req/s  median %6.2f ms  p99 %7.2f ms\n",
              k_page, clients, static_cast<double>(all.size()) / seconds, percentile(all, 0.5),
              percentile(all, 0.99));
}

void run_beside_slow_calls(const Daemon& daemon) {
  zav_test::LineClient slow = daemon.client();
  std::string batch;
  for (int i = 0; i < k_slow_calls; ++i) {
    batch += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"doctor"}})"
                         "\n",
                         i + 1);
  }
  slow.send(batch);
  std::this_thread::sleep_for(500ms);  // let the probes take their threads
  zav_test::LineClient c = daemon.client();
  std::vector<double> ms;
  int unanswered = 0;
  for (int64_t id = 1; id <= 20; ++id) {
    auto one = page_round_trip(c, id, 20s);
    if (!one) {
      ++unanswered;
      break;  // the connection is out of step now
    }
    ms.push_back(*one);
  }
  if (ms.empty()) {
    std::printf("threads.list beside %d doctor calls: no answer within 20 s\n", k_slow_calls);
    return;
  }
  const double median = percentile(ms, 0.5);
  const double worst = ms.back();
  std::printf("threads.list beside %d doctor calls: %zu pages, median %.2f ms, max %.2f ms%s\n",
              k_slow_calls, ms.size(), median, worst,
              unanswered ? ", then one unanswered within 20 s" : "");
}

// Sends one request and reads up to its answer, passing over notifications.
std::string answer(zav_test::LineClient& c, int64_t id, std::string_view method,
                   std::string_view params) {
  c.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})"
                     "\n",
                     id, method, params));
  const std::string mark = fmt::format(R"("id":{},)", id);
  while (true) {
    auto line = c.read_line(30s);
    if (!line) {
      fail(fmt::format("{} went unanswered", method));
    }
    if (line->find(mark) != std::string::npos && line->find(mark) < 32) {
      return std::move(*line);
    }
  }
}

// The default page (no params: 200 threads, newest first) at `count`
// threads, as a client opening the app asks for it: with nothing written
// between pages, and right after a write that leaves every filter's matches
// as they were. Fails when the first median is 2 ms or more, or the total is
// not exact.
int default_page_main(size_t count) {
  constexpr int k_rounds = 300;
  constexpr int k_after_write = 60;
  constexpr double k_limit_ms = 2.0;
  Daemon daemon(count);
  zav_test::LineClient c = daemon.client();
  const std::string total = fmt::format(R"("total":{})", count);
  int64_t id = 1;
  auto timed_page = [&] {
    const auto start = Clock::now();
    const std::string page = answer(c, id++, "threads.list", "null");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (page.find(total) == std::string::npos || page.find(R"("items":[{)") == std::string::npos) {
      fail("the default page is not the page expected: " + page.substr(0, 200));
    }
    return ms;
  };
  for (int i = 0; i < 20; ++i) {
    (void)timed_page();
  }
  std::vector<double> steady;
  for (int i = 0; i < k_rounds; ++i) {
    steady.push_back(timed_page());
  }
  std::vector<double> written;
  for (int i = 0; i < k_after_write; ++i) {
    (void)answer(c, id++, "groups.create", fmt::format(R"({{"name":"g{}"}})", i));
    written.push_back(timed_page());
  }
  const double median = percentile(steady, 0.5);
  std::printf(
      "threads.list default page at %zu threads, one client: median %.2f ms, p99 %.2f ms "
      "(limit %.1f ms at the median)\n"
      "  right after a write no filter reads (a new group): median %.2f ms, p99 %.2f ms\n",
      count, median, percentile(steady, 0.99), k_limit_ms, percentile(written, 0.5),
      percentile(written, 0.99));
  if (median >= k_limit_ms) {
    std::fprintf(stderr, "threads_list_bench: FAIL: the default page takes %.2f ms\n", median);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--default-page") {
    return default_page_main(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000);
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::chrono::duration<double> length(seconds > 0 ? seconds : 3.0);
  Daemon daemon;
  {
    // Warm the page cache and the statement cache.
    zav_test::LineClient c = daemon.client();
    for (int64_t id = 1; id <= 50; ++id) {
      page_round_trip(c, id, 30s);
    }
  }
  for (const int clients : {1, 16, 50}) {
    run_clients(daemon, clients, length);
  }
  run_beside_slow_calls(daemon);
  return 0;
}
