#pragma once
// The event pump: one task per attached driver that turns each of the
// driver's events, strictly in order and each to the end, into changes of
// the session's state and "thread.event" notifications; and, when the
// driver ends, tidies the session up, signals the driver-stopped watch and
// has the thread imported again. Also the small tasks it starts: storing a
// chat's grants, and the re-import after a turn.
//
// The pump takes the session's state lock for each change and releases it
// before it emits, waits or spawns anything; handlers on other tasks change
// the same state between two events. Store work and imports never run on
// the pump itself.

#include "protocol/types.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/live/live_session.hpp"
#include "zavd/runtime/watch.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zavd::live {

namespace net = boost::asio;

// Partials of one session are passed at most once per this interval; the
// ones between are dropped, as the next carries the whole text anyway.
inline constexpr std::chrono::milliseconds k_partial_interval{50};
// Grants wait this long between looks for the session's thread id, at most
// this many times (about a minute).
inline constexpr std::chrono::milliseconds k_grants_retry{500};
inline constexpr int k_grants_tries = 120;

// Receives the driver's events until the queue ends or `Exited` arrives,
// then ends the session's driver as its own. `generation` is the link's it
// serves: once another link has replaced it, its events are ignored and its
// end touches nothing but its own watch and slot. Never awaited.
net::awaitable<void> pump_events(std::shared_ptr<state::AppState> state,
                                 std::shared_ptr<LiveSession> session,
                                 std::unique_ptr<drivers::EventReceiver> events,
                                 runtime::Watch<bool>::Sender stopped, LiveRegistry::Slot slot,
                                 uint64_t generation);

// Adds `grants` to the thread's stored grants once the session has its
// thread id; a session still pending after 120 looks drops them. A store
// failure is logged as "saving a chat's grants: " and the error chain.
net::awaitable<void> save_grants(zav_protocol::types::Grants grants,
                                 std::shared_ptr<LiveSession> session,
                                 std::shared_ptr<state::AppState> state);

// Asks for a re-import of `source` after `key`'s turn, unless `key` is
// pending: spawns `reimport_after_turn` on `ex` unless a run of that source
// is already waiting to begin, which then covers `key` too. With
// `last_record`, it asks only once the session file holds that record, from
// a task of its own; when the record is not there within `k_record_wait` it
// logs a warning, asks anyway, and asks once more if the record is written
// within `k_record_watch` of the first look. Both wait on the state's clock.
// The pump keeps a turn that ends under a pending key in the session instead
// (`SessionState::unimported_turn`), and the start that adopts the thread
// passes it here.
void spawn_reimport(const std::shared_ptr<state::AppState>& state, const std::string& key,
                    zav_protocol::types::ImportSource source, const net::any_io_executor& ex,
                    std::optional<drivers::SessionRecord> last_record = std::nullopt);

// Imports `source` once (waiting for any run under way), logs a failure as
// "re-import after turn failed: " and the error chain, and emits
// transcriptChanged, either way, for every thread that asked before the run
// began.
net::awaitable<void> reimport_after_turn(std::shared_ptr<state::AppState> state,
                                         zav_protocol::types::ImportSource source);

}  // namespace zavd::live
