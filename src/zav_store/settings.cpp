// The daemon settings: one JSON document in the settings row 'daemon'.

#include "zav_store/store.hpp"

#include <string>

namespace zav_core::store {

using zav_protocol::types::DaemonSettings;

Result<DaemonSettings> Store::get_settings() {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("SELECT value FROM settings WHERE key = 'daemon'"));
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  // No migration inserts this row, so it is missing until the first `set_settings`.
  if (step == Statement::Step::done) {
    return DaemonSettings{};
  }
  std::string text;
  ZAV_TRY(stmt.read(0, text));
  return DaemonSettings::from_store_or_default(text);
}

Status Store::set_settings(const DaemonSettings& settings) {
  // The key is the primary key, so a second save hits the conflict and replaces the whole
  // document. To change one setting, start from what `get_settings` returns, or the others are
  // overwritten too.
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("INSERT INTO settings (key, value) VALUES ('daemon', ?1) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  ZAV_TRY(stmt.bind(0, settings.to_store()));
  return stmt.run();
}

}  // namespace zav_core::store
