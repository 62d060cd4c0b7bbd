/*
 * Turns untyped JSON into the parameter records. Each `from_value` owns a compile-time table that
 * ties member pointers to wire keys, and `read_record` walks that table to return either a filled
 * record or an error. The functions at the end do the same from JSON text through
 * `read_record_text`, with one table per record shared by its two entry points. Only the shape is
 * settled here; what the values mean is left to the caller. A new member needs a table entry at
 * the same place as in its struct, since the position is part of the wire format.
 */
#include "protocol/params.hpp"

#include "protocol/params_reader.hpp"

namespace zav_protocol::params {

using json::Value;
using zav_core::Result;

// Each reader's table lists the fields in declared order, which is the array
// form's order and the order in which missing keys are reported.

Result<ClientInfo> ClientInfo::from_value(const Value& value) {
  using R = ClientInfo;
  // Being `static constexpr`, the table is built at compile time and calls on several threads
  // share it without locking. Both members are plain strings, so `{"kind":"x"}` fails for want of
  // `version`.
  static constexpr auto k_reader =
      record<R>("ClientInfo", field<&R::kind>("kind"), field<&R::version>("version"));
  return read_record(k_reader, value);
}

Result<HelloParams> HelloParams::from_value(const Value& value) {
  using R = HelloParams;
  // The `= 0` on `protocol_version` in the struct is no wire default: a `field` entry whose member
  // isn't optional must be present. `client` is a nested record with its own required keys.
  static constexpr auto k_reader =
      record<R>("HelloParams", field<&R::protocol_version>("protocolVersion"),
                field<&R::token>("token"), field<&R::client>("client"));
  return read_record(k_reader, value);
}

Result<ThreadsListParams> ThreadsListParams::from_value(const Value& value) {
  using R = ThreadsListParams;
  // All ten members are optional, so `{}` gives the same record as default construction. Because
  // unknown keys are ignored, a misspelt filter such as "toplevel" raises no error and simply
  // leaves that filter unset.
  static constexpr auto k_reader = record<R>(
      "ThreadsListParams", field<&R::project_id>("projectId"), field<&R::harness>("harness"),
      field<&R::query>("query"), field<&R::include_automated>("includeAutomated"),
      field<&R::top_level>("topLevel"), field<&R::parent_id>("parentId"),
      field<&R::coordinator>("coordinator"), field<&R::ungrouped>("ungrouped"),
      field<&R::limit>("limit"), field<&R::offset>("offset"));
  return read_record(k_reader, value);
}

Result<ThreadIdParams> ThreadIdParams::from_value(const Value& value) {
  using R = ThreadIdParams;
  // Several methods share this record, so a further required field would make the existing calls
  // to all of them fail.
  static constexpr auto k_reader = record<R>("ThreadIdParams", field<&R::thread_id>("threadId"));
  return read_record(k_reader, value);
}

Result<TranscriptParams> TranscriptParams::from_value(const Value& value) {
  using R = TranscriptParams;
  // Here `offset` comes before `limit`, the reverse of ThreadsListParams. The array `["t",20,50]`
  // means offset 20 and limit 50; swapping the entries would leave object callers alone but
  // silently change array callers.
  static constexpr auto k_reader =
      record<R>("TranscriptParams", field<&R::thread_id>("threadId"), field<&R::offset>("offset"),
                field<&R::limit>("limit"));
  return read_record(k_reader, value);
}

Result<ThreadStartParams> ThreadStartParams::from_value(const Value& value) {
  using R = ThreadStartParams;
  // An array must fill the places before the one it wants: `["a","hi",null,null,"m"]` sets only
  // `model` besides the two required texts. `attachments` can be absent or an empty list, and the
  // record keeps the two apart.
  static constexpr auto k_reader =
      record<R>("ThreadStartParams", field<&R::agent_id>("agentId"), field<&R::text>("text"),
                field<&R::cwd>("cwd"), field<&R::project_id>("projectId"),
                field<&R::model>("model"), field<&R::effort>("effort"),
                field<&R::attachments>("attachments"), field<&R::context>("context"));
  return read_record(k_reader, value);
}

Result<ThreadSendParams> ThreadSendParams::from_value(const Value& value) {
  using R = ThreadSendParams;
  // The shared names sit at other places than in ThreadStartParams: `attachments` is third here
  // and seventh there, `model` seventh here and fifth there. The two tables can't be merged
  // without changing the array form.
  static constexpr auto k_reader = record<R>(
      "ThreadSendParams", field<&R::thread_id>("threadId"), field<&R::text>("text"),
      field<&R::attachments>("attachments"), field<&R::mode>("mode"), field<&R::force>("force"),
      field<&R::context>("context"), field<&R::model>("model"));
  return read_record(k_reader, value);
}

Result<ThreadAnswerParams> ThreadAnswerParams::from_value(const Value& value) {
  using R = ThreadAnswerParams;
  // The three answer members are independent, so a request with only `threadId` and `questionId`
  // reads well and leaves them all empty, and one that gives several also reads. Choosing between
  // them is up to the method.
  static constexpr auto k_reader =
      record<R>("ThreadAnswerParams", field<&R::thread_id>("threadId"),
                field<&R::question_id>("questionId"), field<&R::value>("value"),
                field<&R::confirmed>("confirmed"), field<&R::cancelled>("cancelled"));
  return read_record(k_reader, value);
}

Result<ThreadCommandParams> ThreadCommandParams::from_value(const Value& value) {
  using R = ThreadCommandParams;
  static constexpr auto k_reader =
      record<R>("ThreadCommandParams", field<&R::thread_id>("threadId"), field<&R::text>("text"));
  return read_record(k_reader, value);
}

Result<ThreadTakeoverParams> ThreadTakeoverParams::from_value(const Value& value) {
  using R = ThreadTakeoverParams;
  // Width comes before height: `["t",120,40]` is 120 columns by 40 rows. Both are `uint16_t`, so
  // 65535 is the largest size that can be read.
  static constexpr auto k_reader =
      record<R>("ThreadTakeoverParams", field<&R::thread_id>("threadId"), field<&R::cols>("cols"),
                field<&R::rows>("rows"), field<&R::force>("force"));
  return read_record(k_reader, value);
}

Result<AttachmentUploadParams> AttachmentUploadParams::from_value(const Value& value) {
  using R = AttachmentUploadParams;
  // The optional `mime` stands before the required `data`, so an array without a type still needs
  // a null: `["a.txt",null,"aGk="]`. With only two elements the second would be taken as `mime`
  // and `data` would be missing.
  static constexpr auto k_reader = record<R>("AttachmentUploadParams", field<&R::name>("name"),
                                             field<&R::mime>("mime"), field<&R::data>("data"));
  return read_record(k_reader, value);
}

Result<ImportRunParams> ImportRunParams::from_value(const Value& value) {
  using R = ImportRunParams;
  // `sources` is a plain vector, so a `field` entry would make it required and `{}` would fail;
  // `defaulted` lets `{}` through with the empty list.
  static constexpr auto k_reader = record<R>("ImportRunParams", defaulted<&R::sources>("sources"));
  return read_record(k_reader, value);
}

Result<GroupCreateParams> GroupCreateParams::from_value(const Value& value) {
  using R = GroupCreateParams;
  static constexpr auto k_reader =
      record<R>("GroupCreateParams", field<&R::name>("name"), field<&R::pinned>("pinned"),
                field<&R::thread_ids>("threadIds"));
  return read_record(k_reader, value);
}

Result<GroupUpdateParams> GroupUpdateParams::from_value(const Value& value) {
  using R = GroupUpdateParams;
  // Optional members let the caller tell "not given" from a real value:
  // `{"groupId":"g","pinned":false}` yields `pinned` false and leaves `name` empty.
  static constexpr auto k_reader = record<R>("GroupUpdateParams", field<&R::group_id>("groupId"),
                                             field<&R::name>("name"), field<&R::pinned>("pinned"));
  return read_record(k_reader, value);
}

Result<GroupIdParams> GroupIdParams::from_value(const Value& value) {
  using R = GroupIdParams;
  static constexpr auto k_reader = record<R>("GroupIdParams", field<&R::group_id>("groupId"));
  return read_record(k_reader, value);
}

Result<GroupAddParams> GroupAddParams::from_value(const Value& value) {
  using R = GroupAddParams;
  static constexpr auto k_reader = record<R>("GroupAddParams", field<&R::group_id>("groupId"),
                                             field<&R::thread_ids>("threadIds"));
  return read_record(k_reader, value);
}

Result<AgentSaveParams> AgentSaveParams::from_value(const Value& value) {
  using R = AgentSaveParams;
  // `with_array_slot` makes an optional member's place in the array compulsory, though its key may
  // still be missing from an object. The shortest array therefore has ten elements, `id` through
  // `harnessProfile`, with `autonomy` ninth; an eleventh is `compactAt`. Dropping one of these
  // marks would loosen what the array form accepts.
  static constexpr auto k_reader = record<R>(
      "AgentSaveParams", field<&R::id>("id"), field<&R::name>("name"),
      field<&R::harness>("harness"), field<&R::model>("model").with_array_slot(),
      field<&R::effort>("effort").with_array_slot(), field<&R::role>("role").with_array_slot(),
      field<&R::instructions>("instructions").with_array_slot(),
      field<&R::cwd>("cwd").with_array_slot(), field<&R::autonomy>("autonomy"),
      field<&R::harness_profile>("harnessProfile").with_array_slot(),
      field<&R::compact_at>("compactAt"));
  return read_record(k_reader, value);
}

Result<AgentIdParams> AgentIdParams::from_value(const Value& value) {
  using R = AgentIdParams;
  static constexpr auto k_reader = record<R>("AgentIdParams", field<&R::agent_id>("agentId"));
  return read_record(k_reader, value);
}

Result<ProjectCreateParams> ProjectCreateParams::from_value(const Value& value) {
  using R = ProjectCreateParams;
  // `{"path":"/p"}` reads with no name and `create_folder` false. The array form reaches the flag
  // only past the name, as in `["/p",null,true]`.
  static constexpr auto k_reader =
      record<R>("ProjectCreateParams", field<&R::path>("path"), field<&R::name>("name"),
                defaulted<&R::create_folder>("createFolder"));
  return read_record(k_reader, value);
}

Result<ProjectFilesParams> ProjectFilesParams::from_value(const Value& value) {
  using R = ProjectFilesParams;
  static constexpr auto k_reader =
      record<R>("ProjectFilesParams", field<&R::project_id>("projectId"));
  return read_record(k_reader, value);
}

Result<DeviceIdParams> DeviceIdParams::from_value(const Value& value) {
  using R = DeviceIdParams;
  static constexpr auto k_reader = record<R>("DeviceIdParams", field<&R::device_id>("deviceId"));
  return read_record(k_reader, value);
}

Result<ScheduleSaveParams> ScheduleSaveParams::from_value(const Value& value) {
  using R = ScheduleSaveParams;
  // `title`, `prompt` and `when` are the required members. `id` stands before them, so an array
  // without one starts with null and has `when` as its fourth element. `enabled` is optional,
  // which keeps an explicit false apart from a flag that was not sent.
  static constexpr auto k_reader = record<R>(
      "ScheduleSaveParams", field<&R::id>("id"), field<&R::title>("title"),
      field<&R::prompt>("prompt"), field<&R::when>("when"), field<&R::agent_id>("agentId"),
      field<&R::cwd>("cwd"), field<&R::project_id>("projectId"), field<&R::thread_id>("threadId"),
      field<&R::enabled>("enabled"), field<&R::ends_at>("endsAt"), field<&R::max_runs>("maxRuns"),
      field<&R::stop_when>("stopWhen"));
  return read_record(k_reader, value);
}

Result<ScheduleIdParams> ScheduleIdParams::from_value(const Value& value) {
  using R = ScheduleIdParams;
  static constexpr auto k_reader =
      record<R>("ScheduleIdParams", field<&R::schedule_id>("scheduleId"));
  return read_record(k_reader, value);
}

Result<ScheduleEnableParams> ScheduleEnableParams::from_value(const Value& value) {
  using R = ScheduleEnableParams;
  // Unlike in ScheduleSaveParams, `enabled` is required. `{"scheduleId":"s"}` is an error and
  // doesn't fall back to the struct's initial false, which would turn a forgotten key into a
  // switch-off.
  static constexpr auto k_reader = record<R>(
      "ScheduleEnableParams", field<&R::schedule_id>("scheduleId"), field<&R::enabled>("enabled"));
  return read_record(k_reader, value);
}

Result<SchedulePreviewParams> SchedulePreviewParams::from_value(const Value& value) {
  using R = SchedulePreviewParams;
  // `when` has to stay a required `field`: as a `defaulted` entry, an absent key would pass the
  // struct's placeholder `Once{}` on as if the client had asked for it.
  static constexpr auto k_reader = record<R>("SchedulePreviewParams", field<&R::when>("when"));
  return read_record(k_reader, value);
}

Result<TerminalOpenParams> TerminalOpenParams::from_value(const Value& value) {
  using R = TerminalOpenParams;
  // The required `cols` and `rows` follow three optional members, so an array has to spell those
  // out: kind, null, null, null, 80, 24 opens an 80 by 24 terminal with none of them set.
  static constexpr auto k_reader =
      record<R>("TerminalOpenParams", field<&R::kind>("kind"), field<&R::thread_id>("threadId"),
                field<&R::cwd>("cwd"), field<&R::spec>("spec"), field<&R::cols>("cols"),
                field<&R::rows>("rows"), field<&R::force>("force"));
  return read_record(k_reader, value);
}

Result<TerminalIdParams> TerminalIdParams::from_value(const Value& value) {
  using R = TerminalIdParams;
  static constexpr auto k_reader =
      record<R>("TerminalIdParams", field<&R::terminal_id>("terminalId"));
  return read_record(k_reader, value);
}

Result<TerminalWriteParams> TerminalWriteParams::from_value(const Value& value) {
  using R = TerminalWriteParams;
  static constexpr auto k_reader = record<R>(
      "TerminalWriteParams", field<&R::terminal_id>("terminalId"), field<&R::data>("data"));
  return read_record(k_reader, value);
}

Result<TerminalResizeParams> TerminalResizeParams::from_value(const Value& value) {
  using R = TerminalResizeParams;
  static constexpr auto k_reader =
      record<R>("TerminalResizeParams", field<&R::terminal_id>("terminalId"),
                field<&R::cols>("cols"), field<&R::rows>("rows"));
  return read_record(k_reader, value);
}

Result<CommandsListParams> CommandsListParams::from_value(const Value& value) {
  using R = CommandsListParams;
  static constexpr auto k_reader = record<R>("CommandsListParams", field<&R::harness>("harness"),
                                             field<&R::agent_id>("agentId"));
  return read_record(k_reader, value);
}

Result<CommandsRunParams> CommandsRunParams::from_value(const Value& value) {
  using R = CommandsRunParams;
  // Both ids come before the required `text`, so an array always gives a place to each:
  // `[null,"a","/x",80,24]` names an agent and no thread.
  static constexpr auto k_reader = record<R>(
      "CommandsRunParams", field<&R::thread_id>("threadId"), field<&R::agent_id>("agentId"),
      field<&R::text>("text"), field<&R::cols>("cols"), field<&R::rows>("rows"));
  return read_record(k_reader, value);
}

Result<ModelsListParams> ModelsListParams::from_value(const Value& value) {
  using R = ModelsListParams;
  static constexpr auto k_reader =
      record<R>("ModelsListParams", field<&R::harness>("harness"), field<&R::profile>("profile"));
  return read_record(k_reader, value);
}

Result<ServersKillParams> ServersKillParams::from_value(const Value& value) {
  using R = ServersKillParams;
  // `force` is optional, so the method can see whether the client sent false or nothing.
  static constexpr auto k_reader =
      record<R>("ServersKillParams", field<&R::pid>("pid"), field<&R::force>("force"));
  return read_record(k_reader, value);
}

Result<LocateFileParams> LocateFileParams::from_value(const Value& value) {
  using R = LocateFileParams;
  // `modified` is signed, so a time before 1970 can be read: -1000 is one second before the epoch.
  // `size` is unsigned and required.
  static constexpr auto k_reader =
      record<R>("LocateFileParams", field<&R::name>("name"), field<&R::size>("size"),
                field<&R::modified>("modified"));
  return read_record(k_reader, value);
}

Result<LocateFolderParams> LocateFolderParams::from_value(const Value& value) {
  using R = LocateFolderParams;
  // `{"name":"d"}` gives an empty list, but `"entries":null` is refused, whereas an optional
  // member would take null as not given.
  static constexpr auto k_reader =
      record<R>("LocateFolderParams", field<&R::name>("name"), defaulted<&R::entries>("entries"));
  return read_record(k_reader, value);
}

// ---- records read from JSON text -------------------------------------------

namespace {

// These tables stand at namespace scope, not inside a function, because `from_text` and
// `read_text` of a record must read by the same rules.
constexpr auto k_redeem_request = record<RedeemRequest>(
    "RedeemRequest", field<&RedeemRequest::code>("code"), defaulted<&RedeemRequest::name>("name"));

// The keys keep the capitals that Tailscale prints. Matching is exact and the member is optional,
// so a key spelt "dnsName" here would raise no error and just leave the name empty.
constexpr auto k_ts_self = record<TsSelf>("TsSelf", field<&TsSelf::dns_name>("DNSName"));

// Both members are optional, so a status without `Self` still reads, and callers have to check
// `self` before they use the name inside it.
constexpr auto k_ts_status = record<TsStatus>(
    "TsStatus", field<&TsStatus::backend_state>("BackendState"), field<&TsStatus::self>("Self"));

}  // namespace

Result<RedeemRequest> RedeemRequest::from_text(std::string_view text) {
  return read_record_text(k_redeem_request, text);
}

Result<RedeemRequest> RedeemRequest::read_text(json::Reader& reader) {
  return read_record_text(k_redeem_request, reader);
}

Result<TsSelf> TsSelf::from_text(std::string_view text) {
  return read_record_text(k_ts_self, text);
}

// Works on the caller's own reader and doesn't object to what follows the value. With the cursor
// at the inner brace of `{"Self":{},"x":1}` it reads just `{}`, while `from_text` would refuse the
// text left after it.
Result<TsSelf> TsSelf::read_text(json::Reader& reader) {
  return read_record_text(k_ts_self, reader);
}

Result<TsStatus> TsStatus::from_text(std::string_view text) {
  return read_record_text(k_ts_status, text);
}

Result<TsStatus> TsStatus::read_text(json::Reader& reader) {
  return read_record_text(k_ts_status, reader);
}

}  // namespace zav_protocol::params
