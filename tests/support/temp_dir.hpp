#pragma once
// Test helpers shared by every test binary.
//
// TempDir makes a fresh private folder under $TMPDIR (or /tmp). It is removed
// when the test passed and kept, with its path printed, when it failed, so the
// files a failing test left can be looked at.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#define EXPECT_OK(expr)                                                 \
  do {                                                                  \
    const auto& zav_expect_ok_ = (expr);                                \
    EXPECT_TRUE(zav_expect_ok_.ok()) << zav_expect_ok_.error().debug(); \
  } while (false)

#define ASSERT_OK(expr)                                                 \
  do {                                                                  \
    const auto& zav_assert_ok_ = (expr);                                \
    ASSERT_TRUE(zav_assert_ok_.ok()) << zav_assert_ok_.error().debug(); \
  } while (false)

namespace zav_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Sets an environment variable for the life of the object and restores the
// previous value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  bool m_had;
  std::string m_old;
};

// Reads a whole file; an unreadable file fails the current test and gives "".
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, failing the current test when it cannot.
void write_file(const std::filesystem::path& path, const std::string& content);
// The permission bits of `path` itself (a link is not followed); a path that
// cannot be examined fails the current test and gives 0.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace zav_test
