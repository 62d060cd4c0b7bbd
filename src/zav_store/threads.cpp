// Thread rows: decoding, single-thread reads, the filtered list, grants and
// the owner's and live sessions' single-column updates.

#include "zav_core/utf8.hpp"
#include "zav_store/rows.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav_core::store {

using zav_protocol::types::Grants;
using zav_protocol::types::Harness;
using zav_protocol::types::ImportRef;
using zav_protocol::types::ImportSource;
using zav_protocol::types::Page;
using zav_protocol::types::Thread;
using zav_protocol::types::ThreadStatus;

std::string thread_cols(std::string_view prefix) {
  std::string out;
  std::string_view rest = k_thread_cols;
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    const std::string_view column = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    if (!out.empty()) {
      out += ", ";
    }
    if (column == "model") {
      out += fmt::format("COALESCE({0}.model_pick, {0}.model)", prefix);
    } else {
      out += fmt::format("{}.{}", prefix, column);
    }
  }
  return fmt::format("{}, (SELECT COUNT(*) FROM threads c WHERE c.parent_id = {}.id)", out, prefix);
}

Status import_ref_from_row(const Statement& row, int offset, std::optional<ImportRef>& out) {
  out.reset();
  std::optional<std::string> source_text;
  ZAV_TRY(row.read(offset, source_text));
  if (!source_text) {
    return ok();
  }
  std::optional<ImportSource> source = ImportSource::parse(*source_text);
  if (!source) {
    return ok();
  }
  std::optional<std::string> key;
  ZAV_TRY(row.read(offset + 1, key));
  if (!key) {
    return ok();
  }
  std::optional<std::string> path;
  ZAV_TRY(row.read(offset + 2, path));
  out = ImportRef{*source, std::move(*key), path ? std::move(*path) : std::string()};
  return ok();
}

Status thread_from_row(const Statement& row, int k, Thread& t) {
  ZAV_TRY(row.read(k, t.id));
  std::string harness_text;
  ZAV_TRY(row.read(k + 1, harness_text));
  std::optional<Harness> harness = Harness::parse(harness_text);
  if (!harness) {
    return Error(fmt::format("unknown harness {}", harness_text));
  }
  t.harness = *harness;
  ZAV_TRY(row.read(k + 2, t.title));
  ZAV_TRY(row.read(k + 3, t.project_id));
  ZAV_TRY(row.read(k + 4, t.cwd));
  ZAV_TRY(row.read(k + 5, t.model));
  ZAV_TRY(row.read(k + 6, t.agent_id));
  ZAV_TRY(row.read(k + 7, t.parent_id));
  std::optional<std::string> status;
  ZAV_TRY(row.read(k + 8, status));
  t.status = status ? ThreadStatus::from_stored(*status) : ThreadStatus(ThreadStatus::idle);
  t.session.harness = t.harness;
  ZAV_TRY(row.read(k + 9, t.session.session_id));
  ZAV_TRY(row.read(k + 10, t.session.path));
  ZAV_TRY(row.read(k + 11, t.session.home));
  ZAV_TRY(row.read(k + 12, t.session.profile));
  ZAV_TRY(row.read(k + 13, t.message_count));
  ZAV_TRY(row.read(k + 14, t.created_at));
  ZAV_TRY(row.read(k + 15, t.updated_at));
  ZAV_TRY(import_ref_from_row(row, k + 16, t.imported_from));
  ZAV_TRY(row.read(k + 19, t.automated));
  ZAV_TRY(row.read(k + 20, t.assigned_by));
  ZAV_TRY(row.read(k + 21, t.child_count));
  return ok();
}

namespace {

// The one thread the statement (its key already bound) finds, or none.
Result<std::optional<Thread>> one_thread(Statement& stmt) {
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  if (step == Statement::Step::done) {
    return std::optional<Thread>();
  }
  std::optional<Thread> thread(std::in_place);
  ZAV_TRY(thread_from_row(stmt, 0, *thread));
  return thread;
}

Result<std::optional<Thread>> thread_where(Database& db, std::string_view column,
                                           std::string_view value) {
  ZAV_TRY_ASSIGN(Statement stmt, db.prepare(fmt::format("SELECT {} FROM threads WHERE {} = ?1",
                                                        thread_cols("threads"), column)));
  ZAV_TRY(stmt.bind(0, value));
  return one_thread(stmt);
}

// `text` with "\", "%" and "_" escaped for LIKE ... ESCAPE '\'.
std::string like_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// One number from a statement with at most one text parameter.
Result<int64_t> count_of(Database& db, std::string_view sql,
                         std::optional<std::string_view> param = std::nullopt) {
  ZAV_TRY_ASSIGN(Statement count, db.prepare(sql));
  if (param) {
    ZAV_TRY(count.bind(0, *param));
  }
  ZAV_TRY(count.step());
  int64_t n = 0;
  ZAV_TRY(count.read(0, n));
  return n;
}

// The project's threads that are not automated, exactly as
// "project_id = ? AND automated = 0" counts them. Counted that way, each of
// the project's rows is looked up in the table to read `automated`, which
// for a project of ten thousand threads is most of a page's time. When there
// are not many more automated threads than the project has, it is cheaper to
// take the project's row ids from its index and drop those the automated
// index holds: two index reads and no row. (`automated` is never NULL, so
// "not 0" is "above or below 0", which the index can answer.)
Result<int64_t> count_project_threads(Database& db, std::string_view project_id) {
  // Small projects are cheap either way.
  constexpr size_t k_worth_it = 2'000;
  const std::string_view plain =
      "SELECT COUNT(*) FROM threads WHERE project_id = ?1 AND +automated = 0";
  // One snapshot for all the reads below, unless the caller already holds one.
  std::optional<Transaction> read;
  if (!db.in_transaction()) {
    ZAV_TRY_ASSIGN(Transaction begun, Transaction::begin(db));
    read.emplace(std::move(begun));
  }
  const auto read_rowid = [](Statement& stmt, std::optional<int64_t>& rowid) -> Status {
    ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
    if (step == Statement::Step::done) {
      rowid.reset();
      return ok();
    }
    return stmt.read(0, rowid);
  };
  std::vector<int64_t> rows;
  ZAV_TRY_ASSIGN(Statement project, db.prepare("SELECT rowid FROM threads WHERE project_id = ?1"));
  ZAV_TRY(project.bind(0, project_id));
  for (std::optional<int64_t> rowid;;) {
    ZAV_TRY(read_rowid(project, rowid));
    if (!rowid) {
      break;
    }
    rows.push_back(*rowid);
  }
  if (rows.size() < k_worth_it) {
    return count_of(db, plain, project_id);
  }
  // Row ids are mostly dense, so a bit per id in the project's range is the
  // cheapest set; ids spread far apart are sorted and searched instead.
  const auto [low, high] = std::minmax_element(rows.begin(), rows.end());
  const int64_t first = *low;
  const int64_t last = *high;
  // Exact even from the lowest to the highest possible id.
  const uint64_t distance = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  std::vector<bool> bits;
  if (distance < 64 * rows.size()) {
    bits.resize(distance + 1);
    for (const int64_t rowid : rows) {
      bits[static_cast<uint64_t>(rowid) - static_cast<uint64_t>(first)] = true;
    }
  } else {
    std::sort(rows.begin(), rows.end());
  }
  const auto in_project = [&](int64_t rowid) {
    if (rowid < first || rowid > last) {
      return false;
    }
    return bits.empty() ? std::binary_search(rows.begin(), rows.end(), rowid)
                        : bits[static_cast<uint64_t>(rowid) - static_cast<uint64_t>(first)];
  };
  ZAV_TRY_ASSIGN(Statement flagged,
                 db.prepare("SELECT rowid FROM threads WHERE automated > 0 UNION ALL "
                            "SELECT rowid FROM threads WHERE automated < 0"));
  // Past twice the project's size, looking rows up is the cheaper way.
  const size_t budget = 2 * rows.size();
  size_t seen = 0;
  int64_t dropped = 0;
  for (std::optional<int64_t> rowid;;) {
    ZAV_TRY(read_rowid(flagged, rowid));
    if (!rowid) {
      break;
    }
    if (++seen > budget) {
      return count_of(db, plain, project_id);
    }
    dropped += in_project(*rowid) ? 1 : 0;
  }
  return static_cast<int64_t>(rows.size()) - dropped;
}

// A list filter as SQL: the WHERE clause, its parameters in bind order and
// the ORDER BY.
struct ListQuery {
  std::vector<std::string_view> parts;  // joined by AND
  std::vector<std::string> params;
  std::optional<size_t> automated_part;
  std::optional<size_t> top_level_part;
  std::string_view order;
  std::string where;

  Status bind(Statement& stmt) const {
    for (size_t i = 0; i < params.size(); ++i) {
      ZAV_TRY(stmt.bind(static_cast<int>(i), params[i]));
    }
    return ok();
  }
};

// Title or folder holding `text` as a literal substring.
void add_text_match(ListQuery& q, std::string_view text, int like_pattern_limit) {
  std::string pattern = fmt::format("%{}%", like_literal(text));
  if (pattern.size() <= static_cast<size_t>(like_pattern_limit)) {
    q.parts.emplace_back(R"((title LIKE ? ESCAPE '\' OR cwd LIKE ? ESCAPE '\'))");
    q.params.push_back(pattern);
    q.params.push_back(std::move(pattern));
  } else {
    // SQLite refuses LIKE patterns this long. A substring search of the
    // ASCII-lowered texts finds the same threads, as LIKE folds ASCII only;
    // it is slower, but only queries of tens of thousands of bytes take it.
    q.parts.emplace_back("(instr(lower(title), lower(?)) > 0 OR instr(lower(cwd), lower(?)) > 0)");
    q.params.emplace_back(text);
    q.params.emplace_back(text);
  }
}

// The filter's conditions, each with its parameters; `text` is its trimmed
// query.
ListQuery filter_parts(const zav_protocol::params::ThreadsListParams& filter, std::string_view text,
                       int like_pattern_limit) {
  ListQuery q;
  if (filter.project_id) {
    q.parts.emplace_back("project_id = ?");
    q.params.push_back(*filter.project_id);
  }
  // A thread's children are listed whether automated or not.
  if (filter.parent_id) {
    q.parts.emplace_back("parent_id = ?");
    q.params.push_back(*filter.parent_id);
  } else if (!filter.include_automated.value_or(false)) {
    q.automated_part = q.parts.size();
    q.parts.emplace_back("automated = 0");
  }
  if (filter.top_level.value_or(false)) {
    q.top_level_part = q.parts.size();
    q.parts.emplace_back("parent_id IS NULL");
  }
  if (filter.harness) {
    q.parts.emplace_back("harness = ?");
    q.params.emplace_back(filter.harness->wire_name());
  }
  if (filter.coordinator) {
    q.parts.emplace_back(*filter.coordinator
                             ? "agent_id IN (SELECT id FROM agents WHERE import_key = ?)"
                             : "(agent_id IS NULL OR agent_id NOT IN "
                               "(SELECT id FROM agents WHERE import_key = ?))");
    q.params.emplace_back(k_coordinator_key);
  }
  if (filter.ungrouped.value_or(false)) {
    q.parts.emplace_back(
        "NOT EXISTS (SELECT 1 FROM thread_group_members m WHERE m.thread_id = threads.id)");
  }
  if (!text.empty()) {
    add_text_match(q, text, like_pattern_limit);
  }
  return q;
}

// Planner hints, which leave the results as they are. Without statistics
// SQLite takes any index that fits "automated = 0" or "parent_id IS NULL",
// and then looks rows up one by one in date order to test the rest of the
// filter: hundreds of milliseconds over 100,000 threads, where reading the
// table straight through takes tens. So those two parts use an index only
// when they are the whole filter (the default list, counted from the index
// alone); a unary "+" keeps a column out of index use. A project or parent
// id still picks its own index. Without one, a filter that usually matches
// few threads (a text query, a harness, the coordinator's threads) reads
// the table and sorts its matches rather than walk the date index to its
// end; the other filters match most threads, so the walk stops early.
void hint_planner(ListQuery& q, const zav_protocol::params::ThreadsListParams& filter,
                  std::string_view text) {
  if (q.automated_part && q.parts.size() > 1) {
    q.parts[*q.automated_part] = "+automated = 0";
  }
  if (q.top_level_part) {
    q.parts[*q.top_level_part] = "+parent_id IS NULL";
  }
  const bool narrowed = filter.project_id || filter.parent_id;
  const bool selective = !text.empty() || filter.harness || filter.coordinator.value_or(false);
  q.order = !narrowed && selective ? "+updated_at DESC" : "updated_at DESC";
}

ListQuery list_query(const zav_protocol::params::ThreadsListParams& filter,
                     int like_pattern_limit) {
  const std::string_view text = filter.query ? utf8::trim(*filter.query) : std::string_view();
  ListQuery q = filter_parts(filter, text, like_pattern_limit);
  hint_planner(q, filter, text);
  q.where = q.parts.empty() ? "" : fmt::format("WHERE {}", fmt::join(q.parts, " AND "));
  return q;
}

// The count of every thread the filter matches, without the memo.
Result<uint32_t> count_listed(Database& db, const zav_protocol::params::ThreadsListParams& filter,
                              const ListQuery& q, const std::string& count_sql) {
  uint32_t total = 0;
  if (filter.project_id && q.automated_part && q.parts.size() == 2) {
    ZAV_TRY_ASSIGN(const int64_t counted, count_project_threads(db, *filter.project_id));
    total = static_cast<uint32_t>(counted);
  } else {
    ZAV_TRY_ASSIGN(Statement count, db.prepare(count_sql));
    ZAV_TRY(q.bind(count));
    ZAV_TRY(count.step());
    ZAV_TRY(count.read(0, total));
  }
  return total;
}

// The filter's page of threads into `page`, whose total is known.
Status read_page(Database& db, const zav_protocol::params::ThreadsListParams& filter,
                 const ListQuery& q, Page& page) {
  const uint32_t limit = filter.limit ? std::min(*filter.limit, k_max_page) : k_default_page;
  page.offset = filter.offset.value_or(0);
  page.items.reserve(std::min<uint64_t>(limit, page.total));
  ZAV_TRY_ASSIGN(Statement stmt,
                 db.prepare(fmt::format("SELECT {} FROM threads {} ORDER BY {} LIMIT ? OFFSET ?",
                                        thread_cols("threads"), q.where, q.order)));
  ZAV_TRY(q.bind(stmt));
  ZAV_TRY(stmt.bind(static_cast<int>(q.params.size()), int64_t{limit}));
  ZAV_TRY(stmt.bind(static_cast<int>(q.params.size()) + 1, int64_t{page.offset}));
  while (true) {
    ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
    if (step == Statement::Step::done) {
      break;
    }
    Thread& thread = page.items.emplace_back();
    ZAV_TRY(thread_from_row(stmt, 0, thread));
  }
  return ok();
}

}  // namespace

Result<std::optional<Thread>> Store::get_thread(std::string_view id) {
  return thread_where(m_db, "id", id);
}

Result<std::optional<Thread>> Store::thread_by_import_key(std::string_view key) {
  return thread_where(m_db, "import_key", key);
}

Result<Page> Store::list_threads(const zav_protocol::params::ThreadsListParams& filter) {
  const ListQuery q = list_query(filter, m_db.like_pattern_limit());

  Page page;
  std::string count_sql = fmt::format("SELECT COUNT(*) FROM threads {}", q.where);
  ZAV_TRY_ASSIGN(const int64_t data_version, m_db.data_version());
  const uint64_t list_changes = *m_list_changes;
  if (m_count_memo && m_count_memo->list_changes == list_changes &&
      m_count_memo->data_version == data_version && m_count_memo->sql == count_sql &&
      m_count_memo->params == q.params) {
    page.total = m_count_memo->total;
  } else {
    m_count_memo.reset();
    ZAV_TRY_ASSIGN(page.total, count_listed(m_db, filter, q, count_sql));
    m_count_memo =
        CountMemo{std::move(count_sql), q.params, list_changes, data_version, page.total};
  }

  ZAV_TRY(read_page(m_db, filter, q, page));
  return page;
}

Status Store::thread_model_pick(std::string_view id, std::optional<std::string>& pick) {
  pick.reset();
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("SELECT model_pick FROM threads WHERE id = ?1"));
  ZAV_TRY(stmt.bind(0, id));
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  if (step == Statement::Step::row) {
    ZAV_TRY(stmt.read(0, pick));
  }
  return ok();
}

Result<Grants> Store::thread_grants(std::string_view id) {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("SELECT grants FROM threads WHERE id = ?1"));
  ZAV_TRY(stmt.bind(0, id));
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  if (step == Statement::Step::done || stmt.is_null(0)) {
    return Grants{};
  }
  std::string text;
  ZAV_TRY(stmt.read(0, text));
  return Grants::from_store_or_empty(text);
}

Result<Grants> Store::add_thread_grants(std::string_view id, const Grants& add) {
  ZAV_TRY_ASSIGN(Grants merged, thread_grants(id));
  auto merge = [](std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const std::string& text : more) {
      if (std::find(into.begin(), into.end(), text) == into.end()) {
        into.push_back(text);
      }
    }
  };
  merge(merged.dirs, add.dirs);
  merge(merged.rules, add.rules);
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("UPDATE threads SET grants = ?2 WHERE id = ?1"));
  ZAV_TRY(stmt.bind_all(id, merged.to_store()));
  ZAV_TRY(stmt.run());
  return merged;
}

namespace {

// One text column of one thread; `column` is one of ours, never input.
Status set_thread_text(Database& db, std::string_view column, std::string_view thread_id,
                       std::string_view value) {
  ZAV_TRY_ASSIGN(Statement stmt,
                 db.prepare(fmt::format("UPDATE threads SET {} = ?2 WHERE id = ?1", column)));
  ZAV_TRY(stmt.bind_all(thread_id, value));
  return stmt.run();
}

}  // namespace

Status Store::set_thread_agent(std::string_view thread_id, std::string_view agent_id) {
  return set_thread_text(m_db, "agent_id", thread_id, agent_id);
}

Result<bool> Store::link_thread_agent(std::string_view thread_id, std::string_view agent_id) {
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("UPDATE threads SET agent_id = ?2 WHERE id = ?1 AND EXISTS "
                              "(SELECT 1 FROM agents WHERE id = ?2)"));
  ZAV_TRY(stmt.bind_all(thread_id, agent_id));
  ZAV_TRY(stmt.run());
  return m_db.changes() > 0;
}

Status Store::set_model_pick(std::string_view thread_id, std::string_view model) {
  return set_thread_text(m_db, "model_pick", thread_id, model);
}

Status Store::set_assigned_by(std::string_view thread_id, std::string_view assigner_thread_id) {
  return set_thread_text(m_db, "assigned_by", thread_id, assigner_thread_id);
}

}  // namespace zav_core::store
