/*
 * Runs the store's thread calls against a database file and compares the records, pages, totals
 * and grants that come back with values worked out by hand. Tests bring threads in through apply
 * or plain SQL, alter rows with exec, and read them back through the store, often by way of get
 * and listed. Steps within a test build on what earlier SQL left in the tables, so their order
 * matters. ThreadListTest adds a fixed set of eight threads for the filter cases, while the tests
 * of remembered totals repeat a query around a write to catch a stale count.
 */
#include "store_fixture.hpp"
#include "zav_store/rows.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zav_core::store {
namespace {

using zav_protocol::params::ThreadsListParams;
using zav_protocol::types::Grants;
using zav_protocol::types::Harness;
using zav_protocol::types::ImportRef;
using zav_protocol::types::ImportSource;
using zav_protocol::types::SessionRef;
using zav_protocol::types::Thread;
using zav_protocol::types::ThreadStatus;

// Both helpers return values, and gtest's ASSERT macros need a void function, so they use EXPECT:
// a failure is recorded and the test carries on with an empty result.
class ThreadsTest : public StoreFixture {
 protected:
  // Takes the short key and adds the prefix of the import key, so "s1" finds the thread stored
  // under "codex:s1". A read that fails and a thread that is absent are reported separately.
  Thread get(const std::string& key) {
    auto thread = store().thread_by_import_key("codex:" + key);
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // good result.
    EXPECT_TRUE(thread.ok()) << thread.error().debug();
    EXPECT_TRUE(thread.ok() && thread->has_value()) << key;
    // Testing both levels again avoids dereferencing an error or an empty optional after a failed
    // check.
    return thread.ok() && thread->has_value() ? **thread : Thread{};
  }

  // Titles of the page, with the total, as "total: title title ...".
  std::string listed(const ThreadsListParams& filter) {
    auto page = store().list_threads(filter);
    EXPECT_TRUE(page.ok()) << page.error().debug();
    if (!page.ok()) {
      // No expected listing equals an empty string, since even one without matches reads "0:". The
      // comparison in the test therefore fails as well.
      return "";
    }
    // The total is the store's own count, not the number of titles that follow, so a count that
    // disagrees with the page shows up in the string.
    std::string out = std::to_string(page->total) + ":";
    for (const Thread& t : page->items) {
      out += " " + t.title;
    }
    return out;
  }
};

// Fills the optional import fields so that a value decoded from the wrong column shows as a
// difference. Later steps change the same row by SQL to reach values that the import did not set.
TEST_F(ThreadsTest, RowDecodesIntoTheThreadRecord) {
  ImportedThread in = imported_thread("s1", 5000);
  in.cwd = "/w/app";
  in.project_root = "/w/app";
  in.model = "gpt-5";
  in.session_home = "/h";
  in.session_profile = "work";
  in.message_count = 4;
  apply({in});
  Thread t = get("s1");

  // The id and project id are copied from the row because the store picks them. The comparison of
  // whole records proves nothing about those two, so they get checks of their own below.
  Thread expected;
  expected.id = t.id;
  expected.harness = Harness::codex;
  expected.title = "title s1";
  expected.project_id = t.project_id;
  expected.cwd = "/w/app";
  expected.model = "gpt-5";
  expected.status = ThreadStatus::idle;
  expected.session = SessionRef{Harness::codex, "s1", "/sessions/s1.jsonl", "/h", "work"};
  expected.message_count = 4;
  // The fixture sets the creation time ten before the update time it is given, so 5000 goes with
  // 4990.
  expected.created_at = 4990;
  expected.updated_at = 5000;
  expected.imported_from = ImportRef{ImportSource::codex, "codex:s1", "/sessions/s1.jsonl"};
  EXPECT_EQ(t, expected);
  EXPECT_EQ(t.id.size(), 26u);
  EXPECT_EQ(scalar("SELECT root_path FROM projects WHERE id = '" + t.project_id.value_or("") + "'"),
            "/w/app");
  auto by_id = store().get_thread(t.id);
  ASSERT_OK(by_id);
  EXPECT_EQ(*by_id, std::optional<Thread>(expected));

  // The owner's pick shows as the model until it is cleared.
  exec("UPDATE threads SET model_pick = 'opus', status = 'needs-input', assigned_by = id");
  // assigned_by was set to the thread's own id, which gives the check a known value without a
  // second thread.
  t = get("s1");
  EXPECT_EQ(t.model, "opus");
  EXPECT_EQ(t.status, ThreadStatus::needs_input);
  EXPECT_EQ(t.assigned_by, t.id);
  std::optional<std::string> pick;
  ASSERT_OK(store().thread_model_pick(t.id, pick));
  EXPECT_EQ(pick, "opus");
  exec("UPDATE threads SET model_pick = NULL, status = 'Running'");
  // 'Running' with a capital is not a known status and reads as idle. Unlike an unknown harness,
  // it does not fail the read. Clearing the pick brings back the imported model.
  t = get("s1");
  EXPECT_EQ(t.model, "gpt-5");
  EXPECT_EQ(t.status, ThreadStatus::idle);
  // pick still holds "opus" here, so finding it empty afterwards shows that the call resets its
  // output for an unknown thread instead of leaving the old value.
  ASSERT_OK(store().thread_model_pick("nope", pick));
  EXPECT_EQ(pick, std::nullopt);

  // A missing thread is a successful read with no value, not an error.
  auto missing = store().get_thread("nope");
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(ThreadsTest, ImportReferenceNeedsAKnownSourceAndAKey) {
  apply({imported_thread("s1")});
  // The last case clears the import key, so the thread has to be read by its id from here on.
  const std::string id = get("s1").id;
  struct Case {
    std::string set;
    std::optional<ImportRef> expected;
  };
  // The cases run on one row with no reset in between. The path cleared by the first stays
  // cleared, which is why the second also expects an empty one. The last puts a known source back,
  // leaving the absent key as the only reason for no reference.
  const Case cases[] = {
      {"import_path = NULL", ImportRef{ImportSource::codex, "codex:s1", ""}},
      {"import_source = 'varne'", ImportRef{ImportSource::varne, "codex:s1", ""}},
      {"import_source = 'Codex'", std::nullopt},
      {"import_source = NULL", std::nullopt},
      {"import_source = 'codex', import_key = NULL", std::nullopt},
  };
  for (const Case& c : cases) {
    exec("UPDATE threads SET " + c.set);
    auto t = store().get_thread(id);
    ASSERT_OK(t);
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ((*t)->imported_from, c.expected) << c.set;
  }
}

TEST_F(ThreadsTest, BadRowsFailTheReadAndTheWholeList) {
  apply({imported_thread("s1", 1), imported_thread("s2", 2)});
  // Only s1 is damaged. The list still fails as a whole, though s2 is sound: a bad row is reported
  // and not skipped.
  exec("UPDATE threads SET harness = 'vim' WHERE session_id = 's1'");
  auto t = store().thread_by_import_key("codex:s1");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "unknown harness vim");
  auto page = store().list_threads({});
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message(), "unknown harness vim");

  // The harness is mended in the same statement, so the next error can come only from the time.
  // SQLite keeps 'soon' as text even in an integer column, because it does not convert to a
  // number.
  exec("UPDATE threads SET harness = 'codex', created_at = 'soon' WHERE session_id = 's1'");
  t = store().thread_by_import_key("codex:s1");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "column 14 (created_at): expected integer, found text");
}

// Threads by key, each updated later than the one before, so every list
// reads newest first:
//   a1 a2(automated)   project /p/a
//   b1 (claude)        project /p/b
//   c1(automated) c2   children of a1, project /p/a
//   d1                 run by the coordinator agent
//   g1                 in a group
//   e1                 run by another agent, cwd /work/special
class ThreadListTest : public ThreadsTest {
 protected:
  void SetUp() override {
    ThreadsTest::SetUp();
    std::vector<ImportedThread> batch;
    int64_t at = 100;
    for (const char* key : {"a1", "a2", "b1", "c1", "c2", "d1", "g1", "e1"}) {
      // at grows before it is passed, so a1 gets 200, a2 gets 300 and so on up to e1 with 900. No
      // two times are equal, which keeps the expected order free of ties.
      ImportedThread t = imported_thread(key, at += 100);
      t.title = key;
      batch.push_back(t);
    }
    // The indexes follow the key list above: 0 is a1, 1 is a2, 2 is b1, 3 is c1, 4 is c2 and 7 is
    // e1. A key inserted in the middle shifts them all.
    batch[0].project_root = batch[1].project_root = "/p/a";
    batch[3].project_root = batch[4].project_root = "/p/a";
    batch[1].automated = batch[3].automated = true;
    batch[2].project_root = "/p/b";
    batch[2].harness = Harness::claude;
    // The parent is named by its full import key, not by the short key used in the list.
    batch[3].parent_key = batch[4].parent_key = "codex:a1";
    batch[7].cwd = "/work/special";
    apply(batch);
    // Agents and groups are added by SQL after the import, since the statements look the threads
    // up by title. The agent with import key 'zav:desk' is the one the coordinator filter looks
    // for; 'other' is there to show that having an agent is not enough.
    exec(
        "INSERT INTO agents (id, name, harness, import_key, created_at, updated_at) VALUES "
        "('desk', 'tavo', 'claude', 'zav:desk', 1, 1), ('other', 'x', 'pi', 'pi:x', 1, 1);"
        "UPDATE threads SET agent_id = 'desk' WHERE title = 'd1';"
        "UPDATE threads SET agent_id = 'other' WHERE title = 'e1';"
        "INSERT INTO thread_groups (id, name, created_at, updated_at) VALUES ('g', 'G', 1, 1);"
        "INSERT INTO thread_group_members SELECT id, 'g', 1 FROM threads WHERE title = 'g1';");
    // The store picks these ids during the import, so they can be read only now. The filter cases
    // need them for project and parent.
    m_project_a = get("a1").project_id.value_or("");
    m_a1 = get("a1").id;
  }
  std::string m_project_a;
  std::string m_a1;
};

TEST_F(ThreadListTest, EveryFilterPartNarrowsTheList) {
  struct Case {
    const char* name;
    ThreadsListParams filter;
    std::string expected;
  };
  // Starts from a default filter and changes only what the case names, so that every other part
  // keeps its default.
  auto with = [](auto change) {
    ThreadsListParams f;
    change(f);
    return f;
  };
  // Two of the eight threads, a2 and c1, are automated, so the default list has six. Asking for
  // the children of a1 brings c1 back without the flag, while a project filter alone still hides
  // a2 and c1. The case for not coordinator keeps threads with no agent as well as e1, whose agent
  // is another.
  const Case cases[] = {
      {"none: no automated threads", {}, "6: e1 g1 d1 c2 b1 a1"},
      {"include automated", with([](auto& f) { f.include_automated = true; }),
       "8: e1 g1 d1 c2 c1 b1 a2 a1"},
      {"include automated false", with([](auto& f) { f.include_automated = false; }),
       "6: e1 g1 d1 c2 b1 a1"},
      {"project", with([&](auto& f) { f.project_id = m_project_a; }), "2: c2 a1"},
      {"children include automated ones", with([&](auto& f) { f.parent_id = m_a1; }), "2: c2 c1"},
      {"top level", with([](auto& f) { f.top_level = true; }), "5: e1 g1 d1 b1 a1"},
      {"top level with automated", with([](auto& f) {
         // Six threads have no parent once automated ones count. c1 is automated too, but stays
         // out because a1 is its parent.
         f.top_level = true;
         f.include_automated = true;
       }),
       "6: e1 g1 d1 b1 a2 a1"},
      {"harness", with([](auto& f) { f.harness = Harness::claude; }), "1: b1"},
      {"coordinator", with([](auto& f) { f.coordinator = true; }), "1: d1"},
      {"not coordinator", with([](auto& f) { f.coordinator = false; }), "5: e1 g1 c2 b1 a1"},
      {"ungrouped", with([](auto& f) { f.ungrouped = true; }), "5: e1 d1 c2 b1 a1"},
      {"query on title, any ASCII case", with([](auto& f) { f.query = " B1\n"; }), "1: b1"},
      {"query on folder", with([](auto& f) { f.query = "SPECIAL"; }), "1: e1"},
      {"query of white space only", with([](auto& f) { f.query = " \t\u3000"; }),
       "6: e1 g1 d1 c2 b1 a1"},
      {"query within a project", with([&](auto& f) {
         // The capital matches c1 and c2 in either case, and c1 then drops out as automated.
         f.project_id = m_project_a;
         f.query = "C";
       }),
       "1: c2"},
      {"parts combine", with([&](auto& f) {
         // The project holds a1, a2, c1 and c2. Top level removes the two children, and the flag
         // keeps a2, so every part has an effect on the result.
         f.project_id = m_project_a;
         f.include_automated = true;
         f.top_level = true;
       }),
       "2: a2 a1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed(c.filter), c.expected) << c.name;
  }
}

TEST_F(ThreadsTest, QueryMatchesPercentUnderscoreAndBackslashLiterally) {
  std::vector<ImportedThread> batch;
  int64_t at = 0;
  // The titles come in near pairs, so that a wildcard reading of the query would pull in the wrong
  // one: "a_b" with "axb", "100% done" with "100 done".
  for (const char* title : {R"(50%_\ off)", "50%_x off", "50x_\\ off", "500 off", "a_b", "axb",
                            "100% done", "100 done"}) {
    ImportedThread t = imported_thread(title, ++at);
    t.title = title;
    batch.push_back(t);
  }
  ImportedThread in_folder = imported_thread("folder", ++at);
  // The title holds none of the searched characters, so this thread can be found only through its
  // folder.
  in_folder.title = "plain";
  in_folder.cwd = R"(/x/50%_\ off)";
  batch.push_back(in_folder);
  apply(batch);

  struct Case {
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {R"(%_\)", R"(2: plain 50%_\ off)"},
      {"0%", R"(4: plain 100% done 50%_x off 50%_\ off)"},
      {"a_b", "1: a_b"},
      {R"(\)", R"(3: plain 50x_\ off 50%_\ off)"},
  };
  for (const Case& c : cases) {
    ThreadsListParams filter;
    filter.query = c.query;
    EXPECT_EQ(listed(filter), c.expected) << c.query;
  }
}

// SQLite refuses LIKE patterns of 50,000 bytes or more; such a query is still
// a valid search and finds what a short one would.
TEST_F(ThreadsTest, AQueryLongerThanSqlitesPatternLimitStillSearches) {
  // At 60,000 bytes the run alone is over the limit, so each query below that contains it is too.
  const std::string run(60'000, 'q');
  std::vector<ImportedThread> batch;
  for (const char* key : {"long", "folder", "short"}) {
    batch.push_back(imported_thread(key, static_cast<int64_t>(batch.size() + 1)));
    batch.back().title = key;
  }
  // The run sits in a title here and in a folder below, followed by wildcard characters. The third
  // thread has no run, so a query that matched everything would show it.
  batch[0].title = "Long " + run + "%_ end";
  batch[1].cwd = "/x/" + run + "%_";
  apply(batch);

  struct Case {
    std::string query;
    std::string expected;
  };
  // The queries beginning with "LONG " or finishing in " END" fit only the title and differ from
  // it in case, so the long search must ignore ASCII case as the short one does. The row of z
  // shows that a long query can also find nothing.
  const Case cases[] = {
      {run, "2: folder " + batch[0].title},
      {"LONG " + run, "1: " + batch[0].title},
      {run + "%_", "2: folder " + batch[0].title},
      {run + "%_ END", "1: " + batch[0].title},
      {std::string(60'000, 'z'), "0:"},
  };
  for (const Case& c : cases) {
    ThreadsListParams filter;
    filter.query = c.query;
    // The label gives the first ten characters and the length, enough to tell the cases apart.
    EXPECT_EQ(listed(filter), c.expected) << c.query.substr(0, 10) << "… of " << c.query.size();
  }
}

TEST_F(ThreadsTest, PageSizeIsCappedAndTotalCountsEveryMatch) {
  std::vector<ImportedThread> batch;
  // Thread i is updated at time i, so times run from 0 to 1004 and the item at offset n has time
  // 1004 - n.
  for (int i = 0; i < 1005; ++i) {
    // fmt, as g++ 12 at -O3 warns falsely (-Wrestrict) on "s" + std::to_string(i).
    batch.push_back(imported_thread(fmt::format("s{}", i), i));
  }
  apply(batch);

  struct Case {
    std::optional<uint32_t> limit;
    std::optional<uint32_t> offset;
    size_t items;
    // Left at -1 where the page is empty, as the check on times is then skipped.
    int64_t first_updated;
  };
  // A page without a limit has 200 items, and a limit of 5000 is cut to 1000. Zero is kept as a
  // real limit and gives no items. At offset 1000 five threads remain, the first with time 4. The
  // last offset is beyond a signed 32-bit integer and must still count as far past the end.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 200, 1004},
      {5000, std::nullopt, 1000, 1004},
      {0, std::nullopt, 0, -1},
      {10, 1000, 5, 4},
      {std::nullopt, 1003, 2, 1},
      {std::nullopt, 4000000000u, 0, -1},
  };
  for (const Case& c : cases) {
    ThreadsListParams filter;
    filter.limit = c.limit;
    filter.offset = c.offset;
    auto page = store().list_threads(filter);
    ASSERT_OK(page);
    EXPECT_EQ(page->total, 1005u);
    // The offset comes back as asked, even when it lies past the last match.
    EXPECT_EQ(page->offset, c.offset.value_or(0));
    // The size must be right before front() is used below, as that is undefined on an empty page.
    ASSERT_EQ(page->items.size(), c.items) << c.limit.value_or(0) << " " << c.offset.value_or(0);
    if (c.items > 0) {
      EXPECT_EQ(page->items.front().updated_at, c.first_updated);
      // The strict comparison needs two or more items, which each page that is not empty has here;
      // the smallest holds two.
      EXPECT_GT(page->items.front().updated_at, page->items.back().updated_at);
    }
  }
}

// The total is remembered between calls with the same filter; any change to
// the file, from this connection or another, must show in the next count.
TEST_F(ThreadsTest, RepeatedTotalFollowsEveryChange) {
  apply({imported_thread("a", 1), imported_thread("b", 2)});
  EXPECT_EQ(listed({}), "2: title b title a");
  EXPECT_EQ(listed({}), "2: title b title a");

  apply({imported_thread("c", 3)});
  EXPECT_EQ(listed({}), "3: title c title b title a");

  // A change rolled back leaves the count as it was.
  {
    // tx is never committed, so leaving this block rolls the DELETE back before the next listing.
    auto tx = Transaction::begin(db());
    ASSERT_OK(tx);
    ASSERT_OK(db().execute("DELETE FROM threads"));
  }
  EXPECT_EQ(listed({}), "3: title c title b title a");

  // The second store opens its own connection to the same file. The first store is not told of the
  // write below and has to notice it through the database.
  auto other = Store::open(db_path());
  ASSERT_OK(other);
  ASSERT_OK(other->database().execute("UPDATE threads SET automated = 1 WHERE title = 'title b'"));
  EXPECT_EQ(listed({}), "2: title c title a");

  // Differs from the default filter only in this flag. Reading 3 and then 2 again shows that one
  // filter's total is not handed out for another.
  ThreadsListParams all;
  all.include_automated = true;
  EXPECT_EQ(listed(all), "3: title c title b title a");
  EXPECT_EQ(listed({}), "2: title c title a");
}

// The remembered total outlives changes no filter reads (a turn moving a
// thread's time and status); each change some filter does read must show.
TEST_F(ThreadsTest, RememberedTotalFollowsEachChangeAFilterReads) {
  apply({imported_thread("a", 1), imported_thread("b", 2), imported_thread("c", 3)});
  exec(
      "INSERT INTO agents (id, name, harness, created_at, updated_at) VALUES ('ag', 'n', "
      "'codex', 0, 0)");
  exec("INSERT INTO thread_groups (id, name, created_at, updated_at) VALUES ('g', 'g', 0, 0)");
  exec("UPDATE threads SET agent_id = 'ag' WHERE title = 'title a'");
  // The ids are taken before the loop because the change statements are formatted with them up
  // front.
  const std::string a_id = get("a").id;
  const std::string b_id = get("b").id;

  ThreadsListParams by_title;
  by_title.query = "title b";
  ThreadsListParams by_harness;
  by_harness.harness = Harness::codex;
  ThreadsListParams ungrouped;
  ungrouped.ungrouped = true;
  ThreadsListParams coordinator;
  coordinator.coordinator = true;
  ThreadsListParams top_level;
  top_level.top_level = true;
  ThreadsListParams in_project;
  // No project "p" exists until its own case inserts it. Until then the filter is valid and counts
  // 0.
  in_project.project_id = "p";
  struct Case {
    const char* what;
    ThreadsListParams filter;
    std::string change;
    uint32_t before;
    uint32_t after;
  };
  // The changes pile up, so each starting count depends on the cases before it. Thread c leaves
  // the default list once it is automated, which is why ungrouped starts at 2 and not 3. Deleting
  // the group frees its member again, from 1 to 2. A case that is moved or added shifts the counts
  // after it.
  const std::vector<Case> cases{
      {"turn", {}, "UPDATE threads SET updated_at = 9, status = 'running'", 3, 3},
      {"title", by_title, "UPDATE threads SET title = 'x' WHERE title = 'title b'", 1, 0},
      {"harness", by_harness, "UPDATE threads SET harness = 'pi' WHERE title = 'title c'", 3, 2},
      {"automated", {}, "UPDATE threads SET automated = 1 WHERE title = 'title c'", 3, 2},
      {"group joined", ungrouped,
       fmt::format("INSERT INTO thread_group_members VALUES ('{}', 'g', 0)", a_id), 2, 1},
      {"group deleted", ungrouped, "DELETE FROM thread_groups", 1, 2},
      {"agent keyed", coordinator, "UPDATE agents SET import_key = 'zav:desk'", 0, 1},
      {"agent unkeyed", coordinator, "UPDATE agents SET import_key = NULL", 1, 0},
      {"parent", top_level,
       fmt::format("UPDATE threads SET parent_id = '{}' WHERE id = '{}'", a_id, b_id), 2, 1},
      {"project", in_project,
       "INSERT INTO projects (id, root_path, name, created_at, updated_at) "
       "VALUES ('p', '/p', 'p', 0, 0); UPDATE threads SET project_id = 'p'",
       0, 2},
      {"removed", {}, fmt::format("DELETE FROM threads WHERE id = '{}'", b_id), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second round asks for a total that may already be remembered, so both ways of getting it
    // are compared before the change.
    for (int twice = 0; twice < 2; ++twice) {
      auto page = store().list_threads(c.filter);
      ASSERT_OK(page);
      EXPECT_EQ(page->total, c.before);
    }
    exec(c.change);
    auto page = store().list_threads(c.filter);
    ASSERT_OK(page);
    EXPECT_EQ(page->total, c.after);
  }
}

// A big project's total is reached through the indexes where that is cheaper;
// whatever the row ids and flags, it must be the plain count.
TEST_F(ThreadsTest, AProjectsTotalIsThePlainCountHoweverItIsReached) {
  // project and automated are pasted in as SQL expressions, not values. They may use the row
  // number i, and a plain string needs its own SQL quotes, as in "'q'".
  const auto add = [&](int from, int to, const std::string& project, const std::string& automated) {
    exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO threads (id, harness, title, session_id, created_at, updated_at, "
        "project_id, automated) SELECT 't' || i, 'codex', 'title ' || i, 's' || i, i, i, {}, {} "
        "FROM n",
        from, to, project, automated));
  };
  exec(
      "INSERT INTO projects (id, name, root_path, created_at, updated_at) "
      "VALUES ('p', 'p', '/p', 0, 0), ('q', 'q', '/q', 0, 0)");
  // Every fourth row goes to q, leaving 2250 in p. Of the 428 multiples of 7, 107 are also
  // multiples of 4, so 321 automated rows fall in p and its plain count is 1929.
  add(1, 3000, "IIF(i % 4 = 0, 'q', 'p')", "IIF(i % 7 = 0, 1, 0)");
  ThreadsListParams in_p;
  in_p.project_id = "p";
  // One item is enough, since the total does not depend on the page size.
  in_p.limit = 1;
  // Counts the same rows with a direct query, so the expected number follows each change to the
  // table.
  const auto expect_plain = [&](const char* what) {
    auto page = store().list_threads(in_p);
    ASSERT_OK(page);
    EXPECT_EQ(std::to_string(page->total),
              scalar("SELECT COUNT(*) FROM threads WHERE project_id = 'p' AND automated = 0"))
        << what;
  };
  expect_plain("dense row ids");
  exec("UPDATE threads SET automated = -2 WHERE id IN ('t1', 't2', 't4')");
  // t1 and t2 are in p and were not automated, so the count falls from 1929 to 1927. A total that
  // took away only flags equal to 1 would be two too high; t4 belongs to q.
  expect_plain("flags other than 1");
  exec("UPDATE threads SET rowid = rowid + 1000000000 WHERE rowid % 5 = 0");
  expect_plain("row ids far apart");
  exec(
      "UPDATE threads SET rowid = -9223372036854775808 WHERE id = 't1';"
      "UPDATE threads SET rowid = 9223372036854775807 WHERE id = 't2'");
  // These are the two ends of the signed 64-bit range, where adding or subtracting one to step
  // past a row id would overflow.
  expect_plain("the lowest and the highest row id");
  // With the highest row id taken, SQLite gives new rows unused ids picked at random. All 5000
  // belong to q, so the count for p must not move.
  add(3001, 8000, "'q'", "1");
  expect_plain("far more automated threads than the project has");
}

TEST_F(ThreadsTest, GrantsMergeWithoutRepeatsInOrder) {
  apply({imported_thread("s1")});
  const std::string id = get("s1").id;
  auto grants = store().thread_grants(id);
  ASSERT_OK(grants);
  EXPECT_EQ(*grants, Grants{});

  exec(R"sql(UPDATE threads SET grants = '{"dirs":["/a"],"rules":["Bash(ls)"]}')sql");
  // Merging keeps the stored order and appends what is new: "/b" is added once, while "/a" and the
  // second "/b" are already there.
  auto merged = store().add_thread_grants(id, Grants{{"/b", "/a", "/b"}, {"Read"}});
  ASSERT_OK(merged);
  EXPECT_EQ(*merged, (Grants{{"/a", "/b"}, {"Bash(ls)", "Read"}}));
  EXPECT_EQ(scalar("SELECT grants FROM threads"),
            R"json({"dirs":["/a","/b"],"rules":["Bash(ls)","Read"]})json");

  // Unreadable grants read as none and are replaced by the next merge.
  exec("UPDATE threads SET grants = '{\"dirs\":'");
  // The text is JSON cut off after a key, and reading it must succeed with nothing granted.
  grants = store().thread_grants(id);
  ASSERT_OK(grants);
  EXPECT_EQ(*grants, Grants{});
  ASSERT_OK(store().add_thread_grants(id, Grants{{"/c"}, {}}));
  EXPECT_EQ(scalar("SELECT grants FROM threads"), R"({"dirs":["/c"],"rules":[]})");

  // An unknown thread writes nothing but still answers the merge.
  merged = store().add_thread_grants("nope", Grants{{"/x", "/x"}, {}});
  ASSERT_OK(merged);
  EXPECT_EQ(*merged, (Grants{{"/x"}, {}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads WHERE grants LIKE '%/x%'"), "0");
}

// The child count compares c.parent_id with the id of the alias passed in, so a query using these
// columns must give threads that alias. The COALESCE puts the owner's pick ahead of the imported
// model.
TEST(ThreadColsTest, QualifiesEveryColumnAndAddsTheChildCount) {
  const std::string cols = thread_cols("t");
  EXPECT_TRUE(
      cols.starts_with("t.id, t.harness, t.title, t.project_id, t.cwd, "
                       "COALESCE(t.model_pick, t.model), t.agent_id, "))
      << cols;
  EXPECT_TRUE(cols.ends_with(
      "t.automated, t.assigned_by, (SELECT COUNT(*) FROM threads c WHERE c.parent_id = t.id)"))
      << cols;
}

}  // namespace
}  // namespace zav_core::store
