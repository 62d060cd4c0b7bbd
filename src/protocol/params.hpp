#pragma once
// Request parameter records: what each RPC method reads from its params
// before it does anything, one record per kind of params.
//
// Every record has `static Result<X> from_value(const json::Value&)`, which
// reads an object (keys matched exactly, unknown keys ignored) or an array of
// the fields in declared order, by the rules of params_reader.hpp. Its error
// text is what the client gets as the -32602 message. Members are declared in
// the wire order; optional members are std::optional, so an optional flag has
// three states. The three defaulted fields (`sources`, `createFolder`,
// `entries`) hold their default when absent and refuse null.
//
// Null or absent params are read like any other non-record value and fail;
// the methods that accept them (`threads.list`, `import.run`) don't call the
// reader then and use a default-constructed record.
//
// The records at the end are read from JSON text instead (a request body, a
// program's output): entries in text order, a repeated key refused, errors
// with the text position.
//
// Records are plain values; any thread may read into its own.

#include "protocol/json_reader.hpp"
#include "protocol/json_value.hpp"
#include "protocol/spawn.hpp"
#include "protocol/stored.hpp"
#include "protocol/types.hpp"
#include "zav_core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_protocol::params {

// ---- hello, threads and live sessions --------------------------------------

// Who is connecting, in the client's own words.
struct ClientInfo {
  std::string kind;
  std::string version;

  static zav_core::Result<ClientInfo> from_value(const json::Value& value);
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

struct HelloParams {
  uint32_t protocol_version = 0;
  std::string token;
  ClientInfo client;

  static zav_core::Result<HelloParams> from_value(const json::Value& value);
  friend bool operator==(const HelloParams&, const HelloParams&) = default;
};

// The filter and page of `threads.list`; the store reads it unchanged. Every
// field is optional; an optional flag has three states.
struct ThreadsListParams {
  std::optional<std::string> project_id;
  std::optional<types::Harness> harness;
  std::optional<std::string> query;
  std::optional<bool> include_automated;
  std::optional<bool> top_level;
  std::optional<std::string> parent_id;
  std::optional<bool> coordinator;
  std::optional<bool> ungrouped;
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;

  static zav_core::Result<ThreadsListParams> from_value(const json::Value& value);
  friend bool operator==(const ThreadsListParams&, const ThreadsListParams&) = default;
};

// Every method that names one thread and nothing else, groups.remove too.
struct ThreadIdParams {
  std::string thread_id;

  static zav_core::Result<ThreadIdParams> from_value(const json::Value& value);
  friend bool operator==(const ThreadIdParams&, const ThreadIdParams&) = default;
};

struct TranscriptParams {
  std::string thread_id;
  std::optional<uint32_t> offset;
  std::optional<uint32_t> limit;

  static zav_core::Result<TranscriptParams> from_value(const json::Value& value);
  friend bool operator==(const TranscriptParams&, const TranscriptParams&) = default;
};

struct ThreadStartParams {
  std::string agent_id;
  std::string text;
  std::optional<std::string> cwd;
  std::optional<std::string> project_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::vector<std::string>> attachments;
  std::optional<std::string> context;

  static zav_core::Result<ThreadStartParams> from_value(const json::Value& value);
  friend bool operator==(const ThreadStartParams&, const ThreadStartParams&) = default;
};

struct ThreadSendParams {
  std::string thread_id;
  std::string text;
  std::optional<std::vector<std::string>> attachments;
  std::optional<types::SendMode> mode;
  std::optional<bool> force;
  std::optional<std::string> context;
  std::optional<std::string> model;

  static zav_core::Result<ThreadSendParams> from_value(const json::Value& value);
  friend bool operator==(const ThreadSendParams&, const ThreadSendParams&) = default;
};

struct ThreadAnswerParams {
  std::string thread_id;
  std::string question_id;
  std::optional<std::string> value;
  std::optional<bool> confirmed;
  std::optional<bool> cancelled;

  static zav_core::Result<ThreadAnswerParams> from_value(const json::Value& value);
  friend bool operator==(const ThreadAnswerParams&, const ThreadAnswerParams&) = default;
};

struct ThreadCommandParams {
  std::string thread_id;
  std::string text;

  static zav_core::Result<ThreadCommandParams> from_value(const json::Value& value);
  friend bool operator==(const ThreadCommandParams&, const ThreadCommandParams&) = default;
};

// Any u16 size is read; the terminal clamps it.
struct ThreadTakeoverParams {
  std::string thread_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<bool> force;

  static zav_core::Result<ThreadTakeoverParams> from_value(const json::Value& value);
  friend bool operator==(const ThreadTakeoverParams&, const ThreadTakeoverParams&) = default;
};

// `data` stays base64 text; the upload decodes it.
struct AttachmentUploadParams {
  std::string name;
  std::optional<std::string> mime;
  std::string data;

  static zav_core::Result<AttachmentUploadParams> from_value(const json::Value& value);
  friend bool operator==(const AttachmentUploadParams&, const AttachmentUploadParams&) = default;
};

struct ImportRunParams {
  // Defaulted: absent is the empty list, which means every source.
  std::vector<types::ImportSource> sources;

  static zav_core::Result<ImportRunParams> from_value(const json::Value& value);
  friend bool operator==(const ImportRunParams&, const ImportRunParams&) = default;
};

// ---- groups, agents, projects, settings and devices ------------------------

struct GroupCreateParams {
  std::string name;
  std::optional<bool> pinned;
  std::optional<std::vector<std::string>> thread_ids;

  static zav_core::Result<GroupCreateParams> from_value(const json::Value& value);
  friend bool operator==(const GroupCreateParams&, const GroupCreateParams&) = default;
};

// A field not given keeps the stored value.
struct GroupUpdateParams {
  std::string group_id;
  std::optional<std::string> name;
  std::optional<bool> pinned;

  static zav_core::Result<GroupUpdateParams> from_value(const json::Value& value);
  friend bool operator==(const GroupUpdateParams&, const GroupUpdateParams&) = default;
};

struct GroupIdParams {
  std::string group_id;

  static zav_core::Result<GroupIdParams> from_value(const json::Value& value);
  friend bool operator==(const GroupIdParams&, const GroupIdParams&) = default;
};

// Unlike in GroupCreateParams, `threadIds` is required here.
struct GroupAddParams {
  std::string group_id;
  std::vector<std::string> thread_ids;

  static zav_core::Result<GroupAddParams> from_value(const json::Value& value);
  friend bool operator==(const GroupAddParams&, const GroupAddParams&) = default;
};

// The store reads it unchanged. The array form must hold elements for
// `model` through `harnessProfile` (they may be null); only `compactAt` may
// be left off. `compactAt`'s range is the method's check.
struct AgentSaveParams {
  std::optional<std::string> id;
  std::string name;
  types::Harness harness;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> role;
  std::optional<std::string> instructions;
  std::optional<std::string> cwd;
  uint8_t autonomy = 0;
  std::optional<std::string> harness_profile;
  std::optional<uint64_t> compact_at;

  static zav_core::Result<AgentSaveParams> from_value(const json::Value& value);
  friend bool operator==(const AgentSaveParams&, const AgentSaveParams&) = default;
};

struct AgentIdParams {
  std::string agent_id;

  static zav_core::Result<AgentIdParams> from_value(const json::Value& value);
  friend bool operator==(const AgentIdParams&, const AgentIdParams&) = default;
};

struct ProjectCreateParams {
  std::string path;
  std::optional<std::string> name;
  // Defaulted: absent is false.
  bool create_folder = false;

  static zav_core::Result<ProjectCreateParams> from_value(const json::Value& value);
  friend bool operator==(const ProjectCreateParams&, const ProjectCreateParams&) = default;
};

struct ProjectFilesParams {
  std::string project_id;

  static zav_core::Result<ProjectFilesParams> from_value(const json::Value& value);
  friend bool operator==(const ProjectFilesParams&, const ProjectFilesParams&) = default;
};

// The params of `settings.set` are the stored record itself, read by the same
// rules (types::DaemonSettings::from_value).
using types::DaemonSettings;

struct DeviceIdParams {
  std::string device_id;

  static zav_core::Result<DeviceIdParams> from_value(const json::Value& value);
  friend bool operator==(const DeviceIdParams&, const DeviceIdParams&) = default;
};

// ---- schedules, terminals, catalogue, dev servers and file lookup ----------

// The save trims and checks it before storing; the reader only reads.
struct ScheduleSaveParams {
  std::optional<std::string> id;
  std::string title;
  std::string prompt;
  // ScheduleWhen has no default constructor; reading always replaces this.
  types::ScheduleWhen when{types::ScheduleWhen::Once{}};
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<bool> enabled;
  std::optional<int64_t> ends_at;  // ms since the Unix epoch
  std::optional<uint32_t> max_runs;
  std::optional<std::string> stop_when;

  static zav_core::Result<ScheduleSaveParams> from_value(const json::Value& value);
  friend bool operator==(const ScheduleSaveParams&, const ScheduleSaveParams&) = default;
};

struct ScheduleIdParams {
  std::string schedule_id;

  static zav_core::Result<ScheduleIdParams> from_value(const json::Value& value);
  friend bool operator==(const ScheduleIdParams&, const ScheduleIdParams&) = default;
};

struct ScheduleEnableParams {
  std::string schedule_id;
  bool enabled = false;

  static zav_core::Result<ScheduleEnableParams> from_value(const json::Value& value);
  friend bool operator==(const ScheduleEnableParams&, const ScheduleEnableParams&) = default;
};

struct SchedulePreviewParams {
  types::ScheduleWhen when{types::ScheduleWhen::Once{}};

  static zav_core::Result<SchedulePreviewParams> from_value(const json::Value& value);
  friend bool operator==(const SchedulePreviewParams&, const SchedulePreviewParams&) = default;
};

// `threadId` and `spec` are optional for every kind; the method requires the
// one its kind needs.
struct TerminalOpenParams {
  types::TerminalKind kind;
  std::optional<std::string> thread_id;
  std::optional<std::string> cwd;
  std::optional<types::SpawnSpec> spec;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<bool> force;

  static zav_core::Result<TerminalOpenParams> from_value(const json::Value& value);
  friend bool operator==(const TerminalOpenParams&, const TerminalOpenParams&) = default;
};

struct TerminalIdParams {
  std::string terminal_id;

  static zav_core::Result<TerminalIdParams> from_value(const json::Value& value);
  friend bool operator==(const TerminalIdParams&, const TerminalIdParams&) = default;
};

// `data` stays base64 text; the terminal decodes it.
struct TerminalWriteParams {
  std::string terminal_id;
  std::string data;

  static zav_core::Result<TerminalWriteParams> from_value(const json::Value& value);
  friend bool operator==(const TerminalWriteParams&, const TerminalWriteParams&) = default;
};

struct TerminalResizeParams {
  std::string terminal_id;
  uint16_t cols = 0;
  uint16_t rows = 0;

  static zav_core::Result<TerminalResizeParams> from_value(const json::Value& value);
  friend bool operator==(const TerminalResizeParams&, const TerminalResizeParams&) = default;
};

struct CommandsListParams {
  types::Harness harness;
  std::optional<std::string> agent_id;

  static zav_core::Result<CommandsListParams> from_value(const json::Value& value);
  friend bool operator==(const CommandsListParams&, const CommandsListParams&) = default;
};

// Reads without either id; the method then refuses it.
struct CommandsRunParams {
  std::optional<std::string> thread_id;
  std::optional<std::string> agent_id;
  std::string text;
  uint16_t cols = 0;
  uint16_t rows = 0;

  static zav_core::Result<CommandsRunParams> from_value(const json::Value& value);
  friend bool operator==(const CommandsRunParams&, const CommandsRunParams&) = default;
};

struct ModelsListParams {
  types::Harness harness;
  std::optional<std::string> profile;

  static zav_core::Result<ModelsListParams> from_value(const json::Value& value);
  friend bool operator==(const ModelsListParams&, const ModelsListParams&) = default;
};

struct ServersKillParams {
  uint32_t pid = 0;
  std::optional<bool> force;

  static zav_core::Result<ServersKillParams> from_value(const json::Value& value);
  friend bool operator==(const ServersKillParams&, const ServersKillParams&) = default;
};

struct LocateFileParams {
  std::string name;
  uint64_t size = 0;
  std::optional<int64_t> modified;  // ms since the Unix epoch

  static zav_core::Result<LocateFileParams> from_value(const json::Value& value);
  friend bool operator==(const LocateFileParams&, const LocateFileParams&) = default;
};

struct LocateFolderParams {
  std::string name;
  // Defaulted: absent is the empty list.
  std::vector<std::string> entries;

  static zav_core::Result<LocateFolderParams> from_value(const json::Value& value);
  friend bool operator==(const LocateFolderParams&, const LocateFolderParams&) = default;
};

// ---- records read from JSON text -------------------------------------------
//
// `from_text` reads a whole text (only white space may follow the value);
// `read_text` reads the one value at a reader's cursor, for callers that walk
// a larger document. Errors end in " at line L column C".

// The body of POST /api/pair. `name` is empty when absent; null is refused.
struct RedeemRequest {
  std::string code;
  std::string name;

  static zav_core::Result<RedeemRequest> from_text(std::string_view text);
  static zav_core::Result<RedeemRequest> read_text(json::Reader& reader);
  friend bool operator==(const RedeemRequest&, const RedeemRequest&) = default;
};

// `Self` of Tailscale's status.
struct TsSelf {
  std::optional<std::string> dns_name;  // "DNSName"

  static zav_core::Result<TsSelf> from_text(std::string_view text);
  static zav_core::Result<TsSelf> read_text(json::Reader& reader);
  friend bool operator==(const TsSelf&, const TsSelf&) = default;
};

// What we use of `tailscale status --json`.
struct TsStatus {
  std::optional<std::string> backend_state;  // "BackendState"
  std::optional<TsSelf> self;                // "Self"

  static zav_core::Result<TsStatus> from_text(std::string_view text);
  static zav_core::Result<TsStatus> read_text(json::Reader& reader);
  friend bool operator==(const TsStatus&, const TsStatus&) = default;
};

}  // namespace zav_protocol::params
