// The coordinator's MCP endpoint: answers byte for byte for each kind of
// request, the catalogue checked against its fixed texts, and the text
// helpers of the tools; then the endpoint behind the HTTP server, in this
// process, for what the HTTP layer hands it and what a batch costs.
#include "zavd/mcp/endpoint.hpp"

#include "live/live_fixture.hpp"
#include "support/http_client.hpp"
#include "support/sanitized.hpp"
#include "zav_core/utf8.hpp"
#include "zav_store/store.hpp"
#include "zavd/mcp/catalogue.hpp"
#include "zavd/mcp/tools.hpp"
#include "zavd/server/http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

namespace {

namespace json = zav_protocol::json;
namespace net = boost::asio;
using zavd::mcp::HttpAnswer;
using namespace std::chrono_literals;

// The fixture holds one coordinator session, t-coord, and the tool key k1 that resolves to it, so
// a request sent as "Bearer k1" speaks for that thread. The post helpers run the endpoint's
// coroutine to its end on the fixture's I/O threads and hand back the finished HttpAnswer, with no
// socket in between. McpHttpTest below builds on the same session and key and puts the real HTTP
// server in front of them.
class McpTest : public zav_test::LiveTest {
 protected:
  explicit McpTest(size_t io_threads = 1) : zav_test::LiveTest(io_threads) {
    m_session = registry().get_or_insert("t-coord", zav_protocol::types::ImportSource::pi);
    registry().add_tool_key("k1", m_session);
  }

  // The header's value goes in as it stands, scheme and blanks included; nullopt stands for a
  // request without the header.
  HttpAnswer post(std::optional<std::string> authorization, std::string body) {
    return run(zavd::mcp::post(m_state, std::move(authorization), std::move(body)));
  }
  HttpAnswer post(std::string body) { return post(std::string("Bearer k1"), std::move(body)); }

  // A second reference beside the registry's. A test that wants the session gone has to drop both.
  std::shared_ptr<zavd::live::LiveSession> m_session;
};

// Bodies are compared as text, so the expected JSON must be compact and have its object keys in
// alphabetical order: "id" before "jsonrpc" before "result". A content_type of nullopt means that
// the answer names none.
void expect_answer(const HttpAnswer& answer, unsigned status,
                   std::optional<std::string> content_type, const std::string& body) {
  EXPECT_EQ(answer.status, status) << body;
  EXPECT_EQ(answer.content_type, content_type) << body;
  EXPECT_EQ(answer.body, body);
}

// The header must match exactly: another case of the scheme, a second blank, a trailing blank and
// bytes added to or put into the key are refused like a key nobody registered. They share one
// answer, which doesn't tell a malformed header from an unknown key.
TEST_F(McpTest, KeysThatAreRefused) {
  const std::optional<std::string> refused[] = {
      std::nullopt, "Bearer",       "bearer k1",
      "Bearer  k1", "Bearer k1 ",   "Bearer k2",
      "Basic k1",   "Bearer k\x01", "Bearer " + std::string("k1\xc3\xa9"),
      "Bearer ",
  };
  for (const auto& authorization : refused) {
    expect_answer(post(authorization, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 401,
                  "text/plain; charset=utf-8", "unknown or expired ZAV tool key");
  }
  // The same ping with the right key passes, so the refusals above come from the header and not
  // from the body.
  expect_answer(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 200, "application/json",
                R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // A key stops resolving once its session is gone.
  registry().remove("t-coord");
  m_session.reset();
  expect_answer(post(R"({"id":1,"method":"ping"})"), 401, "text/plain; charset=utf-8",
                "unknown or expired ZAV tool key");
}

TEST_F(McpTest, MessagesBatchesAndNotifications) {
  const std::string json_type = "application/json";
  // Text that isn't JSON is still HTTP 200: the failure travels as a JSON-RPC error, with a null
  // id because none could be read.
  expect_answer(post("{nope"), 200, json_type,
                R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})");
  // A message without an "id" is a notification and gets no reply, even when it names a method
  // that would have a result. Scalars, null and an empty batch are treated the same way, and a
  // batch of nothing but notifications gives an empty body, not "[]".
  for (const char* nothing : {"[]", R"({"method":"notifications/initialized"})", "42", "\"x\"",
                              "null", R"({"method":"tools/call","params":{"name":"list_agents"}})",
                              R"([{"method":"ping"},{"method":"tools/list"}])"}) {
    expect_answer(post(nothing), 202, std::nullopt, "");
  }
  // Four messages give three replies, in the order sent. The first has no id and is skipped; an id
  // that is present but null is answered; the unknown method in the middle doesn't stop the ping
  // after it. Ids come back in the type they had, "a" as a string and 3 as a number.
  expect_answer(post(R"([{"method":"notifications/initialized"},{"id":"a","method":"ping"},)"
                     R"({"id":null,"method":"nope"},{"id":3,"method":"ping"}])"),
                200, json_type,
                R"([{"id":"a","jsonrpc":"2.0","result":{}},)"
                R"({"error":{"code":-32601,"message":"unknown method nope"},"id":null,)"
                R"("jsonrpc":"2.0"},{"id":3,"jsonrpc":"2.0","result":{}}])");
  expect_answer(zavd::mcp::get(), 405, "text/plain; charset=utf-8",
                "ZAV's MCP server answers POST requests only");
}

TEST_F(McpTest, BatchesOverTheLimitAreRefusedWholeBeforeAnyOfItRuns) {
  // The agent that the schedule_task message names. Without it the tool would fail, and a count of
  // zero schedules would say nothing about the limit.
  zav_protocol::params::AgentSaveParams builder;
  builder.name = "Builder";
  builder.harness = zav_protocol::types::Harness::pi;
  auto save = [&](zav_core::store::Store& store) { return store.save_agent(builder); };
  ASSERT_TRUE(m_state->call_store(save).ok());
  // Counts what is really in the store, so the test sees the effect of the batch and not just its
  // answer.
  auto schedules = [&] {
    auto list = [](zav_core::store::Store& store) { return store.list_schedules(); };
    auto listed = m_state->call_store(list);
    EXPECT_TRUE(listed.ok());
    return listed.ok() ? listed->size() : 0;
  };
  // A schedule_task that would save a schedule, then pings.
  auto batch = [](size_t size) {
    // Id 0 is the tool call and the pings take ids 1 to size - 1, so batch(n) holds n messages.
    // The call with a side effect stands first: an endpoint that counted while it worked would
    // have saved the schedule before it met the limit.
    std::string out =
        R"([{"id":0,"method":"tools/call","params":{"name":"schedule_task","arguments":)"
        R"({"every_minutes":15,"agent":"builder","prompt":"p"}}})";
    for (size_t id = 1; id < size; ++id) {
      out += fmt::format(R"(,{{"id":{},"method":"ping"}})", id);
    }
    return out + "]";
  };
  // One size far over the limit and one just over it. The answer is a single error object with a
  // null id, not an array with one error per message.
  for (const size_t size : {1000, 101}) {
    expect_answer(post(batch(size)), 200, "application/json",
                  fmt::format(R"({{"error":{{"code":-32600,"message":"batch of {} messages is )"
                              R"(over the limit of 100"}},"id":null,"jsonrpc":"2.0"}})",
                              size));
  }
  // Checked before the batch of 100 is sent, since that one does save a schedule.
  EXPECT_EQ(schedules(), 0u);
  // Exactly 100 messages is still within the limit, and so the batch is served in full.
  const auto served = nlohmann::json::parse(post(batch(100)).body);
  ASSERT_TRUE(served.is_array());
  EXPECT_EQ(served.size(), 100u);
  EXPECT_EQ(served[0]["result"]["isError"], false) << served[0];
  // The last ping of batch(100) has id 99. Parsed values are compared here, so key order plays no
  // part.
  EXPECT_EQ(served[99], nlohmann::json::parse(R"({"id":99,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(schedules(), 1u);
}

TEST_F(McpTest, InitializeNegotiatesTheVersion) {
  // The first member is spliced into the request as raw JSON, so it can be something other than an
  // object. The three known versions are echoed; an unknown one, a number, a bare string and null
  // fall back to 2025-06-18 instead of failing.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2026-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {R"("2025-03-26")", "2025-06-18"},
      {"null", "2025-06-18"},
  };
  for (const auto& [params, version] : cases) {
    expect_answer(
        post(R"({"id":7,"method":"initialize","params":)" + params + "}"), 200, "application/json",
        R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
        R"("instructions":"ZAV runs the owner's coding agents as threads. Use these tools to )"
        R"(find agents, projects and threads, start and steer agents, wait for their results, )"
        R"(schedule tasks, and manage dev servers.","protocolVersion":")" +
            version + R"(","serverInfo":{"name":"zav","version":"0.1.0"}}})");
  }
}

TEST_F(McpTest, ToolOutcomesAreShapedAsResults) {
  // A tool's failure is a normal result with isError true, not a JSON-RPC error; the model then
  // reads the reason as text. Tool names are case-sensitive, so List_agents is unknown.
  expect_answer(
      post(R"({"id":1,"method":"tools/call","params":{"name":"List_agents"}})"), 200,
      "application/json",
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool List_agents",)"
      R"("type":"text"}],"isError":true}})");
  // A thread_id of blanks alone counts as missing.
  expect_answer(post(R"({"id":2,"method":"tools/call","params":{"name":"read_thread",)"
                     R"("arguments":{"thread_id":"  "}}})"),
                200, "application/json",
                R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"thread_id is required",)"
                R"("type":"text"}],"isError":true}})");
  // No arguments: an empty object; the built-in coordinator is left out.
  const auto listed = post(R"({"id":3,"method":"tools/call","params":{"name":"list_agents"}})");
  const auto result = nlohmann::json::parse(listed.body)["result"];
  EXPECT_EQ(result["isError"], false);
  // The tool's value is JSON written into a text item, hence the string "[]" and not an empty
  // array.
  EXPECT_EQ(result["content"][0]["text"], "[]");
}

// The table fixes the order of the tools as well as their names. The number is the length of the
// description in characters, so an edit that changes a description's length must change its number
// here too. The checks further down pick tools by their position in this table: 2 is list_threads,
// 5 send_message, 7 wait_for_threads, 11 schedule_task and 12 update_schedule.
TEST(McpCatalogue, SixteenToolsWithTheirFixedTexts) {
  const auto tools = zavd::mcp::tool_list();
  const std::pair<const char*, size_t> expected[] = {
      {"list_agents", 115},      {"list_projects", 44},     {"list_threads", 89},
      {"read_thread", 46},       {"start_thread", 177},     {"send_message", 169},
      {"interrupt_thread", 58},  {"wait_for_threads", 112}, {"open_thread", 40},
      {"list_dev_servers", 119}, {"stop_dev_server", 111},  {"schedule_task", 512},
      {"update_schedule", 74},   {"list_schedules", 104},   {"delete_schedule", 24},
      {"run_schedule_now", 66},
  };
  // Must stop the test on a mismatch: the loop indexes expected with the positions of tools and
  // would read past its end if there were more tools.
  ASSERT_EQ(tools.size(), std::size(expected));
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], expected[i].first);
    EXPECT_EQ(zav_core::utf8::count(tools[i]["description"].get<std::string>()), expected[i].second)
        << expected[i].first;
    // The three members are required even of a tool that takes no arguments, where they are empty,
    // as with list_agents below.
    const auto& schema = tools[i]["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_TRUE(schema["properties"].is_object());
    EXPECT_TRUE(schema["required"].is_array());
  }
  // Properties without a description, and the bounds that differ.
  EXPECT_FALSE(tools[2]["inputSchema"]["properties"]["limit"].contains("description"));
  EXPECT_FALSE(tools[5]["inputSchema"]["properties"]["text"].contains("description"));
  EXPECT_EQ(json::to_compact(tools[5]["inputSchema"]["properties"]["mode"]),
            R"({"enum":["prompt","steer","follow_up"],"type":"string"})");
  EXPECT_EQ(json::to_compact(tools[7]["inputSchema"]["properties"]["thread_ids"]),
            R"({"items":{"type":"string"},"type":"array"})");
  // Zero is allowed because update_schedule uses it to clear the limit.
  EXPECT_EQ(tools[11]["inputSchema"]["properties"]["max_runs"]["minimum"], 0);
  EXPECT_FALSE(tools[11]["inputSchema"]["properties"]["every_minutes"].contains("maximum"));
  // A copy, so that schedule_id can be erased from it. What is left must equal the properties of
  // schedule_task: a property added to one of the two tools has to be added to the other.
  auto update = tools[12]["inputSchema"]["properties"];
  EXPECT_EQ(json::to_compact(update["schedule_id"]), R"({"type":"string"})");
  update.erase("schedule_id");
  EXPECT_EQ(update, tools[11]["inputSchema"]["properties"]);
  EXPECT_EQ(json::to_compact(tools[0]["inputSchema"]),
            R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(json::to_compact(tools[4]["inputSchema"]["required"]), R"(["agent","prompt"])");
}

TEST(McpText, ClipAgoAndArguments) {
  // The limit counts what is kept; the blank and the ellipsis come on top of it. Text of exactly
  // the limit stays as it is.
  EXPECT_EQ(zavd::mcp::clip("abcd", 4), "abcd");
  EXPECT_EQ(zavd::mcp::clip("abcde", 4), "abcd …");
  std::string letters;
  for (int i = 0; i < 300; ++i) {
    // Two bytes for one letter: 300 letters are 600 bytes, and clip must count letters to leave
    // them whole.
    letters += "\xc3\xa9";
  }
  EXPECT_EQ(zavd::mcp::clip(letters, 300), letters);

  // The difference from then to now in milliseconds, on both sides of the unit changes. Ages round
  // down, so 3'599'999 is 59 minutes, and a time in the future reads as "just now".
  const std::pair<int64_t, const char*> ages[] = {
      {59'999, "just now"},  {60'000, "1m ago"},     {3'599'999, "59m ago"},
      {3'600'000, "1h ago"}, {86'400'000, "1d ago"}, {-5'000, "just now"},
  };
  for (const auto& [d, text] : ages) {
    EXPECT_EQ(zavd::mcp::ago(1'000'000'000'000 + d, 1'000'000'000'000), text) << d;
  }
  // The true difference doesn't fit into int64_t. It is held at INT64_MAX, and 9223372036854775807
  // / 86'400'000 gives 106751991167 whole days.
  EXPECT_EQ(zavd::mcp::ago(INT64_MAX, INT64_MIN), "106751991167d ago");
  EXPECT_EQ(zavd::mcp::ago(INT64_MIN, INT64_MAX), "just now");

  const auto args = json::Value::parse(
      R"({"a":"  x y ","b":"   ","c":5,"n":3,"neg":-1,"f":5.0,"s":"5","t":true,"u":1})");
  EXPECT_EQ(std::get<std::string>(zavd::mcp::required(args, "a")), "x y");
  // Blank, of the wrong type and absent give the same message, with the key's name in it.
  for (const char* key : {"b", "c", "missing"}) {
    EXPECT_EQ(std::get<zavd::mcp::ToolError>(zavd::mcp::required(args, key)).text,
              std::string(key) + " is required");
  }
  // Arguments that aren't an object at all are handled as if the key were missing.
  EXPECT_EQ(std::get<zavd::mcp::ToolError>(zavd::mcp::required(json::Value(3), "a")).text,
            "a is required");
  EXPECT_EQ(zavd::mcp::whole_number(args, "n"), 3u);
  // 5.0 is refused although its value is whole: the JSON number must be written as an integer, and
  // not be negative. A string of digits isn't converted.
  for (const char* key : {"neg", "f", "s", "missing"}) {
    EXPECT_EQ(zavd::mcp::whole_number(args, key), std::nullopt) << key;
  }
  EXPECT_TRUE(zavd::mcp::flag(args, "t"));
  // Just the JSON value true sets a flag; the number 1 does not.
  EXPECT_FALSE(zavd::mcp::flag(args, "u"));
}

TEST_F(McpTest, ThisThreadWaitsForAPendingSessionsRealId) {
  auto pending = registry().get_or_insert("pending:01ABC", zav_protocol::types::ImportSource::pi);
  registry().add_tool_key("k2", pending);
  // The key, the caller's thread id as known so far, and the state; here the id is still a pending
  // one.
  zavd::mcp::ToolCall call{"k2", "pending:01ABC", m_state};
  // Twenty seconds on the clock with no id: none.
  auto waited = net::co_spawn(m_io, zavd::mcp::this_thread(call), net::use_future);
  // The coroutine waits on the test clock, so it is spawned as a future and the clock is moved
  // until that is ready. The wait of 0s merely polls. If the future weren't ready, get() below
  // would block, hence the ASSERT.
  ASSERT_TRUE(m_clock->advance_until(
      [&] { return waited.wait_for(0s) == std::future_status::ready; }, 1min));
  EXPECT_EQ(waited.get(), std::nullopt);

  zavd::mcp::ToolCall own{"k1", "t-coord", m_state};
  // A tool must not act on the conversation that calls it; another thread's id passes without an
  // error.
  auto refused = run(zavd::mcp::refuse_self(own, "t-coord"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "that's this conversation");
  EXPECT_FALSE(run(zavd::mcp::refuse_self(own, "t-other")));
}

// The endpoint behind the daemon's HTTP server on a loopback port, with as
// many I/O threads as a small machine's daemon.
class McpHttpTest : public McpTest {
 protected:
  McpHttpTest() : McpTest(4) {
    // Port 0 lets the system pick a free port, which has to be read before the acceptor is moved
    // into the server.
    net::ip::tcp::acceptor acceptor(m_io, {net::ip::address_v4::loopback(), 0});
    m_port = acceptor.local_endpoint().port();
    m_server = std::make_shared<zavd::server::HttpServer>(
        m_state, std::move(acceptor), std::make_shared<zavd::server::Admission>());
    m_server->start();
  }
  // Runs before the base fixture is taken down, while the I/O threads that drain needs are still
  // there.
  ~McpHttpTest() override { run(m_server->drain()); }

  // No blank is put after the colon, so the caller decides about each byte that follows it. Empty
  // when there was no reply.
  std::optional<zav_test::HttpReply> post_with(const std::string& authorization,
                                               std::string_view body) {
    zav_test::HttpClient client;
    EXPECT_TRUE(client.connect(m_port));
    return client.post("/mcp", {"Authorization:" + authorization}, body);
  }

  // The status of a POST whose reply body is read and dropped as it comes,
  // so that the client side of a test keeps no memory of it; and the
  // body's size. 0 when the connection failed.
  std::pair<int, size_t> post_dropping_reply(const std::string& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k1\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    std::pair<int, size_t> out{0, 0};
    // Sending has to take the whole request in one call, or it counts as a failed connection.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      std::string head;
      size_t length = 0;
      size_t got = 0;
      char chunk[16384];
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        // The status doubles as the state: 0 means the head isn't complete yet. From then on,
        // chunks are counted and not kept.
        if (out.first == 0) {
          head.append(chunk, static_cast<size_t>(n));
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) {
            continue;
          }
          // The status code starts after the nine characters of "HTTP/1.1 ".
          out.first = std::atoi(head.c_str() + 9);
          const size_t at = head.find("Content-Length: ");
          // Without the header, find gives npos, which isn't below end; a match inside the body is
          // ruled out in the same way. 16 is the length of "Content-Length: ".
          length = at < end ? std::strtoul(head.c_str() + at + 16, nullptr, 10) : 0;
          // The chunk that completed the head may carry the start of the body: with head.size()
          // 200 and end 150, 46 bytes after the four of the blank line.
          got = head.size() - end - 4;
        } else {
          got += static_cast<size_t>(n);
        }
        // Stops at the announced length, since a server that keeps the connection open would leave
        // recv waiting.
        if (got >= length) {
          break;
        }
      }
      out.second = got;
    }
    ::close(fd);
    return out;
  }

  // The resident memory of this process in kB, from Linux's /proc; -1 if the line isn't there.
  // stol skips the padding before the number and stops at the unit.
  static long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) {
        return std::stol(line.substr(6));
      }
    }
    return -1;
  }

  uint16_t m_port = 0;
  std::shared_ptr<zavd::server::HttpServer> m_server;
};

// The HTTP layer's parser trims blanks after a field's value, joins folded
// lines and refuses control bytes; the key must come through as it was sent.
TEST_F(McpHttpTest, KeysWithBlanksAfterThemOrControlBytesAreRefused) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  for (const char* refused : {" Bearer k1 ", " Bearer k1\t", " Bearer k1\x7f", " Bearer k1\x01",
                              " Bearer k1\r\n ", " Bearer k1\rx"}) {
    const auto reply = post_with(refused, ping);
    // A refused header must still get an HTTP answer; a connection that is just closed fails here.
    ASSERT_TRUE(reply) << "no answer to " << testing::PrintToString(std::string(refused));
    EXPECT_EQ(reply->status, 401) << testing::PrintToString(std::string(refused));
    EXPECT_EQ(reply->body, zavd::mcp::k_unknown_key);
  }
  // Blanks between the colon and the value are not part of it.
  for (const char* accepted : {"Bearer k1", " Bearer k1", " \t Bearer k1"}) {
    const auto reply = post_with(accepted, ping);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << accepted;
    EXPECT_EQ(reply->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  }
}

TEST_F(McpHttpTest, ConcurrentFullBatchesGiveTheirMemoryBack) {
  // The allocators of the sanitizers keep what is freed in quarantine.
#if ZAV_TEST_SANITIZED
  constexpr long k_slack_kb = 1024 * 1024;
#else
  // Room for what the allocator holds on to and for the noise of other threads; a bound, not a
  // measurement.
  constexpr long k_slack_kb = 64 * 1024;
#endif
  std::string batch = "[";
  // Exactly the limit, so the batch is the largest that is still served.
  for (size_t id = 0; id < zavd::mcp::k_max_batch; ++id) {
    batch += fmt::format(R"({}{{"id":{},"method":"tools/list"}})", id ? "," : "", id);
  }
  batch += "]";
  const size_t one_reply = post(R"({"id":0,"method":"tools/list"})").body.size();
  // The first batch makes the allocator and the server's threads take what they keep for good,
  // which shouldn't count as growth.
  ASSERT_EQ(post_dropping_reply(batch).first, 200);  // warmed up
  const long before = resident_kb();
  // Sized before the threads start and not resized later: each thread writes to its own element
  // through a reference.
  std::vector<std::pair<int, size_t>> replies(20);
  std::vector<std::thread> clients;
  for (auto& reply : replies) {
    clients.emplace_back([&] { reply = post_dropping_reply(batch); });
  }
  for (auto& client : clients) {
    // Joined before the replies are read and the memory is taken, so no client is still running at
    // that point.
    client.join();
  }
  const long after = resident_kb();
  for (const auto& [status, size] : replies) {
    EXPECT_EQ(status, 200);
    // A hundred replies plus brackets, commas and longer ids are larger than a hundred times the
    // reply with id 0. A reply cut short fails here.
    EXPECT_GT(size, zavd::mcp::k_max_batch * one_reply);
  }
  std::cout << fmt::format("resident: {} MiB before, {} MiB after 20 batches of {} tools/list\n",
                           before / 1024, after / 1024, zavd::mcp::k_max_batch);
  // Clients and server share this process, so the figure covers both; that is why the clients drop
  // what they read.
  EXPECT_LE(after - before, k_slack_kb);
}

}  // namespace
