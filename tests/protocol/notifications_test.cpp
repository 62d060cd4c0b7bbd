/*
 * Checks the notifications that the builder functions produce: the method name, the params value
 * and, for one of them, the full JSON-RPC text. The table compares method and params separately,
 * so a wrong name and a wrong payload show up as different failures. The envelope needs its own
 * test because it is written in declared order, while the params inside it are sorted by key.
 */
#include "protocol/notifications.hpp"

#include "protocol/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zav_protocol::notify {
namespace {

using types::ImportSource;

TEST(NotificationsTest, EachMethodCarriesItsParamsAsAByteOrderedValue) {
  // After the state come exit code 1, 80 columns, 24 rows and creation time 5; the terminal.state
  // row below shows which key receives which number.
  types::TerminalInfo exited{
      "term1", types::TerminalKind::command, "npm test", std::nullopt, std::nullopt, "npm test",
      99,      types::TerminalState::exited, 1,          80,           24,           5};
  struct Case {
    rpc::RpcNotification notification;
    std::string_view method;
    std::string params;
  };
  // List notifications send a bare array as params, so an emptied list is [] and not null or a
  // missing member. The {} given to ImportRun is a fresh stats record: its counters are written as
  // 0 and its warnings as an empty list.
  const Case cases[] = {
      {thread_event(live::LiveEvent{live::LiveEvent::TranscriptChanged{"t1"}}), "thread.event",
       R"({"threadId":"t1","type":"transcriptChanged"})"},
      // After the last group is deleted.
      {groups_changed({}), "groups.changed", "[]"},
      {groups_changed(
           {types::Group{"g1", "A", true, 1, {}}, types::Group{"g2", "B", false, 2, {}}}),
       "groups.changed",
       R"([{"createdAt":1,"id":"g1","name":"A","pinned":true,"threads":[]},)"
       R"({"createdAt":2,"id":"g2","name":"B","pinned":false,"threads":[]}])"},
      // After the compaction limit was cleared.
      {settings_changed(types::DaemonSettings{}), "settings.changed", R"({"compactAt":null})"},
      {schedules_changed({}), "schedules.changed", "[]"},
      {import_progress({ImportSource::claude, "scanning"}), "import.progress",
       R"({"message":"scanning","source":"claude"})"},
      {import_finished(
           types::ImportReport{{types::ImportRun{ImportSource::varne, {}, "locked", 2}}}),
       "import.finished",
       R"({"sources":[{"durationMs":2,"error":"locked","source":"varne","stats":{)"
       R"("agentsSeen":0,"skipped":0,"threadsAdded":0,"threadsSeen":0,"threadsUnchanged":0,)"
       R"("threadsUpdated":0,"warnings":[]}}]})"},
      {terminal_output({"term1", "aGk=", 8}), "terminal.output",
       R"({"data":"aGk=","seq":8,"terminalId":"term1"})"},
      {terminal_state(exited), "terminal.state",
       R"({"cols":80,"command":"npm test","createdAt":5,"cwd":null,"exitCode":1,"id":"term1",)"
       R"("kind":"command","pid":99,"rows":24,"state":"exited","threadId":null,)"
       R"("title":"npm test"})"},
      {ui_open_thread({"t1"}), "ui.openThread", R"({"threadId":"t1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.notification.method, c.method);
    EXPECT_EQ(json::to_compact(c.notification.params), c.params) << c.method;
  }
}

TEST(NotificationsTest, EnvelopeKeepsDeclaredOrderAroundByteOrderedParams) {
  // The expected text has no id member, which in JSON-RPC marks a message that gets no reply.
  auto partial = thread_event(
      live::LiveEvent{live::LiveEvent::Partial{"t1", types::PartialKind::assistant, "Hel"}});
  EXPECT_EQ(partial.to_text(),
            R"({"jsonrpc":"2.0","method":"thread.event","params":{"kind":"assistant",)"
            R"("text":"Hel","threadId":"t1","type":"partial"}})");
}

}  // namespace
}  // namespace zav_protocol::notify
