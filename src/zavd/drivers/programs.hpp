#pragma once
// Finding the harness programs. The daemon is often started by launchd or a
// desktop app with a bare PATH, while the owner installs agents with npm, bun,
// cargo or Homebrew; so lookups also search those tools' usual folders. Reads
// PATH and HOME from the environment given, on every call, and keeps
// nothing; safe from any thread, but
// it touches the file system, so callers on an I/O thread should expect a few
// stat calls.

#include "zav_core/environment.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::drivers {

// The widened search path: PATH's entries in order (repeats kept), then
// ~/.local/bin, ~/.cargo/bin, ~/.bun/bin, ~/.npm-global/bin, /opt/homebrew/bin
// and /usr/local/bin, each only when not already listed (compared component
// by component, so a trailing "/" makes no difference).
std::vector<std::filesystem::path> search_dirs(const zav_core::Environment& env);

// `search_dirs` as a PATH value for a child, so that what it starts is found
// where we found it; none when a folder's name holds a ':', which PATH cannot
// carry (the child then keeps the PATH it inherits).
std::optional<std::string> search_path(const zav_core::Environment& env);

// A regular file, symbolic links followed, with at least one execute bit. A
// path that cannot be examined is false.
bool is_executable(const std::filesystem::path& path);

// The first folder of `search_dirs` joined with `name` that is executable, or
// none. Never fails.
std::optional<std::filesystem::path> find_program(const zav_core::Environment& env,
                                                  std::string_view name);

}  // namespace zavd::drivers
