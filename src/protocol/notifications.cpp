/*
 * Builds the JSON-RPC notifications that go out to clients. Each builder takes a typed record or
 * list, pairs it with its method name and hands both to `RpcNotification::make`, while the
 * `to_value` members above them turn the notification-only records into JSON. The functions keep
 * no state and send nothing.
 */
#include "protocol/notifications.hpp"

namespace zav_protocol::notify {

using json::Value;
using rpc::RpcNotification;

Value ImportProgress::to_value() const {
  // `source` is an enum wrapper and needs its own `to_value`, while the string converts by itself.
  return Value::object({{"source", source.to_value()}, {"message", message}});
}

Value TerminalOutput::to_value() const {
  return Value::object({{"terminalId", terminal_id}, {"data", data}, {"seq", seq}});
}

Value OpenThread::to_value() const { return Value::object({{"threadId", thread_id}}); }

RpcNotification thread_event(const live::LiveEvent& event) {
  return RpcNotification::make(std::string(k_thread_event), event);
}

RpcNotification groups_changed(const std::vector<types::Group>& groups) {
  // A vector has no `to_value` member, so `value_of` builds the JSON array first; the builders for
  // single records pass the record straight to `make`.
  return RpcNotification::make(std::string(k_groups_changed), types::value_of(groups));
}

RpcNotification settings_changed(const types::DaemonSettings& settings) {
  return RpcNotification::make(std::string(k_settings_changed), settings);
}

RpcNotification schedules_changed(const std::vector<types::Schedule>& schedules) {
  return RpcNotification::make(std::string(k_schedules_changed), types::value_of(schedules));
}

RpcNotification import_progress(const ImportProgress& progress) {
  return RpcNotification::make(std::string(k_import_progress), progress);
}

RpcNotification import_finished(const types::ImportReport& report) {
  return RpcNotification::make(std::string(k_import_finished), report);
}

RpcNotification terminal_output(const TerminalOutput& output) {
  return RpcNotification::make(std::string(k_terminal_output), output);
}

RpcNotification terminal_state(const types::TerminalInfo& info) {
  return RpcNotification::make(std::string(k_terminal_state), info);
}

RpcNotification ui_open_thread(const OpenThread& open) {
  return RpcNotification::make(std::string(k_ui_open_thread), open);
}

}  // namespace zav_protocol::notify
