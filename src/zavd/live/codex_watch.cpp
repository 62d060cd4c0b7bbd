/*
 * Attaches drivers to codex threads that run in the shared app-server, by a repeating loop or for
 * one thread on request, and reads a thread's goal. Both ways ask the app-server for its running
 * session ids and pass them to the same attach step, which finds the stored thread by import key,
 * applies its refusals and leaves the start to the ensure step. A refusal is a plain false, so
 * callers can tell "nothing to do" from an error.
 */
#include "zavd/live/codex_watch.hpp"

#include "protocol/types.hpp"
#include "zav_core/log.hpp"
#include "zav_import/codex.hpp"
#include "zavd/drivers/codex_connection.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/sleep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace zavd::live {

using zav_core::Error;
using zav_core::Result;

namespace log = zav_core::log;
namespace types = zav_protocol::types;

namespace {

constexpr std::string_view k_target = "zavd::live";

}  // namespace

net::awaitable<Result<bool>> attach_codex(std::shared_ptr<state::AppState> state,
                                          std::string codex_id) {
  // The import key is the codex id behind a "codex:" prefix, so the id "abc" is looked up as
  // "codex:abc".
  auto op = [key = fmt::format("codex:{}", codex_id)](zav_core::store::Store& store) {
    return store.thread_by_import_key(key);
  };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return found.error().as_failure();
  }
  if (!*found) {
    co_return false;  // codex threads enter the store only by import
  }
  types::Thread thread = std::move(**found);
  if (thread.harness != types::Harness::codex || thread.session.home || thread.parent_id) {
    co_return false;
  }
  // A thread without a live session passes. The lock ends with this block, before the waits below.
  if (auto session = state->live().get(thread.id)) {
    auto s = session->lock();
    if (s->live.owner != types::LiveOwner::none || s->live.status == types::ThreadStatus::failed) {
      co_return false;
    }
  }
  // With 5 sessions running the attach goes on; with 6 it declines, and a later tick of the watch
  // may try again.
  if (state->live().running_count() >= k_codex_watch_room) {
    co_return false;
  }
  // Kept for the log line, because the thread is moved away before it.
  const std::string thread_id = thread.id;
  auto ensured =
      co_await ensure_driver_started(state, std::move(thread), types::ImportSource::codex, false);
  if (!ensured.ok()) {
    co_return std::move(ensured).error();
  }
  if (!ensured.value().started) {
    co_return false;  // another caller attached it first
  }
  log::info(k_target, "watching a codex thread that's running",
            {{"thread", thread_id}, {"codex", codex_id}});
  co_return true;
}

net::awaitable<void> codex_watch_loop(std::shared_ptr<state::AppState> state,
                                      std::chrono::steady_clock::duration interval) {
  // Due times follow a fixed grid while ticks are short. With 20 s between them, a tick due at 40
  // that ends at 47 leaves the next at 60; one that ends at 65 is followed at once by the next,
  // and the grid goes on from 65.
  auto next = state->clock().monotonic();
  while (true) {
    auto listed = co_await drivers::codex::running_threads(state->shared_environment());
    if (!listed.ok()) {
      log::debug(k_target, fmt::format("codex watch: {}", listed.error().one_line()));
    } else {
      // Awaited one by one, so each attach counts the drivers started by those before it. An error
      // concerns its own id only, and the rest are still tried.
      for (const std::string& id : *listed) {
        auto attached = co_await attach_codex(state, id);
        if (!attached.ok()) {
          log::warn(k_target,
                    fmt::format("couldn't attach to a running codex thread: {}",
                                attached.error().one_line()),
                    {{"codex", id}});
        }
      }
    }
    // A slow tick delays the next one; ticks never overlap.
    next = std::max(next + interval, state->clock().monotonic());
    co_await runtime::sleep_until(state->clock(), next);
  }
}

void spawn_codex_watch(std::shared_ptr<state::AppState> state, const net::any_io_executor& ex,
                       std::chrono::steady_clock::duration interval) {
  // A strand, so races awaited inside never cancel across threads.
  net::co_spawn(net::make_strand(ex), codex_watch_loop(std::move(state), interval),
                runtime::log_failure(k_target, "codex watch failed"));
}

net::awaitable<Result<bool>> watch(std::shared_ptr<state::AppState> state, std::string thread_id) {
  ZAV_CO_TRY_ASSIGN(const types::Thread thread, co_await load_thread(state, thread_id));
  // Settled from the store and the registry first, so the app-server is asked only about a codex
  // thread that nobody holds.
  if (thread.harness != types::Harness::codex ||
      state->live().owner(thread.id) != types::LiveOwner::none) {
    co_return false;
  }
  auto listed = co_await drivers::codex::running_threads(state->shared_environment());
  if (!listed.ok()) {
    co_return listed.error().as_failure();
  }
  if (std::find(listed->begin(), listed->end(), thread.session.session_id) == listed->end()) {
    co_return false;
  }
  auto attached = co_await attach_codex(state, thread.session.session_id);
  co_return attached;
}

net::awaitable<Result<std::optional<zav_protocol::live::Goal>>> goal(
    std::shared_ptr<state::AppState> state, std::string thread_id) {
  if (auto session = state->live().get(thread_id)) {
    auto s = session->lock();
    // A driver that has reported no goal answers none here; codex's own store is consulted only
    // when no driver is attached.
    if (s->driver) {
      co_return s->live.goal;
    }
  }
  ZAV_CO_TRY_ASSIGN(const types::Thread thread, co_await load_thread(state, thread_id));
  if (thread.harness != types::Harness::codex) {
    co_return std::nullopt;
  }
  // Captures copies and a shared environment, so the read on the blocking pool doesn't depend on
  // the thread loaded here.
  auto read = [home = thread.session.home, id = thread.session.session_id,
               env = state->shared_environment()] {
    return zav_import::codex::goal(home, id, *env);
  };
  auto got = co_await state->blocking().run(std::move(read));
  if (!got.ok()) {
    co_return got.error().as_failure();
  }
  co_return std::move(*got);
}

}  // namespace zavd::live
