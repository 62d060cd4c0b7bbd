#pragma once
// CommandsCache: the slash commands each harness offers, kept in the data
// directory's "commands.json" so the pickers have them before a harness has
// run in this process. The file is read on use; building the cache touches
// no file.
//
// Threading: shared by every task; reads and rewrites of the file happen on
// the blocking pool under the cache's own mutex.

#include <filesystem>
#include <mutex>

namespace zavd::commands {

class CommandsCache {
 public:
  explicit CommandsCache(const std::filesystem::path& data_dir)
      : m_file(data_dir / "commands.json") {}
  CommandsCache(const CommandsCache&) = delete;
  CommandsCache& operator=(const CommandsCache&) = delete;

  const std::filesystem::path& file() const { return m_file; }

 private:
  std::filesystem::path m_file;
  std::mutex m_mutex;
};

}  // namespace zavd::commands
