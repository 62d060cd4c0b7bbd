#pragma once
// The daemon's private data directory and its private files.
//
// Everything the daemon keeps on disk lives in one directory of mode 0700.
// Files that hold secrets (the client token, daemon.json) are replaced
// atomically through a temporary sibling of mode 0600, so a reader sees the
// old or the new content and nobody else can read either. These functions hold
// no state and log nothing; a private write uses one fixed temporary name per
// target, so one path must be written by one writer at a time.

#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace zav_core::paths {

// HOME when set in `env` and not empty, else the user database's entry for
// the real user id, else "/". Never fails.
std::filesystem::path home_dir(const Environment& env);
// The same in the process environment, for code that is handed none.
std::filesystem::path home_dir();

// ZAV_DATA_DIR in `env` exactly as set (even empty or relative), else
// <home>/Library/Application Support/ZAV. Creates nothing.
std::filesystem::path data_dir(const Environment& env);

// Creates `dir` and its missing parents, then sets `dir` itself to 0700.
// Fails with "create {dir}" over the system error when it cannot be created,
// with "{dir} belongs to another user" when it is not owned by the effective
// user (root included), or with the bare system error when the mode cannot
// be set.
Status ensure_data_dir(const std::filesystem::path& dir);

// Whether write_private waits for the bytes to reach stable storage.
enum class Flush {
  to_disk,
  // For a cache its reader checks whole: after a power cut the file may hold
  // its old bytes, the new ones, or a part of the new ones.
  left_to_system,
};

// Replaces `path` with exactly `bytes`: written to "<stem>.tmp" beside it with
// mode 0600, flushed to stable storage unless `flush` says otherwise, then
// renamed over the target. Fails with "open {temp path}" when the temporary
// file cannot be opened, else with the bare system error; on failure the
// target keeps its old content and the temporary file may stay behind (the
// next write reuses it).
Status write_private(const std::filesystem::path& path, std::string_view bytes,
                     Flush flush = Flush::to_disk);

// The temporary sibling used by write_private: the extension becomes "tmp".
std::filesystem::path private_temp_path(const std::filesystem::path& path);

// A path as text for messages and the wire; bytes that are not UTF-8 show as U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace zav_core::paths
