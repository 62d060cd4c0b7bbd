// A one-shot import starts again with allocator settings in the environment;
// the restarted process takes them out again, leaving what the caller had.

#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* k_ours =
    "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=8388608:glibc.malloc.arena_max=6";

// When this test program is started again by an early restart below, it
// writes the GLIBC_TUNABLES and LANG it was given to the file named here and
// ends, before any test runs.
constexpr const char* k_probe = "ZAV_BATCH_PROBE";

const bool k_probed = [] {
  if (const char* out = std::getenv(k_probe)) {
    const char* value = std::getenv("GLIBC_TUNABLES");
    const char* lang = std::getenv("LANG");
    std::ofstream(out) << "started again with " << (value ? value : "(unset)") << ", LANG "
                       << (lang ? lang : "(unset)");
    std::_Exit(0);
  }
  return false;
}();

struct Case {
  std::optional<std::string> before;
  bool restarted;
  std::optional<std::string> after;
};

TEST(BatchStartTest, TheRestartsSettingsLeaveTheEnvironmentAndTheCallersStay) {
  const std::string ours = k_ours;
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {"glibc.malloc.check=0", false, "glibc.malloc.check=0"},
      {ours, true, std::nullopt},
      {"glibc.malloc.check=0:" + ours, true, "glibc.malloc.check=0"},
  };
  const char* saved = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.before) {
      ::setenv("GLIBC_TUNABLES", c.before->c_str(), 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    EXPECT_EQ(platform::started_for_batch(), c.restarted) << c.before.value_or("(unset)");
    const char* now = std::getenv("GLIBC_TUNABLES");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after)
        << c.before.value_or("(unset)");
  }
  if (keep) {
    ::setenv("GLIBC_TUNABLES", keep->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

// The early restart runs before the C library sees the environment, so it
// builds the new one itself: the caller's variables and settings stay, ours
// are added once, and a process that already has them is not restarted.
TEST(BatchStartTest, AnEarlyRestartAddsTheSettingsOnce) {
  const std::string ours = k_ours;
  struct EarlyCase {
    std::optional<std::string> before;
    std::string seen;
  };
  const EarlyCase cases[] = {
      {std::nullopt, "started again with " + ours + ", LANG C"},
      {"glibc.malloc.check=0", "started again with glibc.malloc.check=0:" + ours + ", LANG C"},
      {ours, "not started again"},
      {"glibc.malloc.check=0:" + ours, "not started again"},
  };
  const std::string out = ::testing::TempDir() + "batch_probe_" + std::to_string(::getpid());
  for (const EarlyCase& c : cases) {
    std::vector<std::string> variables = {std::string(k_probe) + "=" + out, "LANG=C"};
    if (c.before) {
      variables.push_back("GLIBC_TUNABLES=" + *c.before);
    }
    std::vector<char*> envp;
    for (auto& v : variables) {
      envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    std::string self = "batch_start_probe";
    char* argv[] = {self.data(), nullptr};
    ::unlink(out.c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::restart_for_batch_early(argv, envp.data());
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const char text[] = "not started again";
      (void)!::write(fd, text, sizeof text - 1);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ostringstream seen;
    seen << std::ifstream(out).rdbuf();
    EXPECT_EQ(seen.str(), c.seen) << c.before.value_or("(unset)");
  }
  ::unlink(out.c_str());
}

}  // namespace
