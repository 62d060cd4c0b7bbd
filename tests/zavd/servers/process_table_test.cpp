#include "zavd/servers/process_table.hpp"

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/utf8.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zavd::servers {

void PrintTo(const ProcessInfo& p, std::ostream* out) {
  *out << "{comm " << p.comm << ", args " << p.args << ", elapsed " << p.elapsed << ", rss "
       << p.rss << ", ppid " << p.ppid << "}";
}

namespace {

TEST(ProcessTableTest, EtimeForms) {
  const struct {
    const char* etime;
    uint64_t seconds;
  } cases[] = {
      {"1-02:03:04", 86400 + 2 * 3600 + 3 * 60 + 4},
      {"05:06", 306},
      {"01:02:03", 3723},
      {"00:07", 7},
      {"+05:+06", 306},
      // Days with a one-piece clock keep the days.
      {"2-05", 2 * 86400},
      {"1:2:3:4", 0},
      {"12", 0},
      {"", 0},
      {"garbage", 0},
      {"1-", 0},
      {"x-01:00", 0},
      {"-5:00", 0},
      {"05:", 0},
      {"05: 06", 0},
      {"+-5:00", 0},
      // Negative or overflowing totals read as unreadable.
      {"00:-70", 0},
      {"999999999999999999-00:00", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_etime(c.etime), c.seconds) << c.etime;
  }
}

TEST(ProcessTableTest, NumbersAndWords) {
  EXPECT_EQ(parse_u32("42"), 42u);
  EXPECT_EQ(parse_u32("+42"), 42u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "++1", "-1", "4294967296", " 1", "1x", "0x10"}) {
    EXPECT_EQ(parse_u32(bad), std::nullopt) << bad;
  }

  EXPECT_EQ(skip_fields("  12  34 rest of  it \n", 2), "rest of  it");
  EXPECT_EQ(skip_fields("one two", 5), "");
  EXPECT_EQ(skip_fields("\u3000a\u2003b c", 1), "b c");
  EXPECT_EQ(base_name("/usr/bin/node"), "node");
  EXPECT_EQ(base_name("node"), "node");
  EXPECT_EQ(base_name("dir/"), "");

  for (const char* yes :
       {"node", "Python3", "python3.12", "python", "python3.", "BEAM.SMP", "bun"}) {
    EXPECT_TRUE(is_runtime(yes)) << yes;
  }
  for (const char* no : {"python3-config", "pythonx", "nodejs", "", "java8", "npm"}) {
    EXPECT_FALSE(is_runtime(no)) << no;
  }
}

TEST(ProcessTableTest, ReadsBothListingsLineByLine) {
  // comm is the rest of the line, spaces and all; the args listing fills in
  // the pids the first one has and ignores the rest.
  const std::string stats =
      "    1     0 12-01:02:03  9876 /sbin/launchd\n"
      "  501     1    01:00  2048 /Applications/Visual Studio Code.app/Contents/MacOS/Electron\r\n"
      "\n"
      "  502   501    xx:yy    zz node\n"
      "  abc     1    01:00  100 bad-pid\n"
      "  503   501    01:00\n"
      "+504  +501   +00:09  +5 /bin/zsh\n";
  const std::string args =
      "    1 /sbin/launchd\n"
      "  501 /Applications/Visual Studio Code.app/Contents/MacOS/Electron --type=x\n"
      "  502 node  /srv/app/server.js   --port 8080  \n"
      "  999 not in the first listing\n"
      "  xyz junk\n";
  const ProcessTable table = parse_process_table(stats, args);

  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at(1),
            (ProcessInfo{"/sbin/launchd", "/sbin/launchd", 12 * 86400 + 3723, 9876, 0}));
  EXPECT_EQ(table.at(501).comm, "/Applications/Visual Studio Code.app/Contents/MacOS/Electron");
  EXPECT_EQ(table.at(501).args,
            "/Applications/Visual Studio Code.app/Contents/MacOS/Electron --type=x");
  EXPECT_EQ(table.at(501).elapsed, 60u);
  EXPECT_EQ(table.at(502),
            (ProcessInfo{"node", "node  /srv/app/server.js   --port 8080", 0, 0, 501}));
  EXPECT_EQ(table.at(504), (ProcessInfo{"/bin/zsh", "", 9, 5, 501}));
}

TEST(ProcessTableTest, AncestorsStopAtInitLoopsAndTheCap) {
  ProcessTable table;
  auto add = [&table](uint32_t pid, uint32_t ppid) { table[pid].ppid = ppid; };
  add(10, 20);
  add(20, 30);
  add(30, 1);
  EXPECT_EQ(ancestors(10, table), (std::vector<uint32_t>{20, 30}));
  EXPECT_EQ(ancestors(30, table), std::vector<uint32_t>{});
  EXPECT_EQ(ancestors(77, table), std::vector<uint32_t>{});

  // A parent missing from the table ends the chain after it.
  add(40, 41);
  EXPECT_EQ(ancestors(40, table), std::vector<uint32_t>{41});

  // A loop ends before repeating, and never lists the start.
  add(50, 51);
  add(51, 52);
  add(52, 51);
  EXPECT_EQ(ancestors(50, table), (std::vector<uint32_t>{51, 52}));
  add(60, 61);
  add(61, 60);
  EXPECT_EQ(ancestors(60, table), std::vector<uint32_t>{61});

  // A chain of 100 stops at 65.
  for (uint32_t pid = 1000; pid < 1100; ++pid) {
    add(pid, pid + 1);
  }
  const auto long_chain = ancestors(1000, table);
  ASSERT_EQ(long_chain.size(), 65u);
  EXPECT_EQ(long_chain.front(), 1001u);
  EXPECT_EQ(long_chain.back(), 1065u);
}

TEST(ProcessTableTest, SnapshotOfThisMachineNamesOurOwnExecutable) {
  auto table = process_table();
  ASSERT_OK(table);
  const auto self = table->find(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, table->end());
  EXPECT_EQ(self->second.ppid, static_cast<uint32_t>(::getppid()));
  // Longer than the 15-character task name, so read from the system.
  EXPECT_TRUE(self->second.comm.ends_with("/zavd_tests")) << self->second.comm;
  EXPECT_NE(self->second.args.find("zavd_tests"), std::string::npos);
  EXPECT_GT(self->second.rss, 0u);
  const auto chain = ancestors(static_cast<uint32_t>(::getpid()), *table);
  if (::getppid() >= 2) {
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), static_cast<uint32_t>(::getppid()));
  }
}

TEST(ProcessTableTest, MissingPsIsAnError) {
  zav_test::TempDir dir;
  Tools tools = system_tools();
  // Where the system's own table cannot be read, ps is all there is.
  tools.processes = nullptr;
  tools.ps = dir / "no-ps";
  EXPECT_FALSE(process_table(tools).ok());
}

// ps's state of `pid` ("" when ps lists nothing).
std::string ps_state(const Tools& tools, uint32_t pid) {
  auto stat = run_listing(tools, tools.ps, {"-o", "stat=", "-p", std::to_string(pid)});
  return stat.ok() ? std::string(zav_core::utf8::trim(*stat)) : "(ps failed)";
}

// Waits, however slowly a loaded machine gets there, until ps shows `pid`
// in `state`.
bool reaches(const Tools& tools, uint32_t pid, char state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ps_state(tools, pid).starts_with(state)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ProcessTableTest, TheSystemsOwnTableIsWhatPsShows) {
  // Both without the executable's path, so that each comm is the task name.
  Tools from_system = system_tools();
  from_system.executable = nullptr;
  if (!from_system.processes || !from_system.processes()) {
    GTEST_SKIP() << "this system has no process table to read without ps";
  }
  Tools from_ps = from_system;
  from_ps.processes = nullptr;
  // ps escapes text by its locale; the system's reads answer as a UTF-8 one.
  from_ps.environment = std::make_shared<zav_core::MapEnvironment>(
      std::map<std::string, std::string>{{"LC_ALL", "C.UTF-8"}});

  // A program that names its task with its second argument, says it is
  // ready, and sleeps. Its arguments hold what ps escapes (controls, a C1
  // control, a noncharacter, a code point past U+10FFFF, an overlong form, a
  // surrogate, and after a byte that leads nothing, everything past ASCII)
  // and what it keeps (a zero-width space, a letter holding the byte 0x9B),
  // blanks, an empty argument and a line break.
  zav_test::TempDir dir;
  const std::string script =
      "import ctypes, sys, time\n"
      "ctypes.CDLL(None).prctl(15, sys.argv[2].encode('utf-8', 'surrogateescape'), 0, 0, 0)\n"
      "open(sys.argv[1], 'w').close()\n"
      "time.sleep(120)\n";
  auto start = [&](const std::string& name, const std::vector<std::string>& rest) {
    const auto ready = dir / name;
    std::vector<std::string> args{"-c", script, ready.string(), "x\ty \xc3\xa9\x01"};
    args.insert(args.end(), rest.begin(), rest.end());
    auto child = std::make_unique<zav_test::ChildProcess>(
        "/usr/bin/python3", args, std::map<std::string, std::optional<std::string>>{},
        (dir / (name + ".err")).string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(ready)) << name << " never started";
    return child;
  };
  auto sleeping = start("sleeping", {"a\tb\x7f \xc2\x85 \xe2\x80\x8b \xf4\x8f\xbf\xbf "
                                     "\xf4\x90\x80\x80 \xe0\x80\x80 \xed\xa0\x80 \xc3\x9b",
                                     "x\ny", "", " lead", "\xff\t\x7f\xc3\xa9", "trail "});
  auto stopped = start("stopped", {});
  ::kill(stopped->pid(), SIGSTOP);
  ASSERT_TRUE(reaches(from_ps, static_cast<uint32_t>(stopped->pid()), 'T'));
  // Exited, not reaped: a zombie, whose command line ps makes from its name.
  pid_t zombie = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(::posix_spawn(&zombie, program, nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

  const auto before = std::chrono::steady_clock::now();
  const auto by_system = process_table(from_system);
  const auto by_ps = process_table(from_ps);
  // The seconds between the two reads, which a busy machine stretches.
  const auto apart = static_cast<uint64_t>(
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - before).count());
  ::waitpid(zombie, nullptr, 0);
  ASSERT_OK(by_system);
  ASSERT_OK(by_ps);
  const auto self = static_cast<uint32_t>(::getpid());
  std::vector<uint32_t> pids{self, static_cast<uint32_t>(sleeping->pid()),
                             static_cast<uint32_t>(stopped->pid()), static_cast<uint32_t>(zombie)};
  // A kernel thread, where the machine shows them: no command line at all.
  if (const auto kernel = by_ps->find(2); kernel != by_ps->end() && kernel->second.ppid == 0) {
    pids.push_back(2);
  }
  for (const uint32_t pid : pids) {
    SCOPED_TRACE(pid);
    ASSERT_TRUE(by_system->contains(pid));
    ASSERT_TRUE(by_ps->contains(pid));
    ProcessInfo system = by_system->at(pid);
    const ProcessInfo& ps = by_ps->at(pid);
    // A second may also turn within them.
    EXPECT_LE(std::max(system.elapsed, ps.elapsed) - std::min(system.elapsed, ps.elapsed),
              apart + 1)
        << "the reads took up to " << apart << " s";
    system.elapsed = ps.elapsed;
    // This process's memory moves as it runs; the others' stands still.
    if (pid == self) {
      system.rss = ps.rss;
    }
    EXPECT_EQ(system, ps);
  }
  // What ps made of them, so the comparison above is not of two empty texts.
  const auto& odd = by_system->at(static_cast<uint32_t>(sleeping->pid()));
  EXPECT_EQ(odd.comm, "x?y \u00e9?");
  EXPECT_TRUE(
      odd.args.ends_with(" x?y \u00e9? a?b? ? \u200b ? ? ??? ??? \u00db x y   lead ?..?? trail"))
      << odd.args;
  EXPECT_EQ(by_system->at(static_cast<uint32_t>(zombie)).args, "[true] <defunct>");
  EXPECT_GT(by_system->at(static_cast<uint32_t>(stopped->pid())).rss, 0u);
}

}  // namespace
}  // namespace zavd::servers
