/*
 * Checks how agent rows in the store react to their three writers: the owner saving, an import
 * refreshing, and the daemon upserting its built-in coordinator. The tests write through the store
 * or raw SQL, then read back through the store or a scalar query. Two flags on the row tie the
 * cases together. A save by the owner marks the row as edited, which stops later refreshes, and a
 * delete hides a row that has an import key so that a refresh can't bring it back. The last tests
 * plant malformed rows to see which reads skip them and which fail.
 */
#include "store_fixture.hpp"
#include "zav_store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zav_core::store {
namespace {

using zav_protocol::params::AgentSaveParams;
using zav_protocol::types::Agent;
using zav_protocol::types::Harness;
using zav_protocol::types::ImportRef;
using zav_protocol::types::ImportSource;

class AgentTest : public StoreFixture {
 protected:
  // A failed save is recorded and gives a blank Agent, so the test goes on. The streamed error is
  // evaluated only when the check fails, which is when there is an error to read.
  Agent save(const AgentSaveParams& params) {
    auto saved = store().save_agent(params);
    EXPECT_TRUE(saved.ok()) << saved.error().debug();
    return saved.ok() ? *saved : Agent{};
  }

  // Empty means that no row has this id; a failed read returns the same but also fails the test.
  // Hidden agents are found here, unlike in list_agents.
  std::optional<Agent> get(const std::string& id) {
    auto agent = store().get_agent(id);
    EXPECT_TRUE(agent.ok()) << agent.error().debug();
    return agent.ok() ? *agent : std::nullopt;
  }

  // Names of `list_agents`, space-separated.
  std::string listed() {
    // Names stay in the store's order, so tests check that along with the names.
    auto agents = store().list_agents();
    EXPECT_TRUE(agents.ok()) << agents.error().debug();
    std::string out;
    for (const Agent& a : agents.ok() ? *agents : std::vector<Agent>{}) {
      out += (out.empty() ? "" : " ") + a.name;
    }
    return out;
  }

  // Gives "none" while no coordinator is stored. A hidden coordinator still counts.
  std::string coordinator() {
    std::optional<std::string> id;
    EXPECT_OK(store().coordinator_id(id));
    return id.value_or("none");
  }
};

// Builds what the daemon hands to upsert_builtin_agent. The harness_profile is taken when the row
// is created and left alone on later refreshes, and a compact_at of 1 would show up at once if it
// were stored.
Agent desk_profile(const std::string& name, const std::string& model) {
  Agent a;
  a.name = name;
  a.harness = Harness::claude;
  a.model = model;
  a.role = "coordinator";
  a.autonomy = 5;  // the daemon's own choice: not capped
  a.harness_profile = "desk";
  a.compact_at = 1;      // ignored
  a.coordinator = true;  // ignored
  return a;
}

TEST_F(AgentTest, SaveCreatesThenOverwritesEveryField) {
  AgentSaveParams params;
  params.name = "reviewer";
  params.harness = Harness::codex;
  params.model = "gpt-5";
  params.effort = "high";
  params.role = "reviews";
  params.instructions = "be brief";
  params.cwd = "/w";
  // Above the limit for a saved agent, so it is stored as 3.
  params.autonomy = 7;
  params.harness_profile = "work";
  params.compact_at = 200000;
  Agent created = save(params);

  Agent expected;
  // The store makes up the id, so it is the one field copied from the result.
  expected.id = created.id;
  expected.name = "reviewer";
  expected.harness = Harness::codex;
  expected.model = "gpt-5";
  expected.effort = "high";
  expected.role = "reviews";
  expected.instructions = "be brief";
  expected.cwd = "/w";
  expected.autonomy = 3;
  expected.harness_profile = "work";
  expected.compact_at = 200000;
  EXPECT_EQ(created, expected);
  EXPECT_EQ(created.id.size(), 26u);
  EXPECT_EQ(get(created.id), expected);
  // Three columns in one string: user_edited is 1, hidden is 0, and "-" stands for no import key.
  EXPECT_EQ(scalar("SELECT user_edited || hidden || COALESCE(import_key, '-') FROM agents"), "10-");

  // An update writes every field: what is left out is cleared.
  AgentSaveParams update;
  update.id = created.id;
  update.name = "renamed";
  update.harness = Harness::pi;
  update.autonomy = 2;
  Agent updated = save(update);
  Agent bare;
  bare.id = created.id;
  bare.name = "renamed";
  bare.harness = Harness::pi;
  bare.autonomy = 2;
  EXPECT_EQ(updated, bare);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agents"), "1");

  // An id that isn't stored is an error. The save doesn't fall back to creating a row, so the
  // count stays at 1.
  update.id = "nobody";
  auto missing = store().save_agent(update);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "no agent nobody");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agents"), "1");
}

TEST_F(AgentTest, SavingAnImportedAgentKeepsItsImportButStopsRefreshes) {
  ImportedAgent imported = imported_agent("x", "codex (default)");
  apply({}, {imported});
  const std::string id = scalar("SELECT id FROM agents");
  AgentSaveParams params;
  params.id = id;
  params.name = "mine";
  params.harness = Harness::codex;
  Agent saved = save(params);
  // The import reference outlives the owner's save and still names the source, key and path.
  EXPECT_EQ(saved.imported_from,
            (ImportRef{ImportSource::codex, "codex:agent/x", "/agents/x.toml"}));

  imported.name = "theirs";
  apply({}, {imported});
  EXPECT_EQ(get(id)->name, "mine");
}

TEST_F(AgentTest, DeleteHidesAgentsWithAnImportKeyAndRemovesTheOwnersOwn) {
  apply({imported_thread("t1"), imported_thread("t2")}, {imported_agent("x", "imported")});
  ASSERT_OK(store().upsert_builtin_agent(k_coordinator_key, desk_profile("desk", "opus")));
  AgentSaveParams own;
  own.name = "own";
  own.harness = Harness::codex;
  const std::string own_id = save(own).id;
  // The list isn't in order of creation, since the imported agent was stored first.
  ASSERT_EQ(listed(), "desk imported own");

  const std::string imported_id = scalar("SELECT id FROM agents WHERE name = 'imported'");
  const std::string desk_id = scalar("SELECT id FROM agents WHERE name = 'desk'");
  // t1 runs under the coordinator, t2 under the owner's own agent.
  ASSERT_OK(
      store().set_thread_agent(scalar("SELECT id FROM threads WHERE session_id = 't1'"), desk_id));
  ASSERT_OK(
      store().set_thread_agent(scalar("SELECT id FROM threads WHERE session_id = 't2'"), own_id));

  struct Case {
    std::string id;
    bool kept;  // hidden rather than removed
  };
  for (const Case& c : {Case{imported_id, true}, Case{desk_id, true}, Case{own_id, false}}) {
    auto deleted = store().delete_agent(c.id);
    ASSERT_OK(deleted);
    EXPECT_TRUE(*deleted) << c.id;
    // get_agent finds a hidden row by its id, which tells a kept agent from a removed one although
    // both have left the list.
    EXPECT_EQ(get(c.id).has_value(), c.kept) << c.id;
  }
  EXPECT_EQ(listed(), "");
  // Hiding the coordinator doesn't unset it; its id is still found.
  EXPECT_EQ(coordinator(), desk_id);
  // Only the removed agent's threads lose their link.
  EXPECT_EQ(scalar("SELECT group_concat(COALESCE(agent_id, '-')) FROM "
                   "(SELECT * FROM threads ORDER BY session_id)"),
            desk_id + ",-");

  // Deleting an id that is already gone succeeds with false, so a repeated delete is no error.
  auto again = store().delete_agent(own_id);
  ASSERT_OK(again);
  EXPECT_FALSE(*again);

  // Neither an import nor the start-up refresh brings them back.
  apply({}, {imported_agent("x", "imported")});
  // The upsert leaves the existing row hidden and adds no visible one beside it.
  ASSERT_OK(store().upsert_builtin_agent(k_coordinator_key, desk_profile("desk", "opus")));
  EXPECT_EQ(listed(), "");
}

TEST_F(AgentTest, BuiltinAgentIsRefreshedUntilTheOwnerSavesItButItsModelStillMoves) {
  EXPECT_EQ(coordinator(), "none");
  // The first upsert creates the row, and coordinator_id finds it from then on.
  ASSERT_OK(store().upsert_builtin_agent(k_coordinator_key, desk_profile("desk", "opus-4")));
  const std::string id = coordinator();
  std::optional<Agent> desk = get(id);
  ASSERT_TRUE(desk);
  EXPECT_TRUE(desk->coordinator);
  EXPECT_EQ(desk->imported_from, std::nullopt);
  // Stored as given, since the cap of 3 belongs to save_agent and not to the daemon's upsert.
  EXPECT_EQ(desk->autonomy, 5);
  EXPECT_EQ(desk->harness_profile, "desk");
  EXPECT_EQ(desk->compact_at, std::nullopt);

  // A refresh rewrites the daemon's fields and keeps the owner's.
  exec("UPDATE agents SET compact_at = 90000, harness_profile = 'owner'");
  Agent next = desk_profile("Desk", "opus-4");
  next.harness = Harness::codex;
  next.cwd = "/desk";
  // Used for a new row but not for an existing one, so "owner" stays.
  next.harness_profile = "ignored";
  ASSERT_OK(store().upsert_builtin_agent(k_coordinator_key, next));
  desk = get(id);
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->name, "Desk");
  EXPECT_EQ(desk->harness, Harness::codex);
  EXPECT_EQ(desk->cwd, "/desk");
  EXPECT_EQ(desk->harness_profile, "owner");
  EXPECT_EQ(desk->compact_at, 90000u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agents"), "1");

  AgentSaveParams owner;
  owner.id = id;
  owner.name = "my desk";
  owner.harness = Harness::claude;
  owner.model = "opus-4";
  // Saving marks the row as edited, so the upsert that follows leaves even the name alone.
  save(owner);
  ASSERT_OK(store().upsert_builtin_agent(k_coordinator_key, desk_profile("desk", "opus-4")));
  EXPECT_EQ(get(id)->name, "my desk");

  // The swap depends on the model now stored. The row has "opus-4", so a request to replace
  // "sonnet" succeeds and changes nothing.
  ASSERT_OK(store().replace_builtin_model(k_coordinator_key, "sonnet", "opus-5"));
  EXPECT_EQ(get(id)->model, "opus-4");
  // Now the old model matches, and the row moves to "opus-5" although the owner has edited it.
  ASSERT_OK(store().replace_builtin_model(k_coordinator_key, "opus-4", "opus-5"));
  EXPECT_EQ(get(id)->model, "opus-5");
  EXPECT_EQ(get(id)->name, "my desk");
}

TEST_F(AgentTest, CompactLimitsSkipNegativeAndUnreadableRows) {
  // SQLite stores 'lots' as text even where a number is meant, so the insert succeeds and it is
  // the read that has to deal with it.
  exec(
      "INSERT INTO agents (id, name, harness, created_at, updated_at, compact_at, hidden) VALUES "
      "('none', 'a', 'pi', 1, 1, NULL, 0), ('neg', 'b', 'pi', 1, 1, -1, 0), "
      "('text', 'c', 'pi', 1, 1, 'lots', 0), ('set', 'd', 'pi', 1, 1, 80000, 0), "
      "('hidden', 'e', 'pi', 1, 1, 90000, 1)");
  auto limits = store().agent_compact_limits();
  ASSERT_OK(limits);
  // Sorted here so that the comparison doesn't depend on the order of rows.
  std::sort(limits->begin(), limits->end(),
            [](const auto& a, const auto& b) { return a.agent_id < b.agent_id; });
  // A hidden agent's limit is included, while NULL, -1 and text leave the row out.
  EXPECT_EQ(*limits, (AgentCompactLimits{{"hidden", 90000}, {"set", 80000}}));
  // Read singly, a negative limit counts as no limit. Text instead fails the read, as the next
  // test shows.
  EXPECT_EQ(get("neg")->compact_at, std::nullopt);
}

TEST_F(AgentTest, BadRowsFailTheReadAndTheWholeList) {
  // A sound row beside the bad one: a list that merely dropped the bad row would succeed and so
  // fail the test.
  exec(
      "INSERT INTO agents (id, name, harness, created_at, updated_at) VALUES "
      "('good', 'good', 'pi', 1, 1)");
  struct Case {
    std::string set;
    std::string error;
  };
  // Each case breaks one column of an otherwise good row. The column numbers are zero-based
  // positions in the store's own query, so they shift if its column list changes.
  const Case cases[] = {
      {"harness = 'vim'", "unknown harness vim"},
      {"autonomy = 256", "column 8 (autonomy): integer 256 out of range"},
      {"autonomy = -1", "column 8 (autonomy): integer -1 out of range"},
      {"compact_at = 'lots'", "column 13 (compact_at): expected integer, found text"},
  };
  for (const Case& c : cases) {
    exec(
        "INSERT INTO agents (id, name, harness, created_at, updated_at) VALUES "
        "('bad', 'bad', 'pi', 1, 1)");
    exec("UPDATE agents SET " + c.set + " WHERE id = 'bad'");
    auto one = store().get_agent("bad");
    ASSERT_FALSE(one.ok()) << c.set;
    EXPECT_EQ(one.error().one_line(), c.error);
    auto all = store().list_agents();
    ASSERT_FALSE(all.ok()) << c.set;
    EXPECT_EQ(all.error().one_line(), c.error);
    // Removed so that the next case starts with a free id and a single fault.
    exec("DELETE FROM agents WHERE id = 'bad'");
  }
}

}  // namespace
}  // namespace zav_core::store
