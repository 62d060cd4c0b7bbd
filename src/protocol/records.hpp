#pragma once
// The stored records as the wire carries them: a thread with its session and
// import references, and a page of threads. The store produces them; RPC
// results and notifications send them as JSON values (keys in byte order,
// every key present, absent values as null).

#include "protocol/json_value.hpp"
#include "protocol/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zav_protocol::types {

// A thread's harness session: how a live session or a terminal reaches it.
struct SessionRef {
  Harness harness;
  std::string session_id;
  std::optional<std::string> path;
  std::optional<std::string> home;
  std::optional<std::string> profile;

  json::Value to_value() const;
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// Where an imported thread or agent came from.
struct ImportRef {
  ImportSource source;
  std::string key;
  std::string path;

  json::Value to_value() const;
  friend bool operator==(const ImportRef&, const ImportRef&) = default;
};

// One conversation.
struct Thread {
  std::string id;
  Harness harness;
  std::string title;
  std::optional<std::string> project_id;
  std::optional<std::string> cwd;
  // The owner's pick when stored, else the imported model.
  std::optional<std::string> model;
  std::optional<std::string> agent_id;
  std::optional<std::string> parent_id;
  uint32_t child_count = 0;
  std::optional<std::string> assigned_by;
  ThreadStatus status;
  bool automated = false;
  SessionRef session;
  std::optional<int64_t> message_count;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<ImportRef> imported_from;

  json::Value to_value() const;
  friend bool operator==(const Thread&, const Thread&) = default;
};

// One page of a thread list; `total` counts every match, whatever the page.
struct Page {
  std::vector<Thread> items;
  uint32_t total = 0;
  uint32_t offset = 0;

  json::Value to_value() const;
  friend bool operator==(const Page&, const Page&) = default;
};

}  // namespace zav_protocol::types
