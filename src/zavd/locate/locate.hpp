#pragma once
// Finding where a file or folder that the owner dropped into the app lies on
// disk. The client knows only a file's name, size and modification time, or
// a folder's name and some of its entries' names. Both lookups ask the
// system's file index (Spotlight, through platform/spotlight.hpp) and add
// guesses of their own in fixed places under the home folder; then every
// candidate is checked on disk and the best are kept. Systems without an
// index still get the guesses.
//
// The index runs as a child process with a 3-second limit, and all disk work
// runs on the blocking pool: nothing here blocks an I/O thread. Lookups keep
// no state and run independently of each other.

#include "protocol/params.hpp"
#include "zav_core/environment.hpp"
#include "zavd/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::locate {

namespace net = boost::asio;

// How long the index may take before it is killed and ignored.
inline constexpr std::chrono::milliseconds k_spotlight_limit{3000};
// The folder lookup answers at most this many folders.
inline constexpr size_t k_max_folders = 6;
// A file's time matches the client's when they are less than this apart.
inline constexpr int64_t k_time_slack_ms = 2000;
// A folder with a smaller share of the expected entry names is dropped.
inline constexpr double k_min_share = 0.6;

// The name trimmed of white space, or none when it cannot name a file or
// folder: empty, holding "/", or "." or "..". Such a lookup ends at once.
std::optional<std::string> checked_name(std::string_view name);

// `text` with a backslash before each double quote, apostrophe, asterisk
// and backslash, for the inside of a quoted Spotlight query.
std::string escape_query(std::string_view text);

// True when a component of `path` is ".git", "node_modules" or ".Trash", or
// ends in ".app": places the lookups never return anything from.
bool is_skipped_path(const std::filesystem::path& path);

// True when `path`, lower-cased, lies in cloud storage or a backup; such
// places rank after all others but are not dropped.
bool is_excluded(const std::filesystem::path& path);

// The index program's standard output as paths: one a line, a "\r" before
// the "\n" removed, invalid UTF-8 replaced, nothing else trimmed or dropped.
std::vector<std::string> output_lines(std::string_view out);

// Blocking: runs `program` with `query` as its one argument (from `env`, in
// our folder, no standard input), killed when `limit` passes. A program that
// cannot start, times out or fails gives no paths. Never fails.
std::vector<std::string> run_spotlight(const zav_core::Environment& env,
                                       const std::filesystem::path& program,
                                       const std::string& query, std::chrono::milliseconds limit);

// The paths the system's index reports for `query`, run on `pool` from
// `env`, which must outlive the call; none where the system has no index.
// Never fails.
net::awaitable<std::vector<std::string>> mdfind(runtime::BlockingPool& pool,
                                                const zav_core::Environment& env,
                                                std::string query);

// Blocking: the canonical path of the regular file named exactly `name`
// (case counts) and `size` bytes long, among the index's paths and then
// "name" in each of home's Desktop, Downloads and Documents, home itself, and
// their direct subfolders. A file whose time is within 2 s of `modified`
// beats one whose time is not; then one outside cloud storage and backups;
// then the newest; then the first found. None when nothing matches.
std::optional<std::filesystem::path> find_file(const std::vector<std::string>& spotlight,
                                               const std::string& name, uint64_t size,
                                               std::optional<int64_t> modified,
                                               const std::filesystem::path& home);

// The places the folder lookup tries, in order: the index's paths; "name"
// in home's Desktop, Documents, Downloads, Projects, Developer, code and
// src, and in home; the project roots that are themselves named `name`;
// then "name" in each project root. Repeats are left to `rank_folders`.
std::vector<std::filesystem::path> folder_candidates(const std::vector<std::string>& spotlight,
                                                     const std::string& name,
                                                     const std::filesystem::path& home,
                                                     const std::vector<std::string>& project_roots);

// Blocking: of `candidates`, the existing folders whose canonical path ends
// in exactly `name`, each once, outside skipped places, holding at least 60 %
// of the distinct `entries` (all kept when there are none); best first by
// that share, then outside cloud storage and backups, then newest. At most
// six canonical paths. Never fails.
std::vector<std::string> rank_folders(const std::string& name,
                                      const std::vector<std::filesystem::path>& candidates,
                                      const std::vector<std::string>& entries);

// `attachments.locateFile`'s search: the file found, or none. Never fails.
net::awaitable<std::optional<std::filesystem::path>> locate_file(
    std::shared_ptr<state::AppState> state, zav_protocol::params::LocateFileParams params);

// `attachments.locateFolder`: at most six folder paths, best first. The
// project roots come from the store; when it fails they are simply not
// tried. Never fails.
net::awaitable<std::vector<std::string>> locate_folder(
    std::shared_ptr<state::AppState> state, zav_protocol::params::LocateFolderParams params);

}  // namespace zavd::locate
