#pragma once
// The registries the shared state holds for subsystems that fill them in as
// they run: live sessions, terminals, the slash-command cache and the
// scheduler. Each starts empty and touches no file when built.

#include "zavd/signal.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace zavd {

namespace live {
// Live sessions by thread id; empty until a session starts.
class LiveRegistry {
 public:
  LiveRegistry() = default;
};
}  // namespace live

namespace terminals {
// Terminals over the folder "terminals" of the data directory.
class Terminals {
 public:
  explicit Terminals(const std::filesystem::path& data_dir) : m_folder(data_dir / "terminals") {}
  const std::filesystem::path& folder() const { return m_folder; }

 private:
  std::filesystem::path m_folder;
};
}  // namespace terminals

namespace commands {
// The slash-command cache kept in "commands.json"; the file is read on use.
class CommandsCache {
 public:
  explicit CommandsCache(const std::filesystem::path& data_dir)
      : m_file(data_dir / "commands.json") {}
  const std::filesystem::path& file() const { return m_file; }

 private:
  std::filesystem::path m_file;
};
}  // namespace commands

namespace schedules {
// Schedules with a run in flight, and the signal that wakes the schedule loop.
class SchedulerState {
 public:
  std::mutex& mutex() { return m_mutex; }
  std::set<std::string>& running() { return m_running; }
  Signal& wake() { return m_wake; }

 private:
  std::mutex m_mutex;
  std::set<std::string> m_running;
  Signal m_wake;
};
}  // namespace schedules

}  // namespace zavd
