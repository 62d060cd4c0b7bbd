/*
 * Finds the TCP listeners of the current user with lsof, joins them with the process table, the
 * working folders and the daemon's terminals, and lets `classify` turn them into list entries. The
 * data meets in one ScanContext, which must be complete before the first `classify`. `list`
 * gathers what needs the AppState in the calling coroutine and gives the blocking pool its own
 * copy. `kill` goes through a fresh `list` first, so it signals a pid only if that scan showed it
 * as an unprotected listener.
 */
#include "zavd/servers/servers.hpp"

#include "zav_core/utf8.hpp"
#include "zavd/servers/stopping.hpp"
#include "zavd/state/state.hpp"
#include "zavd/terminals/terminals.hpp"

#include <climits>

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace zavd::servers {

namespace {

using zav_core::Error;
using zav_core::Result;
using zav_protocol::types::DevServer;
using zav_protocol::types::KillResult;

constexpr std::string_view k_not_listening = "that process isn't listening on a port any more";
constexpr std::string_view k_protected = "ZAV's own daemon can't be stopped from here";

// The first lsof of `tools` that starts, and its output.
struct LsofRun {
  // The program that started, kept so that the second lsof run can go straight to it.
  std::filesystem::path program;
  std::string output;
};

Result<LsofRun> run_lsof(const Tools& tools, const std::vector<std::string>& args) {
  std::optional<Error> failed;
  // Programs that are there first, so a missing one costs no failed start.
  std::vector<std::filesystem::path> programs;
  // The access test only sets the order: programs that fail it are still tried, after the others,
  // and each group keeps the order of `tools.lsof`.
  std::copy_if(tools.lsof.begin(), tools.lsof.end(), std::back_inserter(programs),
               [](const auto& program) { return ::access(program.c_str(), X_OK) == 0; });
  std::copy_if(tools.lsof.begin(), tools.lsof.end(), std::back_inserter(programs),
               [](const auto& program) { return ::access(program.c_str(), X_OK) != 0; });
  for (const auto& program : programs) {
    auto output = run_listing(tools, program, args);
    // A run counts as good once the program started and was read, whatever its exit status, so
    // empty output also ends the search.
    if (output.ok()) {
      return LsofRun{program, std::move(*output)};
    }
    // Overwritten on each failure, so the caller sees the error of the last program tried.
    failed = std::move(output).error();
  }
  return failed ? std::move(*failed) : Error("no lsof program to run");
}

// The scan's outcome, kept apart from a failure of the blocking task itself.
struct ScanOutcome {
  Result<std::vector<DevServer>> servers;
};

}  // namespace

TerminalMap terminals_by_pid(state::AppState& state) {
  TerminalMap map;
  for (const auto& info : state.terminals().list()) {
    // An exited terminal's pid may already belong to another program.
    if (info.pid && info.state == zav_protocol::types::TerminalState::running) {
      // If two running terminals gave the same pid, `emplace` would keep the first.
      map.emplace(*info.pid, info.id);
    }
  }
  return map;
}

Result<std::vector<DevServer>> scan(const ScanInputs& inputs, const Tools& tools) {
  // `-a` makes lsof combine the conditions with "and"; without it, a file matching just one of
  // them would be listed. `-nP` leaves hosts and ports as numbers, which avoids name lookups.
  ZAV_TRY_ASSIGN(LsofRun sockets_run,
                 run_lsof(tools, {"-nP", "-a", "-u", std::to_string(::getuid()), "-iTCP",
                                  "-sTCP:LISTEN,ESTABLISHED", "-F", "pnT"}));
  Sockets sockets = parse_sockets(sockets_run.output);
  // Returning here also keeps the second lsof from being run with an empty `-p` list.
  if (sockets.listeners.empty()) {
    return std::vector<DevServer>();
  }

  ScanContext context;
  std::string pids;
  for (const auto& [pid, endpoints] : sockets.listeners) {
    if (!pids.empty()) {
      pids += ',';
    }
    pids += std::to_string(pid);
  }
  // The folders and the process table do not depend on each other: both
  // child programs run at once.
  Tools folder_tools = tools;
  // Narrowed to the program that has just worked, so the thread does not repeat the search.
  folder_tools.lsof = {sockets_run.program};
  std::optional<Result<LsofRun>> folders;
  std::thread folder_thread([&] {
    folders.emplace(run_lsof(folder_tools, {"-a", "-p", pids, "-d", "cwd", "-Fn"}));
  });
  auto table = process_table(tools);
  // The join comes before any return: the thread writes to locals by reference, and destroying a
  // joinable std::thread ends the whole daemon. `folders` may be read only from here on.
  folder_thread.join();
  if (!table.ok()) {
    return std::move(table).error();
  }
  context.table = std::move(*table);
  if (folders->ok()) {
    context.folders = parse_folders((*folders)->output);
  }
  context.established = std::move(sockets.established);
  context.terminals = inputs.terminals;
  context.home = inputs.home;
  context.now_ms = inputs.now_ms;
  context.self_pid = static_cast<uint32_t>(::getpid());
  // Needs `context.table`, so it must stay below the move that fills it.
  context.self_ancestors = ancestors(context.self_pid, context.table);

  std::vector<DevServer> servers;
  for (const auto& [pid, endpoints] : sockets.listeners) {
    if (auto server = classify(context, pid, endpoints)) {
      servers.push_back(std::move(*server));
    }
  }
  // A missing first port compares below every number, so entries without ports lead. Otherwise
  // port 3000 with pid 90 comes before 3000 with pid 120, and both before 5173 with pid 10.
  std::sort(servers.begin(), servers.end(), [](const DevServer& a, const DevServer& b) {
    const auto first_port = [](const DevServer& s) {
      return s.ports.empty() ? std::optional<uint16_t>() : std::optional(s.ports.front());
    };
    return std::pair(first_port(a), a.pid) < std::pair(first_port(b), b.pid);
  });
  return servers;
}

boost::asio::awaitable<Result<std::vector<DevServer>>> list(
    std::shared_ptr<state::AppState> state) {
  ScanInputs inputs;
  inputs.terminals = terminals_by_pid(*state);
  const auto home = state->environment().get("HOME");
  // A HOME that is not valid UTF-8 is treated like a missing one.
  inputs.home = home && zav_core::utf8::valid(*home) ? *home : std::string();
  inputs.now_ms = std::max<int64_t>(state->clock().wall_ms(), 0);
  auto job = [inputs = std::move(inputs)] { return ScanOutcome{scan(inputs)}; };
  auto outcome = co_await state->blocking().run(std::move(job));
  if (!outcome.ok()) {
    co_return Error(outcome.error().message());
  }
  if (!outcome->servers.ok()) {
    co_return Error("couldn't list listening ports: " + outcome->servers.error().message());
  }
  co_return std::move(outcome->servers);
}

boost::asio::awaitable<Result<KillResult>> kill(std::shared_ptr<state::AppState> state,
                                                zav_protocol::params::ServersKillParams params) {
  // Such an id names no process; kill() would read it as a process group.
  if (params.pid > static_cast<uint32_t>(INT_MAX)) {
    co_return Error::not_found(std::string(k_not_listening));
  }
  auto listed = co_await list(state);
  if (!listed.ok()) {
    co_return std::move(listed).error();
  }
  const auto entry = std::find_if(listed->begin(), listed->end(),
                                  [&](const DevServer& s) { return s.pid == params.pid; });
  if (entry == listed->end()) {
    co_return Error::not_found(std::string(k_not_listening));
  }
  if (entry->is_protected) {
    co_return Error::invalid(std::string(k_protected));
  }
  const Force force = params.force.value_or(false) ? Force::yes : Force::no;
  auto job = [pid = params.pid, force] { return stop_process(pid, force); };
  auto stopped = co_await state->blocking().run(std::move(job));
  // This failure means the job itself did not run through. A process that outlived the wait is no
  // error: it comes back as false inside the KillResult.
  if (!stopped.ok()) {
    co_return Error(stopped.error().message());
  }
  co_return KillResult{*stopped};
}

}  // namespace zavd::servers
