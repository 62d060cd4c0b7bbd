#pragma once
// Harness programs running outside the daemon: which processes of the table
// are harness programs, which of them hold a thread's session open in
// another program or window, and which run below given processes. The live
// sessions use them to refuse a session that is open elsewhere and to close
// the other window.
//
// The functions over a given table are pure; those that take their own
// snapshot (see process_table.hpp) block, so callers run them on the
// blocking pool.

#include "protocol/live.hpp"
#include "protocol/records.hpp"
#include "zavd/servers/process_table.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zavd::servers {

// Whether the process's command line runs a harness program (pi, agy, codex,
// claude, hermes, gemini, cursor-agent): its first word's base name, or the
// second's when the first is a runtime (node …/bin/codex).
bool is_harness_process(const ProcessInfo& process);

// A command line shortened for display: a leading runtime dropped (when
// something follows it), the program cut to its base name, words joined by
// single blanks, and at most 120 characters (119 and "…").
std::string ellipsize(std::string_view command_line);

// `pids`, then every other harness process of `table` whose command line
// contains `text` (an empty text is in every one) and that descends from
// one of `pids`, each once, in table order.
std::vector<uint32_t> harness_descendants(const ProcessTable& table,
                                          const std::vector<uint32_t>& pids, std::string_view text);
// The same over a fresh snapshot; `pids` alone when none can be taken.
// Blocking.
std::vector<uint32_t> harness_descendants(const std::vector<uint32_t>& pids, std::string_view text,
                                          const Tools& tools = system_tools());

// The harness programs in `table` that hold `session` open outside the
// daemon `self_pid`: their command line contains the session id or the
// session file's path (each only when longer than 7 bytes; neither usable
// gives none), and neither they nor an ancestor is the daemon. Of a tree of
// matches only the outermost is kept. Each holder names the application it
// runs in (the bundle of its nearest ".app/Contents/MacOS/" ancestor) and
// its command line by `ellipsize`. Sorted by pid.
std::vector<zav_protocol::live::SessionHolder> foreign_harness_processes(
    const ProcessTable& table, const zav_protocol::types::SessionRef& session, uint32_t self_pid);
// The same over a fresh snapshot for this daemon; none when none can be
// taken. Blocking.
std::vector<zav_protocol::live::SessionHolder> foreign_harness_processes(
    const zav_protocol::types::SessionRef& session, const Tools& tools = system_tools());

}  // namespace zavd::servers
