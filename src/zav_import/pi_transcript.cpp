// What the pi importer reads of one stored thread: the transcript of its
// current branch and its context usage, both from the thread's session file.

#include "protocol/json_reader.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/context_usage.hpp"
#include "zav_import/files.hpp"
#include "zav_import/growing_transcript.hpp"
#include "zav_import/pi.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

namespace zav_import::pi {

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

constexpr size_t k_clip = 4000;
constexpr size_t k_error_clip = 500;

// A JSON integer that fits a signed 64-bit number.
std::optional<int64_t> integer(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  return std::nullopt;
}

void assistant_items(const json::Value& message, std::optional<int64_t> ts,
                     std::vector<TranscriptItem>& out) {
  std::optional<std::string> model =
      model_label(member(message, "provider"), member(message, "model"));
  if (model) {
    model = util::item_model(*model);
  }
  const json::Value& content = member(message, "content");
  if (content.is_array()) {
    for (const auto& block : content) {
      const std::string* type = string_member(block, "type");
      if (type == nullptr) {
        continue;
      }
      if (*type == "thinking") {
        const std::string* text = string_member(block, "thinking");
        if (text != nullptr && !zav_core::utf8::trim(*text).empty()) {
          out.push_back({TranscriptItem::Thinking{*text}, ts});
        }
      } else if (*type == "toolCall") {
        TranscriptItem::ToolCall call;
        if (const std::string* id = string_member(block, "id")) {
          call.call_id = *id;
        }
        const std::string* name = string_member(block, "name");
        call.name = name != nullptr ? *name : "tool";
        call.input = util::display_json(member(block, "arguments"));
        out.push_back({std::move(call), ts});
      } else if (*type == "text") {
        if (const std::string* text = string_member(block, "text"); text && !text->empty()) {
          out.push_back({TranscriptItem::Assistant{*text, model}, ts});
        }
      }
    }
  }
  const std::string* stop = string_member(message, "stopReason");
  const std::string* error = string_member(message, "errorMessage");
  if (stop != nullptr && *stop == "error" && error != nullptr) {
    out.push_back({TranscriptItem::System{"Error: " + util::truncate(*error, k_error_clip)}, ts});
  }
}

void bash_items(const json::Value& message, const std::optional<std::string>& entry_id,
                std::optional<int64_t> ts, std::vector<TranscriptItem>& out) {
  std::optional<std::string> call_id;
  if (entry_id) {
    call_id = "bash-" + *entry_id;
  }
  const std::string* command = string_member(message, "command");
  const std::string* output = string_member(message, "output");
  const std::optional<int64_t> code = integer(member(message, "exitCode"));
  out.push_back(
      {TranscriptItem::ToolCall{call_id, "bash", util::truncate(command ? *command : "", k_clip)},
       ts});
  out.push_back(
      {TranscriptItem::ToolResult{call_id, util::truncate(output ? *output : "", k_clip),
                                  is_true(member(message, "cancelled")) || (code && *code != 0)},
       ts});
}

std::vector<TranscriptItem> entry_items(const json::Value& line,
                                        const std::optional<std::string>& entry_id) {
  std::optional<int64_t> ts;
  if (const std::string* stamp = string_member(line, "timestamp")) {
    ts = util::parse_ts(*stamp);
  }
  const std::string* type = string_member(line, "type");
  if (type == nullptr) {
    return {};
  }
  const auto system = [&](std::string text) {
    return std::vector<TranscriptItem>{{TranscriptItem::System{std::move(text)}, ts}};
  };
  if (*type == "message") {
    return message_items(member(line, "message"), entry_id, ts);
  }
  if (*type == "compaction") {
    const auto tokens = integer(member(line, "tokensBefore"));
    return system(tokens ? fmt::format("Context compacted ({} tokens summarized)", *tokens)
                         : std::string("Context compacted"));
  }
  if (*type == "model_change") {
    if (auto label = model_label(member(line, "provider"), member(line, "modelId"))) {
      return system("Model changed to " + *label);
    }
    return {};
  }
  if (*type == "session_info") {
    if (const std::string* name = string_member(line, "name")) {
      return system("Session named \"" + *name + "\"");
    }
    return {};
  }
  if (*type == "branch_summary") {
    const std::string* summary = string_member(line, "summary");
    return system("Branch summary: " + util::truncate(summary ? *summary : "", k_clip));
  }
  if (*type == "custom_message") {
    if (!is_true(member(line, "display"))) {
      return {};
    }
    std::string text = util::truncate(util::content_text(member(line, "content")), k_clip);
    if (const std::string* custom = string_member(line, "customType")) {
      text = fmt::format("[{}] {}", *custom, text);
    }
    return system(std::move(text));
  }
  if (*type == "thinking_level_change") {
    if (const std::string* level = string_member(line, "thinkingLevel")) {
      return system("Thinking level set to " + *level);
    }
  }
  return {};
}

Result<fs::path> session_path(const zav_protocol::types::Thread& thread) {
  if (!thread.session.path) {
    return Error("pi thread has no session path");
  }
  return fs::path(*thread.session.path);
}

// A session file as the tree of its entries, whose transcript is the
// branch that ends at the last entry. An appended entry usually extends that
// branch, but may start a new one from any earlier entry, so the tree is kept
// whole. An entry that is the child of the last one extends the branch and
// its items in place; only another kind of entry has the branch found again
// by a walk from the last entry, which costs the length of the chat.
class SessionLines final : public LineTranscript {
 public:
  void feed(std::string_view line, util::LineParser& /*parser*/) override {
    if (auto entry = entry_of(line)) {
      if (!m_stale && extends_branch(*entry)) {
        m_branch.push_back(m_entries.size());
        m_items.push(entry->items);
      } else {
        m_stale = true;
      }
      add(std::move(*entry));
    }
  }

  ItemList items(std::string_view tail, util::LineParser& /*parser*/) override {
    if (m_stale) {
      std::vector<size_t> branch = current_branch();
      m_items = items_of(branch);
      m_branch = std::move(branch);
      m_stale = false;
    }
    std::optional<Entry> last;
    if (!tail.empty()) {
      last = entry_of(tail);
    }
    if (!last) {
      return m_items;
    }
    // The unfinished line counts for this transcript only.
    if (extends_branch(*last)) {
      ItemList out = m_items;
      out.push(last->items);
      return out;
    }
    std::optional<size_t> shadowed;
    if (last->id) {
      if (const auto it = m_last_with_id.find(*last->id); it != m_last_with_id.end()) {
        shadowed = it->second;
      }
    }
    const std::optional<std::string> id = last->id;
    add(std::move(*last));
    const ItemList out = items_of(current_branch());
    m_entries.pop_back();
    if (id) {
      if (shadowed) {
        m_last_with_id[*id] = *shadowed;
      } else {
        m_last_with_id.erase(*id);
      }
    }
    return out;
  }

 private:
  struct Entry {
    std::optional<std::string> id;
    std::optional<std::string> parent_id;
    ItemList::Chunk items;
  };

  // The entry of one line; none for a line that is blank, no JSON or the
  // session header.
  static std::optional<Entry> entry_of(std::string_view line) {
    line = util::trim_ascii(line);
    if (line.empty()) {
      return std::nullopt;
    }
    auto value = json::parse(line);
    if (!value.ok()) {
      return std::nullopt;
    }
    const std::string* type = string_member(*value, "type");
    if (type != nullptr && *type == "session") {
      return std::nullopt;
    }
    Entry entry;
    if (const std::string* id = string_member(*value, "id")) {
      entry.id = *id;
    }
    if (const std::string* parent = string_member(*value, "parentId")) {
      entry.parent_id = *parent;
    }
    entry.items =
        std::make_shared<const std::vector<TranscriptItem>>(entry_items(*value, entry.id));
    return entry;
  }

  // Whether `entry`, added next, makes the branch the current one plus
  // itself. While no entry has an id every entry is on it; else it must name
  // the last entry as its parent, and bring no id already seen, which would
  // change what the earlier entries' parents name.
  bool extends_branch(const Entry& entry) const {
    if (m_last_with_id.empty()) {
      return !entry.id;
    }
    if (!entry.parent_id || (entry.id && m_last_with_id.contains(*entry.id))) {
      return false;
    }
    const auto parent = m_last_with_id.find(*entry.parent_id);
    return parent != m_last_with_id.end() && parent->second + 1 == m_entries.size();
  }

  void add(Entry entry) {
    if (entry.id) {
      m_last_with_id[*entry.id] = m_entries.size();
    }
    m_entries.push_back(std::move(entry));
  }

  // The entries on the chain that ends at the last one, in file order; every
  // entry when none has an id. A parent that is missing, or already on the
  // chain, ends it.
  std::vector<size_t> current_branch() const {
    std::vector<size_t> out;
    if (m_last_with_id.empty()) {
      for (size_t i = 0; i < m_entries.size(); ++i) {
        out.push_back(i);
      }
      return out;
    }
    std::vector<bool> on(m_entries.size(), false);
    size_t at = m_entries.size() - 1;
    on[at] = true;
    while (m_entries[at].parent_id) {
      const auto it = m_last_with_id.find(*m_entries[at].parent_id);
      if (it == m_last_with_id.end() || on[it->second]) {
        break;
      }
      at = it->second;
      on[at] = true;
    }
    for (size_t i = 0; i < on.size(); ++i) {
      if (on[i]) {
        out.push_back(i);
      }
    }
    return out;
  }

  // The items of `branch`, sharing the last transcript's when it began with
  // the same entries.
  ItemList items_of(const std::vector<size_t>& branch) const {
    const bool grown = m_branch.size() <= branch.size() &&
                       std::equal(m_branch.begin(), m_branch.end(), branch.begin());
    ItemList out = grown ? m_items : ItemList();
    for (size_t i = grown ? m_branch.size() : 0; i < branch.size(); ++i) {
      out.push(m_entries[branch[i]].items);
    }
    return out;
  }

  std::vector<Entry> m_entries;
  // Where each id was last seen: a repeated id names the later entry.
  std::unordered_map<std::string, size_t> m_last_with_id;
  // The branch of the whole lines taken in, and its items; while `m_stale`,
  // those of an earlier state, to be found again by a walk.
  std::vector<size_t> m_branch;
  ItemList m_items;
  bool m_stale = false;
};

}  // namespace

std::string block_text(const json::Value& content) {
  if (content.is_string()) {
    return content.get<std::string>();
  }
  return content.is_array() ? util::text_and_images(content) : std::string();
}

std::vector<TranscriptItem> message_items(const json::Value& message,
                                          const std::optional<std::string>& entry_id,
                                          std::optional<int64_t> fallback_ts) {
  std::vector<TranscriptItem> out;
  const std::string* role = string_member(message, "role");
  if (role == nullptr) {
    return out;
  }
  std::optional<int64_t> ts = integer(member(message, "timestamp"));
  if (!ts) {
    ts = fallback_ts;
  }
  if (*role == "user") {
    if (std::string text = block_text(member(message, "content")); !text.empty()) {
      out.push_back({TranscriptItem::User{std::move(text)}, ts});
    }
  } else if (*role == "custom") {
    if (is_true(member(message, "display"))) {
      std::string text = util::truncate(util::content_text(member(message, "content")), k_clip);
      if (!text.empty()) {
        out.push_back({TranscriptItem::System{std::move(text)}, ts});
      }
    }
  } else if (*role == "assistant") {
    assistant_items(message, ts, out);
  } else if (*role == "toolResult") {
    TranscriptItem::ToolResult result;
    if (const std::string* id = string_member(message, "toolCallId")) {
      result.call_id = *id;
    }
    result.output = util::truncate(block_text(member(message, "content")), k_clip);
    result.is_error = is_true(member(message, "isError"));
    out.push_back({std::move(result), ts});
  } else if (*role == "bashExecution") {
    bash_items(message, entry_id, ts, out);
  }
  return out;
}

Result<std::vector<TranscriptItem>> PiImporter::transcript(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(const auto growing, growing_transcript(thread));
  ZAV_TRY_ASSIGN(const ItemList items, growing->read());
  return items.to_vector();
}

Result<std::unique_ptr<GrowingTranscript>> PiImporter::growing_transcript(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(fs::path path, session_path(thread));
  return std::make_unique<GrowingTranscript>(std::move(path),
                                             [] { return std::make_unique<SessionLines>(); });
}

Result<std::optional<ContextUsage>> PiImporter::context(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(const fs::path path, session_path(thread));
  return util::tail_context(path, util::k_usage_marker, util::pi_line_usage);
}

std::vector<std::filesystem::path> PiImporter::data_files(
    const zav_protocol::types::Thread& thread) const {
  return session_file(thread);
}

}  // namespace zav_import::pi
