/*
 * Reaches a codex app-server either through a websocket on its control socket or through a child
 * process, and hides the difference behind Transport. For a websocket, a separate read_frames task
 * fills a queue, and pump hands the runner whichever comes next, a command or a message; for a
 * child, pump leaves the waiting to next_input. running_threads works apart from this: it opens
 * its own connection, asks for the active threads under a time limit and closes it. Its calls go
 * through `request`, which reads the socket itself, so no read_frames task may run on the same
 * socket.
 */
#include "zavd/drivers/codex_connection.hpp"

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/value_read.hpp"
#include "zav_core/paths.hpp"
#include "zavd/drivers/codex_session.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <random>
#include <system_error>
#include <utility>

namespace zavd::drivers::codex {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace net::experimental::awaitable_operators;
using zav_core::Error;
using zav_core::Result;
using zav_protocol::json::member;

namespace {

using runtime::use_nothrow;

// One message can be a whole thread read back; as large as a child's line.
constexpr size_t k_max_message_bytes = k_max_line_bytes;

// Gives nothing for text that isn't JSON; callers skip such a frame and keep the connection.
std::optional<json::Value> parse_text(const beast::flat_buffer& buffer) {
  auto value = json::parse(beast::buffers_to_string(buffer.data()));
  if (!value.ok()) {
    return std::nullopt;
  }
  return std::move(*value);
}

// Reads the frames of the shared app-server for the runner until the stream
// ends; the queue closes with it.
net::awaitable<void> read_frames(std::shared_ptr<WebSocket> socket,
                                 runtime::Queue<json::Value>::Sender out) {
  beast::flat_buffer buffer;
  while (true) {
    // async_read appends to the buffer, so without this the next frame would be parsed together
    // with the last.
    buffer.clear();
    auto [ec, n] = co_await socket->async_read(buffer, use_nothrow);
    if (ec) {
      break;  // a close frame, an error or the end: the runner sees the end
    }
    if (!socket->got_text()) {
      continue;
    }
    if (auto value = parse_text(buffer)) {
      if (!out.send(std::move(*value))) {
        break;  // the runner is gone
      }
    }
  }
}

// The listing, or none when it took longer than its limit.
net::awaitable<std::optional<Result<std::vector<std::string>>>> bounded_listing(WebSocket& socket) {
  net::steady_timer limit(co_await net::this_coro::executor, k_listing_limit);
  auto listing = list_active_threads(socket);
  auto timer = limit.async_wait(use_nothrow);
  // Whichever finishes first cancels the other; index 0 is the listing, 1 the timer. A listing
  // that fails returns its error as a value, so it too ends the wait at once.
  auto either = std::move(listing) || std::move(timer);
  auto which = co_await std::move(either);
  if (which.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(which));
}

net::awaitable<void> close_socket(WebSocket& socket) {
  websocket::close_reason none;  // a close frame without a status code
  auto [ec] = co_await socket.async_close(none, use_nothrow);
  (void)ec;  // a peer that is gone needs no close frame
}

}  // namespace

std::filesystem::path codex_home(const zav_core::Environment& env) {
  // An empty CODEX_HOME counts as unset. With the home folder /home/me the result is then
  // /home/me/.codex.
  if (auto home = env.get("CODEX_HOME"); home && !home->empty()) {
    return *home;
  }
  return zav_core::paths::home_dir(env) / ".codex";
}

std::filesystem::path control_socket_path(const zav_core::Environment& env) {
  return codex_home(env) / "app-server-control" / "app-server-control.sock";
}

// Connects, sets the limits, then does the websocket handshake; the order matters because the
// options have to be in place before the handshake they bound. Each failure comes back as an
// Error, and the socket is dropped with it.
net::awaitable<Result<std::unique_ptr<WebSocket>>> connect_socket(std::filesystem::path path) {
  const auto executor = co_await net::this_coro::executor;
  auto socket = std::make_unique<WebSocket>(executor);
  net::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = net::local::stream_protocol::endpoint(path.string());
  } catch (const boost::system::system_error& e) {
    co_return Error(e.code().message());  // a path too long for a socket address
  }
  {
    // The raw connect runs below the websocket layer, whose timer doesn't cover it, so it gets one
    // of its own.
    net::steady_timer limit(executor, k_connect_limit);
    auto connect = socket->next_layer().async_connect(endpoint, use_nothrow);
    auto timer = limit.async_wait(use_nothrow);
    auto either = std::move(connect) || std::move(timer);
    auto which = co_await std::move(either);
    if (which.index() == 1) {
      co_return Error("timed out");
    }
    if (auto [ec] = std::get<0>(which); ec) {
      co_return Error(ec.message());
    }
  }
  // The layer's own timer bounds the handshake, and later the closing one.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = k_handshake_limit;
  // A thread can stay quiet for a long time between messages; an idle limit would cut off a
  // healthy connection.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket->set_option(timeouts);
  // A message above this size fails the read, which ends the connection.
  socket->read_message_max(k_max_message_bytes);
  // The handshake is an HTTP upgrade and needs a host and a target; on a local socket no name is
  // looked up.
  auto [ec] = co_await socket->async_handshake("localhost", "/", use_nothrow);
  if (ec == beast::error::timeout) {
    co_return Error("handshake timed out");
  }
  if (ec) {
    co_return Error(ec.message());
  }
  // Stays set for the stream, so Transport::send writes text frames without setting it again.
  socket->text(true);
  co_return std::move(socket);
}

// Sends one call and reads until its answer arrives. Whatever else comes in meanwhile,
// notifications included, is dropped, so calls on one client must run one after another.
net::awaitable<Result<json::Value>> request(AppServerClient& client, std::string method,
                                            json::Value params) {
  const uint64_t id = ++client.next_id;
  json::Value message = json::Value::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  // net::buffer only points at this string, so it has to live until the write is done.
  const std::string text = json::to_compact(message);
  client.socket.text(true);
  auto [write_ec, written] = co_await client.socket.async_write(net::buffer(text), use_nothrow);
  if (write_ec) {
    co_return Error(write_ec.message());
  }
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await client.socket.async_read(buffer, use_nothrow);
    // A close frame and a stream that just ends are the same to the caller and get one text.
    if (ec == websocket::error::closed || ec == net::error::eof ||
        ec == beast::http::error::end_of_stream) {
      co_return Error("the connection closed");
    }
    if (ec) {
      co_return Error(ec.message());
    }
    if (!client.socket.got_text()) {
      continue;
    }
    const auto value = parse_text(buffer);
    if (!value || !value->is_object()) {
      continue;
    }
    const json::Value& got = member(*value, "id");
    // Only our own numeric id: the digits as a string, or 1.0, never match.
    if (!got.is_number_unsigned() || got.get<uint64_t>() != id) {
      continue;
    }
    if (value->contains("method")) {
      continue;  // a server request that happens to carry the same id
    }
    if (value->contains("error")) {
      const json::Value& error = member(*value, "error");
      // The method names the failed call: an error without a text message on "thread/read" gives
      // "thread/read: failed".
      const json::Value& text_value = member(error, "message");
      co_return Error(fmt::format(
          "{}: {}", method, text_value.is_string() ? text_value.get<std::string>() : "failed"));
    }
    co_return member(*value, "result");
  }
}

// Follows the order the protocol asks for: initialize, the "initialized" note, then the queries.
// With five loaded threads it waits for seven answers in turn: one to initialize, one with the
// list and five reads.
net::awaitable<Result<std::vector<std::string>>> list_active_threads(WebSocket& socket) {
  AppServerClient client{socket};
  // Arguments named first: g++ 12 mishandles literals and temporaries handed
  // to a coroutine inside a co_await.
  std::string method = "initialize";
  json::Value params = initialize_params();
  auto initialized = co_await request(client, method, params);
  if (!initialized.ok()) {
    co_return std::move(initialized).error();
  }
  // A notification has no id and gets no answer, so it is written directly and not through
  // `request`.
  const std::string note = json::to_compact(json::Value{{"method", "initialized"}});
  socket.text(true);
  auto [ec, n] = co_await socket.async_write(net::buffer(note), use_nothrow);
  if (ec) {
    co_return Error(ec.message());
  }
  method = "thread/loaded/list";
  params = json::Value::object();
  auto loaded = co_await request(client, method, params);
  if (!loaded.ok()) {
    co_return std::move(loaded).error();
  }
  std::vector<std::string> ids;
  const json::Value& data = member(*loaded, "data");
  if (data.is_array()) {
    for (const auto& entry : data) {
      if (entry.is_string()) {
        ids.push_back(entry.get<std::string>());
      }
    }
  }
  std::vector<std::string> active;
  for (const auto& id : ids) {
    method = "thread/read";
    params = json::Value{{"threadId", id}};
    auto read = co_await request(client, method, params);
    // One failed read fails the whole listing, so the caller never takes a partial list for the
    // full one.
    if (!read.ok()) {
      co_return std::move(read).error();
    }
    const json::Value& type = member(member(member(*read, "thread"), "status"), "type");
    if (type.is_string() && type.get<std::string>() == "active") {
      active.push_back(id);
    }
  }
  co_return active;
}

net::awaitable<Result<std::vector<std::string>>> running_threads(
    std::shared_ptr<const zav_core::Environment> env) {
  const std::filesystem::path path = control_socket_path(*env);
  std::error_code ignored;
  // No socket file means no shared app-server, which is an empty list and not an error. A file
  // nobody answers on is an error.
  if (!std::filesystem::exists(path, ignored)) {
    co_return std::vector<std::string>{};
  }
  auto connected = co_await connect_socket(path);
  if (!connected.ok()) {
    co_return std::move(connected).error();
  }
  std::unique_ptr<WebSocket> socket = std::move(*connected);
  auto listed = co_await bounded_listing(*socket);
  // The limit cut the listing off in the middle of an operation, so the stream is no longer fit
  // for a closing handshake.
  if (!listed) {
    co_return Error("codex's app-server didn't answer");  // dropped without a close frame
  }
  co_await close_socket(*socket);
  // A listing that failed also gets here, after the connection was closed in the normal way.
  co_return std::move(*listed);
}

net::awaitable<std::unique_ptr<Transport>> Transport::websocket(std::unique_ptr<WebSocket> socket) {
  std::unique_ptr<Transport> transport(new Transport());
  // Shared from here on, because the reading task holds the stream as well as the Transport.
  transport->m_socket = std::shared_ptr<WebSocket>(std::move(socket));
  auto [sender, receiver] = runtime::make_queue<json::Value>();
  transport->m_frames =
      std::make_unique<runtime::Queue<json::Value>::Receiver>(std::move(receiver));
  // Runs on the caller's executor. In the runner that is its strand, so reader and runner take
  // turns on the stream and the queue.
  net::co_spawn(co_await net::this_coro::executor,
                read_frames(transport->m_socket, std::move(sender)),
                runtime::log_failure("zavd::drivers::codex", "the codex frame reader failed"));
  co_return transport;
}

std::unique_ptr<Transport> Transport::child(CliChild child) {
  std::unique_ptr<Transport> transport(new Transport());
  transport->m_child = std::make_unique<CliChild>(std::move(child));
  return transport;
}

Transport::~Transport() {
  if (m_socket) {
    // Ends the reading task, which still holds the stream.
    boost::system::error_code ignored;
    m_socket->next_layer().close(ignored);
  }
}

net::awaitable<zav_core::Status> Transport::send(const json::Value& message) {
  // A Transport has either a child or a socket, depending on which factory made it; without a
  // child the socket is there.
  if (m_child) {
    co_return co_await write_json_line(*m_child, message);
  }
  // Kept in the coroutine's frame, since the write reads from it until it completes.
  const std::string text = json::to_compact(message);
  auto [ec, n] = co_await m_socket->async_write(net::buffer(text), use_nothrow);
  if (ec) {
    co_return Error(ec.message());
  }
  co_return zav_core::ok();
}

net::awaitable<void> Transport::close() {
  // Does nothing for a child, which the runner stops itself, or for a stream that has already
  // closed.
  if (m_socket && m_socket->is_open()) {
    co_await close_socket(*m_socket);
  }
}

// Waits for the next thing the runner has to handle. A Command without a value means the command
// queue has closed, and a Message without one that the app-server's side has ended.
net::awaitable<Step> pump(CommandReceiver& commands, Transport& transport) {
  if (transport.m_child) {
    auto next = co_await next_input(commands, *transport.m_child->output, false);
    if (auto* command = std::get_if<input::Command>(&next)) {
      co_return Step{Step::Command{std::move(command->command)}};
    }
    if (std::holds_alternative<input::CommandsClosed>(next)) {
      co_return Step{Step::Command{std::nullopt}};
    }
    if (auto* message = std::get_if<input::Message>(&next)) {
      co_return Step{Step::Message{std::move(message->value)}};
    }
    co_return Step{Step::Message{std::nullopt}};
  }
  auto& frames = *transport.m_frames;
  // A fixed order would let one busy queue hold up the other. Each thread seeds its own generator
  // once.
  thread_local std::minstd_rand coin(std::random_device{}());
  while (true) {
    const bool commands_first = (coin() & 1U) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      // With commands_first true, turn 0 looks at the commands and turn 1 at the frames; with
      // false it is the other way round. Both are looked at before waiting.
      if ((turn == 0) == commands_first) {
        if (auto command = commands.try_recv()) {
          co_return Step{Step::Command{std::move(*command)}};
        }
        // Asked only after try_recv found nothing, so what is still queued is handed over before
        // the end is reported.
        if (commands.finished()) {
          co_return Step{Step::Command{std::nullopt}};
        }
      } else {
        if (auto frame = frames.try_recv()) {
          co_return Step{Step::Message{std::move(*frame)}};
        }
        // The same order for frames: the last messages are delivered before the end of the
        // connection.
        if (frames.finished()) {
          co_return Step{Step::Message{std::nullopt}};
        }
      }
    }
    auto command_ready = commands.ready();
    auto frame_ready = frames.ready();
    // This wait only wakes the loop and takes nothing out, so cancelling the slower side can't
    // lose a command or a frame; the next round picks up whatever is there.
    auto either = std::move(command_ready) || std::move(frame_ready);
    co_await std::move(either);
  }
}

}  // namespace zavd::drivers::codex
