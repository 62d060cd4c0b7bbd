// Schedule rows: the definition the owner saved, the next run, and the
// outcome of the last run. When they run is the scheduler's business.

#include "zav_core/clock.hpp"
#include "zav_store/rows.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace zav_core::store {

using zav_protocol::types::Schedule;
using zav_protocol::types::ScheduleRunStatus;
using zav_protocol::types::ScheduleWhen;

namespace {

// The run history (last_* and run_count) is left out: only runs write it.
// created_at is set on insert only, so an existing schedule keeps its own.
constexpr std::string_view k_save_schedule =
    "INSERT INTO schedules (id, title, prompt, when_json, agent_id, cwd, project_id, thread_id, "
    "enabled, next_run_at, created_at, updated_at, ends_at, max_runs, stop_when, ended, "
    "fail_streak) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, prompt = excluded.prompt, "
    "when_json = excluded.when_json, agent_id = excluded.agent_id, cwd = excluded.cwd, "
    "project_id = excluded.project_id, thread_id = excluded.thread_id, "
    "enabled = excluded.enabled, next_run_at = excluded.next_run_at, "
    "updated_at = excluded.updated_at, ends_at = excluded.ends_at, "
    "max_runs = excluded.max_runs, stop_when = excluded.stop_when, ended = excluded.ended, "
    "fail_streak = excluded.fail_streak";

// A counted run is the start of one; its end reports the status without
// counting again, and leaves the thread the start recorded.
constexpr std::string_view k_set_run =
    "UPDATE schedules SET last_status = ?2, last_error = ?3, "
    "last_thread_id = COALESCE(?4, last_thread_id), "
    "last_run_at = CASE WHEN ?5 THEN ?6 ELSE last_run_at END, "
    "run_count = run_count + CASE WHEN ?5 THEN 1 ELSE 0 END, "
    "fail_streak = CASE ?2 WHEN 'failed' THEN fail_streak + 1 WHEN 'done' THEN 0 "
    "ELSE fail_streak END "
    "WHERE id = ?1";

// Runs a statement whose parameters are already bound to its end, decoding each row straight into
// a new last element. No row gives an empty vector. A failing step or decode returns its error in
// place of the vector, so callers never see a partial list or a half-filled schedule.
Result<std::vector<Schedule>> read_schedules(Statement& stmt) {
  std::vector<Schedule> schedules;
  while (true) {
    ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
    if (step == Statement::Step::done) {
      return schedules;
    }
    ZAV_TRY(schedule_from_row(stmt, schedules.emplace_back()));
  }
}

}  // namespace

// The numbers are positions in `k_schedule_cols`, from 0 for id to 20 for fail_streak, so a column
// added to that list must go at the end or every later read here shifts. Fields are written as
// they are read: after a failure `s` holds a mix and must be dropped.
Status schedule_from_row(const Statement& row, Schedule& s) {
  ZAV_TRY(row.read(0, s.id));
  ZAV_TRY(row.read(1, s.title));
  ZAV_TRY(row.read(2, s.prompt));
  std::string when;
  ZAV_TRY(row.read(3, when));
  s.when = ScheduleWhen::from_store_or_default(when);
  // No column holds the summary or, further down, the thread title. Both are reset so that a
  // record used before does not keep the values of another schedule.
  s.summary.clear();
  ZAV_TRY(row.read(4, s.agent_id));
  ZAV_TRY(row.read(5, s.cwd));
  ZAV_TRY(row.read(6, s.project_id));
  ZAV_TRY(row.read(7, s.thread_id));
  s.thread_title.reset();
  ZAV_TRY(row.read(8, s.enabled));
  ZAV_TRY(row.read(9, s.next_run_at));
  ZAV_TRY(row.read(10, s.last_run_at));
  // Read as optional because last_status is NULL until a run has been recorded.
  std::optional<std::string> status;
  ZAV_TRY(row.read(11, status));
  s.last_status = status ? ScheduleRunStatus::from_store(*status) : std::nullopt;
  ZAV_TRY(row.read(12, s.last_error));
  ZAV_TRY(row.read(13, s.last_thread_id));
  ZAV_TRY(row.read(14, s.run_count));
  ZAV_TRY(row.read(15, s.created_at));
  ZAV_TRY(row.read(16, s.ends_at));
  ZAV_TRY(row.read(17, s.max_runs));
  ZAV_TRY(row.read(18, s.stop_when));
  ZAV_TRY(row.read(19, s.ended));
  ZAV_TRY(row.read(20, s.fail_streak));
  return ok();
}

Result<std::optional<Schedule>> Store::get_schedule(std::string_view id) {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare(fmt::format("SELECT {} FROM schedules WHERE id = ?1",
                                                          k_schedule_cols)));
  // Bind positions count from 0 while SQL parameters count from 1, so position 0 fills ?1.
  ZAV_TRY(stmt.bind(0, id));
  ZAV_TRY_ASSIGN(Statement::Step step, stmt.step());
  // The id is the primary key, so one step settles it: either there is no row, or the row is the
  // only one.
  if (step == Statement::Step::done) {
    return std::optional<Schedule>();
  }
  std::optional<Schedule> schedule(std::in_place);
  ZAV_TRY(schedule_from_row(stmt, *schedule));
  return schedule;
}

Result<std::vector<Schedule>> Store::list_schedules() {
  // SQLite sorts NULL before any number, so `next_run_at IS NULL` (0 or 1) is sorted first to put
  // schedules without a next run last: 500, NULL, 200 come out as 200, 500, NULL.
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare(fmt::format("SELECT {} FROM schedules ORDER BY enabled DESC, "
                                          "next_run_at IS NULL, next_run_at, created_at",
                                          k_schedule_cols)));
  return read_schedules(stmt);
}

Result<std::vector<Schedule>> Store::due_schedules(int64_t now) {
  // The bound is inclusive: at `now` 1000 a next run of 1000 is due and one of 1001 is not.
  // Reading changes nothing, so a schedule stays due until its next run is moved or cleared, or it
  // is disabled.
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare(fmt::format("SELECT {} FROM schedules WHERE enabled = 1 AND "
                                          "next_run_at IS NOT NULL AND next_run_at <= ?1 "
                                          "ORDER BY next_run_at",
                                          k_schedule_cols)));
  ZAV_TRY(stmt.bind(0, now));
  return read_schedules(stmt);
}

Status Store::save_schedule(const Schedule& s) {
  // Tests whether a limit is present, not its value: a limit of 0 is stored as 0, and only a
  // missing one stays empty.
  std::optional<int64_t> max_runs;
  if (s.max_runs) {
    max_runs = int64_t{*s.max_runs};
  }
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare(k_save_schedule));
  // The order is that of ?1 to ?17 in `k_save_schedule`, not of `k_schedule_cols`: created_at is
  // ?11, directly followed by the current time as updated_at.
  ZAV_TRY(stmt.bind_all(s.id, s.title, s.prompt, s.when.to_store(), s.agent_id, s.cwd, s.project_id,
                        s.thread_id, int64_t{s.enabled}, s.next_run_at, s.created_at,
                        m_clock->wall_ms(), s.ends_at, max_runs, s.stop_when, s.ended,
                        int64_t{s.fail_streak}));
  return stmt.run();
}

Status Store::set_schedule_next(std::string_view id, std::optional<int64_t> next_run_at,
                                ScheduleEnabled enabled) {
  // Leaves the end reason and fail streak alone, unlike `resume_schedule`. An enabled schedule
  // without a next run is never due.
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("UPDATE schedules SET next_run_at = ?2, enabled = ?3, "
                              "updated_at = ?4 WHERE id = ?1"));
  ZAV_TRY(
      stmt.bind_all(id, next_run_at, int64_t{enabled == ScheduleEnabled::yes}, m_clock->wall_ms()));
  return stmt.run();
}

Status Store::set_schedule_run(std::string_view id, CountRun counts, ScheduleRunStatus status,
                               const std::optional<std::string>& error,
                               const std::optional<std::string>& thread_id) {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare(k_set_run));
  // The flag is bound as 1 or 0 and the time is passed either way, but used only for 1. With
  // run_count 4 and fail_streak 1, a counted start makes the count 5; an uncounted end with
  // 'failed' then leaves 5 and makes the streak 2.
  ZAV_TRY(stmt.bind_all(id, status.to_store(), error, thread_id, int64_t{counts == CountRun::yes},
                        m_clock->wall_ms()));
  return stmt.run();
}

Status Store::end_schedule(std::string_view id, std::string_view reason) {
  // One statement clears the next run and the enabled flag along with setting the reason, so an
  // ended schedule is not left due. The row, its run history and its streak stay.
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("UPDATE schedules SET next_run_at = NULL, enabled = 0, ended = ?2, "
                              "updated_at = ?3 WHERE id = ?1"));
  ZAV_TRY(stmt.bind_all(id, reason, m_clock->wall_ms()));
  return stmt.run();
}

Status Store::resume_schedule(std::string_view id, std::optional<int64_t> next_run_at) {
  // The run history and limits are kept, so run_count goes on from its old value.
  ZAV_TRY_ASSIGN(Statement stmt,
                 m_db.prepare("UPDATE schedules SET next_run_at = ?2, enabled = 1, ended = NULL, "
                              "fail_streak = 0, updated_at = ?3 WHERE id = ?1"));
  ZAV_TRY(stmt.bind_all(id, next_run_at, m_clock->wall_ms()));
  return stmt.run();
}

Result<bool> Store::delete_schedule(std::string_view id) {
  ZAV_TRY_ASSIGN(Statement stmt, m_db.prepare("DELETE FROM schedules WHERE id = ?1"));
  ZAV_TRY(stmt.bind(0, id));
  ZAV_TRY(stmt.run());
  // The change count belongs to the connection's latest write, so it must be read before any other
  // statement runs.
  return m_db.changes() > 0;
}

}  // namespace zav_core::store
