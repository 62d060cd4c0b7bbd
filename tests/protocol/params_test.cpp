/*
 * Checks how request records are read from JSON, down to the exact error text. The tables consist
 * of Rows: reads and fails pack the record type and the expected outcome into a callback, and run
 * parses the text and hands the value to it. A record can come as an object with keys or as an
 * array by position, and expect_same_record holds the two forms against each other. SpawnSpec is
 * also written and read back. The text records at the end use from_text, where the order of the
 * text, repeated keys and trailing input count and errors carry a position.
 */
#include "protocol/params.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/spawn.hpp"
#include "protocol/stored.hpp"
#include "protocol/types.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zav_protocol::params {
namespace {

using types::Harness;
using types::ImportSource;
using types::ScheduleWhen;
using types::SendMode;
using types::SpawnSpec;
using types::TerminalKind;

// One params text and what reading it must give: a record, or an exact error
// text (without any position, since params are read from a parsed value).
struct Row {
  std::string input;
  // Hides the record type, so rows for different records fit in one vector. The type survives only
  // inside the lambda that reads or fails creates.
  std::function<void(const json::Value&)> check;
};

// X is deduced from the expected record, so a call does not name it. The record is moved into the
// lambda because the check runs later, from run, when the argument is gone.
template <typename X>
Row reads(std::string input, X want) {
  return {std::move(input), [want = std::move(want)](const json::Value& value) {
            auto got = X::from_value(value);
            // ASSERT_TRUE returns from this lambda alone: a failed read is not dereferenced on the
            // next line, and run still goes on to the rows that follow.
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_TRUE(*got == want) << "read a different record";
          }};
}

// Nothing in the arguments tells the record type, so a call has to name it. The message is
// compared whole, which means that a changed word or an added position fails the row.
template <typename X>
Row fails(std::string input, std::string message) {
  return {std::move(input), [message = std::move(message)](const json::Value& value) {
            auto got = X::from_value(value);
            ASSERT_FALSE(got.ok()) << "read where it should fail with: " << message;
            EXPECT_EQ(got.error().message(), message);
          }};
}

void run(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // The failure messages do not show the record's fields, so the trace of the input is what
    // identifies the row in a long table.
    SCOPED_TRACE(row.input);
    auto value = json::parse(row.input);
    ASSERT_OK(value);
    row.check(*value);
  }
}

// A record with the given fields set and the others as a fresh one has them.
template <typename X, typename Set>
X make(Set set) {
  // The braces value-initialise the record, so plain fields without a default of their own start
  // at zero instead of being indeterminate. The expected record can then be compared field by
  // field with one that was read.
  X out{};
  set(out);
  return out;
}

// The outer braces build the ScheduleWhen and the inner ones the variant it holds. every(60) is
// the expected result of both {"kind":"every","minutes":60} and ["every",60].
ScheduleWhen every(uint32_t minutes) { return {ScheduleWhen::Every{minutes}}; }

TEST(ParamsTest, ReadsTheDocumentedExamplesExactly) {
  // These three records are each expected by more than one row, which shows that different
  // spellings, such as null, an absent key or the array form, read as the same record.
  const auto send = make<ThreadSendParams>([](auto& r) {
    r.thread_id = "t";
    r.text = "hi";
  });
  const auto agent = make<AgentSaveParams>([](auto& r) {
    r.name = "a";
    r.harness = Harness::claude;
    r.autonomy = 2;
  });
  const auto resize = make<TerminalResizeParams>([](auto& r) {
    r.terminal_id = "t";
    r.cols = 80;
    r.rows = 24;
  });
  // The middle {} is the cwd, an empty optional, while the ones beside it are the empty args and
  // env lists.
  const SpawnSpec spec{"zsh", {}, {}, {}, "zsh"};
  // Long enough to show that an error message quotes a wrong string whole and does not shorten it.
  const std::string long_text(5000, 'x');
  // The length in an error is the index of the first element that is needed but not there. For
  // CommandsRunParams, [] gives 2: the two leading ids may be left off, and text at index 2 may
  // not. The element count at the end is the number of fields. When two values are wrong, as in
  // {"text":1,"cols":"80"}, cols is reported because the parsed object is sorted and cols comes
  // before text. That same order makes the later of two repeated keys the one that remains.
  run({
      // Object form: unknown keys ignored, keys exact, the later of two
      // repeated keys wins.
      reads(R"({"threadId":"t1","extra":{"any":[1,{"x":null}]}})", ThreadIdParams{"t1"}),
      fails<ThreadIdParams>(R"({"threadid":"t1"})", "missing field `threadId`"),
      fails<ThreadIdParams>(R"({"thread_id":"t1"})", "missing field `threadId`"),
      reads(R"({"threadId":"a","threadId":"b"})", ThreadIdParams{"b"}),
      // Array form: positions, not counts.
      reads(R"(["t1"])", ThreadIdParams{"t1"}),
      fails<ThreadIdParams>(R"(["t1",5])", "invalid length 2, expected fewer elements in array"),
      fails<ThreadIdParams>("[]",
                            "invalid length 0, expected struct ThreadIdParams with 1 element"),
      fails<ThreadSendParams>("[]",
                              "invalid length 0, expected struct ThreadSendParams with 7 elements"),
      fails<CommandsRunParams>(
          "[]", "invalid length 2, expected struct CommandsRunParams with 5 elements"),
      // Neither object nor array.
      fails<ThreadIdParams>("null", "invalid type: null, expected struct ThreadIdParams"),
      fails<ThreadIdParams>("42", "invalid type: integer `42`, expected struct ThreadIdParams"),
      fails<ImportRunParams>("null", "invalid type: null, expected struct ImportRunParams"),
      fails<ThreadIdParams>(R"({"threadId":null})", "invalid type: null, expected a string"),
      // Wrong values before missing keys; of two, the key that sorts first.
      fails<CommandsRunParams>("{}", "missing field `text`"),
      fails<CommandsRunParams>(R"({"text":1,"cols":"80"})",
                               R"(invalid type: string "80", expected u16)"),
      fails<TerminalResizeParams>(R"({"terminalId":"t","rows":"x","cols":80.5})",
                                  "invalid type: floating point `80.5`, expected u16"),
      // Integer ranges and kinds.
      fails<TerminalResizeParams>(R"({"terminalId":"t","cols":70000,"rows":24})",
                                  "invalid value: integer `70000`, expected u16"),
      fails<TerminalResizeParams>(R"({"terminalId":"t","cols":-1,"rows":24})",
                                  "invalid value: integer `-1`, expected u16"),
      fails<TerminalResizeParams>(R"({"terminalId":"t","cols":80.0,"rows":24})",
                                  "invalid type: floating point `80.0`, expected u16"),
      reads(R"(["t",80,24])", resize),
      reads(R"({"rows":24,"cols":80,"terminalId":"t"})", resize),
      fails<TerminalResizeParams>(R"(["t",80,24,1])",
                                  "invalid length 4, expected fewer elements in array"),
      // A string is described escaped and whole.
      fails<TerminalResizeParams>("{\"terminalId\":\"t\",\"cols\":\"8\\n0\\\"\",\"rows\":1}",
                                  R"(invalid type: string "8\n0\"", expected u16)"),
      fails<TerminalResizeParams>(R"({"terminalId":"t","cols":")" + long_text + R"(","rows":1})",
                                  "invalid type: string \"" + long_text + "\", expected u16"),
      // Nested records, object or array.
      reads(R"({"protocolVersion":1,"token":"k","client":{"kind":"cli","version":"2"}})",
            HelloParams{1, "k", {"cli", "2"}}),
      reads(R"([1,"k",["cli","2"]])", HelloParams{1, "k", {"cli", "2"}}),
      fails<HelloParams>(R"({"protocolVersion":1,"token":"k","client":{"kind":"cli"}})",
                         "missing field `version`"),
      fails<HelloParams>(R"({"protocolVersion":1,"token":"k","client":"cli"})",
                         R"(invalid type: string "cli", expected struct ClientInfo)"),
      // Optional, defaulted and required presence.
      reads(R"({"groupId":"g","pinned":null})",
            make<GroupUpdateParams>([](auto& r) { r.group_id = "g"; })),
      reads(R"({"groupId":"g"})", make<GroupUpdateParams>([](auto& r) { r.group_id = "g"; })),
      fails<ProjectCreateParams>(R"({"path":"/p","createFolder":null})",
                                 "invalid type: null, expected a boolean"),
      reads(R"({"path":"/p"})", make<ProjectCreateParams>([](auto& r) {
              r.path = "/p";
              // An absent createFolder reads as false. It is a defaulted field and not an optional
              // one, which is why the row above refuses null for it.
              r.create_folder = false;
            })),
      reads(R"({"path":"/p","createFolder":true})", make<ProjectCreateParams>([](auto& r) {
              r.path = "/p";
              r.create_folder = true;
            })),
      fails<ImportRunParams>(R"({"sources":null})", "invalid type: null, expected a sequence"),
      fails<ImportRunParams>(R"({"sources":"claude"})",
                             R"(invalid type: string "claude", expected a sequence)"),
      fails<ImportRunParams>(R"([null])", "invalid type: null, expected a sequence"),
      reads("{}", ImportRunParams{}),
      reads("[]", ImportRunParams{}),
      reads(R"({"sources":[]})", ImportRunParams{}),
      reads(R"({"sources":["varne","pi"]})",
            ImportRunParams{{ImportSource::varne, ImportSource::pi}}),
      fails<ImportRunParams>(R"({"sources":["pi","claude-code"]})",
                             "unknown variant `claude-code`, expected one of `pi`, `hermes`, "
                             "`claude`, `codex`, `varne`, `antigravity`"),
      // AgentSaveParams keeps array slots for its optional texts.
      fails<AgentSaveParams>(R"([null,"a","claude",null,null,null,null,null,2])",
                             "invalid length 9, expected struct AgentSaveParams with 11 elements"),
      reads(R"([null,"a","claude",null,null,null,null,null,2,null])", agent),
      reads(R"({"name":"a","harness":"claude","autonomy":2})", agent),
      fails<AgentSaveParams>(R"({"name":"a","harness":"claude"})", "missing field `autonomy`"),
      fails<AgentSaveParams>(R"({"name":"a","harness":null,"autonomy":2})",
                             "invalid type: null, expected string or map"),
      fails<AgentSaveParams>(R"({"name":"a","harness":"claude","autonomy":256})",
                             "invalid value: integer `256`, expected u8"),
      reads(R"({"name":"a","harness":"claude","autonomy":7,"compactAt":49999})",
            make<AgentSaveParams>([](auto& r) {
              r.name = "a";
              r.harness = Harness::claude;
              r.autonomy = 7;
              // Reading checks the kind and width of a number: autonomy 7 and compactAt 49999 are
              // taken as they stand, while 256 above fails because it does not fit in a u8.
              r.compact_at = 49999;
            })),
      reads(R"({"name":"a","harness":"claude","autonomy":2,"compactAt":null})", agent),
      // The schedule rule.
      fails<SchedulePreviewParams>(R"({"when":{"kind":"weekly"}})",
                                   "unknown variant `weekly`, expected one of `once`, `every`, "
                                   "`cron`"),
      fails<SchedulePreviewParams>(R"({"when":{"minutes":5}})", "missing field `kind`"),
      reads(R"({"when":["cron","0 9 * * 1"]})",
            SchedulePreviewParams{{ScheduleWhen::Cron{"0 9 * * 1"}}}),
      fails<SchedulePreviewParams>(R"({"when":["cron","0 9 * * 1","x"]})",
                                   "invalid length 2, expected 1 element in sequence"),
      fails<SchedulePreviewParams>(R"({"when":"hourly"})",
                                   R"(invalid type: string "hourly", expected internally tagged )"
                                   R"(enum ScheduleWhen)"),
      // Lists and pairs.
      fails<GroupAddParams>(R"({"groupId":"g","threadIds":["a",7]})",
                            "invalid type: integer `7`, expected a string"),
      fails<GroupAddParams>(R"({"groupId":"g"})", "missing field `threadIds`"),
      fails<GroupAddParams>(R"({"groupId":"g","threadIds":null})",
                            "invalid type: null, expected a sequence"),
      reads(R"({"groupId":"g","threadIds":[]})", GroupAddParams{"g", {}}),
      fails<TerminalOpenParams>(
          R"({"kind":"command","cols":1,"rows":1,"spec":{"program":"p","args":[],)"
          R"("env":[["A"]],"display":"p"}})",
          "invalid length 1, expected a tuple of size 2"),
      // threads.send: five optional fields, null the same as absent.
      reads(R"({"threadId":"t","text":"hi"})", send),
      reads(R"({"threadId":"t","text":"hi","force":null,"mode":null})", send),
      reads(R"({"threadId":"t","text":"hi","mode":"follow-up","force":false})",
            make<ThreadSendParams>([](auto& r) {
              r.thread_id = "t";
              r.text = "hi";
              // The text spells this one with a hyphen. Names are matched exactly, so the row
              // below refuses Steer with a capital letter.
              r.mode = SendMode::follow_up;
              // False is stored as a value here. It differs from the unset force in `send`, which
              // both null and a missing key produce.
              r.force = false;
            })),
      fails<ThreadSendParams>(R"({"threadId":"t","text":"hi","mode":"Steer"})",
                              "unknown variant `Steer`, expected one of `prompt`, `steer`, "
                              "`follow-up`"),
      fails<ThreadSendParams>(R"({"threadId":"t"})", "missing field `text`"),
      fails<ThreadSendParams>("{}", "missing field `threadId`"),
      // An optional flag has three states.
      reads(R"({"coordinator":false})",
            make<ThreadsListParams>([](auto& r) { r.coordinator = false; })),
      reads(R"({"coordinator":true})",
            make<ThreadsListParams>([](auto& r) { r.coordinator = true; })),
      reads(R"({"coordinator":null})", ThreadsListParams{}),
      reads("{}", ThreadsListParams{}),
      reads(R"([null,"codex"])",
            make<ThreadsListParams>([](auto& r) { r.harness = Harness::codex; })),
      fails<ThreadTakeoverParams>(R"({"threadId":"t","cols":70000,"rows":1})",
                                  "invalid value: integer `70000`, expected u16"),
      fails<ThreadTakeoverParams>(R"({"threadId":"t","cols":"80","rows":1})",
                                  R"(invalid type: string "80", expected u16)"),
      reads(R"({"threadId":"t","questionId":"q","value":null,"confirmed":true})",
            make<ThreadAnswerParams>([](auto& r) {
              r.thread_id = "t";
              r.question_id = "q";
              // The value field stays unset because the text gives null for it. The flag takes
              // real booleans: the rows below refuse the string "true" and the number 1.
              r.confirmed = true;
            })),
      fails<ThreadAnswerParams>(R"({"threadId":"t","questionId":"q","confirmed":"true"})",
                                R"(invalid type: string "true", expected a boolean)"),
      fails<ThreadAnswerParams>(R"({"threadId":"t","questionId":"q","confirmed":1})",
                                "invalid type: integer `1`, expected a boolean"),
      // Groups, projects, settings.
      reads(R"({"name":"n"})", make<GroupCreateParams>([](auto& r) { r.name = "n"; })),
      reads(R"({"name":"n","threadIds":null,"pinned":null})",
            make<GroupCreateParams>([](auto& r) { r.name = "n"; })),
      reads("{}", DaemonSettings{}),
      // Schedules.
      reads(R"({"title":"t","prompt":"p","when":{"kind":"every","minutes":60}})",
            make<ScheduleSaveParams>([](auto& r) {
              r.title = "t";
              r.prompt = "p";
              r.when = every(60);
            })),
      fails<ScheduleSaveParams>(R"({"title":"t","prompt":"p"})", "missing field `when`"),
      fails<ScheduleSaveParams>(R"({"prompt":"p"})", "missing field `title`"),
      reads(R"([null,"t","p",["every",60]])", make<ScheduleSaveParams>([](auto& r) {
              r.title = "t";
              r.prompt = "p";
              // In the array form the leading null stands for the optional id, and the rule is
              // itself an array with its tag first. The tag is not counted in length errors: the
              // cron rule above with one surplus element has three, and the message says length 2.
              r.when = every(60);
            })),
      fails<ScheduleEnableParams>(R"({"scheduleId":"s","enabled":null})",
                                  "invalid type: null, expected a boolean"),
      fails<ScheduleEnableParams>(R"({"scheduleId":"s"})", "missing field `enabled`"),
      // Terminals and their command record.
      fails<TerminalOpenParams>(R"({"cols":80,"rows":24})", "missing field `kind`"),
      reads(R"({"kind":"command","spec":null,"cols":80,"rows":24})",
            make<TerminalOpenParams>([](auto& r) {
              // The text gives null for spec and the read still succeeds with spec unset, so the
              // reader itself does not demand a command record for this kind.
              r.kind = TerminalKind::command;
              r.cols = 80;
              r.rows = 24;
            })),
      reads(R"({"kind":{"resume":null},"threadId":"t","cols":80,"rows":24})",
            make<TerminalOpenParams>([](auto& r) {
              // An enum name may also be given as an object with that name as its key and null as
              // its content, so {"resume":null} reads the same as "resume".
              r.kind = TerminalKind::resume;
              r.thread_id = "t";
              r.cols = 80;
              r.rows = 24;
            })),
      reads(R"({"kind":"command","cols":80,"rows":24,)"
            R"("spec":{"program":"zsh","args":[],"env":[],"display":"zsh"}})",
            make<TerminalOpenParams>([&](auto& r) {
              r.kind = TerminalKind::command;
              // The lambda captures spec by reference. That is fine because make calls it before
              // returning, and the record keeps its own copy.
              r.spec = spec;
              r.cols = 80;
              r.rows = 24;
            })),
      fails<TerminalOpenParams>(R"({"kind":"command","cols":80,"rows":24,)"
                                R"("spec":{"program":"zsh","args":[],"display":"zsh"}})",
                                "missing field `env`"),
      // Catalogue, servers, file lookup.
      reads(R"({"text":"/compact","cols":80,"rows":24})", make<CommandsRunParams>([](auto& r) {
              r.text = "/compact";
              r.cols = 80;
              r.rows = 24;
            })),
      reads(R"({"pid":0})", ServersKillParams{0, {}}),
      fails<ServersKillParams>(R"({"pid":-1})", "invalid value: integer `-1`, expected u32"),
      fails<ServersKillParams>(R"({"pid":4294967296})",
                               "invalid value: integer `4294967296`, expected u32"),
      reads(R"({"name":"src"})", LocateFolderParams{"src", {}}),
      fails<LocateFolderParams>(R"({"name":"src","entries":null})",
                                "invalid type: null, expected a sequence"),
      fails<LocateFileParams>(R"({"name":"a.png"})", "missing field `size`"),
      reads(R"({"name":"a.png","size":12,"modified":null})", LocateFileParams{"a.png", 12, {}}),
  });
}

// Every record from an object holding all its keys and from the array of the
// same values: a misspelt key or a field out of its declared place makes the
// two differ.
template <typename X>
void expect_same_record(const char* object, const char* array) {
  SCOPED_TRACE(object);
  auto from_object = json::parse(object);
  auto from_array = json::parse(array);
  // Both texts are checked as JSON before they are read as records, so a slip in a literal is not
  // mistaken for a failure of from_value.
  ASSERT_OK(from_object);
  ASSERT_OK(from_array);
  auto by_key = X::from_value(*from_object);
  auto by_position = X::from_value(*from_array);
  ASSERT_OK(by_key);
  ASSERT_OK(by_position);
  EXPECT_TRUE(*by_key == *by_position);
}

TEST(ParamsTest, EveryRecordHasItsKeysInDeclaredOrder) {
  // The array form also works for the nested record: ["c","v"] is the client with its kind and
  // version in field order.
  expect_same_record<HelloParams>(
      R"({"protocolVersion":1,"token":"k","client":{"kind":"c","version":"v"}})",
      R"([1,"k",["c","v"]])");
  // Neighbouring values differ on purpose of the comparison: the paired flags are true then false,
  // and limit is 5 while offset is 6. Two adjacent fields swapped in the declared order would
  // therefore not compare equal.
  expect_same_record<ThreadsListParams>(
      R"({"projectId":"p","harness":"codex","query":"q","includeAutomated":true,)"
      R"("topLevel":false,"parentId":"pa","coordinator":true,"ungrouped":false,"limit":5,)"
      R"("offset":6})",
      R"(["p","codex","q",true,false,"pa",true,false,5,6])");
  expect_same_record<ThreadIdParams>(R"({"threadId":"t"})", R"(["t"])");
  expect_same_record<TranscriptParams>(R"({"threadId":"t","offset":1,"limit":2})", R"(["t",1,2])");
  expect_same_record<ThreadStartParams>(
      R"({"agentId":"a","text":"x","cwd":"c","projectId":"p","model":"m","effort":"e",)"
      R"("attachments":["f"],"context":"k"})",
      R"(["a","x","c","p","m","e",["f"],"k"])");
  expect_same_record<ThreadSendParams>(
      R"({"threadId":"t","text":"x","attachments":["f"],"mode":"steer","force":true,)"
      R"("context":"k","model":"m"})",
      R"(["t","x",["f"],"steer",true,"k","m"])");
  expect_same_record<ThreadAnswerParams>(
      R"({"threadId":"t","questionId":"q","value":"v","confirmed":true,"cancelled":false})",
      R"(["t","q","v",true,false])");
  expect_same_record<ThreadCommandParams>(R"({"threadId":"t","text":"x"})", R"(["t","x"])");
  expect_same_record<ThreadTakeoverParams>(R"({"threadId":"t","cols":1,"rows":2,"force":true})",
                                           R"(["t",1,2,true])");
  expect_same_record<AttachmentUploadParams>(R"({"name":"n","mime":"m","data":"d"})",
                                             R"(["n","m","d"])");
  // The outer array is the record and the inner one its list of sources. This is why [] in the
  // first table is a record with nothing given, while [null] is a null list and fails.
  expect_same_record<ImportRunParams>(R"({"sources":["codex"]})", R"([["codex"]])");
  expect_same_record<GroupCreateParams>(R"({"name":"n","pinned":true,"threadIds":["t"]})",
                                        R"(["n",true,["t"]])");
  expect_same_record<GroupUpdateParams>(R"({"groupId":"g","name":"n","pinned":false})",
                                        R"(["g","n",false])");
  expect_same_record<GroupIdParams>(R"({"groupId":"g"})", R"(["g"])");
  expect_same_record<GroupAddParams>(R"({"groupId":"g","threadIds":["t"]})", R"(["g",["t"]])");
  // The autonomy value has index 8 and harnessProfile index 9. In the array form the place of
  // harnessProfile must be there, as null if unset, while compactAt after it may be left off: in
  // the first table nine elements fail and ten pass.
  expect_same_record<AgentSaveParams>(
      R"({"id":"i","name":"n","harness":"gemini","model":"m","effort":"e","role":"r",)"
      R"("instructions":"s","cwd":"c","autonomy":3,"harnessProfile":"h","compactAt":60000})",
      R"(["i","n","gemini","m","e","r","s","c",3,"h",60000])");
  expect_same_record<AgentIdParams>(R"({"agentId":"a"})", R"(["a"])");
  expect_same_record<ProjectCreateParams>(R"({"path":"/p","name":"n","createFolder":true})",
                                          R"(["/p","n",true])");
  expect_same_record<ProjectFilesParams>(R"({"projectId":"p"})", R"(["p"])");
  expect_same_record<DaemonSettings>(R"({"compactAt":7})", "[7]");
  expect_same_record<DeviceIdParams>(R"({"deviceId":"d"})", R"(["d"])");
  // Twelve fields in declared order, with the rule in its own array form, ["once",5]. The negative
  // endsAt shows that this field is signed.
  expect_same_record<ScheduleSaveParams>(
      R"({"id":"i","title":"t","prompt":"p","when":{"kind":"once","at":5},"agentId":"a",)"
      R"("cwd":"c","projectId":"pr","threadId":"th","enabled":false,"endsAt":-3,"maxRuns":4,)"
      R"("stopWhen":"s"})",
      R"(["i","t","p",["once",5],"a","c","pr","th",false,-3,4,"s"])");
  expect_same_record<ScheduleIdParams>(R"({"scheduleId":"s"})", R"(["s"])");
  expect_same_record<ScheduleEnableParams>(R"({"scheduleId":"s","enabled":true})", R"(["s",true])");
  expect_same_record<SchedulePreviewParams>(R"({"when":{"kind":"cron","expr":"* * * * *"}})",
                                            R"([["cron","* * * * *"]])");
  // The spec is an array inside the array, and its env is a list of two-element arrays, which has
  // the same shape in both forms.
  expect_same_record<TerminalOpenParams>(
      R"({"kind":"resume","threadId":"t","cwd":"c","spec":{"program":"p","args":["a"],)"
      R"("cwd":"w","env":[["K","V"]],"display":"d"},"cols":1,"rows":2,"force":true})",
      R"(["resume","t","c",["p",["a"],"w",[["K","V"]],"d"],1,2,true])");
  expect_same_record<TerminalIdParams>(R"({"terminalId":"t"})", R"(["t"])");
  expect_same_record<TerminalWriteParams>(R"({"terminalId":"t","data":"ZA=="})", R"(["t","ZA=="])");
  expect_same_record<TerminalResizeParams>(R"({"terminalId":"t","cols":1,"rows":2})",
                                           R"(["t",1,2])");
  expect_same_record<CommandsListParams>(R"({"harness":"hermes","agentId":"a"})",
                                         R"(["hermes","a"])");
  expect_same_record<CommandsRunParams>(
      R"({"threadId":"t","agentId":"a","text":"/x","cols":1,"rows":2})", R"(["t","a","/x",1,2])");
  expect_same_record<ModelsListParams>(R"({"harness":"pi","profile":"p"})", R"(["pi","p"])");
  expect_same_record<ServersKillParams>(R"({"pid":9,"force":true})", "[9,true]");
  expect_same_record<LocateFileParams>(R"({"name":"n","size":1,"modified":2})", R"(["n",1,2])");
  expect_same_record<LocateFolderParams>(R"({"name":"n","entries":["e"]})", R"(["n",["e"]])");
}

TEST(ParamsTest, IntegerFieldsKeepToTheirWidth) {
  // The number is spliced in as JSON text and not passed as a C++ number, so that spellings such
  // as -0.0 reach the parser exactly as written.
  auto agent = [](const std::string& autonomy) {
    return R"({"name":"a","harness":"pi","autonomy":)" + autonomy + "}";
  };
  // Both arguments are raw JSON, so a case can also pass a quoted string, a boolean, [] or {}
  // where a number belongs.
  auto file = [](const std::string& size, const std::string& modified) {
    return R"({"name":"f","size":)" + size + R"(,"modified":)" + modified + "}";
  };
  // 255, 65535, 4294967295 and 18446744073709551615 are the largest values of the four unsigned
  // widths and must be accepted. 9223372036854775808 is one above the i64 maximum; it still parses
  // as an unsigned integer, so the error is about its value and not its type. A negative zero with
  // a fraction is a floating point number and is refused for its type.
  run({
      reads(agent("255"), make<AgentSaveParams>([](auto& r) {
              // The harness is not set here although the text says pi: a fresh record already
              // holds that one, and the comparison depends on it.
              r.name = "a";
              r.autonomy = 255;
            })),
      fails<AgentSaveParams>(agent("-0.0"), "invalid type: floating point `-0.0`, expected u8"),
      reads(R"({"terminalId":"t","cols":65535,"rows":0})", TerminalResizeParams{"t", 65535, 0}),
      reads(R"({"pid":4294967295})", ServersKillParams{4294967295u, {}}),
      reads(file("18446744073709551615", "-9223372036854775808"),
            LocateFileParams{"f", 18446744073709551615u, std::numeric_limits<int64_t>::min()}),
      fails<LocateFileParams>(file("-1", "0"), "invalid value: integer `-1`, expected u64"),
      fails<LocateFileParams>(file("\"12\"", "0"), R"(invalid type: string "12", expected u64)"),
      fails<LocateFileParams>(file("1", "9223372036854775808"),
                              "invalid value: integer `9223372036854775808`, expected i64"),
      fails<LocateFileParams>(file("1", "true"), "invalid type: boolean `true`, expected i64"),
      fails<LocateFileParams>(file("1", "[]"), "invalid type: sequence, expected i64"),
      fails<LocateFileParams>(file("1", "{}"), "invalid type: map, expected i64"),
  });
}

TEST(ParamsTest, ArrayFormNeedsEveryElementUpToTheLastThatCannotBeLeftOff) {
  // In TerminalOpenParams the indexes 1 to 3 are optional and cols at index 4 is required, so
  // ["shell"] fails with length 4 and not 1. The last field, force, may be left off, which is why
  // six elements are enough for a record of seven. SpawnSpec differs: with two elements given, the
  // error names index 2, the place of its optional cwd.
  run({
      // Optional fields before a required one cannot be left off: the
      // failure names the required field's position.
      fails<TerminalOpenParams>(
          R"(["shell"])", "invalid length 4, expected struct TerminalOpenParams with 7 elements"),
      reads(R"(["shell",null,null,null,80,24])", make<TerminalOpenParams>([](auto& r) {
              r.kind = TerminalKind::shell;
              r.cols = 80;
              r.rows = 24;
            })),
      reads(R"(["t"])", TranscriptParams{"t", {}, {}}),
      reads(R"(["t",null,5])", TranscriptParams{"t", {}, 5}),
      // SpawnSpec's optional cwd keeps its slot.
      fails<TerminalOpenParams>(R"(["command",null,null,["zsh",[]],1,1])",
                                "invalid length 2, expected struct SpawnSpec with 5 elements"),
      reads(R"(["command",null,null,["zsh",[],null,[],"zsh"],1,1])",
            make<TerminalOpenParams>([](auto& r) {
              r.kind = TerminalKind::command;
              // The null at index 2 of the nested array gives the same empty cwd as {} does here;
              // leaving the place out would make the later values move up.
              r.spec = SpawnSpec{"zsh", {}, {}, {}, "zsh"};
              r.cols = 1;
              r.rows = 1;
            })),
      // A bad element is reported before surplus ones, and surplus ones are
      // never looked at.
      fails<ThreadIdParams>("[5,6]", "invalid type: integer `5`, expected a string"),
      fails<ThreadIdParams>(R"(["t",{"deep":[[[]]]}])",
                            "invalid length 2, expected fewer elements in array"),
      // Defaulted fields may be left off, but null is refused.
      reads(R"(["src"])", LocateFolderParams{"src", {}}),
      fails<LocateFolderParams>(R"(["src",null])", "invalid type: null, expected a sequence"),
      fails<ProjectCreateParams>(R"(["/p",null,null])", "invalid type: null, expected a boolean"),
      fails<DaemonSettings>("[1,2]", "invalid length 2, expected fewer elements in array"),
  });
}

TEST(ParamsTest, NameValuePairsAreTwoStrings) {
  // The argument becomes the env list at index 3 of a spec in array form. The null before it is
  // the cwd, and the two "p" strings are the program and the display text.
  auto open = [](const std::string& env) {
    return R"({"kind":"command","cols":1,"rows":1,"spec":["p",[],null,)" + env + R"(,"p"]})";
  };
  // Builds the expected record for a given env list. The list is a by-value parameter, so the
  // inner lambda, which make calls once, can move it into the spec without changing the caller's
  // data.
  const auto with_env = [](std::vector<std::pair<std::string, std::string>> env) {
    return make<TerminalOpenParams>([&](auto& r) {
      r.kind = TerminalKind::command;
      r.spec = SpawnSpec{"p", {}, {}, std::move(env), "p"};
      r.cols = 1;
      r.rows = 1;
    });
  };
  // A pair that is too short and one that is too long fail with different messages: one element
  // reports the tuple size, three report surplus elements. An empty string is a valid second part.
  // An object such as {"A":"1"} is not taken as a list of pairs, although it could express the
  // same thing.
  run({
      reads(open(R"([["A","1"],["B",""]])"), with_env({{"A", "1"}, {"B", ""}})),
      fails<TerminalOpenParams>(open(R"(["A=1"])"),
                                R"(invalid type: string "A=1", expected a tuple of size 2)"),
      fails<TerminalOpenParams>(open("[[]]"), "invalid length 0, expected a tuple of size 2"),
      fails<TerminalOpenParams>(open(R"([["A",1]])"),
                                "invalid type: integer `1`, expected a string"),
      fails<TerminalOpenParams>(open(R"([["A","1","x"]])"),
                                "invalid length 3, expected fewer elements in array"),
      fails<TerminalOpenParams>(open(R"({"A":"1"})"), "invalid type: map, expected a sequence"),
  });
}

TEST(ParamsTest, HugeListsReadWhole) {
  // More elements than the up-front reservation covers.
  std::string text = R"({"name":"n","entries":[)";
  // Built by hand as text so that the list passes through both the parser and the record reader.
  const size_t count = 50000;
  for (size_t i = 0; i < count; ++i) {
    // The comma goes in front of each element but the first, so the list ends without one, which
    // JSON would not allow.
    text += i == 0 ? "\"e\"" : ",\"e\"";
  }
  text += "]}";
  auto value = json::parse(text);
  ASSERT_OK(value);
  auto read = LocateFolderParams::from_value(*value);
  ASSERT_OK(read);
  // Comparing with a full vector checks the number of elements as well as the content of each.
  EXPECT_EQ(read->entries, std::vector<std::string>(count, "e"));
}

TEST(SpawnSpecTest, WritesKeysInByteOrderAndReadsBack) {
  // The env pairs are given with B before A. The output keeps that order, because env is a list,
  // while the keys of the surrounding object are sorted.
  const SpawnSpec with_cwd{
      "claude", {"--resume", "abc"}, "/home/me/p", {{"B", "2"}, {"A", "1"}}, "claude --resume abc"};
  EXPECT_EQ(json::to_compact(with_cwd.to_value()),
            R"({"args":["--resume","abc"],"cwd":"/home/me/p","display":"claude --resume abc",)"
            R"("env":[["B","2"],["A","1"]],"program":"claude"})");
  const SpawnSpec bare{"sh", {}, {}, {}, "sh"};
  EXPECT_EQ(json::to_compact(bare.to_value()),
            R"({"args":[],"cwd":null,"display":"sh","env":[],"program":"sh"})");
  // The round trip passes the Value straight back to from_value without text in between, so it
  // covers the record code alone. The bare spec shows that the null written for an absent cwd
  // reads back as absent.
  for (const SpawnSpec& spec : {with_cwd, bare}) {
    auto read = SpawnSpec::from_value(spec.to_value());
    ASSERT_OK(read);
    EXPECT_TRUE(*read == spec);
  }
}

// Records read from text: entries in text order, repeated keys refused,
// surplus elements "trailing characters", errors with a position.
template <typename X>
void expect_text(const char* text, const X& want) {
  SCOPED_TRACE(text);
  auto got = X::from_text(text);
  ASSERT_OK(got);
  EXPECT_TRUE(*got == want);
}

// Compares the message without its position. The position has to be present, but its line and
// column are not checked, so a text can be laid out differently without changing the expected
// message.
template <typename X>
void expect_text_error(const char* text, const std::string& message) {
  SCOPED_TRACE(text);
  auto got = X::from_text(text);
  ASSERT_FALSE(got.ok());
  // A reference into the error held by got, which stays alive to the end of the function.
  const std::string& full = got.error().message();
  size_t suffix = full.find(" at line ");
  // This check must come before substr: with npos, substr would return the whole message, and an
  // error without a position could pass.
  ASSERT_NE(suffix, std::string::npos) << full;
  EXPECT_EQ(full.substr(0, suffix), message);
}

TEST(TextRecordTest, RedeemRequestFollowsTheTextsOrderAndRefusesRepeats) {
  // A name that is not given reads as an empty string, both in the object form and when the array
  // stops after the code.
  expect_text(R"({"code":"ABCDEFGH"})", RedeemRequest{"ABCDEFGH", ""});
  // White space around the object is accepted, and the unknown key is skipped together with its
  // list.
  expect_text(R"( {"name":"phone","code":"C","other":[1]} )", RedeemRequest{"C", "phone"});
  expect_text(R"(["C"])", RedeemRequest{"C", ""});
  expect_text(R"(["C","phone"])", RedeemRequest{"C", "phone"});
  // Reading from text sees both keys and refuses the second. A record read from a parsed value
  // gets just the later one, as the ThreadIdParams row with two threadId keys shows.
  expect_text_error<RedeemRequest>(R"({"code":"a","code":"b"})", "duplicate field `code`");
  // In text order `name` comes first, although `code` sorts first.
  expect_text_error<RedeemRequest>(R"({"name":5,"code":6})",
                                   "invalid type: integer `5`, expected a string");
  // A name may be missing, but null is not accepted in its place.
  expect_text_error<RedeemRequest>(R"({"code":"c","name":null})",
                                   "invalid type: null, expected a string");
  expect_text_error<RedeemRequest>(R"({"name":"n"})", "missing field `code`");
  expect_text_error<RedeemRequest>(
      "[]", "invalid length 0, expected struct RedeemRequest with 2 elements");
  // A surplus array element and text after the closing brace lead to the same message. In the
  // records read from a Value, a surplus element is reported as a wrong length instead.
  expect_text_error<RedeemRequest>(R"(["c","n","x"])", "trailing characters");
  expect_text_error<RedeemRequest>(R"({"code":"c"} x)", "trailing characters");
  expect_text_error<RedeemRequest>(R"("ABCD")",
                                   R"(invalid type: string "ABCD", expected struct RedeemRequest)");
}

TEST(TextRecordTest, TailscaleStatusReadsNestedSelfAsText) {
  // Unknown keys are skipped whole, including what is inside them: the number under DNSName within
  // Peer would be refused in Self, but here it is never read as a field.
  expect_text(R"({"Version":"1.2","BackendState":"Running","Self":{"DNSName":"box.ts.net.",)"
              R"("HostName":"box"},"Peer":{"x":{"DNSName":5}}})",
              TsStatus{"Running", TsSelf{"box.ts.net."}});
  // Null counts as absent for both fields, so the result equals a fresh record.
  expect_text(R"({"BackendState":null,"Self":null})", TsStatus{});
  // An empty object is not the same as null: Self is then present, with nothing set inside it.
  expect_text(R"({"Self":{}})", TsStatus{{}, TsSelf{}});
  // The rule against repeated keys also holds inside the nested record.
  expect_text_error<TsStatus>(R"({"Self":{"DNSName":"a","DNSName":"b"}})",
                              "duplicate field `DNSName`");
  expect_text_error<TsStatus>(R"({"Self":"box"})",
                              R"(invalid type: string "box", expected struct TsSelf)");
}

}  // namespace
}  // namespace zav_protocol::params
