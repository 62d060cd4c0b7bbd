// Device rows: the phones paired for remote access.

#include "zav_core/clock.hpp"
#include "zav_core/ulid.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/store.hpp"

#include <string>
#include <utility>

namespace zav_core::store {

using zav_protocol::types::Device;

// Keeps the paired devices as rows keyed by a fresh ULID, each with a token hash that the caller
// supplies. The hash is written once by create_device and read back only through
// device_token_hashes; list_devices leaves it out of its query. After creation, touch_device is
// what stamps last_seen_at, and delete_device removes the row together with its hash. A failed
// database call ends a method early with that error, so a partly read list is never returned.
Result<std::vector<Device>> Store::list_devices() {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("SELECT id, name, created_at, last_seen_at "
                                              "FROM devices ORDER BY created_at DESC"));
  std::vector<Device> devices;
  while (true) {
    ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
    if (step == Statement::Step::done) {
      return devices;
    }
    Device& d = devices.emplace_back();
    ZAV_TRY(stmt.read(0, d.id));
    ZAV_TRY(stmt.read(1, d.name));
    ZAV_TRY(stmt.read(2, d.created_at));
    ZAV_TRY(stmt.read(3, d.last_seen_at));
  }
}

Result<Device> Store::create_device(std::string_view name, std::string_view token_hash) {
  Device device;
  device.id = new_ulid(*m_clock);
  device.created_at = m_clock->wall_ms();
  // Trimming comes before the cut, so leading blanks do not use up the character limit.
  device.name = utf8::cut(utf8::trim(name), k_max_name_chars);
  // A blank name is replaced, not refused, so pairing does not fail over it.
  if (device.name.empty()) {
    device.name = "Device";
  }
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("INSERT INTO devices (id, name, token_hash, created_at) "
                              "VALUES (?1, ?2, ?3, ?4)"));
  ZAV_TRY(stmt.bind_all(device.id, device.name, token_hash, device.created_at));
  ZAV_TRY(stmt.run());
  return device;
}

// An id that matches no row updates nothing and still counts as success.
Status Store::touch_device(std::string_view id) {
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("UPDATE devices SET last_seen_at = ?2 WHERE id = ?1"));
  ZAV_TRY(stmt.bind_all(id, m_clock->wall_ms()));
  return stmt.run();
}

Result<bool> Store::delete_device(std::string_view id) {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("DELETE FROM devices WHERE id = ?1"));
  ZAV_TRY(stmt.bind(0, id));
  ZAV_TRY(stmt.run());
  // The key matches one row at most, so this is false exactly when no such device was stored.
  return m_db.changes() > 0;
}

Result<DeviceTokenHashes> Store::device_token_hashes() {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("SELECT token_hash, id FROM devices"));
  DeviceTokenHashes hashes;
  while (true) {
    ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
    if (step == Statement::Step::done) {
      return hashes;
    }
    DeviceTokenHash& h = hashes.emplace_back();
    ZAV_TRY(stmt.read(0, h.token_hash));
    ZAV_TRY(stmt.read(1, h.device_id));
  }
}

}  // namespace zav_core::store
