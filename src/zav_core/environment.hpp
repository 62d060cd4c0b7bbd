#pragma once
// The environment variables the daemon reads, as an object handed to it
// rather than read from the process wherever they are needed, so tests give
// it a fixed map. Read-only.
//
// The daemon's own environment is a view over the live process environment:
// every lookup reads it anew, so what is read "on every call" (PATH, the
// harness home variables, TMPDIR) follows the process, and what is read at
// start-up is simply read once. The process view must not be read while
// another thread changes the process environment; the daemon never does.

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_core {

class Environment {
 public:
  virtual ~Environment() = default;

  // The value of `name`; none when it is not set. An empty value is a value.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Every variable as "NAME=value", the form a child process starts from.
  virtual std::vector<std::string> entries() const = 0;
};

// A fixed set of variables.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
      : m_variables(variables) {}
  explicit MapEnvironment(std::map<std::string, std::string> variables)
      : m_variables(std::move(variables)) {}

  std::optional<std::string> get(std::string_view name) const override;
  std::vector<std::string> entries() const override;

 private:
  std::map<std::string, std::string> m_variables;
};

// The live process environment. It holds no state, so sharing one is safe.
std::shared_ptr<const Environment> process_environment();

}  // namespace zav_core
