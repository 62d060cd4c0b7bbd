#include "protocol/records.hpp"

namespace zav_protocol::types {

namespace {

template <typename T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

json::Value SessionRef::to_value() const {
  return json::Value{{"harness", harness.to_value()},
                     {"sessionId", session_id},
                     {"path", or_null(path)},
                     {"home", or_null(home)},
                     {"profile", or_null(profile)}};
}

json::Value ImportRef::to_value() const {
  return json::Value{{"source", source.to_value()}, {"key", key}, {"path", path}};
}

json::Value Thread::to_value() const {
  return json::Value{{"id", id},
                     {"harness", harness.to_value()},
                     {"title", title},
                     {"projectId", or_null(project_id)},
                     {"cwd", or_null(cwd)},
                     {"model", or_null(model)},
                     {"agentId", or_null(agent_id)},
                     {"parentId", or_null(parent_id)},
                     {"childCount", child_count},
                     {"assignedBy", or_null(assigned_by)},
                     {"status", status.to_value()},
                     {"automated", automated},
                     {"session", session.to_value()},
                     {"messageCount", or_null(message_count)},
                     {"createdAt", created_at},
                     {"updatedAt", updated_at},
                     {"importedFrom", imported_from ? imported_from->to_value() : json::Value()}};
}

json::Value Page::to_value() const {
  json::Value items_value = json::Value::array();
  for (const auto& thread : items) {
    items_value.push_back(thread.to_value());
  }
  return json::Value{{"items", std::move(items_value)}, {"total", total}, {"offset", offset}};
}

}  // namespace zav_protocol::types
