/*
 * Exercises thread groups: naming, pinning, membership, list order and deletion, and the combined
 * call that creates a group and fills it. Threads are put in through the fixture's import helper,
 * then moved between groups through the store. GroupTest's listed() flattens the groups and their
 * threads into one string, so a single comparison checks order and membership together. Creation
 * times are rewritten with exec() where the order depends on them.
 */
#include "store_fixture.hpp"
#include "zav_store/calls.hpp"
#include "zav_store/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zav_core::store {
namespace {

using zav_protocol::params::GroupCreateParams;
using zav_protocol::types::Group;
using zav_protocol::types::Thread;

class GroupTest : public StoreFixture {
 protected:
  // A failure is recorded without stopping the test, and the empty string stands in for the id.
  std::string create(const std::string& name, bool pinned = false) {
    auto id = store().create_group(name, pinned);
    EXPECT_TRUE(id.ok()) << id.error().debug();
    return id.ok() ? *id : "";
  }

  // Thread ids are made by the store, so tests name threads by session and look the id up here.
  std::string thread_id(const std::string& session) {
    return scalar("SELECT id FROM threads WHERE session_id = '" + session + "'");
  }

  // A session starting with "?" is passed on unchanged as an id, which lets a test name a thread
  // that does not exist. False without a recorded failure means that the store answered false.
  bool add(const std::string& group, const std::vector<std::string>& sessions) {
    std::vector<std::string> ids;
    for (const std::string& s : sessions) {
      ids.push_back(s.starts_with("?") ? s : thread_id(s));
    }
    auto added = store().add_to_group(group, ids);
    EXPECT_TRUE(added.ok()) << added.error().debug();
    return added.ok() && *added;
  }

  // "name[session session] name[]" in list order.
  std::string listed() {
    auto groups = store().list_groups();
    EXPECT_TRUE(groups.ok()) << groups.error().debug();
    std::string out;
    // A failed listing loops over an empty vector, so the result is an empty string beside the
    // recorded failure.
    for (const Group& g : groups.ok() ? *groups : std::vector<Group>{}) {
      out += (out.empty() ? "" : " ") + g.name + "[";
      for (const Thread& t : g.threads) {
        out += (out.ends_with("[") ? "" : " ") + t.session.session_id;
      }
      out += "]";
    }
    return out;
  }
};

TEST_F(GroupTest, NamesAreTrimmedAndCutToSixtyCodePointsOrRefusedWhenBlank) {
  // Four bytes but one code point, so 70 of them (280 bytes) must be cut to 60 (240 bytes).
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  std::string seventy_emoji;
  std::string sixty_emoji;
  for (int i = 0; i < 70; ++i) {
    seventy_emoji += emoji;
    if (i < 60) {
      sixty_emoji += emoji;
    }
  }
  struct Case {
    std::string given;
    std::string stored;  // empty: refused
  };
  const Case cases[] = {
      {"  Work \t\n", "Work"},
      {"\xE3\x80\x80Tokyo\xC2\xA0", "Tokyo"},  // ideographic space, no-break space
      {std::string(61, 'x'), std::string(60, 'x')},
      {std::string(60, 'x') + "  ", std::string(60, 'x')},
      {seventy_emoji, sixty_emoji},
      {"   ", ""},
      {"\xE2\x80\x83", ""},  // em space
      {"", ""},
  };
  const std::string existing = create("existing");
  for (const Case& c : cases) {
    auto created = store().create_group(c.given, false);
    auto renamed = store().update_group(existing, c.given, std::nullopt);
    if (c.stored.empty()) {
      ASSERT_FALSE(created.ok()) << c.given;
      EXPECT_EQ(created.error().one_line(), "a group needs a name");
      ASSERT_FALSE(renamed.ok()) << c.given;
      EXPECT_EQ(renamed.error().one_line(), "a group needs a name");
      EXPECT_EQ(scalar("SELECT name FROM thread_groups WHERE id = '" + existing + "'"), "existing");
      continue;
    }
    ASSERT_OK(created);
    EXPECT_EQ(scalar("SELECT name FROM thread_groups WHERE id = '" + *created + "'"), c.stored);
    ASSERT_OK(renamed);
    EXPECT_EQ(scalar("SELECT name FROM thread_groups WHERE id = '" + existing + "'"), c.stored);
    // Puts the name back, so that a later refused rename can be seen to have left it alone.
    exec("UPDATE thread_groups SET name = 'existing' WHERE id = '" + existing + "'");
  }
  // Five accepted names and the existing group make 6; refused ones leave no row. Two of the five
  // are the same sixty x's, so names need not be unique.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thread_groups"), "6");
}

TEST_F(GroupTest, ThreadsMoveBetweenGroupsAndListNewestFirst) {
  apply({imported_thread("old", 1000), imported_thread("new", 3000), imported_thread("mid", 2000),
         imported_thread("loose", 4000)});
  const std::string a = create("A");
  const std::string b = create("B");
  // Unpinned groups are listed oldest first, so B now comes before A although it was made later.
  exec("UPDATE thread_groups SET created_at = 1 WHERE name = 'B'");
  const std::string pinned = create("P", true);

  // The unknown thread is skipped; the others are added and the call still reports true.
  EXPECT_TRUE(add(a, {"old", "new", "?no-such-thread", "mid"}));
  EXPECT_EQ(listed(), "P[] B[] A[new mid old]");
  // Adding a thread to a group takes it out of the one it was in, so mid leaves A.
  EXPECT_TRUE(add(b, {"mid"}));
  EXPECT_TRUE(add(pinned, {"old"}));
  EXPECT_EQ(listed(), "P[old] B[mid] A[new]");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thread_group_members"), "3");
  // An unknown group gives false, not an error.
  EXPECT_FALSE(add("no-such-group", {"loose"}));

  ASSERT_OK(store().remove_from_group(thread_id("new")));
  ASSERT_OK(store().remove_from_group(thread_id("loose")));  // in no group
  EXPECT_EQ(listed(), "P[old] B[mid] A[]");

  // Neither field given: only updated_at moves.
  exec("UPDATE thread_groups SET updated_at = 0");
  auto touched = store().update_group(b, std::nullopt, std::nullopt);
  ASSERT_OK(touched);
  EXPECT_TRUE(*touched);
  // Name B, pinned 0 and a true comparison join to "B01".
  EXPECT_EQ(scalar("SELECT name || pinned || (updated_at > 0) FROM thread_groups WHERE name = 'B'"),
            "B01");
  // Both B and P are pinned now, and B leads because its created_at is 1.
  auto pin = store().update_group(b, std::nullopt, true);
  ASSERT_OK(pin);
  EXPECT_EQ(listed(), "B[mid] P[old] A[]");
  auto unknown = store().update_group("no-such-group", "x", false);
  ASSERT_OK(unknown);
  EXPECT_FALSE(*unknown);

  for (bool expected : {true, false}) {
    auto deleted = store().delete_group(b);
    ASSERT_OK(deleted);
    EXPECT_EQ(*deleted, expected);
  }
  // Deleting B drops mid's membership but not the thread: four threads stay, and only old in P is
  // still a member.
  EXPECT_EQ(listed(), "P[old] A[]");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads"), "4");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thread_group_members"), "1");
}

TEST_F(GroupTest, CreatingWithThreadsKeepsTheGroupWhenTheThreadsCannotBeAdded) {
  apply({imported_thread("t")});
  GroupCreateParams empty;
  empty.name = "empty";
  ASSERT_OK(create_group_with_threads(store(), empty));
  // Makes the first group the oldest, so the unpinned "kept" must be listed after it.
  exec("UPDATE thread_groups SET created_at = 1");
  GroupCreateParams full;
  full.name = "full";
  full.pinned = true;
  full.thread_ids = std::vector<std::string>{thread_id("t")};
  ASSERT_OK(create_group_with_threads(store(), full));
  EXPECT_EQ(listed(), "full[t] empty[]");

  // Lets the group row in but refuses the membership row, so the call fails at its second step.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON thread_group_members "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  full.name = "kept";
  full.pinned = false;
  auto failed = create_group_with_threads(store(), full);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().one_line(), "refused by test");
  // The new group stays, empty, although the call failed, and t is still in its former group.
  EXPECT_EQ(listed(), "full[t] empty[] kept[]");
}

}  // namespace
}  // namespace zav_core::store
