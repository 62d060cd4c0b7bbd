/*
 * Gives a session a running driver, and hands that driver its prompts and its shutdown. Both
 * attach entry points first wait for the session's attach gate, then take a registry slot, then
 * call one routine without waits that starts the driver, writes its link into the session and
 * spawns the event pump. The slot and the sending end of the stopped watch move into that pump, so
 * neither is kept here. From then on prompts and shutdowns go through the command queue in the
 * link, which is looked up and used under the session's state lock.
 */
#include "zavd/live/attach.hpp"

#include "zav_core/log.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/live/pump.hpp"
#include "zavd/live/reaper.hpp"
#include "zavd/runtime/failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <utility>

namespace zavd::live {

using zav_core::Error;
using zav_core::Result;

namespace log = zav_core::log;
namespace types = zav_protocol::types;
using zav_protocol::live::LiveEvent;
using zav_protocol::live::TranscriptItem;

namespace {

constexpr std::string_view k_target = "zavd::live";

// Counts attaches across all sessions of the process. The pump and the link of one attach carry
// the same number, so a pump can tell whether the session still belongs to its driver or already
// to a later one.
std::atomic<uint64_t> g_generation{0};

// A driver slot: a free one, or the one of the driver idle longest, which is
// stopped for it; none when every driver is busy or the one stopped did not
// end within `k_room_wait`. A start racing this one may take the slot freed
// for it; then the next idle driver is stopped, a bounded number of times.
net::awaitable<std::optional<LiveRegistry::Slot>> take_slot(state::AppState& state) {
  // A slot freed by one pass is claimed at the top of the next, and the one freed by the last pass
  // by the try after the loop.
  for (size_t attempt = 0; attempt < k_max_live_agents; ++attempt) {
    if (auto slot = state.live().reserve_slot()) {
      co_return slot;
    }
    auto stopped = state.live().stop_longest_idle();
    if (!stopped) {
      co_return std::nullopt;
    }
    // A second receiver, copied before the first is moved into the wait: the outcome is read from
    // it afterwards.
    runtime::Watch<bool>::Receiver ended = *stopped;
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    auto waiting = wait_true_at_most(std::move(*stopped), k_room_wait);
    co_await std::move(waiting);
    // The driver counts as ended when the value is true or the sender is gone; with neither, the
    // time ran out. Leaving the loop still allows one last try, since some other driver may have
    // ended meanwhile.
    if (!ended.get() && !ended.closed()) {
      break;  // it did not end in time
    }
  }
  co_return state.live().reserve_slot();
}

// The attach proper, under the session's attach gate, with the slot taken.
Result<Capabilities> attach_locked(const std::shared_ptr<state::AppState>& state,
                                   const std::shared_ptr<LiveSession>& session,
                                   drivers::DriverOptions options,
                                   std::optional<LiveRegistry::Slot> slot,
                                   const net::any_io_executor& ex) {
  // Checked here, so both entry points give the same busy error, and before anything is started or
  // changed.
  if (!slot) {
    return Error::busy(
        fmt::format("at most {} agents can run at once; stop one first", k_max_live_agents));
  }
  const types::Harness harness = options.harness;
  const auto& start = state->driver_starter();
  if (!start) {
    return Error::process_failed(
        fmt::format("{} has no structured driver yet", harness.wire_name()));
  }
  // The runner lives on the session's executor and sees the daemon's
  // environment, unless the caller chose others.
  if (!options.executor) {
    options.executor = ex;
  }
  if (!options.environment) {
    options.environment = state->shared_environment();
  }
  if (!options.blocking) {
    options.blocking = &state->blocking();
  }
  if (options.data_dir.empty()) {
    options.data_dir = state->data_dir();
  }
  // The start comes before the first change to the session, so a failed start leaves an old link,
  // its status and its model as they were.
  auto started = start(std::move(options));
  if (!started.ok()) {
    return Error::process_failed(started.error().one_line());
  }
  drivers::DriverHandle handle = std::move(started).value();
  const Capabilities capabilities{handle.can_steer, handle.can_follow_up, handle.echoes_prompt};
  // fetch_add gives the old value, hence the + 1: the first attach gets 0 + 1 = 1.
  const uint64_t generation = g_generation.fetch_add(1) + 1;
  auto [stopped_tx, stopped_rx] = runtime::make_watch<bool>(false);
  std::optional<DriverLink> previous;
  {
    auto s = session->lock();
    // Moved out rather than overwritten, so the old link outlives the lock and is destroyed only
    // after it.
    previous = std::exchange(s->driver, std::nullopt);
    std::optional<uint32_t> pid;
    if (handle.pid) {
      pid = static_cast<uint32_t>(*handle.pid);
    }
    s->driver = DriverLink{pid,
                           std::move(handle.commands),
                           capabilities.can_steer,
                           capabilities.can_follow_up,
                           capabilities.echoes_prompt,
                           generation};
    // Set under the same lock as the link, so nobody sees the new driver paired with the old one's
    // stopped watch.
    s->stopped = std::move(stopped_rx);
    s->model.reset();
    s->live.owner = types::LiveOwner::driver;
    s->live.error.reset();
    s->live.status = types::ThreadStatus::idle;
    s->in_turn = false;
    s->last_activity = state->clock().monotonic();
  }
  // Dropped outside the lock: its command queue closes, and its runner stops.
  previous.reset();
  log::info(k_target, "driver started",
            {{"thread", session->thread_id()}, {"harness", harness.wire_name()}});
  // Spawned only after the link is in place, so the first event the pump handles finds the session
  // already set up for this generation.
  net::co_spawn(net::make_strand(ex),
                pump_events(state, session, std::move(handle.events), std::move(stopped_tx),
                            std::move(*slot), generation),
                runtime::log_failure(k_target, "event pump failed"));
  return capabilities;
}

}  // namespace

net::awaitable<Result<Capabilities>> attach_driver(std::shared_ptr<state::AppState> state,
                                                   std::shared_ptr<LiveSession> session,
                                                   drivers::DriverOptions options) {
  // The gate is a local of the coroutine and so is held until it ends. It is taken before the
  // slot: a caller queueing at the gate keeps no slot from others.
  auto gate = co_await session->attach_gate().lock();
  const auto ex = co_await net::this_coro::executor;
  auto slot = co_await take_slot(*state);
  co_return attach_locked(state, session, std::move(options), std::move(slot), ex);
}

net::awaitable<Result<Attached>> ensure_attached(std::shared_ptr<state::AppState> state,
                                                 std::shared_ptr<LiveSession> session,
                                                 PrepareAttach prepare) {
  auto gate = co_await session->attach_gate().lock();
  {
    auto s = session->lock();
    if (s->driver && s->live.owner == types::LiveOwner::driver) {
      co_return Attached{
          Capabilities{s->driver->can_steer, s->driver->can_follow_up, s->driver->echoes_prompt},
          false};
    }
  }
  // Runs before a slot is sought, so an error from it has not cost another session its idle
  // driver. The state lock was released above because this may wait.
  ZAV_CO_TRY_ASSIGN(drivers::DriverOptions options, co_await prepare());
  const auto ex = co_await net::this_coro::executor;
  auto slot = co_await take_slot(*state);
  ZAV_CO_TRY_ASSIGN(const Capabilities capabilities,
                    attach_locked(state, session, std::move(options), std::move(slot), ex));
  co_return Attached{capabilities, true};
}

void send_prompt(state::AppState& state, LiveSession& session, drivers::Prompt prompt) {
  bool echoes = false;
  std::string text;
  {
    auto s = session.lock();
    if (!s->driver) {
      return;
    }
    echoes = s->driver->echoes_prompt;
    // Copied only when it will be emitted, and before the prompt is moved into the queue.
    if (!echoes) {
      text = prompt.text;
    }
    if (!s->driver->commands.send(drivers::command::Prompt{std::move(prompt)})) {
      return;
    }
    // Sending and marking happen under one lock, so no other holder of it sees a prompt queued on
    // a session still marked idle. What the previous turn left behind is cleared here too.
    s->in_turn = true;
    s->live.status = types::ThreadStatus::running;
    s->last_activity = state.clock().monotonic();
    s->turn_error.reset();
    s->last_reply.reset();
    s->turn_seq = 0;
    s->interrupted = false;
  }
  if (echoes) {
    return;
  }
  emit(state, LiveEvent{LiveEvent::Item{
                  session.thread_id(),
                  TranscriptItem{TranscriptItem::User{std::move(text)}, state.clock().wall_ms()}}});
}

Error shutdown_driver(LiveSession& session, state::AppState& state, const std::string& pending_key,
                      std::string message) {
  {
    auto s = session.lock();
    // The link stays in the session; only the command is sent. Without a driver the pending key is
    // still removed and the error still returned.
    if (s->driver) {
      s->driver->commands.send(drivers::command::Shutdown{});
    }
  }
  state.live().remove(pending_key);
  return Error::process_failed(std::move(message));
}

}  // namespace zavd::live
