/*
 * Checks how a Hermes job given as JSON becomes a HermesCronJob, and what comes out when fields
 * are missing, blank or of the wrong type. Job texts go through job_of, which parses them and
 * hands the value to hermes_job under the profile "work"; results are compared whole, or by
 * summary, task and enabled. Reading times is tested apart through json_time_ms, and finding jobs
 * through hermes_jobs with a made-up environment. The tests share no state.
 */
#include "zavd/schedules/hermes_jobs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavd::schedules {
namespace {

using zav_protocol::json::Value;
using zav_protocol::types::HermesCronJob;

// The text must be valid JSON but needn't be an object: "1" and "null" are passed too.
HermesCronJob job_of(const char* json) { return hermes_job("work", Value::parse(json)); }

TEST(HermesJobsTest, ReadsAJobWithItsDefaults) {
  HermesCronJob defaults;
  defaults.profile = "work";
  defaults.name = "Hermes job";
  defaults.summary = "Custom timetable";
  defaults.enabled = true;
  defaults.state = "scheduled";
  // Not an object, an empty one, and every key of the wrong type or blank.
  for (const char* json : {"1", "null", "{}",
                           R"({"id": 5, "name": "  ", "state": "", "enabled": "no",
                               "schedule": "0 9 * * *", "schedule_display": 3,
                               "next_run_at": 1700000000, "last_status": " ",
                               "prompt": ["x"], "no_agent": true, "deliver": {}})"}) {
    // Comparing the whole struct also catches a bad value leaking into a field not set above, such
    // as the numeric id or next_run_at.
    EXPECT_EQ(job_of(json), defaults) << json;
  }

  const HermesCronJob full = job_of(R"({
      "id": " j1 ", "name": " Nightly ", "state": " scheduled ", "enabled": true,
      "schedule": {"kind": "cron", "expr": "*/15 * * * *", "display": "every 15m"},
      "schedule_display": "ignored", "prompt": "  check the build ", "script": "backup.sh",
      "next_run_at": "2025-03-04T09:05:00+01:00", "last_run_at": "2025-03-04 08:05:00.9999Z",
      "last_status": " ok ", "last_error": "", "deliver": " telegram ", "extra": 1})");
  HermesCronJob expected;
  expected.profile = "work";
  expected.id = "j1";
  expected.name = "Nightly";
  expected.summary = "Every 15 minutes";
  expected.enabled = true;
  expected.state = "scheduled";
  // Both inputs name the same second, since 09:05 at +01:00 is 08:05 UTC. The fraction .9999 is
  // cut to 999 ms, not rounded up into the next second.
  expected.next_run_at = 1741075500000;
  expected.last_run_at = 1741075500999;
  expected.last_status = "ok";
  expected.task = "check the build";
  expected.deliver = "telegram";
  EXPECT_EQ(full, expected);
}

TEST(HermesJobsTest, SummaryTaskAndEnabledFollowTheirRules) {
  struct Case {
    const char* json;
    std::string summary;
    std::string task;
    bool enabled;
  };
  // For the task, no_agent puts a script before the prompt, a blank script falls back to the
  // prompt, and a script comes before a skill. For enabled, the states paused and completed turn a
  // job off; they are trimmed but matched by case, so "Paused" leaves it on.
  const Case cases[] = {
      {R"({"schedule": {"kind": "interval", "expr": "15m", "display": "every 15m"}})", "every 15m",
       "", true},
      // A display is used as it is, even empty; the job's own display comes next.
      {R"({"schedule": {"display": ""}, "schedule_display": "x"})", "", "", true},
      {R"({"schedule": {"kind": "cron"}, "schedule_display": " daily "})", " daily ", "", true},
      {R"({"schedule": {"kind": "CRON", "expr": "* * * * *"}})", "Custom timetable", "", true},
      {R"({"schedule": {"kind": "cron", "expr": "0 9 1,15 * *"}})", "Cron 0 9 1,15 * *", "", true},
      {R"({"schedule": {"kind": "cron", "expr": "nonsense"}})", "Cron nonsense", "", true},
      {R"({"prompt": "p", "script": " backup.sh ", "no_agent": true})", "Custom timetable",
       "Runs backup.sh", true},
      {R"({"prompt": "p", "script": " ", "no_agent": true})", "Custom timetable", "p", true},
      {R"({"script": "s.sh", "skill": "k"})", "Custom timetable", "Runs s.sh", true},
      {R"({"skill": " review "})", "Custom timetable", "Skill: review", true},
      {R"({"state": "paused", "enabled": true})", "Custom timetable", "", false},
      {R"({"state": " completed "})", "Custom timetable", "", false},
      {R"({"state": "Paused"})", "Custom timetable", "", true},
      {R"({"state": "scheduled", "enabled": false})", "Custom timetable", "", false},
  };
  for (const Case& c : cases) {
    const HermesCronJob job = job_of(c.json);
    EXPECT_EQ(job.summary, c.summary) << c.json;
    EXPECT_EQ(job.task, c.task) << c.json;
    EXPECT_EQ(job.enabled, c.enabled) << c.json;
  }
}

TEST(HermesJobsTest, ReadsTimesWithAnOffsetOnly) {
  // A time without an offset names no single instant, so it's refused. Digits past the millisecond
  // are dropped, and a bare number is refused even when it equals the right milliseconds.
  const std::pair<Value, std::optional<int64_t>> cases[] = {
      {"2025-03-04T09:05:00+01:00", 1741075500000},
      {" 2025-03-04t08:05:00z ", 1741075500000},
      {"2025-03-04T08:05:00.123456789Z", 1741075500123},
      {"2025-03-04T08:05:00", std::nullopt},
      {"2025-03-04", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
      {1741075500000, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, ms] : cases) {
    EXPECT_EQ(json_time_ms(Value{{"at", value}}, "at"), ms) << value.dump();
  }
  EXPECT_EQ(json_time_ms(Value::array(), "at"), std::nullopt);
}

TEST(HermesJobsTest, WithoutAHermesHomeThereAreNoJobs) {
  // Passing the environment as a map keeps the result apart from the HOME of whoever runs the
  // test.
  zav_test::TempDir tmp;
  EXPECT_TRUE(hermes_jobs(zav_core::MapEnvironment{{"HOME", tmp.path().string()}}).empty());
  EXPECT_TRUE(
      hermes_jobs(zav_core::MapEnvironment{{"HERMES_HOME", (tmp / "none").string()}}).empty());
}

}  // namespace
}  // namespace zavd::schedules
