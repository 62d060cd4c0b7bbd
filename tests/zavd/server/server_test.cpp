// Serving: the real zavd program on a short temp data directory, spoken to
// over its Unix socket; and the connection loop in-process for revocations,
// which need a device that only the daemon's own state can hold today.

#include "daemon_fixture.hpp"
#include "protocol/json_value.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/fd.hpp"
#include "zavd/app/open_state.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/runtime/runtime.hpp"
#include "zavd/server/connection.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <thread>

namespace zavd {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using zav_test::ChildProcess;
using zav_test::error_line;
using zav_test::hello_line;
using zav_test::LineClient;
using zav_test::request;

constexpr size_t k_limit = 32 * 1024 * 1024;

// A request line of exactly `size` bytes, padded inside a string member.
std::string padded_request(int id, size_t size) {
  const std::string head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"x","pad":")", id);
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class ServerTest : public zav_test::DaemonTest {};

TEST_F(ServerTest, HelloGatesEveryRequestUntilItSucceeds) {
  auto daemon = start();
  LineClient c = connect();
  const std::string good = token();
  struct Case {
    std::string line;
    std::optional<std::string> reply;  // none: no answer at all
  };
  const std::vector<Case> cases{
      {request(1, "threads.list"), error_line("1", -32001, "send hello first")},
      {request(nullptr, "threads.list"), std::nullopt},
      {hello_line(2, "not-the-token"), error_line("2", -32001, "invalid token")},
      {hello_line(3, "not-the-token", 2), error_line("3", -32001, "invalid token")},
      {hello_line(4, good, 2), error_line("4", -32002, "client speaks protocol v2, daemon v1")},
      {request(5, "hello", {{"protocolVersion", 1}}),
       error_line("5", -32602, "missing field `token`")},
      {hello_line("six", good),
       R"({"jsonrpc":"2.0","id":"six","result":{"daemonVersion":"0.1.0","protocolVersion":1}})"},
      {request(nullptr, "threads.list"), std::nullopt},
      {hello_line(7, good), error_line("7", -32600, "already authenticated")},
      {request(8, "no.such.method"), error_line("8", -32601, "unknown method no.such.method")},
  };
  for (const auto& [line, reply] : cases) {
    ASSERT_TRUE(c.send(line));
    // Unanswered requests are caught by the next answer arriving in their place.
    if (reply) {
      EXPECT_EQ(c.read_line(), *reply) << line;
    }
  }
  c.send(request(9, "threads.list"));
  EXPECT_EQ(c.read_line(),
            R"({"jsonrpc":"2.0","id":9,"result":{"items":[],"offset":0,"total":0}})");
  EXPECT_NE(log().find("INFO zavd::rpc: client connected kind=test version=1 device=-"),
            std::string::npos)
      << log();
}

TEST_F(ServerTest, BadLinesAreAnsweredWithIdNullAndTheConnectionGoesOn) {
  auto daemon = start();
  LineClient c = authenticated();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"x\n", error_line("null", -32700, "expected value at line 1 column 1")},
      {"{}\n", error_line("null", -32700, "missing field `jsonrpc` at line 1 column 2")},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\r\n",
       error_line("1", -32601, "unknown method a")},
      {std::string(k_limit + 1, ' ') + "\n", error_line("null", -32600, "message too large")},
      {padded_request(2, k_limit + 1) + "\n", error_line("null", -32600, "message too large")},
      {padded_request(3, k_limit) + "\r\n", error_line("3", -32601, "unknown method x")},
      {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"a\"}\n",
       error_line("4", -32601, "unknown method a")},
  };
  for (const auto& [line, reply] : cases) {
    ASSERT_TRUE(c.send(line));
    // A budget, not a latency: a 32 MiB line takes a sanitized daemon on a
    // loaded machine tens of seconds to read and parse.
    EXPECT_EQ(c.read_line(120s), reply) << line.substr(0, 60);
  }
  // A line that is not UTF-8 ends the connection.
  c.send("\"\xff\"\n");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, SettingsChangesReachEveryAuthenticatedClient) {
  auto daemon = start();
  LineClient setter = authenticated();
  LineClient watcher = authenticated();
  LineClient stranger = connect();

  setter.send(request(1, "settings.set", {{"compactAt", 5}}));
  EXPECT_EQ(setter.read_line(),
            error_line("1", -32602, "compactAt must be between 50000 and 1000000 tokens"));
  setter.send(request(2, "settings.set", {{"compactAt", 60000}}));
  const std::string changed =
      R"({"jsonrpc":"2.0","method":"settings.changed","params":{"compactAt":60000}})";
  std::set<std::string> got{*setter.read_line(), *setter.read_line()};
  EXPECT_EQ(got, (std::set<std::string>{
                     changed, R"({"jsonrpc":"2.0","id":2,"result":{"compactAt":60000}})"}));
  EXPECT_EQ(watcher.read_line(), changed);
  // The unauthenticated client got nothing: its next line answers its own request.
  stranger.send(request(3, "settings.get"));
  EXPECT_EQ(stranger.read_line(), error_line("3", -32001, "send hello first"));
}

TEST_F(ServerTest, ServingWritesDaemonJsonAndSigtermCleansUp) {
  auto daemon = start();
  EXPECT_EQ(mode_of(socket_path()), 0600u);
  EXPECT_EQ(mode_of(data_dir() / "daemon.json"), 0600u);
  const std::string info = zav_test::read_file(data_dir() / "daemon.json");
  const json parsed = json::parse(info);
  const std::string ws_url = parsed["wsUrl"];
  EXPECT_EQ(info,
            fmt::format("{{\n  \"daemonVersion\": \"0.1.0\",\n  \"protocolVersion\": 1,\n"
                        "  \"pid\": {},\n  \"socket\": \"{}\",\n  \"wsUrl\": \"{}\",\n"
                        "  \"tokenPath\": \"{}\"\n}}",
                        daemon->pid(), socket_path(), ws_url, (data_dir() / "token").string()));
  EXPECT_EQ(ws_url.rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_NE(ws_url, "ws://127.0.0.1:0/ws") << "the port the system picked is recorded";
  EXPECT_NE(log().find("INFO zavd::server: zavd listening socket=" + socket_path() +
                       " ws_url=" + ws_url + "\n"),
            std::string::npos)
      << log();

  LineClient c = authenticated();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(30s), 0) << log();
  EXPECT_FALSE(fs::exists(data_dir() / "daemon.json"));
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_NE(log().find("INFO zavd::server: zavd stopped\n"), std::string::npos) << log();
}

TEST_F(ServerTest, ASecondDaemonLeavesTheFirstAlone) {
  auto first = start();
  const std::string info = zav_test::read_file(data_dir() / "daemon.json");
  ChildProcess second(ZAVD_PROGRAM, serve_args(), env(), (m_tmp / "err1").string());
  EXPECT_EQ(second.wait(30s), 0) << log(1);
  EXPECT_NE(log(1).find("INFO zavd: another zavd is already running (" + socket_path() +
                        "); nothing to do\n"),
            std::string::npos)
      << log(1);
  EXPECT_EQ(zav_test::read_file(data_dir() / "daemon.json"), info);
  authenticated();
}

TEST_F(ServerTest, ToolEndpointFilesOfAKilledDaemonGoAtStartUpAndOnlyThen) {
  const fs::path mcp = data_dir() / "mcp";
  fs::create_directories(mcp);
  zav_test::write_file(mcp / "claude-0123456789abcdef01234567.json", "{\"key\":1}");
  zav_test::write_file(mcp / "notes.txt", "not ours");
  auto first = start();
  authenticated();
  EXPECT_FALSE(fs::exists(mcp / "claude-0123456789abcdef01234567.json"));
  EXPECT_TRUE(fs::exists(mcp / "notes.txt"));

  // A second daemon finds the first running: a live session's file stays.
  zav_test::write_file(mcp / "claude-live.json", "{}");
  ChildProcess second(ZAVD_PROGRAM, serve_args(), env(), (m_tmp / "err1").string());
  EXPECT_EQ(second.wait(30s), 0) << log(1);
  EXPECT_TRUE(fs::exists(mcp / "claude-live.json"));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(30s), 0);

  // The folder reached through a link is not ours to clear.
  const fs::path elsewhere = m_tmp / "elsewhere";
  fs::create_directories(elsewhere);
  zav_test::write_file(elsewhere / "claude-other.json", "{}");
  fs::remove_all(mcp);
  fs::create_directory_symlink(elsewhere, mcp);
  auto third = start(2);
  authenticated();
  EXPECT_TRUE(fs::exists(elsewhere / "claude-other.json"));
}

TEST_F(ServerTest, LeftoversAtTheSocketPathAreReplaced) {
  fs::create_directories(data_dir());
  const std::vector<std::pair<std::string, std::function<void()>>> leftovers{
      {"a plain file", [&] { zav_test::write_file(socket_path(), "stale"); }},
      {"a socket nobody listens on",
       [&] {
         const zav_core::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, socket_path().c_str());
         EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
                   0);
       }},
  };
  for (const auto& [what, make] : leftovers) {
    SCOPED_TRACE(what);
    make();
    ASSERT_TRUE(fs::exists(socket_path()));
    auto daemon = start();
    authenticated();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(30s), 0);
  }

  fs::create_directories(socket_path() + "/inside");
  ChildProcess refused(ZAVD_PROGRAM, serve_args(), env(), (m_tmp / "err1").string());
  EXPECT_EQ(refused.wait(30s), 1);
  EXPECT_EQ(log(1).rfind("Error: ", 0), 0u) << log(1);
  EXPECT_TRUE(fs::is_directory(socket_path()));
}

// Many clients at once, each mixing good requests with bad lines; every good
// request is answered exactly once with its own result.
TEST_F(ServerTest, ManyClientsEachGetExactlyTheirAnswers) {
  auto daemon = start();
  constexpr int k_clients = 50;
  constexpr int k_requests = 200;
  constexpr int k_window = 25;
  const std::string tok = token();

  auto client = [&](int n) {
    LineClient c;
    ASSERT_TRUE(c.connect(socket_path()));
    c.send(hello_line(-1, tok));
    ASSERT_TRUE(c.read_line(30s));
    for (int start = 0; start < k_requests; start += k_window) {
      std::string batch;
      std::map<int, std::string> pending;
      size_t bad = 0;
      for (int id = start; id < start + k_window; ++id) {
        const std::string method = id % 2 == 0 ? "settings.get" : "threads.list";
        if (id % 7 == 0) {
          batch += id % 2 == 0 ? "x\n" : "{\"jsonrpc\":\"2.0\"}\n";
          ++bad;
        }
        batch += request(id, method);
        pending[id] = method;
      }
      ASSERT_TRUE(c.send(batch));
      while (!pending.empty() || bad > 0) {
        auto line = c.read_line(30s);
        ASSERT_TRUE(line) << "client " << n << " waits for " << pending.size() << " answers";
        const json reply = json::parse(*line);
        if (reply["id"].is_null()) {
          EXPECT_EQ(reply["error"]["code"], -32700) << *line;
          const std::string message = reply["error"]["message"];
          EXPECT_TRUE(message == "expected value at line 1 column 1" ||
                      message == "missing field `id` at line 1 column 17")
              << message;
          ASSERT_GT(bad, 0u) << "an unexpected parse error: " << *line;
          --bad;
          continue;
        }
        auto it = pending.find(reply["id"].get<int>());
        ASSERT_NE(it, pending.end()) << "an answer twice or to nothing: " << *line;
        if (it->second == "settings.get") {
          EXPECT_EQ(reply["result"], json({{"compactAt", nullptr}})) << *line;
        } else {
          EXPECT_EQ(reply["result"]["total"], 0) << *line;
        }
        pending.erase(it);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < k_clients; ++n) {
    threads.emplace_back(client, n);
  }
  // Meanwhile: an oversized line, and a request before hello.
  LineClient big = authenticated();
  big.send(std::string(k_limit + 10, '[') + "\n" + request(1, "settings.get"));
  EXPECT_EQ(big.read_line(60s), error_line("null", -32600, "message too large"));
  EXPECT_EQ(big.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{"compactAt":null}})");
  LineClient stranger = connect();
  stranger.send(request(1, "settings.get"));
  EXPECT_EQ(stranger.read_line(), error_line("1", -32001, "send hello first"));
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_TRUE(daemon->running());
  authenticated();
}

// ---- the connection loop in-process ---------------------------------------

// Messages handed in by the test; what the loop writes is kept.
class FakeTransport : public server::MessageTransport {
 public:
  explicit FakeTransport(const net::any_io_executor& ex)
      : m_inbox(ex, 1024), m_gate(ex, net::steady_timer::time_point::max()) {}

  bool deliver(std::string text) {
    return m_inbox.try_send(boost::system::error_code(), std::move(text));
  }

  net::awaitable<std::optional<server::Incoming>> next() override {
    auto [ec, text] =
        co_await m_inbox.async_receive(net::experimental::as_tuple(net::use_awaitable));
    if (ec) {
      co_return std::nullopt;
    }
    ++taken;
    co_return server::Incoming{std::move(text), false};
  }
  // Like a peer that reads nothing while `held`.
  net::awaitable<bool> write(const std::string& text) override {
    while (held && !closed) {
      auto [ec] = co_await m_gate.async_wait(net::experimental::as_tuple(net::use_awaitable));
      (void)ec;
    }
    sent.push_back(text);
    co_return !closed;
  }
  void hold(bool on) {
    held = on;
    m_gate.cancel();
  }
  void limit_message_bytes(size_t max) override { limit = max; }
  void finish_writing() override {}
  void close() override {
    closed = true;
    m_inbox.cancel();
    m_inbox.close();
    m_gate.cancel();
  }

  std::vector<std::string> sent;
  bool closed = false;
  bool held = false;
  size_t taken = 0;
  size_t limit = 0;

 private:
  net::experimental::channel<void(boost::system::error_code, std::string)> m_inbox;
  net::steady_timer m_gate;
};

class ServerConnectionTest : public ::testing::Test {
 protected:
  struct Client {
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<bool> ended;
  };

  ServerConnectionTest() {
    auto opened = app::open_state(m_tmp / "d", m_pool);
    EXPECT_TRUE(opened.ok());
    m_state = std::move(*opened);
  }

  // Every loop ends before the state and the context go away.
  ~ServerConnectionTest() override {
    for (auto& c : m_clients) {
      c.transport->close();
    }
    EXPECT_TRUE(run_until([&] {
      return std::all_of(m_clients.begin(), m_clients.end(), [](auto& c) { return *c.ended; });
    }));
    m_io.restart();
    m_io.run_for(20ms);
    // A store call still on the store thread would post its result to the
    // context while it is torn down: each finishes first, with nothing
    // running the context.
    m_state->finish_store_calls();
  }

  // Runs the loop's work until `done` holds, for at most `limit`.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      m_io.restart();
      m_io.run_for(2ms);
    }
    return true;
  }

  // A connection that has not said hello.
  Client stranger() {
    Client c{std::make_shared<FakeTransport>(m_io.get_executor()), std::make_shared<bool>(false)};
    net::co_spawn(m_io, server::run_connection(m_state, c.transport),
                  [ended = c.ended](std::exception_ptr) { *ended = true; });
    m_clients.push_back(c);
    return c;
  }

  // A connection logged in with `token`.
  Client login(const std::string& token) {
    Client c{std::make_shared<FakeTransport>(m_io.get_executor()), std::make_shared<bool>(false)};
    net::co_spawn(m_io, server::run_connection(m_state, c.transport),
                  [ended = c.ended](std::exception_ptr) { *ended = true; });
    c.transport->deliver(hello_line(0, token));
    EXPECT_TRUE(run_until([&] { return !c.transport->sent.empty(); }));
    EXPECT_NE(c.transport->sent.at(0).find("\"result\""), std::string::npos);
    m_clients.push_back(c);
    return c;
  }

  // Still served: a request gets its answer.
  bool served(Client& c) {
    const size_t before = c.transport->sent.size();
    c.transport->deliver(request(99, "no.such.method"));
    return run_until([&] { return c.transport->sent.size() > before; }) && !*c.ended;
  }

  void add_device(const std::string& token, const std::string& id) {
    m_state->phone().add_device(phone::sha256_hex(token), id);
  }
  void revoke(const std::string& token, const std::string& id) {
    m_state->phone().remove_device(phone::sha256_hex(token));
    m_state->phone().revoked().send(id);
  }

  zav_test::TempDir m_tmp;
  net::io_context m_io;
  runtime::BlockingPool m_pool{2};
  std::shared_ptr<state::AppState> m_state;
  std::vector<Client> m_clients;
};

TEST_F(ServerConnectionTest, RevokingADeviceClosesOnlyItsConnections) {
  add_device("token-a", "dev-a");
  add_device("token-b", "dev-b");
  Client a1 = login("token-a");
  Client a2 = login("token-a");
  Client b = login("token-b");
  Client daemon = login(m_state->token());

  revoke("token-a", "dev-a");
  EXPECT_TRUE(run_until([&] { return *a1.ended && *a2.ended; }));
  EXPECT_TRUE(a1.transport->closed && a2.transport->closed);
  EXPECT_TRUE(served(b));
  EXPECT_TRUE(served(daemon));
}

// A watcher that fell behind the revocation channel never saw the id of its
// own device; it must notice that the device is gone all the same.
TEST_F(ServerConnectionTest, ALaggingConnectionStillClosesWhenItsDeviceIsGone) {
  add_device("token-a", "dev-a");
  add_device("token-b", "dev-b");
  Client a = login("token-a");
  Client b = login("token-b");

  revoke("token-a", "dev-a");
  for (int i = 0; i < 40; ++i) {
    m_state->phone().revoked().send(fmt::format("someone-else-{}", i));
  }
  EXPECT_TRUE(run_until([&] { return *a.ended; }));
  EXPECT_TRUE(served(b));
}

TEST_F(ServerConnectionTest, AStrangerMaySendAHellosWorthAndNoMore) {
  Client quiet = stranger();
  EXPECT_TRUE(run_until([&] { return quiet.transport->limit != 0; }));
  EXPECT_EQ(quiet.transport->limit, server::k_max_hello_bytes);

  // Bad lines count too, with their line ends: 64 lines of 1 KiB are the
  // limit, and one byte more closes the connection.
  Client noisy = stranger();
  const std::string junk(1023, 'x');
  for (int i = 0; i < 64; ++i) {
    noisy.transport->deliver(junk);
  }
  noisy.transport->deliver("y");
  EXPECT_TRUE(run_until([&] { return *noisy.ended; }));
  EXPECT_TRUE(noisy.transport->closed);
  EXPECT_EQ(noisy.transport->taken, 65u);
  EXPECT_EQ(noisy.transport->sent.size(), 64u);  // parse errors, until then

  Client friendly = login(m_state->token());
  EXPECT_EQ(friendly.transport->limit, server::k_max_message_bytes);
  for (int i = 0; i < 80; ++i) {
    friendly.transport->deliver(junk);
  }
  EXPECT_TRUE(served(friendly));
}

// A peer that reads nothing must not make the daemon hold its replies without
// end: reading stops once the unread replies pass the byte budget, or once
// the requests in flight (stuck behind a full queue) reach the cap; it
// resumes, and everything is answered, once the peer reads again.
TEST_F(ServerConnectionTest, ReadingStopsWhileRepliesPileUpUnread) {
  struct Case {
    const char* name;
    size_t method_bytes;  // the reply "unknown method …" carries the name
    size_t requests;
    size_t most_taken;
  };
  // Large enough that the byte budget, not the queue, stops the reading; no
  // larger, as each one crawls under the thread sanitizer.
  const size_t large = 256 * 1024;
  const size_t budget_replies = server::k_reply_budget_bytes / large + 1;
  const Case cases[] = {
      {"large replies: the byte budget", large, 120, budget_replies + server::k_max_in_flight + 1},
      {"small replies: the cap on requests in flight", 10, 600,
       server::k_outgoing_queue + 1 + server::k_max_in_flight + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = login(m_state->token());
    client.transport->hold(true);
    const size_t before = client.transport->sent.size();
    // Written out: the JSON library escapes a long name a byte at a time.
    const std::string method(c.method_bytes, 'm');
    for (size_t i = 0; i < c.requests; ++i) {
      const std::string line =
          fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"{}\"}}\n", i + 1, method);
      ASSERT_TRUE(client.transport->deliver(line));
    }
    // Time for the loop to read on, were it going to.
    m_io.restart();
    m_io.run_for(1s);
    EXPECT_LE(client.transport->taken, c.most_taken);
    EXPECT_LT(client.transport->taken, c.requests);

    client.transport->hold(false);
    // Generous: 30 MiB of requests crawl under the thread sanitizer.
    EXPECT_TRUE(
        run_until([&] { return client.transport->sent.size() == before + c.requests; }, 200s))
        << client.transport->sent.size() - before << " of " << c.requests << " answered";
    EXPECT_FALSE(*client.ended);
  }
}

}  // namespace
}  // namespace zavd
