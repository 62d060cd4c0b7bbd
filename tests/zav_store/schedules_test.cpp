/*
 * Checks how schedules are saved, run, paused, ended, ordered and read back. Two writers touch the
 * same row: save_schedule writes the definition, while the run calls write status, counts and the
 * last thread, and several tests mix them to show which columns each one leaves alone. Tests build
 * a Schedule in memory, save it, drive it through store calls, then compare either the Schedule
 * read back or the raw columns. Plain SQL puts in values that the store itself would not write.
 */
#include "store_fixture.hpp"
#include "zav_store/calls.hpp"
#include "zav_store/rows.hpp"
#include "zav_store/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zav_core::store {
namespace {

using zav_protocol::types::Schedule;
using zav_protocol::types::ScheduleRunStatus;
using zav_protocol::types::ScheduleWhen;

// A valid schedule that differs from others only by its id, so a test sets just the fields it is
// about. The fixed created_at of 100 is what a later save must not overwrite.
Schedule schedule(const std::string& id) {
  Schedule s;
  s.id = id;
  s.title = "title " + id;
  s.prompt = "do " + id;
  s.when = ScheduleWhen{ScheduleWhen::Cron{"0 9 * * *"}};
  s.agent_id = "agent";
  s.enabled = true;
  s.next_run_at = 5000;
  s.created_at = 100;
  return s;
}

class ScheduleTest : public StoreFixture {
 protected:
  void save(const Schedule& s) { ASSERT_OK(store().save_schedule(s)); }

  // Unwraps two layers: the Result for a failed read, then the optional for a missing row. Either
  // one fails the test and gives an empty Schedule, so the caller can go on without dereferencing
  // nothing.
  Schedule get(const std::string& id) {
    auto s = store().get_schedule(id);
    EXPECT_TRUE(s.ok()) << s.error().debug();
    EXPECT_TRUE(s.ok() && s->has_value()) << id;
    return s.ok() && s->has_value() ? **s : Schedule{};
  }

  static std::string ids(const Result<std::vector<Schedule>>& schedules) {
    EXPECT_TRUE(schedules.ok()) << schedules.error().debug();
    std::string out;
    for (const Schedule& s : schedules.ok() ? *schedules : std::vector<Schedule>{}) {
      out += (out.empty() ? "" : " ") + s.id;
    }
    return out;
  }

  // What a run leaves: "status|error|thread|run_count|fail_streak|stamped".
  std::string run_state(const std::string& id) {
    // Each nullable column needs its COALESCE, because in SQL joining NULL to a string makes the
    // whole string NULL. The run time is reduced to 0 or 1, so expected values need no clock
    // reading.
    return scalar(
        "SELECT COALESCE(last_status, '-') || '|' || COALESCE(last_error, '-') || '|' || "
        "COALESCE(last_thread_id, '-') || '|' || run_count || '|' || fail_streak || '|' || "
        "(last_run_at IS NOT NULL) FROM schedules WHERE id = '" +
        id + "'");
  }
};

TEST_F(ScheduleTest, SaveWritesTheDefinitionAndKeepsTheRunHistory) {
  Schedule s = schedule("s");
  s.cwd = "/w";
  s.project_id = "p";
  s.ends_at = 9000;
  s.max_runs = 4;
  s.stop_when = "the tests pass";
  s.fail_streak = 1;
  s.summary = "not stored";
  s.thread_title = "not stored";
  save(s);
  Schedule expected = s;
  expected.summary.clear();
  expected.thread_title.reset();
  EXPECT_EQ(get("s"), expected);

  // The run history goes straight to the row and s does not learn of it. If the second save wrote
  // history from s, it would wipe what these two calls recorded.
  ASSERT_OK(record_run_started(store(), "s", "thread-1"));
  ASSERT_OK(record_run_finished(store(), "s", ScheduleRunStatus::done, std::nullopt));
  s.title = "renamed";
  s.when = ScheduleWhen{ScheduleWhen::Every{15}};
  // Differs from the stored 100 on purpose: an update has to keep the first creation time.
  s.created_at = 999;
  s.agent_id.reset();
  s.thread_id = "thread-2";
  s.max_runs.reset();
  s.ended = "Ran 4 times";
  s.enabled = false;
  save(s);
  Schedule updated = get("s");
  EXPECT_EQ(updated.title, "renamed");
  EXPECT_EQ(updated.when, ScheduleWhen{ScheduleWhen::Every{15}});
  EXPECT_EQ(updated.agent_id, std::nullopt);
  EXPECT_EQ(updated.thread_id, "thread-2");
  EXPECT_EQ(updated.max_runs, std::nullopt);
  EXPECT_EQ(updated.ended, "Ran 4 times");
  EXPECT_FALSE(updated.enabled);
  EXPECT_EQ(updated.created_at, 100);
  EXPECT_EQ(updated.fail_streak, 1u);  // a save writes the streak it is given
  // The run that ended done had set the streak to 0; the 1 seen here came back with the save, from
  // s.fail_streak. Status, thread, count and stamp are still those of the run.
  EXPECT_EQ(run_state("s"), "done|-|thread-1|1|1|1");
}

TEST_F(ScheduleTest, RunsRecordStatusCountsAndTheFailStreak) {
  save(schedule("s"));
  using enum ScheduleRunStatus::Kind;
  struct Step {
    CountRun counts;
    ScheduleRunStatus status;
    std::optional<std::string> error;
    std::optional<std::string> thread;
    std::string after;
  };
  // Applied in order to one row, each step starting from what the last one left. The error is
  // replaced every time, so a missing one clears it, while a missing thread keeps the old one.
  // Only CountRun::yes raises run_count. A failure adds one to the streak and done resets it;
  // running, stopped and skipped leave it, which is why it goes 1, 1, 2, 2, 2, 3, 0.
  const Step steps[] = {
      {CountRun::yes, running, std::nullopt, "t1", "running|-|t1|1|0|1"},
      {CountRun::no, failed, "boom", std::nullopt, "failed|boom|t1|1|1|1"},
      {CountRun::yes, running, std::nullopt, "t2", "running|-|t2|2|1|1"},
      {CountRun::no, failed, "again", std::nullopt, "failed|again|t2|2|2|1"},
      {CountRun::no, stopped, std::nullopt, std::nullopt, "stopped|-|t2|2|2|1"},
      {CountRun::no, skipped, "busy", "t3", "skipped|busy|t3|2|2|1"},
      {CountRun::no, failed, std::nullopt, std::nullopt, "failed|-|t3|2|3|1"},
      {CountRun::no, done, std::nullopt, std::nullopt, "done|-|t3|2|0|1"},
  };
  for (const Step& step : steps) {
    ASSERT_OK(store().set_schedule_run("s", step.counts, step.status, step.error, step.thread));
    EXPECT_EQ(run_state("s"), step.after) << step.status.wire_name();
  }

  // Counted only at a run's start: an end alone never stamps the run.
  save(schedule("fresh"));
  ASSERT_OK(store().set_schedule_run("fresh", CountRun::no, skipped, std::nullopt, std::nullopt));
  EXPECT_EQ(run_state("fresh"), "skipped|-|-|0|0|0");
  // An id with no row is not an error.
  ASSERT_OK(store().set_schedule_run("missing", CountRun::yes, done, std::nullopt, std::nullopt));
}

TEST_F(ScheduleTest, ThreeFailedRunsPauseTheScheduleAndResumingClearsTheStreak) {
  save(schedule("s"));
  for (int run = 1; run <= 3; ++run) {
    ASSERT_OK(record_run_started(store(), "s", "t"));
    ASSERT_OK(record_run_finished(store(), "s", ScheduleRunStatus::failed, "boom"));
    const uint32_t streak = fail_streak(store(), "s");
    EXPECT_EQ(streak, static_cast<uint32_t>(run));
    // The test does the pausing itself once the streak reaches the limit; recording a failure does
    // not disable the schedule. The check below holds only with a limit of 3: enabled after runs 1
    // and 2, disabled after 3.
    if (streak >= k_failures_before_pause) {
      ASSERT_OK(pause_schedule(store(), "s"));
    }
    EXPECT_EQ(get("s").enabled, run < 3);
  }
  Schedule paused = get("s");
  EXPECT_EQ(paused.next_run_at, std::nullopt);
  // An empty ended is what tells a paused schedule from one that is over.
  EXPECT_EQ(paused.ended, std::nullopt);
  EXPECT_EQ(paused.run_count, 3u);
  EXPECT_EQ(fail_streak(store(), "missing"), 0u);

  ASSERT_OK(store().resume_schedule("s", 7000));
  Schedule resumed = get("s");
  EXPECT_TRUE(resumed.enabled);
  EXPECT_EQ(resumed.next_run_at, 7000);
  EXPECT_EQ(resumed.fail_streak, 0u);

  // A run that ends done with its stop condition met is recorded, then ended.
  ASSERT_OK(record_run_finished(store(), "s", ScheduleRunStatus::done, std::nullopt));
  ASSERT_OK(store().end_schedule("s", "Condition met"));
  Schedule ended = get("s");
  EXPECT_FALSE(ended.enabled);
  EXPECT_EQ(ended.next_run_at, std::nullopt);
  EXPECT_EQ(ended.ended, "Condition met");
  EXPECT_EQ(ended.last_status, ScheduleRunStatus::done);

  // Resuming also reopens an ended schedule, and it may be enabled with no next run time.
  ASSERT_OK(store().resume_schedule("s", std::nullopt));
  EXPECT_EQ(get("s").ended, std::nullopt);
  EXPECT_TRUE(get("s").enabled);
}

TEST_F(ScheduleTest, DueAndListOrders) {
  struct Row {
    std::string id;
    bool enabled;
    std::optional<int64_t> next;
    int64_t created;
  };
  const Row rows[] = {
      {"late", true, 3000, 1},    {"soon", true, 1000, 2},   {"now", true, 2000, 3},
      {"off", false, 500, 4},     {"idle-old", true, {}, 5}, {"idle-new", true, {}, 6},
      {"off-idle", false, {}, 0},
  };
  for (const Row& r : rows) {
    Schedule s = schedule(r.id);
    s.enabled = r.enabled;
    s.next_run_at = r.next;
    s.created_at = r.created;
    save(s);
  }
  // Due means enabled with a next run at or before the given time, earliest first: now at exactly
  // 2000 counts, and off at 500 does not because it is disabled.
  EXPECT_EQ(ids(store().due_schedules(2000)), "soon now");
  EXPECT_EQ(ids(store().due_schedules(999)), "");
  // Enabled ones come first, then the earlier next run, with those lacking one last in their
  // group. idle-old precedes idle-new by creation time, 5 before 6, while off precedes off-idle
  // although it was created later, since it has a next run.
  EXPECT_EQ(ids(store().list_schedules()), "soon now late idle-old idle-new off off-idle");

  ASSERT_OK(store().set_schedule_next("late", 1500, ScheduleEnabled::yes));
  ASSERT_OK(store().set_schedule_next("soon", 1000, ScheduleEnabled::no));
  EXPECT_EQ(ids(store().due_schedules(2000)), "late now");

  for (bool expected : {true, false}) {
    auto deleted = store().delete_schedule("late");
    ASSERT_OK(deleted);
    EXPECT_EQ(*deleted, expected);
  }
  auto gone = store().get_schedule("late");
  ASSERT_OK(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST_F(ScheduleTest, UnreadableStoredValuesFallBackOrFailTheRow) {
  save(schedule("s"));
  // A JSON object without a kind reads as every 60 minutes, and a status in the wrong case reads
  // as none. The save that follows writes the fallback over the unreadable text.
  exec("UPDATE schedules SET when_json = '{}', last_status = 'Done'");
  Schedule s = get("s");
  EXPECT_EQ(s.when, ScheduleWhen{ScheduleWhen::Every{60}});
  EXPECT_EQ(s.last_status, std::nullopt);
  save(s);
  EXPECT_EQ(scalar("SELECT when_json FROM schedules"), R"({"kind":"every","minutes":60})");

  struct Case {
    std::string set;
    std::string error;
  };
  // Values of the wrong type or range fail the read instead of falling back. SQLite lets them in:
  // an INTEGER column keeps text it cannot convert, and a TEXT column keeps a blob as a blob.
  const Case cases[] = {
      {"run_count = -1", "column 14 (run_count): integer -1 out of range"},
      {"max_runs = 'x'", "column 17 (max_runs): expected integer, found text"},
      {"when_json = X'7B7D'", "column 3 (when_json): expected text, found blob"},
  };
  for (const Case& c : cases) {
    save(schedule("bad"));
    exec("UPDATE schedules SET " + c.set + " WHERE id = 'bad'");
    auto one = store().get_schedule("bad");
    ASSERT_FALSE(one.ok()) << c.set;
    EXPECT_EQ(one.error().one_line(), c.error);
    // One bad row fails the whole list, even though the row s is readable.
    auto all = store().list_schedules();
    ASSERT_FALSE(all.ok()) << c.set;
    EXPECT_EQ(all.error().one_line(), c.error);
    // Saving bad again would not repair it, since a save keeps run_count and the -1 would spoil
    // the next case.
    exec("DELETE FROM schedules WHERE id = 'bad'");
  }
}

}  // namespace
}  // namespace zav_core::store
