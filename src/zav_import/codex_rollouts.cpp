#include "zav_import/codex_rollouts.hpp"

#include "protocol/json_reader.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/codex_internal.hpp"
#include "zav_import/file_scan.hpp"
#include "zav_import/files.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace zav_import::codex {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::Result;
using zav_core::paths::display;

// ---- Walking rollout files ----

namespace {

// The thread id at the end of a rollout file's name: the last 36 bytes
// before ".jsonl", which must start a character and hold a "-".
std::optional<std::string> id_from_name(std::string_view name) {
  while (name.ends_with(".jsonl")) {
    name.remove_suffix(6);
  }
  if (name.size() < 36) {
    return std::nullopt;
  }
  const std::string_view id = name.substr(name.size() - 36);
  const auto lead = static_cast<unsigned char>(id.front());
  if ((lead & 0xC0) == 0x80 || id.find('-') == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(id);
}

// What the walk met, in its order: a rollout file, or a folder it could not
// read (the warning's text).
struct WalkedRollout {
  std::string path;
  std::string name;
  std::optional<std::string> walk_error;
};

// One rollout file read as a thread; runs on any of the scan's threads.
util::FileOutcome read_rollout(const ScanCtx& ctx, const CodexHome& home, const WalkedRollout& file,
                               const zav_core::Environment& env) {
  util::FileOutcome out;
  const auto skip = [&](std::string warning) {
    out.warnings.push_back(std::move(warning));
    ++out.skipped;
    return std::move(out);
  };
  if (file.walk_error) {
    out.warnings.push_back(*file.walk_error);
    return out;
  }
  const std::string shown = zav_core::utf8::lossy(file.name);
  const auto id = id_from_name(file.name);
  if (!id) {
    return skip(fmt::format("codex: no thread id in {}", shown));
  }
  std::string key = "codex:" + *id;
  const fs::path path(file.path);
  // A rollout the store has never seen is opened at once and its status
  // taken from the open file, which spares a second lookup of its path. A
  // known one is compared before it is opened; one that does not open goes
  // the way of a known one, so its warning stays the same.
  std::optional<util::File> opened;
  util::FileMeta meta;
  if (!ctx.known.contains(key)) {
    if (auto open = util::File::open(path); open.ok()) {
      meta.size = open->size();
      meta.mtime = open->mtime();
      opened = std::move(*open);
    }
  }
  if (!opened) {
    auto status = util::metadata(path);
    if (!status.ok()) {
      return skip(fmt::format("codex: unreadable {}", shown));
    }
    meta = *status;
  }
  std::string fingerprint = util::fingerprint(meta);
  if (ctx.known_unchanged(key, fingerprint)) {
    out.unchanged = true;
    return out;
  }
  auto read = opened ? read_rollout_head(std::move(*opened)) : read_rollout_head(path);
  if (!read.ok() || !read->has_value()) {
    const std::string why = read.ok() ? "no session_meta record" : read.error().one_line();
    return skip(fmt::format("codex {}: {}", shown, why));
  }
  RolloutHead head = std::move(**read);
  const int64_t modified = util::mtime_ms(meta).value_or(0);
  ImportedThread thread = base_thread(home);
  thread.import_key = std::move(key);
  thread.import_path = display(path);
  thread.fingerprint = std::move(fingerprint);
  thread.title = head.first_user_message
                     ? util::title_from(*head.first_user_message).value_or(std::string(k_untitled))
                     : std::string(k_untitled);
  thread.session_id = head.session_id.value_or(*id);
  thread.session_path = thread.import_path;
  set_cwd(thread, std::move(head.cwd), env);
  thread.model = std::move(head.model);
  if (head.parent_thread_id) {
    thread.parent_key = "codex:" + *head.parent_thread_id;
  }
  thread.created_at = head.started_at.value_or(modified);
  thread.updated_at = std::max(modified, thread.created_at);
  thread.automated = head.first_user_message &&
                     starts_after_space(*head.first_user_message, k_system_instructions);
  out.thread = std::move(thread);
  return out;
}

}  // namespace

// The folders are listed on the scan's threads, a depth at a time; the
// status calls and head reads, most of the time, are spread over them too,
// and their outcomes applied in the walk's order.
void walk_rollouts(ScanCtx& ctx, const CodexHome& home, const zav_core::Environment& env) {
  const fs::path sessions = home.path / "sessions";
  if (!is_dir(sessions)) {
    return;
  }
  auto walked = util::walk_spread<WalkedRollout>(
      ctx, sessions, 1, std::numeric_limits<size_t>::max(),
      [](const util::WalkedFile& file) -> std::optional<WalkedRollout> {
        const std::string_view name = file.file_name();
        if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) {
          return std::nullopt;
        }
        return WalkedRollout{file.path, std::string(name), std::nullopt};
      },
      [](const Error& error) {
        return WalkedRollout{{}, {}, "codex walk: " + error.one_line()};
      });
  if (!walked.ok()) {
    ctx.warn("codex walk: " + walked.error().one_line());
    return;
  }
  const std::vector<std::unique_ptr<WalkedRollout>>& found = *walked;
  util::apply_in_order(
      ctx, found.size(), [&](size_t i) { return read_rollout(ctx, home, *found[i], env); },
      [&](size_t i) { return !found[i]->walk_error; }, [](size_t) { return std::string(); });
}

bool read_rollout_line(util::LineParser& parser, std::string_view line, RolloutLine& out) {
  line = util::trim_ascii(line);
  if (line.empty()) {
    return false;
  }
  out = RolloutLine{};
  bool typed = false;
  const bool parsed = parser.read_object(line, [&](std::string_view key, util::JsonField& field) {
    util::JsonField::Kind kind{};
    if (key != "type" && key != "timestamp" && key != "payload") {
      return true;
    }
    if (!field.kind(kind)) {
      return false;
    }
    // A repeated key counts with its last value, as a JSON reader keeps it.
    if (key == "payload") {
      std::string_view raw;
      if (!field.get_raw(raw)) {
        return false;
      }
      out.payload = raw;
      return true;
    }
    if (kind != util::JsonField::Kind::string) {
      // Left unread: the parser skips it.
      if (key == "type") {
        typed = false;
      } else {
        out.timestamp.reset();
      }
      return true;
    }
    std::string_view text;
    if (!field.get_string(text)) {
      return false;
    }
    if (key == "type") {
      out.type = text;
      typed = true;
    } else {
      out.timestamp = text;
    }
    return true;
  });
  return parsed && typed;
}

bool parse_payload(const RolloutLine& line, json::Value& out) {
  if (!line.payload) {
    out = nullptr;
    return true;
  }
  auto parsed = json::parse(*line.payload);
  if (!parsed.ok()) {
    return false;
  }
  out = std::move(parsed).value();
  return true;
}

namespace {

// The payloads before a rollout's first user message carry the whole system
// prompt; the head reads the few members it needs straight from their text
// instead of building them as values.

// Calls `fn(key, field)` for each member of the line's payload; none for a
// missing payload or one that is no object. False when the payload is not
// JSON, as for any value the caller reads that is not well formed.
template <typename Fn>
bool payload_members(util::LineParser& parser, const RolloutLine& line, Fn&& fn) {
  if (!line.payload) {
    return true;
  }
  const std::string_view text = util::trim_ascii(*line.payload);
  if (text.starts_with('{')) {
    return parser.read_object(text, std::forward<Fn>(fn));
  }
  return json::parse(text).ok();
}

// A member's string into `out`, none for a value of another kind; the last
// of a repeated key counts.
bool text_member(util::JsonField& field, std::optional<std::string>& out) {
  std::optional<std::string_view> text;
  if (!field.get_text(text)) {
    return false;
  }
  out = text ? std::optional<std::string>(*text) : std::nullopt;
  return true;
}

// A member's JSON text as it stands in the payload; the last of a repeated
// key counts.
bool raw_member(util::JsonField& field, std::optional<std::string_view>& out) {
  std::string_view raw;
  if (!field.get_raw(raw)) {
    return false;
  }
  out = raw;
  return true;
}

bool read_meta(util::LineParser& parser, const RolloutLine& line, RolloutHead& head) {
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::optional<std::string> stamp;
  bool stamped = false;
  std::optional<std::string> parent;
  std::optional<std::string_view> source;
  const bool read =
      payload_members(parser, line, [&](std::string_view key, util::JsonField& field) {
        if (key == "id") {
          return text_member(field, id);
        }
        if (key == "cwd") {
          return text_member(field, cwd);
        }
        if (key == "timestamp") {
          stamped = true;
          return text_member(field, stamp);
        }
        if (key == "parent_thread_id") {
          return text_member(field, parent);
        }
        if (key == "source") {
          return raw_member(field, source);
        }
        return true;
      });
  if (!read) {
    return false;
  }
  if (parent && parent->empty()) {
    parent.reset();
  }
  if (!parent && source) {
    auto value = json::parse(*source);
    if (!value.ok()) {
      return false;
    }
    parent = subagent_parent_id(*value);
  }
  if (!stamped && line.timestamp) {
    stamp = std::string(*line.timestamp);
  }
  head.session_id = std::move(id);
  head.cwd = std::move(cwd);
  head.started_at = stamp ? util::parse_ts(*stamp) : std::nullopt;
  head.parent_thread_id = std::move(parent);
  return true;
}

bool read_model(util::LineParser& parser, const RolloutLine& line, RolloutHead& head) {
  std::optional<std::string> model;
  const bool read =
      payload_members(parser, line, [&](std::string_view key, util::JsonField& field) {
        return key != "model" || text_member(field, model);
      });
  if (read) {
    head.model = std::move(model);
  }
  return read;
}

// Takes a user message's text as the first one, unless blank or injected.
bool read_user_message(util::LineParser& parser, const RolloutLine& line, RolloutHead& head) {
  std::optional<std::string> type;
  std::optional<std::string> role;
  std::optional<std::string_view> content;
  const bool read =
      payload_members(parser, line, [&](std::string_view key, util::JsonField& field) {
        if (key == "type") {
          return text_member(field, type);
        }
        if (key == "role") {
          return text_member(field, role);
        }
        if (key == "content") {
          return raw_member(field, content);
        }
        return true;
      });
  if (!read) {
    return false;
  }
  if (type != "message" || role != "user") {
    return true;
  }
  std::string text;
  if (content) {
    auto value = json::parse(*content);
    if (!value.ok()) {
      return false;
    }
    text = util::content_text(*value);
  }
  if (!zav_core::utf8::trim(text).empty() && !is_injected_context(text)) {
    head.first_user_message = std::move(text);
  }
  return true;
}

}  // namespace

Result<std::optional<RolloutHead>> read_rollout_head(const fs::path& path) {
  ZAV_TRY_ASSIGN(util::File file, util::File::open(path));
  return read_rollout_head(std::move(file));
}

Result<std::optional<RolloutHead>> read_rollout_head(util::File file) {
  util::LineReader reader(std::move(file));
  util::LineParser parser;
  // The payloads, read while the views of their line still stand.
  util::LineParser payloads;
  RolloutHead head;
  bool meta_seen = false;
  std::string_view line;
  while (true) {
    ZAV_TRY_ASSIGN(const bool more, reader.next(line));
    if (!more) {
      break;
    }
    RolloutLine record;
    if (!read_rollout_line(parser, line, record)) {
      continue;
    }
    if (record.type == "session_meta" && !meta_seen) {
      meta_seen = read_meta(payloads, record, head);
    } else if (record.type == "turn_context" && !head.model) {
      read_model(payloads, record, head);
    } else if (record.type == "response_item" && !head.first_user_message) {
      read_user_message(payloads, record, head);
    }
    if (meta_seen && head.model && head.first_user_message) {
      break;
    }
  }
  if (!meta_seen) {
    return std::optional<RolloutHead>();
  }
  return std::optional<RolloutHead>(std::move(head));
}

}  // namespace zav_import::codex
