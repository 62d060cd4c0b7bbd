/*
 * Checks how agent programs are looked up, asked for their version and gathered into one report.
 * The tests write small shell scripts into a temporary folder, then either pass an environment map
 * that points there or, for the full report, which takes no map, rely on the process's own PATH,
 * HOME and SHELL being set to match. The choice of the version text is tested first on plain
 * strings, then the search order, then single probes, and finally a report that runs all of it
 * together. Scripts have to be in place before the lookup, because each probe goes by what is on
 * disk at that moment.
 */
#include "zavd/doctor/doctor.hpp"

#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/drivers/programs.hpp"
#include "zavd/state/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zavd::doctor {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using zav_core::MapEnvironment;
using zav_protocol::types::ImportSource;
using zav_test::run_sync;
using zav_test::ScopedEnv;
using zav_test::TempDir;
using zav_test::write_file;

// The mode is set by chmod after writing, so the umask cannot change it and a test can ask for a
// file without the execute bit. A failed ASSERT here returns from this helper alone; the calling
// test goes on.
void write_program(const fs::path& path, const std::string& script, mode_t mode = 0755) {
  write_file(path, script);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(VersionLineTest, TakesTheFirstNonBlankLineOfOneStream) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::optional<std::string> version;
  };
  // "v\xff" and "1" are separate literals because a hex escape takes in every hex digit that
  // follows, and "\xff1" would be one escape too large for a char. The length limit counts
  // characters, not bytes: 121 characters become 119 plus the ellipsis, which is one character in
  // three bytes, so the result is again 120 long.
  const Case cases[] = {
      {"standard output", "pi 1.2.3\nmore\n", "ignored\n", "pi 1.2.3"},
      {"standard error when output is empty", "", "hermes 0.4\n", "hermes 0.4"},
      {"blank lines and CRLF skipped", "\n   \r\n\t claude 2.0 \r\nnext\r\n", "", "claude 2.0"},
      {"last line without newline", "\n  v9  ", "", "v9"},
      {"output of blanks hides standard error", " \n\n", "real 1.0\n", std::nullopt},
      {"nothing at all", "", "", std::nullopt},
      {"invalid UTF-8 replaced",
       "v\xff"
       "1\n",
       "",
       "v\xEF\xBF\xBD"
       "1"},
      {"exactly 120 characters kept", std::string(120, 'x'), "", std::string(120, 'x')},
      {"longer cut to 119 and an ellipsis", std::string(121, 'x'), "",
       std::string(119, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_line(c.out, c.err), c.version) << c.name;
  }
}

class DoctorTest : public ::testing::Test {
 protected:
  // The members below have already put these paths into PATH and HOME by now; creating the folders
  // here is what lets the tests write files into them.
  void SetUp() override {
    fs::create_directories(m_bin);
    fs::create_directories(m_home);
  }

  // The variables the daemon would read: PATH with the fakes first, and HOME.
  MapEnvironment env(std::string path = "") const {
    // An empty argument stands for the default path, so a test that needs PATH to be absent has to
    // build its own map.
    return MapEnvironment({{"PATH", path.empty() ? m_bin.string() + ":/usr/bin:/bin" : path},
                           {"HOME", m_home.string()}});
  }

  // Keep this member first. Members are initialised in order of declaration, and the two paths and
  // both environment guards are built from it; in reverse, the guards are destroyed before the
  // folder they point into.
  TempDir m_tmp;
  fs::path m_bin = m_tmp.path() / "bin";
  fs::path m_home = m_tmp.path() / "home";
  // The fakes come first; the system's folders are there for the tools the
  // fakes' scripts use.
  ScopedEnv m_path_env{"PATH", (m_bin.string() + ":/usr/bin:/bin").c_str()};
  // The report's import sources are looked for below HOME, so this keeps them inside the empty
  // test folder and away from the real user's data.
  ScopedEnv m_home_env{"HOME", m_home.c_str()};
};

TEST_F(DoctorTest, SearchPathAddsTheUsualFoldersOnceAfterPath) {
  const fs::path h = m_home;
  // PATH entries come back untouched, the repeated "/a" and the trailing slashes included. Only
  // the added folders are checked for repeats: "/usr/local/bin/" matches "/usr/local/bin" despite
  // its slash, so that folder is not added again at the end.
  EXPECT_EQ(drivers::search_dirs(env("/a:/b/:/a:/usr/local/bin/")),
            (std::vector<fs::path>{"/a", "/b/", "/a", "/usr/local/bin/", h / ".local/bin",
                                   h / ".cargo/bin", h / ".bun/bin", h / ".npm-global/bin",
                                   "/opt/homebrew/bin"}));
  // Without PATH only the added folders are left, and "/usr/local/bin", dropped above as a repeat,
  // now shows up in its place at the end.
  EXPECT_EQ(drivers::search_dirs(MapEnvironment({{"HOME", h.string()}})),
            (std::vector<fs::path>{h / ".local/bin", h / ".cargo/bin", h / ".bun/bin",
                                   h / ".npm-global/bin", "/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST_F(DoctorTest, FindsTheFirstExecutableFileAlongTheWidenedPath) {
  const fs::path second = m_tmp.path() / "second";
  const fs::path cargo = m_home / ".cargo/bin";
  fs::create_directories(second);
  fs::create_directories(cargo);
  // The cargo folder is left out of this PATH on purpose: it can be reached only as one of the
  // folders added from HOME.
  const MapEnvironment path = env(m_bin.string() + ":" + second.string());

  write_program(m_bin / "zav-both", "#!/bin/sh\n", 0644);  // not executable: passed over
  write_program(second / "zav-both", "#!/bin/sh\n");
  fs::create_directory(m_bin / "zav-dir");  // a folder is not a program
  write_program(cargo / "zav-dir", "#!/bin/sh\n");
  write_program(second / "zav-target", "#!/bin/sh\n");
  fs::create_symlink(second / "zav-target", m_bin / "zav-link");
  fs::create_symlink(m_tmp.path() / "gone", m_bin / "zav-dangling");

  EXPECT_EQ(drivers::find_program(path, "zav-both"), second / "zav-both");
  // A folder normally carries execute bits too, so a check of permissions alone would stop at the
  // one in `m_bin`. The search has to go on past it to the cargo folder.
  EXPECT_EQ(drivers::find_program(path, "zav-dir"), cargo / "zav-dir");
  // The path of the link itself is returned, not that of its target.
  EXPECT_EQ(drivers::find_program(path, "zav-link"), m_bin / "zav-link");
  EXPECT_EQ(drivers::find_program(path, "zav-dangling"), std::nullopt);
  EXPECT_EQ(drivers::find_program(path, "zav-nowhere"), std::nullopt);
}

TEST_F(DoctorTest, AProgramThatIsMissingOrCannotStartHasNoVersion) {
  EXPECT_EQ(probe(env(), "zav-nowhere", Harness::gemini),
            (HarnessProbe{Harness::gemini, false, std::nullopt, std::nullopt}));

  // The file exists and is executable, so it counts as found and keeps its path; starting it fails
  // because its interpreter does not exist, which leaves just the version empty.
  write_program(m_bin / "zav-broken", "#!/nonexistent/interpreter\n");
  EXPECT_EQ(probe(env(), "zav-broken", Harness::cursor),
            (HarnessProbe{Harness::cursor, true, (m_bin / "zav-broken").string(), std::nullopt}));

  // The exit status does not matter, and the argument is "--version".
  write_program(m_bin / "zav-picky",
                "#!/bin/sh\n[ \"$1\" = --version ] && echo \"picky 3\" && exit 3\necho wrong\n");
  EXPECT_EQ(probe(env(), "zav-picky", Harness::pi).version, "picky 3");
}

TEST_F(DoctorTest, ShellRowComesFromShellWithoutRunningIt) {
  // The execute bit is missing, yet the row below says the shell is there: for the shell it is
  // enough that the file exists, unlike in the program search.
  write_program(m_bin / "myshell", "#!/bin/sh\ntouch \"$0.ran\"\n", 0644);
  EXPECT_EQ(probe_shell(MapEnvironment({{"SHELL", (m_bin / "myshell").string()}})),
            (HarnessProbe{Harness::shell, true, (m_bin / "myshell").string(), std::nullopt}));
  EXPECT_EQ(probe_shell(MapEnvironment({{"SHELL", (m_bin / "nosuchshell").string()}})),
            (HarnessProbe{Harness::shell, false, (m_bin / "nosuchshell").string(), std::nullopt}));
  // An unset SHELL and one that is not valid UTF-8 both fall back to /bin/zsh. Whether that file
  // exists depends on the machine, so the expected flag is read from the disk.
  const bool zsh_exists = fs::exists("/bin/zsh");
  for (const MapEnvironment& shell : {MapEnvironment(), MapEnvironment({{"SHELL", "/bin/\xff"}})}) {
    EXPECT_EQ(probe_shell(shell),
              (HarnessProbe{Harness::shell, zsh_exists, "/bin/zsh", std::nullopt}));
  }
  EXPECT_FALSE(fs::exists(m_bin / "myshell.ran"));
}

// One report with every kind of program at once: each row stands on its own,
// the hanging ones are cut off together at the limit, and their helpers die
// with them.
TEST_F(DoctorTest, ReportProbesEveryHarnessAtOnceThenTheShellAndTheSources) {
  const std::string long_version(200, 'c');
  write_program(m_bin / "pi", "#!/bin/sh\necho 'pi 1.2.3'\n");
  write_program(m_bin / "hermes", "#!/bin/sh\necho 'Hermes Agent v0.4' >&2\nexit 1\n");
  write_program(m_bin / "claude", "#!/bin/sh\nprintf '\\n  \\r\\n2.0.1 (Claude Code)\\r\\n'\n");
  write_program(m_bin / "codex", "#!/bin/sh\necho '" + long_version + "'\n");
  write_program(m_bin / "gemini", "#!/bin/sh\nexit 0\n");
  // Hangs, with a helper in its group that keeps writing and holds the pipe.
  const std::string hang =
      "#!/bin/sh\n"
      "( while :; do echo tick >> \"$0.ticks\"; sleep 0.05; done ) &\n"
      "sleep 30\n";
  // In each copy "$0" is the script's own path, so the two hanging programs write to separate
  // files, cursor-agent.ticks and agy.ticks.
  write_program(m_bin / "cursor-agent", hang);
  write_program(m_bin / "agy", hang);
  write_program(m_bin / "fish", "#!/bin/sh\n");
  ScopedEnv shell("SHELL", (m_bin / "fish").c_str());

  // Declared before the state that is opened on it, so that it is destroyed after it.
  runtime::BlockingPool pool(8);
  auto state = app::open_state(m_tmp.path() / "data", pool);
  ASSERT_OK(state);
  const auto started = std::chrono::steady_clock::now();
  auto made = run_sync(report(*state));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_OK(made);

  auto row = [&](Harness harness, const char* program, std::optional<std::string> version) {
    return HarnessProbe{harness, true, (m_bin / program).string(), std::move(version)};
  };
  EXPECT_THAT(made->harnesses,
              ElementsAre(row(Harness::pi, "pi", "pi 1.2.3"),
                          row(Harness::hermes, "hermes", "Hermes Agent v0.4"),
                          row(Harness::claude, "claude", "2.0.1 (Claude Code)"),
                          row(Harness::codex, "codex", std::string(119, 'c') + "\xE2\x80\xA6"),
                          row(Harness::gemini, "gemini", std::nullopt),
                          row(Harness::cursor, "cursor-agent", std::nullopt),
                          row(Harness::antigravity, "agy", std::nullopt),
                          row(Harness::shell, "fish", std::nullopt)));
  // Two programs hang, so the report cannot be done before the limit has passed once. Waiting for
  // them in turn would take at least twice the limit, which the upper bound rules out as long as
  // the limit is three seconds or more.
  EXPECT_GE(took, k_probe_limit);
  EXPECT_LT(took, k_probe_limit + std::chrono::seconds(3)) << "the probes ran one after another";

  // The hanging programs' helpers were killed with them.
  const auto ticks = [&] { return fs::file_size(m_bin / "agy.ticks"); };
  // A live helper writes about every 50 ms, so it would add several lines during the 300 ms sleep.
  // `file_size` throws if the file does not exist, so the helper must have started for this check
  // to pass.
  const auto before = ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ticks(), before);

  // The version is written out here, so raising the daemon's version means changing this line as
  // well.
  EXPECT_EQ(made->daemon_version, "0.1.0");
  EXPECT_EQ(made->data_dir, (m_tmp.path() / "data").string());
  std::vector<ImportSource> sources;
  for (const auto& source : made->sources) {
    sources.push_back(source.source);
    EXPECT_FALSE(source.found);
    EXPECT_EQ(source.thread_count, 0u);
    EXPECT_EQ(source.last_import_at, std::nullopt);
  }
  EXPECT_THAT(sources,
              ElementsAre(ImportSource::pi, ImportSource::hermes, ImportSource::claude,
                          ImportSource::codex, ImportSource::varne, ImportSource::antigravity));
  // Taking the last source relies on the order checked just above, where antigravity comes last.
  EXPECT_EQ(made->sources.back().paths,
            std::vector<std::string>{(m_home / ".gemini/antigravity-cli").string()});
}

}  // namespace
}  // namespace zavd::doctor
