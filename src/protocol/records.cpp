#include "protocol/records.hpp"

namespace zav_protocol::types {

using json::Value;

Value SessionRef::to_value() const {
  return Value::object({{"harness", value_of(harness)},
                        {"sessionId", session_id},
                        {"path", value_of(path)},
                        {"home", value_of(home)},
                        {"profile", value_of(profile)}});
}

Value ImportRef::to_value() const {
  return Value::object({{"source", value_of(source)}, {"key", key}, {"path", path}});
}

Value Thread::to_value() const {
  return Value::object({{"id", id},
                        {"harness", value_of(harness)},
                        {"title", title},
                        {"projectId", value_of(project_id)},
                        {"cwd", value_of(cwd)},
                        {"model", value_of(model)},
                        {"agentId", value_of(agent_id)},
                        {"parentId", value_of(parent_id)},
                        {"childCount", child_count},
                        {"assignedBy", value_of(assigned_by)},
                        {"status", value_of(status)},
                        {"automated", automated},
                        {"session", value_of(session)},
                        {"messageCount", value_of(message_count)},
                        {"createdAt", created_at},
                        {"updatedAt", updated_at},
                        {"importedFrom", value_of(imported_from)}});
}

Value Page::to_value() const {
  return Value::object({{"items", value_of(items)}, {"total", total}, {"offset", offset}});
}

Value Agent::to_value() const {
  return Value::object({{"id", id},
                        {"name", name},
                        {"harness", value_of(harness)},
                        {"model", value_of(model)},
                        {"effort", value_of(effort)},
                        {"role", value_of(role)},
                        {"instructions", value_of(instructions)},
                        {"cwd", value_of(cwd)},
                        {"autonomy", autonomy},
                        {"harnessProfile", value_of(harness_profile)},
                        {"compactAt", value_of(compact_at)},
                        {"importedFrom", value_of(imported_from)},
                        {"coordinator", coordinator}});
}

Value Project::to_value() const {
  return Value::object({{"id", id},
                        {"name", name},
                        {"rootPath", root_path},
                        {"threadCount", thread_count},
                        {"automatedCount", automated_count},
                        {"lastActivityAt", value_of(last_activity_at)}});
}

Value FileEntry::to_value() const {
  return Value::object({{"name", name},
                        {"isDir", is_dir},
                        {"size", value_of(size)},
                        {"modifiedAt", value_of(modified_at)}});
}

Value ProjectFiles::to_value() const {
  return Value::object({{"rootPath", root_path},
                        {"exists", exists},
                        {"entries", value_of(entries)},
                        {"truncated", truncated}});
}

Value Group::to_value() const {
  return Value::object({{"id", id},
                        {"name", name},
                        {"pinned", pinned},
                        {"createdAt", created_at},
                        {"threads", value_of(threads)}});
}

Value Device::to_value() const {
  return Value::object({{"id", id},
                        {"name", name},
                        {"createdAt", created_at},
                        {"lastSeenAt", value_of(last_seen_at)}});
}

void Device::write_json(json::Writer& out) const {
  out.begin_object()
      .key("id")
      .string(id)
      .key("name")
      .string(name)
      .key("createdAt")
      .integer(created_at)
      .key("lastSeenAt")
      .optional(last_seen_at)
      .end_object();
}

Value HelloResult::to_value() const {
  return Value::object({{"protocolVersion", protocol_version}, {"daemonVersion", daemon_version}});
}

}  // namespace zav_protocol::types
