/*
 * Stops a process for good by signalling the watchers above it before the process itself, then
 * polling until it is gone or the wait is over. One process table snapshot serves the whole stop:
 * `watcher_parents` walks it upwards from the pid, and the daemon's own ancestors are read from it
 * too, so that they are spared. `is_alive` asks the system anew on each poll, because the snapshot
 * is already out of date once the signals are sent.
 */
#include "zavd/servers/stopping.hpp"

#include "zav_core/utf8.hpp"
#include "zavd/servers/classify.hpp"

#include <climits>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace zavd::servers {

namespace {

namespace utf8 = zav_core::utf8;

constexpr size_t k_watcher_depth = 4;
constexpr std::chrono::seconds k_stop_wait{3};
constexpr std::chrono::milliseconds k_stop_step{100};

constexpr std::string_view k_watchers[] = {
    "npm", "npx", "pnpm", "yarn", "turbo", "nodemon", "watchexec", "cargo-watch", "concurrently",
};

// To `kill`, 0 means the caller's own process group, and a value above INT_MAX would turn negative
// in the cast and name a group as well. Pid 1 is the init process.
bool signallable(uint32_t pid) { return pid >= 2 && pid <= static_cast<uint32_t>(INT_MAX); }

bool is_watcher(const std::vector<std::string_view>& words) {
  if (words.empty()) {
    return false;
  }
  // Looks past a leading runtime to the script it runs: for "node /opt/bin/npm run dev", `at` is 1
  // and `prog` is "npm".
  const size_t at = is_runtime(base_name(words[0])) ? 1 : 0;
  if (at >= words.size()) {
    return false;
  }
  const auto prog = base_name(words[at]);
  const auto next = at + 1 < words.size() ? words[at + 1] : std::string_view();
  if (std::find(std::begin(k_watchers), std::end(k_watchers), prog) != std::end(k_watchers)) {
    return true;
  }
  if (prog == "bun") {
    return next == "x" || next == "run" || next == "--hot" || next == "--watch";
  }
  if (prog == "tsx") {
    return next == "watch";
  }
  if (prog == "cargo") {
    return next == "watch";
  }
  if (prog == "next") {
    return next == "dev" || next == "start";
  }
  // The search starts at `at` itself, not after it, because in "node --watch app.js" the flag
  // stands where the program name would be.
  return std::find(words.begin() + static_cast<ptrdiff_t>(at), words.end(), "--watch") !=
         words.end();
}

}  // namespace

bool is_alive(uint32_t pid, const Tools& tools) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    return false;
  }
  if (tools.alive) {
    if (const auto known = tools.alive(pid)) {
      return *known;
    }
  }
  // The "=" after the column name suppresses the heading, so a pid that `ps` does not find leaves
  // no text.
  auto stat = run_listing(tools, tools.ps, {"-o", "stat=", "-p", std::to_string(pid)});
  if (!stat.ok()) {
    return true;
  }
  const auto state = utf8::trim(*stat);
  // A state such as "Ss+" counts as running, "Z+" as gone.
  return !state.empty() && !state.starts_with('Z');
}

std::vector<uint32_t> watcher_parents(uint32_t pid, const ProcessTable& table) {
  std::vector<uint32_t> watchers;
  auto chain = ancestors(pid, table);
  chain.resize(std::min(chain.size(), k_watcher_depth));
  for (const uint32_t ancestor : chain) {
    const auto found = table.find(ancestor);
    if (found == table.end()) {
      break;
    }
    const auto words = utf8::words(found->second.args);
    if (is_watcher(words)) {
      watchers.push_back(ancestor);
      // The walk goes on above a watcher, so npm above nodemon is found as well.
      continue;
    }
    // With npm, "sh -c vite" and vite as the chain, starting at vite passes the shell and returns
    // just npm. An interactive shell lacks the "-c" and ends the walk.
    const bool shell = words.size() >= 2 && words[1] == "-c" &&
                       (base_name(words[0]) == "sh" || base_name(words[0]) == "zsh" ||
                        base_name(words[0]) == "bash");
    if (!shell) {
      break;
    }
  }
  return watchers;
}

bool stop_process(uint32_t pid, Force force, const Tools& tools) {
  // Without a table no watcher is known; the process itself is still stopped.
  auto listed = process_table(tools);
  const ProcessTable table = listed.ok() ? std::move(*listed) : ProcessTable();
  const auto self = static_cast<uint32_t>(::getpid());
  const auto self_chain = ancestors(self, table);
  const int signal = force == Force::yes ? SIGKILL : SIGTERM;
  // Watchers go first, since one still running when its child dies could start it again.
  // `table.at` cannot throw here: `watcher_parents` returns only pids it found in this same table.
  for (const uint32_t watcher : watcher_parents(pid, table)) {
    // A watcher that also started the daemon (concurrently, npm) must live.
    if (signallable(watcher) && !is_protected(watcher, table.at(watcher).comm, self, self_chain)) {
      ::kill(static_cast<pid_t>(watcher), signal);
    }
  }
  if (signallable(pid)) {
    ::kill(static_cast<pid_t>(pid), signal);
  }
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + k_stop_wait;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return !is_alive(pid, tools);
    }
    if (!is_alive(pid, tools)) {
      return true;
    }
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(k_stop_step);
  }
}

}  // namespace zavd::servers
