/*
 * Checks where the data folder lies, that it is made private to its owner, and how private files
 * are written. write_private goes through a temporary file beside the target, so most of its tests
 * prepare that temporary path, as a leftover file, a link or a missing folder, and then look at
 * both the result and what must have stayed untouched. Modes are read back from the file system.
 */
#include "zav_core/paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace zav_core::paths {
namespace {

namespace fs = std::filesystem;
using zav_test::read_file;
using zav_test::ScopedEnv;
using zav_test::TempDir;
using zav_test::write_file;

// lstat describes a link itself and not what it points to. The mask removes the file type and
// keeps the permission bits along with setuid, setgid and sticky.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(HomeDirTest, EnvironmentWinsUnlessEmpty) {
  {
    ScopedEnv home("HOME", "/somewhere/else");
    EXPECT_EQ(home_dir(), "/somewhere/else");
  }
  ScopedEnv home("HOME", "");
  // The user database decides; whatever it says, it is never empty.
  EXPECT_FALSE(home_dir().empty());
}

TEST(DataDirTest, ComesFromTheEnvironmentUnchangedOrUnderHome) {
  EXPECT_EQ(data_dir(MapEnvironment({{"ZAV_DATA_DIR", "relative/dir"}})), "relative/dir");
  // A ZAV_DATA_DIR that is set but empty still wins over HOME and gives an empty path, whereas
  // home_dir() treats an empty HOME as unset.
  EXPECT_EQ(data_dir(MapEnvironment({{"ZAV_DATA_DIR", ""}, {"HOME", "/h"}})), "");
  EXPECT_EQ(data_dir(MapEnvironment({{"HOME", "/h"}})), "/h/Library/Application Support/ZAV");
}

TEST(EnsureDataDirTest, CreatesParentsAndTightensAnExistingDirectory) {
  TempDir tmp;
  fs::path nested = tmp / "a/b/ZAV";
  ASSERT_OK(ensure_data_dir(nested));
  EXPECT_EQ(mode_of(nested), 0700);

  fs::path loose = tmp / "loose";
  fs::create_directory(loose);
  // The mode is set explicitly because the one create_directory gives depends on the umask, and
  // the folder could otherwise start out as 0700.
  fs::permissions(loose, static_cast<fs::perms>(0755));
  ASSERT_OK(ensure_data_dir(loose));
  EXPECT_EQ(mode_of(loose), 0700);
}

TEST(EnsureDataDirTest, RefusesARegularFileWithCreateContext) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  auto r = ensure_data_dir(tmp / "file");
  ASSERT_FALSE(r.ok());
  // The message names the failed step and the path; the reason is kept below it as the single
  // cause.
  EXPECT_EQ(r.error().message(), "create " + (tmp / "file").string());
  EXPECT_EQ(r.error().causes().size(), 1u);
}

TEST(EnsureDataDirTest, RefusesAnotherUsersFolderByName) {
  TempDir tmp;
  fs::path theirs = tmp / "theirs";
  // Only root can give a folder to another user. Any other user is tested against "/", which
  // belongs to root.
  if (::geteuid() == 0) {
    // Root too is refused: it would leave files the owner cannot use.
    fs::create_directory(theirs);
    fs::permissions(theirs, static_cast<fs::perms>(0755));
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  } else {
    theirs = "/";
  }
  auto r = ensure_data_dir(theirs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), display(theirs) + " belongs to another user");
  // The mode must be unchanged, so ownership has to be checked before permissions are tightened;
  // for root the change would otherwise succeed.
  EXPECT_EQ(mode_of(theirs), 0755);
}

TEST(WritePrivateTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp / "daemon.json";
  write_file(target, "old content");
  ASSERT_OK(write_private(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_FALSE(fs::exists(tmp / "daemon.tmp"));

  // Empty content is still a write: the "{}" from before must be gone.
  ASSERT_OK(write_private(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(WritePrivateTest, TemporaryNameReplacesTheExtension) {
  EXPECT_EQ(private_temp_path("/d/daemon.json"), "/d/daemon.tmp");
  // A name without an extension gets .tmp appended, since there is nothing to replace.
  EXPECT_EQ(private_temp_path("/d/token"), "/d/token.tmp");
}

TEST(WritePrivateTest, LeftoverLooseTemporaryFileCannotMakeTheTargetReadable) {
  TempDir tmp;
  fs::path leftover = tmp / "token.tmp";
  write_file(leftover, "stale bytes that are longer");
  // The mode given to open applies only when it creates the file, so a reused leftover would keep
  // 0644 and pass it on to the target. Its text is longer than "secret", so stale bytes would show
  // as well if it were not emptied.
  fs::permissions(leftover, static_cast<fs::perms>(0644));
  ASSERT_OK(write_private(tmp / "token", "secret"));
  EXPECT_EQ(read_file(tmp / "token"), "secret");
  EXPECT_EQ(mode_of(tmp / "token"), 0600);
}

// Unlike ensure_data_dir, write_private creates no parent folders; it fails at its first step, and
// so the error names daemon.tmp and not daemon.json.
TEST(WritePrivateTest, MissingDirectoryFailsNamingTheTemporaryPath) {
  TempDir tmp;
  auto r = write_private(tmp / "missing/daemon.json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + (tmp / "missing/daemon.tmp").string());
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(WritePrivateTest, DoesNotFollowALinkPlantedAtTheTemporaryPath) {
  TempDir tmp;
  write_file(tmp / "elsewhere", "untouched");
  // Writing through this link would put the secret into another file. The write has to fail as a
  // whole, without creating the target.
  fs::create_symlink(tmp / "elsewhere", tmp / "token.tmp");
  EXPECT_FALSE(write_private(tmp / "token", "secret").ok());
  EXPECT_EQ(read_file(tmp / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::exists(tmp / "token"));
}

}  // namespace
}  // namespace zav_core::paths
