#pragma once
// A store of `count` imported codex threads, the same for every benchmark
// that reads thread pages: 40 projects, a title, a model and times a minute
// apart. Empty on success, else what failed.

#include "zav_store/store.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zav_bench {

inline std::string seed_threads(const std::filesystem::path& db, size_t count) {
  auto store = zav_core::store::Store::open(db.string());
  if (!store.ok()) {
    return store.error().one_line();
  }
  std::vector<zav_core::store::ImportedThread> threads(count);
  for (size_t i = 0; i < count; ++i) {
    zav_core::store::ImportedThread& t = threads[i];
    t.import_key = fmt::format("codex:{}", i);
    t.import_path = fmt::format("/Users/me/.codex/sessions/rollout-{}.jsonl", i);
    t.fingerprint = std::to_string(i);
    t.title = fmt::format("Fix the flaky test number {} in the payment service", i);
    t.harness = zav_protocol::types::Harness::codex;
    t.session_id = fmt::format("session-{}", i);
    t.session_path = t.import_path;
    t.project_root = fmt::format("/Users/me/code/project-{}", i % 40);
    t.cwd = *t.project_root;
    t.model = "gpt-5-codex";
    t.message_count = static_cast<int64_t>(i % 400);
    t.updated_at = 1'700'000'000'000 + static_cast<int64_t>(i) * 60'000;
    t.created_at = t.updated_at - 3'600'000;
    t.source = zav_protocol::types::ImportSource::codex;
  }
  if (!store->apply_import(threads, {}).ok()) {
    return "seeding the store failed";
  }
  return {};
}

}  // namespace zav_bench
