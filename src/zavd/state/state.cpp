#include "zavd/state/state.hpp"

#include "platform/fs.hpp"
#include "zav_core/crypto.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace zavd::state {

using zav_core::Error;
using zav_core::Result;
using zav_core::Status;

namespace fs = std::filesystem;

std::optional<uint64_t> CompactLimits::for_agent(const std::optional<std::string>& agent_id) const {
  if (agent_id) {
    if (auto it = agents.find(*agent_id); it != agents.end()) {
      return it->second;
    }
  }
  return settings.compact_at;
}

namespace {

constexpr size_t k_min_token_bytes = 32;

// The trimmed token in the file, or none when it is missing, unreadable, not
// UTF-8 or too short.
std::optional<std::string> read_token(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  if (!zav_core::utf8::valid(text)) {
    return std::nullopt;
  }
  std::string_view trimmed = zav_core::utf8::trim(text);
  if (trimmed.size() < k_min_token_bytes) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// Publishes `token` as the token file only when none exists: written to a
// private file of our own, then hard-linked into place, which fails when
// another process got there first. Returns whether ours was published.
Result<bool> publish_new_token(const fs::path& path, const std::string& token) {
  const fs::path tmp = path.string() + "." + zav_core::crypto::random_hex(8) + ".tmp";
  ZAV_TRY_ASSIGN(zav_core::Fd fd,
                 zav_core::Fd::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)
                     .context("open " + zav_core::paths::display(tmp)));
  bool written =
      ::fchmod(fd.get(), 0600) == 0 &&
      ::write(fd.get(), token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
      platform::full_sync(fd.get()) == 0;
  int saved = errno;
  fd.reset();
  if (!written) {
    ::unlink(tmp.c_str());
    return Error::os(saved);
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  saved = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) {
    return true;
  }
  if (saved == EEXIST) {
    return false;
  }
  return Error::os(saved);
}

}  // namespace

Result<std::string> settle_token(const fs::path& data_dir) {
  const fs::path path = data_dir / "token";
  if (auto token = read_token(path)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      ::chmod(path.c_str(), 0600);
    }
    return *token;
  }
  const std::string fresh = zav_core::crypto::random_hex(32);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // A new data directory: the first process to publish its token wins, and
    // everyone uses what the file then holds.
    ZAV_TRY_ASSIGN(bool published, publish_new_token(path, fresh));
    if (published) {
      return fresh;
    }
  }
  // Another process may have published its token since we first looked.
  if (auto token = read_token(path)) {
    return *token;
  }
  // A file that holds no usable token is replaced.
  ZAV_TRY(zav_core::paths::write_private(path, fresh));
  return fresh;
}

AppState::AppState(fs::path data_dir, std::string token, zav_core::store::Store store,
                   runtime::BlockingPool& pool, std::shared_ptr<const zav_core::Clock> clock,
                   std::shared_ptr<const zav_core::Environment> environment, Registries registries,
                   CompactLimits compact)
    : m_data_dir(std::move(data_dir)),
      m_token(std::move(token)),
      m_store(std::move(store)),
      m_pool(pool),
      m_clock(std::move(clock)),
      m_environment(std::move(environment)),
      m_registries(std::move(registries)),
      m_compact(std::move(compact)) {}

Result<CompactLimits> read_compact_limits(zav_core::store::Store& store) {
  ZAV_TRY_ASSIGN(auto stored, zav_core::store::compact_limits(store));
  CompactLimits limits;
  limits.settings = std::move(stored.settings);
  for (const auto& limit : stored.agents) {
    limits.agents[limit.agent_id] = limit.tokens;
  }
  return limits;
}

boost::asio::awaitable<Status> AppState::refresh_compact_limits() {
  // The store call holds the state, so `this` outlives it.
  auto op = [this](zav_core::store::Store& store) { return reload_compact_limits(store); };
  co_return co_await with_store(std::move(op));
}

Status AppState::reload_compact_limits(zav_core::store::Store& store) {
  ZAV_TRY_ASSIGN(CompactLimits limits, read_compact_limits(store));
  std::unique_lock lock(m_compact_lock);
  m_compact = std::move(limits);
  return zav_core::ok();
}

CompactLimits AppState::compact_limits() const {
  std::shared_lock lock(m_compact_lock);
  return m_compact;
}

size_t notification_weight(const zav_protocol::rpc::SharedNotification& notification) {
  return 2 * notification.text().size();
}

void AppState::broadcast(zav_protocol::rpc::RpcNotification notification) {
  m_events.send(std::move(notification));
}

}  // namespace zavd::state
