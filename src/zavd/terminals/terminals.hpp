#pragma once
// Terminals: the registry of the pseudo-terminal sessions the daemon runs,
// with their recordings and description files in the data directory's
// "terminals" folder. AppState owns the one registry; building it touches no
// file.
//
// Threading: shared by every task; its table sits behind one mutex that is
// never held across a wait.

#include <filesystem>
#include <mutex>

namespace zavd::terminals {

class Terminals {
 public:
  explicit Terminals(const std::filesystem::path& data_dir) : m_folder(data_dir / "terminals") {}
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  const std::filesystem::path& folder() const { return m_folder; }

 private:
  std::filesystem::path m_folder;
  std::mutex m_mutex;
};

}  // namespace zavd::terminals
