/*
 * Checks how a project folder gets its display name, and how projects are created, listed and
 * looked up. The name cases call project_name directly with HOME pinned. The rest run on the
 * fixture's fresh database: threads come in through apply, folders through create_project, and
 * some rows are then adjusted with plain SQL. The listing is compared as one string, so a wrong
 * order, count or time shows in a single assertion.
 */
#include "zav_store/projects.hpp"

#include "store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/calls.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zav_core::store {
namespace {

TEST(ProjectNameTest, NamesFoldersTheWayTheOwnerKnowsThem) {
  zav_test::ScopedEnv home("HOME", "/Users/me");
  struct Case {
    std::string root;
    std::string name;
  };
  // The innermost bundle wins, so /x/Outer.app/Inner.app/Contents gives Inner. The suffix match is
  // case-sensitive, so Foo.APP keeps its full name. A path ending in .. comes back whole, and a
  // byte that is not valid UTF-8 turns into U+FFFD, written here as its three bytes EF BF BD.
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

using zav_protocol::types::Project;

class ProjectTest : public StoreFixture {
 protected:
  // "name:threads/automated@last" per listed project, in order.
  std::string listed() {
    auto projects = store().list_projects();
    EXPECT_TRUE(projects.ok()) << projects.error().debug();
    std::string out;
    for (const Project& p : projects.ok() ? *projects : std::vector<Project>{}) {
      out += fmt::format("{}{}:{}/{}@{}", out.empty() ? "" : " ", p.name, p.thread_count,
                         p.automated_count,
                         p.last_activity_at ? std::to_string(*p.last_activity_at) : "-");
    }
    return out;
  }

  Project create(const std::string& root, const std::optional<std::string>& name) {
    auto project = store().create_project(root, name);
    EXPECT_TRUE(project.ok()) << project.error().debug();
    return project.ok() ? *project : Project{};
  }
};

TEST_F(ProjectTest, OwnersProjectsComeBeforeThoseOnlyAutomationsTouch) {
  auto thread = [](const std::string& key, const std::string& root, int64_t at, bool automated) {
    ImportedThread t = imported_thread(key, at);
    t.project_root = root;
    t.automated = automated;
    return t;
  };
  // Two threads share /w/mixed, which makes it 1/1 with the later time, 8000. bot has the newest
  // activity, 9000, yet must come last because its one thread is automated.
  apply({thread("o", "/w/old", 1000, false), thread("b", "/w/bot", 9000, true),
         thread("m1", "/w/mixed", 500, false), thread("m2", "/w/mixed", 8000, true)});
  create("/w/added", std::nullopt);
  // Without a thread, a project is ranked by its creation time: 5000 puts it between mixed at 8000
  // and old at 1000, though its activity prints as "-".
  exec("UPDATE projects SET created_at = 5000 WHERE root_path = '/w/added'");
  ASSERT_OK(ensure_project(db(), zav_core::SystemClock(), "/w/unused"));

  EXPECT_EQ(listed(), "mixed:1/1@8000 added:0/0@- old:1/0@1000 bot:0/1@9000");
}

TEST_F(ProjectTest, CreatingAddsTheFolderAndRenamesOnlyWithANameGiven) {
  ImportedThread t = imported_thread("t", 100);
  t.project_root = "/w/old";
  apply({t});
  struct Case {
    std::string root;
    std::optional<std::string> name;
    std::string listed_name;
  };
  const Case cases[] = {
      {"/w/new", std::nullopt, "new"},  {"/w/old", "  Legacy\t", "Legacy"},
      {"/w/old", " \n ", "Legacy"},     {"/w/old", std::nullopt, "Legacy"},
      {"/w/old/", std::nullopt, "old"},  // stored as given: another project
  };
  // The cases build on each other: the name Legacy, set by the second, has to survive the blank
  // and the absent name after it.
  for (const Case& c : cases) {
    Project p = create(c.root, c.name);
    EXPECT_EQ(p.name, c.listed_name) << c.root;
    EXPECT_EQ(p.root_path, c.root);
    std::optional<std::string> root;
    ASSERT_OK(store().project_root(p.id, root));
    EXPECT_EQ(root, c.root);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) || '/' || SUM(user_added) FROM projects"), "3/3");

  // Listed or not, project_root finds a project; the listing-based lookup
  // does not see one that has no thread and was not added.
  const std::string unused_id = scalar("SELECT id FROM projects WHERE root_path = '/w/new'");
  exec("UPDATE projects SET user_added = 0 WHERE root_path = '/w/new'");
  // Starts with a value so that a lookup that finds nothing is seen to clear it.
  std::optional<std::string> root = "stale";
  ASSERT_OK(listed_project_root(store(), unused_id, root));
  EXPECT_EQ(root, std::nullopt);
  ASSERT_OK(store().project_root(unused_id, root));
  EXPECT_EQ(root, "/w/new");
  ASSERT_OK(listed_project_root(
      store(), scalar("SELECT id FROM projects WHERE root_path = '/w/old'"), root));
  EXPECT_EQ(root, "/w/old");
  ASSERT_OK(store().project_root("no-such-project", root));
  EXPECT_EQ(root, std::nullopt);

  // Undoes the flag as soon as create_project sets it. The new project then has neither a thread
  // nor the flag, so it is not listed, and the call must report that as an error.
  exec(
      "CREATE TRIGGER unadd AFTER UPDATE OF user_added ON projects "
      "BEGIN UPDATE projects SET user_added = 0 WHERE id = NEW.id; END");
  auto vanished = store().create_project("/w/ghost", std::nullopt);
  ASSERT_FALSE(vanished.ok());
  EXPECT_EQ(vanished.error().one_line(), "project vanished");
}

}  // namespace
}  // namespace zav_core::store
