/*
 * Pins the JSON text of the thread, page, agent, project, group, device and hello records. Two
 * output paths are covered: to_value() builds a json::Value whose keys print in byte order, while
 * Page::to_text and Device::write_json write text more directly. Unset optional members must print
 * as null instead of dropping out, so the expected strings list the whole key set. The thread from
 * bare_thread() is the common sample, used alone, inside pages and inside a group.
 */
#include "protocol/records.hpp"

#include "protocol/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zav_protocol::types {
namespace {

// Sets a few members and leaves the rest at their defaults, which the null, false, 0 and idle
// texts below rely on. The title holds quotes and a newline to force escaping, and created_at is
// negative to show that the sign survives. Each call returns a new object, so a test can alter its
// copy freely.
Thread bare_thread() {
  Thread t;
  t.id = "01J";
  t.harness = Harness::codex;
  t.title = "Fix \"it\"\n";
  t.session = SessionRef{Harness::codex, "s1", std::nullopt, std::nullopt, std::nullopt};
  t.created_at = -1;
  t.updated_at = 2;
  return t;
}

TEST(RecordsTest, ThreadValueHasEveryKeyInByteOrderWithNullsForAbsentValues) {
  Thread t = bare_thread();
  // Inside the raw strings, \" and \n are the two-character JSON escapes expected in the output;
  // in bare_thread() they are C++ escapes for one quote and one newline.
  EXPECT_EQ(
      json::to_compact(t.to_value()),
      R"({"agentId":null,"assignedBy":null,"automated":false,"childCount":0,"createdAt":-1,)"
      R"("cwd":null,"harness":"codex","id":"01J","importedFrom":null,"messageCount":null,)"
      R"("model":null,"parentId":null,"projectId":null,"session":{"harness":"codex","home":null,)"
      R"("path":null,"profile":null,"sessionId":"s1"},"status":"idle","title":"Fix \"it\"\n",)"
      R"("updatedAt":2})");

  t.imported_from = ImportRef{ImportSource::codex, "codex:s1", "/p"};
  // The numbers are the total and then the offset: 7 threads in all, with this page starting at 5.
  Page page{{t}, 7, 5};
  EXPECT_EQ(json::to_compact(page.to_value()["items"][0]["importedFrom"]),
            R"({"key":"codex:s1","path":"/p","source":"codex"})");
  EXPECT_EQ(page.to_value()["total"], 7);

  // A page past the last thread still tells the full total.
  EXPECT_EQ(json::to_compact(Page{{}, 7, 40}.to_value()), R"({"items":[],"offset":40,"total":7})");
}

// The page is written straight to text for speed; it must be the value's text.
TEST(RecordsTest, PageTextIsTheTextOfItsValue) {
  Thread full = bare_thread();
  // \xff is not valid UTF-8 and \x01 is a control character. Both output paths must treat them
  // alike; the test compares the two texts and does not fix what either prints.
  full.title = std::string("bad \xff utf-8, a tab\t and \x01");
  full.project_id = "p";
  full.cwd = "/w";
  full.model = "gpt";
  full.agent_id = "a";
  full.parent_id = "q";
  // Above the signed 32-bit maximum of 2147483647, so a detour through a signed int would change
  // the number.
  full.child_count = 4'000'000'000U;
  full.assigned_by = "b";
  full.status = ThreadStatus::needs_input;
  full.automated = true;
  full.session = SessionRef{Harness::claude, "s2", "/s", "/h", "work"};
  full.message_count = 12;
  // With INT64_MAX below, this covers both ends of the range; negating the lowest value to print
  // its digits would overflow.
  full.created_at = INT64_MIN;
  full.updated_at = INT64_MAX;
  full.imported_from = ImportRef{ImportSource::claude, "claude:s2", "/p \"q\""};
  // Zero, one and two items cover the empty array, a lone element and the comma between elements.
  for (const Page& page :
       {Page{}, Page{{bare_thread()}, 1, 0}, Page{{full, bare_thread()}, 9, 7}}) {
    EXPECT_EQ(page.to_text(), json::to_compact(page.to_value()));
  }
}

TEST(RecordsTest, StoredRecordsHaveEveryKeyInByteOrder) {
  Agent coordinator;
  coordinator.id = "a1";
  coordinator.name = "Desk";
  coordinator.harness = Harness::claude;
  coordinator.autonomy = 3;
  coordinator.imported_from = ImportRef{ImportSource::varne, "zav:desk", "/d"};
  coordinator.coordinator = true;

  Agent imported;
  imported.id = "a2";
  imported.name = "Rev";
  imported.harness = Harness::pi;
  imported.model = "m";
  imported.effort = "high";
  imported.role = "reviewer";
  imported.instructions = "be brief";
  imported.cwd = "/w";
  imported.harness_profile = "work";
  // The largest unsigned 64-bit value must keep all its digits; neither a signed 64-bit integer
  // nor a double can hold it exactly.
  imported.compact_at = 18446744073709551615u;

  FileEntry dir{"src", true, std::nullopt, std::nullopt};
  FileEntry file{"a.txt", false, 12, -5};

  // Checked after the table by comparing values, because the text of its member thread is already
  // pinned by the first test.
  Group group{"g1", "Pinned", true, 9, {bare_thread()}};

  struct Case {
    json::Value value;
    std::string text;
  };
  const Case cases[] = {
      {coordinator.to_value(),
       R"({"autonomy":3,"compactAt":null,"coordinator":true,"cwd":null,"effort":null,)"
       R"("harness":"claude","harnessProfile":null,"id":"a1",)"
       R"("importedFrom":{"key":"zav:desk","path":"/d","source":"varne"},)"
       R"("instructions":null,"model":null,"name":"Desk","role":null})"},
      {imported.to_value(),
       R"({"autonomy":0,"compactAt":18446744073709551615,"coordinator":false,"cwd":"/w",)"
       R"("effort":"high","harness":"pi","harnessProfile":"work","id":"a2",)"
       R"("importedFrom":null,"instructions":"be brief","model":"m","name":"Rev",)"
       R"("role":"reviewer"})"},
      // Added by the owner and never used.
      {Project{"p1", "Zav", "/src/zav", 0, 0, std::nullopt}.to_value(),
       R"({"automatedCount":0,"id":"p1","lastActivityAt":null,"name":"Zav",)"
       R"("rootPath":"/src/zav","threadCount":0})"},
      {Project{"p2", "Old", "/old", 4, 2, -3}.to_value(),
       R"({"automatedCount":2,"id":"p2","lastActivityAt":-3,"name":"Old","rootPath":"/old",)"
       R"("threadCount":4})"},
      {ProjectFiles{"/src", true, {dir, file}, false}.to_value(),
       R"({"entries":[{"isDir":true,"modifiedAt":null,"name":"src","size":null},)"
       R"({"isDir":false,"modifiedAt":-5,"name":"a.txt","size":12}],"exists":true,)"
       R"("rootPath":"/src","truncated":false})"},
      {ProjectFiles{"/gone", false, {}, true}.to_value(),
       R"({"entries":[],"exists":false,"rootPath":"/gone","truncated":true})"},
      {Group{"g0", "Empty", false, 1, {}}.to_value(),
       R"({"createdAt":1,"id":"g0","name":"Empty","pinned":false,"threads":[]})"},
      {Device{"d1", "Phone", 5, std::nullopt}.to_value(),
       R"({"createdAt":5,"id":"d1","lastSeenAt":null,"name":"Phone"})"},
      {HelloResult{k_protocol_version, "0.1.0"}.to_value(),
       R"({"daemonVersion":"0.1.0","protocolVersion":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_compact(c.value), c.text);
  }

  // Member threads are whole thread objects.
  EXPECT_EQ(group.to_value()["threads"][0], bare_thread().to_value());
}

TEST(RecordsTest, DeviceWritesItsMembersInDeclaredOrderForThePairingReply) {
  json::Writer out;
  // The name ends in a two-byte UTF-8 character, which must come out as the same bytes and not as
  // an escape. Declared order puts createdAt after name, where byte order would put it first.
  Device{"d1", "Phone \xC3\xA9", 5, std::nullopt}.write_json(out);
  EXPECT_EQ(out.take(),
            "{\"id\":\"d1\",\"name\":\"Phone \xC3\xA9\",\"createdAt\":5,\"lastSeenAt\":null}");

  json::Writer pretty(json::Layout::pretty);
  Device{"d2", "Tab", 5, 6}.write_json(pretty);
  EXPECT_EQ(pretty.take(),
            "{\n  \"id\": \"d2\",\n  \"name\": \"Tab\",\n  \"createdAt\": 5,\n"
            "  \"lastSeenAt\": 6\n}");
}

}  // namespace
}  // namespace zav_protocol::types
