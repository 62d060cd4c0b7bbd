#pragma once
// The notifications the daemon pushes to every connected client, with the
// params records that only notifications carry.
//
// Each builder below pairs one method with its params, turned into a JSON
// value (keys in byte order) by `rpc::RpcNotification::make`. Sending them on
// the broadcast is the daemon's business; no notification is addressed to one
// client, and clients never answer one.

#include "protocol/json_value.hpp"
#include "protocol/live.hpp"
#include "protocol/records.hpp"
#include "protocol/results.hpp"
#include "protocol/rpc.hpp"
#include "protocol/stored.hpp"
#include "protocol/types.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zav_protocol::notify {

inline constexpr std::string_view k_thread_event = "thread.event";
inline constexpr std::string_view k_groups_changed = "groups.changed";
inline constexpr std::string_view k_settings_changed = "settings.changed";
inline constexpr std::string_view k_schedules_changed = "schedules.changed";
inline constexpr std::string_view k_import_progress = "import.progress";
inline constexpr std::string_view k_import_finished = "import.finished";
inline constexpr std::string_view k_terminal_output = "terminal.output";
inline constexpr std::string_view k_terminal_state = "terminal.state";
inline constexpr std::string_view k_ui_open_thread = "ui.openThread";

// The params of "import.progress": one line of an importer's progress.
struct ImportProgress {
  types::ImportSource source;
  std::string message;

  json::Value to_value() const;
  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};

// The params of "terminal.output": one batch of a terminal's output.
struct TerminalOutput {
  std::string terminal_id;
  // The batch in standard base64.
  std::string data;
  // The terminal's output counter after this batch; it grows by one per
  // batch, so an attached client applies only batches past its attach.
  uint64_t seq = 0;

  json::Value to_value() const;
  friend bool operator==(const TerminalOutput&, const TerminalOutput&) = default;
};

// The params of "ui.openThread": the thread to show in the owner's window.
struct OpenThread {
  std::string thread_id;

  json::Value to_value() const;
  friend bool operator==(const OpenThread&, const OpenThread&) = default;
};

// A live session's state changed, an entry finished, streamed text grew or
// the stored session was rewritten.
rpc::RpcNotification thread_event(const live::LiveEvent& event);
// Every group, in `groups.list` order, after a group method changed them.
rpc::RpcNotification groups_changed(const std::vector<types::Group>& groups);
// The settings as stored after `settings.set`.
rpc::RpcNotification settings_changed(const types::DaemonSettings& settings);
// Every schedule, as `schedules.list` returns them.
rpc::RpcNotification schedules_changed(const std::vector<types::Schedule>& schedules);
rpc::RpcNotification import_progress(const ImportProgress& progress);
// Once per run, failed sources included, with the report `import.run` gives.
rpc::RpcNotification import_finished(const types::ImportReport& report);
rpc::RpcNotification terminal_output(const TerminalOutput& output);
// When a terminal starts, and again when its child exits.
rpc::RpcNotification terminal_state(const types::TerminalInfo& info);
rpc::RpcNotification ui_open_thread(const OpenThread& open);

}  // namespace zav_protocol::notify
