#include "zav_import/claude.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/fd.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/file_scan.hpp"
#include "zav_import/files.hpp"
#include "zav_import/homes.hpp"
#include "zav_import/line_parser.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <variant>

namespace zav_import::claude {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::Result;
using zav_core::Status;
using zav_core::paths::display;
using zav_protocol::types::Harness;

namespace {

using util::is_true;
using zav_protocol::json::member;

constexpr std::string_view k_untitled = "Untitled Claude session";
// Before a file's short path in progress texts.
constexpr std::string_view k_progress = "claude: ";
constexpr size_t k_max_instructions = 20000;

// User messages that are notices or wrappers rather than the owner's words.
constexpr std::array<std::string_view, 6> k_not_prompts = {"<",
                                                           "[Request interrupted",
                                                           "[acp_delegate",
                                                           "[Your session was",
                                                           "[Usage limit",
                                                           "[Earlier usage"};

bool examinable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file name's stem as text: empty when it is not UTF-8.
std::string stem_text(const fs::path& path) {
  std::string stem = path.stem().native();
  return zav_core::utf8::valid(stem) ? stem : std::string();
}

// ---- Session files ----

// One session file found by the walk. A large home is mostly unchanged
// files, which keep nothing but their path.
struct SessionFile {
  // What a file that must be read (or whose status failed) keeps besides.
  struct ToRead {
    // For a sub-agent transcript: its session's id.
    std::optional<std::string> parent;
    std::string key;
    // The fingerprint, or why it could not be taken.
    std::optional<Error> status_error;
    std::string fingerprint;
  };
  // Plain text until the file is read (see WalkedFile).
  std::string path;
  // Set unless unchanged.
  std::unique_ptr<ToRead> more;
  bool unchanged = false;
};

// "claude: {short path}"; none for a file that kept no path.
std::string progress_text(const SessionFile& file) {
  return file.path.empty() ? std::string() : std::string(k_progress) + short_path_text(file.path);
}

// The title in a sub-agent's meta file, when it has one.
std::optional<std::string> description_title(const fs::path& transcript) {
  fs::path meta = transcript;
  meta.replace_extension("meta.json");
  auto text = util::read_file(meta);
  if (!text.ok()) {
    return std::nullopt;
  }
  auto value = json::parse(*text);
  if (!value.ok()) {
    return std::nullopt;
  }
  const json::Value& description = member(*value, "description");
  if (!description.is_string()) {
    return std::nullopt;
  }
  return util::title_from(description.get_ref<const std::string&>());
}

// The fields of one line that a scan uses; the views live until the next
// line is parsed.
struct ScanRecord {
  std::string_view type;
  bool sidechain = false;
  std::optional<std::string_view> cwd;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> ai_title;
  std::optional<std::string_view> summary;
  std::optional<std::string_view> custom_title;
  std::optional<std::string_view> model;
};

// False when the line is no object, "type" is no string, "message" is a
// scalar, or one of the keys read here comes twice.
bool read_scan_record(util::LineParser& parser, std::string_view line, ScanRecord& out) {
  out = ScanRecord{};
  static constexpr std::array<std::string_view, 8> k_keys = {
      "type", "isSidechain", "cwd", "timestamp", "aiTitle", "summary", "customTitle", "message"};
  unsigned seen = 0;
  return parser.read_object(line, [&](std::string_view key, util::JsonField& field) {
    const auto at = std::find(k_keys.begin(), k_keys.end(), key);
    if (at == k_keys.end()) {
      return true;
    }
    const unsigned bit = 1u << (at - k_keys.begin());
    if ((seen & bit) != 0) {
      return false;
    }
    seen |= bit;
    util::JsonField::Kind kind{};
    if (key == "type") {
      return field.kind(kind) && kind == util::JsonField::Kind::string &&
             field.get_string(out.type);
    }
    if (key == "isSidechain") {
      if (!field.kind(kind)) {
        return false;
      }
      return kind != util::JsonField::Kind::boolean || field.get_bool(out.sidechain);
    }
    if (key == "cwd") {
      return field.get_text(out.cwd);
    }
    if (key == "timestamp") {
      return field.get_text(out.timestamp);
    }
    if (key == "aiTitle") {
      return field.get_text(out.ai_title);
    }
    if (key == "summary") {
      return field.get_text(out.summary);
    }
    if (key == "customTitle") {
      return field.get_text(out.custom_title);
    }
    // "message": an object, null, or (read as a sequence of its one field) an
    // array; a scalar is no message.
    if (!field.kind(kind)) {
      return false;
    }
    if (kind == util::JsonField::Kind::object) {
      bool model_seen = false;
      return field.members([&](std::string_view name, util::JsonField& inner) {
        if (name != "model") {
          return true;
        }
        if (model_seen) {
          return false;
        }
        model_seen = true;
        return inner.get_text(out.model);
      });
    }
    return kind == util::JsonField::Kind::null || kind == util::JsonField::Kind::array;
  });
}

// The title a user line gives, read from the whole line.
std::optional<std::string> prompt_title(std::string_view line) {
  auto value = json::parse(line);
  if (!value.ok() || is_true(member(*value, "isMeta")) ||
      is_true(member(*value, "isCompactSummary"))) {
    return std::nullopt;
  }
  const std::string text = util::content_text(member(member(*value, "message"), "content"));
  const std::string_view rest = zav_core::utf8::trim(text);
  if (rest.empty()) {
    return std::nullopt;
  }
  for (const std::string_view prefix : k_not_prompts) {
    if (rest.starts_with(prefix)) {
      return std::nullopt;
    }
  }
  return util::title_from(rest);
}

// What the lines of one session file tell.
struct FileFacts {
  std::optional<int64_t> created_at;
  std::optional<std::string> cwd;
  // The owner's name for the session (--name, /rename): the last one wins.
  std::optional<std::string> custom_title;
  std::optional<std::string> summary_title;
  std::optional<std::string> prompt_title;
  std::optional<std::string> model;
  int64_t message_count = 0;
  uint32_t unparseable = 0;
  // The file's modification time when it was opened for this read.
  util::FileMeta opened;
};

Status read_lines(const fs::path& path, bool subagent, FileFacts& facts) {
  auto reader = util::LineReader::open(path);
  if (!reader.ok()) {
    return std::move(reader).error();
  }
  facts.opened.mtime = reader->file().mtime();
  facts.opened.size = reader->file().size();
  // One parser per file: a pool thread keeps no buffer sized to the longest
  // line it ever met.
  util::LineParser parser;
  ScanRecord record;
  std::string_view line;
  while (true) {
    ZAV_TRY_ASSIGN(const bool more, reader->next(line));
    if (!more) {
      return zav_core::ok();
    }
    line = util::trim_ascii(line);
    if (line.empty()) {
      continue;
    }
    if (!read_scan_record(parser, line, record)) {
      ++facts.unparseable;
      continue;
    }
    if (!facts.created_at && record.timestamp) {
      facts.created_at = util::parse_ts(*record.timestamp);
    }
    if (!facts.cwd && record.cwd && !record.cwd->empty()) {
      facts.cwd = std::string(*record.cwd);
    }
    if (record.type == "summary" || record.type == "ai-title") {
      const auto& text = record.type == "summary" ? record.summary : record.ai_title;
      if (text && !text->empty()) {
        if (auto title = util::title_from(*text)) {
          facts.summary_title = std::move(title);
        }
      }
    } else if (record.type == "custom-title") {
      if (record.custom_title) {
        if (auto title = util::title_from(*record.custom_title)) {
          facts.custom_title = std::move(title);
        }
      }
    } else if (record.type == "user" || record.type == "assistant") {
      if (!subagent && record.sidechain) {
        continue;
      }
      ++facts.message_count;
      if (record.type == "assistant") {
        if (record.model && !record.model->empty() && *record.model != "<synthetic>") {
          facts.model = std::string(*record.model);
        }
      } else if (!facts.prompt_title) {
        facts.prompt_title = prompt_title(line);
      }
    }
  }
}

util::FileOutcome read_session(const SessionFile& file, const zav_core::Environment& env) {
  util::FileOutcome out;
  if (file.unchanged) {
    out.unchanged = true;
    return out;
  }
  const SessionFile::ToRead& more = *file.more;
  const std::string shown = short_path_text(file.path);
  const auto fail = [&](const Error& error) {
    ++out.skipped;
    out.warnings.push_back(fmt::format("claude: {}: {}", shown, error.one_line()));
    return std::move(out);
  };
  if (more.status_error) {
    return fail(*more.status_error);
  }
  FileFacts facts;
  if (auto read = read_lines(file.path, more.parent.has_value(), facts); !read.ok()) {
    return fail(read.error());
  }
  if (facts.unparseable > 0) {
    ++out.skipped;
    out.warnings.push_back(
        fmt::format("claude: {} unparseable line(s) in {}", facts.unparseable, shown));
  }
  ImportedThread thread;
  thread.import_key = more.key;
  thread.import_path = display(file.path);
  thread.fingerprint = more.fingerprint;
  const std::string session_id = stem_text(file.path);
  if (more.parent) {
    // The meta file matters only to the record, so an unchanged transcript
    // never opens it.
    const auto description = description_title(file.path);
    const auto& named = description ? description : facts.prompt_title;
    thread.title = named ? "↳ " + *named : std::string("Subagent");
    thread.parent_key = "claude:" + *more.parent;
    thread.session_id = *more.parent;
  } else {
    thread.title = facts.custom_title    ? *facts.custom_title
                   : facts.summary_title ? *facts.summary_title
                   : facts.prompt_title  ? *facts.prompt_title
                                         : std::string(k_untitled);
    thread.session_id = session_id;
  }
  thread.harness = Harness::claude;
  thread.source = ImportSource::claude;
  thread.session_path = thread.import_path;
  if (facts.cwd) {
    thread.project_root = util::project_root_for(*facts.cwd, env);
  }
  thread.cwd = std::move(facts.cwd);
  thread.model = std::move(facts.model);
  thread.message_count = facts.message_count;
  thread.updated_at = util::mtime_ms(facts.opened).value_or(0);
  thread.created_at = facts.created_at.value_or(thread.updated_at);
  out.thread = std::move(thread);
  return out;
}

// A file the walk of "projects" met: a session file at depth 2, or a
// sub-agent transcript at depth 4 in a folder "subagents", with the title of
// its meta file. Its fingerprint is taken here, so that the walk's threads
// share the status queries too.
// `keep_path`: whether an unchanged file keeps its path, which only its
// progress text needs; at 100,000 sessions the paths alone take megabytes.
std::optional<SessionFile> take_walked(const ScanCtx& ctx, const util::WalkedFile& found,
                                       bool keep_path) {
  if (!found.has_extension(".jsonl")) {
    return std::nullopt;
  }
  SessionFile file{found.path, std::make_unique<SessionFile::ToRead>(), false};
  SessionFile::ToRead& more = *file.more;
  if (found.depth == 4) {
    // The walk joined the names with single slashes: ".../{session}/subagents/{name}".
    const auto last_name = [](std::string_view text) {
      const size_t slash = text.rfind('/');
      return slash == std::string_view::npos ? text : text.substr(slash + 1);
    };
    const auto up = [](std::string_view text) {
      const size_t slash = text.rfind('/');
      return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    };
    const std::string_view folder = up(found.path);
    const std::string_view session = last_name(up(folder));
    if (last_name(folder) != "subagents" || !zav_core::utf8::valid(session)) {
      return std::nullopt;
    }
    more.parent = std::string(session);
  } else if (found.depth != 2) {
    return std::nullopt;
  }
  std::string_view stem = found.file_name();
  stem.remove_suffix(std::string_view(".jsonl").size());
  const std::string session_id = zav_core::utf8::valid(stem) ? std::string(stem) : std::string();
  more.key = more.parent ? fmt::format("claude:{}/{}", *more.parent, session_id)
                         : fmt::format("claude:{}", session_id);
  auto meta = found.status();
  if (meta.ok()) {
    more.fingerprint = util::fingerprint(*meta);
    file.unchanged = ctx.known_unchanged(more.key, more.fingerprint);
    if (file.unchanged) {
      file.more.reset();
      if (!keep_path) {
        // Assigning an empty string would keep the buffer.
        std::string().swap(file.path);
      }
    }
  } else {
    more.status_error = std::move(meta).error();
  }
  return file;
}

Status scan_sessions(ScanCtx& ctx, const fs::path& projects, const zav_core::Environment& env) {
  // Asked once: a listener that comes during the scan misses the unchanged
  // files' texts.
  const bool keep_paths = ctx.progress_wanted();
  return util::scan_walk<SessionFile>(
      ctx, projects, 2, 4, "claude",
      [&](const util::WalkedFile& found) { return take_walked(ctx, found, keep_paths); },
      [&](const SessionFile& file) { return read_session(file, env); },
      [](const SessionFile& file) { return !file.unchanged && !file.more->status_error; },
      progress_text);
}

// ---- Agents ----

std::optional<std::string> non_empty(const json::Value& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

ImportedAgent default_agent(const fs::path& settings) {
  ImportedAgent agent;
  agent.import_key = "claude:default";
  agent.import_path = display(settings);
  agent.name = "claude (default)";
  agent.harness = Harness::claude;
  agent.source = ImportSource::claude;
  agent.autonomy = 3;
  if (auto text = util::read_file(settings); text.ok()) {
    if (auto value = json::parse(*text); value.ok() && value->is_object()) {
      agent.model = non_empty(member(*value, "model"));
      agent.effort = non_empty(member(*value, "effortLevel"));
    }
  }
  return agent;
}

std::optional<std::string> trimmed(std::string_view text) {
  const std::string_view inner = zav_core::utf8::trim(text);
  if (inner.empty()) {
    return std::nullopt;
  }
  return std::string(inner);
}

void add_agent_file(ScanCtx& ctx, const fs::path& path) {
  const std::string name = zav_core::utf8::lossy(path.filename().native());
  auto text = util::read_file(path);
  if (text.ok() && !zav_core::utf8::valid(*text)) {
    text = Error("stream did not contain valid UTF-8");
  }
  if (!text.ok()) {
    ++ctx.stats.skipped;
    // The system's own words, without the path File::open puts before them.
    const auto& error = text.error();
    const std::string why = error.causes().empty() ? error.message() : error.causes().back();
    ctx.warn(fmt::format("claude: agents/{}: {}", name, why));
    return;
  }
  auto file = split_agent_file(*text);
  if (!file) {
    ++ctx.stats.skipped;
    ctx.warn(fmt::format("claude: no frontmatter in agents/{}", name));
    return;
  }
  const std::string stem = zav_core::utf8::lossy(path.stem().native());
  const AgentFrontmatter& front = file->frontmatter;
  ImportedAgent agent;
  agent.import_key = "claude:agent:" + stem;
  agent.import_path = display(path);
  agent.name = front.name && !zav_core::utf8::trim(*front.name).empty() ? *front.name : stem;
  if (front.model && !front.model->empty()) {
    agent.model = front.model;
  }
  if (front.description) {
    agent.role = trimmed(*front.description);
  }
  if (auto body = trimmed(file->body)) {
    agent.instructions = util::truncate(*body, k_max_instructions);
  }
  agent.harness = Harness::claude;
  agent.source = ImportSource::claude;
  agent.autonomy = 3;
  ctx.agent(std::move(agent));
}

void scan_agents(ScanCtx& ctx, const fs::path& folder) {
  auto dir = zav_core::Dir::open(folder, O_NONBLOCK);
  if (!dir.ok()) {
    return;
  }
  std::vector<fs::path> files;
  while (const dirent* entry = ::readdir(dir->get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    fs::path path = folder / entry->d_name;
    struct stat st {};
    if (path.extension() == ".md" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files.push_back(std::move(path));
    }
  }
  // Component by component in byte order, as path comparison goes.
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    add_agent_file(ctx, path);
  }
}

// One front matter value: none for null, "~" or empty; false for a mapping
// or a list.
bool frontmatter_text(const YAML::Node& value, std::optional<std::string>& out) {
  if (value.IsMap() || value.IsSequence()) {
    return false;
  }
  if (value.IsNull() || !value.IsScalar()) {
    return true;
  }
  const std::string& text = value.Scalar();
  if (!text.empty() && !(text == "~" && value.Tag() != "!")) {
    out = text;
  }
  return true;
}

std::optional<AgentFrontmatter> parse_frontmatter(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  AgentFrontmatter out;
  if (root.IsNull()) {
    return out;
  }
  if (!root.IsMap()) {
    return std::nullopt;
  }
  unsigned seen = 0;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) {
      continue;
    }
    const std::string& key = entry.first.Scalar();
    std::optional<std::string>* slot = key == "name"          ? &out.name
                                       : key == "description" ? &out.description
                                       : key == "model"       ? &out.model
                                                              : nullptr;
    if (slot == nullptr) {
      continue;
    }
    const unsigned bit = key == "name" ? 1u : key == "description" ? 2u : 4u;
    if ((seen & bit) != 0 || !frontmatter_text(entry.second, *slot)) {
      return std::nullopt;
    }
    seen |= bit;
  }
  return out;
}

}  // namespace

fs::path ClaudeImporter::config_dir() const {
  if (m_config_override) {
    return *m_config_override;
  }
  return util::claude_config_dir(env());
}

std::vector<fs::path> ClaudeImporter::paths() const {
  const fs::path config = config_dir();
  return {config / "projects", config / "agents"};
}

Status ClaudeImporter::scan(ScanCtx& ctx) const {
  const fs::path config = config_dir();
  const fs::path projects = config / "projects";
  if (examinable(projects)) {
    ZAV_TRY(scan_sessions(ctx, projects, env()));
  }
  if (is_dir(config)) {
    ctx.agent(default_agent(config / "settings.json"));
  }
  scan_agents(ctx, config / "agents");
  return zav_core::ok();
}

std::string short_path(const fs::path& path) { return short_path_text(path.native()); }

std::string short_path_text(std::string_view text) {
  // Plain text work rather than path parsing: this runs for every file of
  // every scan.
  std::array<std::string_view, 2> parts;
  size_t found = 0;
  size_t end = text.size();
  while (found < parts.size()) {
    while (end > 0 && text[end - 1] == '/') {
      --end;
    }
    if (end == 0) {
      break;
    }
    const size_t slash = text.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    parts[found++] = text.substr(start, end - start);
    end = start;
  }
  if (found < 2) {
    return zav_core::utf8::lossy(found == 1 ? parts[0] : text);
  }
  return zav_core::utf8::lossy(parts[1]) + "/" + zav_core::utf8::lossy(parts[0]);
}

std::optional<AgentFile> split_agent_file(std::string_view text) {
  constexpr std::string_view k_bom = "\xEF\xBB\xBF";
  while (text.starts_with(k_bom)) {
    text.remove_prefix(k_bom.size());
  }
  size_t first_end = 0;
  if (text.starts_with("---\n")) {
    first_end = 3;
  } else if (text.starts_with("---\r\n")) {
    first_end = 4;
  } else {
    return std::nullopt;
  }
  // The first line's own line feed may be the one before the closing line.
  const size_t close = text.find("\n---", first_end);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view front =
      close > first_end ? text.substr(first_end + 1, close - first_end - 1) : std::string_view();
  // The carriage return of a CRLF file's last front-matter line.
  if (front.ends_with('\r')) {
    front.remove_suffix(1);
  }
  auto frontmatter = parse_frontmatter(std::string(front));
  if (!frontmatter) {
    return std::nullopt;
  }
  AgentFile out;
  out.frontmatter = std::move(*frontmatter);
  const size_t line_end = text.find('\n', close + 4);
  if (line_end != std::string_view::npos) {
    out.body = std::string(text.substr(line_end + 1));
  }
  return out;
}

}  // namespace zav_import::claude
