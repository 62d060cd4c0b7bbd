// Phone access end to end: the real zavd program with the fake Tailscale of
// fake_tailscale.hpp first on its PATH, spoken to over its Unix socket (the
// owner's RPC calls, a phone's hello) and over HTTP (POST /api/pair).

#include "fake_tailscale.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
// Beast's response parser makes g++ 12 -O2 warn falsely of an unset
// content length.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>

namespace zavd {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;
using zav_test::ChildProcess;
using zav_test::LineClient;
using zav_test::write_file;

using Response = http::response<http::string_body>;

// Starts a daemon for each test in its own temporary directory and compares its replies, log and
// Tailscale commands with exact texts. `start` must come first: it waits until the daemon accepts
// connections, learns its port and logs the owner in. After that `call`, `result` and `failure`
// exchange one JSON line at a time on the owner's connection, while `post_pair` opens a new HTTP
// connection for each request. Tests steer Tailscale by writing files into the fake's directory
// before a call and read back the commands it recorded there.
constexpr std::string_view k_no_code =
    "No pairing code is active. On your Mac, open ZAV → Settings → Phone and press Pair a phone.";
constexpr std::string_view k_mismatch =
    "That code doesn't match. Check it in Settings → Phone on your Mac.";
const std::string k_host = zav_test::k_tailnet_host;

// Builds a request as a single line: dump() without indentation escapes line breaks inside
// strings, so the final one is the only one. Null `params` are left out altogether, not sent as
// null.
std::string line(int id, std::string_view method, const json& params = nullptr) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) {
    r["params"] = params;
  }
  return r.dump() + "\n";
}

std::string hello_line(std::string_view token) {
  // Id 0 keeps the hello apart from the owner's calls, which count up from 1.
  return line(
      0, "hello",
      {{"protocolVersion", 1}, {"token", token}, {"client", {{"kind", "test"}, {"version", "1"}}}});
}

// A port nobody listens on right now, for a daemon that wants a fixed one.
uint16_t free_port() {
  // Binding to port 0 makes the system choose. The acceptor closes on return, which frees the port
  // for the daemon to bind.
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

class PhoneTest : public ::testing::Test {
 protected:
  // Both must be in place before `start`, which hands the two directories to the daemon as HOME
  // and the head of PATH.
  PhoneTest() {
    fs::create_directories(m_tmp / "h");
    zav_test::write_fake_tailscale(fake());
  }

  fs::path fake() const { return m_tmp / "bin"; }
  fs::path data_dir() const { return m_tmp / "d"; }
  std::string log() const { return zav_test::read_file(m_tmp / "err"); }
  std::string calls() const {
    // The file may not exist until the fake has been run, and no calls is a valid answer for a
    // test to compare with.
    return fs::exists(fake() / "calls") ? zav_test::read_file(fake() / "calls") : "";
  }
  void set_status(const std::string& backend_state) {
    // The name is written with the trailing dot of a fully qualified DNS name. Tests expect
    // `dnsName` without it, so they also cover its removal.
    write_file(fake() / "status.json",
               zav_test::tailscale_status_json(backend_state, k_host + "."));
  }

  // Starts a daemon on `port` (0: the system picks) and logs the owner in.
  void start(uint16_t port = 0) {
    // The fake's directory comes before the system ones, so a lookup of `tailscale` finds the fake
    // even where a real one is installed.
    const std::map<std::string, std::optional<std::string>> env{
        {"HOME", (m_tmp / "h").string()},
        {"PATH", fake().string() + ":/usr/bin:/bin"},
        {"NO_COLOR", "1"},
        {"ZAV_LOG", std::nullopt},
        {"ZAV_DATA_DIR", std::nullopt},
        {"ZAV_WS_PORT", std::nullopt},
        {"ZAV_WEB_DIR", std::nullopt}};
    const std::vector<std::string> args{"--data-dir", data_dir().string(),  "serve",
                                        "--ws-port",  std::to_string(port), "--no-initial-import"};
    m_daemon = std::make_unique<ChildProcess>(ZAVD_PROGRAM, args, env, (m_tmp / "err").string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Gives up early when the daemon has exited, so a crash at startup shows its log at once and
    // not after 30 seconds.
    while (std::chrono::steady_clock::now() < deadline && m_daemon->running()) {
      // The existence of daemon.json is tested first, and `m_owner` connects only then. Both are
      // needed: the file tells the HTTP port, the socket carries the calls.
      if (fs::exists(data_dir() / "daemon.json") && m_owner.connect(socket_path())) {
        const json info = json::parse(zav_test::read_file(data_dir() / "daemon.json"));
        const std::string url = info.at("wsUrl");
        // The port is what follows the last colon of the URL; stoi stops at the first character
        // that is not a digit. With port 0 requested, this is how the tests learn the real one.
        m_port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        m_owner.send(hello_line(zav_test::read_file(data_dir() / "token")));
        // The reply to the hello must be taken off the connection here, or the first `call` would
        // read it as its own answer.
        ASSERT_TRUE(m_owner.read_line());
        return;
      }
      m_daemon->wait(20ms);
    }
    FAIL() << "zavd did not start:\n" << log();
  }

  std::string socket_path() const { return (data_dir() / "zavd.sock").string(); }

  // One call of the owner; the whole reply.
  json call(std::string_view method, const json& params = nullptr) {
    // Requests and replies go strictly in turn, so the next line read is taken as the reply
    // without comparing ids. The 30 seconds must stay longer than the daemon's own limit on a
    // hanging Tailscale, which one test runs into.
    m_owner.send(line(++m_id, method, params));
    const auto reply = m_owner.read_line(30s);
    EXPECT_TRUE(reply) << method;
    return reply ? json::parse(*reply) : json();
  }
  json result(std::string_view method, const json& params = nullptr) {
    const json reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", json());
  }
  // The error of a call that must fail, as "{code} {message}".
  std::string failure(std::string_view method, const json& params = nullptr) {
    // Code and message are joined so that one comparison covers both, as in "-32004 no device
    // ...". If the call succeeds after all, the whole reply is returned and shows up in the failed
    // comparison.
    const json reply = call(method, params);
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    return reply.contains("error") ? fmt::format("{} {}", reply["error"]["code"].get<int>(),
                                                 reply["error"]["message"].get<std::string>())
                                   : reply.dump();
  }

  // POST /api/pair with these headers (none when not given).
  Response post_pair(const std::string& body,
                     std::optional<std::string> content_type = "application/json",
                     std::optional<std::string> origin = std::nullopt) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), m_port));
    const timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    http::request<http::string_body> req(http::verb::post, "/api/pair", 11);
    req.set(http::field::host, fmt::format("127.0.0.1:{}", m_port));
    // Without a value the header is left out entirely, which is a case of its own and not the same
    // as an empty header.
    if (content_type) {
      req.set(http::field::content_type, *content_type);
    }
    if (origin) {
      req.set(http::field::origin, *origin);
    }
    req.body() = body;
    // Computes Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    Response res;
    http::read(socket, buffer, res);
    return res;
  }

  // Redeems `code`: the refusal text, or "paired" with the reply in `reply`.
  std::string redeem(const std::string& code, json* reply = nullptr) {
    const Response res = post_pair(json{{"code", code}}.dump());
    // Pairing refusals are JSON like the successes. The plain-text answers to malformed requests
    // would not parse here, so tests for those call `post_pair` themselves.
    const json body = json::parse(res.body());
    if (res.result_int() == 200 && reply != nullptr) {
      *reply = body;
    }
    return res.result_int() == 200 ? "paired" : body.value("error", res.body());
  }

  // Returns the code in its displayed form with the hyphen. Asking for a new one replaces a code
  // that is still pending.
  std::string pair_code() { return result("phone.pair")["code"]; }

  // Declared first and therefore destroyed last, after the owner's connection and the daemon that
  // works in this directory.
  zav_test::TempDir m_tmp;
  std::unique_ptr<ChildProcess> m_daemon;
  LineClient m_owner;
  int m_id = 0;
  uint16_t m_port = 0;
};

TEST_F(PhoneTest, APairedPhoneLogsInWithItsTokenUntilItIsRevoked) {
  start();
  const json code = result("phone.pair");
  const std::string shown = code["code"];
  // Eight characters and the hyphen, as in "ABCD-EFGH".
  ASSERT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown[4], '-');
  EXPECT_TRUE(code["url"].is_null());  // Tailscale does not serve this daemon
  EXPECT_TRUE(code["qrSvg"].is_null());
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A code lives ten minutes, 600000 ms. The clock is read after the reply, so ten seconds of
  // slack cover the time in between.
  EXPECT_NEAR(static_cast<double>(code["expiresAt"].get<int64_t>()), now + 600000.0, 10000.0);

  // Typed in lower case with a space, as people do.
  std::string typed = shown;
  // "ABCD-EFGH" becomes "abcd efgh", which the daemon has to normalize before comparing.
  typed[4] = ' ';
  for (char& c : typed) {
    // tolower is undefined for negative values, hence the detour through unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const Response res =
      post_pair(json{{"code", typed}, {"name", "  Anna's phone  "}}.dump(), "application/json");
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  const json paired = json::parse(res.body());
  const std::string token = paired["token"];
  const std::string device = paired["device"]["id"];
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The reply keeps its declared key order.
  EXPECT_EQ(res.body(), fmt::format(R"({{"token":"{}","device":{{"id":"{}","name":"Anna's )"
                                    R"(phone","createdAt":{},"lastSeenAt":null}}}})",
                                    token, device, paired["device"]["createdAt"].get<int64_t>()));
  // The log is read once, straight after the reply, so the daemon has to write this line before it
  // answers.
  EXPECT_NE(log().find("INFO zavd::phone: device paired device=Anna's phone"), std::string::npos);

  LineClient phone;
  ASSERT_TRUE(phone.connect(socket_path()));
  phone.send(hello_line(token));
  EXPECT_EQ(phone.read_line(),
            R"({"jsonrpc":"2.0","id":0,"result":{"daemonVersion":"0.1.0","protocolVersion":1}})");
  EXPECT_NE(log().find("client connected kind=test version=1 device=" + device), std::string::npos);
  EXPECT_EQ(result("phone.status")["devices"][0]["id"], device);

  // The token is stored only as its digest.
  const std::string db = zav_test::read_file(data_dir() / "zav.db");
  EXPECT_EQ(db.find(token), std::string::npos);

  const json after = result("devices.revoke", {{"deviceId", device}});
  EXPECT_EQ(after["devices"], json::array());
  EXPECT_EQ(after["tailscale"], "unknown");
  // Revoking acts on connections that are already open, not just on later logins: the daemon
  // itself hangs up on the phone.
  EXPECT_TRUE(phone.closed_by_peer());
  EXPECT_NE(log().find("closing a revoked device's connection device=" + device),
            std::string::npos);
  // The device is gone from the store by now, so repeating the call is an error and not a silent
  // success.
  EXPECT_EQ(failure("devices.revoke", {{"deviceId", device}}), "-32004 no device " + device);

  LineClient again;
  ASSERT_TRUE(again.connect(socket_path()));
  again.send(hello_line(token));
  EXPECT_EQ(again.read_line(),
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32001,"message":"invalid token"}})");
}

TEST_F(PhoneTest, ACodePairsThreePhonesAndTenWrongGuessesEndIt) {
  start();
  std::string code = pair_code();
  // The hyphen is dropped, so "ABCD-EFGHX" still has nine characters and is not cut to eight. This
  // miss takes none of the three places used next.
  EXPECT_EQ(redeem(code + "X"), k_mismatch);  // nine characters count as wrong
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(redeem(code), "paired") << i;
  }
  EXPECT_EQ(redeem(code), k_no_code);
  EXPECT_EQ(result("phone.status")["devices"].size(), 3u);

  code = pair_code();
  for (int i = 0; i < 10; ++i) {
    // Odd turns send seven characters and even turns eight, so a wrong length and wrong letters
    // count alike. These ten are the first misses for this code, and the tenth ends it.
    EXPECT_EQ(redeem(i % 2 ? "ABCD-EFG" : "ZZZZ-ZZZZ"), k_mismatch) << i;
  }
  EXPECT_EQ(redeem(code), k_no_code);

  // A new code replaces the old one, which then simply does not match.
  const std::string old_code = pair_code();
  const std::string new_code = pair_code();
  // The miss is charged to the new code, which still has tries left and works on the next line.
  EXPECT_EQ(redeem(old_code), k_mismatch);
  EXPECT_EQ(redeem(new_code), "paired");
}

// The checks run in a fixed order: content type (415), JSON syntax (400), shape (422), then origin
// (403). Several malformed cases carry a foreign origin to show that the error in the body is
// answered first.
TEST_F(PhoneTest, PairingBodiesAreCheckedBeforeTheOrigin) {
  start();
  const std::string not_json = "Expected request with `Content-Type: application/json`";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string good = R"({"code":"ABCD-EFGH"})";
  const std::string evil = "http://evil.example";
  struct Case {
    std::string body;
    std::optional<std::string> type;
    std::optional<std::string> origin;
    unsigned status;
    std::string answer;
  };
  // Columns count from 1. In `{"code":"a"} x` the object fills 12 columns and a space the 13th, so
  // the stray x is at 14. An array is read as the fields in order, so of three elements the third,
  // at column 10, is trailing. A repeated key is reported at column 19, the colon after it, before
  // its value is read. Media types ignore case and parameters and may end in +json, but jsonx does
  // not pass.
  const std::vector<Case> cases{
      {good, std::nullopt, std::nullopt, 415, not_json},
      {good, "text/plain", std::nullopt, 415, not_json},
      {good, "application/jsonx", evil, 415, not_json},
      {"{", "application/json", std::nullopt, 400,
       syntax + "EOF while parsing an object at line 1 column 1"},
      {R"({"code":"a"} x)", "Application/JSON; charset=utf-8", evil, 400,
       syntax + "trailing characters at line 1 column 14"},
      {R"(["a","b","c"])", "application/json", std::nullopt, 400,
       syntax + "trailing characters at line 1 column 10"},
      {"[]", "application/vnd.zav+json", evil, 422,
       shape +
           "invalid length 0, expected struct RedeemRequest with 2 elements at line 1 column 2"},
      {R"({"code":null})", "application/json", std::nullopt, 422,
       shape + "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"n"})", "application/json", std::nullopt, 422,
       shape + "missing field `code` at line 1 column 12"},
      {R"({"code":"a","code":"b"})", "application/json", std::nullopt, 422,
       shape + "duplicate field `code` at line 1 column 19"},
      {"5", "application/json", std::nullopt, 422,
       shape + "invalid type: integer `5`, expected struct RedeemRequest at line 1 column 1"},
      // A well-formed request from a foreign origin is refused without a word.
      {good, "application/json", evil, 403, ""},
      {good, "application/json", "https://" + k_host, 403, ""},  // the host is not known yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.type.value_or("-") + " " + c.origin.value_or("-"));
    const Response res = post_pair(c.body, c.type, c.origin);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.answer);
    // The 403 answers have no body, so no content type is asked of them.
    if (c.status != 403) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
  EXPECT_NE(log().find("refused request from foreign origin origin=http://evil.example"),
            std::string::npos);

  // A body over 2 MiB is refused before it is read, JSON or not.
  for (const auto& [type, status, answer] :
       {std::tuple<std::string, unsigned, std::string>{
            "application/json", 413, "Failed to buffer the request body: length limit exceeded"},
        {"text/plain", 415, not_json}}) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), m_port));
    // 2097153 is 2 MiB plus one byte. No body follows, so an answer can only come from the
    // declared length. The request is written by hand because prepare_payload would put in the
    // real length. The text/plain case shows that the content type is checked before the size.
    net::write(socket,
               net::buffer(fmt::format("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: {}\r\nContent-Length: 2097153\r\n\r\n",
                                       type)));
    beast::flat_buffer buffer;
    Response res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), status) << type;
    EXPECT_EQ(res.body(), answer);
  }
}

TEST_F(PhoneTest, StatusReportsEachTailscaleState) {
  // A port given on the command line is what makes `portFixed` true below.
  start(free_port());
  struct Case {
    std::string backend;  // empty: the JSON followed by a warning
    std::string word;
  };
  for (const auto& c : std::vector<Case>{{"Running", "running"},
                                         {"Stopped", "stopped"},
                                         {"NeedsLogin", "needs-login"},
                                         {"", "unknown"}}) {
    set_status(c.backend.empty() ? "Running" : c.backend);
    // The status itself says Running, but the warning after it spoils the output as JSON, so the
    // daemon must answer unknown and give no name. The case stands last because the warning file
    // stays until it is removed below.
    if (c.backend.empty()) {
      write_file(fake() / "status.warn", "Warning: client version != tailscaled version\n");
    }
    const json status = result("phone.status");
    EXPECT_EQ(status["tailscale"], c.word);
    EXPECT_EQ(status["dnsName"], c.backend.empty() ? json() : json(k_host));
    EXPECT_EQ(status["port"], m_port);
    EXPECT_EQ(status["portFixed"], true);
    // Even a running Tailscale gives no link as long as it does not serve this daemon.
    EXPECT_TRUE(status["url"].is_null());
  }
  // The host learnt along the way lets the phone's own origin through.
  set_status("Running");
  fs::remove(fake() / "status.warn");
  // Called for its side effect: the daemon remembers the host name from this status and accepts it
  // as an origin from then on.
  result("phone.status");
  // The second spelling is the same origin, since host names ignore case and 443 is the default
  // port of https.
  for (const std::string& origin :
       std::vector<std::string>{"https://" + k_host, "https://MAC.TAIL1234.ts.net:443"}) {
    const Response res = post_pair(R"({"code":"x"})", "application/json", origin);
    // Being told that no code is active means the request got past the origin check, which would
    // have answered with an empty body.
    EXPECT_EQ(res.body(), fmt::format(R"({{"error":"{}"}})", k_no_code)) << origin;
  }

  // With the program moved out of the PATH directory the daemon can no longer find it, which it
  // must report as missing and not as unknown.
  fs::rename(fake() / "tailscale", m_tmp / "tailscale.away");
  const std::string before = calls();
  const json missing = result("phone.status");
  EXPECT_EQ(missing["tailscale"], "missing");
  EXPECT_TRUE(missing["dnsName"].is_null());
  EXPECT_TRUE(missing["servingOther"].is_null());
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(failure("phone.enable"),
            "-32600 Install Tailscale first (tailscale.com/download), on this Mac and on your "
            "phone.");
  // Nothing serves this daemon, so there is nothing to switch off.
  EXPECT_EQ(result("phone.disable")["tailscale"], "missing");
}

TEST_F(PhoneTest, EnableAndDisableSwitchServingAndAnswerInTheirOwnWords) {
  // A fixed port is needed here, because the daemon refuses to switch serving on when the system
  // picked its port.
  start(free_port());
  const std::string turn_on =
      "-32600 Turn Tailscale on first: open the Tailscale app on this Mac and connect.";
  set_status("NeedsLogin");
  EXPECT_EQ(failure("phone.enable"),
            "-32600 Sign in to Tailscale on this Mac first (open the Tailscale app).");
  set_status("Stopped");
  EXPECT_EQ(failure("phone.enable"), turn_on);
  // Output that is not JSON is treated like a stopped Tailscale and gets the same advice.
  write_file(fake() / "status.json", "tailscaled is not running\n");
  EXPECT_EQ(failure("phone.enable"), turn_on);

  set_status("Running");
  // The command must carry the daemon's actual port, since that is where Tailscale forwards the
  // phone's requests.
  const std::string serve_on =
      fmt::format("serve --bg --yes --https=443 http://127.0.0.1:{}", m_port);
  json on = result("phone.enable");
  EXPECT_EQ(on["url"], "https://" + k_host);
  EXPECT_NE(calls().find(serve_on), std::string::npos) << calls();
  // Already serving: nothing more is run.
  const std::string before = calls();
  EXPECT_EQ(result("phone.enable"), on);
  // Searching from the old length looks just at what was recorded after the first switch-on.
  EXPECT_EQ(calls().find("serve --bg", before.size()), std::string::npos);

  const json code = result("phone.pair");
  // The code travels in the fragment after #, which a browser keeps to itself and does not send
  // with its page request.
  EXPECT_EQ(code["url"],
            fmt::format("https://{}/#pair={}", k_host, code["code"].get<std::string>()));
  EXPECT_EQ(code["qrSvg"].get<std::string>().rfind("<?xml version=\"1.0\"", 0), 0u);

  const json off = result("phone.disable");
  EXPECT_TRUE(off["url"].is_null());
  EXPECT_NE(calls().find("serve --https=443 off"), std::string::npos);

  // Another program's handler is reported and never switched off.
  write_file(
      fake() / "serve.json",
      R"({"Web":{")" + k_host + R"(:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}})");
  // This handler points to port 3000 and not to the daemon's port, which is how it is known to
  // belong to something else.
  EXPECT_EQ(result("phone.status")["servingOther"], "http://127.0.0.1:3000");
  EXPECT_EQ(failure("phone.enable"),
            "-32600 Tailscale already serves something else on this Mac's HTTPS address "
            "(http://127.0.0.1:3000). Turn that off first, or ask to move ZAV to another port.");
  const size_t seen = calls().size();
  EXPECT_EQ(result("phone.disable")["servingOther"], "http://127.0.0.1:3000");
  // The call succeeds and reports the other handler, but no command with "off" may have been
  // recorded since `seen`.
  EXPECT_EQ(calls().find("off", seen), std::string::npos);
  // Without this the switch-ons below would still be refused because of the other handler and not
  // reach the serve command.
  fs::remove(fake() / "serve.json");

  // Failed switch-ons.
  const std::string link = "https://login.tailscale.com/f/serve?node=n1";
  write_file(fake() / "serve-on.fail",
             "Serve is not enabled on your tailnet.\nTo enable, visit:\n\n         " + link + "\n");
  // This failure has its own answer: the daemon has to find the link in the indented text and open
  // it. `opened` below must hold exactly that link.
  EXPECT_EQ(failure("phone.enable"),
            "-32600 Tailscale needs HTTPS switched on for your network. A browser window just "
            "opened to do that; then press Turn on again.");
  EXPECT_EQ(zav_test::read_file(fake() / "opened"), link + "\n");
  write_file(fake() / "serve-on.fail", "");
  // With no text from Tailscale the message ends in a full stop; otherwise the text follows a
  // colon with the white space around it trimmed.
  EXPECT_EQ(failure("phone.enable"), "-32600 tailscale serve failed.");
  write_file(fake() / "serve-on.fail", "  port in use\n");
  EXPECT_EQ(failure("phone.enable"), "-32600 tailscale serve failed: port in use");
  fs::remove(fake() / "serve-on.fail");

  // Serving has to be on first, because switching off runs no command when nothing is served and
  // could not fail then.
  result("phone.enable");
  write_file(fake() / "serve-off.fail", "\nno permission \n");
  EXPECT_EQ(failure("phone.disable"), "-32600 tailscale serve off failed: no permission");
}

TEST_F(PhoneTest, ADaemonOnARandomPortDoesNotSwitchServingOn) {
  start();
  // Tailscale is ready here, so the refusal below can come from the random port alone. The next
  // start would most likely get another port, and serving would then point to the wrong one.
  set_status("Running");
  const json status = result("phone.status");
  EXPECT_EQ(status["portFixed"], false);
  EXPECT_EQ(status["port"], m_port);
  EXPECT_EQ(failure("phone.enable"),
            "-32600 This daemon was started by hand on a random port. Restart ZAV's own daemon "
            "first (Settings → Phone explains how).");
  EXPECT_EQ(calls().find("serve --bg"), std::string::npos);
}

TEST_F(PhoneTest, AHangingTailscaleIsKilledAtItsTimeLimit) {
  start();
  write_file(fake() / "status.hang", "");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(result("phone.status")["tailscale"], "unknown");
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the daemon really waited for its limit of about 8 seconds; the
  // upper one leaves some room for killing the process and answering.
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);
  const pid_t hung = std::stoi(zav_test::read_file(fake() / "status.pid"));
  // Signal 0 sends nothing and merely asks whether the process exists. A killed child that nobody
  // has waited for still counts as existing and would make this return 0.
  EXPECT_EQ(::kill(hung, 0), -1);  // reaped, not left as a zombie
  // ESRCH means there is no such process. EPERM would also give -1, but for one that is still
  // there.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace zavd
