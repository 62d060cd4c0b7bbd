#pragma once
// Building small SQLite databases as fixtures of other programs' stores.

#include <filesystem>
#include <string>

namespace zav_test {

// Creates the database at `path` (and its missing folders) when it is not
// there, then runs the statements in `sql`; an error fails the current test.
void sqlite_exec(const std::filesystem::path& path, const std::string& sql);

}  // namespace zav_test
