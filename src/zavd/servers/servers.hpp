#pragma once
// The dev-server list: every process of the owner that listens on a TCP
// port, found afresh on each call with lsof and the process table (nothing
// is cached), and stopping one of them. `servers.list` and `servers.kill` answer with these.
//
// `scan` runs child programs and blocks; `list` and `kill` run their work on
// the blocking pool and may be called from any task.

#include "protocol/params.hpp"
#include "protocol/results.hpp"
#include "zav_core/result.hpp"
#include "zavd/servers/classify.hpp"
#include "zavd/servers/process_table.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zavd::state {
class AppState;
}

namespace zavd::servers {

// The running terminals of the registry by their program's pid, so a
// listener below a terminal (or the terminal's program itself) carries its
// id. Exited terminals are left out: their pid may have been reused.
TerminalMap terminals_by_pid(state::AppState& state);

// What the scan needs from outside besides the programs.
struct ScanInputs {
  TerminalMap terminals;
  // The owner's home folder; empty when unknown.
  std::string home;
  int64_t now_ms = 0;
};

// Every listening process of this user, sorted by first port then pid.
// Fails when the first lsof cannot be run or no process table can be taken;
// a missing working-folder listing only leaves every cwd null. When nothing
// listens, no table is taken. Blocking.
zav_core::Result<std::vector<zav_protocol::types::DevServer>> scan(
    const ScanInputs& inputs, const Tools& tools = system_tools());

// `servers.list`: the scan on the blocking pool, with the terminal map of
// the daemon's registry. A failed scan is an internal error "couldn't list
// listening ports: {}".
boost::asio::awaitable<zav_core::Result<std::vector<zav_protocol::types::DevServer>>> list(
    std::shared_ptr<state::AppState> state);

// `servers.kill`: stops a process the fresh list shows. Not found when it
// is not listed ("that process isn't listening on a port any more", which
// is also the answer for ids above INT_MAX); invalid when it is protected.
boost::asio::awaitable<zav_core::Result<zav_protocol::types::KillResult>> kill(
    std::shared_ptr<state::AppState> state, zav_protocol::params::ServersKillParams params);

}  // namespace zavd::servers
