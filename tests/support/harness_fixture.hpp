#pragma once
// The harness session homes of shared/fixtures (written by the real codex,
// claude and pi programs), copied for a test by the fixture's own
// relocate.py, which rewrites the absolute home path inside the files and
// databases and makes the sessions' working folders (with ".git" where they
// were repositories). The copy is made writable, so tests can touch its files.

#include "support/run_program.hpp"

#include <filesystem>
#include <string>

namespace zav_test {

// Copies the fixture home `fixture_home` (".../harness-homes/home") to
// `dest`, which must not exist yet. Gives "" on success, else why the copy
// could not be made (the fixture or python3 missing), for GTEST_SKIP.
inline std::string relocate_harness_home(const std::filesystem::path& fixture_home,
                                         const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  const fs::path script = fixture_home.parent_path().parent_path() / "relocate.py";
  if (!fs::exists(fixture_home) || !fs::exists(script)) {
    return "no harness fixtures at " + fixture_home.string();
  }
  const ProgramResult run =
      run_program("/usr/bin/env",
                  {"python3", script.string(), fixture_home.string(), dest.string(), "--workdirs"});
  if (run.status != 0) {
    return "relocate.py failed (" + std::to_string(run.status) + "): " + run.err;
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::add, ec);
    }
  }
  return {};
}

}  // namespace zav_test
