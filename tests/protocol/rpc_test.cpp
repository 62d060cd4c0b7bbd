/*
 * Checks how JSON-RPC messages are read and written. Request texts go through RpcRequest::read,
 * which gives either a request or an error whose message ends in a position. Responses and
 * notifications are built by their factory functions and compared as exact text, key order
 * included. One test joins the two sides by reading an id and writing it back in a response. The
 * last test has several threads ask for the text of a shared notification and checks that they get
 * one string object.
 */
#include "protocol/rpc.hpp"

#include "protocol/shared_notification.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zav_protocol::rpc {
namespace {

using json::Value;

// Cuts the position off an error message. The search runs from the end, so input text quoted
// earlier in the message cannot be taken for the suffix. A message with no suffix comes back
// whole.
std::string bare(const zav_core::Error& e) {
  const std::string& m = e.message();
  auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

TEST(RpcRequestTest, ReadsObjectAndArrayFormsAlike) {
  struct Case {
    const char* text;
    RpcRequest expected;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"threads.list","params":{"limit":5}})",
       {"2.0", 1u, "threads.list", Value{{"limit", 5u}}}},
      {R"(["2.0",1,"threads.list",{"limit":5}])",
       {"2.0", 1u, "threads.list", Value{{"limit", 5u}}}},
      // Any marker reads; absent params read as null.
      {R"({"jsonrpc":"1.0","id":"a","method":"m"})", {"1.0", "a", "m", nullptr}},
      {R"(["2.0",null,"m"])", {"2.0", nullptr, "m", nullptr}},
      // Unknown keys are skipped however deep; keys may come in any order.
      {R"( {"method":"m","extra":{"x":[1,{"y":[]}]},"id":-3,"jsonrpc":"2.0"} )",
       {"2.0", int64_t{-3}, "m", nullptr}},
  };
  for (const auto& c : cases) {
    auto r = RpcRequest::read(c.text);
    // Stops the test on a failed read, since the next line dereferences the result.
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(RpcRequestTest, RefusesBadRequestsWithExactTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In the array form only params may be left out: three elements read, but two give a length
  // error. Elements past the fourth are reported as trailing characters instead.
  const Case cases[] = {
      {R"(["2.0",1])", "invalid length 2, expected struct RpcRequest with 4 elements"},
      {R"([])", "invalid length 0, expected struct RpcRequest with 4 elements"},
      {R"(["2.0",1,"m",null,5])", "trailing characters"},
      {R"(["2.0",1,"m",null,])", "trailing comma"},
      {R"(["2.0",1,"m",])", "trailing comma"},
      {R"({"jsonrpc":"2.0","method":"m"})", "missing field `id`"},
      {R"({"id":1,"method":"m"})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method`"},
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})", "duplicate field `method`"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", "invalid type: integer `5`, expected a string"},
      {R"("hello")", R"(invalid type: string "hello", expected struct RpcRequest)"},
      {"42", "invalid type: integer `42`, expected struct RpcRequest"},
      {"", "EOF while parsing a value"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = RpcRequest::read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(bare(r.error()), c.error) << c.text;
    // bare() lets a message without a position through, so the suffix needs its own check. The
    // inputs hold no line breaks, which is why the line is 1.
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos);
  }
  // Trailing white space is fine.
  EXPECT_OK(RpcRequest::read("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}\r\n \t"));
}

TEST(RpcRequestTest, EchoesIdsAsTheyCameButWithObjectKeysSorted) {
  // 18446744073709551615 is the largest unsigned 64-bit value and keeps its digits. One more no
  // longer fits an integer, so it is echoed as the floating point number 1.8446744073709552e19.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"z":1,"a":[2,{"y":0,"b":0}]})", R"({"a":[2,{"b":0,"y":0}],"z":1})"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {R"("x\u0001")", R"("x\u0001")"},
  };
  for (const auto& [id, echoed] : cases) {
    // The id is spliced in as raw JSON, so the reader sees the number or escape exactly as the
    // table spells it.
    auto r = RpcRequest::read(std::string(R"({"jsonrpc":"2.0","method":"m","id":)") + id + "}");
    ASSERT_OK(r);
    EXPECT_EQ(RpcResponse::ok(r->id, nullptr).to_text(),
              std::string(R"({"jsonrpc":"2.0","id":)") + echoed + R"(,"result":null})")
        << id;
  }
}

TEST(RpcResponseTest, WritesExactlyOneOfResultAndError) {
  EXPECT_EQ(RpcResponse::ok(7u, Value{{"b", 1u}, {"a", "x"}}).to_text(),
            R"({"jsonrpc":"2.0","id":7,"result":{"a":"x","b":1}})");
  EXPECT_EQ(RpcResponse::ok(7u, nullptr).to_text(), R"({"jsonrpc":"2.0","id":7,"result":null})");
  // A result already written as text comes out as the value would.
  for (const Value& id : {Value(7u), Value("x"), Value(nullptr)}) {
    // The text has its keys in sorted order already, while the value lists b first and is sorted
    // when written; that makes the two outputs comparable byte for byte.
    EXPECT_EQ(RpcResponse::ok_text(id, R"({"a":"x","b":1})"),
              RpcResponse::ok(id, Value{{"b", 1u}, {"a", "x"}}).to_text());
  }
  EXPECT_EQ(RpcResponse::err(nullptr, k_invalid_request, "message too large").to_text(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message too large"}})");
}

// A params type that is turned into JSON through to_value. Setting fail makes the conversion
// throw, to drive the null params case.
struct Params {
  bool fail = false;
  Value to_value() const {
    if (fail) {
      throw std::runtime_error("cannot convert");
    }
    return Value{{"threadId", "t1"}, {"kind", "x"}};
  }
};

TEST(RpcNotificationTest, AlwaysCarriesParamsAndNullWhenTheyCannotBeConverted) {
  EXPECT_EQ(RpcNotification::make("groups.changed", Params{}).to_text(),
            R"({"jsonrpc":"2.0","method":"groups.changed","params":{"kind":"x","threadId":"t1"}})");
  // The exception from to_value must not reach the caller: the notification is still written, with
  // null in place of the params.
  EXPECT_EQ(RpcNotification::make("groups.changed", Params{true}).to_text(),
            R"({"jsonrpc":"2.0","method":"groups.changed","params":null})");
  EXPECT_EQ(RpcNotification::make("groups.changed", Value::array()).to_text(),
            R"({"jsonrpc":"2.0","method":"groups.changed","params":[]})");
}

TEST(SharedNotificationTest, CopiesShareTheNotificationAndOneTextWrittenOnce) {
  const RpcNotification plain = RpcNotification::make("groups.changed", Params{});
  const SharedNotification shared(plain);
  const SharedNotification copy = shared;
  // Compares addresses, not contents: a copy has to point at the same notification object.
  EXPECT_EQ(&*copy, &*shared);
  EXPECT_EQ(copy->method, "groups.changed");
  // Connections on several threads ask at once; all get the one text.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> askers;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The vector has its full size before the first thread starts, so each thread writes its own
    // slot and nothing is reallocated. The index is captured by value because the loop goes on
    // changing it. Even slots ask the original, odd ones the copy.
    askers.emplace_back([&, i] { seen[i] = &(i % 2 == 0 ? shared : copy).text(); });
  }
  for (auto& t : askers) {
    // Joining comes before the slots are read, so the writes are finished and visible. A thread
    // destroyed while still joinable would end the program.
    t.join();
  }
  for (const auto* text : seen) {
    // Equal pointers show that the text was not written again for another thread or copy.
    EXPECT_EQ(text, seen[0]);
  }
  EXPECT_EQ(*seen[0], plain.to_text());
}

}  // namespace
}  // namespace zav_protocol::rpc
