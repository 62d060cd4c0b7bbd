/*
 * Pins the JSON forms of schedules, terminals, dev servers, import and doctor reports, pairing
 * data and the commands file. The compact() helper checks values built by to_value(), whose keys
 * print in byte order, while pretty() checks write_json(), which keeps declared order and indents
 * by two spaces. TerminalInfo and DoctorReport go through both paths, so a new member has to be
 * added to both expected texts. The commands file tests also run the other way, from text to
 * records, and fix which inputs are accepted and which error each bad one gives.
 */
#include "protocol/results.hpp"

#include "protocol/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace zav_protocol::types {
namespace {

std::string compact(const json::Value& value) { return json::to_compact(value); }

// Works for any record with a write_json() that accepts a json::Writer. The writer is local, so
// each call starts from an empty text and take() hands back just that record.
template <typename Record>
std::string pretty(const Record& record) {
  json::Writer out(json::Layout::pretty);
  record.write_json(out);
  return out.take();
}

// A schedule that continues an existing thread: thread_id is set and agent_id is not. The last-run
// members and the run counter stay at their defaults, which gives the nulls and the zero runCount
// in the expected text.
Schedule never_run_continuation() {
  Schedule s;
  s.id = "s1";
  s.title = "Daily";
  s.prompt = "go";
  // The inner braces pick the cron form of ScheduleWhen, which prints as an object with its
  // expression in "expr" and the form's name in "kind".
  s.when = ScheduleWhen{ScheduleWhen::Cron{"0 9 * * *"}};
  s.summary = "at 09:00";
  s.thread_id = "t1";
  s.thread_title = "Fix";
  s.enabled = true;
  s.next_run_at = 100;
  s.created_at = 1;
  return s;
}

// The initialiser is positional, in the order that write_json() prints: id, kind, title, thread,
// cwd, command, pid, state, exit code, columns, rows, creation time. Moving a member in the struct
// would shift these values. The two nullopts are the thread and the exit code, as the shell is
// still running.
TerminalInfo running_shell() {
  return TerminalInfo{
      "term1", TerminalKind::shell,    "zsh",        std::nullopt, "/home/me", "/bin/zsh -l",
      4242,    TerminalState::running, std::nullopt, 80,           24,         1700000000000};
}

// The counters add up: 4 threads seen are 1 added, 2 updated and 1 unchanged. The 0 is agentsSeen,
// and the 3 skipped are counted apart from the threads seen.
ImportStats some_stats() { return ImportStats{4, 1, 2, 1, 0, 3, {"bad line 7"}}; }

TEST(ResultsTest, ScheduleHasEveryKeyInByteOrderWithNullsBeforeItsFirstRun) {
  EXPECT_EQ(compact(never_run_continuation().to_value()),
            R"({"agentId":null,"createdAt":1,"cwd":null,"enabled":true,"ended":null,)"
            R"("endsAt":null,"failStreak":0,"id":"s1","lastError":null,"lastRunAt":null,)"
            R"("lastStatus":null,"lastThreadId":null,"maxRuns":null,"nextRunAt":100,)"
            R"("projectId":null,"prompt":"go","runCount":0,"stopWhen":null,)"
            R"("summary":"at 09:00","threadId":"t1","threadTitle":"Fix","title":"Daily",)"
            R"("when":{"expr":"0 9 * * *","kind":"cron"}})");

  // Turns the sample into a schedule that belongs to an agent instead of a thread, so the members
  // that were null before now carry values and threadId goes back to null.
  Schedule ran = never_run_continuation();
  ran.thread_id.reset();
  ran.agent_id = "a1";
  ran.last_status = ScheduleRunStatus::skipped;
  ran.max_runs = 3;
  json::Value value = ran.to_value();
  // Enum members become lower-case names in the value, not numbers.
  EXPECT_EQ(value["lastStatus"], "skipped");
  EXPECT_EQ(value["maxRuns"], 3);
  EXPECT_EQ(value["agentId"], "a1");
  EXPECT_TRUE(value["threadId"].is_null());
}

TEST(ResultsTest, ValueRecordsHaveEveryKeyInByteOrder) {
  // The source is not set here, yet the expected text has "source":"hermes", so the record
  // supplies it by itself. The members left unset, such as deliver, print as null.
  HermesCronJob job;
  job.profile = "default";
  job.id = "j1";
  job.name = "digest";
  job.summary = "daily at 9";
  job.enabled = true;
  job.state = "scheduled";
  job.next_run_at = 9;
  job.task = "summarise mail";

  // Memory is the largest unsigned 64-bit value and the start time is negative, so one record
  // checks that neither is forced into the other's signedness. Ports must stay a list of numbers
  // in the given order.
  DevServer server{10,
                   1,
                   "vite",
                   "node vite",
                   std::nullopt,
                   {5173, 24678},
                   true,
                   ServerKind::dev,
                   2,
                   -7,
                   18446744073709551615u,
                   "term1",
                   true};

  Device phone{"d1", "Phone", 5, std::nullopt};

  // Pairs a value with its compact text. The value need not be a whole record: the TerminalAttach
  // row looks only at "seq", whose text is the bare number 3.
  struct Case {
    json::Value value;
    std::string text;
  };
  // Where a row passes {} for a nested record or list, the output still has to show it in full.
  // The failed ImportRun, for example, prints stats with six zero counters and an empty warnings
  // array next to its error.
  const Case cases[] = {
      {SchedulePreview{std::nullopt, "every hour", {1, 2, 3}}.to_value(),
       R"({"error":null,"next":[1,2,3],"summary":"every hour"})"},
      {SchedulePreview{"bad cron", "", {}}.to_value(),
       R"({"error":"bad cron","next":[],"summary":""})"},
      {job.to_value(),
       R"({"deliver":null,"enabled":true,"id":"j1","lastError":null,"lastRunAt":null,)"
       R"("lastStatus":null,"name":"digest","nextRunAt":9,"profile":"default",)"
       R"("source":"hermes","state":"scheduled","summary":"daily at 9",)"
       R"("task":"summarise mail"})"},
      {running_shell().to_value(),
       R"({"cols":80,"command":"/bin/zsh -l","createdAt":1700000000000,"cwd":"/home/me",)"
       R"("exitCode":null,"id":"term1","kind":"shell","pid":4242,"rows":24,)"
       R"("state":"running","threadId":null,"title":"zsh"})"},
      {TerminalAttach{running_shell(), "aGk=", 3}.to_value()["seq"], "3"},
      {server.to_value(),
       R"({"command":"node vite","connections":2,"cwd":null,"exposed":true,"kind":"dev",)"
       R"("memory":18446744073709551615,"name":"vite","pid":10,"ports":[5173,24678],"ppid":1,)"
       R"("protected":true,"startedAt":-7,"terminalId":"term1"})"},
      {KillResult{true}.to_value(), R"({"stopped":true})"},
      {SlashCommand{"compact", std::nullopt, CommandRun::native, "builtin"}.to_value(),
       R"({"description":null,"name":"compact","run":"native","source":"builtin"})"},
      // Only an unknown context window is left out.
      {ModelChoice{"m1", "Model One", std::nullopt, std::nullopt}.to_value(),
       R"({"group":null,"id":"m1","label":"Model One"})"},
      {ModelChoice{"m2", "Model Two", "openai", 400000}.to_value(),
       R"({"context":400000,"group":"openai","id":"m2","label":"Model Two"})"},
      {ImportRun{ImportSource::varne, {}, "locked", 2}.to_value(),
       R"({"durationMs":2,"error":"locked","source":"varne","stats":{"agentsSeen":0,)"
       R"("skipped":0,"threadsAdded":0,"threadsSeen":0,"threadsUnchanged":0,)"
       R"("threadsUpdated":0,"warnings":[]}})"},
      {DoctorReport{"0.1.0",
                    "/d",
                    {HarnessProbe{Harness::shell, false, "/bin/zsh", std::nullopt}},
                    {SourceStatus{ImportSource::pi, false, {}, 0, 0, std::nullopt}}}
           .to_value(),
       R"({"daemonVersion":"0.1.0","dataDir":"/d","harnesses":[{"harness":"shell",)"
       R"("installed":false,"path":"/bin/zsh","version":null}],"sources":[{"agentCount":0,)"
       R"("found":false,"lastImportAt":null,"paths":[],"source":"pi","threadCount":0}]})"},
      // Tailscale not installed: still the port and the devices.
      {PhoneStatus{"missing", std::nullopt, std::nullopt, 7777, false, std::nullopt, {phone}}
           .to_value(),
       R"({"devices":[{"createdAt":5,"id":"d1","lastSeenAt":null,"name":"Phone"}],)"
       R"("dnsName":null,"port":7777,"portFixed":false,"servingOther":null,)"
       R"("tailscale":"missing","url":null})"},
      {PairCode{"123-456", std::nullopt, std::nullopt, 60}.to_value(),
       R"({"code":"123-456","expiresAt":60,"qrSvg":null,"url":null})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each row that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.value), c.text);
  }
}

// Prints the same record before and after an exit. The keys and their order must not change
// between the two texts; only values do, and a value that is gone becomes null.
TEST(ResultsTest, TerminalDescriptionFileKeepsDeclaredOrderAndIsRewrittenOnExit) {
  TerminalInfo info = running_shell();
  EXPECT_EQ(pretty(info),
            "{\n"
            "  \"id\": \"term1\",\n"
            "  \"kind\": \"shell\",\n"
            "  \"title\": \"zsh\",\n"
            "  \"threadId\": null,\n"
            "  \"cwd\": \"/home/me\",\n"
            "  \"command\": \"/bin/zsh -l\",\n"
            "  \"pid\": 4242,\n"
            "  \"state\": \"running\",\n"
            "  \"exitCode\": null,\n"
            "  \"cols\": 80,\n"
            "  \"rows\": 24,\n"
            "  \"createdAt\": 1700000000000\n"
            "}");

  // Flips each optional member: the thread and exit code go from null to set, while cwd and pid go
  // from set to null. Both states of all four are thus seen in the pretty layout.
  info.kind = TerminalKind::resume;
  info.thread_id = "t1";
  info.cwd.reset();
  info.pid.reset();
  info.state = TerminalState::exited;
  // A negative exit code must keep its sign.
  info.exit_code = -1;
  EXPECT_EQ(pretty(info),
            "{\n"
            "  \"id\": \"term1\",\n"
            "  \"kind\": \"resume\",\n"
            "  \"title\": \"zsh\",\n"
            "  \"threadId\": \"t1\",\n"
            "  \"cwd\": null,\n"
            "  \"command\": \"/bin/zsh -l\",\n"
            "  \"pid\": null,\n"
            "  \"state\": \"exited\",\n"
            "  \"exitCode\": -1,\n"
            "  \"cols\": 80,\n"
            "  \"rows\": 24,\n"
            "  \"createdAt\": 1700000000000\n"
            "}");
}

// Covers nesting: the report writes arrays of objects, and the paths array inside a source goes
// one level deeper, to an indent of eight spaces for its strings. The two probes differ in whether
// a version is known, and the unknown one prints null.
TEST(ResultsTest, DoctorOutputKeepsDeclaredOrderWithTwoSpaceIndent) {
  DoctorReport report{
      "0.1.0",
      "/home/me/.zav",
      {HarnessProbe{Harness::claude, true, "/usr/bin/claude", "2.0.1 (Claude Code)"},
       HarnessProbe{Harness::shell, false, "/bin/zsh", std::nullopt}},
      {SourceStatus{ImportSource::codex, true, {"/home/me/.codex/sessions"}, 3, 0, -2}}};
  EXPECT_EQ(pretty(report),
            "{\n"
            "  \"daemonVersion\": \"0.1.0\",\n"
            "  \"dataDir\": \"/home/me/.zav\",\n"
            "  \"harnesses\": [\n"
            "    {\n"
            "      \"harness\": \"claude\",\n"
            "      \"installed\": true,\n"
            "      \"path\": \"/usr/bin/claude\",\n"
            "      \"version\": \"2.0.1 (Claude Code)\"\n"
            "    },\n"
            "    {\n"
            "      \"harness\": \"shell\",\n"
            "      \"installed\": false,\n"
            "      \"path\": \"/bin/zsh\",\n"
            "      \"version\": null\n"
            "    }\n"
            "  ],\n"
            "  \"sources\": [\n"
            "    {\n"
            "      \"source\": \"codex\",\n"
            "      \"found\": true,\n"
            "      \"paths\": [\n"
            "        \"/home/me/.codex/sessions\"\n"
            "      ],\n"
            "      \"threadCount\": 3,\n"
            "      \"agentCount\": 0,\n"
            "      \"lastImportAt\": -2\n"
            "    }\n"
            "  ]\n"
            "}");

  // An empty array prints as [] on the key's own line, with no line break between the brackets.
  report.harnesses.clear();
  report.sources.clear();
  EXPECT_EQ(pretty(report),
            "{\n"
            "  \"daemonVersion\": \"0.1.0\",\n"
            "  \"dataDir\": \"/home/me/.zav\",\n"
            "  \"harnesses\": [],\n"
            "  \"sources\": []\n"
            "}");
}

// A run that failed has the same shape as one that worked. The second run gets default stats, so
// its counters print as 0 beside the error text, and the first run prints a null error beside real
// counters. A reader can therefore rely on both keys being there.
TEST(ResultsTest, ImportOutputKeepsEveryCounterOfAFailedSource) {
  ImportReport report{{ImportRun{ImportSource::claude, some_stats(), std::nullopt, 15},
                       ImportRun{ImportSource::varne, {}, "open db: locked", 2}}};
  EXPECT_EQ(pretty(report),
            "{\n"
            "  \"sources\": [\n"
            "    {\n"
            "      \"source\": \"claude\",\n"
            "      \"stats\": {\n"
            "        \"threadsSeen\": 4,\n"
            "        \"threadsAdded\": 1,\n"
            "        \"threadsUpdated\": 2,\n"
            "        \"threadsUnchanged\": 1,\n"
            "        \"agentsSeen\": 0,\n"
            "        \"skipped\": 3,\n"
            "        \"warnings\": [\n"
            "          \"bad line 7\"\n"
            "        ]\n"
            "      },\n"
            "      \"error\": null,\n"
            "      \"durationMs\": 15\n"
            "    },\n"
            "    {\n"
            "      \"source\": \"varne\",\n"
            "      \"stats\": {\n"
            "        \"threadsSeen\": 0,\n"
            "        \"threadsAdded\": 0,\n"
            "        \"threadsUpdated\": 0,\n"
            "        \"threadsUnchanged\": 0,\n"
            "        \"agentsSeen\": 0,\n"
            "        \"skipped\": 0,\n"
            "        \"warnings\": []\n"
            "      },\n"
            "      \"error\": \"open db: locked\",\n"
            "      \"durationMs\": 2\n"
            "    }\n"
            "  ]\n"
            "}");
  // With no runs the sources key stays and holds an empty array.
  EXPECT_EQ(pretty(ImportReport{}), "{\n  \"sources\": []\n}");
}

// to_store() gives the same key order as the stats inside the pretty import output, but without
// spaces or line breaks. In byte order agentsSeen would come first; here it follows the thread
// counters.
TEST(ResultsTest, StoredImportStatsAreCompactInDeclaredOrder) {
  EXPECT_EQ(some_stats().to_store(),
            R"({"threadsSeen":4,"threadsAdded":1,"threadsUpdated":2,"threadsUnchanged":1,)"
            R"("agentsSeen":0,"skipped":3,"warnings":["bad line 7"]})");
  EXPECT_EQ(ImportStats{}.to_store(),
            R"({"threadsSeen":0,"threadsAdded":0,"threadsUpdated":0,"threadsUnchanged":0,)"
            R"("agentsSeen":0,"skipped":0,"warnings":[]})");
}

// ---- commands.json ---------------------------------------------------------

const SlashCommand k_compact{"compact", "Compact the context", CommandRun::chat, std::nullopt};
// Complements k_compact: this one has a source and no description, the other a description and no
// source. Together they show each optional member both set and null.
const SlashCommand k_doctor{"doctor", std::nullopt, CommandRun::terminal, "builtin"};

// The lists are given with "codex:/w" first, but the text starts with "claude", because the keys
// come out sorted. Inside a command the order is declared order, so name precedes description. An
// empty list is kept as [] and must survive the round trip.
TEST(CommandsFileTest, WritesEachCommandInDeclaredOrderAndReadsItBack) {
  const CommandLists lists = {{"codex:/w", {}}, {"claude", {k_compact, k_doctor}}};
  const std::string text = write_commands_file(lists);
  EXPECT_EQ(text,
            R"({"claude":[{"name":"compact","description":"Compact the context","run":"chat",)"
            R"("source":null},{"name":"doctor","description":null,"run":"terminal",)"
            R"("source":"builtin"}],"codex:/w":[]})");
  auto back = read_commands_file(text);
  // ASSERT stops the test here on a failed read, as the next line dereferences the result.
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, lists);
  EXPECT_EQ(write_commands_file({}), "{}");
}

// Runs the strict reader on good and bad texts, and the lenient read_commands_file_or_empty() on
// the bad ones. A command may be an object or an array of its members in declared order.
TEST(CommandsFileTest, ReadsEitherFormAndRefusesBadEntriesWholesale) {
  // The command that several differently written inputs must all produce.
  const SlashCommand bare{"n", std::nullopt, CommandRun::native, std::nullopt};
  // The type held in expected decides the check: CommandLists means the read must succeed with
  // those lists, a string means it must fail with that message.
  struct Case {
    std::string_view text;
    std::variant<CommandLists, std::string> expected;
  };
  // Objects may list keys in any order, and the unknown key x is skipped with its nested value.
  // The run may be a name or an object such as {"native":null}. Arrays may stop after the run, so
  // three elements pass, two give "invalid length 2" and a fifth gives "trailing characters". A
  // repeated command field is an error, but for a repeated outer key the later list wins: []
  // followed by one command yields that command.
  const Case cases[] = {
      {R"({"k":[{"run":"native","x":{"y":[1]},"name":"n"}]})", CommandLists{{"k", {bare}}}},
      {R"({"k":[{"name":"n","run":{"native":null},"description":null,"source":null}]})",
       CommandLists{{"k", {bare}}}},
      {R"({"k":[["n",null,"native"]]})", CommandLists{{"k", {bare}}}},
      {R"({"k":[["doctor",null,"terminal","builtin"]]})", CommandLists{{"k", {k_doctor}}}},
      {R"({"k":[],"k":[["n",null,"native"]]})", CommandLists{{"k", {bare}}}},
      {" {} ", CommandLists{}},
      {R"({"k":[{"name":"n"}]})", "missing field `run`"},
      {R"({"k":[{"run":"chat","description":"d"}]})", "missing field `name`"},
      {R"({"k":[{"name":"n","run":"chat","name":"m"}]})", "duplicate field `name`"},
      // A null counts as given.
      {R"({"k":[{"name":"n","run":"chat","source":null,"source":"s"}]})",
       "duplicate field `source`"},
      {R"({"k":[{"name":"n","run":"Chat"}]})",
       "unknown variant `Chat`, expected one of `chat`, `native`, `terminal`"},
      {R"({"k":[{"name":"n","run":{"chat":1}}]})", "invalid type: integer `1`, expected unit"},
      {R"({"k":[{"name":5,"run":"chat"}]})", "invalid type: integer `5`, expected a string"},
      {R"({"k":[{"name":"n","run":"chat","description":false}]})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"k":[[]]})", "invalid length 0, expected struct SlashCommand with 4 elements"},
      {R"({"k":[["n",null]]})", "invalid length 2, expected struct SlashCommand with 4 elements"},
      {R"({"k":[["n",null,"chat",null,5]]})", "trailing characters"},
      {R"({"k":["n"]})", R"(invalid type: string "n", expected struct SlashCommand)"},
      {R"({"k":{}})", "invalid type: map, expected a sequence"},
      {R"([])", "invalid type: sequence, expected a map"},
      {R"({"k":[]} [])", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    // Adds the input text to any failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto got = read_commands_file(c.text);
    // get_if returns null when the row holds a message, which sends it on to the error checks
    // below.
    if (const auto* lists = std::get_if<CommandLists>(&c.expected)) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *lists);
      // Needed so that std::get<std::string> further down is reached only by rows that hold a
      // string; it would throw for one that holds lists.
      continue;
    }
    ASSERT_FALSE(got.ok());
    const std::string& message = got.error().message();
    // Errors end with a position that starts with " at line ". Only the part before it is
    // compared, so the table does not fix line or column numbers.
    size_t suffix = message.find(" at line ");
    // Without this check a message lacking a position would pass, because substr(0, npos) returns
    // the whole text.
    ASSERT_NE(suffix, std::string::npos) << message;
    EXPECT_EQ(message.substr(0, suffix), std::get<std::string>(c.expected));
    // The lenient reader must turn the same failure into empty lists instead of an error.
    EXPECT_TRUE(read_commands_file_or_empty(c.text).empty());
  }

  // One bad entry empties the whole cache, good lists included.
  EXPECT_TRUE(
      read_commands_file_or_empty(R"({"a":[["n",null,"chat"]],"b":[{"name":"n"}]})").empty());
  // Text cut off in the middle of an entry also gives empty lists; the command read so far is not
  // kept.
  EXPECT_TRUE(read_commands_file_or_empty(R"({"a":[{"name":"n","run":"chat")").empty());
}

}  // namespace
}  // namespace zav_protocol::types
