// How a handler's outcome becomes the reply. The rows' own refusals are
// tested through the dispatcher (rpc_test.cpp).

#include "zavd/rpc/adapter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavd::rpc {
namespace {

using zav_core::Error;
using zav_core::Result;
using zav_protocol::json::Value;
using zav_protocol::rpc::RpcError;

// Five kinds besides not found have codes of their own or share none with it; corrupt,
// already_running and an error with no kind set fall back to -32603. A context goes in front of
// the message, as in "read x: gone", and leaves the code as it was.
TEST(AdapterTest, MapsEachErrorKindToItsCodeWithTheWholeText) {
  struct Case {
    std::string name;
    Error error;
    RpcError reply;
  };
  // Detail is held as JSON text and must arrive parsed, as a value in data. The rows without
  // detail expect no data at all.
  const std::vector<Case> cases = {
      {"store failure", Error("disk I/O error").context("list threads"),
       RpcError{-32603, "list threads: disk I/O error", std::nullopt}},
      {"another module's kind is a failure",
       Error("bad page").with_kind(zav_core::ErrorKind::corrupt),
       RpcError{-32603, "bad page", std::nullopt}},
      {"not found", Error::not_found("no thread t-1"),
       RpcError{-32004, "no thread t-1", std::nullopt}},
      {"not found under a context", Error::not_found("gone").context("read x"),
       RpcError{-32004, "read x: gone", std::nullopt}},
      {"validation", Error::invalid("a group needs a name"),
       RpcError{-32602, "a group needs a name", std::nullopt}},
      {"refused", Error::refused("Tailscale is not installed"),
       RpcError{-32600, "Tailscale is not installed", std::nullopt}},
      {"busy", Error::busy("a turn is running"),
       RpcError{-32010, "a turn is running", std::nullopt}},
      {"not supported", Error::not_supported("no resume"),
       RpcError{-32011, "no resume", std::nullopt}},
      {"process failed", Error::process_failed("the driver stopped; try again"),
       RpcError{-32012, "the driver stopped; try again", std::nullopt}},
      {"a daemon's own kind is a failure",
       Error("taken").with_kind(zav_core::ErrorKind::already_running),
       RpcError{-32603, "taken", std::nullopt}},
      {"detail goes out as data", Error::busy("held").with_detail(R"({"holders":[{"pid":7}]})"),
       RpcError{-32010, "held", Value{{"holders", Value::array({Value{{"pid", 7}}})}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The int plays no part here, since the result holds an error.
    const Reply reply = reply_of(Result<int>(c.error));
    ASSERT_TRUE(std::holds_alternative<RpcError>(reply));
    EXPECT_EQ(std::get<RpcError>(reply), c.reply);
  }
  // A success carries its value as JSON. An empty optional is a success too and answers null, so
  // "nothing found" needn't be an error.
  EXPECT_EQ(reply_of(Result<int>(5)), Reply(Value(5)));
  EXPECT_EQ(reply_of(Result<std::optional<int>>(std::nullopt)), Reply(Value(nullptr)));
}

}  // namespace
}  // namespace zavd::rpc
