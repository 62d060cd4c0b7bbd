#pragma once
// A test folder in the build tree rather than the system's temporary folder
// (project roots treat /tmp and /var/folders apart), with TMPDIR pointed at
// its "tmp" child for the test's life, so the snapshot folders a test causes
// land where it can look for them.

#include "support/harness_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zav_import/importer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zav_import {

class Scratch {
 public:
  Scratch() { std::filesystem::create_directory(tmp()); }

  const std::filesystem::path& path() const { return m_dir.path(); }
  std::filesystem::path operator/(const std::string& name) const { return m_dir / name; }
  std::filesystem::path tmp() const { return m_dir / "tmp"; }

  // The names in the test's TMPDIR.
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(tmp())) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }

 private:
  zav_test::ScopedEnv m_build_tmp{"TMPDIR", ZAV_IMPORT_SCRATCH};
  zav_test::TempDir m_dir;
  zav_test::ScopedEnv m_tmp{"TMPDIR", (m_dir / "tmp").c_str()};
};

// What the store would hold after applying `ctx`: each thread's key and
// fingerprint, for scanning again.
inline Fingerprints known_of(const ScanCtx& ctx) {
  Fingerprints out;
  for (const auto& thread : ctx.threads) {
    out[thread.import_key] = thread.fingerprint;
  }
  return out;
}

// A copy of the real harness homes in a Scratch folder, with HOME pointed at
// it so project roots stop there; the test skips without the fixtures.
class HarnessHomeTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = zav_test::relocate_harness_home(ZAV_HARNESS_HOMES, home());
    if (!why.empty()) {
      SKIP_OR_FAIL_WITHOUT_FIXTURES(why);
    }
  }

  std::filesystem::path home() const { return m_dir / "home"; }

  Scratch m_dir;
  zav_test::ScopedEnv m_home{"HOME", (m_dir / "home").c_str()};
};

}  // namespace zav_import
