#pragma once
// A command line to run in a terminal. A client asks for one in
// `terminals.open` (read inside TerminalOpenParams), and the daemon builds one
// to resume a thread's harness session, which `threads.resumeCommand` sends
// back with the same five keys.
//
// A plain value with no I/O; any thread may use its own copies.

#include "protocol/json_value.hpp"
#include "zav_core/result.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav_protocol::types {

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Variables set for the program, in order, as (name, value).
  std::vector<std::pair<std::string, std::string>> env;
  // The whole command as shown to the owner.
  std::string display;

  // Keys in byte order; an absent `cwd` is null and `env` is an array of
  // [name, value] arrays.
  json::Value to_value() const;
  // An object or an array of all five elements ("struct SpawnSpec"); `args`
  // and `env` are required even though they may be empty, and the array form
  // must hold an element for `cwd`, which may be null.
  static zav_core::Result<SpawnSpec> from_value(const json::Value& value);

  friend bool operator==(const SpawnSpec&, const SpawnSpec&) = default;
};

}  // namespace zav_protocol::types
