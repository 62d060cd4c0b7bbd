#pragma once
// The method families: each file of the folder lists the rows of the methods
// it answers, and the dispatcher builds its table from these lists.
//
// The lists are constant; the rows follow the adapter's rules (adapter.hpp).

#include "zav_core/error.hpp"
#include "zavd/rpc/adapter.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace zavd::rpc {

// hello, doctor, import.run.
std::vector<Row> daemon_rows();
// threads.list, threads.get, threads.transcript, threads.context,
// threads.resumeCommand.
std::vector<Row> thread_rows();
// groups.*.
std::vector<Row> group_rows();
// agents.*.
std::vector<Row> agent_rows();
// projects.*.
std::vector<Row> project_rows();
// settings.*.
std::vector<Row> settings_rows();
// phone.*, devices.revoke.
std::vector<Row> phone_rows();
// attachments.*.
std::vector<Row> attachment_rows();
// schedules.*.
std::vector<Row> schedule_rows();

// terminals.*.
std::vector<Row> terminal_rows();

// threads.live.
std::vector<Row> live_thread_rows();
// threads.start, threads.send, threads.holders, threads.closeElsewhere.
std::vector<Row> feed_rows();
// threads.answer, threads.interrupt, threads.command.
std::vector<Row> live_control_rows();
// threads.takeover, threads.release.
std::vector<Row> takeover_rows();
// threads.watch, threads.goal.
std::vector<Row> codex_watch_rows();

// models.list.
std::vector<Row> model_rows();
// commands.list, commands.run.
std::vector<Row> command_rows();
// servers.list, servers.kill.
std::vector<Row> server_rows();

// The range the owner may give a compaction limit, in tokens.
inline constexpr uint64_t k_min_compact_at = 50000;
inline constexpr uint64_t k_max_compact_at = 1000000;

// None when `tokens` is within the range; else the invalid-params error to
// answer, which must come before anything is stored.
std::optional<zav_core::Error> check_compact_at(uint64_t tokens);

}  // namespace zavd::rpc
