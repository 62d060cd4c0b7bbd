/*
 * Keeps phone access data in memory: a map from token digest to device id, plus the port, tailnet
 * host and web directory. A presented token is hashed and looked up by digest, so callers adding
 * entries must pass the digest, not the token. The map and the settings have separate locks, and
 * no method here takes both.
 */
#include "zavd/phone/phone.hpp"

#include "zav_core/crypto.hpp"

namespace zavd::phone {

PhoneState::PhoneState(const std::vector<std::pair<std::string, std::string>>& token_hashes) {
  for (const auto& [hash, id] : token_hashes) {
    m_devices[hash] = id;
  }
}

std::optional<std::string> PhoneState::device_for_token(std::string_view token) const {
  // Hashed before locking, so the lock covers just the lookup.
  const std::string digest = sha256_hex(token);
  std::shared_lock lock(m_devices_lock);
  auto it = m_devices.find(digest);
  if (it == m_devices.end()) {
    return std::nullopt;
  }
  // Copied out under the lock, since a removal may erase the entry right after.
  return it->second;
}

void PhoneState::add_device(std::string token_hash, std::string device_id) {
  std::unique_lock lock(m_devices_lock);
  m_devices[std::move(token_hash)] = std::move(device_id);
}

void PhoneState::remove_device(const std::string& token_hash) {
  std::unique_lock lock(m_devices_lock);
  m_devices.erase(token_hash);
}

void PhoneState::remove_device_id(const std::string& device_id) {
  std::unique_lock lock(m_devices_lock);
  // The map is keyed by digest, so finding an id, which several tokens may share, takes a full
  // scan.
  std::erase_if(m_devices, [&](const auto& entry) { return entry.second == device_id; });
}

void PhoneState::set_port(uint16_t port, bool fixed) {
  std::lock_guard lock(m_mutex);
  m_port = std::pair{port, fixed};
}

std::pair<uint16_t, bool> PhoneState::port() const {
  std::lock_guard lock(m_mutex);
  // Until `set_port` has run, this gives port 0, not fixed.
  return m_port.value_or(std::pair<uint16_t, bool>{0, false});
}

void PhoneState::set_tailnet_host(std::optional<std::string> host) {
  std::lock_guard lock(m_mutex);
  m_tailnet_host = std::move(host);
}

std::optional<std::string> PhoneState::tailnet_host() const {
  std::lock_guard lock(m_mutex);
  return m_tailnet_host;
}

void PhoneState::set_web_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(m_mutex);
  m_web_dir = std::move(dir);
}

std::optional<std::filesystem::path> PhoneState::web_dir() const {
  std::lock_guard lock(m_mutex);
  return m_web_dir;
}

std::string sha256_hex(std::string_view text) { return zav_core::crypto::sha256_hex(text); }

}  // namespace zavd::phone
