#include "zavd/process/process.hpp"

#include "zav_core/environment.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

namespace process = zavd::process;

// Everything the child writes to the master until it has written `want`, or
// two seconds have passed.
std::string read_until(process::Fd& master, const std::string& want) {
  std::string seen;
  char buffer[256];
  while (seen.find(want) == std::string::npos) {
    pollfd p{master.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) {
      break;
    }
    const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

TEST(PtySpawnTest, TheChildLeadsItsSessionOnThePtyAndDiesWithItsHandle) {
  const zav_core::MapEnvironment environment{{"GREETING", "inherited"}};
  auto pty = process::Pty::open(80, 24);
  ASSERT_TRUE(pty.ok()) << pty.error().one_line();
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo \"$GREETING $EXTRA\"; exec sleep 30"};
  command.env = {{"EXTRA", "set"}};
  auto child = process::ChildProcess::spawn_on_pty(command, environment, *pty);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const pid_t pid = child->pid();
  EXPECT_NE(read_until(pty->master(), "inherited set").find("inherited set"), std::string::npos);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::getpgid(pid), pid);

  // Dropping the handle kills and reaps it: its pid is gone at once.
  { auto dropped = std::move(*child); }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
