#pragma once
// CommandsCache: the slash commands that drivers report while their sessions
// run (claude's list, each hermes profile's), kept in memory and mirrored in
// the data directory's "commands.json" so the pickers have them after a
// restart. Memory is the authority once loaded; the file is only its copy:
// it is read once, on first use, and rewritten whenever a list changes.
// Building the cache touches no file.
//
// Threading: any thread. `reported` sits behind its own mutex, which is held
// while the (small) file is read or written inline; the file path behind a
// second mutex, always taken after the first. Neither is held across a wait.

#include "protocol/results.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zavd::commands {

using zav_protocol::types::SlashCommand;

class CommandsCache {
 public:
  explicit CommandsCache(const std::filesystem::path& data_dir)
      : m_file(data_dir / "commands.json") {}
  CommandsCache(const CommandsCache&) = delete;
  CommandsCache& operator=(const CommandsCache&) = delete;

  const std::filesystem::path& file() const { return m_file; }

  // A copy of the list reported under `key`, or none. Loads "commands.json"
  // on first use; a missing or unreadable file counts as empty, silently.
  std::optional<std::vector<SlashCommand>> get(const std::string& key);

  // Stores a driver's list under `key` and rewrites "commands.json" when the
  // list differs from the one held (a new key counts as a change). Never
  // fails: a file that cannot be written leaves the lists in memory.
  void put(const std::string& key, std::vector<SlashCommand> list);

 private:
  // Requires m_reported_mutex.
  void load_locked();

  std::mutex m_reported_mutex;
  std::optional<zav_protocol::types::CommandLists> m_reported;
  std::mutex m_file_mutex;
  std::filesystem::path m_file;
};

}  // namespace zavd::commands
