#include "zavd/server/http.hpp"

#include "platform/memory.hpp"
#include "zav_core/log.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/mcp/endpoint.hpp"
#include "zavd/phone/pairing.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/use_nothrow.hpp"
#include "zavd/server/connection.hpp"
#include "zavd/server/deadline.hpp"
#include "zavd/server/server.hpp"
#include "zavd/server/web.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace zavd::server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace log = zav_core::log;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;

using runtime::use_nothrow;
constexpr std::string_view k_target = "zavd::server";
constexpr std::chrono::seconds k_ws_handshake_timeout{30};
// How soon a held connection sees a place given back.
constexpr std::chrono::milliseconds k_admission_poll{50};
// Replies above this on /mcp come from batches; a full one of tools/list is
// about 800 KiB.
constexpr size_t k_large_reply_bytes = 256 * 1024;

// Printable ASCII or tab: anything else makes a header unreadable here.
bool visible(std::string_view value) {
  for (const unsigned char c : value) {
    if ((c < 32 || c > 126) && c != '\t') {
      return false;
    }
  }
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> first_value(const Request& req, std::string_view name) {
  const auto it = req.find(name);
  if (it == req.end()) {
    return std::nullopt;
  }
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view path_of(const Request& req) {
  const std::string_view target(req.target().data(), req.target().size());
  return target.substr(0, target.find('?'));
}

Response empty_response(http::status status) { return Response(status, 11); }

Response text_response(http::status status, std::string_view body) {
  Response res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = body;
  return res;
}

// An answer built without the HTTP library (a file, a pairing reply).
template <typename Answer>
Response to_response(Answer answer) {
  Response res(static_cast<http::status>(answer.status), 11);
  for (const auto& [name, value] : answer.headers) {
    res.insert(name, value);
  }
  res.body() = std::move(answer.body);
  return res;
}

Response mcp_response(mcp::HttpAnswer answer) {
  Response res(static_cast<http::status>(answer.status), 11);
  if (answer.content_type) {
    res.set(http::field::content_type, *answer.content_type);
  }
  res.body() = std::move(answer.body);
  return res;
}

// Reads until `buffer` holds a whole request head, up to its blank line, or
// more than a head may take, which the parser then refuses. The parser
// itself would trim and refuse bytes of the head that the tool key check
// must see as they came.
net::awaitable<boost::system::error_code> read_head(beast::tcp_stream& stream,
                                                    beast::flat_buffer& buffer) {
  size_t searched = 0;
  while (true) {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (held.find("\r\n\r\n", searched) != std::string_view::npos ||
        held.size() > k_http_header_limit) {
      co_return boost::system::error_code();
    }
    searched = held.size() < 3 ? 0 : held.size() - 3;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                   use_nothrow);
    if (ec) {
      co_return ec;
    }
    buffer.commit(n);
  }
}

// The first Authorization field of a whole request head, byte for byte:
// blanks after the value and folded lines, breaks and all, stay in.
std::optional<std::string> raw_authorization(std::string_view head) {
  constexpr std::string_view k_name = "authorization:";
  std::optional<std::string> found;
  size_t at = head.find("\r\n");  // past the request line
  while (at != std::string_view::npos) {
    at += 2;
    const size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) {
      break;
    }
    const std::string_view line = head.substr(at, end - at);
    if (found) {
      if (line.front() != ' ' && line.front() != '\t') {
        break;
      }
      *found += "\r\n";
      *found += line;
    } else if (line.size() >= k_name.size() &&
               equal_ignoring_ascii_case(line.substr(0, k_name.size()), k_name)) {
      std::string_view value = line.substr(k_name.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      found = std::string(value);
    }
    at = end;
  }
  return found;
}

std::optional<std::string_view> content_type(const Request& req) {
  return first_value(req, "Content-Type");
}

OriginHeaders origin_headers(const Request& req) {
  return {first_value(req, "Origin"), first_value(req, "Host"),
          first_value(req, "X-Forwarded-Host")};
}

bool is_pairing(const Request& req) {
  return req.method() == http::verb::post && path_of(req) == "/api/pair";
}

Response not_allowed(std::string_view allow) {
  Response res(http::status::method_not_allowed, 11);
  res.set(http::field::allow, allow);
  return res;
}

// Writes `res` (only its head for a HEAD request, with the length the body
// would have); false when the connection failed.
net::awaitable<bool> send(beast::tcp_stream& stream, Response& res, bool head_only) {
  res.prepare_payload();
  stream.expires_after(k_write_timeout);
  if (head_only) {
    http::response_serializer<http::string_body> serializer(res);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, use_nothrow);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
  co_return !ec;
}

// The WebSocket layer's checks of an upgrade request, then the origin rule.
// None when the upgrade may go ahead.
std::optional<Response> upgrade_refusal(state::AppState& state, const Request& req) {
  if (!websocket::is_upgrade(req)) {
    return text_response(http::status::bad_request, "expected a WebSocket upgrade");
  }
  if (first_value(req, "Sec-WebSocket-Version") != std::string_view("13")) {
    Response res = text_response(http::status::upgrade_required, "unsupported WebSocket version");
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }
  const auto key = first_value(req, "Sec-WebSocket-Key");
  if (!key || key->empty()) {
    return text_response(http::status::bad_request, "missing Sec-WebSocket-Key");
  }
  if (!check_origin(state, origin_headers(req))) {
    return empty_response(http::status::forbidden);
  }
  return std::nullopt;
}

// Every route but the WebSocket upgrade, which takes over the connection.
// `authorization` is the request's first Authorization field as it came.
net::awaitable<Response> route(std::shared_ptr<state::AppState> state, const Request& req,
                               std::optional<std::string> authorization) {
  const std::string_view path = path_of(req);
  const http::verb method = req.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  if (path == "/mcp") {
    if (get) {
      co_return mcp_response(mcp::get());
    }
    if (method != http::verb::post) {
      co_return not_allowed("GET, HEAD, POST");
    }
    if (!zav_core::utf8::valid(req.body())) {
      co_return text_response(http::status::bad_request, "request body is not valid UTF-8");
    }
    std::string body = req.body();
    mcp::HttpAnswer answer =
        co_await mcp::post(std::move(state), std::move(authorization), std::move(body));
    co_return mcp_response(std::move(answer));
  }
  if (path == "/api/pair") {
    if (method != http::verb::post) {
      co_return not_allowed("POST");
    }
    state::AppState& shared = *state;
    auto origin_allowed = [&shared, headers = origin_headers(req)] {
      return check_origin(shared, headers);
    };
    phone::PairRequest pairing{content_type(req), req.body(), std::move(origin_allowed)};
    phone::PairAnswer answer = co_await phone::redeem(std::move(state), std::move(pairing));
    co_return to_response(std::move(answer));
  }
  if (!get) {
    co_return not_allowed("GET, HEAD");
  }
  std::string target(req.target());
  FileResponse file = co_await static_files(std::move(state), std::move(target));
  co_return to_response(std::move(file));
}

// The WebSocket side of a client connection: one text message per JSON-RPC
// message. The layer refuses messages over the limit by failing the read.
class WsTransport final : public MessageTransport,
                          public std::enable_shared_from_this<WsTransport> {
 public:
  explicit WsTransport(WebSocket ws)
      : m_ws(std::move(ws)),
        m_read_deadline(m_ws.get_executor(), net::steady_timer::time_point::max()),
        m_write_deadline(m_ws.get_executor(), net::steady_timer::time_point::max()) {}

  void start() {
    auto ex = m_ws.get_executor();
    net::co_spawn(ex, watchdog(shared_from_this(), m_read_deadline),
                  runtime::log_failure(k_target, "read watchdog failed"));
    net::co_spawn(ex, watchdog(shared_from_this(), m_write_deadline),
                  runtime::log_failure(k_target, "write watchdog failed"));
  }

  bool is_open() const { return beast::get_lowest_layer(m_ws).socket().is_open(); }

  net::awaitable<std::optional<Incoming>> next() override {
    while (!m_ended) {
      beast::flat_buffer buffer;
      bool started = false;
      boost::system::error_code failed;
      do {
        // Silence between messages is fine; a message once begun must finish
        // within the limit counted from its first bytes, however it trickles.
        auto [ec, n] = co_await m_ws.async_read_some(buffer, 64 * 1024, use_nothrow);
        if (!started) {
          m_read_deadline.expires_after(k_line_timeout);
          started = true;
        }
        failed = ec;
      } while (!failed && !m_ws.is_message_done());
      m_read_deadline.expires_at(net::steady_timer::time_point::max());
      if (failed) {
        break;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      // The layer has already checked that text messages are UTF-8.
      if (m_ws.got_text() || zav_core::utf8::valid(text)) {
        co_return Incoming{std::move(text), false};
      }
    }
    m_ended = true;
    co_return std::nullopt;
  }

  net::awaitable<bool> write(const std::string& text) override {
    if (!is_open()) {
      co_return false;
    }
    m_ws.text(true);
    m_write_deadline.expires_after(k_write_timeout);
    auto [ec, n] = co_await m_ws.async_write(net::buffer(text), use_nothrow);
    m_write_deadline.expires_at(net::steady_timer::time_point::max());
    co_return !ec;
  }

  void limit_message_bytes(size_t max) override { m_ws.read_message_max(max); }

  void finish_writing() override {
    net::co_spawn(m_ws.get_executor(), close_gracefully(shared_from_this()),
                  runtime::log_failure(k_target, "websocket close failed"));
  }

  void close() override {
    beast::get_lowest_layer(m_ws).close();
    m_read_deadline.cancel();
    m_write_deadline.cancel();
  }

 private:
  static net::awaitable<void> close_gracefully(std::shared_ptr<WsTransport> self) {
    if (!self->is_open()) {
      co_return;
    }
    self->m_write_deadline.expires_after(k_write_timeout);
    auto [ec] = co_await self->m_ws.async_close(websocket::close_code::normal, use_nothrow);
    (void)ec;  // a peer that is gone needs no close frame
    self->m_write_deadline.expires_at(net::steady_timer::time_point::max());
  }

  WebSocket m_ws;
  net::steady_timer m_read_deadline;
  net::steady_timer m_write_deadline;
  bool m_ended = false;
};

// The stream of one HTTP connection, shared with the closer that draining
// calls. `idle` is true while the connection waits for a request; both are
// touched only on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;
};

// Keeps a connection in the server's register while it serves requests.
class Registration {
 public:
  Registration(HttpServer& server, uint64_t id) : m_server(server), m_id(id) {}
  ~Registration() { release(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void release() {
    if (m_id) {
      m_server.remove_connection(*m_id);
      m_id.reset();
    }
  }

 private:
  HttpServer& m_server;
  std::optional<uint64_t> m_id;
};

// Counts one request as in progress until it has been answered.
class InProgress {
 public:
  explicit InProgress(HttpServer& server) : m_server(server) {}
  ~InProgress() { m_server.end_request(); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  HttpServer& m_server;
};

net::awaitable<void> upgrade(std::shared_ptr<state::AppState> state, beast::tcp_stream stream,
                             const Request& req, Admission::Slot waiting) {
  stream.expires_never();  // the WebSocket layer keeps its own time from here
  WebSocket ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = k_ws_handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(k_max_message_bytes);
  auto [ec] = co_await ws.async_accept(req, use_nothrow);
  if (ec) {
    co_return;  // the layer has answered the client, if it could
  }
  auto transport = std::make_shared<WsTransport>(std::move(ws));
  transport->start();
  std::shared_ptr<MessageTransport> messages = transport;
  co_await run_connection(std::move(state), std::move(messages), std::move(waiting));
}

net::awaitable<void> http_session(std::shared_ptr<HttpServer> server, tcp::socket socket,
                                  Admission::Slot waiting) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  const auto ex = conn->stream.get_executor();
  const std::weak_ptr<Connection> weak = conn;
  std::function<void()> close_if_idle = [ex, weak] {
    net::post(ex, [weak] {
      if (auto c = weak.lock(); c && c->idle) {
        c->stream.close();
      }
    });
  };
  Registration registration(*server, server->add_connection(std::move(close_if_idle)));
  // Closed to make room for a newer connection only between requests; its
  // place may already have gone to one, and then it ends here.
  Admission::Closer close_for_room = [ex, weak] {
    net::post(ex, [weak] {
      if (auto c = weak.lock()) {
        c->stream.close();
      }
    });
  };
  if (!waiting.set_closer(std::move(close_for_room))) {
    co_return;
  }
  beast::flat_buffer buffer;
  std::optional<Request> upgrading;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(k_http_header_limit));
    parser.body_limit(k_http_body_limit);
    conn->idle = true;
    if (!waiting.set_busy(false)) {
      break;
    }
    conn->stream.expires_after(k_http_read_timeout);
    boost::system::error_code ec = co_await read_head(conn->stream, buffer);
    std::optional<std::string> authorization;
    if (!ec) {
      authorization = raw_authorization(
          std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
      auto [failed, n] = co_await http::async_read(conn->stream, buffer, parser, use_nothrow);
      ec = failed;
    }
    conn->idle = false;
    if (!waiting.set_busy(true)) {
      break;  // closed to make room while it waited
    }
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      Response res;
      if (ec == http::error::header_limit) {
        res = text_response(http::status::request_header_fields_too_large,
                            "request header too large");
      } else if (is_pairing(parser.get())) {
        // Pairing answers in its own words, and a body that is not JSON
        // anyway gets 415 whatever its size.
        res = to_response(phone::body_too_large(content_type(parser.get())));
      } else {
        res = text_response(http::status::payload_too_large, "request body too large");
      }
      res.keep_alive(false);
      co_await send(conn->stream, res, false);
      break;
    }
    if (ec && !parser.is_header_done() && parser.get().method() == http::verb::post &&
        path_of(parser.get()) == "/mcp" && authorization && !visible(*authorization)) {
      // The parser refuses a control byte in any field; in the tool key it
      // is a key like any other that does not match.
      Response res = mcp_response(mcp::unauthorized());
      res.keep_alive(false);
      co_await send(conn->stream, res, false);
      break;
    }
    if (ec || !server->begin_request()) {
      break;
    }
    InProgress in_progress(*server);
    Request req = parser.release();
    const bool head_only = req.method() == http::verb::head;
    Response res;
    if (path_of(req) == "/ws" && (req.method() == http::verb::get || head_only)) {
      std::optional<Response> refused = upgrade_refusal(*server->state(), req);
      if (!refused) {
        upgrading = std::move(req);
        break;
      }
      res = std::move(*refused);
    } else {
      auto state = server->state();
      res = co_await route(std::move(state), req, std::move(authorization));
    }
    // Building a reply of megabytes (a full batch on /mcp) leaves as much
    // and more freed but kept by the allocator; hand it back once it is sent.
    const bool large_reply = path_of(req) == "/mcp" && res.body().size() > k_large_reply_bytes;
    const bool keep_alive = req.keep_alive();
    res.keep_alive(keep_alive);
    const bool sent = co_await send(conn->stream, res, head_only);
    if (large_reply) {
      res = Response();
      platform::return_free_memory();
    }
    if (!sent || !keep_alive) {
      break;
    }
  }
  if (upgrading) {
    // An upgraded connection lives on its own: draining does not wait for it.
    registration.release();
    auto state = server->state();
    server.reset();
    co_await upgrade(std::move(state), std::move(conn->stream), *upgrading, std::move(waiting));
    co_return;
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

bool check_origin(state::AppState& state, const OriginHeaders& headers) {
  if (!headers.origin || !visible(*headers.origin)) {
    return true;
  }
  const std::string_view origin = *headers.origin;
  if (origin == "tauri://localhost" || origin == "http://tauri.localhost" ||
      origin == "https://tauri.localhost") {
    return true;
  }
  const bool https = origin.starts_with("https://");
  if (https || origin.starts_with("http://")) {
    const std::string_view rest = origin.substr(https ? 8 : 7);
    const std::string_view host = rest.substr(0, rest.find(':'));
    if (!https && (host == "127.0.0.1" || host == "localhost")) {
      return true;
    }
    if (https) {
      const auto tailnet = state.phone().tailnet_host();
      if (tailnet && equal_ignoring_ascii_case(host, *tailnet)) {
        return true;
      }
    }
    for (const auto& named : {headers.host, headers.forwarded_host}) {
      if (named && visible(*named) && equal_ignoring_ascii_case(*named, rest)) {
        return true;
      }
    }
  }
  log::warn(k_target, "refused request from foreign origin", {{"origin", origin}});
  return false;
}

HttpServer::HttpServer(std::shared_ptr<state::AppState> state, tcp::acceptor acceptor,
                       std::shared_ptr<Admission> admission)
    : m_state(std::move(state)),
      m_acceptor(std::move(acceptor)),
      m_admission(std::move(admission)),
      m_strand(net::make_strand(m_acceptor.get_executor())) {}

void HttpServer::start() {
  net::co_spawn(m_strand, accept_loop(), [self = shared_from_this()](std::exception_ptr failed) {
    runtime::log_failure(k_target, "http accept loop failed", failed);
  });
}

net::awaitable<void> HttpServer::accept_loop() {
  net::steady_timer pause(m_strand);
  while (m_acceptor.is_open()) {
    // A strand per connection, as for the Unix socket.
    const net::any_io_executor strand = net::make_strand(m_acceptor.get_executor());
    auto [ec, socket] = co_await m_acceptor.async_accept(strand, use_nothrow);
    if (!m_acceptor.is_open()) {
      co_return;  // closed by drain
    }
    if (ec) {
      log::warn(k_target, fmt::format("http accept failed: {}", ec.message()));
      if (out_of_descriptors(ec) && m_admission->shed(m_acceptor.native_handle())) {
        continue;  // the pending connection is gone, so the next accept waits
      }
      pause.expires_after(std::chrono::milliseconds(200));
      auto [waited] = co_await pause.async_wait(use_nothrow);
      (void)waited;
      continue;
    }
    // Its session says how to close it once it runs.
    auto placed = m_admission->admit({}, Admission::Clock::now());
    if (!placed.slot && placed.retry_at) {
      log::debug(k_target, "holding a connection until a waiting one has had its time");
    }
    // Until a place frees or the oldest has had its time, the ones after
    // this wait in the listener's queue; a released place is seen soon.
    while (!placed.slot && placed.retry_at && m_acceptor.is_open()) {
      pause.expires_at(std::min(*placed.retry_at, Admission::Clock::now() + k_admission_poll));
      auto [waited] = co_await pause.async_wait(use_nothrow);
      (void)waited;
      placed = m_admission->admit({}, Admission::Clock::now());
    }
    if (!m_acceptor.is_open()) {
      co_return;  // closed by drain; the held one closes with its socket
    }
    std::optional<Admission::Slot> waiting = std::move(placed.slot);
    if (!waiting) {
      // Strangers may not take every descriptor, and each waiting one is busy.
      log::debug(k_target, "refused a connection: too many have not said hello");
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A keystroke's echo follows the write's reply at once; with Nagle it
    // would wait for the client's delayed acknowledgement of that reply.
    boost::system::error_code no_delay_failed;
    socket.set_option(net::ip::tcp::no_delay(true), no_delay_failed);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    net::co_spawn(strand, http_session(shared_from_this(), std::move(socket), std::move(*waiting)),
                  runtime::log_failure(k_target, "http connection failed"));
  }
}

net::awaitable<void> HttpServer::drain() {
  std::vector<std::function<void()>> closers;
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
    for (const auto& [id, closer] : m_connections) {
      closers.push_back(closer);
    }
  }
  // The acceptor belongs to the accept loop's strand.
  net::post(m_strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->m_acceptor.close(ignored);
  });
  for (const auto& closer : closers) {
    closer();
  }
  const auto deadline = std::chrono::steady_clock::now() + k_drain_timeout;
  net::steady_timer poll(co_await net::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      const std::lock_guard lock(m_mutex);
      if (m_in_progress == 0) {
        co_return;
      }
    }
    poll.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await poll.async_wait(use_nothrow);
    (void)ec;
  }
}

bool HttpServer::begin_request() {
  const std::lock_guard lock(m_mutex);
  if (m_stopping) {
    return false;
  }
  ++m_in_progress;
  return true;
}

void HttpServer::end_request() {
  const std::lock_guard lock(m_mutex);
  --m_in_progress;
}

uint64_t HttpServer::add_connection(std::function<void()> close_if_idle) {
  const std::lock_guard lock(m_mutex);
  const uint64_t id = m_next_id++;
  if (m_stopping) {
    close_if_idle();
  } else {
    m_connections.emplace(id, std::move(close_if_idle));
  }
  return id;
}

void HttpServer::remove_connection(uint64_t id) {
  const std::lock_guard lock(m_mutex);
  m_connections.erase(id);
}

}  // namespace zavd::server
