/*
 * Turns protocol records into JSON along two routes. Each to_value builds a json::Value tree,
 * passing nested records and optional members through value_of. Page::to_text and
 * Device::write_json stream into a json::Writer without a tree, so there the code itself must
 * open, order and close each object. Thread and SessionRef are described on both routes: a field
 * changed on one must change on the other, or the two forms of a Page drift apart.
 */
#include "protocol/records.hpp"

namespace zav_protocol::types {

using json::Value;

// The listing order has no bearing on the result, since the object holds its keys in byte order;
// write_session has to sort the same five keys by hand.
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
  // total goes out as stored and is not checked against the number of items.
  return Value::object({{"items", value_of(items)}, {"total", total}, {"offset", offset}});
}

namespace {

// Keys in byte order, as `to_value`'s objects hold them.
void write_session(json::Writer& w, const SessionRef& s) {
  // Byte order puts harness before home, because a sorts below o, and path before profile. A
  // renamed key may need its line moved.
  w.begin_object();
  w.key("harness").string(s.harness.wire_name());
  w.key("home").optional(s.home);
  w.key("path").optional(s.path);
  w.key("profile").optional(s.profile);
  w.key("sessionId").string(s.session_id);
  w.end_object();
}

void write_thread(json::Writer& w, const Thread& t) {
  w.begin_object();
  w.key("agentId").optional(t.agent_id);
  w.key("assignedBy").optional(t.assigned_by);
  w.key("automated").boolean(t.automated);
  w.key("childCount").unsigned_integer(t.child_count);
  w.key("createdAt").integer(t.created_at);
  w.key("cwd").optional(t.cwd);
  w.key("harness").string(t.harness.wire_name());
  w.key("id").string(t.id);
  // The key goes out before the branch, so both arms must write exactly one value: the object or
  // null. Without the null the key would have no value and the JSON would be broken.
  w.key("importedFrom");
  if (t.imported_from) {
    w.begin_object();
    // Sorted here as key, path, source, although ImportRef::to_value lists source first.
    w.key("key").string(t.imported_from->key);
    w.key("path").string(t.imported_from->path);
    w.key("source").string(t.imported_from->source.wire_name());
    w.end_object();
  } else {
    w.null();
  }
  w.key("messageCount").optional(t.message_count);
  w.key("model").optional(t.model);
  w.key("parentId").optional(t.parent_id);
  w.key("projectId").optional(t.project_id);
  w.key("session");
  write_session(w, t.session);
  w.key("status").string(t.status.wire_name());
  w.key("title").string(t.title);
  w.key("updatedAt").integer(t.updated_at);
  w.end_object();
}

}  // namespace

std::string Page::to_text() const {
  json::Writer w;
  // For 50 items this asks for 64 + 50 * 1024 = 51264 bytes, for an empty page just the 64 that
  // cover the wrapper.
  w.reserve(64 + items.size() * 1024);  // a thread takes well under 1 KiB
  w.begin_object();
  w.key("items").begin_array();
  for (const Thread& t : items) {
    write_thread(w, t);
  }
  w.end_array();
  // Both follow the list because items sorts before offset, and offset before total.
  w.key("offset").unsigned_integer(offset);
  w.key("total").unsigned_integer(total);
  w.end_object();
  return w.take();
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
  // The four members are put in whatever their values, so entries is there even when exists is
  // false.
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

// Appends one whole object to a writer the caller owns, which must stand where a value may go,
// such as after a key or inside an array. Keys go out in the order of the calls, id first, not in
// byte order as in write_thread, so moving a call changes the text.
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
