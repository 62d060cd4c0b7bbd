/*
 * Gives tests private folders, temporary environment changes and simple file access. TempDir and
 * ScopedEnv do their work in the constructor and undo it in the destructor, so scope decides how
 * long the effect lasts. The file helpers report trouble as a failure of the current test.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace zav_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zav-test-XXXXXX";
  // mkdtemp replaces the six X characters in pattern itself, which is why the name is read from
  // pattern afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern;
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // info is null outside a running test; the folder is then removed.
  if (info != nullptr && info->result()->Failed()) {
    std::cerr << "kept temporary folder " << m_path << "\n";
    return;
  }
  std::error_code ec;
  // Tests make folders read-only on purpose; give the bits back before removing.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A link is left alone because permissions would follow it and change its target, perhaps
    // outside this folder. A real folder gets its bits before the iterator steps into it, so
    // nested read-only folders open up from the top down.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  ec.clear();
  std::filesystem::remove_all(m_path, ec);
  if (ec) {
    // Most often a process the test started still writing into it.
    std::cerr << "could not remove temporary folder " << m_path << ": " << ec.message() << "\n";
  }
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  const char* old = std::getenv(name);
  m_had = old != nullptr;
  if (m_had) {
    // The value is copied because the setenv or unsetenv below may invalidate the pointer from
    // getenv.
    m_old = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (m_had) {
    ::setenv(m_name.c_str(), m_old.c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot examine " << path;
    return 0;
  }
  // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

}  // namespace zav_test
