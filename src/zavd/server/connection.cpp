#include "zavd/server/connection.hpp"

#include "platform/memory.hpp"
#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/shared_notification.hpp"
#include "zav_core/log.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/rpc/rpc.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/signal.hpp"
#include "zavd/runtime/use_nothrow.hpp"
#include "zavd/state/state.hpp"
#include "zavd/version.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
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

using runtime::use_nothrow;
constexpr std::string_view k_target = "zavd::server";

// Serialised messages on their way to the writer. Thread-safe, because
// request tasks and the forwarder may queue from any thread.
// Each text says whether it is a notification: the two kinds are budgeted apart.
using Channel =
    net::experimental::concurrent_channel<void(boost::system::error_code, std::string, bool)>;

// The queue with what the loop needs to know before it reads more: the bytes
// queued and not yet written, the requests running, and whether the
// connection is over. `room` wakes the loop whenever one of them drops.
struct Outgoing {
  Outgoing(const net::any_io_executor& ex, size_t capacity) : channel(ex, capacity) {}

  // Whether the loop must wait before it reads the next message.
  // Only replies count: notifications pouring in (a terminal printing flat
  // out) must not stop the client's requests from being read.
  bool full() const {
    // Read apart, so the difference may be off by a text in flight either way.
    const size_t all = bytes.load();
    const size_t notes = notification_bytes.load();
    const size_t replies = all > notes ? all - notes : 0;
    return !over && (replies > k_reply_budget_bytes || in_flight.load() >= k_max_in_flight);
  }
  // Whether the forwarder must wait before queueing another notification.
  bool notifications_full() const {
    return !over && notification_bytes.load() > k_notification_budget_bytes;
  }
  void wake() { room.notify_all(); }
  // The connection is ending: nothing is worth waiting for any more.
  void end() {
    over = true;
    wake();
  }

  Channel channel;
  std::atomic<size_t> bytes{0};               // every text queued and not yet written
  std::atomic<size_t> notification_bytes{0};  // the notifications among them
  std::atomic<size_t> most_bytes{0};          // the high-water mark of `bytes`
  std::atomic<size_t> in_flight{0};
  std::atomic<bool> over{false};
  runtime::Signal room;
};

// What the loop knows of its client; touched only on the connection's
// executor.
struct ConnectionState {
  bool authenticated = false;
  std::optional<std::string> device;
  std::string device_token;  // kept to re-check the device after lost revocations
};

// Waits until `full` says no (it says no once the connection is over).
net::awaitable<void> wait_for_room(Outgoing& out, bool (Outgoing::*full)() const) {
  while (true) {
    const uint64_t seen = out.room.epoch();
    if (!(out.*full)()) {
      co_return;
    }
    co_await out.room.wait(seen);
  }
}

// A task of the connection that can be told to stop. The signal stays alive
// until the task is over, and is never emitted after that.
class StoppableTask {
 public:
  template <typename Task>
  void start(const net::any_io_executor& ex, Task task) {
    m_control = std::make_shared<Control>();
    auto finished = [control = m_control](std::exception_ptr failed) {
      control->done = true;
      runtime::log_failure(k_target, "connection task failed", failed);
    };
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
net::awaitable<bool> queue_text(Outgoing& out, std::string text, bool notification = false) {
  const boost::system::error_code none;
  // Counted while it waits for room too: it is held all the same.
  const size_t size = text.size();
  const size_t now = out.bytes += size;
  if (notification) {
    out.notification_bytes += size;
  }
  size_t most = out.most_bytes.load();
  while (now > most && !out.most_bytes.compare_exchange_weak(most, now)) {
  }
  auto [ec] = co_await out.channel.async_send(none, std::move(text), notification, use_nothrow);
  if (ec) {
    if (notification) {
      out.notification_bytes -= size;
    }
    out.bytes -= size;
    out.wake();
  }
  co_return !ec;
}

// Serialises and queues one response; a reply that cannot be serialised or
// queued is dropped, as nobody is left to tell.
// A response as the text to send; none when it cannot be serialised.
std::optional<std::string> reply_text(const RpcResponse& response) {
  try {
    std::string text;
    text.reserve(128);
    text = response.to_text();
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

net::awaitable<void> send_reply(Outgoing& out, const RpcResponse& response) {
  std::optional<std::string> text = reply_text(response);
  if (text) {
    co_await queue_text(out, std::move(*text));
  }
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
    auto [ec, text, notification] = co_await out->channel.async_receive(use_nothrow);
    if (ec) {
      break;
    }
    const bool written = co_await transport->write(text);
    // The notification count drops first, so `bytes` never reads below it.
    if (notification) {
      out->notification_bytes -= text.size();
    }
    out->bytes -= text.size();
    out->wake();
    if (!written) {
      break;
    }
  }
  out->end();
  transport->finish_writing();
}

// One request after hello: dispatch, wrap with the id, queue.
net::awaitable<void> handle_request(std::shared_ptr<state::AppState> state, json::Value id,
                                    std::string method, json::Value params,
                                    std::shared_ptr<Outgoing> out) {
  std::optional<std::string> text;
  {
    rpc::Reply reply =
        co_await rpc::dispatch(std::move(state), std::move(method), std::move(params));
    if (const auto* written = std::get_if<rpc::ResultText>(&reply)) {
      text = RpcResponse::ok_text(id, written->text);
    } else {
      auto* result = std::get_if<json::Value>(&reply);
      const RpcResponse response = result != nullptr
                                       ? RpcResponse::ok(std::move(id), std::move(*result))
                                       : error_response(std::move(id), std::get<RpcError>(reply));
      text = reply_text(response);
    }
  }
  // Only the text waits for room: the value it was made from is several
  // times its size, and up to the in-flight cap of them may wait at once.
  if (text) {
    co_await queue_text(*out, std::move(*text));
  }
}

// Pushes every notification to the client. A client that falls more than
// the channel's capacity behind silently loses the oldest ones.
net::awaitable<void> forward_events(
    runtime::Broadcast<zav_protocol::rpc::SharedNotification>::Receiver events,
    std::shared_ptr<Outgoing> out) {
  while (true) {
    auto got = co_await events.recv();
    if (got.closed) {
      co_return;
    }
    if (!got.item) {
      continue;  // lagged
    }
    // Written once for every connection that sends it.
    std::string text = got.item->text();
    if (text.empty()) {
      continue;
    }
    // A client slower than the notifications waits here, falling behind in
    // the broadcast, which drops what it can no longer keep.
    co_await wait_for_room(*out, &Outgoing::notifications_full);
    if (out->over) {
      co_return;
    }
    const bool queued = co_await queue_text(*out, std::move(text), true);
    if (!queued) {
      co_return;
    }
  }
}

void close_revoked(MessageTransport& transport, Outgoing& out, const std::string& device) {
  log::info(k_target, "closing a revoked device's connection", {{"device", device}});
  transport.close();
  out.end();
}

// Closes the connection when its device is revoked. Revocations that were
// missed because this watcher fell behind are made up for by asking whether
// the device's token is still known, so a revoked phone never stays on.
net::awaitable<void> watch_revocations(std::shared_ptr<state::AppState> state,
                                       runtime::Broadcast<std::string>::Receiver revoked,
                                       std::shared_ptr<ConnectionState> conn,
                                       std::shared_ptr<MessageTransport> transport,
                                       std::shared_ptr<Outgoing> out) {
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
      close_revoked(*transport, *out, device);
      co_return;
    }
  }
}

// Closes a connection that has not said hello within `k_hello_timeout`; a
// stranger must not hold a descriptor and a buffer for as long as it likes.
net::awaitable<void> hello_deadline(std::shared_ptr<ConnectionState> conn,
                                    std::shared_ptr<MessageTransport> transport,
                                    std::shared_ptr<Outgoing> out) {
  net::steady_timer timer(co_await net::this_coro::executor, k_hello_timeout);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  if (!ec && !conn->authenticated) {
    log::debug(k_target, "closing a connection that did not say hello in time");
    transport->close();
    out->end();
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
    net::co_spawn(ex, touch_device(state, *device),
                  runtime::log_failure(k_target, "marking a device seen failed"));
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

namespace {

// One client's connection: the loop's steps and what they share. Lives in
// run_connection's frame, which co_awaits its one coroutine step, `serve`.
class Connection {
 public:
  Connection(net::any_io_executor ex, std::shared_ptr<state::AppState> state,
             std::shared_ptr<MessageTransport> transport, Admission::Slot waiting)
      : m_ex(std::move(ex)),
        m_state(std::move(state)),
        m_transport(std::move(transport)),
        m_waiting(std::move(waiting)),
        m_out(std::make_shared<Outgoing>(m_ex, k_outgoing_queue)),
        m_conn(std::make_shared<ConnectionState>()) {}

  // Makes the connection one of those waiting for hello; false when its
  // place has already gone to a newer connection.
  bool wait_for_hello() {
    // A stranger still silent may be closed to make room for a newer
    // connection; its place may already have gone to one.
    Admission::Closer close_for_room = [ex = m_ex, weak_conn = std::weak_ptr(m_conn),
                                        weak_transport = std::weak_ptr(m_transport),
                                        weak_out = std::weak_ptr(m_out)] {
      net::post(ex, [weak_conn, weak_transport, weak_out] {
        auto c = weak_conn.lock();
        auto t = weak_transport.lock();
        auto o = weak_out.lock();
        if (c && t && o && !c->authenticated) {
          t->close();
          o->end();
        }
      });
    };
    // Its upgrade request was busy being served; waiting for hello is idle.
    if (!m_waiting.set_closer(std::move(close_for_room)) || !m_waiting.set_busy(false)) {
      return false;
    }
    m_transport->limit_message_bytes(k_max_hello_bytes);
    return true;
  }

  // The writer, the revocation watcher and the hello deadline.
  void start_tasks() {
    net::co_spawn(m_ex, write_loop(m_transport, m_out),
                  runtime::log_failure(k_target, "connection writer failed"));
    // Subscribed now, before anything is read, so a revocation that lands
    // during hello is not missed.
    auto revoked = m_state->phone().revoked().subscribe();
    m_watcher.start(m_ex,
                    watch_revocations(m_state, std::move(revoked), m_conn, m_transport, m_out));
    m_deadline.start(m_ex, hello_deadline(m_conn, m_transport, m_out));
  }

  // Reads and answers messages until the connection is over.
  net::awaitable<void> serve() {
    while (true) {
      auto message = co_await next_message();
      if (!message) {
        break;
      }
      auto read = read_request(std::move(*message));
      if (const auto* refusal = std::get_if<RpcResponse>(&read)) {
        co_await send_reply(*m_out, *refusal);
        continue;
      }
      RpcRequest& req = std::get<RpcRequest>(read);
      if (req.id.is_null()) {
        continue;
      }
      if (m_conn->authenticated) {
        spawn_request(req);
        continue;
      }
      co_await answer_hello(req);
    }
  }

  void finish() {
    m_forwarder.stop();
    m_watcher.stop();
    m_deadline.stop();
    m_out->end();
    // Reset (which cancels the waiting operations and drops the replies still
    // queued) reopens the channel; closing it after keeps late replies out.
    m_out->channel.reset();
    m_out->channel.close();
    m_transport->close();
    // A client that let megabytes of replies pile up leaves them freed but
    // kept by the allocator; hand them back so the daemon shrinks again.
    if (m_out->most_bytes > k_reply_budget_bytes / 8) {
      platform::return_free_memory();
    }
  }

 private:
  // The next message to answer; none once the connection is over.
  net::awaitable<std::optional<Incoming>> next_message() {
    // Read nothing more while the client's replies pile up unread or its
    // requests in flight are at the cap.
    co_await wait_for_room(*m_out, &Outgoing::full);
    if (m_out->over) {
      co_return std::nullopt;  // the writer has given up, or the connection was closed
    }
    auto message = co_await m_transport->next();
    if (message && !m_conn->authenticated) {
      // Whatever a stranger sends counts, its bad lines included; one that
      // sends more than a hello needs has no hello to send.
      m_bytes_before_hello += message->text.size() + 1;
      if (message->too_large || m_bytes_before_hello > k_max_hello_bytes) {
        log::debug(k_target, "closing a connection that sent too much before hello");
        co_return std::nullopt;
      }
    }
    co_return message;
  }

  // The request a message holds, or the reply that refuses it. The message's
  // text is gone once this returns.
  static std::variant<RpcRequest, RpcResponse> read_request(Incoming message) {
    if (message.too_large) {
      return RpcResponse::err(nullptr, zav_protocol::rpc::k_invalid_request, "message too large");
    }
    auto request = RpcRequest::read(message.text);
    if (!request.ok()) {
      return RpcResponse::err(nullptr, zav_protocol::rpc::k_parse_error,
                              request.error().one_line());
    }
    return std::move(*request);
  }

  // Runs a request after hello as a task of its own, counted in flight.
  void spawn_request(RpcRequest& req) {
    ++m_out->in_flight;
    net::co_spawn(m_ex,
                  handle_request(m_state, std::move(req.id), std::move(req.method),
                                 std::move(req.params), m_out),
                  [out = m_out](std::exception_ptr failed) {
                    runtime::log_failure(k_target, "request failed", failed);
                    --out->in_flight;
                    out->wake();
                  });
  }

  // Before hello, anything but a good hello is refused; `req` is serve's.
  net::awaitable<void> answer_hello(RpcRequest& req) {
    if (req.method != "hello") {
      const RpcResponse response = RpcResponse::err(
          std::move(req.id), zav_protocol::rpc::k_not_authenticated, "send hello first");
      co_await send_reply(*m_out, response);
      co_return;
    }
    auto outcome = hello(m_state, req.params, m_ex);
    if (auto* failed = std::get_if<RpcError>(&outcome)) {
      const RpcResponse response = error_response(std::move(req.id), std::move(*failed));
      co_await send_reply(*m_out, response);
      co_return;
    }
    auto& accepted = std::get<HelloAccepted>(outcome);
    authenticate(accepted);
    // Subscribed before the reply is queued: a notification may reach the
    // client ahead of the hello response, never be lost in between.
    auto events = m_state->events().subscribe();
    m_forwarder.start(m_ex, forward_events(std::move(events), m_out));
    const RpcResponse response = RpcResponse::ok(std::move(req.id), std::move(accepted.result));
    co_await send_reply(*m_out, response);
  }

  // The client has said hello: it leaves the waiting ones and may send
  // messages of any allowed size.
  void authenticate(HelloAccepted& accepted) {
    m_conn->authenticated = true;
    m_deadline.stop();
    m_waiting.release();
    m_transport->limit_message_bytes(k_max_message_bytes);
    m_conn->device = std::move(accepted.device);
    if (m_conn->device) {
      m_conn->device_token = std::move(accepted.token);
    }
  }

  net::any_io_executor m_ex;
  std::shared_ptr<state::AppState> m_state;
  std::shared_ptr<MessageTransport> m_transport;
  Admission::Slot m_waiting;
  std::shared_ptr<Outgoing> m_out;
  std::shared_ptr<ConnectionState> m_conn;
  size_t m_bytes_before_hello = 0;
  StoppableTask m_watcher;
  StoppableTask m_deadline;
  StoppableTask m_forwarder;
};

}  // namespace

net::awaitable<void> run_connection(std::shared_ptr<state::AppState> state,
                                    std::shared_ptr<MessageTransport> transport,
                                    Admission::Slot waiting) {
  const auto ex = co_await net::this_coro::executor;
  Connection connection(ex, std::move(state), std::move(transport), std::move(waiting));
  if (!connection.wait_for_hello()) {
    co_return;
  }
  connection.start_tasks();
  try {
    co_await connection.serve();
  } catch (const std::exception& e) {
    log::warn(k_target, fmt::format("connection failed: {}", e.what()));
  }
  connection.finish();
}

}  // namespace zavd::server
