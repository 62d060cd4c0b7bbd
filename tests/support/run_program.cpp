/*
 * Builds the child's environment and arguments, spawns it with its three standard streams
 * redirected, waits for it and reads the captured files back. The files live in a TempDir that
 * lasts until the function returns. A spawn failure fails the current test and leaves the status
 * at -1.
 */
#include "support/run_program.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zav_test {

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env) {
  // Outputs go to files, which cannot fill up and block the child.
  TempDir tmp;
  const std::string out_path = (tmp / "out").string();
  const std::string err_path = (tmp / "err").string();

  // A map keeps one value per name, so an override replaces the inherited entry instead of
  // standing beside it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) {
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : vars) {
    env_entries.push_back(name + "=" + value);
  }
  // Pointers are taken only once env_entries is complete, because a growing vector moves its
  // strings and would leave them dangling. argv below follows the same order.
  std::vector<char*> envp;
  for (auto& e : env_entries) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so program must be a path; a caller who wants a lookup can
  // go through /usr/bin/env.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramResult result;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(rc);
    return result;
  }
  int wstatus = 0;
  // A signal handled in this process can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An exit code passes through unchanged; death by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace zav_test
