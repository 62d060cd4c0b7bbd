#pragma once
// The remaining result records as the wire carries them: schedules and their
// preview, hermes cron jobs, terminals, dev servers, the slash-command and
// model catalogue, the doctor report, import reports and the phone status.
//
// Every record converts to a JSON value (keys in byte order, every key
// present, absent values as null; only `ModelChoice::context` is left out
// when absent). Some are also written straight to text in declared order by
// `write_json`, compact or pretty as the writer is set up:
//
//   TerminalInfo          the terminal's description file (pretty)
//   SlashCommand          commands.json (compact, see write_commands_file)
//   DoctorReport          output of `zavd doctor` (pretty), with HarnessProbe
//                         and SourceStatus inside
//   ImportReport          output of `zavd import` (pretty), with ImportRun
//                         and ImportStats inside
//   ImportStats           the store's stats_json column (compact, to_store)
//
// Records are plain values with no I/O; any thread may use its own copies.

#include "protocol/json_value.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/records.hpp"
#include "protocol/stored.hpp"
#include "protocol/types.hpp"
#include "zav_core/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_protocol::types {

// A scheduled prompt, with the fields the schedule code fills in when it
// returns one (`summary`, `threadTitle`).
struct Schedule {
  std::string id;
  std::string title;
  std::string prompt;
  // ScheduleWhen has no default; the store's own fallback lets a record be
  // built field by field.
  ScheduleWhen when{ScheduleWhen::Every{60}};
  std::string summary;
  // Set for a schedule that starts new threads; `thread_id` is then absent.
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::optional<std::string> project_id;
  // Set for a schedule that continues one thread; `agent_id` is then absent.
  std::optional<std::string> thread_id;
  std::optional<std::string> thread_title;
  bool enabled = false;
  std::optional<int64_t> next_run_at;
  std::optional<int64_t> last_run_at;
  std::optional<ScheduleRunStatus> last_status;
  std::optional<std::string> last_error;
  std::optional<std::string> last_thread_id;
  uint32_t run_count = 0;
  std::optional<int64_t> ends_at;
  std::optional<uint32_t> max_runs;
  // The stop condition, in the owner's words.
  std::optional<std::string> stop_when;
  // Why the schedule ended, once it has.
  std::optional<std::string> ended;
  uint32_t fail_streak = 0;
  int64_t created_at = 0;

  json::Value to_value() const;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// A timetable checked without saving it.
struct SchedulePreview {
  // Why the timetable cannot run; absent when it is valid.
  std::optional<std::string> error;
  std::string summary;
  // At most three run times.
  std::vector<int64_t> next;

  json::Value to_value() const;
  friend bool operator==(const SchedulePreview&, const SchedulePreview&) = default;
};

// A cron job that the hermes harness keeps in its own files.
struct HermesCronJob {
  std::string source = "hermes";
  std::string profile;
  std::string id;
  std::string name;
  std::string summary;
  bool enabled = false;
  // As the file gives it.
  std::string state;
  std::optional<int64_t> next_run_at;
  std::optional<int64_t> last_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::string task;
  std::optional<std::string> deliver;

  json::Value to_value() const;
  friend bool operator==(const HermesCronJob&, const HermesCronJob&) = default;
};

// A terminal. Its description file holds `write_json` in the pretty layout,
// all twelve members always present.
struct TerminalInfo {
  std::string id;
  TerminalKind kind;
  std::string title;
  std::optional<std::string> thread_id;
  std::optional<std::string> cwd;
  // The command line as shown to the owner.
  std::string command;
  std::optional<uint32_t> pid;
  TerminalState state;
  // Known once the child has exited.
  std::optional<int32_t> exit_code;
  uint16_t cols = 0;
  uint16_t rows = 0;
  int64_t created_at = 0;

  json::Value to_value() const;
  void write_json(json::Writer& out) const;
  friend bool operator==(const TerminalInfo&, const TerminalInfo&) = default;
};

// A terminal with its kept output, for a client that attaches.
struct TerminalAttach {
  TerminalInfo info;
  // Standard base64.
  std::string scrollback;
  // The output counter the scrollback reaches; later output batches go on
  // from it.
  uint64_t seq = 0;

  json::Value to_value() const;
  friend bool operator==(const TerminalAttach&, const TerminalAttach&) = default;
};

// A listening process of the owner.
struct DevServer {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string name;
  std::string command;
  std::optional<std::string> cwd;
  std::vector<uint16_t> ports;
  bool exposed = false;
  ServerKind kind;
  uint32_t connections = 0;
  int64_t started_at = 0;
  // Resident memory, as the process listing gives it.
  uint64_t memory = 0;
  std::optional<std::string> terminal_id;
  // The wire's `protected`, which C++ keeps for itself. True when the list may
  // not stop it.
  bool is_protected = false;

  json::Value to_value() const;
  friend bool operator==(const DevServer&, const DevServer&) = default;
};

struct KillResult {
  bool stopped = false;

  json::Value to_value() const;
  friend bool operator==(const KillResult&, const KillResult&) = default;
};

// A slash command that a harness offers.
struct SlashCommand {
  std::string name;
  std::optional<std::string> description;
  CommandRun run;
  // Where the entry came from.
  std::optional<std::string> source;

  json::Value to_value() const;
  // All four keys in declared order.
  void write_json(json::Writer& out) const;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

// The slash-command cache of `commands.json`: each cache key's commands.
using CommandLists = std::map<std::string, std::vector<SlashCommand>, std::less<>>;

// The whole file as one compact object. Each command keeps its declared key
// order; the cache keys come out sorted, which readers must not rely on.
std::string write_commands_file(const CommandLists& lists);
// Reads the file's text. Each command is an object (keys in any order, other
// keys skipped, a repeated key refused; `name` and `run` required) or an
// array in declared order, of 3 or 4 elements. A cache key given twice keeps
// its later list. Errors end in " at line L column C".
zav_core::Result<CommandLists> read_commands_file(std::string_view text);
// The cache treats a file it cannot read as empty: it is only a cache.
CommandLists read_commands_file_or_empty(std::string_view text);

// One model that a harness offers.
struct ModelChoice {
  std::string id;
  std::string label;
  // Where the picker files it, such as a provider.
  std::optional<std::string> group;
  // The context window in tokens; the only key the wire leaves out when
  // absent.
  std::optional<uint64_t> context;

  json::Value to_value() const;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// One harness program as the doctor finds it.
struct HarnessProbe {
  Harness harness;
  bool installed = false;
  std::optional<std::string> path;
  // The first line of its version output.
  std::optional<std::string> version;

  json::Value to_value() const;
  void write_json(json::Writer& out) const;
  friend bool operator==(const HarnessProbe&, const HarnessProbe&) = default;
};

// One import source as the doctor finds it.
struct SourceStatus {
  ImportSource source;
  bool found = false;
  std::vector<std::string> paths;
  uint32_t thread_count = 0;
  uint32_t agent_count = 0;
  std::optional<int64_t> last_import_at;

  json::Value to_value() const;
  void write_json(json::Writer& out) const;
  friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};

struct DoctorReport {
  std::string daemon_version;
  std::string data_dir;
  std::vector<HarnessProbe> harnesses;
  std::vector<SourceStatus> sources;

  json::Value to_value() const;
  void write_json(json::Writer& out) const;
  friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};

// The counters of one source's import.
struct ImportStats {
  uint32_t threads_seen = 0;
  uint32_t threads_added = 0;
  uint32_t threads_updated = 0;
  uint32_t threads_unchanged = 0;
  uint32_t agents_seen = 0;
  uint32_t skipped = 0;
  std::vector<std::string> warnings;

  json::Value to_value() const;
  void write_json(json::Writer& out) const;
  // The compact text of `write_json`, for the stats_json column.
  std::string to_store() const;
  friend bool operator==(const ImportStats&, const ImportStats&) = default;
};

// One source's part of an import run.
struct ImportRun {
  ImportSource source;
  // All counters, also when the source failed.
  ImportStats stats;
  std::optional<std::string> error;
  int64_t duration_ms = 0;

  json::Value to_value() const;
  void write_json(json::Writer& out) const;
  friend bool operator==(const ImportRun&, const ImportRun&) = default;
};

// A whole import run, one entry per source in the order they ran.
struct ImportReport {
  std::vector<ImportRun> sources;

  json::Value to_value() const;
  void write_json(json::Writer& out) const;
  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// Phone access as the owner sees it.
struct PhoneStatus {
  // The Tailscale program's state: "missing", "needs-login", "running",
  // "stopped" or "unknown".
  std::string tailscale;
  std::optional<std::string> dns_name;
  // The address phones use, when there is one.
  std::optional<std::string> url;
  uint16_t port = 0;
  // Given at start rather than picked.
  bool port_fixed = false;
  // What Tailscale serves instead of the daemon, when it does.
  std::optional<std::string> serving_other;
  // Newest first.
  std::vector<Device> devices;

  json::Value to_value() const;
  friend bool operator==(const PhoneStatus&, const PhoneStatus&) = default;
};

// A pairing code to show the owner.
struct PairCode {
  std::string code;
  std::optional<std::string> url;
  // The link as an SVG QR code, when there is a link.
  std::optional<std::string> qr_svg;
  int64_t expires_at = 0;

  json::Value to_value() const;
  friend bool operator==(const PairCode&, const PairCode&) = default;
};

}  // namespace zav_protocol::types
