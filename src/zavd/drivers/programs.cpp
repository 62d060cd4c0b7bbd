/*
 * Finds programs by name in the directories of PATH, followed by a fixed set of usual install
 * places. `search_dirs` builds that list for both `find_program`, which returns the first
 * executable match, and `search_path`, which joins it into one string. Nothing is cached, so each
 * call sees the environment it is given.
 */
#include "zavd/drivers/programs.hpp"

#include "zav_core/paths.hpp"
#include "zav_import/util.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace zavd::drivers {

namespace fs = std::filesystem;

std::vector<fs::path> search_dirs(const zav_core::Environment& env) {
  std::vector<fs::path> dirs;
  if (const auto path = env.get("PATH")) {
    std::string_view rest(*path);
    while (true) {
      const size_t colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(colon + 1);
    }
  }
  const fs::path home = zav_core::paths::home_dir(env);
  const fs::path extras[] = {home / ".local/bin",      home / ".cargo/bin", home / ".bun/bin",
                             home / ".npm-global/bin", "/opt/homebrew/bin", "/usr/local/bin"};
  for (const auto& extra : extras) {
    // An extra already in PATH keeps its place there, so PATH's order decides which copy wins.
    const bool listed = std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& dir) {
      return zav_import::util::same_path(dir, extra);
    });
    if (!listed) {
      dirs.push_back(extra);
    }
  }
  return dirs;
}

std::optional<std::string> search_path(const zav_core::Environment& env) {
  std::string path;
  for (const auto& dir : search_dirs(env)) {
    const std::string text = dir.string();
    // A colon separates entries and cannot be escaped. Pieces of PATH hold none, so only the home
    // directory can bring one in.
    if (text.find(':') != std::string::npos) {
      return std::nullopt;
    }
    path += path.empty() ? text : ":" + text;
  }
  return path;
}

bool is_executable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  // `stat` follows links, so a link to a program counts; a directory does not, despite its execute
  // bits.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<fs::path> find_program(const zav_core::Environment& env, std::string_view name) {
  for (const auto& dir : search_dirs(env)) {
    fs::path candidate = dir / std::string(name);
    if (is_executable(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace zavd::drivers
