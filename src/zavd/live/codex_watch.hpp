#pragma once
// Codex threads that run in another codex client. Codex's shared app-server
// serves every client at once, so the daemon need not refuse such a thread:
// it attaches a driver of its own beside the other client and streams the
// thread's turns to chat. A background watch looks every 20 s; `threads.watch`
// does the same for one thread on request. Also the thread's goal, from the
// live session or from codex's own goal store.
//
// Threading: any task. Store reads and the goal read run on the blocking
// pool; a session's state lock is held only to read its owner, status and
// goal. Two callers that attach the same thread together start one driver
// between them (the attach gate of `ensure_driver`).

#include "protocol/live.hpp"
#include "zav_core/result.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zavd::live {

namespace net = boost::asio;

// How often the watch asks the shared app-server what runs.
inline constexpr std::chrono::seconds k_codex_watch_interval{20};
// The watch attaches only while fewer sessions than this have a driver, so
// two of the eight places stay free for the owner's own chats.
inline constexpr size_t k_codex_watch_room = 6;

// Attaches a driver to the imported codex thread `codex_id` when it is an
// ordinary one (no harness home, no parent), nobody of the daemon holds it,
// its session did not fail, and fewer than 6 sessions have a driver. True
// when this call attached the driver; false when it did nothing (also when
// the thread was never imported). a failure on a store failure; a driver that
// cannot start answers as `ensure_driver` does.
net::awaitable<zav_core::Result<bool>> attach_codex(std::shared_ptr<state::AppState> state,
                                                    std::string codex_id);

// Looks at once, then every `interval` on the state's clock: attaches, one
// after the other, every running thread of the shared app-server. A failed
// listing is logged at DEBUG, a failed attach at WARN; neither ends it.
net::awaitable<void> codex_watch_loop(std::shared_ptr<state::AppState> state,
                                      std::chrono::steady_clock::duration interval);

// Spawns the watch on `ex`; `serve` calls it once.
void spawn_codex_watch(std::shared_ptr<state::AppState> state, const net::any_io_executor& ex,
                       std::chrono::steady_clock::duration interval = k_codex_watch_interval);

// `threads.watch`: attaches the codex thread `thread_id` when the shared
// app-server runs it. False for another harness, a thread the daemon holds,
// or one not running there. not found without the thread, a failure when the
// app-server cannot be asked.
net::awaitable<zav_core::Result<bool>> watch(std::shared_ptr<state::AppState> state,
                                             std::string thread_id);

// `threads.goal`: the goal the attached driver last reported (the thread is
// not read), else, for a codex thread, the goal in codex's own store. None
// for other harnesses. not found without the thread, a failure when the goal store
// cannot be read.
net::awaitable<zav_core::Result<std::optional<zav_protocol::live::Goal>>> goal(
    std::shared_ptr<state::AppState> state, std::string thread_id);

}  // namespace zavd::live
