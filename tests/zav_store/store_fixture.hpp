#pragma once
// Shared by the store tests: a Store on a fresh zav.db in a TempDir, and
// builders for import records.

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "zav_store/store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zav_core::store {

// A session of the codex source whose key, fingerprint, title and session id
// derive from `key`; tests change the fields they are about.
inline ImportedThread imported_thread(const std::string& key, int64_t updated_at = 1000) {
  ImportedThread t;
  t.import_key = "codex:" + key;
  t.import_path = "/sessions/" + key + ".jsonl";
  t.fingerprint = "fp-" + key;
  t.title = "title " + key;
  t.harness = zav_protocol::types::Harness::codex;
  t.session_id = key;
  t.session_path = t.import_path;
  t.created_at = updated_at - 10;
  t.updated_at = updated_at;
  t.source = zav_protocol::types::ImportSource::codex;
  return t;
}

inline ImportedAgent imported_agent(const std::string& key, const std::string& name) {
  ImportedAgent a;
  a.import_key = "codex:agent/" + key;
  a.import_path = "/agents/" + key + ".toml";
  a.name = name;
  a.harness = zav_protocol::types::Harness::codex;
  a.autonomy = 2;
  a.source = zav_protocol::types::ImportSource::codex;
  return a;
}

class StoreFixture : public testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Closes the store (if open) and opens the same file again.
  void reopen() {
    m_store.reset();
    auto opened = Store::open(db_path(), m_clock);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    m_store.emplace(std::move(opened).value());
  }

  std::string db_path() const { return (m_dir / "zav.db").string(); }
  Store& store() { return *m_store; }
  Database& db() { return m_store->database(); }

  // The single value the query yields, as text ("NULL" for NULL).
  std::string scalar(const std::string& sql) {
    auto stmt = db().prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().one_line();
    if (!stmt.ok()) {
      return "";
    }
    auto step = stmt->step();
    EXPECT_TRUE(step.ok() && *step == Statement::Step::row) << sql;
    if (stmt->is_null(0)) {
      return "NULL";
    }
    std::string text;
    int64_t number = 0;
    if (stmt->read(0, number).ok()) {
      return std::to_string(number);
    }
    EXPECT_OK(stmt->read(0, text));
    return text;
  }

  void exec(const std::string& sql) { ASSERT_OK(db().execute(sql)); }

  std::vector<ImportOutcome> apply(const std::vector<ImportedThread>& threads,
                                   const std::vector<ImportedAgent>& agents = {}) {
    auto outcomes = store().apply_import(threads, agents);
    EXPECT_TRUE(outcomes.ok()) << outcomes.error().debug();
    return outcomes.ok() ? *outcomes : std::vector<ImportOutcome>{};
  }

  zav_test::TempDir m_dir;
  // Stands still unless a test moves it: every time the store writes is this one.
  std::shared_ptr<zav_test::FakeClock> m_clock = std::make_shared<zav_test::FakeClock>();
  std::optional<Store> m_store;
};

}  // namespace zav_core::store
