// What the codex importer reads of one stored thread: its transcript and
// context usage from the rollout file, and its goal from goals_1.sqlite.

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/codex.hpp"
#include "zav_import/context_usage.hpp"
#include "zav_import/db.hpp"
#include "zav_import/files.hpp"
#include "zav_import/growing_transcript.hpp"
#include "zav_import/homes.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

namespace zav_import::codex {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using util::string_of;
using zav_core::Error;
using zav_core::Result;
using zav_protocol::json::member;
using zav_protocol::live::ContextUsage;
using zav_protocol::live::Goal;
using zav_protocol::live::GoalStatus;
using zav_protocol::live::TranscriptItem;

namespace {

// The limit given to util::truncate for call arguments that are not JSON and for tool output;
// message and reasoning texts are not cut here.
constexpr size_t k_clip = 4000;

// Record types no transcript rule uses, recognised from their raw bytes.
constexpr std::array<std::string_view, 4> k_unused_types = {
    "inter_agent_communication_metadata", "token_usage_record", "world_state", "event_msg"};

// Whether the line's first `"type":"` (within its first 256 bytes) names a
// record type that no rule uses, so the line need not be parsed at all.
bool unused_record(std::string_view line) {
  // Matches only the compact spelling, without a space after the colon. A line spelt otherwise is
  // not lost: it is parsed in full and its type is checked then.
  constexpr std::string_view k_needle = R"("type":")";
  if (line.size() < k_needle.size()) {
    return false;
  }
  const size_t at = line.substr(0, 256).find(k_needle);
  if (at == std::string_view::npos) {
    return false;
  }
  // Cut from the whole line and not from the 256 byte window, so a type name that runs past the
  // window is still compared in full.
  std::string_view type = line.substr(at + k_needle.size());
  type = type.substr(0, type.find('"'));
  for (const std::string_view unused : k_unused_types) {
    if (type == unused) {
      return true;
    }
  }
  return false;
}

bool blank(std::string_view text) { return zav_core::utf8::trim(text).empty(); }

std::optional<std::string> call_id(const json::Value& payload) {
  if (auto id = string_of(member(payload, "call_id"))) {
    return id;
  }
  return string_of(member(payload, "id"));
}

std::string name_or_tool(const json::Value& payload) {
  return string_of(member(payload, "name")).value_or("tool");
}

// display_json of the member, or "" when there is none.
std::string shown_member(const json::Value& payload, std::string_view key) {
  // Only a missing key gives the empty text; a key present with null still goes to display_json.
  if (!payload.is_object() || !payload.contains(key)) {
    return {};
  }
  return util::display_json(member(payload, key));
}

std::string arguments_text(const json::Value& payload) {
  if (!payload.is_object() || !payload.contains("arguments")) {
    return {};
  }
  const json::Value& arguments = member(payload, "arguments");
  if (!arguments.is_string()) {
    return util::display_json(arguments);
  }
  const auto& text = arguments.get_ref<const std::string&>();
  // Arguments often arrive as JSON encoded inside a string. Parsing takes off that one level, so
  // the text {"cmd":"ls"} is displayed as an object with a cmd member and not as a quoted string;
  // text that does not parse is shown as it stands.
  if (auto parsed = json::parse(text); parsed.ok()) {
    return util::display_json(*parsed);
  }
  return util::truncate(text, k_clip);
}

// Whether a plain-text tool output reports a failed command. Codex's shell tool
// answers with a few header lines ("Chunk ID: …", "Wall time: …", "Process
// exited with code N", …), then a line "Output:" and the command's own output.
// Only a header line counts: the same words inside the output are the
// command's, and text without a header is no shell result at all.
bool failed_shell_text(std::string_view text) {
  constexpr std::string_view k_exit_line = "Process exited with code ";
  // Codex writes four or five header lines; far more means this is not one.
  constexpr int k_max_header_lines = 8;
  std::optional<int64_t> code;
  // The count runs from 0 to 8, so nine lines are looked at: eight headers and the "Output:" line
  // after them. For "Wall time: 1s", "Process exited with code 2", "Output:", the second pass sets
  // the code to 2 and the third answers true.
  for (int n = 0; n <= k_max_header_lines; ++n) {
    const size_t end = text.find('\n');
    // A line counts only when a newline ends it, so a text that stops at "Output:" with nothing
    // after it is no failure.
    if (end == std::string_view::npos) {
      return false;
    }
    const std::string_view line = text.substr(0, end);
    if (line == "Output:") {
      return code.has_value() && *code != 0;
    }
    if (line.starts_with(k_exit_line)) {
      const std::string_view digits = line.substr(k_exit_line.size());
      int64_t value = 0;
      auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The number must fill the rest of the line: "1" and "-1" are taken, while "1x", an empty
      // rest or a value too large for 64 bits leaves the code as it was.
      if (!digits.empty() && ec == std::errc() && at == digits.data() + digits.size()) {
        code = value;
      }
    }
    text.remove_prefix(end + 1);
  }
  return false;
}

// A tool's output as text and whether it reports a failure.
std::pair<std::string, bool> tool_output(const json::Value& output) {
  if (output.is_null()) {
    return {std::string(), false};
  }
  if (output.is_string()) {
    const auto& text = output.get_ref<const std::string&>();
    // A string may itself hold a JSON object with the output and its exit code: {"output":"no such
    // file","metadata":{"exit_code":2}} gives "no such file" and true. JSON of another shape is
    // treated as plain text, and there the shell header decides.
    if (auto parsed = json::parse(text); parsed.ok() && parsed->is_object()) {
      const json::Value& inner = member(*parsed, "output");
      if (inner.is_string()) {
        const json::Value& code = member(member(*parsed, "metadata"), "exit_code");
        bool failed = false;
        // is_number_integer is true for signed and unsigned values alike, so the stored kind must
        // be told apart before the number is taken out. A code that is no integer leaves the
        // result not failed.
        if (code.is_number_integer()) {
          // An unsigned code above the signed range is no exit code.
          failed = code.is_number_unsigned()
                       ? code.get<uint64_t>() != 0 &&
                             code.get<uint64_t>() <= std::numeric_limits<int64_t>::max()
                       : code.get<int64_t>() != 0;
        }
        return {inner.get<std::string>(), failed};
      }
    }
    return {text, failed_shell_text(text)};
  }
  if (output.is_array()) {
    return {util::content_text(output), false};
  }
  if (output.is_object()) {
    const json::Value& success = member(output, "success");
    // Only an explicit false is a failure; a missing success, or one that is not a boolean, is
    // not.
    const bool failed = success.is_boolean() && !success.get<bool>();
    if (!output.contains("content")) {
      return {util::display_json(output), failed};
    }
    const json::Value& content = member(output, "content");
    return {content.is_string() ? content.get<std::string>() : util::content_text(content), failed};
  }
  return {json::to_compact(output), false};
}

// Turns one response item into the body of a transcript item; the caller adds the timestamp. No
// value means the record shows nothing, as for an unhandled type or a blank message. The model is
// put on assistant messages only.
std::optional<decltype(TranscriptItem::body)> response_item(
    const json::Value& payload, const std::optional<std::string>& model) {
  const json::Value& type_value = member(payload, "type");
  if (!type_value.is_string()) {
    return std::nullopt;
  }
  const std::string& type = type_value.get_ref<const std::string&>();
  if (type == "message") {
    std::string text = util::content_text(member(payload, "content"));
    const json::Value& role = member(payload, "role");
    if (blank(text) || !role.is_string()) {
      return std::nullopt;
    }
    if (role == "assistant") {
      return TranscriptItem::Assistant{std::move(text), model};
    }
    // User messages that is_injected_context recognises are left out, and so are roles other than
    // user and assistant.
    if (role == "user" && !is_injected_context(text)) {
      return TranscriptItem::User{std::move(text)};
    }
    return std::nullopt;
  }
  if (type == "reasoning") {
    std::string text;
    bool first = true;
    // Summary parts come before content parts, joined by newlines: summary "a" and content "b"
    // give "a\nb". The flag is used instead of testing for empty text so that an empty first piece
    // still gets its separator.
    for (const std::string_view key : {"summary", "content"}) {
      const json::Value& parts = member(payload, key);
      if (!parts.is_array()) {
        continue;
      }
      for (const auto& part : parts) {
        if (auto piece = string_of(member(part, "text"))) {
          if (!first) {
            text += '\n';
          }
          text += *piece;
          first = false;
        }
      }
    }
    if (blank(text)) {
      return std::nullopt;
    }
    return TranscriptItem::Thinking{std::move(text)};
  }
  if (type == "function_call") {
    return TranscriptItem::ToolCall{call_id(payload), name_or_tool(payload),
                                    arguments_text(payload)};
  }
  if (type == "custom_tool_call") {
    return TranscriptItem::ToolCall{call_id(payload), name_or_tool(payload),
                                    shown_member(payload, "input")};
  }
  if (type == "local_shell_call") {
    return TranscriptItem::ToolCall{call_id(payload), "shell", shown_member(payload, "action")};
  }
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    // The failure is judged on the full output, before the text is cut to k_clip.
    auto [output, failed] = tool_output(member(payload, "output"));
    return TranscriptItem::ToolResult{string_of(member(payload, "call_id")),
                                      util::truncate(output, k_clip), failed};
  }
  if (type == "agent_message") {
    std::string text = util::content_text(member(payload, "content"));
    if (blank(text)) {
      return std::nullopt;
    }
    // An author alone gives "a: ", an author and a recipient give "a → b: ", and a recipient
    // without an author is not shown.
    std::string header;
    if (payload.contains("author")) {
      const std::string author = value_text(member(payload, "author"));
      header = payload.contains("recipient")
                   ? fmt::format("{} → {}: ", author, value_text(member(payload, "recipient")))
                   : author + ": ";
    }
    return TranscriptItem::System{header + text};
  }
  return std::nullopt;
}

}  // namespace

// Adds what one line yields to the end of the list. The model is both read and written: a turn
// context sets it and adds no item, and later assistant messages carry it, so lines must come in
// file order.
void rollout_line_items(util::LineParser& parser, std::string_view line,
                        std::optional<std::string>& model, std::vector<TranscriptItem>& out) {
  if (unused_record(line)) {
    return;
  }
  RolloutLine record;
  if (!read_rollout_line(parser, line, record)) {
    return;
  }
  // Checked before the payload is parsed, so a record of another type costs no payload parse.
  const bool wanted =
      record.type == "response_item" || record.type == "turn_context" || record.type == "compacted";
  if (!wanted) {
    return;
  }
  const std::optional<int64_t> ts =
      record.timestamp ? util::parse_ts(*record.timestamp) : std::nullopt;
  // Handled before the payload is parsed, so the notice appears whatever the payload holds.
  if (record.type == "compacted") {
    // Made in place: moving a new item in makes g++ 12 -O2 warn falsely.
    TranscriptItem& item = out.emplace_back();
    item.body = TranscriptItem::System{"Context compacted"};
    item.ts = ts;
    return;
  }
  json::Value payload;
  if (!parse_payload(record, payload)) {
    return;
  }
  if (record.type == "turn_context") {
    // A turn context that names no model leaves the earlier one in force.
    if (auto named = string_of(member(payload, "model"))) {
      model = util::item_model(*named);
    }
    return;
  }
  if (auto body = response_item(payload, model)) {
    out.push_back(TranscriptItem{std::move(*body), ts});
  }
}

namespace {

// A rollout file's lines in file order; what carries from one line to the
// next is the model the latest turn context named.
class RolloutLines final : public LineTranscript {
 public:
  void feed(std::string_view line, util::LineParser& parser) override {
    rollout_line_items(parser, line, m_model, m_new);
  }

  ItemList items(std::string_view tail, util::LineParser& parser) override {
    // The exchange leaves m_new empty, so a second call without new lines adds nothing twice.
    m_items.append(std::exchange(m_new, {}));
    ItemList out = m_items;
    // What the tail yields goes only into the returned list, and a turn context in it changes only
    // a copy of the model. The kept state stays that of the fed lines, so the same line can be fed
    // later without its items being counted twice.
    if (!tail.empty()) {
      std::optional<std::string> model = m_model;
      std::vector<TranscriptItem> more;
      rollout_line_items(parser, tail, model, more);
      out.append(std::move(more));
    }
    return out;
  }

 private:
  // Unset until a turn context names a model, so assistant messages before that carry none.
  std::optional<std::string> m_model;
  ItemList m_items;
  // Taken in since `m_items` was last made.
  std::vector<TranscriptItem> m_new;
};

}  // namespace

// Reads once through a growing transcript made for this call, so both ways of reading a thread
// follow the same line rules.
Result<std::vector<TranscriptItem>> CodexImporter::transcript(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(const auto growing, growing_transcript(thread));
  ZAV_TRY_ASSIGN(const ItemList items, growing->read());
  return items.to_vector();
}

Result<std::unique_ptr<GrowingTranscript>> CodexImporter::growing_transcript(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(fs::path path, rollout_of(thread));
  // The function makes a RolloutLines with no items and no model each time it is called, so a
  // reading that begins again at the top of the file carries nothing over.
  return std::make_unique<GrowingTranscript>(std::move(path),
                                             [] { return std::make_unique<RolloutLines>(); });
}

Result<std::optional<ContextUsage>> CodexImporter::context(
    const zav_protocol::types::Thread& thread) const {
  // A thread without a session path has no usage to show, which is an empty result; failing to
  // find the rollout of one that has a path is an error.
  if (!thread.session.path) {
    return std::optional<ContextUsage>();
  }
  ZAV_TRY_ASSIGN(const fs::path path, rollout_of(thread));
  return util::tail_context(path, util::k_token_count_marker, util::codex_line_usage);
}

std::string value_text(const json::Value& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return json::to_compact(value);
}

// An empty result means there is no goal to show: no database file, no row for the thread, or a
// status that GoalStatus does not know. A database that does not open, a query that fails or a
// column that does not read is an error instead.
Result<std::optional<Goal>> goal(const std::optional<std::string>& home,
                                 const std::string& thread_id, const zav_core::Environment& env) {
  const fs::path folder = home ? fs::path(*home) : util::codex_home(env);
  const fs::path path = folder / "goals_1.sqlite";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::optional<Goal>();
  }
  ZAV_TRY_ASSIGN(util::Db db, util::open_db(path, env));
  ZAV_TRY_ASSIGN(auto query,
                 db.connection.prepare("SELECT objective, status, tokens_used, token_budget, "
                                       "time_used_seconds FROM thread_goals WHERE thread_id = ?1"));
  // The binding counts from 0 while SQL counts from 1, so index 0 fills ?1.
  ZAV_TRY(query.bind(0, thread_id));
  ZAV_TRY_ASSIGN(const auto step, query.step());
  if (step == zav_core::store::Statement::Step::done) {
    return std::optional<Goal>();
  }
  std::string objective;
  std::string status_text;
  int64_t tokens_used = 0;
  std::optional<int64_t> token_budget;
  int64_t time_used = 0;
  ZAV_TRY(query.read(0, objective));
  ZAV_TRY(query.read(1, status_text));
  ZAV_TRY(query.read(2, tokens_used));
  ZAV_TRY(query.read(3, token_budget));
  ZAV_TRY(query.read(4, time_used));
  const auto status = GoalStatus::parse(status_text);
  if (!status) {
    return std::optional<Goal>();
  }
  // Negative counts become 0. Without the clamp the cast would wrap, turning -5 into
  // 18446744073709551611.
  const auto count = [](int64_t n) { return static_cast<uint64_t>(std::max<int64_t>(n, 0)); };
  Goal out;
  out.objective = std::move(objective);
  out.status = *status;
  out.tokens_used = count(tokens_used);
  // A NULL budget stays unset, which keeps "no budget" apart from a budget of 0.
  if (token_budget) {
    out.token_budget = count(*token_budget);
  }
  out.time_used_seconds = count(time_used);
  return std::optional<Goal>(std::move(out));
}

std::vector<std::filesystem::path> CodexImporter::data_files(
    const zav_protocol::types::Thread& thread) const {
  std::vector<std::filesystem::path> out = session_file(thread);
  // A row of the state database rather than a rollout found on its own.
  if (thread.imported_from && thread.imported_from->path != thread.session.path) {
    // row_thread stores the database as the import path and the rollout as the session path, so
    // the two differ for its threads and the database's files follow the session file in the list.
    for (auto& path : database_files(thread.imported_from->path)) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace zav_import::codex
