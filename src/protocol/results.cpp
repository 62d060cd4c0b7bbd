/*
 * Turns result records into JSON in two ways and reads the slash-command file back. The `to_value`
 * methods build a value tree, with nested records, optionals and lists converted by `value_of`.
 * The `write_json` methods stream text into a `Writer` the caller owns, so an outer record and the
 * records inside it share one output and one layout. Reading goes from `read_commands_file`
 * through the list and command readers down to `read_command_field`, with one `Reader` passed
 * along as the shared position in the text. The first error stops the whole read, so no partly
 * read file is returned.
 */
#include "protocol/results.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/value_read.hpp"

#include <array>
#include <utility>

namespace zav_protocol::types {

using json::Reader;
using json::Value;
using zav_core::Result;

namespace {

// Writes only the array, so the caller must have written the key just before. An empty list gives
// an empty array, not null.
void write_strings(json::Writer& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const std::string& text : list) {
    out.string(text);
  }
  out.end_array();
}

// Like `write_strings`, but for records with their own `write_json`. They go into the same writer,
// so their layout follows the enclosing text.
template <typename Record>
void write_records(json::Writer& out, const std::vector<Record>& list) {
  out.begin_array();
  for (const Record& record : list) {
    record.write_json(out);
  }
  out.end_array();
}

// ---- Reading commands.json -------------------------------------------------

// In declared order, which is also the order of the array form.
constexpr std::array<std::string_view, 4> k_command_fields = {"name", "description", "run",
                                                              "source"};
// These positions index `k_command_fields` and match the case labels in `read_command_field`.
// Reordering the fields means changing the names, these constants and the cases together.
constexpr size_t k_name = 0;
constexpr size_t k_run = 2;
// The array form may leave off `source`, the last field, only.
constexpr size_t k_shortest_command = 3;
constexpr std::string_view k_command_expected = "struct SlashCommand";
constexpr std::string_view k_command_too_short = "struct SlashCommand with 4 elements";

// Reads exactly one value: null gives an absent text, and anything else has to be a string or the
// read fails. An empty string stays present and is distinct from null.
Result<std::optional<std::string>> read_optional_text(Reader& reader) {
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next == Reader::Next::null) {
    // `peek` only looks ahead, so the null still has to be consumed before the next key or element
    // can be read.
    ZAV_TRY(reader.skip());
    return std::optional<std::string>();
  }
  ZAV_TRY_ASSIGN(std::string text, reader.string("a string"));
  return std::optional<std::string>(std::move(text));
}

// `run` takes both enumeration forms, the one-key object included, so it is
// read whole before it is checked.
Result<CommandRun> read_run(Reader& reader) {
  ZAV_TRY_ASSIGN(Value value, reader.value());
  auto run = CommandRun::from_value(value);
  if (!run.ok()) {
    // `from_value` sees only the detached value and cannot know where it stood in the text.
    // Raising its message again through the reader gives it the position that errors of this file
    // carry.
    return reader.error(run.error().message());
  }
  return run;
}

// Reads the value of one field, for the object and the array form alike. `field` is a position in
// `k_command_fields`, and `default` stands for 3, `source`; both callers stay within 0 to 3. On
// success exactly one value has been consumed, which both callers' loops depend on.
zav_core::Status read_command_field(Reader& reader, size_t field, SlashCommand& out) {
  switch (field) {
    case 0: {
      ZAV_TRY_ASSIGN(out.name, reader.string("a string"));
      break;
    }
    case 1: {
      ZAV_TRY_ASSIGN(out.description, read_optional_text(reader));
      break;
    }
    case 2: {
      ZAV_TRY_ASSIGN(out.run, read_run(reader));
      break;
    }
    default: {
      ZAV_TRY_ASSIGN(out.source, read_optional_text(reader));
      break;
    }
  }
  return zav_core::ok();
}

// Takes the keys in whatever order they come and tracks them by position in `seen`, since an
// absent optional in `out` could mean either a null or a missing key.
Result<SlashCommand> read_command_object(Reader& reader) {
  ZAV_TRY(reader.begin_object());
  SlashCommand out;
  std::array<bool, k_command_fields.size()> seen{};
  std::string key;
  while (true) {
    ZAV_TRY_ASSIGN(bool more, reader.next_key(key));
    if (!more) {
      break;
    }
    auto field = position_of(k_command_fields, key);
    if (!field) {
      // The value of an unknown key must be consumed too, or the next `next_key` would start in
      // the middle of the pair. Unknown keys are not tracked, so repeating one is no error.
      ZAV_TRY(reader.skip());
      continue;
    }
    // Checked before the value is read, so a second `description` is refused even when either of
    // the two is null.
    if (seen[*field]) {
      return reader.error(json::duplicate_field(key).message());
    }
    seen[*field] = true;
    ZAV_TRY(read_command_field(reader, *field, out));
  }
  // Only these two are required; a missing `description` or `source` stays absent. For {"name":
  // "a"}, position 0 is seen and position 2 is not, so the error names `run`. With both missing,
  // `name` is reported.
  for (size_t field : {k_name, k_run}) {
    if (!seen[field]) {
      return reader.error(json::missing_field(k_command_fields[field]).message());
    }
  }
  return out;
}

// Here the position alone decides the field, so a `description` in the middle cannot be left out
// and has to be given as null.
Result<SlashCommand> read_command_array(Reader& reader) {
  ZAV_TRY(reader.begin_array());
  SlashCommand out;
  for (size_t field = 0; field < k_command_fields.size(); ++field) {
    ZAV_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) {
      // `field` equals the number of elements read so far. After three elements the loop stops at
      // 3 and the command is complete without `source`; after two it stops at 2, which is below 3,
      // and the error reports a length of 2.
      if (field >= k_shortest_command) {
        return out;
      }
      return reader.error(json::invalid_length(field, k_command_too_short).message());
    }
    ZAV_TRY(read_command_field(reader, field, out));
  }
  // After four elements the loop ends without having asked for a fifth, so the end of the array
  // has not been met yet. This call closes it and refuses further elements. The early return above
  // needs no such call, because `next_element` has already reported the end.
  ZAV_TRY(reader.end_array());
  return out;
}

// Picks the form by looking ahead only, so the chosen function still finds the opening bracket and
// consumes it itself.
Result<SlashCommand> read_command(Reader& reader) {
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next == Reader::Next::object) {
    return read_command_object(reader);
  }
  if (next == Reader::Next::array) {
    return read_command_array(reader);
  }
  return reader.invalid_type(k_command_expected);
}

// Reads the commands of one cache key. One bad command fails the list, and through it the whole
// file, rather than being dropped.
Result<std::vector<SlashCommand>> read_command_list(Reader& reader) {
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next != Reader::Next::array) {
    return reader.invalid_type("a sequence");
  }
  ZAV_TRY(reader.begin_array());
  std::vector<SlashCommand> out;
  while (true) {
    ZAV_TRY_ASSIGN(bool more, reader.next_element());
    if (!more) {
      return out;
    }
    ZAV_TRY_ASSIGN(SlashCommand command, read_command(reader));
    out.push_back(std::move(command));
  }
}

}  // namespace

// ---- Schedules ---------------------------------------------------------------

Value Schedule::to_value() const {
  // The order written here does not decide the output: keys come out in byte order, starting with
  // `agentId`, `createdAt`, `cwd`. Optionals and the `when` record go through `value_of`, while
  // plain text, numbers and booleans are passed as they are.
  return Value::object({{"id", id},
                        {"title", title},
                        {"prompt", prompt},
                        {"when", value_of(when)},
                        {"summary", summary},
                        {"agentId", value_of(agent_id)},
                        {"cwd", value_of(cwd)},
                        {"projectId", value_of(project_id)},
                        {"threadId", value_of(thread_id)},
                        {"threadTitle", value_of(thread_title)},
                        {"enabled", enabled},
                        {"nextRunAt", value_of(next_run_at)},
                        {"lastRunAt", value_of(last_run_at)},
                        {"lastStatus", value_of(last_status)},
                        {"lastError", value_of(last_error)},
                        {"lastThreadId", value_of(last_thread_id)},
                        {"runCount", run_count},
                        {"endsAt", value_of(ends_at)},
                        {"maxRuns", value_of(max_runs)},
                        {"stopWhen", value_of(stop_when)},
                        {"ended", value_of(ended)},
                        {"failStreak", fail_streak},
                        {"createdAt", created_at}});
}

Value SchedulePreview::to_value() const {
  // An empty `next` becomes an empty array, whereas an absent `error` becomes null.
  return Value::object(
      {{"error", value_of(error)}, {"summary", summary}, {"next", value_of(next)}});
}

Value HermesCronJob::to_value() const {
  // `state` and `lastStatus` are free text here, unlike the typed status of `Schedule`, so clients
  // may meet words outside that type.
  return Value::object({{"source", source},
                        {"profile", profile},
                        {"id", id},
                        {"name", name},
                        {"summary", summary},
                        {"enabled", enabled},
                        {"state", state},
                        {"nextRunAt", value_of(next_run_at)},
                        {"lastRunAt", value_of(last_run_at)},
                        {"lastStatus", value_of(last_status)},
                        {"lastError", value_of(last_error)},
                        {"task", task},
                        {"deliver", value_of(deliver)}});
}

// ---- Terminals and dev servers -----------------------------------------------

Value TerminalInfo::to_value() const {
  // Holds the same twelve members as `write_json` but in byte order, so the two texts differ. A
  // new member has to be added in both places.
  return Value::object({{"id", id},
                        {"kind", value_of(kind)},
                        {"title", title},
                        {"threadId", value_of(thread_id)},
                        {"cwd", value_of(cwd)},
                        {"command", command},
                        {"pid", value_of(pid)},
                        {"state", value_of(state)},
                        {"exitCode", value_of(exit_code)},
                        {"cols", cols},
                        {"rows", rows},
                        {"createdAt", created_at}});
}

// Every `key` must be followed directly by its value. The `optional` calls write null for an
// absent value, which keeps the member in the text.
void TerminalInfo::write_json(json::Writer& out) const {
  out.begin_object()
      .key("id")
      .string(id)
      .key("kind")
      .string(kind.wire_name())
      .key("title")
      .string(title)
      .key("threadId")
      .optional(thread_id)
      .key("cwd")
      .optional(cwd)
      .key("command")
      .string(command)
      .key("pid")
      .optional(pid)
      .key("state")
      .string(state.wire_name())
      .key("exitCode")
      .optional(exit_code)
      .key("cols")
      .unsigned_integer(cols)
      .key("rows")
      .unsigned_integer(rows)
      .key("createdAt")
      .integer(created_at)
      .end_object();
}

Value TerminalAttach::to_value() const {
  // `scrollback` is already base64 text and goes out unchanged.
  return Value::object({{"info", value_of(info)}, {"scrollback", scrollback}, {"seq", seq}});
}

Value DevServer::to_value() const {
  // The wire key `protected` is filled from `is_protected`; `ports` becomes an array of numbers,
  // empty when there are none.
  return Value::object({{"pid", pid},
                        {"ppid", ppid},
                        {"name", name},
                        {"command", command},
                        {"cwd", value_of(cwd)},
                        {"ports", value_of(ports)},
                        {"exposed", exposed},
                        {"kind", value_of(kind)},
                        {"connections", connections},
                        {"startedAt", started_at},
                        {"memory", memory},
                        {"terminalId", value_of(terminal_id)},
                        {"protected", is_protected}});
}

Value KillResult::to_value() const { return Value::object({{"stopped", stopped}}); }

// ---- Catalogue ---------------------------------------------------------------

Value SlashCommand::to_value() const {
  return Value::object({{"name", name},
                        {"description", value_of(description)},
                        {"run", value_of(run)},
                        {"source", value_of(source)}});
}

// `run` is written as its plain wire name, one of the forms `read_run` accepts when the file is
// read back.
void SlashCommand::write_json(json::Writer& out) const {
  out.begin_object()
      .key("name")
      .string(name)
      .key("description")
      .optional(description)
      .key("run")
      .string(run.wire_name())
      .key("source")
      .optional(source)
      .end_object();
}

// The writer is made here with its default compact layout. A key without commands is kept, so a
// map holding only "a" with an empty list gives {"a":[]}, and an empty map gives {}.
std::string write_commands_file(const CommandLists& lists) {
  json::Writer out;
  out.begin_object();
  for (const auto& [key, commands] : lists) {
    out.key(key);
    write_records(out, commands);
  }
  out.end_object();
  return out.take();
}

Result<CommandLists> read_commands_file(std::string_view text) {
  Reader reader(text);
  ZAV_TRY_ASSIGN(Reader::Next next, reader.peek());
  if (next != Reader::Next::object) {
    return reader.invalid_type("a map");
  }
  ZAV_TRY(reader.begin_object());
  CommandLists out;
  std::string key;
  while (true) {
    ZAV_TRY_ASSIGN(bool more, reader.next_key(key));
    if (!more) {
      break;
    }
    ZAV_TRY_ASSIGN(std::vector<SlashCommand> commands, read_command_list(reader));
    // A plain `insert` would keep the first list of a repeated key; this replaces it with the
    // later one. `key` is moved from here and not used again until `next_key` has set it.
    out.insert_or_assign(std::move(key), std::move(commands));
  }
  // Runs after the outer object has ended. If it fails, the lists read so far are dropped with the
  // error.
  ZAV_TRY(reader.finish());
  return out;
}

// Any error gives an empty map, never the part read before it, and the message is lost. Callers
// that must tell a damaged file from an empty one need `read_commands_file`.
CommandLists read_commands_file_or_empty(std::string_view text) {
  auto lists = read_commands_file(text);
  if (!lists.ok()) {
    return {};
  }
  return std::move(lists).value();
}

Value ModelChoice::to_value() const {
  Value out = Value::object({{"id", id}, {"label", label}, {"group", value_of(group)}});
  // Tests whether a value is present, not its size: a context of 0 is still written. `group`, by
  // contrast, stays in the object as null when absent.
  if (context) {
    out["context"] = *context;
  }
  return out;
}

// ---- Doctor ------------------------------------------------------------------

Value HarnessProbe::to_value() const {
  return Value::object({{"harness", value_of(harness)},
                        {"installed", installed},
                        {"path", value_of(path)},
                        {"version", value_of(version)}});
}

// `DoctorReport::write_json` reaches this through `write_records`, so it must write one complete
// object and leave the writer ready for the next.
void HarnessProbe::write_json(json::Writer& out) const {
  out.begin_object()
      .key("harness")
      .string(harness.wire_name())
      .key("installed")
      .boolean(installed)
      .key("path")
      .optional(path)
      .key("version")
      .optional(version)
      .end_object();
}

Value SourceStatus::to_value() const {
  return Value::object({{"source", value_of(source)},
                        {"found", found},
                        {"paths", value_of(paths)},
                        {"threadCount", thread_count},
                        {"agentCount", agent_count},
                        {"lastImportAt", value_of(last_import_at)}});
}

void SourceStatus::write_json(json::Writer& out) const {
  out.begin_object()
      .key("source")
      .string(source.wire_name())
      .key("found")
      .boolean(found)
      .key("paths");
  // The chain breaks off after the `paths` key because the list is written by a helper. Nothing
  // may be written between that key and this call.
  write_strings(out, paths);
  out.key("threadCount")
      .unsigned_integer(thread_count)
      .key("agentCount")
      .unsigned_integer(agent_count)
      .key("lastImportAt")
      .optional(last_import_at)
      .end_object();
}

Value DoctorReport::to_value() const {
  return Value::object({{"daemonVersion", daemon_version},
                        {"dataDir", data_dir},
                        {"harnesses", value_of(harnesses)},
                        {"sources", value_of(sources)}});
}

void DoctorReport::write_json(json::Writer& out) const {
  out.begin_object()
      .key("daemonVersion")
      .string(daemon_version)
      .key("dataDir")
      .string(data_dir)
      .key("harnesses");
  // The probes and sources open and close their own objects inside these arrays, in list order,
  // without sorting.
  write_records(out, harnesses);
  out.key("sources");
  write_records(out, sources);
  out.end_object();
}

// ---- Import ------------------------------------------------------------------

Value ImportStats::to_value() const {
  return Value::object({{"threadsSeen", threads_seen},
                        {"threadsAdded", threads_added},
                        {"threadsUpdated", threads_updated},
                        {"threadsUnchanged", threads_unchanged},
                        {"agentsSeen", agents_seen},
                        {"skipped", skipped},
                        {"warnings", value_of(warnings)}});
}

void ImportStats::write_json(json::Writer& out) const {
  out.begin_object()
      .key("threadsSeen")
      .unsigned_integer(threads_seen)
      .key("threadsAdded")
      .unsigned_integer(threads_added)
      .key("threadsUpdated")
      .unsigned_integer(threads_updated)
      .key("threadsUnchanged")
      .unsigned_integer(threads_unchanged)
      .key("agentsSeen")
      .unsigned_integer(agents_seen)
      .key("skipped")
      .unsigned_integer(skipped)
      .key("warnings");
  write_strings(out, warnings);
  out.end_object();
}

// Uses its own writer rather than a caller's, so the stored text stays compact even when the same
// counters are also printed in a pretty report.
std::string ImportStats::to_store() const {
  json::Writer out;
  write_json(out);
  return out.take();
}

Value ImportRun::to_value() const {
  // `stats` is present whether or not the run failed; a null `error` is what marks success.
  return Value::object({{"source", value_of(source)},
                        {"stats", value_of(stats)},
                        {"error", value_of(error)},
                        {"durationMs", duration_ms}});
}

void ImportRun::write_json(json::Writer& out) const {
  out.begin_object().key("source").string(source.wire_name()).key("stats");
  // The counters are nested as an object of their own, written into the same writer as the value
  // of the `stats` key.
  stats.write_json(out);
  out.key("error").optional(error).key("durationMs").integer(duration_ms).end_object();
}

Value ImportReport::to_value() const { return Value::object({{"sources", value_of(sources)}}); }

// A run without sources still gives an object with an empty `sources` array.
void ImportReport::write_json(json::Writer& out) const {
  out.begin_object().key("sources");
  write_records(out, sources);
  out.end_object();
}

// ---- Phone -------------------------------------------------------------------

Value PhoneStatus::to_value() const {
  // The devices go through `Device::to_value` here, so their keys come in byte order (createdAt,
  // id, lastSeenAt, name), not in the declared order of the pairing reply.
  return Value::object({{"tailscale", tailscale},
                        {"dnsName", value_of(dns_name)},
                        {"url", value_of(url)},
                        {"port", port},
                        {"portFixed", port_fixed},
                        {"servingOther", value_of(serving_other)},
                        {"devices", value_of(devices)}});
}

Value PairCode::to_value() const {
  return Value::object({{"code", code},
                        {"url", value_of(url)},
                        {"qrSvg", value_of(qr_svg)},
                        {"expiresAt", expires_at}});
}

}  // namespace zav_protocol::types
