// The coordinator's schedule tools: typed times in New York (where the
// clocks jump), the row the model reads, and what schedule_task and
// update_schedule save, through the schedule operations on a real store.
#include "zavd/mcp/schedule_tools.hpp"

#include "live/feed_fixture.hpp"
#include "state/land_after_store_call.hpp"
#include "zavd/cron/cron.hpp"
#include "zavd/cron/local_time.hpp"
#include "zavd/mcp/endpoint.hpp"
#include "zavd/mcp/tools.hpp"
#include "zavd/schedules/scheduler_state.hpp"
#include "zavd/schedules/schedules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <variant>

namespace {

namespace json = zav_protocol::json;
namespace types = zav_protocol::types;
using zavd::mcp::ToolError;
using zavd::mcp::ToolOutcome;

// Milliseconds of a UTC date-time.
int64_t utc(int64_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
            uint32_t ms = 0) {
  // The date must exist, as the optional is dereferenced unchecked. 14:05 adds 14 * 3600 + 5 * 60
  // = 50'700 seconds to the start of its day. The signed 64-bit day count comes first, so the sum
  // is widened before it is multiplied by 1000.
  return (*zavd::cron::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60) *
             1000 +
         ms;
}

// Expected texts go through the daemon's own formatter, so the tests fix which instant is shown
// and leave its wording to human_time. The result depends on the TZ in force.
std::string local_text(int64_t ms) {
  return zavd::cron::human_time(*zavd::cron::local_date_time(ms));
}

// TZ is process-wide: set before the fixture's threads start, restored after
// they stopped (a base class constructed first and destroyed last).
class NewYork {
 public:
  // Copies the old value into a string before setenv, because the pointer from getenv may no
  // longer be good after it.
  NewYork() {
    if (const char* tz = std::getenv("TZ")) {
      m_saved = tz;
    }
    setenv("TZ", "America/New_York", 1);
    // Makes the C library read TZ again; the destructor has to do the same after putting the old
    // value back.
    tzset();
  }
  ~NewYork() {
    if (m_saved) {
      setenv("TZ", m_saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore TZ a second time, and possibly while the first object still needs New
  // York.
  NewYork(const NewYork&) = delete;
  NewYork& operator=(const NewYork&) = delete;

 private:
  // Empty when TZ wasn't set, in which case it has to be removed again; setting it to an empty
  // string would not be the same.
  std::optional<std::string> m_saved;
};

// A plain member is enough for the zone here, since this fixture starts no threads.
class ParseLocalTimeTest : public ::testing::Test {
 protected:
  NewYork m_zone;
};

TEST_F(ParseLocalTimeTest, ReadsOffsetsAndLocalFormsAroundTheJumps) {
  // Local forms take New York's offset on that date: 09:05 is 14:05 UTC in March and 13:05 in
  // July. An offset in the text wins over the zone, so 09:05+01:30 is 07:35 UTC. Fractions are cut
  // to milliseconds, .123987 to 123, and half a second before 1970 is -500. On 2026-11-01 the
  // local time 01:30 happens at 05:30 and 06:30 UTC; on 2026-03-08 the clock goes from 02:00 to
  // 03:00, which is 07:00 UTC.
  const std::pair<const char*, int64_t> read[] = {
      // One local minute in each local form (EST, five hours behind).
      {"2026-03-04 09:05", utc(2026, 3, 4, 14, 5)},
      {"2026-03-04T09:05", utc(2026, 3, 4, 14, 5)},
      {"2026-03-04 09:05:00", utc(2026, 3, 4, 14, 5)},
      {"2026-03-04T09:05:00", utc(2026, 3, 4, 14, 5)},
      {"2026-07-04 09:05", utc(2026, 7, 4, 13, 5)},
      // RFC 3339 names its own instant.
      {"2026-03-04T09:05:00Z", utc(2026, 3, 4, 9, 5)},
      {"2026-03-04t09:05:00z", utc(2026, 3, 4, 9, 5)},
      {"2026-03-04 09:05:00+01:30", utc(2026, 3, 4, 7, 35)},
      {"2026-03-04T09:05:00.123987-05:00", utc(2026, 3, 4, 14, 5, 123)},
      {"1969-12-31T23:59:59.5Z", -500},
      // The fall-back fold: the later instant, unless an offset says otherwise.
      {"2026-11-01 01:30", utc(2026, 11, 1, 6, 30)},
      {"2026-11-01T01:30:00-04:00", utc(2026, 11, 1, 5, 30)},
      {"2026-03-08 03:00", utc(2026, 3, 8, 7, 0)},
  };
  for (const auto& [text, ms] : read) {
    const auto got = zavd::mcp::parse_local_time(text);
    // The text of the error is fetched when the assertion has failed, and then got does hold a
    // ToolError.
    ASSERT_TRUE(std::holds_alternative<int64_t>(got))
        << text << ": " << std::get<ToolError>(got).text;
    EXPECT_EQ(std::get<int64_t>(got), ms) << text;
  }

  // Two kinds of refusal. A well-formed time inside the spring jump is named as one that doesn't
  // exist; the rest is unreadable, with the format to use. Unreadable covers a date alone, 30
  // February, an hour of 24, a Z without seconds, a lower-case t in a local form and an offset
  // hour of one digit.
  const std::pair<const char*, const char*> refused[] = {
      {"2026-03-08 02:30", "2026-03-08 02:30 doesn't exist here (a daylight-saving jump)"},
      {"2026-03-08T02:00:00", "2026-03-08T02:00:00 doesn't exist here (a daylight-saving jump)"},
      {"4 March 9:05", "couldn't read the time \"4 March 9:05\"; use YYYY-MM-DD HH:MM"},
      {"2026-03-04", "couldn't read the time \"2026-03-04\"; use YYYY-MM-DD HH:MM"},
      {"2026-03-04 09:05Z", "couldn't read the time \"2026-03-04 09:05Z\"; use YYYY-MM-DD HH:MM"},
      {"2026-02-30 09:05", "couldn't read the time \"2026-02-30 09:05\"; use YYYY-MM-DD HH:MM"},
      {"2026-03-04t09:05", "couldn't read the time \"2026-03-04t09:05\"; use YYYY-MM-DD HH:MM"},
      {"2026-03-04T09:05:00+5:00",
       "couldn't read the time \"2026-03-04T09:05:00+5:00\"; use YYYY-MM-DD HH:MM"},
      {"2026-03-04T24:00:00Z",
       "couldn't read the time \"2026-03-04T24:00:00Z\"; use YYYY-MM-DD HH:MM"},
  };
  for (const auto& [text, error] : refused) {
    const auto got = zavd::mcp::parse_local_time(text);
    ASSERT_TRUE(std::holds_alternative<ToolError>(got)) << text;
    // The message repeats the text as typed, so the model can see which of its arguments was
    // meant.
    EXPECT_EQ(std::get<ToolError>(got).text, error);
  }
}

TEST_F(ParseLocalTimeTest, ScheduleRowShowsEveryFieldForPeople) {
  // 09:05 in New York; the ages in the row are counted from here.
  const int64_t now = utc(2026, 3, 4, 14, 5);
  types::Schedule s;
  s.id = "sch-1";
  s.title = "Nightly";
  // 100 characters over what a row shows of a prompt, so the row must clip it to 600 and add the
  // ellipsis.
  s.prompt = std::string(700, 'p');
  s.summary = "Every day at 9:00 AM";
  // Shown the other way round, as paused: true. The next run is still shown, because the row
  // reports what the schedule holds.
  s.enabled = false;
  s.thread_id = "t-1";
  s.cwd = "/work";
  s.next_run_at = utc(2026, 3, 5, 14, 0);
  s.last_run_at = now - 60'000;
  s.last_status = types::ScheduleRunStatus::failed;
  s.last_error = "it broke";
  s.last_thread_id = "t-1";
  s.ends_at = utc(2026, 12, 1, 14, 0);
  s.max_runs = 9;
  s.run_count = 4;
  // The row takes run_count and ended as stored and doesn't compare them: 4 runs so far stand
  // beside "Ran 3 times".
  s.stop_when = "all green";
  s.ended = "Ran 3 times";
  s.fail_streak = 2;
  // The whole object is compared, so a field that is added, renamed or dropped in the row has to
  // be changed here too.
  EXPECT_EQ(zavd::mcp::schedule_row(s, now),
            (json::Value{{"schedule_id", "sch-1"},
                         {"title", "Nightly"},
                         {"when", "Every day at 9:00 AM"},
                         {"paused", true},
                         {"next_run", local_text(utc(2026, 3, 5, 14, 0))},
                         {"runs_in", "the same thread each time"},
                         {"thread_id", "t-1"},
                         {"agent_id", nullptr},
                         {"folder", "/work"},
                         {"last_run", "1m ago"},
                         {"last_status", "failed"},
                         {"last_error", "it broke"},
                         {"last_thread_id", "t-1"},
                         {"until", local_text(utc(2026, 12, 1, 14, 0))},
                         {"max_runs", 9},
                         {"runs_so_far", 4},
                         {"stop_when", "all green"},
                         {"finished", "Ran 3 times"},
                         {"failures_in_a_row", 2},
                         {"prompt", std::string(600, 'p') + " …"}}));

  // The other end of the range: the optional fields stay unset, and an agent is given in place of
  // a thread.
  types::Schedule fresh;
  fresh.id = "sch-2";
  fresh.prompt = std::string(600, 'q');
  fresh.agent_id = "a-1";
  fresh.enabled = true;
  const json::Value row = zavd::mcp::schedule_row(fresh, now);
  // The same 20 keys as in a full row. What is unset is written as null and not left out, so the
  // model can see that the field exists.
  EXPECT_EQ(row.size(), 20u);
  // Exactly 600 characters are not clipped.
  EXPECT_EQ(row["prompt"], std::string(600, 'q'));
  // Decided by thread_id: with a thread, runs go on in it; without one, a run gets a new thread.
  EXPECT_EQ(row["runs_in"], "a new thread each time");
  for (const char* key : {"next_run", "last_run", "last_status", "last_thread_id", "until",
                          "max_runs", "stop_when", "finished", "thread_id", "folder"}) {
    EXPECT_EQ(row[key], nullptr) << key;
  }
}

// The tools over a real store, the caller's own conversation a stored thread.
class ScheduleToolsTest : private NewYork, public zav_test::FeedTest {
 protected:
  // Stores the caller's thread, registers a live session under the same id for key k1, and saves
  // one agent. The session's id being that of a stored thread is what lets a tool save a schedule
  // for "this".
  ScheduleToolsTest() {
    m_own = store_thread("own").id;
    registry().add_tool_key("k1", registry().get_or_insert(m_own, types::ImportSource::pi));
    zav_protocol::params::AgentSaveParams params;
    params.name = "Builder";
    params.harness = types::Harness::pi;
    m_builder = save_agent(params).id;
  }

  // Calls a tool by name as the endpoint would, but gets its value or ToolError before it is
  // shaped as a result. The arguments are JSON text, so a case can hold numbers and types as a
  // model might send them.
  ToolOutcome tool(std::string name, const std::string& arguments = "{}") {
    return run(zavd::mcp::call_tool(m_call, std::move(name), json::Value::parse(arguments)));
  }
  // A success is turned into text as well, so a case that should have failed shows the value it
  // got instead of throwing.
  static std::string error_of(const ToolOutcome& outcome) {
    const auto* error = std::get_if<ToolError>(&outcome);
    return error ? error->text : "no error: " + std::get<json::Value>(outcome).dump();
  }
  // ADD_FAILURE because the ASSERT macros need a function that returns void. The test fails but
  // goes on with a null value.
  static json::Value value_of(const ToolOutcome& outcome) {
    if (const auto* error = std::get_if<ToolError>(&outcome)) {
      ADD_FAILURE() << "tool failed: " << error->text;
      return nullptr;
    }
    return std::get<json::Value>(outcome);
  }
  // Reads the store afresh on each call, so what it returns doesn't follow later changes.
  std::vector<types::Schedule> saved() { return run(list_all(m_state)); }
  // Result has no default value, which a future needs.
  static boost::asio::awaitable<std::vector<types::Schedule>> list_all(
      std::shared_ptr<zavd::state::AppState> state) {
    auto listed = co_await zavd::schedules::list(std::move(state));
    EXPECT_TRUE(listed.ok());
    co_return listed.ok() ? *listed : std::vector<types::Schedule>();
  }

  std::string m_own;
  std::string m_builder;
  // Made from the base fixture's m_state, which exists by the time this member is initialised.
  zavd::mcp::ToolCall m_call{"k1", "", m_state};
};

TEST_F(ScheduleToolsTest, RefusalsComeInOrderAndSaveNothing) {
  // Taken once, and the limit below is worked out from it; the tool has to read the same time for
  // the last minute to be exact.
  const int64_t now = m_clock->wall_ms();
  // The largest number of minutes whose end still fits into int64_t milliseconds. The division
  // rounds down, so one minute more overflows.
  const uint64_t most_minutes =
      static_cast<uint64_t>((std::numeric_limits<int64_t>::max() - now) / 60'000);
  // Many cases hold two mistakes, and the text shows which is found first. For schedule_task the
  // time comes before the agent; agent, project and until come before the prompt; the save's own
  // checks come last. A number in a string, a negative number, 15.0 and a blank cron count as not
  // given, so they lead to "say when" and not to an error of their own. every_minutes of 0 is a
  // given value, and it is the save that refuses it.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"update_schedule", R"({"schedule_id":"  ","paused":true})", "schedule_id is required"},
      {"update_schedule", R"({"schedule_id":"nope"})",
       "no schedule nope; list_schedules shows them"},
      {"delete_schedule", R"({})", "schedule_id is required"},
      {"run_schedule_now", R"({"schedule_id":5})", "schedule_id is required"},
      {"schedule_task", R"({"prompt":"p","agent":"nobody"})",
       "say when: cron, every_minutes, at or in_minutes"},
      {"schedule_task", R"({"every_minutes":"15","in_minutes":-5,"cron":" ","prompt":"p"})",
       "say when: cron, every_minutes, at or in_minutes"},
      {"schedule_task", R"({"every_minutes":15.0,"prompt":"p"})",
       "say when: cron, every_minutes, at or in_minutes"},
      {"schedule_task", R"({"at":"4 March 9:05","prompt":"p"})",
       "couldn't read the time \"4 March 9:05\"; use YYYY-MM-DD HH:MM"},
      {"schedule_task", R"({"at":" 2026-03-08 02:30 ","prompt":"p"})",
       "2026-03-08 02:30 doesn't exist here (a daylight-saving jump)"},
      {"schedule_task", fmt::format(R"({{"in_minutes":{},"prompt":"p"}})", most_minutes + 1),
       "in_minutes is too large"},
      {"schedule_task", R"({"in_minutes":18446744073709551615,"prompt":"p"})",
       "in_minutes is too large"},
      {"schedule_task", R"({"every_minutes":15,"agent":"nobody","thread_id":"t"})",
       "no agent called nobody; list_agents shows them"},
      {"schedule_task", R"({"every_minutes":15,"agent":"builder","project":"nope"})",
       "no project called nope; list_projects shows them"},
      {"schedule_task", R"({"every_minutes":15,"agent":"builder","until":"2026-03-08 02:59"})",
       "2026-03-08 02:59 doesn't exist here (a daylight-saving jump)"},
      {"schedule_task", R"({"every_minutes":15,"agent":"builder","prompt":" "})",
       "prompt is required"},
      // The save's own checks answer last.
      {"schedule_task", R"({"every_minutes":0,"agent":"builder","prompt":"p"})",
       "pick at least 1 minute"},
      {"schedule_task", R"({"every_minutes":15,"thread_id":"gone","prompt":"p"})",
       "that thread is gone"},
      {"delete_schedule", R"({"schedule_id":"nope"})", "no schedule nope"},
  };
  for (const auto& [name, arguments, text] : cases) {
    EXPECT_EQ(error_of(tool(name, arguments)), text) << name << " " << arguments;
  }
  // Covers the cases that got as far as the save, too.
  EXPECT_TRUE(saved().empty());

  // The last minute that still fits is no overflow.
  const auto last = tool("schedule_task", fmt::format(R"({{"in_minutes":{},"agent":"builder",)"
                                                      R"("prompt":"p"}})",
                                                      most_minutes));
  ASSERT_FALSE(std::holds_alternative<ToolError>(last)) << error_of(last);
  ASSERT_EQ(saved().size(), 1u);
  // The product can't overflow, because most_minutes was derived from the room that is left above
  // now.
  EXPECT_EQ(saved()[0].when, (types::ScheduleWhen{types::ScheduleWhen::Once{
                                 now + static_cast<int64_t>(most_minutes) * 60'000}}));
}

TEST_F(ScheduleToolsTest, TaskSavesWhatItNamesAndUpdatesChangeOnlyThat) {
  const std::string long_prompt(700, 'x');
  // Texts are given with blanks around them to show that they are trimmed before they are saved.
  // Cron is looked at before at: the unreadable "at" would be an error if it were used, and here
  // it is passed over.
  const json::Value row =
      value_of(tool("schedule_task", json::Value{{"title", "  Nightly  "},
                                                 {"prompt", "  " + long_prompt + " "},
                                                 {"cron", "0 9 * * 1-5"},
                                                 {"at", "not a time"},
                                                 {"agent", "builder"},
                                                 {"folder", " /work/app "},
                                                 {"max_runs", 3},
                                                 {"stop_when", "  all green "},
                                                 {"until", "2026-12-01 09:00"}}
                                         .dump()));
  // The field count is settled first, so the lookups below work on a real row.
  ASSERT_EQ(row.size(), 20u) << row;
  const std::string id = row["schedule_id"];
  ASSERT_EQ(saved().size(), 1u);
  // A copy of the element, since the vector from saved() is a temporary.
  const auto stored = saved()[0];
  EXPECT_EQ(stored.when, (types::ScheduleWhen{types::ScheduleWhen::Cron{"0 9 * * 1-5"}}));
  // The store has all 700 characters; just the row is clipped to 600.
  EXPECT_EQ(stored.prompt, long_prompt);
  // What the scheduler works out, the summary and the next run, is taken from the stored schedule.
  // The rest is spelled out: 09:00 on 1 December is 14:00 UTC, and the agent's name has become its
  // id.
  EXPECT_EQ(row, (json::Value{{"schedule_id", id},
                              {"title", "Nightly"},
                              {"when", stored.summary},
                              {"paused", false},
                              {"next_run", local_text(*stored.next_run_at)},
                              {"runs_in", "a new thread each time"},
                              {"thread_id", nullptr},
                              {"agent_id", m_builder},
                              {"folder", "/work/app"},
                              {"last_run", nullptr},
                              {"last_status", nullptr},
                              {"last_error", nullptr},
                              {"last_thread_id", nullptr},
                              {"until", local_text(utc(2026, 12, 1, 14, 0))},
                              {"max_runs", 3},
                              {"runs_so_far", 0},
                              {"stop_when", "all green"},
                              {"finished", nullptr},
                              {"failures_in_a_row", 0},
                              {"prompt", std::string(600, 'x') + " …"}}));

  // Pausing changes that alone.
  json::Value paused = value_of(tool(
      "update_schedule", json::Value{{"schedule_id", " " + id + " "}, {"paused", true}}.dump()));
  // The id was sent with blanks around it and still found its schedule.
  EXPECT_EQ(paused["paused"], true);
  // A paused schedule has no next run.
  EXPECT_EQ(paused["next_run"], nullptr);
  // Starts from the first row and changes the two fields that pausing touches, so a change in
  // another field makes the comparison fail.
  json::Value unchanged = row;
  unchanged["paused"] = true;
  unchanged["next_run"] = nullptr;
  EXPECT_EQ(paused, unchanged);

  // Blank texts and a zero clear; "this" is the caller's thread, which drops the agent.
  json::Value cleared = value_of(tool("update_schedule", json::Value{{"schedule_id", id},
                                                                     {"until", " "},
                                                                     {"max_runs", 0},
                                                                     {"stop_when", ""},
                                                                     {"thread_id", "this"}}
                                                             .dump()));
  EXPECT_EQ(cleared["until"], nullptr);
  EXPECT_EQ(cleared["max_runs"], nullptr);
  EXPECT_EQ(cleared["stop_when"], nullptr);
  // "this" is saved as the real id of the caller's thread, found through key k1.
  EXPECT_EQ(cleared["thread_id"], m_own);
  EXPECT_EQ(cleared["agent_id"], nullptr);
  EXPECT_EQ(cleared["runs_in"], "the same thread each time");
  // Fields the update didn't name stay as they were, the pause included.
  EXPECT_EQ(cleared["paused"], true);
  EXPECT_EQ(cleared["title"], "Nightly");
  EXPECT_EQ(cleared["folder"], "/work/app");

  // An agent, by its name in another case, drops the thread again.
  json::Value by_agent = value_of(tool(
      "update_schedule",
      json::Value{{"schedule_id", id}, {"agent", "BUILDER"}, {"in_minutes", 5}, {"paused", false}}
          .dump()));
  EXPECT_EQ(by_agent["agent_id"], m_builder);
  // Agent and thread exclude each other, so naming one clears the other, in both directions.
  EXPECT_EQ(by_agent["thread_id"], nullptr);
  EXPECT_EQ(by_agent["runs_in"], "a new thread each time");
  // in_minutes replaces the cron rule by a single run: 5 minutes are 300'000 ms from the clock's
  // present time.
  EXPECT_EQ(saved()[0].when,
            (types::ScheduleWhen{types::ScheduleWhen::Once{m_clock->wall_ms() + 300'000}}));

  // The list carries the current local time.
  const json::Value listed = value_of(tool("list_schedules"));
  // The listed row equals the one the last update returned, so both tools describe a schedule in
  // the same way.
  EXPECT_EQ(listed, (json::Value{{"now", local_text(m_clock->wall_ms())},
                                 {"schedules", json::Value::array({by_agent})}}));
  EXPECT_EQ(value_of(tool("delete_schedule", json::Value{{"schedule_id", id}}.dump())), "Deleted.");
  EXPECT_TRUE(saved().empty());
}

TEST_F(ScheduleToolsTest, AnUpdateKeepsWhatTheOwnerSavedWhileItWasMade) {
  // The tool reads the schedule, then the owner saves a new prompt, then the
  // tool saves the title it was asked for: both changes stand.
  const json::Value row = value_of(tool(
      "schedule_task", R"({"title":"Ping","every_minutes":60,"agent":"builder","prompt":"p"})"));
  const std::string id = row["schedule_id"];
  zav_test::LandAfterStoreCall landed(*m_state, 1, [&]() -> boost::asio::awaitable<void> {
    // The owner's save carries the full schedule with the old title. If the tool wrote back the
    // copy it had read, the prompt would be "p" again; if the owner's save came last, the title
    // would still be "Ping".
    zav_protocol::params::ScheduleSaveParams owner;
    owner.id = id;
    owner.title = "Ping";
    owner.prompt = "the owner's new prompt";
    owner.when = types::ScheduleWhen{types::ScheduleWhen::Every{60}};
    owner.agent_id = m_builder;
    // The coroutine's own reference to the state, which it can give away to save.
    auto state = m_state;
    (void)co_await zavd::schedules::save(std::move(state), std::move(owner));
  });
  const json::Value updated =
      value_of(tool("update_schedule", json::Value{{"schedule_id", id}, {"title", "Pong"}}.dump()));
  // Shows that the owner's save really came in between; without it the checks below would not be
  // about two overlapping changes.
  ASSERT_TRUE(landed.fired());
  EXPECT_EQ(updated["title"], "Pong");
  // Both saves name the same id, so they change one schedule and don't add a second.
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].title, "Pong");
  EXPECT_EQ(saved()[0].prompt, "the owner's new prompt");
}

TEST_F(ScheduleToolsTest, RunNowStartsARunOnceAtATime) {
  // The run's thread is a stand-in: this is about the tool, not the run.
  std::atomic<int> starts{0};
  // Stands between the scheduler and real threads: a start is counted and answered with a made-up
  // thread id.
  zavd::schedules::RunSender sender;
  // Holds a reference to starts, which is therefore declared before the sender and must outlive
  // the runs started here. It is atomic because the coroutine may run on another thread than the
  // test.
  sender.start = [&starts](zav_protocol::params::ThreadStartParams)
      -> boost::asio::awaitable<zav_core::Result<std::string>> {
    ++starts;
    co_return std::string("thr-1");
  };
  m_state->schedules().set_sender(std::move(sender));
  const json::Value row = value_of(tool(
      "schedule_task", R"({"title":"Ping","every_minutes":60,"agent":"builder","prompt":"p"})"));
  const std::string arguments = json::Value{{"schedule_id", row["schedule_id"]}}.dump();
  EXPECT_EQ(value_of(tool("run_schedule_now", arguments)), "Started a run of \"Ping\".");
  // Nothing in this test ends the first run, so the schedule still counts as running and a second
  // start is refused.
  EXPECT_EQ(error_of(tool("run_schedule_now", arguments)), "it's running already");
  // The tool may answer before the sender is reached, so the count is waited for and not read at
  // once.
  EXPECT_TRUE(eventually([&] { return starts == 1; }));
}

// Goes through post and not through tool(), as the text form is made by the endpoint.
TEST_F(ScheduleToolsTest, TheEndpointWritesRowsAsIndentedJson) {
  const auto answer =
      run(zavd::mcp::post(m_state, std::string("Bearer k1"),
                          R"({"id":1,"method":"tools/call","params":{"name":"list_schedules"}})"));
  const auto text = nlohmann::json::parse(answer.body)["result"]["content"][0]["text"];
  // The answer itself is compact JSON, but the value inside its text item is indented by two
  // blanks, with an empty list on one line. dump() puts the local time in quotes and escapes it as
  // JSON would.
  EXPECT_EQ(text, "{\n  \"now\": " + json::Value(local_text(m_clock->wall_ms())).dump() +
                      ",\n  \"schedules\": []\n}");
}

}  // namespace
