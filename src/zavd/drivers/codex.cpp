/*
 * Starts a codex session and runs it as one coroutine until it ends. start launches a child at
 * once when the session has its own home or no control socket exists, so a failed launch reaches
 * the caller; otherwise serve connects to the shared app-server and launches a child only if that
 * fails. serve then loops: pump gives the next command or message, the session's handlers turn it
 * into output, and serve sends the messages before it emits the events. However serve ends, run
 * reports it with one closing Exited event.
 */
#include "zavd/drivers/codex.hpp"

#include "zav_core/log.hpp"
#include "zavd/drivers/child.hpp"
#include "zavd/drivers/codex_connection.hpp"
#include "zavd/drivers/codex_session.hpp"
#include "zavd/runtime/failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace zavd::drivers::codex {

namespace net = boost::asio;
using zav_core::Error;
using zav_core::Result;

namespace {

constexpr std::string_view k_target = "zavd::drivers::codex";

// How an own app-server is launched; the runner's fallback launches the same.
struct Launch {
  // Everything is held by value because the fallback may launch long after start has returned and
  // its options are gone. `environment` must not be null; start fills in the process's own when
  // none is given.
  net::any_io_executor executor;
  std::shared_ptr<const zav_core::Environment> environment;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;

  Result<CliChild> operator()() const {
    return spawn_cli(executor, *environment, "codex", args, cwd, env);
  }
};

struct Runner {
  CodexSession session;
  std::optional<CliChild> child;  // launched by start
  Launch launch;
  CommandReceiver commands;
  EventSender events;
};

// The runner's loop; gives the exit text (none after an orderly stop).
net::awaitable<std::optional<std::string>> serve(Runner& r) {
  CodexSession& session = r.session;
  std::unique_ptr<Transport> transport;
  if (r.child) {
    transport = Transport::child(std::move(*r.child));
    // A moved-from optional still counts as filled, so it is emptied by hand.
    r.child.reset();
  } else {
    const auto path = control_socket_path(*r.launch.environment);
    auto connected = co_await connect_socket(path);
    if (connected.ok()) {
      auto socket = std::move(connected).value();
      transport = co_await Transport::websocket(std::move(socket));
      // Set only for a connected socket, before the session is used to build the first request.
      session.shared = true;
    } else {
      zav_core::log::info(k_target,
                          fmt::format("codex's shared app-server isn't reachable ({}); running "
                                      "ZAV's own",
                                      connected.error().one_line()));
      auto launched = r.launch();
      // start has already returned its handle by now, so this failure can only be told as the exit
      // text.
      if (!launched.ok()) {
        co_return launched.error().one_line();
      }
      transport = Transport::child(std::move(launched).value());
    }
  }

  const json::Value hello = initialize(session);
  (void)co_await transport->send(hello);  // a failed send shows as the end of the transport
  // Tells a stop that was asked for from a transport that ended by itself; both leave the loop.
  bool stopping = false;
  while (true) {
    Step step = co_await pump(r.commands, *transport);
    CodexOutput out;
    if (auto* command = std::get_if<Step::Command>(&step.what)) {
      // A closed command queue means that nobody can steer the session any more, so it counts as a
      // Shutdown.
      if (!command->command || std::holds_alternative<command::Shutdown>(*command->command)) {
        stopping = true;
        break;
      }
      out = handle_command(session, std::move(*command->command));
    } else {
      auto& message = std::get<Step::Message>(step.what).message;
      if (!message) {
        break;
      }
      out = handle_message(session, *message);
    }
    // Each send is awaited before the next, since a websocket stream allows one write at a time.
    for (const auto& outgoing : out.messages) {
      (void)co_await transport->send(outgoing);
    }
    for (auto& event : out.events) {
      r.events.send(std::move(event));
    }
    // Checked after the output is out, so the messages and events of the last step aren't lost.
    if (session.exit) {
      break;
    }
  }

  // An own child is stopped with its session. The shared app-server may serve others, so only this
  // connection is closed.
  CliChild* own = transport->child_process();
  if (own) {
    co_await stop_child(*own);
  } else {
    co_await transport->close();
  }
  // The session's own reason comes first, even after a stop. Only an end nobody asked for is
  // explained by the child's exit or the closed connection.
  if (session.exit) {
    co_return session.exit;
  }
  if (stopping) {
    co_return std::nullopt;
  }
  if (own) {
    co_return co_await exit_text(*own, "codex exited ({}): {}");
  }
  co_return std::string("Codex's app-server closed the connection");
}

// The coroutine holds the Runner through its by-value pointer, so the state lives exactly as long
// as someone here still needs it.
net::awaitable<void> run(std::shared_ptr<Runner> r) {
  std::optional<std::string> reason;
  try {
    reason = co_await serve(*r);
  } catch (const std::exception& e) {
    // No exception leaves a driver: the session hears why it ended.
    reason = fmt::format("codex: {}", e.what());
  }
  r->events.send(event::Exited{std::move(reason)});
}

}  // namespace

Result<DriverHandle> start(DriverOptions options) {
  if (!options.executor) {
    return Error("the codex driver was given no executor to run on");
  }
  auto environment = options.environment ? options.environment : zav_core::process_environment();
  std::optional<std::string> own_home;
  if (options.session && options.session->home) {
    own_home = options.session->home;
  }
  const std::optional<uint64_t> limit = compact_limit(options.compact);

  Launch launch{options.executor, environment, app_server_args(limit), options.cwd, {}};
  if (own_home) {
    launch.env.emplace_back("CODEX_HOME", *own_home);
  }
  std::optional<CliChild> child;
  // With an error code, exists doesn't throw; a path that can't be checked counts as no socket and
  // leads to an own child.
  std::error_code ignored;
  if (own_home || !std::filesystem::exists(control_socket_path(*environment), ignored)) {
    auto launched = launch();
    if (!launched.ok()) {
      return std::move(launched).error();
    }
    child.emplace(std::move(launched).value());
  }

  CodexSession session;
  if (options.clock) {
    session.clock = options.clock;
  }
  session.compact_limit = limit;
  session.model = options.model;
  // The effort is taken over only when the options name no existing session.
  if (!options.session) {
    session.next_effort = options.effort;
  }
  session.open_request = open_request(options);
  session.autonomy = options.autonomy;

  auto [command_tx, command_rx] = runtime::make_queue<DriverCommand>();
  auto [event_tx, event_rx] = runtime::make_queue<DriverEvent>();
  DriverHandle handle;
  // Read before the child is moved into the Runner below.
  if (child) {
    handle.pid = child->pid;
  }
  handle.commands = std::move(command_tx);
  handle.can_steer = true;
  handle.can_follow_up = false;
  handle.echoes_prompt = false;
  handle.events = std::make_unique<EventReceiver>(std::move(event_rx));

  auto runner =
      std::make_shared<Runner>(Runner{std::move(session), std::move(child), std::move(launch),
                                      std::move(command_rx), std::move(event_tx)});
  // The frame reader is spawned on this coroutine's executor, so the strand keeps it and the
  // runner from ever running at the same time.
  net::co_spawn(net::make_strand(options.executor), run(std::move(runner)),
                runtime::log_failure(k_target, "the codex runner failed"));
  return handle;
}

}  // namespace zavd::drivers::codex
