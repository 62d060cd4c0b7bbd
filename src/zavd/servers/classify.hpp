#pragma once
// Turning one listening process into a dev-server entry: its display name,
// its kind, the terminal it runs in and whether the owner may stop it. Pure:
// everything it reads is gathered first into a ScanContext.

#include "protocol/results.hpp"
#include "zavd/servers/lsof.hpp"
#include "zavd/servers/process_table.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::servers {

// Terminal ids by the pid of the program each terminal runs.
using TerminalMap = std::map<uint32_t, std::string>;

// What one scan gathers before it builds entries; read-only while it does.
struct ScanContext {
  ProcessTable table;
  std::map<uint32_t, std::vector<uint16_t>> established;
  std::map<uint32_t, std::string> folders;
  TerminalMap terminals;
  // Empty when unknown.
  std::string home;
  int64_t now_ms = 0;
  uint32_t self_pid = 0;
  std::vector<uint32_t> self_ancestors;
};

// The entry for `pid` listening on `endpoints`; none when the process is not
// in the table (it ended between the listings). The daemon itself
// (`self_pid`) is an agent, whatever its executable's name and working
// folder; every other process is of its `server_kind`.
std::optional<zav_protocol::types::DevServer> classify(const ScanContext& context, uint32_t pid,
                                                       const std::vector<Endpoint>& endpoints);

// The short name a person knows the process by: an app bundle's name, a
// runtime's script or module ("python -m http.server", "next dev",
// "src/server.js"), or a program with its subcommand.
std::string display_name(const ProcessInfo& process);

// dev, service, agent or app, by the first rule that matches: agents (by
// name or by a harness's folder or package in the command line), runtimes,
// system programs and apps, known services, build outputs, node_modules, a
// working folder where the owner keeps work; else service.
zav_protocol::types::ServerKind server_kind(const ProcessInfo& process,
                                            const std::optional<std::string>& cwd,
                                            std::string_view home);

// Whether the owner may not stop `pid` from the list: ids below 2, the
// daemon, the daemon's ancestors (what started it), and any executable
// named "zavd".
bool is_protected(uint32_t pid, std::string_view comm, uint32_t self_pid,
                  const std::vector<uint32_t>& self_ancestors);

// A folder where the owner keeps work: below the (non-empty) home but not
// the home itself nor its Library, or below /tmp/, /private/tmp/ or
// /Volumes/. Plain byte prefixes.
bool is_user_path(std::string_view home, std::string_view path);

// At most 48 characters: 47 and "…" for a longer text.
std::string clip_name(std::string_view text);

}  // namespace zavd::servers
