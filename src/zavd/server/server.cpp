#include "zavd/server/server.hpp"

#include "platform/memory.hpp"
#include "protocol/json_writer.hpp"
#include "zav_core/log.hpp"
#include "zav_core/paths.hpp"
#include "zav_core/utf8.hpp"
#include "zavd/drivers/claude.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/live/codex_watch.hpp"
#include "zavd/live/reaper.hpp"
#include "zavd/live/release_marks.hpp"
#include "zavd/phone/phone.hpp"
#include "zavd/phone/tailscale.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/use_nothrow.hpp"
#include "zavd/schedules/runs.hpp"
#include "zavd/server/admission.hpp"
#include "zavd/server/deadline.hpp"
#include "zavd/server/http.hpp"
#include "zavd/server/unix_transport.hpp"
#include "zavd/server/web.hpp"
#include "zavd/state/state.hpp"
#include "zavd/terminals/terminals.hpp"
#include "zavd/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

namespace zavd::server {

namespace {

namespace log = zav_core::log;
namespace net = boost::asio;
namespace fs = std::filesystem;
using local = net::local::stream_protocol;
using zav_core::Error;
using zav_core::Status;

using runtime::use_nothrow;
constexpr std::string_view k_target = "zavd::server";

// Sockets must not leak into the agents and terminals the daemon spawns.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

Error os_error(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? Error::os(ec.value())
                                                           : Error(ec.message());
}

// The single-instance check: a live daemon answering on the socket means the
// data directory is taken; anything else at the path is left over and goes.
Status claim_socket_path(const fs::path& socket_path, const net::any_io_executor& ex) {
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) != 0) {
    return zav_core::ok();
  }
  local::socket probe(ex);
  boost::system::error_code ec;
  probe.connect(local::endpoint(socket_path.native()), ec);
  if (!ec) {
    probe.close(ec);
    return Error(fmt::format("another zavd is already running ({})",
                             zav_core::utf8::lossy(socket_path.native())))
        .with_kind(zav_core::ErrorKind::already_running);
  }
  if (::unlink(socket_path.c_str()) != 0) {
    return Error::last_os();
  }
  return zav_core::ok();
}

zav_core::Result<local::acceptor> bind_unix(const fs::path& socket_path,
                                            const net::any_io_executor& ex) {
  local::acceptor acceptor(ex);
  boost::system::error_code ec;
  try {
    const local::endpoint endpoint(socket_path.native());
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
      set_cloexec(acceptor.native_handle());
      acceptor.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
  } catch (const boost::system::system_error& e) {
    ec = e.code();  // a path too long for a socket address
  }
  if (ec) {
    return os_error(ec).context(
        fmt::format("bind {}", zav_core::utf8::lossy(socket_path.native())));
  }
  return acceptor;
}

Status make_private(const fs::path& socket_path) {
  while (::chmod(socket_path.c_str(), 0600) != 0) {
    if (errno != EINTR) {
      return Error::last_os();
    }
  }
  return zav_core::ok();
}

zav_core::Result<net::ip::tcp::acceptor> bind_tcp(uint16_t port, const net::any_io_executor& ex) {
  net::ip::tcp::acceptor acceptor(ex);
  const net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    set_cloexec(acceptor.native_handle());
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    // The system's longest queue: while every waiting place is young, new
    // connections queue here in order, and a queue strangers fill would
    // leave the owner's connect to the kernel's retries, a second or more.
    acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return os_error(ec).context("bind WebSocket port");
  }
  return acceptor;
}

// daemon.json: how local clients find this daemon. Keys in their declared
// order, two-space indent.
std::string daemon_info(const fs::path& socket_path, const std::string& ws_url,
                        const fs::path& token_path) {
  zav_protocol::json::Writer out(zav_protocol::json::Layout::pretty);
  out.begin_object()
      .key("daemonVersion")
      .string(DAEMON_VERSION)
      .key("protocolVersion")
      .unsigned_integer(PROTOCOL_VERSION)
      .key("pid")
      .unsigned_integer(static_cast<uint32_t>(::getpid()))
      .key("socket")
      .string(socket_path.native())
      .key("wsUrl")
      .string(ws_url)
      .key("tokenPath")
      .string(token_path.native())
      .end_object();
  return out.take();
}

// A burst of notifications (a terminal printing flat out) leaves its freed
// batches with the allocator, which keeps them; once the burst is over, hand
// them back so the daemon shrinks to its size before. Looks every few
// seconds at how much went through the broadcast since the last look.
constexpr auto k_burst_look = std::chrono::seconds(5);
constexpr uint64_t k_burst_bytes = 16 * 1024 * 1024;
constexpr uint64_t k_quiet_bytes = 1024 * 1024;

net::awaitable<void> hand_back_after_bursts(std::shared_ptr<state::AppState> state) {
  net::steady_timer timer(co_await net::this_coro::executor);
  uint64_t seen = state->events().bytes_sent();
  bool burst = false;
  while (true) {
    timer.expires_after(k_burst_look);
    auto [waited] = co_await timer.async_wait(use_nothrow);
    if (waited == net::error::operation_aborted) {
      co_return;
    }
    const uint64_t now = state->events().bytes_sent();
    const uint64_t passed = now - seen;
    seen = now;
    if (passed >= k_burst_bytes) {
      burst = true;
    } else if (burst && passed < k_quiet_bytes) {
      burst = false;
      // Named: g++ 12 may destroy temporaries of a co_await expression twice.
      auto hand_back = [] { platform::return_free_memory(); };
      (void)co_await state->blocking().run(std::move(hand_back));
    }
  }
}

}  // namespace

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

net::awaitable<void> unix_accept_loop(std::shared_ptr<state::AppState> state,
                                      local::acceptor acceptor,
                                      std::shared_ptr<Admission> admission) {
  net::steady_timer pause(acceptor.get_executor());
  while (true) {
    // A strand per client: its reader, writer and tasks never race on the socket.
    const net::any_io_executor strand = net::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_nothrow);
    if (ec) {
      log::warn(k_target, fmt::format("unix accept failed: {}", os_error(ec).one_line()));
      if (out_of_descriptors(ec) && admission->shed(acceptor.native_handle())) {
        continue;  // the pending connection is gone, so the next accept waits
      }
      pause.expires_after(std::chrono::milliseconds(200));
      auto [waited] = co_await pause.async_wait(use_nothrow);
      (void)waited;
      continue;
    }
    set_cloexec(socket.native_handle());
    auto transport = std::make_shared<UnixTransport>(std::move(socket));
    transport->start();
    net::co_spawn(strand, run_connection(state, transport),
                  runtime::log_failure(k_target, "connection failed"));
  }
}

net::awaitable<void> initial_import(std::shared_ptr<state::AppState> state) {
  try {
    std::vector<zav_protocol::types::ImportSource> every_source;
    importing::ImporterFor importers = importing::importers_reading(state->shared_environment());
    auto runs = co_await importing::run(state, std::move(every_source), std::move(importers));
    log::info(k_target, "initial import finished", {{"sources", runs.size()}});
  } catch (const std::exception& e) {
    log::warn(k_target, fmt::format("initial import failed: {}", e.what()));
  }
}

net::awaitable<Status> serve(std::shared_ptr<state::AppState> state, ServeOptions options) {
  const auto ex = co_await net::this_coro::executor;
  raise_descriptor_limit();
  auto admission = std::make_shared<Admission>();
  const std::optional<fs::path> web_dir = find_web_dir(options.web_dir, state->environment());
  const fs::path socket_path = state->data_dir() / "zavd.sock";

  if (auto claimed = claim_socket_path(socket_path, ex); !claimed.ok()) {
    co_return std::move(claimed).error();
  }
  auto unix_listener = bind_unix(socket_path, ex);
  if (!unix_listener.ok()) {
    co_return std::move(unix_listener).error();
  }
  if (auto made = make_private(socket_path); !made.ok()) {
    co_return std::move(made).error();
  }
  // The data directory is ours alone from here, so no claude of another
  // daemon still reads the endpoint files a killed one left, and none of ours
  // has started yet.
  drivers::claude::prune_mcp_files(state->data_dir());
  // The let-go marks of the daemon that stopped last, taken before any
  // client can ask for a session.
  auto take_marks = [dir = state->data_dir()] { return live::take_release_marks(dir); };
  auto marks = co_await state->blocking().run(std::move(take_marks));
  if (marks.ok()) {
    state->live().restore_releases(*marks);
  }
  auto tcp_listener = bind_tcp(options.ws_port, ex);
  if (!tcp_listener.ok()) {
    co_return std::move(tcp_listener).error();
  }
  boost::system::error_code ec;
  const auto bound = tcp_listener->local_endpoint(ec);
  if (ec) {
    co_return os_error(ec);
  }
  const std::string ws_url =
      fmt::format("ws://{}:{}/ws", bound.address().to_string(), bound.port());
  state->phone().set_port(bound.port(), options.ws_port != 0);
  if (web_dir) {
    log::info(k_target, "serving the web app", {{"web", *web_dir}});
  } else {
    log::info(k_target, "web app not built; phone access shows a notice");
  }
  state->phone().set_web_dir(web_dir);
  phone::spawn_startup(state, ex);

  const fs::path info_path = state->data_dir() / "daemon.json";
  const std::string info = daemon_info(socket_path, ws_url, state->data_dir() / "token");
  if (auto written = zav_core::paths::write_private(info_path, info); !written.ok()) {
    co_return std::move(written).error();
  }
  log::info(k_target, "zavd listening", {{"socket", socket_path}, {"ws_url", ws_url}});

  // Installed before any client can be served rather than after the tasks
  // start, so a client that got through can count on SIGTERM cleaning up.
  net::signal_set signals(ex);
  signals.add(SIGINT, ec);
  if (!ec) {
    signals.add(SIGTERM, ec);
  }
  if (ec) {
    co_return os_error(ec).context("SIGTERM handler");
  }

  net::co_spawn(ex, unix_accept_loop(state, std::move(*unix_listener), admission),
                runtime::log_failure(k_target, "unix accept loop failed"));
  schedules::spawn_loop(state, ex);
  net::co_spawn(ex, hand_back_after_bursts(state),
                runtime::log_failure(k_target, "memory keeper failed"));
  live::spawn_idle_reaper(state, ex);
  live::spawn_codex_watch(state, ex);
  if (!options.no_initial_import) {
    net::co_spawn(ex, initial_import(state),
                  runtime::log_failure(k_target, "initial import failed"));
  }

  auto http = std::make_shared<HttpServer>(state, std::move(*tcp_listener), admission);
  http->start();
  auto [signalled, number] = co_await signals.async_wait(use_nothrow);
  (void)signalled;
  (void)number;
  co_await http->drain();

  co_await live::stop_all_drivers(state);
  auto end_terminals = [state] { state->terminals().kill_all(); };
  (void)co_await state->blocking().run(std::move(end_terminals));
  // Kept for the next start: the harnesses this daemon ran have stopped, so
  // their last writes must not read as another program's.
  auto keep_marks = [state] {
    return live::save_release_marks(state->data_dir(), state->live().releases_to_keep());
  };
  auto kept = co_await state->blocking().run(std::move(keep_marks));
  if (!kept.ok()) {
    log::warn(k_target, fmt::format("keeping the let-go marks: {}", kept.error().one_line()));
  }
  fs::remove(info_path, ec);
  fs::remove(socket_path, ec);
  log::info(k_target, "zavd stopped");
  co_return zav_core::ok();
}

}  // namespace zavd::server
