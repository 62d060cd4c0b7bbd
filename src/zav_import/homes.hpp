#pragma once
// Where the claude and codex folders are, by the rules of those harnesses'
// own programs. Every importer that reads them (claude and codex themselves,
// and varne, which passes over chats that mirror their sessions) locates them
// here, so one session is never found in two places under two names.
//
// `env` is read on every call; nothing is kept.

#include "zav_core/environment.hpp"

#include <filesystem>

namespace zav_import::util {

// CLAUDE_CONFIG_DIR when set, valid UTF-8 and not empty, with a leading "~"
// expanded; else ".claude" in the home directory.
std::filesystem::path claude_config_dir(const zav_core::Environment& env);

// CODEX_HOME when set and not empty, taken as it is (codex expands no "~");
// else ".codex" in the home directory.
std::filesystem::path codex_home(const zav_core::Environment& env);

}  // namespace zav_import::util
