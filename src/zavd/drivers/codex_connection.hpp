#pragma once
// Reaching a codex app-server. Codex keeps a shared app-server for its own
// clients behind a control socket, a Unix-domain socket on which we speak
// WebSocket, one JSON message per text frame; a driver may instead run its
// own `codex app-server` child, one JSON message per line on its standard
// streams. This file holds the plumbing for both: where the control socket
// lies, connecting to it, the one-shot awaited request and the listing of
// running threads built on it, and the runner's `Transport` with its `send`
// and its wait for the next command or message.
//
// Messages we write are compact JSON with keys in byte order and no
// "jsonrpc" member. A `Transport` belongs to one runner task and is used
// from that task's strand only.

#include "protocol/json_value.hpp"
#include "zav_core/environment.hpp"
#include "zav_core/result.hpp"
#include "zavd/drivers/child.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/runtime/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zavd::drivers::codex {

namespace json = zav_protocol::json;

using WebSocket = boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket>;

// The limits of reaching the shared app-server. Tests shorten none of them.
inline constexpr auto k_connect_limit = std::chrono::seconds(3);
inline constexpr auto k_handshake_limit = std::chrono::seconds(5);
inline constexpr auto k_listing_limit = std::chrono::seconds(10);

// `$CODEX_HOME` when set and not empty, else ~/.codex.
std::filesystem::path codex_home(const zav_core::Environment& env);
// The codex home's "app-server-control/app-server-control.sock". Never fails.
std::filesystem::path control_socket_path(const zav_core::Environment& env);

// Connects to the socket at `path` within 3 s ("timed out"; else the
// system's error) and runs the WebSocket handshake for "ws://localhost/"
// within 5 s ("handshake timed out"; else the library's error).
boost::asio::awaitable<zav_core::Result<std::unique_ptr<WebSocket>>> connect_socket(
    std::filesystem::path path);

// A connection on which one request at a time is awaited. Ids start at 1.
struct AppServerClient {
  WebSocket& socket;  // borrowed for the client's life
  uint64_t next_id = 0;
};

// Sends one request and waits for its response: the "result" (null when
// absent), or "{method}: {message}" for an error response (the message, else
// "failed"), "the connection closed", or the transport's error. Server
// requests and frames that are not JSON objects with our numeric id are
// skipped.
boost::asio::awaitable<zav_core::Result<json::Value>> request(AppServerClient& client,
                                                              std::string method,
                                                              json::Value params);

// The ids of the app-server's threads whose status is "active": initialize,
// initialized, "thread/loaded/list", then "thread/read" of each. The first
// failed request fails the whole listing.
boost::asio::awaitable<zav_core::Result<std::vector<std::string>>> list_active_threads(
    WebSocket& socket);

// The running threads of codex's shared app-server: none when the control
// socket does not exist (no connection is made), the connection's error, or
// "codex's app-server didn't answer" when the listing takes over 10 s.
boost::asio::awaitable<zav_core::Result<std::vector<std::string>>> running_threads(
    std::shared_ptr<const zav_core::Environment> env);

// The runner's link to its app-server: the shared one's WebSocket, whose
// frames a task of its own reads into a queue (so a wait that a command wins
// loses no half-read frame), or the runner's own child.
class Transport {
 public:
  // Takes the connected stream and starts its reading task on the caller's
  // executor, which must be the runner's strand.
  static boost::asio::awaitable<std::unique_ptr<Transport>> websocket(
      std::unique_ptr<WebSocket> socket);
  static std::unique_ptr<Transport> child(CliChild child);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The runner's own child; null on the WebSocket.
  CliChild* child_process() { return m_child.get(); }

  // Writes one message: a text frame, or a line on the child's standard
  // input ("stdin closed" once it is gone).
  boost::asio::awaitable<zav_core::Status> send(const json::Value& message);

  // Sends a close frame without a status code and waits until it is written
  // (WebSocket only; the outcome is ignored).
  boost::asio::awaitable<void> close();

 private:
  Transport() = default;
  friend boost::asio::awaitable<struct Step> pump(CommandReceiver& commands, Transport& transport);

  std::shared_ptr<WebSocket> m_socket;
  // JSON text frames in order; closed once the stream ended.
  std::unique_ptr<runtime::Queue<json::Value>::Receiver> m_frames;
  std::unique_ptr<CliChild> m_child;
};

// One wait of the runner: the next command (none once every sender is gone)
// or the next app-server message (none once its side has ended).
struct Step {
  struct Command {
    std::optional<DriverCommand> command;
  };
  struct Message {
    std::optional<json::Value> message;
  };
  std::variant<Command, Message> what;
};

// Waits for whichever comes first, looking at the two sources in a random
// order each time so neither has priority.
boost::asio::awaitable<Step> pump(CommandReceiver& commands, Transport& transport);

}  // namespace zavd::drivers::codex
