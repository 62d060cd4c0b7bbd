#pragma once
// Finding the files that codex's data names in one codex home (a row's
// rollout path, a stored thread's session path), and the compact status the
// state database's readers keep for each row's rollout. Private to the codex
// importer's files.
//
// A HomeFiles keeps a cache of resolved folders and is used by one thread at
// a time; its static status calls and `examine` change nothing, so the status
// calls of many files can run on several threads at once.

#include "zav_core/result.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zav_import::codex {

// The status of every row's rollout file, taken ahead of the full read: the
// narrow columns are read first and the status calls spread over the scan's
// threads, so an unchanged home is settled without reading the rest of any
// row. Compact, one entry per key row in the same order: a scan of thousands
// of rows should not make thousands of allocations to learn that nothing
// changed.
struct RolloutStatus {
  enum class Kind : uint8_t {
    // Not a plain name below the home, or a link: the full read looks again.
    unknown,
    // Nothing to examine at that place.
    missing,
    file,
  };
  Kind kind = Kind::unknown;
  int64_t modified_ms = 0;
  int64_t size = 0;

  // "{mtime ms}:{size}" for a file; none otherwise.
  std::optional<std::string> fingerprint() const {
    if (kind != Kind::file) {
      return std::nullopt;
    }
    return fmt::format("{}:{}", modified_ms, size);
  }
};

// Finds the files that codex's data names in one home: a name is used only
// when it lies below the home, without "..", and stays there once links are
// resolved; the home's "sessions" folder may itself be a link to another
// disk. Folders are resolved once each, since a home keeps thousands of
// rollouts in a few hundred day folders; the file's own status comes with
// the check, so an unchanged thread costs one status call. `locate` keeps
// the folder cache and is for one thread; `examine` changes nothing, so the
// status calls of many files can run at once.
class HomeFiles {
 public:
  explicit HomeFiles(std::filesystem::path home);
  // Holds an iterator into its own map.
  HomeFiles(const HomeFiles&) = delete;
  HomeFiles& operator=(const HomeFiles&) = delete;

  struct Found {
    std::string path;
    // "{mtime ms}:{size}"; none when the file cannot be examined.
    std::optional<std::string> fingerprint;
  };

  // The file `name` gives, located and examined; fails with "{name} is
  // outside {home}".
  zav_core::Result<Found> find(std::string_view name);

  // The path `name` gives, when its text and its folder keep it inside.
  // Plain text, not a path object: taking thousands of names apart into
  // components would cost more than their status calls.
  zav_core::Result<std::string> locate(std::string_view name);

  // Whether `name` is a plain absolute path below the home whose folder does
  // not lead out: the common case, which `status_of` can take as it stands.
  bool plainly_inside(std::string_view name);

  // The file's own status, the link itself for a link: unknown then, since
  // `examine` must follow and check it.
  static RolloutStatus status_of(const std::string& path);
  // The same, for `name` in the open folder `folder`: one name to look up
  // rather than every folder of the path again.
  static RolloutStatus status_in(int folder, const char* name);
  static RolloutStatus status_from(const struct stat& st);

  // The status of the file `name` located; a link must lead inside too.
  zav_core::Result<Found> examine(std::string candidate, std::string_view name) const;

 private:
  // An absolute name that starts with the home's own text and has no empty,
  // "." or ".." component.
  bool plainly_below(std::string_view name) const;
  bool lexically_below(const std::filesystem::path& candidate) const;
  bool inside(const std::string& real) const;

  // A folder that does not resolve holds no file to open; its name was
  // checked by text alone.
  // Rows of one day folder mostly come together, so the last one answers
  // most lookups without building a key.
  const std::optional<std::string>& resolved_folder(std::string_view folder);

  // What realpath gives for `folder`, built on its parent's where the last
  // name is a plain folder: one status call instead of one per component,
  // for the few hundred day folders of a home.
  std::optional<std::string> resolve(std::string_view folder);

  std::filesystem::path m_home;
  std::optional<std::string> m_real_home;
  std::optional<std::string> m_real_sessions;
  std::unordered_map<std::string, std::optional<std::string>> m_folders;
  std::unordered_map<std::string, std::optional<std::string>>::iterator m_last_folder =
      m_folders.end();
};

}  // namespace zav_import::codex
