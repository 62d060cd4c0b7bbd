#include "protocol/records.hpp"

#include "protocol/json_writer.hpp"

#include <gtest/gtest.h>

namespace zav_protocol::types {
namespace {

TEST(RecordsTest, ThreadValueHasEveryKeyInByteOrderWithNullsForAbsentValues) {
  Thread t;
  t.id = "01J";
  t.harness = Harness::codex;
  t.title = "Fix \"it\"\n";
  t.session = SessionRef{Harness::codex, "s1", std::nullopt, std::nullopt, std::nullopt};
  t.created_at = -1;
  t.updated_at = 2;
  EXPECT_EQ(
      json::to_compact(t.to_value()),
      R"({"agentId":null,"assignedBy":null,"automated":false,"childCount":0,"createdAt":-1,)"
      R"("cwd":null,"harness":"codex","id":"01J","importedFrom":null,"messageCount":null,)"
      R"("model":null,"parentId":null,"projectId":null,"session":{"harness":"codex","home":null,)"
      R"("path":null,"profile":null,"sessionId":"s1"},"status":"idle","title":"Fix \"it\"\n",)"
      R"("updatedAt":2})");

  t.imported_from = ImportRef{ImportSource::codex, "codex:s1", "/p"};
  Page page{{t}, 7, 5};
  EXPECT_EQ(json::to_compact(page.to_value()["items"][0]["importedFrom"]),
            R"({"key":"codex:s1","path":"/p","source":"codex"})");
  EXPECT_EQ(page.to_value()["total"], 7);
}

}  // namespace
}  // namespace zav_protocol::types
