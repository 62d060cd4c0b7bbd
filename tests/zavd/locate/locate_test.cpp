/*
 * Checks how a file or folder is found again from its name and a few known facts: size and time
 * for a file, entry names for a folder. The first tests fix the rules for names, query escaping,
 * skipped and excluded paths and output lines. The next ones run a shell script as the index
 * program, to check its argument, exit status and time limit. The rest build trees under a
 * temporary home and pass the index's results in as plain lists, so no search index is needed.
 * Modification times are set by hand wherever age decides a result.
 */
#include "zavd/locate/locate.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zavd::locate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zav_test::read_file;
using zav_test::TempDir;
using zav_test::write_file;

// Sets a file's modification time to `ms` after the epoch.
void set_mtime_ms(const fs::path& path, int64_t ms) {
  // Splits milliseconds into seconds and nanoseconds: 1'700'000'001'500 becomes 1'700'000'001 s
  // and 500'000'000 ns. A time before the epoch could leave a negative nanosecond part, which
  // utimensat rejects.
  const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
  const timespec times[2] = {t, t};
  // The flag makes a link's own time change, not its target's. ASSERT leaves only this helper; the
  // calling test goes on with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_file(const fs::path& path, const std::string& content, int64_t mtime_ms) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
  // Comes last, because writing the content sets the time to now.
  set_mtime_ms(path, mtime_ms);
}

// Ended, or a zombie waiting for a parent that may never reap it here.
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still does, so its
  // state is read below.
  if (::kill(pid, 0) != 0) {
    return true;
  }
#ifdef __linux__
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may contain ") " itself, so the last one is
  // taken. In "42 (sleep) Z 1" it is at 9 and the state letter at 11.
  const size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
#else
  return false;
#endif
}

class LocateTest : public ::testing::Test {
 protected:
  LocateTest() { fs::create_directories(home()); }
  fs::path home() const { return m_tmp / "home"; }

  // A shell script standing in for the index program, rewritten by each call.
  fs::path fake_program(const std::string& body) {
    const fs::path path = m_tmp / "mdfind";
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  TempDir m_tmp;
};

TEST_F(LocateTest, NamesAreTrimmedAndThoseThatNameNothingEndTheLookup) {
  EXPECT_EQ(checked_name("  Report.pdf \n"), "Report.pdf");
  EXPECT_EQ(checked_name("...x"), "...x");
  // Trimming comes before the judging, so " .. " is refused as "..", while "...x" above is an
  // ordinary name.
  for (const char* bad : {"", " \t ", "a/b", "/", ".", " .. ", "dir/"}) {
    EXPECT_EQ(checked_name(bad), std::nullopt) << bad;
  }
}

TEST_F(LocateTest, QueriesEscapeQuotesAsterisksAndBackslashes) {
  // The literals double each backslash; the result here is O\'Brien.
  EXPECT_EQ(escape_query("O'Brien"), "O\\'Brien");
  EXPECT_EQ(escape_query("a\"b*c\\d"), "a\\\"b\\*c\\\\d");
  EXPECT_EQ(escape_query("caf\xC3\xA9 (1)?"), "caf\xC3\xA9 (1)?");
}

TEST_F(LocateTest, SkippedAndExcludedPlaces) {
  // Whole path components count, or those ending in .app, and the last component is judged like
  // the others.
  for (const char* skipped : {"/a/.git/x", "/a/node_modules/b", "/Users/o/.Trash/f",
                              "/Applications/Safari.app/Contents/x", "/a/.app/b", "/a/b.app"}) {
    EXPECT_TRUE(is_skipped_path(skipped)) << skipped;
  }
  // Near misses: longer names such as .github and node_modules2, a bare app, and .App, since case
  // matters here.
  for (const char* kept : {"/a/.github/x", "/a/node_modules2/b", "/a/.hidden/b", "/a/app/b",
                           "/a/b.App/c", "/a/.Trashy"}) {
    EXPECT_FALSE(is_skipped_path(kept)) << kept;
  }
  // Here case does not matter. The last path writes the k of backup as U+212A, the Kelvin sign,
  // whose lower case is a plain k, so folding has to go beyond ASCII.
  for (const char* excluded :
       {"/Users/o/Library/CloudStorage/Drive/x", "/Users/o/Library/Mobile Documents/x",
        "/Volumes/BACKUP-2/x", "/Volumes/Time Machine/x", "/x/my bac\xE2\x84\xAAup/y"}) {
    EXPECT_TRUE(is_excluded(excluded)) << excluded;
  }
  for (const char* kept : {"/Users/o/Library/x", "/Volumes/back up/x", "/timemachine/x"}) {
    EXPECT_FALSE(is_excluded(kept)) << kept;
  }
}

TEST_F(LocateTest, OutputLinesAreTakenAsTheyAre) {
  EXPECT_EQ(output_lines(""), std::vector<std::string>{});
  // A carriage return is dropped only right before a newline: "/a\r\n" gives /a, while "/d\re"
  // keeps its own. Trailing spaces and empty lines stay, and a last line without a newline still
  // counts.
  EXPECT_EQ(output_lines("/a\r\n/b c \n\n/d\re\n/last"),
            (std::vector<std::string>{"/a", "/b c ", "", "/d\re", "/last"}));
  // The byte FF can't occur in UTF-8 and is replaced by U+FFFD, three bytes long.
  EXPECT_EQ(output_lines("/x\xFF\n"), std::vector<std::string>{"/x\xEF\xBF\xBD"});
}

TEST_F(LocateTest, TheIndexProgramGetsTheQueryAndOnlyASuccessCounts) {
  const fs::path got = m_tmp / "query";
  // The script saves its first argument, which shows that the query arrives as one argument, with
  // its spaces, quotes and backslash untouched.
  const fs::path program =
      fake_program("printf '%s' \"$1\" > '" + got.string() + "'\nprintf '/one\\n/two\\n'\n");
  EXPECT_EQ(
      run_spotlight(*zav_core::process_environment(), program, "kMDItemFSName == 'O\\'Brien'", 3s),
      (std::vector<std::string>{"/one", "/two"}));
  EXPECT_EQ(read_file(got), "kMDItemFSName == 'O\\'Brien'");

  // Written to the same path, so `program` now runs this script. Its line is dropped because it
  // exits with 1.
  fake_program("echo /partial\nexit 1\n");
  EXPECT_TRUE(run_spotlight(*zav_core::process_environment(), program, "q", 3s).empty());
  EXPECT_TRUE(
      run_spotlight(*zav_core::process_environment(), m_tmp / "no-such-program", "q", 3s).empty());
}

TEST_F(LocateTest, ASlowIndexIsKilledAtItsLimit) {
  const fs::path pid_file = m_tmp / "pid";
  // Leaves a 30-second child in the background, notes its pid and waits, so the limit strikes
  // while both processes are alive.
  const fs::path program =
      fake_program("echo /early\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_spotlight(*zav_core::process_environment(), program, "q", 300ms).empty());
  // Far below the child's 30 seconds, so the call can't have waited for it, yet loose enough for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // The program's own child went with it: the whole group is killed.
  const pid_t sleeper = std::stoi(read_file(pid_file));
  bool gone = false;
  // The child may take a moment to die after the call returns, so it is given 200 tries of 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(sleeper);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(LocateTest, AFileWhoseTimeMatchesBeatsOneInCloudStorageAndTheReverse) {
  const int64_t t = 1'700'000'000'000;
  const fs::path cloud = home() / "Library/CloudStorage/Drive/report.pdf";
  const fs::path downloads = home() / "Downloads/report.pdf";
  make_file(cloud, "12345", t + 60'000);
  make_file(downloads, "12345", t + 1'500);
  const std::vector<std::string> spotlight = {cloud.string()};
  EXPECT_EQ(find_file(spotlight, "report.pdf", 5, t, home()), fs::canonical(downloads));

  // The edge of the window, on both sides of the given time: 1'999 ms off still matches and 2'000
  // ms off does not, so the cloud copy wins in spite of its place.
  set_mtime_ms(cloud, t - 1'999);
  set_mtime_ms(downloads, t + 2'000);
  EXPECT_EQ(find_file(spotlight, "report.pdf", 5, t, home()), fs::canonical(cloud));
  // Without a time the place decides before the age.
  EXPECT_EQ(find_file(spotlight, "report.pdf", 5, std::nullopt, home()), fs::canonical(downloads));
  // The size must match exactly.
  EXPECT_EQ(find_file(spotlight, "report.pdf", 4, std::nullopt, home()), std::nullopt);
}

TEST_F(LocateTest, FileGuessesLookOneLevelBelowTheUsualFoldersAndTheNewestWins) {
  const int64_t t = 1'700'000'000'000;
  make_file(home() / "Documents/work/notes.txt", "abc", t);
  make_file(home() / "Desktop/notes.txt", "abc", t + 5'000);
  make_file(home() / "Desktop/a/b/notes.txt", "abc", t + 9'000);  // two levels: not looked at
  make_file(home() / "a/b/notes.txt", "abc", t + 9'000);          // nor below home
  EXPECT_EQ(find_file({}, "notes.txt", 3, std::nullopt, home()),
            fs::canonical(home() / "Desktop/notes.txt"));
  // Puts this copy 3 seconds ahead of the Desktop one, 8'000 against 5'000, and the answer flips:
  // age decides, not the order of the folders.
  set_mtime_ms(home() / "Documents/work/notes.txt", t + 8'000);
  EXPECT_EQ(find_file({}, "notes.txt", 3, std::nullopt, home()),
            fs::canonical(home() / "Documents/work/notes.txt"));
  // Spotlight's paths count too, and the name's case matters.
  EXPECT_EQ(find_file({(home() / "a/b/notes.txt").string()}, "notes.txt", 3, std::nullopt, home()),
            fs::canonical(home() / "a/b/notes.txt"));
  EXPECT_EQ(find_file({}, "Notes.txt", 3, std::nullopt, home()), std::nullopt);
}

TEST_F(LocateTest, FilesInSkippedPlacesOrBehindARenamingLinkAreNotFound) {
  const int64_t t = 1'700'000'000'000;
  std::vector<std::string> spotlight;
  for (const char* place :
       {"p/.git/a.bin", "p/node_modules/a.bin", ".Trash/a.bin", "X.app/Contents/a.bin"}) {
    make_file(home() / place, "zz", t);
    // The index names every one of these files, and name and size are right, so only their place
    // can rule them out.
    spotlight.push_back((home() / place).string());
  }
  // The name is judged on the resolved path.
  make_file(home() / "elsewhere/b.bin", "zz", t);
  fs::create_directories(home() / "Desktop");
  fs::create_symlink(home() / "elsewhere/b.bin", home() / "Desktop/a.bin");
  EXPECT_EQ(find_file(spotlight, "a.bin", 2, std::nullopt, home()), std::nullopt);
  // A path that names a match only up to a NUL byte names nothing.
  make_file(home() / "x/y/a.bin", "zz", t);
  // A std::string carries the NUL and the text after it, but a C call stops at the NUL and would
  // open the real file. The last check finds that file by its clean path.
  const std::string cut = (home() / "x/y/a.bin").string() + std::string(1, '\0') + "junk";
  EXPECT_EQ(find_file({cut}, "a.bin", 2, std::nullopt, home()), std::nullopt);
  EXPECT_EQ(find_file({(home() / "x/y/a.bin").string()}, "a.bin", 2, std::nullopt, home()),
            fs::canonical(home() / "x/y/a.bin"));
}

TEST_F(LocateTest, FoldersNeedSixtyPercentOfTheDistinctEntryNames) {
  const fs::path app = home() / "code/app";
  for (const char* entry : {"src", "README.md", "Makefile"}) {
    // Creating x inside creates the entry too, so each entry is a folder.
    make_file(app / entry / "x", "", 0);
  }
  const std::vector<fs::path> candidates = {app, home() / "missing/app"};
  // 3 of 5 names is exactly 60 percent and enough; the 2 of 5 below is 40 and not.
  EXPECT_EQ(rank_folders("app", candidates, {"src", "README.md", "Makefile", "a", "b"}),
            std::vector<std::string>{fs::canonical(app).string()});
  EXPECT_TRUE(rank_folders("app", candidates, {"src", "README.md", "a", "b", "c"}).empty());
  // A name given twice counts once: 2 of 3, not 2 of 4.
  EXPECT_EQ(rank_folders("app", candidates, {"src", "src", "README.md", "a"}).size(), 1u);
  // Names compare exactly.
  EXPECT_TRUE(rank_folders("app", candidates, {"SRC", "readme.md"}).empty());
  // With no entries to compare, the folder's own name still has to match, case included.
  EXPECT_TRUE(rank_folders("App", candidates, {}).empty());
}

TEST_F(LocateTest, FoldersRankByShareThenPlaceThenAgeAndComeOnce) {
  const int64_t t = 1'700'000'000'000;
  std::vector<fs::path> candidates;
  for (int i = 0; i < 8; ++i) {
    const fs::path dir = home() / fmt::format("p{}", i) / "site";
    fs::create_directories(dir);
    set_mtime_ms(dir, t + i * 1'000);
    candidates.push_back(dir);
  }
  const fs::path backup = home() / "Backups/site";
  fs::create_directories(backup);
  set_mtime_ms(backup, t + 99'000);
  // First in the list and newest of all, so only its place can keep the backup out of the result
  // below.
  candidates.insert(candidates.begin(), backup);
  // The same folder again, directly and through a link.
  candidates.push_back(home() / "p7/site");
  fs::create_directory_symlink(home() / "p6/site", home() / "site");
  candidates.push_back(home() / "site");

  std::vector<std::string> expected;
  // Newest first, p7 down to p2. Of nine distinct folders six are returned; the two oldest, p1 and
  // p0, and the backup are left out.
  for (int i = 7; i >= 2; --i) {
    expected.push_back(fs::canonical(home() / fmt::format("p{}", i) / "site").string());
  }
  EXPECT_EQ(rank_folders("site", candidates, {}), expected);

  // A higher share beats a better place and a newer time.
  for (const char* entry : {"a", "b", "c", "d", "e"}) {
    make_file(backup / entry, "", t);
  }
  for (const char* entry : {"a", "b", "c"}) {
    make_file(home() / "p7/site" / entry, "", t);
  }
  make_file(home() / "p6/site/a", "", t);
  // Adding entries moved the folder's time to now, so it is set back to make the backup older than
  // p7. It holds 5 of 5 names, p7 3 of 5, and p6 with 1 of 5 drops out.
  set_mtime_ms(backup, t);
  EXPECT_EQ(rank_folders("site", candidates, {"a", "b", "c", "d", "e"}),
            (std::vector<std::string>{fs::canonical(backup).string(),
                                      fs::canonical(home() / "p7/site").string()}));
}

TEST_F(LocateTest, FolderCandidatesAreTheIndexThenTheGuessesThenTheProjects) {
  const fs::path h = "/home/o";
  const auto got = folder_candidates({"/found/app"}, "app", h, {"/work/app", "/work/other/"});
  // The project /work/app stands both for itself, as its last part is the wanted name, and for an
  // app inside it. /work/other/ gives only the folder inside, and its trailing slash adds nothing.
  const std::vector<fs::path> expected = {
      "/found/app",       h / "Desktop/app",   h / "Documents/app", h / "Downloads/app",
      h / "Projects/app", h / "Developer/app", h / "code/app",      h / "src/app",
      h / "app",          "/work/app",         "/work/app/app",     "/work/other/app",
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zavd::locate
