/*
 * Checks that the view of the process environment follows later changes while a map holds a fixed
 * set of variables, and that both tell an unset variable, nullopt, from one set to empty text.
 */
#include "zav_core/environment.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zav_core {
namespace {

using zav_test::ScopedEnv;

bool has_entry(const Environment& env, const std::string& entry) {
  const auto all = env.entries();
  return std::find(all.begin(), all.end(), entry) != all.end();
}

TEST(EnvironmentTest, TheProcessViewFollowsChangesToTheProcess) {
  const auto env = process_environment();
  EXPECT_EQ(env->get("ZAV_TEST_VARIABLE"), std::nullopt);
  {
    // The view was created before this change, so finding the variable proves that it is no copy
    // taken at creation.
    ScopedEnv set("ZAV_TEST_VARIABLE", "");
    EXPECT_EQ(env->get("ZAV_TEST_VARIABLE"), "");
    EXPECT_TRUE(has_entry(*env, "ZAV_TEST_VARIABLE="));
  }
  // A value may itself contain '=', so only the first one in an entry separates the name.
  ScopedEnv set("ZAV_TEST_VARIABLE", "a=b");
  EXPECT_EQ(env->get("ZAV_TEST_VARIABLE"), "a=b");
  EXPECT_TRUE(has_entry(*env, "ZAV_TEST_VARIABLE=a=b"));
}

TEST(EnvironmentTest, AMapHoldsExactlyItsVariables) {
  const MapEnvironment env({{"PATH", "/bin"}, {"EMPTY", ""}});
  EXPECT_EQ(env.get("PATH"), "/bin");
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.get("HOME"), std::nullopt);
  // Entries come out ordered by name, although PATH was given first.
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"EMPTY=", "PATH=/bin"}));
}

}  // namespace
}  // namespace zav_core
