#pragma once
// Pieces for writing small stores of other harnesses in tests: the hermes
// `state.db` tables and antigravity's protobuf step payloads.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zav_test {

namespace hermes_store {

// Every column of hermes's sessions and messages tables the importer reads.
inline constexpr const char* k_full_schema = R"(
  CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT, model TEXT, parent_session_id TEXT,
    cwd TEXT, started_at REAL, ended_at REAL, message_count INTEGER, last_activity_at REAL,
    hidden INTEGER);
  CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT,
    tool_calls TEXT, tool_call_id TEXT, reasoning TEXT, reasoning_content TEXT, timestamp REAL,
    display_kind TEXT, display_metadata TEXT, active INTEGER DEFAULT 1,
    compacted INTEGER DEFAULT 0, display_order INTEGER);
)";

}  // namespace hermes_store

// Writing the protobuf wire format of antigravity's step payloads.
namespace antigravity_steps {

inline std::string varint(uint64_t value) {
  std::string out;
  do {
    auto byte = static_cast<uint8_t>(value & 0x7f);
    value >>= 7;
    if (value != 0) {
      byte |= 0x80;
    }
    out += static_cast<char>(byte);
  } while (value != 0);
  return out;
}
inline std::string tag(uint64_t number, unsigned wire_type) {
  return varint(number << 3 | wire_type);
}
inline std::string num(uint64_t number, uint64_t value) { return tag(number, 0) + varint(value); }
inline std::string bytes(uint64_t number, std::string_view value) {
  return tag(number, 2) + varint(value.size()) + std::string(value);
}
// Step metadata (field 5) with the time in its field 1.
inline std::string timed(uint64_t seconds, uint64_t nanos, std::string_view rest = "") {
  return bytes(5, bytes(1, num(1, seconds) + num(2, nanos)) + std::string(rest));
}
// A SQL blob literal.
inline std::string blob(std::string_view data) {
  std::string out = "x'";
  for (const char c : data) {
    out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  }
  return out + "'";
}

}  // namespace antigravity_steps

}  // namespace zav_test
