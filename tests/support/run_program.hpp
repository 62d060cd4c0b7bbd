#pragma once
// Runs a program to its end for end-to-end tests: arguments, environment
// changes, and the captured exit status, standard output and standard error.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zav_test {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// `env` entries set (a value) or unset (nullopt) variables on top of this
// process's environment. Standard input is /dev/null.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace zav_test
