/*
 * Reads the antigravity folder through two separate paths. `scan` reports one agent, then walks
 * the summary table and reports a thread for each usable row whose fingerprint has changed,
 * without opening any conversation database. `transcript` and `context` start from a single thread
 * instead: both call `read_steps` for the ordered list of type and payload, then pick values out
 * of each payload by field number. Those lookups go through `string_at` and `varint_at`, which
 * descend with `bytes_at` and split each message on the way with `split_fields`. A missing or
 * malformed field gives none instead of an error, so one odd step does not cost the rest of the
 * conversation.
 */
#include "zav_import/antigravity.hpp"

#include "protocol/json_reader.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/db.hpp"
#include "zav_import/files.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

namespace zav_import::antigravity {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::paths::display;
using zav_core::store::Statement;
using zav_protocol::live::ContextUsage;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;

namespace {

// Step types and the field paths read from them.
constexpr int64_t k_user_step = 14;
constexpr int64_t k_model_step = 15;
constexpr int64_t k_system_step = 17;
constexpr int64_t k_compaction_step = 23;
constexpr int64_t k_tool_step = 132;

// Stops before the blank, so the two characters that follow it in an output are the blank and the
// first digit of the exit code; `transcript` compares exactly those two.
constexpr std::string_view k_exit_prefix = "Command exited with code";

// A varint of at most 10 bytes at `pos`; bits beyond the 64th are dropped.
bool read_varint(std::string_view data, size_t& pos, uint64_t& out) {
  // `pos` moves past the bytes consumed even when the read fails, so a caller must give up on the
  // message after a false result instead of reading on.
  out = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= data.size()) {
      return false;
    }
    const auto byte = static_cast<uint8_t>(data[pos++]);
    // Seven bits per byte, lowest group first: the bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 =
    // 300. The tenth byte is shifted by 63, so just its lowest bit survives.
    out |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      return true;
    }
  }
  // Ten bytes were read and the last still announced another one.
  return false;
}

// The first length-delimited field `number` of `message`.
std::optional<std::string_view> first_bytes(std::string_view message, uint64_t number) {
  // The whole message is split before the search, so a fault after the wanted field also gives
  // none.
  const auto fields = split_fields(message);
  if (!fields) {
    return std::nullopt;
  }
  for (const auto& field : *fields) {
    if (field.kind == Field::Kind::bytes && field.number == number) {
      return field.bytes;
    }
  }
  return std::nullopt;
}

// The message that the numbers of `path` lead to, each through the first
// length-delimited field of that number.
std::optional<std::string_view> bytes_at(std::string_view message, const uint64_t* begin,
                                         const uint64_t* end) {
  // An empty range returns `message` itself, which `varint_at` relies on for paths of one number.
  // The result is a view into `message` and must not outlive it.
  std::optional<std::string_view> current = message;
  for (const uint64_t* number = begin; number != end && current; ++number) {
    current = first_bytes(*current, *number);
  }
  return current;
}

std::optional<std::string_view> bytes_at(std::string_view message,
                                         std::initializer_list<uint64_t> path) {
  return bytes_at(message, path.begin(), path.end());
}

// White space is Unicode's here, so a text of nothing but no-break spaces is blank too and yields
// no transcript item.
bool is_blank(std::string_view text) { return zav_core::utf8::trim(text).empty(); }

// "%" and two hexadecimal digits become that byte; any other "%" stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The size test keeps both digits inside `text`, and the pointer returned by `from_chars` must
    // have passed both of them. "%41" becomes "A", while "%4G" stops after one digit and is copied
    // as it stands.
    unsigned byte = 0;
    const char* digits = text.data() + i + 1;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
      out += static_cast<char>(byte);
      // Together with the loop's own increment this steps over all three characters.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The working folder: the first "file://" entry of a JSON array of strings,
// when it decodes to an absolute path.
std::optional<std::string> workspace_folder(std::string_view uris) {
  // One element that is not a string rejects the whole array, so `get_ref` in the loop below meets
  // strings alone.
  auto parsed = json::parse(uris);
  if (!parsed.ok() || !parsed->is_array() ||
      !std::all_of(parsed->begin(), parsed->end(),
                   [](const json::Value& uri) { return uri.is_string(); })) {
    return std::nullopt;
  }
  for (const auto& uri : *parsed) {
    const auto& text = uri.get_ref<const std::string&>();
    if (!text.starts_with("file://")) {
      continue;
    }
    std::string folder = zav_core::utf8::lossy(percent_decode(text.substr(7)));
    if (folder.empty() || folder.front() != '/') {
      return std::nullopt;
    }
    return folder;
  }
  return std::nullopt;
}

// Every failure here becomes none, so `scan` still reports the agent, just without a model. A name
// that reduces to nothing, such as "()", counts as no model as well.
std::optional<std::string> settings_model(const fs::path& settings) {
  auto text = util::read_file(settings);
  if (!text.ok()) {
    return std::nullopt;
  }
  auto parsed = json::parse(*text);
  if (!parsed.ok() || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto model = parsed->find("model");
  if (model == parsed->end() || !model->is_string()) {
    return std::nullopt;
  }
  std::string slug = model_slug(model->get_ref<const std::string&>());
  return slug.empty() ? std::nullopt : std::optional<std::string>(std::move(slug));
}

// The time of a step, from its field 5.1 (seconds and nanoseconds).
std::optional<int64_t> step_time(std::string_view payload) {
  // The result is in milliseconds: 10 seconds and 250,000,000 nanoseconds give 10,000 + 250 =
  // 10,250. Missing seconds mean no time at all, while missing nanoseconds count as 0, since
  // Protocol Buffers writers may leave out zero values.
  const auto seconds = varint_at(payload, {5, 1, 1});
  if (!seconds) {
    return std::nullopt;
  }
  const uint64_t nanos = varint_at(payload, {5, 1, 2}).value_or(0);
  // Signed values, wrapping rather than overflowing on absurd input.
  return static_cast<int64_t>(*seconds * 1000 +
                              static_cast<uint64_t>(static_cast<int64_t>(nanos) / 1'000'000));
}

// One row of the summary table.
struct Summary {
  std::string id;
  std::string title;
  std::string preview;
  int64_t step_count = 0;
  // Used twice: word for word in the fingerprint, and parsed as the update time.
  std::string last_modified;
  std::string workspace_uris;
  // Empty when the conversation has no parent.
  std::string parent;
  int64_t nesting_depth = 0;
  // Stands in for the update time when `last_modified` does not parse.
  std::string last_user_input;
};

// The column numbers follow the order of the SELECT list in `scan`; a change to one needs the same
// change in the other. The first failing column ends the read, and the caller then drops the whole
// row.
zav_core::Status read_summary(const Statement& stmt, Summary& row) {
  ZAV_TRY(stmt.read(0, row.id));
  ZAV_TRY(stmt.read(1, row.title));
  ZAV_TRY(stmt.read(2, row.preview));
  ZAV_TRY(stmt.read(3, row.step_count));
  ZAV_TRY(stmt.read(4, row.last_modified));
  ZAV_TRY(stmt.read(5, row.workspace_uris));
  ZAV_TRY(stmt.read(6, row.parent));
  ZAV_TRY(stmt.read(7, row.nesting_depth));
  return stmt.read(8, row.last_user_input);
}

}  // namespace

AntigravityImporter AntigravityImporter::from_env(
    std::shared_ptr<const zav_core::Environment> env) {
  // Computed in its own statement because `env` is moved in the next one; argument evaluation
  // order is unspecified, so merging the two could read a moved-from pointer.
  fs::path root = zav_core::paths::home_dir(*env) / ".gemini/antigravity-cli";
  return AntigravityImporter(std::move(root), std::move(env));
}

// ---- Wire format ----

std::optional<std::vector<Field>> split_fields(std::string_view message) {
  std::vector<Field> fields;
  size_t pos = 0;
  while (pos < message.size()) {
    uint64_t tag = 0;
    // A tag is the field number times 8 plus the wire type, so anything below 8 means field number
    // 0. The bytes A2 01 give 162 = 20 * 8 + 2: field 20, length-delimited.
    if (!read_varint(message, pos, tag) || tag < 8) {
      return std::nullopt;
    }
    Field field;
    field.number = tag >> 3;
    switch (tag & 7) {
      case 0:
        if (!read_varint(message, pos, field.value)) {
          return std::nullopt;
        }
        break;
      case 2: {
        uint64_t length = 0;
        // `pos` is at most the message size here, so the subtraction cannot wrap, whereas adding a
        // huge `length` to `pos` could.
        if (!read_varint(message, pos, length) || length > message.size() - pos) {
          return std::nullopt;
        }
        field.kind = Field::Kind::bytes;
        // A view, not a copy: the fields are valid as long as the buffer behind `message` is.
        field.bytes = message.substr(pos, length);
        pos += length;
        break;
      }
      case 1:
      case 5: {
        const size_t width = (tag & 7) == 1 ? 8 : 4;
        if (message.size() - pos < width) {
          return std::nullopt;
        }
        // The field stays in the list with its number but without its value, so lookups for
        // varints or bytes pass it by.
        field.kind = Field::Kind::fixed;
        pos += width;
        break;
      }
      default:  // groups (3, 4) and the undefined types 6 and 7
        return std::nullopt;
    }
    fields.push_back(field);
  }
  return fields;
}

std::optional<std::string> string_at(std::string_view message,
                                     std::initializer_list<uint64_t> path) {
  // The first field of that number settles the matter: if its bytes are not UTF-8, later fields
  // with the same number are not tried.
  const auto bytes = bytes_at(message, path.begin(), path.end());
  if (!bytes || !zav_core::utf8::valid(*bytes)) {
    return std::nullopt;
  }
  return std::string(*bytes);
}

std::optional<uint64_t> varint_at(std::string_view message, std::initializer_list<uint64_t> path) {
  // Without this check the end pointer minus one would point before the start of an empty path.
  if (path.size() == 0) {
    return std::nullopt;
  }
  // Follows all numbers but the last. For {5, 1, 1} it enters field 5, then field 1 within it, and
  // the loop below looks there for varint 1.
  const auto inner = bytes_at(message, path.begin(), path.end() - 1);
  if (!inner) {
    return std::nullopt;
  }
  const auto fields = split_fields(*inner);
  if (!fields) {
    return std::nullopt;
  }
  const uint64_t number = *(path.end() - 1);
  for (const auto& field : *fields) {
    // A field with the right number but another wire type is passed over, not treated as an error.
    if (field.kind == Field::Kind::varint && field.number == number) {
      return field.value;
    }
  }
  return std::nullopt;
}

// ---- Texts ----

std::string model_slug(std::string_view name) {
  // Starts with one empty piece so that `back()` is valid at once. A new piece is opened after a
  // non-empty one alone, so no piece but the last can be empty: "A  (B) " gives "a", "b" and "",
  // and after the pop "a-b".
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < name.size();) {
    const auto unit = zav_core::utf8::decode(name, i);
    const std::string_view bytes = name.substr(i, unit.length);
    i += unit.length;
    if (!unit.ok) {
      pieces.back().append(bytes);
    } else if (unit.code_point == '(' || unit.code_point == ')') {
      continue;
    } else if (zav_core::utf8::is_space(unit.code_point)) {
      if (!pieces.back().empty()) {
        pieces.emplace_back();
      }
    } else {
      pieces.back() += zav_core::utf8::to_lower(bytes);
    }
  }
  // For a blank name this removes the sole piece, and the result is an empty string.
  if (pieces.back().empty()) {
    pieces.pop_back();
  }
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) {
      out += '-';
    }
    out += piece;
  }
  return out;
}

std::optional<int64_t> parse_time(std::string_view text) {
  std::string time(zav_core::utf8::trim(text));
  // The text is trimmed first, so the first blank found is the one between date and time:
  // "2025-01-02 03:04:05Z" becomes "2025-01-02T03:04:05Z".
  if (const size_t space = time.find(' '); space != std::string::npos) {
    time[space] = 'T';
  }
  return util::parse_ts(time);
}

// ---- Scan ----

zav_core::Status AntigravityImporter::scan(ScanCtx& ctx) const {
  struct stat st {};
  if (::stat(m_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return zav_core::ok();
  }
  const fs::path settings = m_root / "settings.json";
  // The agent is handed over before any database is touched, so a summary database that fails to
  // open does not take it away.
  ImportedAgent agent;
  agent.import_key = "antigravity:default";
  agent.import_path = display(settings);
  agent.name = "antigravity (default)";
  agent.model = settings_model(settings);
  agent.source = ImportSource::antigravity;
  agent.harness = Harness::antigravity;
  agent.autonomy = 3;
  ctx.agent(std::move(agent));

  const fs::path summaries = m_root / "conversation_summaries.db";
  if (::stat(summaries.c_str(), &st) != 0) {
    return zav_core::ok();
  }
  ctx.report_progress("antigravity conversations");
  ZAV_TRY_ASSIGN(auto db, util::open_db(summaries, env()));
  ZAV_TRY_ASSIGN(auto stmt,
                 db.connection.prepare(
                     "SELECT conversation_id, title, preview, step_count, last_modified_time, "
                     "workspace_uris, parent_conversation_id, nesting_depth, last_user_input_time "
                     "FROM conversation_summaries"));
  const auto unreadable = [&ctx] {
    ++ctx.stats.skipped;
    ctx.warn("antigravity: unreadable summary row");
  };
  while (true) {
    auto step = stmt.step();
    // A failing step ends the loop but not the scan: threads already reported stand, and the
    // failure counts as one skipped row. A row that steps well but cannot be read is skipped
    // alone.
    if (!step.ok()) {
      unreadable();
      break;
    }
    if (*step == Statement::Step::done) {
      break;
    }
    Summary row;
    if (!read_summary(stmt, row).ok()) {
      unreadable();
      continue;
    }
    // Must come before the id is joined into the conversation path below, since a "/" or ".." in
    // it would lead elsewhere.
    if (!util::is_file_name(row.id)) {
      ++ctx.stats.skipped;
      ctx.warn(fmt::format("antigravity: conversation id {} cannot name a file",
                           json::debug_quote(row.id)));
      continue;
    }
    std::string key = fmt::format("antigravity:{}", row.id);
    // A change in either the modification time or the step count makes the row count as new. The
    // check comes before the file lookup and time parsing, which unchanged rows therefore skip.
    std::string fingerprint = fmt::format("{}:{}", row.last_modified, row.step_count);
    if (ctx.is_unchanged(key, fingerprint)) {
      continue;
    }
    const fs::path conversation = m_root / "conversations" / (row.id + ".db");
    // Tries the modification time, then the last user input, and falls back to 0, the epoch, when
    // neither parses.
    const int64_t updated =
        parse_time(row.last_modified).value_or(parse_time(row.last_user_input).value_or(0));
    int64_t created = updated;
    // The file's own time counts when it is the earlier one, so `created` cannot lie after
    // `updated`. Without readable metadata both times are equal.
    if (auto meta = util::metadata(conversation); meta.ok()) {
      if (auto birth = util::ctime_ms(*meta)) {
        created = std::min(*birth, updated);
      }
    }
    std::string_view title = zav_core::utf8::trim(row.title);
    if (title.empty()) {
      title = zav_core::utf8::trim(row.preview);
    }

    ImportedThread thread;
    thread.import_key = std::move(key);
    thread.import_path = display(conversation);
    thread.fingerprint = std::move(fingerprint);
    thread.title = title.empty() ? "Antigravity conversation" : std::string(title);
    thread.harness = Harness::antigravity;
    thread.session_path = thread.import_path;
    thread.cwd = workspace_folder(row.workspace_uris);
    if (thread.cwd) {
      thread.project_root = util::project_root_for(*thread.cwd, env());
    }
    // Built in the same form as `import_key`, so it equals the key of the parent's own row.
    if (!row.parent.empty()) {
      thread.parent_key = fmt::format("antigravity:{}", row.parent);
    }
    thread.created_at = created;
    thread.updated_at = updated;
    thread.automated = row.nesting_depth >= 1 || !row.parent.empty();
    // The id is moved out last, because the key and the conversation path are both built from it.
    thread.session_id = std::move(row.id);
    thread.source = ImportSource::antigravity;
    ctx.thread(std::move(thread));
  }
  return zav_core::ok();
}

// ---- Steps ----

zav_core::Result<std::vector<Step>> read_steps(const fs::path& root,
                                               const zav_protocol::types::Thread& thread,
                                               const zav_core::Environment& env) {
  fs::path path;
  // A stored path takes precedence; the session id is turned into a file name when there is none.
  if (thread.session.path) {
    path = *thread.session.path;
  } else if (util::is_file_name(thread.session.session_id)) {
    path = root / "conversations" / (thread.session.session_id + ".db");
  } else {
    return Error(fmt::format("antigravity conversation id {} cannot name a file",
                             json::debug_quote(thread.session.session_id)));
  }
  auto opened = util::open_db(path, env);
  if (!opened.ok()) {
    return std::move(opened).error().context(
        fmt::format("antigravity conversation {}", display(path)));
  }
  auto db = std::move(opened).value();
  // `transcript` relies on this order to show the conversation as it ran, and `context` to find
  // the newest step from the back.
  ZAV_TRY_ASSIGN(auto stmt,
                 db.connection.prepare("SELECT step_type, step_payload FROM steps ORDER BY idx"));
  std::vector<Step> steps;
  while (true) {
    auto step = stmt.step();
    // An error counts as the end, so the steps read before it are still returned.
    if (!step.ok() || *step == Statement::Step::done) {
      return steps;
    }
    int64_t type = 0;
    std::optional<std::string> payload;
    if (!stmt.read(0, type).ok() || !stmt.read_blob(1, payload).ok()) {
      continue;
    }
    // A null payload becomes an empty one and the step is kept; a compaction step needs nothing
    // but its type.
    steps.emplace_back(type, payload.value_or(std::string()));
  }
}

zav_core::Result<std::vector<TranscriptItem>> AntigravityImporter::transcript(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(const auto steps, read_steps(m_root, thread, env()));
  std::vector<TranscriptItem> items;
  for (const Step& step : steps) {
    // Named, not a structured binding: clang 14 cannot capture a binding in a lambda.
    const int64_t type = step.first;
    const std::string& payload = step.second;
    const std::optional<int64_t> ts = step_time(payload);
    // `body` may be any item type with a `text` member. Missing, invalid or blank text adds
    // nothing; other text is kept untrimmed. All items of one step share its time.
    const auto text_item = [&](auto body, std::initializer_list<uint64_t> path) {
      auto text = string_at(payload, path);
      if (text && !is_blank(*text)) {
        body.text = std::move(*text);
        items.push_back(TranscriptItem{std::move(body), ts});
      }
    };
    switch (type) {
      case k_user_step:
        text_item(TranscriptItem::User{}, {19, 2});
        break;
      case k_model_step:
        // The thinking goes in before the answer of the same step, so readers see them in that
        // order.
        text_item(TranscriptItem::Thinking{}, {20, 3});
        text_item(TranscriptItem::Assistant{}, {20, 1});
        break;
      case k_system_step:
        text_item(TranscriptItem::System{}, {24, 3, 1});
        break;
      case k_compaction_step:
        // The payload is not searched for text here, so this item appears even when the payload
        // cannot be decoded.
        items.push_back(TranscriptItem{TranscriptItem::System{"Conversation compacted."}, ts});
        break;
      case k_tool_step: {
        // Without the call message the step gives neither a call nor a result.
        const auto call = bytes_at(payload, {5, 4});
        if (!call) {
          break;
        }
        // The same id goes into the call and its result, which ties the two items together; it may
        // be none in both.
        std::optional<std::string> call_id = string_at(*call, {1});
        const std::string arguments = string_at(*call, {3}).value_or("");
        const auto parsed = json::parse(arguments);
        // Arguments that do not parse as JSON are shown as the raw text.
        std::string input = parsed.ok() ? util::display_json(*parsed) : arguments;
        items.push_back(
            TranscriptItem{TranscriptItem::ToolCall{call_id, string_at(*call, {2}).value_or("tool"),
                                                    util::truncate(input, 4000)},
                           ts});
        // A missing output becomes an empty result, so every call shown is followed by one.
        const std::string output = string_at(payload, {140, 2, 1}).value_or("");
        // Judged on the full output, before it is shortened. "Command exited with code 1" leaves "
        // 1" after the prefix and counts as failed, while code 0 leaves " 0" and does not. Output
        // without the prefix is not a failure.
        const bool failed =
            output.starts_with(k_exit_prefix) && output.substr(k_exit_prefix.size(), 2) != " 0";
        items.push_back(TranscriptItem{
            TranscriptItem::ToolResult{call_id, util::truncate(output, 4000), failed}, ts});
        break;
      }
      default:
        break;
    }
  }
  return items;
}

zav_core::Result<std::optional<ContextUsage>> AntigravityImporter::context(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(const auto steps, read_steps(m_root, thread, env()));
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->first != k_model_step) {
      continue;
    }
    const auto input = varint_at(it->second, {5, 9, 2});
    // A newest model step without this count does not end the search; an older one may still carry
    // it.
    if (!input) {
      continue;
    }
    ContextUsage usage;
    // The other two counts are optional and add 0 when absent: 1000, 200 and 50 give 1250.
    usage.used = *input + varint_at(it->second, {5, 9, 5}).value_or(0) +
                 varint_at(it->second, {5, 9, 3}).value_or(0);
    return std::optional<ContextUsage>(usage);
  }
  // No model step with a count is an ordinary outcome, returned as an empty value and not as an
  // error.
  return std::optional<ContextUsage>();
}

std::vector<std::filesystem::path> AntigravityImporter::data_files(
    const zav_protocol::types::Thread& thread) const {
  return session_file(thread);
}

}  // namespace zav_import::antigravity
