#include "zavd/server/connection.hpp"

#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "zav_core/log.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/rpc/rpc.hpp"
#include "zavd/state/state.hpp"
#include "zavd/version.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>

namespace zavd::server {

namespace {

namespace log = zav_core::log;
namespace net = boost::asio;
namespace json = zav_protocol::json;
using zav_protocol::rpc::RpcError;
using zav_protocol::rpc::RpcRequest;
using zav_protocol::rpc::RpcResponse;

constexpr auto use_nothrow = net::experimental::as_tuple(net::use_awaitable);
constexpr std::string_view k_target = "zavd::server";

// Serialised messages on their way to the writer. Thread-safe, because
// request tasks and the forwarder may queue from any thread.
using Outgoing =
    net::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// What the loop knows of its client; touched only on the connection's
// executor.
struct ConnectionState {
  bool authenticated = false;
  std::optional<std::string> device;
  std::string device_token;  // kept to re-check the device after lost revocations
};

// A task of the connection that can be told to stop. The signal stays alive
// until the task is over, and is never emitted after that.
class StoppableTask {
 public:
  template <typename Task>
  void start(const net::any_io_executor& ex, Task task) {
    m_control = std::make_shared<Control>();
    auto finished = [control = m_control](std::exception_ptr) { control->done = true; };
    net::co_spawn(ex, std::move(task),
                  net::bind_cancellation_slot(m_control->signal.slot(), std::move(finished)));
  }
  void stop() {
    if (m_control && !m_control->done) {
      m_control->signal.emit(net::cancellation_type::terminal);
    }
    m_control.reset();
  }

 private:
  struct Control {
    net::cancellation_signal signal;
    bool done = false;
  };
  std::shared_ptr<Control> m_control;
};

// Queues one text; false when the queue has closed because the connection
// ended. Waits while the queue is full.
net::awaitable<bool> queue_text(Outgoing& out, std::string text) {
  const boost::system::error_code none;
  auto [ec] = co_await out.async_send(none, std::move(text), use_nothrow);
  co_return !ec;
}

// Serialises and queues one response; a reply that cannot be serialised or
// queued is dropped, as nobody is left to tell.
net::awaitable<void> send_reply(Outgoing& out, const RpcResponse& response) {
  std::string text;
  try {
    text.reserve(128);
    text = response.to_text();
  } catch (const std::exception&) {
    co_return;
  }
  co_await queue_text(out, std::move(text));
}

RpcResponse error_response(json::Value id, RpcError error) {
  RpcResponse response;
  response.id = std::move(id);
  response.error = std::move(error);
  return response;
}

// Drains the queue into the transport, one message at a time.
net::awaitable<void> write_loop(std::shared_ptr<MessageTransport> transport,
                                std::shared_ptr<Outgoing> out) {
  while (true) {
    auto [ec, text] = co_await out->async_receive(use_nothrow);
    if (ec) {
      break;
    }
    const bool written = co_await transport->write(text);
    if (!written) {
      break;
    }
  }
  transport->finish_writing();
}

// One request after hello: dispatch, wrap with the id, queue.
net::awaitable<void> handle_request(std::shared_ptr<state::AppState> state, json::Value id,
                                    std::string method, json::Value params,
                                    std::shared_ptr<Outgoing> out) {
  rpc::Reply reply = co_await rpc::dispatch(std::move(state), std::move(method), std::move(params));
  auto* result = std::get_if<json::Value>(&reply);
  const RpcResponse response = result != nullptr
                                   ? RpcResponse::ok(std::move(id), std::move(*result))
                                   : error_response(std::move(id), std::get<RpcError>(reply));
  co_await send_reply(*out, response);
}

// Pushes every notification to the client. A client that falls more than
// the channel's capacity behind silently loses the oldest ones.
net::awaitable<void> forward_events(
    runtime::Broadcast<zav_protocol::rpc::RpcNotification>::Receiver events,
    std::shared_ptr<Outgoing> out) {
  while (true) {
    auto got = co_await events.recv();
    if (got.closed) {
      co_return;
    }
    if (!got.item) {
      continue;  // lagged
    }
    std::string text;
    try {
      text = got.item->to_text();
    } catch (const std::exception&) {
      continue;
    }
    const bool queued = co_await queue_text(*out, std::move(text));
    if (!queued) {
      co_return;
    }
  }
}

void close_revoked(MessageTransport& transport, const std::string& device) {
  log::info(k_target, "closing a revoked device's connection", {{"device", device}});
  transport.close();
}

// Closes the connection when its device is revoked. Revocations that were
// missed because this watcher fell behind are made up for by asking whether
// the device's token is still known, so a revoked phone never stays on.
net::awaitable<void> watch_revocations(std::shared_ptr<state::AppState> state,
                                       runtime::Broadcast<std::string>::Receiver revoked,
                                       std::shared_ptr<ConnectionState> conn,
                                       std::shared_ptr<MessageTransport> transport) {
  while (true) {
    auto got = co_await revoked.recv();
    if (got.closed) {
      co_return;
    }
    if (!conn->device) {
      continue;
    }
    const std::string device = *conn->device;
    if (got.item ? *got.item == device
                 : state->phone().device_for_token(conn->device_token) != device) {
      close_revoked(*transport, device);
      co_return;
    }
  }
}

net::awaitable<void> touch_device(std::shared_ptr<state::AppState> state, std::string device) {
  auto op = [device](zav_core::store::Store& store) { return store.touch_device(device); };
  auto touched = co_await state->with_store(std::move(op));
  (void)touched;  // a failed touch only loses the last-use time
}

bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Every byte is looked at, so the time taken does not tell where they differ.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

std::variant<HelloAccepted, RpcError> hello(const std::shared_ptr<state::AppState>& state,
                                            const json::Value& params,
                                            const net::any_io_executor& ex) {
  auto read = zav_protocol::params::HelloParams::from_value(params);
  if (!read.ok()) {
    return RpcError{zav_protocol::rpc::k_invalid_params, read.error().one_line(), std::nullopt};
  }
  const auto& p = *read;
  std::optional<std::string> device;
  if (!same_bytes(p.token, state->token())) {
    device = state->phone().device_for_token(p.token);
    if (!device) {
      return RpcError{zav_protocol::rpc::k_not_authenticated, "invalid token", std::nullopt};
    }
  }
  if (p.protocol_version != PROTOCOL_VERSION) {
    return RpcError{
        zav_protocol::rpc::k_protocol_mismatch,
        fmt::format("client speaks protocol v{}, daemon v{}", p.protocol_version, PROTOCOL_VERSION),
        std::nullopt};
  }
  log::info(
      "zavd::rpc", "client connected",
      {{"kind", p.client.kind}, {"version", p.client.version}, {"device", device.value_or("-")}});
  if (device) {
    net::co_spawn(ex, touch_device(state, *device), [](std::exception_ptr) {});
  }
  zav_protocol::types::HelloResult result;
  result.protocol_version = PROTOCOL_VERSION;
  result.daemon_version = DAEMON_VERSION;
  try {
    return HelloAccepted{result.to_value(), std::move(device), p.token};
  } catch (const std::exception& e) {
    return RpcError{zav_protocol::rpc::k_internal_error, e.what(), std::nullopt};
  }
}

net::awaitable<void> run_connection(std::shared_ptr<state::AppState> state,
                                    std::shared_ptr<MessageTransport> transport) {
  const auto ex = co_await net::this_coro::executor;
  auto out = std::make_shared<Outgoing>(ex, k_outgoing_queue);
  auto conn = std::make_shared<ConnectionState>();

  net::co_spawn(ex, write_loop(transport, out), [](std::exception_ptr) {});
  // Subscribed now, before anything is read, so a revocation that lands
  // during hello is not missed.
  auto revoked = state->phone().revoked().subscribe();
  StoppableTask watcher;
  watcher.start(ex, watch_revocations(state, std::move(revoked), conn, transport));
  StoppableTask forwarder;

  try {
    while (auto message = co_await transport->next()) {
      if (message->too_large) {
        const RpcResponse response =
            RpcResponse::err(nullptr, zav_protocol::rpc::k_invalid_request, "message too large");
        co_await send_reply(*out, response);
        continue;
      }
      auto request = RpcRequest::read(message->text);
      message.reset();
      if (!request.ok()) {
        const RpcResponse response =
            RpcResponse::err(nullptr, zav_protocol::rpc::k_parse_error, request.error().one_line());
        co_await send_reply(*out, response);
        continue;
      }
      RpcRequest& req = *request;
      if (req.id.is_null()) {
        continue;
      }
      if (conn->authenticated) {
        net::co_spawn(ex,
                      handle_request(state, std::move(req.id), std::move(req.method),
                                     std::move(req.params), out),
                      [](std::exception_ptr) {});
        continue;
      }
      if (req.method != "hello") {
        const RpcResponse response = RpcResponse::err(
            std::move(req.id), zav_protocol::rpc::k_not_authenticated, "send hello first");
        co_await send_reply(*out, response);
        continue;
      }
      auto outcome = hello(state, req.params, ex);
      if (auto* failed = std::get_if<RpcError>(&outcome)) {
        const RpcResponse response = error_response(std::move(req.id), std::move(*failed));
        co_await send_reply(*out, response);
        continue;
      }
      auto& accepted = std::get<HelloAccepted>(outcome);
      conn->authenticated = true;
      conn->device = std::move(accepted.device);
      if (conn->device) {
        conn->device_token = std::move(accepted.token);
      }
      // Subscribed before the reply is queued: a notification may reach the
      // client ahead of the hello response, never be lost in between.
      auto events = state->events().subscribe();
      forwarder.start(ex, forward_events(std::move(events), out));
      const RpcResponse response = RpcResponse::ok(std::move(req.id), std::move(accepted.result));
      co_await send_reply(*out, response);
    }
  } catch (const std::exception& e) {
    log::warn(k_target, fmt::format("connection failed: {}", e.what()));
  }

  forwarder.stop();
  watcher.stop();
  out->cancel();
  out->close();
  transport->close();
}

}  // namespace zavd::server
