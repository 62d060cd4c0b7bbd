/*
 * Turns pi's session files into imported threads and its settings into one default agent. For each
 * file the walk meets, take_walked reads the header line and the file status, and decides from the
 * fingerprint whether the rest must be read. read_session then streams a changed file's lines
 * through read_scan_entry, gathers a FileFacts and builds the thread from those facts and the
 * header. The import key "pi:" plus the header id ties the steps together: it looks up the known
 * fingerprint, names the thread and links a child session to its parent. After the walk, the scan
 * reads the settings for the agent.
 */
#include "zav_import/pi.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/file_scan.hpp"
#include "zav_import/files.hpp"
#include "zav_import/line_parser.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace zav_import::pi {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::Result;
using zav_core::Status;
using zav_core::paths::display;
using zav_protocol::types::Harness;

namespace {

using zav_protocol::json::member;

constexpr std::string_view k_untitled = "Untitled pi session";

// Any failure of stat gives false, not just a missing path. The scan passes over such a path
// without a warning, so a machine without pi reports nothing.
bool examinable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> label_of(std::optional<std::string_view> provider,
                                    std::optional<std::string_view> model) {
  if (!model || model->empty()) {
    return std::nullopt;
  }
  if (provider && !provider->empty()) {
    return fmt::format("{}/{}", *provider, *model);
  }
  return std::string(*model);
}

// The view points into `value`, which must outlive it.
std::optional<std::string_view> text_of(const json::Value& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return value.get_ref<const std::string&>();
}

// ---- Headers ----

// A header member: absent and null are none; another kind than a string
// makes the line no header.
bool header_text(const json::Value& line, std::string_view key, std::optional<std::string>& out) {
  const json::Value& value = member(line, key);
  if (value.is_null()) {
    return true;
  }
  if (!value.is_string()) {
    return false;
  }
  out = value.get<std::string>();
  return true;
}

// Expects the first line alone. The id may not be empty because it becomes the thread's import
// key: two sessions without one would both be "pi:".
std::optional<Header> header_of(std::string_view line) {
  auto value = json::parse(util::trim_ascii(line));
  if (!value.ok() || !value->is_object()) {
    return std::nullopt;
  }
  const json::Value& type = member(*value, "type");
  const json::Value& id = member(*value, "id");
  // The kind is tested before get_ref, which needs a string.
  if (!type.is_string() || type.get_ref<const std::string&>() != "session" || !id.is_string() ||
      id.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  Header out;
  out.id = id.get<std::string>();
  if (!header_text(*value, "timestamp", out.timestamp) || !header_text(*value, "cwd", out.cwd) ||
      !header_text(*value, "parentSession", out.parent_session)) {
    return std::nullopt;
  }
  return out;
}

// ---- Session files ----

// One session file found by the walk, with what its header and status say.
struct SessionFile {
  fs::path path;
  // Why the header or the status could not be read.
  std::optional<Error> error;
  // Empty with no `error` set means that the first line was read but is no header, which gets a
  // warning of its own.
  std::optional<Header> header;
  // Stays empty unless both the header and the status were read.
  std::string fingerprint;
  bool unchanged = false;
};

// The fields of one line that a scan uses; the views live until the next
// line is parsed.
struct ScanEntry {
  // Empty when the line has no "type"; such a line matches no branch of read_lines and adds
  // nothing.
  std::string_view type;
  std::optional<std::string_view> name;
  std::optional<std::string_view> provider;
  std::optional<std::string_view> model_id;
  // Set for a message given as an object or an array. A null or absent message leaves it false,
  // and the line is then not counted as a message.
  bool has_message = false;
  std::optional<std::string_view> role;
  std::optional<std::string_view> message_provider;
  std::optional<std::string_view> message_model;
};

// Calls `fn(index, field)` for the members named in `keys`; false when one
// comes twice or `fn` fails.
template <size_t N, typename Fn>
bool named_members(std::string_view key, util::JsonField& field,
                   const std::array<std::string_view, N>& keys, unsigned& seen, Fn&& fn) {
  // `seen` holds one bit for each key, so N must not exceed the bits of an unsigned. With the
  // line's keys, "provider" has index 2 and sets bit value 4; a second "provider" finds that bit
  // set and fails the line. A key not in the list is left unread and passes.
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) {
      if ((seen & (1u << i)) != 0) {
        return false;
      }
      seen |= 1u << i;
      return fn(i, field);
    }
  }
  return true;
}

// On false `out` may be partly filled, since members are stored as they are met, so the caller
// must not use it.
bool read_scan_entry(util::LineParser& parser, std::string_view line, ScanEntry& out) {
  // The caller reuses one entry for all lines; without this reset a line lacking "name" would keep
  // the view of an earlier line.
  out = ScanEntry{};
  static constexpr std::array<std::string_view, 5> k_keys = {"type", "name", "provider", "modelId",
                                                             "message"};
  static constexpr std::array<std::string_view, 3> k_message_keys = {"role", "provider", "model"};
  unsigned seen = 0;
  return parser.read_object(line, [&](std::string_view key, util::JsonField& field) {
    return named_members(key, field, k_keys, seen, [&](size_t index, util::JsonField& value) {
      util::JsonField::Kind kind{};
      switch (index) {
        case 0:
          // A "type" that is no string fails the whole line, whereas the text members below merely
          // stay unset when they hold another kind.
          return value.kind(kind) && kind == util::JsonField::Kind::string &&
                 value.get_string(out.type);
        case 1:
          return value.get_text(out.name);
        case 2:
          return value.get_text(out.provider);
        case 3:
          return value.get_text(out.model_id);
        default:
          break;
      }
      if (!value.kind(kind)) {
        return false;
      }
      if (kind == util::JsonField::Kind::null || kind == util::JsonField::Kind::array) {
        // An array reads as the message's fields in order; nothing a scan uses.
        out.has_message = kind == util::JsonField::Kind::array;
        return true;
      }
      if (kind != util::JsonField::Kind::object) {
        return false;
      }
      out.has_message = true;
      // The message needs its own bits: "role" has index 0 here, as "type" has in the outer list,
      // so a shared mask would take the two for a duplicate.
      unsigned inner_seen = 0;
      return value.members([&](std::string_view name, util::JsonField& inner) {
        return named_members(name, inner, k_message_keys, inner_seen,
                             [&](size_t i, util::JsonField& text) {
                               return text.get_text(i == 0   ? out.role
                                                    : i == 1 ? out.message_provider
                                                             : out.message_model);
                             });
      });
    });
  });
}

// The title a user message line gives, read from the whole line.
std::optional<std::string> user_title(std::string_view line) {
  // The scan entry does not carry the content, so the line is parsed a second time, in full.
  // read_lines asks for this just until one user message has given a title.
  auto value = json::parse(line);
  if (!value.ok()) {
    return std::nullopt;
  }
  const std::string text = util::content_text(member(member(*value, "message"), "content"));
  // A message that opens with this marker gives no title, and read_lines then tries the next user
  // message.
  if (zav_core::utf8::trim(text).starts_with("[acp_delegate")) {
    return std::nullopt;
  }
  return util::title_from(text);
}

// The session name and the two models are overwritten as lines are read, so the last usable one
// wins, while the first usable user title is kept.
struct FileFacts {
  std::optional<std::string> name_title;
  std::optional<std::string> user_title;
  std::optional<std::string> change_model;
  std::optional<std::string> assistant_model;
  int64_t message_count = 0;
  uint32_t unparseable = 0;
};

// The header line passes through here as well; its type "session" matches none of the branches. On
// a read error `facts` keeps what was gathered so far, and read_session discards it.
Status read_lines(const fs::path& path, FileFacts& facts) {
  ZAV_TRY_ASSIGN(util::LineReader reader, util::LineReader::open(path));
  // One parser per file: a pool thread keeps no buffer sized to the longest
  // line it ever met.
  util::LineParser parser;
  ScanEntry entry;
  std::string_view line;
  while (true) {
    ZAV_TRY_ASSIGN(const bool more, reader.next(line));
    if (!more) {
      return zav_core::ok();
    }
    line = util::trim_ascii(line);
    if (line.empty()) {
      continue;
    }
    // A bad line costs itself alone: a last line still being written is counted, and the facts of
    // the lines before it stand.
    if (!read_scan_entry(parser, line, entry)) {
      ++facts.unparseable;
      continue;
    }
    if (entry.type == "session_info") {
      if (entry.name) {
        // A name that yields no title leaves the earlier one in place.
        if (auto title = util::title_from(*entry.name)) {
          facts.name_title = std::move(title);
        }
      }
    } else if (entry.type == "model_change") {
      if (auto label = label_of(entry.provider, entry.model_id)) {
        facts.change_model = std::move(label);
      }
    } else if (entry.type == "message" && entry.has_message) {
      // A message without a role, such as one given as an array, still counts towards the total;
      // just "system" is left out.
      const std::string_view role = entry.role.value_or("");
      if (role == "system") {
        continue;
      }
      ++facts.message_count;
      if (role == "user" && !facts.user_title) {
        facts.user_title = user_title(line);
      } else if (role == "assistant") {
        if (auto label = label_of(entry.message_provider, entry.message_model)) {
          facts.assistant_model = std::move(label);
        }
      }
    }
  }
}

// The header and fingerprint of a file the walk met, taken on the walk's
// thread: an unchanged file costs no more than this.
std::optional<SessionFile> take_walked(const ScanCtx& ctx, const util::WalkedFile& found) {
  if (!found.has_extension(".jsonl")) {
    return std::nullopt;
  }
  SessionFile file{found.path, std::nullopt, std::nullopt, {}, false};
  // The header comes before the status because the lookup of a known fingerprint needs its id.
  auto header = read_header(found.path);
  if (!header.ok()) {
    // The outer result fails when the file cannot be read; the optional inside it is empty when
    // the line is no header.
    file.error = std::move(header).error();
  } else if (header->has_value()) {
    file.header = std::move(**header);
    auto meta = found.status();
    if (meta.ok()) {
      file.fingerprint = util::fingerprint(*meta);
      // This key must be built as the thread's import key is in read_session, or no file would be
      // found unchanged.
      file.unchanged = ctx.known_unchanged("pi:" + file.header->id, file.fingerprint);
    } else {
      file.error = std::move(meta).error();
    }
  }
  return file;
}

// Gives an unchanged mark, a skip with a warning, or a thread. Unparseable lines give both of the
// last two: a file with three bad lines adds one skip and one warning, and its thread is still
// imported.
util::FileOutcome read_session(const SessionFile& file, const fs::path& session_folder,
                               const zav_core::Environment& env) {
  util::FileOutcome out;
  if (file.unchanged) {
    out.unchanged = true;
    return out;
  }
  const fs::path& path = file.path;
  const std::string name = zav_core::utf8::lossy(path.filename().native());
  // Moves `out` away, so its result must be returned at once.
  const auto fail = [&](const Error& error) {
    ++out.skipped;
    out.warnings.push_back(fmt::format("pi: {}: {}", name, error.one_line()));
    return std::move(out);
  };
  if (file.error) {
    return fail(*file.error);
  }
  if (!file.header) {
    ++out.skipped;
    out.warnings.push_back("pi: no session header in " + name);
    return out;
  }
  // A copy, because `file` is const and the working directory is moved out of the header below.
  Header head = *file.header;
  std::string key = "pi:" + head.id;
  FileFacts facts;
  if (auto read = read_lines(path, facts); !read.ok()) {
    return fail(read.error());
  }
  if (facts.unparseable > 0) {
    ++out.skipped;
    out.warnings.push_back(
        fmt::format("pi: {} unparseable line(s) in {}", facts.unparseable, name));
  }
  // Read again after the lines, for the update time alone. The fingerprint stays the one taken
  // before reading, so lines appended meanwhile are not covered by a newer fingerprint.
  auto meta = util::metadata(path);
  if (!meta.ok()) {
    return fail(meta.error());
  }
  ImportedThread thread;
  thread.import_key = std::move(key);
  thread.import_path = display(path);
  thread.fingerprint = file.fingerprint;
  thread.title = facts.name_title   ? *facts.name_title
                 : facts.user_title ? *facts.user_title
                                    : std::string(k_untitled);
  thread.harness = Harness::pi;
  thread.source = ImportSource::pi;
  thread.session_id = head.id;
  thread.session_path = thread.import_path;
  if (head.cwd && !head.cwd->empty()) {
    // The project root is worked out before the move on the next line empties the header's value.
    thread.project_root = util::project_root_for(*head.cwd, env);
    thread.cwd = std::move(head.cwd);
  }
  // An explicit model change wins over the model named by assistant messages, even when those come
  // later in the file.
  thread.model =
      facts.change_model ? std::move(facts.change_model) : std::move(facts.assistant_model);
  if (head.parent_session) {
    if (auto parent = parent_session_id(*head.parent_session, session_folder, env)) {
      thread.parent_key = "pi:" + *parent;
    }
  }
  thread.message_count = facts.message_count;
  // Must be set before the creation time, which falls back to it when the header's timestamp is
  // absent or does not parse. Without a modification time it is 0.
  thread.updated_at = util::mtime_ms(*meta).value_or(0);
  thread.created_at =
      (head.timestamp ? util::parse_ts(*head.timestamp) : std::nullopt).value_or(thread.updated_at);
  out.thread = std::move(thread);
  return out;
}

// The third callback picks the files for which read_session goes on to read the lines: those with
// a header, changed and without an error. read_session is not given `ctx`; what it finds goes back
// in its outcome.
Status scan_sessions(ScanCtx& ctx, const fs::path& folder, const zav_core::Environment& env) {
  return util::scan_walk<SessionFile>(
      ctx, folder, 1, 2, "pi",
      [&](const util::WalkedFile& found) { return take_walked(ctx, found); },
      [&](const SessionFile& file) { return read_session(file, folder, env); },
      [](const SessionFile& file) { return file.header && !file.unchanged && !file.error; },
      [](const SessionFile& file) {
        return "pi: " + zav_core::utf8::lossy(file.path.filename().native());
      });
}

std::optional<std::string> non_empty(const json::Value& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

}  // namespace

fs::path PiImporter::agent_dir() const {
  if (m_agent_override) {
    return *m_agent_override;
  }
  if (auto value = util::env_text(env(), "PI_CODING_AGENT_DIR")) {
    return util::expand_home(*value, env());
  }
  return zav_core::paths::home_dir(env()) / ".pi/agent";
}

// Any JSON value may come back, such as an array, so callers check for an object before looking up
// members.
std::optional<json::Value> PiImporter::settings() const {
  auto text = util::read_file(settings_file());
  if (!text.ok()) {
    return std::nullopt;
  }
  auto parsed = json::parse(*text);
  if (!parsed.ok()) {
    return std::nullopt;
  }
  return std::move(parsed).value();
}

fs::path PiImporter::session_dir() const {
  if (m_session_override) {
    return *m_session_override;
  }
  if (auto value = util::env_text(env(), "PI_CODING_AGENT_SESSION_DIR")) {
    return util::expand_home(*value, env());
  }
  // The settings are read from disk here just when neither the override nor the environment
  // decides. They lie in the agent folder, so an agent override can also move the session folder.
  if (auto json = settings(); json && json->is_object()) {
    const auto it = json->find("sessionDir");
    if (it != json->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return util::expand_home(it->get_ref<const std::string&>(), env());
    }
  }
  return agent_dir() / "sessions";
}

std::vector<fs::path> PiImporter::paths() const { return {session_dir(), settings_file()}; }

Status PiImporter::scan(ScanCtx& ctx) const {
  const fs::path sessions = session_dir();
  if (examinable(sessions)) {
    // A failed walk returns here, before the settings are read, so that scan reports no agent.
    ZAV_TRY(scan_sessions(ctx, sessions, env()));
  }
  const fs::path file = settings_file();
  if (!examinable(file)) {
    return zav_core::ok();
  }
  const auto json = settings();
  // The file was found just above, so failing to read or parse it is worth a warning, while an
  // absent one passes in silence.
  if (!json) {
    ctx.warn("pi: unreadable " + display(file));
    return zav_core::ok();
  }
  ImportedAgent agent;
  agent.import_key = "pi:default";
  agent.import_path = display(file);
  agent.name = "pi (default)";
  agent.harness = Harness::pi;
  agent.source = ImportSource::pi;
  agent.autonomy = 3;
  // Settings that are valid JSON but no object still give the agent, without a model or an effort.
  if (json->is_object()) {
    agent.model = model_label(member(*json, "defaultProvider"), member(*json, "defaultModel"));
    agent.effort = non_empty(member(*json, "defaultThinkingLevel"));
  }
  ctx.agent(std::move(agent));
  return zav_core::ok();
}

Result<std::optional<Header>> read_header(const fs::path& path) {
  ZAV_TRY_ASSIGN(const std::string line, util::read_first_line(path));
  return header_of(line);
}

std::optional<std::string> model_label(const json::Value& provider, const json::Value& model) {
  return label_of(text_of(provider), text_of(model));
}

std::optional<std::string> parent_session_id(std::string_view parent_session,
                                             const fs::path& session_folder,
                                             const zav_core::Environment& env) {
  const fs::path path = util::expand_home(parent_session, env);
  // The header is tried first. When the path lies outside the folder, or the file is gone or has
  // no header, the id comes from the text of the path alone.
  if (auto inside = util::path_inside(session_folder, path.native()); inside.ok()) {
    if (auto header = read_header(*inside); header.ok() && header->has_value()) {
      return std::move((*header)->id);
    }
  }
  // pi names its files "{time}_{id}.jsonl".
  const std::string stem = path.stem().native();
  // The first underscore splits the name, so an id may contain more of them: "12_ab_c.jsonl" has
  // the stem "12_ab_c", a cut at 2 and the id "ab_c". A stem of "12_" has nothing after the cut
  // and gives none.
  const size_t cut = stem.find('_');
  if (!zav_core::utf8::valid(stem) || cut == std::string::npos || cut + 1 == stem.size()) {
    return std::nullopt;
  }
  return stem.substr(cut + 1);
}

}  // namespace zav_import::pi
