#pragma once
// The stored records as the wire carries them: threads with their session and
// import references, pages of threads, agents, projects and their folder
// listings, groups, paired devices and the hello result. The store produces
// them; RPC results and notifications send them as JSON values (keys in byte
// order, every key present, absent values as null).
//
// `Device` is also written straight into the pairing reply, in declared
// order, by `write_json`.
//
// Records are plain values with no I/O; any thread may use its own copies.

#include "protocol/json_value.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zav_protocol::types {

// The JSON value of one record field: records through their `to_value`, an
// absent optional as null, a list element by element in list order, and
// text, integers and booleans as themselves. RPC results that are lists use
// it too.
template <typename T>
json::Value value_of(const T& field);
template <typename T>
json::Value value_of(const std::optional<T>& field);
template <typename T>
json::Value value_of(const std::vector<T>& list);

template <typename T>
json::Value value_of(const T& field) {
  if constexpr (requires(const T& record) { record.to_value(); }) {
    return field.to_value();
  } else {
    return json::Value(field);
  }
}

template <typename T>
json::Value value_of(const std::optional<T>& field) {
  return field ? value_of(*field) : json::Value(nullptr);
}

template <typename T>
json::Value value_of(const std::vector<T>& list) {
  json::Value out = json::Value::array();
  for (const T& item : list) {
    out.push_back(value_of(item));
  }
  return out;
}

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
  // The same text as `to_value` written compactly, without building the
  // value: a page of 200 threads is thousands of nodes to allocate and free.
  std::string to_text() const;
  friend bool operator==(const Page&, const Page&) = default;
};

// An agent profile: what new threads run under.
struct Agent {
  std::string id;
  std::string name;
  Harness harness;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> role;
  std::optional<std::string> instructions;
  std::optional<std::string> cwd;
  // 0 to 3: how much the agent may do without asking.
  uint8_t autonomy = 0;
  std::optional<std::string> harness_profile;
  // The agent's own compaction threshold in tokens.
  std::optional<uint64_t> compact_at;
  std::optional<ImportRef> imported_from;
  // Only the built-in coordinator agent.
  bool coordinator = false;

  json::Value to_value() const;
  friend bool operator==(const Agent&, const Agent&) = default;
};

// A project folder with its thread counts.
struct Project {
  std::string id;
  std::string name;
  std::string root_path;
  uint32_t thread_count = 0;     // not automated
  uint32_t automated_count = 0;  // automated only
  // The newest `updatedAt` among its threads; absent when it has none.
  std::optional<int64_t> last_activity_at;

  json::Value to_value() const;
  friend bool operator==(const Project&, const Project&) = default;
};

// One entry of a folder listing.
struct FileEntry {
  std::string name;
  bool is_dir = false;
  std::optional<uint64_t> size;
  std::optional<int64_t> modified_at;

  json::Value to_value() const;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// A project folder's listing, folders first.
struct ProjectFiles {
  std::string root_path;
  bool exists = false;
  std::vector<FileEntry> entries;
  bool truncated = false;

  json::Value to_value() const;
  friend bool operator==(const ProjectFiles&, const ProjectFiles&) = default;
};

// A named group of threads, carried with its member threads.
struct Group {
  std::string id;
  std::string name;
  bool pinned = false;
  int64_t created_at = 0;
  std::vector<Thread> threads;

  json::Value to_value() const;
  friend bool operator==(const Group&, const Group&) = default;
};

// A paired phone or other device. The token digest stays in the store.
struct Device {
  std::string id;
  std::string name;
  int64_t created_at = 0;
  // Absent until its first `hello`.
  std::optional<int64_t> last_seen_at;

  json::Value to_value() const;
  // Declared order (id, name, createdAt, lastSeenAt), for the pairing reply.
  void write_json(json::Writer& out) const;
  friend bool operator==(const Device&, const Device&) = default;
};

// The only protocol version the daemon speaks.
inline constexpr uint32_t k_protocol_version = 1;

// The result of a successful `hello`.
struct HelloResult {
  uint32_t protocol_version = k_protocol_version;
  std::string daemon_version;

  json::Value to_value() const;
  friend bool operator==(const HelloResult&, const HelloResult&) = default;
};

}  // namespace zav_protocol::types
