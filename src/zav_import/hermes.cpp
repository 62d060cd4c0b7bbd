/*
 * Turns the profile folders and SQLite databases under ~/.hermes into agents, threads and
 * transcripts. `scan` lists the profiles, reports an agent for each and hands every "state.db" it
 * finds to `read_sessions`, which reports the sessions; `transcript` reads the messages of one
 * session. Databases may lack columns, so queries are built from the columns found, with NULL in
 * place of an absent one to keep result positions fixed. `is_failed_turn` and `failure_text` serve
 * both `transcript` and `latest_turn_failure`, so a failed turn is worded alike in both.
 */
#include "zav_import/hermes.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/db.hpp"
#include "zav_import/files.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>

namespace zav_import::hermes {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::paths::display;
using zav_core::store::Database;
using zav_core::store::Statement;
using zav_protocol::json::string_member;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;

namespace {

// Hermes marks structured message content with this prefix before the JSON.
constexpr std::string_view k_json_prefix("\0json:", 6);

// The two texts hermes writes as the assistant's message of a failed turn.
constexpr std::array<std::string_view, 2> k_failed_turn_texts = {
    "Your request was not processed. Send it again if you still want me to carry it out.",
    "This turn did not complete. Some actions may already have run; verify their effects before "
    "resending.",
};

// Text made only of whitespace counts as empty; the text itself is left untrimmed for the caller.
bool has_content(std::string_view text) { return !zav_core::utf8::trim(text).empty(); }

// Hermes times are seconds, whole or not; cut toward zero to milliseconds,
// held within the signed 64-bit range.
int64_t to_ms(double seconds) {
  // 1.2345 s gives 1234, and -0.0015 s gives -1 rather than -2, since the cut is toward zero.
  const double ms = std::trunc(seconds * 1000.0);
  // 2^63 is exact as a double while the largest int64_t is not, so the bound is tested with >=.
  // Casting a value outside the range would be undefined behaviour, hence the checks before the
  // cast.
  constexpr double k_limit = 9223372036854775808.0;  // 2^63
  if (std::isnan(ms)) {
    return 0;
  }
  if (ms >= k_limit) {
    return std::numeric_limits<int64_t>::max();
  }
  if (ms <= -k_limit) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(ms);
}

// An absent time stays absent instead of turning into 0, which would read as a real time.
std::optional<int64_t> to_ms(const std::optional<double>& seconds) {
  return seconds ? std::optional<int64_t>(to_ms(*seconds)) : std::nullopt;
}

// Drops the parse error, so callers treat malformed JSON just like a missing value.
std::optional<json::Value> parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// ---- YAML ----

// Whether a plain (unquoted, untagged) scalar reads as a string rather than
// null, a boolean or a number under YAML 1.2's core schema.
bool plain_is_string(const std::string& text) {
  static constexpr std::array<std::string_view, 11> k_words = {
      "", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
  };
  // The empty text is in the list too, so an empty plain scalar reads as null, not as a string.
  if (std::find(k_words.begin(), k_words.end(), text) != k_words.end()) {
    return false;
  }
  std::string_view rest = text;
  // Tested before the sign is removed, so a signed form such as "-0x1F" is not taken as hex and
  // ends up a string. "0x1F" and "0o17" are numbers; "0x" with nothing after it and "0o8" are
  // strings.
  if (rest.starts_with("0x") || rest.starts_with("0o")) {
    const bool hex = rest[1] == 'x';
    rest.remove_prefix(2);
    return rest.empty() || !std::all_of(rest.begin(), rest.end(), [&](char c) {
             return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '7';
           });
  }
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    rest.remove_prefix(1);
  }
  // The infinities are compared without their sign and the NaN forms with it: "-.inf" is a number,
  // "-.nan" a string.
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF" || text == ".nan" || text == ".NaN" ||
      text == ".NAN") {
    return false;
  }
  // [0-9]* ( "." [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit
  // before the exponent.
  size_t i = 0;
  size_t digits = 0;
  // Moves `i` past a run of digits and returns how many there were, so the caller can tell an
  // empty run from a real one.
  const auto run = [&] {
    size_t n = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      ++i;
      ++n;
    }
    return n;
  };
  digits += run();
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    digits += run();
  }
  // Catches texts such as "-", "." and "abc", where no digit precedes a possible exponent.
  if (digits == 0) {
    return true;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      ++i;
    }
    // An exponent mark needs digits after it: "1e" and "1e+" are strings.
    if (run() == 0) {
      return true;
    }
  }
  // A number must use up the whole text. "1.5e3" ends with `i` at 5, its length, and is a number;
  // "1.2.3" stops at 3 of 5 and is a string.
  return i != rest.size();
}

// The text of a scalar that is a string: quoted, tagged "!!str", or plain
// and not a null, boolean or number. Other tags are looked through.
std::optional<std::string> yaml_string(const YAML::Node& node) {
  // `IsDefined` goes first because yaml-cpp throws when the kind of a node from a failed lookup is
  // asked for.
  if (!node.IsDefined() || !node.IsScalar()) {
    return std::nullopt;
  }
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  // yaml-cpp gives a quoted scalar the tag "!", so "5" in quotes is a string while a plain 5 is
  // not.
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || plain_is_string(text)) {
    return text;
  }
  return std::nullopt;
}

// A YAML file's document, or none when the file is missing, unreadable, not
// UTF-8 or not YAML.
std::optional<YAML::Node> read_yaml(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text.ok() || !zav_core::utf8::valid(*text)) {
    return std::nullopt;
  }
  try {
    // An empty file loads as a null document rather than failing; the `IsMap` checks in
    // `yaml_text` and `description` turn it away.
    return YAML::Load(*text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> trimmed_string(const YAML::Node& node) {
  auto text = yaml_string(node);
  if (!text) {
    return std::nullopt;
  }
  const std::string_view trimmed = zav_core::utf8::trim(*text);
  // The result is a copy, since `trimmed` only views the local `text`.
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

// The trimmed, non-empty string at `first` → `second` of a mapping document.
std::optional<std::string> yaml_text(const std::optional<YAML::Node>& doc, const char* first,
                                     const char* second) {
  try {
    if (!doc || !doc->IsMap()) {
      return std::nullopt;
    }
    // `doc` is const, so this is the lookup that leaves the document alone; a missing key gives an
    // undefined node, which the next check must catch before `IsMap` is asked.
    const YAML::Node outer = (*doc)[first];
    if (!outer.IsDefined() || !outer.IsMap()) {
      return std::nullopt;
    }
    return trimmed_string(outer[second]);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// The one-level counterpart of `yaml_text`, for a key at the top of the document.
std::optional<std::string> description(const std::optional<YAML::Node>& doc) {
  try {
    if (!doc || !doc->IsMap()) {
      return std::nullopt;
    }
    return trimmed_string((*doc)["description"]);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// ---- Profiles ----

struct Profile {
  // "default" for the hermes home itself, otherwise the name of the folder under "profiles". It
  // becomes part of the import keys of the agent and its sessions.
  std::string name;
  fs::path folder;
};

bool is_folder(const fs::path& path) {
  // `stat` follows links, so a home that is a link to a folder counts as one. `scan` is stricter
  // with the folders under "profiles".
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> soul(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text.ok() || !zav_core::utf8::valid(*text) || !has_content(*text)) {
    // A blank file gives no instructions at all, while one with content keeps its surrounding
    // whitespace.
    return std::nullopt;
  }
  return util::truncate(*text, 20000);
}

// Builds the agent from what the profile's files hold. A missing or malformed file only leaves its
// fields unset, so a bare folder still gives an agent with a key, a name and a path.
ImportedAgent profile_agent(const Profile& profile, const zav_core::Environment& env) {
  const auto config = read_yaml(profile.folder / "config.yaml");
  ImportedAgent agent;
  agent.import_key = fmt::format("hermes:profile:{}", profile.name);
  agent.import_path = display(profile.folder);
  agent.name = profile.name == "default" ? "hermes (default)" : profile.name;
  if (auto model = yaml_text(config, "model", "default")) {
    // The provider is put in front only when the model does not name one itself: provider "acme"
    // with model "m1" gives "acme/m1", while "other/m1" stays as it is, as does any model without
    // a provider.
    const auto provider = yaml_text(config, "model", "provider");
    agent.model = !provider || model->find('/') != std::string::npos
                      ? *model
                      : fmt::format("{}/{}", *provider, *model);
  }
  agent.role = description(read_yaml(profile.folder / "profile.yaml"));
  agent.instructions = soul(profile.folder / "SOUL.md");
  agent.effort = yaml_text(config, "agent", "reasoning_effort");
  if (auto cwd = yaml_text(config, "terminal", "cwd")) {
    agent.cwd = display(util::expand_home(*cwd, env));
  }
  agent.harness_profile = profile.name;
  agent.source = ImportSource::hermes;
  agent.harness = Harness::hermes;
  agent.autonomy = 3;
  return agent;
}

// ---- Sessions ----

struct SessionRow {
  // The one column that must be present and readable. The fields after it are optional because the
  // database may lack the column or hold NULL.
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<std::string> parent;
  std::optional<std::string> cwd;
  std::optional<double> started_at;
  std::optional<double> ended_at;
  std::optional<int64_t> message_count;
  std::optional<double> last_activity_at;
  std::optional<int64_t> hidden;
  // Computed from the messages table, not stored with the session; unset when that table has no
  // timestamps for the session.
  std::optional<double> latest_message_at;
};

// The positions follow the SELECT in `read_sessions`: the id, the nine names of its list in order,
// then the latest message time. A change to one needs the same change to the other. The first
// failing read returns, leaving `row` partly filled.
zav_core::Status read_row(const Statement& stmt, SessionRow& row) {
  ZAV_TRY(stmt.read(0, row.id));
  ZAV_TRY(stmt.read(1, row.title));
  ZAV_TRY(stmt.read(2, row.model));
  ZAV_TRY(stmt.read(3, row.parent));
  ZAV_TRY(stmt.read(4, row.cwd));
  ZAV_TRY(stmt.read(5, row.started_at));
  ZAV_TRY(stmt.read(6, row.ended_at));
  ZAV_TRY(stmt.read(7, row.message_count));
  ZAV_TRY(stmt.read(8, row.last_activity_at));
  ZAV_TRY(stmt.read(9, row.hidden));
  return stmt.read(10, row.latest_message_at);
}

// The title from the session's first user message, when it has one.
std::optional<std::string> first_user_title(Database& db, const std::set<std::string>& columns,
                                            const std::string& session_id) {
  std::string sql = "SELECT content FROM messages WHERE session_id = ?1 AND role = 'user'";
  // Rows with a display kind are left out, as the title should come from a plain user message.
  if (columns.contains("display_kind")) {
    sql += " AND display_kind IS NULL";
  }
  if (columns.contains("active") && columns.contains("compacted")) {
    // Without this, rows that are neither active nor compacted could supply the title. The test
    // needs both columns, so it is added only when both exist.
    sql += " AND (active = 1 OR compacted = 1)";
  }
  sql += " ORDER BY id LIMIT 1";
  // Any failure from here on means no title, not an error: the caller has a fallback text, and a
  // session should not be lost over its title.
  auto stmt = db.prepare(sql);
  if (!stmt.ok() || !stmt->bind(0, session_id).ok()) {
    return std::nullopt;
  }
  auto step = stmt->step();
  std::optional<std::string> content;
  if (!step.ok() || *step != Statement::Step::row || !stmt->read(0, content).ok() || !content) {
    return std::nullopt;
  }
  const std::string text = message_text(*content);
  // Only the first row is looked at; when its text is blank, later user messages are not tried.
  return has_content(text) ? util::title_from(text) : std::nullopt;
}

// Gives the SQL expression for a column, such as "m.timestamp", or "NULL" when the table lacks it.
// The name goes into the SQL unescaped, so pass literal column names only.
std::string column_or_null(const std::set<std::string>& columns, std::string_view prefix,
                           const std::string& name) {
  return columns.contains(name) ? fmt::format("{}{}", prefix, name) : std::string("NULL");
}

// Opens the "state.db" of profile `name` for the driver and the catalogue,
// whose profile names come from clients.
zav_core::Result<util::Db> open_profile_db(std::string_view name,
                                           const zav_core::Environment& env) {
  // The name becomes a path component in `profile_home`, which does not check it, so the check has
  // to come before the path is built. An empty name passes because it stands for the default
  // profile.
  if (!name.empty() && !util::is_file_name(name)) {
    return Error(fmt::format("{} is not a hermes profile name", json::debug_quote(name)));
  }
  return util::open_db(profile_home(name, env) / "state.db", env);
}

bool is_failed_turn(std::string_view role, const std::optional<std::string>& display_kind,
                    std::string_view text) {
  // The role comes first, so a user message quoting one of the failure texts is never taken for a
  // failure.
  if (role != "assistant") {
    return false;
  }
  if (display_kind == "failed_turn") {
    return true;
  }
  // For rows without the "failed_turn" mark. The whole trimmed text must match; a reply that
  // merely contains one of the texts is an ordinary reply.
  const std::string_view trimmed = zav_core::utf8::trim(text);
  return std::find(k_failed_turn_texts.begin(), k_failed_turn_texts.end(), trimmed) !=
         k_failed_turn_texts.end();
}

// Lets callers write `item({text}, ts)` for a system item.
TranscriptItem item(TranscriptItem::System body, std::optional<int64_t> ts) {
  return TranscriptItem{std::move(body), ts};
}

}  // namespace

HermesImporter HermesImporter::from_env(std::shared_ptr<const zav_core::Environment> env) {
  // Read from `env` in a statement of its own, before `env` is moved into the importer.
  fs::path home = zav_core::paths::home_dir(*env) / ".hermes";
  return HermesImporter(std::move(home), std::move(env));
}

std::vector<fs::path> HermesImporter::paths() const { return {m_home, m_home / "profiles"}; }

// Maps an empty name and "default" to the home itself, so a folder "profiles/default" can't be
// reached by name; `scan` skips such a folder for that reason.
fs::path profile_home(std::string_view name, const zav_core::Environment& env) {
  const fs::path home = zav_core::paths::home_dir(env) / ".hermes";
  if (name.empty() || name == "default") {
    return home;
  }
  return home / "profiles" / fs::path(std::string(name));
}

std::string message_text(std::string_view content) {
  // Content that carries the prefix but does not parse is returned as stored, prefix included,
  // rather than dropped.
  if (content.starts_with(k_json_prefix)) {
    if (auto value = parse_json(content.substr(k_json_prefix.size()))) {
      return util::content_text(*value);
    }
  }
  return std::string(content);
}

zav_core::Status HermesImporter::scan(ScanCtx& ctx) const {
  std::vector<Profile> profiles;
  if (is_folder(m_home)) {
    profiles.push_back(Profile{"default", m_home});
  }
  std::vector<Profile> named;
  std::error_code ec;
  // A missing "profiles" folder sets `ec` at once and the loop never runs. An error midway ends
  // the listing without failing the scan, so the profiles found so far are still used.
  for (fs::directory_iterator it(m_home / "profiles", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    // `symlink_status` does not follow links, so a link to a folder is passed over here.
    const auto status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::directory || name.starts_with('.') ||
        !zav_core::utf8::valid(name)) {
      continue;
    }
    if (name == "default") {
      ++ctx.stats.skipped;
      ctx.warn(fmt::format("hermes profile folder {} skipped: \"default\" names the profile in {}",
                           display(it->path()), display(m_home)));
      continue;
    }
    named.push_back(Profile{std::move(name), it->path()});
  }
  // Directory order is unspecified; sorting makes the reports come in the same order each time,
  // with the default profile still first.
  std::sort(named.begin(), named.end(),
            [](const Profile& a, const Profile& b) { return a.name < b.name; });
  profiles.insert(profiles.end(), named.begin(), named.end());

  size_t attempts = 0;
  size_t failures = 0;
  std::optional<Error> last_error;
  for (const auto& profile : profiles) {
    ctx.report_progress(fmt::format("hermes profile {}", profile.name));
    // Reported before the database is looked for, so a profile that has no sessions yet still
    // appears as an agent.
    ctx.agent(profile_agent(profile, env()));
    const fs::path database = profile.folder / "state.db";
    struct stat st {};
    if (::stat(database.c_str(), &st) != 0) {
      // A profile without a database is not an attempt and can't make the scan fail.
      continue;
    }
    ++attempts;
    auto read = read_sessions(ctx, profile.name, profile.folder, database, env());
    if (!read.ok()) {
      ctx.warn(fmt::format("hermes profile {}: {}", profile.name, read.error().one_line()));
      ++failures;
      last_error = std::move(read).error();
    }
  }
  // The scan fails only when every database tried has failed. With three profiles, two of them
  // holding a database, one failure leaves just a warning, while two return the last error.
  // `last_error` is set whenever `failures` is above 0, so the dereference holds.
  if (attempts > 0 && failures == attempts) {
    return std::move(*last_error);
  }
  return zav_core::ok();
}

zav_core::Status read_sessions(ScanCtx& ctx, std::string_view profile, const fs::path& folder,
                               const fs::path& database, const zav_core::Environment& env) {
  ZAV_TRY_ASSIGN(auto db, util::open_db(database, env));
  ZAV_TRY_ASSIGN(const auto sessions, util::columns(db.connection, "sessions"));
  // An absent table shows up as an empty column set. A missing messages table, in contrast, is
  // accepted and only leaves the latest message time NULL.
  if (sessions.empty()) {
    return Error("no sessions table");
  }
  ZAV_TRY_ASSIGN(const auto messages, util::columns(db.connection, "messages"));

  std::vector<std::string> exprs;
  // The order is fixed by `read_row` and by `exprs[4]` below, which picks "started_at" for the
  // sort.
  for (const char* name : {"title", "model", "parent_session_id", "cwd", "started_at", "ended_at",
                           "message_count", "last_activity_at", "hidden"}) {
    exprs.push_back(column_or_null(sessions, "", name));
  }
  exprs.emplace_back(messages.contains("timestamp")
                         ? "(SELECT MAX(m.timestamp) FROM messages m WHERE m.session_id = "
                           "sessions.id)"
                         : "NULL");
  const std::string sql = fmt::format("SELECT id, {}\n         FROM sessions ORDER BY {}",
                                      fmt::join(exprs, ", "), exprs[4]);
  ZAV_TRY_ASSIGN(auto stmt, db.connection.prepare(sql));

  const std::string import_path = display(database);
  const std::string home = display(folder);
  while (true) {
    auto step = stmt.step();
    if (!step.ok()) {
      ++ctx.stats.skipped;
      ctx.warn(fmt::format("hermes {}: bad session row: {}", profile, step.error().one_line()));
      // A failed step ends the loop, since the cursor can't be relied on to move on, but the
      // sessions already reported stand. A row that steps but does not read, below, costs only
      // itself.
      break;
    }
    if (*step == Statement::Step::done) {
      break;
    }
    SessionRow row;
    if (auto read = read_row(stmt, row); !read.ok()) {
      ++ctx.stats.skipped;
      ctx.warn(fmt::format("hermes {}: bad session row: {}", profile, read.error().one_line()));
      continue;
    }
    // Hidden sessions are left out on purpose, so they don't count as skipped.
    if (row.hidden && *row.hidden != 0) {
      continue;
    }

    std::optional<double> latest;
    for (const auto& time :
         {row.last_activity_at, row.latest_message_at, row.ended_at, row.started_at}) {
      if (time && (!latest || *time > *latest)) {
        latest = time;
      }
    }
    // The same form as `parent_key` below, so a child session's link matches its parent's key.
    std::string key = fmt::format("hermes:{}:{}", profile, row.id);
    // Changes with the message count, the latest of the four times or the stored title. 12
    // messages, a latest time of 1700000000.5 and the title "Fix" give "12:1700000000500:Fix". A
    // title derived from a message is not part of it.
    const std::string fingerprint =
        fmt::format("{}:{}:{}", row.message_count.value_or(0),
                    to_ms(std::max(0.0, latest.value_or(0))), row.title.value_or(""));
    // Checked before the title query and the project root lookup, so an unchanged session costs
    // neither.
    if (ctx.is_unchanged(key, fingerprint)) {
      continue;
    }

    // The stored title wins, then the first user message, then the fixed text below.
    std::optional<std::string> title;
    if (row.title) {
      title = util::title_from(*row.title);
    }
    if (!title) {
      title = first_user_title(db.connection, messages, row.id);
    }

    ImportedThread thread;
    thread.import_key = std::move(key);
    thread.import_path = import_path;
    thread.fingerprint = fingerprint;
    thread.title = title.value_or("Untitled Hermes session");
    thread.harness = Harness::hermes;
    thread.session_home = home;
    thread.session_profile = std::string(profile);
    if (row.cwd && has_content(*row.cwd)) {
      thread.cwd = row.cwd;
      thread.project_root = util::project_root_for(*row.cwd, env);
    }
    if (row.model && !row.model->empty()) {
      thread.model = row.model;
    }
    if (row.parent && !row.parent->empty()) {
      thread.parent_key = fmt::format("hermes:{}:{}", profile, *row.parent);
    }
    thread.message_count = row.message_count;
    thread.created_at = to_ms(row.started_at).value_or(0);
    // `any` lets the first time present replace the starting 0: a session whose only time is -5 s
    // gets -5000, where a plain maximum with 0 would give 0. No time at all leaves 0.
    int64_t updated = 0;
    bool any = false;
    for (const auto& time :
         {row.last_activity_at, row.latest_message_at, row.ended_at, row.started_at}) {
      if (time) {
        updated = any ? std::max(updated, to_ms(*time)) : to_ms(*time);
        any = true;
      }
    }
    thread.updated_at = updated;
    // Moved last, after the key and the title query have used the id.
    thread.session_id = std::move(row.id);
    thread.source = ImportSource::hermes;
    ctx.thread(std::move(thread));
  }
  return zav_core::ok();
}

// ---- Transcripts and turn failures ----

zav_core::Result<std::vector<TranscriptItem>> HermesImporter::transcript(
    const zav_protocol::types::Thread& thread) const {
  // A thread without a session home of its own is read from the default profile's folder.
  const fs::path folder = thread.session.home ? fs::path(*thread.session.home) : m_home;
  ZAV_TRY_ASSIGN(auto db, util::open_db(folder / "state.db", env()));
  ZAV_TRY_ASSIGN(const auto columns, util::columns(db.connection, "messages"));
  if (columns.empty()) {
    return Error("no messages table");
  }
  // A condition that keeps rows whose metadata does not set "model_only". The CASE swaps NULL or
  // malformed metadata for an empty object, because `json_extract` raises an error on malformed
  // JSON and would fail the whole query. The doubled braces are fmt's escape for a literal pair.
  const auto model_only = [](std::string_view alias) {
    return fmt::format(
        " AND COALESCE(json_extract(CASE WHEN json_valid({0}.display_metadata) THEN "
        "{0}.display_metadata ELSE '{{}}' END, '$.model_only'), 0) = 0",
        alias);
  };
  const bool has_metadata = columns.contains("display_metadata");
  std::string filter;
  std::string order = "m.id";
  if (columns.contains("active") && columns.contains("compacted") &&
      columns.contains("display_order")) {
    filter += " AND (m.active = 1 OR m.compacted = 1)";
    if (has_metadata) {
      filter += model_only("m");
    }
    // Of rows sharing a display order just one is kept: an active one first, then the highest id.
    // If id 5 is compacted and id 9 active, both at order 3, only 9 is shown. Rows without an
    // order all stay. The inner query repeats the "model_only" condition, otherwise a row dropped
    // by the outer filter could win the place and nothing would be shown there.
    filter += fmt::format(
        " AND (m.display_order IS NULL OR m.id = (SELECT c.id FROM messages c WHERE c.session_id "
        "= m.session_id AND c.display_order = m.display_order AND (c.active = 1 OR c.compacted = "
        "1){} ORDER BY c.active DESC, c.id DESC LIMIT 1))",
        has_metadata ? model_only("c") : std::string());
    // Sorting by display order puts a copy with a later id back at its original place; the id
    // breaks ties.
    order = "COALESCE(m.display_order, m.id), m.id";
  } else if (columns.contains("active")) {
    filter += " AND m.active = 1";
  }
  if (columns.contains("display_kind")) {
    // Without COALESCE a NULL kind would compare as NULL and ordinary messages would be filtered
    // out.
    filter += " AND COALESCE(m.display_kind, '') <> 'hidden'";
  }
  // After role and content at 0 and 1, these take positions 2 to 8, which the reads below rely on.
  std::vector<std::string> exprs;
  for (const char* name : {"tool_calls", "tool_call_id", "reasoning", "reasoning_content",
                           "timestamp", "display_kind", "display_metadata"}) {
    exprs.push_back(column_or_null(columns, "m.", name));
  }
  const std::string sql = fmt::format(
      "SELECT m.role, m.content, {} FROM messages m WHERE m.session_id = ?1{} ORDER BY {}",
      fmt::join(exprs, ", "), filter, order);
  ZAV_TRY_ASSIGN(auto stmt, db.connection.prepare(sql));
  ZAV_TRY(stmt.bind(0, thread.session.session_id));

  std::vector<TranscriptItem> items;
  while (true) {
    // Unlike in `read_sessions`, a bad row fails the whole call, so a transcript is never returned
    // with a gap.
    ZAV_TRY_ASSIGN(const auto step, stmt.step());
    if (step == Statement::Step::done) {
      return items;
    }
    std::string role;
    std::optional<std::string> content;
    std::optional<double> timestamp;
    std::optional<std::string> display_kind;
    ZAV_TRY(stmt.read(0, role));
    ZAV_TRY(stmt.read(1, content));
    ZAV_TRY(stmt.read(6, timestamp));
    ZAV_TRY(stmt.read(7, display_kind));
    const std::string text = content ? message_text(*content) : std::string();
    const std::optional<int64_t> ts = to_ms(timestamp);

    if (role == "user") {
      if (!has_content(text)) {
        continue;
      }
      // These user rows carry notices rather than something the user typed, so they become system
      // items.
      if (display_kind == "process_complete" || display_kind == "async_delegation_complete") {
        items.push_back(item({text}, ts));
      } else {
        items.push_back(TranscriptItem{TranscriptItem::User{text}, ts});
      }
    } else if (is_failed_turn(role, display_kind, text)) {
      // This branch stands before the plain assistant one because a failed turn also has the role
      // "assistant" and would otherwise show as a normal reply.
      std::optional<std::string> metadata;
      ZAV_TRY(stmt.read(8, metadata));
      items.push_back(item({failure_text(text, metadata)}, ts));
    } else if (role == "assistant") {
      std::optional<std::string> reasoning;
      std::optional<std::string> reasoning_content;
      std::optional<std::string> tool_calls;
      ZAV_TRY(stmt.read(4, reasoning));
      ZAV_TRY(stmt.read(5, reasoning_content));
      ZAV_TRY(stmt.read(2, tool_calls));
      // At most one thinking item per message: `reasoning_content` is used only when `reasoning`
      // is missing or blank. Thinking comes before the reply, and the reply before its tool calls.
      if (reasoning && has_content(*reasoning)) {
        items.push_back(TranscriptItem{TranscriptItem::Thinking{*reasoning}, ts});
      } else if (reasoning_content && has_content(*reasoning_content)) {
        items.push_back(TranscriptItem{TranscriptItem::Thinking{*reasoning_content}, ts});
      }
      // A message that only calls tools has no text and gets no assistant item.
      if (has_content(text)) {
        items.push_back(TranscriptItem{TranscriptItem::Assistant{text, thread.model}, ts});
      }
      if (tool_calls) {
        tool_call_items(items, *tool_calls, ts);
      }
    } else if (role == "tool") {
      // A tool result is added even when its text is empty, so the call still has its result.
      std::optional<std::string> call_id;
      ZAV_TRY(stmt.read(3, call_id));
      items.push_back(TranscriptItem{
          TranscriptItem::ToolResult{std::move(call_id), util::truncate(text, 4000), false}, ts});
    } else if (role == "system" && has_content(text)) {
      items.push_back(item({text}, ts));
    }
  }
}

// Appends one item per array element, in order. Text that is not a JSON array adds nothing, and an
// element that is not an object still gives an item with the name "tool" and no input.
void tool_call_items(std::vector<TranscriptItem>& items, std::string_view tool_calls,
                     std::optional<int64_t> ts) {
  const auto calls = parse_json(tool_calls);
  if (!calls || !calls->is_array()) {
    return;
  }
  for (const auto& element : *calls) {
    TranscriptItem::ToolCall call{std::nullopt, "tool", ""};
    if (element.is_object()) {
      // "id" is preferred; an empty one is passed over in favour of "call_id".
      for (const char* key : {"id", "call_id"}) {
        const std::string* id = string_member(element, key);
        if (id != nullptr && !id->empty()) {
          call.call_id = *id;
          break;
        }
      }
      const auto function = element.find("function");
      const bool has_function = function != element.end() && function->is_object();
      // A member of "function" when it holds it, else the element's own.
      const auto member = [&](const char* key) -> const json::Value* {
        // The nested value wins even when it has the wrong type: a "function" whose name is not a
        // string leaves "tool", without a look at the element's own name. The pointer returned
        // points into `calls`.
        if (has_function && function->contains(key)) {
          return &(*function)[key];
        }
        const auto it = element.find(key);
        return it != element.end() ? &*it : nullptr;
      };
      if (const json::Value* name = member("name"); name != nullptr && name->is_string()) {
        call.name = name->get<std::string>();
      }
      if (const json::Value* arguments = member("arguments"); arguments != nullptr) {
        // Arguments may come as JSON held in a string or as JSON directly. The string is parsed
        // first so that both are shown in the same form; if it doesn't parse, the raw text is
        // kept, cut to length.
        if (arguments->is_string()) {
          const auto& raw = arguments->get_ref<const std::string&>();
          const auto parsed = parse_json(raw);
          call.input = parsed ? util::display_json(*parsed) : util::truncate(raw, 4000);
        } else {
          call.input = util::display_json(*arguments);
        }
      }
    }
    items.push_back(TranscriptItem{std::move(call), ts});
  }
}

// With an error "quota", provider label "Acme" and model "m1" the result is "Hermes request failed
// (Acme · m1): quota", then `text` on the next line.
std::string failure_text(std::string_view text, const std::optional<std::string>& metadata) {
  const auto value = metadata ? parse_json(*metadata) : std::nullopt;
  const std::string* error = nullptr;
  if (value && value->is_object()) {
    // Points into `value`, so `value` must outlive its use. It is non-null only when `value` is an
    // object, which the lookup of "error_surface" further down depends on.
    error = string_member(*value, "error");
  }
  if (error == nullptr || !has_content(*error)) {
    return fmt::format("Hermes request failed. {}", text);
  }
  std::vector<std::string> label;
  const auto surface = value->find("error_surface");
  if (surface != value->end() && surface->is_object()) {
    const std::string* provider = string_member(*surface, "provider_label");
    if (provider == nullptr) {
      provider = string_member(*surface, "provider");
    }
    if (provider != nullptr) {
      label.push_back(*provider);
    }
    if (const std::string* model = string_member(*surface, "model"); model != nullptr) {
      label.push_back(*model);
    }
  }
  const std::string suffix =
      label.empty() ? std::string() : fmt::format(" ({})", fmt::join(label, " · "));
  return fmt::format("Hermes request failed{}: {}\n{}", suffix, util::truncate(*error, 2000), text);
}

// Judges only the session's newest message, so a failure followed by any later message is no
// longer reported. No failure is a success with an empty optional; an error means the database
// could not be read.
zav_core::Result<std::optional<std::string>> latest_turn_failure(std::string_view profile,
                                                                 std::string_view session_id,
                                                                 int64_t since_ms,
                                                                 const zav_core::Environment& env) {
  ZAV_TRY_ASSIGN(auto db, open_profile_db(profile, env));
  ZAV_TRY_ASSIGN(const auto columns, util::columns(db.connection, "messages"));
  const std::string sql = fmt::format(
      "SELECT m.role, m.content, {}, {}, {} FROM messages m WHERE m.session_id = ?1{} ORDER BY "
      "m.id DESC LIMIT 1",
      column_or_null(columns, "m.", "display_kind"),
      column_or_null(columns, "m.", "display_metadata"), column_or_null(columns, "m.", "timestamp"),
      columns.contains("active") ? " AND m.active = 1" : "");
  ZAV_TRY_ASSIGN(auto stmt, db.connection.prepare(sql));
  ZAV_TRY(stmt.bind(0, session_id));
  ZAV_TRY_ASSIGN(const auto step, stmt.step());
  if (step == Statement::Step::done) {
    return std::optional<std::string>();
  }
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> display_kind;
  std::optional<std::string> metadata;
  std::optional<double> timestamp;
  ZAV_TRY(stmt.read(0, role));
  ZAV_TRY(stmt.read(1, content));
  ZAV_TRY(stmt.read(2, display_kind));
  ZAV_TRY(stmt.read(3, metadata));
  ZAV_TRY(stmt.read(4, timestamp));
  const std::string text = content ? message_text(*content) : std::string();
  // `since_ms` is inclusive: with 5000, a message at 5.0 s counts and one at 4.9999 s, cut to
  // 4999, does not. A message without a time can't be placed and is never reported.
  if (!timestamp || to_ms(*timestamp) < since_ms || !is_failed_turn(role, display_kind, text)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(failure_text(text, metadata));
}

// Collects "provider:model" for models that recent failed turns report as unsupported, over all
// sessions of the profile.
zav_core::Result<std::set<std::string>> rejected_models(std::string_view profile, int64_t since_ms,
                                                        const zav_core::Environment& env) {
  ZAV_TRY_ASSIGN(auto db, open_profile_db(profile, env));
  ZAV_TRY_ASSIGN(const auto columns, util::columns(db.connection, "messages"));
  std::set<std::string> out;
  if (!columns.contains("display_kind") || !columns.contains("display_metadata") ||
      !columns.contains("timestamp")) {
    // Without these columns the query would not prepare; a database lacking them gives an empty
    // set, not an error.
    return out;
  }
  ZAV_TRY_ASSIGN(auto stmt, db.connection.prepare(
                                "SELECT display_metadata FROM messages WHERE display_kind = "
                                "'failed_turn' AND timestamp >= ?1 ORDER BY id DESC LIMIT 100"));
  // Back to seconds, the unit of the stored times, with the fraction kept: 1500 becomes 1.5.
  ZAV_TRY(stmt.bind_real(0, static_cast<double>(since_ms) / 1000.0));
  while (true) {
    ZAV_TRY_ASSIGN(const auto step, stmt.step());
    if (step == Statement::Step::done) {
      return out;
    }
    std::optional<std::string> metadata;
    ZAV_TRY(stmt.read(0, metadata));
    const auto value = metadata ? parse_json(*metadata) : std::nullopt;
    if (!value) {
      continue;
    }
    // Stays empty for metadata that is not an object or has no error. Neither phrase is then found
    // and the row is skipped, so `find` below runs only on an object.
    std::string error;
    if (value->is_object()) {
      if (const std::string* text = string_member(*value, "error"); text != nullptr) {
        error = *text;
      }
    }
    // Lowers ASCII letters only, which leaves the bytes of multi-byte UTF-8 characters intact.
    std::transform(error.begin(), error.end(), error.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (error.find("model is not supported") == std::string::npos &&
        error.find("model_not_supported") == std::string::npos) {
      continue;
    }
    const auto surface = value->find("error_surface");
    if (surface == value->end() || !surface->is_object()) {
      continue;
    }
    const std::string* provider = string_member(*surface, "provider");
    const std::string* model = string_member(*surface, "model");
    // Both parts are needed to form an entry; repeats of the same pair collapse in the set.
    if (provider != nullptr && model != nullptr) {
      out.insert(fmt::format("{}:{}", *provider, *model));
    }
  }
}

std::vector<std::filesystem::path> HermesImporter::data_files(
    const zav_protocol::types::Thread& thread) const {
  if (!thread.imported_from) {
    // A thread with no import record has no source path to list files from.
    return {};
  }
  return database_files(thread.imported_from->path);
}

}  // namespace zav_import::hermes
