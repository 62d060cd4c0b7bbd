// Applying an import scan's findings, and the bookkeeping of import runs.

#include "zav_core/clock.hpp"
#include "zav_core/crypto.hpp"
#include "zav_core/ulid.hpp"
#include "zav_store/memory_rows.hpp"
#include "zav_store/projects.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zav_core::store {

using zav_protocol::types::ImportSource;

namespace {

constexpr std::string_view k_find_thread =
    "SELECT id, fingerprint FROM threads WHERE import_key = ?1";

// A part's new rows in one statement, in the order they were added. Each
// row's parent link is worked out before it goes in: the statement reads
// the table only through its checks. OR FAIL, since a failure rolls the
// whole batch back anyway: the statement need not undo itself, so SQLite
// keeps no copy of the pages it changes.
constexpr std::string_view k_insert_threads =
    "INSERT OR FAIL INTO threads (id, harness, title, project_id, cwd, model, status, session_id, "
    "session_path, session_home, session_profile, message_count, created_at, updated_at, "
    "import_source, import_key, import_path, parent_key, fingerprint, automated, parent_id) "
    "SELECT c0, c1, c2, c3, c4, c5, 'idle', c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, c16, "
    "c17, c18, c19 FROM memory_rows(?1)";
constexpr int k_insert_columns = 20;

// Leaves alone what the owner or a live session set: agent, parent link,
// assigning thread, model pick, grants, group; and the row's identity. The
// one exception is a link the same batch made as it inserted the row (?18):
// a later record of the key wins, so the link is made again at the end.
constexpr std::string_view k_update_thread =
    "UPDATE threads SET harness = ?2, title = ?3, project_id = ?4, cwd = ?5, model = ?6, "
    "session_id = ?7, session_path = ?8, session_home = ?9, session_profile = ?10, "
    "message_count = ?11, created_at = ?12, updated_at = ?13, import_path = ?14, "
    "parent_key = ?15, fingerprint = ?16, automated = ?17, "
    "parent_id = CASE WHEN ?18 THEN NULL ELSE parent_id END WHERE id = ?1";

// An agent the owner saved (user_edited) keeps everything; `hidden` is never
// touched, so an imported agent the owner deleted stays deleted.
constexpr std::string_view k_upsert_agent =
    "INSERT INTO agents (id, name, harness, model, effort, role, instructions, cwd, autonomy, "
    "harness_profile, import_source, import_key, import_path, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14) "
    "ON CONFLICT(import_key) DO UPDATE SET name = excluded.name, harness = excluded.harness, "
    "model = excluded.model, effort = excluded.effort, role = excluded.role, "
    "instructions = excluded.instructions, cwd = excluded.cwd, autonomy = excluded.autonomy, "
    "harness_profile = excluded.harness_profile, import_path = excluded.import_path, "
    "updated_at = excluded.updated_at "
    "WHERE agents.user_edited = 0";

// Over the whole table, so a child stored by an earlier batch is linked when
// its parent arrives; a link once made is never changed.
// Through the index of the children still waiting: the planner would
// otherwise take `parent_id IS NULL` from threads_by_parent, which matches
// nearly every row.
constexpr std::string_view k_link_parents =
    "UPDATE threads INDEXED BY threads_waiting_for_parent SET parent_id = (SELECT p.id FROM "
    "threads p WHERE p.import_key = threads.parent_key)\n"
    "  WHERE parent_key IS NOT NULL AND parent_id IS NULL";

// New ULIDs for one batch. One draw from the system generator per id took
// about a sixth of an import's time, so the random parts come from larger
// draws; each id still gets ten random bytes of its own and the time of its
// making.
class IdSource {
 public:
  explicit IdSource(const Clock& clock) : m_clock(clock) {}

  std::string next() {
    if (m_used == m_pool.size()) {
      m_pool = crypto::random_bytes(k_bytes_per_id * k_ids_per_draw);
      m_used = 0;
    }
    std::string id =
        ulid_at(m_clock.wall_ms(), std::string_view(m_pool).substr(m_used, k_bytes_per_id));
    m_used += k_bytes_per_id;
    return id;
  }

 private:
  static constexpr size_t k_bytes_per_id = 10;
  static constexpr size_t k_ids_per_draw = 256;
  const Clock& m_clock;
  std::string m_pool;
  size_t m_used = 0;
};

// Binds the record's values in the order the insert and the update share
// after their first parameter; `at` is the index of the first one.
Status bind_thread_values(Statement& stmt, int at, const ImportedThread& t,
                          const std::optional<std::string>& project_id) {
  ZAV_TRY(stmt.bind(at, t.harness.wire_name()));
  ZAV_TRY(stmt.bind(at + 1, t.title));
  ZAV_TRY(stmt.bind(at + 2, project_id));
  ZAV_TRY(stmt.bind(at + 3, t.cwd));
  ZAV_TRY(stmt.bind(at + 4, t.model));
  ZAV_TRY(stmt.bind(at + 5, t.session_id));
  ZAV_TRY(stmt.bind(at + 6, t.session_path));
  ZAV_TRY(stmt.bind(at + 7, t.session_home));
  ZAV_TRY(stmt.bind(at + 8, t.session_profile));
  ZAV_TRY(stmt.bind(at + 9, t.message_count));
  ZAV_TRY(stmt.bind(at + 10, t.created_at));
  return stmt.bind(at + 11, t.updated_at);
}

constexpr size_t k_none = static_cast<size_t>(-1);

// The order a batch goes in, and for each row the row of its parent when the
// link can be made as the row is inserted.
struct BatchPlan {
  std::vector<size_t> order;
  std::vector<size_t> parent_at;  // k_none: left to the link at the end
};

// Rows go in by key (a key met twice keeps its order, so the later one
// still wins): the key's two indexes then grow at one end, and the lookup
// before each row finds its pages still in the cache. A large first import
// is about a twentieth faster than in the scan's order.
//
// A child whose parent is in the batch goes in after it, a grandchild after
// that, each with its link made: linking them afterwards rewrote each such
// row, and the foreign key check made SQLite keep a copy of every page that
// touched: 0.2 s of a first import of 50,000 threads. Keys met twice, and
// parents that lead round in a loop, are left to the link at the end, as
// before.
BatchPlan plan_batch(std::span<const ImportedThread> threads) {
  const size_t n = threads.size();
  BatchPlan plan{std::vector<size_t>(n), std::vector<size_t>(n, k_none)};
  std::iota(plan.order.begin(), plan.order.end(), size_t{0});
  std::vector<uint32_t> depth(n, 0);
  const bool any_child = std::any_of(threads.begin(), threads.end(), [](const ImportedThread& t) {
    return t.parent_key.has_value();
  });
  if (any_child) {
    // Only the keys of children and of the parents they name matter here:
    // where each is in the batch (k_none when met twice, k_absent when not).
    constexpr size_t k_absent = k_none - 1;
    std::unordered_map<std::string_view, size_t> at_key;
    for (const ImportedThread& t : threads) {
      if (t.parent_key) {
        at_key.emplace(t.import_key, k_absent);
        at_key.emplace(*t.parent_key, k_absent);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (auto found = at_key.find(threads[i].import_key); found != at_key.end()) {
        found->second = found->second == k_absent ? i : k_none;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      const auto& parent = threads[i].parent_key;
      if (!parent || at_key.at(threads[i].import_key) == k_none) {
        continue;
      }
      if (const size_t up = at_key.at(*parent); up != k_absent) {
        plan.parent_at[i] = up;
      }
    }
    // Depths along each chain of parents, cutting a chain that loops.
    enum : uint8_t { unseen, on_chain, placed };
    std::vector<uint8_t> state(n, unseen);
    std::vector<size_t> chain;
    for (size_t i = 0; i < n; ++i) {
      for (size_t at = i; state[at] == unseen;) {
        state[at] = on_chain;
        chain.push_back(at);
        const size_t up = plan.parent_at[at];
        if (up == k_none) {
          break;
        }
        if (state[up] == on_chain) {
          plan.parent_at[at] = k_none;
          break;
        }
        at = up;
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const size_t up = plan.parent_at[*it];
        depth[*it] = up == k_none ? 0 : depth[up] + 1;
        state[*it] = placed;
      }
      chain.clear();
    }
  }
  std::stable_sort(plan.order.begin(), plan.order.end(), [&](size_t a, size_t b) {
    if (depth[a] != depth[b]) {
      return depth[a] < depth[b];
    }
    return threads[a].import_key < threads[b].import_key;
  });
  return plan;
}

// Writes a batch's threads, a part at a time, inside a transaction its
// caller holds.
class ThreadWriter {
 public:
  static Result<ThreadWriter> open(Database& db, const Clock& clock) {
    ZAV_TRY_ASSIGN(Statement find, db.prepare(k_find_thread));
    ZAV_TRY_ASSIGN(Statement insert, db.prepare(k_insert_threads));
    ZAV_TRY_ASSIGN(Statement update, db.prepare(k_update_thread));
    return ThreadWriter(db, clock, std::move(find), std::move(insert), std::move(update));
  }

  // Appends one outcome per thread, in order, to `outcomes`.
  Status write(std::span<const ImportedThread> threads, std::vector<ImportOutcome>& outcomes);
  // Whether every project and parent the batch's rows point at is there,
  // after its last part: the connection does not check them as they go in.
  Status check_references();

 private:
  // New rows go in this many at a time, which bounds the memory their values
  // take in a large batch.
  static constexpr size_t k_rows_per_insert = 1024;

  struct Stored {
    std::string id;
    std::optional<std::string> fingerprint;
  };

  ThreadWriter(Database& db, const Clock& clock, Statement find, Statement insert, Statement update)
      : m_db(db),
        m_clock(clock),
        m_ids(clock),
        m_find(std::move(find)),
        m_insert(std::move(insert)),
        m_update(std::move(update)) {}

  // What the table says, or will say once the pending rows go in, for a key.
  struct Written {
    std::string_view id;
    std::string_view fingerprint;
  };
  // A key's stored row, if any, wherever it was found.
  struct Known {
    std::optional<std::string_view> id;
    std::optional<std::string_view> fingerprint;
  };
  // A changed row, written once every new row is in.
  struct Update {
    size_t at;
    std::string_view id;
    const std::string* project_id;
    bool relink;
  };
  // What writing one part keeps from row to row.
  struct Part {
    explicit Part(std::span<const ImportedThread> threads);

    BatchPlan plan;
    // The stored id of each row some child links to as it goes in.
    std::vector<std::string> id_at;
    std::vector<bool> is_parent;
    std::unordered_map<std::string_view, Written> written;
    // Ids and parent ids the pending rows point at; a deque keeps them in place.
    std::deque<std::string> kept;
    MemoryRows rows;
    std::vector<Update> updates;
  };

  Result<std::optional<Stored>> find(std::string_view key);
  Status insert(MemoryRows& rows);
  // The id of the thread's project, made when the store has none; null for
  // a thread without a project root.
  Result<const std::string*> project_of(const ImportedThread& t);
  Result<Known> stored_of(Part& part, std::string_view key);
  Result<std::optional<std::string_view>> parent_id_of(Part& part, size_t at,
                                                       const ImportedThread& t);
  void add_row(Part& part, const ImportedThread& t, std::string_view id,
               const std::string* project_id, std::optional<std::string_view> parent_id);
  Status run_updates(std::span<const ImportedThread> threads, const std::vector<Update>& updates);

  Database& m_db;
  const Clock& m_clock;
  IdSource m_ids;
  Statement m_find;
  Statement m_insert;
  Statement m_update;
  std::unordered_map<std::string, std::string> m_projects;  // root -> id, for this batch only
  // The keys of children this batch inserted, whose link it may have made.
  std::unordered_set<std::string> m_children;
  // The parents those links point at.
  std::unordered_set<std::string> m_linked_parents;
};

Result<std::optional<ThreadWriter::Stored>> ThreadWriter::find(std::string_view key) {
  ZAV_TRY(m_find.bind(0, key));
  auto found = m_find.step();
  std::optional<Stored> stored;
  if (found.ok() && *found == Statement::Step::row) {
    stored.emplace();
    Status read = m_find.read(0, stored->id);
    if (read.ok()) {
      read = m_find.read(1, stored->fingerprint);
    }
    if (!read.ok()) {
      m_find.reset();
      return read.error();
    }
  }
  m_find.reset();
  if (!found.ok()) {
    return std::move(found).error();
  }
  return stored;
}

Status ThreadWriter::check_references() {
  const auto check = [&](std::string_view table, const auto& ids) -> Status {
    if (ids.empty()) {
      return ok();
    }
    ZAV_TRY_ASSIGN(Statement stmt,
                   m_db.prepare(fmt::format("SELECT 1 FROM {} WHERE id = ?1", table)));
    for (const auto& id : ids) {
      ZAV_TRY(stmt.bind(0, id));
      ZAV_TRY_ASSIGN(Statement::Step found, stmt.step());
      stmt.reset();
      if (found != Statement::Step::row) {
        return Error("FOREIGN KEY constraint failed");
      }
    }
    return ok();
  };
  std::vector<std::string_view> projects;
  for (const auto& [root, id] : m_projects) {
    projects.push_back(id);
  }
  ZAV_TRY(check("projects", projects));
  return check("threads", m_linked_parents);
}

Status ThreadWriter::insert(MemoryRows& rows) {
  if (rows.empty()) {
    return ok();
  }
  ZAV_TRY(m_insert.bind_rows(0, rows));
  Status status = m_insert.run();
  // The rows go with this call; the statement must not keep pointing at them.
  (void)m_insert.bind_null(0);
  rows.clear();
  return status;
}

ThreadWriter::Part::Part(std::span<const ImportedThread> threads)
    : plan(plan_batch(threads)),
      id_at(threads.size()),
      is_parent(threads.size(), false),
      rows(k_insert_columns) {
  for (size_t up : plan.parent_at) {
    if (up != k_none) {
      is_parent[up] = true;
    }
  }
  rows.reserve(std::min(threads.size(), k_rows_per_insert));
}

// Threads go in as the batch plan orders them, each seeing the table as the
// rows before it left it. New rows are gathered and written a block at a
// time, so until a block goes in the table does not show them: every key
// this part writes is therefore looked up in `written` first, which holds
// what the table will say for it.
Status ThreadWriter::write(std::span<const ImportedThread> threads,
                           std::vector<ImportOutcome>& outcomes) {
  const size_t first = outcomes.size();
  outcomes.resize(first + threads.size(), ImportOutcome::unchanged);
  Part part(threads);

  for (size_t at : part.plan.order) {
    const ImportedThread& t = threads[at];
    ZAV_TRY_ASSIGN(const std::string* project_id, project_of(t));
    ZAV_TRY_ASSIGN(Known stored, stored_of(part, t.import_key));

    if (!stored.id) {
      stored.id = part.kept.emplace_back(m_ids.next());
      ZAV_TRY_ASSIGN(std::optional<std::string_view> parent_id, parent_id_of(part, at, t));
      add_row(part, t, *stored.id, project_id, parent_id);
      outcomes[first + at] = ImportOutcome::added;
      if (part.rows.size() == k_rows_per_insert) {
        ZAV_TRY(insert(part.rows));
      }
    } else if (!stored.fingerprint || *stored.fingerprint != t.fingerprint) {
      part.updates.push_back(Update{at, *stored.id, project_id, m_children.contains(t.import_key)});
      part.written[t.import_key] = Written{*stored.id, t.fingerprint};
      outcomes[first + at] = ImportOutcome::updated;
    } else {
      outcomes[first + at] = ImportOutcome::unchanged;
    }
    if (part.is_parent[at]) {
      part.id_at[at] = *stored.id;
    }
  }
  ZAV_TRY(insert(part.rows));

  // After every insert, so that a key met twice finds its row; the updates
  // keep the plan's order among themselves.
  return run_updates(threads, part.updates);
}

Result<const std::string*> ThreadWriter::project_of(const ImportedThread& t) {
  if (!t.project_root) {
    return static_cast<const std::string*>(nullptr);
  }
  auto known = m_projects.find(*t.project_root);
  if (known == m_projects.end()) {
    ZAV_TRY_ASSIGN(std::string id, ensure_project(m_db, m_clock, *t.project_root));
    known = m_projects.emplace(*t.project_root, std::move(id)).first;
  }
  return &known->second;
}

// The id and fingerprint stored for `key`: this part's own first, then the
// table's.
Result<ThreadWriter::Known> ThreadWriter::stored_of(Part& part, std::string_view key) {
  Known stored;
  if (auto w = part.written.find(key); w != part.written.end()) {
    stored.id = w->second.id;
    stored.fingerprint = w->second.fingerprint;
  } else {
    ZAV_TRY_ASSIGN(std::optional<Stored> found, find(key));
    if (found) {
      stored.id = part.kept.emplace_back(std::move(found->id));
      if (found->fingerprint) {
        stored.fingerprint = part.kept.emplace_back(std::move(*found->fingerprint));
      }
    }
  }
  return stored;
}

// The parent's id: the batch's own when the plan found it there,
// otherwise whatever row holds the parent's key by now.
Result<std::optional<std::string_view>> ThreadWriter::parent_id_of(Part& part, size_t at,
                                                                   const ImportedThread& t) {
  std::optional<std::string_view> parent_id;
  if (const size_t up = part.plan.parent_at[at]; up != k_none) {
    parent_id = part.id_at[up];
  } else if (t.parent_key) {
    if (auto w = part.written.find(*t.parent_key); w != part.written.end()) {
      parent_id = w->second.id;
    } else {
      ZAV_TRY_ASSIGN(std::optional<Stored> parent, find(*t.parent_key));
      if (parent) {
        parent_id = part.kept.emplace_back(std::move(parent->id));
      }
    }
  }
  return parent_id;
}

// A new row among the pending ones, in k_insert_threads's column order.
void ThreadWriter::add_row(Part& part, const ImportedThread& t, std::string_view id,
                           const std::string* project_id,
                           std::optional<std::string_view> parent_id) {
  MemoryRows& rows = part.rows;
  rows.add(id);
  rows.add(t.harness.wire_name());
  rows.add(t.title);
  project_id != nullptr ? rows.add(std::string_view(*project_id)) : rows.add_null();
  rows.add(t.cwd);
  rows.add(t.model);
  rows.add(t.session_id);
  rows.add(t.session_path);
  rows.add(t.session_home);
  rows.add(t.session_profile);
  rows.add(t.message_count);
  rows.add(t.created_at);
  rows.add(t.updated_at);
  rows.add(t.source.wire_name());
  rows.add(t.import_key);
  rows.add(t.import_path);
  rows.add(t.parent_key);
  rows.add(t.fingerprint);
  rows.add(int64_t{t.automated});
  if (parent_id) {
    rows.add(*parent_id);
    m_linked_parents.emplace(*parent_id);
  } else {
    rows.add_null();
  }
  part.written[t.import_key] = Written{id, t.fingerprint};
  if (t.parent_key) {
    m_children.insert(t.import_key);
  }
}

Status ThreadWriter::run_updates(std::span<const ImportedThread> threads,
                                 const std::vector<Update>& updates) {
  for (const Update& u : updates) {
    const ImportedThread& t = threads[u.at];
    const std::optional<std::string> project_id =
        u.project_id != nullptr ? std::optional<std::string>(*u.project_id) : std::nullopt;
    ZAV_TRY(m_update.bind(0, u.id));
    ZAV_TRY(bind_thread_values(m_update, 1, t, project_id));
    ZAV_TRY(m_update.bind(13, t.import_path));
    ZAV_TRY(m_update.bind(14, t.parent_key));
    ZAV_TRY(m_update.bind(15, t.fingerprint));
    ZAV_TRY(m_update.bind(16, int64_t{t.automated}));
    ZAV_TRY(m_update.bind(17, int64_t{u.relink}));
    ZAV_TRY(m_update.run());
  }
  return ok();
}

// The end of every batch: its agents, then the parent links still to make.
Status finish_batch(Database& db, const Clock& clock, std::span<const ImportedAgent> agents) {
  if (!agents.empty()) {
    IdSource ids(clock);
    ZAV_TRY_ASSIGN(Statement upsert, db.prepare(k_upsert_agent));
    for (const ImportedAgent& a : agents) {
      ZAV_TRY(upsert.bind_all(ids.next(), a.name, a.harness.wire_name(), a.model, a.effort, a.role,
                              a.instructions, a.cwd, int64_t{a.autonomy}, a.harness_profile,
                              a.source.wire_name(), a.import_key, a.import_path, clock.wall_ms()));
      ZAV_TRY(upsert.run());
    }
  }
  ZAV_TRY_ASSIGN(Statement link, db.prepare(k_link_parents));
  return link.run();
}

}  // namespace

Result<std::vector<ImportOutcome>> Store::apply_import(std::span<const ImportedThread> threads,
                                                       std::span<const ImportedAgent> agents) {
  // The batch is read again from the session files by the next import.
  const RelaxedSync relaxed(m_db);
  const LargeWrites large(m_db);
  // Before the transaction, and so dropped after it.
  const UncheckedReferences unchecked(m_db);
  // Declared first so that it is destroyed last, after the statements: any
  // return below, or an exception, rolls the whole batch back.
  ZAV_TRY_ASSIGN(Transaction tx, Transaction::begin(m_db));
  std::vector<ImportOutcome> outcomes;
  {
    ZAV_TRY_ASSIGN(ThreadWriter writer, ThreadWriter::open(m_db, *m_clock));
    ZAV_TRY(writer.write(threads, outcomes));
    ZAV_TRY(writer.check_references());
  }
  ZAV_TRY(finish_batch(m_db, *m_clock, agents));
  ZAV_TRY(tx.commit());
  return outcomes;
}

Result<std::vector<ImportOutcome>> Store::apply_import(const NextPart& next) {
  const RelaxedSync relaxed(m_db);
  const LargeWrites large(m_db);
  const UncheckedReferences unchecked(m_db);
  ZAV_TRY_ASSIGN(Transaction tx, Transaction::begin(m_db));
  std::vector<ImportOutcome> outcomes;
  std::vector<ImportedAgent> agents;
  {
    ZAV_TRY_ASSIGN(ThreadWriter writer, ThreadWriter::open(m_db, *m_clock));
    while (true) {
      ZAV_TRY_ASSIGN(const ImportPart* part, next());
      if (part == nullptr) {
        break;
      }
      ZAV_TRY(writer.write(part->threads, outcomes));
      agents.insert(agents.end(), part->agents.begin(), part->agents.end());
    }
    ZAV_TRY(writer.check_references());
  }
  ZAV_TRY(finish_batch(m_db, *m_clock, agents));
  ZAV_TRY(tx.commit());
  return outcomes;
}

namespace {

// Reads the source's fingerprints into `out`, with room made for `rows` of
// them up front: growing the table rehashes every key again, which was a
// third of reading 50,000 fingerprints.
Status read_fingerprints(Database& db, ImportSource source, size_t rows, Fingerprints& out) {
  out.reserve(rows);
  ZAV_TRY_ASSIGN(Statement stmt, db.prepare("SELECT import_key, fingerprint FROM threads WHERE "
                                            "import_source = ?1 AND import_key IS NOT NULL"));
  ZAV_TRY(stmt.bind(0, source.wire_name()));
  std::string key;
  std::optional<std::string> fingerprint;
  while (true) {
    ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
    if (step == Statement::Step::done) {
      return zav_core::ok();
    }
    ZAV_TRY(stmt.read(0, key));
    ZAV_TRY(stmt.read(1, fingerprint));
    out.insert_or_assign(std::move(key), fingerprint ? std::move(*fingerprint) : std::string());
  }
}

}  // namespace

Result<Fingerprints> Store::fingerprints(ImportSource source) {
  const UnmappedReads unmapped(m_db);
  // The highest rowid bounds the count, and costs one descent.
  ZAV_TRY_ASSIGN(Statement rows, m_db.prepare("SELECT max(rowid) FROM threads"));
  ZAV_TRY(rows.step());
  std::optional<int64_t> highest;
  ZAV_TRY(rows.read(0, highest));
  Fingerprints out;
  ZAV_TRY(read_fingerprints(
      m_db, source, static_cast<size_t>(std::clamp<int64_t>(highest.value_or(0), 0, 1'000'000)),
      out));
  return out;
}

Result<std::optional<Fingerprints>> Store::fingerprints_up_to(ImportSource source, size_t most) {
  const UnmappedReads unmapped(m_db);
  // Counted first, up to one past the bound: a source with more is never
  // held in memory, not even in part.
  ZAV_TRY_ASSIGN(Statement count,
                 m_db.prepare("SELECT count(*) FROM (SELECT 1 FROM threads WHERE import_source = "
                              "?1 AND import_key IS NOT NULL LIMIT ?2)"));
  const auto limit = static_cast<int64_t>(std::min<size_t>(most, INT64_MAX - 1)) + 1;
  ZAV_TRY(count.bind_all(source.wire_name(), limit));
  ZAV_TRY(count.step());
  int64_t rows = 0;
  ZAV_TRY(count.read(0, rows));
  if (static_cast<uint64_t>(rows) > most) {
    return std::optional<Fingerprints>();
  }
  std::optional<Fingerprints> out(std::in_place);
  ZAV_TRY(read_fingerprints(m_db, source, static_cast<size_t>(rows), *out));
  return out;
}

Result<int64_t> Store::begin_import_run(ImportSource source) {
  // A run's record is a log line: one lost to a power cut costs nothing.
  const RelaxedSync relaxed(m_db);
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("INSERT INTO import_runs (source, started_at) VALUES (?1, ?2)"));
  ZAV_TRY(stmt.bind_all(source.wire_name(), m_clock->wall_ms()));
  ZAV_TRY(stmt.run());
  return m_db.last_insert_rowid();
}

Status Store::finish_import_run(int64_t id, std::string_view stats_json,
                                const std::optional<std::string>& error) {
  const RelaxedSync relaxed(m_db);
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("UPDATE import_runs SET finished_at = ?2, stats_json = ?3, "
                              "error = ?4 WHERE id = ?1"));
  ZAV_TRY(stmt.bind_all(id, m_clock->wall_ms(), stats_json, error));
  return stmt.run();
}

Result<SourceCounts> Store::source_counts(ImportSource source) {
  SourceCounts counts;
  for (auto [table, out] :
       {std::pair{"threads", &counts.threads}, std::pair{"agents", &counts.agents}}) {
    ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare(std::string("SELECT COUNT(*) FROM ") + table +
                                                " WHERE import_source = ?1"));
    ZAV_TRY(stmt.bind(0, source.wire_name()));
    ZAV_TRY(stmt.step());
    ZAV_TRY(stmt.read(0, *out));
  }
  return counts;
}

Result<std::optional<int64_t>> Store::last_import_at(ImportSource source) {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("SELECT MAX(finished_at) FROM import_runs "
                                              "WHERE source = ?1 AND error IS NULL"));
  ZAV_TRY(stmt.bind(0, source.wire_name()));
  ZAV_TRY(stmt.step());
  std::optional<int64_t> at;
  ZAV_TRY(stmt.read(0, at));
  return at;
}

}  // namespace zav_core::store
