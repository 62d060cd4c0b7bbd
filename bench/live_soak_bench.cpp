// A soak of the live sessions: 8 sessions, each with the real pi driver
// running the fake pi of the driver tests, go through 1,000 turns each with
// steers, interrupts and extension questions answered mixed in, then every
// driver is stopped as the daemon's exit stops them. The process's open
// descriptors, child processes and resident memory are printed at start,
// after a warm-up, after the soak and after the stop. Figures only; run by
// hand:
//
//   build/bench/bin/live_soak_bench [turns per session]

#include "support/async.hpp"
#include "zav_import/importer.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/live/attach.hpp"
#include "zavd/live/control.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/live/reaper.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace drivers = zavd::drivers;
namespace live = zavd::live;
namespace types = zav_protocol::types;
using namespace std::chrono_literals;

// Drives live sessions against one shared daemon state and samples the process's resources between
// phases, so anything kept per turn or per session shows up as growth from one reading to the
// next. `main` opens the state, makes every driver start use the fake's environment, attaches a
// driver per session, then runs `soak` in one thread per session while two other threads run the
// io_context. The soak threads never await; they poll session state through `wait_for`, taking the
// session lock anew for each look. Teardown has a fixed order: drivers, io threads, pool, store
// calls, and only then the state and the io_context.
constexpr size_t k_sessions = 8;

// Re-imports after a turn read nothing.
class AbsentImporter final : public zav_import::Importer {
 public:
  explicit AbsentImporter(types::ImportSource source) : m_source(source) {}
  types::ImportSource kind() const override { return m_source; }
  std::vector<fs::path> paths() const override { return {}; }
  bool present() const override { return false; }
  zav_core::Status scan(zav_import::ScanCtx&) const override { return zav_core::ok(); }
  zav_core::Result<std::vector<zav_protocol::live::TranscriptItem>> transcript(
      const types::Thread&) const override {
    // An empty transcript returned as success, so a re-import finds nothing to read without
    // meeting an error.
    return std::vector<zav_protocol::live::TranscriptItem>();
  }

 private:
  types::ImportSource m_source;
};

struct Usage {
  size_t fds = 0;
  size_t children = 0;  // processes whose parent is this one
  size_t rss_kib = 0;
  size_t heap_kib = 0;  // glibc's heap in use
};

Usage usage() {
  Usage out;
  // Listing the directory opens a descriptor that is itself listed, so each reading is one higher
  // than it would otherwise be. Differences between readings are unaffected.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++out.fds;
  }
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names under /proc are processes; entries such as "self" or "meminfo" are
    // skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may exit between the listing and this read; it is then left out of the count.
    if (!std::getline(stat, line)) {
      continue;
    }
    // The command name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last ')'. From "42 (a) b) S 7 1" the rest is " S 7 1", giving state "S"
    // and parent "7".
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    // ") S PPID ..."
    std::string state;
    std::string ppid;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> ppid;
    // A child that has exited but was not reaped still has its stat entry, so zombies count too.
    if (ppid == self) {
      ++out.children;
    }
  }
  out.heap_kib = mallinfo2().uordblks / 1024;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      // Dropping the six characters of "VmRSS:" leaves padding, which stoul skips, and a unit, at
      // which it stops: "VmRSS:   5120 kB" gives 5120.
      out.rss_kib = std::stoul(line.substr(6));
    }
  }
  return out;
}

void print(const char* when, const Usage& u) {
  std::printf("%-28s descriptors %4zu  child processes %2zu  RSS %7zu KiB  heap %7zu KiB\n", when,
              u.fds, u.children, u.rss_kib, u.heap_kib);
  std::fflush(stdout);
}

// Tests the condition before looking at the clock, so it is checked at least once even with a zero
// limit. It blocks the calling thread, so it must not run on a thread the condition depends on.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// One session's turns: every 4th a steer right after the prompt, every 7th
// an interrupt, every 10th an extension question answered. False when a
// turn never ended.
bool soak(live::LiveRegistry& registry, zavd::state::AppState& state,
          const std::shared_ptr<live::LiveSession>& session, size_t turns) {
  const std::string id = session->thread_id();
  auto seq = [&] {
    auto report = live::turn_report(registry, id);
    return report ? report->turn_seq : 0;
  };
  for (size_t turn = 0; turn < turns; ++turn) {
    // Read before the prompt goes out: a quick turn could otherwise finish first, and the wait
    // below would look for a later one that never comes.
    const uint64_t before = seq();
    const bool ask = turn % 10 == 9;
    live::send_prompt(state, *session, drivers::Prompt{ask ? "ASK" : "hi", {}});
    if (turn % 4 == 1) {
      // The driver is looked up and used under one hold of the lock, which ends with this block,
      // before the interrupt and the polling below.
      auto s = session->lock();
      if (s->driver) {
        s->driver->commands.send(drivers::command::Steer{drivers::Prompt{"also", {}}});
      }
    }
    if (turn % 7 == 3) {
      (void)live::interrupt(state, id);
    }
    if (ask) {
      std::string question;
      // Each poll releases the lock before sleeping, so the question can be added meanwhile. The
      // id is copied out because the list may change once the lock is gone.
      if (!wait_for([&] {
            auto s = session->lock();
            if (s->live.questions.empty()) {
              return false;
            }
            question = s->live.questions.front().id;
            return true;
          })) {
        std::printf("%s: no question at turn %zu\n", id.c_str(), turn);
        return false;
      }
      zav_protocol::params::ThreadAnswerParams answer;
      answer.thread_id = id;
      answer.question_id = question;
      // Questions come at turns 9, 19, 29 and so on, so the answers alternate: 9 and 29 confirm,
      // 19 and 39 decline.
      answer.confirmed = turn % 20 == 9;
      (void)live::answer(state, answer);
    }
    // Both halves are needed: the sequence number must have moved past the one noted before the
    // prompt, and the session must be out of its turn, before the next prompt is sent.
    if (!wait_for([&] { return seq() > before && !session->lock()->in_turn; })) {
      std::printf("%s: turn %zu never ended\n", id.c_str(), turn);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t turns = argc > 1 ? std::stoul(argv[1]) : 1000;
  std::string pattern = "/tmp/zav-soak-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path only
  // after this call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  fs::create_directories(root / "bin");
  fs::copy_file(fs::path(ZAV_SOURCE_DIR) / "tests/zavd/drivers/fake_pi.py", root / "bin" / "pi");
  fs::permissions(root / "bin" / "pi", fs::perms::owner_all);
  auto environment = std::make_shared<zav_core::MapEnvironment>(
      std::map<std::string, std::string>{{"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
                                         {"HOME", root.string()},
                                         {"FAKE_PI_LOG", "/dev/null"}});

  const Usage start = usage();
  {
    // The io_context outlives the pool, whose jobs post to it as they finish.
    net::io_context io;
    auto pool = std::make_unique<zavd::runtime::BlockingPool>(4);
    // Keeps `io.run()` from returning while nothing is queued, as the threads start before the
    // first coroutine is spawned.
    auto work = net::make_work_guard(io);
    std::vector<std::thread> threads;
    {
      auto opened = zavd::app::open_state(root / "d", *pool);
      if (!opened.ok()) {
        std::printf("state: %s\n", opened.error().one_line().c_str());
        return 1;
      }
      auto state = *opened;
      state->live().set_importers(
          [](types::ImportSource source) { return std::make_unique<AbsentImporter>(source); });
      // The options built for each attach below set no environment; this hook adds the one whose
      // PATH puts the fake `pi` first.
      state->set_driver_starter([environment](drivers::DriverOptions options) {
        options.environment = environment;
        return drivers::start_driver(std::move(options));
      });
      // These must be running before the attach loop, which blocks this thread on a future that
      // only they can complete.
      for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { io.run(); });
      }
      print("state open, no session", usage());

      std::vector<std::shared_ptr<live::LiveSession>> sessions;
      for (size_t i = 0; i < k_sessions; ++i) {
        sessions.push_back(
            state->live().get_or_insert(fmt::format("thread-{}", i), types::ImportSource::pi));
        drivers::DriverOptions options;
        options.harness = types::Harness::pi;
        options.cwd = root.string();
        auto attached = zav_test::spawn_future(
                            io, live::attach_driver(state, sessions.back(), std::move(options)))
                            .get();
        if (!attached.ok()) {
          std::printf("attach: %s\n", attached.error().one_line().c_str());
          return 1;
        }
      }

      std::atomic<bool> ok{true};
      auto run_all = [&](size_t count) {
        std::vector<std::thread> soakers;
        for (const auto& session : sessions) {
          soakers.emplace_back([&, session] {
            if (!soak(state->live(), *state, session, count)) {
              ok = false;
            }
          });
        }
        for (auto& soaker : soakers) {
          soaker.join();
        }
      };
      // Twenty turns already reach every case: steers at 1, 5, 9, 13 and 17, interrupts at 3, 10
      // and 17, a confirmed question at 9 and a declined one at 19.
      run_all(20);
      const Usage warm = usage();
      print("8 sessions, 20 turns each", warm);
      const auto began = std::chrono::steady_clock::now();
      run_all(turns);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const Usage soaked = usage();
      print(fmt::format("after {} more turns each", turns).c_str(), soaked);
      std::printf("%zu turns in %.1f s\n", turns * k_sessions, seconds);

      // Every ended turn queues a re-import behind the import lock; they
      // run one at a time, so the fake's quick turns leave a backlog. Wait
      // until nothing has held the lock for a second.
      const auto drain_began = std::chrono::steady_clock::now();
      for (int free = 0; free < 100;) {
        if (state->import_lock().try_lock()) {
          // Takes over the lock won by `try_lock` and gives it back at the end of this block,
          // before the sleep, so a waiting re-import can run.
          zavd::runtime::AsyncMutex::Guard held(&state->import_lock());
          ++free;
        } else {
          free = 0;
        }
        std::this_thread::sleep_for(10ms);
      }
      print("re-imports drained", usage());
      // The final 100 free probes, 10 ms apart, take about a second themselves, hence the
      // subtraction; with no backlog the figure is near zero.
      std::printf(
          "the backlog took %.1f s\n",
          std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_began).count() -
              1.0);

      net::co_spawn(io, live::stop_all_drivers(state), net::use_future).get();
      std::this_thread::sleep_for(500ms);
      // Drops this function's own references, so they keep no session alive in the reading that
      // follows.
      sessions.clear();
      print("drivers stopped", usage());
      if (!ok) {
        std::printf("some turns never ended\n");
      }
      // `stop` makes `run` return without finishing queued handlers. The threads must be joined
      // before their vector goes, since destroying a joinable std::thread ends the program.
      work.reset();
      io.stop();
      for (auto& thread : threads) {
        thread.join();
      }
      pool.reset();
      state->finish_store_calls();
    }
  }
  print("state gone", usage());
  std::printf("at start: descriptors %zu, child processes %zu\n", start.fds, start.children);
  fs::remove_all(root);
  return 0;
}
