/*
 * Checks the JSON form of live status, transcript items, live events and a few small records. The
 * tests build a record, call to_value and compare the compact text, so keys appear in byte order
 * whatever the field order of the struct. Absent optionals are expected as null and empty lists as
 * [], which keeps the set of keys the same whatever the data. For the types with variants, the
 * tables also fix the name of the tag and where it sorts among the members.
 */
#include "protocol/live.hpp"

#include "protocol/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zav_protocol::live {
namespace {

using types::LiveOwner;
using types::PartialKind;
using types::QuestionKind;
using types::ThreadStatus;

std::string compact(const json::Value& value) { return json::to_compact(value); }

TEST(LiveStatusTest, IdleSessionHasEveryKeyWithEmptyListsAndNulls) {
  // The values are positional: {} fills the two lists, and nullopt fills the terminal id, the
  // error and the goal. A field inserted in the middle of LiveStatus would shift them.
  LiveStatus idle{"t1", ThreadStatus::idle, LiveOwner::none, std::nullopt, {}, std::nullopt,
                  {},   std::nullopt};
  EXPECT_EQ(compact(idle.to_value()),
            R"({"error":null,"goal":null,"owner":"none","questions":[],"queued":[],)"
            R"("status":"idle","terminalId":null,"threadId":"t1"})");
}

TEST(LiveStatusTest, CarriesQuestionsAndGoalAsNestedObjects) {
  LiveStatus busy;
  busy.thread_id = "pending:01J";
  // The written names use a hyphen where the enumerators have an underscore: needs_input becomes
  // needs-input, and usage_limited below becomes usage-limited.
  busy.status = ThreadStatus::needs_input;
  busy.owner = LiveOwner::terminal;
  busy.terminal_id = "term1";
  busy.queued = {"next", "after"};
  busy.error = "boom";
  busy.questions = {
      Question{"q1", QuestionKind::select, "Pick", std::nullopt, {"a", "b"}, std::nullopt, "a"}};
  // In field order the numbers are 1200 tokens used, no budget and 0 seconds. The text lists them
  // by key, with timeUsedSeconds first, so a mix-up of the two numbers would show. Zero seconds is
  // written as 0, while the absent budget is null.
  busy.goal = Goal{"ship it", GoalStatus::usage_limited, 1200, std::nullopt, 0};
  EXPECT_EQ(compact(busy.to_value()),
            R"({"error":"boom","goal":{"objective":"ship it","status":"usage-limited",)"
            R"("timeUsedSeconds":0,"tokenBudget":null,"tokensUsed":1200},"owner":"terminal",)"
            R"("questions":[{"id":"q1","kind":"select","message":null,"options":["a","b"],)"
            R"("placeholder":null,"prefill":"a","title":"Pick"}],"queued":["next","after"],)"
            R"("status":"needs-input","terminalId":"term1",)"
            R"("threadId":"pending:01J"})");
}

TEST(TranscriptItemTest, PutsTheKindTagBesideEachVariantsMembers) {
  using Item = TranscriptItem;
  struct Case {
    Item item;
    std::string text;
  };
  // The tag is an ordinary key that sorts with the others, so for a tool call it falls between
  // input and name. The timestamp belongs to the wrapper and not to the variant; it is signed, as
  // -1 shows, and is written as null when absent.
  const Case cases[] = {
      {Item{Item::User{"hi"}, 10}, R"({"kind":"user","text":"hi","ts":10})"},
      {Item{Item::Assistant{"ok", "gpt"}, 11},
       R"({"kind":"assistant","model":"gpt","text":"ok","ts":11})"},
      {Item{Item::Assistant{"ok", std::nullopt}, std::nullopt},
       R"({"kind":"assistant","model":null,"text":"ok","ts":null})"},
      {Item{Item::Thinking{"hmm"}, -1}, R"({"kind":"thinking","text":"hmm","ts":-1})"},
      // Input is text even when it holds JSON.
      {Item{Item::ToolCall{"c1", "bash", R"({"cmd":"ls"})"}, 12},
       R"({"callId":"c1","input":"{\"cmd\":\"ls\"}","kind":"toolCall","name":"bash","ts":12})"},
      {Item{Item::ToolResult{std::nullopt, "out", true}, 13},
       R"({"callId":null,"isError":true,"kind":"toolResult","output":"out","ts":13})"},
      {Item{Item::System{"model changed"}, std::nullopt},
       R"({"kind":"system","text":"model changed","ts":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.item.to_value()), c.text);
  }

  // The page holds total 9 before offset 8, while the text puts offset first because its key sorts
  // first.
  TranscriptPage page{{cases[0].item}, 9, 8};
  EXPECT_EQ(compact(page.to_value()),
            R"({"items":[{"kind":"user","text":"hi","ts":10}],"offset":8,"total":9})");
}

TEST(LiveEventTest, PutsTheTypeTagBesideEachVariantsMembers) {
  LiveStatus live{"t1", ThreadStatus::running, LiveOwner::driver, std::nullopt, {}, std::nullopt,
                  {},   std::nullopt};
  struct Case {
    LiveEvent event;
    std::string text;
  };
  // Events are tagged with `type` and transcript items with `kind`. That lets an item event nest a
  // whole transcript item, and a partial event use `kind` for a member of its own, without two
  // tags meeting under one key.
  const Case cases[] = {
      // No threadId of its own: the thread is the one inside `live`.
      {LiveEvent{LiveEvent::State{live}},
       R"({"live":{"error":null,"goal":null,"owner":"driver","questions":[],"queued":[],)"
       R"("status":"running","terminalId":null,"threadId":"t1"},"type":"state"})"},
      {LiveEvent{LiveEvent::Item{"t1", TranscriptItem{TranscriptItem::User{"hi"}, 1}}},
       R"({"item":{"kind":"user","text":"hi","ts":1},"threadId":"t1","type":"item"})"},
      // `kind` is the partial kind, and the tag sorts last.
      {LiveEvent{LiveEvent::Partial{"t1", PartialKind::thinking, "so far"}},
       R"({"kind":"thinking","text":"so far","threadId":"t1","type":"partial"})"},
      {LiveEvent{LiveEvent::TranscriptChanged{"t1"}},
       R"({"threadId":"t1","type":"transcriptChanged"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.event.to_value()), c.text);
  }
}

TEST(LiveRecordsTest, SmallRecordsHaveEveryKeyInByteOrder) {
  // The first value is the largest 32-bit unsigned number. It must come out as 4294967295; handled
  // as a signed 32-bit integer it would turn into -1.
  SessionHolder holder{4294967295u, std::nullopt, "claude --resume x"};
  struct Case {
    json::Value value;
    std::string text;
  };
  // The records have different types, so to_value is called while the table is built and the cases
  // share json::Value. A usage of 0 stays 0 and is not taken for absent.
  const Case cases[] = {
      {Goal{"g", GoalStatus::complete, 5, 100, 7}.to_value(),
       R"({"objective":"g","status":"complete","timeUsedSeconds":7,"tokenBudget":100,)"
       R"("tokensUsed":5})"},
      {ContextUsage{0, std::nullopt, std::nullopt}.to_value(),
       R"({"model":null,"used":0,"window":null})"},
      {ContextUsage{5000, 200000, "opus"}.to_value(),
       R"({"model":"opus","used":5000,"window":200000})"},
      {Attachment{"at1", "a.png", std::nullopt, 3, "/tmp/a.png"}.to_value(),
       R"({"id":"at1","mime":null,"name":"a.png","path":"/tmp/a.png","size":3})"},
      {holder.to_value(), R"({"app":null,"command":"claude --resume x","pid":4294967295})"},
      {CloseElsewhereResult{2, {holder}}.to_value(),
       R"({"closed":2,"remaining":[{"app":null,"command":"claude --resume x",)"
       R"("pid":4294967295}]})"},
      {CloseElsewhereResult{0, {}}.to_value(), R"({"closed":0,"remaining":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.value), c.text);
  }
}

}  // namespace
}  // namespace zav_protocol::live
