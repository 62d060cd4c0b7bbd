/*
 * Two read-only sources of variables behind one interface: the first asks the process on each
 * call, the second answers from its own map. Both hand back copies, so a result stays valid after
 * the environment changes.
 */
#include "zav_core/environment.hpp"

#include <cstdlib>

extern char** environ;

namespace zav_core {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a terminated name.
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr) {
      return std::string(value);
    }
    return std::nullopt;
  }

  std::vector<std::string> entries() const override {
    std::vector<std::string> out;
    // environ itself can be null, after clearenv for instance; that reads as no variables.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      out.emplace_back(*entry);
    }
    return out;
  }
};

}  // namespace

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  if (auto it = m_variables.find(std::string(name)); it != m_variables.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> MapEnvironment::entries() const {
  std::vector<std::string> out;
  out.reserve(m_variables.size());
  for (const auto& [name, value] : m_variables) {
    // The map is ordered, so entries come out sorted by name.
    out.push_back(name + "=" + value);
  }
  return out;
}

std::shared_ptr<const Environment> process_environment() {
  // Initialised once even when several threads make the first call together.
  static const std::shared_ptr<const Environment> shared = std::make_shared<ProcessEnvironment>();
  return shared;
}

}  // namespace zav_core
