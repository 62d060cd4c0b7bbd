/*
 * Checks by table how a folder path becomes a display name: usually its last component, with fixed
 * names for the temporary roots and the home folder, and the bundle's name for paths at or inside
 * an .app folder.
 */
#include "zav_core/store/projects.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zav_core::store {
namespace {

TEST(ProjectNameTest, NamesFoldersTheWayTheOwnerKnowsThem) {
  // The "~" cases depend on HOME, so it is fixed here.
  zav_test::ScopedEnv home("HOME", "/Users/me");
  struct Case {
    std::string root;
    std::string name;
  };
  // Of nested bundles the innermost gives the name, and the ending must be lower case. Invalid
  // bytes become U+FFFD, and such a name keeps its .app.
  const Case cases[] = {
      {"/private/tmp", "Temporary (/tmp)"},
      {"/private/tmp/x", "x"},
      {"/private/var/folders", "Temporary (system)"},
      {"/private/var/folders/ab", "ab"},
      {"/Users/me", "~"},
      {"/Users/me/", "~"},
      {"/Users/me/code/zav", "zav"},
      {"/Users/me/code/zav/", "zav"},
      {"/Applications/Foo.app/Contents/Resources", "Foo"},
      {"/x/Outer.app/Inner.app/Contents", "Inner"},
      {"/x/.app", ""},
      {"/x/Foo.APP", "Foo.APP"},
      {"/", "/"},
      {"/a/b/..", "/a/b/.."},
      {"", ""},
      {"/x/caf\xC3\xA9", "caf\xC3\xA9"},
      {"/x/bad\xFF", "bad\xEF\xBF\xBD"},
      {"/x/bad\xFF.app", "bad\xEF\xBF\xBD.app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project_name(c.root), c.name) << c.root;
  }
}

}  // namespace
}  // namespace zav_core::store
