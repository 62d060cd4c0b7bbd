#pragma once
// The HTTP/1.1 server on the daemon's TCP port: persistent connections, the
// router (the WebSocket upgrade at /ws, phone pairing, the coordinator
// endpoint at /mcp and the web app as the fallback) and draining at shutdown.
// The HTTP library stays inside http.cpp; this header is cheap to include.
//
// Threading: each connection runs on a strand of its own; the server's
// bookkeeping of open connections is guarded by its own mutex, so `drain`
// may be awaited from any executor.

#include "zavd/server/admission.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace zavd::state {
class AppState;
}

namespace zavd::server {

// Time allowed to receive one whole request, the wait for it included, so a
// kept-alive connection that stays silent this long is closed. As short as
// the time to say hello: a plain HTTP connection holds a place among those
// that have not, and a stranger must not keep one for long.
inline constexpr std::chrono::seconds k_http_read_timeout{10};
// The largest request head and body; the body limit gives 413.
inline constexpr size_t k_http_header_limit = 64 * 1024;
inline constexpr size_t k_http_body_limit = 2 * 1024 * 1024;
// How long shutdown waits for requests in progress before it goes on anyway.
inline constexpr std::chrono::seconds k_drain_timeout{30};

// The headers the origin rule reads, first value of each; none when absent.
struct OriginHeaders {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
  std::optional<std::string_view> forwarded_host;
};

// Whether a request with these headers may proceed on /ws or /api/pair: no
// (readable) Origin, the desktop shell, a loopback http origin, the tailnet
// host over https, or an origin naming the host the request was sent to.
// A refusal is logged.
bool check_origin(state::AppState& state, const OriginHeaders& headers);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Every connection takes a slot of `admission` until its WebSocket says
  // hello; one that finds none is closed at once.
  HttpServer(std::shared_ptr<state::AppState> state, boost::asio::ip::tcp::acceptor acceptor,
             std::shared_ptr<Admission> admission);

  // Starts accepting on the acceptor's executor; returns at once.
  void start();

  // Stops accepting, closes connections that wait between requests, and
  // completes once every request in progress has been answered, or after
  // `k_drain_timeout`. Connections upgraded to WebSocket are not waited for.
  boost::asio::awaitable<void> drain();

  // For the connections: whether a request may start (and then it counts as
  // in progress until `end_request`), and the register of waiting connections.
  bool begin_request();
  void end_request();
  uint64_t add_connection(std::function<void()> close_if_idle);
  void remove_connection(uint64_t id);

  const std::shared_ptr<state::AppState>& state() const { return m_state; }

 private:
  boost::asio::awaitable<void> accept_loop();

  std::shared_ptr<state::AppState> m_state;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::shared_ptr<Admission> m_admission;
  boost::asio::any_io_executor m_strand;  // the accept loop's; owns the acceptor
  std::mutex m_mutex;
  bool m_stopping = false;
  size_t m_in_progress = 0;
  uint64_t m_next_id = 0;
  std::unordered_map<uint64_t, std::function<void()>> m_connections;
};

}  // namespace zavd::server
