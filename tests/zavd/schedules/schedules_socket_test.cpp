// The schedules.* methods spoken to over the real daemon's Unix socket, with
// a second client watching for "schedules.changed". The daemon runs in UTC.
// Runs and end reasons, which only the schedule loop writes, are set in the
// database directly.

#include "daemon_fixture.hpp"
#include "support/sqlite.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavd {
namespace {

using nlohmann::json;
using zav_test::LineClient;
using zav_test::write_file;

// Read in the test process from the system clock, in the same unit as the daemon's timestamps, so
// tests can bound a time the daemon chose between two readings of it.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// These three build the `when` object of a timetable: beside `kind` it holds minutes, a time in
// milliseconds since the epoch, or the cron text. Nothing is checked here, so tests can also send
// bad values such as 0 minutes.
json every(uint32_t minutes) { return {{"kind", "every"}, {"minutes", minutes}}; }
json once(int64_t at) { return {{"kind", "once"}, {"at", at}}; }
json cron(const std::string& expr) { return {{"kind", "cron"}, {"expr", expr}}; }

// Starts a daemon with two connections: m_client makes the calls and m_watcher only listens. A
// successful save, enable or delete leaves one line waiting for the watcher, so a test must call
// expect_change() after each change and before the next one. Refused calls and writes made through
// sql() leave no line.
class ScheduleSocketTest : public zav_test::DaemonTest {
 protected:
  // The environment has to be complete before start(), since the daemon gets it when it is
  // launched. The watcher connects before the agent is saved, and the tests expect its first line
  // to be about schedules, so saving an agent must not send it a line.
  void SetUp() override {
    // Cron times and summaries are in local time. With UTC a day is exactly 86,400,000 ms long,
    // and the tests below add that number to get from one daily run to the next.
    m_extra_env["TZ"] = "UTC";
    m_extra_env["HERMES_HOME"] = hermes_home().string();
    // The Hermes test searches the daemon's log for the line about a jobs file it could not read.
    m_extra_env["ZAV_LOG"] = "zavd::schedules=debug";
    m_daemon = start();
    m_client.emplace(authenticated());
    m_watcher.emplace(authenticated());
    m_agent = ok("agents.save", {{"name", "builder"}, {"harness", "pi"}, {"autonomy", 0}})["id"]
                  .get<std::string>();
    // The thread that tests name as threadId. Its title is what a schedule on it must show as
    // threadTitle.
    sql("INSERT INTO threads (id, harness, title, session_id, created_at, updated_at) "
        "VALUES ('t-1', 'claude', 'Fix the flaky test', 's-1', 1, 1)");
  }

  std::filesystem::path hermes_home() const { return home() / "hermes"; }

  // Writes to the daemon's database file from outside. The daemon is not told, so no notification
  // follows, and the tests count on its next call reading the changed row.
  void sql(const std::string& statements) {
    zav_test::sqlite_exec(data_dir() / "zav.db", statements);
  }

  // Uses EXPECT, so a refused call marks the test failed but does not stop it; the caller then
  // goes on with a null value.
  json ok(std::string_view method, const json& params = nullptr) {
    const json reply = call(*m_client, method, params);
    EXPECT_TRUE(reply.contains("result")) << method << " " << params << ": " << reply;
    return reply.value("result", json());
  }
  // Returns the whole error object. Tests compare it with code and message together, so an extra
  // member in the error would fail them too.
  json refused(std::string_view method, const json& params) {
    const json reply = call(*m_client, method, params);
    EXPECT_TRUE(reply.contains("error")) << method << " " << params << ": " << reply;
    return reply.value("error", json());
  }

  // A save with an agent and every 15 minutes, `extra` on top.
  json save(const json& extra = json::object()) {
    // update() replaces whole top-level members, so a `when` in `extra` takes the place of the 15
    // minutes and the two are not merged. The agentId stays unless overridden, which means a save
    // with a threadId sends both.
    json params = {{"title", "t"}, {"prompt", "p"}, {"when", every(15)}, {"agentId", m_agent}};
    params.update(extra);
    return ok("schedules.save", params);
  }

  // The watcher's next line, which must be "schedules.changed" with the list
  // as it stands now.
  void expect_change() {
    // The list is fetched after the line is read, so the two match only if nothing has changed
    // since the notification was sent. Two changes in a row followed by two calls of this would
    // fail on the first.
    const auto line = m_watcher->read_line();
    // ASSERT leaves only this helper; the calling test carries on after the failure.
    ASSERT_TRUE(line) << "no schedules.changed";
    const json note = json::parse(*line);
    EXPECT_EQ(note, json({{"jsonrpc", "2.0"},
                          {"method", "schedules.changed"},
                          {"params", ok("schedules.list")}}));
  }

  // Members are destroyed in reverse order, so both clients go before the daemon's process object
  // does.
  std::unique_ptr<zav_test::ChildProcess> m_daemon;
  // Optional because a client can connect only once SetUp has started the daemon.
  std::optional<LineClient> m_client;
  std::optional<LineClient> m_watcher;
  std::string m_agent;
};

TEST_F(ScheduleSocketTest, PreviewsEachKindOfTimetable) {
  // The daemon takes its own reading of the clock, somewhere between these two. 90 minutes are
  // 5,400,000 ms, so the first run must lie between before and after, each with that added; the
  // later runs are then exact steps from the first.
  const int64_t before = now_ms();
  const json every90 = ok("schedules.preview", {{"when", every(90)}});
  const int64_t after = now_ms();
  EXPECT_EQ(every90["error"], nullptr);
  EXPECT_EQ(every90["summary"], "Every 90 minutes");
  ASSERT_EQ(every90["next"].size(), 3u);
  const int64_t first = every90["next"][0];
  EXPECT_GE(first, before + 5'400'000);
  EXPECT_LE(first, after + 5'400'000);
  EXPECT_EQ(every90["next"], json({first, first + 5'400'000, first + 10'800'000}));

  const json daily = ok("schedules.preview", {{"when", cron("30 9 * * *")}});
  EXPECT_EQ(daily["error"], nullptr);
  EXPECT_EQ(daily["summary"], "Daily at 9:30 AM");
  ASSERT_EQ(daily["next"].size(), 3u);
  const int64_t morning = daily["next"][0];
  // 9:30 is 9 * 3,600 + 30 * 60 = 34,200 seconds into the day. The remainder is the time of day
  // only because the daemon runs in UTC.
  EXPECT_EQ(morning % 86'400'000, 34'200'000);
  EXPECT_EQ(daily["next"], json({morning, morning + 86'400'000, morning + 2 * 86'400'000}));

  const int64_t soon = now_ms() + 3'600'000;
  const json ahead = ok("schedules.preview", {{"when", once(soon)}});
  EXPECT_EQ(ahead["error"], nullptr);
  EXPECT_EQ(ahead["next"], json({soon}));
  // The rest of the wording depends on the day the test runs, so only its start is checked.
  EXPECT_TRUE(ahead["summary"].get<std::string>().starts_with("Once, ")) << ahead;

  // 1,000 ms is one second after the epoch, and the wording stops at the minute, hence 12:00 AM. A
  // timetable that is valid but has no run left keeps its summary beside the error.
  const json past = ok("schedules.preview", {{"when", once(1'000)}});
  EXPECT_EQ(past, json({{"error", "That time has already passed."},
                        {"summary", "Once, Thu Jan 1 1970 at 12:00 AM"},
                        {"next", json::array()}}));
  // February has no 31st, so the expression parses but has no next run.
  EXPECT_EQ(ok("schedules.preview", {{"when", cron("0 0 31 2 *")}}),
            json({{"error", "That never comes round."},
                  {"summary", "Cron 0 0 31 2 *"},
                  {"next", json::array()}}));
  // A timetable that is itself refused comes back as a normal result with an error text and an
  // empty summary, unlike the valid ones above that merely have no runs.
  EXPECT_EQ(ok("schedules.preview", {{"when", every(0)}}),
            json({{"error", "pick at least 1 minute"}, {"summary", ""}, {"next", json::array()}}));
  // The range has nothing after its dash, and the message quotes that empty end.
  EXPECT_EQ(
      ok("schedules.preview", {{"when", cron("0 0 * * mon-")}}),
      json({{"error", "\"\" isn't a valid weekday"}, {"summary", ""}, {"next", json::array()}}));
  // Leaving `when` out is an error of the call itself and not a preview with an error text.
  EXPECT_EQ(refused("schedules.preview", json::object()),
            json({{"code", -32602}, {"message", "missing field `when`"}}));
}

// The order is prompt, timetable, thread or agent, existing id, whether a run is still to come,
// then maxRuns and endsAt. Bad input gives -32602 and an unknown thread, agent or schedule -32004.
// An empty threadId or agentId counts as not given, but an empty id is looked up and not found.
TEST_F(ScheduleSocketTest, SaveRefusesInOrderWithExactTextsAndChangesNothing) {
  const int64_t past = now_ms() - 60'000;
  struct Case {
    json params;
    int code;
    std::string message;
  };
  const std::string a = m_agent;
  const std::vector<Case> cases = {
      // Each case also fails every later check, so the order shows.
      {{{"prompt", " \n\t"}, {"when", every(0)}}, -32602, "say what the agent should do each run"},
      {{{"prompt", "p"}, {"when", every(0)}}, -32602, "pick at least 1 minute"},
      {{{"prompt", "p"}, {"when", cron("0 0 * *")}},
       -32602,
       "a cron expression has 5 fields (minute hour day month weekday); \"0 0 * *\" has 4"},
      {{{"prompt", "p"}, {"when", once(past)}, {"threadId", ""}, {"agentId", ""}},
       -32602,
       "pick the agent that runs it"},
      // A thread wins over a good agent, and must exist.
      {{{"prompt", "p"}, {"when", once(past)}, {"threadId", "t-gone"}, {"agentId", a}},
       -32004,
       "that thread is gone"},
      {{{"prompt", "p"}, {"when", once(past)}, {"id", "s-none"}, {"agentId", "a-gone"}},
       -32004,
       "that agent is gone"},
      {{{"prompt", "p"}, {"when", once(past)}, {"id", "s-none"}, {"agentId", a}},
       -32004,
       "no schedule s-none"},
      {{{"prompt", "p"}, {"when", once(past)}, {"id", ""}, {"threadId", "t-1"}},
       -32004,
       "no schedule "},
      {{{"prompt", "p"}, {"when", once(past)}, {"agentId", a}, {"maxRuns", 0}},
       -32602,
       "that time has already passed"},
      {{{"prompt", "p"}, {"when", cron("0 0 31 2 *")}, {"agentId", a}, {"maxRuns", 0}},
       -32602,
       "that timetable never comes round"},
      {{{"prompt", "p"}, {"when", every(5)}, {"agentId", a}, {"maxRuns", 0}, {"endsAt", 1}},
       -32602,
       "let it run at least once"},
      {{{"prompt", "p"}, {"when", every(5)}, {"agentId", a}, {"maxRuns", 0}, {"enabled", false}},
       -32602,
       "let it run at least once"},
      {{{"prompt", "p"}, {"when", every(5)}, {"agentId", a}, {"endsAt", now_ms() + 60'000}},
       -32602,
       "it would end before its first run"},
      {{{"prompt", "p"}, {"when", every(5)}, {"agentId", a}, {"maxRuns", -1}},
       -32602,
       "invalid value: integer `-1`, expected u32"},
  };
  // Copied, because the title is added to the parameters below.
  for (Case c : cases) {
    // The title must be present but may be empty. Without it the reply would be the missing field
    // error checked after the loop, and not the one the case is about.
    c.params["title"] = "";
    EXPECT_EQ(refused("schedules.save", c.params), json({{"code", c.code}, {"message", c.message}}))
        << c.params;
  }
  EXPECT_EQ(refused("schedules.save", {{"prompt", "p"}, {"when", every(5)}}),
            json({{"code", -32602}, {"message", "missing field `title`"}}));
  EXPECT_EQ(ok("schedules.list"), json::array());
  // The first notification the watcher sees is that of the first change made.
  save();
  // Had a refused save sent a notification, its line would be read here first, carrying an empty
  // list that does not match the one schedule now stored.
  expect_change();
}

TEST_F(ScheduleSocketTest, SaveFillsDefaultsTrimsAndTellsEveryoneOncePerChange) {
  // The blank title is replaced by the first line of the prompt, trimmed. The wide space U+3000
  // counts as blank too, so cwd becomes null, and the empty threadId leaves the agent in charge.
  const json saved = save({{"title", " \t"},
                           {"prompt", "  Check the build \n and report back \n"},
                           {"cwd", " \u3000"},
                           {"projectId", ""},
                           {"threadId", ""},
                           {"stopWhen", "   "}});
  expect_change();
  const std::string id = saved["id"];
  EXPECT_EQ(id.size(), 26u);
  // 15 minutes are 900,000 ms. The difference is exact, so the daemon must use one reading of the
  // clock for both the creation time and the first run.
  EXPECT_EQ(saved["nextRunAt"].get<int64_t>() - saved["createdAt"].get<int64_t>(), 900'000);
  // Compares the whole object, so a member added to a schedule's JSON must be added here as well.
  // The id and the two times vary by run and are taken from the reply.
  EXPECT_EQ(saved, json({{"id", id},
                         {"title", "Check the build"},
                         {"prompt", "Check the build \n and report back"},
                         {"when", every(15)},
                         {"summary", "Every 15 minutes"},
                         {"agentId", m_agent},
                         {"cwd", nullptr},
                         {"projectId", nullptr},
                         {"threadId", nullptr},
                         {"threadTitle", nullptr},
                         {"enabled", true},
                         {"nextRunAt", saved["nextRunAt"]},
                         {"lastRunAt", nullptr},
                         {"lastStatus", nullptr},
                         {"lastError", nullptr},
                         {"lastThreadId", nullptr},
                         {"runCount", 0},
                         {"endsAt", nullptr},
                         {"maxRuns", nullptr},
                         {"stopWhen", nullptr},
                         {"ended", nullptr},
                         {"failStreak", 0},
                         {"createdAt", saved["createdAt"]}}));

  const std::string sixty(60, 'x');
  // The first line has 61 characters once the leading blank is gone, so it is cut to 60 and gets
  // an ellipsis.
  EXPECT_EQ(save({{"title", ""}, {"prompt", " " + sixty + "y\nmore"}})["title"], sixty + "\u2026");
  expect_change();
  // The blank and the carriage return are trimmed before the length is measured, which leaves
  // exactly 60 characters and no ellipsis.
  EXPECT_EQ(save({{"title", ""}, {"prompt", sixty + " \r\nmore"}})["title"], sixty);
  expect_change();

  // A thread wins over an agent; folders keep their blanks, stop conditions
  // do not.
  const json on_thread = save({{"title", " Nightly "},
                               {"threadId", "t-1"},
                               {"cwd", " /work "},
                               {"projectId", " p "},
                               {"stopWhen", " when it is green "},
                               {"endsAt", now_ms() + 86'400'000},
                               {"maxRuns", 4}});
  expect_change();
  EXPECT_EQ(on_thread["title"], "Nightly");
  // save() sent the agent along with the thread; it is dropped and not stored beside it.
  EXPECT_EQ(on_thread["agentId"], nullptr);
  EXPECT_EQ(on_thread["threadId"], "t-1");
  EXPECT_EQ(on_thread["threadTitle"], "Fix the flaky test");
  EXPECT_EQ(on_thread["cwd"], " /work ");
  EXPECT_EQ(on_thread["projectId"], " p ");
  EXPECT_EQ(on_thread["stopWhen"], "when it is green");
  EXPECT_EQ(on_thread["maxRuns"], 4);

  // A once drops its limits, so maxRuns 0 is no error there; a paused one
  // may lie in the past and has no next run.
  const int64_t soon = now_ms() + 3'600'000;
  // An endsAt of 1 is long past and would be refused on a repeating timetable; here it is dropped
  // together with maxRuns.
  const json single = save({{"when", once(soon)}, {"endsAt", 1}, {"maxRuns", 0}});
  expect_change();
  EXPECT_EQ(single["nextRunAt"], soon);
  EXPECT_EQ(single["endsAt"], nullptr);
  EXPECT_EQ(single["maxRuns"], nullptr);
  const json paused = save({{"when", once(1'000)}, {"enabled", false}});
  expect_change();
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["nextRunAt"], nullptr);

  // Enabled ones first, by next run; the paused one last.
  std::vector<std::string> order;
  for (const json& s : ok("schedules.list")) {
    order.push_back(s["title"].get<std::string>());
  }
  // This was the first of the 15-minute schedules to be saved, so its next run comes soonest; the
  // single run is an hour away.
  EXPECT_EQ(order.front(), "Check the build");
  EXPECT_EQ(order.back(), "t");

  // A thread deleted behind the schedule's back leaves no title.
  sql("DELETE FROM threads WHERE id = 't-1'");
  for (const json& s : ok("schedules.list")) {
    if (s["id"] == on_thread["id"]) {
      EXPECT_EQ(s["threadId"], "t-1");
      // The reply to the save still had the title, so it must follow the threads table at listing
      // time, while the schedule keeps its threadId.
      EXPECT_EQ(s["threadTitle"], nullptr);
    }
  }
}

TEST_F(ScheduleSocketTest, SavingAnExistingScheduleKeepsItsRunsAndCreationTime) {
  const json first = save({{"when", every(60)}});
  expect_change();
  const std::string id = first["id"];
  // Puts the schedule in the state of one that ended after three runs, with values such as 42 and
  // 123 that a save could not produce by itself.
  sql(
      fmt::format("UPDATE schedules SET run_count = 3, last_status = 'done', last_run_at = 123, "
                  "last_thread_id = 't-9', fail_streak = 2, ended = 'Ran 3 times', enabled = 0, "
                  "next_run_at = NULL, created_at = 42 WHERE id = '{}'",
                  id));

  // Saved paused, it stays ended; its runs and creation time stay.
  const json paused = save({{"id", id}, {"title", "renamed"}, {"enabled", false}});
  expect_change();
  EXPECT_EQ(paused["title"], "renamed");
  EXPECT_EQ(paused["ended"], "Ran 3 times");
  EXPECT_EQ(paused["runCount"], 3);
  EXPECT_EQ(paused["lastStatus"], "done");
  EXPECT_EQ(paused["lastRunAt"], 123);
  EXPECT_EQ(paused["lastThreadId"], "t-9");
  EXPECT_EQ(paused["createdAt"], 42);
  // Saving clears the count of failures, which was 2, even though the schedule stays paused and
  // ended.
  EXPECT_EQ(paused["failStreak"], 0);

  // The limit must be above the runs already made: with 3 behind it, 3 is refused and 4 is
  // accepted below. This spells out the parameters because save() expects success.
  EXPECT_EQ(refused("schedules.save", {{"id", id},
                                       {"title", "t"},
                                       {"prompt", "p"},
                                       {"when", every(60)},
                                       {"agentId", m_agent},
                                       {"maxRuns", 3}}),
            json({{"code", -32602},
                  {"message", "it has run 3 times already; allow more runs than that"}}));
  // `enabled` is left out and defaults to true, so this save also resumes the schedule and clears
  // the reason it ended.
  const json again = save({{"id", id}, {"maxRuns", 4}});
  expect_change();
  EXPECT_EQ(again["enabled"], true);
  EXPECT_EQ(again["ended"], nullptr);
  EXPECT_EQ(again["runCount"], 3);
  EXPECT_EQ(again["createdAt"], 42);
  // Saving with an id changes that row and adds no second one.
  EXPECT_EQ(ok("schedules.list").size(), 1u);
}

TEST_F(ScheduleSocketTest, PausesResumesAndDeletes) {
  const std::string id = save()["id"];
  expect_change();
  const json paused = ok("schedules.enable", {{"scheduleId", id}, {"enabled", false}});
  expect_change();
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["nextRunAt"], nullptr);

  // An ended schedule: pausing keeps its reason; resuming checks its limits.
  sql(fmt::format(
      "UPDATE schedules SET run_count = 3, max_runs = 3, ended = 'Ran 3 times', fail_streak = 1 "
      "WHERE id = '{}'",
      id));
  EXPECT_EQ(ok("schedules.enable", {{"scheduleId", id}, {"enabled", false}})["ended"],
            "Ran 3 times");
  // The schedule was already paused, yet pausing it again still sends a notification that has to
  // be read.
  expect_change();
  const json resume = {{"scheduleId", id}, {"enabled", true}};
  // A refused resume changes nothing, so no expect_change() follows it or the refusal below.
  EXPECT_EQ(refused("schedules.enable", resume),
            json({{"code", -32602}, {"message", "it has used all 3 runs; edit it to allow more"}}));
  // Raising the limit to 5 gets past the check on runs, so the end date is the one that fails now.
  sql(fmt::format("UPDATE schedules SET max_runs = 5, ends_at = 1 WHERE id = '{}'", id));
  EXPECT_EQ(refused("schedules.enable", resume),
            json({{"code", -32602},
                  {"message", "its end date has passed; edit it to pick a later one"}}));
  sql(fmt::format("UPDATE schedules SET ends_at = NULL WHERE id = '{}'", id));
  // The next run is counted from the moment of resuming and not from the old grid, so it falls
  // 900,000 ms after a time between these two readings.
  const int64_t before = now_ms();
  const json resumed = ok("schedules.enable", resume);
  const int64_t after = now_ms();
  expect_change();
  EXPECT_EQ(resumed["enabled"], true);
  EXPECT_EQ(resumed["ended"], nullptr);
  EXPECT_EQ(resumed["failStreak"], 0);
  EXPECT_GE(resumed["nextRunAt"].get<int64_t>(), before + 900'000);
  EXPECT_LE(resumed["nextRunAt"].get<int64_t>(), after + 900'000);

  // The doubled braces are fmt's escape for single ones; the stored text is
  // {"kind":"once","at":1000}. The schedule is enabled at this point, so the check on a passed
  // time applies even when there is nothing to resume.
  sql(fmt::format(
      R"(UPDATE schedules SET when_json = '{{"kind":"once","at":1000}}' WHERE id = '{}')", id));
  EXPECT_EQ(
      refused("schedules.enable", resume),
      json({{"code", -32602}, {"message", "that time has passed; edit it to pick a new one"}}));
  EXPECT_EQ(refused("schedules.enable", {{"scheduleId", "s-x"}, {"enabled", true}}),
            json({{"code", -32004}, {"message", "no schedule s-x"}}));

  const json deleted = call(*m_client, "schedules.delete", {{"scheduleId", id}});
  EXPECT_EQ(deleted["result"], nullptr) << deleted;
  // The list sent along is empty by now, as this was the only schedule.
  expect_change();
  EXPECT_EQ(refused("schedules.delete", {{"scheduleId", id}}),
            json({{"code", -32004}, {"message", "no schedule " + id}}));
  EXPECT_EQ(refused("schedules.run", {{"scheduleId", id}}),
            json({{"code", -32004}, {"message", "no schedule " + id}}));
  // Only the changes above were told: the next one is the next change.
  save();
  expect_change();
}

// Lays out a Hermes home with a jobs file of its own and three profiles, then checks how sparse,
// odd and broken entries are shown. The profile folders are made out of name order so that the
// sorting shows.
TEST_F(ScheduleSocketTest, ListsHermesCronJobsOfTheHomeAndEachProfile) {
  const auto hermes = hermes_home();
  for (const char* folder :
       {"cron", "profiles/work/cron", "profiles/ops/cron", "profiles/zeta/cron"}) {
    std::filesystem::create_directories(hermes / folder);
  }
  // The first job has most members filled in. The second has no name and no prompt, so its name
  // and task must come from fallbacks.
  write_file(hermes / "cron/jobs.json", R"({"jobs": [
      {"id": "h1", "name": "Morning news", "schedule": {"kind": "cron", "expr": "0 9 * * *"},
       "prompt": "summarise the news", "next_run_at": "2025-03-04T09:05:00+01:00",
       "last_status": "ok", "deliver": "telegram"},
      {"id": "h2", "schedule": {"kind": "interval", "display": "every 2h"},
       "state": "paused", "no_agent": true, "script": "backup.sh"}]})");
  write_file(hermes / "profiles/work/cron/jobs.json",
             R"({"jobs": [{"id": "w1", "skill": "triage", "schedule_display": "hourly"}]})");
  // An entry that is not even an object still has to appear as a job, with fallback texts.
  write_file(hermes / "profiles/ops/cron/jobs.json", R"({"jobs": [1]})");
  // Neither a file beside the profiles nor a half-written jobs file gives jobs.
  write_file(hermes / "profiles/notes.txt", "x");
  write_file(hermes / "profiles/zeta/cron/jobs.json", R"({"jobs": [{"id": )");
  // Two jobs from the home and one each from ops and work make four; zeta's file breaks off in the
  // middle and adds none.
  const json jobs = ok("schedules.external");
  ASSERT_EQ(jobs.size(), 4u) << jobs;
  // Jobs from the home itself come first, under the profile name default. 09:05 at +01:00 is 08:05
  // UTC, which gives the nextRunAt below. The file states neither enabled nor state, so true and
  // scheduled are the defaults.
  EXPECT_EQ(jobs[0], json({{"source", "hermes"},
                           {"profile", "default"},
                           {"id", "h1"},
                           {"name", "Morning news"},
                           {"summary", "Daily at 9:00 AM"},
                           {"enabled", true},
                           {"state", "scheduled"},
                           {"nextRunAt", 1741075500000},
                           {"lastRunAt", nullptr},
                           {"lastStatus", "ok"},
                           {"lastError", nullptr},
                           {"task", "summarise the news"},
                           {"deliver", "telegram"}}));
  // The display text in the file is used as it stands for this interval.
  EXPECT_EQ(jobs[1]["summary"], "every 2h");
  // The file has no enabled member here; a state of paused is enough to turn it off.
  EXPECT_EQ(jobs[1]["enabled"], false);
  // With no_agent set there is no prompt to show, so the task names the script.
  EXPECT_EQ(jobs[1]["task"], "Runs backup.sh");
  EXPECT_EQ(jobs[1]["name"], "Hermes job");
  // Profiles in name order.
  EXPECT_EQ(jobs[2]["profile"], "ops");
  EXPECT_EQ(jobs[2]["summary"], "Custom timetable");
  EXPECT_EQ(jobs[3]["profile"], "work");
  EXPECT_EQ(jobs[3]["task"], "Skill: triage");
  // The text can also stand on the job itself as schedule_display, without a schedule object.
  EXPECT_EQ(jobs[3]["summary"], "hourly");
  // A jobs file that cannot be parsed does not fail the call or hide the other profiles; its path
  // in the log is the sign that it was skipped.
  EXPECT_NE(log().find("hermes cron " + (hermes / "profiles/zeta/cron/jobs.json").string() + ": "),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace zavd
