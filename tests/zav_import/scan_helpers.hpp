#pragma once
// Small helpers the importers' tests share: scan records by import key, the
// kinds of transcript items, and a stored thread that points at a file.

#include "zav_import/importer.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_import {

inline std::map<std::string, ImportedThread> by_key(const ScanCtx& ctx) {
  std::map<std::string, ImportedThread> out;
  for (const auto& thread : ctx.threads) {
    out.emplace(thread.import_key, thread);
  }
  return out;
}

inline std::vector<std::string_view> kinds(
    const std::vector<zav_protocol::live::TranscriptItem>& items) {
  std::vector<std::string_view> out;
  for (const auto& item : items) {
    out.push_back(item.kind());
  }
  return out;
}

// A thread of `harness` whose session file is `path`.
inline zav_protocol::types::Thread thread_at(zav_protocol::types::Harness harness,
                                             const std::optional<std::string>& path) {
  zav_protocol::types::Thread thread;
  thread.id = "z-1";
  thread.harness = harness;
  thread.session.harness = harness;
  thread.session.session_id = "s-1";
  thread.session.path = path;
  return thread;
}

}  // namespace zav_import
