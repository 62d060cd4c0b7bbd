#pragma once
// The harness session homes of shared/fixtures (written by the real codex,
// claude and pi programs), copied for a test by the fixture's own
// relocate.py, which rewrites the absolute home path inside the files and
// databases and makes the sessions' working folders (with ".git" where they
// were repositories). The copy is made writable, so tests can touch its files.
//
// Without the fixtures a test skips, except under CI (CI set in the
// environment, as CI services and .ci/run do): there it fails, so a CI
// machine that lacks shared/fixtures beside the repository cannot pass by
// skipping.

#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace zav_test {

// True when CI is set to anything but "", "0" or "false".
inline bool fixtures_required() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) {
    return false;
  }
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

// "no harness fixtures at {where}", the path without its "..".
inline std::string no_fixtures_at(const std::filesystem::path& where) {
  return "no harness fixtures at " + where.lexically_normal().string();
}

// Ends the current test (a void function) for want of fixtures: skipped, or
// failed under CI.
#define SKIP_OR_FAIL_WITHOUT_FIXTURES(why)                                   \
  do {                                                                       \
    if (::zav_test::fixtures_required()) {                                   \
      GTEST_FAIL() << (why) << " (CI is set, so the fixtures are required)"; \
    }                                                                        \
    GTEST_SKIP() << (why);                                                   \
  } while (false)

// Copies the fixture home `fixture_home` (".../harness-homes/home") to
// `dest`, which must not exist yet. Gives "" on success, else why the copy
// could not be made (the fixture or python3 missing), for
// SKIP_OR_FAIL_WITHOUT_FIXTURES.
inline std::string relocate_harness_home(const std::filesystem::path& fixture_home,
                                         const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  const fs::path script = fixture_home.parent_path().parent_path() / "relocate.py";
  if (!fs::exists(fixture_home) || !fs::exists(script)) {
    return no_fixtures_at(fs::exists(fixture_home) ? script : fixture_home);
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
