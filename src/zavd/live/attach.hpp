#pragma once
// Giving a live session a driver, and starting turns on it.
//
// Attaching starts the harness's driver through the state's driver starter,
// links it into the session and spawns the session's event pump (pump.hpp),
// which from then on owns the driver's events. At most `k_max_live_agents`
// sessions have a driver at once: a slot is taken before the start and held
// until the pump ends. Attaching to one session is serialised by its attach
// gate.
//
// Threading: any task. Session state is changed under its state lock, which
// is never held across a wait; notifications go out after it is released.

#include "zav_core/result.hpp"
#include "zavd/drivers/driver.hpp"
#include "zavd/live/live_session.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zavd::live {

namespace net = boost::asio;

// What the attached driver can do besides prompts.
struct Capabilities {
  bool can_steer = false;
  bool can_follow_up = false;
  bool echoes_prompt = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// How long an attach that found every slot taken waits for the idle driver
// it stopped to end.
inline constexpr std::chrono::seconds k_room_wait{6};

// Starts a driver with `options` and attaches it to `session`: the owner
// becomes driver, the status idle, the error and the model none; the queue,
// questions and goal stay. A link still present is dropped first (its pump
// then leaves the session to the new one). When every slot is taken, the
// driver idle longest (LiveRegistry::stop_longest_idle) is stopped and its
// slot given to this one; the attach waits at most `k_room_wait` for it.
// Fails with busy "at most 8 agents can run at once; stop one first" when
// every driver is busy or the stopped one did not end in time, and with
// process failed and the start's error chain when the driver cannot start; the
// session is unchanged then and nothing was started.
net::awaitable<zav_core::Result<Capabilities>> attach_driver(std::shared_ptr<state::AppState> state,
                                                             std::shared_ptr<LiveSession> session,
                                                             drivers::DriverOptions options);

// The driver options of an attach, or why there will be none. It may wait
// (store reads, process listings).
using PrepareAttach = std::function<net::awaitable<zav_core::Result<drivers::DriverOptions>>()>;

struct Attached {
  Capabilities capabilities;
  bool started = false;  // false: a driver was attached already
};

// Makes sure `session` has a driver: when one is attached it is answered at
// once and `prepare` does not run; otherwise `prepare` gives the options and
// a driver is attached as by `attach_driver`. The attach gate is held from
// the check to the end, so callers that find the session idle together start
// one driver between them. `prepare`'s error is answered unchanged.
net::awaitable<zav_core::Result<Attached>> ensure_attached(std::shared_ptr<state::AppState> state,
                                                           std::shared_ptr<LiveSession> session,
                                                           PrepareAttach prepare);

// Starts a turn with `prompt`: sends it to the attached driver and marks the
// session running. A session without a driver, or a driver whose queue has
// closed, drops the prompt without a word. Unless the driver echoes prompts
// itself, the prompt goes out as a "user" item. Emits no state event: the
// callers do.
void send_prompt(state::AppState& state, LiveSession& session, drivers::Prompt prompt);

// Ends a start that failed after its driver was attached: tells the driver
// to shut down (its pump tidies up), removes the pending key, and answers
// process failed with `message`.
zav_core::Error shutdown_driver(LiveSession& session, state::AppState& state,
                                const std::string& pending_key, std::string message);

}  // namespace zavd::live
