/*
 * Turns varne's SQLite rows into import records: profiles become pi agents, chats become claude
 * threads. A scan hands over the profiles first, then gathers the session ids found on disk, so
 * that the chats mirroring them can be dropped as the chat rows go by. Each row passes from a
 * reader function through each_row into a lambda that builds the record and gives it to the
 * ScanCtx, which also takes the warnings and the skip count. Message texts are not carried by the
 * scan; a transcript opens the database again and finds its chat by the id that the scan put in
 * the thread's session id.
 */
#include "zav_import/varne.hpp"

#include "protocol/json_reader.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/db.hpp"
#include "zav_import/homes.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

namespace zav_import::varne {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using zav_core::Error;
using zav_core::paths::display;
using zav_core::store::Statement;
using zav_protocol::live::TranscriptItem;
using zav_protocol::types::Harness;

namespace {

// One row of the profile query in `scan`. `read_profile` fills it by column position, so the
// SELECT list and the reads must change together.
struct Profile {
  std::string id;
  std::string name;
  std::string rank;
  std::string division;
  std::string brain_model;
  std::string wiki_root;
  std::string charter;
  int64_t autonomy = 0;
};

zav_core::Status read_profile(const Statement& stmt, Profile& row) {
  ZAV_TRY(stmt.read(0, row.id));
  ZAV_TRY(stmt.read(1, row.name));
  ZAV_TRY(stmt.read(2, row.rank));
  ZAV_TRY(stmt.read(3, row.division));
  ZAV_TRY(stmt.read(4, row.brain_model));
  ZAV_TRY(stmt.read(5, row.wiki_root));
  ZAV_TRY(stmt.read(6, row.charter));
  return stmt.read(7, row.autonomy);
}

// One row of the chat query in `scan`, filled by position like Profile. `root_path` comes from a
// left join and is none for a chat without a project; `length` is that of the messages text, which
// itself is not selected.
struct Chat {
  std::string id;
  std::string title;
  std::optional<std::string> session_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t length = 0;
  std::optional<std::string> origin;
  std::optional<std::string> root_path;
};

zav_core::Status read_chat(const Statement& stmt, Chat& row) {
  ZAV_TRY(stmt.read(0, row.id));
  ZAV_TRY(stmt.read(1, row.title));
  ZAV_TRY(stmt.read(2, row.session_id));
  ZAV_TRY(stmt.read(3, row.created_at));
  ZAV_TRY(stmt.read(4, row.updated_at));
  ZAV_TRY(stmt.read(5, row.length));
  ZAV_TRY(stmt.read(6, row.origin));
  return stmt.read(7, row.root_path);
}

// Runs `stmt` to its end and hands each row that `read` can read to `use`.
// An unreadable row, or a failing step (which ends the rows), is one skipped
// item and the warning "{table} row: {error}".
template <typename Row, typename Use>
void each_row(Statement& stmt, ScanCtx& ctx, std::string_view table,
              zav_core::Status (*read)(const Statement&, Row&), Use&& use) {
  const auto bad = [&](const Error& error) {
    ++ctx.stats.skipped;
    ctx.warn(fmt::format("{} row: {}", table, error.one_line()));
  };
  while (true) {
    auto step = stmt.step();
    if (!step.ok()) {
      bad(step.error());
      return;
    }
    if (*step == Statement::Step::done) {
      return;
    }
    // Made anew on each pass, so no value is left over from an earlier row and `use` may move out
    // of it, as the chat lambda does with the id.
    Row row;
    if (auto status = read(stmt, row); !status.ok()) {
      bad(status.error());
      continue;
    }
    use(row);
  }
}

std::optional<std::string> non_empty(std::string_view text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

ImportedAgent profile_agent(const Profile& row, const fs::path& app, const std::string& path,
                            const zav_core::Environment& env) {
  ImportedAgent agent;
  agent.import_key = fmt::format("varne:tessarc:{}", row.id);
  agent.import_path = path;
  agent.name = row.name.empty() ? "Tessarc agent" : row.name;
  // Trimmed before the test for emptiness, so a model of blanks alone counts as none.
  agent.model = non_empty(zav_core::utf8::trim(row.brain_model));
  std::vector<std::string_view> parts;
  // Empty parts are left out so that no separator dangles: rank "lead" with an empty division
  // gives "Varne Tessarc lead", and with division "ops" it gives "Varne Tessarc lead · ops".
  for (const std::string* part : {&row.rank, &row.division}) {
    if (!part->empty()) {
      parts.emplace_back(*part);
    }
  }
  agent.role = fmt::format("Varne Tessarc {}", fmt::join(parts, " · "));
  // Clipped first and trimmed after, so leading white space counts towards the 20000 characters.
  agent.instructions = non_empty(zav_core::utf8::trim(util::truncate(row.charter, 20000)));
  const std::string_view wiki = zav_core::utf8::trim(row.wiki_root);
  if (!wiki.empty()) {
    fs::path folder = util::expand_home(wiki, env);
    // After home expansion "~/notes" and "/srv/wiki" are absolute and stay as they are, while a
    // relative "wiki" is taken to lie in varne's app folder. A blank wiki root never gets here and
    // leaves the agent without a working folder.
    if (folder.empty() || !folder.native().starts_with('/')) {
      folder = app / folder;
    }
    agent.cwd = display(folder);
  }
  agent.source = ImportSource::varne;
  agent.harness = Harness::pi;
  // Clamped before the narrowing cast: 256 would otherwise wrap to 0 and -1 to 255, where this
  // gives 3 and 0.
  agent.autonomy = static_cast<uint8_t>(std::clamp<int64_t>(row.autonomy, 0, 3));
  return agent;
}

// The session ids of the claude and codex session files on disk, which
// varne's chats may mirror.
std::set<std::string> mirrored_sessions(const VarneFolders& folders) {
  std::set<std::string> ids;
  std::error_code ec;
  // Session files lie one level down, as {project}/{id}.jsonl. With an error code the iterators do
  // not throw: a missing projects folder simply yields no ids. The inner loop has its own code, so
  // an entry that cannot be listed, such as a plain file, ends only its own turn and the next
  // project is still read.
  for (fs::directory_iterator project(folders.claude_projects, ec), end; !ec && project != end;
       project.increment(ec)) {
    std::error_code inner_ec;
    for (fs::directory_iterator file(project->path(), inner_ec); !inner_ec && file != end;
         file.increment(inner_ec)) {
      if (file->path().extension() == ".jsonl") {
        ids.insert(zav_core::utf8::lossy(file->path().stem().native()));
      }
    }
  }
  constexpr std::string_view k_prefix = "rollout-";
  constexpr std::string_view k_suffix = ".jsonl";
  constexpr size_t k_id_length = 36;
  for (const auto& home : folders.codex_homes) {
    std::error_code walk_ec;
    for (fs::recursive_directory_iterator it(home / "sessions", walk_ec), end;
         !walk_ec && it != end; it.increment(walk_ec)) {
      const std::string name = zav_core::utf8::lossy(it->path().filename().native());
      // The prefix and suffix cannot overlap, so a name passing both tests has at least 14 bytes
      // and the unsigned subtraction below cannot wrap.
      if (name.starts_with(k_prefix) && name.ends_with(k_suffix) &&
          name.size() - k_prefix.size() - k_suffix.size() >= k_id_length) {
        // The id is the last 36 bytes before the suffix, whatever stands between it and the
        // prefix. In a name of 70 bytes it starts at 70 - 6 - 36 = 28.
        ids.insert(name.substr(name.size() - k_suffix.size() - k_id_length, k_id_length));
      }
    }
  }
  return ids;
}

}  // namespace

VarneImporter VarneImporter::from_env(std::shared_ptr<const zav_core::Environment> env) {
  VarneFolders folders;
  folders.app = zav_core::paths::home_dir(*env) / k_app_folder;
  folders.claude_projects = util::claude_config_dir(*env) / "projects";
  folders.codex_homes = {util::codex_home(*env), folders.app / "cli-engines/codex-home"};
  // `env` is moved only here, after the folders above have been worked out from it.
  return VarneImporter(std::move(folders), std::move(env));
}

// The answer is whether the query yields a row at all. Views have another type in sqlite_master
// and do not count.
zav_core::Result<bool> table_exists(zav_core::store::Database& db, std::string_view name) {
  ZAV_TRY_ASSIGN(auto stmt,
                 db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  ZAV_TRY(stmt.bind(0, name));
  ZAV_TRY_ASSIGN(const auto step, stmt.step());
  return step == Statement::Step::row;
}

// Failures to open, prepare or look up a table end the scan through ZAV_TRY; trouble with single
// rows stays inside `each_row`. Agents already handed to `ctx` are not taken back when the chat
// part fails.
zav_core::Status VarneImporter::scan(ScanCtx& ctx) const {
  const fs::path db_path = database();
  ZAV_TRY_ASSIGN(auto db, util::open_db(db_path, env()));
  const std::string path = display(db_path);

  ZAV_TRY_ASSIGN(const bool has_profiles, table_exists(db.connection, "tessarc_profiles"));
  if (has_profiles) {
    // A profile whose rank is NULL is left out as well, since comparing NULL with 'commander' is
    // not true in SQL.
    ZAV_TRY_ASSIGN(auto stmt,
                   db.connection.prepare("SELECT id, name, rank, division, brain_model, wiki_root, "
                                         "charter, autonomy_level\n"
                                         "         FROM tessarc_profiles WHERE rank != 'commander' "
                                         "ORDER BY position"));
    each_row<Profile>(stmt, ctx, "tessarc_profiles", read_profile, [&](Profile& row) {
      ctx.agent(profile_agent(row, m_folders.app, path, env()));
    });
  }

  ZAV_TRY_ASSIGN(const bool has_chats, table_exists(db.connection, "chats"));
  if (!has_chats) {
    ctx.warn("varne.db has no chats table");
    return zav_core::ok();
  }
  // Collected once before the rows are read, so the session folders are walked a single time and
  // not for each chat.
  const std::set<std::string> mirrored = mirrored_sessions(m_folders);
  ZAV_TRY_ASSIGN(auto stmt, db.connection.prepare(
                                "SELECT c.id, c.title, c.session_id, c.created_at, c.updated_at, "
                                "length(c.messages_json),\n"
                                "         c.origin, p.root_path\n"
                                "         FROM chats c LEFT JOIN projects p ON p.id = "
                                "c.project_id"));
  each_row<Chat>(stmt, ctx, "chats", read_chat, [&](Chat& row) {
    // A chat without a session id cannot be a mirror and goes on.
    if (row.session_id && mirrored.contains(*row.session_id)) {
      return;
    }
    std::string key = fmt::format("varne:chat:{}", row.id);
    // With updated_at 1700 and a length of 52 this is "1700:52"; a change of either number makes
    // the chat count as changed. It is compared before the title and project root are worked out,
    // so unchanged chats cost little.
    std::string fingerprint = fmt::format("{}:{}", row.updated_at, row.length);
    if (ctx.is_unchanged(key, fingerprint)) {
      return;
    }
    // NULL and empty origins are treated alike. The origin shows in the session profile, and in
    // the title when the chat's own title has no usable line.
    const std::string origin = row.origin && !row.origin->empty() ? *row.origin : "varne";

    ImportedThread thread;
    thread.import_key = std::move(key);
    thread.import_path = path;
    thread.fingerprint = std::move(fingerprint);
    thread.title = util::title_from(row.title).value_or(fmt::format("Varne {} chat", origin));
    thread.harness = Harness::claude;
    // Every chat has the same path, the database; the session id set below tells them apart.
    thread.session_path = path;
    thread.session_profile = fmt::format("varne:{}", origin);
    thread.cwd = row.root_path;
    if (row.root_path) {
      thread.project_root = util::project_root_for(*row.root_path, env());
    }
    thread.created_at = row.created_at;
    thread.updated_at = row.updated_at;
    // The key was formatted from the id above, so the id can be given away here.
    thread.session_id = std::move(row.id);
    thread.source = ImportSource::varne;
    ctx.thread(std::move(thread));
  });
  return zav_core::ok();
}

zav_core::Result<std::vector<TranscriptItem>> VarneImporter::transcript(
    const zav_protocol::types::Thread& thread) const {
  ZAV_TRY_ASSIGN(auto db, util::open_db(database(), env()));
  ZAV_TRY_ASSIGN(auto stmt, db.connection.prepare("SELECT messages_json FROM chats WHERE id = ?1"));
  // `scan` stores the chat's own id as the session id, not the claude or codex id from the
  // session_id column.
  ZAV_TRY(stmt.bind(0, thread.session.session_id));
  ZAV_TRY_ASSIGN(const auto step, stmt.step());
  std::optional<std::string> messages;
  if (step == Statement::Step::row) {
    ZAV_TRY(stmt.read(0, messages));
  }
  // Reached both when the row is gone and when its messages_json is NULL.
  if (!messages) {
    return Error("chat no longer exists in varne.db");
  }
  std::vector<TranscriptItem> items;
  auto parsed = json::parse(*messages);
  if (!parsed.ok() || !parsed->is_array()) {
    return items;
  }
  for (const auto& element : *parsed) {
    // Elements without text are dropped, so there may be fewer items than messages.
    if (auto item = parse_messages(element)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

// A string "content" wins even when it is empty; "blocks" is looked at only when "content" is
// missing or not a string. The text is trimmed just for the emptiness test and kept with its white
// space.
std::optional<TranscriptItem> parse_messages(const json::Value& element) {
  if (!element.is_object()) {
    return std::nullopt;
  }
  std::string text;
  const auto content = element.find("content");
  if (content != element.end() && content->is_string()) {
    text = content->get<std::string>();
  } else if (const auto blocks = element.find("blocks"); blocks != element.end()) {
    text = util::content_text(*blocks);
  }
  if (zav_core::utf8::trim(text).empty()) {
    return std::nullopt;
  }
  std::optional<int64_t> ts;
  if (const auto created = element.find("createdAt");
      created != element.end() && created->is_number_integer()) {
    // JSON integers without a minus sign parse as unsigned, so they need the range check:
    // 9223372036854775808 does not fit int64_t and leaves the item without a time. Negative
    // integers take the other branch, and fractional numbers give no time.
    if (created->is_number_unsigned()) {
      const auto value = created->get<uint64_t>();
      if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        ts = static_cast<int64_t>(value);
      }
    } else {
      ts = created->get<int64_t>();
    }
  }
  const auto role = element.find("role");
  // The view points into `element` through get_ref; a string got by value would be gone before the
  // comparisons below.
  const std::string_view kind = role != element.end() && role->is_string()
                                    ? std::string_view(role->get_ref<const std::string&>())
                                    : std::string_view();
  if (kind == "assistant") {
    return TranscriptItem{TranscriptItem::Assistant{std::move(text), std::nullopt}, ts};
  }
  if (kind == "user") {
    return TranscriptItem{TranscriptItem::User{std::move(text)}, ts};
  }
  // Any other role, or none at all, gives a system item, so the text is still shown.
  return TranscriptItem{TranscriptItem::System{std::move(text)}, ts};
}

std::vector<std::filesystem::path> VarneImporter::data_files(
    const zav_protocol::types::Thread& thread) const {
  if (!thread.imported_from) {
    return {};
  }
  // Goes by the path recorded at import, not by this importer's own folder.
  return database_files(thread.imported_from->path);
}

}  // namespace zav_import::varne
