// The HTTP side of the daemon: the real zavd program serving a temporary web
// folder on 127.0.0.1, spoken to with a small HTTP and WebSocket client, and
// once through a headless browser. The folder search runs in-process.

#include "support/child_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "zav_core/fd.hpp"
#include "zavd/server/web.hpp"

#include <boost/asio/connect.hpp>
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
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zavd {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;
using zav_test::ChildProcess;

using Response = http::response<http::string_body>;

// Blocking reads and writes that give up after ten seconds.
void bound_socket(tcp::socket& socket) {
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The text has no trailing newline because it goes out as one WebSocket message. The token comes
// from the caller, so the same builder makes both the hello that is refused and the one that is
// accepted.
std::string hello(int id, std::string_view token) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "hello"},
              {"params",
               {{"protocolVersion", 1},
                {"token", token},
                {"client", {{"kind", "test"}, {"version", "1"}}}}}}
      .dump();
}

std::string call(int id, std::string_view method) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}.dump();
}

// The tests compare replies as text, so key order and spacing count here. The doubled braces are
// fmt's escape for literal ones, and `message` goes in unescaped, so it must hold nothing that
// JSON would escape. For example, (1, -32001, "invalid token") gives
// {"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"invalid token"}}.
std::string error_reply(int id, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"{}"}}}})", id,
                     code, message);
}

// The exact reply to hello(1, ...) with the right token. It includes the daemon's version, so a
// new version number has to be entered here too.
constexpr std::string_view k_hello_result =
    R"({"jsonrpc":"2.0","id":1,"result":{"daemonVersion":"0.1.0","protocolVersion":1}})";
// The exact reply to call(2, "settings.get") from a daemon on a fresh data folder, where
// `compactAt` has no value yet.
constexpr std::string_view k_settings_result =
    R"({"jsonrpc":"2.0","id":2,"result":{"compactAt":null}})";

// The constructor only lays out files; a test may still change the web folder before it calls
// start(). That call launches the daemon and fills in m_port, which connect(), fetch() and
// handshake() all depend on, so none of them works before it.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest() {
    fs::create_directories(m_tmp / "h");
    fs::create_directories(m_tmp / "web" / "assets");
    zav_test::write_file(m_tmp / "web" / "index.html", "<p>home</p>");
    zav_test::write_file(m_tmp / "web" / "assets" / "app.js", "run();");
    zav_test::write_file(m_tmp / "web" / "LICENSE", "free");
    // This file really is inside the web folder, so a 404 for it comes from its dotted name and
    // not from its absence.
    zav_test::write_file(m_tmp / "web" / ".env", "SECRET=1");
    // It sits one level above `web`, exactly where "/../secret.txt" would lead if the dots were
    // followed.
    zav_test::write_file(m_tmp / "secret.txt", "outside");
    // Links that lead out of the folder, and one that stays inside.
    fs::create_symlink("/etc/passwd", m_tmp / "web" / "passwd");
    // A relative link is resolved from the folder that holds it, so this one reaches the
    // secret.txt beside `web`.
    fs::create_symlink("../secret.txt", m_tmp / "web" / "up.txt");
    // Here the way out is a folder in the middle of the path: "/parent/secret.txt" ends in an
    // ordinary file and only its first part is a link.
    fs::create_directory_symlink(m_tmp.path(), m_tmp / "web" / "parent");
    fs::create_symlink("assets/app.js", m_tmp / "web" / "inner.js");
  }

  fs::path data_dir() const { return m_tmp / "d"; }
  // Read from disk at each call, so it is of use only once the daemon has written the file, which
  // means after start().
  std::string token() const { return zav_test::read_file(data_dir() / "token"); }
  std::string log() const { return zav_test::read_file(m_tmp / "err"); }

  // Starts a daemon on `web` and waits for its daemon.json.
  void start(const fs::path& web) {
    // HOME points into the temporary folder, away from the home of whoever runs the tests.
    // NO_COLOR by convention asks for output without colour codes, which would break up the
    // phrases the tests look for in the log.
    const std::map<std::string, std::optional<std::string>> env{
        {"HOME", (m_tmp / "h").string()}, {"NO_COLOR", "1"},
        {"ZAV_LOG", std::nullopt},        {"ZAV_DATA_DIR", std::nullopt},
        {"ZAV_WS_PORT", std::nullopt},    {"ZAV_WEB_DIR", std::nullopt}};
    // Port 0 lets the system choose a free port, so runs side by side do not collide; the real one
    // is read back from daemon.json below.
    const std::vector<std::string> args{
        "--data-dir", data_dir().string(),   "serve",     "--ws-port",
        "0",          "--no-initial-import", "--web-dir", web.string()};
    m_daemon = std::make_unique<ChildProcess>(ZAVD_PROGRAM, args, env, (m_tmp / "err").string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A daemon that exits early ends the loop at once, so its log is reported without waiting out
    // the 30 s.
    while (std::chrono::steady_clock::now() < deadline && m_daemon->running()) {
      // Both signs are awaited: the file gives the port, and the tests look in the log as soon as
      // this function returns.
      if (fs::exists(data_dir() / "daemon.json") &&
          log().find("zavd listening") != std::string::npos) {
        const json info = json::parse(zav_test::read_file(data_dir() / "daemon.json"));
        const std::string url = info.at("wsUrl");
        // Cutting the scheme and host leaves something like "40123/ws", and resizing to the
        // position of the slash, 5, leaves "40123". The URL must have a slash after the port,
        // since resizing to npos would throw.
        m_port = url.substr(std::string_view("ws://127.0.0.1:").size());
        m_port.resize(m_port.find('/'));
        return;
      }
      m_daemon->wait(20ms);
    }
    // FAIL() needs a function that returns void, and it ends only this function, not the test that
    // called it.
    FAIL() << "zavd did not start:\n" << log();
  }

  tcp::socket connect() {
    tcp::socket socket(m_io);
    // This overload throws when the connection fails, so callers get a connected socket or an
    // exception. std::stoi likewise throws while m_port is still empty.
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"),
                                 static_cast<uint16_t>(std::stoi(m_port))));
    bound_socket(socket);
    return socket;
  }

  // Sends one request on a connection of its own. The target goes out exactly as given, with no
  // tidying of dots, double slashes or backslashes as a browser would do, so the daemon itself has
  // to deal with "/assets/../../secret.txt".
  Response fetch(http::verb method, std::string_view target, std::string body = {}) {
    tcp::socket socket = connect();
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + m_port);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is set.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A reply to HEAD announces the length of a body that does not follow. Without this the parser
    // would wait for those bytes, 11 of them for the home page.
    parser.skip(method == http::verb::head);
    http::read(socket, buffer, parser);
    return parser.release();
  }

  // A WebSocket handshake with `origin`; the handshake's response either way.
  Response handshake(websocket::stream<tcp::socket>& ws, std::optional<std::string> origin,
                     beast::error_code& ec) {
    // The decorator runs on the upgrade request during ws.handshake(), so it must be set before
    // that call. With no origin the header is left out altogether, which is a different case from
    // sending an empty one.
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) {
        req.set(http::field::origin, *origin);
      }
    }));
    websocket::response_type res;
    // With the error code overload a refusal does not throw: `ec` is set and `res` still holds the
    // daemon's answer, so a test can check its status. The Host sent here includes the port, and
    // the test of the Host's own origin relies on that.
    ws.handshake(res, "127.0.0.1:" + m_port, "/ws", ec);
    return res;
  }

  net::io_context m_io;
  zav_test::TempDir m_tmp;
  // Declared after m_tmp so that it is destroyed first, while the folders the daemon uses still
  // exist.
  std::unique_ptr<ChildProcess> m_daemon;
  std::string m_port;
};

TEST_F(HttpTest, ServesTheWebAppWithItsHeadersAndHeadAlike) {
  start(m_tmp / "web");
  ASSERT_NE(log().find("serving the web app web=" + (m_tmp / "web").string()), std::string::npos);

  const Response got = fetch(http::verb::get, "/");
  EXPECT_EQ(got.result_int(), 200u);
  EXPECT_EQ(got.body(), "<p>home</p>");
  // Collected in the order received and compared as a whole, so an added, missing or reordered
  // header fails the test. Content-Length is 11 because "<p>home</p>" has 3 + 4 + 4 characters.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : got) {
    headers.emplace_back(field.name_string(), field.value());
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-cache"},
      {"X-Content-Type-Options", "nosniff"},        {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},           {"Content-Length", "11"}};
  EXPECT_EQ(headers, expected);

  const Response head = fetch(http::verb::head, "/");
  EXPECT_EQ(head.result_int(), 200u);
  std::vector<std::pair<std::string, std::string>> head_headers;
  for (const auto& field : head) {
    head_headers.emplace_back(field.name_string(), field.value());
  }
  EXPECT_EQ(head_headers, expected);
  EXPECT_EQ(head.body(), "");

  // The query plays no part in finding the file. Assets may be cached for a year (365 × 86,400 =
  // 31,536,000 s), whereas the home page above must be checked again each time.
  const Response asset = fetch(http::verb::get, "/assets/app.js?v=2");
  EXPECT_EQ(asset.body(), "run();");
  EXPECT_EQ(asset[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(asset[http::field::cache_control], "public, max-age=31536000, immutable");
  EXPECT_EQ(fetch(http::verb::get, "/LICENSE")[http::field::content_type],
            "application/octet-stream");
}

TEST_F(HttpTest, AnswersPathsAndLinksOutsideTheFolderAndOtherMethodsWithErrors) {
  start(m_tmp / "web");
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // Most targets name something that exists on disk, so their 404 shows that the path was refused,
  // not that the file was missing. "/inner.js" is the counterpart: a link that stays inside the
  // folder is served.
  const std::vector<Case> cases{
      {http::verb::get, "/../secret.txt", 404, ""},
      {http::verb::get, "/assets/../../secret.txt", 404, ""},
      {http::verb::get, "/.env", 404, ""},
      {http::verb::get, "/assets//app.js", 404, ""},
      {http::verb::get, "/assets\\app.js", 404, ""},
      {http::verb::get, "/assets/", 404, ""},
      {http::verb::get, "/assets", 404, ""},  // a folder is not a file
      {http::verb::get, "/missing.html", 404, ""},
      {http::verb::get, "/passwd", 404, ""},
      {http::verb::get, "/up.txt", 404, ""},
      {http::verb::get, "/parent/secret.txt", 404, ""},
      {http::verb::get, "/inner.js", 200, "run();"},
      {http::verb::post, "/index.html", 405, ""},
      {http::verb::delete_, "/", 405, ""},
      {http::verb::get, "/mcp", 405, "ZAV's MCP server answers POST requests only"},
      {http::verb::post, "/mcp", 401, "unknown or expired ZAV tool key"},
      {http::verb::put, "/mcp", 405, ""},
      {http::verb::post, "/api/pair", 415,
       "Expected request with `Content-Type: application/json`"},
      {http::verb::get, "/api/pair", 405, ""},
      {http::verb::post, "/ws", 405, ""},
      {http::verb::get, "/ws", 400, "expected a WebSocket upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", std::string_view(http::to_string(c.method)), c.target));
    // fetch() sets neither a Content-Type nor a key, which is why a POST of "{}" gets 415 from
    // /api/pair and 401 from /mcp.
    const Response got = fetch(c.method, c.target, c.method == http::verb::post ? "{}" : "");
    EXPECT_EQ(got.result_int(), c.status);
    EXPECT_EQ(got.body(), c.body);
  }
  // These two bytes are not valid UTF-8. The request has no key either, yet it gets 400 and not
  // 401, so the body's encoding is judged before the key.
  EXPECT_EQ(fetch(http::verb::post, "/mcp", std::string("\xff\xfe")).result_int(), 400u);
  // A declared length over the limit is refused before the body is sent.
  tcp::socket socket = connect();
  // Written by hand because fetch() would send a body to match its length. The number is 2 MiB
  // plus one byte (2 × 1,048,576 + 1), and as no body follows, a daemon that waited for it would
  // never answer.
  net::write(socket,
             net::buffer(std::string_view(
                 "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097153\r\n\r\n")));
  beast::flat_buffer buffer;
  Response too_large;
  http::read(socket, buffer, too_large);
  EXPECT_EQ(too_large.result_int(), 413u);
}

TEST_F(HttpTest, WithoutAWebAppEveryPageAnswersTheNotice) {
  // The folder exists but has no index.html, and that alone makes it count as not built.
  fs::create_directories(m_tmp / "empty");
  start(m_tmp / "empty");
  EXPECT_NE(log().find("web app not built; phone access shows a notice"), std::string::npos);
  for (const std::string target : {"/", "/index.html", "/assets/app.js"}) {
    const Response got = fetch(http::verb::get, target);
    EXPECT_EQ(got.result_int(), 404u) << target;
    EXPECT_EQ(got[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(got.body(), server::k_web_app_not_built);
    // The line above would follow any change to the constant; this fixed length does not, so
    // rewording the notice means updating the number too.
    EXPECT_EQ(got.body().size(), 82u);
  }
}

TEST_F(HttpTest, WebSocketChecksTheOriginThenSpeaksJsonRpc) {
  start(m_tmp / "web");
  // Each of these is close to something allowed: a host that merely begins with "localhost", a
  // scheme in capitals, and https on localhost without the daemon's port. "null" is what browsers
  // send for pages with an opaque origin.
  for (const std::string origin : {"http://evil.example", "http://localhost.evil.example",
                                   "HTTP://localhost", "null", "https://localhost"}) {
    websocket::stream<tcp::socket> ws(connect());
    beast::error_code ec;
    const Response res = handshake(ws, origin, ec);
    EXPECT_TRUE(ec) << origin;
    EXPECT_EQ(res.result_int(), 403u) << origin;
  }
  EXPECT_NE(log().find("refused request from foreign origin origin=http://evil.example"),
            std::string::npos);

  // Loopback origins, the Host's own origin and none at all may connect.
  for (const auto& origin : std::vector<std::optional<std::string>>{
           std::optional<std::string>("http://localhost:5173"),
           std::optional<std::string>("http://127.0.0.1"),
           std::optional<std::string>("https://127.0.0.1:" + m_port),
           std::optional<std::string>()}) {
    websocket::stream<tcp::socket> ws(connect());
    beast::error_code ec;
    const Response res = handshake(ws, origin, ec);
    ASSERT_FALSE(ec) << origin.value_or("(none)") << ": " << ec.message();
    EXPECT_EQ(res.result_int(), 101u);

    // Sends one message and reads exactly one reply, so the calls below run in step. It also
    // checks that the reply is a text frame, even when the request went out as binary.
    auto exchange = [&ws](const std::string& text, bool binary = false) {
      ws.binary(binary);
      ws.write(net::buffer(text));
      beast::flat_buffer buffer;
      ws.read(buffer);
      EXPECT_TRUE(ws.got_text());
      return beast::buffers_to_string(buffer.data());
    };
    // All five exchanges share one connection, and their order matters: a request before hello, a
    // wrong token and broken JSON are each answered with an error but leave the connection open,
    // so the right hello still succeeds. Only after that is settings.get answered.
    EXPECT_EQ(exchange(call(1, "settings.get")), error_reply(1, -32001, "send hello first"));
    EXPECT_EQ(exchange(hello(1, "not-the-token")), error_reply(1, -32001, "invalid token"));
    EXPECT_EQ(
        exchange("{"),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"EOF while parsing an object at line 1 column 1"}})");
    EXPECT_EQ(exchange(hello(1, token()), true), k_hello_result);  // binary but UTF-8
    EXPECT_EQ(exchange(call(2, "settings.get")), k_settings_result);
    ws.close(websocket::close_code::normal);
  }
}

TEST_F(HttpTest, ABrowserPageTalksToTheDaemonOverWebSocket) {
  const char* const chromium = "/usr/bin/chromium";
  if (::access(chromium, X_OK) != 0) {
    GTEST_SKIP() << "Chromium is not installed (" << chromium << "); scripts/bootstrap adds it";
  }
  // The page's load event, after which Chromium dumps the page, waits for a
  // frame from a listener that never answers; the script removes that frame
  // once both answers are in.
  const zav_core::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  const int hold = listener.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still zero, so the system picks one. getsockname() below writes it
  // back into `address`, from where it goes into the page's iframe URL.
  ASSERT_EQ(::bind(hold, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Nothing ever calls accept(); the system completes the connection by itself, so the frame
  // connects and then waits for a reply.
  ASSERT_EQ(::listen(hold, 4), 0);
  ASSERT_EQ(::getsockname(hold, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Only the single {} in the iframe's URL is filled in; the script's own braces are doubled for
  // fmt. The page takes the token from the URL's fragment, which browsers do not send to the
  // server. It sends both requests without waiting in between, so the second relies on the daemon
  // handling them in order.
  zav_test::write_file(m_tmp / "web" / "index.html", fmt::format(R"(<!doctype html>
<html><body><pre id="out">waiting</pre><iframe id="hold" src="http://127.0.0.1:{}/"></iframe>
<script>
const out = document.getElementById('out');
const answers = [];
const ws = new WebSocket('ws://' + location.host + '/ws');
ws.onopen = () => {{
  ws.send(JSON.stringify({{jsonrpc: '2.0', id: 1, method: 'hello', params: {{
    protocolVersion: 1, token: location.hash.slice(1), client: {{kind: 'test', version: '1'}}}}}}));
  ws.send(JSON.stringify({{jsonrpc: '2.0', id: 2, method: 'settings.get'}}));
}};
const done = () => document.getElementById('hold')?.remove();
ws.onmessage = (e) => {{
  answers.push(e.data);
  out.textContent = answers.join('|');
  if (answers.length === 2) done();
}};
ws.onerror = () => {{ out.textContent = 'websocket error'; done(); }};
</script></body></html>
)",
                                                                 ntohs(address.sin_port)));
  start(m_tmp / "web");
  // --timeout bounds the whole run should the page never finish.
  const auto result = zav_test::run_program(
      chromium,
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--no-first-run",
       "--user-data-dir=" + (m_tmp / "browser").string(), "--timeout=60000", "--dump-dom",
       fmt::format("http://127.0.0.1:{}/#{}", m_port, token())},
      {{"HOME", (m_tmp / "h").string()}});
  // The "|" and the order of the answers match the script's join. The JSON appears unchanged in
  // the dumped page because quotes in text are not escaped in HTML and the answers contain no "<",
  // ">" or "&".
  const std::string expected =
      fmt::format(R"(<pre id="out">{}|{}</pre>)", k_hello_result, k_settings_result);
  EXPECT_NE(result.out.find(expected), std::string::npos) << result.out << "\n" << result.err;
}

// The places are tried in order: the given folder, the environment's, the bundle beside the
// program, the build tree. A given or environment folder without an index.html ends the search
// with nothing instead of passing on to the next, while an empty name counts as not set.
TEST(FindWebDirTest, TakesTheFirstBuiltCandidateAndNeverAnEmptyName) {
  zav_test::TempDir tmp;
  const fs::path built = tmp / "dist";
  const fs::path bundle = tmp / "App" / "Contents";
  const fs::path unbuilt = tmp / "unbuilt";
  fs::create_directories(unbuilt);
  fs::create_directories(bundle / "MacOS");
  fs::create_directories(bundle / "Resources" / "web");
  fs::create_directories(built);
  zav_test::write_file(bundle / "Resources" / "web" / "index.html", "b");
  zav_test::write_file(built / "index.html", "d");
  // No file is created here; the search only needs the path to work out where the bundle's web
  // folder would be.
  const fs::path exe = bundle / "MacOS" / "zavd";
  // Keeps the ".." because paths are compared by their parts, not by what they lead to, and the
  // search returns this form.
  const fs::path bundled = bundle / "MacOS" / ".." / "Resources" / "web";

  // The working directory holds an index.html: an empty name must not find it.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back at the end, before `tmp`
  // goes away. The loop uses EXPECT_EQ, which does not leave the test on a mismatch, so the
  // restoring line is still reached.
  fs::current_path(tmp.path());
  zav_test::write_file(tmp / "index.html", "cwd");

  struct Case {
    std::string name;
    server::WebDirSearch search;
    std::optional<fs::path> expected;
  };
  // The search fields are, in order, the given folder, the environment's value, the program's path
  // and the build tree's folder. In "given wins over env" the environment names an unbuilt folder,
  // which would yield nothing if it were looked at first.
  const std::vector<Case> cases{
      {"given", {built, std::nullopt, exe, built}, built},
      {"given without index", {unbuilt, std::nullopt, exe, built}, std::nullopt},
      {"env without index", {std::nullopt, unbuilt.string(), exe, built}, std::nullopt},
      {"given wins over env", {built, unbuilt.string(), exe, built}, built},
      {"bundle", {std::nullopt, std::nullopt, exe, built}, bundled},
      {"empty env", {std::nullopt, "", std::nullopt, built}, built},
      {"empty given", {fs::path(), std::nullopt, std::nullopt, built}, built},
      {"nothing", {fs::path(), "", std::nullopt, unbuilt}, std::nullopt},
      {"build tree", {std::nullopt, std::nullopt, fs::path("zavd"), built}, built},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::find_web_dir(c.search), c.expected) << c.name;
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace zavd
