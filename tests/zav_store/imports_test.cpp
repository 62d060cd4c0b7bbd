/*
 * Exercises the writing of scanned threads and agents into the store, with the projects and parent
 * links that come with them, and the records of import runs and daemon settings. A batch goes to
 * apply_import whole, often through the fixture's apply(), or in parts through a callback that
 * returns the next part, null at the end, or an error. Threads are matched by import key and
 * compared by fingerprint, which decides between added, updated and unchanged. Tests use exec() to
 * put rows into the state they need and scalar() to read the outcome.
 */
#include "store_fixture.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zav_core::store {
namespace {

using zav_protocol::types::DaemonSettings;
using zav_protocol::types::ImportSource;

using enum ImportOutcome;

class ImportTest : public StoreFixture {};

TEST_F(ImportTest, SameBatchTwiceIsAddedThenUnchanged) {
  std::vector<ImportedThread> batch = {imported_thread("s1"), imported_thread("s2"),
                                       imported_thread("s3")};
  // An empty fingerprint is an ordinary value: it is stored as such and equals itself on the
  // second pass, so s3 is unchanged too.
  batch[2].fingerprint = "";
  EXPECT_EQ(apply(batch), (std::vector<ImportOutcome>{added, added, added}));
  EXPECT_EQ(apply(batch), (std::vector<ImportOutcome>{unchanged, unchanged, unchanged}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads"), "3");

  auto fingerprints = store().fingerprints(ImportSource::codex);
  ASSERT_OK(fingerprints);
  EXPECT_EQ(*fingerprints,
            (Fingerprints{{"codex:s1", "fp-s1"}, {"codex:s2", "fp-s2"}, {"codex:s3", ""}}));
  // A source without rows gives an empty result, not an error.
  auto none = store().fingerprints(ImportSource::claude);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Up to a bound, a source's fingerprints are read whole; beyond it, not at
// all. Other sources' rows do not count.
TEST_F(ImportTest, FingerprintsUpToABoundComeWholeOrNotAtAll) {
  apply({imported_thread("s1"), imported_thread("s2"), imported_thread("s3")});
  // The bound is inclusive: three rows fit a bound of 3 but not one of 2.
  auto all = store().fingerprints_up_to(ImportSource::codex, 3);
  ASSERT_OK(all);
  ASSERT_TRUE(all->has_value());
  EXPECT_EQ(**all, *store().fingerprints(ImportSource::codex));
  auto too_many = store().fingerprints_up_to(ImportSource::codex, 2);
  ASSERT_OK(too_many);
  EXPECT_FALSE(too_many->has_value());
  // No rows fit even a bound of 0, so the result is present and empty; an absent result means too
  // many rows.
  auto none = store().fingerprints_up_to(ImportSource::claude, 0);
  ASSERT_OK(none);
  ASSERT_TRUE(none->has_value());
  EXPECT_TRUE((*none)->empty());
}

TEST_F(ImportTest, ChangedFingerprintUpdatesImportedFieldsAndKeepsTheOwners) {
  apply({imported_thread("s1"), imported_thread("parent")});
  // Fills by hand the columns an import must leave alone: model pick, agent, grants, assigner,
  // parent, status and group membership.
  exec(
      "INSERT INTO agents (id, name, harness, created_at, updated_at) VALUES ('a', 'x', 'pi', 1, "
      "1);"
      "INSERT INTO thread_groups (id, name, created_at, updated_at) VALUES ('g', 'G', 1, 1);"
      "UPDATE threads SET model_pick = 'opus', agent_id = 'a', grants = '{\"dirs\":[\"/d\"]}',"
      "  assigned_by = (SELECT id FROM threads WHERE session_id = 'parent'),"
      "  parent_id = (SELECT id FROM threads WHERE session_id = 'parent'),"
      "  status = 'done' WHERE session_id = 's1';"
      "INSERT INTO thread_group_members SELECT id, 'g', 1 FROM threads WHERE session_id = 's1';");
  // Every one of these is set, so the concatenation is never NULL.
  const std::string owner_fields =
      "SELECT id || model_pick || agent_id || grants || assigned_by || parent_id || status || "
      "import_source || import_key || "
      "(SELECT group_id FROM thread_group_members WHERE thread_id = threads.id) "
      "FROM threads WHERE session_id = 's1'";
  const std::string before = scalar(owner_fields);
  // One NULL operand would turn the whole concatenation into NULL, and the later comparison would
  // then prove nothing.
  ASSERT_NE(before, "NULL");

  // The record still carries the key codex:s1, so it meets the stored row although its source is
  // set to pi below. The new fingerprint is what makes it an update.
  ImportedThread changed = imported_thread("s1", 9000);
  changed.fingerprint = "fp-2";
  changed.title = "renamed";
  changed.model = "gpt-5";
  changed.message_count = 12;
  changed.project_root = "/p";
  changed.automated = true;
  changed.source = ImportSource::pi;  // the stored source is not rewritten
  EXPECT_EQ(apply({changed}), std::vector<ImportOutcome>{updated});

  EXPECT_EQ(scalar(owner_fields), before);
  // The project is looked up by path because its row is made by this same import.
  EXPECT_EQ(scalar("SELECT title || '|' || model || '|' || message_count || '|' || updated_at || "
                   "'|' || automated || '|' || fingerprint || '|' || "
                   "(SELECT root_path FROM projects WHERE id = project_id) "
                   "FROM threads WHERE session_id = 's1'"),
            "renamed|gpt-5|12|9000|1|fp-2|/p");
}

TEST_F(ImportTest, MissingStoredFingerprintAlwaysUpdates) {
  ImportedThread t = imported_thread("s1");
  t.fingerprint = "";
  apply({t});
  exec("UPDATE threads SET fingerprint = NULL");
  // A NULL fingerprint does not match even an empty one, so the row is updated. That update stores
  // the empty fingerprint, and the next pass finds the row unchanged.
  EXPECT_EQ(apply({t}), std::vector<ImportOutcome>{updated});
  EXPECT_EQ(apply({t}), std::vector<ImportOutcome>{unchanged});
}

TEST_F(ImportTest, ChildGetsItsParentWhenTheParentArrives) {
  ImportedThread child = imported_thread("child");
  child.parent_key = "codex:parent";
  ImportedThread orphan = imported_thread("orphan");
  orphan.parent_key = "codex:never";
  // A parent key that matches no stored thread is no error: the thread is added and its parent_id
  // stays NULL.
  EXPECT_EQ(apply({child, orphan}), (std::vector<ImportOutcome>{added, added}));
  EXPECT_EQ(scalar("SELECT parent_id FROM threads WHERE session_id = 'child'"), "NULL");

  // Within one batch, a parent after its child is linked too.
  ImportedThread sibling = imported_thread("sibling");
  sibling.parent_key = "codex:parent";
  // The parent's arrival links sibling from this batch and also child, which an earlier batch
  // stored.
  apply({sibling, imported_thread("parent")});
  const std::string parent = scalar("SELECT id FROM threads WHERE session_id = 'parent'");
  EXPECT_EQ(scalar("SELECT parent_id FROM threads WHERE session_id = 'child'"), parent);
  EXPECT_EQ(scalar("SELECT parent_id FROM threads WHERE session_id = 'sibling'"), parent);
  EXPECT_EQ(scalar("SELECT parent_id FROM threads WHERE session_id = 'orphan'"), "NULL");
  auto t = store().get_thread(parent);
  ASSERT_OK(t);
  // Counts child and sibling; orphan names a key that never arrives.
  EXPECT_EQ((*t)->child_count, 2u);

  // A link once made stays, even when the child later names another parent.
  child.fingerprint = "fp-2";
  // This key belongs to a stored thread, so the link could be changed. The new fingerprint makes
  // sure that the record is really written and not passed over as unchanged.
  child.parent_key = "codex:orphan";
  EXPECT_EQ(apply({child}), std::vector<ImportOutcome>{updated});
  EXPECT_EQ(scalar("SELECT parent_id FROM threads WHERE session_id = 'child'"), parent);
}

// The batch whole, then again in parts of one record each.
TEST_F(ImportTest, EveryChildInABatchGetsItsParentWhateverTheOrder) {
  // Session, its parent's session ("": none), fingerprint, and the parent its
  // row ends up linked to.
  struct Row {
    std::string session, parent, fingerprint, linked;
  };
  // Loops and a thread that is its own parent are linked as given; only a parent that is not there
  // leaves NULL.
  const std::vector<Row> rows = {
      {"grandchild", "child", "", "child"},
      {"child", "parent", "", "parent"},
      {"parent", "", "", "NULL"},
      {"loop-a", "loop-b", "", "loop-b"},
      {"loop-b", "loop-a", "", "loop-a"},
      {"self", "self", "", "self"},
      // A key met twice: its later row wins, parent included.
      {"twice", "parent", "", "child"},
      {"twice", "child", "fp-later", "child"},
      {"of-twice", "twice", "", "twice"},
      {"orphan", "never", "", "NULL"},
  };
  std::vector<ImportedThread> batch;
  for (const Row& row : rows) {
    ImportedThread t = imported_thread(row.session);
    if (!row.parent.empty()) {
      t.parent_key = "codex:" + row.parent;
    }
    // Without a fingerprint of its own, the second "twice" row would equal the first and be passed
    // over as unchanged, leaving "parent" as its parent.
    if (!row.fingerprint.empty()) {
      t.fingerprint = row.fingerprint;
    }
    batch.push_back(t);
  }
  for (const bool in_parts : {false, true}) {
    // Clears the first pass's rows, so that the links found after the second pass were made by it.
    exec("DELETE FROM threads");
    if (in_parts) {
      size_t at = 0;
      // Declared outside the callback because a pointer to it is returned: the part must outlive
      // the call. The next call overwrites it.
      std::optional<ImportPart> part;
      auto outcomes = store().apply_import([&]() -> Result<const ImportPart*> {
        // A null pointer ends the batch.
        if (at == batch.size()) {
          return nullptr;
        }
        part = ImportPart{{batch[at++]}, {}};
        return &*part;
      });
      ASSERT_OK(outcomes);
      // There is one outcome for each record, so the key met twice counts twice.
      EXPECT_EQ(outcomes->size(), batch.size());
    } else {
      apply(batch);
    }
    for (const Row& row : rows) {
      // The link is read back as the parent's session id, with a missing one turned into the text
      // NULL to match the table above.
      EXPECT_EQ(
          scalar("SELECT ifnull((SELECT p.session_id FROM threads p WHERE p.id = c.parent_id), "
                 "'NULL') FROM threads c WHERE c.session_id = '" +
                 row.session + "'"),
          row.linked)
          << row.session << (in_parts ? " in parts" : "");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  }
}

// Parts come from a scan still under way: written as they come, in one
// transaction, agents after the last; the scan's error undoes them all.
TEST_F(ImportTest, ABatchInPartsIsOneTransaction) {
  ImportedThread child = imported_thread("child");
  child.parent_key = "codex:parent";
  // The child comes one part before its parent, and "a" comes in both parts with the same
  // fingerprint, so its second record is unchanged.
  std::vector<ImportPart> parts = {
      {{imported_thread("a"), child}, {}},
      {{imported_thread("parent"), imported_thread("a")}, {imported_agent("x", "x")}},
  };
  size_t given = 0;
  std::optional<Error> fails;
  const Store::NextPart next = [&]() -> Result<const ImportPart*> {
    if (given < parts.size()) {
      return &parts[given++];
    }
    // The error comes only after both parts have been handed over, so there is work from each of
    // them to undo.
    if (fails) {
      return *fails;
    }
    return nullptr;
  };

  fails = Error("scan broke");
  auto failed = store().apply_import(next);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "scan broke");
  // The failed call must also close its transaction; one left open would take in whatever is
  // written next.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM threads) + (SELECT COUNT(*) FROM agents)"), "0");

  // Rewinds the callback, so the same parts are given again, this time ending with null.
  given = 0;
  fails.reset();
  auto outcomes = store().apply_import(next);
  ASSERT_OK(outcomes);
  // The outcomes run on across the parts in record order: a, child, parent, then a again.
  EXPECT_EQ(*outcomes, (std::vector<ImportOutcome>{added, added, added, unchanged}));
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM threads) || ' ' || (SELECT COUNT(*) FROM agents)"),
            "3 1");
  EXPECT_EQ(scalar("SELECT p.session_id FROM threads c JOIN threads p ON p.id = c.parent_id"),
            "parent");
}

// More new rows than go in at once: parents before and after their
// children and in loops, keys met twice, rows an earlier batch stored.
TEST_F(ImportTest, ALargeBatchWritesAsASmallOneDoes) {
  // Stored beforehand with the default fingerprint and no parent, so c5 and c6 are not new when
  // the large batch names them.
  apply({imported_thread("c5"), imported_thread("c6")});
  std::vector<ImportedThread> batch;
  const auto session = [](int i) { return fmt::format("c{}", i); };
  for (int i = 0; i < 3000; ++i) {
    batch.push_back(imported_thread(session(i)));
    if (i % 5 == 0) {
      // Spreads parents to both sides of their children: c0 names c3, which comes later, while
      // c430 names c13, because 430 * 7 + 3 = 3013 and 3013 % 3000 = 13.
      batch.back().parent_key = fmt::format("codex:{}", session((i * 7 + 3) % 3000));
    }
  }
  batch[6].fingerprint = "fp-changed";
  // This repeats c100 with another fingerprint and no parent, so it replaces the record at index
  // 100, parent included.
  batch.push_back(imported_thread("c100"));
  batch.back().fingerprint = "fp-late";
  // This repeats c2000 with the same fingerprint, so it is unchanged and the parent from its first
  // record stays.
  batch.push_back(imported_thread("c2000"));

  // Index 5 is unchanged although c5 now names a parent, since only the fingerprint is compared.
  // Indexes 3000 and 3001 are the two records appended after the loop.
  std::vector<ImportOutcome> expected(batch.size(), added);
  expected[5] = unchanged;
  expected[6] = updated;
  expected[3000] = updated;
  expected[3001] = unchanged;
  EXPECT_EQ(apply(batch), expected);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads"), "3000");
  // Keys sort as text, so the order is c100, c2000, c6.
  EXPECT_EQ(scalar("SELECT group_concat(fingerprint) FROM (SELECT fingerprint FROM threads "
                   "WHERE import_key IN ('codex:c6', 'codex:c100', 'codex:c2000') "
                   "ORDER BY import_key)"),
            "fp-late,fp-c2000,fp-changed");
  // IS NOT also compares NULL, so a thread left without its link would be counted; with <> such a
  // row would drop out and the check would miss it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads c WHERE parent_key IS NOT NULL AND parent_id IS "
                   "NOT (SELECT p.id FROM threads p WHERE p.import_key = c.parent_key)"),
            "0");
  // All 600 named a parent, less c5 (stored before without one, unchanged
  // since) and c100 (whose later record names none).
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads WHERE parent_id IS NOT NULL"), "598");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
}

// The batch's writer checks the rows it points at itself, once its last
// part is in: one that went missing meanwhile fails the whole batch.
TEST_F(ImportTest, ABatchWhoseReferencesWentMissingIsRefused) {
  // In turn, the project that parent points at and the thread that child points at are removed.
  for (const char* table : {"projects", "threads"}) {
    ImportedThread parent = imported_thread("parent");
    parent.project_root = "/p";
    ImportedThread child = imported_thread("child");
    child.parent_key = "codex:parent";
    std::vector<ImportPart> parts = {{{parent, child}, {}}, {{imported_thread("other")}, {}}};
    size_t given = 0;
    auto outcomes = store().apply_import([&]() -> Result<const ImportPart*> {
      // The count is 1 only on the second call, when the first part has been taken in and the
      // second not yet handed over.
      if (given == 1) {
        // Only the rows that point at it go, so that nothing else fails first.
        exec(std::string("DELETE FROM ") + table +
             (std::string_view(table) == "threads" ? " WHERE session_id = 'parent'" : ""));
      }
      return given < parts.size() ? &parts[given++] : nullptr;
    });
    ASSERT_FALSE(outcomes.ok()) << table;
    EXPECT_EQ(outcomes.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_FALSE(db().in_transaction());
    // The refusal undoes the whole batch, the thread "other" included, which also leaves the
    // tables empty for the next round.
    EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM threads) + (SELECT COUNT(*) FROM projects)"),
              "0");
  }
}

TEST_F(ImportTest, OneProjectPerRootAcrossTheBatchAndAfter) {
  ImportedThread a = imported_thread("a");
  ImportedThread b = imported_thread("b");
  ImportedThread c = imported_thread("c");
  // Two threads with the same root must share one project row.
  a.project_root = b.project_root = "/w/app";
  // The expected name is Tool: for a path inside an app bundle it comes from the bundle and not
  // from the last folder.
  c.project_root = "/w/Tool.app/Contents/Resources";
  apply({a, b, c, imported_thread("none")});
  // Paths compare byte by byte, so the capital T sorts before the small a.
  EXPECT_EQ(scalar("SELECT group_concat(name || '=' || root_path, ' ') FROM "
                   "(SELECT * FROM projects ORDER BY root_path)"),
            "Tool=/w/Tool.app/Contents/Resources app=/w/app");
  // COUNT(DISTINCT) skips NULL, so the thread without a project does not add to the 2.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT project_id) FROM threads"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads WHERE project_id IS NULL"), "1");

  ImportedThread d = imported_thread("d");
  d.project_root = "/w/app";
  // A later batch finds the stored project by its root and makes no second row.
  apply({d});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT project_id) FROM threads WHERE project_id IS NOT NULL"),
            "2");
}

TEST_F(ImportTest, AgentsAreUpsertedUnlessTheOwnerEditedThem) {
  ImportedAgent plain = imported_agent("plain", "codex (default)");
  ImportedAgent edited = imported_agent("edited", "reviewer");
  ImportedAgent hidden = imported_agent("hidden", "old");
  plain.autonomy = 7;  // not capped on import
  // Outcomes describe threads only, so a batch of agents alone returns none.
  EXPECT_TRUE(apply({}, {plain, edited, hidden}).empty());
  // The key is appended by the caller. COALESCE keeps a missing model from turning the whole row
  // text into NULL.
  const std::string agent_row =
      "SELECT name || '|' || COALESCE(model, '-') || '|' || autonomy || '|' || import_path || "
      "'|' || hidden FROM agents WHERE import_key = ";
  EXPECT_EQ(scalar(agent_row + "'codex:agent/plain'"), "codex (default)|-|7|/agents/plain.toml|0");
  const std::string plain_id =
      scalar("SELECT id FROM agents WHERE import_key = 'codex:agent/plain'");
  // One agent is marked as edited by the owner and another as hidden; plain stays as imported. The
  // values 5 and 90000 are put in so that an import overwriting either column would show.
  exec(
      "UPDATE agents SET user_edited = 1, name = 'mine' WHERE import_key = 'codex:agent/edited';"
      "UPDATE agents SET hidden = 1 WHERE import_key = 'codex:agent/hidden';"
      "UPDATE agents SET created_at = 5, compact_at = 90000");

  for (ImportedAgent* a : {&plain, &edited, &hidden}) {
    a->model = "gpt-5";
    a->import_path = "/moved";
    a->source = ImportSource::pi;
  }
  apply({}, {plain, edited, hidden});
  EXPECT_EQ(scalar(agent_row + "'codex:agent/plain'"), "codex (default)|gpt-5|7|/moved|0");
  // The edited agent takes nothing from the import, not even the new model or path.
  EXPECT_EQ(scalar(agent_row + "'codex:agent/edited'"), "mine|-|2|/agents/edited.toml|0");
  // Hiding does not stop updates: model and path change, and the agent stays hidden.
  EXPECT_EQ(scalar(agent_row + "'codex:agent/hidden'"), "old|gpt-5|2|/moved|1");
  // The same id shows that the row was updated in place and not deleted and made again.
  EXPECT_EQ(scalar("SELECT id FROM agents WHERE import_key = 'codex:agent/plain'"), plain_id);
  // Three matches mean that created_at, compact_at and the first source outlive the second import,
  // which named pi.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agents WHERE created_at = 5 AND compact_at = 90000 "
                   "AND import_source = 'codex'"),
            "3");
}

TEST_F(ImportTest, EmptyBatchStillLinksParents) {
  ImportedThread child = imported_thread("child");
  child.parent_key = "codex:parent";
  apply({child, imported_thread("parent")});
  // Removes the link but leaves the stored parent_key, from which an import without any records
  // must be able to make it again.
  exec("UPDATE threads SET parent_id = NULL");
  EXPECT_TRUE(apply({}).empty());
  EXPECT_EQ(scalar("SELECT parent_id IS NOT NULL FROM threads WHERE session_id = 'child'"), "1");
}

TEST_F(ImportTest, FailureInsideTheBatchRollsBackAndLaterWritesPersist) {
  // Refuses one thread by its title, so the failure comes from inside the batch's own writes.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON threads WHEN NEW.title = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // This record is acceptable, stands before the refused one and brings a project, so the zero
  // count below shows that neither its thread nor its project outlives the failure.
  ImportedThread fine = imported_thread("fine");
  fine.project_root = "/w/new";
  ImportedThread boom = imported_thread("boom");
  boom.title = "boom";

  auto failed =
      store().apply_import(std::vector{fine, boom}, std::vector{imported_agent("a", "a")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "refused by test");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM threads) + (SELECT COUNT(*) FROM projects) + "
                   "(SELECT COUNT(*) FROM agents)"),
            "0");

  // Neither refused nor swallowed into a transaction that never commits.
  EXPECT_EQ(apply({fine}), std::vector<ImportOutcome>{added});
  ASSERT_OK(store().set_settings(DaemonSettings{250000}));
  // A new connection sees only what was committed, so rows caught in a transaction still open
  // would be missing here.
  reopen();
  EXPECT_EQ(scalar("SELECT title FROM threads"), "title fine");
  EXPECT_EQ(scalar("SELECT root_path FROM projects"), "/w/new");
  auto settings = store().get_settings();
  ASSERT_OK(settings);
  EXPECT_EQ(*settings, DaemonSettings{250000});
}

// Imports commit without waiting for the disk (they are made again after a
// power loss) and read without the memory map; every other call must find
// both settings as they were once an import's call is over.
TEST_F(ImportTest, ImportsLeaveTheConnectionSettingsAsTheyFoundThem) {
  // Joins the three settings into one text, so that a change in any of them shows in a single
  // comparison.
  auto settings = [&] {
    return scalar("PRAGMA synchronous") + " " + scalar("PRAGMA mmap_size") + " " +
           scalar("PRAGMA foreign_keys");
  };
  const std::string before = settings();
  // In SQLite's terms: synchronous FULL, a memory map of 256 MiB, and foreign keys enforced. If
  // the starting values were already the import's own, the later comparisons would prove nothing.
  ASSERT_EQ(before, "2 268435456 1");
  EXPECT_EQ(apply({imported_thread("a")}), std::vector<ImportOutcome>{added});
  EXPECT_EQ(settings(), before);
  ASSERT_OK(store().fingerprints(ImportSource::codex));
  EXPECT_EQ(settings(), before);
  // Refuses any new thread, so that the way out through an error is checked as well.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON threads BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(store().apply_import(std::vector{imported_thread("b")}, {}).ok());
  EXPECT_EQ(settings(), before);
  auto run = store().begin_import_run(ImportSource::codex);
  ASSERT_OK(run);
  ASSERT_OK(store().finish_import_run(*run, "{}", std::nullopt));
  EXPECT_EQ(settings(), before);
}

TEST_F(ImportTest, ImportRunsRecordTheirEndAndOnlySuccessesCountAsLastImport) {
  auto last = store().last_import_at(ImportSource::codex);
  ASSERT_OK(last);
  EXPECT_EQ(*last, std::nullopt);

  auto failed = store().begin_import_run(ImportSource::codex);
  ASSERT_OK(failed);
  // The error text is what marks a run as failed; nullopt marks a success.
  ASSERT_OK(store().finish_import_run(*failed, "{}", "scan failed: boom"));
  // Never finished, as when a process stops midway: it must not count as an import either.
  auto unfinished = store().begin_import_run(ImportSource::codex);
  ASSERT_OK(unfinished);
  EXPECT_EQ(*unfinished, *failed + 1);
  last = store().last_import_at(ImportSource::codex);
  ASSERT_OK(last);
  EXPECT_EQ(*last, std::nullopt);

  auto good = store().begin_import_run(ImportSource::codex);
  ASSERT_OK(good);
  ASSERT_OK(store().finish_import_run(*good, R"({"threads":1})", std::nullopt));
  ASSERT_OK(store().finish_import_run(999, "{}", std::nullopt));  // no such run: no error
  last = store().last_import_at(ImportSource::codex);
  ASSERT_OK(last);
  ASSERT_TRUE(last->has_value());
  // The reported time is the run's end as stored in its row.
  EXPECT_EQ(scalar("SELECT finished_at FROM import_runs WHERE id = " + std::to_string(*good)),
            std::to_string(**last));
  // COALESCE shows missing statistics or errors as "-", so the unfinished run reads codex|-|-. Run
  // 999 appears nowhere, so finishing an unknown run adds no row.
  EXPECT_EQ(scalar("SELECT group_concat(source || '|' || COALESCE(stats_json, '-') || '|' || "
                   "COALESCE(error, '-'), ' / ') FROM import_runs"),
            R"(codex|{}|scan failed: boom / codex|-|- / codex|{"threads":1}|-)");
  // The time is kept per source: codex's success does not count for pi.
  auto other = store().last_import_at(ImportSource::pi);
  ASSERT_OK(other);
  EXPECT_EQ(*other, std::nullopt);
}

TEST_F(ImportTest, SourceCountsIncludeHiddenAgents) {
  ImportedThread pi_thread = imported_thread("p");
  pi_thread.source = ImportSource::pi;
  apply({imported_thread("a"), imported_thread("b"), pi_thread},
        {imported_agent("x", "x"), imported_agent("y", "y")});
  exec("UPDATE agents SET hidden = 1 WHERE name = 'y'");
  auto codex = store().source_counts(ImportSource::codex);
  ASSERT_OK(codex);
  // Threads first, then agents: the hidden y is still counted, which makes two of each.
  EXPECT_EQ(*codex, (SourceCounts{2, 2}));
  auto pi = store().source_counts(ImportSource::pi);
  ASSERT_OK(pi);
  EXPECT_EQ(*pi, (SourceCounts{1, 0}));
}

TEST_F(ImportTest, SettingsDefaultWithoutWritingAndUnreadableTextReadsAsDefault) {
  auto settings = store().get_settings();
  ASSERT_OK(settings);
  EXPECT_EQ(*settings, DaemonSettings{});
  // Reading the defaults must not store them.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings"), "0");

  ASSERT_OK(store().set_settings(DaemonSettings{120000}));
  ASSERT_OK(store().set_settings(DaemonSettings{130000}));
  // The second call replaces the first one's value under the same key.
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'daemon'"), R"({"compactAt":130000})");
  // Text that cannot be parsed gives the defaults and not an error, so a damaged row does not make
  // the call fail.
  exec("UPDATE settings SET value = 'not json'");
  settings = store().get_settings();
  ASSERT_OK(settings);
  EXPECT_EQ(*settings, DaemonSettings{});
}

}  // namespace
}  // namespace zav_core::store
