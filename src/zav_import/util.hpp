#pragma once
// Small helpers every importer, driver and catalogue shares for turning other
// programs' texts, JSON values and file metadata into what the daemon stores
// and shows: clipped texts, titles, times, change fingerprints and project
// roots.
//
// All are safe to call from any thread. `project_root_for` keeps one
// process-wide cache behind a mutex; nothing else holds state. Those that
// touch the file system block: call them on the blocking pool.

#include "protocol/json_value.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zav_import::util {

// A text longer than `max` characters (Unicode scalar values) becomes its
// first max - 1 characters followed by "…"; a shorter one comes back as is.
std::string truncate(std::string_view text, size_t max);

// "~" alone is the home directory and "~/rest" is rest inside it; any other
// text, "~user/…" included, is returned as a path unchanged. The home
// directory is `zav_core::paths::home_dir` of `env` ("/" when none is known).
std::filesystem::path expand_home(
    std::string_view text, const zav_core::Environment& env = *zav_core::process_environment());

// The value of environment variable `name` when it is set, valid UTF-8 and
// not empty; none otherwise. The folder overrides of claude and pi are read
// this way.
std::optional<std::string> env_text(const zav_core::Environment& env, const char* name);

// Whether two paths name the same place component by component, the way the
// harnesses' own tools compare them: repeated and trailing separators and "."
// components (other than a leading one) make no difference. Nothing is
// resolved on disk and ".." is kept as it is.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `text` without leading and trailing ASCII white space (blank, tab, line
// feed, vertical tab, form feed, carriage return), as session lines are
// trimmed before they are parsed.
std::string_view trim_ascii(std::string_view text);

// ---- Times and fingerprints ----

// A file's metadata as the importers use it (symbolic links followed).
struct FileMeta {
  uint64_t size = 0;
  timespec mtime{};
  // The creation time, where the file system keeps one.
  std::optional<timespec> birth;
  bool regular = false;
  bool directory = false;
};

// The metadata of `path`; fails with the system error.
zav_core::Result<FileMeta> metadata(const std::filesystem::path& path);

// Creation (birth, not status-change) and modification times in milliseconds
// since the epoch; none before the epoch or when the system keeps no
// creation time.
std::optional<int64_t> ctime_ms(const FileMeta& meta);
std::optional<int64_t> mtime_ms(const FileMeta& meta);

// "{mtime ms}:{size}" of the file at `path`, the change stamp of a session
// file (a time before the epoch counts as 0); fails with the system error.
zav_core::Result<std::string> file_fingerprint(const std::filesystem::path& path);
// The same stamp from metadata already taken.
std::string fingerprint(const FileMeta& meta);

// An RFC 3339 date-time ("2024-05-01T10:00:00.25+02:00"; "t" or a blank may
// separate date and time, "z" may end it) as milliseconds since the epoch;
// none for any other text, a bare date included.
std::optional<int64_t> parse_ts(std::string_view text);

// ---- Texts ----

// The first line holding anything but Unicode white space, trimmed, each inner
// run of white space made one blank, clipped to 80 characters; none when
// there is no such line. A "\r" before a line end is dropped.
std::optional<std::string> title_from(std::string_view text);

// A JSON string's content as it is; any other value as pretty JSON (two
// blanks per level, keys in byte order); "" when it cannot be written (a
// string that is not UTF-8). Clipped to 4000 characters.
std::string display_json(const zav_protocol::json::Value& value);

// A JSON string's content; for an array, the "text" of its elements that are
// objects of type "text", "input_text" or "output_text", joined by "\n";
// "" for anything else.
std::string content_text(const zav_protocol::json::Value& value);

// The texts of a content array's "text" blocks and "[image]" for each of its
// "image" blocks, in order, joined by "\n"; other elements are left out.
std::string text_and_images(const zav_protocol::json::Value& blocks);

// The most characters of a model name that a transcript item carries: every
// item of a message repeats its model, so an unbounded name would make a
// transcript grow with the square of its record. No real name comes near.
inline constexpr size_t k_max_model_chars = 200;

// `name` clipped as `truncate` does to k_max_model_chars.
std::string item_model(std::string_view name);

// ---- Reading JSON values leniently ----
//
// An object's members are read with `member` and `string_member` of
// protocol/value_read.hpp.

// Whether `value` is the JSON string `text`.
bool is_text(const zav_protocol::json::Value& value, std::string_view text);

// A JSON string's content; none for any other value.
std::optional<std::string> string_of(const zav_protocol::json::Value& value);

// Whether `value` is JSON true.
bool is_true(const zav_protocol::json::Value& value);

// ---- Project roots ----

// The fixed root of the system's temporary folders that `path` lies in:
// "/private/tmp" for /tmp and /private/tmp and below, "/private/var/folders"
// for /var/folders and /private/var/folders and below; none otherwise
// ("/tmpx" and "/private" alone included).
std::optional<std::string> temp_root(std::string_view path);

// The folder a thread working in `cwd` is filed under: the temporary-folder
// root for a folder inside one; else the outermost folder between `cwd` and
// the home directory (neither home nor "/" tested) that has a ".git" entry;
// else `cwd` without its trailing "/". Cached per `cwd` text for the life of
// the process, so a ".git" made later is not seen for a folder already
// looked up.
std::string project_root_for(std::string_view cwd,
                             const zav_core::Environment& env = *zav_core::process_environment());

}  // namespace zav_import::util
