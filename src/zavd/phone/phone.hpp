#pragma once
// Phone access state shared by the connection loops, the HTTP routes and the
// phone handlers: which device tokens may log in, the revocation broadcast,
// the pending pairing code, the bound HTTP port, the tailnet host name and
// the web app folder. Every lock is held only for a copy or one update.

#include "zavd/runtime/broadcast.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zavd::phone {

// The one active pairing code.
struct PendingPairing {
  std::string code;  // 8 characters, without the dash
  int64_t expires_at = 0;
  uint32_t uses = 0;
  uint32_t failures = 0;
};

class PhoneState {
 public:
  // Built from the store's (token digest, device id) pairs; a later pair
  // with the same digest wins.
  explicit PhoneState(const std::vector<std::pair<std::string, std::string>>& token_hashes);

  // Ids of revoked devices; every connection subscribes.
  runtime::Broadcast<std::string>& revoked() { return m_revoked; }

  // The device whose token digest matches `token`'s, if any.
  std::optional<std::string> device_for_token(std::string_view token) const;
  void add_device(std::string token_hash, std::string device_id);
  void remove_device(const std::string& token_hash);
  // Forgets every token of the device `device_id`.
  void remove_device_id(const std::string& device_id);

  void set_port(uint16_t port, bool fixed);
  // (port, fixed); (0, false) before serve records it.
  std::pair<uint16_t, bool> port() const;

  void set_tailnet_host(std::optional<std::string> host);
  std::optional<std::string> tailnet_host() const;

  void set_web_dir(std::optional<std::filesystem::path> dir);
  std::optional<std::filesystem::path> web_dir() const;

  std::mutex& pairing_mutex() { return m_pairing_mutex; }
  std::optional<PendingPairing>& pairing() { return m_pairing; }

 private:
  runtime::Broadcast<std::string> m_revoked{16};
  mutable std::shared_mutex m_devices_lock;
  std::unordered_map<std::string, std::string> m_devices;
  std::mutex m_pairing_mutex;
  std::optional<PendingPairing> m_pairing;
  mutable std::mutex m_mutex;  // port, host, web folder
  std::optional<std::pair<uint16_t, bool>> m_port;
  std::optional<std::string> m_tailnet_host;
  std::optional<std::filesystem::path> m_web_dir;
};

// SHA-256 of `text` as 64 lower-case hex digits: a device token's stored form.
std::string sha256_hex(std::string_view text);

}  // namespace zavd::phone
