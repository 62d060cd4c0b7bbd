// A one-shot import starts again with allocator settings in the environment;
// the restarted process takes them out again, leaving what the caller had.

#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr const char* k_ours =
    "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=8388608:glibc.malloc.arena_max=6";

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

}  // namespace
