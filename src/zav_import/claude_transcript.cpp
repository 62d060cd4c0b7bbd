// What the claude importer reads of one stored thread: its transcript and its
// context usage, both from the thread's session file.

#include "protocol/json_reader.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/claude.hpp"
#include "zav_import/context_usage.hpp"
#include "zav_import/files.hpp"
#include "zav_import/growing_transcript.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <utility>

namespace zav_import::claude {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::Result;
using zav_protocol::live::ContextUsage;
using zav_protocol::live::TranscriptItem;

namespace {

using util::is_true;
using zav_protocol::json::member;
using zav_protocol::json::string_member;

// Bounds tool results and compaction summaries; prompts, assistant text, thinking and tool input
// pass through at full length.
constexpr size_t k_clip = 4000;
constexpr size_t k_error_clip = 500;

// Turns an assistant record's content blocks into items in block order, each stamped with the
// record's `ts`. Content that is a plain string adds nothing here, whereas `user_items` accepts
// one.
void assistant_items(const json::Value& message, const json::Value& content,
                     std::optional<int64_t> ts, std::vector<TranscriptItem>& out) {
  std::optional<std::string> model;
  // "<synthetic>" is no model's name, so such text goes out without a model; `read_lines` ignores
  // the same name when it picks the thread's model.
  if (const std::string* named = string_member(message, "model");
      named && *named != "<synthetic>") {
    model = util::item_model(*named);
  }
  if (!content.is_array()) {
    return;
  }
  for (const auto& block : content) {
    const std::string* type = string_member(block, "type");
    if (type == nullptr) {
      continue;
    }
    if (*type == "text") {
      if (const std::string* text = string_member(block, "text"); text && !text->empty()) {
        out.push_back({TranscriptItem::Assistant{*text, model}, ts});
      }
    } else if (*type == "thinking") {
      const std::string* text = string_member(block, "thinking");
      // Thinking made only of blanks is dropped, while a text block is dropped only when it has no
      // characters at all.
      if (text && !zav_core::utf8::trim(*text).empty()) {
        out.push_back({TranscriptItem::Thinking{*text}, ts});
      }
    } else if (*type == "tool_use" || *type == "server_tool_use") {
      const std::string* id = string_member(block, "id");
      const std::string* name = string_member(block, "name");
      TranscriptItem::ToolCall call;
      // A call without an id or a name is still shown, as "tool" if need be. The id is what a
      // later tool result repeats in "tool_use_id", so without it the two cannot be matched.
      if (id != nullptr) {
        call.call_id = *id;
      }
      call.name = name != nullptr ? *name : "tool";
      call.input = util::display_json(member(block, "input"));
      out.push_back({std::move(call), ts});
    }
  }
}

// Pushes tool results as the blocks are walked but gathers text until the end, so a text "a", a
// tool result and a text "b" give the result first, then one user item "a\nb".
void user_items(const json::Value& record, const json::Value& content, std::optional<int64_t> ts,
                std::vector<TranscriptItem>& out) {
  if (is_true(member(record, "isMeta"))) {
    return;
  }
  // Has to come before the plain-text cases below, or the summary would appear as the owner's own
  // words. A record that is also "isMeta" has already been left out.
  if (is_true(member(record, "isCompactSummary"))) {
    out.push_back({TranscriptItem::System{"Compaction summary: " +
                                          util::truncate(util::content_text(content), k_clip)},
                   ts});
    return;
  }
  if (content.is_string()) {
    if (!content.get_ref<const std::string&>().empty()) {
      out.push_back({TranscriptItem::User{content.get<std::string>()}, ts});
    }
    return;
  }
  if (!content.is_array()) {
    return;
  }
  std::string text;
  // Testing `text.empty()` instead would lose the line feed after an empty first part: the parts
  // "" and "a" give "\na".
  bool first = true;
  const auto add_part = [&](std::string_view part) {
    if (!first) {
      text += '\n';
    }
    text += part;
    first = false;
  };
  for (const auto& block : content) {
    const std::string* type = string_member(block, "type");
    if (type == nullptr) {
      continue;
    }
    if (*type == "text") {
      if (const std::string* part = string_member(block, "text")) {
        add_part(*part);
      }
    } else if (*type == "image") {
      // Stands in for the picture within the message text, so a prompt that is only an image still
      // gives an item.
      add_part("[image]");
    } else if (*type == "tool_result") {
      const json::Value& result = member(block, "content");
      TranscriptItem::ToolResult item;
      if (const std::string* id = string_member(block, "tool_use_id")) {
        item.call_id = *id;
      }
      item.output = util::truncate(
          result.is_array() ? util::text_and_images(result) : util::content_text(result), k_clip);
      item.is_error = is_true(member(block, "is_error"));
      out.push_back({std::move(item), ts});
    }
  }
  if (!text.empty()) {
    out.push_back({TranscriptItem::User{std::move(text)}, ts});
  }
}

// Reads the record's own "content", not the one inside "message" that user and assistant records
// use.
void system_items(const json::Value& record, std::optional<int64_t> ts,
                  std::vector<TranscriptItem>& out) {
  const std::string* subtype = string_member(record, "subtype");
  if (subtype == nullptr) {
    return;
  }
  // An error without text still leaves an item, so the failure stays visible in the transcript.
  // The clip applies to the text alone; the prefix comes on top.
  if (*subtype == "api_error") {
    const std::string* text = string_member(record, "content");
    out.push_back({TranscriptItem::System{text != nullptr && !text->empty()
                                              ? "API error: " + util::truncate(*text, k_error_clip)
                                              : std::string("API error")},
                   ts});
  } else if (*subtype == "compact_boundary") {
    out.push_back({TranscriptItem::System{"Context compacted"}, ts});
  }
}

// Looks only at the folder's name and never at the disk: ".../4f2c/subagents/a.jsonl" is a
// sub-agent's, ".../proj-a/4f2c.jsonl" is not. It must agree with `take_walked`, which files
// sub-agent transcripts by the same folder name.
bool in_subagents_folder(const fs::path& path) {
  return path.parent_path().filename() == "subagents";
}

// Checks only that a path is recorded; whether the file can be opened shows when it is read.
Result<fs::path> session_path(const zav_protocol::types::Thread& thread) {
  if (!thread.session.path) {
    return Error("Claude thread has no session path");
  }
  return fs::path(*thread.session.path);
}

// A session file's records in file order; nothing carries from one record
// to the next.
class SessionLines final : public LineTranscript {
 public:
  explicit SessionLines(bool subagent) : m_subagent(subagent) {}

  // The shared parser goes unused because `record_items` needs the whole record as a
  // `json::Value`.
  void feed(std::string_view line, util::LineParser& /*parser*/) override { add(line, m_new); }

  // Folds the newly fed items into `m_items`, then adds those of `tail` to the returned copy only.
  // With 3 items kept, 2 new and 1 in the tail it returns 6 and keeps 5, so a tail that comes
  // again, or is later fed as a full line, is not doubled.
  ItemList items(std::string_view tail, util::LineParser& /*parser*/) override {
    m_items.append(std::exchange(m_new, {}));
    ItemList out = m_items;
    std::vector<TranscriptItem> more;
    add(tail, more);
    out.append(std::move(more));
    return out;
  }

 private:
  void add(std::string_view line, std::vector<TranscriptItem>& out) const {
    line = util::trim_ascii(line);
    if (line.empty()) {
      return;
    }
    // A tail cut off in mid-record does not parse and adds nothing. Bad lines are passed over
    // silently here; the scan is what counts them and warns.
    auto record = json::parse(line);
    if (record.ok() && (m_subagent || !is_true(member(*record, "isSidechain")))) {
      record_items(*record, out);
    }
  }

  // A sub-agent's own file holds only side-conversation records, all wanted.
  bool m_subagent;
  // Items of the lines fed before the last `items` call, never those of a tail.
  ItemList m_items;
  // Taken in since `m_items` was last made.
  std::vector<TranscriptItem> m_new;
};

}  // namespace

void record_items(const json::Value& record, std::vector<TranscriptItem>& out) {
  if (!record.is_object()) {
    return;
  }
  // Stays empty when the record has no timestamp; its items are added all the same.
  std::optional<int64_t> ts;
  if (const std::string* stamp = string_member(record, "timestamp")) {
    ts = util::parse_ts(*stamp);
  }
  const json::Value& message = member(record, "message");
  const json::Value& content = member(message, "content");
  const std::string* type = string_member(record, "type");
  if (type == nullptr) {
    return;
  }
  if (*type == "assistant") {
    assistant_items(message, content, ts, out);
  } else if (*type == "user") {
    user_items(record, content, ts, out);
  } else if (*type == "system") {
    system_items(record, ts, out);
  }
}

Result<std::vector<TranscriptItem>> ClaudeImporter::transcript(
    const zav_protocol::types::Thread& thread) const {
  // One read of a fresh growing transcript, so both ways of reading a session share the same line
  // handling and give the same items.
  ZAV_TRY_ASSIGN(const auto growing, growing_transcript(thread));
  ZAV_TRY_ASSIGN(const ItemList items, growing->read());
  return items.to_vector();
}

Result<std::unique_ptr<GrowingTranscript>> ClaudeImporter::growing_transcript(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(fs::path path, session_path(thread));
  // Must be worked out before `path` is moved from below. The lambda captures just this flag, and
  // each call makes a `SessionLines` that holds no items yet.
  const bool subagent = in_subagents_folder(path);
  return std::make_unique<GrowingTranscript>(
      std::move(path), [subagent] { return std::make_unique<SessionLines>(subagent); });
}

Result<std::optional<ContextUsage>> ClaudeImporter::context(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(const fs::path path, session_path(thread));
  // The same folder test as for the transcript, handed to `claude_line_usage` with each line it is
  // asked about.
  const bool subagent = in_subagents_folder(path);
  return util::tail_context(path, util::k_usage_marker, [subagent](const json::Value& line) {
    return util::claude_line_usage(line, subagent);
  });
}

std::vector<std::filesystem::path> ClaudeImporter::data_files(
    const zav_protocol::types::Thread& thread) const {
  return session_file(thread);
}

}  // namespace zav_import::claude
