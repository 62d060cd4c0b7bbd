// Listing a project folder. Adding projects is tested through the RPC
// methods, beside the other rows (rpc_test.cpp).

#include "zavd/projects/projects.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace zavd::projects {
namespace {

namespace fs = std::filesystem;
namespace types = zav_protocol::types;
using zav_test::TempDir;
using zav_test::write_file;

class ProjectFolderTest : public ::testing::Test {
 protected:
  TempDir m_tmp;
};

// Exactly 200 entries fit without being truncated. With 50 folders added there are 250, and
// sorting comes before the cut: d00 to d49 take the first 50 places, which leaves 150 for f000 to
// f149.
TEST_F(ProjectFolderTest, ListingsStopAtTwoHundredEntriesInDisplayOrder) {
  const fs::path root = m_tmp / "many";
  fs::create_directories(root);
  for (int i = 0; i < 200; ++i) {
    write_file(root / fmt::format("f{:03}", i), "");
  }
  types::ProjectFiles listed = list_dir(root.string(), k_max_listed_files);
  EXPECT_EQ(listed.entries.size(), 200u);
  EXPECT_FALSE(listed.truncated);
  for (int i = 0; i < 50; ++i) {
    fs::create_directories(root / fmt::format("d{:02}", i));
  }
  listed = list_dir(root.string(), k_max_listed_files);
  // Has to stop the test on a mismatch, because front() and back() on an empty list are undefined.
  ASSERT_EQ(listed.entries.size(), 200u);
  EXPECT_TRUE(listed.truncated);
  EXPECT_EQ(listed.entries.front().name, "d00");
  EXPECT_EQ(listed.entries.back().name, "f149");
}

}  // namespace
}  // namespace zavd::projects
