/*
 * Both lookups let a non-empty variable win over a folder under the home directory; a value "~/x"
 * is expanded for claude, but for codex it stays a relative path starting with a folder named "~".
 */
#include "zav_import/homes.hpp"

#include "zav_core/paths.hpp"
#include "zav_import/util.hpp"

namespace zav_import::util {

std::filesystem::path claude_config_dir(const zav_core::Environment& env) {
  if (auto value = env_text(env, "CLAUDE_CONFIG_DIR")) {
    return expand_home(*value, env);
  }
  return zav_core::paths::home_dir(env) / ".claude";
}

std::filesystem::path codex_home(const zav_core::Environment& env) {
  std::optional<std::string> value = env.get("CODEX_HOME");
  if (value && !value->empty()) {
    return std::filesystem::path(std::move(*value));
  }
  return zav_core::paths::home_dir(env) / ".codex";
}

}  // namespace zav_import::util
