#include "zav_import/codex.hpp"

#include "platform/fs.hpp"
#include "protocol/json_reader.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zav_import/codex_home_files.hpp"
#include "zav_import/codex_internal.hpp"
#include "zav_import/codex_key_rows.hpp"
#include "zav_import/codex_rollouts.hpp"
#include "zav_import/codex_state_rows.hpp"
#include "zav_import/db.hpp"
#include "zav_import/file_scan.hpp"
#include "zav_import/files.hpp"
#include "zav_import/homes.hpp"
#include "zav_import/util.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace zav_import::codex {

namespace fs = std::filesystem;
namespace json = zav_protocol::json;
using util::is_text;
using util::member;
using util::string_of;
using zav_core::Error;
using zav_core::Result;
using zav_core::Status;
using zav_core::paths::display;
using zav_protocol::types::Harness;

namespace {

constexpr std::string_view k_state_db = "state_5.sqlite";

bool examinable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A small text file read whole, refusing anything but a regular file.
Result<std::string> read_text(const fs::path& path) {
  ZAV_TRY_ASSIGN(util::File file, util::File::open(path));
  std::string out;
  char buf[8192];
  while (true) {
    ZAV_TRY_ASSIGN(const size_t got, file.read(buf, sizeof buf));
    if (got == 0) {
      return out;
    }
    out.append(buf, got);
  }
}

std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (text && zav_core::utf8::trim(*text).empty()) {
    return std::nullopt;
  }
  return text;
}

// ---- config.toml ----

std::optional<std::string> quoted_value(std::string_view value) {
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) {
    return std::nullopt;
  }
  const size_t close = value.find(value.front(), 1);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(value.substr(1, close - 1));
}

ImportedAgent default_agent(const fs::path& config) {
  CodexConfig values;
  if (auto text = read_text(config); text.ok()) {
    values = parse_config(*text);
  }
  ImportedAgent agent;
  agent.import_key = "codex:default";
  agent.import_path = display(config);
  agent.name = "codex (default)";
  agent.harness = Harness::codex;
  agent.model = std::move(values.model);
  agent.effort = std::move(values.effort);
  agent.autonomy = 3;
  agent.source = ImportSource::codex;
  return agent;
}

}  // namespace

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool starts_after_space(std::string_view text, std::string_view prefix) {
  return zav_core::utf8::trim(text).starts_with(prefix);
}

ImportedThread base_thread(const CodexHome& home) {
  ImportedThread thread;
  thread.harness = Harness::codex;
  thread.source = ImportSource::codex;
  thread.session_home = home.session_home;
  return thread;
}

void set_cwd(ImportedThread& thread, std::optional<std::string> cwd,
             const zav_core::Environment& env) {
  thread.cwd = non_blank(std::move(cwd));
  if (thread.cwd) {
    thread.project_root = util::project_root_for(*thread.cwd, env);
  }
}

namespace {

// ---- The state database ----

// The optional columns, in the query's order after id and rollout_path.
constexpr std::array<std::string_view, 12> k_optional_columns = {
    "created_at_ms", "updated_at_ms", "created_at",     "updated_at",
    "cwd",           "title",         "name",           "first_user_message",
    "source",        "model",         "agent_nickname", "thread_source"};

// The columns that tell whether a thread changed: the id, the rollout and
// the two update times (query positions 0, 1, 3 and 5).
Status read_key_columns(const zav_core::store::Statement& q, StateRow& row) {
  ZAV_TRY(q.read(0, row.id));
  ZAV_TRY(q.read(1, row.rollout_path));
  ZAV_TRY(q.read(3, row.updated_at_ms));
  return q.read(5, row.updated_at);
}

// The rest, read only for a thread that changed.
Status read_other_columns(const zav_core::store::Statement& q, StateRow& row) {
  ZAV_TRY(q.read(2, row.created_at_ms));
  ZAV_TRY(q.read(4, row.created_at));
  ZAV_TRY(q.read(6, row.cwd));
  ZAV_TRY(q.read(7, row.title));
  ZAV_TRY(q.read(8, row.name));
  ZAV_TRY(q.read(9, row.first_user_message));
  ZAV_TRY(q.read(10, row.source));
  ZAV_TRY(q.read(11, row.model));
  ZAV_TRY(q.read(12, row.agent_nickname));
  return q.read(13, row.thread_source);
}

std::string row_fingerprint(const HomeFiles::Found& rollout, int64_t updated) {
  return rollout.fingerprint ? fmt::format("{}:{}", *rollout.fingerprint, updated)
                             : fmt::format("db:{}", updated);
}

std::optional<std::string> title_of(const std::optional<std::string>& text) {
  return text ? util::title_from(*text) : std::nullopt;
}

std::string row_title(const StateRow& row) {
  for (const auto* text : {&row.name, &row.title, &row.first_user_message}) {
    if (auto title = title_of(*text)) {
      return std::move(*title);
    }
  }
  if (auto nickname = title_of(row.agent_nickname)) {
    return "Subagent: " + *nickname;
  }
  return std::string(k_untitled);
}

bool row_automated(const StateRow& row, const std::optional<std::string>& cwd) {
  if (row.thread_source == "zav") {
    return false;
  }
  if (row.first_user_message &&
      starts_after_space(*row.first_user_message, k_system_instructions)) {
    return true;
  }
  if (!row.source || !cwd) {
    return false;
  }
  std::string_view source = *row.source;
  while (source.starts_with('"')) {
    source.remove_prefix(1);
  }
  while (source.ends_with('"')) {
    source.remove_suffix(1);
  }
  return source == "exec" && util::temp_root(*cwd).has_value();
}

// Child thread id to parent thread id. A missing or unreadable table gives
// what could be read, without a word.
std::map<std::string, std::string> spawn_edges(zav_core::store::Database& db) {
  std::map<std::string, std::string> out;
  auto q = db.prepare("SELECT child_thread_id, parent_thread_id FROM thread_spawn_edges");
  if (!q.ok()) {
    return out;
  }
  while (true) {
    auto step = q->step();
    if (!step.ok() || *step == zav_core::store::Statement::Step::done) {
      return out;
    }
    std::string child;
    std::string parent;
    if (q->read(0, child).ok() && q->read(1, parent).ok()) {
      out.insert_or_assign(std::move(child), std::move(parent));
    }
  }
}

// A changed row, read whole, as a thread record. Touches nothing shared, so
// rows can be made on several threads at once.
ImportedThread row_thread(const CodexHome& home, const std::string& import_path,
                          const std::map<std::string, std::string>& edges, StateRow row,
                          HomeFiles::Found rollout, std::string key, std::string fingerprint,
                          const zav_core::Environment& env) {
  const int64_t updated = update_time(row.updated_at_ms, row.updated_at);
  ImportedThread thread = base_thread(home);
  thread.import_key = std::move(key);
  thread.import_path = import_path;
  thread.fingerprint = std::move(fingerprint);
  thread.title = row_title(row);
  std::optional<std::string> parent;
  if (row.source) {
    if (auto source = json::parse(*row.source); source.ok()) {
      parent = subagent_parent_id(*source);
    }
  }
  if (!parent) {
    if (const auto it = edges.find(row.id); it != edges.end()) {
      parent = it->second;
    }
  }
  if (parent) {
    thread.parent_key = "codex:" + *parent;
  }
  set_cwd(thread, row.cwd, env);
  thread.automated = row_automated(row, thread.cwd);
  const int64_t created = row.created_at_ms ? *row.created_at_ms
                          : row.created_at  ? *row.created_at * 1000
                                            : updated;
  thread.created_at = created;
  thread.updated_at = std::max(updated, created);
  if (row.model && !row.model->empty()) {
    thread.model = std::move(row.model);
  }
  thread.session_id = std::move(row.id);
  thread.session_path = display(rollout.path);
  return thread;
}

constexpr std::array<std::string_view, 9> k_injected = {
    "<environment_context>", "<user_instructions>",   "<permissions instructions>",
    "<recommended_plugins>", "<skills_instructions>", "<turn_aborted>",
    "<app-context>",         "<model_switch>",        "# AGENTS.md"};

}  // namespace

CodexImporter::CodexImporter(std::vector<CodexHome> homes,
                             std::shared_ptr<const zav_core::Environment> env)
    : Importer(std::move(env)), m_homes(std::move(homes)) {}

CodexImporter CodexImporter::from_env(std::shared_ptr<const zav_core::Environment> env) {
  std::vector<CodexHome> homes;
  homes.push_back(CodexHome{util::codex_home(*env), std::nullopt});
  const fs::path varne = zav_core::paths::home_dir(*env) / k_varne_codex_home;
  if (!util::same_path(varne, homes.front().path)) {
    homes.push_back(CodexHome{varne, zav_core::paths::display(varne)});
  }
  return CodexImporter(std::move(homes), std::move(env));
}

std::vector<fs::path> CodexImporter::paths() const {
  std::vector<fs::path> out;
  for (const auto& home : m_homes) {
    out.push_back(home.path);
  }
  return out;
}

zav_core::Status CodexImporter::scan(ScanCtx& ctx) const {
  if (is_dir(m_homes.front().path)) {
    ctx.agent(default_agent(config()));
  }
  for (const auto& home : m_homes) {
    if (!is_dir(home.path)) {
      continue;
    }
    ctx.report_progress(fmt::format("codex home {}", display(home.path)));
    const fs::path db = home.path / k_state_db;
    if (examinable(db)) {
      auto read = read_state_db(ctx, home, db, env());
      if (read.ok()) {
        continue;
      }
      ctx.warn(fmt::format("codex {}: {}; walking rollouts instead", display(db),
                           read.error().one_line()));
    }
    walk_rollouts(ctx, home, env());
  }
  return zav_core::ok();
}

Result<fs::path> CodexImporter::rollout_of(const zav_protocol::types::Thread& thread) const {
  const auto& path = thread.session.path;
  if (!path) {
    return Error(fmt::format("codex thread {} has no rollout path", thread.session.session_id));
  }
  std::optional<Error> first;
  for (const auto& home : m_homes) {
    auto inside = HomeFiles(home.path).find(*path);
    if (inside.ok()) {
      return fs::path(std::move(inside->path));
    }
    if (!first) {
      first = std::move(inside).error();
    }
  }
  return std::move(*first);
}

CodexConfig parse_config(std::string_view text) {
  CodexConfig out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = util::trim_ascii(text.substr(pos, end - pos));
    pos = end + 1;
    // Keys below a table header belong to that table.
    if (line.starts_with('[')) {
      break;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view key = util::trim_ascii(line.substr(0, eq));
    const std::string_view value = util::trim_ascii(line.substr(eq + 1));
    if (key == "model") {
      out.model = quoted_value(value);
    } else if (key == "model_reasoning_effort") {
      out.effort = quoted_value(value);
    }
  }
  return out;
}

namespace {

// A row of the threads table read whole: its key columns, or why they did
// not read, and whether the others did.
struct WholeRow {
  StateRow row;
  std::optional<Error> key_failure;
  Status rest = zav_core::ok();
};

struct WholeTable {
  std::vector<WholeRow> rows;
  // Each read that stopped short, in the table's order.
  std::vector<Error> failures;
};

// Reads the rows `query` gives to the end.
void read_rows(zav_core::store::Statement& query, WholeTable& out) {
  while (true) {
    auto step = query.step();
    if (!step.ok()) {
      out.failures.push_back(std::move(step).error());
      return;
    }
    if (*step == zav_core::store::Statement::Step::done) {
      return;
    }
    WholeRow& read = out.rows.emplace_back();
    if (auto keys = read_key_columns(query, read.row); !keys.ok()) {
      read.key_failure = std::move(keys).error();
      continue;
    }
    read.rest = read_other_columns(query, read.row);
  }
}

// Whether "rowid" names the table's row ids rather than a column of its own.
bool rowid_is_ours(const std::set<std::string>& columns) {
  return std::none_of(columns.begin(), columns.end(), [](const std::string& name) {
    constexpr std::string_view k_rowid = "rowid";
    return std::equal(name.begin(), name.end(), k_rowid.begin(), k_rowid.end(),
                      [](char a, char b) { return (a | 0x20) == b; });
  });
}

// The lowest and highest row id of the threads table; none for an empty
// table or one without row ids.
std::optional<std::pair<int64_t, int64_t>> rowid_bounds(zav_core::store::Database& db) {
  // Apart, each is one descent of the tree; together in one SELECT, SQLite
  // reads every row.
  auto query =
      db.prepare("SELECT (SELECT min(rowid) FROM threads), (SELECT max(rowid) FROM threads)");
  if (!query.ok()) {
    return std::nullopt;
  }
  std::optional<int64_t> low;
  std::optional<int64_t> high;
  auto step = query->step();
  if (!step.ok() || *step != zav_core::store::Statement::Step::row || !query->read(0, low).ok() ||
      !query->read(1, high).ok() || !low || !high) {
    return std::nullopt;
  }
  return std::pair{*low, *high};
}

// Reads the rows of `select` whose row ids lie in `range` on `connection`.
void read_slice(zav_core::store::Database& connection, const std::string& select,
                std::pair<int64_t, int64_t> range, WholeTable& out) {
  auto query = connection.prepare(select + " WHERE rowid BETWEEN ?1 AND ?2");
  if (!query.ok()) {
    out.failures.push_back(std::move(query).error());
    return;
  }
  if (auto bound = query->bind_all(range.first, range.second); !bound.ok()) {
    out.failures.push_back(std::move(bound).error());
    return;
  }
  read_rows(*query, out);
}

// How a first read cuts the threads table: ranges of row ids, in order, each
// read on a connection of its own at once with the others, where a second
// connection can read the very same bytes; none where the table is read
// whole through one statement. Slices are small, so that the first of them
// reaches the store while the others are read: on one thread, 50,000 rows
// took 0.2 s to read.
std::vector<std::pair<int64_t, int64_t>> slice_ranges(util::Db& db, bool sliceable) {
  constexpr uint64_t k_rowids_per_slice = 1024;
  constexpr uint64_t k_most_slices = 64;
  const auto bounds =
      sliceable && !db.same_bytes.empty() ? rowid_bounds(db.connection) : std::nullopt;
  if (!bounds) {
    return {};
  }
  const uint64_t span =
      static_cast<uint64_t>(bounds->second) - static_cast<uint64_t>(bounds->first);
  const auto slices =
      static_cast<size_t>(std::clamp<uint64_t>(span / k_rowids_per_slice, 1, k_most_slices));
  const uint64_t step = span / slices;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  ranges.reserve(slices);
  for (size_t k = 0; k < slices; ++k) {
    const auto from = static_cast<int64_t>(static_cast<uint64_t>(bounds->first) + step * k);
    const auto to =
        k + 1 == slices
            ? bounds->second
            : static_cast<int64_t>(static_cast<uint64_t>(bounds->first) + step * (k + 1) - 1);
    ranges.emplace_back(from, to);
  }
  return ranges;
}

// A slice of a first read of the threads table: its rows, and for each row
// its key row (an empty one when its keys did not read), its rollout's
// status, and its thread when that could be made from the row alone.
struct FirstSlice {
  WholeTable table;
  std::vector<KeyRow> keys;
  std::vector<RolloutStatus> statuses;
  std::vector<ImportedThread> made;
  std::vector<uint8_t> is_made;
};

}  // namespace

Status read_state_db(ScanCtx& ctx, const CodexHome& home, const fs::path& db_path,
                     const zav_core::Environment& env) {
  // Taken before the files are read: a change after this point shows in the
  // next scan's stamp.
  const StateStamp stamp = state_stamp(db_path);
  HomeFiles files(home.path);
  std::vector<RolloutStatus> statuses;
  const auto all_unchanged = [&](const std::vector<KeyRow>& key_rows) {
    if (!examine_rollouts(ctx, files, key_rows, statuses)) {
      return false;
    }
    ctx.stats.threads_seen += static_cast<uint32_t>(key_rows.size());
    ctx.stats.threads_unchanged += static_cast<uint32_t>(key_rows.size());
    return true;
  };
  // With a memo folder the rows are kept there only: a process's own copy
  // would stay in memory for its whole life.
  KeyRows rows =
      ctx.memo_dir ? stored_rows(*ctx.memo_dir, db_path, stamp) : remembered_rows(db_path, stamp);
  if (rows && all_unchanged(*rows)) {
    return zav_core::ok();
  }
  ZAV_TRY_ASSIGN(util::Db db, util::open_db(db_path, env));
  ZAV_TRY_ASSIGN(const auto cols, util::columns(db.connection, "threads"));
  if (!cols.contains("id") || !cols.contains("rollout_path")) {
    return Error("no usable threads table");
  }
  // Where nothing of this source is stored yet and no rows were kept, every
  // row is new: the table is then read once, whole, and the rollouts'
  // statuses taken for all rows at once, instead of a first read of the
  // key columns alone.
  const bool all_new = !rows && ctx.known.empty();
  if (!rows && !all_new) {
    if (auto read = read_key_rows(db.connection, cols)) {
      rows = std::make_shared<const std::vector<KeyRow>>(std::move(*read));
      keep_rows(ctx, db_path, stamp, rows);
      if (all_unchanged(*rows)) {
        return zav_core::ok();
      }
    }
  }
  // The full read meets the rows in the order the key rows were read; a row
  // that is not where it was then is examined again.
  const auto examined = [&](size_t position, const StateRow& row) -> const RolloutStatus* {
    if (rows && position < rows->size() && position < statuses.size() &&
        (*rows)[position].id == row.id && (*rows)[position].rollout_path == row.rollout_path) {
      return &statuses[position];
    }
    return nullptr;
  };
  std::string sql = "SELECT id, rollout_path";
  for (const std::string_view column : k_optional_columns) {
    sql += ", ";
    sql += cols.contains(std::string(column)) ? column : "NULL";
  }
  sql += " FROM threads";
  ZAV_TRY_ASSIGN(auto query, db.connection.prepare(sql));
  const std::string import_path = display(db_path);
  // Read once, and only when some thread changed.
  std::optional<std::map<std::string, std::string>> edges;
  const auto bad_row = [&ctx](const Error& error) {
    ctx.warn(fmt::format("codex: bad threads row: {}", error.one_line()));
    ++ctx.stats.skipped;
  };
  // A row whose key columns were read: its rollout found (from `status`, its
  // examination, when that settled it), and the row added unless it is
  // unchanged. `read_rest` gives the row its other columns.
  const auto take = [&](StateRow& row, const RolloutStatus* status, const auto& read_rest) {
    auto rollout =
        status && status->kind != RolloutStatus::Kind::unknown
            ? Result<HomeFiles::Found>(HomeFiles::Found{row.rollout_path, status->fingerprint()})
            : files.find(row.rollout_path);
    if (!rollout.ok()) {
      bad_row(rollout.error());
      return;
    }
    std::string key = "codex:" + row.id;
    std::string fingerprint =
        row_fingerprint(*rollout, update_time(row.updated_at_ms, row.updated_at));
    if (ctx.is_unchanged(key, fingerprint)) {
      return;
    }
    if (auto read = read_rest(row); !read.ok()) {
      bad_row(read.error());
      return;
    }
    if (!edges) {
      edges = spawn_edges(db.connection);
    }
    ctx.thread(row_thread(home, import_path, *edges, std::move(row), std::move(*rollout),
                          std::move(key), std::move(fingerprint), env));
  };

  if (all_new) {
    edges = spawn_edges(db.connection);
    // Which rows of a slice read have a name plainly inside the home.
    const auto plain_in = [](HomeFiles& found_in, FirstSlice& slice) {
      std::vector<uint8_t> plain(slice.table.rows.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        const WholeRow& read = slice.table.rows[i];
        plain[i] = !read.key_failure && found_in.plainly_inside(read.row.rollout_path) ? 1 : 0;
      }
      slice.keys.resize(plain.size());
      slice.statuses.assign(plain.size(), RolloutStatus{});
      slice.made.resize(plain.size());
      slice.is_made.assign(plain.size(), 0);
      return plain;
    };
    // Rows [begin, end) of a slice read: their key rows, their rollouts'
    // statuses, and their threads where the row and its status make one.
    // Touches nothing but those rows.
    const auto prepare = [&](FirstSlice& slice, const std::vector<uint8_t>& plain, size_t begin,
                             size_t end) {
      std::vector<WholeRow>& whole = slice.table.rows;
      for (size_t i = begin; i < end; ++i) {
        const StateRow& row = whole[i].row;
        if (!whole[i].key_failure) {
          slice.keys[i] =
              KeyRow{row.id, row.rollout_path, update_time(row.updated_at_ms, row.updated_at)};
        }
      }
      (void)examine_range(ctx, slice.keys, plain, slice.statuses, begin, end);
      for (size_t i = begin; i < end; ++i) {
        WholeRow& read = whole[i];
        if (read.key_failure || !read.rest.ok() ||
            slice.statuses[i].kind == RolloutStatus::Kind::unknown) {
          continue;
        }
        HomeFiles::Found rollout{read.row.rollout_path, slice.statuses[i].fingerprint()};
        std::string key = "codex:" + read.row.id;
        std::string fingerprint =
            row_fingerprint(rollout, update_time(read.row.updated_at_ms, read.row.updated_at));
        slice.made[i] = row_thread(home, import_path, *edges, std::move(read.row),
                                   std::move(rollout), std::move(key), std::move(fingerprint), env);
        slice.is_made[i] = 1;
      }
    };
    // The key rows of every slice handed on, kept for the next scan when all
    // of them read.
    std::vector<KeyRow> all_keys;
    bool complete = true;
    std::vector<Error> failures;
    // Hands a prepared slice's rows to the scan in the table's order. Rows
    // whose threads were made go as they are; the others (a failure to
    // report, a rollout to look for elsewhere) go through `take`.
    const auto hand_on = [&](FirstSlice& slice) {
      std::vector<WholeRow>& whole = slice.table.rows;
      complete = complete && slice.table.failures.empty() &&
                 std::none_of(whole.begin(), whole.end(),
                              [](const WholeRow& read) { return read.key_failure; });
      all_keys.insert(all_keys.end(), std::make_move_iterator(slice.keys.begin()),
                      std::make_move_iterator(slice.keys.end()));
      if (std::find(slice.is_made.begin(), slice.is_made.end(), 0) == slice.is_made.end()) {
        ctx.threads_made(std::move(slice.made));
      } else {
        for (size_t i = 0; i < whole.size(); ++i) {
          WholeRow& read = whole[i];
          if (read.key_failure) {
            bad_row(*read.key_failure);
          } else if (slice.is_made[i] != 0) {
            ctx.thread(std::move(slice.made[i]));
          } else {
            take(read.row, &slice.statuses[i], [&](StateRow&) { return read.rest; });
          }
        }
      }
      std::move(slice.table.failures.begin(), slice.table.failures.end(),
                std::back_inserter(failures));
      slice = FirstSlice{};
    };
    const std::vector<std::pair<int64_t, int64_t>> ranges = slice_ranges(db, rowid_is_ours(cols));
    if (ranges.empty()) {
      FirstSlice slice;
      read_rows(query, slice.table);
      const std::vector<uint8_t> plain = plain_in(files, slice);
      constexpr size_t k_rows_per_job = 256;
      const size_t count = plain.size();
      ctx.for_each((count + k_rows_per_job - 1) / k_rows_per_job, [&](size_t job) {
        prepare(slice, plain, job * k_rows_per_job, std::min(count, (job + 1) * k_rows_per_job));
      });
      hand_on(slice);
    } else {
      // Each slice is read and prepared by one job; whichever job finds the
      // next slices in order ready hands them on, under `handing`, so the
      // scan's own members change one job at a time, and are read on this
      // thread only once every job returned. A slice whose connection did not
      // open is read on `db`'s own when its turn comes.
      enum class Readiness : uint8_t { reading, prepared, unopened };
      std::vector<FirstSlice> slices(ranges.size());
      std::vector<Readiness> readiness(ranges.size(), Readiness::reading);
      std::mutex handing;
      size_t next = 0;
      const auto read_and_prepare = [&](zav_core::store::Database& connection, HomeFiles& found_in,
                                        size_t k) {
        FirstSlice& slice = slices[k];
        const auto [from, to] = ranges[k];
        slice.table.rows.reserve(static_cast<size_t>(std::min<uint64_t>(
            static_cast<uint64_t>(to) - static_cast<uint64_t>(from) + 1, 16384)));
        read_slice(connection, sql, ranges[k], slice.table);
        const std::vector<uint8_t> plain = plain_in(found_in, slice);
        prepare(slice, plain, 0, plain.size());
      };
      ctx.for_each(ranges.size(), [&](size_t k) {
        Readiness state = Readiness::unopened;
        if (auto connection = util::open_same(db); connection.ok()) {
          HomeFiles own(home.path);
          read_and_prepare(*connection, own, k);
          state = Readiness::prepared;
        }
        const std::lock_guard lock(handing);
        readiness[k] = state;
        for (; next < ranges.size() && readiness[next] != Readiness::reading; ++next) {
          if (readiness[next] == Readiness::unopened) {
            read_and_prepare(db.connection, files, next);
          }
          hand_on(slices[next]);
        }
      });
    }
    for (const Error& failure : failures) {
      bad_row(failure);
    }
    if (complete) {
      keep_rows(ctx, db_path, stamp,
                std::make_shared<const std::vector<KeyRow>>(std::move(all_keys)));
    }
    return zav_core::ok();
  }

  for (size_t position = 0;; ++position) {
    auto step = query.step();
    if (!step.ok()) {
      bad_row(step.error());
      return zav_core::ok();
    }
    if (*step == zav_core::store::Statement::Step::done) {
      return zav_core::ok();
    }
    StateRow row;
    if (auto read = read_key_columns(query, row); !read.ok()) {
      bad_row(read.error());
      continue;
    }
    take(row, examined(position, row),
         [&](StateRow& rest) { return read_other_columns(query, rest); });
  }
}

bool is_injected_context(std::string_view text) {
  const std::string_view trimmed = zav_core::utf8::trim(text);
  return std::any_of(k_injected.begin(), k_injected.end(),
                     [&](std::string_view prefix) { return trimmed.starts_with(prefix); });
}

std::optional<std::string> subagent_parent_id(const json::Value& source) {
  const json::Value& id =
      member(member(member(source, "subagent"), "thread_spawn"), "parent_thread_id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return id.get<std::string>();
}

}  // namespace zav_import::codex
