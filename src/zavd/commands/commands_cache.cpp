#include "zavd/commands/commands_cache.hpp"

#include "zav_core/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace zavd::commands {

namespace types = zav_protocol::types;

namespace {

// The whole file, or none when it is missing, not a regular file (a FIFO
// must not hang a driver's event pump) or unreadable.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::move(text).str();
}

// A plain create-or-truncate write, not the private replace: the file is
// only a cache and holds nothing secret. Non-blocking, so a FIFO put in its
// place fails at once instead of hanging the caller; failures are ignored.
void write_plain(const std::filesystem::path& path, const std::string& text) {
  auto file = zav_core::Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (!file.ok()) {
    return;
  }
  struct stat status {};
  if (::fstat(file->get(), &status) == 0 && S_ISREG(status.st_mode)) {
    (void)zav_core::write_all(file->get(), text);
  }
}

}  // namespace

void CommandsCache::load_locked() {
  if (m_reported) {
    return;
  }
  std::filesystem::path file;
  {
    std::lock_guard lock(m_file_mutex);
    file = m_file;
  }
  types::CommandLists lists;
  if (!file.empty()) {
    if (auto text = read_small_file(file)) {
      lists = types::read_commands_file_or_empty(*text);
    }
  }
  m_reported = std::move(lists);
}

std::optional<std::vector<SlashCommand>> CommandsCache::get(const std::string& key) {
  std::lock_guard lock(m_reported_mutex);
  load_locked();
  const auto found = m_reported->find(key);
  if (found == m_reported->end()) {
    return std::nullopt;
  }
  return found->second;
}

void CommandsCache::put(const std::string& key, std::vector<SlashCommand> list) {
  if (auto old = get(key); old && *old == list) {
    return;
  }
  std::lock_guard lock(m_reported_mutex);
  load_locked();
  (*m_reported)[key] = std::move(list);
  std::lock_guard file_lock(m_file_mutex);
  if (m_file.empty()) {
    return;
  }
  write_plain(m_file, types::write_commands_file(*m_reported));
}

std::optional<std::vector<SlashCommand>> CommandsCache::probed(
    const std::string& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(m_probed_mutex);
  const auto found = m_probed.find(key);
  if (found == m_probed.end() || std::chrono::duration_cast<std::chrono::seconds>(
                                     now - found->second.fetched) >= k_probe_fresh) {
    return std::nullopt;
  }
  return found->second.list;
}

void CommandsCache::store_probed(const std::string& key,
                                 std::chrono::steady_clock::time_point fetched,
                                 std::vector<SlashCommand> list) {
  std::lock_guard lock(m_probed_mutex);
  m_probed[key] = Probed{fetched, std::move(list)};
}

}  // namespace zavd::commands
