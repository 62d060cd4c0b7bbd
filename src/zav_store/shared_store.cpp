#include "zav_store/shared_store.hpp"

#include <fmt/format.h>

namespace zav_core::store {

Error SharedStore::recover(std::string_view what) {
  // Statements the closure prepared were finalised while the exception
  // unwound, so a ROLLBACK can run now. Without it the next call would find
  // itself inside the failed call's transaction, and its writes would be
  // lost with it or refused.
  Database& db = m_store.database();
  if (db.in_transaction()) {
    (void)db.execute("ROLLBACK");
  }
  return Error(fmt::format("store call failed: {}", what));
}

}  // namespace zav_core::store
