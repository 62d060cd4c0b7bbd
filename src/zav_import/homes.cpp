#include "zav_import/homes.hpp"

#include "zav_core/paths.hpp"
#include "zav_import/util.hpp"

#include <cstdlib>

namespace zav_import::util {

std::filesystem::path claude_config_dir() {
  if (auto env = env_text("CLAUDE_CONFIG_DIR")) {
    return expand_home(*env);
  }
  return zav_core::paths::home_dir() / ".claude";
}

std::filesystem::path codex_home() {
  const char* env = std::getenv("CODEX_HOME");
  if (env != nullptr && *env != '\0') {
    return std::filesystem::path(env);
  }
  return zav_core::paths::home_dir() / ".codex";
}

}  // namespace zav_import::util
