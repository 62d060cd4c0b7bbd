#pragma once
// Small helpers that the codex importer's files share: both the state
// database's rows and the rollout walk make threads the same way. Private to
// those files; safe to call from any thread.

#include "zav_core/environment.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/importer.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zav_import::codex {

// A first user message that begins with this, after white space, is an
// automated run's.
inline constexpr std::string_view k_system_instructions = "[System instructions]";

// Whether `path` is a folder, links followed.
bool is_dir(const std::filesystem::path& path);

// Whether `text`, after leading white space, begins with `prefix`.
bool starts_after_space(std::string_view text, std::string_view prefix);

// A codex thread of `home` with nothing else set.
ImportedThread base_thread(const CodexHome& home);

// Sets the thread's working folder, none when blank, and the project root
// that folder lies in.
void set_cwd(ImportedThread& thread, std::optional<std::string> cwd,
             const zav_core::Environment& env);

}  // namespace zav_import::codex
