/*
 * Checks that Fd and Dir close the descriptor they own exactly when ownership ends, and that
 * opening sets close-on-exec. Since the objects are gone by then, the tests note the raw number
 * beforehand and ask the kernel about it afterwards.
 */
#include "zav_core/fd.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

namespace {

using zav_core::Dir;
using zav_core::Fd;

// F_GETFD fails on a number that is not open. The answer is about the number alone, so nothing
// else may open a descriptor between the close and this check, or the number could be in use
// again.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, OpenIsCloseOnExecWhateverTheFlags) {
  zav_test::TempDir dir;
  auto fd = Fd::open(dir / "f", O_WRONLY | O_CREAT, 0600);
  ASSERT_OK(fd);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto missing = Fd::open(dir / "gone", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// The descriptor is closed exactly once, by whoever holds it last.
TEST(FdTest, OwnershipFollowsMovesAndRelease) {
  zav_test::TempDir dir;
  auto opened = Fd::open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_OK(opened);
  const int number = opened->get();
  {
    Fd moved = std::move(opened).value();
    Fd target;
    // Ownership has now passed once by construction and once by assignment; a source that kept the
    // number would close it a second time at the end of the block.
    target = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(is_open(number));
  }
  EXPECT_FALSE(is_open(number));

  // A duplicate is used so that closing it leaves the real stderr open.
  Fd kept(::dup(STDERR_FILENO));
  // release() gives the number up without closing it, so it would leak if no new Fd took it over
  // below.
  const int raw = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(is_open(raw));
  Fd again(raw);
  EXPECT_OK(again.close());
  EXPECT_FALSE(is_open(raw));
  EXPECT_OK(again.close());  // nothing left to close
}

TEST(FdTest, DirListsAFolderAndClosesItsDescriptor) {
  zav_test::TempDir dir;
  zav_test::write_file(dir / "a", "");
  int listed_fd = -1;
  {
    auto folder = Dir::open(dir.path());
    ASSERT_OK(folder);
    listed_fd = folder->fd();
    EXPECT_EQ(::fcntl(listed_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    std::set<std::string> names;
    while (const dirent* entry = ::readdir(folder->get())) {
      // The name is copied at once because the next readdir call may overwrite the entry.
      names.insert(entry->d_name);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a"}));
  }
  EXPECT_FALSE(is_open(listed_fd));

  // A file is no folder; the descriptor opened for it is not kept.
  auto file = Fd::open(dir / "a", O_RDONLY);
  ASSERT_OK(file);
  const int number = file->get();
  // The Fd is moved in, so from() has to close it on failure too; the caller no longer can.
  auto not_folder = Dir::from(std::move(file).value());
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().os_code(), ENOTDIR);
  EXPECT_FALSE(is_open(number));
}

}  // namespace
