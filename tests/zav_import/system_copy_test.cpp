// Snapshot copies of other programs' databases go through the system's own
// copy where it can make one, and through reads and writes where it says it
// cannot.

#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

class SystemCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::path(ZAV_IMPORT_SCRATCH) / ("system_copy_" + std::to_string(::getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path m_dir;
};

TEST_F(SystemCopyTest, CopiesTheRestOfAFileOrSaysItCannot) {
  // Larger than one call's worth would be on a small system, not a multiple
  // of any page size.
  std::string content;
  for (int i = 0; content.size() < (3u << 20) + 777; ++i) {
    content += std::to_string(i) + ',';
  }
  std::ofstream(m_dir / "from", std::ios::binary) << content;
  std::ofstream(m_dir / "empty", std::ios::binary) << "";

  struct Case {
    const char* from;
    off_t offset;
    std::string expected;
  };
  const Case cases[] = {
      {"from", 0, content},
      {"from", 1000, content.substr(1000)},
      {"empty", 0, ""},
  };
  for (const Case& c : cases) {
    const int from = ::open((m_dir / c.from).c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open((m_dir / "to").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    ASSERT_EQ(::lseek(from, c.offset, SEEK_SET), c.offset);
    EXPECT_EQ(platform::copy_in_system(from, to), platform::SystemCopy::done) << c.from;
    ::close(from);
    ::close(to);
    EXPECT_EQ(slurp(m_dir / "to"), c.expected) << c.from << " at " << c.offset;
  }

  // A pipe is no file the system copies from: nothing is written, and the
  // caller is told to read and write itself.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "abc", 3), 3);
  const int to = ::open((m_dir / "to").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(to, 0);
  EXPECT_EQ(platform::copy_in_system(pipe_fds[0], to), platform::SystemCopy::unsupported);
  ::close(to);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(slurp(m_dir / "to"), "");
}

}  // namespace
