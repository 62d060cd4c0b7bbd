#pragma once
// Projects as imports meet them: the display name of a project folder, and
// the project of a folder, made on first sight.

#include "zav_core/clock.hpp"
#include "zav_core/result.hpp"
#include "zav_store/database.hpp"

#include <string>
#include <string_view>

namespace zav_core::store {

// The name shown for project folder `root`: "Temporary (/tmp)" for
// /private/tmp, "Temporary (system)" for /private/var/folders itself, "~" for
// the home directory (a trailing separator does not matter), the name of the
// nearest enclosing application bundle without ".app", else the last
// component (invalid UTF-8 replaced); a path without a last component (the
// root, or one ending in "..") is its own name. Never fails.
std::string project_name(std::string_view root);

// The id of the project whose root_path is exactly `root`, inserting one
// named by `project_name` and stamped with `clock` when there is none. Runs
// on whatever transaction is open on `db`; SQL errors are returned unchanged.
Result<std::string> ensure_project(Database& db, const Clock& clock, std::string_view root);

}  // namespace zav_core::store
