#include "zavd/servers/process_table.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>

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
  tools.ps = dir / "no-ps";
  EXPECT_FALSE(process_table(tools).ok());
}

}  // namespace
}  // namespace zavd::servers
