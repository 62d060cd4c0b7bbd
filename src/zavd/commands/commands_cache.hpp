#pragma once
// CommandsCache: the slash commands that drivers report while their sessions
// run (claude's list, each hermes profile's), kept in memory and mirrored in
// the data directory's "commands.json" so the pickers have them after a
// restart. Memory is the authority once loaded; the file is only its copy:
// it is read once, on first use, and rewritten whenever a list changes.
// Building the cache touches no file. Beside them it keeps the lists pi gave
// when asked, per folder, in memory only, for 600 seconds.
//
// Threading: any thread. `probed` and `reported` each sit behind a mutex;
// `reported`'s is held while the (small) file is read or written inline; the
// file path sits behind a third, always taken after `reported`'s. None is
// held across a wait.

#include "protocol/results.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zavd::commands {

using zav_protocol::types::SlashCommand;

// How long a list that pi gave stays good.
inline constexpr std::chrono::seconds k_probe_fresh{600};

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

  // pi's list under `key` ("pi:{folder}") when it was fetched less than 600
  // whole seconds before `now`; none otherwise. An old entry stays until a
  // newer fetch replaces it.
  std::optional<std::vector<SlashCommand>> probed(const std::string& key,
                                                  std::chrono::steady_clock::time_point now);
  // Keeps a list that pi gave, replacing an older one for the same key.
  void store_probed(const std::string& key, std::chrono::steady_clock::time_point fetched,
                    std::vector<SlashCommand> list);

 private:
  struct Probed {
    std::chrono::steady_clock::time_point fetched;
    std::vector<SlashCommand> list;
  };

  // Requires m_reported_mutex.
  void load_locked();

  std::mutex m_probed_mutex;
  std::map<std::string, Probed, std::less<>> m_probed;
  std::mutex m_reported_mutex;
  std::optional<zav_protocol::types::CommandLists> m_reported;
  std::mutex m_file_mutex;
  std::filesystem::path m_file;
};

}  // namespace zavd::commands
