/*
 * Opens the database, runs the SQL and closes it again within one call, so nothing stays open
 * between calls.
 */
#include "support/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zav_test {

void sqlite_exec(const std::filesystem::path& path, const std::string& sql) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
  } else if (char* error = nullptr;
             sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << (error != nullptr ? error : "?") << "\n" << sql;
    sqlite3_free(error);
  }
  // Also reached after a failed open, since SQLite normally hands back a handle even then.
  sqlite3_close(db);
}

}  // namespace zav_test
