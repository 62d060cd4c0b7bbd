#include "zavd/live/takeover.hpp"

#include "protocol/rpc.hpp"
#include "zav_core/log.hpp"
#include "zavd/harnesses/harnesses.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/live/live_session.hpp"
#include "zavd/live/pump.hpp"
#include "zavd/live/reaper.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/terminals/terminals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace zavd::live {

using zav_core::Error;
using zav_core::Result;

namespace types = zav_protocol::types;
namespace rpc = zav_protocol::rpc;
namespace log = zav_core::log;
using namespace net::experimental::awaitable_operators;
using zav_protocol::live::LiveEvent;
using zav_protocol::live::LiveStatus;

namespace {

net::awaitable<void> until_true(runtime::Watch<bool>::Receiver watch) {
  auto seen = co_await watch.wait_for([](bool value) { return value; });
  (void)seen;  // none: the watch ended, which ends the wait as well
}

// The session under `thread_id` with its attach gate held, so that two
// takeovers, or a takeover and a driver's start, never work on one session
// together. A session dropped from the registry while we waited for its
// gate is left for the one that now stands for the thread.
net::awaitable<std::pair<std::shared_ptr<LiveSession>, runtime::AsyncMutex::Guard>> gated_session(
    state::AppState& state, const std::string& thread_id, types::ImportSource source) {
  while (true) {
    auto session = state.live().get_or_insert(thread_id, source);
    auto gate = co_await session->attach_gate().lock();
    if (state.live().get(thread_id) == session) {
      co_return std::pair(std::move(session), std::move(gate));
    }
  }
}

}  // namespace

net::awaitable<Result<types::TerminalInfo>> takeover(std::shared_ptr<state::AppState> state,
                                                     std::string thread_id, uint16_t cols,
                                                     uint16_t rows, bool force) {
  ZAV_CO_TRY_ASSIGN(types::Thread thread, co_await load_thread(state, thread_id));
  const types::ImportSource source =
      harnesses::harness_info(thread.harness).import_source.value_or(types::ImportSource::pi);

  auto gated = co_await gated_session(*state, thread.id, source);
  std::shared_ptr<LiveSession> session = std::move(gated.first);
  runtime::AsyncMutex::Guard gate = std::move(gated.second);
  types::LiveOwner owner = types::LiveOwner::none;
  std::optional<std::string> held_by;
  std::optional<runtime::Watch<bool>::Receiver> stopped;
  {
    auto s = session->lock();
    owner = s->live.owner;
    held_by = s->live.terminal_id;
    if (owner == types::LiveOwner::driver) {
      // Checked and told under one hold, so no turn starts in between.
      if (s->in_turn) {
        co_return Error::busy("a turn is running; wait for it or interrupt it first");
      }
      if (s->driver) {
        s->driver->commands.send(drivers::command::Shutdown{});
      }
      stopped = s->stopped;
    }
  }
  switch (owner) {
    case types::LiveOwner::none: {
      // Named: g++ 12 may destroy temporaries of a co_await expression twice.
      auto checking = check_open_elsewhere(state, thread, force);
      auto refused = co_await std::move(checking);
      if (refused) {
        co_return std::move(*refused);
      }
      break;
    }
    case types::LiveOwner::terminal:
      if (held_by) {
        if (auto info = state->terminals().info(*held_by)) {
          co_return std::move(*info);
        }
      }
      co_return Error::busy("already open in a terminal");
    case types::LiveOwner::driver:
      // The daemon itself held the session, so no other program is looked for.
      if (stopped) {
        // Named: g++ 12 may destroy temporaries of a co_await expression twice.
        auto waiting = wait_true_at_most(std::move(*stopped), k_takeover_driver_wait);
        co_await std::move(waiting);
      }
      break;
  }

  ZAV_CO_TRY_ASSIGN(terminals::TerminalRequest request,
                    terminals::resume_request(thread, cols, rows));
  auto job = [state, request = std::move(request)]() mutable {
    return state->terminals().spawn(std::move(request));
  };
  // A job that dies is a failure; the spawn's refusals keep their kinds.
  ZAV_CO_TRY_ASSIGN(types::TerminalInfo info, co_await state->blocking().run(std::move(job)));

  // The driver's end may have dropped the session meanwhile. The gate
  // belongs to the session it was taken on, which is kept until the gate is
  // released.
  auto current = state->live().get_or_insert(thread.id, source);
  {
    auto s = current->lock();
    s->live.owner = types::LiveOwner::terminal;
    s->live.terminal_id = info.id;
    s->live.status = types::ThreadStatus::idle;
    s->live.error.reset();
  }
  gate.release();
  session = std::move(current);
  // The program in the terminal writes the session file from now on.
  state->live().mark_released(thread.id);
  emit(*state, LiveEvent{LiveEvent::State{session->status()}});

  auto terminal = state->terminals().get(info.id);
  if (terminal.ok()) {
    auto exited = terminal.value()->subscribe();
    net::co_spawn(co_await net::this_coro::executor,
                  release_on_terminal_exit(state, thread.id, info.id, std::move(exited)),
                  runtime::log_failure("zavd::live", "release after terminal exit"));
  }
  co_return info;
}

net::awaitable<Result<LiveStatus>> release(std::shared_ptr<state::AppState> state,
                                           std::string thread_id) {
  auto session = state->live().get(thread_id);
  if (!session) {
    co_return Error::not_found("this thread isn't held");
  }
  bool held = false;
  std::optional<std::string> terminal_id;
  {
    auto s = session->lock();
    held = s->live.owner == types::LiveOwner::terminal;
    if (held) {
      s->live.owner = types::LiveOwner::none;
      terminal_id = std::exchange(s->live.terminal_id, std::nullopt);
    }
  }
  if (!held) {
    co_return session->status();
  }

  const auto executor = co_await net::this_coro::executor;
  if (terminal_id) {
    auto info = state->terminals().info(*terminal_id);
    if (info && info->state == types::TerminalState::running) {
      (void)state->terminals().kill(*terminal_id, executor);
      if (auto exited = state->terminals().subscribe(*terminal_id)) {
        auto waiting = wait_true_at_most(std::move(*exited), k_release_terminal_wait);
        co_await std::move(waiting);
      }
    }
  }
  state->live().mark_released(thread_id);
  LiveStatus status = session->status();
  emit(*state, LiveEvent{LiveEvent::State{status}});
  state->live().remove_if_same(thread_id, *session);
  spawn_reimport(state, thread_id, session->source(), executor);
  co_return status;
}

net::awaitable<void> release_on_terminal_exit(std::shared_ptr<state::AppState> state,
                                              std::string thread_id, std::string terminal_id,
                                              runtime::Watch<bool>::Receiver exited) {
  co_await until_true(std::move(exited));
  auto session = state->live().get(thread_id);
  if (!session) {
    co_return;
  }
  if (session->lock()->live.terminal_id != terminal_id) {
    co_return;  // released already, or another terminal holds it now
  }
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  auto releasing = release(std::move(state), std::move(thread_id));
  auto released = co_await std::move(releasing);
  (void)released;  // a release that came first answers -32004 here
}

}  // namespace zavd::live
