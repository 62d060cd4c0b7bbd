#pragma once
// Running another program the way a benchmark times it: started fresh with
// some variables set over this process's environment, its standard output
// dropped, waited for; its wall time and peak resident memory. A program that
// cannot start or does not exit with 0 ends the benchmark.

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace zav_bench {

struct ProgramRun {
  double seconds = 0;
  long max_rss_kb = 0;
};

[[noreturn]] inline void die(const std::string& program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
  std::exit(1);
}

// Runs `args` with `env_set` over this process's environment; `what` names it
// in a failure.
inline ProgramRun run_program(const std::vector<std::string>& args_text,
                              const std::vector<std::pair<std::string, std::string>>& env_set,
                              const std::string& what) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env_set) {
    env_text.push_back(name + "=" + value);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const bool replaced = std::any_of(env_set.begin(), env_set.end(), [&](const auto& pair) {
      return entry.starts_with(pair.first + "=");
    });
    if (!replaced) {
      env_text.emplace_back(entry);
    }
  }
  std::vector<char*> env;
  for (auto& entry : env_text) {
    env.push_back(entry.data());
  }
  env.push_back(nullptr);
  std::vector<std::string> words = args_text;
  std::vector<char*> args;
  for (auto& arg : words) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, words.front().c_str(), &actions, nullptr, args.data(), env.data()) != 0) {
    die("bench", "cannot start " + words.front());
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("bench", what + " failed");
  }
  return ProgramRun{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    usage.ru_maxrss};
}

}  // namespace zav_bench
